// Time-stamp conversion: readings with their conversion data, and the counters' readings
// converted back to the wall clock.
#include "platform/cu/cu_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>

namespace {

struct Cvt {
  uint32_t w[4];
  Cvt(int64_t offset_ns, uint64_t rate) {
    w[0] = uint32_t(uint64_t(offset_ns));
    w[1] = uint32_t(uint64_t(offset_ns) >> 32);
    w[2] = uint32_t(rate);
    w[3] = uint32_t(rate >> 32);
  }
};

TEST(CvtTime, ReadingsConvertWithOffsetAndRate) {
  const int64_t G = 1000000000;
  struct Case {
    const char* name;
    uint64_t ticks;
    int64_t offset;
    uint64_t rate;
    int64_t sec;
    long nsec;
  };
  const Case cases[] = {
      {"nanoseconds since the epoch", 1700000000ull * G + 123456789, 0, 1000000000, 1700000000,
       123456789},
      {"rate 0 counts as nanoseconds", 5 * G + 7, 0, 0, 5, 7},
      {"offset added", 2 * G, 3 * G + 500, 1000000000, 5, 500},
      {"negative offset borrows a second", 2 * G + 100, -(G + 200), 1000000000, 0, 999999900},
      {"before the epoch", 0, -(G / 2), 1000000000, -1, 500000000},
      {"a slow counter", 2500, 0, 1000, 2, 500000000},
      {"a counter of 3 GHz", 3000000001ull, 0, 3000000000ull, 1, 0},
      {"the largest reading", UINT64_MAX, 0, 1000000000, 18446744073, 709551615},
  };
  for (const Case& c : cases) {
    Cvt cvt(c.offset, c.rate);
    struct timespec t = {-7, -7};
    ASSERT_EQ(cu_cvt_time_1(uint32_t(c.ticks), uint32_t(c.ticks >> 32), cvt.w, &t), 0) << c.name;
    EXPECT_EQ(t.tv_sec, c.sec) << c.name;
    EXPECT_EQ(t.tv_nsec, c.nsec) << c.name;
  }
}

TEST(CvtTime, MissingPlacesAndUnrepresentableTimesAreRefused) {
  Cvt cvt(0, 0);
  struct timespec t;
  Cvt slow(0, 1);  // one tick a second: the largest reading is beyond any timespec
  EXPECT_EQ(cu_cvt_time_1(UINT32_MAX, UINT32_MAX, slow.w, &t), 17);
  EXPECT_EQ(cu_cvt_time_1(1, 2, nullptr, &t), 17);
  EXPECT_EQ(cu_cvt_time_1(1, 2, cvt.w, nullptr), 17);
  uint32_t a, b;
  EXPECT_EQ(cu_get_time_1(nullptr, &b), 17);
  EXPECT_EQ(cu_get_ctr_1(&a, nullptr), 17);
  EXPECT_EQ(cu_get_time_cvt_1(nullptr), 17);
  EXPECT_EQ(cu_get_ctr_cvt_1(nullptr), 17);
}

// Both counters, converted with their own data, give the wall clock of the moment they were
// read.
TEST(CvtTime, CountersConvertToTheWallClock) {
  struct timespec before, after, t;
  uint32_t cvt[4], lo, hi;
  auto ns = [](const struct timespec& x) { return int64_t(x.tv_sec) * 1000000000 + x.tv_nsec; };

  clock_gettime(CLOCK_REALTIME, &before);
  ASSERT_EQ(cu_get_time_1(&lo, &hi), 0);
  clock_gettime(CLOCK_REALTIME, &after);
  ASSERT_EQ(cu_get_time_cvt_1(cvt), 0);
  ASSERT_EQ(cu_cvt_time_1(lo, hi, cvt, &t), 0);
  EXPECT_LE(ns(before), ns(t));
  EXPECT_LE(ns(t), ns(after));

  ASSERT_EQ(cu_get_ctr_cvt_1(cvt), 0);
  EXPECT_EQ(cu_get_procspeed_1(), 1000000000ull);
  clock_gettime(CLOCK_REALTIME, &before);
  ASSERT_EQ(cu_get_ctr_1(&lo, &hi), 0);
  clock_gettime(CLOCK_REALTIME, &after);
  ASSERT_EQ(cu_cvt_time_1(lo, hi, cvt, &t), 0);
  // The tie between the counters was taken a moment earlier; allow for that moment.
  EXPECT_LE(ns(before) - 50000000, ns(t));
  EXPECT_LE(ns(t), ns(after) + 50000000);
}

}  // namespace
