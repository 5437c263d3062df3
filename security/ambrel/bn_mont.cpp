// Modular powers for odd moduli in Montgomery form over 64-bit limbs, with a sliding window.
// The result is the same number the long-division form computes; only the reduction differs,
// which is what makes an RSA private operation a small multiple of a dedicated library's.
#include <cstring>
#include <utility>

#include "security/ambrel/bn_internal.h"
#include "security/ambrel/cpu.h"

// Loops over the limbs of a product, unrolled whole up to 32 limbs (2048-bit CRT halves), so that
// each column's sum is straight-line code. Only asked of g++, which does it on request; other
// compilers decide for themselves.
#if defined(__GNUC__) && !defined(__clang__)
#define AMBREL_UNROLL _Pragma("GCC unroll 32")
#else
#define AMBREL_UNROLL
#endif

namespace ambrel {
namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// Limbs of a 64-limb (4096-bit) modulus and a 32-entry window table fit the frame.
constexpr unsigned kStackLimbs = 64;
constexpr unsigned kMaxTable = 32;
// Limbs of the products' scratch per modulus limb: the generic (not unrolled) products keep the
// n quotient limbs and the n result limbs there, one after the other.
constexpr unsigned kProductScratch = 2;

// A three-limb accumulator for product scanning.
struct Acc {
  u64 lo = 0, mid = 0, hi = 0;
  inline void add(u64 x, u64 y) {
#if defined(__x86_64__)
    // One multiply and a three-limb add with carries: the compiler's form of the same sum
    // detects the carry out of the middle limb by a compare, half again as long in the inner
    // loops of every product.
    u64 hi_p;
    __asm__("mulq %[y]\n\t"
            "addq %%rax, %[lo]\n\t"
            "adcq %%rdx, %[mid]\n\t"
            "adcq $0, %[hi]"
            : [lo] "+r"(lo), [mid] "+r"(mid), [hi] "+r"(hi), "+a"(x), "=d"(hi_p)
            : [y] "r"(y)
            : "cc");
#else
    const u128 p = u128(x) * y;
    const u128 s = (u128(mid) << 64 | lo) + p;
    hi += s < p;
    lo = u64(s);
    mid = u64(s >> 64);
#endif
  }
  // Adds twice the value of another accumulator.
  inline void add_twice(const Acc& o) {
    const u64 l = o.lo << 1, m = (o.mid << 1) | (o.lo >> 63), h = (o.hi << 1) | (o.mid >> 63);
    const u128 s = (u128(mid) << 64 | lo) + (u128(m) << 64 | l);
    hi += h + (s < (u128(m) << 64 | l));
    lo = u64(s);
    mid = u64(s >> 64);
  }
  inline u64 shift() {
    const u64 out = lo;
    lo = mid;
    mid = hi;
    hi = 0;
    return out;
  }
};

// r = a * b * 2^(-64n) mod m for a, b < m, by finely integrated product scanning: each column
// of the product and of the reduction is summed in one accumulator. t is scratch of 2n limbs
// (the quotient limbs, then, for the generic form, the unreduced result); r may be a or b.
template <int N>
inline void mont_mul(u64* r, const u64* a, const u64* b, const u64* m, u64 minv, int n_rt, u64* t) {
  const int n = N ? N : n_rt;
  u64* q = t;  // the reduction's quotient limbs
  Acc acc;
  AMBREL_UNROLL
  for (int i = 0; i < n; ++i) {
    AMBREL_UNROLL
    for (int j = 0; j < i; ++j) {
      acc.add(a[j], b[i - j]);
      acc.add(q[j], m[i - j]);
    }
    acc.add(a[i], b[0]);
    q[i] = acc.lo * minv;
    acc.add(q[i], m[0]);  // clears the low limb
    acc.shift();
  }
  u64 res[N ? N + 1 : 1];
  u64* out = N ? res : t + n;  // the generic form writes above the quotient limbs
  AMBREL_UNROLL
  for (int i = n; i < 2 * n; ++i) {
    AMBREL_UNROLL
    for (int j = i - n + 1; j < n; ++j) {
      acc.add(a[j], b[i - j]);
      acc.add(q[j], m[i - j]);
    }
    out[i - n] = acc.shift();
  }
  const u64 top = acc.lo;
  // The result is below 2m: one conditional subtraction.
  bool ge = top != 0;
  if (!ge) {
    ge = true;
    AMBREL_UNROLL
    for (int j = n - 1; j >= 0; --j) {
      if (out[j] != m[j]) {
        ge = out[j] > m[j];
        break;
      }
    }
  }
  if (ge) {
    u64 borrow = 0;
    AMBREL_UNROLL
    for (int j = 0; j < n; ++j) {
      const u128 d = u128(out[j]) - m[j] - borrow;
      r[j] = u64(d);
      borrow = u64(d >> 64) & 1;
    }
  } else {
    AMBREL_UNROLL
    for (int j = 0; j < n; ++j) r[j] = out[j];
  }
}

// r = a^2 * 2^(-64n) mod m: as mont_mul, with each column's cross products summed once and
// doubled.
template <int N>
inline void mont_sqr(u64* r, const u64* a, const u64* m, u64 minv, int n_rt, u64* t) {
  const int n = N ? N : n_rt;
  u64* q = t;
  Acc acc;
  AMBREL_UNROLL
  for (int i = 0; i < n; ++i) {
    Acc cross;
    AMBREL_UNROLL
    for (int j = 0; j < i - j; ++j) cross.add(a[j], a[i - j]);
    acc.add_twice(cross);
    if (!(i & 1)) acc.add(a[i / 2], a[i / 2]);
    AMBREL_UNROLL
    for (int j = 0; j < i; ++j) acc.add(q[j], m[i - j]);
    q[i] = acc.lo * minv;
    acc.add(q[i], m[0]);
    acc.shift();
  }
  u64 res[N ? N + 1 : 1];
  u64* out = N ? res : t + n;
  AMBREL_UNROLL
  for (int i = n; i < 2 * n; ++i) {
    Acc cross;
    AMBREL_UNROLL
    for (int j = i - n + 1; j < i - j; ++j) cross.add(a[j], a[i - j]);
    acc.add_twice(cross);
    if (!(i & 1) && i / 2 < n) acc.add(a[i / 2], a[i / 2]);
    AMBREL_UNROLL
    for (int j = i - n + 1; j < n; ++j) acc.add(q[j], m[i - j]);
    out[i - n] = acc.shift();
  }
  const u64 top = acc.lo;
  bool ge = top != 0;
  if (!ge) {
    ge = true;
    AMBREL_UNROLL
    for (int j = n - 1; j >= 0; --j) {
      if (out[j] != m[j]) {
        ge = out[j] > m[j];
        break;
      }
    }
  }
  if (ge) {
    u64 borrow = 0;
    AMBREL_UNROLL
    for (int j = 0; j < n; ++j) {
      const u128 d = u128(out[j]) - m[j] - borrow;
      r[j] = u64(d);
      borrow = u64(d >> 64) & 1;
    }
  } else {
    AMBREL_UNROLL
    for (int j = 0; j < n; ++j) r[j] = out[j];
  }
}

using SqrFn = void (*)(u64*, const u64*, const u64*, u64, int, u64*);

SqrFn pick_sqr(int n) {
  switch (n) {
    case 4:
      return mont_sqr<4>;
    case 8:
      return mont_sqr<8>;
    case 12:
      return mont_sqr<12>;
    case 16:
      return mont_sqr<16>;
    case 24:
      return mont_sqr<24>;
    case 32:
      return mont_sqr<32>;
    case 48:
      return mont_sqr<48>;
    case 64:
      return mont_sqr<64>;
    default:
      return mont_sqr<0>;
  }
}

using MulFn = void (*)(u64*, const u64*, const u64*, const u64*, u64, int, u64*);

MulFn pick(int n) {
  switch (n) {
    case 4:
      return mont_mul<4>;
    case 8:
      return mont_mul<8>;
    case 12:
      return mont_mul<12>;
    case 16:
      return mont_mul<16>;
    case 24:
      return mont_mul<24>;
    case 32:
      return mont_mul<32>;
    case 48:
      return mont_mul<48>;
    case 64:
      return mont_mul<64>;
    default:
      return mont_mul<0>;
  }
}

#if defined(__x86_64__)
// The same products on the flagless multiply and the two carry chains (one through the carry
// flag, one through the overflow flag), row by row: the low halves of a row's products are
// added to the running sum on one chain and their high halves on the other, so each product
// costs one multiply and two adds instead of a multiply and a three-limb add. The product is
// formed whole, then reduced a limb at a time; a square forms each cross product once, doubles
// them and adds the squares of the limbs.
#define AMBREL_MULX __attribute__((target("bmi2,adx")))

// p[0..L) += x[0..L) * y; returns the limb carried out of p[L-1] (it fits: the sum is below
// 2^(64(L+1))).
template <int L>
AMBREL_MULX inline u64 muladd_row(u64* p, const u64* x, u64 y) {
  u64 carry, lo, hi;
  __asm__ volatile(
      "xorl %k[c], %k[c]\n\t"  // carry 0, both flags clear
      ".set ambrel_at, 0\n\t"
      ".rept %c[len]\n\t"
      "mulx ambrel_at(%[x]), %[lo], %[hi]\n\t"
      "adcx ambrel_at(%[p]), %[lo]\n\t"
      "adox %[c], %[lo]\n\t"
      "movq %[lo], ambrel_at(%[p])\n\t"
      "movq %[hi], %[c]\n\t"
      ".set ambrel_at, ambrel_at + 8\n\t"
      ".endr\n\t"
      "movl $0, %k[lo]\n\t"  // a move leaves the flags as they are
      "adcx %[lo], %[c]\n\t"
      "adox %[lo], %[c]"
      : [c] "=&r"(carry), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [x] "r"(x), [p] "r"(p), "d"(y), [len] "i"(L)
      : "cc", "memory");
  return carry;
}

// t[0..2N) (the whole product) times 2^(-64N) mod m into r, fully reduced; t is overwritten.
template <int N>
AMBREL_MULX inline void mulx_reduce(u64* r, u64* t, const u64* m, u64 minv) {
  u64 top = 0;  // the carry still to be added into t[i + N]
  for (int i = 0; i < N; ++i) {
    const u64 c = muladd_row<N>(t + i, m, t[i] * minv);
    const u128 s = u128(t[i + N]) + c + top;
    t[i + N] = u64(s);
    top = u64(s >> 64);
  }
  const u64* out = t + N;
  bool ge = top != 0;
  if (!ge) {
    ge = true;
    for (int j = N - 1; j >= 0; --j) {
      if (out[j] != m[j]) {
        ge = out[j] > m[j];
        break;
      }
    }
  }
  if (ge) {
    u64 borrow = 0;
    for (int j = 0; j < N; ++j) {
      const u128 d = u128(out[j]) - m[j] - borrow;
      r[j] = u64(d);
      borrow = u64(d >> 64) & 1;
    }
  } else {
    for (int j = 0; j < N; ++j) r[j] = out[j];
  }
}

template <int N>
AMBREL_MULX void mulx_mont_mul(u64* r, const u64* a, const u64* b, const u64* m, u64 minv, int,
                               u64* t) {
  for (int j = 0; j < 2 * N; ++j) t[j] = 0;
  for (int i = 0; i < N; ++i) t[i + N] = muladd_row<N>(t + i, a, b[i]);
  mulx_reduce<N>(r, t, m, minv);
}

// The cross products a[i] * a[j], j > i, row i into t[2i + 1 ..].
template <int N, int... I>
AMBREL_MULX inline void cross_rows(u64* t, const u64* a, std::integer_sequence<int, I...>) {
  ((t[I + N] = muladd_row<N - 1 - I>(t + 2 * I + 1, a + I + 1, a[I])), ...);
}

template <int N>
AMBREL_MULX void mulx_mont_sqr(u64* r, const u64* a, const u64* m, u64 minv, int, u64* t) {
  for (int j = 0; j < 2 * N; ++j) t[j] = 0;
  cross_rows<N>(t, a, std::make_integer_sequence<int, N - 1>{});
  // Twice the cross products (the doubling on the overflow flag's chain) plus the squares of
  // the limbs (on the carry flag's).
  u64 lo, hi, w;
  __asm__ volatile(  // its outputs are scratch: kept for its stores
      "xorl %k[w], %k[w]\n\t"
      ".set ambrel_at, 0\n\t"
      ".rept %c[len]\n\t"
      "movq ambrel_at(%[a]), %%rdx\n\t"
      "mulx %%rdx, %[lo], %[hi]\n\t"
      "movq 2*ambrel_at(%[t]), %[w]\n\t"
      "adox %[w], %[w]\n\t"
      "adcx %[lo], %[w]\n\t"
      "movq %[w], 2*ambrel_at(%[t])\n\t"
      "movq 2*ambrel_at+8(%[t]), %[w]\n\t"
      "adox %[w], %[w]\n\t"
      "adcx %[hi], %[w]\n\t"
      "movq %[w], 2*ambrel_at+8(%[t])\n\t"
      ".set ambrel_at, ambrel_at + 8\n\t"
      ".endr"
      : [lo] "=&r"(lo), [hi] "=&r"(hi), [w] "=&r"(w)
      : [a] "r"(a), [t] "r"(t), [len] "i"(N)
      : "rdx", "cc", "memory");
  mulx_reduce<N>(r, t, m, minv);
}
#undef AMBREL_MULX

SqrFn pick_sqr_mulx(int n) {
  switch (n) {
    case 16:
      return mulx_mont_sqr<16>;
    case 24:
      return mulx_mont_sqr<24>;
    case 32:
      return mulx_mont_sqr<32>;
    case 48:
      return mulx_mont_sqr<48>;
    case 64:
      return mulx_mont_sqr<64>;
    default:
      return nullptr;
  }
}

MulFn pick_mulx(int n) {
  switch (n) {
    case 16:
      return mulx_mont_mul<16>;
    case 24:
      return mulx_mont_mul<24>;
    case 32:
      return mulx_mont_mul<32>;
    case 48:
      return mulx_mont_mul<48>;
    case 64:
      return mulx_mont_mul<64>;
    default:
      return nullptr;
  }
}
#endif

void to_limbs(u64* out, int n, const uint32_t* d, uint32_t len) {
  for (int i = 0; i < n; ++i) {
    uint32_t lo = uint32_t(2 * i) < len ? d[2 * i] : 0;
    uint32_t hi = uint32_t(2 * i + 1) < len ? d[2 * i + 1] : 0;
    out[i] = u64(lo) | (u64(hi) << 32);
  }
}

inline int exp_bit(const uint32_t* e, int i) { return (e[i / 32] >> (i % 32)) & 1; }

}  // namespace

