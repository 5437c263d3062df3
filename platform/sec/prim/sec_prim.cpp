/*
 * Computes SHA-256, HMAC-SHA-256 and X25519, and supplies random bytes, comparison without early
 * exit, and wiping. A hash runs init, update, final; update buffers partial blocks and passes
 * whole ones to compress, which picks the processor's instructions or portable code. HMAC turns a
 * key into two prepared hash states and continues copies of them for each message. Both X25519
 * entry points run one ladder over five-limb field arithmetic. The only mutable state shared
 * between calls is g_portable, which caches the choice of block function.
 */
#include "platform/sec/prim/sec_prim.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
// The C library's header spells its result type as C's _Bool, which clang++ does not take.
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#else
#include <cpuid.h>
#endif
#endif

namespace qk::secprim {

// ---- SHA-256 ---------------------------------------------------------------------------------

namespace {

// The standard SHA-256 round constants, used by both block functions. The instruction version
// loads them four at a time, so they must stay contiguous and in round order.
constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress_portable(uint32_t h[8], const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 |
           p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The eighth working variable is called k because h is already the state array.
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = k + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
    uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

#if defined(__x86_64__)
// The processor's SHA-256 instructions: two rounds per instruction on the state held as the
// word pairs ABEF and CDGH, the message schedule four words at a time. A daemon signs and checks
// two signatures of every message it passes, so its blocks are most of its own work per request.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(uint32_t h[8], const uint8_t* p,
                                                                 size_t blocks) {
  // Reverses the bytes within each 32-bit word, as message words are big-endian.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));          // A B C D
  __m128i st1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4));    // E F G H
  t = _mm_shuffle_epi32(t, 0xB1);                                            // C D A B
  st1 = _mm_shuffle_epi32(st1, 0x1B);                                        // H G F E
  __m128i st0 = _mm_alignr_epi8(t, st1, 8);                                  // A B E F
  st1 = _mm_blend_epi16(st1, t, 0xF0);                                       // C D G H
  for (; blocks; --blocks, p += 64) {
    const __m128i abef = st0, cdgh = st1;
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), swap);
    for (int g = 0; g < 16; ++g) {
      if (g >= 4) {
        // words 4g..4g+3 from the four groups before them (m[g & 3] holds group g - 4)
        __m128i x = _mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]);
        // Adds the words seven places back. For g = 4, which makes words 16 to 19, the shift
        // across groups 3 and 2 picks words 9 to 12.
        x = _mm_add_epi32(x, _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
        m[g & 3] = _mm_sha256msg2_epu32(x, m[(g + 3) & 3]);
      }
      __m128i w =
          _mm_add_epi32(m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + 4 * g)));
      // Each instruction does two rounds and returns the new ABEF; the old ABEF serves as the new
      // CDGH. The two variables therefore swap roles and are back in place after the second
      // instruction. The shuffle brings the upper two words of w down for rounds three and four.
      st1 = _mm_sha256rnds2_epu32(st1, st0, w);
      st0 = _mm_sha256rnds2_epu32(st0, st1, _mm_shuffle_epi32(w, 0x0E));
    }
    st0 = _mm_add_epi32(st0, abef);
    st1 = _mm_add_epi32(st1, cdgh);
  }
  t = _mm_shuffle_epi32(st0, 0x1B);      // F E B A
  st1 = _mm_shuffle_epi32(st1, 0xB1);    // D C H G
  st0 = _mm_blend_epi16(t, st1, 0xF0);   // D C B A
  st1 = _mm_alignr_epi8(st1, t, 8);      // H G F E
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), st0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), st1);
}

bool has_sha_ni() {
#if defined(CPU_FEATURE_ACTIVE)
  // What the C library found at start: a CPUID instruction costs a trap to the hypervisor on a
  // virtual machine, once more for every process that opens a session.
  return CPU_FEATURE_ACTIVE(SHA) && CPU_FEATURE_ACTIVE(SSE4_1) && CPU_FEATURE_ACTIVE(SSSE3);
#else
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Saved now because the next CPUID query overwrites c.
  bool sse41 = c & bit_SSE4_1, ssse3 = c & bit_SSSE3;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return sse41 && ssse3 && (b & bit_SHA);
#endif
}
#endif

// Which block function runs: the instructions where the processor has them, unless a test asks
// for the portable one.
std::atomic<int> g_portable{-1};

