// Division, multiplication and both modular-power reductions checked against each other on
// arbitrary operands: a = q*b + r with |r| < |b| and r of a's sign, and the Montgomery result
// equal to the long-division one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "security/ambrel/bignum.h"
#include "security/ambrel/bn_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 1200) return 0;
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
    // Odd modulus: both reductions agree.
    bn_setBit(ab, 0, 1);
    bignum *e = bn_fromData(1, pa, int(la > 8 ? 8 : la), nullptr), *m1 = nullptr, *m2 = nullptr;
    if (!bn_power(a, e, ab, &m1) || !ambrel::power_by_division(a, e, ab, &m2)) abort();
    if (bn_compare(m1, m2) != 0) abort();
    bn_free(e);
    bn_free(m1);
    bn_free(m2);
    bn_free(ab);
  }
  for (bignum* p : {a, b, q, r, back, prod}) bn_free(p);
  return 0;
}
