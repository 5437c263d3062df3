/*
 * Offers a wall-clock and a monotonic reading, both counted in nanoseconds, together with the
 * conversion words that place such readings on the time line. A caller takes a reading and its
 * matching words, then passes both to the converter, which works from its arguments alone. Nothing
 * is kept between calls.
 */
#include "platform/cu/cu_time.h"

#include <stdint.h>
#include <time.h>

namespace {

constexpr int kEinval = 17;  // CU_EINVAL
constexpr uint64_t kNano = 1000000000ull;

int64_t ns_of(const struct timespec& t) { return int64_t(t.tv_sec) * int64_t(kNano) + t.tv_nsec; }

void split(uint64_t v, uint32_t* low, uint32_t* high) {
  *low = uint32_t(v);
  *high = uint32_t(v >> 32);
}

}  // namespace

extern "C" {

int cu_cvt_time_1(uint32_t low, uint32_t high, const uint32_t* cvt, struct timespec* result) {
  if (!cvt || !result) return kEinval;
  uint64_t ticks = (uint64_t(high) << 32) | low;
  int64_t offset = int64_t((uint64_t(cvt[1]) << 32) | cvt[0]);
  uint64_t rate = (uint64_t(cvt[3]) << 32) | cvt[2];
  if (rate == 0) rate = kNano;

  // Whole seconds and the nanoseconds of the remainder, then the offset split the same way;
  // 128-bit products keep every reading exact.
  __int128 sec = ticks / rate;
  __int128 nsec = (__int128(ticks % rate) * kNano) / rate;
  __int128 off_sec = offset / int64_t(kNano);
  // Division truncates toward zero, so a negative offset leaves a remainder of zero or below. The
  // sum of both nanosecond parts therefore lies above -10^9 and below 2*10^9, and one carry or
  // borrow is enough. Reading 0 with offset -1 gives sec 0, nsec -1, then sec -1, nsec 999999999.
  __int128 off_nsec = offset % int64_t(kNano);
  sec += off_sec;
  nsec += off_nsec;
  if (nsec < 0) {
    nsec += kNano;
    sec -= 1;
  } else if (nsec >= __int128(kNano)) {
    nsec -= kNano;
    sec += 1;
  }
  if (sec > __int128(INT64_MAX) || sec < __int128(INT64_MIN)) return kEinval;
  result->tv_sec = time_t(sec);
  result->tv_nsec = long(nsec);
  return 0;
}

int cu_get_time_1(uint32_t* low, uint32_t* high) {
  if (!low || !high) return kEinval;
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  split(uint64_t(ns_of(t)), low, high);
  return 0;
}

int cu_get_time_cvt_1(uint32_t* cvt) {
  if (!cvt) return kEinval;
  cvt[0] = cvt[1] = 0;
  split(kNano, &cvt[2], &cvt[3]);
  return 0;
}

int cu_get_ctr_1(uint32_t* low, uint32_t* high) {
  if (!low || !high) return kEinval;
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  split(uint64_t(ns_of(t)), low, high);
  return 0;
}

unsigned long long cu_get_procspeed_1(void) { return kNano; }

int cu_get_ctr_cvt_1(uint32_t* cvt) {
  if (!cvt) return kEinval;
  struct timespec mono, wall;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &wall);
  // The difference may be negative; its two's-complement bits survive the split and are read back
  // as signed by cu_cvt_time_1.
  split(uint64_t(ns_of(wall) - ns_of(mono)), &cvt[0], &cvt[1]);
  split(kNano, &cvt[2], &cvt[3]);
  return 0;
}

}  // extern "C"
