/*
 * Copies raw samples of counters and quantities out of memory and turns two samples of a counter
 * into a rate per second. The sampling passes in ev_obsv.cpp read each value first and then pass
 * the old and the new sample on. An increase is taken at the type's own width, scaled as a double
 * and brought back into the type's range. No state is kept between calls.
 */
#include "qord/events/core/ev_rate.h"

#include <cmath>
#include <cstring>
#include <limits>

size_t ev_raw_width(qk_data_type_t type) {
  switch (type) {
    case QK_INT32:
    case QK_UINT32:
    case QK_FLOAT32:
      return 4;
    case QK_INT64:
    case QK_UINT64:
    case QK_FLOAT64:
      return 8;
    default:
      return 0;
  }
}

bool ev_read_raw(qk_data_type_t type, const uint8_t* p, qk_value_t* v) {
  size_t w = ev_raw_width(type);
  if (w == 0) return false;
  qk_value_t x{};
  x.val_uint64 = 0;
  std::memcpy(&x, p, w);
  *v = x;
  return true;
}

namespace {

// r held at the top (and bottom) of the target's range; NaN never arises (inputs finite).
template <class T>
T clamp_to(double r) {
  // Compared as doubles before the cast, since casting a value out of range is undefined. For
  // int64_t the top becomes 2^63 as a double, one above the real maximum, and `>=` catches that
  // too.
  if (r >= double(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  if (r <= double(std::numeric_limits<T>::lowest())) return std::numeric_limits<T>::lowest();
  return T(r);
}

}  // namespace

int ev_counter_rate(qk_data_type_t type, qk_value_t before, qk_value_t now, double elapsed_ms,
                    qk_value_t* rate) {
  qk_value_t r{};
  r.val_uint64 = 0;
  double d = 0;
  switch (type) {
    case QK_INT32:
    case QK_UINT32: {
      uint32_t inc = now.val_uint32 - before.val_uint32;  // modulo 2^32
      // From 0xFFFFFFF0 to 0x10 the difference is 32, a wrap. From 100 down to 40 it is
      // 0xFFFFFFC4, a reset.
      if (inc >= 0x80000000u) return EV_RATE_RESET;
      d = double(inc);
      break;
    }
    case QK_INT64:
    case QK_UINT64: {
      uint64_t inc = now.val_uint64 - before.val_uint64;  // modulo 2^64
      if (inc >= 0x8000000000000000ull) return EV_RATE_RESET;
      d = double(inc);
      break;
    }
    case QK_FLOAT32:
      d = double(now.val_float32) - double(before.val_float32);
      // The negated test makes a NaN difference count as a reset as well.
      if (!(d >= 0)) return EV_RATE_RESET;
      break;
    case QK_FLOAT64:
      d = now.val_float64 - before.val_float64;
      if (!(d >= 0)) return EV_RATE_RESET;
      break;
    default:
      return EV_RATE_BAD_TYPE;
  }
  double per_sec = elapsed_ms > 0 ? d * 1000.0 / elapsed_ms : 0.0;
  switch (type) {
    case QK_INT32:
      r.val_int32 = clamp_to<int32_t>(std::round(per_sec));
      break;
    case QK_UINT32:
      r.val_uint32 = clamp_to<uint32_t>(std::round(per_sec));
      break;
    case QK_INT64:
      r.val_int64 = clamp_to<int64_t>(std::round(per_sec));
      break;
    case QK_UINT64:
      r.val_uint64 = clamp_to<uint64_t>(std::trunc(per_sec));
      break;
    case QK_FLOAT32:
      r.val_float32 =
          std::isfinite(float(per_sec)) ? float(per_sec) : std::numeric_limits<float>::max();
      break;
    default:
      r.val_float64 = per_sec;
      break;
  }
  *rate = r;
  return EV_RATE_OK;
}
