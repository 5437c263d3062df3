/*
 * Computes MD5 and SHA-1 digests, in one call or over several. The init functions load the
 * starting chaining words and a zero block count; VULT_md5 and VULT_sha pass the whole blocks of
 * their input to md5Internal or shaInternal and add them to the count. Given a digest buffer, they
 * also build the padding in a local buffer, run it through the same compression function and store
 * the chaining words. shaInternal picks between portable rounds and the x86-64 SHA instructions at
 * run time. The context is the only state carried between calls, so its calls must follow message
 * order.
 */
#include "security/ambrel/digest.h"

#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "security/ambrel/cpu.h"
#include "security/ambrel/wipe.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// n must lie from 1 to 31: at 0 the right shift would be by 32, which is undefined for a 32-bit
// value. The callers here pass constants from 1 to 30.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The length field of the padding: the block count times 512 plus 8 times the final partial
// bytes, as a 64-bit number.
inline uint64_t bit_length(uint32_t blocks, unsigned rest) {
  // Widening before the multiplication keeps the product from wrapping at 32 bits, which 2^23
  // blocks would already reach. One block and 56 further bytes give 512 + 448 = 960.
  return uint64_t(blocks) * 512u + uint64_t(rest) * 8u;
}

#if defined(__x86_64__)
// SHA-1 on the processor's instructions: four rounds per instruction on A..D held in one
// register (A in the top lane) and E beside it, the message schedule four words at a time. Group
// g of four rounds takes its words from m[g % 4]; while it runs, the schedule works on the
// groups one, two and three ahead (the three steps of W(t) for four words at once).
#define AMBREL_SHA_GROUP(g)                                                                        \
  do {                                                                                             \
    if ((g) < 4)                                                                                   \
      m[(g)&3] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * (g))), \
                                  bytes);                                                          \
    if ((g) == 0) {                                                                                \
      e = _mm_add_epi32(e, m[0]);                                                                  \
    } else {                                                                                       \
      e = _mm_sha1nexte_epu32(e_next, m[(g)&3]);                                                   \
    }                                                                                              \
    e_next = abcd;                                                                                 \
    abcd = _mm_sha1rnds4_epu32(abcd, e, (g) / 5);                                                  \
    if ((g) >= 3 && (g) <= 18) m[((g) + 1) & 3] = _mm_sha1msg2_epu32(m[((g) + 1) & 3], m[(g)&3]);  \
    if ((g) >= 1 && (g) <= 16) m[((g) + 3) & 3] = _mm_sha1msg1_epu32(m[((g) + 3) & 3], m[(g)&3]);  \
    if ((g) >= 2 && (g) <= 17) m[((g) + 2) & 3] = _mm_xor_si128(m[((g) + 2) & 3], m[(g)&3]);       \
  } while (0)

// The target attribute enables these instructions for this function alone, so the caller must have
// checked the processor first.
__attribute__((target("sha,sse4.1,ssse3"))) void sha_instructions(uint32_t h[5],
                                                                  const unsigned char* p,
                                                                  unsigned nblocks) {
  // The mask reverses all 16 bytes, which does two jobs at once: each big-endian message word
  // becomes a native one, and the first of the four words lands in the top lane, beside A.
  const __m128i bytes = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // 0x1B reverses the four lanes, so h[0], loaded into the lowest, moves to the top. The same
  // shuffle undoes this before the store at the end.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  __m128i e0 = _mm_set_epi32(int(h[4]), 0, 0, 0);
  for (unsigned blk = 0; blk < nblocks; ++blk, p += 64) {
    const __m128i abcd_in = abcd, e_in = e0;
    // e_next keeps the A..D register from before a group's rounds. Its top lane, A, rotated left
    // by 30 is the E that the next group needs, and _mm_sha1nexte_epu32 derives it while adding
    // the message words. Group 0 has its E ready and adds it plainly.
    __m128i m[4], e = e0, e_next = _mm_setzero_si128();
    // The groups must run in ascending order, as each reads the e_next and schedule words left by
    // those before it. The group number divided by 5 selects the round function and constant:
    // groups 0 to 4 are rounds 0 to 19, groups 5 to 9 rounds 20 to 39, and so on. It has to be a
    // compile-time constant, hence the written-out list.
    AMBREL_SHA_GROUP(0);
    AMBREL_SHA_GROUP(1);
    AMBREL_SHA_GROUP(2);
    AMBREL_SHA_GROUP(3);
    AMBREL_SHA_GROUP(4);
    AMBREL_SHA_GROUP(5);
    AMBREL_SHA_GROUP(6);
    AMBREL_SHA_GROUP(7);
    AMBREL_SHA_GROUP(8);
    AMBREL_SHA_GROUP(9);
    AMBREL_SHA_GROUP(10);
    AMBREL_SHA_GROUP(11);
    AMBREL_SHA_GROUP(12);
    AMBREL_SHA_GROUP(13);
    AMBREL_SHA_GROUP(14);
    AMBREL_SHA_GROUP(15);
    AMBREL_SHA_GROUP(16);
    AMBREL_SHA_GROUP(17);
    AMBREL_SHA_GROUP(18);
    AMBREL_SHA_GROUP(19);
    e0 = _mm_sha1nexte_epu32(e_next, e_in);  // E after the 80 rounds, plus E before them
    abcd = _mm_add_epi32(abcd, abcd_in);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = uint32_t(_mm_extract_epi32(e0, 3));
}
#undef AMBREL_SHA_GROUP
#endif

}  // namespace

