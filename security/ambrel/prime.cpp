// Random numbers below a bound, primality tests and the prime search with a small-prime sieve.
#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "security/ambrel/bn_internal.h"

namespace {

using ambrel::LocalBn;

constexpr int kSmallPrimeCount = 1025;
constexpr uint32_t kSmallPrimeMax = 8171;

// The 1025 odd primes from 3 to 8171, ascending.
constexpr std::array<uint16_t, kSmallPrimeCount> make_small_primes() {
  std::array<uint16_t, kSmallPrimeCount> out{};
  int k = 0;
  // Trial division by odd numbers up to the square root; it runs at compile time for the table
  // below. For c = 3 the inner loop does not run, as 9 > 3, and 3 is kept.
  for (uint32_t c = 3; c <= kSmallPrimeMax && k < kSmallPrimeCount; c += 2) {
    bool prime = true;
    for (uint32_t d = 3; d * d <= c; d += 2)
      if (c % d == 0) {
        prime = false;
        break;
      }
    if (prime) out[size_t(k++)] = uint16_t(c);
  }
  return out;
}
constexpr std::array<uint16_t, kSmallPrimeCount> kSmallPrimes = make_small_primes();
// Ties the two constants together: with too few primes up to the maximum the last entry would
// still be zero, and with too many it would be a smaller prime.
static_assert(kSmallPrimes[0] == 3 && kSmallPrimes[kSmallPrimeCount - 1] == kSmallPrimeMax,
              "1025 odd primes end at 8171");

uint32_t random_word(VULT_randFn rnd) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) w = (w << 8) | (uint32_t(rnd()) & 0xff);
  return w;
}

bool is_one(const bignum* n) { return n->len == 1 && n->d[0] == 1 && !n->sign; }

// Compares the magnitude only; a caller that cares about the sign checks it separately.
bool equal_word(const bignum* n, uint32_t v) {
  return v ? (n->len == 1 && n->d[0] == v) : n->len == 0;
}

// Copies a into r (capacity permitting) keeping r's block.
void copy_into(bignum* r, const bignum* a) {
  r->sign = a->sign;
  r->len = a->len;
  if (a->len) std::memcpy(r->d, a->d, a->len * sizeof(uint32_t));
}

// n += v in place (n non-negative, room for a carry word).
void add_word_in_place(bignum* n, uint32_t v) {
  // c is first the addend and then the carry, and the loop stops once it is zero. Adding 2 to the
  // single word 0xffffffff leaves 1 there and appends a carry word of 1.
  uint64_t c = v;
  for (uint32_t i = 0; c && i < n->len; ++i) {
    c += n->d[i];
    n->d[i] = uint32_t(c);
    c >>= 32;
  }
  if (c) n->d[n->len++] = uint32_t(c);
}

uint32_t mod_word(const bignum* n, uint32_t p) {
  uint64_t r = 0;
  // The remainder stays below p, so shifting it up by 32 bits and adding a word fits in 64 bits.
  for (uint32_t i = n->len; i-- > 0;) r = ((r << 32) | n->d[i]) % p;
  return uint32_t(r);
}

// Miller-Rabin on an odd n > 3.
int miller_rabin(const bignum* n, int certainty, VULT_randFn rnd) {
  const uint32_t cap = n->len + 1;
  LocalBn<ambrel::kStackDigits> nm1(cap), d(cap), a(cap), y(cap);
  LocalBn<2 * ambrel::kStackDigits + 2> t(2 * cap);
  if (!nm1.ok() || !d.ok() || !a.ok() || !y.ok() || !t.ok()) return 0;
  copy_into(nm1.get(), n);
  nm1.get()->d[0] -= 1;  // n is odd: no borrow
  const int s = bn_lowestSetBit(nm1.get());
  bn_shiftRight(nm1.get(), unsigned(s), d.holder());
  // A composite passes a round with a random base with probability at most 1/4, so each round
  // counts for two units of certainty: 12 gives 6 rounds, 80 gives 40, and anything below 2 gives
  // one.
  const int rounds = certainty < 2 ? 1 : (certainty + 1) / 2;
  for (int round = 0; round < rounds; ++round) {
    do {
      if (!bn_random(nm1.get(), rnd, a.holder())) return 0;
    } while (a.get()->len == 0 || is_one(a.get()));
    if (!bn_power(a.get(), d.get(), n, y.holder())) return 0;
    if (is_one(y.get())) continue;
    bool passed = false;
    // Looks for n - 1 among y and its next s - 1 squares. For n = 13, d = 3 and s = 2: base 2
    // gives 8, whose square 64 is 12 mod 13, so the round passes. Reaching 1 first proves n
    // composite, and further squares would stay 1.
    for (int step = 0;;) {
      if (bn_compare(y.get(), nm1.get()) == 0) {
        passed = true;
        break;
      }
      if (++step >= s) break;
      if (!bn_multiply(y.get(), y.get(), t.holder()) || !bn_divide(t.get(), n, nullptr, y.holder()))
        return 0;
      if (is_one(y.get())) break;
    }
    if (!passed) return 0;
  }
  return 1;
}

