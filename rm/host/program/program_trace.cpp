/*
 * Sends the trace records of the host manager's classes to one component made on first use, and
 * turns failed calls into exceptions through a thrower that can be replaced.
 */
#include "rm/host/program/program_trace.h"

#include "platform/rmf/base/cexception.h"

namespace hr_trace {

namespace {
const tr_category_t kCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
}

const talm_base::CTraceComponent* component() {
  // newComponent hands back the daemon's own component when the shell registered it first.
  static const talm_base::CTraceComponent* c =
      talm_base::CTraceManager::newComponent("_HOD", kCategories, 2);
  return c;
}

void errorPackage(int point, const char* function, int line, const char* file,
                  const cu_error_t* error) {
  if (!on(kErrors)) return;
  component()->recordError(uint32_t(point), function, line, file, error);
}

namespace {
OperErrorThrower gThrower = nullptr;
}

void setOperErrorThrower(OperErrorThrower thrower) { gThrower = thrower; }

void operError(const char* function, const char* failingCall, int errorNumber) {
  // A thrower that returned would fall through to the throw below, so control never goes back to
  // the caller.
  if (gThrower) gThrower(function, failingCall, errorNumber);
  throw talm_base::CException(function, 0, nullptr, errorNumber, failingCall);
}

}  // namespace hr_trace
