// Time stamps of the common utilities.
//
// A time stamp is a 64-bit tick reading kept as two 32-bit words (low word first), as the
// trace files store it. What a reading means is said by four words of conversion data, which
// travel with the readings (a trace file keeps them in its header and in its start records):
//
//   cvt[0], cvt[1]  low and high word of a signed 64-bit offset: the time, in nanoseconds since
//                   the epoch, at which the counter read 0
//   cvt[2], cvt[3]  low and high word of the counter's rate in ticks per second (0 means 10^9)
//
// so that time = offset + ticks / rate. Two counters are offered:
//   - the wall clock (cu_get_time_1): nanoseconds since the epoch, conversion data
//     {0, 0, 10^9}; the trace library stamps its records with it, so that a reading stays right
//     across changes of the system clock;
//   - a monotonic counter (cu_get_ctr_1): for measuring durations; its conversion data
//     (cu_get_ctr_cvt_1) ties it to the wall clock as of the moment they are asked for.
#pragma once

#include <cstdint>
#include <ctime>

extern "C" {

// Number of words of conversion data.
enum { CU_TIME_CVT_WORDS = 4 };

// Turns a reading (low word, high word) into seconds and nanoseconds since the epoch
// (tv_nsec in 0 .. 999999999; times before the epoch have a negative tv_sec).
// REQUIRES: cvt holds CU_TIME_CVT_WORDS words. Returns 0, or CU_EINVAL (17) when cvt or result
// is null or the time does not fit in the seconds of a timespec (only a very slow counter
// gets there). The arithmetic is exact.
int cu_cvt_time_1(uint32_t low, uint32_t high, const uint32_t* cvt, struct timespec* result);

// The wall clock as a reading for cu_cvt_time_1 with cu_get_time_cvt_1's data. Returns 0, or
// CU_EINVAL when a place is null.
int cu_get_time_1(uint32_t* low, uint32_t* high);
// Conversion data of cu_get_time_1 readings (fills CU_TIME_CVT_WORDS words). Returns 0 or
// CU_EINVAL.
int cu_get_time_cvt_1(uint32_t* cvt);

// The monotonic counter. Returns 0, or CU_EINVAL when a place is null.
int cu_get_ctr_1(uint32_t* low, uint32_t* high);
// Ticks per second of cu_get_ctr_1.
unsigned long long cu_get_procspeed_1(void);
// Conversion data that turns cu_get_ctr_1 readings into wall-clock times, as of now. Returns 0
// or CU_EINVAL.
int cu_get_ctr_cvt_1(uint32_t* cvt);

}  // extern "C"
