/*
 * Tests host tokens, generated RSA pairs and the key files of the local host. A token is a
 * big-endian magic and method word followed by the identifier; a key file has a 12-byte header of
 * magic, method and key length in host byte order, then the key. The tests take tokens through
 * printing, parsing, writing and reading back, and compare whole byte strings. Tok::out() releases
 * the token it holds before handing out the pointer, which is needed because the calls refuse an
 * output that is already set.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "security/ambrel/pk.h"
#include "security/has/tests/has_fixture.h"
#include "security/has/token_layout.h"

namespace {

using namespace has_test;

class Tokens : public HasTest {};

TEST_F(Tokens, PrintAndSetRoundTrip) {
  // An rsa1024 public key token: 8 + 133 bytes.
  Tok t(token(0x2002, 133, 0xF0));
  ASSERT_EQ(t.p->length, 141);
  char *hex = nullptr, *meth = nullptr;
  ASSERT_EQ(sec_print_host_token(t.p, &hex, &meth), 0);
  // Two digits for each of the 133 identifier bytes; the eight header bytes are not printed.
  EXPECT_EQ(std::strlen(hex), 266u);
  EXPECT_STREQ(meth, "rsa1024");
  EXPECT_EQ(std::string(hex, 4), "f0f1") << "two lower-case digits per byte, in order";
  Tok back;
  // The text holds just the identifier, so the method has to be given again to rebuild the same
  // token.
  ASSERT_EQ(sec_set_host_token(hex, 0x2002, back.out()), 0);
  EXPECT_EQ(token_bytes(back.p), token_bytes(t.p));
  // Both strings belong to the caller and are released with free().
  free(hex);
  free(meth);

  // Methods inside the accepted range but without a name print as "?", and the call still
  // succeeds.
  struct {
    uint32_t method;
    const char* name;
  } names[] = {{0x2001, "rsa512"}, {0x2002, "rsa1024"}, {0x0100, "?"}, {0x2000, "?"}};
  for (const auto& n : names) {
    Tok x(token(n.method, 4, 1));
    char *h = nullptr, *m = nullptr;
    ASSERT_EQ(sec_print_host_token(x.p, &h, &m), 0);
    EXPECT_STREQ(m, n.name);
    EXPECT_STREQ(h, "01020304");
    free(h);
    free(m);
  }
}

TEST_F(Tokens, BadTokensAndArguments) {
  Tok ok(token(0x2001, 16, 0));
  // Parse refuses another version or a method outside 0x0100..0x2002.
  struct {
    // Both halves of the magic word are tried with a wrong value. For the method, 0x0100 is the
    // lowest accepted value, and 0x00FF and 0x2003 lie just outside the two ends.
    uint32_t magic, method;
    int want;
  } parse[] = {{0xC5EC0001, 0x2001, 0}, {0xC5EC0002, 0x2001, 4}, {0xC5ED0001, 0x2001, 4},
               {0xC5EC0001, 0x00FF, 4}, {0xC5EC0001, 0x2003, 4}, {0xC5EC0001, 0x0100, 0}};
  for (const auto& p : parse) {
    // A copy is altered, so the token in `ok` stays intact for the next case.
    Bytes b = token_bytes(ok.p);
    qk::put_be32(b.data(), p.magic);
    qk::put_be32(b.data() + 4, p.method);
    sec_buffer_s buf{qk_int32_t(b.size()), b.data()};
    qk_uint32_t len = 0;
    // The start value is neither null nor a real pointer, so the null check after a refusal proves
    // that the call cleared it.
    sec_host_token_s* parsed = reinterpret_cast<sec_host_token_s*>(1);
    EXPECT_EQ(sec_parse_host_token(&buf, &len, &parsed), p.want)
        << std::hex << p.magic << " " << p.method;
    if (p.want == 0) {
      // The reported length counts the identifier alone: 24 bytes of token less 8 of header.
      EXPECT_EQ(len, 16u);
      EXPECT_EQ(parsed->sht_magic, p.magic) << "host byte order";
      EXPECT_EQ(parsed->sht_type, p.method);
      EXPECT_EQ(parsed->sht_key[3], 3);
      sec_release_parsed_token(&parsed);
      // The release call also clears the caller's pointer.
      EXPECT_EQ(parsed, nullptr);
    } else {
      EXPECT_EQ(parsed, nullptr);
      EXPECT_EQ(last_error().msg, 10);
    }
  }
  Tok t;
  // Five digits do not make whole bytes, and this has its own code apart from the other bad
  // arguments.
  EXPECT_EQ(sec_set_host_token("abcde", 0x2001, t.out()), SEC_S_ODDHEX);
  EXPECT_EQ(sec_set_host_token(nullptr, 0x2001, t.out()), SEC_S_BADARG);
  EXPECT_EQ(sec_set_host_token("ab", 0x00FF, t.out()), SEC_S_BADARG);
  EXPECT_EQ(sec_set_host_token("ab", 0x2001, nullptr), SEC_S_BADARG);
  uint8_t id[4] = {1, 2, 3, 4};
  EXPECT_EQ(sec_create_host_token("", 4, id, 0x2001, t.out()), SEC_S_BADARG);
  EXPECT_EQ(sec_create_host_token("h", 0, id, 0x2001, t.out()), SEC_S_BADARG);
  EXPECT_EQ(sec_create_host_token("h", 4, id, 0x2003, t.out()), SEC_S_BADARG);
  // A second pointer to the token that `ok` still owns. Accepting it would overwrite the pointer
  // and lose track of that token.
  sec_buffer_s* busy = ok.p;
  EXPECT_EQ(sec_create_host_token("h", 4, id, 0x2001, &busy), SEC_S_BADARG)
      << "an output that already holds a token";
  Pkg e = last_error();
  EXPECT_EQ(e.msg, 10);
  ASSERT_GE(e.args.size(), 2u);
  EXPECT_EQ(e.args[0], "sec_create_host_token");
  // The second argument is the position of the refused parameter, here the output pointer in fifth
  // place.
  EXPECT_EQ(e.args[1], "5");
  // Releasing null pointers is fine.
  sec_buffer_s* none = nullptr;
  EXPECT_EQ(sec_release_host_token(&none), 0);
  EXPECT_EQ(sec_release_host_token(nullptr), 0);
}

TEST_F(Tokens, GeneratedPairsAreWorkingKeys) {
  struct {
    // Token lengths including the 8-byte header: 139 means a private key of 131 bytes and 77 a
    // public key of 69.
    uint32_t method;
    int pvt_len, pub_len;
  } cases[] = {{0x2001, 139, 77}, {0x2002, 267, 141}};
  for (const auto& c : cases) {
    Tok pvt, pub;
    ASSERT_EQ(sec_generate_rsa_localhost_token(c.method, pvt.out(), pub.out()), 0);
    EXPECT_EQ(pvt.p->length, c.pvt_len);
    EXPECT_EQ(pub.p->length, c.pub_len);
    // The key starts behind the two header words.
    const uint8_t* pk = static_cast<const uint8_t*>(pvt.p->value) + 8;
    const uint8_t* uk = static_cast<const uint8_t*>(pub.p->value) + 8;
    EXPECT_EQ(qk::get_be32(static_cast<uint8_t*>(pvt.p->value) + 4), c.method);
    // The first byte tells the two kinds of key apart: 17 for the private one and 18 for the
    // public one.
    EXPECT_EQ(pk[0], 17);
    EXPECT_EQ(uk[0], 18);
    // Last byte of the public key: for a token of 77 bytes that is index 68.
    EXPECT_EQ(uk[c.pub_len - 8 - 1], 3) << "public exponent 3";
    size_t L = vult_blob::len_of(vult_blob::bits(uk));
    Bytes m(L, 0x11), block = m;
    // RSA gives a block back only if its number is below the modulus; a low first byte keeps the
    // number small when that byte is the highest.
    block[0] = 0x01;
    m = block;
    // The block is transformed in place, first with the public key and then with the private one,
    // so it must end up as it began. This proves that the two keys belong together.
    ASSERT_EQ(VULT_rsa(uk, block.data()), int(L));
    ASSERT_EQ(VULT_rsa(pk, block.data()), int(L));
    EXPECT_EQ(block, m);
  }
  Tok a, b;
  // 0x1000 lies in the accepted method range but is no RSA method, so it fails inside the
  // generation as an internal error. 0x00FF below is already refused as an argument.
  EXPECT_EQ(sec_generate_rsa_localhost_token(0x1000, a.out(), b.out()), SEC_S_INTERNAL);
  Pkg e = last_error();
  EXPECT_EQ(e.msg, 10);
  ASSERT_FALSE(e.args.empty());
  EXPECT_EQ(e.args[0], "sec__create_localhost_hostids(2)");
  EXPECT_EQ(sec_generate_rsa_localhost_token(0x00FF, a.out(), b.out()), SEC_S_BADARG);
  EXPECT_EQ(sec_generate_rsa_localhost_token(0x2001, nullptr, b.out()), SEC_S_BADARG);
  // None of the failed calls left a token behind in either output.
  EXPECT_EQ(a.p, nullptr);
  EXPECT_EQ(b.p, nullptr);
}

// ---- key files -----------------------------------------------------------------------------

class KeyFiles : public HasTest {
 protected:
  std::string pvt() const { return qk::path("/var/qk/cfg/qk_has.qkf"); }
  std::string pub() const { return qk::path("/var/qk/cfg/qk_has.pkf"); }
  // Writes a token into a key file through the library, as the key command does.
  void record(const sec_buffer_s* t, const std::string& path) {
    // Opened without O_TRUNC, so writing a shorter key keeps the old file's tail. The test of the
    // ignored tail depends on this.
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sec__record_hostid_token(t, path.c_str(), fd), 0);
    close(fd);
  }
};

TEST_F(KeyFiles, WrittenLayoutAndReadBack) {
  Tok p, u;
  ASSERT_EQ(sec_generate_rsa_localhost_token(0x2002, p.out(), u.out()), 0);
  record(p.p, pvt());
  record(u.p, pub());
  std::string f = qk::testing::read_file(pub());
  ASSERT_EQ(f.size(), 12u + 133u);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(f.data());
  EXPECT_EQ(qk::get_h32(b), 0xC5EC0001u) << "header words in host byte order";
  EXPECT_EQ(qk::get_h32(b + 4), 0x2002u);
  EXPECT_EQ(qk::get_h32(b + 8), 133u);
  // The private token has 267 bytes; without its 8-byte header 259 remain for the file.
  EXPECT_EQ(qk::testing::read_file(pvt()).size(), 12u + 259u);

  // Kind 1 reads the private key file and kind 2 the public one.
  for (uint32_t kind : {1u, 2u}) {
    Tok t;
    ASSERT_EQ(sec_get_localhost_token(kind, t.out()), 0);
    EXPECT_EQ(token_bytes(t.p), token_bytes(kind == 1 ? p.p : u.p));
  }
  char *hex = nullptr, *meth = nullptr;
  ASSERT_EQ(sec_print_localhost_token(&hex, &meth), 0);
  // 266 digits are the 133 bytes of the public key; the private key of 259 bytes would give 518.
  EXPECT_EQ(std::strlen(hex), 266u);
  EXPECT_STREQ(meth, "rsa1024");
  free(hex);
  free(meth);

  // A newer, shorter key over an older, longer file: the old tail is ignored.
  Tok p5, u5;
  ASSERT_EQ(sec_generate_rsa_localhost_token(0x2001, p5.out(), u5.out()), 0);
  record(u5.p, pub());
  // The new key needs 81 bytes (12 + 69) of the 145 in the file. The reader has to go by the
  // length word, not by the file size.
  EXPECT_EQ(qk::testing::read_file(pub()).size(), 12u + 133u) << "not shortened";
  Tok t;
  ASSERT_EQ(sec_get_localhost_token(2, t.out()), 0);
  EXPECT_EQ(token_bytes(t.p), token_bytes(u5.p));

  // The testing variables name other files.
  const std::string other = qk::path("/var/qk/cfg/other.pkf");
  // The usual file now holds the rsa512 key and this one the rsa1024 key, so the token read back
  // shows which file was used.
  record(u.p, other);
  setenv("QKSEC_TESTING_PUBK_FILE", other.c_str(), 1);
  ASSERT_EQ(sec_get_localhost_token(2, t.out()), 0);
  EXPECT_EQ(token_bytes(t.p), token_bytes(u.p));
  unsetenv("QKSEC_TESTING_PUBK_FILE");
}

TEST_F(KeyFiles, DamagedOrMissingFilesGiveTheirCodes) {
  Tok u(token(0x2002, 133, 0));
  struct {
    const char* what;
    std::string bytes;  // null-free description of the file content
    bool exists;
    int want;
  } cases[] = {
      {"missing", "", false, 21},
      {"empty", "", true, 21},
      {"header cut short", std::string(11, '\1'), true, 21},
      {"length beyond the end", "", true, 21},
      {"header only, no key", "", true, 0},
  };
  for (auto& c : cases) {
    // Each case starts without a file, so nothing of the case before is left over.
    unlink(pub().c_str());
    std::string content = c.bytes;
    // These two cases are picked by their text, so a changed description in the table must be
    // changed here and below as well.
    if (std::string(c.what) == "length beyond the end" ||
        std::string(c.what) == "header only, no key") {
      uint8_t h[12];
      qk::put_h32(h, 0xC5EC0001u);
      qk::put_h32(h + 4, 0x2002);
      // The file ends right after the header. A length of 0 fits that, while 0x7FFFFFF0 promises
      // bytes that are not there.
      qk::put_h32(h + 8, std::string(c.what) == "header only, no key" ? 0 : 0x7FFFFFF0u);
      content.assign(reinterpret_cast<char*>(h), 12);
    }
    if (c.exists) {
      ASSERT_TRUE(qk::testing::write_file(pub(), content, 0444));
    }
    Tok t;
    EXPECT_EQ(sec_get_localhost_token(2, t.out()), c.want) << c.what;
    if (c.want) {
      EXPECT_EQ(t.p, nullptr);
      Pkg e = last_error();
      EXPECT_EQ(e.msg, 17) << c.what;
      ASSERT_FALSE(e.args.empty());
      EXPECT_EQ(e.args[0], pub());
    } else {
      // A key of length 0 is accepted and gives a token made of the 8-byte header alone.
      EXPECT_EQ(t.p->length, 8);
    }
  }
  // The magic word is not what readers look at.
  uint8_t h[12 + 4];
  qk::put_h32(h, 0xDEADBEEF);
  qk::put_h32(h + 4, 0x2001);
  qk::put_h32(h + 8, 4);
  std::memcpy(h + 12, "abcd", 4);
  ASSERT_TRUE(qk::testing::write_file(pub(), std::string(reinterpret_cast<char*>(h), 16), 0444));
  Tok t;
  ASSERT_EQ(sec_get_localhost_token(2, t.out()), 0);
  // The token gets the regular magic word, not the one found in the file.
  EXPECT_EQ(qk::get_be32(static_cast<uint8_t*>(t.p->value)), 0xC5EC0001u);
  EXPECT_EQ(t.p->length, 12);

  // Kinds other than 1 and 2 are refused.
  EXPECT_EQ(sec_get_localhost_token(3, t.out()), SEC_S_BADARG);
  sec_buffer_s* busy = u.p;
  EXPECT_EQ(sec_get_localhost_token(2, &busy), SEC_S_BADARG);
  // A string pointer that is already set is refused, like an output that already holds a token.
  char* set = const_cast<char*>("x");
  char* meth = nullptr;
  EXPECT_EQ(sec_print_localhost_token(&set, &meth), SEC_S_BADARG);
}

TEST_F(KeyFiles, StoringAPairReplacesBothWholeAndLeavesNoTemporaries) {
  Tok p1, u1, p2, u2;
  ASSERT_EQ(sec_generate_rsa_localhost_token(0x2002, p1.out(), u1.out()), 0);
  ASSERT_EQ(sec_store_localhost_keys(p1.p, u1.p), 0);
  // The private key is readable by its owner alone, the public key by everyone; neither file is
  // writable by its mode.
  EXPECT_EQ(mode_of(pvt()), 0400u);
  EXPECT_EQ(mode_of(pub()), 0444u);
  ASSERT_EQ(sec_generate_rsa_localhost_token(0x2001, p2.out(), u2.out()), 0);
  // A stale temporary from an interrupted run is replaced.
  ASSERT_TRUE(qk::testing::write_file(pub() + ".tmp", "stale", 0644));
  ASSERT_EQ(sec_store_localhost_keys(p2.p, u2.p), 0);
  // The first pair left 271 bytes here (12 + 259). Now there are 143, so no tail of the longer key
  // remains, unlike after record().
  EXPECT_EQ(qk::testing::read_file(pvt()).size(), 12u + 131u) << "a shorter key: a whole new file";
  EXPECT_EQ(qk::testing::read_file(pub()).size(), 12u + 69u);
  EXPECT_NE(access((pvt() + ".tmp").c_str(), F_OK), 0);
  EXPECT_NE(access((pub() + ".tmp").c_str(), F_OK), 0);
  Tok t;
  ASSERT_EQ(sec_get_localhost_token(1, t.out()), 0);
  // The private key read back is the one from the second pair.
  EXPECT_EQ(token_bytes(t.p), token_bytes(p2.p));

  // A public key file that cannot be placed: nothing changes.
  setenv("QKSEC_TESTING_PUBK_FILE", qk::path("/var/qk/missing/dir/qk_has.pkf").c_str(), 1);
  // The directory of the public key file does not exist. The private key must not be replaced
  // before this is noticed, or the two files would hold halves of different pairs.
  EXPECT_EQ(sec_store_localhost_keys(p1.p, u1.p), 21);
  unsetenv("QKSEC_TESTING_PUBK_FILE");
  ASSERT_EQ(sec_get_localhost_token(1, t.out()), 0);
  EXPECT_EQ(token_bytes(t.p), token_bytes(p2.p)) << "the private key file was not replaced";
  // The failed attempt also clears away the temporary for the private key.
  EXPECT_NE(access((pvt() + ".tmp").c_str(), F_OK), 0);
}

}  // namespace