extern "C" {

// Null comes back only from a failed allocation, so a call that passes its own context needs no
// check.
md5_ctx* VULT_md5Init(md5_ctx* ctx) {
  if (!ctx) {
    ctx = static_cast<md5_ctx*>(std::malloc(sizeof(md5_ctx)));
    if (!ctx) {
      VULT_errno = VULT_E_NOMEM;
      return nullptr;
    }
  }
  ctx->a = 0x67452301u;
  ctx->b = 0xEFCDAB89u;
  ctx->c = 0x98BADCFEu;
  ctx->d = 0x10325476u;
  ctx->blocks = 0;
  return ctx;
}

void md5Internal(md5_ctx* ctx, const unsigned char* p, unsigned nblocks) {
  uint32_t a0 = ctx->a, b0 = ctx->b, c0 = ctx->c, d0 = ctx->d;
  for (unsigned blk = 0; blk < nblocks; ++blk, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = qk::get_le32(p + 4 * i);
    // The block works on copies because the chaining words must survive to be added back after the
    // 64 steps; without that addition the steps could be run backwards.
    uint32_t a = a0, b = b0, c = c0, d = d0;
// F is the bitwise choice (x & y) | (~x & z) with one operation fewer. G is the same kind of
// choice with z as the selector: (x & z) | (y & ~z).
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define H(x, y, z) ((x) ^ (y) ^ (z))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two bare statements, so it cannot be the body of an unbraced if or loop. The uses
// rotate the argument names instead of moving values between variables; after four steps each name
// has its first role again.
#define STEP(f, a, b, c, d, xk, s, t) \
  a += f(b, c, d) + (xk) + (t);       \
  a = rotl(a, s) + b;
    STEP(F, a, b, c, d, x[0], 7, 0xd76aa478u)
    STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756u)
    STEP(F, c, d, a, b, x[2], 17, 0x242070dbu)
    STEP(F, b, c, d, a, x[3], 22, 0xc1bdceeeu)
    STEP(F, a, b, c, d, x[4], 7, 0xf57c0fafu)
    STEP(F, d, a, b, c, x[5], 12, 0x4787c62au)
    STEP(F, c, d, a, b, x[6], 17, 0xa8304613u)
    STEP(F, b, c, d, a, x[7], 22, 0xfd469501u)
    STEP(F, a, b, c, d, x[8], 7, 0x698098d8u)
    STEP(F, d, a, b, c, x[9], 12, 0x8b44f7afu)
    STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1u)
    STEP(F, b, c, d, a, x[11], 22, 0x895cd7beu)
    STEP(F, a, b, c, d, x[12], 7, 0x6b901122u)
    STEP(F, d, a, b, c, x[13], 12, 0xfd987193u)
    STEP(F, c, d, a, b, x[14], 17, 0xa679438eu)
    STEP(F, b, c, d, a, x[15], 22, 0x49b40821u)

    STEP(G, a, b, c, d, x[1], 5, 0xf61e2562u)
    STEP(G, d, a, b, c, x[6], 9, 0xc040b340u)
    STEP(G, c, d, a, b, x[11], 14, 0x265e5a51u)
    STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aau)
    STEP(G, a, b, c, d, x[5], 5, 0xd62f105du)
    STEP(G, d, a, b, c, x[10], 9, 0x02441453u)
    STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681u)
    STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8u)
    STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6u)
    STEP(G, d, a, b, c, x[14], 9, 0xc33707d6u)
    STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87u)
    STEP(G, b, c, d, a, x[8], 20, 0x455a14edu)
    STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905u)
    STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8u)
    STEP(G, c, d, a, b, x[7], 14, 0x676f02d9u)
    STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8au)

    STEP(H, a, b, c, d, x[5], 4, 0xfffa3942u)
    STEP(H, d, a, b, c, x[8], 11, 0x8771f681u)
    STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122u)
    STEP(H, b, c, d, a, x[14], 23, 0xfde5380cu)
    STEP(H, a, b, c, d, x[1], 4, 0xa4beea44u)
    STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9u)
    STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60u)
    STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70u)
    STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6u)
    STEP(H, d, a, b, c, x[0], 11, 0xeaa127fau)
    STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085u)
    STEP(H, b, c, d, a, x[6], 23, 0x04881d05u)
    STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039u)
    STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5u)
    STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8u)
    STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665u)

    STEP(I, a, b, c, d, x[0], 6, 0xf4292244u)
    STEP(I, d, a, b, c, x[7], 10, 0x432aff97u)
    STEP(I, c, d, a, b, x[14], 15, 0xab9423a7u)
    STEP(I, b, c, d, a, x[5], 21, 0xfc93a039u)
    STEP(I, a, b, c, d, x[12], 6, 0x655b59c3u)
    STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92u)
    STEP(I, c, d, a, b, x[10], 15, 0xffeff47du)
    STEP(I, b, c, d, a, x[1], 21, 0x85845dd1u)
    STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4fu)
    STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0u)
    STEP(I, c, d, a, b, x[6], 15, 0xa3014314u)
    STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1u)
    STEP(I, a, b, c, d, x[4], 6, 0xf7537e82u)
    STEP(I, d, a, b, c, x[11], 10, 0xbd3af235u)
    STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bbu)
    STEP(I, b, c, d, a, x[9], 21, 0xeb86d391u)
