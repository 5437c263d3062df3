// The daemon shell of the audit-log manager ZOV.AuditRMd: what it has of its own (its name, trace,
// classes and errors); the daemon class, the manager control point and the main are rm_shell's.
#pragma once

#include <cstdint>

#include "rm/shell/daemon_shell.h"

namespace audit_shell {

struct AuditRMShell;
using AuditRMRmcp = rm_shell::ShellRmcp<AuditRMShell>;
using AuditRMDaemon = rm_shell::ShellDaemon<AuditRMShell>;
using ClassRow = rm_shell::ClassRow<AuditRMRmcp>;
extern const ClassRow resourceClasses[];
extern const int numberOfClasses;

struct AuditRMShell : rm_shell::ShellDefaults {
  static constexpr const char* kName = "ZOV.AuditRM";
  static constexpr const char* kTraceComponent = "_ARD";
  static constexpr const char* kTraceSpec = "*:Errors=255,_RMF:Info=2,_ARD:Info=1,_SDK:Info=2";
  static constexpr unsigned kDetailTraceSize = 10485760;
  static constexpr int kThreads = 4;
  static talm_base::CTraceComponent*& trace();
  static const ClassRow* classes() { return resourceClasses; }
  static int classCount() { return numberOfClasses; }
  static cu_error_t* unknownClass(const char* className);
  static cu_error_t* initFailed(const char* className);
  // An Info record of each step of the daemon's and the control point's life.
  static void tracePoint(uint32_t point);
  // Both classes exist before the framework's threads: checking, converting or rebuilding the
  // log needs every subsystem and its templates.
  static void beforeStart(talm_rmf::RMRmcp* rmcp);
  static void afterRun(int rc);
};

// The daemon's main: returns the exit status.
int auditrm_main();

}  // namespace audit_shell
