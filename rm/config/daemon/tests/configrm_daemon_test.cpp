// ZOV.ConfigRMd as a program: its start and stop records in the error log, a start-up that
// fails on a missing domain file, and its long status under the process controller.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/keb/keb.h"
#include "platform/qerb/errlog_line.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Node;

// Probes the lock from outside: F_GETLK sets no lock but asks whether a write lock on the first 4
// bytes would conflict, and the kernel puts F_UNLCK in l_type if none would. A file that cannot be
// opened counts as not locked. The query does not see locks of the calling process, so the holder
// must be another one.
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

// Keeps the log's order and drops lines that do not parse or belong to another resource; a missing
// log gives an empty list.
std::vector<std::string> labels() {
  std::vector<std::string> out;
  std::ifstream f(qk::path("/var/adm/qk/errlog"));
  std::string line;
  while (std::getline(f, line)) {
    qb::ErrlogRecord r;
    if (qb::parse_errlog_line(line, &r) && r.resource == "ConfigRM") out.push_back(r.label);
  }
  return out;
}

// A node outside any domain: the domain list names the IW id, both markers hold it.
void domainFiles(const qk::testing::TempRoot& root) {
  qk::make_dirs(root("/var/qk/cfg"), 0755);
  std::ofstream(root("/var/qk/cfg/clusters")) << "IW IW\n";
  std::ofstream(root("/var/qk/cfg/default_cluster")) << "IW\n";
  std::ofstream(root("/var/qk/cfg/current_cluster")) << "IW\n";
}

TEST(ConfigRMd, ByHandItLogsItsStartAndStop) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  domainFiles(root);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // execl returns only on failure. _exit then ends the child without running the test program's
    // own exit handlers, and 127 fails the exit check below.
    execl(Node::bin("ZOV.ConfigRMd").c_str(), "ZOV.ConfigRMd", (char*)nullptr);
    _exit(127);
  }
  std::string lock = root("/var/qk/IW/lck/vk/RMZOV.ConfigRM");
  // A timeout is not fatal here, so the child is still signalled and reaped below.
  bool up = Node::poll_until([&] { return locked(lock); }, 15000);
  EXPECT_TRUE(up) << "the manager opens its link to qord outside a domain";
  kill(pid, SIGTERM);
  int st = 0;
  bool ended = Node::poll_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 15000);
  // A child still running 15 seconds after SIGTERM is killed and reaped before the assertion can
  // leave the test.
  if (!ended) kill(pid, SIGKILL), waitpid(pid, &st, 0);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(labels(), (std::vector<std::string>{"CONFIGRM_STARTED_ST", "CONFIGRM_STOPPED_ST"}));
}

TEST(ConfigRMd, MissingDomainFileEndsTheStart) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  domainFiles(root);
  unlink(root("/var/qk/cfg/default_cluster").c_str());
  qk::testing::RunResult r = qk::testing::run_program({Node::bin("ZOV.ConfigRMd")}, 15000);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err.rfind("Cannot start resource manager ZOV.ConfigRM due to exception", 0), 0u)
      << r.err;
  // The start record is written before the missing domain file stops the manager, and a failed
  // start leaves no stop record.
  EXPECT_EQ(labels(), std::vector<std::string>{"CONFIGRM_STARTED_ST"});
}

TEST(ConfigRMd, LongStatusUnderTheProcessController) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  domainFiles(root);
  Node node;
  ASSERT_TRUE(node.start()) << node.log();
  ASSERT_TRUE(
      node.define("ZOV.ConfigRM", Node::bin("ZOV.ConfigRMd"), {"-K", "-O", "-G", "talm_rm"}));
  ASSERT_GT(keb::kebstrt("", "ZOV.ConfigRM", "", "", 0, 0), 0);
  std::string lock = root("/var/qk/IW/lck/vk/RMZOV.ConfigRM");
  // The held lock shows that the manager is up; its status is asked only after that.
  ASSERT_TRUE(Node::poll_until([&] { return locked(lock); }, 15000)) << node.log();
  qk::testing::RunResult st = node.run({Node::bin("kebstatus"), "-l", "-s", "ZOV.ConfigRM"});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("Resource manager ZOV.ConfigRM"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("Offline"), std::string::npos) << "the status text: " << st.out;
  qk::testing::RunResult ref = node.run({Node::bin("refresh"), "-s", "ZOV.ConfigRM"});
  EXPECT_EQ(ref.status, 0) << ref.err;
  qk::testing::RunResult halt = node.run({Node::bin("kebhalt"), "-s", "ZOV.ConfigRM"});
  EXPECT_EQ(halt.status, 0) << halt.err;
  // An exit status of 0 from kebhalt is not taken as proof that the manager has ended, so the
  // release of the lock is awaited.
  EXPECT_TRUE(Node::poll_until([&] { return !locked(lock); }, 15000)) << node.log();
}

}  // namespace
