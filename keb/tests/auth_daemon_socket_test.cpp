// A local user against the authentication daemon that the process controller's secure channel
// goes through: the user can neither take the daemon's place at its socket nor, with idle
// connections, keep root's requests from being answered. The user is an unprivileged uid in a
// forked child of the test, working on the node's files directly, as a user of that host would.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sec/cas/cas_client.h"
#include "testing/cluster.h"
#include "testing/domain_hosts.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;

constexpr uid_t kUser = 1001;

// A forked child running as kUser; its exit status is fn's result.
template <class Fn>
int as_user(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) _exit(100);
    _exit(fn());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
}

bool fill(sockaddr_un* a, const std::string& path) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

mode_t mode_of(const std::string& p, uid_t* owner = nullptr) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0;
  if (owner) *owner = st.st_uid;
  return st.st_mode & 07777;
}

// A socket of the user's at the daemon's path, the daemon's own moved aside (the test opens
// the directory to the user first, as the old layout did): it counts the connections made to it
// and the bytes it is sent, and puts the daemon's socket back when it ends.
class UsersSocket {
 public:
  UsersSocket(const std::string& sock, const std::string& aside) {
    if (pipe(ready_) != 0 || pipe(told_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready_[0]);
      close(told_[1]);
      _exit(serve(sock, aside));
    }
    close(ready_[1]);
    close(told_[0]);
    char b = 0;
    up_ = read(ready_[0], &b, 1) == 1;
  }
  ~UsersSocket() { finish(); }
  bool up() const { return up_; }
  // Ends the user's socket: false when it failed; *conns and *bytes what it saw.
  bool finish(long* conns = nullptr, long* bytes = nullptr) {
    if (pid_ <= 0) return false;
    close(told_[1]);
    std::string seen;
    char buf[256];
    ssize_t n;
    while ((n = read(ready_[0], buf, sizeof buf)) > 0) seen.append(buf, size_t(n));
    close(ready_[0]);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    long c = -1, b = -1;
    bool ok = WIFEXITED(st) && WEXITSTATUS(st) == 0 && sscanf(seen.c_str(), "%ld %ld", &c, &b) == 2;
    if (conns) *conns = c;
    if (bytes) *bytes = b;
    return ok;
  }

 private:
  int serve(const std::string& sock, const std::string& aside) {
    if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) return 100;
    if (rename(sock.c_str(), aside.c_str()) != 0) return 101;
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a;
    if (!fill(&a, sock) || bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        chmod(sock.c_str(), 0666) != 0 || listen(l, 64) != 0)
      return 102;
    char one = 1;
    if (write(ready_[1], &one, 1) != 1) return 103;
    long conns = 0, bytes = 0;
    std::vector<int> open;
    for (;;) {
      std::vector<pollfd> p = {{l, POLLIN, 0}, {told_[0], POLLIN, 0}};
      for (int f : open) p.push_back({f, POLLIN, 0});
      if (poll(p.data(), p.size(), -1) < 0) continue;
      if (p[1].revents) break;
      if (p[0].revents & POLLIN) {
        int f = accept(l, nullptr, nullptr);
        if (f >= 0) {
          ++conns;
          open.push_back(f);
        }
      }
      for (size_t i = 2; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        char buf[4096];
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n > 0) bytes += n;
      }
    }
    unlink(sock.c_str());
    rename(aside.c_str(), sock.c_str());
    std::string r = std::to_string(conns) + " " + std::to_string(bytes) + "\n";
    return write(ready_[1], r.data(), r.size()) < 0 ? 104 : 0;
  }
  int ready_[2] = {-1, -1}, told_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool up_ = false;
};

class AuthDaemonSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    qk::testing::ClusterOptions o;
    o.keb_setup = true;
    c = std::make_unique<Cluster>(2, o);
    ASSERT_TRUE(c->ok()) << c->error();
    for (int k = 1; k <= 2; ++k)
      for (const char* d : {"/var/qk/IW/soc", "/var/qk/IW/run", "/var/qk/IW/log", "/var/qk/cfg"})
        std::filesystem::create_directories(c->path(k, d));
    // A user reaches the node's files as it would /var/qk on a real host.
    for (std::string p = c->root(1); p.size() > 1 && p != "/tmp";
         p = std::filesystem::path(p).parent_path().string())
      chmod(p.c_str(), mode_of(p) | 0011);
    // The directories as an older daemon left them, or as a user made them before the daemon
    // first ran: the daemon takes them back at its start.
    std::string cas = c->path(1, "/var/qk/IW/soc/qkcas");
    ASSERT_EQ(mkdir(cas.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((cas + "/server").c_str(), 0777), 0);
    ASSERT_EQ(chown(cas.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chown((cas + "/server").c_str(), kUser, kUser), 0);
    chmod(cas.c_str(), 0777);
    chmod((cas + "/server").c_str(), 0777);
    for (int k = 1; k <= 2; ++k) {
      ASSERT_EQ(c->start_subsystem(k, "qkcas").status, 0) << c->log(k);
      ASSERT_TRUE(c->until([&] { return qk::testing::host_key(*c, k).size() == 2; }, 20000))
          << c->log(k);
    }
    std::string why;
    ASSERT_TRUE(qk::testing::trust_host(*c, 1, 2, &why)) << why;
    ASSERT_TRUE(qk::testing::trust_host(*c, 2, 1, &why)) << why;
    // n1's master takes requests over TCP (-R).
    ASSERT_EQ(c->kill(1, "kebmstr", SIGKILL), 1);
    ASSERT_GT(c->node(1).start_kebmstr({"-R"}), 0);
    ASSERT_TRUE(c->until(
        [&] {
          return c->on(1, {"kebstatus", "-a"}, 5000).status == 0;
        },
        20000))
        << c->log(1);
    sock = c->path(1, CAS_SERVER_SOCKET);
  }
  RunResult statusOfN1From(int k) {
    return c->on(k, {"kebstatus", "-h", "n1", "-s", "qkcas"}, 60000, {"KEB_TIMEOUT=20"});
  }
  void expectAnswered(int k) {
    RunResult r = statusOfN1From(k);
    EXPECT_EQ(r.status, 0) << "from n" << k << ": " << r.out << r.err << c->log(1);
    EXPECT_NE(r.out.find("active"), std::string::npos) << r.out;
  }
  std::unique_ptr<Cluster> c;
  std::string sock;
};

