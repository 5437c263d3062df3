// The daemon shell of the host manager ZOV.HostRMd: its daemon class, its manager control
// point (registry tree, the host classes' scheduler, the code-set converters, the active
// management scopes) and the table of its classes.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/cu/cu_sys.h"
#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_daemon.h"
#include "rm/host/hostclass/host_class.h"

namespace hr_host {

// The daemon class: the framework's behaviour for every process-controller request.
class HostRMDaemon : public talm_rmf::RMDaemon {
 public:
  HostRMDaemon(const char* rmName, unsigned firstSize, unsigned secondSize, const char* traceSpec,
               const char* detailTraceSpec)
      : talm_rmf::RMDaemon(rmName, firstSize, secondSize, traceSpec, detailTraceSpec, 0) {
    if (pTrace && pTrace->isOn(1)) pTrace->recordId(2), pTrace->recordId(3);
  }
};

// One row of the class table: a class name and the function that makes its control point.
struct ClassRow {
  const char* className;
  talm_rmf::RMRccp* (*init)(char* className, talm_rmf::rm_object_type type, class HostRMRmcp* rmcp);
};
extern const ClassRow resourceClasses[];
extern const int numberOfClasses;

class HostRMRmcp : public talm_rmf::RMRmcp, public HostShell {
 public:
  // Builds the base, then the tree, the scheduler and the two converters; a tree or scheduler
  // that cannot be made is left absent (the host classes then refuse to start) and start-up
  // goes on. `classList` and `rmId` are for tests (null, 0: the class database's).
  HostRMRmcp(const char* rmName, unsigned flag, const talm_rmf::RMClassEntry* classList = nullptr,
             unsigned rmId = 0);
  ~HostRMRmcp() override;
  // The framework's clean-up, then the scheduler, then the tree.
  void cleanup();

  talm_rmf::RMTree* getTree() override { return tree_; }
  talm_rmf::RMRccp* createRCCP(char* className, cu_error_t** error) override;
  void asyncError(talm_rmf::rm_async_error_level level, int code, cu_error_t* error) override;

  // HostShell.
  talm_rmf::RMSchedule* hostScheduler() override { return schedule_; }
  int convUtf8ToSys(const char* in, char** out) override;
  int convSysToUtf8(const char* in, char** out) override;
  uint32_t activeScopes() const override { return scopes_; }

 private:
  talm_rmf::RMTree* tree_ = nullptr;
  talm_rmf::RMSchedule* schedule_ = nullptr;
  cu_iconv_t* toSys_ = nullptr;   // UTF-8 to the system code set
  cu_iconv_t* toUtf8_ = nullptr;  // the system code set to UTF-8
  std::atomic<uint32_t> scopes_{0};
  bool cleaned_ = false;
};

// The daemon's main, for the program and for tests: returns the exit status.
int hostrm_main();

}  // namespace hr_host
