// qbclear: removal by name, identifier and age, what is kept, the conflict refusal, the
// exit-code table, and removal that never leaves the two directories.
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "qerb/tests/harness.h"

namespace {

using namespace qerb;
using namespace qerb::testing;

// Fixture for runs of qbclear against a node that starts with three stack files and two dump
// files, all freshly written. Tests add older files, records or links to these and then look at
// which paths are left.
class Qbclear : public QerbNode {
 protected:
  void SetUp() override {
    QerbNode::SetUp();
    for (const char* n : {"s1", "s2", "s3"}) make(stack_dir() + "/" + n);
    for (const char* n : {"d1", "d2"}) make(dump_dir() + "/" + n);
  }
  void make(const std::string& path, int age_days = 0) {
    ASSERT_TRUE(qk::testing::write_file(path, "content"));
    if (age_days) {
      struct utimbuf t;
      // The extra 60 seconds put the file just past the day boundary: 5 days gives 432060 seconds,
      // so an age test never has to decide an exact tie. With age 0 this block is skipped and the
      // file keeps the time of its writing.
      t.actime = t.modtime = ::time(nullptr) - age_days * 86400 - 60;
      ASSERT_EQ(::utime(path.c_str(), &t), 0);
    }
  }
  static bool exists(const std::string& path) {
    // lstat looks at the link and not at its target, so a symbolic link counts as present even if
    // what it points to is gone.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  std::string s(const char* n) { return stack_dir() + "/" + n; }
  std::string d(const char* n) { return dump_dir() + "/" + n; }
  // A stack holding one record, and that record's identifier.
  std::string stack_with_record(const char* name) {
    make(s(name));
    // The identifier has to be known before the stack is written, because the record carries it.
    std::string eid = stack_eid(name);
    write_stack(name, {rec(eid, "", "rec")});
    return eid;
  }
};

TEST_F(Qbclear, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;
  } cases[] = {
      {{}, 10, "2615-951"},
      {{"-z"}, 12, "2615-952 qbclear Error: Unknown command option 'z'"},
      {{"-s", "s1", "-s", "s2"}, 26, "2615-953 qbclear Error: The 's' option"},
      {{"-S", "s1", "-S", "s2"}, 26, "2615-953 qbclear Error: The 'S' option"},
      {{"-t", "7a"},
       11,
       "2615-954 qbclear Error: A numeric value is required as an argument\n"
       "\t to the '-t' option."},
      {{"-h"}, 2, ""},
      {{"-s", "s1", "-S", "s1"}, 28, "2615-955"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"qbclear"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result r = run(argv);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_TRUE(contains(r.err, c.err)) << ::testing::PrintToString(c.args) << r.err;
  }
  // Refused calls must have no side effects, though several of the rows above name s1 and s2 for
  // removal.
  EXPECT_TRUE(exists(s("s1")) && exists(s("s2")));
  // A missing directory stops everything.
  ASSERT_EQ(::unlink(d("d1").c_str()), 0);
  ASSERT_EQ(::unlink(d("d2").c_str()), 0);
  // rmdir works on an empty directory, so both dump files are unlinked first.
  ASSERT_EQ(::rmdir(dump_dir().c_str()), 0);
  Result r = run({"qbclear", "-s", "s1"});
  EXPECT_EQ(r.code, 19);
  EXPECT_TRUE(contains(r.err,
                       "2615-957 qbclear Error: The following directory has been "
                       "detected to\n\t be in error:\n\t\t " +
                           dump_dir()));
  // The dump directory is the one missing, yet a stack file that could have been removed stays
  // too.
  EXPECT_TRUE(exists(s("s1")));
}

TEST_F(Qbclear, RemovesByNameIdentifierAndAge) {
  std::string eid = stack_with_record("byid");
  // One -s list mixes a bare name with a full path, and both forms must reach their file.
  Result r = run({"qbclear", "-s", "s1," + s("s2"), "-d", "d1", "-f", eid});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(exists(s("s1")));
  EXPECT_FALSE(exists(s("s2")));
  EXPECT_FALSE(exists(d("d1")));
  EXPECT_FALSE(exists(s("byid")));
  EXPECT_TRUE(exists(s("s3")));
  EXPECT_TRUE(exists(d("d2")));

  // By age: older than 2 days, except what is kept.
  make(s("old1"), 5);
  make(s("old2"), 5);
  make(d("oldd"), 5);
  std::string kept_eid = stack_with_record("oldkept");
  // This writes plain content over the record, so -F has to keep the file without finding the
  // record in it.
  make(s("oldkept"), 5);
  r = run({"qbclear", "-t", "2", "-S", "old2", "-F", kept_eid});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(exists(s("old1")));
  EXPECT_FALSE(exists(d("oldd")));
  EXPECT_TRUE(exists(s("old2")));
  EXPECT_TRUE(exists(s("oldkept")));
  EXPECT_TRUE(exists(s("s3")));  // young

  // -t 0 removes every file not kept.
  r = run({"qbclear", "-t", "0", "-D", "d2"});
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(exists(s("s3")));
  // old2 outlived the previous run through -S alone; a keep option holds for its own run and is
  // not remembered.
  EXPECT_FALSE(exists(s("old2")));
  EXPECT_TRUE(exists(d("d2")));
}

TEST_F(Qbclear, KeepingAndRemovingOneFileRemovesNothing) {
  std::string eid = stack_with_record("both");
  // The same file is named once by identifier and once by name, so the clash shows up after both
  // are resolved to a file. The whole run is refused: s1, which is not in conflict, stays as well,
  // despite -t 0.
  Result r = run({"qbclear", "-F", eid, "-s", "both,s1", "-t", "0"});
  EXPECT_EQ(r.code, 28);
  EXPECT_TRUE(contains(r.err, "2615-955"));
  EXPECT_TRUE(exists(s("both")));
  EXPECT_TRUE(exists(s("s1")));
  // Identifiers that cannot be resolved are skipped without a message.
  r = run({"qbclear", "-f", "short," + std::string(42, '.'), "-s", "s1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(s("s1")));
}

TEST_F(Qbclear, NeverLeavesTheTwoDirectories) {
  std::string outside = qk::path("/etc/precious");
  make(outside, 30);
  std::string other = qk::path("/var/adm/qerb/other");
  make(other, 30);
  // A link in the stack directory to a file outside, old enough for -t.
  ASSERT_EQ(::symlink(outside.c_str(), s("link").c_str()), 0);
  // AT_SYMLINK_NOFOLLOW ages the link itself; the utime call in make would follow it and change
  // the target instead.
  struct timespec old[2] = {{::time(nullptr) - 40 * 86400, 0}, {::time(nullptr) - 40 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, s("link").c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::mkdir(s("subdir").c_str(), 0755), 0);
  make(s("subdir") + "/inner", 30);
  // From /var/adm/qerb/stacks, four steps up reach the root, so the first name would lead to the
  // outside file. s1 is too young for -t 1, so its survival depends on the -d name that climbs out
  // of the dump directory being passed over. Such names do not make the command fail.
  Result r = run({"qbclear", "-s",
                  "../../../../etc/precious,../other,/etc/precious," + outside + ",link,subdir",
                  "-d", "../stacks/s1,.", "-t", "1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(exists(outside));
  EXPECT_TRUE(exists(other));
  EXPECT_TRUE(exists(s("link")));  // not a regular file: left alone, its target too
  // inner is 30 days old, so it would be lost if the age scan went down into subdirectories.
  EXPECT_TRUE(exists(s("subdir") + "/inner"));
  EXPECT_TRUE(exists(s("s1")));
  // The same with the stack directory itself replaced by a link to elsewhere.
  std::string elsewhere = qk::path("/elsewhere");
  ASSERT_EQ(qk::make_dirs(elsewhere, 0755), 0);
  make(elsewhere + "/victim", 30);
  ASSERT_EQ(std::system(("rm -rf '" + stack_dir() + "'").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), stack_dir().c_str()), 0);
  // victim qualifies both by name and by age, so what protects it is the refusal to work through a
  // linked stack directory.
  r = run({"qbclear", "-t", "0", "-s", "victim"});
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(exists(elsewhere + "/victim"));
}

}  // namespace
