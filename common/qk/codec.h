// The project's one byte codec: every wire, file and shared-memory layout is encoded and
// decoded through these functions, never by copying a struct onto the bytes.
//
// - put_/get_ on raw pointers for layouts with fixed offsets (the caller has checked the size);
// - Writer appends to a growing buffer;
// - Reader reads from a bounded span and fails (returns false, sets ok() false) instead of
//   reading past its end. After a failure every further read fails too, so a decoder can read
//   a whole record and check ok() once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qk {

// ---- fixed-position access ----------------------------------------------------------------

inline void put_u8(uint8_t* p, uint8_t v) { p[0] = v; }
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * (3 - i)));
}
inline void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * (7 - i)));
}

inline uint8_t get_u8(const uint8_t* p) { return p[0]; }
inline uint16_t get_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t get_le64(const uint8_t* p) {
  return uint64_t(get_le32(p)) | (uint64_t(get_le32(p + 4)) << 32);
}
inline uint16_t get_be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t get_be64(const uint8_t* p) {
  return (uint64_t(get_be32(p)) << 32) | uint64_t(get_be32(p + 4));
}

// Host byte order (the process controller's packets and shared-memory pages are in host order).
inline void put_h16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void put_h32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void put_h64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint16_t get_h16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t get_h32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t get_h64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint16_t bswap16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }
inline uint32_t bswap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t bswap64(uint64_t v) { return __builtin_bswap64(v); }
constexpr bool host_is_little() { return std::endian::native == std::endian::little; }

// Copies `src` into a fixed field of `n` bytes, truncating and NUL-padding (the field is
// always NUL-terminated when n > 0).
inline void put_cstr_field(uint8_t* p, size_t n, std::string_view src) {
  if (n == 0) return;
  size_t k = src.size() < n - 1 ? src.size() : n - 1;
  std::memcpy(p, src.data(), k);
  std::memset(p + k, 0, n - k);
}

// Reads a NUL-terminated text from a fixed field of at most `n` bytes; a field with no NUL
// yields its whole n bytes.
inline std::string get_cstr_field(const uint8_t* p, size_t n) {
  const void* z = std::memchr(p, 0, n);
  size_t len = z ? size_t(static_cast<const uint8_t*>(z) - p) : n;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// ---- appending writer ---------------------------------------------------------------------

class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { buf_.reserve(reserve); }

  void u8(uint8_t v) { buf_.push_back(v); }
  void le16(uint16_t v) { put_le16(grow(2), v); }
  void le32(uint32_t v) { put_le32(grow(4), v); }
  void le64(uint64_t v) { put_le64(grow(8), v); }
  void be16(uint16_t v) { put_be16(grow(2), v); }
  void be32(uint32_t v) { put_be32(grow(4), v); }
  void be64(uint64_t v) { put_be64(grow(8), v); }
  void h16(uint16_t v) { put_h16(grow(2), v); }
  void h32(uint32_t v) { put_h32(grow(4), v); }
  void h64(uint64_t v) { put_h64(grow(8), v); }
  void bytes(const void* p, size_t n) {
    if (n) std::memcpy(grow(n), p, n);
  }
  void bytes(std::span<const uint8_t> s) { bytes(s.data(), s.size()); }
  void str(std::string_view s) { bytes(s.data(), s.size()); }
  // The text followed by one NUL.
  void cstr(std::string_view s) {
    str(s);
    u8(0);
  }
  // A fixed field of n bytes (see put_cstr_field).
  void cstr_field(std::string_view s, size_t n) { put_cstr_field(grow(n), n, s); }
  void zeros(size_t n) {
    if (n) std::memset(grow(n), 0, n);
  }
  // Pads with zeros to a multiple of `align` bytes.
  void align(size_t a) {
    if (a > 1 && buf_.size() % a) zeros(a - buf_.size() % a);
  }

  size_t size() const { return buf_.size(); }
  uint8_t* data() { return buf_.data(); }
  const uint8_t* data() const { return buf_.data(); }
  // Position for patching a field later (a length written once the body is known).
  uint8_t* at(size_t off) { return buf_.data() + off; }
  std::vector<uint8_t>& buffer() { return buf_; }
  std::vector<uint8_t> take() { return std::move(buf_); }

 private:
  uint8_t* grow(size_t n) {
    size_t old = buf_.size();
    buf_.resize(old + n);
    return buf_.data() + old;
  }
  std::vector<uint8_t> buf_;
};

