// The exchange's own primitives against published vectors and against an independent
// implementation (OpenSSL, the test's oracle only): SHA-256 across block boundaries, HMAC with
// short and long keys, X25519 both ways round and with a peer key of small order.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

#include "platform/sec/prim/sec_prim.h"

namespace {

namespace sp = qk::secprim;

std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}
std::string hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Both block functions: the processor's SHA instructions (where it has them) and the portable
// one every other processor runs.
class SecPrimSha : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { sp::sha256_force_portable(GetParam()); }
  void TearDown() override { sp::sha256_force_portable(false); }
};

INSTANTIATE_TEST_SUITE_P(BlockFunction, SecPrimSha, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("Portable") : std::string("Detected");
                         });

TEST_P(SecPrimSha, Sha256AndHmacMatchTheOracleAtEveryLengthAroundTheBlocks) {
  if (GetParam()) {
    EXPECT_FALSE(sp::sha256_uses_instructions());
  }
  std::mt19937 rng(7);
  // Past 128 bytes whole runs of blocks go to the block function at once.
  for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4096 + 17}) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = uint8_t(rng());
    // Fed in uneven pieces, so that the buffering across calls is exercised.
    sp::Sha256 s;
    sp::sha256_init(&s);
    for (size_t at = 0; at < len;) {
      size_t take = std::min<size_t>(len - at, 1 + rng() % 70);
      sp::sha256_update(&s, data.data() + at, take);
      at += take;
    }
    uint8_t mine[32], theirs[32];
    unsigned n = 0;
    sp::sha256_final(&s, mine);
    EVP_Digest(data.data(), len, theirs, &n, EVP_sha256(), nullptr);
    EXPECT_EQ(hex(mine, 32), hex(theirs, 32)) << "length " << len;
    for (size_t klen : {0, 4, 32, 64, 65, 131}) {
      std::vector<uint8_t> key(klen + 1);  // never a null pointer to the oracle
      for (auto& b : key) b = uint8_t(rng());
      struct iovec v[2] = {{data.data(), len / 2}, {data.data() + len / 2, len - len / 2}};
      sp::hmac_sha256(key.data(), klen, v, 2, mine);
      HMAC(EVP_sha256(), key.data(), int(klen), data.data(), len, theirs, &n);
      EXPECT_EQ(hex(mine, 32), hex(theirs, 32)) << "length " << len << " key " << klen;
      // A key made ready once signs message after message, each as the oracle does.
      sp::HmacKey ready;
      sp::hmac_sha256_key(&ready, key.data(), klen);
      for (int again = 0; again < 2; ++again) {
        uint8_t keyed[32];
        sp::hmac_sha256_keyed(ready, v, 2, keyed);
        EXPECT_EQ(hex(keyed, 32), hex(theirs, 32)) << "length " << len << " key " << klen;
      }
    }
  }
  // A published case: key "Jefe".
  std::string msg = "what do ya want for nothing?";
  struct iovec v = {msg.data(), msg.size()};
  uint8_t mac[32];
  sp::hmac_sha256(reinterpret_cast<const uint8_t*>("Jefe"), 4, &v, 1, mac);
  EXPECT_EQ(hex(mac, 32), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SecPrim, X25519AgreesWithPublishedVectorsAndTheOracle) {
  struct Case {
    const char* scalar;
    const char* point;
    const char* want;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      // The top bit of the point is ignored.
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) {
    uint8_t out[32];
    ASSERT_TRUE(sp::x25519(out, unhex(c.scalar).data(), unhex(c.point).data()));
    EXPECT_EQ(hex(out, 32), c.want) << c.scalar;
  }
  // Random keys: both ends reach the secret the oracle computes.
  std::mt19937 rng(11);
  for (int i = 0; i < 50; ++i) {
    uint8_t a[32], b[32], pa[32], pb[32], s1[32], s2[32];
    for (int k = 0; k < 32; ++k) a[k] = uint8_t(rng()), b[k] = uint8_t(rng());
    sp::x25519_base(pa, a);
    sp::x25519_base(pb, b);
    ASSERT_TRUE(sp::x25519(s1, a, pb));
    ASSERT_TRUE(sp::x25519(s2, b, pa));
    EXPECT_EQ(hex(s1, 32), hex(s2, 32));
    EVP_PKEY* ka = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a, 32);
    EVP_PKEY* kb = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pb, 32);
    uint8_t pub[32], want[32];
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(ka, pub, &n);
    EXPECT_EQ(hex(pub, 32), hex(pa, 32));
    EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(ka, nullptr);
    n = 32;
    ASSERT_EQ(EVP_PKEY_derive_init(d), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(d, kb), 1);
    ASSERT_EQ(EVP_PKEY_derive(d, want, &n), 1);
    EXPECT_EQ(hex(s1, 32), hex(want, 32));
    EVP_PKEY_CTX_free(d);
    EVP_PKEY_free(ka);
    EVP_PKEY_free(kb);
  }
  // A peer key of small order (0, 1) gives the all-zero secret, which is refused.
  uint8_t zero[32] = {}, one[32] = {1}, out[32], k[32] = {5};
  EXPECT_FALSE(sp::x25519(out, k, zero));
  EXPECT_FALSE(sp::x25519(out, k, one));
}

TEST(SecPrim, EqualComparesEveryByte) {
  uint8_t a[32] = {}, b[32] = {};
  EXPECT_TRUE(sp::equal(a, b, 32));
  for (int i : {0, 17, 31}) {
    b[i] = 1;
    EXPECT_FALSE(sp::equal(a, b, 32)) << i;
    b[i] = 0;
  }
  uint8_t r1[32] = {}, r2[32] = {};
  ASSERT_TRUE(sp::random_bytes(r1, 32));
  ASSERT_TRUE(sp::random_bytes(r2, 32));
  EXPECT_FALSE(sp::equal(r1, r2, 32));
}

}  // namespace
