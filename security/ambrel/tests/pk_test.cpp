/*
 * Checks RSA and Diffie-Hellman operations on key blobs by round trips, by refused arguments and
 * against OpenSSL as the reference. A blob is a three-byte header (type, then size in bits)
 * followed by fixed-width big-endian numbers; the helpers turn those bytes into BIGNUMs and back,
 * so one key can run on both sides. The RSA tests make or import a key, draw a block below its
 * modulus and compare raw results byte for byte. Random bytes for the library come from the shared
 * engine, which a test seeds for repeatable draws; OpenSSL uses its own generator. VULT_errno is
 * cleared before each call expected to set it, so a leftover code cannot pass for a fresh one.
 */
#include "security/ambrel/pk.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "security/ambrel/bignum.h"
#include "security/ambrel/tests/oracle.h"

namespace {

using namespace ambrel_test;

// Owns one BIGNUM. The pointer is public so that OpenSSL calls can fill it through &x.p and tests
// can swap two owners' pointers; copying is deleted because two owners would free the same number.
struct Ob {
  BIGNUM* p;
  explicit Ob(BIGNUM* q = nullptr) : p(q) {}
  ~Ob() { BN_free(p); }
  Ob(const Ob&) = delete;
  Ob& operator=(const Ob&) = delete;
};

// Owns one EVP_PKEY and starts out null, the state in which OpenSSL's keygen and fromdata calls
// allocate the key themselves. Freeing null does nothing, so a failed import needs no special
// case.
struct Key {
  EVP_PKEY* p = nullptr;
  ~Key() { EVP_PKEY_free(p); }
};

// The caller owns the result, normally by handing it straight to an Ob.
BIGNUM* bn_of(const uint8_t* bytes, size_t n) { return BN_bin2bn(bytes, int(n), nullptr); }

// Pads with zeros on the left to exactly `width` bytes, since blob fields have fixed positions and
// a number may have leading zero bytes. A number too wide for the field makes BN_bn2binpad return
// -1 and fails the expectation.
Bytes be(const BIGNUM* b, size_t width) {
  Bytes out(width);
  EXPECT_GE(BN_bn2binpad(b, out.data(), int(width)), 0);
  return out;
}

// An OpenSSL RSA key from its numbers; the CRT numbers may be null (then OpenSSL computes
// with n and d alone).
EVP_PKEY* ossl_rsa(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* p = nullptr,
                   const BIGNUM* q = nullptr, const BIGNUM* dp = nullptr,
                   const BIGNUM* dq = nullptr, const BIGNUM* qinv = nullptr) {
  // The builder keeps only references to the pushed numbers until OSSL_PARAM_BLD_to_param copies
  // them out, so the caller's BIGNUMs must stay alive up to that call.
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e);
  if (d) OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_D, d);
  // The CRT numbers go in as a group: a non-null p means that q, dp, dq and qinv must be given as
  // well.
  if (p) {
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
    OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // Stays null when the import fails, which is what callers assert on. Without d the numbers are
  // imported as a public key, with it as a key pair.
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  return key;
}

// Raw RSA through OpenSSL (no padding): encrypt with the public half or decrypt with the
// private half.
Bytes ossl_raw(EVP_PKEY* key, const Bytes& in, bool decrypt) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // The operation has to be initialised before the padding is chosen, because the padding setting
  // applies to an initialised encrypt or decrypt context.
  decrypt ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  // Without padding OpenSSL wants an input exactly as long as the modulus and gives back as many
  // bytes, so the input size serves for both.
  Bytes out(in.size());
  size_t len = out.size();
  int rc = decrypt ? EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size())
                   : EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size());
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(rc, 1) << "OpenSSL raw RSA";
  out.resize(len);
  return out;
}

// A random block below n (top byte kept below n's).
Bytes block_below(const uint8_t* n, size_t L) {
  Bytes b = random_bytes(L);
  // With n[0] = 0xC5 the top byte falls in 0..0xC4, so the block is below n whatever its other
  // bytes are. RSA works modulo n, and a block of n or more would come back reduced and break the
  // round trips. The zero case avoids a remainder by zero.
  b[0] = uint8_t(n[0] ? engine()() % n[0] : 0);
  return b;
}

// VULT_rsa overwrites its block in place, so the work is done on a copy and the caller's block
// stays available for comparison. On success the call returns the block length.
Bytes rsa(const Bytes& key, const Bytes& block) {
  Bytes b = block;
  EXPECT_EQ(VULT_rsa(key.data(), b.data()), int(block.size()));
  return b;
}

