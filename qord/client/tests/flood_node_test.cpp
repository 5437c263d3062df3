// An unprivileged local user floods qord's client socket (mode 0666) with connections that
// never finish their set-up: many idle ones, and ones that announce a 15 MiB first message and
// send it. Root's showres-api is served every time meanwhile, and qord holds little memory.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/vk/vk_raw.h"
#include "platform/vk/vk_rec.h"
#include "testing/node.h"
#include "testing/testrm/rm_node.h"

namespace {

using qk::testing::RmNode;
using qk::testing::RunResult;

constexpr uid_t kNobody = 65534;
constexpr int kIdle = 300, kBig = 40;
constexpr uint32_t kBigLen = 15u << 20;

int connect_to(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The flooding child, as nobody, until it is killed: it keeps kIdle connections that send
// nothing and kBig connections that each send `head` and then all but the last byte of the
// kBigLen it announces, and wait, opening a new connection for each that qord closes. Writes one byte to
// `ready` once every big connection has sent all it would or been closed.
[[noreturn]] void flood(const std::string& sock, const std::vector<uint8_t>& head, int ready) {
  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
  signal(SIGPIPE, SIG_IGN);
  struct Conn {
    int fd = -1;
    size_t sent = 0;
    bool done_once = false;
  };
  std::vector<Conn> idle(kIdle), big(kBig);
  std::vector<uint8_t> body(1 << 16, 0x5a);
  bool told = false;
  for (;;) {
    // The big ones first, so that they get their sessions before the idle ones take the rest.
    for (auto* set : {&big, &idle})
      for (Conn& c : *set)
        if (c.fd < 0) {
          c.fd = connect_to(sock);
          c.sent = 0;
          if (c.fd >= 0) fcntl(c.fd, F_SETFL, O_NONBLOCK);
        }
    bool all = true;
    for (Conn& c : big) all = all && c.done_once;
    if (!told && all) {
      char b = 1;
      if (write(ready, &b, 1) != 1) _exit(3);
      told = true;
    }
    std::vector<pollfd> p;
    const size_t total = kBigLen - 1;
    for (Conn& c : big) p.push_back({c.fd, short(POLLIN | (c.sent < total ? POLLOUT : 0)), 0});
    for (Conn& c : idle) p.push_back({c.fd, POLLIN, 0});
    poll(p.data(), p.size(), 50);
    for (size_t i = 0; i < p.size(); ++i) {
      bool is_big = i < big.size();
      Conn& c = is_big ? big[i] : idle[i - big.size()];
      if (c.fd < 0) continue;
      char drain[256];
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) && read(c.fd, drain, sizeof drain) <= 0 &&
          errno != EAGAIN) {
        close(c.fd);
        c.fd = -1;
        c.done_once = true;
        continue;
      }
      if (!is_big || !(p[i].revents & POLLOUT)) continue;
      while (c.sent < total) {
        const uint8_t* from = c.sent < head.size() ? head.data() + c.sent : body.data();
        size_t n = c.sent < head.size() ? head.size() - c.sent
                                        : std::min(body.size(), total - c.sent);
        ssize_t w = write(c.fd, from, n);
        if (w <= 0) break;
        c.sent += size_t(w);
      }
      if (c.sent >= total) {
        c.done_once = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        close(c.fd);
        c.fd = -1;
        c.done_once = true;
      }
    }
  }
}

// The resident size in KiB of the process (of the test's pid namespace) running `exe` with
// QK_ROOT=root in its environment; -1 when none.
long rss_kib(const std::string& exe, const std::string& root) {
  DIR* d = opendir("/proc");
  if (!d) return -1;
  long kib = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != exe) continue;
    std::string env = qk::testing::read_file(dir + "/environ");
    if (env.find(std::string("QK_ROOT=") + root + '\0') == std::string::npos) continue;
    std::ifstream st(dir + "/status");
    for (std::string line; std::getline(st, line);)
      if (line.rfind("VmRSS:", 0) == 0) kib = std::atol(line.c_str() + 6);
  }
  closedir(d);
  return kib;
}

TEST(QordFlood, RootIsServedWhileAnUnprivilegedUserHoldsUnfinishedSessions) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  RmNode n;
  ASSERT_TRUE(n.ok()) << n.node().log();
  n.write_mdef("MkDirs");
  n.write_script("resources 3\n");
  ASSERT_GT(n.start_manager(), 0) << n.node().log();
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
  // The unprivileged user reaches the client socket under the root.
  ASSERT_EQ(chmod(n.root().c_str(), 0755), 0);
  auto showres = [&] {
    return qk::testing::run_program(
        {qk::testing::bin_dir() + "/showres-api", "-s", "ZOV.Test::Name=='r1'::Name"}, 10000,
        {"QK_ROOT=" + n.root(), "QK_CONTACT=", "QK_MANAGEMENT_SCOPE="});
  };
  RunResult before = showres();
  ASSERT_EQ(before.status, 0) << before.out << before.err;
  ASSERT_NE(before.out.find("r1"), std::string::npos) << before.out;

  // A first message whose header announces 15 MiB (the most qord takes from an open session).
  std::vector<uint8_t> head = vk_raw::frame({vkrec::enumerate("ZOV.Test", nullptr)}, 19, 1, 0);
  qk::put_h32(head.data(), kBigLen);
  std::string sock = n.path("/var/qk/IW/soc/vk/clsrv");
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    flood(sock, head, pipefd[1]);
  }
  close(pipefd[1]);
  pollfd p{pipefd[0], POLLIN, 0};
  char b = 0;
  bool flooding = poll(&p, 1, 120000) == 1 && read(pipefd[0], &b, 1) == 1;
  close(pipefd[0]);

  long most = 0;
  int failed = 0;
  std::string failures;
  if (flooding) {
    for (int i = 0; i < 10; ++i) {
      RunResult r = showres();
      if (r.status != 0 || r.out.find("r1") == std::string::npos) {
        ++failed;
        failures += r.out + r.err + "\n";
      }
      most = std::max(most, rss_kib("qord", n.root()));
    }
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(flooding) << "the flooding child did not start";
  EXPECT_EQ(failed, 0) << failures;
  EXPECT_GT(most, 0) << "qord's memory was not found";
  EXPECT_LT(most, 100 * 1024) << "qord held " << most / 1024 << " MiB";
  EXPECT_TRUE(n.node().alive(n.qord_pid()));
  RunResult after = showres();
  EXPECT_EQ(after.status, 0) << after.out << after.err;
}

}  // namespace