// The selected test on a candidate above the small primes.
int test_candidate(const bignum* c, int test, VULT_randFn rnd) {
  // The sign of test selects the method: positive is the base of a Fermat test, zero or negative
  // is Miller-Rabin with certainty -test.
  if (test > 0) return bn_isPseudoPrime(c, unsigned(test)) == 1;
  return miller_rabin(c, -test, rnd);
}

}  // namespace

extern "C" {

// The result's magnitude is strictly below the bound's, and it takes the bound's sign unless it is
// zero. The low words are drawn first because they decide which top words are allowed.
bignum* bn_random(const bignum* bound, VULT_randFn rnd, bignum** holder) {
  if (!bound->len) {
    VULT_errno = VULT_E_EMPTY;
    return nullptr;
  }
  if (!rnd) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  const uint32_t L = bound->len;
  // The holder may be the bound's own: draw into a fresh block then.
  const bool alias = holder && *holder == bound;
  bignum* r = alias ? bn_new(nullptr, int(L)) : bn_new(holder, int(L));
  if (!r) return nullptr;
  for (uint32_t i = 0; i + 1 < L; ++i) r->d[i] = random_word(rnd);
  // Whether the lower words already lie below the bound's: then the top word may equal the
  // bound's top word.
  bool below = false;
  for (uint32_t i = L - 1; i-- > 0;) {
    if (r->d[i] != bound->d[i]) {
      below = r->d[i] < bound->d[i];
      break;
    }
  }
  const uint32_t top = bound->d[L - 1];
  uint32_t w = random_word(rnd);
  // With bound words 5 (top) and 10, a low word of 7 allows a top word from 0 to 5, while 12, or
  // 10 itself, allows only 0 to 4. A top word of 0xffffffff needs no reduction, and top + 1 would
  // wrap to zero there.
  if (below) {
    if (top != 0xffffffffu) w %= top + 1;
  } else {
    w %= top;
  }
  r->d[L - 1] = w;
  r->len = L;
  while (r->len && r->d[r->len - 1] == 0) --r->len;
  r->sign = r->len ? bound->sign : 0;
  if (alias) return ambrel::store_result(holder, r);
  return r;
}

// Fermat test: accepts n when a^(n-1) mod n is 1. Some composites pass, such as 341 = 11 * 31 to
// base 2. Unlike miller_rabin it accepts an even n, so its subtraction of 1 has to carry a borrow.
int bn_isPseudoPrime(const bignum* n, unsigned a) {
  if (a < 2 || n->sign || n->len == 0 || is_one(n)) {
    VULT_errno = VULT_E_BADARG;
    return 0;
  }
  const uint32_t cap = n->len + 1;
  LocalBn<ambrel::kStackDigits> nm1(cap), base(cap), y(cap);
  if (!nm1.ok() || !base.ok() || !y.ok()) return 0;
  copy_into(nm1.get(), n);
  // n - 1
  for (uint32_t i = 0; i < nm1.get()->len; ++i)
    if (nm1.get()->d[i]-- != 0) break;
  while (nm1.get()->len && nm1.get()->d[nm1.get()->len - 1] == 0) --nm1.get()->len;
  bn_fromLong(base.get(), int(a), 1);
  if (!bn_power(base.get(), nm1.get(), n, y.holder())) return 0;
  return is_one(y.get()) ? 1 : 0;
}

int bn_isProbablePrime(const bignum* n, int certainty, VULT_randFn rnd) {
  // These two are settled first because 2 would fail the odd check and 3 is too small for
  // miller_rabin. The random function is required only once the easy answers are exhausted.
  if (equal_word(n, 2) || equal_word(n, 3)) return n->sign ? 0 : 1;
  if (n->sign || n->len == 0 || is_one(n) || !(n->d[0] & 1)) return 0;
  if (!rnd) {
    VULT_errno = VULT_E_BADARG;
    return 0;
  }
  return miller_rabin(n, certainty, rnd);
}

// Walks upward over odd candidates from start, sieving before the costly test. With safe set the
// candidate is q and the result 2q + 1, so start and limit apply to 2q + 1. Null reports an error,
// while a search that reaches the limit returns a number of length zero.
bignum* bn_findPrime(const bignum* start, const bignum* limit, int test, int safe, VULT_randFn rnd,
                     bignum** holder) {
  if (limit && (limit->sign || limit->len == 0 || is_one(limit))) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  if (test <= 0 && !rnd) {
    VULT_errno = VULT_E_BADARG;
    return nullptr;
  }
  // A small start: straight from the table, without limit or test.
  if (start->sign || start->len == 0 || (start->len == 1 && start->d[0] <= kSmallPrimeMax)) {
    uint32_t v = start->sign ? 0 : start->len ? start->d[0] : 0;
    uint32_t p = 2;
    if (v >= 3)
      for (uint16_t sp : kSmallPrimes)
        if (sp >= v) {
          p = sp;
          break;
        }
    const bool alias = holder && *holder && (*holder == start || *holder == limit);
    bignum* r = alias ? bn_new(nullptr, 1) : bn_new(holder, 1);
    if (!r) return nullptr;
    r->d[0] = p;
    r->len = 1;
    if (alias) return ambrel::store_result(holder, r);
    return r;
  }
  if (limit && bn_compare(start, limit) >= 0) {
    VULT_errno = VULT_E_EMPTY;
    return nullptr;
  }
  // Every pass compares its candidate with the limit, so the candidate can pass it only slightly
  // and one spare word is enough.
  const uint32_t cap = limit ? limit->len + 1 : start->len + 2;
  LocalBn<ambrel::kStackDigits> cand(cap), twice(cap + 1);
  if (!cand.ok() || !twice.ok()) return nullptr;
  copy_into(cand.get(), start);
  // For start 10000, q begins at 5001, which 3 divides; the next, 5003, is prime and so is 10007,
  // the result.
  if (safe) bn_shiftRight(cand.get(), 1, cand.holder());
  cand.get()->d[0] |= 1;  // the start is above the small primes, so the copy is not zero

  // Residues of the candidate modulo each small prime, stepped along with it.
  uint16_t rem[kSmallPrimeCount];
  for (int k = 0; k < kSmallPrimeCount; ++k)
    rem[k] = uint16_t(mod_word(cand.get(), kSmallPrimes[size_t(k)]));

  bool found = false;
  for (;;) {
    // The candidate equals a small prime only when it is one word long and small.
    const bool small = cand.get()->len == 1 && cand.get()->d[0] <= 2 * kSmallPrimeMax + 1;
    const uint32_t cv = small ? cand.get()->d[0] : 0;
    bool sieved = false;
    for (int k = 0; k < kSmallPrimeCount && !sieved; ++k) {
      const uint32_t p = kSmallPrimes[size_t(k)];
      // A zero residue means divisible by p, unless the candidate is p itself. That happens in
      // safe mode, where q is about half of start: 5003 is in the table and must not be sieved by
      // itself.
      if (rem[k] == 0 && !(small && cv == p)) sieved = true;
      // Tests 2q + 1 from q's residue alone: q = 5001 leaves 3 modulo 7, and 2 * 3 + 1 = 7 shows
      // that 7 divides 10003.
      if (safe && (2u * rem[k] + 1) % p == 0 && !(small && 2 * cv + 1 == p)) sieved = true;
    }
    if (!sieved) {
      if (!safe) {
        if (limit && bn_compare(cand.get(), limit) >= 0) {
          break;
        }
        if (test_candidate(cand.get(), test, rnd)) {
          found = true;
          break;
        }
      } else {
        bn_shiftLeft(cand.get(), 1, twice.holder());
        twice.get()->d[0] |= 1;
        if (limit && bn_compare(twice.get(), limit) >= 0) {
          break;
        }
        if (test_candidate(cand.get(), test, rnd) && test_candidate(twice.get(), test, rnd)) {
          found = true;
          break;
        }
      }
    } else if (limit) {
      // A sieved candidate beyond the limit ends the search as well.
      const bignum* probe = cand.get();
      if (safe) {
        bn_shiftLeft(cand.get(), 1, twice.holder());
        twice.get()->d[0] |= 1;
        probe = twice.get();
      }
      if (bn_compare(probe, limit) >= 0) {
        break;
      }
    }
    add_word_in_place(cand.get(), 2);
    // The residues must advance by the same 2 as the candidate. One subtraction is enough, since
    // the sum is at most p + 1: for p = 3, residue 2 becomes 4 and then 1.
    for (int k = 0; k < kSmallPrimeCount; ++k) {
      uint32_t v = uint32_t(rem[k]) + 2;
      if (v >= kSmallPrimes[size_t(k)]) v -= kSmallPrimes[size_t(k)];
      rem[k] = uint16_t(v);
    }
  }
  const bool alias = holder && *holder && (*holder == start || *holder == limit);
  const bignum* res = found ? (safe ? twice.get() : cand.get()) : nullptr;
  const uint32_t rlen = res ? res->len : 0;
  bignum* r = alias ? bn_new(nullptr, int(rlen)) : bn_new(holder, int(rlen));
  if (!r) return nullptr;
  if (res) copy_into(r, res);
  if (alias) return ambrel::store_result(holder, r);
  return r;
}

}  // extern "C"
