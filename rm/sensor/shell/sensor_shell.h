// The daemon shell of the sensor manager ZOV.SensorRMd: what it has of its own (its name, trace,
// classes and errors); the daemon class, the manager control point and the main are rm_shell's.
#pragma once

#include <cstdint>

#include "rm/shell/daemon_shell.h"

namespace sensor_rm {

struct SensorRMShell;
using SensorRMRmcp = rm_shell::ShellRmcp<SensorRMShell>;
using SensorRMDaemon = rm_shell::ShellDaemon<SensorRMShell>;
using ClassRow = rm_shell::ClassRow<SensorRMRmcp>;
extern const ClassRow resourceClasses[];
extern const int numberOfClasses;

struct SensorRMShell : rm_shell::ShellDefaults {
  static constexpr const char* kName = "ZOV.SensorRM";
  static constexpr const char* kTraceComponent = "_SSD";
  static constexpr const char* kTraceSpec = "*:Errors=255,_RMF:Info=2,_SSD:Info=1";
  static talm_base::CTraceComponent*& trace();
  static const ClassRow* classes() { return resourceClasses; }
  static int classCount() { return numberOfClasses; }
  static cu_error_t* unknownClass(const char* className);
  static cu_error_t* initFailed(const char* className);
};

// The daemon's main: returns the exit status.
int sensorrm_main();

}  // namespace sensor_rm
