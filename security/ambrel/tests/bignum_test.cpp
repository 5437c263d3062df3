/*
 * Checks the big-number routines chiefly by carrying out the same operation in OpenSSL and
 * comparing both results as signed hexadecimal text, and otherwise against expected values written
 * into the tests. An operand is built as a bignum, adjusted in place where a test needs a certain
 * top or low bit, and then converted for OpenSSL, so an adjustment meant for both sides has to
 * precede the conversion. Refusals are checked by a null or zero result together with VULT_errno,
 * which is set beforehand to a value the call is not expected to leave. Tests that generate random
 * operands first seed the shared engine, so their inputs do not depend on the tests run before.
 */
#include "security/ambrel/bignum.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <iterator>
#include <string>
#include <vector>

#include "security/ambrel/bn_internal.h"
#include "security/ambrel/tests/oracle.h"

namespace {

using namespace ambrel_test;

// Owns the scratch context that OpenSSL's multiply, divide and modular calls take. It serves one
// call after another within a test and must not be shared between threads.
struct OsslCtx {
  BN_CTX* c = BN_CTX_new();
  ~OsslCtx() { BN_CTX_free(c); }
};

// Owns an OpenSSL number.
struct Ob {
  BIGNUM* p;
  // Called without an argument this allocates a fresh number to receive a result; given a pointer
  // it takes ownership, so the result of to_ossl can be passed straight in. Copying is disabled
  // because two owners would free the same number twice.
  explicit Ob(BIGNUM* q = BN_new()) : p(q) {}
  ~Ob() { BN_free(p); }
  Ob(const Ob&) = delete;
  Ob& operator=(const Ob&) = delete;
};

// Comparing text rather than words makes a mismatch print as two readable numbers, and the leading
// minus brings the sign into the comparison.
std::string hx(const bignum* n) { return bn_hex(n); }

// ---- an edge table through add, subtract, multiply and divide against OpenSSL --------------

TEST(Bignum, EdgeTableAgainstOpenSsl) {
  // Zero, one, values at and across word boundaries, equal magnitudes, divisors longer than
  // the dividend, one-word divisors, and pairs whose long division needs the add-back
  // correction.
  const char* values[] = {
      "0",
      "1",
      "-1",
      "2",
      "FFFFFFFF",
      "100000000",
      "-100000000",
      "FFFFFFFFFFFFFFFF",
      "10000000000000000",
      "FFFFFFFF00000000FFFFFFFF",
      "-FFFFFFFFFFFFFFFFFFFFFFFF",
      "80000000000000000000000000000001",
      "80000000000000007FFFFFFF",
      "E59265D8000000000000000000000003",
      "20000000000000001",
      "FFFFFFFF000000030000000200000002",
      "FFFFFFFF00000003A0F831FA",
      "123456789ABCDEF0123456789ABCDEF0123456789",
      "-7",
      "3",
  };
  OsslCtx ctx;
  // The 20 values are paired in both orders and with themselves, 400 pairs in all, so the
  // operations that are not symmetric, subtraction and division, see each pair both ways round.
  for (const char* as : values) {
    for (const char* bs : values) {
      SCOPED_TRACE(std::string(as) + " , " + bs);
      Bn a(from_hex(as)), b(from_hex(bs));
      ASSERT_TRUE(a.p && b.p);
      Ob oa(to_ossl(a)), ob(to_ossl(b)), want;
      // The same holder takes the sum, the difference and the product in turn, so each call after
      // the first has to replace an earlier result of possibly different length and sign.
      Bn r;
      ASSERT_NE(bn_add(a, b, r.h()), nullptr);
      BN_add(want.p, oa.p, ob.p);
      EXPECT_EQ(hx(r), ossl_hex(want.p)) << "add";
      ASSERT_NE(bn_subtract(a, b, r.h()), nullptr);
      BN_sub(want.p, oa.p, ob.p);
      EXPECT_EQ(hx(r), ossl_hex(want.p)) << "subtract";
      ASSERT_NE(bn_multiply(a, b, r.h()), nullptr);
      BN_mul(want.p, oa.p, ob.p, ctx.c);
      EXPECT_EQ(hx(r), ossl_hex(want.p)) << "multiply";
      // Only "less" and "equal" are matched between the libraries; the raw return values are not,
      // since nothing here requires bn_compare to return exactly -1 or 1.
      EXPECT_EQ(bn_compare(a, b) < 0, BN_cmp(oa.p, ob.p) < 0) << "compare";
      EXPECT_EQ(bn_compare(a, b) == 0, BN_cmp(oa.p, ob.p) == 0) << "compare";
      if (b.p->len == 0) {
        // A zero divisor must be refused with -1. The loop then moves on, because BN_div has no
        // answer to compare with either.
        VULT_errno = 0;
        EXPECT_EQ(bn_divide(a, b, r.h(), nullptr), nullptr);
        EXPECT_EQ(VULT_errno, -1);
        continue;
      }
      Bn q, rem;
      ASSERT_NE(bn_divide(a, b, q.h(), rem.h()), nullptr);
      Ob oq, orr;
      BN_div(oq.p, orr.p, oa.p, ob.p, ctx.c);
      EXPECT_EQ(hx(q), ossl_hex(oq.p)) << "quotient";
      EXPECT_EQ(hx(rem), ossl_hex(orr.p)) << "remainder";
      // A zero quotient counts as non-negative whatever its sign word holds: for -1 / 2 the
      // quotient has length 0 and the expected sign is 0.
      EXPECT_EQ(q.p->len == 0 ? 0u : q.p->sign, unsigned(BN_is_negative(oq.p)));
    }
  }
}

// A right quotient alone does not show that the rare correction ran, so the library's counter is
// watched too. In the first pair the leading words of dividend and divisor, 80000000 00000000,
// agree and suggest a quotient digit of 1; the third words, 00000000 against 7FFFFFFF, show that
// the digit is 0, so one divisor has to be added back.
TEST(Bignum, LongDivisionCorrectionStepIsTakenAndRight) {
  // Pairs found to need the add-back after the two-digit estimate (one with, one without the
  // normalising shift).
  struct {
    const char* u;
    const char* v;
  } cases[] = {
      {"80000000000000000000000000000001", "80000000000000007FFFFFFF"},
      {"E59265D8000000000000000000000003", "20000000000000001"},
      {"800000008000000000000003FFFFFFFF", "80000000800000007FFFFFFF"},
  };
  OsslCtx ctx;
  for (const auto& c : cases) {
    Bn u(from_hex(c.u)), v(from_hex(c.v)), q, r;
    // The counter keeps growing from one division to the next, so it is read afresh for each pair
    // and must rise by exactly one.
    unsigned long before = ambrel::div_addbacks;
    ASSERT_NE(bn_divide(u, v, q.h(), r.h()), nullptr);
    EXPECT_EQ(ambrel::div_addbacks, before + 1) << c.u << " / " << c.v;
    Ob ou(to_ossl(u)), ov(to_ossl(v)), oq, orr;
    BN_div(oq.p, orr.p, ou.p, ov.p, ctx.c);
    EXPECT_EQ(hx(q), ossl_hex(oq.p));
    EXPECT_EQ(hx(r), ossl_hex(orr.p));
  }
}

// ---- the documented edge cases -------------------------------------------------------------

TEST(Bignum, ByteConversions) {
  const unsigned char one[] = {0, 0, 1};
  Bn n(bn_fromData(1, one, 3, nullptr));
  EXPECT_EQ(n.p->len, 1u);
  EXPECT_EQ(n.p->d[0], 1u);
  // Capacity follows the number of input bytes, not the value: three bytes give (24 + 31) / 32 = 1
  // word, while the two leading zero bytes add nothing to len.
  EXPECT_EQ(n.p->cap, 1u) << "capacity (8*len + 31)/32";
  Bn z(bn_fromData(1, one, 0, nullptr));
  EXPECT_EQ(z.p->len, 0u);
  VULT_errno = 0;
  EXPECT_EQ(bn_fromData(1, one, -1, nullptr), nullptr);
  EXPECT_EQ(VULT_errno, -5);

  // The filler bytes make written zeros visible: with a width of 4 the value 1 must overwrite four
  // of them as 00000001.
  unsigned char buf[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(bn_toData(n, buf, 4, 1), 4);
  EXPECT_EQ(to_hex(buf, 4), "00000001");
  // A width of 0 asks for as many bytes as the value needs, and the return value tells how many
  // were written, here one.
  EXPECT_EQ(bn_toData(n, buf, 0, 1), 1);
  EXPECT_EQ(buf[0], 1);

  // Two's complement both ways.
  struct {
    const char* bytes;
    const char* value;
    const char* back;  // flag 0 output
  } twos[] = {
      {"ff", "-1", "ff"},     {"80", "-80", "ff80"},    {"7f", "7F", "7f"},
      {"0080", "80", "0080"}, {"ff00", "-100", "ff00"}, {"fffffffffe", "-2", "fe"},
  };
  // Reading and writing need not give the same bytes. The single byte 80 reads as -80 hexadecimal
  // and is written as ff80, one byte more than two's complement requires, while fffffffffe reads
  // as -2 and shrinks to fe.
  for (const auto& t : twos) {
    Bytes b = hex(t.bytes);
    Bn v(bn_fromData(0, b.data(), int(b.size()), nullptr));
    EXPECT_EQ(hx(v), t.value) << t.bytes;
    unsigned char out[16];
    int len = bn_toData(v, out, 0, 0);
    EXPECT_EQ(to_hex(out, size_t(len)), t.back) << t.bytes;
  }
  Bytes b = hex("0102");
  // The first argument chooses the reading: 1 takes the bytes as an unsigned magnitude, 0 as two's
  // complement, and -1 as a magnitude that is then negated, so 0102 becomes -102.
  Bn neg(bn_fromData(-1, b.data(), 2, nullptr));
  EXPECT_EQ(hx(neg), "-102");
}

TEST(Bignum, TextConversions) {
  struct {
    const char* text;
    int radix;
    const char* hexval;  // null: refused with -5
  } cases[] = {
      {"FF", 16, "FF"},    {"ff", 16, "FF"},  {"-10", 10, "-A"},  {"000123", 10, "7B"},
      {"101", 2, "5"},     {"", 10, nullptr}, {"-", 10, nullptr}, {"12G", 16, nullptr},
      {"19", 8, nullptr},  {"5", 1, nullptr}, {"5", 17, nullptr}, {"0", 10, nullptr},
      {"-0", 10, nullptr},
  };
  // Zero does not survive a round trip through text: "0" and "-0" are refused like malformed
  // input, although bn_toString writes a zero number as "0". Radixes 1 and 17 lie just outside the
  // accepted range of 2 to 16, and "19" fails in radix 8 because of its digit 9.
  for (const auto& c : cases) {
    VULT_errno = 0;
    Bn n(bn_fromString(c.text, c.radix, nullptr));
    if (!c.hexval) {
      EXPECT_EQ(n.p, nullptr) << '"' << c.text << '"';
      EXPECT_EQ(VULT_errno, -5);
    } else {
      ASSERT_NE(n.p, nullptr) << c.text;
      EXPECT_EQ(hx(n), c.hexval);
    }
  }
  Bn ff(from_hex("FF")), m10(bn_fromString("-10", 10, nullptr)), zero(bn_new(nullptr, 0));
  char buf[64];
  EXPECT_STREQ(bn_toString(ff, 16, buf), "FF");
  EXPECT_STREQ(bn_toString(m10, 10, buf), "-10");
  EXPECT_STREQ(bn_toString(zero, 10, buf), "0");
  EXPECT_EQ(bn_toString(ff, 1, buf), nullptr);

  // Long texts in every radix round-trip; radixes whose table entry underestimates the digits'
  // bits (6, 7, 9, 11, 12) must still get room enough.
  engine().seed(2);
  for (int radix = 2; radix <= 16; ++radix) {
    // The leading 1 keeps the text in its shortest form; a leading 0 would be lost in the
    // conversion and the strings would differ even though the number was right.
    std::string t = "1";
    for (int i = 0; i < 3000; ++i) t += "0123456789ABCDEF"[engine()() % unsigned(radix)];
    Bn n(bn_fromString(t.c_str(), radix, nullptr));
    ASSERT_NE(n.p, nullptr) << radix;
    // With no buffer given, bn_toString allocates the text and the caller has to release it with
    // free.
    char* back = bn_toString(n, unsigned(radix), nullptr);
    EXPECT_EQ(back, t) << "radix " << radix;
    free(back);
  }
}

// Division truncates towards zero and the remainder takes the dividend's sign: -7 = 2 * -3 - 1,
// where rounding down would give -4 and 1. VULT_rsa builds on this when it adds p to a negative
// remainder in its CRT branch.
TEST(Bignum, DivisionSigns) {
  Bn a(bn_fromString("-7", 10, nullptr)), b(bn_fromString("2", 10, nullptr)), q, r;
  ASSERT_NE(bn_divide(a, b, q.h(), r.h()), nullptr);
  EXPECT_EQ(bn_toLong(q), -3);
  EXPECT_EQ(bn_toLong(r), -1);
  // The result is the remainder when asked for, else the quotient; no holder at all is refused.
  EXPECT_EQ(bn_divide(a, b, q.h(), nullptr), q.p);
  VULT_errno = 0;
  EXPECT_EQ(bn_divide(a, b, nullptr, nullptr), nullptr);
  EXPECT_EQ(VULT_errno, -5);
}

TEST(Bignum, PowerCases) {
  Bn four(from_hex("4")), e13(from_hex("D")), m497(bn_fromString("497", 10, nullptr)), r;
  ASSERT_NE(bn_power(four, e13, m497, r.h()), nullptr);
  EXPECT_EQ(bn_toLong(r), 445);

  // With a modulus the result lies in 0..m-1 even for a negative base: (-3)^3 = -27, and -27 + 28
  // = 1 modulo 7. A null modulus asks for the plain power, which keeps its sign, as in (-2)^3 =
  // -8. The last case would need more than 2^29 bits and is refused with -3; a negative exponent
  // gives -2 and a zero modulus -1.
  struct {
    const char *base, *exp, *mod, *want;  // want null: failure with err
    int err;
  } cases[] = {
      {"5", "0", "7", "1", 0},
      {"0", "5", "7", "0", 0},
      {"9", "1", "7", "2", 0},
      {"1", "FFFF", "7", "1", 0},
      {"-3", "1", "7", "4", 0},
      {"-3", "3", "7", "1", 0},
      {"3", "-1", "7", nullptr, -2},
      {"3", "2", "0", nullptr, -1},
      {"3", "5", nullptr, "F3", 0},
      {"-2", "3", nullptr, "-8", 0},
      {"2", "20000000", nullptr, nullptr, -3},
  };
  for (const auto& c : cases) {
    Bn b(from_hex(c.base)), e(from_hex(c.exp)), m(c.mod ? from_hex(c.mod) : nullptr), out;
    VULT_errno = 0;
    bignum* res = bn_power(b, e, c.mod ? m.p : nullptr, out.h());
    if (c.want) {
      ASSERT_NE(res, nullptr) << c.base << "^" << c.exp;
      EXPECT_EQ(hx(res), c.want) << c.base << "^" << c.exp;
    } else {
      EXPECT_EQ(res, nullptr) << c.base << "^" << c.exp;
      EXPECT_EQ(VULT_errno, c.err);
    }
  }
}

// Both reductions (Montgomery for odd moduli, long division for any) against OpenSSL; the
// exponents include long ones (where the long-division form takes its two-bit step for "11"
// pairs) and 2^41 - 1.
TEST(Bignum, ModularPowerMatchesOpenSsl) {
  engine().seed(21);
  OsslCtx ctx;
  for (int trial = 0; trial < 120; ++trial) {
    const int mbits = 2 + int(engine()() % 1100);
    Bn m(random_number(mbits)), base(random_number(int(engine()() % 1200) + 1, true));
    Bn e(trial == 0 ? from_hex("1FFFFFFFFFF") : random_number(1 + int(engine()() % 600)));
    // A random modulus can come out as zero, which bn_power refuses. The test must also come
    // before the next line, which writes to the lowest word and needs a number that has one.
    if (!m.p->len) continue;
    if (trial % 2) m.p->d[0] |= 1;  // odd: Montgomery
    Ob om(to_ossl(m)), ob(to_ossl(base)), oe(to_ossl(e)), want;
    BN_mod_exp(want.p, ob.p, oe.p, om.p, ctx.c);
    if (BN_is_negative(want.p)) BN_add(want.p, want.p, om.p);
    // OpenSSL's result is folded into 0..m-1, the range bn_power returns; modulo 7, for example,
    // -3 becomes 4.
    BN_nnmod(want.p, want.p, om.p, ctx.c);
    Bn r, r2;
    ASSERT_NE(bn_power(base, e, m, r.h()), nullptr);
    // The long-division form is called by name because bn_power uses Montgomery reduction for odd
    // moduli; this way both forms are checked on the same odd modulus.
    ASSERT_NE(ambrel::power_by_division(base, e, m, r2.h()), nullptr);
    ASSERT_EQ(hx(r), ossl_hex(want.p)) << "trial " << trial << " modulus bits " << mbits;
    ASSERT_EQ(hx(r2), ossl_hex(want.p)) << "trial " << trial;
  }
}

// Odd moduli of the sizes whose Montgomery products have unrolled forms, and one between them.
TEST(Bignum, ModularPowerAtKeySizes) {
  engine().seed(24);
  OsslCtx ctx;
  for (int bits : {256, 512, 640, 768, 1024, 1536, 2048, 3072, 4096}) {
    Bn m(random_number(bits)), base(random_number(bits + 40)), e(random_number(bits));
    // Setting the top bit gives the modulus exactly the wanted length, since a random number may
    // be shorter. The returned pointer is dropped, which relies on the number already having room
    // for that bit; where it may have to grow, the pointer must be kept, as in ShiftsBitsAndWords.
    bn_setBit(m, unsigned(bits - 1), 1);
    m.p->d[0] |= 1;
    Ob om(to_ossl(m)), ob(to_ossl(base)), oe(to_ossl(e)), want;
    BN_mod_exp(want.p, ob.p, oe.p, om.p, ctx.c);
    Bn r;
    ASSERT_NE(bn_power(base, e, m, r.h()), nullptr);
    EXPECT_EQ(hx(r), ossl_hex(want.p)) << bits << " bits";
  }
}

// Every digit count of an odd modulus from 512 to 8192 bits (each one a size class of the
// Montgomery scratch: unrolled or generic products, frame or heap storage), with the limb and
// frame boundaries around 4096 bits given twice over. The exponent's length walks through every
// window width; bases are of either sign and longer than the modulus; a negative modulus
// counts by its magnitude.
TEST(Bignum, ModularPowerAtEveryModulusSize) {
  engine().seed(25);
  OsslCtx ctx;
  std::vector<int> sizes;
  // This gives 241 sizes, and the list below adds 14 more, several of them one bit either side of
  // a word boundary.
  for (int bits = 512; bits <= 8192; bits += 32) sizes.push_back(bits);
  for (int bits :
       {3967, 3968, 3969, 4000, 4031, 4032, 4033, 4095, 4096, 4097, 4100, 4200, 5000, 8191})
    sizes.push_back(bits);
  const int ebits[] = {2, 23, 24, 79, 80, 239, 240, 671, 672, 700};
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int bits = sizes[i];
    Bn m(random_number(bits)), base(random_number(bits + 1 + int(engine()() % 70), true));
    bn_setBit(m, unsigned(bits - 1), 1);
    m.p->d[0] |= 1;
    Bn e(random_number(ebits[i % std::size(ebits)]));
    // Without its top bit forced, an exponent meant to have 80 bits could come out with 79 or
    // fewer and miss the length it is there to try.
    bn_setBit(e, unsigned(ebits[i % std::size(ebits)] - 1), 1);
    Ob om(to_ossl(m)), ob(to_ossl(base)), oe(to_ossl(e)), want;
    BN_mod_exp(want.p, ob.p, oe.p, om.p, ctx.c);
    BN_nnmod(want.p, want.p, om.p, ctx.c);
    // The sign is set only after the modulus was converted, so OpenSSL works with the positive
    // modulus and bn_power with the negative one, and both must reach the same residue.
    if (i % 3 == 0) m.p->sign = 1;
    Bn r;
    ASSERT_NE(bn_power(base, e, m, r.h()), nullptr) << bits << " bits";
    ASSERT_EQ(hx(r), ossl_hex(want.p))
        << bits << "-bit modulus, " << bn_bitLength(e) << "-bit exponent";
    // The long-division form (the two-bit step) on a share of them: the same number.
    if (i % 8 == 0) {
      // Every eighth size is tried here while the exponent lengths repeat every ten, so only the
      // lengths 2, 24, 80, 240 and 672 reach this branch.
      Bn r2;
      ASSERT_NE(ambrel::power_by_division(base, e, m, r2.h()), nullptr);
      ASSERT_EQ(hx(r2), hx(r)) << bits << " bits";
    }
  }
}

// At every limb count with a product of its own, on moduli whose top carries and final
// subtraction are at their extremes (all ones; just above a power of two; random, full or a
// limb short of full) and bases 0, 1, m - 1 and random, with full, all-ones and short
// exponents: the processor's multiply-and-carry products and the plain ones give the same
// numbers.
TEST(Bignum, ModularPowerInstructionsAndPlainCodeAgree) {
  engine().seed(27);
  for (int limbs : {4, 8, 12, 16, 24, 32, 48, 64}) {
    const int bits = 64 * limbs;
    Bn ones(from_hex(std::string(size_t(bits / 4), 'F')));
    // An 8, then zeros, then a 1, in bits / 4 digits: for 4 limbs that is 2^255 + 1.
    Bn low(from_hex("8" + std::string(size_t(bits / 4 - 2), '0') + "1"));
    Bn full(random_number(bits)), short_top(random_number(bits - 31));
    bn_setBit(full, unsigned(bits - 1), 1);
    // This leaves the top 32-bit word holding just 1: with 256 bits the highest bit set is bit
    // 224, the lowest bit of the eighth word.
    bn_setBit(short_top, unsigned(bits - 32), 1);
    full.p->d[0] |= 1;
    short_top.p->d[0] |= 1;
    for (Bn* m : {&ones, &low, &full, &short_top}) {
      Bn m1, one(from_hex("1"));
      ASSERT_NE(bn_subtract(*m, one, m1.h()), nullptr);
      // One bit shorter than the modulus, so this base is already below it and needs no reduction
      // first.
      Bn rnd(random_number(bn_bitLength(*m) - 1)), zero(from_hex("0"));
      // The all-ones exponent has bits / 8 hexadecimal digits and so is half as long as the
      // modulus, 128 bits for a 256-bit one.
      Bn e_full(random_number(bits)), e_ones(from_hex(std::string(size_t(bits / 8), 'F'))),
          e_short(from_hex("10001"));
      bn_setBit(e_full, unsigned(bits - 1), 1);
      for (bignum* base : {zero.p, one.p, m1.p, rnd.p}) {
        for (bignum* e : {e_full.p, e_ones.p, e_short.p}) {
          // The result is returned as text from a holder created inside the function, so neither
          // run can see what the other left behind. Only agreement is tested here; the
          // neighbouring tests compare the values with OpenSSL.
          const auto [fast, plain] = on_both_paths([&] {
            Bn r;
            EXPECT_NE(bn_power(base, e, *m, r.h()), nullptr);
            return hx(r);
          });
          ASSERT_EQ(fast, plain) << limbs << " limbs, modulus " << hx(*m).substr(0, 12)
                                 << "..., base " << hx(base).substr(0, 12);
        }
      }
    }
  }
}

// Full-length exponents at the sizes whose generic products once ran past their scratch, and
// at the largest key size.
TEST(Bignum, ModularPowerFullExponentAtLargeModuli) {
  engine().seed(26);
  OsslCtx ctx;
  for (int bits : {4000, 4032, 4100, 5000, 8192}) {
    Bn m(random_number(bits)), base(random_number(bits)), e(random_number(bits));
    bn_setBit(m, unsigned(bits - 1), 1);
    m.p->d[0] |= 1;
    Ob om(to_ossl(m)), ob(to_ossl(base)), oe(to_ossl(e)), want;
    BN_mod_exp(want.p, ob.p, oe.p, om.p, ctx.c);
    Bn r;
    ASSERT_NE(bn_power(base, e, m, r.h()), nullptr) << bits << " bits";
    EXPECT_EQ(hx(r), ossl_hex(want.p)) << bits << " bits";
  }
}

TEST(Bignum, MultiplyDivideGcdInverseMatchOpenSsl) {
  engine().seed(22);
  OsslCtx ctx;
  for (int trial = 0; trial < 300; ++trial) {
    Bn a(random_number(1 + int(engine()() % 2200), true)),
        b(random_number(1 + int(engine()() % 2200), true));
    Ob oa(to_ossl(a)), ob(to_ossl(b)), want, w2;
    Bn r;
    ASSERT_NE(bn_multiply(a, b, r.h()), nullptr);
    BN_mul(want.p, oa.p, ob.p, ctx.c);
    ASSERT_EQ(hx(r), ossl_hex(want.p)) << "multiply";
    // Passing the same number as both factors is what selects squaring; an equal copy would be a
    // different pointer.
    ASSERT_NE(bn_multiply(a, a, r.h()), nullptr);  // the squaring path
    BN_sqr(want.p, oa.p, ctx.c);
    ASSERT_EQ(hx(r), ossl_hex(want.p)) << "square";
    // A zero divisor ends the trial here, because the division would be refused and there is no
    // inverse modulo 0.
    if (!b.p->len) continue;
    Bn q, rem;
    ASSERT_NE(bn_divide(a, b, q.h(), rem.h()), nullptr);
    BN_div(want.p, w2.p, oa.p, ob.p, ctx.c);
    ASSERT_EQ(hx(q), ossl_hex(want.p)) << "quotient";
    ASSERT_EQ(hx(rem), ossl_hex(w2.p)) << "remainder";
    Bn g;
    ASSERT_NE(bn_gcd(a, b, g.h()), nullptr);
    BN_gcd(want.p, oa.p, ob.p, ctx.c);
    ASSERT_EQ(hx(g), ossl_hex(want.p)) << "gcd";
    // Inverse modulo |b|, when one exists.
    Bn mb(bn_clone(b));
    // The modulus is made positive on a clone, so b keeps its own sign.
    mb.p->sign = 0;
    Ob omb(to_ossl(mb));
    Bn inv;
    VULT_errno = 0;
    bignum* got = bn_modInverse(a, mb, inv.h());
    // Given no result number, BN_mod_inverse allocates one, which is freed below; null means that
    // no inverse exists, and bn_modInverse must then fail with -6.
    BIGNUM* oinv = BN_mod_inverse(nullptr, oa.p, omb.p, ctx.c);
    if (oinv) {
      ASSERT_NE(got, nullptr) << "inverse exists";
      ASSERT_EQ(hx(inv), ossl_hex(oinv));
      BN_free(oinv);
    } else {
      // The failed OpenSSL call leaves an entry in the thread's error queue, which would otherwise
      // be found by whatever reads that queue next.
      ERR_clear_error();
      ASSERT_EQ(got, nullptr);
      ASSERT_EQ(VULT_errno, -6);
    }
  }
}

TEST(Bignum, InverseAndEuclid) {
  Bn six(from_hex("6")), nine(from_hex("9")), three(from_hex("3")), eleven(from_hex("B")), r;
  VULT_errno = 0;
  // 6 and 9 share the factor 3, so no inverse exists. For 3 modulo 11 the answer is 4, since 3 * 4
  // = 12 = 11 + 1.
  EXPECT_EQ(bn_modInverse(six, nine, r.h()), nullptr);
  EXPECT_EQ(VULT_errno, -6);
  ASSERT_NE(bn_modInverse(three, eleven, r.h()), nullptr);
  EXPECT_EQ(bn_toLong(r), 4);

  engine().seed(23);
  OsslCtx ctx;
  for (int trial = 0; trial < 50; ++trial) {
    Bn a(random_number(300)), b(random_number(280)), x, y, g;
    if (!b.p->len) continue;
    // Success is 0 here, not a pointer. The y handed back is the whole term g - a*x and not the
    // factor of b: for a = 3, b = 11 and x = 4 it is 1 - 12 = -11, where the usual coefficient
    // would be -1.
    ASSERT_EQ(bn_extendedEuclid(a, b, x.h(), y.h(), g.h()), 0);
    // a*x = g (mod b) and y = g - a*x.
    Bn ax, diff, rem;
    bn_multiply(a, x, ax.h());
    bn_subtract(g, ax, diff.h());
    EXPECT_EQ(bn_compare(diff, y), 0);
    bn_divide(diff, b, nullptr, rem.h());
    EXPECT_EQ(rem.p->len, 0u) << "g - a*x is a multiple of b";
  }
}

TEST(Bignum, ShiftsBitsAndWords) {
  Bn n(from_hex("5"));
  bignum* p = bn_setBit(n, 40, 1);
  ASSERT_NE(p, nullptr);
  // Bit 40 lies in the second word, so a one-word number may have to move to a larger block.
  // bn_setBit takes no holder, and only its return value tells where the number now is.
  n.p = p;
  EXPECT_EQ(hx(n), "10000000005");
  // With room already there the block stays.
  uint32_t words[3 + 4];
  // The number is laid over the caller's array, three words of header followed by four digits, so
  // it lives only as long as the array does.
  bignum* s = bn_init(words, 4);
  bn_fromLong(s, 5, 1);
  EXPECT_EQ(bn_setBit(s, 40, 1), s);
  EXPECT_EQ(hx(s), "10000000005");
  EXPECT_EQ(bn_setBit(s, 40, 0), s);
  EXPECT_EQ(s->len, 1u) << "clearing the top bit shortens the number";

  struct {
    const char* v;
    int bits, lowest;
  } bit_cases[] = {{"0", 0, -1}, {"1", 1, 0}, {"100000000", 33, 32}, {"-FF00", 16, 8}};
  // Both functions look at the magnitude: -FF00 has 16 bits and its lowest set bit is bit 8. Zero
  // has no set bit, which is reported as -1.
  for (const auto& c : bit_cases) {
    Bn v(from_hex(c.v));
    EXPECT_EQ(bn_bitLength(v), c.bits) << c.v;
    EXPECT_EQ(bn_lowestSetBit(v), c.lowest) << c.v;
  }
  Bn big(from_hex("-123456789ABCDEF01"));
  Bn l, r;
  // 36 is one 32-bit word and 4 bits more, so both the move by whole words and the shift across
  // words are used; in hexadecimal it appends nine zeros.
  bn_shiftLeft(big, 36, l.h());
  EXPECT_EQ(hx(l), "-123456789ABCDEF01000000000");
  bn_shiftRight(l, 36, r.h());
  EXPECT_EQ(bn_compare(r, big), 0);
  bn_shiftRight(big, 200, r.h());
  EXPECT_EQ(r.p->len, 0u);
  EXPECT_EQ(r.p->sign, 0u) << "a zero result is not negative";
  EXPECT_EQ(bn_checkBit(big, 0), 1);
  EXPECT_EQ(bn_checkBit(big, 1000), 0);

  uint32_t w[3 + 1];
  bignum* m = bn_init(w, 1);
  // The last argument chooses the reading again: 0 keeps -5 signed, 1 takes the same word as
  // FFFFFFFB, and -1 negates the value given.
  bn_fromLong(m, -5, 0);
  EXPECT_EQ(bn_toLong(m), -5);
  bn_fromLong(m, -5, 1);
  EXPECT_EQ(hx(m), "FFFFFFFB") << "flag non-zero reads the word unsigned";
  bn_fromLong(m, 5, -1);
  EXPECT_EQ(bn_toLong(m), -5);
  uint32_t w0[3];
  bignum* empty = bn_init(w0, 0);
  bn_fromLong(empty, 9, 0);
  EXPECT_EQ(empty->len, 0u) << "no room: zero";
}

TEST(Bignum, CompareOrder) {
  struct {
    const char *a, *b;
    int sign;
  } cases[] = {{"0", "0", 0},
               {"-1", "0", -1},
               {"1", "-100000000", 1},
               {"-100000000", "-1", -1},
               {"100000000", "FFFFFFFF", 1},
               {"-5", "-5", 0},
               {"-FFFFFFFF", "-100000000", 1}};
  for (const auto& c : cases) {
    Bn a(from_hex(c.a)), b(from_hex(c.b));
    int got = bn_compare(a, b);
    // Only the sign of the result is specified, so it is reduced to -1, 0 or 1 before the
    // comparison.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

// The result may go into the holder of one of its operands, so the operand must stay readable
// until the result is complete. Each step feeds the next: 2^64 - 1 plus 1, then the square 2^128,
// then its remainder modulo 7.
TEST(Bignum, ResultIntoAnOperandsHolder) {
  Bn a(from_hex("FFFFFFFFFFFFFFFF")), b(from_hex("1"));
  ASSERT_NE(bn_add(a, b, a.h()), nullptr);
  EXPECT_EQ(hx(a), "10000000000000000");
  ASSERT_NE(bn_multiply(a, a, a.h()), nullptr);
  EXPECT_EQ(hx(a), "100000000000000000000000000000000");
  Bn seven(from_hex("7"));
  ASSERT_NE(bn_divide(a, seven, nullptr, a.h()), nullptr);
  OsslCtx ctx;
  Ob want(BN_new());
  BN_hex2bn(&want.p, "100000000000000000000000000000000");
  BN_mod_word(want.p, 7);
  // The remainder is 4: 2^3 is 1 modulo 7 and 128 = 3 * 42 + 2, which leaves 2^2.
  EXPECT_EQ(bn_toLong(a), int(BN_mod_word(want.p, 7)));
}

// ---- random numbers and primes -------------------------------------------------------------

int g_draws = 0;
// The random callback takes no argument, so the count has to live in a global, which each test
// resets before the call it measures.
int counting_byte() {
  ++g_draws;
  return rand_byte();
}

TEST(Bignum, RandomBelowBound) {
  engine().seed(31);
  const char* bounds[] = {"1",         "2",    "FFFFFFFF",          "100000000",
                          "100000001", "-1F3", "FFFFFFFFFFFFFFFFFF"};
  for (const char* bs : bounds) {
    Bn bound(from_hex(bs));
    Bn mag(bn_clone(bound));
    mag.p->sign = 0;
    for (int i = 0; i < 300; ++i) {
      Bn r;
      ASSERT_NE(bn_random(bound, rand_byte, r.h()), nullptr);
      // Comparing clones with the sign removed checks the size alone; the sign is checked
      // separately and must be the bound's, except for zero. With the bound 1 zero is the only
      // possible draw.
      Bn rm(bn_clone(r));
      rm.p->sign = 0;
      ASSERT_LT(bn_compare(rm, mag), 0) << bs;
      if (r.p->len) {
        ASSERT_EQ(r.p->sign, bound.p->sign) << bs;
      }
    }
  }
  Bn zero(from_hex("0")), r;
  VULT_errno = 0;
  EXPECT_EQ(bn_random(zero, rand_byte, r.h()), nullptr);
  EXPECT_EQ(VULT_errno, -4);
}

TEST(Bignum, PrimalityTests) {
  struct {
    const char* n;
    int prime;
  } cases[] = {{"2", 1},
               {"3", 1},
               {"0", 0},
               {"1", 0},
               {"4", 0},
               {"231", 0} /* 561 */,
               {"1FFF", 1} /* 8191 */,
               {"FFFFFFFB", 1},
               {"FFFFFFFFFFFFFFC5", 1},
               {"FFFFFFFFFFFFFFC7", 0}};
  for (const auto& c : cases) {
    Bn n(from_hex(c.n));
    g_draws = 0;
    EXPECT_EQ(bn_isProbablePrime(n, 80, counting_byte), c.prime) << c.n;
    // Besides the verdict, 2 and 3 must be settled without drawing a single random byte.
    if (c.n == std::string("2") || c.n == std::string("3")) {
      EXPECT_EQ(g_draws, 0);
    }
  }
  // 561 is a Carmichael number: the Fermat test to a coprime base is fooled, Miller-Rabin not.
  Bn carmichael(bn_fromString("561", 10, nullptr));
  EXPECT_EQ(bn_isPseudoPrime(carmichael, 2), 1);
  EXPECT_EQ(bn_isProbablePrime(carmichael, 80, rand_byte), 0);
  VULT_errno = 0;
  // The base 1 is refused, and the 0 returned looks just like "composite"; only VULT_errno tells
  // the two apart.
  EXPECT_EQ(bn_isPseudoPrime(carmichael, 1), 0);
  EXPECT_EQ(VULT_errno, -5);
}

TEST(Bignum, FindPrime) {
  engine().seed(41);
  Bn s8000(bn_fromString("8000", 10, nullptr)), r;
  g_draws = 0;
  ASSERT_NE(bn_findPrime(s8000, nullptr, 0, 0, counting_byte, r.h()), nullptr);
  EXPECT_EQ(bn_toLong(r), 8009);
  EXPECT_EQ(g_draws, 0) << "small starts come from the table without a test";

  Bn two64(from_hex("10000000000000000"));
  ASSERT_NE(bn_findPrime(two64, nullptr, -20, 0, rand_byte, r.h()), nullptr);
  EXPECT_EQ(hx(r), "1000000000000000D") << "2^64 + 13 is the first prime above 2^64";

  // Safe primes: from 2^40 the result p and (p - 1)/2 are both prime.
  Bn two40(from_hex("10000000000"));
  ASSERT_NE(bn_findPrime(two40, nullptr, -20, 1, rand_byte, r.h()), nullptr);
  Bn q;
  // A prime p above 2 is odd, so shifting right by one gives exactly (p - 1) / 2.
  bn_shiftRight(r, 1, q.h());
  OsslCtx ctx;
  Ob op(to_ossl(r)), oq(to_ossl(q));
  EXPECT_EQ(BN_check_prime(op.p, ctx.c, nullptr), 1);
  EXPECT_EQ(BN_check_prime(oq.p, ctx.c, nullptr), 1);

  // A limit the search passes gives the number 0; bad limits and starts are refused.
  Bn start(from_hex("FFFFFFFFFFFFFFC6")), limit(from_hex("FFFFFFFFFFFFFFC7"));
  // Passing the limit is not an error: the call returns a number of length 0 and the caller must
  // check for it, as make_prime does before it draws a new start.
  ASSERT_NE(bn_findPrime(start, limit, -20, 0, rand_byte, r.h()), nullptr);
  EXPECT_EQ(r.p->len, 0u);
  Bn one(from_hex("1")), big(from_hex("10000000000000000"));
  VULT_errno = 0;
  // A limit below the start gives -5, one equal to the start -4.
  EXPECT_EQ(bn_findPrime(big, one, -20, 0, rand_byte, r.h()), nullptr);
  EXPECT_EQ(VULT_errno, -5);
  VULT_errno = 0;
  EXPECT_EQ(bn_findPrime(big, big, -20, 0, rand_byte, r.h()), nullptr);
  EXPECT_EQ(VULT_errno, -4);

  // Every prime the search returns above 2^64 agrees with OpenSSL.
  for (int trial = 0; trial < 20; ++trial) {
    Bn st(random_number(200));
    // With bit 199 set the start has exactly 200 bits, so each search runs far above 2^64.
    bn_setBit(st, 199, 1);
    ASSERT_NE(bn_findPrime(st, nullptr, -12, 0, rand_byte, r.h()), nullptr);
    Ob o(to_ossl(r));
    EXPECT_EQ(BN_check_prime(o.p, ctx.c, nullptr), 1);
    EXPECT_GE(bn_compare(r, st), 0);
  }
}

}  // namespace
