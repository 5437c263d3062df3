// The daemon shell of the file-system manager ZOV.FSrmd: its daemon class, its manager control
// point (the registry tree and the table of its one class) and its main.
#pragma once

#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_daemon.h"

namespace fsrm {

// The daemon class: the framework's behaviour for every process-controller request.
class FSrmDaemon : public talm_rmf::RMDaemon {
 public:
  FSrmDaemon(const char* rmName, unsigned firstSize, unsigned secondSize, const char* traceSpec,
             const char* detailTraceSpec)
      : talm_rmf::RMDaemon(rmName, firstSize, secondSize, traceSpec, detailTraceSpec, 0) {}
};

class FSrmRmcp;
// One row of the class table: a class name and the function that makes its control point.
struct ClassRow {
  const char* className;
  talm_rmf::RMRccp* (*init)(char* className, talm_rmf::rm_object_type type, FSrmRmcp* rmcp);
};
extern const ClassRow resourceClasses[];
extern const int numberOfClasses;

class FSrmRmcp : public talm_rmf::RMRmcp {
 public:
  // `classList` and `rmId` are for tests (null, 0: the class database's).
  FSrmRmcp(const char* rmName, unsigned flag, const talm_rmf::RMClassEntry* classList = nullptr,
           unsigned rmId = 0);
  ~FSrmRmcp() override;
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
int fsrm_main();

}  // namespace fsrm
