// Rijndael with 16-, 24- and 32-byte blocks and keys, through combined round tables.
#include <array>
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "security/ambrel/cipher.h"
#include "security/ambrel/cpu.h"
#include "security/ambrel/wipe.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Multiplies by x in GF(2^8): shifts left and, when bit 7 falls out, reduces by the AES
// polynomial. 0x57 becomes 0xae, while 0x80 becomes 0x1b.
constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication in GF(2^8): a is doubled once per bit of b and XORed into r where
// that bit is set. gmul(0x57, 3) is 0x57 ^ 0xae = 0xf9.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

// s is the S-box and si its inverse. te and td merge the byte substitution with the column mixing,
// one table per row of the state, so that a round needs four look-ups and XORs per column.
struct Tables {
  uint8_t s[256];
  uint8_t si[256];
  uint32_t te[4][256];
  uint32_t td[4][256];
};

// Packs four bytes with a on top, the same order in which get_be32 reads a column, so row 0 of the
// state is the high byte.
constexpr uint32_t word(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
}
// n must lie in 1..31; for 0 the left shift would be by the full 32 bits, which C++ leaves
// undefined.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The S-box from its definition: the multiplicative inverse in GF(2^8) followed by the affine
// map, so no table of constants has to be typed in.
constexpr Tables make_tables() {
  Tables t{};
  // inv[0] stays 0, since zero has no inverse and the S-box definition maps it to itself before
  // the affine step.
  uint8_t inv[256] = {};
  for (int a = 1; a < 256; ++a)
    for (int b = 1; b < 256; ++b)
      if (gmul(uint8_t(a), uint8_t(b)) == 1) {
        inv[a] = uint8_t(b);
        break;
      }
  for (int x = 0; x < 256; ++x) {
    uint8_t b = inv[x];
    // The affine map is b XORed with its rotations by 1 to 4 bits and with 0x63; the cast drops
    // the bits shifted above the byte. For x = 1, b is 1 and r is 0x1f ^ 0x63 = 0x7c.
    uint8_t r = uint8_t(b ^ ((b << 1) | (b >> 7)) ^ ((b << 2) | (b >> 6)) ^ ((b << 3) | (b >> 5)) ^
                        ((b << 4) | (b >> 4)) ^ 0x63);
    t.s[x] = r;
    t.si[r] = uint8_t(x);
  }
  // Needs a second pass: the first one fills si in the order of the S-box outputs, so si is
  // complete only after its last step.
  for (int x = 0; x < 256; ++x) {
    uint8_t s = t.s[x];
    // One column of MixColumns (2, 1, 1, 3) applied to the substituted byte. For x = 0, s is 0x63
    // and e is 0xc66363a5.
    uint32_t e = word(gmul(s, 2), s, s, gmul(s, 3));
    uint8_t si = t.si[x];
    // The inverse mixing column (14, 9, 13, 11) applied to the inverse-substituted byte.
    uint32_t d = word(gmul(si, 14), gmul(si, 9), gmul(si, 13), gmul(si, 11));
    // Table k serves row k, whose contribution is that of row 0 turned by k bytes. k = 0 bypasses
    // rotr, which cannot take a zero count.
    for (int k = 0; k < 4; ++k) {
      t.te[k][x] = k ? rotr(e, 8 * k) : e;
      t.td[k][x] = k ? rotr(d, 8 * k) : d;
    }
  }
  return t;
}

// Computed once at first use: constant evaluation of the inverse search would exceed the
// compiler's step limits.
const Tables& tables() {
  // C++ initialises a function-local static exactly once even when several threads arrive
  // together, so callers need no lock of their own.
  static const Tables t = make_tables();
  return t;
}

// Shift offsets of rows 1..3 for Nb = 4, 6, 8.
template <int NB>
struct Shifts {
  static constexpr int c1 = 1;
  static constexpr int c2 = NB == 8 ? 3 : 2;
  static constexpr int c3 = NB == 8 ? 4 : 3;
};

