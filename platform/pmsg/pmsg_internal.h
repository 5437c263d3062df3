// Pieces shared by the message library's sources.
#pragma once

#include <cstdint>
#include <vector>

namespace pmsg_detail {

// Walks a value slot and the data it points to inside a region, checking every offset, count
// and type, and (when swapping) converting each word from the other byte order as it goes, so
// that a counted or offset field is read only after it is in host order. Containers may not
// share 8-byte units, which keeps the walk linear in the region's size and every word swapped
// exactly once. One walker serves all the slots of one region.
class ValueWalker {
 public:
  ValueWalker(uint8_t* region, uint32_t size, bool swap)
      : region_(region), size_(size), swap_(swap) {}
  // The slot's value of `type` must lie within [lo, hi) of the region.
  bool walk(int type, uint8_t* slot, uint32_t lo, uint32_t hi, int depth);
  // Claims [off, off + len) for a container.
  bool mark(uint32_t off, uint32_t len);

 private:
  bool word(uint8_t* p, uint32_t* v);
  uint8_t* region_;
  uint32_t size_;
  bool swap_;
  std::vector<uint8_t> seen;
};

}  // namespace pmsg_detail