// g_portable is -1 while undecided, 0 for the instructions and 1 for portable code. Relaxed order
// is enough: the flag guards no other data, and threads that detect at the same time find the same
// answer.
bool use_portable() {
  int v = g_portable.load(std::memory_order_relaxed);
  if (v < 0) {
#if defined(__x86_64__)
    v = has_sha_ni() ? 0 : 1;
#else
    v = 1;
#endif
    g_portable.store(v, std::memory_order_relaxed);
  }
  return v != 0;
}

void compress(uint32_t h[8], const uint8_t* p, size_t blocks = 1) {
#if defined(__x86_64__)
  if (!use_portable()) return compress_sha_ni(h, p, blocks);
#endif
  for (; blocks; --blocks, p += 64) compress_portable(h, p);
}

}  // namespace

void sha256_init(Sha256* s) {
  static constexpr uint32_t kH[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(s->h, kH, sizeof kH);
  s->bytes = 0;
  s->used = 0;
}

// Between calls used stays below 64 and counts the bytes waiting in buf. Example: with 60 waiting
// and 100 new bytes, 4 complete the buffered block, 64 are compressed directly from the input, and
// 32 are kept.
void sha256_update(Sha256* s, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  s->bytes += n;
  if (s->used) {
    size_t take = 64 - s->used < n ? 64 - s->used : n;
    std::memcpy(s->buf + s->used, p, take);
    s->used += take;
    p += take;
    n -= take;
    // The input ran out before the block was full; going on would reset used to 0 and lose the
    // buffered bytes.
    if (s->used < 64) return;
    compress(s->h, s->buf);
    s->used = 0;
  }
  if (n >= 64) {
    compress(s->h, p, n / 64);
    p += n & ~size_t(63);
    n &= 63;
  }
  if (n) std::memcpy(s->buf, p, n);
  s->used = n;
}

void sha256_final(Sha256* s, uint8_t out[kSha256Len]) {
  // Taken before padding, because the updates below also add to bytes.
  uint64_t bits = s->bytes * 8;
  uint8_t pad[72] = {0x80};
  // Padding brings used to 56, so the 8 length bytes complete the last block. With 55 bytes
  // waiting one byte of padding is enough; with 56 the length no longer fits, and 64 bytes run
  // into another block.
  size_t padlen = s->used < 56 ? 56 - s->used : 120 - s->used;
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
  sha256_update(s, pad, padlen);
  sha256_update(s, len, 8);
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = uint8_t(s->h[i] >> 24);
    out[4 * i + 1] = uint8_t(s->h[i] >> 16);
    out[4 * i + 2] = uint8_t(s->h[i] >> 8);
    out[4 * i + 3] = uint8_t(s->h[i]);
  }
  // The state is gone after this, so it needs sha256_init before another use.
  wipe(s, sizeof *s);
}

