// stanzadel: usage and argument errors, removal of exactly the stanzas named with the rest of
// the file kept byte for byte, the verbose report and the exit status of each outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/qk/path.h"
#include "testing/temp_root.h"
#include "tools/msgshow/tests/run_program.h"

namespace {

using Args = std::vector<std::string>;
using qk::testing::read_file;
using qk::testing::write_file;

// QK_ROOT places the default ACL file and the lock under the test's temporary root. A path given
// with -f is used as it stands, so the tests pass that one already rooted.
tooltest::Result stanzadel(Args args, const std::string& root) {
  args.insert(args.begin(), "stanzadel");
  return tooltest::run(args, {{"QK_ROOT", root}});
}

// The default location is printed without the root, even though the program runs with QK_ROOT set.
std::string usage_of(const std::string& cmd) {
  return "\nRemoves entire stanzas from the QOR ACL file.\n\nusage: " + cmd +
         " [-f<ACL file name>] [-v] [-h] <stanza names>\n\n\t<stanza names>      name of stanzas "
         "to remove\n\t-f<ACL file name>   ACL file location instead of default location "
         "/var/qk/cfg/qkqor.acls\n\t-v                  verbose output\n\t-h                  "
         "display this message\n\nReturn values:\n\t0 - success (stanzas are now not present in "
         "file)\n\t1 - no such ACL file\n\t2 - unable to acquire lock on ACL file\n\t3 - other "
         "error occured\n\t666 - bad arguments\n\n";
}

// Stanzas with comments, odd blanks, a line longer than any buffer and no final line end.
const std::string kKeep1 = "# preamble, kept\r\n\nDEFAULT  # the default\n\t* * r\n";
// The blank line and the overlong line, both followed or preceded by indented entries, belong to
// the stanza and must go with it.
const std::string kDrop1 =
    "ZOV.ManagedNode\n  root@LOCALHOST * rw # x\n\n  " + std::string(900, 'n') + " * r\n";
// It starts in the first column after the last entry of the removed stanza, and must survive.
const std::string kKeepComment = "# comment inside the removed stanza\n";
// The name begins with the whole of ZOV.ManagedNode, so a match by prefix would remove this stanza
// as well.
const std::string kKeep2 = "ZOV.ManagedNodeX\n   a\t*\tr   \n" + std::string(1200, ' ') + "\n";
// Only the first word of the header is the name: asking for ZOV.NodeGroup must find it despite the
// extra words.
const std::string kDrop2 = "ZOV.NodeGroup extra words\n  b * w\n";
const std::string kKeep3 = "OTHER\n  c * r";

// A parent sees only the low eight bits of an exit status, so 666 arrives as 666 - 512 = 154. With
// -h the program stops during option parsing, so the X after it is never removed.
TEST(Stanzadel, UsageAndArguments) {
  qk::testing::TempRoot root;
  std::string cmd = qk::testing::bin_dir() + "/stanzadel";
  struct {
    Args args;
    int code;
  } cases[] = {
      {{}, 1},       {{"-h"}, 0},   {{"-v", "-h", "X"}, 0},
      {{"-x"}, 154}, {{"-f"}, 154}, {{"-v", "-q", "A"}, 154},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto r = stanzadel(c.args, root.dir());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, usage_of(cmd));
    EXPECT_EQ(r.err, "");
  }
  // An edit takes its lock in this directory, so its absence shows that no run got that far.
  EXPECT_NE(access(root("/var/qk/lck").c_str(), F_OK), 0) << "nothing was edited";
}

