// Internals shared by the integer and public-key code of the library (and its tests): scratch
// numbers that live in the caller's frame, the Montgomery exponentiation, and the counter of
// long-division corrections.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "security/ambrel/bignum.h"
#include "security/ambrel/wipe.h"

namespace ambrel {

// Stack room for working numbers: enough for 8192-bit operands, heap beyond.
constexpr unsigned kStackDigits = 520;

// A number of a fixed capacity in inline storage when it fits N digits, on the heap beyond
// that; its digits are zeroed when it goes. Pass holder() to routines whose result needs at
// most `cap` digits, so that bn_new reuses the block instead of reallocating.
template <unsigned N>
class LocalBn {
 public:
  explicit LocalBn(unsigned cap) {
    if (cap <= N) {
      p_ = bn_init(inline_, cap);
    } else {
      p_ = bn_new(nullptr, int(cap));
      heap_ = true;
    }
  }
  ~LocalBn() {
    if (heap_)
      bn_free(p_);
    else
      vult_wipe(inline_, sizeof inline_);
  }
  LocalBn(const LocalBn&) = delete;
  LocalBn& operator=(const LocalBn&) = delete;

  bool ok() const { return p_ != nullptr; }
  bignum* get() { return p_; }
  const bignum* get() const { return p_; }
  bignum** holder() { return &p_; }

 private:
  alignas(8) uint32_t inline_[3 + N] = {};
  bignum* p_ = nullptr;
  bool heap_ = false;
};

// Buffer of T in the frame up to N elements, on the heap beyond; zeroed when it goes.
template <class T, unsigned N>
class Scratch {
 public:
  explicit Scratch(size_t n) : n_(n) {
    if (n <= N) {
      p_ = inline_;
    } else {
      p_ = static_cast<T*>(std::calloc(n, sizeof(T)));
    }
  }
  ~Scratch() {
    if (p_) vult_wipe(static_cast<void*>(p_), n_ * sizeof(T));
    if (p_ != inline_) std::free(p_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  bool ok() const { return p_ != nullptr; }
  T* get() { return p_; }

 private:
  T inline_[N];
  T* p_;
  size_t n_;
};

// Stores a freshly allocated result into a holder that pointed at one of the operands: copied
// into the holder's block when it has room (and freed), else the holder's block is freed and
// replaced, as bn_new would. Returns the holder's number.
inline bignum* store_result(bignum** holder, bignum* fresh) {
  bignum* dst = *holder;
  if (dst->cap >= fresh->len) {
    dst->sign = fresh->sign;
    dst->len = fresh->len;
    if (fresh->len) std::memcpy(dst->d, fresh->d, fresh->len * sizeof(uint32_t));
    bn_free(fresh);
    return dst;
  }
  bn_free(dst);
  *holder = fresh;
  return fresh;
}

// out = base^exp mod m for an odd m with len digits (m[len-1] != 0), 0 <= base < m,
// exponent digits exp[0..elen) with exp[elen-1] != 0. `out` has room for len digits; it is
// fully reduced and zero-padded to len digits. Returns false only when scratch memory for a
// very large modulus cannot be had.
bool mont_power(const uint32_t* base, uint32_t blen, const uint32_t* exp, uint32_t elen,
                const uint32_t* m, uint32_t len, uint32_t* out);

// Number of times the long division has had to add the divisor back after a quotient digit
// estimate that was one too large (the calling thread's count; for tests).
extern thread_local unsigned long div_addbacks;

// The plain modular power by long-division reduction, for any modulus (bn_power uses it for
// even moduli and the Montgomery form for odd ones). Same contract as bn_power with a modulus.
bignum* power_by_division(const bignum* base, const bignum* exponent, const bignum* modulus,
                          bignum** holder);

}  // namespace ambrel
