// The security commands run as an administrator runs them, against files under a private root:
// option checks with their messages and statuses, key pairs made and shown, list entries
// added, replaced, removed and seeded; and the daemon starter against a real process
// controller.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/qk/path.h"
#include "security/bin/common/cmd_msg.h"
#include "security/has/has.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::RunResult;

mode_t mode_of(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(SecbinFormat, PositionalAndPlainInserts) {
  struct Case {
    const char* fmt;
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {"%2$s then %1$s", {"a", "b"}, "b then a"},
      {"pid = %2$d.", {"qkcas", "42"}, "pid = 42."},
      {"%s and %d", {"x", "7"}, "x and 7"},
      {"100%% of %1$s", {"it"}, "100% of it"},
      // An insert is data: directives inside it stay as they are.
      {"[%1$s]", {"%2$s%n"}, "[%2$s%n]"},
      // A directive past the inserts gives nothing; a directive cut short stays.
      {"%3$s|%", {"a"}, "|%"},
  };
  for (const Case& c : cases) EXPECT_EQ(secbin::format(c.fmt, c.args), c.want) << c.fmt;
}

class Commands : public ::testing::Test {
 protected:
  qk::testing::TempRoot root;
  std::string thl, pvt, pub;

  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    ASSERT_EQ(qk::make_dirs(root("/var/qk/cfg"), 0755), 0);
    thl = root("/var/qk/cfg/qk_has.thl");
    pvt = root("/var/qk/cfg/qk_has.qkf");
    pub = root("/var/qk/cfg/qk_has.pkf");
  }
  RunResult run(std::vector<std::string> argv) {
    return qk::testing::run_program(argv, 30000, {"LANG=C", "LC_MESSAGES=C"});
  }
  // The identifier of the local public key as qkskeygen -d prints it.
  std::string local_id() {
    RunResult r = run({"qkskeygen", "-d", "-p", pub});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
};

TEST_F(Commands, UsageErrorsOfBothCommands) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    const char* message;  // in standard error; "" for none
    const char* out;      // in standard output; "" for none
  } cases[] = {
      {{"qksthl"}, 4, "2650-987", ""},
      {{"qksthl", "-l", "-h"}, 0, "", "Usage: qksthl"},
      {{"qksthl", "-a", "-d", "-n", "h"}, 4, "options: -a and -d", ""},
      {{"qksthl", "-d", "-s"}, 4, "options: -d and -s", ""},
      {{"qksthl", "-a", "-n", "h", "-p", "0a0b"},
       4,
       "The '-m' option must be specified when\nusing the '-a'",
       ""},
      {{"qksthl", "-a", "-n", "h", "-m", "rsa512"}, 4, "The '-p' option", ""},
      {{"qksthl", "-d"}, 4, "The '-n' option", ""},
      {{"qksthl", "-a", "-n", "h", "-m", "rsa-512", "-p", "0a"}, 4, "2650-992", ""},
      {{"qksthl", "-l", "-l"}, 4, "2650-988", ""},
      {{"qksthl", "-l", "-f", "-x"}, 4, "2650-994", ""},
      {{"qkskeygen"}, 4, "2650-961", ""},
      {{"qkskeygen", "-i", "-d"}, 4, "options: -d and -i", ""},
      {{"qkskeygen", "-n", "-d"}, 4, "options: -d and -n", ""},
      {{"qkskeygen", "-d", "-q", "a", "-q", "b"}, 4, "2650-962", ""},
      {{"qkskeygen", "-i"}, 0, "", "rsa1024              RSA key generation method, 1024-bit key"},
      {{"qkskeygen", "-n", "-m", "rsa 512"}, 4, "2650-965", ""},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.argv);
    std::string line;
    for (auto& a : c.argv) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << r.err;
    if (*c.message) {
      EXPECT_TRUE(has(r.err, c.message)) << line << r.err;
    }
    if (*c.out) {
      EXPECT_TRUE(has(r.out, c.out)) << line << r.out;
    }
  }
}

TEST_F(Commands, KeyPairIsMadeShownAndOnlyReplacedWithForce) {
  RunResult r = run({"qkskeygen", "-n", "-m", "RSA512", "-p", pub, "-q", pvt});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(pvt), 0400u);
  EXPECT_EQ(mode_of(pub), 0444u);
  setenv("QKSEC_TESTING_PVTK_FILE", pvt.c_str(), 1);
  setenv("QKSEC_TESTING_PUBK_FILE", pub.c_str(), 1);
  char* hex = nullptr;
  char* method = nullptr;
  ASSERT_EQ(sec_print_localhost_token(&hex, &method), 0);
  EXPECT_STREQ(method, "rsa512");
  std::string first = hex;
  free(hex);
  free(method);
  // What -d prints is the identifier the library reads, and never the private key.
  r = run({"qkskeygen", "-d", "-p", pub});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, first + "\n(generation method: rsa512)\n");

  // Without -f nothing changes: the private file is refused first.
  std::string before = qk::testing::read_file(pvt);
  r = run({"qkskeygen", "-n", "-p", pub, "-q", pvt});
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(has(r.err, "2650-966")) << r.err;
  EXPECT_EQ(qk::testing::read_file(pvt), before);

  // With -f a new, longer pair replaces both files whole, and the pair belongs together.
  r = run({"qkskeygen", "-n", "-f", "-m", "rsa1024", "-p", pub, "-q", pvt});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(pvt), 0400u);
  sec_buffer_s* ptok = nullptr;
  sec_buffer_s* qtok = nullptr;
  ASSERT_EQ(sec_get_localhost_token(1, &qtok), 0);
  ASSERT_EQ(sec_get_localhost_token(2, &ptok), 0);
  EXPECT_NE(local_id(), first);
  EXPECT_TRUE(has(run({"qkskeygen", "-d", "-p", pub}).out, "rsa1024"));
  sec_release_host_token(&ptok);
  sec_release_host_token(&qtok);

  // Shown from a missing file: the path is named.
  r = run({"qkskeygen", "-d", "-p", root("/nowhere.pkf")});
  EXPECT_EQ(r.status, 21);
  EXPECT_TRUE(has(r.err, "2650-979")) << r.err;
  unsetenv("QKSEC_TESTING_PVTK_FILE");
  unsetenv("QKSEC_TESTING_PUBK_FILE");
}

