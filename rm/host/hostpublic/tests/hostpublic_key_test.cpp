// Reading the local public key, comparing it with the stored one and the published values.
#include "rm/host/hostpublic/hostpublic_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/qk/path.h"
#include "platform/rmf/base/cexception.h"
#include "security/has/has_token.h"
#include "testing/temp_root.h"

namespace {

using namespace hr_hostpublic;

// Gives each test its own root directory, so that keys are written to and read from files below it
// and not the host's own. root is a member and therefore exists before SetUp builds the paths.
class Key : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qk::make_dirs(qk::path("/var/qk/cfg"), 0755), 0);
    pub = qk::path("/var/qk/cfg/qk_has.pkf");
  }
  // A new key pair in the key files.
  void newKeys(unsigned method) {
    // The library allocates both tokens; once stored in the files they are released here, and
    // tests see the key only by reading it back.
    sec_buffer_s *pvt = nullptr, *pubtok = nullptr;
    ASSERT_EQ(sec_generate_rsa_localhost_token(method, &pvt, &pubtok), 0);
    ASSERT_EQ(sec_store_localhost_keys(pvt, pubtok), 0);
    sec_release_host_token(&pvt);
    sec_release_host_token(&pubtok);
  }
  qk::testing::TempRoot root;
  std::string pub;
};

TEST_F(Key, TokenAndTextOfA1024BitKey) {
  newKeys(0x2002);
  LocalKey k = readLocalKey();
  ASSERT_GT(k.token.size(), 8u);
  // The last four bytes are the method given to newKeys, 0x2002, most significant byte first.
  const uint8_t head[8] = {0xC5, 0xEC, 0x00, 0x01, 0x00, 0x00, 0x20, 0x02};
  EXPECT_EQ(memcmp(k.token.data(), head, 8), 0);
  EXPECT_EQ(k.type, "rsa1024");
  // The text leaves out the 8 leading bytes and spends two digits on each other byte: a token of
  // 148 bytes would give 280 digits.
  EXPECT_EQ(k.hex.size(), 2 * (k.token.size() - 8));
  // As the host-identity library prints the local key.
  char *hex = nullptr, *method = nullptr;
  ASSERT_EQ(sec_print_localhost_token(&hex, &method), 0);
  EXPECT_EQ(k.hex, hex);
  EXPECT_EQ(k.type, method);
  free(hex);
  free(method);

  KeyValues v(k);
  ASSERT_EQ(v.binary->length, k.token.size());
  EXPECT_EQ(memcmp(v.binary->data, k.token.data(), k.token.size()), 0);
  ASSERT_EQ(v.publicKey->count, 2u);
  EXPECT_STREQ(v.publicKey->elements[0].value.ptr_char, "rsa1024");
  EXPECT_EQ(v.publicKey->elements[1].value.ptr_char, k.hex);
}

TEST_F(Key, SmallKeyAndANewKey) {
  newKeys(0x2001);
  LocalKey a = readLocalKey();
  EXPECT_EQ(a.type, "rsa512");
  // The same method again, so the two tokens can differ only in their key bytes.
  newKeys(0x2001);
  LocalKey b = readLocalKey();
  EXPECT_NE(a.token, b.token);
  KeyValues va(a);
  EXPECT_TRUE(keyUnchanged(va.binary, a));
  EXPECT_FALSE(keyUnchanged(va.binary, b));
}

TEST_F(Key, NoUsableFileIsAnEmptyKey) {
  struct Case {
    const char* what;
    const char* content;  // null: no file
  };
  const Case cases[] = {{"missing", nullptr}, {"empty", ""}, {"shorter than its header", "abc"}};
  for (const Case& c : cases) {
    // Each case starts without the file, which also clears away the read-only one of the case
    // before.
    unlink(pub.c_str());
    if (c.content) {
      ASSERT_TRUE(qk::testing::write_file(pub, c.content, 0444));
    }
    LocalKey k = readLocalKey();
    EXPECT_TRUE(k.token.empty()) << c.what;
    KeyValues v(k);
    EXPECT_EQ(v.binary->length, 0u) << c.what;
    EXPECT_EQ(v.publicKey->elements[0].data_type, QK_CHAR_PTR);
    EXPECT_EQ(v.publicKey->elements[0].value.ptr_char, nullptr) << c.what;
    EXPECT_EQ(v.publicKey->elements[1].value.ptr_char, nullptr) << c.what;
  }
}

TEST_F(Key, UnreadableFileFails) {
  newKeys(0x2001);
  ASSERT_EQ(chmod(pub.c_str(), 0400), 0);
  // A reader that may not open the file: the failure is not taken for a missing key.
  pid_t child = fork();
  // The user is changed in a child so that the test process keeps its own rights. The exit status
  // tells the outcomes apart: 0 the expected error, 1 another error code, 2 no exception, 3 the
  // user could not be changed.
  if (child == 0) {
    if (setuid(65534) != 0) _exit(3);
    try {
      readLocalKey();
    } catch (const talm_base::CException& e) {
      _exit(e.getErrorCode() == 12 ? 0 : 1);
    }
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Key, UnchangedComparesTheBytes) {
  newKeys(0x2001);
  LocalKey k = readLocalKey();
  LocalKey none;
  EmptyKeyValues fresh;
  KeyValues same(k);
  std::vector<uint8_t> flipped = k.token;
  // Flipping one bit of the last byte keeps the length, so the comparison has to reach the very
  // end of the data to notice.
  flipped.back() ^= 1;
  qk_binary_t* other = cu_new_binary_1(flipped.data(), uint32_t(flipped.size()));
  struct Case {
    const char* what;
    const qk_binary_t* stored;
    const LocalKey* key;
    bool unchanged;
  };
  // A null stored value counts as changed even without a key, whereas a stored binary of length 0
  // matches an empty key.
  const Case cases[] = {
      {"no stored value", nullptr, &k, false},
      {"no stored value, no key", nullptr, &none, false},
      {"fresh resource, key", fresh.binary, &k, false},
      {"fresh resource, no key", fresh.binary, &none, true},
      {"same key", same.binary, &k, true},
      {"one byte differs", other, &k, false},
      {"key removed", same.binary, &none, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keyUnchanged(c.stored, *c.key), c.unchanged) << c.what;
  }
  free(other);
  // Empty strings here, not the null texts that KeyValues gives for an empty key.
  EXPECT_STREQ(fresh.publicKey->elements[0].value.ptr_char, "");
  EXPECT_STREQ(fresh.publicKey->elements[1].value.ptr_char, "");
}

}  // namespace
