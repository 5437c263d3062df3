// The places qord (-r) keeps for clients of other hosts stay open to them whoever floods its
// TCP port: an unprivileged user of the host itself connecting from 30 loopback addresses, 64
// connections each, is held to its own share as a local user; another host connecting from 13
// addresses, 64 each, leaves free a part of the remote places that grows with what it holds.
// Meanwhile a client of the other host, from an address of its own, is served.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/cluster.h"
#include "testing/domain_hosts.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;

constexpr uid_t kNobody = 65534;
constexpr int kQordPort = 657;  // the hosts' services file
constexpr int kPerSource = 64;

// A TCP connection from `from` to `to`:657, waited for at most 2 s; the descriptor, or -1.
int connect_from(in_addr_t from, in_addr_t to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = from;
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_port = htons(kQordPort);
  b.sin_addr.s_addr = to;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 && errno != EINPROGRESS)) {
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

// The flooding child, in the network namespace of `holder`'s host, as `uid`: kPerSource
// connections from each source to `to`, none of which sends anything; one that qord closes
// (refused at once, or at the end of its set-up time) is opened again, until the child is
// killed. Writes "ready" on `report` after the first round.
[[noreturn]] void flood(pid_t holder, uid_t uid, const std::vector<in_addr_t>& sources,
                        in_addr_t to, int report) {
  struct rlimit lim {};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &lim);
  std::string ns = "/proc/" + std::to_string(holder) + "/ns/net";
  int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) _exit(2);
  close(nsfd);
  if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(2);
  signal(SIGPIPE, SIG_IGN);
  struct Slot {
    in_addr_t from;
    int fd;
  };
  std::vector<Slot> slots;
  for (in_addr_t s : sources)
    for (int i = 0; i < kPerSource; ++i) slots.push_back({s, connect_from(s, to)});
  if (write(report, "ready\n", 6) != 6) _exit(3);
  std::vector<pollfd> p;
  char b[64];
  for (;;) {
    p.clear();
    for (Slot& s : slots) p.push_back({s.fd, POLLIN, 0});
    poll(p.data(), p.size(), 200);
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      if (s.fd >= 0 && !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (s.fd >= 0 && read(s.fd, b, sizeof b) > 0) continue;
      if (s.fd >= 0) close(s.fd);
      s.fd = connect_from(s.from, to);
    }
  }
}

// A flood running in a child of the test, killed when it goes.
struct Flood {
  pid_t pid = -1;
  bool ready = false;
  Flood(pid_t holder, uid_t uid, const std::vector<in_addr_t>& sources, in_addr_t to) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      flood(holder, uid, sources, to, fds[1]);
    }
    close(fds[1]);
    char buf[16];
    pollfd p{fds[0], POLLIN, 0};
    // Each connection is taken or refused at once, or given up after its 2 s.
    int bound_ms = int(sources.size()) * kPerSource * 2000 + 60000;
    ready = pid > 0 && poll(&p, 1, bound_ms) == 1 && read(fds[0], buf, sizeof buf) > 0;
    close(fds[0]);
  }
  ~Flood() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The rows of qord's long status for its local and its remote clients.
struct Listed {
  int local = 0, remote = 0;
};
Listed listed(Cluster& c, int k) {
  Listed l;
  RunResult r = c.on(k, {"kebstatus", "-l", "-s", "qkqor"}, 60000);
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

in_addr_t addr(const std::string& dotted) { return inet_addr(dotted.c_str()); }

TEST(RemoteShare, AnotherHostsClientIsServedWhileTheHostOrOneOtherHostFloodsThePort) {
  if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Cluster c(2, qk::testing::domain_host_options());
  ASSERT_TRUE(c.ok()) << c.error();
  std::string why;
  for (int k = 1; k <= 2; ++k) ASSERT_TRUE(qk::testing::prepare_domain_host(c, k, &why)) << why;
  ASSERT_TRUE(qk::testing::trust_host(c, 1, 2, &why)) << why;
  ASSERT_TRUE(qk::testing::trust_host(c, 2, 1, &why)) << why;
  // n2's root, from n2's own address, is authenticated by n1 and told n1 has no peer domain.
  auto other_host_client = [&] {
    return c.on(2, {"showres-api", "-s", "ZOV.PeerDomain::"}, 60000, {"QK_CONTACT=n1"});
  };
  RunResult before = other_host_client();
  ASSERT_NE((before.out + before.err).find("2612-023"), std::string::npos)
      << before.out << before.err << c.log(1);

  // n2 has 13 more addresses on its link, which n1 reaches without asking.
  std::string link = c.on(2, {"ip", "-o", "link", "show", "e0"}).out;
  size_t at = link.find("link/ether ");
  ASSERT_NE(at, std::string::npos) << link;
  std::string mac = link.substr(at + 11, 17);
  std::vector<in_addr_t> extra;
  for (int i = 0; i < 13; ++i) {
    std::string a = "198.18.1." + std::to_string(100 + i);
    ASSERT_EQ(c.on(2, {"ip", "addr", "add", a + "/24", "dev", "e0"}).status, 0);
    ASSERT_EQ(c.on(1, {"ip", "neigh", "replace", a, "lladdr", mac, "dev", "e0", "nud", "permanent"})
                  .status,
              0);
    extra.push_back(addr(a));
  }
  std::vector<in_addr_t> loopback;
  for (int i = 2; i < 32; ++i) loopback.push_back(htonl(0x7f000000u | uint32_t(i)));

  struct Case {
    const char* what;
    int host;  // where the flood runs
    uid_t uid;
    std::vector<in_addr_t> sources;
    in_addr_t to;
    int most_tcp;  // the TCP connections qord may list meanwhile
  } cases[] = {
      // As a local user it holds at most its 256 (and n2's client its one).
      {"an unprivileged user of n1 from 30 loopback addresses", 1, kNobody, loopback,
       addr("127.0.0.1"), 256 + 1},
      // Below what is kept for n1's local clients and root.
      {"n2's root from 13 addresses", 2, 0, extra, addr(Cluster::address(1)), 1000 - 64 - 128},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Flood f(c.node(k.host).holder_pid(), k.uid, k.sources, k.to);
    ASSERT_TRUE(f.ready) << "the flood did not get through its first round";
    RunResult r = other_host_client();
    Listed l = listed(c, 1);
    EXPECT_EQ((r.out + r.err).find("2612-022"), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("2612-023"), std::string::npos) << r.out << r.err;
    EXPECT_LE(l.remote, k.most_tcp);
    std::printf("%s: qord lists %d local and %d remote connections\n", k.what, l.local, l.remote);
  }
}

}  // namespace