TEST_F(Commands, TrustedHostListEntriesAddedReplacedListedAndRemoved) {
  // Adding to a missing list creates it read-only.
  RunResult r = run({"qksthl", "-a", "-n", "hostb", "-m", "rsa512", "-p", "0a0b0c", "-f", thl});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Created trusted host list file")) << r.out;
  EXPECT_EQ(mode_of(thl), 0444u);
  r = run({"qksthl", "-a", "-n", "hosta", "-m", "rsa1024", "-p", "ff01", "-f", thl});
  ASSERT_EQ(r.status, 0) << r.err;
  // Replacing an entry keeps one entry for the host.
  r = run({"qksthl", "-a", "-n", "hostb", "-m", "rsa1024", "-p", "0d0e", "-f", thl, "-l"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want =
      "qksthl: Contents of trusted host list file:\n--------------------\n"
      "Host Identity:                hosta\nIdentifier Generation Method: rsa1024\n"
      "Identifier Value:\nff01\n--------------------\n"
      "Host Identity:                hostb\nIdentifier Generation Method: rsa1024\n"
      "Identifier Value:\n0d0e\n--------------------\n";
  EXPECT_EQ(r.out, want);

  // An odd identifier is refused and the list stays as it was.
  std::string before = qk::testing::read_file(thl);
  r = run({"qksthl", "-a", "-n", "hostc", "-m", "rsa512", "-p", "abc", "-f", thl});
  EXPECT_EQ(r.status, 31);
  EXPECT_TRUE(has(r.err, "2650-944")) << r.err;
  EXPECT_EQ(qk::testing::read_file(thl), before);

  r = run({"qksthl", "-d", "-n", "HOSTA", "-f", thl});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "removed from the trusted host list:\n\tHOSTA")) << r.out;
  r = run({"qksthl", "-d", "-n", "hosta", "-f", thl});
  EXPECT_EQ(r.status, 16);
  EXPECT_TRUE(has(r.err, "2650-989")) << r.err;
  r = run({"qksthl", "-l", "-f", root("/none/qk_has.thl")});
  EXPECT_EQ(r.status, 21);
  EXPECT_TRUE(has(r.err, "2650-986")) << r.err;
}

TEST_F(Commands, SeedingListsTheLoopbackUnderTheLocalKey) {
  // No local key yet: seeding cannot start.
  RunResult r = run({"qksthl", "-s", "-l"});
  EXPECT_EQ(r.status, 21);
  EXPECT_TRUE(has(r.err, "2650-948")) << r.err;
  EXPECT_FALSE(has(r.out, "Contents"));
  ASSERT_EQ(run({"qkskeygen", "-n", "-m", "rsa512"}).status, 0);
  std::string id = local_id();
  r = run({"qksthl", "-s", "-l"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out,
                  "Host Identity:                127.0.0.1\n"
                  "Identifier Generation Method: rsa512\nIdentifier Value:\n" +
                      id + "\n"))
      << r.out;
  // Seeding again replaces the entries instead of adding more.
  std::string first = run({"qksthl", "-l"}).out;
  ASSERT_EQ(run({"qksthl", "-s"}).status, 0);
  EXPECT_EQ(run({"qksthl", "-l"}).out, first);
}

TEST(Qkstrtcasd, StartsTheDaemonAndFindsItAnswering) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  for (const char* d : {"/var/qk/IW/soc", "/var/qk/IW/run", "/var/qk/cfg", "/var/qk/IW/log"})
    ASSERT_EQ(qk::make_dirs(root(d), 0755), 0);
  qk::testing::Node node;
  ASSERT_TRUE(node.start());
  ASSERT_TRUE(
      node.define("qkcas", qk::testing::Node::bin("qkcasd"), {"-S", "-n", "15", "-f", "9"}));
  RunResult r = node.run({"qkstrtcasd", "-v"});
  EXPECT_EQ(r.status, 0) << r.out << r.err << node.log();
  EXPECT_TRUE(has(r.out, "KEB system qkcas is inactive or inoperative.")) << r.out;
  EXPECT_TRUE(has(r.out, "was started successfully (pid = ")) << r.out;
  EXPECT_TRUE(has(r.out, "KEB system qkcas is ready to receive requests.")) << r.out;
  // Now it runs: one look, one probe.
  r = node.run({"qkstrtcasd", "-v"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "KEB system qkcas is active.\nKEB system qkcas is ready")) << r.out;
}

TEST(Qkstrtcasd, WithoutADefinitionThereIsNothingToStart) {
  qk::testing::TempRoot root;
  qk::testing::Node node;
  ASSERT_TRUE(node.start());
  // Without a definition the status report holds no subsystem entry: nothing is started and
  // the command succeeds.
  RunResult r = node.run({"qkstrtcasd", "-v"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(has(r.out, "acquire status of KEB system qkcas")) << r.out;
  EXPECT_FALSE(has(r.out, "was started")) << r.out;
}

}  // namespace
