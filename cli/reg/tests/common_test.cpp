// What every registry command shares: ERROR lines, the exit code of several errors, message
// look-ups, and the trace of the tree set-up for absolute and relative names.
#include <fcntl.h>
#include <unistd.h>

#include "cli/reg/lib/srcli.h"
#include "cli/reg/tests/reg_fixture.h"

namespace {

using namespace regtest;

// Runs `f` with standard error going to a file, and gives what it wrote.
template <class F>
std::string stderr_of(F f) {
  std::fflush(stderr);
  char path[] = "/tmp/srcli-err.XXXXXX";
  int fd = ::mkstemp(path);
  int saved = ::dup(2);
  ::dup2(fd, 2);
  f();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string s = qk::testing::read_file(path);
  ::close(fd);
  ::unlink(path);
  return s;
}

TEST(ErrorLines, FieldsEscapesAndTheExitCodeOfTheLastError) {
  srcli_init("prog");
  std::string err = stderr_of([] {
    srcli_enter_phase2("::");
    srcli_set_operand("the operand");
    srcli_phase2_errmsg(5, "fn", 400, "first line\nsecond line\n");
    srcli_phase2_errmsg(1, "with\nnewline", 7, "text");
  });
  EXPECT_EQ(
      "ERROR::the operand::5::fn::400::first line\\nsecond line\n"
      "ERROR::the operand::1::with\\nnewline::7::text\n",
      err);
  // The last error decides the exit code, not the highest.
  EXPECT_EQ(1, srcli_get_exitcode());
  err = stderr_of([] {
    srcli_set_output_delimiter("|");
    srcli_column_not_found("C");
  });
  EXPECT_EQ("ERROR|the operand|5||0|prog: 2607-228 Column name C was not found in the table.\n",
            err);
  EXPECT_EQ(5, srcli_get_exitcode());
  // Phase 1: the catalog text alone, on standard error.
  err = stderr_of([] {
    srcli_set_phase(1);
    srcli_no_column_data();
  });
  EXPECT_EQ("prog: 2607-018 No column data given.\n", err);
}

TEST(Messages, LookUps) {
  srcli_init("prog");
  EXPECT_STREQ("Missing message in catalog.\n", srcli_fetch_message(SRCLI_SET_LIB, 0));
  EXPECT_STREQ("Missing message in catalog.\n", srcli_fetch_message(SRCLI_SET_LIB, 999));
  EXPECT_STREQ("Missing message in catalog.\n", srcli_fetch_message(41, 1));
  EXPECT_STREQ("Missing message in catalog.\n", srcli_fetch_message(SRCLI_SET_REGLS, 6));
  EXPECT_EQ("prog: 2607-016 A directory in the path /x does not exist.\n",
            srcli_format_message(SRCLI_SET_LIB, 26, {"prog", "/x"}));
  // Inserts are never read as conversions.
  EXPECT_EQ("prog: 2607-015 Table %s%n not found.\n",
            srcli_format_message(SRCLI_SET_LIB, 25, {"prog", "%s%n"}));
  EXPECT_EQ("\nEnvironment Variables being used are: X\n\n",
            srcli_format_message(SRCLI_SET_LIB, 1, {"X"}));
}

class Skeleton : public RegTest {};

TEST_F(Skeleton, AbsoluteNamesNeverChangeDirectoryRelativeOnesAlways) {
  const std::string open_mount =
      "Calling sr_open_tree\nsr_open_tree: return code 0\n"
      "Calling sr_mount_local_tree\nsr_mount_local_tree: return code 0\n";
  const std::string cd =
      "Calling sr_change_current_directory\nsr_change_current_directory: return code 0\n";
  const std::string close =
      "Calling sr_unmount_directory\nsr_unmount_directory: return code 0\n"
      "Calling sr_close_tree\nsr_close_tree: return code 0\n";
  check_all({
      {"absolute",
       {"regmkdir-api", "-T", "/A"},
       "",
       open_mount + "Calling sr_create_directory\nsr_create_directory: return code 0\n" + close +
           "Program exited with code 0\n",
       0},
      {"relative at the top",
       {"regmkdir-api", "-T", "B"},
       "",
       open_mount + cd + "Calling sr_create_directory\nsr_create_directory: return code 0\n" +
           close + "Program exited with code 0\n",
       0,
       {"QK_SR_CURRENT_DIRECTORY=/"}},
      {"a failing call and the operand parser",
       {"regrmrow-api", "-T", "-s", "/A/none::K == 1"},
       "",
       "Entered parse_operands\nLeaving parse_operand with return code: 0\n" + open_mount +
           "Calling sr_open_table\nsr_open_table: return code 400\n"
           "ERROR::/A/none::K == 1::5::sr_open_table::400::regrmrow-api: 2607-015 Table /A/none "
           "not found.\n" +
           close + "Program exited with code 5\n",
       5},
  });
}

TEST_F(Skeleton, AnotherTreeHome) {
  // A home of its own: what is made there is not in the local tree.
  ok({"regmkdir-api", "/Only"}, {"QK_SR_FS_HOME=/var/qk/other_tree"});
  check({"the other home",
         {"regls-api", "/"},
         "Only/\n",
         "",
         0,
         {"QK_SR_FS_HOME=/var/qk/other_tree"}});
  check({"the local tree", {"regls-api", "/"}, "", "", 0});
  check({"the environment it shows",
         {"regls-api", "-V", "/"},
         "\nCommand Line Input:\n/\n\n" + env_display("/Only", "/var/qk/other_tree") +
             "Listing directory /\nOnly/\n",
         "",
         0,
         {"QK_SR_FS_HOME=/var/qk/other_tree", "QK_SR_CURRENT_DIRECTORY=/Only"}});
}

}  // namespace
