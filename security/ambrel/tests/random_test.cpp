#include "security/ambrel/random.h"

#include <gtest/gtest.h>

#include <cstring>

#include "security/ambrel/digest.h"
#include "security/ambrel/tests/oracle.h"

namespace {

using namespace ambrel_test;

TEST(Random, Log2Table) {
  struct {
    uint32_t x;
    unsigned want;
  } cases[] = {{0, 0},     {1, 0},      {2, 1000},   {3, 1585},    {64, 6000},
               {65, 6022}, {127, 6989}, {128, 7000}, {1000, 9966}, {0x80000000u, 31000}};
  for (const auto& c : cases) EXPECT_EQ(VULT_log2k(c.x), c.want) << c.x;
}

TEST(Random, TrueRandomBytesComeFromTheBlockBackwards) {
  trng_state t;
  std::memset(&t, 0, sizeof t);
  unsigned char buf[10];
  VULT_trng(&t, buf, 10);
  // Two blocks: bytes 9..2 from the first, 1 and 0 from the second, whose last two bytes are
  // used.
  EXPECT_EQ(t.avail, 6u);
  EXPECT_EQ(buf[1], t.out[7]);
  EXPECT_EQ(buf[0], t.out[6]);
  EXPECT_GE(t.target, 1u) << "the sample target adapts and stays";
  uint8_t zeros[256] = {};
  EXPECT_NE(std::memcmp(t.pool, zeros, sizeof zeros), 0);
  // The next bytes continue the same block.
  unsigned char more[6];
  uint8_t block[8];
  std::memcpy(block, t.out, 8);
  VULT_trng(&t, more, 6);
  EXPECT_EQ(t.avail, 0u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(more[i], block[i]);

  trng_state u;
  std::memset(&u, 0, sizeof u);
  unsigned char other[10];
  VULT_trng(&u, other, 10);
  EXPECT_NE(std::memcmp(buf, other, 10), 0) << "two contexts give different bytes";
}

// The generator as the documented model: counter up, hash at q = 0, output state[q].
struct Model {
  uint8_t st[32];
  uint32_t counter;
  uint8_t next() {
    ++counter;
    unsigned q = counter % 8;
    if (q == 0) VULT_md5(nullptr, st, 32, st);
    return st[q];
  }
};

TEST(Random, SeedingAndTheOutputSequence) {
  prng_state p;
  std::memset(&p, 0, sizeof p);
  const unsigned char s3[] = {1, 2, 3};
  VULT_seedPrng(&p, s3, 3);
  EXPECT_EQ(p.state[0], 3);
  EXPECT_EQ(p.state[1], 2);
  EXPECT_EQ(p.state[2], 1);
  EXPECT_EQ(p.counter, 1u);

  unsigned char s40[40];
  for (int i = 0; i < 40; ++i) s40[i] = uint8_t(i);
  std::memset(&p, 0, sizeof p);
  VULT_seedPrng(&p, s40, 40);
  for (int pos = 0; pos < 32; ++pos) EXPECT_EQ(p.state[pos], 39 - pos) << "the last 32 win";

  // 32 given bytes: state[2..7] first, then the digest bytes.
  std::memset(&p, 0, sizeof p);
  Bytes seed = random_bytes(32);
  VULT_seedPrng(&p, seed.data(), 32);
  uint8_t seeded[32];
  std::memcpy(seeded, p.state, 32);
  unsigned char out[100];
  VULT_prng(&p, out, 100);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], seeded[2 + i]) << i;
  Model m;
  for (int i = 0; i < 32; ++i) m.st[31 - i] = seed[size_t(i)];
  m.counter = 1;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(out[i], m.next()) << "byte " << i;
  EXPECT_EQ(p.counter, 101u);

  // Reseeding keeps the counter running.
  VULT_seedPrng(&p, seed.data(), 32);
  EXPECT_EQ(p.counter, 101u);
}

TEST(Random, UnseededContextSeedsItselfFromTheTrueRandomGenerator) {
  prng_state a, b;
  std::memset(&a, 0, sizeof a);
  std::memset(&b, 0, sizeof b);
  unsigned char x[16], y[16];
  VULT_prng(&a, x, 16);
  VULT_prng(&b, y, 16);
  EXPECT_EQ(a.counter, 17u);
  EXPECT_NE(std::memcmp(x, y, 16), 0);
  // Without seed bytes only min(len, 32) true-random bytes are drawn.
  prng_state c;
  std::memset(&c, 0, sizeof c);
  VULT_seedPrng(&c, nullptr, 16);
  EXPECT_EQ(c.trng.avail, 0u) << "16 bytes are two whole blocks";
  EXPECT_EQ(c.counter, 1u);
}

TEST(Random, MixingFollowsItsSettings) {
  Bytes seed = random_bytes(32);
  // mix_count 0: the true-random context is never touched after seeding.
  prng_state p;
  std::memset(&p, 0, sizeof p);
  VULT_seedPrng(&p, seed.data(), 32);
  trng_state before = p.trng;
  unsigned char out[200];
  VULT_prng(&p, out, 200);
  EXPECT_EQ(std::memcmp(&before, &p.trng, sizeof before), 0);

  // mix_count 1 and a long interval: only the buffered true-random bytes are mixed in.
  prng_state q;
  std::memset(&q, 0, sizeof q);
  VULT_seedPrng(&q, seed.data(), 32);
  unsigned char tmp[3];
  VULT_trng(&q.trng, tmp, 3);
  ASSERT_EQ(q.trng.avail, 5u);
  uint8_t block[8];
  std::memcpy(block, q.trng.out, 8);
  q.mix_count = 1;
  q.mix_secs = 1000000;
  VULT_prng(&q, out, 200);
  EXPECT_EQ(q.trng.avail, 0u);
  EXPECT_EQ(std::memcmp(block, q.trng.out, 8), 0) << "no fresh block was made";

  // Against the unmixed model: the first bytes differ where a nonzero byte was mixed in,
  // then the sequence runs on from the mixed state without further mixing.
  Model m;
  for (int i = 0; i < 32; ++i) m.st[31 - i] = seed[size_t(i)];
  m.counter = 1;
  for (int i = 0; i < 5; ++i) {
    ++m.counter;
    unsigned qpos = m.counter % 8;
    m.st[qpos] ^= block[4 - i];
    if (qpos == 0) VULT_md5(nullptr, m.st, 32, m.st);
    ASSERT_EQ(out[i], m.st[qpos]) << "mixed byte " << i;
  }
  for (int i = 5; i < 200; ++i) ASSERT_EQ(out[i], m.next()) << "byte " << i;
}

}  // namespace