TEST(Stanzadel, RemovesExactlyTheStanzasNamed) {
  qk::testing::TempRoot root;
  const std::string file = root("/etc/acls");
  const std::string before = kKeep1 + kDrop1 + kKeepComment + kKeep2 + kDrop2 + kKeep3;
  ASSERT_TRUE(write_file(file, before));
  // The names are given in a different order from the file, and a name that is not there still
  // counts as success, because the stanza is absent either way.
  auto r = stanzadel({"-f", file, "ZOV.NodeGroup", "ZOV.ManagedNode", "NoSuchStanza"}, root.dir());
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(file), kKeep1 + kKeepComment + kKeep2 + kKeep3);
  EXPECT_EQ(read_file(file + ".orig"), before) << "backed up once, before the first removal";

  // Verbose, the default file under the root, a stanza that is not there.
  const std::string deflt = root("/var/qk/cfg/qkqor.acls");
  ASSERT_TRUE(write_file(deflt, kKeep3 + "\n"));
  r = stanzadel({"-v", "Missing"}, root.dir());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "removing stanza \"Missing\" from ACL file /var/qk/cfg/qkqor.acls\n"
            "success! Original file has been backed up to /var/qk/cfg/qkqor.acls.orig\n");
  EXPECT_EQ(read_file(deflt), kKeep3 + "\n");

  // No names at all: nothing is touched, success is reported.
  r = stanzadel({"-v", "-f", file}, root.dir());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "success! Original file has been backed up to " + file + ".orig\n");
}

TEST(Stanzadel, Failures) {
  qk::testing::TempRoot root;
  const std::string file = root("/acls");
  // FILE in last_line stands for the path of the edited file, which is known only at run time.
  struct {
    const char* what;
    const char* content;  // null: no file
    bool shipped_default;
    Args names;
    int code;
    std::string last_line;
    const char* after;  // null: no file afterwards
  } cases[] = {
      {"the second removal would leave an empty file",
       "A\n  a * r\nB\n  b * r\n",
       false,
       {"A", "B"},
       3,
       "Unexpected return value from ACLFile::DeleteStanza() of 4\n",
       "B\n  b * r\n"},
      {"no file and no shipped default",
       nullptr,
       false,
       {"A"},
       1,
       "File \"FILE\" not valid\n",
       nullptr},
      {"no file: the shipped default is put in place and edited",
       nullptr,
       true,
       {"A"},
       0,
       "success! Original file has been backed up to FILE.orig\n",
       "B\n  b * r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one root, so what an earlier case left must go first: the B stanza left by
    // the first case would otherwise give the second case a file to edit.
    unlink(file.c_str());
    unlink(root("/usr/sbin/talm/cfg/qkqor.acls").c_str());
    if (c.content) {
      ASSERT_TRUE(write_file(file, c.content));
    }
    if (c.shipped_default) {
      ASSERT_TRUE(write_file(root("/usr/sbin/talm/cfg/qkqor.acls"), "A\n  a * r\nB\n  b * r\n"));
    }
    Args args = {"-v", "-f", file};
    args.insert(args.end(), c.names.begin(), c.names.end());
    auto r = stanzadel(args, root.dir());
    EXPECT_EQ(r.code, c.code);
    std::string last = c.last_line;
    if (size_t p = last.find("FILE"); p != std::string::npos) last.replace(p, 4, file);
    // Without this check a shorter output would make the subtraction below wrap round, and substr
    // would throw.
    ASSERT_GE(r.out.size(), last.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
    if (c.after)
      EXPECT_EQ(read_file(file), c.after);
    else
      EXPECT_NE(access(file.c_str(), F_OK), 0);
  }
}

TEST(Stanzadel, LockHeldByAnotherEditor) {
  qk::testing::TempRoot root;
  const std::string file = root("/acls");
  ASSERT_TRUE(write_file(file, "A\n  a * r\nB\n"));
  std::string lock = root("/var/qk/lck/qkqor.acls.lock");
  ASSERT_TRUE(write_file(lock, ""));
  // A write lock needs a descriptor that is open for writing.
  int fd = open(lock.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // The zeroed l_start and l_len, with SEEK_SET, make the lock cover the whole file.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);  // this process holds it; stanzadel is another
  auto r = stanzadel({"-v", "-f", file, "A"}, root.dir());
  // Closing the descriptor releases the lock, so it must stay open until the first run has ended,
  // and the second run can then succeed.
  close(fd);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "removing stanza \"A\" from ACL file " + file +
                       "\nUnexpected return value from ACLFile::DeleteStanza() of 2\n");
  EXPECT_EQ(read_file(file), "A\n  a * r\nB\n");
  r = stanzadel({"-f", file, "A"}, root.dir());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(read_file(file), "B\n");
}

}  // namespace
