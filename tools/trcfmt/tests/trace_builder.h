// Builds trace file images for the reader's tests: a header and slots placed by hand, so that
// a test can make exactly the ring (wrapped or not, damaged or not) it needs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/tr/tr_file.h"

namespace trc::testing {

using namespace qk::tr;

// The raw time words of a moment given in seconds and nanoseconds since the epoch, for the
// conversion data {0, 0, 10^9, 0}.
inline void put_time(uint8_t* rec, int64_t sec, int64_t nsec) {
  uint64_t ns = uint64_t(sec * 1000000000ll + nsec);
  qk::put_h32(rec + kRecTimeLow, uint32_t(ns));
  qk::put_h32(rec + kRecTimeHigh, uint32_t(ns >> 32));
}

// One record slot.
struct Slot {
  std::vector<uint8_t> b;
  Slot(uint16_t type, uint32_t seq, const char* comp = "_TST", uint32_t id = 0, uint32_t tid = 1,
       int64_t sec = 1000, int64_t nsec = 0) {
    b.assign(kRecordHeader, 0);
    qk::put_h16(&b[kRecType], type);
    qk::put_h32(&b[kRecSeq], seq);
    std::memcpy(&b[kRecComponent], comp, std::min<size_t>(4, std::strlen(comp)));
    qk::put_h32(&b[kRecThread], tid);
    put_time(b.data(), sec, nsec);
    qk::put_h32(&b[kRecId], id);
  }
  Slot& u32(uint32_t v) {
    size_t at = b.size();
    b.resize(at + 4);
    qk::put_h32(&b[at], v);
    return *this;
  }
  Slot& u64(uint64_t v) {
    size_t at = b.size();
    b.resize(at + 8);
    qk::put_h64(&b[at], v);
    return *this;
  }
  Slot& bytes(const void* p, size_t n) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    b.insert(b.end(), q, q + n);
    return *this;
  }
  Slot& str(const std::string& s) { return bytes(s.c_str(), s.size() + 1); }
  Slot& align() {
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
  // A text record: the text replaces the trace point id.
  static Slot text(uint32_t seq, const std::string& t, const char* comp = "_TST", uint32_t tid = 1,
                   int64_t sec = 1000, int64_t nsec = 0) {
    Slot s(kTypeText, seq, comp, 0, tid, sec, nsec);
    s.b.resize(kRecId);
    s.str(t).align();
    while (s.b.size() < kRecordHeader) s.b.push_back(0);
    return s;
  }
  // Pads to `len` bytes (at least the content) and sets the length field.
  std::vector<uint8_t> done(uint32_t len = 0) {
    align();
    if (len < b.size()) len = uint32_t(b.size());
    b.resize(len, 0);
    qk::put_h32(&b[kRecLength], len);
    return b;
  }
};

// A file of `size` bytes whose area starts at the header's end; slots are laid down one after
// the other from the start of the area, and a last filler slot takes what is left.
struct Image {
  std::vector<uint8_t> f;
  uint32_t at = kHeaderSize;
  explicit Image(uint32_t size) : f(size, 0) {
    qk::put_u8(&f[kHdrFlags], kFlagLittleEndian | kFlag64Bit);
    qk::put_u8(&f[kHdrPlatform], kPlatformLinuxIntel);
    qk::put_h16(&f[kHdrVersion], 1);
    qk::put_h16(&f[kHdrNode], 3);
    qk::put_h32(&f[kHdrAreaOffset], kHeaderSize);
    qk::put_h32(&f[kHdrReaderSeq], kNoReader);
    qk::put_h32(&f[kHdrFileSize], size);
    qk::put_h32(&f[kHdrTimeCvt + 8], 1000000000u);
    qk::put_h32(&f[kHdrMachineId], 0x1234abcd);
    qk::put_h32(&f[kHdrWriteOffset], kHeaderSize);
    qk::put_h32(&f[kHdrPid], 4242);
    qk::put_cstr_field(&f[kHdrProgram], kProgramField, "builder");
  }
  // Places a slot; returns its offset.
  uint32_t add(const std::vector<uint8_t>& slot) {
    uint32_t off = at;
    std::memcpy(&f[off], slot.data(), slot.size());
    at += uint32_t(slot.size());
    return off;
  }
  // Fills the rest of the area with one slot of the given type and sequence number.
  uint32_t fill(uint16_t type = kTypeUnused, uint32_t seq = kFillerSeq) {
    uint32_t off = at;
    uint32_t len = uint32_t(f.size()) - at;
    Slot s(type, seq);
    add(s.done(len));
    return off;
  }
  void write_offset(uint32_t w) { qk::put_h32(&f[kHdrWriteOffset], w); }
  uint32_t word(size_t off) const { return qk::get_h32(&f[off]); }
  std::string str() const { return std::string(f.begin(), f.end()); }
};

}  // namespace trc::testing