#undef STEP
#undef F
#undef G
#undef H
#undef I
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  ctx->a = a0;
  ctx->b = b0;
  ctx->c = c0;
  ctx->d = d0;
}

void VULT_md5(md5_ctx* ctx, const unsigned char* data, unsigned len, unsigned char* digest) {
  md5_ctx local;
  // The local context is initialised in place, so a one-shot digest allocates nothing.
  if (!ctx) ctx = VULT_md5Init(&local);
  unsigned whole = len / 64;
  if (whole) {
    md5Internal(ctx, data, whole);
    // Counted here and not in md5Internal, so that the padding blocks compressed below never enter
    // the message length.
    ctx->blocks += whole;
  }
  if (!digest) return;
  unsigned rest = len % 64;
  uint64_t bits = bit_length(ctx->blocks, rest);
  unsigned char tail[128] = {};
  // The guard matters for an empty remainder with a null data pointer, which memcpy must not be
  // given even for zero bytes.
  if (rest) std::memcpy(tail, data + whole * 64, rest);
  tail[rest] = 0x80;
  // The 0x80 marker and the 8 length bytes need 9 places after the remainder. With 55 bytes left,
  // 55 + 9 = 64 fits one block; with 56 a second block is added and the length moves to bytes 120
  // to 127. The gap is already zero from the initialiser.
  unsigned tail_len = rest < 56 ? 64 : 128;
  qk::put_le64(tail + tail_len - 8, bits);
  md5Internal(ctx, tail, tail_len / 64);
  qk::put_le32(digest, ctx->a);
  qk::put_le32(digest + 4, ctx->b);
  qk::put_le32(digest + 8, ctx->c);
  qk::put_le32(digest + 12, ctx->d);
  // The tail holds message bytes. A caller's own context is not wiped and keeps the final chaining
  // words, which equal the digest.
  vult_wipe(tail, sizeof tail);
  if (ctx == &local) vult_wipe(&local, sizeof local);
}

sha_ctx* VULT_shaInit(sha_ctx* ctx) {
  if (!ctx) {
    ctx = static_cast<sha_ctx*>(std::malloc(sizeof(sha_ctx)));
    if (!ctx) {
      VULT_errno = VULT_E_NOMEM;
      return nullptr;
    }
  }
  ctx->h[0] = 0x67452301u;
  ctx->h[1] = 0xEFCDAB89u;
  ctx->h[2] = 0x98BADCFEu;
  ctx->h[3] = 0x10325476u;
  ctx->h[4] = 0xC3D2E1F0u;
  ctx->blocks = 0;
  return ctx;
}

