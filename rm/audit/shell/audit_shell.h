// The daemon shell of the audit-log manager ZOV.AuditRMd: its daemon class, its manager control
// point (the registry tree and the table of its two classes) and its main.
#pragma once

#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_daemon.h"

namespace audit_shell {

// The daemon class: the framework's behaviour for every process-controller request.
class AuditRMDaemon : public talm_rmf::RMDaemon {
 public:
  AuditRMDaemon(const char* rmName, unsigned firstSize, unsigned secondSize, const char* traceSpec,
                const char* detailTraceSpec);
};

class AuditRMRmcp;

// One row of the class table: a class name and the function that makes its control point.
struct ClassRow {
  const char* className;
  talm_rmf::RMRccp* (*init)(char* className, talm_rmf::rm_object_type type, AuditRMRmcp* rmcp);
};
extern const ClassRow resourceClasses[];
extern const int numberOfClasses;

class AuditRMRmcp : public talm_rmf::RMRmcp {
 public:
  // The base, then the tree on "/var/qk/IW/registry/local_tree" (a failure propagates).
  // `classList` and `rmId` are for tests (null, 0: the class database's).
  AuditRMRmcp(const char* rmName, unsigned flag, const talm_rmf::RMClassEntry* classList = nullptr,
              unsigned rmId = 0);
  ~AuditRMRmcp() override;
  // The framework's clean-up, then the tree.
  void cleanup();

  talm_rmf::RMTree* getTree() override { return tree_; }
  // A class of the table, or null with 0x10007 (unknown) or 0x18001 (its construction failed).
  talm_rmf::RMRccp* createRCCP(char* className, cu_error_t** error) override;
  void asyncError(talm_rmf::rm_async_error_level level, int code, cu_error_t* error) override;

 private:
  talm_rmf::RMTree* tree_ = nullptr;
  bool cleaned_ = false;
};

// The daemon's main: returns the exit status.
int auditrm_main();

}  // namespace audit_shell
