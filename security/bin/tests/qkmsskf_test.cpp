// qkmsskf against typed key files under a private root: keys added, listed, refused and
// deleted through the command, and the file library's own guarantees (the active key stays,
// damaged files are refused, the file is private).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sec/mss/mss.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::RunResult;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// GoogleTest builds a new fixture for each test, so a test has its own root member and path
// string. Key versions added by one test are not expected in another.
class Qkmsskf : public ::testing::Test {
 protected:
  qk::testing::TempRoot root;
  std::string file = root("/keys/svc.tkf");

  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    // Only a placeholder goes into /keys. The key file itself does not exist yet, so the first add
    // has to create it.
    ASSERT_TRUE(qk::testing::write_file(root("/keys/.keep"), ""));
  }
  // The arguments are taken by value because the program name is inserted in front. The C locale
  // keeps the message text fixed, since the tests compare it literally.
  RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "qkmsskf");
    return qk::testing::run_program(args, 30000, {"LANG=C", "LC_MESSAGES=C"});
  }
};

TEST_F(Qkmsskf, AddListAndDeleteVersions) {
  // No version given: the library numbers it; a type name in capitals is accepted.
  RunResult r = run({"-a", "-f", file, "-t", "DES_MD5", "-k", "0123456789abcdef"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // 077 masks the group and other bits: 0600 gives 0 and passes, 0640 gives 040 and fails. The
  // owner bits are not checked.
  EXPECT_EQ(st.st_mode & 077, 0u);
  ASSERT_EQ(run({"-a", "-f", file, "-t", "des_md5", "-k", "1111111111111111", "-v", "7"}).status,
            0);
  ASSERT_EQ(run({"-a", "-f", file, "-t", "des_md5", "-k", "2222222222222222", "-v", "9"}).status,
            0);

  r = run({"-l", "-f", file});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string rule(50, '='), dash(50, '-');
  // Sixteen hex digits are 8 bytes, hence the length shown. This block is expected straight after
  // the dashes, so version 9 must be listed first although it was added last.
  std::string key9 =
      "Key Type Name:          des_md5\n"
      "                        MD5 formatted message digests\n"
      "                        DES encryption of digests\n"
      "Key Version Number:     9\nKey Value Length:       8\nKey Value:              "
      "2222222222222222\n";
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind(rule + "\nKey File Path Name:     " + file + "\n", 0), 0u) << r.out;
  EXPECT_TRUE(
      has(r.out, "Number of keys in file: 3\nActive Key Version:     9\n" + dash + "\n" + key9))
      << r.out;
  // The add without -v received version 1 in the new file.
  EXPECT_TRUE(has(r.out, "Key Version Number:     1\n")) << r.out;
  // 51 is the rule of 50 signs plus its newline.
  EXPECT_EQ(r.out.substr(r.out.size() - 51), rule + "\n");

  // One version alone, without the header.
  r = run({"-l", "-f", file, "-v", "7"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Key Type Name:          des_md5\n", 0), 0u) << r.out;
  EXPECT_TRUE(has(r.out, "Key Value:              1111111111111111\n"));

  // The file holds versions 1, 7 and 9 here. Every refusal must leave it unchanged, because the
  // key count checked after the loop depends on it.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } refusals[] = {
      {{"-d", "-f", file, "-v", "9"}, 9, "2650-565"},                      // the active key
      {{"-d", "-f", file, "-v", "1", "-t", "rsa512_sha"}, 4, "2650-564"},  // another type
      {{"-a", "-f", file, "-t", "aes256_md5", "-k", "00ff"}, 27, "2650-564"},
      {{"-a", "-f", file, "-t", "des_md5", "-k", "00ff", "-v", "7"}, 9, "2650-563"},
      {{"-l", "-f", file, "-v", "3"}, 9, "2650-567"},
      {{"-d", "-f", file, "-v", "3"}, 9, "2650-567"},
      {{"-l", "-f", root("/keys/none.tkf")}, 37, "2650-561"},
  };
  for (const Case& c : refusals) {
    RunResult f = run(c.args);
    EXPECT_EQ(f.status, c.status) << c.args[0] << " " << c.args.back() << f.err;
    EXPECT_TRUE(has(f.err, c.message)) << f.err;
  }

  ASSERT_EQ(run({"-d", "-f", file, "-v", "7"}).status, 0);
  // The add takes effect before the listing. Versions 1 and 9 remain after the delete, and the new
  // key gets 10, one above the highest, not the freed 7. That makes three keys with 10 active.
  r = run({"-l", "-f", file, "-a", "-t", "des_md5", "-k", "3333333333333333"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Number of keys in file: 3\nActive Key Version:     10\n")) << r.out;
  EXPECT_FALSE(has(r.out, "1111111111111111"));
}

TEST_F(Qkmsskf, CommandLineAndValueErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
    // The value of 1024 digits is even in length and valid hex, so only its size can be refused.
    // An odd count gives 31 without the usage text, a bad digit gives 4 with it.
    bool usage;
  } cases[] = {
      {{}, 4, "2650-548", true},
      {{"-a", "-d", "-f", "x"}, 4, "2650-551", true},
      {{"-l", "-l", "-f", "x"}, 4, "2650-549", true},
      {{"-a", "-f", "x", "-t", "des_cbc"}, 4, "2650-548", true},
      {{"-d", "-f", "x"}, 4, "2650-548", true},
      {{"-a", "-f", "x", "-t", "des-cbc", "-k", "00"}, 4, "2650-552", true},
      {{"-a", "-f", "x", "-t", "des_cbc", "-k", "00", "-v", "1a"}, 4, "2650-553", true},
      {{"-a", "-f", "x", "-t", "des_cbc", "-k", "abc"}, 31, "2650-554", false},
      {{"-a", "-f", "x", "-t", "des_cbc", "-k", "0g"}, 4, "2650-554", true},
      {{"-a", "-f", "x", "-t", "des_cbc", "-k", std::string(1024, 'a')}, 4, "2650-555", true},
      {{"-h"}, 0, "qkmsskf: Displays and manages", false},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    // Comparing with == also fails when usage text appears where none is expected. Help exits with
    // 0 and prints it too.
    EXPECT_EQ(has(r.err, "Usage: qkmsskf"), c.usage || c.status == 0) << r.err;
  }
  // The odd-length value is reported once.
  RunResult r = run({"-a", "-f", "x", "-t", "des_cbc", "-k", "abc"});
  // The first and last positions agree only if there is no second occurrence; the table above
  // already proved the message appears.
  EXPECT_EQ(r.err.find("2650-554"), r.err.rfind("2650-554"));
}

TEST_F(Qkmsskf, LibraryRefusesDamagedFilesAndKeepsTheActiveKey) {
  uint8_t v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  sec_key_s k{0x10101, 5, 8, v, nullptr};
  ASSERT_EQ(sec_write_typed_key(file.c_str(), &k), 0);
  // The higher version becomes the active key, which leaves 5 as an inactive one for the type
  // check below.
  k.version = 6;
  ASSERT_EQ(sec_write_typed_key(file.c_str(), &k), 0);
  EXPECT_EQ(sec_delete_typed_key(file.c_str(), 1, 0x10101, 6), 4);  // active
  // Version 5 exists and is not active, so the differing type is what gets refused.
  EXPECT_EQ(sec_delete_typed_key(file.c_str(), 1, 0x10202, 5), 27);
  sec_key_s got{};
  // Version -1 asks for the active key.
  ASSERT_EQ(sec_read_typed_key(file.c_str(), -1, &got), 0);
  EXPECT_EQ(got.version, 6);
  // The read hands over an allocated value that the caller frees, whereas k.value points to the
  // local array and must not be freed.
  std::free(got.value);

  // Cut short, a bad magic, a length beyond the data: each is damage, not a crash.
  std::string good = qk::testing::read_file(file);
  std::string bad_magic = good;
  // Flipping a bit changes the byte whatever its value was.
  bad_magic[0] ^= 1;
  std::string long_len = good;
  // Byte 23 becomes 127, while the stored key values are 8 bytes long.
  long_len[16 + 4 + 3] = char(0x7f);
  // Each variant derives from the intact copy and replaces the whole file, so the damages do not
  // add up.
  for (const std::string& damaged : {good.substr(0, good.size() - 3), bad_magic, long_len}) {
    ASSERT_TRUE(qk::testing::write_file(file, damaged, 0600));
    EXPECT_EQ(sec_read_typed_key(file.c_str(), -1, &got), 21);
    qk_int32_t size = 0;
    sec_key_s* first = nullptr;
    EXPECT_EQ(sec_read_typed_keyfile(file.c_str(), nullptr, &size, &first), 21);
    // Adding must fail as well, so a damaged file is not silently replaced by a new one.
    EXPECT_EQ(sec_write_typed_key(file.c_str(), &k), 21);
  }
}

}  // namespace
