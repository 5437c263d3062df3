// Domains across whole test hosts: each host runs its process controller, its authentication
// daemon with its own host keys, qord and the managers qord starts; the domain is defined on
// n1 with the client commands and reaches n2 and n3 through n1's sessions to their qord.
#include <gtest/gtest.h>

#include <string>

#include "testing/domain_hosts_fixture.h"

namespace {

using qk::testing::DomainAcrossNodes;
using qk::testing::RunResult;

TEST_F(DomainAcrossNodes, DefinedOnEveryNodeThenRemoved) {
  // n1 and each other node trust each other; n2 and n3 do not know each other yet.
  std::string why;
  for (int k : {2, 3}) {
    ASSERT_TRUE(qk::testing::trust_host(*c, 1, k, &why)) << why;
    ASSERT_TRUE(qk::testing::trust_host(*c, k, 1, &why)) << why;
  }
  auto trusts = [&](int a, int b) {
    return c->on(a, {"qksthl", "-l"}).out.find("Host Identity:                n" +
                                                std::to_string(b)) != std::string::npos;
  };
  ASSERT_FALSE(trusts(2, 3));
  RunResult r = c->on(1, {"newres-api", "ZOV.PeerDomain::Name::d3::::NodeNames::{n1,n2,n3}"}, 120000);
  ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(1);
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(holds(k, "d3")) << "n" << k << ": " << show(k, "ZOV.PeerDomain::").out;
    EXPECT_NE(get(k, "/var/qk/cfg/clusters").find(" d3"), std::string::npos)
        << get(k, "/var/qk/cfg/clusters");
    std::string info = get(k, "/var/qk/cfg/qksec.nodeinfo");
    for (const char* n : {"n1", "n2", "n3"})
      EXPECT_NE(info.find(std::string(" ") + n + " "), std::string::npos) << "n" << k << ":\n"
                                                                            << info;
    EXPECT_NE(info.find("NAME: LOCALHOST  n" + std::to_string(k)), std::string::npos) << info;
  }
  // The configuration carries every node's key: each node now trusts the others.
  EXPECT_TRUE(trusts(2, 3));
  EXPECT_TRUE(trusts(3, 2));

  // A forced removal of the offline domain takes it off the node it is asked on, and only that.
  RunResult d = c->on(1, {"delres-api", "-o", "ZOV.PeerDomain::d3::::Force::1"}, 120000);
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_FALSE(holds(1, "d3"));
  EXPECT_EQ(get(1, "/var/qk/cfg/clusters").find(" d3"), std::string::npos);
  for (int k : {2, 3}) {
    EXPECT_TRUE(holds(k, "d3")) << "n" << k;
    EXPECT_NE(get(k, "/var/qk/cfg/clusters").find(" d3"), std::string::npos) << "n" << k;
  }
  for (int k : {2, 3}) {
    RunResult here = c->on(k, {"delres-api", "-o", "ZOV.PeerDomain::d3::::Force::1"}, 120000);
    EXPECT_EQ(here.status, 0) << here.out << here.err;
  }
  for (int k = 1; k <= 3; ++k) {
    EXPECT_FALSE(holds(k, "d3")) << "n" << k;
    EXPECT_EQ(get(k, "/var/qk/cfg/clusters").find(" d3"), std::string::npos) << "n" << k;
  }
}

TEST_F(DomainAcrossNodes, ANodeThatRefusesTheHarvestLeavesTheDomainNowhere) {
  trustAll();
  // n3 holds a domain of that name already: its Harvest refuses, and nothing is made.
  RunResult own = c->on(3, {"newres-api", "ZOV.PeerDomain::Name::d3::::NodeNames::{n3}"}, 60000);
  ASSERT_EQ(own.status, 0) << own.out << own.err;
  RunResult r = c->on(1, {"newres-api", "ZOV.PeerDomain::Name::d3::::NodeNames::{n1,n2,n3}"}, 120000);
  EXPECT_NE(r.status, 0);
  std::string said = r.out + r.err;
  EXPECT_NE(said.find("2632-044"), std::string::npos) << said;
  EXPECT_NE(said.find("n3: 2632-006"), std::string::npos) << said;
  for (int k = 1; k <= 2; ++k) {
    EXPECT_FALSE(holds(k, "d3")) << "n" << k;
    EXPECT_EQ(get(k, "/var/qk/cfg/clusters").find(" d3"), std::string::npos) << "n" << k;
  }
  EXPECT_TRUE(holds(3, "d3")) << "n3 keeps its own domain";

  // One node named twice (by name and by address): the later one leaves as a duplicate.
  RunResult dup = c->on(
      1, {"newres-api", "ZOV.PeerDomain::Name::dd::::NodeNames::{n1,n2,198.18.1.2}"}, 120000);
  EXPECT_NE(dup.status, 0);
  std::string text = dup.out + dup.err;
  EXPECT_NE(text.find("198.18.1.2: 2632-067 This node is a duplicate of node n2"),
            std::string::npos)
      << text;
  for (int k = 1; k <= 3; ++k) EXPECT_FALSE(holds(k, "dd")) << "n" << k;
}

}  // namespace
