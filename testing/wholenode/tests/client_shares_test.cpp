// On the README's node with remote clients allowed, one unprivileged local user opens as many
// sessions to qord as it can, set up and all, and as many TCP connections as it can from many
// loopback source addresses. Whatever it holds, root's local commands are answered every time,
// another local user still gets a session, and qord's own listing shows the user's sessions and
// its TCP connections from the loopback held together to the user's share.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/vk/vk.h"
#include "testing/whole_node.h"

namespace {

using qk::testing::RunResult;
using qk::testing::WholeNode;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 65533;  // a second unprivileged user
constexpr int kLocalTries = 700;  // more than a user's share, fewer than the descriptor limit
constexpr int kSources = 30, kPerSource = 80;  // 2,400 remote attempts, far above the limit
constexpr int kQordPort = 657;                 // the node's services file

// Joins the node's network namespace and drops to `uid`; false when either fails.
bool become(pid_t holder, uid_t uid) {
  std::string ns = "/proc/" + std::to_string(holder) + "/ns/net";
  int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return false;
  close(fd);
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

// A TCP connection from 127.0.0.<src> to the node's qord port, waited for at most 2 s; the
// descriptor, or -1.
int connect_from(int src) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(src));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kQordPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (poll(&p, 1, 2000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err) {
    close(fd);
    return -1;
  }
  return fd;
}

// The flooding child: as nobody, inside the node's network namespace, local sessions (each set
// up through the client library) until several in a row are refused, then the TCP connections.
// Reports "sessions <n> remote <m>" on `report` and waits to be killed.
[[noreturn]] void flood(pid_t holder, const std::string& root, int report) {
  struct rlimit lim {};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &lim);
  if (!become(holder, kNobody)) _exit(2);
  signal(SIGPIPE, SIG_IGN);
  setenv("QK_ROOT", root.c_str(), 1);
  std::vector<vk_session_t> held;
  int refused_in_row = 0;
  for (int i = 0; i < kLocalTries && refused_in_row < 8; ++i) {
    qk_contact_t local{QK_CONTACT_LOCAL, nullptr};
    vk_session_t s = nullptr;
    if (vk_start_session_2(&local, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) == 0) {
      held.push_back(s);
      refused_in_row = 0;
    } else {
      ++refused_in_row;
    }
  }
  // Bounded in time as well: a connection the kernel cannot queue waits its 2 s.
  std::vector<int> remote;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int src = 2; src < 2 + kSources && std::chrono::steady_clock::now() < until; ++src)
    for (int j = 0; j < kPerSource && std::chrono::steady_clock::now() < until; ++j) {
      int fd = connect_from(src);
      if (fd >= 0) remote.push_back(fd);
    }
  char line[64];
  int n = std::snprintf(line, sizeof line, "sessions %zu remote %zu\n", held.size(), remote.size());
  if (write(report, line, size_t(n)) != n) _exit(3);
  for (;;) pause();
}

// A program of the build run as `uid` (outside the namespace: the client socket is a path):
// its exit status (-1 on time-out) and output.
RunResult run_as(uid_t uid, const std::vector<std::string>& argv, const std::string& root,
                 int timeout_ms) {
  RunResult r;
  int out[2];
  if (pipe(out) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
    std::string prog = qk::testing::bin_dir() + "/" + argv[0];
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    setenv("QK_ROOT", root.c_str(), 1);
    unsetenv("QK_CONTACT");
    unsetenv("QK_MANAGEMENT_SCOPE");
    execv(prog.c_str(), a.data());
    _exit(127);
  }
  close(out[1]);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count());
    pollfd p{out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) != 1) {
      kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, size_t(n));
  }
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = r.timed_out ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The connections of qord's long status (kebstatus -l): the rows of its local and of its
// remote clients' sections, each a line of connection id, descriptor, pid and start time.
struct Listed {
  int local = 0, remote = 0;
};
Listed listed(const WholeNode& n) {
  Listed l;
  RunResult r = n.run({"kebstatus", "-l", "-s", "qkqor"}, 30000);
  std::istringstream in(r.out);
  int* count = nullptr;
  const std::regex row("^ +[0-9]+ +-?[0-9]+ +[0-9]+ +[A-Z][a-z]+day .*");
  for (std::string line; std::getline(in, line);) {
    if (line.find("Information") != std::string::npos) {
      count = line.find("for Local Clients") != std::string::npos    ? &l.local
              : line.find("for Remote Clients") != std::string::npos ? &l.remote
                                                                     : nullptr;
    } else if (count && std::regex_match(line, row)) {
      ++*count;
    }
  }
  return l;
}

