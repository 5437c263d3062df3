/*
 * Turns CPUID feature bits into the kCpu flags that callers use to choose a code path. The
 * detected set and the choice made from it are each cached, while the forced switch sits apart and
 * is read on every call, so turning it off restores the cached choice.
 */
#include "security/ambrel/cpu.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace ambrel {
namespace {

// -1 until the first look-up; then the paths in use.
std::atomic<int> g_paths{-1};
std::atomic<bool> g_forced{false};

unsigned detect() {
  unsigned found = 0;
#if defined(__x86_64__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
  const bool ssse3 = c & bit_SSSE3, sse41 = c & bit_SSE4_1;
  if ((c & bit_AES) && ssse3 && sse41) found |= kCpuAes;
  // Without leaf 7 the AES answer from leaf 1 still stands.
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return found;
  if ((b & bit_SHA) && ssse3 && sse41) found |= kCpuSha;
  if ((b & bit_BMI2) && (b & bit_ADX)) found |= kCpuMulx;
#endif
  return found;
}

bool plain_by_environment() {
  const char* v = std::getenv("AMBREL_PLAIN");
  return v && *v && std::strcmp(v, "0") != 0;
}

}  // namespace

unsigned cpu_detected() {
  static const unsigned found = detect();
  return found;
}

unsigned cpu_paths() {
  if (g_forced.load(std::memory_order_relaxed)) return 0;
  int v = g_paths.load(std::memory_order_relaxed);
  if (v < 0) {
    v = plain_by_environment() ? 0 : int(cpu_detected());
    // Threads racing here compute the value independently; no lock is taken.
    g_paths.store(v, std::memory_order_relaxed);
  }
  return unsigned(v);
}

void force_plain(bool on) { g_forced.store(on, std::memory_order_relaxed); }

}  // namespace ambrel
