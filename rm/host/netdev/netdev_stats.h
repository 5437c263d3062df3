// The dynamic values of a network-device resource: ConfigChanged and the nine traffic and
// error figures, each as a rate (declared Counter) and as a count (declared Quantity), both the
// same cumulative count from one statistics record of the metrics library.
#pragma once

#include <cstdint>

#include "platform/rmf/core/rm_types.h"
#include "rm/host/netdev/netdev_attrs.h"

namespace hr_netdev {

// Fills `out` (room for kDynResCount values) with the values of the ids among `ids` that are
// valid, met for the first time in this call and monitored (bit n%8 of monitored[n/8]):
// id 0 the ConfigChanged value (QK_UINT32); ids 1 to 18 the record's figure (QK_INT64), taken
// from one record fetched at most once and only when `deviceHandle` is not 0. A fetch that
// fails leaves the figures out (trace point 105 with the result). Returns the number of values;
// allocates nothing.
unsigned buildStatValues(const int* ids, unsigned n, const uint8_t monitored[3],
                         uint64_t deviceHandle, uint32_t configChanged,
                         talm_rmf::rm_attribute_value* out);

}  // namespace hr_netdev