// ---- bounded reader -----------------------------------------------------------------------

class Reader {
 public:
  Reader(const void* p, size_t n) : p_(static_cast<const uint8_t*>(p)), n_(n) {}
  explicit Reader(std::span<const uint8_t> s) : Reader(s.data(), s.size()) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t size() const { return n_; }
  size_t left() const { return ok_ ? n_ - pos_ : 0; }
  const uint8_t* cur() const { return p_ + pos_; }

  bool u8(uint8_t& v) { return fixed(1, [&](const uint8_t* q) { v = q[0]; }); }
  bool le16(uint16_t& v) { return fixed(2, [&](const uint8_t* q) { v = get_le16(q); }); }
  bool le32(uint32_t& v) { return fixed(4, [&](const uint8_t* q) { v = get_le32(q); }); }
  bool le64(uint64_t& v) { return fixed(8, [&](const uint8_t* q) { v = get_le64(q); }); }
  bool be16(uint16_t& v) { return fixed(2, [&](const uint8_t* q) { v = get_be16(q); }); }
  bool be32(uint32_t& v) { return fixed(4, [&](const uint8_t* q) { v = get_be32(q); }); }
  bool be64(uint64_t& v) { return fixed(8, [&](const uint8_t* q) { v = get_be64(q); }); }
  bool h16(uint16_t& v) { return fixed(2, [&](const uint8_t* q) { v = get_h16(q); }); }
  bool h32(uint32_t& v) { return fixed(4, [&](const uint8_t* q) { v = get_h32(q); }); }
  bool h64(uint64_t& v) { return fixed(8, [&](const uint8_t* q) { v = get_h64(q); }); }

  // Copies n bytes out; fails when fewer are left.
  bool bytes(void* out, size_t n) {
    return fixed(n, [&](const uint8_t* q) {
      if (n) std::memcpy(out, q, n);
    });
  }
  // A view of the next n bytes, consumed.
  bool view(size_t n, std::span<const uint8_t>& out) {
    return fixed(n, [&](const uint8_t* q) { out = std::span<const uint8_t>(q, n); });
  }
  bool skip(size_t n) {
    return fixed(n, [](const uint8_t*) {});
  }
  // A NUL-terminated text, at most `max` bytes before its NUL (the NUL is consumed).
  // Fails when no NUL is found within max bytes or before the end.
  bool cstr(std::string& out, size_t max = SIZE_MAX) {
    if (!ok_) return false;
    size_t limit = n_ - pos_;
    if (max < limit) limit = max + 1;
    const void* z = std::memchr(p_ + pos_, 0, limit);
    if (!z) return fail();
    size_t len = size_t(static_cast<const uint8_t*>(z) - (p_ + pos_));
    out.assign(reinterpret_cast<const char*>(p_ + pos_), len);
    pos_ += len + 1;
    return true;
  }
  // A fixed field of n bytes holding a NUL-terminated (or full-width) text.
  bool cstr_field(std::string& out, size_t n) {
    return fixed(n, [&](const uint8_t* q) { out = get_cstr_field(q, n); });
  }
  // Moves to an absolute offset within the span.
  bool seek(size_t off) {
    if (!ok_ || off > n_) return fail();
    pos_ = off;
    return true;
  }
  bool fail() {
    ok_ = false;
    return false;
  }

 private:
  template <class F>
  bool fixed(size_t n, F&& f) {
    if (!ok_ || n > n_ - pos_) return fail();
    f(p_ + pos_);
    pos_ += n;
    return true;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// True when [off, off+len) lies inside a region of `size` bytes, without overflow.
inline bool in_bounds(uint64_t off, uint64_t len, uint64_t size) {
  return off <= size && len <= size - off;
}

// A NUL-terminated text that must end inside [p+off, p+size); fails (false) otherwise.
inline bool cstr_at(const uint8_t* p, size_t size, size_t off, std::string& out) {
  if (off >= size) return false;
  const void* z = std::memchr(p + off, 0, size - off);
  if (!z) return false;
  out.assign(reinterpret_cast<const char*>(p + off), static_cast<const uint8_t*>(z) - (p + off));
  return true;
}

}  // namespace qk
