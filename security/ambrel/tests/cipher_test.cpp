/*
 * Checks the AES/Rijndael, DES and RC4 functions against published vectors, OpenSSL and a second
 * Rijndael written out here. The block cipher calls share one shape: a key function expands the
 * key into a caller-owned word array, then the cipher call takes direction, schedule, optional
 * chaining value, input, output and byte length. A null chaining value selects ECB; a non-null one
 * selects CBC and is overwritten, so the tests restore or copy it between calls. Refused arguments
 * are seen through VULT_errno, which is zeroed just before the call under test. Tests that use
 * random data first seed engine() with a fixed number.
 */
#include "security/ambrel/cipher.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/rc4.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "security/ambrel/tests/oracle.h"

namespace {

using namespace ambrel_test;

// Expands the key afresh on each call and runs ECB by passing no chaining value. The input has to
// be a whole number of blocks of blocklen bytes, which is 16, 24 or 32. A refused key is recorded
// by EXPECT_NE but does not stop the caller.
Bytes aes_ecb(const Bytes& key, const Bytes& in, int blocklen, bool decrypt) {
  unsigned int sched[VULT_AES_MAX_SCHEDULE_WORDS];
  EXPECT_NE(VULT_aesKey(key.data(), int(key.size()), sched, blocklen), nullptr);
  Bytes out(in.size());
  VULT_aes(decrypt, sched, nullptr, in.data(), out.data(), unsigned(in.size()));
  return out;
}

// ---- Rijndael ------------------------------------------------------------------------------

TEST(Aes, Fips197Vectors) {
  struct {
    const char* key;
    const char* pt;
    const char* ct;
  } cases[] = {
      // Appendix B (cipher example) and C.1 to C.3 (example vectors).
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
      // All-zero key and block.
      {"00000000000000000000000000000000", "00000000000000000000000000000000",
       "66e94bd4ef8a2c3b884cfa59ca342b2e"},
      {"000000000000000000000000000000000000000000000000", "00000000000000000000000000000000",
       "aae06992acbf52a3e8f4a96ec9300bd7"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "00000000000000000000000000000000", "dc95c078a2408989ad48a21492842087"},
  };
  // Each row is used in both directions, so decryption is held to the published plaintext and not
  // merely to undoing our own encryption. Comparing hex strings makes a mismatch readable in the
  // test output.
  for (const auto& c : cases) {
    Bytes key = hex(c.key), pt = hex(c.pt);
    EXPECT_EQ(to_hex(aes_ecb(key, pt, 16, false)), c.ct) << "key " << c.key;
    EXPECT_EQ(to_hex(aes_ecb(key, hex(c.ct), 16, true)), c.pt) << "key " << c.key;
  }
}

// A deliberately plain Rijndael over a 4 x Nb byte state (S-box from log tables of the
// generator 3), to check the table-driven cipher for the block sizes no reference library
// offers.
struct PlainRijndael {
  // Filled once by the constructor and only read afterwards, so one const object can serve any
  // number of encrypt calls.
  uint8_t sbox[256];
  PlainRijndael() {
    uint8_t exp[256], log[256] = {};
    uint8_t x = 1;
    // The powers of 3 run through all 255 nonzero field elements before repeating, so this fills
    // log for each nonzero byte. exp[255] stays unset; the lookup below has to keep its index
    // under 255.
    for (int i = 0; i < 255; ++i) {
      exp[i] = x;
      log[x] = uint8_t(i);
      // The cast drops the ninth bit, and 0x1b folds it back into the field. For x = 0x80: 0x80 ^
      // 0x100 ^ 0x1b is 0x19b, stored as 0x9b.
      x = uint8_t(x ^ (x << 1) ^ ((x & 0x80) ? 0x1b : 0));  // x * 3
    }
    for (int v = 0; v < 256; ++v) {
      // The inverse of 3^n is 3^(255-n). The modulo matters for v = 1, whose log is 0: 255 would
      // land on the unset entry, while 255 % 255 gives exp[0] = 1. Zero has no inverse and is
      // mapped to zero, which makes sbox[0] equal 0x63.
      uint8_t inv = v ? exp[(255 - log[v]) % 255] : 0;
      uint8_t s = 0x63;
      // The affine step: output bit i is the XOR of inverse bits i, i+4, i+5, i+6 and i+7 modulo
      // 8, on top of the constant 0x63. For v = 1 the inverse is 1, its single bit reaches output
      // bits 0 to 4 (0x1f), and 0x63 ^ 0x1f gives 0x7c.
      for (int bit = 0; bit < 8; ++bit) {
        int b = ((inv >> bit) ^ (inv >> ((bit + 4) % 8)) ^ (inv >> ((bit + 5) % 8)) ^
                 (inv >> ((bit + 6) % 8)) ^ (inv >> ((bit + 7) % 8))) &
                1;
        s ^= uint8_t(b << bit);
      }
      sbox[v] = s;
    }
  }
  // Doubling in the field with reduction by 0x1b: 0x57 becomes 0xae, and 0x80 becomes 0x1b.
  static uint8_t mul2(uint8_t a) { return uint8_t((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }

  // Encrypts exactly one block whose size is taken from the input: 32 bytes are one 256-bit block
  // here, not two AES blocks. Both sizes are expected to be 16, 24 or 32 bytes; nothing here
  // checks them.
  Bytes encrypt(const Bytes& key, const Bytes& in) const {
    const int nb = int(in.size()) / 4, nk = int(key.size()) / 4;
    // The larger of block and key decides the rounds: 16/16 gives 10 rounds and 4 * 11 = 44
    // schedule words, while a 32-byte block gives 14 rounds and 8 * 15 = 120 words for any key
    // size.
    const int nr = std::max(nb, nk) + 6;
    std::vector<std::array<uint8_t, 4>> w(size_t(nb * (nr + 1)));
    for (int i = 0; i < nk; ++i)
      for (int r = 0; r < 4; ++r) w[size_t(i)][size_t(r)] = key[size_t(4 * i + r)];
    uint8_t rcon = 1;
    for (int i = nk; i < nb * (nr + 1); ++i) {
      auto t = w[size_t(i - 1)];
      // At each multiple of nk the previous word is rotated by one byte, substituted and mixed
      // with the round constant. The right-hand side is built in full before t is assigned, so it
      // reads the old bytes. A 32-byte block with a 16-byte key needs 29 constants (i = 4, 8, ...
      // 116), so rcon goes on past 0x80 to 0x1b, 0x36 and further by field doubling.
      if (i % nk == 0) {
        t = {uint8_t(sbox[t[1]] ^ rcon), sbox[t[2]], sbox[t[3]], sbox[t[0]]};
        rcon = mul2(rcon);
      } else if (nk > 6 && i % nk == 4) {
        for (auto& b : t) b = sbox[b];
      }
      for (int r = 0; r < 4; ++r)
        w[size_t(i)][size_t(r)] = w[size_t(i - nk)][size_t(r)] ^ t[size_t(r)];
    }
    std::vector<std::array<uint8_t, 4>> s(static_cast<size_t>(nb));
    // The first nb schedule words are added before round 1. State and schedule are both held by
    // column, so byte 4 * c + r of the block is row r of column c.
    for (int c = 0; c < nb; ++c)
      for (int r = 0; r < 4; ++r)
        s[size_t(c)][size_t(r)] = in[size_t(4 * c + r)] ^ w[size_t(c)][size_t(r)];
    // Row offsets depend on the block width: 0, 1, 2, 3 for four and six columns, but 0, 1, 3, 4
    // for eight. This is where a 32-byte block departs from the AES pattern.
    const int shift[4] = {0, 1, nb == 8 ? 3 : 2, nb == 8 ? 4 : 3};
    for (int round = 1; round <= nr; ++round) {
      for (auto& col : s)
        for (auto& b : col) b = sbox[b];
      // The row shift reads from this copy, since shifting within s would pick up columns already
      // overwritten. Row 0 has offset 0 and is left alone.
      auto t = s;
      for (int c = 0; c < nb; ++c)
        for (int r = 1; r < 4; ++r)
          s[size_t(c)][size_t(r)] = t[size_t((c + shift[r]) % nb)][size_t(r)];
      // The last round leaves out the column mixing; with it, even the FIPS 197 block would come
      // out wrong.
      if (round != nr) {
        for (auto& col : s) {
          // The four old bytes are saved first because each new byte depends on all of them.
          // Multiplying by 3 is written as mul2(a) ^ a, so col[0] is 2*a0 + 3*a1 + a2 + a3 in the
          // field.
          uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
          col[0] = uint8_t(mul2(a0) ^ mul2(a1) ^ a1 ^ a2 ^ a3);
          col[1] = uint8_t(a0 ^ mul2(a1) ^ mul2(a2) ^ a2 ^ a3);
          col[2] = uint8_t(a0 ^ a1 ^ mul2(a2) ^ mul2(a3) ^ a3);
          col[3] = uint8_t(mul2(a0) ^ a0 ^ a1 ^ a2 ^ mul2(a3));
        }
      }
      for (int c = 0; c < nb; ++c)
        for (int r = 0; r < 4; ++r) s[size_t(c)][size_t(r)] ^= w[size_t(round * nb + c)][size_t(r)];
    }
    Bytes out(in.size());
    for (int c = 0; c < nb; ++c)
      for (int r = 0; r < 4; ++r) out[size_t(4 * c + r)] = s[size_t(c)][size_t(r)];
    return out;
  }
};

// Covers the nine pairings of block and key size. The plain form has no decryption, so the inverse
// direction is tested by recovering the plaintext from a ciphertext that has already been matched.
TEST(Aes, AllBlockAndKeySizesMatchPlainRijndael) {
  engine().seed(7);
  const PlainRijndael plain;
  // The FIPS 197 example key and block through the plain form first, so that it is known to be
  // Rijndael itself.
  ASSERT_EQ(to_hex(plain.encrypt(hex("2b7e151628aed2a6abf7158809cf4f3c"),
                                 hex("3243f6a8885a308d313198a2e0370734"))),
            "3925841d02dc09fbdc118597196a0b32");
  for (int bl : {16, 24, 32}) {
    for (int kl : {16, 24, 32}) {
      SCOPED_TRACE("block " + std::to_string(bl) + " key " + std::to_string(kl));
      // bl / 4 * (max / 4 + 7) is the column count times rounds plus one, the size of one expanded
      // key. The expected total is twice that plus two words: 16/16 gives 2 + 2 * 44 = 90, and
      // 32/16 gives 2 + 2 * 120 = 242.
      EXPECT_EQ(VULT_aesScheduleWords(kl, bl),
                2u + 2u * unsigned(bl / 4 * (std::max(bl, kl) / 4 + 7)));
      for (int trial = 0; trial < 20; ++trial) {
        Bytes key = random_bytes(size_t(kl)), pt = random_bytes(size_t(bl));
        Bytes ct = aes_ecb(key, pt, bl, false);
        ASSERT_EQ(to_hex(ct), to_hex(plain.encrypt(key, pt)));
        ASSERT_EQ(to_hex(aes_ecb(key, ct, bl, true)), to_hex(pt));
      }
    }
  }
}

TEST(Aes, BadLengthsAreRefusedAndTouchNothing) {
  unsigned int sched[VULT_AES_MAX_SCHEDULE_WORDS];
  Bytes key(32, 1);
  // Each pair joins one unsupported length with one supported length, so a refusal can be put down
  // to a single argument. 20 shows that being a multiple of four bytes is not enough.
  struct {
    int keylen, blocklen;
  } bad[] = {{20, 16}, {0, 16}, {16, 20}, {16, 0}, {33, 32}};
  for (const auto& b : bad) {
    VULT_errno = 0;
    EXPECT_EQ(VULT_aesKey(key.data(), b.keylen, sched, b.blocklen), nullptr);
    EXPECT_EQ(VULT_errno, -5);
  }
  // A valid schedule is needed from here on, so that the errors below can only come from the data
  // arguments.
  ASSERT_NE(VULT_aesKey(key.data(), 16, sched, 16), nullptr);
  Bytes in(32, 7), out(32, 0xAA), iv(16, 0x55);
  VULT_errno = 0;
  // 17 bytes is one full block and one byte over. The whole call must be refused up front: the
  // fill patterns 0xAA and 0x55 would reveal a first block written or a chaining value advanced
  // before the length check.
  VULT_aes(0, sched, iv.data(), in.data(), out.data(), 17);
  EXPECT_EQ(VULT_errno, -5);
  EXPECT_EQ(out, Bytes(32, 0xAA));
  EXPECT_EQ(iv, Bytes(16, 0x55));
  VULT_errno = 0;
  // Encryption accepts a null output and acts as a MAC; AES decryption does not. DES differs here,
  // as its CBC test decrypts with a null output.
  VULT_aes(1, sched, iv.data(), in.data(), nullptr, 16);
  EXPECT_EQ(VULT_errno, -5) << "decryption needs an output buffer";
}

TEST(Aes, CbcInPiecesInPlaceAndMac) {
  engine().seed(3);
  for (int bl : {16, 24, 32}) {
    unsigned int sched[VULT_AES_MAX_SCHEDULE_WORDS];
    Bytes key = random_bytes(32);
    VULT_aesKey(key.data(), 32, sched, bl);
    Bytes msg = random_bytes(size_t(4 * bl)), iv0 = random_bytes(size_t(bl));
    Bytes one(msg.size()), two(msg.size());
    // VULT_aes writes the chaining value back, so a working copy is passed and iv0 is kept for the
    // later runs.
    Bytes iv = iv0;
    VULT_aes(0, sched, iv.data(), msg.data(), one.data(), unsigned(msg.size()));
    Bytes iv_after_one = iv;
    iv = iv0;
    VULT_aes(0, sched, iv.data(), msg.data(), two.data(), unsigned(2 * bl));
    // The chaining value left by the previous call is deliberately not reset here; it is what
    // joins the two halves into one CBC message.
    VULT_aes(0, sched, iv.data(), msg.data() + 2 * bl, two.data() + 2 * bl, unsigned(2 * bl));
    EXPECT_EQ(one, two) << "block " << bl;
    EXPECT_EQ(iv, iv_after_one);
    EXPECT_EQ(Bytes(one.end() - bl, one.end()), iv) << "the chaining value is the last block";
    // A MAC: no output, only the chaining value.
    Bytes mac = iv0;
    VULT_aes(0, sched, mac.data(), msg.data(), nullptr, unsigned(msg.size()));
    EXPECT_EQ(mac, iv_after_one);
    // Decryption in place, in two pieces.
    Bytes buf = one;
    iv = iv0;
    // In-place CBC decryption needs each ciphertext block after it has been overwritten, to unmask
    // the next one. One block followed by three tests this both inside a call and across the
    // boundary between calls.
    VULT_aes(1, sched, iv.data(), buf.data(), buf.data(), unsigned(bl));
    VULT_aes(1, sched, iv.data(), buf.data() + bl, buf.data() + bl, unsigned(3 * bl));
    EXPECT_EQ(buf, msg) << "block " << bl;
  }
}

// Any length other than 16 or 24 falls through to the 256-bit cipher, so callers must pass 16, 24
// or 32.
const EVP_CIPHER* ossl_aes(size_t keylen, bool cbc) {
  switch (keylen) {
    case 16:
      return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24:
      return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    default:
      return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
  }
}

// One-shot reference run. iv is a pointer so that ECB can pass none, and the caller's value is not
// changed.
Bytes ossl_crypt(const EVP_CIPHER* c, const Bytes& key, const Bytes* iv, const Bytes& in,
                 bool enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv ? iv->data() : nullptr, enc ? 1 : 0);
  // With padding left on, encryption would add a 16-byte block and the result could not equal
  // ours. With it off, the input must be whole blocks, and the final call contributes no bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + m));
  return out;
}

TEST(Aes, MatchesOpenSslOnRandomData) {
  engine().seed(11);
  for (size_t kl : {16, 24, 32}) {
    for (bool cbc : {false, true}) {
      for (int trial = 0; trial < 25; ++trial) {
        Bytes key = random_bytes(kl), iv = random_bytes(16);
        // Between 1 and 20 blocks, so 16 to 320 bytes and always a whole number of blocks.
        Bytes msg = random_bytes(16 * size_t(1 + engine()() % 20));
        unsigned int sched[VULT_AES_MAX_SCHEDULE_WORDS];
        VULT_aesKey(key.data(), int(kl), sched, 16);
        Bytes ours(msg.size()), back(msg.size());
        Bytes v = iv;
        VULT_aes(0, sched, cbc ? v.data() : nullptr, msg.data(), ours.data(), unsigned(msg.size()));
        ASSERT_EQ(to_hex(ours),
                  to_hex(ossl_crypt(ossl_aes(kl, cbc), key, cbc ? &iv : nullptr, msg, true)))
            << kl << (cbc ? " cbc" : " ecb");
        v = iv;
        VULT_aes(1, sched, cbc ? v.data() : nullptr, ours.data(), back.data(),
                 unsigned(msg.size()));
        ASSERT_EQ(back, msg);
      }
    }
  }
}

// Every mode, direction and key size, at lengths below, at and past the instructions' groups of
// four blocks, in place, in pieces and as a MAC: the processor's instructions and the plain
// code give the same bytes and the same chaining value.
TEST(Aes, InstructionsAndPlainCodeAgree) {
  engine().seed(5);
  for (int kl : {16, 24, 32}) {
    unsigned int sched[VULT_AES_MAX_SCHEDULE_WORDS];
    Bytes key = random_bytes(size_t(kl));
    ASSERT_NE(VULT_aesKey(key.data(), kl, sched, 16), nullptr);
    for (unsigned blocks : {0u, 1u, 3u, 4u, 5u, 8u, 9u, 67u}) {
      // Drawn outside the lambda, so both code paths work on identical input. Random bytes also
      // serve as ciphertext when decrypting, because no padding is checked.
      const Bytes msg = random_bytes(16 * blocks), iv0 = random_bytes(16);
      for (int dec : {0, 1}) {
        for (bool cbc : {false, true}) {
          SCOPED_TRACE("key " + std::to_string(kl) + " blocks " + std::to_string(blocks) +
                       (dec ? " decrypt" : " encrypt") + (cbc ? " cbc" : " ecb"));
          // Whole, then in place in two pieces (the second starting off the groups of four).
          auto run = [&] {
            Bytes out(msg.size()), iv = iv0;
            VULT_aes(dec, sched, cbc ? iv.data() : nullptr, msg.data(), out.data(),
                     unsigned(msg.size()));
            Bytes buf = msg, iv2 = iv0;
            // A third of the blocks, rounded down: 67 blocks split into 22 and 45, 4 into 1 and 3.
            // With 0 or 1 block the first call has length zero and must leave data and chaining
            // value unchanged.
            const unsigned first = 16 * (blocks / 3);
            VULT_aes(dec, sched, cbc ? iv2.data() : nullptr, buf.data(), buf.data(), first);
            VULT_aes(dec, sched, cbc ? iv2.data() : nullptr, buf.data() + first, buf.data() + first,
                     unsigned(msg.size()) - first);
            EXPECT_EQ(buf, out);
            EXPECT_EQ(iv2, iv);
            // Appending the chaining value lets the single comparison after on_both_paths cover it
            // along with the output. In ECB it is still iv0, as no pointer was passed.
            out.insert(out.end(), iv.begin(), iv.end());
            if (!dec && cbc) {  // the MAC alone
              Bytes mac = iv0;
              VULT_aes(0, sched, mac.data(), msg.data(), nullptr, unsigned(msg.size()));
              out.insert(out.end(), mac.begin(), mac.end());
            }
            return out;
          };
          const auto [fast, plain] = on_both_paths(run);
          ASSERT_EQ(to_hex(fast), to_hex(plain));
        }
      }
    }
  }
}

// ---- DES -----------------------------------------------------------------------------------

Bytes des_ecb(const Bytes& keys, const Bytes& in, bool decrypt) {
  // The number of keys follows from the length of the key material: 8, 16 or 24 bytes select one,
  // two or three keys.
  unsigned int sched[VULT_DES_MAX_SCHEDULE_WORDS];
  EXPECT_NE(VULT_desKey(keys.data(), int(keys.size() / 8), sched), nullptr);
  Bytes out(in.size());
  VULT_des(decrypt, sched, nullptr, in.data(), out.data(), unsigned(in.size()));
  return out;
}

// Classic examples and rows of the NBS validation tables (variable plaintext and variable key
// under the all-odd-parity zero key), then triple DES from the standard's example.
TEST(Des, KnownAnswers) {
  struct {
    const char* key;
    const char* pt;
    const char* ct;
  } cases[] = {
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
      {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
      {"0101010101010101", "2000000000000000", "2e8653104f3834ea"},
      {"0101010101010101", "1000000000000000", "4bd388ff6cd81d4f"},
      {"0101010101010101", "0800000000000000", "20b9e767b2fb1456"},
      {"0101010101010101", "0400000000000000", "55579380d77138ef"},
      {"0101010101010101", "0200000000000000", "6cc5defaaf04512f"},
      {"0101010101010101", "0100000000000000", "0d9f279ba5d87260"},
      {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
      {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
      {"2001010101010101", "0000000000000000", "7ad16ffb79c45926"},
      {"1001010101010101", "0000000000000000", "d3746294ca6a6cf3"},
      {"0801010101010101", "0000000000000000", "809f5f873c1fd761"},
      {"0401010101010101", "0000000000000000", "c02faffec989d1fc"},
      {"0201010101010101", "0000000000000000", "4615aa1d33e72f10"},
      // Three-key triple DES: "The qufck brown fox jump".
      {"0123456789abcdef23456789abcdef01456789abcdef0123",
       "54686520717566636b2062726f776e20666f78206a756d70",
       "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(des_ecb(hex(c.key), hex(c.pt), false)), c.ct) << "key " << c.key;
    EXPECT_EQ(to_hex(des_ecb(hex(c.key), hex(c.ct), true)), c.pt) << "key " << c.key;
  }
}

// Triple DES encrypts, decrypts and encrypts again. With both keys equal the first two steps
// cancel and a single encryption remains, so the two-key form must reproduce plain DES.
TEST(Des, TwoEqualKeysAreSingleDesAndParityIsIgnored) {
  engine().seed(5);
  for (int trial = 0; trial < 10; ++trial) {
    Bytes k = random_bytes(8), msg = random_bytes(64);
    Bytes kk = k;
    kk.insert(kk.end(), k.begin(), k.end());
    EXPECT_EQ(des_ecb(kk, msg, false), des_ecb(k, msg, false));
    Bytes flipped = k;
    // DES ignores the lowest bit of each key byte, so flipping all eight of them must give the
    // same ciphertext.
    for (auto& b : flipped) b ^= 1;  // parity bits only
    EXPECT_EQ(des_ecb(flipped, msg, false), des_ecb(k, msg, false));
  }
}

TEST(Des, CbcPiecesMacAndErrors) {
  engine().seed(9);
  unsigned int sched[VULT_DES_MAX_SCHEDULE_WORDS];
  Bytes keys = random_bytes(24), msg = random_bytes(48);
  VULT_desKey(keys.data(), 3, sched);
  Bytes iv(8, 0), one(48), two(48);
  VULT_des(0, sched, iv.data(), msg.data(), one.data(), 48);
  Bytes iv_one = iv;
  // The first run left its last ciphertext block in iv. Without going back to zero the split run
  // would start from another value and could not match.
  iv.assign(8, 0);
  VULT_des(0, sched, iv.data(), msg.data(), two.data(), 24);
  VULT_des(0, sched, iv.data(), msg.data() + 24, two.data() + 24, 24);
  EXPECT_EQ(one, two);
  Bytes mac(8, 0);
  VULT_des(0, sched, mac.data(), msg.data(), nullptr, 48);
  EXPECT_EQ(mac, iv_one) << "a null output leaves the CBC MAC in the chaining value";
  EXPECT_EQ(mac, Bytes(one.end() - 8, one.end()));
  // Decryption with a null output only chains: the chaining value becomes the last block.
  Bytes dv(8, 0);
  VULT_des(1, sched, dv.data(), one.data(), nullptr, 48);
  EXPECT_EQ(dv, Bytes(one.end() - 8, one.end()));

  // The count must be 1 to 3; these values sit just below and above that range, plus a negative
  // one.
  for (int count : {0, 4, -1}) {
    VULT_errno = 0;
    EXPECT_EQ(VULT_desKey(keys.data(), count, sched), nullptr);
    EXPECT_EQ(VULT_errno, -5);
  }
  VULT_desKey(keys.data(), 1, sched);
  Bytes out(16, 0xEE), v(8, 0x11);
  VULT_errno = 0;
  // One byte short of a block. As with AES, the call must fail before it touches the output or the
  // chaining value.
  VULT_des(0, sched, v.data(), msg.data(), out.data(), 7);
  EXPECT_EQ(VULT_errno, -5);
  EXPECT_EQ(out, Bytes(16, 0xEE));
  EXPECT_EQ(v, Bytes(8, 0x11));
}

TEST(Des, MatchesOpenSslOnRandomData) {
  engine().seed(13);
  for (int nkeys : {1, 2, 3}) {
    for (bool cbc : {false, true}) {
      for (int trial = 0; trial < 20; ++trial) {
        Bytes keys = random_bytes(size_t(8 * nkeys)), iv = random_bytes(8);
        Bytes msg = random_bytes(8 * size_t(1 + engine()() % 16));
        unsigned int sched[VULT_DES_MAX_SCHEDULE_WORDS];
        VULT_desKey(keys.data(), nkeys, sched);
        Bytes ours(msg.size()), ref(msg.size()), back(msg.size());
        Bytes v = iv;
        VULT_des(0, sched, cbc ? v.data() : nullptr, msg.data(), ours.data(), unsigned(msg.size()));
        DES_key_schedule ks[3];
        for (int i = 0; i < 3; ++i)
          DES_set_key_unchecked(
              reinterpret_cast<const_DES_cblock*>(keys.data() + 8 * (nkeys == 3 ? i : i % 2)),
              &ks[i]);
        DES_cblock ivb;
        // OpenSSL's CBC functions advance this value in place, so they get a copy; iv is needed
        // again for our decryption.
        std::memcpy(ivb, iv.data(), 8);
        // The OpenSSL ECB calls handle one 8-byte block each, hence the loop. In CBC mode it
        // changes nothing, and the whole message goes through one call below.
        for (size_t off = 0; off < msg.size(); off += 8) {
          auto* in = reinterpret_cast<const_DES_cblock*>(msg.data() + off);
          auto* o = reinterpret_cast<DES_cblock*>(ref.data() + off);
          if (!cbc) {
            if (nkeys == 1)
              DES_ecb_encrypt(in, o, &ks[0], DES_ENCRYPT);
            else
              DES_ecb3_encrypt(in, o, &ks[0], &ks[1], &ks[2], DES_ENCRYPT);
          }
        }
        if (cbc) {
          if (nkeys == 1)
            DES_ncbc_encrypt(msg.data(), ref.data(), long(msg.size()), &ks[0], &ivb, DES_ENCRYPT);
          else
            DES_ede3_cbc_encrypt(msg.data(), ref.data(), long(msg.size()), &ks[0], &ks[1], &ks[2],
                                 &ivb, DES_ENCRYPT);
        }
        ASSERT_EQ(to_hex(ours), to_hex(ref)) << nkeys << " keys" << (cbc ? " cbc" : " ecb");
        v = iv;
        VULT_des(1, sched, cbc ? v.data() : nullptr, ours.data(), back.data(),
                 unsigned(msg.size()));
        ASSERT_EQ(back, msg);
      }
    }
  }
}

// ---- RC4 -----------------------------------------------------------------------------------

TEST(Rc4, Rfc6229KeyStreams) {
  struct {
    const char* key;
    unsigned offset;
    const char* stream;
  } cases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
      {"0102030405060708", 16, "8263efdb45c4a18684ef87e6b19e5b09"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
  };
  for (const auto& c : cases) {
    Bytes key = hex(c.key);
    unsigned char st[VULT_RC4_STATE_LEN];
    ASSERT_NE(VULT_rc4Key(key.data(), unsigned(key.size()), st), nullptr);
    // Encrypting zeros exposes the key stream itself. For offset 16 the call produces 32 bytes and
    // the check looks at the last 16, so the stream has to be right across the first 16 as well.
    Bytes zeros(c.offset + 16, 0), ks(c.offset + 16);
    VULT_rc4(st, zeros.data(), ks.data(), unsigned(zeros.size()));
    EXPECT_EQ(to_hex(ks.data() + c.offset, 16), c.stream)
        << "key " << c.key << " offset " << c.offset;
  }
  VULT_errno = 0;
  unsigned char st[VULT_RC4_STATE_LEN];
  // A zero-length key is refused; the one-byte string merely supplies a non-null pointer.
  EXPECT_EQ(VULT_rc4Key(reinterpret_cast<const unsigned char*>("k"), 0, st), nullptr);
  EXPECT_EQ(VULT_errno, -5);
}

TEST(Rc4, PiecesContinueTheStreamAndMatchOpenSsl) {
  engine().seed(17);
  for (int trial = 0; trial < 30; ++trial) {
    // Lengths on both sides of the switch to the word-sized working copy (1024 bytes).
    Bytes key = random_bytes(1 + engine()() % 40), msg = random_bytes(1 + engine()() % 3000);
    // cut may be 0 but is always less than the message length, so the first piece can be empty and
    // the second has at least one byte. A 2000-byte message cut at 500 puts the two pieces on
    // different sides of the 1024-byte switch.
    unsigned cut = unsigned(engine()() % msg.size());
    unsigned char a[VULT_RC4_STATE_LEN], b[VULT_RC4_STATE_LEN];
    VULT_rc4Key(key.data(), unsigned(key.size()), a);
    // RC4 changes its state as it runs, so the fresh state is duplicated before either run starts.
    std::memcpy(b, a, sizeof a);
    Bytes one(msg.size()), two(msg.size()), ref(msg.size());
    VULT_rc4(a, msg.data(), one.data(), unsigned(msg.size()));
    VULT_rc4(b, msg.data(), two.data(), cut);
    VULT_rc4(b, msg.data() + cut, two.data() + cut, unsigned(msg.size() - cut));
    EXPECT_EQ(one, two);
    // Equal output alone would not show a state that was written back wrongly at the end of a
    // call; that would surface only in the next piece of a stream.
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a)) << "the same state after one call or two";
    RC4_KEY rk;
    RC4_set_key(&rk, int(key.size()), key.data());
    RC4(&rk, msg.size(), msg.data(), ref.data());
    ASSERT_EQ(to_hex(one), to_hex(ref));
  }
}

}  // namespace
