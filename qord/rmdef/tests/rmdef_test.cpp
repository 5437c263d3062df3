/*
 * Checks the definition reader at two levels. The RmDef tests hand text straight to
 * qor_parse_rm_info and compare result, line, column and word; the RmDefFile tests write files
 * under a temporary root and go through qor_get_rm_info, where ownership and modes count. A last
 * test parses the definitions staged by the build. Some file cases give files to other users,
 * which takes root privilege.
 */
#include "qord/rmdef/rmdef.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/qk/path.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::TempRoot;

// The outcome of one call. rec belongs to the test, which frees it after a success; on failure it
// is expected to be null.
struct Parsed {
  int rc;
  rsrc_manager_t* rec;
  qor_rminfo_err_t err;
};

Parsed parse(const std::string& text) {
  Parsed p{};
  p.rc = qor_parse_rm_info(text.data(), text.size(), "ZOV.XRM", &p.rec, &p.err);
  return p;
}

const std::string kGood =
    "# a comment\n"
    "ResourceManager extra words\n"
    "\tClassKey=1\n"
    "\tStartCommand=/usr/sbin/talm/bin/ZOV.XRMd\n"
    "\tStopCommand=\"/bin/stop -s x\"  // trailing comment\n"
    "\tStartTime=0x3c\n";

// Every result code of the parser, with the line, column and word it reports.
TEST(RmDef, ParserResultsCoverEveryCode) {
  // line, col and word are the expected error fields; they are not compared when rc is 0.
  struct Case {
    const char* name;
    std::string text;
    int rc;
    uint32_t line, col;
    const char* word;
  };
  // Columns count from 1 and a tab is one column. In "\tProperties=MkDirs,Auto" the value starts
  // at column 13 and Auto lies 7 characters further, hence 20; the second AutoStart lies 10
  // further, hence 23. Missing attributes have column 0, and their line is the number of lines
  // read: 4 for the text without a start time, 0 for the empty one.
  const Case cases[] = {
      {"good", kGood, 0, 0, 0, ""},
      {"second stanza", kGood + "ResourceManager\n", 3, 7, 1, "ResourceManager"},
      {"attribute first", "\tClassKey=1\nResourceManager\n", 4, 1, 1, "ResourceManager"},
      {"blank before equals", "ResourceManager\n  ClassKey =1\n", 5, 2, 11, ""},
      {"unknown attribute", "ResourceManager\n  ClassKeys=1\n", 6, 2, 3, "ClassKeys"},
      {"other stanza", "Manager x\n", 7, 1, 1, "Manager"},
      {"empty value", "ResourceManager\n  ClassKey=\n", 8, 2, 12, ""},
      {"value begins with blank", "ResourceManager\n  StartTime= 5\n", 8, 2, 13, ""},
      {"twice", kGood + "\tClassKey=2\n", 9, 7, 2, "ClassKey"},
      {"letter after digits", "ResourceManager\n  StartTime=60s\n", 10, 2, 15, ""},
      {"blank in unquoted text", "ResourceManager\n  StartCommand=/bin/a b\n", 10, 2, 22, ""},
      {"bad escape", "ResourceManager\n  StartCommand=\"/bin/\\a\"\n", 10, 2, 22, ""},
      {"unknown keyword", kGood + "\tProperties=MkDirs,Auto\n", 11, 7, 20, "Auto"},
      {"blank after comma", kGood + "\tProperties=MkDirs, AutoStart\n", 11, 7, 20, " AutoStart"},
      {"keyword twice", kGood + "\tProperties=AutoStart,AutoStart\n", 12, 7, 23, "AutoStart"},
      {"open quote", "ResourceManager\n  StartCommand=\"/bin/a\n", 13, 2, 16, ""},
      {"lone quote", "ResourceManager\n  StopCommand=\"\n", 13, 2, 15, ""},
      {"quote in unquoted", "ResourceManager\n  StopCommand=a\"b\n", 13, 2, 16, ""},
      {"missing start time", "ResourceManager\n\tClassKey=1\n\tStartCommand=/a\n\tStopCommand=/b\n",
       14, 4, 0, "StartTime"},
      {"empty file", "", 14, 0, 0, "ClassKey"},
      {"MkDirs without user", kGood + "\tProperties=MkDirs\n", 14, 7, 0, "UserName"},
  };
  for (const auto& k : cases) {
    Parsed p = parse(k.text);
    EXPECT_EQ(p.rc, k.rc) << k.name;
    if (k.rc == 0) {
      ASSERT_NE(p.rec, nullptr) << k.name;
      std::free(p.rec);
      // A success leaves no error to compare.
      continue;
    }
    EXPECT_EQ(p.rec, nullptr) << k.name;
    EXPECT_EQ(p.err.rre_error_line, k.line) << k.name;
    EXPECT_EQ(p.err.rre_error_position, k.col) << k.name;
    EXPECT_STREQ(p.err.rre_error_name, k.word) << k.name;
    // The failures in this table come from the text, not from a system call, so no system error is
    // expected.
    EXPECT_EQ(p.err.rre_errno, 0) << k.name;
  }
}

