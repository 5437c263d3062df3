// Shared utilities: the 5 percent rule, the detecting-file field, event types, description
// cutting, file tests, zero-filling, and the message formatter and catalog.
#include "platform/qerb/util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/qk/path.h"
#include "platform/qerb/rc.h"
#include "qerb/core/msg.h"
#include "testing/temp_root.h"

namespace {

using namespace qerb;

TEST(Util, FivePercentRule) {
  // The checks use a file system of 1000 blocks of 4096 bytes, so 950 is 95 percent and the used
  // blocks are 1000 - avail. With 55 available, 945 are used: 16384 bytes are 4 blocks and reach
  // 950, which is not below the limit, while 8192 bytes give 2 + 945 + 1 = 948 and pass.
  struct Case {
    uint64_t avail;
    int64_t wished, minimum;
    int rc;
    int64_t size;
  } cases[] = {
      {60, 16384, 8192, 0, 16384},          // 4 + 940 + 1 < 950
      {45, 16384, 8192, QERB_NO_SPACE, 0},  // 955 used > 950
      {52, 16384, 8192, QERB_NO_SPACE, 0},  // 953 not < 950; 8192 not above the minimum
      {53, 16384, 8192, QERB_NO_SPACE, 0},  // 952 not below; drops to the minimum
      {55, 16384, 4096, 0, 8192},           // 4+945+1 = 950 no; 2+945+1 < 950 yes
      {60, 1024, 1024, 0, 1024},
  };
  for (const auto& c : cases) {
    int64_t out = 0;
    EXPECT_EQ(max_fsize_rule(4096, 1000, c.avail, c.wished, c.minimum, &out), c.rc) << c.avail;
    // The size is compared on success alone; the test fixes nothing about it when space is short.
    if (c.rc == 0) {
      EXPECT_EQ(out, c.size) << c.avail;
    }
  }
}

TEST(Util, DetectingFileField) {
  std::string f;
  // The field has a fixed width of 46: the path is reduced to x.sh, and the 15 characters of text
  // are filled up with blanks.
  EXPECT_EQ(qb_make_file_info_msg(0, nullptr, &f, "TALM", "/a/b/x.sh", "1.2", 7, 0), 46);
  EXPECT_EQ(f, "TALM,x.sh,1.2,7" + std::string(46 - 15, ' '));
  qb_make_file_info_msg(0, nullptr, &f, "", "", "", 3,
                        kInfoNoProduct | kInfoNoFile | kInfoNoVersion | kInfoNoLine);
  EXPECT_EQ(f.substr(0, 42), "pps_product,unknown_file,no_version_num,0 ");
  std::string long_name(41, 'n');  // "P," + 41 + ",v,1" is 47 characters
  qb_make_file_info_msg(0, nullptr, &f, "P", long_name, "v", 1, 0);
  EXPECT_EQ(f.size(), 46u);
  // The text is one character too long, so the last place of the field holds '>' to show that it
  // was cut.
  EXPECT_EQ(f[45], '>');
}

TEST(Util, EventTypesAndDescriptions) {
  const int prio[] = {0, 3, 5, 4, 6, 7, 7};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(qb_determine_bsd_priority(i), prio[i]);
  bool invalid = false;
  // Types 5 and 6 also map to 7, so the result alone does not show that 9 is out of range; the
  // flag does.
  EXPECT_EQ(qb_determine_bsd_priority(9, &invalid), 7);
  EXPECT_TRUE(invalid);
  EXPECT_EQ(event_type_value("QERB_PERF"), 3);
  EXPECT_EQ(event_type_value("QERB_FATAL"), -1);
  // The text may use COLUMNS less the 30 passed in: 40 gives 10. Unset, zero or non-numeric values
  // act like 80 and give 50. With 20 columns nothing would be left, and the text keeps its 100
  // characters.
  struct {
    const char* cols;
    size_t len;
  } widths[] = {{nullptr, 50}, {"0", 50}, {"abc", 50}, {"40", 10}, {"20", 100}};
  for (const auto& w : widths) {
    if (w.cols)
      ::setenv("COLUMNS", w.cols, 1);
    else
      ::unsetenv("COLUMNS");
    std::string text(100, 'x');
    qb_truncate_description(text, 30);
    EXPECT_EQ(text.size(), w.len) << (w.cols ? w.cols : "unset");
  }
  ::unsetenv("COLUMNS");
}

TEST(Util, FileTestsAndZeroFill) {
  qk::testing::TempRoot root;
  std::string dir = root("/d"), file = root("/d/f");
  ASSERT_TRUE(qk::testing::write_file(file, "x"));
  EXPECT_EQ(qb_test_for_file(0, nullptr, file), 0);
  EXPECT_EQ(qb_test_for_file(0, nullptr, dir), QERB_IS_DIR);
  EXPECT_EQ(qb_test_for_file(0, nullptr, root("/d/none")), QERB_FILE_MISSING);
  EXPECT_EQ(qb_test_for_file(0, nullptr, root("/nodir/f")), QERB_DIR_MISSING);
  // Here the parent exists but is a regular file, which is reported like a missing directory.
  EXPECT_EQ(qb_test_for_file(0, nullptr, file + "/below"), QERB_DIR_MISSING);
  EXPECT_EQ(qb_test_for_file(0, nullptr, ""), QERB_INV_PARAM1);
  EXPECT_EQ(qb_test_for_dir(0, nullptr, dir), 0);
  EXPECT_EQ(qb_test_for_dir(0, nullptr, file), QERB_NOT_DIR);

  int fd = ::open(root("/z").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ::lseek(fd, 10, SEEK_SET);
  // Filling starts at the current offset: from 10, 3000 bytes bring the end of the file to 3010.
  EXPECT_EQ(fclear(fd, 3000), 3000);
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 3010);
  ::close(fd);
  EXPECT_EQ(fclear(-1, 5), -1);
  EXPECT_EQ(errno, EBADF);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(fclear(p[1], 5), -1);
  EXPECT_EQ(errno, EINVAL);
  ::close(p[0]);
  ::close(p[1]);

  // Dump copies need a usable process name.
  ASSERT_EQ(qk::make_dirs(dump_dir(), 01777), 0);
  std::string out;
  ::unsetenv("QERBPNAME");
  // Even when the copy fails, `out` names a file that can be used: the original.
  EXPECT_EQ(qb_make_dump_file_copy(0, nullptr, file, &out), QERB_INV_ENV);
  EXPECT_EQ(out, file);
  ::setenv("QERBPNAME", "../evil", 1);
  // The process name becomes part of a path below dump_dir(), and this one would lead out of it.
  // It gives the same code as an unset name.
  EXPECT_EQ(qb_make_dump_file_copy(0, nullptr, file, &out), QERB_INV_ENV);
  ::setenv("QERBPNAME", "good", 1);
  ASSERT_EQ(qb_make_dump_file_copy(0, nullptr, file, &out), 0);
  EXPECT_EQ(out.rfind(dump_dir() + "/good." + std::to_string(::getpid()) + ".", 0), 0u);
  EXPECT_EQ(qk::testing::read_file(out), "x");
  // The same second again: the name exists.
  std::string again;
  int rc = qb_make_dump_file_copy(0, nullptr, file, &again);
  // Both results are allowed because the clock may move on to the next second between the two
  // calls, and then the name is new.
  EXPECT_TRUE(rc == QERB_FILE_EXIST || rc == 0);
  ::unsetenv("QERBPNAME");
}

TEST(Messages, PositionalFormatting) {
  // In "%1$-6.3s|" the precision cuts "abcdef" to "abc" and the minus sign pads it on the right to
  // 6. For numbers the precision adds leading zeros, so 3 with .2 becomes "03".
  struct Case {
    const char* fmt;
    std::vector<MsgArg> args;
    const char* want;
  } cases[] = {
      {"%2$s then %1$s", {"a", "b"}, "b then a"},
      {"%1$.2d%2$.2d%3$.4d", {3, 7, 2024}, "03072024"},
      {"%1$-6.3s|", {"abcdef"}, "abc   |"},
      {"%1$c%2$c", {'s', 'x'}, "sx"},
      {"%1$x %1$X", {255}, "ff FF"},
      {"%s and %d", {"seq", 5}, "seq and 5"},
      {"%1$s", {"100% sure %s"}, "100% sure %s"},  // an insert is never a format
      {"50%% done", {}, "50% done"},
      {"%1$d", {"12"}, "12"},  // a text where a number belongs
      {"%1$s", {42}, "42"},
      {"%3$s.", {"a"}, "."},              // missing insert
      {"%n %1$q %", {"a"}, "%n %1$q %"},  // not ours: copied as it stands
      {"%1$*d", {5}, "%1$*d"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_message(c.fmt, c.args), c.want) << c.fmt;
}

TEST(Messages, CatalogFallbackAndLocalePaths) {
  qk::testing::TempRoot root;
  Catalog cat;
  cat.open();
  EXPECT_EQ(cat.text(kSetStkRpt, 25), "TIMESTAMP    PROCESS          DESCRIPTION\n");
  EXPECT_EQ(cat.text(kSetStkRpt, 99), "Bad message id for message set qbstkrpt_cmd");
  EXPECT_EQ(cat.format(kSetClear, 5, {'s'}),
            "2615-953 qbclear Error: The 's' option has been specified more\n\t than once.\n");
  ::setenv("LC_MESSAGES", "../../etc", 1);
  // A locale value that would climb out of the message directory is not used; the path falls back
  // to C.
  EXPECT_EQ(qb_get_msgcat_name("qerb.cat"), qk::path("/usr/lib/nls/msg/C/qerb.cat"));
  ::setenv("LC_MESSAGES", "fr_FR", 1);
  EXPECT_EQ(qb_get_msgcat_name("qerb.cat"), qk::path("/usr/lib/nls/msg/fr_FR/qerb.cat"));
  // A catalog of that locale replaces the default texts it holds.
  std::string src = root("/m.msg");
  // The catalog holds one message of the set, so number 25 must come from it while number 3 still
  // comes from the default texts.
  ASSERT_TRUE(qk::testing::write_file(src, "$set 6\n25 HORODATAGE\\n\n"));
  std::string dst = qk::path("/usr/lib/nls/msg/fr_FR/qerb.cat");
  // The directories must exist first, because gencat creates the catalog file but not the path to
  // it.
  ASSERT_EQ(qk::make_parent_dirs(dst, 0755), 0);
  ASSERT_EQ(std::system(("gencat " + dst + " " + src).c_str()), 0);
  Catalog fr;
  fr.open();
  EXPECT_EQ(fr.text(kSetStkRpt, 25), "HORODATAGE\n");
  EXPECT_EQ(fr.text(kSetStkRpt, 3), "QERB Error Identifier:\n\t %1$s\n");
  ::unsetenv("LC_MESSAGES");
}

TEST(Messages, InstalledCatalogHoldsTheDefaultTexts) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
  nl_catd cat = cu_catopen_1(nullptr, kCatalogName, 0);
  ASSERT_NE(cat, (nl_catd)-1) << "qerb.cat is not in the stage";
  int checked = 0;
  for (int set = 1; set <= 11; ++set) {
    for (int n = 1; n < 60; ++n) {
      const char* def = default_message(set, n);
      if (def == nullptr) continue;
      // The fallback is a text of its own. Passing `def` here would make a message absent from the
      // catalog look equal.
      const char* got = ::catgets(cat, set, n, "<missing>");
      EXPECT_STREQ(got, def) << "set " << set << " message " << n;
      ++checked;
    }
  }
  ::catclose(cat);
  // Without a lower bound the test would also pass if default_message returned null for every
  // number and nothing was compared.
  EXPECT_GT(checked, 100);
}

}  // namespace