// The low seven bits of `type` pick the blob form and thus the buffer size; higher bits can carry
// a primality test selector, as in 16 | (5 << 8), and do not change the size. The library must
// return the very buffer it was given.
Bytes keygen(int bits, int type, const unsigned char* exp) {
  size_t size = (type & 0x7f) == 17 ? vult_blob::rsa_private_size(unsigned(bits))
                                    : vult_blob::rsa_crt_size(unsigned(bits));
  Bytes key(size);
  EXPECT_EQ(VULT_rsaKeyGen(bits, type, exp, key.data(), rand_byte), key.data());
  return key;
}

// With a null destination the library allocates the blob, which is copied and then freed here. Its
// size depends on the modulus bits and on exp[0], the length byte in front of the exponent's
// bytes.
Bytes public_of(const Bytes& pvt, const unsigned char* exp) {
  unsigned char* pub = VULT_rsaMakePublicKey(pvt.data(), exp, nullptr);
  EXPECT_NE(pub, nullptr);
  Bytes out(pub, pub + vult_blob::rsa_public_size(vult_blob::bits(pvt.data()), exp[0]));
  free(pub);
  return out;
}

// The parts of a type-16 blob.
struct Crt {
  // Five fields of half the modulus length follow the header in this order. For 1024 bits H is 64,
  // so they start at offsets 3, 67, 131, 195 and 259 and the blob ends at 323.
  Ob p, q, dp, dq, qinv;
  explicit Crt(const Bytes& k) {
    size_t H = vult_blob::half_of(vult_blob::bits(k.data()));
    const uint8_t* f = k.data() + 3;
    p.p = bn_of(f, H);
    q.p = bn_of(f + H, H);
    dp.p = bn_of(f + 2 * H, H);
    dq.p = bn_of(f + 3 * H, H);
    qinv.p = bn_of(f + 4 * H, H);
  }
};

// The type-17 blob of the same key as a type-16 one: n = p q, d = e^-1 mod (p-1)(q-1).
Bytes private_from_crt(const Bytes& crt, unsigned e) {
  // Only p and q are taken from the CRT blob; n and d are computed afresh by OpenSSL, so comparing
  // the two forms also checks the stored dp, dq and qinv.
  unsigned k = vult_blob::bits(crt.data());
  size_t L = vult_blob::len_of(k);
  Crt c(crt);
  BN_CTX* ctx = BN_CTX_new();
  Ob n(BN_new()), phi(BN_new()), pm1(BN_dup(c.p.p)), qm1(BN_dup(c.q.p)), ee(BN_new());
  BN_mul(n.p, c.p.p, c.q.p, ctx);
  BN_sub_word(pm1.p, 1);
  BN_sub_word(qm1.p, 1);
  BN_mul(phi.p, pm1.p, qm1.p, ctx);
  BN_set_word(ee.p, e);
  Ob d(BN_mod_inverse(nullptr, ee.p, phi.p, ctx));
  BN_CTX_free(ctx);
  Bytes out(vult_blob::rsa_private_size(k));
  // The type-17 layout is the header, n at offset 3 and d at 3 + L, both L bytes wide.
  vult_blob::put_header(out.data(), 17, k);
  Bytes nb = be(n.p, L), db = be(d.p, L);
  std::memcpy(out.data() + 3, nb.data(), L);
  std::memcpy(out.data() + 3 + L, db.data(), L);
  return out;
}

// ---- RSA -----------------------------------------------------------------------------------

TEST(Rsa, BlobSizesAndRoundTrips) {
  engine().seed(101);
  struct {
    int bits, type;
    size_t pvt, pub;
  } cases[] = {{512, 17, 131, 69}, {1024, 17, 259, 133}, {512, 16, 163, 69}, {1024, 16, 323, 133}};
  // For 512 bits L is 64 and a half is 32: type 17 takes 3 + 2 * 64 = 131 bytes, type 16 takes 3 +
  // 5 * 32 = 163, and the public blob 3 + 64 + 1 + 1 = 69 with a one-byte exponent.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, type " + std::to_string(c.type));
    Bytes pvt = keygen(c.bits, c.type, VULT_RSA_PUB_EXP_3);
    EXPECT_EQ(pvt.size(), c.pvt);
    EXPECT_EQ(VULT_blobSize(pvt.data(), pvt.size()), c.pvt);
    EXPECT_EQ(pvt[0], c.type);
    EXPECT_EQ(vult_blob::bits(pvt.data()), unsigned(c.bits));
    Bytes pub = public_of(pvt, VULT_RSA_PUB_EXP_3);
    EXPECT_EQ(pub.size(), c.pub);
    EXPECT_EQ(VULT_blobSize(pub.data(), pub.size()), c.pub);
    size_t L = vult_blob::len_of(unsigned(c.bits));
    // The exponent follows the modulus as a length byte and then its own bytes, here 1 and 3.
    EXPECT_EQ(pub[3 + L], 1);
    EXPECT_EQ(pub[4 + L], 3);
    EXPECT_GE(pub[3], 0x80) << "the modulus has exactly k bits";
    for (int trial = 0; trial < 5; ++trial) {
      Bytes m = block_below(pub.data() + 3, L);
      Bytes c1 = rsa(pub, m);
      // Catches an operation that reports success but leaves the block untouched, which the round
      // trip alone would let through.
      EXPECT_NE(c1, m);
      EXPECT_EQ(rsa(pvt, c1), m);
      // The other direction, private then public, as a signature would use it.
      EXPECT_EQ(rsa(pub, rsa(pvt, m)), m);
    }
  }
}