// Takes NB * (rounds + 1) round-key words. The first key is XORed in, rounds - 1 table rounds
// follow, and the last round stands apart because it has no column mixing. The whole input is read
// before any output is written, so in and out may be the same block.
template <int NB>
void encrypt_block(const Tables& T, const uint32_t* rk, int rounds, const uint8_t* in,
                   uint8_t* out) {
  constexpr int c1 = Shifts<NB>::c1, c2 = Shifts<NB>::c2, c3 = Shifts<NB>::c3;
  uint32_t s[NB], t[NB];
  for (int j = 0; j < NB; ++j) s[j] = qk::get_be32(in + 4 * j) ^ rk[j];
  rk += NB;
  for (int r = 1; r < rounds; ++r, rk += NB) {
    // New column j takes row i from column j + ci, which is ShiftRows folded into the indexing.
    // With NB = 6, column 5 takes its row 1 byte from column 0.
    for (int j = 0; j < NB; ++j)
      t[j] = T.te[0][s[j] >> 24] ^ T.te[1][(s[(j + c1) % NB] >> 16) & 0xff] ^
             T.te[2][(s[(j + c2) % NB] >> 8) & 0xff] ^ T.te[3][s[(j + c3) % NB] & 0xff] ^ rk[j];
    // The state is replaced only after the round is complete, because each new column draws on
    // four old ones.
    std::memcpy(s, t, sizeof s);
  }
  for (int j = 0; j < NB; ++j)
    t[j] = word(T.s[s[j] >> 24], T.s[(s[(j + c1) % NB] >> 16) & 0xff],
                T.s[(s[(j + c2) % NB] >> 8) & 0xff], T.s[s[(j + c3) % NB] & 0xff]) ^
           rk[j];
  for (int j = 0; j < NB; ++j) qk::put_be32(out + 4 * j, t[j]);
}

// Mirrors encrypt_block with the inverse tables and the shifts turned the other way. rk must be
// the decryption half of the schedule, whose inner keys have already been through the inverse
// mixing that td applies to the state.
template <int NB>
void decrypt_block(const Tables& T, const uint32_t* rk, int rounds, const uint8_t* in,
                   uint8_t* out) {
  constexpr int c1 = Shifts<NB>::c1, c2 = Shifts<NB>::c2, c3 = Shifts<NB>::c3;
  uint32_t s[NB], t[NB];
  for (int j = 0; j < NB; ++j) s[j] = qk::get_be32(in + 4 * j) ^ rk[j];
  rk += NB;
  for (int r = 1; r < rounds; ++r, rk += NB) {
    // NB is added before subtracting the shift to keep the index from going negative: for NB = 4,
    // c1 = 1 and j = 0 it is 3.
    for (int j = 0; j < NB; ++j)
      t[j] = T.td[0][s[j] >> 24] ^ T.td[1][(s[(j + NB - c1) % NB] >> 16) & 0xff] ^
             T.td[2][(s[(j + NB - c2) % NB] >> 8) & 0xff] ^ T.td[3][s[(j + NB - c3) % NB] & 0xff] ^
             rk[j];
    std::memcpy(s, t, sizeof s);
  }
  for (int j = 0; j < NB; ++j)
    t[j] = word(T.si[s[j] >> 24], T.si[(s[(j + NB - c1) % NB] >> 16) & 0xff],
                T.si[(s[(j + NB - c2) % NB] >> 8) & 0xff], T.si[s[(j + NB - c3) % NB] & 0xff]) ^
           rk[j];
  for (int j = 0; j < NB; ++j) qk::put_be32(out + 4 * j, t[j]);
}

