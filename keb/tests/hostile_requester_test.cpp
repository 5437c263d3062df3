// Requesters that never read their replies: an unprivileged user floods /dev/KEB (mode 0666)
// with status requests from sockets it never reads, and the master goes on serving root and
// watching its children: kebstatus -a answers at once and a killed qord is started again at
// once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/keb/keb.h"
#include "platform/keb/keb_packets.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Node;

constexpr uid_t kNobody = 65534;

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::vector<uint8_t> status_all() {
  keb::StopStat q;
  q.head.action = keb::A_STATUS;
  q.head.subsysname = std::string(1, keb::ALL_MARK);
  q.parm2 = 1000;
  return keb::encode_stopstat(q);
}

// A child running as nobody: binds `sockets` datagram sockets in `dir`, sends `each` status
// requests from each to the master and never reads. Writes one byte to `ready` when all are
// sent, then holds the sockets until it is killed.
pid_t flood_as_nobody(const std::string& dir, const std::string& master, int sockets, int each,
                      int ready) {
  pid_t p = fork();
  if (p != 0) return p;
  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
  std::vector<uint8_t> pkt = status_all();
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::snprintf(to.sun_path, sizeof to.sun_path, "%s", master.c_str());
  std::vector<int> keep;
  for (int s = 0; s < sockets; ++s) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un me{};
    me.sun_family = AF_UNIX;
    std::snprintf(me.sun_path, sizeof me.sun_path, "%s/r%d", dir.c_str(), s);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) _exit(3);
    for (int i = 0; i < each; ++i)
      if (sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        _exit(4);
    keep.push_back(fd);
  }
  char c = 1;
  if (write(ready, &c, 1) != 1) _exit(5);
  for (;;) pause();
}

class HostileRequester : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    // The unprivileged user reaches /dev/KEB under the root and binds in a directory of its own.
    ASSERT_EQ(chmod(root.dir().c_str(), 0755), 0);
    dir = root("/tmp/flood");
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
    ASSERT_TRUE(node.start()) << node.log();
    ASSERT_TRUE(node.define("qkqor", Node::bin("qord"), {"-R", "-K", "-w", "60"}));
    ASSERT_GT(keb::kebstrt("", "qkqor", "", "", 0, 0), 0);
    ASSERT_GT(qord_pid(), 0) << node.log();
  }
  void TearDown() override {
    if (flooder > 0) {
      kill(flooder, SIGKILL);
      waitpid(flooder, nullptr, 0);
    }
  }
  // qord's pid as kebstatus shows it while it is active, or -1.
  int qord_pid() {
    auto r = node.run({"kebstatus", "-s", "qkqor"}, 5000);
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(R"(qkqor\s+(?:\S+\s+)?(\d+)\s+active)"))) return -1;
    return std::stoi(m[1]);
  }

  qk::testing::TempRoot root;
  Node node;
  std::string dir;
  pid_t flooder = -1;
};

TEST_F(HostileRequester, MasterServesRootAndRespawnsWhileRepliesPileUpUnread) {
  // One socket that never reads, and many (whose unread replies would also fill the master's
  // own send buffer).
  struct Case {
    int sockets, each;
  };
  for (Case c : {Case{1, 100}, Case{60, 10}}) {
    SCOPED_TRACE(std::to_string(c.sockets) + " sockets x " + std::to_string(c.each));
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    flooder = flood_as_nobody(dir, root("/dev/KEB"), c.sockets, c.each, pipefd[1]);
    ASSERT_GT(flooder, 0);
    close(pipefd[1]);
    pollfd p{pipefd[0], POLLIN, 0};
    char b = 0;
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_EQ(read(pipefd[0], &b, 1), 1) << "the flooding child failed";
    close(pipefd[0]);

    int64_t t0 = now_ms();
    auto st = node.run({"kebstatus", "-a"}, 5000);
    int64_t took = now_ms() - t0;
    EXPECT_EQ(st.status, 0) << st.out << st.err;
    EXPECT_NE(st.out.find("qkqor"), std::string::npos) << st.out;
    EXPECT_LT(took, 1000) << "kebstatus -a took " << took << " ms";

    int old = qord_pid();
    ASSERT_GT(old, 0);
    ASSERT_TRUE(node.kill(old, SIGKILL));
    EXPECT_TRUE(Node::poll_until(
        [&] {
          int now = qord_pid();
          return now > 0 && now != old;
        },
        1000))
        << "qord not respawned within 1 s" << node.log();

    kill(flooder, SIGKILL);
    waitpid(flooder, nullptr, 0);
    flooder = -1;
    ASSERT_EQ(system(("rm -f '" + dir + "'/r*").c_str()), 0);
  }
}

