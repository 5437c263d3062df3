// Counter rates: wraps at the counter's width, resets, rounding per data type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "qord/events/core/ev_rate.h"

namespace {

// Turns pairs of counter samples into rates per second and compares them with hand-worked numbers.
// The helpers wrap a plain number in a zeroed qk_value_t under the member of its type,
// ev_counter_rate takes two such values with the milliseconds between them, and the tests read the
// same member back from the result. A last group reads single samples out of raw bytes at odd
// offsets.
qk_value_t u32(uint32_t v) {
  qk_value_t x{};
  x.val_uint32 = v;
  return x;
}
qk_value_t i32(int32_t v) {
  qk_value_t x{};
  x.val_int32 = v;
  return x;
}
qk_value_t u64(uint64_t v) {
  qk_value_t x{};
  x.val_uint64 = v;
  return x;
}
qk_value_t i64(int64_t v) {
  qk_value_t x{};
  x.val_int64 = v;
  return x;
}
qk_value_t f32(float v) {
  qk_value_t x{};
  x.val_float32 = v;
  return x;
}
qk_value_t f64(double v) {
  qk_value_t x{};
  x.val_float64 = v;
  return x;
}

// A wrap and a reset both make the counter go down, so the distance forward modulo the width has
// to tell them apart. From 0xFFFFFFF0 to 0x10 it is 32 steps, a wrap; from 100 to 40 it would be
// 4294967236 steps, a reset.
TEST(EvRate, IntegerCountersWrapAtTheirWidthAndGoingBackIsAReset) {
  struct Case {
    const char* what;
    qk_data_type_t t;
    qk_value_t before, now;
    // Milliseconds, while the rate is per second: 60 steps in 2000 give 30, and 20 steps across
    // the uint64 wrap in 500 give 40. With 0 elapsed the expected rate is 0 instead of a division
    // by zero.
    double ms;
    int result;
    int64_t rate;  // the integer rate when OK
  } cases[] = {
      {"uint32 plain", QK_UINT32, u32(100), u32(160), 2000, EV_RATE_OK, 30},
      {"uint32 wrap", QK_UINT32, u32(0xFFFFFFF0u), u32(0x10), 1000, EV_RATE_OK, 32},
      {"uint32 reset", QK_UINT32, u32(100), u32(40), 2000, EV_RATE_RESET, 0},
      {"int32 plain", QK_INT32, i32(-50), i32(50), 4000, EV_RATE_OK, 25},
      {"int32 wrap through the sign", QK_INT32, i32(std::numeric_limits<int32_t>::max() - 4),
       i32(std::numeric_limits<int32_t>::min() + 5), 1000, EV_RATE_OK, 10},
      {"int32 reset (the Part's 100 -> 40)", QK_INT32, i32(100), i32(40), 2000, EV_RATE_RESET, 0},
      {"int32 reset to zero", QK_INT32, i32(7), i32(0), 1000, EV_RATE_RESET, 0},
      {"uint64 wrap", QK_UINT64, u64(~0ull - 9), u64(10), 500, EV_RATE_OK, 40},
      {"uint64 reset", QK_UINT64, u64(1000), u64(1), 1000, EV_RATE_RESET, 0},
      {"int64 wrap", QK_INT64, i64(std::numeric_limits<int64_t>::max()),
       i64(std::numeric_limits<int64_t>::min() + 1), 1000, EV_RATE_OK, 2},
      {"int64 reset", QK_INT64, i64(5000000000ll), i64(3), 1000, EV_RATE_RESET, 0},
      {"no change", QK_UINT32, u32(9), u32(9), 1000, EV_RATE_OK, 0},
      {"zero elapsed", QK_UINT32, u32(1), u32(1001), 0, EV_RATE_OK, 0},
      {"uint32 rounds to nearest", QK_UINT32, u32(0), u32(5), 2000, EV_RATE_OK, 3},  // 2.5
      {"int32 rounds to nearest", QK_INT32, i32(0), i32(7), 3000, EV_RATE_OK, 2},    // 2.33
      {"uint64 truncates", QK_UINT64, u64(0), u64(5), 2000, EV_RATE_OK, 2},          // 2.5
      {"int64 rounds", QK_INT64, i64(0), i64(5), 2000, EV_RATE_OK, 3},
  };
  for (const Case& c : cases) {
    qk_value_t r{};
    // All 64 bits are filled beforehand, so a write to the result on a reset would show.
    r.val_uint64 = 0xDEADBEEFDEADBEEFull;
    int rc = ev_counter_rate(c.t, c.before, c.now, c.ms, &r);
    EXPECT_EQ(rc, c.result) << c.what;
    if (rc != EV_RATE_OK) {
      EXPECT_EQ(r.val_uint64, 0xDEADBEEFDEADBEEFull) << c.what << ": no value on a reset";
      continue;
    }
    // A 32-bit result need not overwrite the upper half of the fill pattern, so the member of the
    // case's own type is read.
    int64_t got = c.t == QK_INT32    ? r.val_int32
                  : c.t == QK_UINT32 ? int64_t(r.val_uint32)
                  : c.t == QK_INT64  ? r.val_int64
                                     : int64_t(r.val_uint64);
    EXPECT_EQ(got, c.rate) << c.what;
  }
}

TEST(EvRate, FloatCountersGiveFractionsAndDecreaseIsAReset) {
  qk_value_t r{};
  ASSERT_EQ(ev_counter_rate(QK_FLOAT64, f64(1.0), f64(2.5), 500, &r), EV_RATE_OK);
  EXPECT_DOUBLE_EQ(r.val_float64, 3.0);
  ASSERT_EQ(ev_counter_rate(QK_FLOAT32, f32(10), f32(11), 4000, &r), EV_RATE_OK);
  EXPECT_FLOAT_EQ(r.val_float32, 0.25f);
  EXPECT_EQ(ev_counter_rate(QK_FLOAT64, f64(100), f64(40), 2000, &r), EV_RATE_RESET);
  EXPECT_EQ(ev_counter_rate(QK_FLOAT32, f32(100), f32(40), 2000, &r), EV_RATE_RESET);
  // Comparisons with NaN are false, so a plain check for now below before would let this sample
  // through.
  EXPECT_EQ(ev_counter_rate(QK_FLOAT64, f64(1), f64(std::nan("")), 1000, &r), EV_RATE_RESET);
}

TEST(EvRate, RatesBeyondTheTypeAreHeldAtItsTop) {
  qk_value_t r{};
  // The step is still taken as forward, but in 1 ms it means about 2.1e12 per second, far above 32
  // bits.
  ASSERT_EQ(ev_counter_rate(QK_UINT32, u32(0), u32(0x7FFFFFFF), 1, &r), EV_RATE_OK);
  EXPECT_EQ(r.val_uint32, std::numeric_limits<uint32_t>::max());
  ASSERT_EQ(ev_counter_rate(QK_INT32, i32(0), i32(0x7FFFFFFF), 1, &r), EV_RATE_OK);
  EXPECT_EQ(r.val_int32, std::numeric_limits<int32_t>::max());
  ASSERT_EQ(ev_counter_rate(QK_INT64, i64(0), i64(0x7FFFFFFFFFFFFFFFll), 1, &r), EV_RATE_OK);
  EXPECT_EQ(r.val_int64, std::numeric_limits<int64_t>::max());
}

TEST(EvRate, RawSamplesAreReadAtTheirWidth) {
  uint8_t seg[16];
  // The filler makes a read at a wrong offset or width visible.
  std::memset(seg, 0xAB, sizeof seg);
  uint32_t v32 = 0x01020304;
  std::memcpy(seg + 1, &v32, 4);  // unaligned on purpose
  qk_value_t v{};
  ASSERT_TRUE(ev_read_raw(QK_UINT32, seg + 1, &v));
  EXPECT_EQ(v.val_uint64, 0x01020304ull) << "upper half stays 0";
  uint64_t v64 = 0x1122334455667788ull;
  std::memcpy(seg + 3, &v64, 8);
  ASSERT_TRUE(ev_read_raw(QK_INT64, seg + 3, &v));
  EXPECT_EQ(v.val_uint64, v64);
  EXPECT_FALSE(ev_read_raw(QK_CHAR_PTR, seg, &v));
  EXPECT_EQ(ev_raw_width(QK_FLOAT32), 4u);
  EXPECT_EQ(ev_raw_width(QK_FLOAT64), 8u);
  EXPECT_EQ(ev_raw_width(QK_UINT64_ARRAY), 0u);
}

}  // namespace