bool mont_power(const uint32_t* base, uint32_t blen, const uint32_t* exp, uint32_t elen,
                const uint32_t* m, uint32_t len, uint32_t* out) {
  const int n = int((len + 1) / 2);
  const int ebits = int(32 * (elen - 1) + (32 - __builtin_clz(exp[elen - 1])));
  const int w = ebits > 671 ? 6 : ebits > 239 ? 5 : ebits > 79 ? 4 : ebits > 23 ? 3 : 1;
  const int entries = 1 << (w - 1);

  // Limb scratch: modulus, R^2, one, result, base, table, product scratch.
  const size_t need = size_t(n) * (5 + kMaxTable + kProductScratch);
  Scratch<u64, kStackLimbs*(5 + kMaxTable + kProductScratch)> mem(need);
  if (!mem.ok()) return false;
  u64* mm = mem.get();
  u64* rr = mm + n;
  u64* one = rr + n;
  u64* acc = one + n;
  u64* x = acc + n;
  u64* tab = x + n;
  u64* t = tab + size_t(n) * kMaxTable;

  to_limbs(mm, n, m, len);
  // -m^-1 mod 2^64 by Newton's iteration (each step doubles the correct low bits).
  u64 inv = mm[0];
  for (int i = 0; i < 6; ++i) inv *= 2 - mm[0] * inv;
  const u64 minv = u64(0) - inv;

  // R^2 mod m with R = 2^(64n), by long division of 2^(128n).
  {
    const uint32_t words = uint32_t(4 * n + 1);
    LocalBn<4 * kStackLimbs + 1> num(words);
    LocalBn<2 * kStackLimbs> rem(len);
    if (!num.ok() || !rem.ok()) return false;
    bignum* nb = num.get();
    std::memset(nb->d, 0, words * sizeof(uint32_t));
    nb->d[words - 1] = 1;
    nb->len = words;
    LocalBn<2 * kStackLimbs> mod(len);
    if (!mod.ok()) return false;
    bignum* mb = mod.get();
    std::memcpy(mb->d, m, len * sizeof(uint32_t));
    mb->len = len;
    if (!bn_divide(nb, mb, nullptr, rem.holder())) return false;
    to_limbs(rr, n, rem.get()->d, rem.get()->len);
  }
  MulFn mul = pick(n);
  SqrFn sqr = pick_sqr(n);
#if defined(__x86_64__)
  // Below 16 limbs (1024-bit moduli) the rows' set-up and the square's short rows of cross
  // products cost more than the carry chains save: the product-scanning forms stay.
  if ((cpu_paths() & kCpuMulx) && pick_mulx(n)) {
    mul = pick_mulx(n);
    sqr = pick_sqr_mulx(n);
  }
#endif
  for (int i = 0; i < n; ++i) one[i] = 0;
  one[0] = 1;

  // Table of odd powers x^1, x^3, ..., in Montgomery form.
  to_limbs(x, n, base, blen);
  mul(tab, x, rr, mm, minv, n, t);
  if (entries > 1) {
    sqr(x, tab, mm, minv, n, t);  // x^2
    for (int i = 1; i < entries; ++i)
      mul(tab + size_t(i) * n, tab + size_t(i - 1) * n, x, mm, minv, n, t);
  }

  bool started = false;
  for (int i = ebits - 1; i >= 0;) {
    if (!exp_bit(exp, i)) {
      if (started) sqr(acc, acc, mm, minv, n, t);
      --i;
      continue;
    }
    int l = i - w + 1 > 0 ? i - w + 1 : 0;
    while (!exp_bit(exp, l)) ++l;
    unsigned val = 0;
    for (int k = i; k >= l; --k) val = (val << 1) | unsigned(exp_bit(exp, k));
    const u64* entry = tab + size_t(val >> 1) * n;
    if (!started) {
      std::memcpy(acc, entry, size_t(n) * sizeof(u64));
      started = true;
    } else {
      for (int k = i; k >= l; --k) sqr(acc, acc, mm, minv, n, t);
      mul(acc, acc, entry, mm, minv, n, t);
    }
    i = l - 1;
  }
  mul(acc, acc, one, mm, minv, n, t);  // out of Montgomery form
  for (uint32_t i = 0; i < len; ++i) out[i] = uint32_t(acc[i / 2] >> (32 * (i % 2)));
  return true;
}

}  // namespace ambrel
