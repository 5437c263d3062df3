// Overwrites memory that held keys, key schedules or intermediate values before it is given
// up, in a way the compiler may not drop as a dead store.
#pragma once

#include <string.h>

#include <cstddef>

inline void vult_wipe(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}
