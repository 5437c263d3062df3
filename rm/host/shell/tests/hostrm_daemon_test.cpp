// ZOV.HostRMd as a program: run by hand it serves in the foreground and ends on SIGTERM;
// started by the process controller it answers its stop and status requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/keb/keb.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Node;

// Tells whether another process has a lock on the first four bytes. A missing file counts as not
// locked, so callers can poll before the manager has created it.
bool locked(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Zeroed, so the range starts at offset 0 from the start of the file.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_len = 4;
  // F_GETLK takes no lock: it sets l_type to F_UNLCK if a write lock would be granted, else
  // describes the lock in the way.
  bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return held;
}

TEST(HostRMd, ByHandItStopsOnSigterm) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(Node::bin("ZOV.HostRMd").c_str(), "ZOV.HostRMd", (char*)nullptr);
    // Reached only if execl fails; without it the child would go on running the test.
    _exit(127);
  }
  std::string lock = root("/var/qk/IW/lck/vk/RMZOV.HostRM");
  // The second instance must wait for this, or it could win the lock itself.
  bool up = Node::poll_until([&] { return locked(lock); }, 15000);
  EXPECT_TRUE(up) << "the manager holds its lock while it runs";
  // A second instance is refused: the first one holds the lock.
  qk::testing::RunResult second = qk::testing::run_program({Node::bin("ZOV.HostRMd")}, 15000);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Cannot start resource manager ZOV.HostRM due to exception"),
            std::string::npos)
      << second.err;
  kill(pid, SIGTERM);
  int st = 0;
  // Polling with WNOHANG reaps the child, and a daemon that ignores SIGTERM fails the test instead
  // of hanging it.
  bool ended = Node::poll_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 15000);
  ASSERT_TRUE(ended);
  // A normal exit with 0 shows that SIGTERM was handled; the default action would have given a
  // signal status.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_FALSE(locked(lock));
}

TEST(HostRMd, UnderTheProcessControllerItAnswersStatusAndStop) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  Node node;
  ASSERT_TRUE(node.start()) << node.log();
  ASSERT_TRUE(node.define("ZOV.HostRM", Node::bin("ZOV.HostRMd"), {"-K", "-O", "-G", "talm_rm"}));
  ASSERT_GT(keb::kebstrt("", "ZOV.HostRM", "", "", 0, 0), 0);
  std::string lock = root("/var/qk/IW/lck/vk/RMZOV.HostRM");
  ASSERT_TRUE(Node::poll_until([&] { return locked(lock); }, 15000)) << node.log();
  qk::testing::RunResult st = node.run({Node::bin("kebstatus"), "-l", "-s", "ZOV.HostRM"});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("Resource manager ZOV.HostRM"), std::string::npos) << st.out;
  qk::testing::RunResult halt = node.run({Node::bin("kebhalt"), "-s", "ZOV.HostRM"});
  EXPECT_EQ(halt.status, 0) << halt.err;
  // The lock's release is polled, as the manager may still be ending when kebhalt returns.
  EXPECT_TRUE(Node::poll_until([&] { return !locked(lock); }, 15000)) << node.log();
}

}  // namespace
