// The daemon shell of the sensor manager ZOV.SensorRMd: its daemon class, its manager control
// point (the registry tree and the table of its one class) and its main.
#pragma once

#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_daemon.h"

namespace sensor_rm {

// The daemon class: the framework's behaviour for every process-controller request.
class SensorRMDaemon : public talm_rmf::RMDaemon {
 public:
  SensorRMDaemon(const char* rmName, unsigned firstSize, unsigned secondSize, const char* traceSpec,
                 const char* detailTraceSpec)
      : talm_rmf::RMDaemon(rmName, firstSize, secondSize, traceSpec, detailTraceSpec, 0) {}
};

class SensorRMRmcp;
// One row of the class table: a class name and the function that makes its control point.
struct ClassRow {
  const char* className;
  talm_rmf::RMRccp* (*init)(char* className, talm_rmf::rm_object_type type, SensorRMRmcp* rmcp);
};
extern const ClassRow resourceClasses[];
extern const int numberOfClasses;

class SensorRMRmcp : public talm_rmf::RMRmcp {
 public:
  // `classList` and `rmId` are for tests (null, 0: the class database's).
  SensorRMRmcp(const char* rmName, unsigned flag, const talm_rmf::RMClassEntry* classList = nullptr,
               unsigned rmId = 0);
  ~SensorRMRmcp() override;
  // The framework's clean-up, then the tree.
  void cleanup();

  talm_rmf::RMTree* getTree() override { return tree_; }
  // A new class control point; null with 0x10007 (unknown name, letter case included) or
  // 0x18001 (its construction failed) in *error.
  talm_rmf::RMRccp* createRCCP(char* className, cu_error_t** error) override;
  void asyncError(talm_rmf::rm_async_error_level level, int code, cu_error_t* error) override;

 private:
  talm_rmf::RMTree* tree_ = nullptr;
  bool cleaned_ = false;
};

// The daemon's main: returns the exit status.
int sensorrm_main();

}  // namespace sensor_rm
