// ZOV.DMSRMd as a program and its manager control point: run by hand it serves in the
// foreground, refuses a second instance and ends on SIGTERM; class names it does not serve are
// refused with their message.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rm/dms/daemon/tests/dms_fixture.h"
#include "testing/node.h"

namespace dms_test {
namespace {

using qk::testing::Node;

bool locked(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_len = 4;
  bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return held;
}

TEST(DMSRMd, ByHandItStopsOnSigterm) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  setenv("QK_RMF_NO_HANDOFF", "1", 1);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(Node::bin("ZOV.DMSRMd").c_str(), "ZOV.DMSRMd", (char*)nullptr);
    _exit(127);
  }
  std::string lock = root("/var/qk/IW/lck/vk/RMZOV.DMSRM");
  bool up = Node::poll_until([&] { return locked(lock); }, 15000);
  EXPECT_TRUE(up) << "the manager holds its lock while it runs";
  qk::testing::RunResult second = qk::testing::run_program({Node::bin("ZOV.DMSRMd")}, 15000);
  EXPECT_NE(second.status, 0);
  EXPECT_NE(second.err.find("Cannot start resource manager ZOV.DMSRM due to exception"),
            std::string::npos)
      << second.err;
  kill(pid, SIGTERM);
  int st = 0;
  bool ended = Node::poll_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 15000);
  if (!ended) kill(pid, SIGKILL), waitpid(pid, &st, 0);
  unsetenv("QK_RMF_NO_HANDOFF");
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_FALSE(locked(lock));
  // The daemon made its classes' tables and the domain settings resource.
  EXPECT_EQ(access(root("/var/qk/IW/registry/local_tree").c_str(), F_OK), 0);
}

using Manager = Dms;

TEST_F(Manager, ClassNamesItDoesNotServe) {
  for (const char* name : {"ZOV.Nothing", "zov.managednode", "ZOV.ManagedNode "}) {
    SCOPED_TRACE(name);
    std::string n = name;
    cu_error_t* e = nullptr;
    EXPECT_EQ(rmcp->createRCCP(n.data(), &e), nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(uint32_t(e->cu_error_id), 0x10007u);
    EXPECT_EQ(text_of(e),
              "2655-003 Class name " + n + " is not recognized by this resource manager.\n");
    cu_rel_error_1(e);
  }
}

}  // namespace
}  // namespace dms_test