TEST(Rsa, CrtFormGivesTheSameResultsAndPrimesSuitExponentThree) {
  engine().seed(102);
  for (int trial = 0; trial < 3; ++trial) {
    Bytes crt = keygen(768, 16, VULT_RSA_PUB_EXP_3);
    Bytes plain = private_from_crt(crt, 3);
    Crt c(crt);
    EXPECT_GT(BN_cmp(c.p.p, c.q.p), 0) << "p is the larger prime";
    // Exponent 3 needs an inverse modulo p - 1. A remainder of 1 would make p - 1 a multiple of 3
    // and a remainder of 0 would make p itself one, so 2 is the only one left; the same holds for
    // q.
    EXPECT_EQ(BN_mod_word(c.p.p, 3), 2u);
    EXPECT_EQ(BN_mod_word(c.q.p, 3), 2u);
    Bytes pub_crt = public_of(crt, VULT_RSA_PUB_EXP_3),
          pub_plain = public_of(plain, VULT_RSA_PUB_EXP_3);
    EXPECT_EQ(pub_crt, pub_plain) << "the same modulus from both forms";
    for (int i = 0; i < 5; ++i) {
      Bytes m = block_below(pub_crt.data() + 3, 96);
      EXPECT_EQ(rsa(crt, m), rsa(plain, m));
    }
  }
}

// Each bad row departs from a valid call in one argument: an odd, negative or too small size, a
// type that is not a private form, extra type bits that are refused, an even exponent, and an
// exponent of length zero.
TEST(Rsa, RefusedArgumentsAndKeyTypes) {
  unsigned char buf[400];
  struct {
    int bits, type;
    const unsigned char* exp;
  } bad[] = {
      {513, 17, VULT_RSA_PUB_EXP_3},
      {-512, 17, VULT_RSA_PUB_EXP_3},
      {512, 18, VULT_RSA_PUB_EXP_3},
      {512, 17 | (1 << 8), VULT_RSA_PUB_EXP_3},
      {512, 17 | (1 << 16), VULT_RSA_PUB_EXP_3},
      {16, 17, VULT_RSA_PUB_EXP_3},
      {512, 17, reinterpret_cast<const unsigned char*>("\x01\x04")},
      {512, 17, reinterpret_cast<const unsigned char*>("\x00")},
  };
  for (const auto& b : bad) {
    VULT_errno = 0;
    EXPECT_EQ(VULT_rsaKeyGen(b.bits, b.type, b.exp, buf, rand_byte), nullptr)
        << b.bits << " " << b.type;
    EXPECT_EQ(VULT_errno, -5);
  }
  Bytes key = keygen(512, 17, VULT_RSA_PUB_EXP_3);
  Bytes block(64, 1);
  // No operation here knows type 19, but the codes differ: VULT_rsa reports -8, while making a
  // public key from the same blob below reports -5. VULT_blobSize answers 0.
  key[0] = 19;
  VULT_errno = 0;
  EXPECT_EQ(VULT_rsa(key.data(), block.data()), 0);
  EXPECT_EQ(VULT_errno, -8);
  EXPECT_EQ(VULT_blobSize(key.data(), key.size()), 0u);
  Bytes odd(200, 0);
  // A type-16 header with an odd bit count must be refused too, since the modulus could not be
  // split into two equal halves.
  vult_blob::put_header(odd.data(), 16, 511);
  VULT_errno = 0;
  EXPECT_EQ(VULT_rsa(odd.data(), block.data()), 0);
  EXPECT_EQ(VULT_errno, -8);
  VULT_errno = 0;
  EXPECT_EQ(VULT_rsaMakePublicKey(key.data(), VULT_RSA_PUB_EXP_3, buf), nullptr);
  EXPECT_EQ(VULT_errno, -5);
}

