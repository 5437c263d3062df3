/*
 * Takes a snapshot of the system's network devices through a replaceable table of metrics calls,
 * and supplies the name filter and the handle buffer that the class harvest uses with it. A
 * harvest lists first, then filters by prefix, and at the end batches the handles of vanished
 * bound resources.
 */
#include "rm/host/netdev/netdev_harvest.h"

#include <cstdlib>
#include <cstring>

#include "platform/metrics/mt_netdev.h"
#include "rm/host/program/program_trace.h"

namespace hr_netdev {

namespace {
const DeviceLister kMetrics = {mt_get_num_nddstats, mt_get_nddstat_size, mt_get_nddstats,
                               mt_get_nddstat_name, mt_get_nddstat_handle};
const DeviceLister* gLister = &kMetrics;
}  // namespace

const DeviceLister& deviceLister() { return *gLister; }
void setDeviceLister(const DeviceLister* lister) { gLister = lister ? lister : &kMetrics; }

std::vector<ListedDevice> listDevices() {
  const DeviceLister& l = deviceLister();
  hr_trace::info(97);
  int count = 0;
  if (int r = l.count(&count))
    hr_trace::operError("NetDeviceRccp::doHarvest", "get_num_nddstats", r);
  hr_trace::info(98);
  void* buffer = nullptr;
  // Refers to the pointer itself, so it frees the newest buffer, also when an error is thrown.
  struct Free {
    void*& p;
    ~Free() { free(p); }
  } release{buffer};
  int room;
  do {
    // A count that reaches the room may mean a cut-off list, so it is fetched again: a count of 4
    // gives room for 9, and a result of 12 leads to a second pass with room for 17.
    room = (count < 0 ? 0 : count) + 5;
    free(buffer);
    buffer = nullptr;
    size_t bytes = size_t(room) * size_t(l.recordSize());
    buffer = malloc(bytes);
    if (!buffer) hr_trace::operError("NetDeviceRccp::doHarvest", "malloc", int(bytes));
    hr_trace::info(99);
    if (int r = l.list(buffer, room, &count))
      hr_trace::operError("NetDeviceRccp::doHarvest", "get_nddstats", r);
    hr_trace::info(100, count);
  } while (count >= room);
  std::vector<ListedDevice> out;
  out.reserve(size_t(count));
  for (int i = 0; i < count; i++) out.push_back({l.name(buffer, i), l.handle(buffer, i)});
  return out;
}

bool prefixMatches(const char* name, const char* prefix) {
  size_t n = strlen(prefix);
  return strlen(name) >= n && memcmp(name, prefix, n) == 0;
}

void UndefinedBatch::add(const qk_resource_handle_t& handle) {
  // Sixteen handles stay pending until a 17th arrives or finish() is called.
  if (count_ == 16) {
    announce_(room_, count_);
    count_ = 0;
  }
  room_[count_++] = handle;
}

void UndefinedBatch::finish() {
  if (count_) announce_(room_, count_);
  count_ = 0;
}

}  // namespace hr_netdev
