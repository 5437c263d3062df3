#include "security/ambrel/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "security/ambrel/tests/oracle.h"

namespace {

using namespace ambrel_test;

std::string md5_hex(const std::string& msg) {
  unsigned char d[16];
  VULT_md5(nullptr, reinterpret_cast<const unsigned char*>(msg.data()), unsigned(msg.size()), d);
  return to_hex(d, 16);
}

std::string sha_hex(const std::string& msg) {
  unsigned char d[20];
  VULT_sha(nullptr, reinterpret_cast<const unsigned char*>(msg.data()), unsigned(msg.size()), d);
  return to_hex(d, 20);
}

// The test suite of RFC 1321.
TEST(Md5, Rfc1321Suite) {
  struct {
    const char* msg;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.msg), c.digest) << '"' << c.msg << '"';
}

// FIPS 180-1 appendix messages and the RFC 3174 test cases.
TEST(Sha1, Fips180AndRfc3174Suite) {
  std::string rep;
  for (int i = 0; i < 80; ++i) rep += "01234567";
  struct {
    std::string msg;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {rep, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sha_hex(c.msg), c.digest) << "message of " << c.msg.size() << " bytes";
}

// Split calls: whole blocks first, the rest with the digest; a partial block in an update call
// is dropped.
TEST(Digest, SplitCallsAndDroppedRemainder) {
  Bytes msg = random_bytes(200);
  const unsigned char* m = msg.data();
  struct Case {
    const char* what;
    std::vector<unsigned> updates;  // lengths of the update calls (digest null)
    unsigned final_len;
    unsigned expect_len;  // the prefix of msg whose one-shot digest must come out
  };
  // 64 + 36 = one call of 100; 128 + 0 = the two blocks alone.
  const Case cases[] = {
      {"64 then 36", {64}, 36, 100},
      {"128 then empty final", {64, 64}, 0, 128},
      {"one-shot 130", {}, 130, 130},
  };
  for (const auto& c : cases) {
    md5_ctx mc;
    sha_ctx sc;
    VULT_md5Init(&mc);
    VULT_shaInit(&sc);
    unsigned off = 0;
    for (unsigned u : c.updates) {
      VULT_md5(&mc, m + off, u, nullptr);
      VULT_sha(&sc, m + off, u, nullptr);
      off += u;
    }
    unsigned char d1[16], d2[16], s1[20], s2[20];
    VULT_md5(&mc, m + off, c.final_len, d1);
    VULT_sha(&sc, m + off, c.final_len, s1);
    VULT_md5(nullptr, m, c.expect_len, d2);
    VULT_sha(nullptr, m, c.expect_len, s2);
    EXPECT_EQ(to_hex(d1, 16), to_hex(d2, 16)) << c.what;
    EXPECT_EQ(to_hex(s1, 20), to_hex(s2, 20)) << c.what;
  }

  // An update call of 70 bytes absorbs 64 and drops 6: the digest equals that of bytes
  // 0..63 followed by the final call's bytes.
  md5_ctx mc;
  VULT_md5Init(&mc);
  VULT_md5(&mc, m, 70, nullptr);
  unsigned char got[16];
  VULT_md5(&mc, m + 100, 20, got);
  Bytes joined(m, m + 64);
  joined.insert(joined.end(), m + 100, m + 120);
  unsigned char want[16];
  VULT_md5(nullptr, joined.data(), unsigned(joined.size()), want);
  EXPECT_EQ(to_hex(got, 16), to_hex(want, 16));
  EXPECT_EQ(mc.blocks, 1u) << "the 70-byte update counts its one whole block";
}

TEST(Digest, InitAllocatesForNullContext) {
  md5_ctx* m = VULT_md5Init(nullptr);
  sha_ctx* s = VULT_shaInit(nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(m->a, 0x67452301u);
  EXPECT_EQ(s->h[4], 0xC3D2E1F0u);
  EXPECT_EQ(m->blocks, 0u);
  free(m);
  free(s);
}

// Random messages of every length around the padding boundaries against OpenSSL, one-shot
// and in 64-byte pieces.
TEST(Digest, MatchesOpenSslOnRandomMessages) {
  engine().seed(1);
  for (unsigned len = 0; len <= 300; ++len) {
    Bytes msg = random_bytes(len);
    unsigned char om[16], os[20], lm[16], ls[20], pm[16], ps[20];
    unsigned n;
    EVP_Digest(msg.data(), len, om, &n, EVP_md5(), nullptr);
    EVP_Digest(msg.data(), len, os, &n, EVP_sha1(), nullptr);
    VULT_md5(nullptr, msg.data(), len, lm);
    VULT_sha(nullptr, msg.data(), len, ls);
    md5_ctx mc;
    sha_ctx sc;
    VULT_md5Init(&mc);
    VULT_shaInit(&sc);
    unsigned off = 0;
    for (; off + 64 <= len; off += 64) {
      VULT_md5(&mc, msg.data() + off, 64, nullptr);
      VULT_sha(&sc, msg.data() + off, 64, nullptr);
    }
    VULT_md5(&mc, msg.data() + off, len - off, pm);
    VULT_sha(&sc, msg.data() + off, len - off, ps);
    ASSERT_EQ(to_hex(lm, 16), to_hex(om, 16)) << "md5 length " << len;
    ASSERT_EQ(to_hex(ls, 20), to_hex(os, 20)) << "sha1 length " << len;
    ASSERT_EQ(to_hex(pm, 16), to_hex(om, 16)) << "md5 pieces, length " << len;
    ASSERT_EQ(to_hex(ps, 20), to_hex(os, 20)) << "sha1 pieces, length " << len;
  }
}

// Every length around the padding and a long message, one-shot, and the compression function
// from chaining words of its own: the processor's SHA instructions and the plain code give the
// same digests and words.
TEST(Sha1, InstructionsAndPlainCodeAgree) {
  engine().seed(9);
  const Bytes msg = random_bytes(16 * 1024 + 77);
  for (unsigned len = 0; len <= msg.size(); len += len < 300 ? 1 : 4001) {
    const auto [fast, plain] = on_both_paths([&] {
      unsigned char d[20];
      VULT_sha(nullptr, msg.data(), len, d);
      return to_hex(d, 20);
    });
    ASSERT_EQ(fast, plain) << "length " << len;
  }
  for (unsigned blocks = 1; blocks <= 9; ++blocks) {
    sha_ctx start;
    for (auto& w : start.h) w = uint32_t(engine()());
    const auto [fast, plain] = on_both_paths([&] {
      sha_ctx c = start;
      shaInternal(&c, msg.data() + 3, blocks);
      return std::vector<uint32_t>(c.h, c.h + 5);
    });
    EXPECT_EQ(fast, plain) << blocks << " blocks";
  }
}

}  // namespace
