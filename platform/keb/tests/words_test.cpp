/*
 * Checks how keb_split_words cuts a string into words, and how the process queries tell a live
 * process from one that is gone or whose pid was reused. The process test compares its own entry
 * with the system calls, then forks a child with an awkward name and keeps it alive on a pipe
 * while its entry is read.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/keb/keb.h"

namespace {

using keb::keb_split_words;

// Quotes are stripped only where they open a word; further in they stay, but still hold blanks
// together. A backslash also stays, and a tab does not separate words.
TEST(Words, SplitLikeTheStartStrings) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"-f x", {"-f", "x"}},
      {"  -v   -w  ", {"-v", "-w"}},
      {"A=1 B=\"two words\"", {"A=1", "B=\"two words\""}},
      {"'quoted text' next", {"quoted text", "next"}},
      {"\"a b\"", {"a b"}},
      {"a\\ b c", {"a\\ b", "c"}},
      {"tab\tinside", {"tab\tinside"}},
      {"x'y z'w v", {"x'y z'", "v"}},
      {"'it\\'s' done", {"it\\'s", "done"}},
      {"'unterminated", {"unterminated"}},
      {"caf\xc3\xa9 ok", {"caf\xc3\xa9", "ok"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> w;
    ASSERT_EQ(keb_split_words(c.in, w), 0) << c.in;
    EXPECT_EQ(w, c.want) << "[" << c.in << "]";
  }
}

TEST(Procs, ReadsOwnEntryAndNamesWithBlanksAndParentheses) {
  keb::keb_procsinfo pi;
  ASSERT_EQ(keb::keb_getprocs(::getpid(), pi), 1);
  EXPECT_EQ(pi.pi_pid, uint32_t(::getpid()));
  EXPECT_EQ(pi.pi_ppid, uint32_t(::getppid()));
  EXPECT_EQ(pi.pi_uid, uint32_t(::getuid()));
  EXPECT_EQ(pi.pi_state, 4u);
  EXPECT_GT(pi.pi_start, 0u);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t p = ::fork();
  if (p == 0) {
    ::prctl(PR_SET_NAME, "a b) (c", 0, 0, 0);
    char c;
    ::close(fds[1]);
    // Blocks until the parent closes its write end. The child had to close its own copy first, or
    // end of file would never come.
    ssize_t n = ::read(fds[0], &c, 1);
    ::_exit(int(n));
  }
  ::close(fds[0]);
  // The child sets its name at its own pace, so this polls for up to 200 * 5 ms, about one second.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200; ++i) {
      keb::keb_procsinfo c;
      if (keb::keb_getprocs(p, c) == 1 && std::string(c.pi_comm) == "a b) (c") return true;
      ::usleep(5000);
    }
    return false;
  }());
  keb::keb_procsinfo c;
  ASSERT_EQ(keb::keb_getprocs(p, c), 1);
  EXPECT_EQ(c.pi_ppid, uint32_t(::getpid()));
  EXPECT_FALSE(keb::keb_process_gone(p, c.pi_start));
  EXPECT_TRUE(keb::keb_process_gone(p, c.pi_start + 1)) << "a reused pid is not the same process";
  ::close(fds[1]);
  // An exited child keeps its process entry until it is reaped, so the wait must precede the
  // checks for absence.
  int st;
  ::waitpid(p, &st, 0);
  EXPECT_EQ(keb::keb_getprocs(p, c), -1);
  EXPECT_TRUE(keb::keb_process_gone(p, 0));
}

}  // namespace
