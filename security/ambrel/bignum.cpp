// Multi-precision integers: memory, arithmetic, division, powers, conversions and bits.
#include "security/ambrel/bignum.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "security/ambrel/bn_internal.h"
#include "security/ambrel/wipe.h"

namespace ambrel {
// Counts how often div_long had to add the divisor back on this thread. No result depends on it.
thread_local unsigned long div_addbacks = 0;
}

namespace {

using ambrel::kStackDigits;
using ambrel::LocalBn;
using ambrel::Scratch;

// Restores the normal form that the other routines rely on: no leading zero digits, and a sign of
// 0 for zero. Comparisons go by length first, so an untrimmed number would compare as too large.
void trim(bignum* n) {
  while (n->len && n->d[n->len - 1] == 0) --n->len;
  if (!n->len) n->sign = 0;
}

uint32_t trimmed_len(const uint32_t* d, uint32_t len) {
  while (len && d[len - 1] == 0) --len;
  return len;
}

// Compares magnitudes from the top digit down. Both lengths must be trimmed, because a longer
// number is taken to be larger without looking at its digits.
int cmp_mag(const uint32_t* a, uint32_t al, const uint32_t* b, uint32_t bl) {
  if (al != bl) return al < bl ? -1 : 1;
  for (uint32_t i = al; i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// r = a + b (al >= bl); r has room for al + 1 digits and may be a itself. Returns the length.
uint32_t add_mag(uint32_t* r, const uint32_t* a, uint32_t al, const uint32_t* b, uint32_t bl) {
  uint64_t c = 0;
  uint32_t i = 0;
  for (; i < bl; ++i) {
    c += uint64_t(a[i]) + b[i];
    r[i] = uint32_t(c);
    c >>= 32;
  }
  for (; i < al; ++i) {
    c += a[i];
    r[i] = uint32_t(c);
    c >>= 32;
  }
  // The carry out of the top digit lengthens the result by one, hence the extra digit of room that
  // r needs.
  if (c) r[i++] = uint32_t(c);
  return i;
}

// r = a - b with |a| >= |b| (al >= bl); r may be a itself. Returns the trimmed length.
uint32_t sub_mag(uint32_t* r, const uint32_t* a, uint32_t al, const uint32_t* b, uint32_t bl) {
  int64_t borrow = 0;
  uint32_t i = 0;
  for (; i < bl; ++i) {
    // Signed 64-bit arithmetic makes a borrow visible as a negative t, and the cast keeps t modulo
    // 2^32. Taking 1 from the digits {0, 1} gives 0xffffffff with a borrow, then 0, so the trimmed
    // length is 1.
    int64_t t = int64_t(a[i]) - b[i] - borrow;
    borrow = t < 0;
    r[i] = uint32_t(t);
  }
  for (; i < al; ++i) {
    int64_t t = int64_t(a[i]) - borrow;
    borrow = t < 0;
    r[i] = uint32_t(t);
  }
  return trimmed_len(r, al);
}

// r = a * b, schoolbook with the shorter operand in the outer loop; r (al + bl digits) must
// not overlap the operands.
void mul_mag(uint32_t* r, const uint32_t* a, uint32_t al, const uint32_t* b, uint32_t bl) {
  // After the swap the inner loop runs over the longer operand, which means fewer passes of the
  // outer loop.
  if (al < bl) {
    std::swap(a, b);
    std::swap(al, bl);
  }
  std::memset(r, 0, (al + bl) * sizeof(uint32_t));
  for (uint32_t i = 0; i < bl; ++i) {
    uint64_t c = 0, bi = b[i];
    // A zero digit adds nothing, and the cleared r already holds the zero this row would leave in
    // its top position.
    if (!bi) continue;
    uint32_t* ri = r + i;
    for (uint32_t j = 0; j < al; ++j) {
      // Cannot overflow: (2^32 - 1)^2 plus two digits of at most 2^32 - 1 is exactly 2^64 - 1.
      c += bi * a[j] + ri[j];
      ri[j] = uint32_t(c);
      c >>= 32;
    }
    // A plain store is enough, as earlier rows ended one position lower and left this digit at
    // zero.
    ri[al] = uint32_t(c);
  }
}

// r = a^2: the cross products a[i]*a[j] (j < i) once, then the whole doubled while the squares
// land at the even positions. r (2 * al digits) must not overlap a.
void sqr_mag(uint32_t* r, const uint32_t* a, uint32_t al) {
  std::memset(r, 0, 2 * al * sizeof(uint32_t));
  for (uint32_t i = 1; i < al; ++i) {
    uint64_t c = 0, ai = a[i];
    if (!ai) continue;
    for (uint32_t j = 0; j < i; ++j) {
      c += ai * a[j] + r[i + j];
      r[i + j] = uint32_t(c);
      c >>= 32;
    }
    // r[2i] has not been touched by a longer row yet beyond this carry position.
    uint32_t k = 2 * i;
    // Passes on the carry that the row leaves at position 2i until it is absorbed.
    while (c) {
      c += r[k];
      r[k] = uint32_t(c);
      c >>= 32;
      ++k;
    }
  }
  uint64_t c = 0;
  for (uint32_t i = 0; i < al; ++i) {
    uint64_t sq = uint64_t(a[i]) * a[i];
    // Doubles two digits of the cross sum and adds the square in the same step. For the digits {3,
    // 2} the cross sum puts 6 in r[1]; the passes then give 9, 12, 4, 0, which is 9 + 12b + 4b^2
    // with b = 2^32.
    uint64_t lo = (uint64_t(r[2 * i]) << 1) + uint32_t(sq) + (c & 0xffffffffu);
    uint64_t hi = (uint64_t(r[2 * i + 1]) << 1) + (sq >> 32) + (c >> 32) + (lo >> 32);
    r[2 * i] = uint32_t(lo);
    r[2 * i + 1] = uint32_t(hi);
    c = hi >> 32;
  }
}

// Divides u (ul digits) by the one-digit v; q gets ul digits (may be null), returns the
// remainder.
uint32_t div_word(uint32_t* q, const uint32_t* u, uint32_t ul, uint32_t v) {
  uint64_t rem = 0;
  for (uint32_t i = ul; i-- > 0;) {
    // rem is below v, so the quotient digit fits in 32 bits. Going from the top digit down also
    // lets q be u itself, as bn_toString uses it.
    uint64_t cur = (rem << 32) | u[i];
    if (q) q[i] = uint32_t(cur / v);
    rem = cur % v;
  }
  return uint32_t(rem);
}

// Long division of u (m + n digits) by v (n >= 2 digits, top digit non-zero): q gets m + 1
// digits, r (may be null) n digits. un must have room for m + n + 1 digits and vn for n.
void div_long(uint32_t* q, uint32_t* r, const uint32_t* u, uint32_t ul, const uint32_t* v,
              uint32_t n, uint32_t* un, uint32_t* vn) {
  const uint32_t m = ul - n;
  // v's top digit must be non-zero, since __builtin_clz is undefined for 0. When s is 0 the shifts
  // by 32 - s have to be avoided, which is why each of them is guarded.
  const int s = __builtin_clz(v[n - 1]);
  // Normalise: shift both until the divisor's top bit is set.
  for (uint32_t i = n - 1; i > 0; --i) vn[i] = s ? (v[i] << s) | (v[i - 1] >> (32 - s)) : v[i];
  vn[0] = v[0] << s;
  // The extra digit takes the bits shifted out of u's top, so the first estimate always has two
  // digits to divide.
  un[ul] = s ? u[ul - 1] >> (32 - s) : 0;
  for (uint32_t i = ul - 1; i > 0; --i) un[i] = s ? (u[i] << s) | (u[i - 1] >> (32 - s)) : u[i];
  un[0] = u[0] << s;

  const uint64_t b = uint64_t(1) << 32;
  for (uint32_t j = m + 1; j-- > 0;) {
    // Estimate the quotient digit from the remainder's top two digits and the divisor's top
    // digit, then correct it down with the divisor's second digit.
    uint64_t num = (uint64_t(un[j + n]) << 32) | un[j + n - 1];
    uint64_t qhat = num / vn[n - 1];
    uint64_t rhat = num % vn[n - 1];
    while (qhat >= b || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      // Once rhat reaches 2^32 the test can no longer call for a correction, and rhat << 32 would
      // overflow.
      if (rhat >= b) break;
    }
    // Multiply and subtract.
    int64_t k = 0, t;
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t p = qhat * vn[i];
      t = int64_t(un[i + j]) - k - int64_t(p & 0xffffffffu);
      un[i + j] = uint32_t(t);
      // k collects the product's high half plus the borrow: when t is negative, t >> 32 is -1 and
      // k grows by one.
      k = int64_t(p >> 32) - (t >> 32);
    }
    t = int64_t(un[j + n]) - k;
    un[j + n] = uint32_t(t);
    if (t < 0) {
      // The estimate was one too large: add the divisor back once.
      ++ambrel::div_addbacks;
      --qhat;
      uint64_t c = 0;
      for (uint32_t i = 0; i < n; ++i) {
        c += uint64_t(un[i + j]) + vn[i];
        un[i + j] = uint32_t(c);
        c >>= 32;
      }
      // The carry from the add-back cancels the borrow left in the top digit.
      un[j + n] = uint32_t(un[j + n] + c);
    }
    if (q) q[j] = uint32_t(qhat);
  }
  if (r) {
    // The remainder is still scaled by 2^s, so it is shifted back. un[i + 1] supplies the bits
    // that come down from the next digit.
    for (uint32_t i = 0; i < n; ++i) r[i] = s ? (un[i] >> s) | (un[i + 1] << (32 - s)) : un[i];
  }
}

bool is_zero(const bignum* n) { return n->len == 0; }

// Where a result goes: straight into the holder, or, when the holder points at one of the
// operands, into a fresh block that replaces the holder's contents at the end.
class Out {
 public:
  Out(bignum** holder, const bignum* a, const bignum* b = nullptr, const bignum* c = nullptr)
      : holder_(holder),
        alias_(holder && *holder && (*holder == a || *holder == b || *holder == c)) {}
  ~Out() { bn_free(tmp_); }

  // Without aliasing the holder's own number is reused, which resets it at once. An aliased
  // operand must stay readable until the result is complete, so then a separate block is used.
  bignum* begin(uint32_t cap) {
    if (alias_) return tmp_ = bn_new(nullptr, int(cap));
    return bn_new(holder_, int(cap));
  }
  // Stores a finished result r (from begin) and returns the number the caller receives.
  bignum* finish(bignum* r) {
    if (!alias_) return r;
    bignum* dst = *holder_;
    // Copying into the existing block keeps the caller's pointers to that operand valid.
    if (dst->cap >= r->len) {
      dst->sign = r->sign;
      dst->len = r->len;
      if (r->len) std::memcpy(dst->d, r->d, r->len * sizeof(uint32_t));
      return dst;  // tmp_ is freed by the destructor
    }
    // The old block is too small, so it is freed and replaced. Other pointers to it, such as an
    // operand passed by the caller, are dangling from here on.
    bn_free(dst);
    *holder_ = r;
    // The block now belongs to the holder, and the destructor must not free it.
    tmp_ = nullptr;
    return r;
  }

 private:
  bignum** holder_;
  bool alias_;
  bignum* tmp_ = nullptr;
};

bignum* set_copy(const bignum* a, bignum** holder) {
  Out o(holder, a);
  bignum* r = o.begin(a->len);
  if (!r) return nullptr;
  r->sign = a->sign;
  r->len = a->len;
  if (a->len) std::memcpy(r->d, a->d, a->len * sizeof(uint32_t));
  return o.finish(r);
}

// Resets the holder's number at once, so anything still needed from an operand in that holder has
// to be read before the call.
bignum* set_word(bignum** holder, uint32_t v) {
  bignum* r = bn_new(holder, 1);
  if (!r) return nullptr;
  r->d[0] = v;
  r->len = v ? 1 : 0;
  return r;
}

// Signed sum a + (neg_b ? -b : b).
bignum* add_signed(const bignum* a, const bignum* b, bool neg_b, bignum** holder) {
  // Zero counts as positive here even when b is being negated.
  uint32_t bsign = b->len ? (b->sign ^ (neg_b ? 1u : 0u)) : 0u;
  uint32_t cap = (a->len > b->len ? a->len : b->len) + 1;
  Out o(holder, a, b);
  bignum* r = o.begin(cap);
  if (!r) return nullptr;
  // Equal signs, or a zero operand, make this a plain addition of magnitudes; otherwise the
  // smaller magnitude is taken from the larger, whose sign wins. 5 - 7 gives bsign = 1, the
  // magnitude 7 - 5 = 2 and so -2.
  if (a->sign == bsign || !a->len || !b->len) {
    const bignum* x = a->len >= b->len ? a : b;
    const bignum* y = x == a ? b : a;
    r->len = add_mag(r->d, x->d, x->len, y->d, y->len);
    r->sign = a->len ? a->sign : bsign;
  } else {
    int c = cmp_mag(a->d, a->len, b->d, b->len);
    if (c == 0) {
      r->len = 0;
    } else if (c > 0) {
      r->len = sub_mag(r->d, a->d, a->len, b->d, b->len);
      r->sign = a->sign;
    } else {
      r->len = sub_mag(r->d, b->d, b->len, a->d, a->len);
      r->sign = bsign;
    }
  }
  trim(r);
  return o.finish(r);
}

}  // namespace

extern "C" {

// Builds a number of value zero directly on the caller's words: the capacity and two zeroed header
// words, followed by the digits. Such storage must never reach bn_free unless it came from malloc,
// which also means it must be large enough before it is used as a holder.
bignum* bn_init(uint32_t* words, uint32_t cap) {
  words[0] = cap;
  words[1] = 0;
  words[2] = 0;
  return reinterpret_cast<bignum*>(words);
}

// Returns a zero number with room for n digits. A number in the holder that is large enough is
// reused, and its old digits are not cleared, so callers must write each digit they count in len.
// Otherwise a new block replaces it and the old one is freed.
bignum* bn_new(bignum** holder, int n) {
  if (n < 0) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  if (holder && *holder && (*holder)->cap >= uint32_t(n)) {
    (*holder)->sign = 0;
    (*holder)->len = 0;
    return *holder;
  }
  bignum* b = static_cast<bignum*>(std::malloc(VULT_BN_BYTES(n)));
  // The old number is freed only after the allocation has succeeded, so on failure the holder
  // keeps what it had.
  if (!b) {
    VULT_errno = VULT_E_NOMEM;
    return nullptr;
  }
  b->cap = uint32_t(n);
  b->sign = 0;
  b->len = 0;
  if (holder) {
    bn_free(*holder);
    *holder = b;
  }
  return b;
}

// Copies the capacity as well as the value, so the clone has the same room to grow. The caller
// owns it.
bignum* bn_clone(const bignum* n) {
  if (!n) return nullptr;
  bignum* b = bn_new(nullptr, int(n->cap));
  if (!b) return nullptr;
  b->sign = n->sign;
  b->len = n->len;
  if (n->len) std::memcpy(b->d, n->d, n->len * sizeof(uint32_t));
  return b;
}

void bn_free(bignum* n) {
  if (!n) return;
  // Wipes the full capacity rather than len digits, because digits above len may still hold parts
  // of earlier values.
  vult_wipe(static_cast<void*>(n), VULT_BN_BYTES(n->cap));
  std::free(n);
}

// Only the sign of the result means anything: numbers of 5 and 2 digits give 3, not 1. For two
// negative numbers the magnitude order is reversed.
int bn_compare(const bignum* a, const bignum* b) {
  uint32_t as = a->len ? a->sign : 0, bs = b->len ? b->sign : 0;
  if (as != bs) return as ? -1 : 1;
  int r;
  if (a->len != b->len)
    r = int(a->len) - int(b->len);
  else
    r = cmp_mag(a->d, a->len, b->d, b->len);
  return as ? -r : r;
}

bignum* bn_add(const bignum* a, const bignum* b, bignum** holder) {
  return add_signed(a, b, false, holder);
}

bignum* bn_subtract(const bignum* a, const bignum* b, bignum** holder) {
  return add_signed(a, b, true, holder);
}

bignum* bn_multiply(const bignum* a, const bignum* b, bignum** holder) {
  Out o(holder, a, b);
  // A product never has more than the sum of the operands' digit counts; it may have one fewer,
  // which trim takes off.
  bignum* r = o.begin(a->len + b->len);
  if (!r) return nullptr;
  if (!a->len || !b->len) {
    r->len = 0;
    return o.finish(r);
  }
  // Passing the same pointer twice selects the cheaper squaring; equal values in two separate
  // numbers go through the general multiplication.
  if (a == b)
    sqr_mag(r->d, a->d, a->len);
  else
    mul_mag(r->d, a->d, a->len, b->d, b->len);
  r->len = a->len + b->len;
  r->sign = a->sign ^ b->sign;
  trim(r);
  return o.finish(r);
}

bignum* bn_karatsubaSquaring(const bignum*, bignum**) { return nullptr; }

// Truncates toward zero, and the remainder takes the sign of a: -7 by 2 gives -3 and -1. Either
// result may be left out by a null holder, but not both, and the two holders must differ. Returns
// the remainder when one was asked for, else the quotient.
bignum* bn_divide(const bignum* a, const bignum* b, bignum** q, bignum** r) {
  if ((!q && !r) || (q && q == r)) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  if (is_zero(b)) {
    VULT_errno = VULT_E_DIVZERO;
    return nullptr;
  }
  const uint32_t qsign = a->sign ^ b->sign;
  const int c = cmp_mag(a->d, a->len, b->d, b->len);
  // Both results may land on operands. Neither is stored until the division is done, so q may be
  // a's holder while r is b's.
  Out oq(q, a, b), orr(r, a, b);
  bignum* qq = nullptr;
  bignum* rr = nullptr;
  // |a| is below |b|: the quotient is the zero that begin delivers, and the remainder is a itself.
  if (c < 0) {
    if (q && !(qq = oq.begin(1))) return nullptr;
    if (r) {
      if (!(rr = orr.begin(a->len))) return nullptr;
      std::memcpy(rr->d, a->d, a->len * sizeof(uint32_t));
      rr->len = a->len;
      rr->sign = a->sign;
    }
  } else if (c == 0) {
    if (q) {
      if (!(qq = oq.begin(1))) return nullptr;
      qq->d[0] = 1;
      qq->len = 1;
      qq->sign = qsign;
    }
    if (r && !(rr = orr.begin(0))) return nullptr;
  } else if (b->len == 1) {
    // div_long needs a divisor of at least two digits, so a single-digit one is handled
    // separately.
    if (q && !(qq = oq.begin(a->len))) return nullptr;
    if (r && !(rr = orr.begin(1))) return nullptr;
    uint32_t rem = div_word(qq ? qq->d : nullptr, a->d, a->len, b->d[0]);
    if (qq) {
      qq->len = a->len;
      qq->sign = qsign;
      trim(qq);
    }
    if (rr) {
      rr->d[0] = rem;
      rr->len = rem ? 1 : 0;
      rr->sign = a->sign;
      trim(rr);
    }
  } else {
    const uint32_t n = b->len, m = a->len - n;
    if (q && !(qq = oq.begin(m + 1))) return nullptr;
    if (r && !(rr = orr.begin(n))) return nullptr;
    // The division shifts both operands, so it works on scratch copies and leaves a and b
    // unchanged; the copy of a needs one digit more.
    Scratch<uint32_t, 2 * kStackDigits> un(a->len + 1);
    Scratch<uint32_t, kStackDigits> vn(n);
    if (!un.ok() || !vn.ok()) {
      VULT_errno = VULT_E_NOMEM;
      return nullptr;
    }
    div_long(qq ? qq->d : nullptr, rr ? rr->d : nullptr, a->d, a->len, b->d, n, un.get(), vn.get());
    if (qq) {
      qq->len = m + 1;
      qq->sign = qsign;
      // The top quotient digit is often zero, as m + 1 is only the upper bound.
      trim(qq);
    }
    if (rr) {
      rr->len = n;
      rr->sign = a->sign;
      trim(rr);
    }
  }
  if (qq) {
    trim(qq);
    qq = oq.finish(qq);
  }
  if (rr) {
    trim(rr);
    rr = orr.finish(rr);
  }
  return r ? rr : qq;
}

bignum* bn_shiftLeft(const bignum* n, unsigned k, bignum** holder) {
  if (!n->len) return set_word(holder, 0);
  const uint32_t words = k / 32, bits = k % 32;
  Out o(holder, n);
  // One digit more than the whole-word shift needs, for the bits pushed out of the top.
  bignum* r = o.begin(n->len + words + 1);
  if (!r) return nullptr;
  uint32_t* d = r->d;
  std::memset(d, 0, words * sizeof(uint32_t));
  uint32_t carry = 0;
  for (uint32_t i = 0; i < n->len; ++i) {
    uint32_t v = n->d[i];
    // 0x80000001 shifted by 33 has words = 1 and bits = 1: d becomes {0, 2} and the carry 1 goes
    // on top. The test for bits avoids a shift by 32.
    d[words + i] = bits ? (v << bits) | carry : v;
    carry = bits ? v >> (32 - bits) : 0;
  }
  d[words + n->len] = carry;
  r->len = n->len + words + 1;
  r->sign = n->sign;
  trim(r);
  return o.finish(r);
}

// Shifts the magnitude and keeps the sign, so negative values round toward zero: -5 shifted by 1
// is -2. Shifting out all digits gives 0.
bignum* bn_shiftRight(const bignum* n, unsigned k, bignum** holder) {
  const uint32_t words = k / 32, bits = k % 32;
  if (words >= n->len) return set_word(holder, 0);
  Out o(holder, n);
  const uint32_t len = n->len - words;
  bignum* r = o.begin(len);
  if (!r) return nullptr;
  for (uint32_t i = 0; i < len; ++i) {
    uint32_t lo = n->d[words + i];
    uint32_t hi = words + i + 1 < n->len ? n->d[words + i + 1] : 0;
    r->d[i] = bits ? (lo >> bits) | (hi << (32 - bits)) : lo;
  }
  r->len = len;
  r->sign = n->sign;
  trim(r);
  return o.finish(r);
}

// With a modulus it returns base^exponent reduced, through Montgomery form or through
// power_by_division; without one it computes the full power within a size limit. Negative
// exponents are refused in both cases.
bignum* bn_power(const bignum* base, const bignum* exponent, const bignum* modulus,
                 bignum** holder) {
  if (exponent->len && exponent->sign) {
    VULT_errno = VULT_E_NEGEXP;
    return nullptr;
  }
  if (modulus) {
    if (is_zero(modulus)) {
      VULT_errno = VULT_E_DIVZERO;
      return nullptr;
    }
    const uint32_t ml = modulus->len;
    const bool trivial = !exponent->len || !base->len ||
                         (base->len == 1 && base->d[0] == 1 && !base->sign) ||
                         (exponent->len == 1 && exponent->d[0] == 1);
    // Montgomery reduction needs an odd modulus, because its low digit must be invertible modulo
    // 2^32. Exponents 0 and 1 and bases 0 and 1 take the division route too, as converting to that
    // form would not pay.
    if (trivial || !(modulus->d[0] & 1))
      return ambrel::power_by_division(base, exponent, modulus, holder);
    // Odd modulus: Montgomery form. The base is reduced first (non-negative).
    LocalBn<kStackDigits> x(ml + 1);
    if (!x.ok()) return nullptr;
    // Only a base that is negative or not below the modulus in magnitude needs the division.
    if (cmp_mag(base->d, base->len, modulus->d, ml) >= 0 || base->sign) {
      if (!bn_divide(base, modulus, nullptr, x.holder())) return nullptr;
      if (x.get()->sign && x.get()->len) {
        // A negative remainder: add |m|.
        bignum* xx = x.get();
        // Writes over its second operand, which works because sub_mag reads digit i of both before
        // it stores digit i.
        xx->len = sub_mag(xx->d, modulus->d, ml, xx->d, xx->len);
        xx->sign = 0;
      }
    } else {
      set_copy(base, x.holder());
    }
    Out o(holder, base, exponent, modulus);
    bignum* r = o.begin(ml);
    if (!r) return nullptr;
    // A base that is a multiple of the modulus gives 0; the exponent cannot be zero here, since
    // that case has already left.
    if (!x.get()->len) {
      r->len = 0;
      return o.finish(r);
    }
    if (!ambrel::mont_power(x.get()->d, x.get()->len, exponent->d, exponent->len, modulus->d, ml,
                            r->d)) {
      VULT_errno = VULT_E_NOMEM;
      return nullptr;
    }
    r->len = ml;
    trim(r);
    return o.finish(r);
  }

  // No modulus: the result's size follows from the base's bit length times the exponent.
  if (!exponent->len) return set_word(holder, 1);
  if (!base->len) return set_word(holder, 0);
  const uint32_t e0 = exponent->d[0];
  if (base->len == 1 && base->d[0] == 1) {
    // (+-1)^e needs no room at all.
    const bool neg = base->sign && (e0 & 1);
    // neg is worked out before this call because holder may contain base, which set_word
    // overwrites.
    bignum* r = set_word(holder, 1);
    if (r) r->sign = neg;
    return r;
  }
  const uint64_t bbits = uint64_t(bn_bitLength(base));
  // The product fits in 64 bits even for the largest operands, so the limit test itself cannot
  // wrap.
  if (exponent->len > 1 || bbits * e0 > (1u << 29) - 1) {
    VULT_errno = VULT_E_TOOLARGE;
    return nullptr;
  }
  const bool neg = base->sign && (e0 & 1);
  // The bit length of a power is at most bbits * e0: for 10^3 that is 4 * 3 = 12 bits, so cap is
  // 2.
  const uint32_t cap = uint32_t((bbits * e0 + 31) / 32 + 1);
  bignum* acc = bn_new(nullptr, int(cap));
  bignum* tmp = bn_new(nullptr, int(cap));
  bignum* sq = bn_new(nullptr, int(cap));
  bignum* res = nullptr;
  if (acc && tmp && sq) {
    set_word(&acc, 1);
    set_copy(base, &sq);
    sq->sign = 0;
    bool ok = true;
    // Takes the exponent's bits from the lowest up: for e = 5, acc becomes x, sq goes through x^2
    // to x^4, and acc ends as x^5. Each product goes to tmp and is swapped in, so no operand is
    // overwritten while it is read.
    for (uint32_t k = e0; ok;) {
      if (k & 1) {
        ok = bn_multiply(acc, sq, &tmp) != nullptr;
        std::swap(acc, tmp);
      }
      k >>= 1;
      // Leaves before a last squaring that nobody would use and that could outgrow the result.
      if (!k) break;
      ok = ok && bn_multiply(sq, sq, &tmp) != nullptr;
      std::swap(sq, tmp);
    }
    if (ok) {
      acc->sign = neg && acc->len;
      if (holder) {
        res = set_copy(acc, holder);
      } else {
        res = acc;
        // Without a holder the caller receives acc itself; clearing the pointer keeps the clean-up
        // below from freeing it.
        acc = nullptr;
      }
    }
  }
  bn_free(acc);
  bn_free(tmp);
  bn_free(sq);
  return res;
}

bignum* bn_gcd(const bignum* a, const bignum* b, bignum** holder) {
  const uint32_t cap = (a->len > b->len ? a->len : b->len) + 1;
  bignum* x = bn_new(nullptr, int(cap));
  bignum* y = bn_new(nullptr, int(cap));
  bignum* t = bn_new(nullptr, int(cap));
  bignum* res = nullptr;
  if (x && y && t) {
    set_copy(a, &x);
    set_copy(b, &y);
    // The signs are dropped first, so the result is never negative.
    x->sign = y->sign = 0;
    while (y->len) {
      // Euclid's step: (x, y) becomes (y, x mod y), with the swaps moving pointers instead of
      // digits. 12 and 18 go through (18, 12) and (12, 6) to (6, 0), which gives 6.
      bn_divide(x, y, nullptr, &t);
      std::swap(x, y);
      std::swap(y, t);
    }
    Out o(holder, a, b);
    bignum* r = o.begin(x->len);
    if (r) {
      std::memcpy(r->d, x->d, x->len * sizeof(uint32_t));
      r->len = x->len;
      res = o.finish(r);
    }
  }
  bn_free(x);
  bn_free(y);
  bn_free(t);
  return res;
}

// Returns 0 on success and -1 on failure; a null x, y or g is simply not delivered.
int bn_extendedEuclid(const bignum* a, const bignum* b, bignum** x, bignum** y, bignum** g) {
  // The remainder sequence r0 = a, r1 = b with the coefficient of a carried along
  // (x0 = 1, x1 = 0); the last non-zero remainder is g and its coefficient x.
  const uint32_t cap = (a->len > b->len ? a->len : b->len) + 2;
  bignum *r0 = bn_new(nullptr, int(cap)), *r1 = bn_new(nullptr, int(cap));
  bignum *x0 = bn_new(nullptr, int(cap)), *x1 = bn_new(nullptr, int(cap));
  bignum *qt = bn_new(nullptr, int(cap)), *rt = bn_new(nullptr, int(cap));
  bignum *pt = bn_new(nullptr, int(2 * cap)), *xt = bn_new(nullptr, int(2 * cap));
  int rc = -1;
  if (r0 && r1 && x0 && x1 && qt && rt && pt && xt) {
    set_copy(a, &r0);
    set_copy(b, &r1);
    set_word(&x0, 1);
    set_word(&x1, 0);
    bool fail = false;
    // For a = 3 and b = 7 the remainders run 3, 7, 3, 1, 0 and the coefficients 1, 0, 1, -2, 7.
    // When r1 reaches 0, r0 is g = 1 and x0 is -2.
    while (r1->len && !fail) {
      if (!bn_divide(r0, r1, &qt, &rt)) {
        fail = true;
        break;
      }
      std::swap(r0, r1);
      std::swap(r1, rt);
      // x0, x1 = x1, x0 - q * x1
      if (!bn_multiply(qt, x1, &pt) || !bn_subtract(x0, pt, &xt)) {
        fail = true;
        break;
      }
      std::swap(x0, x1);
      std::swap(x1, xt);
    }
    if (!fail) {
      rc = 0;
      if (g && !set_copy(r0, g)) rc = -1;
      if (y) {
        // y = g - a * x
        if (!bn_multiply(a, x0, &pt) || !bn_subtract(r0, pt, &xt) || !set_copy(xt, y)) rc = -1;
      }
      if (x && !set_copy(x0, x)) rc = -1;
    }
  }
  for (bignum* p : {r0, r1, x0, x1, qt, rt, pt, xt}) bn_free(p);
  return rc;
}

// Finds x with a * x = 1 modulo |m|, in the range 0..|m| - 1. Without a holder the result is a new
// number owned by the caller. When a and m share a factor it returns null with VULT_E_NOINVERSE.
bignum* bn_modInverse(const bignum* a, const bignum* m, bignum** holder) {
  if (is_zero(m)) {
    VULT_errno = VULT_E_DIVZERO;
    return nullptr;
  }
  const uint32_t cap = (a->len > m->len ? a->len : m->len) + 2;
  bignum* mm = bn_new(nullptr, int(cap));
  bignum* aa = bn_new(nullptr, int(cap));
  bignum* x = nullptr;
  bignum* g = nullptr;
  bignum* res = nullptr;
  if (mm && aa) {
    set_copy(m, &mm);
    mm->sign = 0;
    // Reduce a into 0..m-1 first, so that a negative a works too.
    bn_divide(a, mm, nullptr, &aa);
    if (aa->sign && aa->len) bn_add(aa, mm, &aa);
    if (bn_extendedEuclid(aa, mm, &x, nullptr, &g) == 0) {
      // The inverse exists only when the greatest common divisor is 1.
      if (!(g->len == 1 && g->d[0] == 1)) {
        VULT_errno = VULT_E_NOINVERSE;
      } else {
        // The coefficient may be negative: for 3 modulo 7 it is -2, and adding the modulus gives
        // 5, where 3 * 5 = 15 = 2 * 7 + 1.
        if (x->sign && x->len) bn_add(x, mm, &x);
        res = holder ? set_copy(x, holder) : bn_clone(x);
      }
    } else {
      VULT_errno = VULT_E_NOMEM;
    }
  }
  bn_free(mm);
  bn_free(aa);
  bn_free(x);
  bn_free(g);
  return res;
}

// Reads big-endian bytes. flag 0 means two's complement, a negative flag the magnitude of a
// negative number, and a positive one a plain magnitude. No bytes at all give zero.
bignum* bn_fromData(int flag, const unsigned char* data, int len, bignum** holder) {
  if (len < 0 || (len && !data)) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  const uint32_t cap = (8u * uint32_t(len) + 31) / 32;
  bignum* r = bn_new(holder, int(cap));
  if (!r) return nullptr;
  const bool negative_twos = flag == 0 && len > 0 && (data[0] & 0x80);
  // The digits of a fresh or reused number are undefined, and the loop below only ORs bytes in.
  for (uint32_t i = 0; i < cap; ++i) r->d[i] = 0;
  for (int i = 0; i < len; ++i) {
    uint8_t byte = data[len - 1 - i];
    if (negative_twos) byte = uint8_t(~byte);
    r->d[i / 4] |= uint32_t(byte) << (8 * (i % 4));
  }
  r->len = cap;
  if (negative_twos) {
    // Magnitude of a two's complement value: invert (done above) and add one.
    for (uint32_t i = 0; i < cap; ++i) {
      // Moves on only while a digit wraps to zero. The carry cannot leave the number, since the
      // sign bit was set and its inverse is 0. The single byte 0xfe inverts to 1 and ends as 2, so
      // the value is -2.
      if (++r->d[i] != 0) break;
    }
  }
  trim(r);
  if (r->len && (negative_twos || flag < 0)) r->sign = 1;
  return r;
}

// Writes big-endian bytes, padded in front to at least minlen, and returns the count. flag 0
// writes two's complement; any other flag writes the magnitude and drops the sign. buf must hold
// the returned count.
int bn_toData(const bignum* n, unsigned char* buf, int minlen, int flag) {
  const int bits = bn_bitLength(n);
  const bool twos = flag == 0;
  // Two's complement needs one bit more for the sign: 128 has 8 bits and takes the two bytes 00
  // 80, but only 80 as a magnitude.
  int need = twos ? (bits + 8) / 8 : (bits + 7) / 8;
  int total = need > minlen ? need : minlen;
  const bool neg = twos && n->sign && n->len;
  // Big-endian from the last byte backwards; a negative value is written as ~(|n| - 1).
  uint32_t borrow = neg ? 1 : 0;
  for (int i = 0; i < total; ++i) {
    uint32_t w = uint32_t(i / 4) < n->len ? n->d[i / 4] : 0;
    uint8_t byte = uint8_t(w >> (8 * (i % 4)));
    if (neg) {
      // For -2 the magnitude byte 2 becomes 1 and then 0xfe. Once the borrow is used up, padding
      // bytes of 0 turn into 0xff, which extends the sign.
      int v = int(byte) - int(borrow);
      borrow = v < 0;
      byte = uint8_t(~uint8_t(v));
    }
    buf[total - 1 - i] = byte;
  }
  return total;
}

}  // extern "C"

namespace {
constexpr uint8_t kLogConst[15] = {100, 63, 50, 43, 39, 36, 33, 32, 30, 29, 28, 27, 26, 26, 25};
constexpr char kDigits[] = "0123456789ABCDEF";
}  // namespace

extern "C" {

// The size includes a minus sign where there is one and the closing zero byte. A radix outside
// 2..16 gives 0.
int bn_toStringSize(const bignum* n, unsigned radix) {
  if (radix < 2 || radix > 16) return 0;
  return bn_bitLength(n) * 100 / kLogConst[radix - 2] + 2 + (n->sign && n->len ? 1 : 0);
}

// Writes into buf, which should have bn_toStringSize bytes, or into malloc memory that the caller
// must free when buf is null.
char* bn_toString(const bignum* n, unsigned radix, char* buf) {
  if (radix < 2 || radix > 16) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  char* out = buf;
  if (!out) {
    out = static_cast<char*>(std::malloc(size_t(bn_toStringSize(n, radix))));
    if (!out) {
      VULT_errno = VULT_E_NOMEM;
      return nullptr;
    }
  }
  if (!n->len) {
    out[0] = '0';
    out[1] = 0;
    return out;
  }
  Scratch<uint32_t, kStackDigits> work(n->len);
  if (!work.ok()) {
    if (!buf) std::free(out);
    VULT_errno = VULT_E_NOMEM;
    return nullptr;
  }
  uint32_t* w = work.get();
  std::memcpy(w, n->d, n->len * sizeof(uint32_t));
  uint32_t wl = n->len;
  // Peel off as many digits per division as fit a word.
  uint32_t chunk = radix, per = 1;
  // Finds the largest power of the radix that fits 32 bits: 10^9 with 9 digits for radix 10, and
  // 16^7 with 7 digits for radix 16, as 16^8 is just too large.
  while (uint64_t(chunk) * radix <= 0xffffffffu) {
    chunk *= radix;
    ++per;
  }
  size_t pos = 0;
  while (wl) {
    uint32_t rem = div_word(w, w, wl, chunk);
    wl = trimmed_len(w, wl);
    for (uint32_t k = 0; k < per; ++k) {
      // Zeros inside a chunk count as long as higher digits remain. 1000000005 first gives rem =
      // 5, written as 5 and eight zeros; then rem = 1 with nothing left above it, so a single 1
      // ends the loop.
      if (!wl && !rem) break;
      out[pos++] = kDigits[rem % radix];
      rem /= radix;
    }
  }
  if (n->sign) out[pos++] = '-';
  // The digits were produced lowest first, with the sign last, so the text is reversed as a whole.
  for (size_t i = 0; i < pos / 2; ++i) std::swap(out[i], out[pos - 1 - i]);
  out[pos] = 0;
  return out;
}

bignum* bn_fromString(const char* text, int radix, bignum** holder) {
  if (!text || radix < 2 || radix > 16) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  const char* p = text;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  size_t digits = std::strlen(p);
  if (!digits) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  auto value = [radix](char c) -> int {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : 99;
    return v < radix ? v : -1;
  };
  // The whole text is checked before the holder is touched, so a bad character leaves the holder's
  // number as it was.
  for (const char* c = p; *c; ++c)
    if (value(*c) < 0) {
      VULT_errno = VULT_E_BADARG;
      return nullptr;
    }
  while (*p == '0') ++p;
  digits = std::strlen(p);
  if (!digits) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  // The radix table underestimates a few radixes (6, 7, 9, 11, 12); never give less room than
  // ceil(log2(radix)) bits per digit.
  int bits_per = 1;
  while ((1 << bits_per) < radix) ++bits_per;
  size_t cap = digits * 100 / kLogConst[radix - 2] / 32 + 1;
  // Ten digits in radix 16 need 40 bits, which gives (40 + 31) / 32 + 1 = 3 words. The loop below
  // does not check the capacity and depends on this bound.
  size_t safe = (digits * size_t(bits_per) + 31) / 32 + 1;
  if (safe > cap) cap = safe;
  bignum* r = bn_new(holder, int(cap));
  if (!r) return nullptr;
  r->len = 0;
  for (const char* c = p; *c; ++c) {
    // r = r * radix + digit
    uint64_t carry = uint64_t(value(*c));
    // "1F" in radix 16 first leaves 1, then 1 * 16 + 15 = 31. A carry left after the top digit
    // becomes a new digit.
    for (uint32_t i = 0; i < r->len; ++i) {
      carry += uint64_t(r->d[i]) * uint32_t(radix);
      r->d[i] = uint32_t(carry);
      carry >>= 32;
    }
    if (carry) r->d[r->len++] = uint32_t(carry);
  }
  r->sign = neg && r->len;
  return r;
}

// Stores value in the existing number, without allocating. flag 0 takes it as signed; otherwise
// its bits are read as unsigned and a negative flag makes the result negative. So -1 with flag 1
// gives 4294967295. A number with no capacity stays zero.
bignum* bn_fromLong(bignum* n, int value, int flag) {
  if (!n) return nullptr;
  n->sign = 0;
  n->len = 0;
  if (!n->cap) return n;
  uint32_t mag;
  bool neg = false;
  if (flag != 0) {
    mag = uint32_t(value);
    neg = flag < 0;
  } else {
    neg = value < 0;
    // Negating in unsigned arithmetic also covers the smallest int, whose negation does not fit an
    // int.
    mag = neg ? uint32_t(0) - uint32_t(value) : uint32_t(value);
  }
  n->d[0] = mag;
  n->len = mag ? 1 : 0;
  n->sign = neg && mag;
  return n;
}

// Uses only the lowest digit, so a value beyond 32 bits is cut to its low part.
int bn_toLong(const bignum* n) {
  if (!n->len) return 0;
  uint32_t v = n->d[0];
  return n->sign ? int(uint32_t(0) - v) : int(v);
}

// Depends on a trimmed number, as __builtin_clz is undefined for a zero top digit. The digits {0,
// 1} give 32 + 1 = 33, and zero gives 0.
int bn_bitLength(const bignum* n) {
  if (!n->len) return 0;
  return int(32 * (n->len - 1) + (32 - __builtin_clz(n->d[n->len - 1])));
}

// Returns the number of trailing zero bits, or -1 for zero, which has no set bit.
int bn_lowestSetBit(const bignum* n) {
  for (uint32_t i = 0; i < n->len; ++i)
    if (n->d[i]) return int(32 * i + __builtin_ctz(n->d[i]));
  return -1;
}

// Looks at the magnitude only; bits past the top digit read as 0.
int bn_checkBit(const bignum* n, unsigned i) {
  if (i / 32 >= n->len) return 0;
  return (n->d[i / 32] >> (i % 32)) & 1;
}

// May free n and return a larger block, so the caller must go on with the returned pointer. If
// that allocation fails it returns null and n is still valid.
bignum* bn_setBit(bignum* n, unsigned i, int value) {
  const uint32_t w = i / 32;
  if (w >= n->len) {
    if (!value) return n;
    if (w >= n->cap) {
      bignum* b = bn_new(nullptr, int(w + 1));
      if (!b) return nullptr;
      b->sign = n->sign;
      std::memcpy(b->d, n->d, n->len * sizeof(uint32_t));
      b->len = n->len;
      bn_free(n);
      n = b;
    }
    // Digits above len hold leftovers, so the gap up to the new top digit has to be cleared.
    for (uint32_t k = n->len; k <= w; ++k) n->d[k] = 0;
    n->len = w + 1;
  }
  if (value)
    n->d[w] |= 1u << (i % 32);
  else
    n->d[w] &= ~(1u << (i % 32));
  // Clearing a bit may empty the top digit, or the whole number.
  trim(n);
  return n;
}

}  // extern "C"

namespace ambrel {

bignum* power_by_division(const bignum* base, const bignum* exponent, const bignum* modulus,
                          bignum** holder) {
  if (exponent->len && exponent->sign) {
    VULT_errno = VULT_E_NEGEXP;
    return nullptr;
  }
  if (is_zero(modulus)) {
    VULT_errno = VULT_E_DIVZERO;
    return nullptr;
  }
  const uint32_t ml = modulus->len;
  // Both factors of mulmod are reduced to ml digits, so a product needs at most 2 * ml.
  const uint32_t wcap = 2 * ml + 1;
  LocalBn<2 * kStackDigits + 1> m(ml), x(wcap), x3(wcap), r(wcap), t(wcap);
  if (!m.ok() || !x.ok() || !x3.ok() || !r.ok() || !t.ok()) return nullptr;
  // Works on a positive copy, so the sign of the modulus does not affect the result.
  set_copy(modulus, m.holder());
  m.get()->sign = 0;
  // x = base mod m, made non-negative.
  if (!bn_divide(base, m.get(), nullptr, x.holder())) return nullptr;
  if (x.get()->sign && x.get()->len) {
    bignum* xx = x.get();
    xx->len = sub_mag(xx->d, m.get()->d, ml, xx->d, xx->len);
    xx->sign = 0;
  }
  Out o(holder, base, exponent, modulus);
  if (!exponent->len) {
    // x^0 = 1, reduced (0 for a modulus of 1).
    bignum* res = o.begin(1);
    if (!res) return nullptr;
    res->d[0] = 1;
    res->len = (ml == 1 && m.get()->d[0] == 1) ? 0 : 1;
    return o.finish(res);
  }
  const int ebits = bn_bitLength(exponent);
  const bool use3 = ebits > 40;
  // Leaves a * b mod m in r, using t for the full product. Callers must fetch r before the next
  // call.
  auto mulmod = [&](const bignum* a, const bignum* b) -> bool {
    return bn_multiply(a, b, t.holder()) && bn_divide(t.get(), m.get(), nullptr, r.holder());
  };
  // x^3 costs two extra reductions up front, which only a longer exponent wins back.
  if (use3) {
    if (!mulmod(x.get(), x.get())) return nullptr;
    if (!bn_multiply(r.get(), x.get(), t.holder()) ||
        !bn_divide(t.get(), m.get(), nullptr, x3.holder()))
      return nullptr;
  }
  // r = 1, then the exponent's bits from the top; a pair of set bits takes one extra square
  // and a multiplication by x^3.
  set_word(r.holder(), 1);
  LocalBn<2 * kStackDigits + 1> acc(wcap);
  if (!acc.ok()) return nullptr;
  set_word(acc.holder(), 1);
  // For the bits 1101 with use3 set: the leading pair gives 1^4 * x^3 = x^3, the 0 squares it to
  // x^6, and the last 1 gives x^12 * x = x^13.
  for (int i = ebits - 1; i >= 0; --i) {
    if (!mulmod(acc.get(), acc.get())) return nullptr;
    // Exchanges pointers rather than digits: acc receives the new value and its old block becomes
    // the target of the next mulmod.
    std::swap(*acc.holder(), *r.holder());
    if (bn_checkBit(exponent, unsigned(i))) {
      if (use3 && i > 0 && bn_checkBit(exponent, unsigned(i - 1))) {
        if (!mulmod(acc.get(), acc.get())) return nullptr;
        std::swap(*acc.holder(), *r.holder());
        if (!mulmod(acc.get(), x3.get())) return nullptr;
        std::swap(*acc.holder(), *r.holder());
        // The lower bit of the pair has been dealt with, so the loop must not visit it again.
        --i;
      } else {
        if (!mulmod(acc.get(), x.get())) return nullptr;
        std::swap(*acc.holder(), *r.holder());
      }
    }
  }
  // acc is below the modulus, so ml digits are enough. The holder is written only now, when base,
  // exponent and modulus are no longer needed.
  bignum* res = o.begin(ml);
  if (!res) return nullptr;
  const bignum* a = acc.get();
  std::memcpy(res->d, a->d, a->len * sizeof(uint32_t));
  res->len = a->len;
  trim(res);
  return o.finish(res);
}

}  // namespace ambrel
