// A framework thread object: a talm_base::CRunnable that the manager control point can take
// as one of its callback threads (RMRmcp::startCallbackThread). Managers derive from it and
// override run(); built with the four words of CRunnable.
#pragma once

#include "platform/rmf/base/crunnable.h"

namespace talm_rmf {

class RMRunnable : public talm_base::CRunnable {
 public:
  RMRunnable(int stackKb = 0, int priority = 0, int joinable = 1, int /*catchExceptions*/ = 0)
      : talm_base::CRunnable(stackKb, priority, joinable, 1) {}
  ~RMRunnable() override = default;
};

}  // namespace talm_rmf
