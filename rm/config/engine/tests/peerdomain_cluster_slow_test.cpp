// A domain across whole test hosts (as in peerdomain_cluster_test) where one named host's qord
// takes connections but never answers: that host's error comes back within the sessions' time
// limit and, with force, the domain is made on the others.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "testing/cluster.h"
#include "testing/domain_hosts.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;

class SlowNode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    c = std::make_unique<Cluster>(3, qk::testing::domain_host_options());
    ASSERT_TRUE(c->ok()) << c->error();
    std::string why;
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(qk::testing::prepare_domain_host(*c, k, &why)) << why;
    for (int a = 1; a <= 3; ++a)
      for (int b = 1; b <= 3; ++b)
        if (a != b) {
          ASSERT_TRUE(qk::testing::trust_host(*c, a, b, &why)) << why;
        }
  }
  void TearDown() override {
    if (c) c->kill(2, "qord", SIGCONT);
  }
  bool holds(int k, const std::string& domain) {
    RunResult r = c->on(k, {"showres-api", "-s", "ZOV.PeerDomain::::Name::OpState"}, 30000);
    return r.status == 0 && r.out.find(domain + "::2") != std::string::npos;
  }
  std::unique_ptr<Cluster> c;
};

TEST_F(SlowNode, ItsErrorComesBackWithinTheLimit) {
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

}  // namespace