// Remote requests over TCP (-R): connections that send nothing, or half a frame header, wait
// in the master's poll set; the master goes on answering its local requesters meanwhile.
TEST(HostileTcpRequester, IdleConnectionsDoNotHoldTheMaster) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  qk::testing::TempRoot root;
  int port = 20000 + int(getpid() % 20000);
  setenv("KEB_PORT", std::to_string(port).c_str(), 1);
  Node node;
  ASSERT_TRUE(node.start({"-R"})) << node.log();
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (i % 2) {
      const uint8_t half[5] = {0, 0, 0, 12, 0};
      ASSERT_EQ(write(fd, half, sizeof half), 5);
    }
    idle.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    int64_t t0 = now_ms();
    auto st = node.run({"kebstatus", "-a"}, 5000);
    int64_t took = now_ms() - t0;
    EXPECT_EQ(st.status, 0) << st.out << st.err;
    EXPECT_LT(took, 1000) << "kebstatus -a took " << took << " ms";
  }
  for (int fd : idle) close(fd);
  unsetenv("KEB_PORT");
}

// A stop over TCP goes to a subsystem that never answers it. Passing the subsystem's answers on
// to the requester is not the master's to wait for: it goes on serving its local requesters and
// watching its children meanwhile, and once the requester gives up nothing is left waiting.
TEST(HostileTcpRequester, AStopTheSubsystemNeverAnswersDoesNotHoldTheMaster) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  int port = 20000 + int(getpid() % 20000);
  setenv("KEB_PORT", std::to_string(port).c_str(), 1);
  Node node;
  ASSERT_TRUE(node.start({"-R"})) << node.log();
  ASSERT_TRUE(node.define("qkqor", Node::bin("qord"), {"-R", "-K", "-w", "60"}));
  ASSERT_TRUE(node.define("deaf", Node::bin("testdae"), {"-a", "--deaf"}));
  ASSERT_GT(keb::kebstrt("", "qkqor", "", "", 0, 0), 0);
  ASSERT_GT(keb::kebstrt("", "deaf", "", "", 0, 0), 0);
  auto pid_of = [&](const std::string& name) {
    auto r = node.run({"kebstatus", "-s", name}, 5000);
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex(name + R"(\s+(?:\S+\s+)?(\d+)\s+active)")))
      return -1;
    return std::stoi(m[1]);
  };
  ASSERT_TRUE(Node::poll_until([&] { return pid_of("qkqor") > 0; })) << node.log();

  // The requester waits for the answer far longer than the checks below take.
  std::thread halt([&] {
    node.run({"kebhalt", "-R", "-h", "localhost", "-s", "deaf"}, 8000, {"KEB_TIMEOUT=60"});
  });
  auto timed_status = [&](const std::vector<std::string>& argv, std::string& out) {
    int64_t t0 = now_ms();
    auto r = node.run(argv, 5000);
    out = r.out + r.err;
    return r.status == 0 ? now_ms() - t0 : int64_t(-1);
  };
  std::string out;
  // The stop has reached the subsystem.
  EXPECT_TRUE(Node::poll_until(
      [&] {
        int64_t took = timed_status({"kebstatus", "-s", "deaf"}, out);
        EXPECT_GE(took, 0) << out;
        EXPECT_LT(took, 1000) << out;
        return out.find("stopping") != std::string::npos;
      },
      5000))
      << out;
  int64_t took = timed_status({"kebstatus", "-a"}, out);
  EXPECT_GE(took, 0) << out;
  EXPECT_LT(took, 1000) << "kebstatus -a took " << took << " ms: " << out;
  int old = pid_of("qkqor");
  ASSERT_GT(old, 0);
  ASSERT_TRUE(node.kill(old, SIGKILL));
  EXPECT_TRUE(Node::poll_until(
      [&] {
        int now = pid_of("qkqor");
        return now > 0 && now != old;
      },
      1000))
      << "qord not respawned within 1 s" << node.log();
  halt.join();
  // The requester has given up: what passed the answers on has gone with it.
  EXPECT_TRUE(Node::poll_until([&] { return node.pids("kebmstr").size() == 1; }, 5000))
      << node.pids("kebmstr").size() << " kebmstr processes";
  EXPECT_EQ(node.run({"kebhalt", "-c", "-s", "deaf"}).status, 0);
  unsetenv("KEB_PORT");
}

}  // namespace