// Whatever selector stands in the second byte of the type, OpenSSL must confirm that both factors
// are prime.
TEST(Rsa, PrimalityTestSelectors) {
  engine().seed(103);
  BN_CTX* ctx = BN_CTX_new();
  for (int type : {16 | (5 << 8), 16 | (20 << 8), 16 | (255 << 8)}) {
    Bytes k = keygen(512, type, VULT_RSA_PUB_EXP_FERMAT4);
    Crt c(k);
    EXPECT_EQ(BN_check_prime(c.p.p, ctx, nullptr), 1) << std::hex << type;
    EXPECT_EQ(BN_check_prime(c.q.p, ctx, nullptr), 1) << std::hex << type;
  }
  BN_CTX_free(ctx);
}

// Keys made here, imported into OpenSSL: what one side encrypts the other decrypts.
TEST(Rsa, OurKeysWorkInOpenSsl) {
  engine().seed(104);
  for (const unsigned char* exp : {VULT_RSA_PUB_EXP_3, VULT_RSA_PUB_EXP_FERMAT4}) {
    Bytes crt = keygen(1024, 16, exp);
    // The length byte tells the two exponents apart: 3 takes a single byte, 65537 needs three.
    unsigned e = exp[0] == 1 ? 3 : 65537;
    Bytes plain = private_from_crt(crt, e);
    Crt c(crt);
    Ob n(bn_of(plain.data() + 3, 128)), d(bn_of(plain.data() + 131, 128)), ee(BN_new());
    BN_set_word(ee.p, e);
    // One key carries the CRT numbers and the other just n, e and d, so OpenSSL decrypts our
    // ciphertext by both routes. A wrong dp, dq or qinv would show in the first.
    Key full, nd;
    full.p = ossl_rsa(n.p, ee.p, d.p, c.p.p, c.q.p, c.dp.p, c.dq.p, c.qinv.p);
    nd.p = ossl_rsa(n.p, ee.p, d.p);
    ASSERT_NE(full.p, nullptr);
    ASSERT_NE(nd.p, nullptr);
    Bytes pub = public_of(crt, exp);
    for (int i = 0; i < 5; ++i) {
      Bytes m = block_below(plain.data() + 3, 128);
      Bytes theirs = ossl_raw(full.p, m, false);
      EXPECT_EQ(rsa(pub, m), theirs) << "public operation";
      EXPECT_EQ(rsa(crt, theirs), m);
      EXPECT_EQ(rsa(plain, theirs), m);
      Bytes ours = rsa(pub, m);
      EXPECT_EQ(ossl_raw(full.p, ours, true), m);
      EXPECT_EQ(ossl_raw(nd.p, ours, true), m);
    }
  }
}

