// Byte layouts of the library's RSA and Diffie-Hellman key blobs. Every number inside a blob
// is unsigned and big-endian, left-padded with zero bytes to its field's fixed width. k is the
// key size in bits, L = (k + 7) / 8, H = (k + 15) / 16.
//
// RSA private, type 17 (2L + 3 bytes):  0 type | 1 k (2, BE) | 3 n (L) | 3+L d (L)
// RSA private CRT, type 16 (k even, 5H + 3 bytes):
//   0 type | 1 k (2) | 3 p (H, the larger prime) | 3+H q (H) | 3+2H dp (H) | 3+3H dq (H) |
//   3+4H qinv = q^-1 mod p (H)
// RSA public, type 18 (L + e_len + 4 bytes): 0 type | 1 k (2) | 3 n (L) | 3+L e_len (1) |
//   4+L e (e_len)
// Diffie-Hellman, types 0x30, 0x31, 0x32 ('0', '1', '2'; parameter blobs made here carry 0x32):
//   0 type | 1 k (2, bits of p) | 3 p (L) | 3+L g_len (1) | 4+L g (g_len) |
//   4+L+g_len x (L, type 0x30 only)
// Public exponents are passed as length-prefixed byte strings: length, then the value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qk/codec.h"

extern "C" {

enum {
  VULT_RSA_PRIVATE_CRT = 16,
  VULT_RSA_PRIVATE = 17,
  VULT_RSA_PUBLIC = 18,
  VULT_DH_WITH_PRIVATE = 0x30,
  VULT_DH_PUBLIC = 0x31,
  VULT_DH_PARAMS = 0x32,
  VULT_BLOB_HEADER = 3,
};

}  // extern "C"

namespace vult_blob {

constexpr size_t type_off = 0;
constexpr size_t bits_off = 1;
constexpr size_t body_off = 3;

constexpr size_t len_of(unsigned k) { return (k + 7) / 8; }
constexpr size_t half_of(unsigned k) { return (k + 15) / 16; }

constexpr size_t rsa_private_size(unsigned k) { return 2 * len_of(k) + 3; }
constexpr size_t rsa_crt_size(unsigned k) { return 5 * half_of(k) + 3; }
constexpr size_t rsa_public_size(unsigned k, unsigned e_len) { return len_of(k) + e_len + 4; }
constexpr size_t dh_params_size(unsigned k, unsigned g_len) { return len_of(k) + g_len + 4; }

static_assert(rsa_private_size(512) == 131 && rsa_private_size(1024) == 259);
static_assert(rsa_public_size(512, 1) == 69 && rsa_public_size(1024, 1) == 133);
static_assert(rsa_crt_size(1024) == 323);
static_assert(dh_params_size(1024, 1) == 133);

inline unsigned type(const uint8_t* b) { return b[type_off]; }
inline unsigned bits(const uint8_t* b) { return qk::get_be16(b + bits_off); }
inline void put_header(uint8_t* b, unsigned type, unsigned k) {
  b[type_off] = uint8_t(type);
  qk::put_be16(b + bits_off, uint16_t(k));
}

}  // namespace vult_blob
