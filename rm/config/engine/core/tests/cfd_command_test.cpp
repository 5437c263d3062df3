// The command runners: captured output and its limit, the exception of a failed command, words
// passed to programs as they are, and directories made or replaced.
#include "rm/config/engine/core/cfd_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/engine/core/cfd_error.h"
#include "testing/error_text.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

using qk::testing::text_of;

// Uses lstat, so a symbolic link counts as present by itself, whatever it points to. The directory
// test needs this to see that the link is gone while its target stays.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(ConfigRMCommands, FailedCommandThrowsStatusAndFirst1023CharactersOfErrorOutput) {
  try {
    // The shell turns 3000 zero bytes into 3000 letters 'e' on the error output and exits with 3.
    // This gives both a status to report and far more text than the exception keeps.
    run_command(CFDMSG_2632_105, CFD_E_GROUP_CMD,
                {"/bin/sh", "-c", "head -c 3000 /dev/zero | tr '\\0' e >&2; exit 3"});
    FAIL() << "no exception";
  } catch (const talm_base::CErrorException& ex) {
    const cu_error_t* e = ex.getError();
    EXPECT_EQ(e->cu_error_id, 41);
    EXPECT_EQ(e->cu_msg_num, 105);
    ASSERT_EQ(e->cu_arg_cnt, 2);
    // The inserts follow the message text: first the exit code as an int, then the captured error
    // output as a string, cut from 3000 to 1023 characters.
    EXPECT_EQ(e->cu_args[0].cu_arg_value.cu_arg_int, 3);
    EXPECT_EQ(std::string(e->cu_args[1].cu_arg_value.cu_arg_char_str), std::string(1023, 'e'));
    EXPECT_EQ(text_of(e).rfind("2632-105 An exit code of 3 was returned", 0), 0u);
  }
  // Error output of a command that succeeds is no failure.
  EXPECT_EQ(run_command(CFDMSG_2632_104, CFD_E_TOPOLOGY_CMD,
                        {"/bin/sh", "-c", "echo warning >&2; exit 0"}),
            0);
}

TEST(ConfigRMCommands, CaptureKeepsBothStreamsApartAndStopsAtTheirLimit) {
  lclCommand c(64);
  std::string a(700, 'a'), b(700, 'b');
  // Two blocks of 700 make 1400 characters, so 323 of the second one still fit below 1023. The 5
  // characters of error output in the second call arrive although the first stream is full,
  // because each stream has its own limit.
  c.outputCapture(a.data(), int(a.size()), nullptr, 0);
  c.outputCapture(a.data(), int(a.size()), b.data(), 5);
  EXPECT_EQ(c.outputLength(), 1023);
  EXPECT_EQ(std::string(c.output()), std::string(1023, 'a'));
  EXPECT_EQ(std::string(c.errorOutput()), "bbbbb");
  c.outputCapture(b.data(), -1, nullptr, 0);  // a bad length adds nothing
  EXPECT_EQ(c.outputLength(), 1023);
}

TEST(ConfigRMCommands, WordsReachTheProgramAsTheyAre) {
  qk::testing::TempRoot root;
  // A shell would split, expand or run nearly every part of this name. The single file that
  // appears shows that the word went to the program as one argument.
  std::string odd = root.dir() + "/a b;c $(id) `x` * 'q' \\";
  EXPECT_EQ(exec_command({"/bin/touch", odd}), 0);
  EXPECT_TRUE(exists(odd)) << "one word, one file, nothing expanded";
  try {
    // After the -c script, "sh" becomes $0 and the last three words become "$@". The printf format
    // is used once for each of them, so the bars show where each word ended.
    run_command(CFDMSG_2632_104, CFD_E_TOPOLOGY_CMD,
                {"/bin/sh", "-c", "printf '%s|' \"$@\" >&2; exit 1", "sh", "a b", "$(id)", "x;y"});
    FAIL();
  } catch (const talm_base::CErrorException& e) {
    EXPECT_STREQ(e.getError()->cu_args[1].cu_arg_value.cu_arg_char_str, "a b|$(id)|x;y|");
  }
  // The exit status is returned here without an exception. A program that cannot be started and an
  // empty word list both give -1, which no exit status can be.
  EXPECT_EQ(exec_command({"/bin/sh", "-c", "exit 5"}), 5);
  EXPECT_EQ(exec_command({root.dir() + "/no-such-program"}), -1);
  EXPECT_EQ(exec_command({}), -1);
}

TEST(ConfigRMCommands, MakeOrReplaceDirectory) {
  qk::testing::TempRoot root;
  std::string d = root.dir() + "/dom";
  // With this umask a plain mkdir with 0775 would leave 0755, so the check of 0775 below holds
  // only if the mode is set apart from the umask.
  mode_t old = ::umask(022);
  EXPECT_EQ(mkdir_replace(d, 0775, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u) << "the mode is exact whatever the umask";
  ::umask(old);
  try {
    mkdir_replace(d, 0775, 0);
    FAIL() << "an existing directory without replacement";
  } catch (const talm_rmf::RMOperError& e) {
    EXPECT_STREQ(e.getFailingCall(), "mkdir");
    EXPECT_EQ(e.getErrno(), EEXIST);
  }
  // Replacing removes the old tree; a link inside it is removed, not followed.
  std::string keep = root.dir() + "/outside";
  ASSERT_EQ(::mkdir(keep.c_str(), 0755), 0);
  std::ofstream(keep + "/precious") << "x";
  ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
  std::ofstream(d + "/sub/file") << "y";
  ASSERT_EQ(::symlink(keep.c_str(), (d + "/link").c_str()), 0);
  // The last argument is 1 now: the call that failed with EEXIST above succeeds and leaves an
  // empty directory in place of the tree.
  EXPECT_EQ(mkdir_replace(d, 0775, 1), 0);
  EXPECT_FALSE(exists(d + "/sub"));
  EXPECT_FALSE(exists(d + "/link"));
  EXPECT_TRUE(exists(keep + "/precious"));
  // A parent that does not exist.
  try {
    // Even with replacement asked for, missing parents are not created.
    mkdir_replace(root.dir() + "/none/x", 0775, 1);
    FAIL();
  } catch (const talm_rmf::RMOperError& e) {
    EXPECT_EQ(e.getErrno(), ENOENT);
  }
}

}  // namespace
}  // namespace configrm