TEST(RmDef, RecordCarriesTheValues) {
  Parsed p =
      parse(kGood +
            "\tProperties=ReqClCfgStat,MkDirs\n\tUserName=\"a \\\"b\\\\\"\n\tStartCondition=/x\n");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.rec->rm_classkey, 1);
  EXPECT_EQ(p.rec->rm_start_time, 60);  // 0x3c
  // ReqClCfgStat is 4 and MkDirs is 1; the order in which they are written does not matter.
  EXPECT_EQ(p.rec->rm_props, 5);
  EXPECT_STREQ(p.rec->rm_name, "ZOV.XRM");
  EXPECT_STREQ(p.rec->rm_start_cmd, "/usr/sbin/talm/bin/ZOV.XRMd");
  EXPECT_STREQ(p.rec->rm_stop_cmd, "/bin/stop -s x");
  // The file holds "a \"b\\" with its quotes, and both escapes are undone: a blank, a quote and
  // one backslash remain inside.
  EXPECT_STREQ(p.rec->rm_user_name, "a \"b\\");
  EXPECT_STREQ(p.rec->rm_condition_name, "/x");
  std::free(p.rec);

  // Kept in 16 bits; octal by its leading zero; "#" after content is content.
  p = parse(
      "ResourceManager\n ClassKey=65537\n StartTime=010\n StartCommand=/a#b\n StopCommand=x\n");
  ASSERT_EQ(p.rc, 0);
  // 65537 is 65536 + 1, and only the 1 fits in the field.
  EXPECT_EQ(p.rec->rm_classkey, 1);
  EXPECT_EQ(p.rec->rm_start_time, 8);
  EXPECT_STREQ(p.rec->rm_start_cmd, "/a#b");
  // An attribute that was not given is an empty string in the record, not a null pointer.
  EXPECT_STREQ(p.rec->rm_user_name, "");
  std::free(p.rec);
}

// The prefix "\tStopCommand=" is 13 characters, so with 1010 x's the text before Stray fills one
// read exactly. Stray=1 then starts read 4 without a leading blank and is taken for a stanza name,
// which gives result 7 rather than an overlong value.
TEST(RmDef, LongLineIsReadAsTwoLines) {
  // 1023 characters per read: the rest is a line of its own, judged on its first character.
  std::string first = "\tStopCommand=" + std::string(1023 - 13, 'x');
  Parsed p = parse("ResourceManager\n\tClassKey=1\n" + first + "Stray=1\n");
  EXPECT_EQ(p.rc, 7);
  EXPECT_EQ(p.err.rre_error_line, 4u);
  EXPECT_STREQ(p.err.rre_error_name, "Stray=1");
}

