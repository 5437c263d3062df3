// The trace switch of the management-server common code (signing, key text and host-name
// utilities). Off by default; the domain manager never turns it on. When on, each function
// records its call and its result to the trace component TRACE_COMP_ID; key material is never
// traced, neither as bytes nor as text.
#pragma once

namespace KVOR_COMMON {

extern bool TRACE_ENABLED;
extern const char* TRACE_COMP_ID;  // "_KVC" unless a program names its own component

}  // namespace KVOR_COMMON
