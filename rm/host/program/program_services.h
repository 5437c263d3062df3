// What the host manager's program, network-device and public-key classes need of their
// manager control point beyond the framework's RMRmcp: the scheduler of the host classes and
// the two code-set conversions.
//
// The daemon's manager control point provides them (the init functions pass it); tests give
// an object of their own.
#pragma once

#include "platform/rmf/core/rm_schedule.h"

namespace hr_host {

class HostServices {
 public:
  virtual ~HostServices() = default;
  // The scheduler of the host classes' timed operations; null when it could not be made.
  virtual talm_rmf::RMSchedule* hostScheduler() = 0;
  // 0 and a new text (free()) in *out, or a conversion code (17: no converter).
  virtual int convUtf8ToSys(const char* in, char** out) = 0;
  virtual int convSysToUtf8(const char* in, char** out) = 0;
};

}  // namespace hr_host
