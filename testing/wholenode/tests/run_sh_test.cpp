// The README's node as run.sh runs it: its process controller is started again within 2 s when
// it is killed and then still respawns a killed qord; `run.sh stop` leaves no process, socket or
// shared-memory segment of the node, and a second `run.sh` starts cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/temp_root.h"
#include "testing/wholenode/tests/run_sh.h"

namespace {

using qk::testing::Node;
using qk::testing::RunResult;

// The active pid of a subsystem, or -1.
int subsystem_pid(const std::string& root, const std::string& name) {
  RunResult r = qk::testing::run_program({"kebstatus", "-s", name}, 10000,
                                         {"QK_ROOT=" + root, "KEB_TIMEOUT=1"});
  std::string line = r.out.substr(r.out.find('\n') + 1);
  if (line.find("active") == std::string::npos || line.find("inoperative") != std::string::npos)
    return -1;
  // " qkqor      <group>   PID   active": the number before the status.
  size_t st = line.rfind("active");
  size_t end = line.find_last_not_of(' ', st - 1);
  size_t begin = line.find_last_of(' ', end);
  return std::atoi(line.substr(begin + 1, end - begin).c_str());
}

// The shared-memory segments the node's key files name.
std::vector<int> segments(const std::string& root) {
  std::vector<int> ids;
  if (DIR* d = opendir((root + "/var/qk/IW/lck/vk").c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 3 && n.compare(n.size() - 3, 3, "SHM") == 0)
        ids.push_back(std::atoi(qk::testing::read_file(root + "/var/qk/IW/lck/vk/" + n).c_str()));
    }
    closedir(d);
  }
  return ids;
}

// Records of a label in the node's error log.
size_t records(const std::string& root, const std::string& label) {
  std::string text = qk::testing::read_file(root + "/var/adm/qk/errlog");
  size_t n = 0;
  for (size_t at = text.find("\t" + label + "\t"); at != std::string::npos;
       at = text.find("\t" + label + "\t", at + 1))
    ++n;
  return n;
}

void expect_nothing_left(const std::string& root, const std::vector<int>& segs) {
  EXPECT_TRUE(readme::node_processes(root).empty());
  EXPECT_TRUE(readme::sockets_under(root).empty());
  for (int id : segs) {
    struct shmid_ds ds {};
    EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0) << "segment " << id << " is left";
  }
  EXPECT_TRUE(segments(root).empty());
}

TEST(RunSh, ControllerIsSupervisedAndStopLeavesNothingAndAStartAgainIsClean) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  qk::testing::TempRoot root;
  readme::StopAtEnd stop{root.dir()};
  RunResult up = readme::run_sh(root.dir());
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  RunResult st = readme::run_sh(root.dir(), "status");
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find(" qkqor "), std::string::npos) << st.out;
  EXPECT_NE(st.out.find(" ZOV.HostRM "), std::string::npos) << st.out;

  // kill -9 of the controller: a new one answers within 2 s ...
  int keb = readme::node_program(root.dir(), "kebmstr");
  ASSERT_GT(keb, 0);
  ASSERT_EQ(kill(keb, SIGKILL), 0);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Node::poll_until(
      [&] {
        int now = readme::node_program(root.dir(), "kebmstr");
        return now > 0 && now != keb && subsystem_pid(root.dir(), "qkqor") > 0;
      },
      10000));
  double back = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(back, 2.0) << qk::testing::read_file(root("/.node.log"));
  // ... and it has taken qord back: a killed qord is started again.
  int qord = subsystem_pid(root.dir(), "qkqor");
  ASSERT_GT(qord, 0);
  ASSERT_EQ(readme::exe_of(qord), qk::testing::bin_dir() + "/qord");
  ASSERT_EQ(kill(qord, SIGKILL), 0);
  EXPECT_TRUE(Node::poll_until(
      [&] {
        int now = subsystem_pid(root.dir(), "qkqor");
        return now > 0 && now != qord;
      },
      10000))
      << qk::testing::read_file(root("/.node.log"));
  // The new qord answers once it has opened its socket, a moment after its process exists.
  RunResult host;
  std::string refused;
  EXPECT_TRUE(Node::poll_until(
      [&] {
        host = qk::testing::run_program({"showres-api", "-s", "ZOV.Host::::Name"}, 60000,
                                        {"QK_ROOT=" + root.dir()});
        if (host.status != 0) refused += host.out + host.err;
        return host.status == 0;
      },
      30000))
      << refused << qk::testing::read_file(root("/.node.log"));

  for (int round = 1; round <= 2; ++round) {
    std::vector<int> segs = segments(root.dir());
    EXPECT_FALSE(segs.empty()) << "qord made segments for its managers";
    size_t stopped = records(root.dir(), "QORD_INFO_1_ST");
    RunResult down = readme::run_sh(root.dir(), "stop");
    // Stopped in order: qord and the managers record their stop.
    EXPECT_EQ(records(root.dir(), "QORD_INFO_1_ST"), stopped + 1);
    EXPECT_GE(records(root.dir(), "CONFIGRM_STOPPED_ST"), size_t(round));
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_NE(down.out.find("stopped"), std::string::npos) << down.out;
    EXPECT_EQ(down.err.find("still active"), std::string::npos)
        << down.err << qk::testing::run_program({"kebstatus", "-a"}, 10000,
                                                {"QK_ROOT=" + root.dir(), "KEB_TIMEOUT=1"})
                           .out;
    expect_nothing_left(root.dir(), segs);
    if (round == 2) break;
    // Started again: clean, with the same host (its registry is kept).
    up = readme::run_sh(root.dir());
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    EXPECT_NE(up.out.find("node started under"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("  OSName               Linux"), std::string::npos) << up.out;
  }
}

}  // namespace
