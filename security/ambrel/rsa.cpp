// RSA key generation, public blobs and the raw RSA operation. All temporaries live in this
// frame (heap only for keys above 16000 bits), so an operation runs without allocation.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "security/ambrel/bn_internal.h"
#include "security/ambrel/pk.h"

extern "C" {
const unsigned char VULT_RSA_PUB_EXP_3[2] = {0x01, 0x03};
const unsigned char VULT_RSA_PUB_EXP_FERMAT4[4] = {0x03, 0x01, 0x00, 0x01};
}

namespace {

using ambrel::kStackDigits;
using ambrel::LocalBn;
using Num = LocalBn<kStackDigits>;
using Wide = LocalBn<2 * kStackDigits + 2>;

// Words of a number of `bytes` bytes, with a word to spare.
unsigned words_for_bytes(size_t bytes) { return unsigned((bytes + 3) / 4 + 1); }

bool is_one(const bignum* n) { return n->len == 1 && n->d[0] == 1; }

// The primality test a key-generation selector asks for (bn_findPrime's `test`), or 1 for a
// selector that is refused.
int test_for(unsigned sel, int bits) {
  if (sel == 0) return bits >= 512 ? -12 : -80;
  if (sel == 1) return 1;
  if (sel <= 11) return int(sel);
  return -int(sel);
}

// One prime of h bits: a random start below 2^h with its top two bits and bit 0 set, the first
// prime from it below 2^h, and gcd(e, prime - 1) = 1; drawn again until all three hold (and,
// for the second prime, until it differs from `other`).
bool make_prime(unsigned h, const bignum* limit, const bignum* e, int test, VULT_randFn rnd,
                const bignum* other, bignum** out, unsigned cap) {
  Num start(cap), pm1(cap), g(cap);
  if (!start.ok() || !pm1.ok() || !g.ok()) return false;
  for (;;) {
    if (!bn_random(limit, rnd, start.holder())) return false;
    bn_setBit(start.get(), h - 1, 1);
    bn_setBit(start.get(), h - 2, 1);
    bn_setBit(start.get(), 0, 1);
    if (!bn_findPrime(start.get(), limit, test, 0, rnd, out)) return false;
    bignum* p = *out;
    if (!p->len) continue;  // passed the limit
    if (other && bn_compare(p, other) == 0) continue;
    std::memcpy(pm1.get()->d, p->d, p->len * sizeof(uint32_t));
    pm1.get()->len = p->len;
    pm1.get()->d[0] &= ~1u;  // p is odd
    if (!bn_gcd(e, pm1.get(), g.holder())) return false;
    if (is_one(g.get())) return true;
  }
}

// Reads a length-prefixed exponent; null when it is empty, even or below 3.
bool read_exponent(const unsigned char* exponent, bignum** e) {
  if (!exponent || exponent[0] == 0) return false;
  if (!bn_fromData(1, exponent + 1, exponent[0], e)) return false;
  const bignum* v = *e;
  return v->len && (v->d[0] & 1) && !(v->len == 1 && v->d[0] < 3);
}

}  // namespace

