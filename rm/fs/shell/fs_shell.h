// The daemon shell of the file-system manager ZOV.FSrmd: what it has of its own (its name, trace,
// classes and errors); the daemon class, the manager control point and the main are rm_shell's.
#pragma once

#include <cstdint>

#include "rm/shell/daemon_shell.h"

namespace fsrm {

struct FSrmShell;
using FSrmRmcp = rm_shell::ShellRmcp<FSrmShell>;
using FSrmDaemon = rm_shell::ShellDaemon<FSrmShell>;
using ClassRow = rm_shell::ClassRow<FSrmRmcp>;
extern const ClassRow resourceClasses[];
extern const int numberOfClasses;

struct FSrmShell : rm_shell::ShellDefaults {
  static constexpr const char* kName = "ZOV.FSRM";
  static constexpr const char* kTraceComponent = "_FSD";
  static constexpr const char* kTraceSpec = "*:Errors=255,_RMF:Info=2,_FSD:Info=1";
  static talm_base::CTraceComponent*& trace();
  static const ClassRow* classes() { return resourceClasses; }
  static int classCount() { return numberOfClasses; }
  static cu_error_t* unknownClass(const char* className);
  static cu_error_t* initFailed(const char* className);
};

// The daemon's main: returns the exit status.
int fsrm_main();

}  // namespace fsrm