// Keys made by OpenSSL, imported here in all three blob forms.
TEST(Rsa, OpenSslKeysWorkHere) {
  engine().seed(105);
  for (unsigned e : {3u, 65537u}) {
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_keygen_init(kc);
    EVP_PKEY_CTX_set_rsa_keygen_bits(kc, 1024);
    Ob ee(BN_new());
    BN_set_word(ee.p, e);
    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(kc, ee.p);
    Key key;
    ASSERT_EQ(EVP_PKEY_keygen(kc, &key.p), 1);
    EVP_PKEY_CTX_free(kc);
    // These start null, and EVP_PKEY_get_bn_param then allocates each number, which its Ob frees.
    Ob n, d, p, q, dp, dq, qinv;
    EVP_PKEY_get_bn_param(key.p, OSSL_PKEY_PARAM_RSA_N, &n.p);
    EVP_PKEY_get_bn_param(key.p, OSSL_PKEY_PARAM_RSA_D, &d.p);
    EVP_PKEY_get_bn_param(key.p, OSSL_PKEY_PARAM_RSA_FACTOR1, &p.p);
    EVP_PKEY_get_bn_param(key.p, OSSL_PKEY_PARAM_RSA_FACTOR2, &q.p);
    EVP_PKEY_get_bn_param(key.p, OSSL_PKEY_PARAM_RSA_EXPONENT1, &dp.p);
    EVP_PKEY_get_bn_param(key.p, OSSL_PKEY_PARAM_RSA_EXPONENT2, &dq.p);
    EVP_PKEY_get_bn_param(key.p, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &qinv.p);
    // The blob wants p the larger prime, with qinv = q^-1 mod p.
    if (BN_cmp(p.p, q.p) < 0) {
      // Swapping the raw pointers moves ownership along with them, so each number is still freed
      // once. The exponents must change places with their primes, because dp belongs to p - 1 and
      // dq to q - 1.
      std::swap(p.p, q.p);
      std::swap(dp.p, dq.p);
      BN_CTX* ctx = BN_CTX_new();
      // The old coefficient is the inverse of the new p modulo the new q, so it cannot be reused
      // and has to be computed again.
      BN_free(qinv.p);
      qinv.p = BN_mod_inverse(nullptr, q.p, p.p, ctx);
      BN_CTX_free(ctx);
    }
    Bytes t17(259), t18(133), t16(323);
    vult_blob::put_header(t17.data(), 17, 1024);
    vult_blob::put_header(t18.data(), 18, 1024);
    vult_blob::put_header(t16.data(), 16, 1024);
    Bytes nb = be(n.p, 128), db = be(d.p, 128);
    std::memcpy(t17.data() + 3, nb.data(), 128);
    std::memcpy(t17.data() + 131, db.data(), 128);
    std::memcpy(t18.data() + 3, nb.data(), 128);
    // Offset 131 is 3 + 128, the exponent's length byte. The blob then becomes 132 + 1 = 133 bytes
    // for exponent 3 and 132 + 3 = 135 for 65537; the resize must come before the exponent is
    // written, as offsets 133 and 134 lie beyond the initial 133 bytes.
    t18[131] = e == 3 ? 1 : 3;
    t18.resize(132 + t18[131]);
    if (e == 3) {
      t18[132] = 3;
    } else {
      // 65537 is 01 00 01 in big-endian bytes.
      t18[132] = 1, t18[133] = 0, t18[134] = 1;
    }
    size_t off = 3;
    for (BIGNUM* x : {p.p, q.p, dp.p, dq.p, qinv.p}) {
      Bytes xb = be(x, 64);
      std::memcpy(t16.data() + off, xb.data(), 64);
      off += 64;
    }
    for (int i = 0; i < 5; ++i) {
      Bytes m = block_below(nb.data(), 128);
      Bytes theirs = ossl_raw(key.p, m, false);
      EXPECT_EQ(rsa(t18, m), theirs);
      EXPECT_EQ(rsa(t17, theirs), m);
      EXPECT_EQ(rsa(t16, theirs), m);
      EXPECT_EQ(ossl_raw(key.p, rsa(t18, m), true), m);
    }
  }
}

