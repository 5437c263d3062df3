// The pieces of a network-device harvest that stand apart from the framework: listing the
// devices through the metrics library, the class's prefix test, and the batches in which
// vanished bound resources are announced.
//
//   std::vector<ListedDevice> devs;
//   bool complete = listDevices(&devs);     // false: the listing failed (see harvest note)
//   for (d : devs) if (prefixMatches(d.name, "eth")) ...
//   UndefinedBatch batch(announce);         // announce(handles, n) at 16 and at finish()
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"

namespace hr_netdev {

struct ListedDevice {
  std::string name;  // system code set, as the library gives it
  uint64_t handle;
};

// The metrics calls a listing makes (tests replace them).
struct DeviceLister {
  int (*count)(int* n);
  int (*recordSize)(void);
  int (*list)(void* buffer, int room, int* n);
  const char* (*name)(const void* buffer, int i);
  uint64_t (*handle)(const void* buffer, int i);
};
const DeviceLister& deviceLister();
// Null: back to the metrics library. Not thread-safe: set before harvests run.
void setDeviceLister(const DeviceLister* lister);

// Lists every device in the library's order: count, then list into room for count + 5,
// again with the new count + 5 while the list outgrows its room. Throws the framework's
// exception for "get_num_nddstats", "get_nddstats" (with the library's result) or "malloc".
std::vector<ListedDevice> listDevices();

// True when `name` begins with `prefix` byte for byte (case counts); "eth" matches "eth".
bool prefixMatches(const char* name, const char* prefix);

// Collects the handles of vanished bound resources and hands them on 16 at a time.
class UndefinedBatch {
 public:
  using Announce = std::function<void(const qk_resource_handle_t* handles, unsigned count)>;
  explicit UndefinedBatch(Announce announce) : announce_(std::move(announce)) {}
  // Copies the handle; a full batch (16) is announced first.
  void add(const qk_resource_handle_t& handle);
  // Announces what is pending (the walk's last call).
  void finish();
  unsigned pending() const { return count_; }

 private:
  Announce announce_;
  qk_resource_handle_t room_[16] = {};
  unsigned count_ = 0;
};

}  // namespace hr_netdev
