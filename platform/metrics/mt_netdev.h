// Network-device statistics of the metrics library: the devices the kernel lists in
// /proc/net/dev (the calling process's network namespace) and their traffic and error counts.
//
//   int n = 0;  mt_get_num_nddstats(&n);
//   std::vector<uint8_t> list(size_t(n + 5) * mt_get_nddstat_size());
//   mt_get_nddstats(list.data(), n + 5, &n);       // n: devices listed now (may exceed room)
//   for (i < min(n, room)) name = mt_get_nddstat_name(list.data(), i),
//                          handle = mt_get_nddstat_handle(list.data(), i);
//   std::vector<uint8_t> rec(mt_get_nddstat_size());
//   if (mt_get_nddstat(rec.data(), handle) == 0) bytes = mt_get_nddstat_ibytes(rec.data());
//
// A device's handle is its interface index in the namespace when the kernel knows the name,
// else a 64-bit hash of the name with the top bit set (devices of a test's copy of the file);
// never 0. The counts are the kernel's cumulative 64-bit counters, passed on unchanged:
//   ierrors rx errs, ipackets_drop rx drop, opackets_drop tx drop, oerrors tx errs,
//   xmitque_ovf tx fifo, ibytes/ipackets rx bytes/packets, obytes/opackets tx bytes/packets.
// The file is read from $QK_METRICS_PROC/net/dev when that variable is set.
//
// Results: 0, or an errno value (ENOENT, EIO for a file that cannot be read, EINVAL for bad
// arguments). Thread-safe: no shared state.
#pragma once

#include <cstdint>

extern "C" {

// The number of devices listed now.
int mt_get_num_nddstats(int* count);
// Bytes of one device record.
int mt_get_nddstat_size(void);
// Fills up to `room` records of `buffer` (room * mt_get_nddstat_size() bytes) and sets *count
// to the number of devices listed, which is above `room` when some did not fit.
int mt_get_nddstats(void* buffer, int room, int* count);
// Of the i-th record of a listing: the device name (inside the buffer) and its handle.
const char* mt_get_nddstat_name(const void* buffer, int i);
uint64_t mt_get_nddstat_handle(const void* buffer, int i);
// Fills one record with the device of that handle now. 0, ENODEV when no listed device has
// the handle, or the read's error.
int mt_get_nddstat(void* record, uint64_t handle);

int64_t mt_get_nddstat_ierrors(const void* record);
int64_t mt_get_nddstat_ipackets_drop(const void* record);
int64_t mt_get_nddstat_opackets_drop(const void* record);
int64_t mt_get_nddstat_oerrors(const void* record);
int64_t mt_get_nddstat_xmitque_ovf(const void* record);
int64_t mt_get_nddstat_ibytes(const void* record);
int64_t mt_get_nddstat_ipackets(const void* record);
int64_t mt_get_nddstat_obytes(const void* record);
int64_t mt_get_nddstat_opackets(const void* record);

}  // extern "C"