// Four-column blocks (AES itself) written out, so that the state stays in registers.
template <>
void encrypt_block<4>(const Tables& T, const uint32_t* rk, int rounds, const uint8_t* in,
                      uint8_t* out) {
  uint32_t s0 = qk::get_be32(in) ^ rk[0], s1 = qk::get_be32(in + 4) ^ rk[1];
  uint32_t s2 = qk::get_be32(in + 8) ^ rk[2], s3 = qk::get_be32(in + 12) ^ rk[3];
  const auto& e0 = T.te[0];
  const auto& e1 = T.te[1];
  const auto& e2 = T.te[2];
  const auto& e3 = T.te[3];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    const uint32_t t0 =
        e0[s0 >> 24] ^ e1[(s1 >> 16) & 0xff] ^ e2[(s2 >> 8) & 0xff] ^ e3[s3 & 0xff] ^ rk[0];
    const uint32_t t1 =
        e0[s1 >> 24] ^ e1[(s2 >> 16) & 0xff] ^ e2[(s3 >> 8) & 0xff] ^ e3[s0 & 0xff] ^ rk[1];
    const uint32_t t2 =
        e0[s2 >> 24] ^ e1[(s3 >> 16) & 0xff] ^ e2[(s0 >> 8) & 0xff] ^ e3[s1 & 0xff] ^ rk[2];
    const uint32_t t3 =
        e0[s3 >> 24] ^ e1[(s0 >> 16) & 0xff] ^ e2[(s1 >> 8) & 0xff] ^ e3[s2 & 0xff] ^ rk[3];
    // Assigned only after t0..t3 all exist, since each of them reads all four old columns.
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  // The loop has advanced rk by rounds - 1 keys, so this step reaches the final one.
  rk += 4;
  const uint8_t* S = T.s;
  qk::put_be32(out,
               word(S[s0 >> 24], S[(s1 >> 16) & 0xff], S[(s2 >> 8) & 0xff], S[s3 & 0xff]) ^ rk[0]);
  qk::put_be32(out + 4,
               word(S[s1 >> 24], S[(s2 >> 16) & 0xff], S[(s3 >> 8) & 0xff], S[s0 & 0xff]) ^ rk[1]);
  qk::put_be32(out + 8,
               word(S[s2 >> 24], S[(s3 >> 16) & 0xff], S[(s0 >> 8) & 0xff], S[s1 & 0xff]) ^ rk[2]);
  qk::put_be32(out + 12,
               word(S[s3 >> 24], S[(s0 >> 16) & 0xff], S[(s1 >> 8) & 0xff], S[s2 & 0xff]) ^ rk[3]);
}

// Each column's rows 1, 2 and 3 come from the columns 1, 2 and 3 places before it, so column 0
// reads s0, s3, s2, s1. rk must point to the decryption keys.
template <>
void decrypt_block<4>(const Tables& T, const uint32_t* rk, int rounds, const uint8_t* in,
                      uint8_t* out) {
  uint32_t s0 = qk::get_be32(in) ^ rk[0], s1 = qk::get_be32(in + 4) ^ rk[1];
  uint32_t s2 = qk::get_be32(in + 8) ^ rk[2], s3 = qk::get_be32(in + 12) ^ rk[3];
  const auto& d0 = T.td[0];
  const auto& d1 = T.td[1];
  const auto& d2 = T.td[2];
  const auto& d3 = T.td[3];
  for (int r = 1; r < rounds; ++r) {
    rk += 4;
    const uint32_t t0 =
        d0[s0 >> 24] ^ d1[(s3 >> 16) & 0xff] ^ d2[(s2 >> 8) & 0xff] ^ d3[s1 & 0xff] ^ rk[0];
    const uint32_t t1 =
        d0[s1 >> 24] ^ d1[(s0 >> 16) & 0xff] ^ d2[(s3 >> 8) & 0xff] ^ d3[s2 & 0xff] ^ rk[1];
    const uint32_t t2 =
        d0[s2 >> 24] ^ d1[(s1 >> 16) & 0xff] ^ d2[(s0 >> 8) & 0xff] ^ d3[s3 & 0xff] ^ rk[2];
    const uint32_t t3 =
        d0[s3 >> 24] ^ d1[(s2 >> 16) & 0xff] ^ d2[(s1 >> 8) & 0xff] ^ d3[s0 & 0xff] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const uint8_t* S = T.si;
  qk::put_be32(out,
               word(S[s0 >> 24], S[(s3 >> 16) & 0xff], S[(s2 >> 8) & 0xff], S[s1 & 0xff]) ^ rk[0]);
  qk::put_be32(out + 4,
               word(S[s1 >> 24], S[(s0 >> 16) & 0xff], S[(s3 >> 8) & 0xff], S[s2 & 0xff]) ^ rk[1]);
  qk::put_be32(out + 8,
               word(S[s2 >> 24], S[(s1 >> 16) & 0xff], S[(s0 >> 8) & 0xff], S[s3 & 0xff]) ^ rk[2]);
  qk::put_be32(out + 12,
               word(S[s3 >> 24], S[(s2 >> 16) & 0xff], S[(s1 >> 8) & 0xff], S[s0 & 0xff]) ^ rk[3]);
}

using BlockFn = void (*)(const Tables&, const uint32_t*, int, const uint8_t*, uint8_t*);

#if defined(__x86_64__)
// 16-byte blocks on the processor's AES instructions. The schedule's words are the round keys'
// bytes read big-endian, and its decryption keys are already those of the equivalent inverse
// cipher, which is the form the decryption rounds take: each word only has its bytes put back
// in order. CBC encryption chains one block into the next, so it runs a block at a time; the
// other modes run four blocks side by side to hide the rounds' latency.
#define AMBREL_AESNI __attribute__((target("aes,sse4.1,ssse3")))

// k holds rounds + 1 keys. The last instruction differs from the others because the final round
// skips the column mixing.
AMBREL_AESNI inline __m128i enc_rounds(__m128i x, const __m128i* k, int rounds) {
  x = _mm_xor_si128(x, k[0]);
  for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, k[r]);
  return _mm_aesenclast_si128(x, k[rounds]);
}

