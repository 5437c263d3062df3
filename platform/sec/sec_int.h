// The fixed-width integer names of the security libraries' C interfaces (the message-security
// key files, the host identity and trusted-host library).
#pragma once

#include <cstdint>

extern "C" {

typedef int32_t qk_int32_t;
typedef uint32_t qk_uint32_t;
typedef uint64_t qk_uint64_t;

}  // extern "C"
