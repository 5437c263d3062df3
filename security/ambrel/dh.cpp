// Diffie-Hellman parameters, keys and agreement.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "security/ambrel/bn_internal.h"
#include "security/ambrel/pk.h"

namespace {

using ambrel::kStackDigits;
using Num = ambrel::LocalBn<kStackDigits>;

// 32-bit digits for a number of that many bytes, rounded up, plus one spare. For 128 bytes this
// gives 32 + 1 = 33, so bit 1024, which lies just past the 32nd digit, still has a place.
unsigned words_for_bytes(size_t bytes) { return unsigned((bytes + 3) / 4 + 1); }

bool known_type(unsigned t) {
  return t == VULT_DH_WITH_PRIVATE || t == VULT_DH_PUBLIC || t == VULT_DH_PARAMS;
}

// 2 <= v <= p - 2
bool in_open_range(const bignum* v, const bignum* p, bignum* scratch) {
  if (v->sign || v->len == 0 || (v->len == 1 && v->d[0] < 2)) return false;
  // scratch = p - 2
  std::memcpy(scratch->d, p->d, p->len * 4);
  scratch->len = p->len;
  scratch->sign = 0;
  // Subtracts 2 digit by digit, lowest first, and stops once nothing is borrowed. With digits {1,
  // 5} the lowest wraps to 0xFFFFFFFF and borrows 1, leaving {0xFFFFFFFF, 4}. The caller's scratch
  // must hold p->len digits.
  uint64_t borrow = 2;
  for (uint32_t i = 0; borrow && i < scratch->len; ++i) {
    uint64_t cur = scratch->d[i];
    scratch->d[i] = uint32_t(cur - borrow);
    borrow = cur < borrow ? 1 : 0;
  }
  while (scratch->len && scratch->d[scratch->len - 1] == 0) --scratch->len;
  return bn_compare(v, scratch) <= 0;
}

}  // namespace

