// Process-controller requests from another host: served when the master's host trusts the
// requesting host's key (host-based authentication through both hosts' authentication daemons),
// refused while it does not; a master without a trusted host list hears its own host only.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/cluster.h"
#include "testing/domain_hosts.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;

class RemoteHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    qk::testing::ClusterOptions o;
    o.keb_setup = true;
    o.programs = {"testdae"};
    c = std::make_unique<Cluster>(2, o);
    ASSERT_TRUE(c->ok()) << c->error();
    for (int k = 1; k <= 2; ++k)
      for (const char* d : {"/var/qk/IW/soc", "/var/qk/IW/run", "/var/qk/IW/log", "/var/qk/cfg"})
        std::filesystem::create_directories(c->path(k, d));
    if (!fresh_) {
      startAuthentication(1);
      startAuthentication(2);
    }
  }
  // Node k's authentication daemon, which makes the host's keys and trusted host list on its
  // first start.
  void startAuthentication(int k) {
    ASSERT_EQ(c->start_subsystem(k, "qkcas").status, 0) << c->log(k);
    ASSERT_TRUE(c->until([&] { return qk::testing::host_key(*c, k).size() == 2; }, 20000))
        << c->log(k);
  }
  // The master of node k again, now taking requests over TCP (-R).
  void restartWithTcp(int k) {
    ASSERT_EQ(c->kill(k, "kebmstr", SIGKILL), 1);
    ASSERT_GT(c->node(k).start_kebmstr({"-R"}), 0);
    ASSERT_TRUE(c->until(
        [&] {
          return c->on(k, {"kebstatus", "-a"}, 5000).status == 0;
        },
        20000))
        << c->log(k);
  }
  void trust(int a, int b) {
    std::string why;
    ASSERT_TRUE(qk::testing::trust_host(*c, a, b, &why)) << why;
  }
  RunResult statusOfN1From(int k) {
    return c->on(k, {"kebstatus", "-h", "n1", "-s", "qkcas"}, 30000, {"KEB_TIMEOUT=10"});
  }
  std::unique_ptr<Cluster> c;
  bool fresh_ = false;  // the authentication daemons not started yet
};

// Nodes whose authentication daemons have not run yet.
class FreshRemoteHosts : public RemoteHosts {
 protected:
  FreshRemoteHosts() { fresh_ = true; }
};

TEST_F(RemoteHosts, AnsweredOnlyOnceTheMasterTrustsTheHost) {
  restartWithTcp(1);
  // n2 knows n1's key, but n1 does not know n2's.
  trust(2, 1);
  RunResult refused = statusOfN1From(2);
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_NE(refused.err.find("not trusted"), std::string::npos) << refused.out << refused.err;
  EXPECT_EQ(refused.out.find("active"), std::string::npos) << refused.out;

  trust(1, 2);
  RunResult answered = statusOfN1From(2);
  EXPECT_EQ(answered.status, 0) << answered.out << answered.err << c->log(1);
  EXPECT_NE(answered.out.find("qkcas"), std::string::npos) << answered.out;
  EXPECT_NE(answered.out.find("active"), std::string::npos) << answered.out;

  // A password never goes to another host: the channel signs but does not hide.
  RunResult withPassword = c->on(2, {"kebstatus", "-h", "n1", "-u", "nobody", "-s", "qkcas"}, 30000,
                                 {"KEB_TIMEOUT=10", "KEB_PASSWORD=secret"});
  EXPECT_NE(withPassword.status, 0);
  EXPECT_NE(withPassword.err.find("password is not sent"), std::string::npos)
      << withPassword.out << withPassword.err;

  // A host the requester itself does not trust is not asked at all.
  RunResult untrusted = c->on(1, {"kebstatus", "-h", "n2", "-s", "qkcas"}, 30000);
  EXPECT_NE(untrusted.status, 0);
  EXPECT_EQ(untrusted.out.find("active"), std::string::npos) << untrusted.out;
}

