// A domain across whole test hosts (as in peerdomain_cluster_test) that names a fourth host
// nothing answers for: the define stops with that host's error, or goes on without it when
// forced.
#include <gtest/gtest.h>

#include <string>

#include "testing/domain_hosts_fixture.h"

namespace {

using qk::testing::DomainAcrossNodes;
using qk::testing::RunResult;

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