extern "C" {

// Writes a parameter block into buf, or into a malloc'd block the caller frees when buf is null.
// Without rnd only the two fixed sizes are available; with it a new prime is searched for. Failure
// returns null before anything is written to buf.
unsigned char* VULT_dhParams(int bits, unsigned char* buf, VULT_randFn rnd) {
  if (bits <= 0 || bits > 65535 || (!rnd && bits != 512 && bits != 1024) || (rnd && bits < 32)) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  const unsigned k = unsigned(bits);
  const size_t L = vult_blob::len_of(k);
  const size_t size = vult_blob::dh_params_size(k, 1);
  const unsigned lw = words_for_bytes(L);
  Num p(lw + 1), q(lw + 1), start(lw + 1), limit(lw + 1), g(2), y(lw + 1), two(1);
  for (auto* x : {&p, &q, &start, &limit, &g, &y, &two})
    if (!x->ok()) return nullptr;
  // Generator stored with the fixed primes; the search below replaces it.
  unsigned gen = 7;
  if (!rnd) {
    // Fixed safe primes: all 0xFF bytes except the last two (512) or three (1024).
    unsigned char fixed[128];
    std::memset(fixed, 0xff, sizeof fixed);
    if (k == 512) {
      fixed[62] = 0x6b;
      fixed[63] = 0x1b;
    } else {
      fixed[125] = 0xef;
      fixed[126] = 0x51;
      fixed[127] = 0x27;
    }
    bn_fromData(1, fixed, int(L), p.holder());
  } else {
    // limit becomes 2^k, the upper bound for both the random start and the prime search.
    limit.get()->len = 0;
    bn_setBit(limit.get(), k, 1);
    bn_fromLong(two.get(), 2, 1);
    const int test = k >= 512 ? -12 : -80;
    for (bool done = false; !done;) {
      if (!bn_random(limit.get(), rnd, start.holder())) return nullptr;
      // The top bit keeps the start at 2^(k-1) or above, so the prime has its full k bits; bit 0
      // makes it odd.
      bn_setBit(start.get(), k - 1, 1);
      bn_setBit(start.get(), 0, 1);
      if (!bn_findPrime(start.get(), limit.get(), test, 1, rnd, p.holder())) return nullptr;
      // An empty result means no prime was found from this start, so a new one is drawn.
      if (!p.get()->len) continue;
      // q = (p - 1) / 2; the first g from 8 whose square and q-th power differ from 1
      // generates the whole group.
      bn_shiftRight(p.get(), 1, q.holder());
      // With p = 23 and q = 11, 8 and 9 fail because their 11th power is 1, while 10 passes both
      // tests. If no value up to 255 passes, done stays false and another prime is sought; the
      // bound keeps g within its single byte.
      for (gen = 8; gen <= 255; ++gen) {
        bn_fromLong(g.get(), int(gen), 1);
        if (!bn_power(g.get(), two.get(), p.get(), y.holder())) return nullptr;
        if (y.get()->len == 1 && y.get()->d[0] == 1) continue;
        if (!bn_power(g.get(), q.get(), p.get(), y.holder())) return nullptr;
        if (y.get()->len == 1 && y.get()->d[0] == 1) continue;
        done = true;
        break;
      }
    }
  }
  unsigned char* out = buf;
  if (!out) {
    out = static_cast<unsigned char*>(std::malloc(size));
    if (!out) {
      VULT_errno = VULT_E_NOMEM;
      return nullptr;
    }
  }
  // Layout: 3 header bytes, p in L bytes, the length of g (here 1), then g itself.
  vult_blob::put_header(out, VULT_DH_PARAMS, k);
  bn_toData(p.get(), out + 3, int(L), 1);
  out[3 + L] = 1;
  out[4 + L] = uint8_t(gen);
  return out;
}

// Draws a private x, computes g^x mod p and writes each as L bytes, returning L, or 0 on failure.
// All three block types are accepted, since only p and g are read.
int VULT_dhKey(const unsigned char* params, unsigned char* privkey, unsigned char* pubkey,
               VULT_randFn rnd) {
  if (!params || !known_type(vult_blob::type(params)) || !privkey || !pubkey || !rnd) {
    VULT_errno = VULT_E_BADARG;
    return 0;
  }
  const unsigned k = vult_blob::bits(params);
  const size_t L = vult_blob::len_of(k);
  const unsigned lw = words_for_bytes(L);
  Num p(lw), g(lw), x(lw), y(lw + 1), scratch(lw);
  for (auto* n : {&p, &g, &x, &y, &scratch})
    if (!n->ok()) return 0;
  bn_fromData(1, params + 3, int(L), p.holder());
  const unsigned g_len = params[3 + L];
  // g may not be longer than p's field, as its number has digits for L bytes only. A p below 5 is
  // refused because the draw below needs a value from 2 to p - 2: for p = 3 that range is empty
  // and the loop would never end.
  if (g_len > L || !bn_fromData(1, params + 4 + L, int(g_len), g.holder()) || p.get()->len == 0 ||
      (p.get()->len == 1 && p.get()->d[0] < 5)) {
    VULT_errno = VULT_E_BADARG;
    return 0;
  }
  // x = 0 or 1 (or p - 1) would make the public value predictable: draw again.
  do {
    if (!bn_random(p.get(), rnd, x.holder())) return 0;
  } while (!in_open_range(x.get(), p.get(), scratch.get()));
  if (!bn_power(g.get(), x.get(), p.get(), y.holder())) return 0;
  // Both results are written only after the last failure return, so a 0 leaves the caller's
  // buffers untouched.
  bn_toData(x.get(), privkey, int(L), 1);
  bn_toData(y.get(), pubkey, int(L), 1);
  return int(L);
}

// Raises the peer's public value to the private x modulo p and writes the secret as L bytes,
// returning L or 0. privkey may be null only when the block itself carries the private value.
int VULT_dh(const unsigned char* params, const unsigned char* privkey, const unsigned char* peerkey,
            unsigned char* secret) {
  const unsigned type = params ? vult_blob::type(params) : 0;
  if (!params || !known_type(type) || !peerkey || !secret ||
      (!privkey && type != VULT_DH_WITH_PRIVATE)) {
    VULT_errno = VULT_E_BADARG;
    return 0;
  }
  const unsigned k = vult_blob::bits(params);
  const size_t L = vult_blob::len_of(k);
  const unsigned g_len = params[3 + L];
  // An explicit privkey wins over one in the block. The embedded value follows g: with L = 64 and
  // a one-byte g it starts at offset 4 + 64 + 1 = 69.
  const unsigned char* x_bytes = privkey ? privkey : params + 4 + L + g_len;
  const unsigned lw = words_for_bytes(L);
  Num p(lw), x(lw), peer(lw), s(lw + 1), scratch(lw);
  for (auto* n : {&p, &x, &peer, &s, &scratch})
    if (!n->ok()) return 0;
  bn_fromData(1, params + 3, int(L), p.holder());
  bn_fromData(1, x_bytes, int(L), x.holder());
  bn_fromData(1, peerkey, int(L), peer.holder());
  // A peer value of 0, 1 or p - 1 (or beyond p) would force a known secret.
  if (!p.get()->len || !in_open_range(peer.get(), p.get(), scratch.get())) {
    VULT_errno = VULT_E_BADARG;
    return 0;
  }
  if (!bn_power(peer.get(), x.get(), p.get(), s.holder())) return 0;
  bn_toData(s.get(), secret, int(L), 1);
  return int(L);
}

}  // extern "C"
