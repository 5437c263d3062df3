// Byte layout of the trusted host list file: records from offset 0 to the end, no header.
// All seven header words are big-endian.
//
//   0   4  thl_recsize  size of the record's slot, this word included; readers advance by it
//   4   4  thl_length   size of the live record; 0 in a struck-out slot
//   8   4  thl_magic    0xC5EC0001
//   12  4  thl_active   2 active, 1 inactive
//   16  4  thl_idtype   method code of the identifier
//   20  4  thl_idlen    n, identifier bytes
//   24  4  thl_namelen  m, bytes of the host name without its NUL
//   28  m  host name (UTF-8), then one NUL
//   29+m n identifier bytes (the key bytes of the host's public key token)
//   then zero bytes up to thl_recsize in a slot reused for a smaller record
//
// A new record has thl_recsize = thl_length = 29 + m + n. An entry is present when its
// thl_length is not 0 and its thl_active is not 1. Striking a slot out writes 0 into
// thl_length and zeros over bytes 16 .. recsize-1 (recsize, magic and active stay).
#pragma once

#include <cstddef>
#include <cstdint>

namespace thl_layout {

constexpr size_t kHeader = 28;
constexpr size_t kRecsizeOff = 0;
constexpr size_t kLengthOff = 4;
constexpr size_t kMagicOff = 8;
constexpr size_t kActiveOff = 12;
constexpr size_t kIdtypeOff = 16;
constexpr size_t kIdlenOff = 20;
constexpr size_t kNamelenOff = 24;
constexpr size_t kNameOff = 28;
constexpr size_t kStrikeFrom = 16;

constexpr uint32_t kActive = 2;
constexpr uint32_t kInactive = 1;

constexpr uint32_t record_size(uint32_t namelen, uint32_t idlen) { return 29 + namelen + idlen; }
static_assert(record_size(0, 0) == kHeader + 1);

}  // namespace thl_layout
