// A domain across whole test hosts (as in peerdomain_cluster_test) that names a fourth host
// nothing answers for: the define stops with that host's error, or goes on without it when
// forced.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/cluster.h"
#include "testing/domain_hosts.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;

class DomainAcrossNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    c = std::make_unique<Cluster>(3, qk::testing::domain_host_options());
    ASSERT_TRUE(c->ok()) << c->error();
    // n9 has a name but no host: nothing answers at its address.
    std::ofstream(c->root(1) + "/../hosts", std::ios::app) << "198.18.1.9\tn9\n";
    std::string why;
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(qk::testing::prepare_domain_host(*c, k, &why)) << why;
  }
  std::string get(int k, const std::string& path) {
    return qk::testing::read_file(c->path(k, path));
  }
  void trustAll() {
    std::string why;
    for (int a = 1; a <= 3; ++a)
      for (int b = 1; b <= 3; ++b)
        if (a != b) {
          ASSERT_TRUE(qk::testing::trust_host(*c, a, b, &why)) << why;
        }
  }
  RunResult show(int k, const std::string& what) {
    return c->on(k, {"showres-api", "-s", what}, 30000);
  }
  bool holds(int k, const std::string& domain) {
    RunResult r = show(k, "ZOV.PeerDomain::::Name::OpState");
    return r.status == 0 && r.out.find(domain + "::2") != std::string::npos;
  }

  std::unique_ptr<Cluster> c;
};

TEST_F(DomainAcrossNodes, ANodeThatCannotBePingedStopsTheDefineUnlessForced) {
  trustAll();
  RunResult r =
      c->on(1, {"newres-api", "ZOV.PeerDomain::Name::d3::::NodeNames::{n1,n2,n3,n9}"}, 120000);
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("2632-040 Node n9 cannot be pinged"), std::string::npos)
      << r.out << r.err;
  for (int k = 1; k <= 3; ++k) EXPECT_FALSE(holds(k, "d3")) << "n" << k;

  RunResult f = c->on(
      1, {"newres-api", "ZOV.PeerDomain::Name::d3::::NodeNames::{n1,n2,n3,n9}::Force::1"}, 120000);
  // The domain is made; the answer is its handle with the warning that names n9 (which the
  // command reports as a failed operand).
  std::string said = f.out + f.err;
  EXPECT_NE(said.find("2632-059"), std::string::npos) << said;
  EXPECT_NE(said.find("n9: 2632-040"), std::string::npos) << said;
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(holds(k, "d3")) << "n" << k;
}

}  // namespace
