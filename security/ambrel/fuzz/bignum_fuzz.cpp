// Division, multiplication and both modular-power reductions checked against each other on
// arbitrary operands: a = q*b + r with |r| < |b| and r of a's sign, and the Montgomery result
// equal to the long-division one. Inputs whose first byte is odd stretch their bytes into an
// odd modulus of 512 to 8448 bits, so that every size class of the Montgomery scratch (frame or
// heap, unrolled or generic products) is reached without megabyte inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "security/ambrel/bignum.h"
#include "security/ambrel/bn_internal.h"

namespace {

// Both reductions of base^e mod m (m odd, made so here) must agree.
void check_power(const bignum* base, const bignum* e, bignum* m) {
  bn_setBit(m, 0, 1);
  bignum *m1 = nullptr, *m2 = nullptr;
  if (!bn_power(base, e, m, &m1) || !ambrel::power_by_division(base, e, m, &m2)) abort();
  if (bn_compare(m1, m2) != 0) abort();
  bn_free(m1);
  bn_free(m2);
}

// `n` bytes drawn from the input, cycling through it with a counter mixed in so that a short
// input does not give a periodic number.
std::vector<uint8_t> stretch(const uint8_t* d, size_t len, size_t n, uint32_t salt) {
  std::vector<uint8_t> out(n);
  uint32_t x = salt * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = uint8_t(d[i % len] ^ x);
  }
  return out;
}

void large_modulus(const uint8_t* data, size_t size) {
  const uint8_t* body = data + 3;
  const size_t blen = size - 3;
  const unsigned bits = 512 + (unsigned(data[1]) | unsigned(data[2]) << 8) % 7937;
  std::vector<uint8_t> mb = stretch(body, blen, (bits + 7) / 8, 1);
  if (bits % 8) mb[0] &= uint8_t((1u << (bits % 8)) - 1);
  mb[0] |= uint8_t(bits % 8 ? 1u << (bits % 8 - 1) : 0x80);  // exactly `bits` bits
  // The base may exceed the modulus and be negative; the exponent stays short so that a run
  // takes milliseconds.
  std::vector<uint8_t> bb = stretch(body, blen, mb.size() + data[1] % 9, 2);
  bignum* m = bn_fromData(1, mb.data(), int(mb.size()), nullptr);
  bignum* base = bn_fromData(0, bb.data(), int(bb.size()), nullptr);
  bignum* e = bn_fromData(1, body, int(blen > 10 ? 10 : blen), nullptr);
  if (m->len) check_power(base, e, m);
  for (bignum* p : {m, base, e}) bn_free(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 1200) return 0;
  if (data[0] & 1) {
    large_modulus(data, size);
    return 0;
  }
  const size_t la = 1 + data[0] % (size - 2);
  const uint8_t* pa = data + 1;
  const size_t lb = size - 1 - la;
  bignum* a = bn_fromData(0, pa, int(la), nullptr);
  bignum* b = bn_fromData(0, pa + la, int(lb), nullptr);
  bignum *q = nullptr, *r = nullptr, *back = nullptr, *prod = nullptr;
  if (b->len) {
    if (!bn_divide(a, b, &q, &r)) abort();
    bn_multiply(q, b, &prod);
    bn_add(prod, r, &back);
    if (bn_compare(back, a) != 0) abort();
    bignum* ar = bn_clone(r);
    bignum* ab = bn_clone(b);
    ar->sign = 0;
    ab->sign = 0;
    if (bn_compare(ar, ab) >= 0) abort();
    if (r->len && r->sign != a->sign) abort();
    bn_free(ar);
    bignum* e = bn_fromData(1, pa, int(la > 8 ? 8 : la), nullptr);
    check_power(a, e, ab);
    bn_free(e);
    bn_free(ab);
  }
  for (bignum* p : {a, b, q, r, back, prod}) bn_free(p);
  return 0;
}
