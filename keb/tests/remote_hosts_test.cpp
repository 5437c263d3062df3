// Process-controller requests from another host: served when the master's host trusts the
// requesting host's key (host-based authentication through both hosts' authentication daemons),
// refused while it does not; a master without a trusted host list hears its own host only.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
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
    c = std::make_unique<Cluster>(2, o);
    ASSERT_TRUE(c->ok()) << c->error();
    for (int k = 1; k <= 2; ++k) {
      for (const char* d : {"/var/qk/IW/soc", "/var/qk/IW/run", "/var/qk/IW/log", "/var/qk/cfg"})
        std::filesystem::create_directories(c->path(k, d));
      ASSERT_EQ(c->start_subsystem(k, "qkcas").status, 0) << c->log(k);
      ASSERT_TRUE(c->until([&] { return qk::testing::host_key(*c, k).size() == 2; }, 20000))
          << c->log(k);
    }
  }
  // The master of node k again, now taking requests over TCP (-R).
  void restartWithTcp(int k) {
    ASSERT_EQ(c->kill(k, "kebmstr", SIGKILL), 1);
    ASSERT_GT(c->node(k).start_kebmstr({"-R"}), 0);
    ASSERT_TRUE(c->until([&] { return c->on(k, {"kebstatus", "-a"}, 5000).status == 0; }, 20000))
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
  RunResult withPassword = c->on(2, {"kebstatus", "-h", "n1", "-u", "nobody", "-s", "qkcas"},
                                 30000, {"KEB_TIMEOUT=10", "KEB_PASSWORD=secret"});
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
  for (int i = 0; i < 3; ++i)
    ASSERT_GT(c->spawn(2, {"qk_keb_stall", "n1", "8"}), 1) << c->error();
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
