// Trace points and failed-call exceptions of the host manager's program, network-device and
// public-key classes.
//
//   hr_trace::info(110);                 // trace point 110, category Info, level 1
//   hr_trace::info(108, pid);            // with 32-bit values
//   hr_trace::error(105, result);        // category Errors
//   hr_trace::errorPackage(-1, __func__, __LINE__, __FILE__, err);
//   hr_trace::operError("ProgramRccp::readProcTable", "getprocs", errno);   // throws
//
// The points go to the daemon's trace component "_HOD" (registered here on first use with the
// daemon's two categories when the daemon has not registered it yet). Thread-safe; never
// throws except operError.
#pragma once

#include <cstdint>

#include "platform/cu/cu_error.h"
#include "platform/tr/trace_manager.h"

namespace hr_trace {

enum { kErrors = 0, kInfo = 1 };

// The component, or null when it cannot be registered.
const talm_base::CTraceComponent* component();

inline bool on(int category) {
  const talm_base::CTraceComponent* c = component();
  return c != nullptr && c->isOn(category, 1);
}

template <class... V>
inline void info(uint32_t point, V... values) {
  if (!on(kInfo)) return;
  if constexpr (sizeof...(V) == 0)
    component()->recordId(point);
  else
    component()->recordValues32(point, values...);
}
template <class... V>
inline void error(uint32_t point, V... values) {
  if (!on(kErrors)) return;
  if constexpr (sizeof...(V) == 0)
    component()->recordId(point);
  else
    component()->recordValues32(point, values...);
}
// An error record of a package (the package stays the caller's); `point` -1 for none.
void errorPackage(int point, const char* function, int line, const char* file,
                  const cu_error_t* error);

// Throws the framework's exception for a failed system or library call made by `function`.
[[noreturn]] void operError(const char* function, const char* failingCall, int errorNumber);
// Where operError sends its exception: a talm_base::CException until the control points (which
// link the framework) set the framework's RMOperError here. The function must throw.
typedef void (*OperErrorThrower)(const char* function, const char* failingCall, int errorNumber);
void setOperErrorThrower(OperErrorThrower thrower);

}  // namespace hr_trace
