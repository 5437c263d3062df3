// Byte layouts of the host identifier token and of the local key files.
//
// Host token (in a sec_buffer_s, length 8 + n), all words big-endian:
//   0  4  sht_magic  0xC5EC0001 (upper half 0xC5EC the kind, lower half 1 the version)
//   4  4  sht_type   generation method code (0x0100..0x2002; 0x2001 rsa512, 0x2002 rsa1024)
//   8  n  sht_key    identifier bytes: an RSA key blob (private type 17 or public type 18)
//
// Key file (qk_has.qkf, qk_has.pkf), the three header words in the host's byte order:
//   0  4  kf_magic   0xC5EC0001 (not checked by readers)
//   4  4  kf_type    method code
//   8  4  kf_length  n, the key bytes that follow
//   12 n  kf_key     the key blob
// A key file written in place is never shortened: bytes after 12 + n are ignored.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sec_layout {

constexpr uint32_t kTokenMagic = 0xC5EC0001u;
constexpr uint32_t kMagicKind = 0xC5EC0000u;
constexpr uint32_t kMagicKindMask = 0xFFFF0000u;
constexpr uint32_t kTokenVersion = 1;

constexpr uint32_t kMethodMin = 0x0100;
constexpr uint32_t kMethodMax = 0x2002;
constexpr uint32_t kMethodRsa512 = 0x2001;
constexpr uint32_t kMethodRsa1024 = 0x2002;

constexpr size_t kTokenHeader = 8;
constexpr size_t kTokenMagicOff = 0;
constexpr size_t kTokenTypeOff = 4;
constexpr size_t kTokenKeyOff = 8;

constexpr size_t kKeyFileHeader = 12;
constexpr size_t kKfMagicOff = 0;
constexpr size_t kKfTypeOff = 4;
constexpr size_t kKfLengthOff = 8;

// Identifier bytes of the two methods (RSA blobs of the crypto library, exponent 3).
constexpr size_t kRsa512Private = 131, kRsa512Public = 69;
constexpr size_t kRsa1024Private = 259, kRsa1024Public = 133;

inline bool method_in_range(uint32_t m) { return m >= kMethodMin && m <= kMethodMax; }

}  // namespace sec_layout