// Keys above 4096 bits, in every blob form, against OpenSSL. Keys of 4000 and 4200 bits come
// from OpenSSL primes (so the CRT halves of 2000 and 2100 bits are tried too) and go round
// trip; at 8192 bits, where primes take too long to find, the public and the plain private
// operation are each one modular power over a random odd modulus.
TEST(Rsa, LargeKeysAgreeWithOpenSsl) {
  engine().seed(106);
  BN_CTX* ctx = BN_CTX_new();
  for (unsigned k : {4000u, 4200u}) {
    // H is taken from the library rather than as L / 2: at 4200 bits the modulus fills 525 bytes,
    // while each 2100-bit prime needs 263.
    const size_t L = vult_blob::len_of(k), H = vult_blob::half_of(k);
    Ob p(BN_new()), q(BN_new()), n(BN_new()), e(BN_new()), d(BN_new()), phi(BN_new());
    // The product of two k/2-bit primes has k or k - 1 bits. The header states k, so pairs are
    // drawn until the modulus has exactly that many.
    do {
      ASSERT_EQ(BN_generate_prime_ex(p.p, int(k / 2), 0, nullptr, nullptr, nullptr), 1);
      ASSERT_EQ(BN_generate_prime_ex(q.p, int(k / 2), 0, nullptr, nullptr, nullptr), 1);
      if (BN_cmp(p.p, q.p) < 0) std::swap(p.p, q.p);
      BN_mul(n.p, p.p, q.p, ctx);
    } while (BN_num_bits(n.p) != int(k));
    BN_set_word(e.p, 65537);
    Ob pm1(BN_dup(p.p)), qm1(BN_dup(q.p)), dp(BN_new()), dq(BN_new());
    BN_sub_word(pm1.p, 1);
    BN_sub_word(qm1.p, 1);
    BN_mul(phi.p, pm1.p, qm1.p, ctx);
    // The inverse does not exist if 65537 divides (p-1)(q-1); the test then stops here instead of
    // importing a broken key.
    ASSERT_NE(BN_mod_inverse(d.p, e.p, phi.p, ctx), nullptr);
    // By Fermat's theorem exponents modulo p count only modulo p - 1, so the CRT form stores d
    // reduced that way for each prime.
    BN_mod(dp.p, d.p, pm1.p, ctx);
    BN_mod(dq.p, d.p, qm1.p, ctx);
    Ob qinv(BN_mod_inverse(nullptr, q.p, p.p, ctx));
    Key key;
    key.p = ossl_rsa(n.p, e.p, d.p, p.p, q.p, dp.p, dq.p, qinv.p);
    ASSERT_NE(key.p, nullptr);

    Bytes t17(vult_blob::rsa_private_size(k)), t16(vult_blob::rsa_crt_size(k)), t18;
    vult_blob::put_header(t17.data(), 17, k);
    vult_blob::put_header(t16.data(), 16, k);
    Bytes nb = be(n.p, L), db = be(d.p, L);
    std::memcpy(t17.data() + 3, nb.data(), L);
    std::memcpy(t17.data() + 3 + L, db.data(), L);
    size_t off = 3;
    for (BIGNUM* x : {p.p, q.p, dp.p, dq.p, qinv.p}) {
      Bytes xb = be(x, H);
      std::memcpy(t16.data() + off, xb.data(), H);
      off += H;
    }
    t18 = public_of(t17, VULT_RSA_PUB_EXP_FERMAT4);
    for (int i = 0; i < 2; ++i) {
      Bytes m = block_below(nb.data(), L);
      Bytes theirs = ossl_raw(key.p, m, false);
      EXPECT_EQ(rsa(t18, m), theirs) << k << "-bit public operation";
      EXPECT_EQ(rsa(t17, theirs), m) << k << "-bit plain private operation";
      EXPECT_EQ(rsa(t16, theirs), m) << k << "-bit CRT private operation";
    }
  }
  {
    const unsigned k = 8192;
    const size_t L = vult_blob::len_of(k);
    Ob n(BN_new()), d(BN_new()), e(BN_new()), want(BN_new());
    // The top bit is set so that n has exactly 8192 bits, as the header claims. This n is not
    // built from known primes and d does not undo e, so there is no round trip; each operation is
    // compared with BN_mod_exp on its own.
    ASSERT_EQ(BN_rand(n.p, int(k), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD), 1);
    ASSERT_EQ(BN_rand_range(d.p, n.p), 1);
    BN_set_word(e.p, 65537);
    Bytes nb = be(n.p, L), db = be(d.p, L);
    Bytes t17(vult_blob::rsa_private_size(k));
    vult_blob::put_header(t17.data(), 17, k);
    std::memcpy(t17.data() + 3, nb.data(), L);
    std::memcpy(t17.data() + 3 + L, db.data(), L);
    Bytes t18 = public_of(t17, VULT_RSA_PUB_EXP_FERMAT4);
    Bytes m = block_below(nb.data(), L);
    Ob om(bn_of(m.data(), L));
    BN_mod_exp(want.p, om.p, e.p, n.p, ctx);
    EXPECT_EQ(rsa(t18, m), be(want.p, L)) << "8192-bit public operation";
    BN_mod_exp(want.p, om.p, d.p, n.p, ctx);
    EXPECT_EQ(rsa(t17, m), be(want.p, L)) << "8192-bit plain private operation";
  }
  BN_CTX_free(ctx);
}

// ---- Diffie-Hellman ------------------------------------------------------------------------

TEST(Dh, FixedParameterBlobsAreSafePrimes) {
  // Both primes are all ff bytes except for a short tail: 125 of them and then ef5127 for 1024
  // bits, 62 and then 6b1b for 512. The size is the header, the prime, a length byte and the
  // one-byte generator 7: 3 + 128 + 1 + 1 = 133.
  struct {
    int bits;
    size_t size;
    const char* tail;
  } cases[] = {{1024, 133, "ef5127"}, {512, 69, "6b1b"}};
  BN_CTX* ctx = BN_CTX_new();
  for (const auto& c : cases) {
    unsigned char* blob = VULT_dhParams(c.bits, nullptr, nullptr);
    ASSERT_NE(blob, nullptr);
    Bytes b(blob, blob + c.size);
    free(blob);
    size_t L = size_t(c.bits / 8);
    EXPECT_EQ(b[0], 0x32);
    EXPECT_EQ(vult_blob::bits(b.data()), unsigned(c.bits));
    std::string tail = c.tail;
    size_t tl = tail.size() / 2;
    EXPECT_EQ(to_hex(b.data() + 3, L - tl), std::string(2 * (L - tl), 'f'));
    EXPECT_EQ(to_hex(b.data() + 3 + L - tl, tl), tail);
    EXPECT_EQ(b[3 + L], 1);
    EXPECT_EQ(b[4 + L], 7);
    EXPECT_EQ(VULT_blobSize(b.data(), b.size()), c.size);
    Ob p(bn_of(b.data() + 3, L)), q(BN_dup(p.p));
    // p is odd, so shifting right by one gives (p-1)/2; p is a safe prime when that number is
    // prime as well.
    BN_rshift1(q.p, q.p);
    EXPECT_EQ(BN_check_prime(p.p, ctx, nullptr), 1) << c.bits;
    EXPECT_EQ(BN_check_prime(q.p, ctx, nullptr), 1) << c.bits;
  }
  BN_CTX_free(ctx);
  VULT_errno = 0;
  EXPECT_EQ(VULT_dhParams(768, nullptr, nullptr), nullptr) << "other sizes need a random source";
  EXPECT_EQ(VULT_errno, -5);
}