// Keys over 64 bytes are replaced by their hash, shorter ones are padded with zeros. Each pad is
// exactly one block, so both states are already compressed, and every message under this key saves
// those two blocks.
void hmac_sha256_key(HmacKey* hk, const uint8_t* key, size_t key_len) {
  uint8_t k[64] = {};
  if (key_len > 64) {
    Sha256 s;
    sha256_init(&s);
    sha256_update(&s, key, key_len);
    sha256_final(&s, k);
    wipe(&s, sizeof s);
  } else if (key_len) {
    std::memcpy(k, key, key_len);
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  sha256_init(&hk->inner);
  sha256_update(&hk->inner, pad, 64);
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  sha256_init(&hk->outer);
  sha256_update(&hk->outer, pad, 64);
  wipe(k, sizeof k);
  wipe(pad, sizeof pad);
}

// Works on copies, so hk can serve any number of messages. The pieces are hashed as one stream:
// "ab", "c" gives the same result as "a", "bc". Empty pieces are skipped, so their base may be
// null.
void hmac_sha256_keyed(const HmacKey& hk, const struct iovec* iov, int n, uint8_t out[kSha256Len]) {
  Sha256 s = hk.inner;
  for (int i = 0; i < n; ++i)
    if (iov[i].iov_len) sha256_update(&s, iov[i].iov_base, iov[i].iov_len);
  uint8_t inner[kSha256Len];
  sha256_final(&s, inner);
  s = hk.outer;
  sha256_update(&s, inner, sizeof inner);
  sha256_final(&s, out);
  wipe(&s, sizeof s);
  wipe(inner, sizeof inner);
}

void hmac_sha256(const uint8_t* key, size_t key_len, const struct iovec* iov, int n,
                 uint8_t out[kSha256Len]) {
  HmacKey k;
  hmac_sha256_key(&k, key, key_len);
  hmac_sha256_keyed(k, iov, n, out);
  wipe(&k, sizeof k);
}

// ---- X25519 ----------------------------------------------------------------------------------
// Field elements mod 2^255 - 19 in five limbs of 51 bits; products in 128-bit integers. The
// ladder swaps by masks and runs the same steps for every scalar.

namespace {

using u128 = unsigned __int128;
using fe = uint64_t[5];
constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Limb i starts at bit 51 * i. Limb 3, for instance, starts at bit 153, which is byte 19 (bit 152)
// shifted by 1. Limb 4 loads bytes 24 to 31, and its mask drops bit 255 of the input.
void fe_frombytes(fe h, const uint8_t s[32]) {
  h[0] = load64(s) & kMask51;
  h[1] = (load64(s + 6) >> 3) & kMask51;
  h[2] = (load64(s + 12) >> 6) & kMask51;
  h[3] = (load64(s + 19) >> 1) & kMask51;
  h[4] = (load64(s + 24) >> 12) & kMask51;
}

void fe_copy(fe h, const fe f) { std::memcpy(h, f, sizeof(fe)); }

// No carry is done here: sums may exceed 51 bits, and the next multiplication or squaring reduces
// them.
void fe_add(fe h, const fe f, const fe g) {
  for (int i = 0; i < 5; ++i) h[i] = f[i] + g[i];
}

// f - g with 2p added, so that no limb goes negative (g's limbs are below 2^52).
void fe_sub(fe h, const fe f, const fe g) {
  // The constants are the limbs of 2p: 2 * (2^51 - 19) for the lowest and 2 * (2^51 - 1) for the
  // others.
  h[0] = f[0] + 0xFFFFFFFFFFFDAull - g[0];
  for (int i = 1; i < 5; ++i) h[i] = f[i] + 0xFFFFFFFFFFFFEull - g[i];
}

// Brings the wide columns back to limbs of about 51 bits. What leaves the top has weight 2^255,
// which equals 19 mod p, so it returns to limb 0 times 19. Limb 1 takes a last carry without being
// masked and may end slightly above 2^51.
void fe_carry(fe h, u128 r[5]) {
  uint64_t c;
  c = uint64_t(r[0] >> 51);
  r[1] += c;
  h[0] = uint64_t(r[0]) & kMask51;
  c = uint64_t(r[1] >> 51);
  r[2] += c;
  h[1] = uint64_t(r[1]) & kMask51;
  c = uint64_t(r[2] >> 51);
  r[3] += c;
  h[2] = uint64_t(r[2]) & kMask51;
  c = uint64_t(r[3] >> 51);
  r[4] += c;
  h[3] = uint64_t(r[3]) & kMask51;
  c = uint64_t(r[4] >> 51);
  h[4] = uint64_t(r[4]) & kMask51;
  h[0] += c * 19;
  h[1] += h[0] >> 51;
  h[0] &= kMask51;
}

// Products whose limb indices add up to 5 or more wrap round with a factor of 19: f[1] * g[4] has
// weight 2^255 and lands in r[0]. Sums are built in r, so h may be the same array as f or g.
void fe_mul(fe h, const fe f, const fe g) {
  uint64_t g1 = g[1] * 19, g2 = g[2] * 19, g3 = g[3] * 19, g4 = g[4] * 19;
  u128 r[5];
  r[0] = u128(f[0]) * g[0] + u128(f[1]) * g4 + u128(f[2]) * g3 + u128(f[3]) * g2 + u128(f[4]) * g1;
  r[1] =
      u128(f[0]) * g[1] + u128(f[1]) * g[0] + u128(f[2]) * g4 + u128(f[3]) * g3 + u128(f[4]) * g2;
  r[2] =
      u128(f[0]) * g[2] + u128(f[1]) * g[1] + u128(f[2]) * g[0] + u128(f[3]) * g4 + u128(f[4]) * g3;
  r[3] = u128(f[0]) * g[3] + u128(f[1]) * g[2] + u128(f[2]) * g[1] + u128(f[3]) * g[0] +
         u128(f[4]) * g4;
  r[4] = u128(f[0]) * g[4] + u128(f[1]) * g[3] + u128(f[2]) * g[2] + u128(f[3]) * g[1] +
         u128(f[4]) * g[0];
  fe_carry(h, r);
}

// Squaring: the products of distinct limbs appear twice, so there are 15 of them, not 25.
void fe_sq(fe h, const fe f) {
  uint64_t d0 = 2 * f[0], d1 = 2 * f[1], d2 = 2 * f[2], d3 = 2 * f[3];
  uint64_t f3_19 = 19 * f[3], f4_19 = 19 * f[4];
  u128 r[5];
  r[0] = u128(f[0]) * f[0] + u128(d1) * f4_19 + u128(d2) * f3_19;
  r[1] = u128(d0) * f[1] + u128(d2) * f4_19 + u128(f[3]) * f3_19;
  r[2] = u128(d0) * f[2] + u128(f[1]) * f[1] + u128(d3) * f4_19;
  r[3] = u128(d0) * f[3] + u128(d1) * f[2] + u128(f[4]) * f4_19;
  r[4] = u128(d0) * f[4] + u128(d1) * f[3] + u128(f[2]) * f[2];
  fe_carry(h, r);
}

void fe_sqn(fe h, const fe f, int n) {
  fe_sq(h, f);
  for (int i = 1; i < n; ++i) fe_sq(h, h);
}

// 121665 is (486662 - 2) / 4, from the curve's coefficient, as the doubling step of the ladder
// needs it.
void fe_mul121665(fe h, const fe f) {
  u128 r[5];
  for (int i = 0; i < 5; ++i) r[i] = u128(f[i]) * 121665;
  fe_carry(h, r);
}

// z^(p - 2) = z^(2^255 - 21).
void fe_invert(fe out, const fe z) {
  // The comments at the right give the exponent of z reached so far. There is no branch on z, and
  // z = 0 gives 0.
  fe z2, z9, z11, a, b, c, t;
  fe_sq(z2, z);
  fe_sqn(t, z2, 2);
  fe_mul(z9, t, z);
  fe_mul(z11, z9, z2);
  fe_sq(t, z11);
  fe_mul(a, t, z9);  // 2^5 - 1
  fe_sqn(t, a, 5);
  fe_mul(a, t, a);  // 2^10 - 1
  fe_sqn(t, a, 10);
  fe_mul(b, t, a);  // 2^20 - 1
  fe_sqn(t, b, 20);
  fe_mul(t, t, b);  // 2^40 - 1
  fe_sqn(t, t, 10);
  fe_mul(b, t, a);  // 2^50 - 1
  fe_sqn(t, b, 50);
  fe_mul(c, t, b);  // 2^100 - 1
  fe_sqn(t, c, 100);
  fe_mul(t, t, c);  // 2^200 - 1
  fe_sqn(t, t, 50);
  fe_mul(t, t, b);  // 2^250 - 1
  fe_sqn(t, t, 5);
  fe_mul(out, t, z11);  // 2^255 - 32 + 11
}

void fe_tobytes(uint8_t s[32], const fe f) {
  uint64_t h[5];
  fe_copy(h, f);
  // Three passes leave every limb below 2^51: a second pass that wraps leaves a top limb of 0
  // or 1, which the third carries through without wrapping again.
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < 4; ++i) {
      h[i + 1] += h[i] >> 51;
      h[i] &= kMask51;
    }
    h[0] += 19 * (h[4] >> 51);
    h[4] &= kMask51;
  }
  // Now h < 2^255 + small; subtract p when h >= p.
  uint64_t q = (h[0] + 19) >> 51;
  // q ends as 1 exactly when h + 19 reaches 2^255, that is when h >= p. Adding 19 * q and dropping
  // bit 255 then subtracts p. For h = p every carry runs through and the result is 0.
  for (int i = 1; i < 5; ++i) q = (h[i] + q) >> 51;
  h[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= kMask51;
  }
  h[4] &= kMask51;
  // Packs 5 * 51 = 255 bits into four 64-bit words; the top bit of the last word stays 0.
  uint64_t w[4] = {h[0] | h[1] << 51, h[1] >> 13 | h[2] << 38, h[2] >> 26 | h[3] << 25,
                   h[3] >> 39 | h[4] << 12};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) s[8 * i + j] = uint8_t(w[i] >> (8 * j));
}