// Files under a private root: absence, the file checks of qord and the start program.
class RmDefFile : public ::testing::Test {
 protected:
  // Puts a start program in place for each test, so that a refusal comes from what the test itself
  // changes.
  void SetUp() override {
    prog_ = root_("/usr/sbin/talm/bin/ZOV.XRMd");
    ASSERT_TRUE(qk::testing::write_file(prog_, "#!/bin/sh\n", 0755));
  }
  std::string def_path() { return root_("/usr/sbin/talm/cfg/rmdefs/ZOV.XRM.mdef"); }
  void write_def(const std::string& text, unsigned mode = 0644) {
    ASSERT_TRUE(qk::testing::write_file(def_path(), text, mode));
  }
  // Frees the record at once and keeps only whether there was one, in got_; free accepts the null
  // pointer of a failed or empty read.
  int read(qor_rminfo_err_t* err, const char* name = "ZOV.XRM") {
    rsrc_manager_t* r = nullptr;
    int rc = qor_get_rm_info(name, &r, err);
    got_ = r != nullptr;
    std::free(r);
    return rc;
  }
  TempRoot root_;
  std::string prog_;
  bool got_ = false;
};

TEST_F(RmDefFile, AcceptsOnlySafeDefinitionsAndStartPrograms) {
  // rc is the expected result and err the expected rre_errno.
  struct Case {
    const char* name;
    std::string start;   // StartCommand value
    unsigned def_mode;   // mode of the definition file
    unsigned prog_mode;  // mode of the start program (0: remove it)
    uid_t prog_owner;
    int rc;
    int err;
  };
  // Each case after the first departs from an acceptable setup in one respect. The first passes an
  // argument as well, showing that only the first word of the command is looked up as a program.
  // The last names an existing directory by an absolute path, so it gets past the path check and
  // fails for not being a regular file.
  const Case cases[] = {
      {"safe", "\"/usr/sbin/talm/bin/ZOV.XRMd -x\"", 0644, 0755, 0, 0, 0},
      {"group-writable definition", "/usr/sbin/talm/bin/ZOV.XRMd", 0664, 0755, 0, 15, EPERM},
      {"world-writable definition", "/usr/sbin/talm/bin/ZOV.XRMd", 0646, 0755, 0, 15, EPERM},
      {"relative program", "ZOV.XRMd", 0644, 0755, 0, 16, 0},
      {"missing program", "/usr/sbin/talm/bin/ZOV.XRMd", 0644, 0, 0, 17, ENOENT},
      {"world-writable program", "/usr/sbin/talm/bin/ZOV.XRMd", 0644, 0757, 0, 17, EPERM},
      {"group-writable program", "/usr/sbin/talm/bin/ZOV.XRMd", 0644, 0775, 0, 17, EPERM},
      {"program of another user", "/usr/sbin/talm/bin/ZOV.XRMd", 0644, 0755, 1234, 17, EPERM},
      {"directory as program", "/usr/sbin/talm/bin", 0644, 0755, 0, 17, EPERM},
  };
  for (const auto& k : cases) {
    write_def("ResourceManager\n ClassKey=1\n StartCommand=" + k.start +
                  "\n StopCommand=x\n StartTime=5\n",
              k.def_mode);
    // chmod is not subject to the umask, so modes such as 0664 and 0646 reach the file with their
    // write bits intact.
    ASSERT_EQ(::chmod(def_path().c_str(), k.def_mode), 0);
    if (k.prog_mode) {
      // Written anew each time because an earlier case may have removed the program or changed its
      // mode and owner.
      ASSERT_TRUE(qk::testing::write_file(prog_, "#!/bin/sh\n", 0755));
      ASSERT_EQ(::chmod(prog_.c_str(), k.prog_mode), 0);
      ASSERT_EQ(::chown(prog_.c_str(), k.prog_owner, 0), 0);
    } else {
      ::unlink(prog_.c_str());
    }
    qor_rminfo_err_t err{};
    EXPECT_EQ(read(&err), k.rc) << k.name;
    EXPECT_EQ(got_, k.rc == 0) << k.name;
    EXPECT_EQ(err.rre_errno, k.err) << k.name;
    // Only these two results concern the start command. Result 15 is given before the text is
    // read, so it has no line or word to report.
    if (k.rc == 16 || k.rc == 17) {
      EXPECT_STREQ(err.rre_error_name, "StartCommand") << k.name;
      EXPECT_EQ(err.rre_error_line, 3u) << k.name;
    }
  }
}