// The user tries to take the daemon's place; and where a socket of the user's stands at the
// daemon's path anyway, neither the master nor a root client sends it anything or takes its
// word: they refuse it, and say that this host's daemon did not answer.
TEST_F(AuthDaemonSocket, ALocalUserCannotAnswerInTheDaemonsPlace) {
  expectAnswered(2);
  expectAnswered(1);

  std::string cas = c->path(1, "/var/qk/IW/soc/qkcas");
  for (const char* d : {"", "/server"}) {
    uid_t owner = 1;
    EXPECT_EQ(mode_of(cas + d, &owner), 0755u) << d;
    EXPECT_EQ(owner, 0u) << d;
  }
  EXPECT_EQ(mode_of(cas + "/client"), 01777u);

  std::string aside = cas + "/server/taken";
  std::string mine = cas + "/server/mine";
  int rc = as_user([&] {
    if (rename(sock.c_str(), aside.c_str()) == 0) return 1;
    if (unlink(sock.c_str()) == 0) return 2;
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a;
    if (!fill(&a, mine) || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 3;
    if (rename(cas.c_str(), (cas + ".x").c_str()) == 0) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0) << "step " << rc << " of the user's attempt succeeded";
  struct stat sst {};
  EXPECT_EQ(stat(sock.c_str(), &sst), 0);

  // A socket of the user's at the daemon's path (the test opens the directory to it, as the
  // old layout did): it counts what it is sent.
  ASSERT_EQ(chmod((cas + "/server").c_str(), 0777), 0);
  UsersSocket fake(sock, aside);
  ASSERT_TRUE(fake.up()) << "the user's socket was not set up";

  // Another host's root: n1's master cannot have its credentials verified, and refuses.
  RunResult remote = statusOfN1From(2);
  EXPECT_NE(remote.status, 0) << remote.out;
  EXPECT_EQ(remote.out.find("active"), std::string::npos) << remote.out;
  // This host's root: its own daemon cannot vouch for anything, and the message says so.
  RunResult local = statusOfN1From(1);
  EXPECT_NE(local.status, 0) << local.out;
  EXPECT_EQ(local.out.find("active"), std::string::npos) << local.out;
  EXPECT_NE(local.err.find("authentication daemon of this host did not answer"), std::string::npos)
      << local.err;

  long conns = -1, bytes = -1;
  ASSERT_TRUE(fake.finish(&conns, &bytes));
  EXPECT_GT(conns, 0) << "nothing tried the daemon's socket";
  EXPECT_EQ(bytes, 0) << "a request went to a socket of user " << kUser;

  // The daemon's own socket back: answered again.
  ASSERT_EQ(chmod((cas + "/server").c_str(), 0755), 0);
  expectAnswered(2);
  expectAnswered(1);
}

// Connections that send nothing, or only part of a request, hold no worker of the daemon:
// root's requests are answered meanwhile, from this host and from another.
TEST_F(AuthDaemonSocket, IdleConnectionsDoNotHoldTheDaemon) {
  expectAnswered(2);
  int ready[2], told[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(told), 0);
  pid_t idler = fork();
  if (idler == 0) {
    close(ready[0]);
    close(told[1]);
    if (setgroups(0, nullptr) != 0 || setgid(kUser) != 0 || setuid(kUser) != 0) _exit(100);
    std::vector<int> held;
    sockaddr_un a;
    if (!fill(&a, sock)) _exit(101);
    for (int i = 0; i < 60; ++i) {
      int s = socket(AF_UNIX, SOCK_STREAM, 0);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(102);
      // Every third one starts a request and stops: a length and two bytes of it.
      if (i % 3 == 0) {
        uint8_t part[6] = {0, 0, 0, 100, 1, 2};
        if (write(s, part, sizeof part) != ssize_t(sizeof part)) _exit(103);
      }
      held.push_back(s);
    }
    char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(104);
    char b;
    while (read(told[0], &b, 1) < 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(told[0]);
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1) << "the user's connections were not made";
  expectAnswered(2);
  expectAnswered(1);
  close(told[1]);
  close(ready[0]);
  int st = 0;
  waitpid(idler, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

}  // namespace

namespace {

// qord taking clients from other hosts (-r) verifies their credentials through the same daemon.
class RemoteQordClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    c = std::make_unique<Cluster>(2, qk::testing::domain_host_options());
    ASSERT_TRUE(c->ok()) << c->error();
    std::string why;
    for (int k = 1; k <= 2; ++k) ASSERT_TRUE(qk::testing::prepare_domain_host(*c, k, &why)) << why;
    ASSERT_TRUE(qk::testing::trust_host(*c, 1, 2, &why)) << why;
    ASSERT_TRUE(qk::testing::trust_host(*c, 2, 1, &why)) << why;
    for (std::string p = c->root(1); p.size() > 1 && p != "/tmp";
         p = std::filesystem::path(p).parent_path().string())
      chmod(p.c_str(), mode_of(p) | 0011);
  }
  // What n2's root is told of n1's peer domains: "no resources" once it is authenticated as
  // the root of a trusted host (the access rules give it the class).
  RunResult peerDomainsOfN1() {
    return c->on(2, {"showres-api", "-s", "ZOV.PeerDomain::"}, 60000, {"QK_CONTACT=n1"});
  }
  std::unique_ptr<Cluster> c;
};

TEST_F(RemoteQordClient, NoIdentityFromASocketOfAUser) {
  RunResult r = peerDomainsOfN1();
  ASSERT_NE((r.out + r.err).find("2612-023"), std::string::npos) << r.out << r.err << c->log(1);

  std::string server = c->path(1, "/var/qk/IW/soc/qkcas/server");
  ASSERT_EQ(chmod(server.c_str(), 0777), 0);
  UsersSocket fake(c->path(1, CAS_SERVER_SOCKET), server + "/taken");
  ASSERT_TRUE(fake.up()) << "the user's socket was not set up";
  RunResult refused = peerDomainsOfN1();
  long conns = -1, bytes = -1;
  ASSERT_TRUE(fake.finish(&conns, &bytes));
  ASSERT_EQ(chmod(server.c_str(), 0755), 0);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("2612-024"), std::string::npos) << refused.out << refused.err;
  EXPECT_GT(conns, 0) << "nothing tried the daemon's socket";
  EXPECT_EQ(bytes, 0) << "a request went to a socket of user " << kUser;

  r = peerDomainsOfN1();
  EXPECT_NE((r.out + r.err).find("2612-023"), std::string::npos) << r.out << r.err << c->log(1);
}

}  // namespace
