// DES and triple DES through combined S-box and permutation tables. All tables below are
// derived at first use from the standard's permutations and S-boxes.
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "security/ambrel/cipher.h"
#include "security/ambrel/wipe.h"

namespace {

// Bit numbers count from 1 at the most significant bit, as the standard writes them.
constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

struct Tables {
  // SP[i][x]: the output of S-box i+1 for the 6-bit input x, placed by the permutation P and
  // rotated left by one bit (the halves are kept rotated through the rounds).
  uint32_t sp[8][64];
  // Initial and final permutations, one 64-bit contribution per input byte position and value.
  uint64_t ip[8][256];
  uint64_t fp[8][256];
};

uint64_t permute64(uint64_t in, const uint8_t* table, int n, int inbits) {
  uint64_t out = 0;
  for (int i = 0; i < n; ++i) out = (out << 1) | ((in >> (inbits - table[i])) & 1);
  return out;
}

Tables make_tables() {
  Tables t{};
  for (int box = 0; box < 8; ++box) {
    for (int x = 0; x < 64; ++x) {
      // Row from the outer bits, column from the inner four.
      int row = ((x >> 4) & 2) | (x & 1);
      int col = (x >> 1) & 15;
      uint32_t v = kS[box][row * 16 + col];
      uint32_t pre = v << (28 - 4 * box);  // S-box i output occupies bits 4i+1..4i+4
      uint32_t post = uint32_t(permute64(pre, kP, 32, 32));
      t.sp[box][x] = rotl32(post, 1);
    }
  }
  uint8_t fp_table[64];
  for (int i = 0; i < 64; ++i) fp_table[kIP[i] - 1] = uint8_t(i + 1);
  for (int pos = 0; pos < 8; ++pos) {
    for (int v = 0; v < 256; ++v) {
      uint64_t in = uint64_t(v) << (56 - 8 * pos);
      t.ip[pos][v] = permute64(in, kIP, 64, 64);
      t.fp[pos][v] = permute64(in, fp_table, 64, 64);
    }
  }
  return t;
}

const Tables& tables() {
  static const Tables t = make_tables();
  return t;
}

inline uint64_t apply(const uint64_t (*tab)[256], uint64_t x) {
  uint64_t r = 0;
  for (int pos = 0; pos < 8; ++pos) r |= tab[pos][(x >> (56 - 8 * pos)) & 0xff];
  return r;
}

// One key's 32 schedule words: for each round two words holding the round key's 6-bit groups
// one per byte: the first word the groups of S-boxes 1, 3, 5, 7 and the second those of
// 2, 4, 6, 8, each at bits 24, 16, 8, 0 (the positions at which the round function reads them).
void key_schedule(const uint8_t* key, uint32_t* out) {
  uint64_t k = qk::get_be64(key);
  uint64_t cd = permute64(k, kPC1, 56, 64);
  uint32_t c = uint32_t(cd >> 28) & 0x0fffffff, d = uint32_t(cd) & 0x0fffffff;
  for (int r = 0; r < 16; ++r) {
    for (int s = 0; s < kShifts[r]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0fffffff;
      d = ((d << 1) | (d >> 27)) & 0x0fffffff;
    }
    uint64_t merged = (uint64_t(c) << 28) | d;
    uint64_t rk = permute64(merged, kPC2, 48, 56);
    uint32_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = uint32_t(rk >> (42 - 6 * i)) & 0x3f;
    out[2 * r] = (g[0] << 24) | (g[2] << 16) | (g[4] << 8) | g[6];
    out[2 * r + 1] = (g[1] << 24) | (g[3] << 16) | (g[5] << 8) | g[7];
  }
}

// Sixteen rounds on halves kept rotated left by one bit. `ks` is one key's 32 words; decrypt
// runs them in reverse round order.
inline void rounds(const Tables& T, const uint32_t* ks, bool decrypt, uint32_t& left,
                   uint32_t& right) {
  uint32_t l = left, r = right;
  for (int i = 0; i < 16; ++i) {
    const uint32_t* k = ks + 2 * (decrypt ? 15 - i : i);
    uint32_t w = rotr32(r, 4) ^ k[0];
    uint32_t f = T.sp[6][w & 0x3f] | T.sp[4][(w >> 8) & 0x3f] | T.sp[2][(w >> 16) & 0x3f] |
                 T.sp[0][(w >> 24) & 0x3f];
    w = r ^ k[1];
    f |= T.sp[7][w & 0x3f] | T.sp[5][(w >> 8) & 0x3f] | T.sp[3][(w >> 16) & 0x3f] |
         T.sp[1][(w >> 24) & 0x3f];
    l ^= f;
    uint32_t tmp = l;
    l = r;
    r = tmp;
  }
  // Undo the last exchange: the output is R16 L16.
  left = r;
  right = l;
}

void crypt_block(const Tables& T, const uint32_t* sched, bool decrypt, const uint8_t* in,
                 uint8_t* out) {
  const unsigned keys = sched[0];
  const uint32_t* k1 = sched + 1;
  const uint32_t* k2 = keys >= 2 ? sched + 33 : k1;
  const uint32_t* k3 = keys == 3 ? sched + 65 : k1;
  uint64_t x = apply(T.ip, qk::get_be64(in));
  uint32_t l = rotl32(uint32_t(x >> 32), 1), r = rotl32(uint32_t(x), 1);
  if (keys == 1) {
    rounds(T, k1, decrypt, l, r);
  } else if (!decrypt) {
    rounds(T, k1, false, l, r);
    rounds(T, k2, true, l, r);
    rounds(T, k3, false, l, r);
  } else {
    rounds(T, k3, true, l, r);
    rounds(T, k2, false, l, r);
    rounds(T, k1, true, l, r);
  }
  x = (uint64_t(rotr32(l, 1)) << 32) | rotr32(r, 1);
  qk::put_be64(out, apply(T.fp, x));
}

}  // namespace

