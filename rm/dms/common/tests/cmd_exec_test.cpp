// The command runner: arguments reach the program as they are (no shell), the exit status and
// the whole output come back, output larger than the buffers is collected in order.
#include "rm/dms/common/cmd_exec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(CmdExec, ArgumentsAreWordsNotShellText) {
  CmdExec c;
  char *out = nullptr, *err = nullptr;
  const char* args[] = {"-c", "printf '%s|' \"$@\"; echo oops >&2; exit 3", "sh", "a b",
                        "$(touch /tmp/never)", ";x"};
  int st = c.Execute("/bin/sh", args, 6, &out, &err);
  EXPECT_EQ(st, 3);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "a b|$(touch /tmp/never)|;x|");
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "oops\n");
  free(out);
  free(err);
}

TEST(CmdExec, SilentCommandLeavesAddressesAndLargeOutputIsWhole) {
  CmdExec c;
  char* out = reinterpret_cast<char*>(0x1);
  char* err = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(c.Execute("/bin/true", nullptr, 0, &out, &err), 0);
  EXPECT_EQ(out, reinterpret_cast<char*>(0x1));
  EXPECT_EQ(err, reinterpret_cast<char*>(0x1));
  const char* args[] = {"-c", "head -c 100000 /dev/zero | tr '\\0' x; printf end"};
  char* big = nullptr;
  EXPECT_EQ(c.Execute("/bin/sh", args, 2, &big, nullptr), 0);
  ASSERT_NE(big, nullptr);
  std::string s(big);
  EXPECT_EQ(s.size(), 100003u);
  EXPECT_EQ(s.substr(s.size() - 3), "end");
  free(big);
  EXPECT_EQ(c.Execute("/nonexistent/prog", args, 1, nullptr, nullptr), 127);
}

TEST(CmdExec, ChunksGrowTheBuffer) {
  CmdExec c;
  std::string big(600, 'y');
  c.outputCapture(big.data(), 600, nullptr, 0);  // more than 256 on an empty buffer
  std::string more(3000, 'z');
  c.outputCapture(more.data(), 3000, more.data(), 10);  // more than twice the capacity
  c.freeStdout();
  c.freeStderr();
}

}  // namespace