TEST(ClientShares, RootAndLocalClientsAreServedWhateverOneUserHolds) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  qk::testing::Isolation iso;
  iso.host = true;  // the TCP port in the node's own network namespace, never the machine's
  WholeNode n(iso);
  ASSERT_TRUE(n.start()) << n.why();
  // Unprivileged users reach the client socket under the root.
  ASSERT_EQ(chmod(n.root().c_str(), 0755), 0);
  // Remote clients on, as the process controller's request does it.
  RunResult on = n.node().exec({"qk_subsysreq", "qkqor", "259"});
  ASSERT_EQ(on.status, 0) << on.out << on.err;
  ASSERT_TRUE(qk::testing::Node::poll_until(
      [&] {
        return n.node()
                   .exec({"bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(kQordPort)})
                   .status == 0;
      },
      30000))
      << "qord does not listen on its port\n"
      << n.node().log();
  auto root_query = [&] {
    return n.run({"showres-api", "-n", "-s", "ZOV.Host::::OSName"}, 60000);
  };
  RunResult before = root_query();
  ASSERT_EQ(before.status, 0) << before.out << before.err;
  ASSERT_EQ(before.out, "OSName::Linux\n");

  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    flood(n.node().holder_pid(), n.root(), pipefd[1]);
  }
  close(pipefd[1]);
  std::string report;
  char buf[128];
  pollfd p{pipefd[0], POLLIN, 0};
  // Each attempt is answered or refused at once; the flood is bounded by its counts and the
  // time its TCP part may take.
  while (report.find('\n') == std::string::npos && poll(&p, 1, 300000) == 1) {
    ssize_t r = read(pipefd[0], buf, sizeof buf);
    if (r <= 0) break;
    report.append(buf, size_t(r));
  }
  close(pipefd[0]);
  unsigned long sessions = 0, remote = 0;
  bool flooding = std::sscanf(report.c_str(), "sessions %lu remote %lu", &sessions, &remote) == 2;

  int failed = 0;
  std::string failures;
  RunResult other;
  Listed l;
  if (flooding) {
    for (int i = 0; i < 8; ++i) {
      RunResult r = root_query();
      if (r.status != 0 || r.out != "OSName::Linux\n") {
        ++failed;
        failures += r.out + r.err + "\n";
      }
    }
    other = run_as(kOther, {"showres-api", "-n", "-s", "ZOV.Host::::OSName"}, n.root(), 60000);
    l = listed(n);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(flooding) << "the flooding child did not report: " << report;
  EXPECT_EQ(failed, 0) << failures;
  EXPECT_EQ(other.status, 0) << other.out;
  EXPECT_EQ(other.out, "OSName::Linux\n");
  // The user got more set-up sessions than it may hold unfinished, and no more than its share.
  EXPECT_GT(sessions, 64u) << report;
  EXPECT_LE(sessions, 256u) << report;
  // qord kept no more remote connections than leaves the local and root shares free (the
  // kernel may still hold some that qord has not taken yet, which it refuses once it does).
  EXPECT_GE(l.local, int(sessions)) << "qord's listing was not read";
  EXPECT_LE(l.remote, 1000 - 64 - 128) << report;
  EXPECT_LE(l.remote, kSources * 64) << report;
  // Its TCP connections from the loopback are the user's own, held to the same share as its
  // sessions.
  EXPECT_LE(sessions + unsigned(l.remote), 256u) << report;
  std::printf("flood: %s; qord lists %d local and %d remote connections\n",
              report.substr(0, report.find('\n')).c_str(), l.local, l.remote);
  RunResult after = root_query();
  EXPECT_EQ(after.status, 0) << after.out << after.err;
}

}  // namespace
