// Values of Counter and Quantity attributes in a manager's shared-memory segment: reading one
// raw sample, and turning two raw samples of a Counter into a rate per second.
//
// A counter is read at its own width: 32 bits for QK_INT32 and QK_UINT32, 64 bits for QK_INT64
// and QK_UINT64. Between two samples it may have wrapped (counted past the top of its width and
// started again from 0) or been reset (started again by its manager): the increase is the
// difference taken modulo 2^width, and when that difference is half the width's range or more
// the counter went backwards, which is a reset, and the interval has no rate. A floating-point
// counter cannot wrap; one that decreased was reset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cu/cu_types.h"

// The bytes a raw sample of the type takes in the segment (4 for QK_INT32, QK_UINT32 and
// QK_FLOAT32; 8 for QK_INT64, QK_UINT64 and QK_FLOAT64), 0 for a type that cannot be
// observed.
size_t ev_raw_width(qk_data_type_t type);
// Reads a raw sample (host byte order, no alignment needed) into v; false when the type cannot
// be observed. 32-bit types fill the 32-bit member and leave the upper half 0.
bool ev_read_raw(qk_data_type_t type, const uint8_t* p, qk_value_t* v);

enum ev_rate_result : int {
  EV_RATE_OK = 0,
  EV_RATE_RESET = 1,  // the counter went backwards: no rate for this interval
  EV_RATE_BAD_TYPE = 2,
};
// The rate per second between two raw samples `elapsed_ms` apart: increase x 1000 / elapsed
// (0 when elapsed is 0 or less). Stored as the type holds it: QK_INT32 and QK_UINT32 rounded
// to the nearest integer, QK_INT64 rounded, QK_UINT64 truncated, the floating types as they
// are; results beyond the type's range are held at its top.
int ev_counter_rate(qk_data_type_t type, qk_value_t before, qk_value_t now, double elapsed_ms,
                    qk_value_t* rate);