// Content and start program are acceptable here; the owner of the definition alone causes the
// refusal.
TEST_F(RmDefFile, DefinitionOfAnotherOwnerIsRefused) {
  write_def(
      "ResourceManager\n ClassKey=1\n StartCommand=/usr/sbin/talm/bin/ZOV.XRMd\n StopCommand=x\n "
      "StartTime=5\n");
  ASSERT_EQ(::chown(def_path().c_str(), 4321, 0), 0);
  qor_rminfo_err_t err{};
  EXPECT_EQ(read(&err), 15);
  EXPECT_FALSE(got_);
}

TEST_F(RmDefFile, MissingFileIsNoErrorAndBadNamesCannotEscape) {
  qor_rminfo_err_t err{};
  // No definition has been written yet, so this reads an absent file: result 0 without a record.
  EXPECT_EQ(read(&err), 0);
  EXPECT_FALSE(got_);
  // These are refused on the name alone, before anything is opened, which is why the error is
  // EINVAL.
  for (const char* bad : {"", ".", "..", "../../etc/passwd", "a/b"}) {
    EXPECT_EQ(read(&err, bad), 2) << bad;
    EXPECT_EQ(err.rre_errno, EINVAL) << bad;
  }
  // Something other than a regular file in the definition's place.
  ASSERT_EQ(qk::make_dirs(def_path(), 0755), 0);
  // A directory can be opened read-only, so the refusal comes from the file type check and is 15,
  // not 2.
  EXPECT_EQ(read(&err), 15);
}

// The definition files the build ships parse cleanly and name their installed programs.
TEST(RmDefShipped, StagedDefinitionsParse) {
  // QK_BUILD must name the build directory; the test fails if it is unset.
  const char* build = std::getenv("QK_BUILD");
  ASSERT_NE(build, nullptr);
  struct Case {
    const char* stage;
    const char* manager;
    const char* program;
  };
  // stage and stage-test are directories below the build directory, each holding a tree laid out
  // as installed.
  const Case cases[] = {
      {"stage", "ZOV.ConfigRM", "/usr/sbin/talm/bin/ZOV.ConfigRMd"},
      {"stage", "ZOV.ERRM", "/usr/sbin/talm/bin/ZOV.ERrmd"},
      {"stage", "ZOV.HostRM", "/usr/sbin/talm/bin/ZOV.HostRMd"},
      {"stage", "ZOV.AuditRM", "/usr/sbin/talm/bin/ZOV.AuditRMd"},
      {"stage", "ZOV.FSRM", "/usr/sbin/talm/bin/ZOV.FSrmd"},
      {"stage", "ZOV.SensorRM", "/usr/sbin/talm/bin/ZOV.SensorRMd"},
      {"stage", "ZOV.DMSRM", "/usr/sbin/talm/bin/ZOV.DMSRMd"},
      {"stage", "ZOV.MSNodeRM", "/usr/sbin/talm/bin/ZOV.MSNodeRMd"},
      {"stage-test", "ZOV.TestRM", "/usr/sbin/talm/bin/ZOV.TestRMd"},
  };
  for (const auto& k : cases) {
    std::string text = qk::testing::read_file(std::string(build) + "/" + k.stage +
                                              "/usr/sbin/talm/cfg/rmdefs/" + k.manager + ".mdef");
    // An empty text would also fail in the parser, but as a missing ClassKey, which would hide the
    // real cause.
    ASSERT_FALSE(text.empty()) << k.manager;
    rsrc_manager_t* r = nullptr;
    qor_rminfo_err_t err{};
    // The text parser is used because it looks at no owner or mode, so the staged files may belong
    // to whoever ran the build. ASSERT is needed since r is null after a failure and is
    // dereferenced next.
    ASSERT_EQ(qor_parse_rm_info(text.data(), text.size(), k.manager, &r, &err), 0) << k.manager;
    EXPECT_EQ(r->rm_classkey, 1) << k.manager;
    // Compares the whole command, so these definitions must start their programs without
    // arguments.
    EXPECT_STREQ(r->rm_start_cmd, k.program) << k.manager;
    EXPECT_TRUE(r->rm_props & 1) << k.manager;  // MkDirs, with its user
    // The parser demands only that a user is given along with MkDirs; which user it is gets
    // checked here.
    EXPECT_STREQ(r->rm_user_name, "root") << k.manager;
    std::free(r);
  }
}

}  // namespace
