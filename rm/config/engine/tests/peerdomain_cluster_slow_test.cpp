// Domains across whole test hosts that all trust each other (as in peerdomain_cluster_test), when
// a named host goes wrong: its qord takes connections but never answers (its error comes back
// within the sessions' time limit and, with force, the domain is made on the others), or the
// configuration cannot be placed on it (what was placed on the others is taken away again).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testing/domain_hosts_fixture.h"

namespace {

using qk::testing::RunResult;

class TrustedHosts : public qk::testing::DomainHosts {
 protected:
  void SetUp() override {
    DomainHosts::SetUp();
    if (IsSkipped()) return;
    make(3);
    if (HasFatalFailure()) return;
    trustAll();
  }
  void TearDown() override {
    if (c) c->kill(2, "qord", SIGCONT);
  }
};

TEST_F(TrustedHosts, ItsErrorComesBackWithinTheLimit) {
  // n1's configuration manager again, with sessions that wait 2 s for an answer.
  ASSERT_EQ(c->on(1, {"kebhalt", "-s", "ZOV.ConfigRM"}).status, 0);
  ASSERT_TRUE(c->until([&] { return c->pids(1, "ZOV.ConfigRMd").empty(); }, 15000));
  RunResult st = c->on(1, {"kebstart", "-s", "ZOV.ConfigRM", "-e", "QK_RMAC_TIMEOUT_MS=2000"});
  ASSERT_EQ(st.status, 0) << st.out << st.err;
  ASSERT_TRUE(c->until(
      [&] {
        RunResult q = c->on(1, {"showres-api", "-s", "ZOV.PeerDomain::"});
        return (q.out + q.err).find("2612-023") != std::string::npos;
      },
      30000))
      << c->log(1);
  // n2's qord stops answering; its host still takes connections.
  ASSERT_GE(c->kill(2, "qord", SIGSTOP), 1);

  auto t0 = std::chrono::steady_clock::now();
  RunResult r = c->on(
      1, {"newres-api", "ZOV.PeerDomain::Name::d3::::NodeNames::{n1,n2,n3}::Force::1"}, 120000);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string said = r.out + r.err;
  EXPECT_LT(s, 30.0) << said;
  EXPECT_NE(said.find("2632-059"), std::string::npos) << said;
  EXPECT_NE(said.find("n2: "), std::string::npos) << said;
  c->kill(2, "qord", SIGCONT);
  EXPECT_TRUE(holds(1, "d3"));
  EXPECT_TRUE(holds(3, "d3"));
  EXPECT_FALSE(holds(2, "d3"));
}

TEST_F(TrustedHosts, AFailedPlacementIsUndoneOnEveryNode) {
  // On n3 a directory holds the domain's name: its Harvest passes, but the name link of the
  // domain cannot be made there, so its InitConfig fails after n2's succeeded.
  std::filesystem::create_directories(c->path(3, "/var/qk/d3/keep"));
  RunResult r = c->on(1, {"newres-api", "ZOV.PeerDomain::Name::d3::::NodeNames::{n1,n2,n3}"}, 120000);
  EXPECT_NE(r.status, 0);
  std::string said = r.out + r.err;
  EXPECT_NE(said.find("2632-045"), std::string::npos) << said;
  EXPECT_NE(said.find("n3: "), std::string::npos) << said;
  for (int k = 1; k <= 3; ++k) {
    EXPECT_FALSE(holds(k, "d3")) << "n" << k;
    EXPECT_EQ(qk::testing::read_file(c->path(k, "/var/qk/cfg/clusters")).find(" d3"), std::string::npos) << "n" << k;
  }
  EXPECT_TRUE(std::filesystem::is_directory(c->path(3, "/var/qk/d3/keep")))
      << "what n3 had stays";
  EXPECT_FALSE(std::filesystem::exists(c->path(2, "/var/qk/d3"))) << "n2's link went";
}

}  // namespace