TEST(Dh, GeneratedParametersHaveASafePrimeAndAGenerator) {
  engine().seed(201);
  Bytes blob(vult_blob::dh_params_size(128, 1));
  ASSERT_EQ(VULT_dhParams(128, blob.data(), rand_byte), blob.data());
  BN_CTX* ctx = BN_CTX_new();
  // For 128 bits the prime occupies bytes 3 to 18, the generator's length is byte 19 and the
  // generator byte 20.
  Ob p(bn_of(blob.data() + 3, 16)), q(BN_dup(p.p)), g(BN_new()), y(BN_new()), two(BN_new());
  BN_rshift1(q.p, q.p);
  EXPECT_EQ(BN_num_bits(p.p), 128);
  EXPECT_EQ(BN_check_prime(p.p, ctx, nullptr), 1);
  EXPECT_EQ(BN_check_prime(q.p, ctx, nullptr), 1);
  ASSERT_EQ(blob[19], 1);
  unsigned gen = blob[20];
  EXPECT_GE(gen, 8u);
  BN_set_word(g.p, gen);
  BN_set_word(two.p, 2);
  // The group has order 2q, so an element generates all of it unless its square or its q-th power
  // is 1. The square needs no check here: only 1 and p - 1 square to 1, and a one-byte value from
  // 8 up is neither.
  BN_mod_exp(y.p, g.p, q.p, p.p, ctx);
  EXPECT_FALSE(BN_is_one(y.p)) << "g generates the whole group";
  // Every smaller candidate from 8 was rightly passed over.
  for (unsigned s = 8; s < gen; ++s) {
    BN_set_word(g.p, s);
    BN_mod_exp(y.p, g.p, two.p, p.p, ctx);
    bool sq_one = BN_is_one(y.p);
    BN_mod_exp(y.p, g.p, q.p, p.p, ctx);
    EXPECT_TRUE(sq_one || BN_is_one(y.p)) << s;
  }
  BN_CTX_free(ctx);
}

// Both sides must reach the same secret from their own x and the other's y, since (g^xa)^xb equals
// (g^xb)^xa modulo p.
TEST(Dh, TwoPartiesAgreeAndTheBlobsOwnValueIsUsed) {
  engine().seed(202);
  unsigned char* params = VULT_dhParams(1024, nullptr, nullptr);
  ASSERT_NE(params, nullptr);
  Bytes xa(128), ya(128), xb(128), yb(128), sa(128), sb(128);
  EXPECT_EQ(VULT_dhKey(params, xa.data(), ya.data(), rand_byte), 128);
  EXPECT_EQ(VULT_dhKey(params, xb.data(), yb.data(), rand_byte), 128);
  EXPECT_EQ(VULT_dh(params, xa.data(), yb.data(), sa.data()), 128);
  EXPECT_EQ(VULT_dh(params, xb.data(), ya.data(), sb.data()), 128);
  EXPECT_EQ(sa, sb);
  EXPECT_NE(xa, xb);
  // A type-0x30 blob carries its own x.
  Bytes with_x(params, params + 133);
  // Type 0x30 is the same parameter blob with x appended, 133 + 128 = 261 bytes. Passing null for
  // x below makes VULT_dh take the appended one, so the secret must equal the first party's.
  with_x[0] = 0x30;
  with_x.insert(with_x.end(), xa.begin(), xa.end());
  EXPECT_EQ(VULT_blobSize(with_x.data(), with_x.size()), 133u + 128u);
  Bytes s0(128);
  EXPECT_EQ(VULT_dh(with_x.data(), nullptr, yb.data(), s0.data()), 128);
  EXPECT_EQ(s0, sa);

  // Refusals: unknown type, missing peer, missing x, and peer values that force the secret.
  Bytes bad(params, params + 133);
  bad[0] = 0x33;
  // The peer value 1 gives the secret 1 for every x, and p - 1 gives only 1 or p - 1, so both
  // would fix the result without knowledge of x.
  Bytes one(128, 0), pm1(params + 3, params + 131);
  one[127] = 1;
  // p is odd, so taking one from its last byte never borrows from the byte before.
  pm1[127] -= 1;
  struct {
    const unsigned char* params;
    const unsigned char* x;
    const unsigned char* peer;
  } cases[] = {{bad.data(), xa.data(), yb.data()},
               {params, xa.data(), nullptr},
               {params, nullptr, yb.data()},
               {params, xa.data(), one.data()},
               {params, xa.data(), pm1.data()}};
  for (const auto& c : cases) {
    VULT_errno = 0;
    EXPECT_EQ(VULT_dh(c.params, c.x, c.peer, s0.data()), 0);
    EXPECT_EQ(VULT_errno, -5);
  }
  VULT_errno = 0;
  EXPECT_EQ(VULT_dhKey(bad.data(), xa.data(), ya.data(), rand_byte), 0);
  EXPECT_EQ(VULT_errno, -5);
  free(params);
}