// bit must be 0 or 1: it becomes a mask of all zeros or all ones, so the same operations run
// either way.
void fe_cswap(fe f, fe g, uint64_t bit) {
  uint64_t m = uint64_t(0) - bit;
  for (int i = 0; i < 5; ++i) {
    uint64_t x = m & (f[i] ^ g[i]);
    f[i] ^= x;
    g[i] ^= x;
  }
}

void ladder(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
  uint8_t k[32];
  std::memcpy(k, scalar, 32);
  // Clears the three lowest bits and bit 255 and sets bit 254, so the loop can start at 254 for
  // every scalar.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  fe x1, x2 = {1}, z2 = {0}, x3, z3 = {1}, a, aa, b, bb, e, c, d, da, cb, t;
  fe_frombytes(x1, point);
  fe_copy(x3, x1);
  uint64_t swap = 0;
  for (int pos = 254; pos >= 0; --pos) {
    uint64_t bit = (k[pos / 8] >> (pos & 7)) & 1;
    // Swaps only when the bit differs from the previous one, as the last swap was left in place.
    // Bits 1, 1, 0 give swap values 1, 0, 1.
    swap ^= bit;
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    swap = bit;
    fe_add(a, x2, z2);
    fe_sq(aa, a);
    fe_sub(b, x2, z2);
    fe_sq(bb, b);
    fe_sub(e, aa, bb);
    fe_add(c, x3, z3);
    fe_sub(d, x3, z3);
    fe_mul(da, d, a);
    fe_mul(cb, c, b);
    fe_add(t, da, cb);
    fe_sq(x3, t);
    fe_sub(t, da, cb);
    fe_sq(t, t);
    // x1 belongs here because the two running points always differ by the input point.
    fe_mul(z3, x1, t);
    fe_mul(x2, aa, bb);
    fe_mul121665(t, e);
    fe_add(t, aa, t);
    fe_mul(z2, e, t);
  }
  // Settles the swap left pending by bit 0. Clamping has cleared that bit, so nothing moves here.
  fe_cswap(x2, x3, swap);
  fe_cswap(z2, z3, swap);
  // Divides x2 by z2 through the inverse. When z2 is 0 the output is all zeros, which x25519
  // reports as false.
  fe_invert(z2, z2);
  fe_mul(x2, x2, z2);
  fe_tobytes(out, x2);
  wipe(k, sizeof k);
  wipe(x2, sizeof x2);
  wipe(z2, sizeof z2);
  wipe(x3, sizeof x3);
  wipe(z3, sizeof z3);
}

}  // namespace

