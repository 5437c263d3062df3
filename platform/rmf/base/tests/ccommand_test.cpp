/*
 * Tests CCommand by running real programs and comparing the status and output it reports. Collect
 * gathers the delivered output, and most cases go through runUserCommandWait; one uses the
 * asynchronous call and waits with join().
 */
#include "platform/rmf/base/ccommand.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/rmf/base/cexception.h"

using talm_base::CCommand;

namespace {

// Appends each stream by its given length, without relying on a terminating zero, and counts the
// calls so that a test can check how the output was cut up.
struct Collect : CCommand {
  std::string out, err;
  int chunks = 0;
  explicit Collect(int size = 2048) : CCommand(size) {}
  void outputCapture(char* o, int on, char* e, int en) override {
    ++chunks;
    if (on > 0) out.append(o, size_t(on));
    if (en > 0) err.append(e, size_t(en));
  }
};

constexpr int kBoth = CCommand::kCaptureStdout | CCommand::kCaptureStderr;

TEST(CCommand, RunsWordsDirectlyAndReportsStatus) {
  struct Case {
    const char* command;
    int flags;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"/bin/echo hello world", kBoth, 0, "hello world\n", ""},
      // No shell sees the text: metacharacters are plain words.
      {"/bin/echo $HOME;ls|wc", kBoth, 0, "$HOME;ls|wc\n", ""},
      {"/bin/echo 'a  b' \"c d\" e\\ f", kBoth, 0, "a  b c d e f\n", ""},
      // PATH look-up of a bare program name.
      {"echo found", kBoth, 0, "found\n", ""},
      {"/bin/sh -c 'echo oops >&2; exit 3'", kBoth, 3, "", "oops\n"},
      // A stream not asked for is not delivered.
      {"/bin/sh -c 'echo o; echo e >&2'", CCommand::kCaptureStdout, 0, "o\n", ""},
      {"/bin/sh -c 'echo o; echo e >&2'", CCommand::kCaptureStderr, 0, "", "e\n"},
      {"/bin/sh -c 'kill -9 $$'", kBoth, 128 + 9, "", ""},
      {"/nonexistent/program arg", kBoth, 127, "", ""},
      // The shell form is only taken when asked for.
      {"echo a; echo b", kBoth | CCommand::kShellLine, 0, "a\nb\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Collect cmd;
    // Starts at a value no case expects, so a run that leaves the status unset fails.
    int status = -1;
    // The call itself must return 0 even when the program is missing or is killed; those outcomes
    // show up in `status` alone, as 127 and 128 + 9 = 137.
    EXPECT_EQ(cmd.runUserCommandWait(c.command, nullptr, nullptr, &status, c.flags), 0);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(cmd.out, c.out);
    EXPECT_EQ(cmd.err, c.err);
  }
}

TEST(CCommand, ExactEnvironmentAndDefault) {
  Collect cmd;
  int status = -1;
  char a[] = "ONLY=1";
  char b[] = "PATH=/bin:/usr/bin";
  char* env[] = {a, b, nullptr};
  cmd.runUserCommandWait("/usr/bin/env", env, nullptr, &status, kBoth);
  EXPECT_EQ(status, 0);
  // The whole output is compared, so a variable added to the two given would fail the test.
  EXPECT_EQ(cmd.out, "ONLY=1\nPATH=/bin:/usr/bin\n");

  Collect dflt;
  // Placed in the test's own environment to show that a null `env` does not hand that environment
  // on, while PATH is still provided.
  setenv("QKRMF_TEST_SECRET", "leak", 1);
  dflt.runUserCommandWait("/usr/bin/env", nullptr, nullptr, &status, kBoth);
  EXPECT_EQ(dflt.out.find("QKRMF_TEST_SECRET"), std::string::npos) << dflt.out;
  EXPECT_NE(dflt.out.find("PATH="), std::string::npos);
  unsetenv("QKRMF_TEST_SECRET");
}

TEST(CCommand, RunsAsTheNamedUser) {
  struct passwd* pw = getpwnam("nobody");
  // Switching to another user needs root, so an ordinary run skips the test.
  if (pw == nullptr || getuid() != 0) GTEST_SKIP() << "needs root and the user nobody";
  Collect cmd;
  int status = -1;
  cmd.runUserCommandWait("/usr/bin/id -u", nullptr, "nobody", &status, kBoth);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(cmd.out, std::to_string(pw->pw_uid) + "\n");
  Collect groups;
  groups.runUserCommandWait("/usr/bin/id -G", nullptr, "nobody", &status, kBoth);
  // `id -G` prints the group ids separated by spaces. The first check looks for group 0 inside the
  // list, the second for a list that consists of group 0 alone.
  EXPECT_EQ(groups.out.find(" 0 "), std::string::npos);
  EXPECT_NE(groups.out.rfind("0\n", 0), 0u) << "root's group kept: " << groups.out;

  EXPECT_THROW(cmd.runUserCommandWait("/bin/true", nullptr, "no-such-user-qk", &status, kBoth),
               talm_base::CException);
  // A command of blanks names no program, and is refused with an exception instead of a status.
  EXPECT_THROW(cmd.runUserCommandWait("   ", nullptr, nullptr, &status, kBoth),
               talm_base::CException);
}

TEST(CCommand, LargeOutputInBoundedChunksAndBackgroundChildDoesNotHang) {
  Collect cmd(100);
  int status = -1;
  cmd.runUserCommandWait("/usr/bin/seq 1 20000", nullptr, nullptr, &status, kBoth);
  EXPECT_EQ(status, 0);
  std::string want;
  for (int i = 1; i <= 20000; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(cmd.out, want);
  // The numbers 1 to 20000 with their newlines take 108894 bytes, so pieces of at most 100 bytes
  // mean no fewer than 1088 calls.
  EXPECT_GE(cmd.chunks, int(want.size() / 100));

  // A program left running in the background keeps the pipe open; the wait ends with the
  // command itself.
  Collect bg;
  auto t0 = std::chrono::steady_clock::now();
  bg.runUserCommandWait("echo started; sleep 5 & exit 0", nullptr, nullptr, &status,
                        kBoth | CCommand::kShellLine);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The limit lies well below the 5 seconds of the background sleep, so waiting for the pipe to
  // close would fail here.
  EXPECT_LT(secs, 3.0);
  EXPECT_EQ(bg.out, "started\n");
}

TEST(CCommand, AsynchronousRunReportsCompletion) {
  struct Async : Collect {
    int done = -1;
    void commandComplete(int s) override { done = s; }
  } cmd;
  ASSERT_EQ(cmd.runUserCommand("/bin/sh -c 'echo x; exit 4'", nullptr, nullptr, kBoth), 0);
  // The command may still be running when runUserCommand returns; `done` and `out` are read only
  // after this wait.
  cmd.join();
  EXPECT_EQ(cmd.done, 4);
  EXPECT_EQ(cmd.out, "x\n");
}

TEST(CCommand, SplitWords) {
  using V = std::vector<std::string>;
  // Covers runs of blanks and tabs, both kinds of quotes, an escaped quote within double quotes,
  // and an escaped space. The closing pair of single quotes must give an empty word, whereas empty
  // text gives no words.
  EXPECT_EQ(CCommand::splitWords("  a\tb  'c d' \"e\\\"f\" g\\ h ''"),
            (V{"a", "b", "c d", "e\"f", "g h", ""}));
  EXPECT_TRUE(CCommand::splitWords("").empty());
}

}  // namespace
