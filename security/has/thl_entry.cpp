// Encoding and decoding of one trusted host list record.
#include "security/has/thl_entry.h"

#include <cstring>

#include "common/qk/codec.h"
#include "security/has/thl_layout.h"

namespace thl_layout {

// The words are read one by one at their fixed offsets, so rec needs no alignment. Nothing is
// checked here: the magic and the lengths come back as they stand in the file.
Header decode_header(const uint8_t* rec) {
  return Header{qk::get_be32(rec + kRecsizeOff), qk::get_be32(rec + kLengthOff),
                qk::get_be32(rec + kMagicOff),   qk::get_be32(rec + kActiveOff),
                qk::get_be32(rec + kIdtypeOff),  qk::get_be32(rec + kIdlenOff),
                qk::get_be32(rec + kNamelenOff)};
}

// The slot's size sets the length, not that of the live record: a slot of 60 bytes holding a
// 47-byte record still gives 60 bytes, tail included.
std::vector<uint8_t> encode_entry(const sec_thl_entry_s* e) {
  std::vector<uint8_t> b(e->thl_recsize, 0);
  qk::put_be32(b.data() + kRecsizeOff, e->thl_recsize);
  qk::put_be32(b.data() + kLengthOff, e->thl_length);
  qk::put_be32(b.data() + kMagicOff, e->thl_magic);
  qk::put_be32(b.data() + kActiveOff, e->thl_active);
  qk::put_be32(b.data() + kIdtypeOff, e->thl_idtype);
  qk::put_be32(b.data() + kIdlenOff, e->thl_idlen);
  qk::put_be32(b.data() + kNamelenOff, e->thl_namelen);
  // Takes the name, its NUL, the identifier and any tail in one copy. The size is unsigned, so
  // thl_recsize must be at least kHeader.
  std::memcpy(b.data() + kNameOff, e->thl_nameid, e->thl_recsize - kHeader);
  return b;
}

// e must have room for size - kHeader bytes at thl_nameid, and size must be at least kHeader.
void decode_entry(const uint8_t* rec, uint32_t size, sec_thl_entry_s* e) {
  const Header h = decode_header(rec);
  e->thl_recsize = size;
  e->thl_length = h.length;
  e->thl_magic = h.magic;
  e->thl_active = h.active;
  e->thl_idtype = h.idtype;
  e->thl_idlen = h.idlen;
  e->thl_namelen = h.namelen;
  std::memcpy(e->thl_nameid, rec + kHeader, size - kHeader);
}

}  // namespace thl_layout