// k must be loaded from the decryption half of the schedule; encryption keys taken in reverse
// order are not enough, as the inner ones need the inverse mixing.
AMBREL_AESNI inline __m128i dec_rounds(__m128i x, const __m128i* k, int rounds) {
  x = _mm_xor_si128(x, k[0]);
  for (int r = 1; r < rounds; ++r) x = _mm_aesdec_si128(x, k[r]);
  return _mm_aesdeclast_si128(x, k[rounds]);
}

// Four blocks through the rounds, interleaved.
template <bool Decrypt>
AMBREL_AESNI inline void rounds4(__m128i* x, const __m128i* k, int rounds) {
  for (int i = 0; i < 4; ++i) x[i] = _mm_xor_si128(x[i], k[0]);
  // Decrypt is a template constant, so each instantiation uses just one of the two instructions.
  for (int r = 1; r < rounds; ++r)
    for (int i = 0; i < 4; ++i)
      x[i] = Decrypt ? _mm_aesdec_si128(x[i], k[r]) : _mm_aesenc_si128(x[i], k[r]);
  for (int i = 0; i < 4; ++i)
    x[i] = Decrypt ? _mm_aesdeclast_si128(x[i], k[rounds]) : _mm_aesenclast_si128(x[i], k[rounds]);
}

// Uses the unaligned form because callers' buffers, and the schedule, need not sit on a 16-byte
// boundary.
AMBREL_AESNI inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
AMBREL_AESNI inline void store(uint8_t* p, __m128i x) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
}

// Same arguments as VULT_aes after its checks, for a schedule of 16-byte blocks.
AMBREL_AESNI void aes_instructions(bool decrypt, const uint32_t* rk, int rounds, uint8_t* iv,
                                   const uint8_t* in, uint8_t* out, unsigned len) {
  // Room for the longest case, 14 rounds plus the initial key.
  __m128i k[15];
  // Reverses the bytes inside each 32-bit lane. The word 0x00010203 lies in memory as 03 02 01 00
  // on this processor and has to become 00 01 02 03 for the AES instructions.
  const __m128i word_bytes = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  for (int r = 0; r <= rounds; ++r)
    k[r] = _mm_shuffle_epi8(load(reinterpret_cast<const uint8_t*>(rk + 4 * r)), word_bytes);
  const unsigned blocks = len / 16;
  unsigned b = 0;
  if (!decrypt && iv) {
    __m128i c = load(iv);
    for (; b < blocks; ++b) {
      c = enc_rounds(_mm_xor_si128(c, load(in + 16 * b)), k, rounds);
      // With a null out the chain still runs, and only its last block survives, in iv; that is how
      // a CBC checksum is obtained.
      if (out) store(out + 16 * b, c);
    }
    // Leaves the last ciphertext block in iv, so that a further call continues the chain and a
    // message may be split at block boundaries.
    store(iv, c);
  } else if (decrypt && iv) {
    __m128i prev = load(iv);
    for (; b + 4 <= blocks; b += 4) {
      __m128i c[4], x[4];
      // The ciphertext is kept in c because the stores below may overwrite it when in and out are
      // one buffer, and it is still needed to unchain the next blocks.
      for (int i = 0; i < 4; ++i) x[i] = c[i] = load(in + 16 * (b + i));
      rounds4<true>(x, k, rounds);
      store(out + 16 * b, _mm_xor_si128(x[0], prev));
      for (int i = 1; i < 4; ++i) store(out + 16 * (b + i), _mm_xor_si128(x[i], c[i - 1]));
      // The batch's last ciphertext block chains into the next batch, or into the single blocks
      // after it.
      prev = c[3];
    }
    for (; b < blocks; ++b) {
      const __m128i c = load(in + 16 * b);
      store(out + 16 * b, _mm_xor_si128(dec_rounds(c, k, rounds), prev));
      prev = c;
    }
    store(iv, prev);
  } else if (out) {
    for (; b + 4 <= blocks; b += 4) {
      __m128i x[4];
      for (int i = 0; i < 4; ++i) x[i] = load(in + 16 * (b + i));
      if (decrypt)
        rounds4<true>(x, k, rounds);
      else
        rounds4<false>(x, k, rounds);
      for (int i = 0; i < 4; ++i) store(out + 16 * (b + i), x[i]);
    }
    // Handles the blocks left over from the groups of four: of 7 blocks, one group takes 4 and
    // this loop takes 3.
    for (; b < blocks; ++b) {
      const __m128i x = load(in + 16 * b);
      store(out + 16 * b, decrypt ? dec_rounds(x, k, rounds) : enc_rounds(x, k, rounds));
    }
  }
  // The expanded round keys would otherwise stay behind on the stack.
  vult_wipe(k, sizeof k);
}
#undef AMBREL_AESNI
#endif