extern "C" {

unsigned int* VULT_desKey(const unsigned char* keys, int count, unsigned int* schedule) {
  if (count < 1 || count > 3 || !keys) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  if (!schedule) {
    schedule = static_cast<unsigned int*>(std::malloc((1 + 32 * count) * sizeof(unsigned int)));
    if (!schedule) {
      VULT_errno = VULT_E_NOMEM;
      return nullptr;
    }
  }
  schedule[0] = unsigned(count);
  for (int i = 0; i < count; ++i) key_schedule(keys + 8 * i, schedule + 1 + 32 * i);
  return schedule;
}

void VULT_des(int decrypt, const unsigned int* schedule, unsigned char* iv, const unsigned char* in,
              unsigned char* out, unsigned len) {
  if (!schedule || schedule[0] < 1 || schedule[0] > 3 || len % 8 || (len && !in)) {
    VULT_errno = VULT_E_BADARG;
    return;
  }
  const Tables& T = tables();
  uint8_t buf[8], save[8];
  for (unsigned off = 0; off < len; off += 8) {
    const uint8_t* src = in + off;
    if (!decrypt) {
      if (iv) {
        for (int k = 0; k < 8; ++k) buf[k] = src[k] ^ iv[k];
        crypt_block(T, schedule, false, buf, iv);
        if (out) std::memcpy(out + off, iv, 8);
      } else if (out) {
        crypt_block(T, schedule, false, src, out + off);
      }
    } else if (iv) {
      std::memcpy(save, src, 8);
      if (out) {
        crypt_block(T, schedule, true, save, buf);
        for (int k = 0; k < 8; ++k) out[off + k] = buf[k] ^ iv[k];
      }
      std::memcpy(iv, save, 8);
    } else if (out) {
      crypt_block(T, schedule, true, src, out + off);
    }
  }
  vult_wipe(buf, sizeof buf);
  vult_wipe(save, sizeof save);
}

}  // extern "C"
