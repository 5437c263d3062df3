// One record of the trusted host list in file byte order and back (layout in thl_layout.h),
// shared by the library's single-record edits and by whoever rewrites the whole list.
#pragma once

#include <cstdint>
#include <vector>

#include "security/has/has_thl.h"
#include "security/has/thl_layout.h"

namespace thl_layout {

// The seven header words of a record, in host byte order.
struct Header {
  uint32_t recsize;
  uint32_t length;
  uint32_t magic;
  uint32_t active;
  uint32_t idtype;
  uint32_t idlen;
  uint32_t namelen;
};

// The header of the record at rec, which holds at least kHeader bytes.
Header decode_header(const uint8_t* rec);

// The record in file byte order: the seven words and the slot's rest, e->thl_recsize bytes.
std::vector<uint8_t> encode_entry(const sec_thl_entry_s* e);

// Fills e, a block for a slot of size bytes, from the size bytes at rec; the slot's size is
// taken from size, the other words from the record.
void decode_entry(const uint8_t* rec, uint32_t size, sec_thl_entry_s* e);

// An entry is present when it is neither struck out nor deactivated.
constexpr bool present(uint32_t length, uint32_t active) {
  return length != 0 && active != kInactive;
}

}  // namespace thl_layout