TEST_F(RemoteHosts, WithoutTcpTheMasterHearsNoOtherHost) {
  trust(1, 2);
  trust(2, 1);
  // n1's master was started without -R: nothing listens for other hosts.
  RunResult r = statusOfN1From(2);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("cannot be reached"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("active"), std::string::npos) << r.out;
}

// Requesters that open the secure channel and then stall hold places among the pending
// connections, not the master's loop: another host's request is answered meanwhile, well
// before one stalled read of the exchange would have let go of the loop (3 s each).
TEST_F(RemoteHosts, StalledSecureRequestersDoNotHoldTheMaster) {
  restartWithTcp(1);
  trust(2, 1);
  trust(1, 2);
  ASSERT_EQ(statusOfN1From(2).status, 0) << c->log(1);
  for (int i = 0; i < 3; ++i) ASSERT_GT(c->spawn(2, {"qk_keb_stall", "n1", "8"}), 1) << c->error();
  // Each stalled requester has had its first answer (the master took its first token).
  auto waiting = [&] {
    std::string l = c->log(2);
    size_t n = 0;
    for (size_t at = l.find("waiting\n"); at != std::string::npos; at = l.find("waiting\n", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(c->until([&] { return waiting() == 3; }, 15000)) << c->log(2);
  auto t0 = std::chrono::steady_clock::now();
  RunResult answered = statusOfN1From(2);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(answered.status, 0) << answered.out << answered.err << c->log(1);
  EXPECT_NE(answered.out.find("active"), std::string::npos) << answered.out;
  EXPECT_LT(took, std::chrono::milliseconds(2500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace

namespace {

// A master started with -R on a fresh node listens on the loopback only until its host trusts
// some other: the trusted host list made afterwards by the authentication daemon is enough to
// take up the other hosts, without a restart. Another host's root then starts, asks and stops
// a subsystem here through the real commands; the subsystem's own answers are passed on.
TEST_F(FreshRemoteHosts, OtherHostsAreHeardOnceTheTrustedHostListIsMade) {
  restartWithTcp(1);
  ASSERT_NE(::access(c->path(1, "/var/qk/cfg/qk_has.thl").c_str(), F_OK), 0)
      << "a fresh node has no trusted host list";
  startAuthentication(1);
  startAuthentication(2);
  trust(2, 1);
  trust(1, 2);
  ASSERT_EQ(::access(c->path(1, "/var/qk/cfg/qk_has.thl").c_str(), F_OK), 0);
  RunResult st;
  EXPECT_TRUE(c->until([&] { return (st = statusOfN1From(2)).status == 0; }, 20000))
      << st.out << st.err << c->log(1);
  EXPECT_NE(st.out.find("active"), std::string::npos) << st.out;
  pid_t master = c->kebmstr_pid(1);

  std::string log = c->path(1, "/rs.log");
  ASSERT_TRUE(c->define(1, "rs", c->path(1, "/usr/sbin/talm/bin/testdae"), {"-a", "--log " + log}))
      << c->error();
  auto logged = [&](const std::string& what) {
    return qk::testing::read_file(log).find(what) != std::string::npos;
  };
  RunResult started = c->on(2, {"kebstart", "-h", "n1", "-s", "rs"}, 30000, {"KEB_TIMEOUT=10"});
  EXPECT_EQ(started.status, 0) << started.out << started.err << c->log(1);
  EXPECT_NE(started.out.find("rs has been started"), std::string::npos) << started.out;
  ASSERT_TRUE(c->until([&] { return logged("init 0"); }, 10000)) << c->log(1);
  EXPECT_EQ(c->pids(2, "testdae").size(), 0u) << "started on n1, not here";

  RunResult refreshed = c->on(2, {"refresh", "-h", "n1", "-s", "rs"}, 30000, {"KEB_TIMEOUT=10"});
  EXPECT_EQ(refreshed.status, 0) << refreshed.out << refreshed.err;
  EXPECT_TRUE(c->until([&] { return logged("refresh"); }, 10000)) << qk::testing::read_file(log);

  RunResult halted = c->on(2, {"kebhalt", "-h", "n1", "-s", "rs"}, 30000, {"KEB_TIMEOUT=10"});
  EXPECT_EQ(halted.status, 0) << halted.out << halted.err;
  EXPECT_TRUE(c->until([&] { return logged("normal_stop"); }, 10000))
      << qk::testing::read_file(log);
  EXPECT_TRUE(c->until(
      [&] {
        return c->on(1, {"kebstatus", "-s", "rs"}, 5000).out.find("inoperative") !=
               std::string::npos;
      },
      10000));
  EXPECT_EQ(c->kebmstr_pid(1), master) << "the same master throughout";
}

// The lines of node k's log that begin with `prefix`.
size_t count_lines(const std::string& log, const std::string& prefix) {
  size_t n = 0;
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1))
    if (at == 0 || log[at - 1] == '\n') ++n;
  return n;
}

// An unprivileged user opens connections to n1's master's TCP port as fast as it can, saying
// nothing or one byte each: on n1 itself, or on n2, from the very address n2's secure requests
// come from. Requests under way are not pushed out by them: n2's secure requests, each several
// frames long, are answered, and so is root's own plain request on n1's loopback.
TEST_F(RemoteHosts, AConnectionFloodDoesNotPushOutRequestsUnderWay) {
  restartWithTcp(1);
  trust(2, 1);
  trust(1, 2);
  ASSERT_EQ(statusOfN1From(2).status, 0) << c->log(1);
  struct Flood {
    int host;
    std::string to;
    const char* mode;
    int flooders;
  };
  for (const Flood& f : {Flood{1, "127.0.0.1", "silent", 1}, Flood{1, "127.0.0.1", "byte", 1},
                         Flood{2, Cluster::address(1), "byte", 4}}) {
    SCOPED_TRACE(std::string(f.mode) + " from n" + std::to_string(f.host) + " to " + f.to);
    size_t began = count_lines(c->log(f.host), "flooding"),
           ended = count_lines(c->log(f.host), "done ");
    std::vector<pid_t> floods;
    for (int k = 0; k < f.flooders; ++k) {
      floods.push_back(c->spawn(f.host, {"qk_keb_flood", f.to, "30", "100000", f.mode}));
      ASSERT_GT(floods.back(), 1) << c->error();
    }
    ASSERT_TRUE(c->until(
        [&] { return count_lines(c->log(f.host), "flooding") >= began + floods.size(); }, 10000))
        << c->log(f.host);
    for (int i = 0; i < 5; ++i) {
      RunResult r = statusOfN1From(2);
      EXPECT_EQ(r.status, 0) << "secure request " << i << ": " << r.out << r.err;
      EXPECT_NE(r.out.find("active"), std::string::npos) << r.out;
    }
    RunResult local = c->on(1, {"kebstatus", "-R", "-h", "localhost"}, 30000, {"KEB_TIMEOUT=10"});
    EXPECT_EQ(local.status, 0) << local.out << local.err;
    for (pid_t flood : floods) {
      EXPECT_TRUE(c->alive(f.host, flood)) << "the requests were made while the flood went on";
      c->kill(f.host, flood, SIGTERM);
    }
    EXPECT_TRUE(c->until(
        [&] { return count_lines(c->log(f.host), "done ") >= ended + floods.size(); }, 10000));
    for (pid_t flood : floods) c->wait_exit(f.host, flood, 10000);
    std::string l = c->log(f.host);
    size_t at = l.rfind("\ndone ");
    std::printf(
        "[%s from n%d, %d flooders] %s\n", f.mode, f.host, f.flooders,
        at == std::string::npos ? "?" : l.substr(at + 1, l.find('\n', at + 1) - at - 1).c_str());
  }
}

}  // namespace