bool x25519(uint8_t out[kX25519Len], const uint8_t scalar[kX25519Len],
            const uint8_t point[kX25519Len]) {
  // out is written even when the result is false, so the caller must check the result before using
  // it. The test reads all the bytes rather than stopping at the first nonzero one.
  ladder(out, scalar, point);
  uint8_t any = 0;
  for (size_t i = 0; i < kX25519Len; ++i) any |= out[i];
  return any != 0;
}

void x25519_base(uint8_t out[kX25519Len], const uint8_t scalar[kX25519Len]) {
  static constexpr uint8_t kBase[32] = {9};
  ladder(out, scalar, kBase);
}

// ---- the rest ------------------------------------------------------------------------------

bool random_bytes(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  // getrandom may deliver fewer bytes than asked, so the loop continues from where it stopped.
  // After false, out may be partly filled.
  while (n) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= size_t(got);
  }
  return true;
}

// Collects the differences of all bytes, so the running time does not show where the first one
// lies. Zero length compares equal.
bool equal(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const volatile uint8_t*>(a);
  const auto* y = static_cast<const volatile uint8_t*>(b);
  uint8_t d = 0;
  for (size_t i = 0; i < n; ++i) d |= x[i] ^ y[i];
  return d == 0;
}

// Unlike a plain memset, explicit_bzero is not optimized away when the memory is not read again.
void wipe(void* p, size_t n) { explicit_bzero(p, n); }

// Turning this off returns to -1, so the next use detects the processor again; it does not force
// the instructions.
void sha256_force_portable(bool on) { g_portable.store(on ? 1 : -1); }

bool sha256_uses_instructions() { return !use_portable(); }

}  // namespace qk::secprim