void shaInternal(sha_ctx* ctx, const unsigned char* p, unsigned nblocks) {
#if defined(__x86_64__)
  // Both paths read and write the same five words in ctx->h, so nothing else in the context
  // depends on which one ran.
  if (ambrel::cpu_paths() & ambrel::kCpuSha) return sha_instructions(ctx->h, p, nblocks);
#endif
  uint32_t h0 = ctx->h[0], h1 = ctx->h[1], h2 = ctx->h[2], h3 = ctx->h[3], h4 = ctx->h[4];
  for (unsigned blk = 0; blk < nblocks; ++blk, p += 64) {
    // A 16-word circular message schedule instead of the full 80 words.
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = qk::get_be32(p + 4 * i);
    uint32_t a = h0, b = h1, c = h2, d = h3, e = h4;
// Modulo 16, the offsets 13, 8, 2 and 0 stand for t-3, t-8, t-14 and t-16. W(16) mixes w[13],
// w[8], w[2] and w[0] and overwrites w[0], which is not needed again. Each W(t) must therefore be
// evaluated exactly once and in ascending order of t.
#define W(t) \
  (w[(t)&15] = rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// wt appears only once in the body because W(t) has a side effect; a second use would advance the
// schedule twice.
#define R(a, b, c, d, e, f, k, wt)    \
  e += rotl(a, 5) + (f) + (k) + (wt); \
  b = rotl(b, 30);
// F1 is the bitwise choice of c or d by b, F2 the parity, and F3 the majority of the three bits.
#define F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define F2(b, c, d) ((b) ^ (c) ^ (d))
#define F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// Five rounds bring the rotated names back to their starting roles, so each R5 can begin with a,
// b, c, d, e again.
#define R5(t, f, k, wexpr0, wexpr1, wexpr2, wexpr3, wexpr4) \
  R(a, b, c, d, e, f(b, c, d), k, wexpr0)                   \
  R(e, a, b, c, d, f(a, b, c), k, wexpr1)                   \
  R(d, e, a, b, c, f(e, a, b), k, wexpr2)                   \
  R(c, d, e, a, b, f(d, e, a), k, wexpr3)                   \
  R(b, c, d, e, a, f(c, d, e), k, wexpr4)
    R5(0, F1, 0x5A827999u, w[0], w[1], w[2], w[3], w[4])
    R5(5, F1, 0x5A827999u, w[5], w[6], w[7], w[8], w[9])
    R5(10, F1, 0x5A827999u, w[10], w[11], w[12], w[13], w[14])
    R5(15, F1, 0x5A827999u, w[15], W(16), W(17), W(18), W(19))
    R5(20, F2, 0x6ED9EBA1u, W(20), W(21), W(22), W(23), W(24))
    R5(25, F2, 0x6ED9EBA1u, W(25), W(26), W(27), W(28), W(29))
    R5(30, F2, 0x6ED9EBA1u, W(30), W(31), W(32), W(33), W(34))
    R5(35, F2, 0x6ED9EBA1u, W(35), W(36), W(37), W(38), W(39))
    R5(40, F3, 0x8F1BBCDCu, W(40), W(41), W(42), W(43), W(44))
    R5(45, F3, 0x8F1BBCDCu, W(45), W(46), W(47), W(48), W(49))
    R5(50, F3, 0x8F1BBCDCu, W(50), W(51), W(52), W(53), W(54))
    R5(55, F3, 0x8F1BBCDCu, W(55), W(56), W(57), W(58), W(59))
    R5(60, F2, 0xCA62C1D6u, W(60), W(61), W(62), W(63), W(64))
    R5(65, F2, 0xCA62C1D6u, W(65), W(66), W(67), W(68), W(69))
    R5(70, F2, 0xCA62C1D6u, W(70), W(71), W(72), W(73), W(74))
    R5(75, F2, 0xCA62C1D6u, W(75), W(76), W(77), W(78), W(79))
#undef R5
#undef F1
#undef F2
#undef F3
#undef R
#undef W
    h0 += a;
    h1 += b;
    h2 += c;
    h3 += d;
    h4 += e;
  }
  ctx->h[0] = h0;
  ctx->h[1] = h1;
  ctx->h[2] = h2;
  ctx->h[3] = h3;
  ctx->h[4] = h4;
}

void VULT_sha(sha_ctx* ctx, const unsigned char* data, unsigned len, unsigned char* digest) {
  sha_ctx local;
  if (!ctx) ctx = VULT_shaInit(&local);
  unsigned whole = len / 64;
  if (whole) {
    shaInternal(ctx, data, whole);
    ctx->blocks += whole;
  }
  if (!digest) return;
  unsigned rest = len % 64;
  uint64_t bits = bit_length(ctx->blocks, rest);
  unsigned char tail[128] = {};
  if (rest) std::memcpy(tail, data + whole * 64, rest);
  tail[rest] = 0x80;
  // The same room rule as in VULT_md5. Six length bytes are enough, since 2^32 - 1 blocks and 63
  // bytes stay below 2^41 bits. A 3-byte message has 24 bits, so tail[63] becomes 24 and the other
  // length bytes zero.
  unsigned tail_len = rest < 56 ? 64 : 128;
  // Only the low 48 bits of the length are written; the two bytes before them stay zero.
  for (int i = 0; i < 6; ++i) tail[tail_len - 1 - i] = uint8_t(bits >> (8 * i));
  shaInternal(ctx, tail, tail_len / 64);
  for (int i = 0; i < 5; ++i) qk::put_be32(digest + 4 * i, ctx->h[i]);
  vult_wipe(tail, sizeof tail);
  if (ctx == &local) vult_wipe(&local, sizeof local);
}

}  // extern "C"