bool valid_len(int n) { return n == 16 || n == 24 || n == 32; }

}  // namespace

extern "C" {

// Two header words plus an encryption and a decryption schedule of nb * (rounds + 1) words each,
// with rounds = max(nk, nb) + 6. A 16-byte key and block need 2 + 2 * 4 * 11 = 90 words. An
// unsupported size gives 0.
unsigned VULT_aesScheduleWords(int keylen, int blocklen) {
  if (!valid_len(keylen) || !valid_len(blocklen)) return 0;
  int nb = blocklen / 4, nk = keylen / 4;
  return 2 + 2 * unsigned(nb * ((nk > nb ? nk : nb) + 7));
}

// Fills a schedule laid out as block length, word count w, w encryption words and w decryption
// words. A caller's schedule must hold VULT_aesScheduleWords words; with a null one the memory
// comes from malloc and belongs to the caller. Returns null with VULT_errno set on bad sizes, a
// null key or lack of memory.
unsigned int* VULT_aesKey(const unsigned char* key, int keylen, unsigned int* schedule,
                          int blocklen) {
  unsigned total = VULT_aesScheduleWords(keylen, blocklen);
  if (!total || !key) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  if (!schedule) {
    schedule = static_cast<unsigned int*>(std::malloc(total * sizeof(unsigned int)));
    if (!schedule) {
      VULT_errno = VULT_E_NOMEM;
      return nullptr;
    }
  }
  const Tables& T = tables();
  const int nb = blocklen / 4, nk = keylen / 4;
  const int rounds = (nk > nb ? nk : nb) + 6;
  const unsigned w = unsigned(nb * (rounds + 1));
  schedule[0] = unsigned(blocklen);
  schedule[1] = w;
  uint32_t* ek = schedule + 2;
  // The key itself forms the first nk words; each later word is the one nk places back XORed with
  // a value derived from its predecessor.
  for (int i = 0; i < nk; ++i) ek[i] = qk::get_be32(key + 4 * i);
  uint8_t rcon = 1;
  for (unsigned i = unsigned(nk); i < w; ++i) {
    uint32_t t = ek[i - 1];
    if (i % unsigned(nk) == 0) {
      // At each multiple of nk the previous word is rotated left by one byte, substituted, and its
      // top byte XORed with the round constant.
      t = word(T.s[(t >> 16) & 0xff], T.s[(t >> 8) & 0xff], T.s[t & 0xff], T.s[t >> 24]) ^
          (uint32_t(rcon) << 24);
      // The constant doubles in the field, not as an integer: 0x80 is followed by 0x1b.
      rcon = xtime(rcon);
    } else if (nk > 6 && i % unsigned(nk) == 4) {
      // Only 32-byte keys get this extra substitution, without rotation, halfway through each
      // group of eight words: at i = 12, 20 and so on.
      t = word(T.s[t >> 24], T.s[(t >> 16) & 0xff], T.s[(t >> 8) & 0xff], T.s[t & 0xff]);
    }
    ek[i] = ek[i - unsigned(nk)] ^ t;
  }
  // The equivalent inverse cipher: round keys in reverse round order, the inner ones passed
  // through the inverse column mixing.
  uint32_t* dk = ek + w;
  for (int r = 0; r <= rounds; ++r) {
    const uint32_t* src = ek + (rounds - r) * nb;
    for (int j = 0; j < nb; ++j) {
      uint32_t x = src[j];
      // td begins with the inverse S-box, so passing each byte through s first cancels it and
      // leaves the inverse column mixing alone. The first and last keys stay as they are.
      if (r != 0 && r != rounds)
        x = T.td[0][T.s[x >> 24]] ^ T.td[1][T.s[(x >> 16) & 0xff]] ^ T.td[2][T.s[(x >> 8) & 0xff]] ^
            T.td[3][T.s[x & 0xff]];
      dk[r * nb + j] = x;
    }
  }
  return schedule;
}

// A non-null iv selects CBC and is updated in place; a null iv processes each block independently.
// len must be a multiple of the block size, and out may be null only when encrypting. As nothing
// is returned, a rejected call shows only in VULT_errno.
void VULT_aes(int decrypt, const unsigned int* schedule, unsigned char* iv, const unsigned char* in,
              unsigned char* out, unsigned len) {
  if (!schedule || !valid_len(int(schedule[0]))) {
    VULT_errno = VULT_E_BADARG;
    return;
  }
  const unsigned bl = schedule[0];
  const unsigned nb = bl / 4;
  const unsigned w = schedule[1];
  // W = Nb * (rounds + 1) with rounds 10..14.
  if (w % nb || w / nb < 11 || w / nb > 15 || len % bl || (len && !in) || (decrypt && !out)) {
    VULT_errno = VULT_E_BADARG;
    return;
  }
  // Recovers the round count from the header: 44 words with nb = 4 make 11 round keys and so 10
  // rounds.
  const int rounds = int(w / nb) - 1;
  // The decryption keys follow the w encryption words.
  const uint32_t* rk = schedule + 2 + (decrypt ? w : 0);
#if defined(__x86_64__)
  // The instructions handle only 16-byte blocks; the wider Rijndael blocks go through the tables
  // on any processor.
  if (nb == 4 && (ambrel::cpu_paths() & ambrel::kCpuAes)) {
    aes_instructions(decrypt != 0, rk, rounds, iv, in, out, len);
    return;
  }
#endif
  const Tables& T = tables();
  BlockFn fn;
  if (decrypt)
    fn = nb == 4 ? decrypt_block<4> : nb == 6 ? decrypt_block<6> : decrypt_block<8>;
  else
    fn = nb == 4 ? encrypt_block<4> : nb == 6 ? encrypt_block<6> : encrypt_block<8>;

  // Sized for the largest block, 32 bytes.
  uint8_t buf[32], save[32];
  for (unsigned off = 0; off < len; off += bl) {
    const uint8_t* src = in + off;
    if (!decrypt) {
      if (iv) {
        // iv doubles as the chain: it is mixed into the plaintext and then receives the
        // ciphertext, so it is right for the next block even when out is null.
        for (unsigned k = 0; k < bl; ++k) buf[k] = src[k] ^ iv[k];
        fn(T, rk, rounds, buf, iv);
        if (out) std::memcpy(out + off, iv, bl);
      } else if (out) {
        fn(T, rk, rounds, src, out + off);
      }
    } else {
      if (iv) {
        std::memcpy(save, src, bl);  // in and out may be one buffer
        fn(T, rk, rounds, save, buf);
        // Uses the previous ciphertext block, so iv may be replaced only after this loop.
        for (unsigned k = 0; k < bl; ++k) out[off + k] = buf[k] ^ iv[k];
        std::memcpy(iv, save, bl);
      } else {
        fn(T, rk, rounds, src, out + off);
      }
    }
  }
  vult_wipe(buf, sizeof buf);
  vult_wipe(save, sizeof save);
}

}  // extern "C"