extern "C" {

size_t VULT_blobSize(const unsigned char* b, size_t avail) {
  if (!b || avail < VULT_BLOB_HEADER) return 0;
  const unsigned k = vult_blob::bits(b);
  const size_t L = vult_blob::len_of(k);
  switch (vult_blob::type(b)) {
    case VULT_RSA_PRIVATE:
      return vult_blob::rsa_private_size(k);
    case VULT_RSA_PRIVATE_CRT:
      return k % 2 ? 0 : vult_blob::rsa_crt_size(k);
    case VULT_RSA_PUBLIC:
      if (avail < 4 + L) return 0;
      return vult_blob::rsa_public_size(k, b[3 + L]);
    case VULT_DH_WITH_PRIVATE:
    case VULT_DH_PUBLIC:
    case VULT_DH_PARAMS: {
      if (avail < 4 + L) return 0;
      size_t size = vult_blob::dh_params_size(k, b[3 + L]);
      return vult_blob::type(b) == VULT_DH_WITH_PRIVATE ? size + L : size;
    }
    default:
      return 0;
  }
}

unsigned char* VULT_rsaKeyGen(int bits, int type, const unsigned char* exponent, unsigned char* buf,
                              VULT_randFn rnd) {
  const unsigned blob_type = unsigned(type) & 0x7f;
  const unsigned sel = (unsigned(type) >> 8) & 0xff;
  // Tiny keys are refused: below 32 bits the prime search can run out of primes of the right
  // form and never end.
  if (bits < 32 || bits > 65534 || bits % 2 || (unsigned(type) >> 16) != 0 ||
      (blob_type != VULT_RSA_PRIVATE && blob_type != VULT_RSA_PRIVATE_CRT) || sel == 1 || !rnd) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  const unsigned k = unsigned(bits);
  const unsigned h = (k + 1) / 2;
  const size_t L = vult_blob::len_of(k), H = vult_blob::half_of(k);
  const unsigned hw = words_for_bytes((h + 7) / 8) + 1;
  const unsigned kw = words_for_bytes(L) + 1;
  Num e(8), limit(hw), p(hw), q(hw), pm1(hw), qm1(hw), d(kw), t(kw), dp(hw), dq(hw), qinv(hw);
  Wide phi(2 * kw), n(2 * kw);
  for (auto* x : {&p, &q, &pm1, &qm1, &dp, &dq, &qinv, &limit})
    if (!x->ok()) return nullptr;
  if (!e.ok() || !d.ok() || !t.ok() || !phi.ok() || !n.ok()) return nullptr;
  if (exponent && exponent[0] > 28) {
    VULT_errno = VULT_E_BADARG;  // an exponent above 224 bits has no use here
    return nullptr;
  }
  if (!read_exponent(exponent, e.holder())) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  // 2^h
  limit.get()->len = 0;
  bn_setBit(limit.get(), h, 1);
  const int test = test_for(sel, bits);
  if (!make_prime(h, limit.get(), e.get(), test, rnd, nullptr, p.holder(), hw) ||
      !make_prime(h, limit.get(), e.get(), test, rnd, p.get(), q.holder(), hw))
    return nullptr;

  const size_t size =
      blob_type == VULT_RSA_PRIVATE ? vult_blob::rsa_private_size(k) : vult_blob::rsa_crt_size(k);
  unsigned char* out = buf;
  if (!out) {
    out = static_cast<unsigned char*>(std::malloc(size));
    if (!out) {
      VULT_errno = VULT_E_NOMEM;
      return nullptr;
    }
  }
  auto fail = [&]() -> unsigned char* {
    if (!buf) {
      std::memset(out, 0, size);
      std::free(out);
    }
    return nullptr;
  };
  // d = e^-1 mod (p - 1)(q - 1)
  std::memcpy(pm1.get()->d, p.get()->d, p.get()->len * 4);
  pm1.get()->len = p.get()->len;
  pm1.get()->d[0] &= ~1u;
  std::memcpy(qm1.get()->d, q.get()->d, q.get()->len * 4);
  qm1.get()->len = q.get()->len;
  qm1.get()->d[0] &= ~1u;
  if (!bn_multiply(pm1.get(), qm1.get(), phi.holder()) ||
      !bn_modInverse(e.get(), phi.get(), d.holder()))
    return fail();

  vult_blob::put_header(out, blob_type, k);
  if (blob_type == VULT_RSA_PRIVATE) {
    if (!bn_multiply(p.get(), q.get(), n.holder())) return fail();
    bn_toData(d.get(), out + 3 + L, int(L), 1);
    bn_toData(n.get(), out + 3, int(L), 1);
  } else {
    if (bn_compare(p.get(), q.get()) < 0) {
      std::swap(*p.holder(), *q.holder());
      std::swap(*pm1.holder(), *qm1.holder());
    }
    if (!bn_divide(d.get(), pm1.get(), nullptr, dp.holder()) ||
        !bn_divide(d.get(), qm1.get(), nullptr, dq.holder()) ||
        !bn_modInverse(q.get(), p.get(), qinv.holder()))
      return fail();
    uint8_t* f = out + 3;
    bn_toData(p.get(), f, int(H), 1);
    bn_toData(q.get(), f + H, int(H), 1);
    bn_toData(dp.get(), f + 2 * H, int(H), 1);
    bn_toData(dq.get(), f + 3 * H, int(H), 1);
    bn_toData(qinv.get(), f + 4 * H, int(H), 1);
  }
  return out;
}

unsigned char* VULT_rsaMakePublicKey(const unsigned char* pvtkey, const unsigned char* exponent,
                                     unsigned char* buf) {
  if (!pvtkey || !exponent || exponent[0] == 0) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  const unsigned type = vult_blob::type(pvtkey);
  const unsigned k = vult_blob::bits(pvtkey);
  const size_t L = vult_blob::len_of(k), H = vult_blob::half_of(k);
  if (type != VULT_RSA_PRIVATE && type != VULT_RSA_PRIVATE_CRT) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  const unsigned e_len = exponent[0];
  const size_t size = vult_blob::rsa_public_size(k, e_len);
  Wide n(2 * words_for_bytes(L));
  Num p(words_for_bytes(H)), q(words_for_bytes(H));
  if (!n.ok() || !p.ok() || !q.ok()) return nullptr;
  if (type == VULT_RSA_PRIVATE_CRT) {
    bn_fromData(1, pvtkey + 3, int(H), p.holder());
    bn_fromData(1, pvtkey + 3 + H, int(H), q.holder());
    bn_multiply(p.get(), q.get(), n.holder());
    if (bn_bitLength(n.get()) > int(8 * L)) {
      VULT_errno = VULT_E_BADARG;  // primes that do not make a k-bit modulus
      return nullptr;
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
  vult_blob::put_header(out, VULT_RSA_PUBLIC, k);
  if (type == VULT_RSA_PRIVATE)
    std::memmove(out + 3, pvtkey + 3, L);
  else
    bn_toData(n.get(), out + 3, int(L), 1);
  out[3 + L] = uint8_t(e_len);
  std::memmove(out + 4 + L, exponent + 1, e_len);
  return out;
}

int VULT_rsa(const unsigned char* key, unsigned char* block) {
  if (!key || !block) {
    VULT_errno = VULT_E_BADARG;
    return 0;
  }
  const unsigned type = vult_blob::type(key);
  const unsigned k = vult_blob::bits(key);
  if ((type != VULT_RSA_PRIVATE && type != VULT_RSA_PRIVATE_CRT && type != VULT_RSA_PUBLIC) ||
      (type == VULT_RSA_PRIVATE_CRT && k % 2)) {
    VULT_errno = VULT_E_KEYTYPE;
    return 0;
  }
  const size_t L = vult_blob::len_of(k), H = vult_blob::half_of(k);
  const unsigned lw = words_for_bytes(L);
  Num m(lw), r(lw + 1);
  if (!m.ok() || !r.ok()) return 0;
  bn_fromData(1, block, int(L), m.holder());

  if (type == VULT_RSA_PRIVATE || type == VULT_RSA_PUBLIC) {
    Num n(lw), x(lw);
    if (!n.ok() || !x.ok()) return 0;
    bn_fromData(1, key + 3, int(L), n.holder());
    if (type == VULT_RSA_PRIVATE)
      bn_fromData(1, key + 3 + L, int(L), x.holder());
    else if (!bn_fromData(1, key + 4 + L, key[3 + L], x.holder()))
      return 0;
    if (!n.get()->len) {
      VULT_errno = VULT_E_BADARG;
      return 0;
    }
    if (!bn_power(m.get(), x.get(), n.get(), r.holder())) return 0;
  } else {
    // Garner: m1 = c^dp mod p, m2 = c^dq mod q, h = (m1 - m2) qinv mod p, m = m2 + h q.
    const unsigned hw = words_for_bytes(H);
    Num p(hw), q(hw), dp(hw), dq(hw), qinv(hw), m1(2 * hw + 2), m2(hw + 1), h(2 * hw + 2);
    Wide t(2 * hw + 4);
    for (auto* x : {&p, &q, &dp, &dq, &qinv, &m1, &m2, &h})
      if (!x->ok()) return 0;
    if (!t.ok()) return 0;
    const uint8_t* f = key + 3;
    bn_fromData(1, f, int(H), p.holder());
    bn_fromData(1, f + H, int(H), q.holder());
    bn_fromData(1, f + 2 * H, int(H), dp.holder());
    bn_fromData(1, f + 3 * H, int(H), dq.holder());
    bn_fromData(1, f + 4 * H, int(H), qinv.holder());
    if (!p.get()->len || !q.get()->len) {
      VULT_errno = VULT_E_BADARG;
      return 0;
    }
    if (!bn_power(m.get(), dp.get(), p.get(), m1.holder()) ||
        !bn_power(m.get(), dq.get(), q.get(), m2.holder()) ||
        !bn_subtract(m1.get(), m2.get(), h.holder()) ||
        !bn_multiply(h.get(), qinv.get(), t.holder()) ||
        !bn_divide(t.get(), p.get(), nullptr, h.holder()))
      return 0;
    // Truncating division leaves a negative remainder for m1 < m2: bring it into 0..p-1.
    if (h.get()->sign && h.get()->len) {
      if (!bn_add(h.get(), p.get(), m1.holder())) return 0;
      std::swap(*h.holder(), *m1.holder());
    }
    if (!bn_multiply(h.get(), q.get(), t.holder()) || !bn_add(t.get(), m2.get(), r.holder()))
      return 0;
  }
  if (bn_bitLength(r.get()) > int(8 * L)) {
    VULT_errno = VULT_E_BADARG;
    return 0;
  }
  bn_toData(r.get(), block, int(L), 1);
  return int(L);
}

}  // extern "C"