TEST(Dh, AgreesWithOpenSsl) {
  engine().seed(203);
  unsigned char* params = VULT_dhParams(1024, nullptr, nullptr);
  ASSERT_NE(params, nullptr);
  // The prime is read from the blob, while the generator is written out as 7, the value the fixed
  // blobs hold.
  Ob p(bn_of(params + 3, 128)), g(BN_new());
  BN_set_word(g.p, 7);
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_FFC_P, p.p);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_FFC_G, g.p);
  OSSL_PARAM* dp = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  Key dom;
  EVP_PKEY_fromdata_init(pc);
  ASSERT_EQ(EVP_PKEY_fromdata(pc, &dom.p, EVP_PKEY_KEY_PARAMETERS, dp), 1);
  EVP_PKEY_CTX_free(pc);
  OSSL_PARAM_free(dp);
  OSSL_PARAM_BLD_free(b);

  for (int trial = 0; trial < 3; ++trial) {
    Key theirs;
    // Generating from a key that holds only the domain parameters gives OpenSSL a pair in the same
    // group. Its private value comes from OpenSSL's own generator, so the seed above does not
    // repeat these trials exactly.
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_from_pkey(nullptr, dom.p, nullptr);
    EVP_PKEY_keygen_init(kc);
    ASSERT_EQ(EVP_PKEY_keygen(kc, &theirs.p), 1);
    EVP_PKEY_CTX_free(kc);
    Ob their_pub;
    EVP_PKEY_get_bn_param(theirs.p, OSSL_PKEY_PARAM_PUB_KEY, &their_pub.p);

    Bytes x(128), y(128), ours(128);
    ASSERT_EQ(VULT_dhKey(params, x.data(), y.data(), rand_byte), 128);
    // A public value may start with zero bytes, so it is widened to the full 128 that VULT_dh
    // reads.
    Bytes tp = be(their_pub.p, 128);
    ASSERT_EQ(VULT_dh(params, x.data(), tp.data(), ours.data()), 128);

    // OpenSSL's side with our public value.
    OSSL_PARAM_BLD* pb = OSSL_PARAM_BLD_new();
    Ob yb(bn_of(y.data(), 128));
    OSSL_PARAM_BLD_push_BN(pb, OSSL_PKEY_PARAM_FFC_P, p.p);
    OSSL_PARAM_BLD_push_BN(pb, OSSL_PKEY_PARAM_FFC_G, g.p);
    OSSL_PARAM_BLD_push_BN(pb, OSSL_PKEY_PARAM_PUB_KEY, yb.p);
    OSSL_PARAM* pp = OSSL_PARAM_BLD_to_param(pb);
    EVP_PKEY_CTX* fc = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    Key peer;
    EVP_PKEY_fromdata_init(fc);
    ASSERT_EQ(EVP_PKEY_fromdata(fc, &peer.p, EVP_PKEY_PUBLIC_KEY, pp), 1);
    EVP_PKEY_CTX_free(fc);
    OSSL_PARAM_free(pp);
    OSSL_PARAM_BLD_free(pb);
    EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new(theirs.p, nullptr);
    ASSERT_EQ(EVP_PKEY_derive_init(dc), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(dc, peer.p), 1);
    // Without padding OpenSSL strips leading zero bytes from the secret, and about one run in 256
    // would then differ in length from the library's fixed 128 bytes.
    EVP_PKEY_CTX_set_dh_pad(dc, 1);
    Bytes secret(128);
    size_t len = secret.size();
    ASSERT_EQ(EVP_PKEY_derive(dc, secret.data(), &len), 1);
    EVP_PKEY_CTX_free(dc);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(to_hex(ours), to_hex(secret));
  }
  free(params);
}

}  // namespace
