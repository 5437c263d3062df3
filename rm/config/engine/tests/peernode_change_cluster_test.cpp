// Whole test hosts on real topology and group services: a node of an online domain of three
// renamed from another node (the change reaches every member, whose qord then finds the node by
// its new name and whose trusted host list holds the node's key under it), and the current
// domain of one host removed (its resource's trace points, the manager stand-alone after it).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rm/config/engine/tests/group_domain.h"
#include "testing/cluster.h"
#include "testing/domain_hosts.h"

namespace {

using qk::testing::Cluster;
using qk::testing::GroupDomain;
using qk::testing::RunResult;

// Node k's trusted host list as "identity -> key" (the key's hexadecimal line).
std::map<std::string, std::string> trustedHosts(Cluster& c, int k) {
  std::istringstream in(c.on(k, {"qksthl", "-l"}).out);
  std::map<std::string, std::string> keys;
  std::vector<std::string> identities;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Host Identity:", 0) == 0) {
      std::string id = line.substr(line.find(':') + 1);
      id.erase(0, id.find_first_not_of(' '));
      identities = {id};
    } else if (!identities.empty() && !line.empty() &&
               line.find_first_not_of("0123456789abcdefABCDEFx") == std::string::npos) {
      for (const std::string& id : identities) keys[id] = line;
      identities.clear();
    }
  }
  return keys;
}

class RenamedNode : public GroupDomain {
 protected:
  // The host resources in the domain's scope that node k's qord finds on the node named so.
  RunResult hostsNamed(int k, const std::string& name) {
    return c->on(k,
                 {"showres-api", "-n", "-s",
                  "ZOV.Host::NodeNameList|<{\"" + name + "\"}::Name::NodeNameList"},
                 30000, {"QK_MANAGEMENT_SCOPE=2"});
  }
};

// n3 renamed by a request on n1: every member shows the new name, its qord answers a query that
// names the node by it (and still by the old one), and its trusted host list holds n3's key under
// the new name.
TEST_F(RenamedNode, EveryMemberFindsItByItsNewNameAndTrustsItsKeyUnderIt) {
  online();
  expectEveryNodeListsAllOnline();
  const std::string old = Cluster::hostname(3), renamed = "renamed3";
  const std::vector<std::string> key = qk::testing::host_key(*c, 3);
  ASSERT_EQ(key.size(), 2u);
  // Before the change no member knows the name.
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(trustedHosts(*c, k).count(renamed), 0u) << "n" << k;
    RunResult none = hostsNamed(k, renamed);
    EXPECT_EQ(none.out.find("Name::"), std::string::npos) << "n" << k << ": " << none.out;
  }

  RunResult set =
      c->on(1, {"setres-api", "-s", "ZOV.PeerNode::Name=='" + old + "'::Name::" + renamed}, 60000,
            {"QK_MANAGEMENT_SCOPE=2"});
  ASSERT_EQ(set.status, 0) << set.out << set.err << traces();

  for (int k = 1; k <= 3; ++k) {
    std::string states;
    EXPECT_TRUE(c->until(
        [&] {
          states = c->on(k, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::NodeNames"}, 30000,
                         {"QK_MANAGEMENT_SCOPE=2"})
                       .out;
          return states.find("Name::" + renamed) != std::string::npos;
        },
        15000, 250))
        << "n" << k << ": " << states;
    std::map<std::string, std::string> thl;
    EXPECT_TRUE(c->until(
        [&] {
          thl = trustedHosts(*c, k);
          return thl.count(renamed) && thl[renamed] == key[1];
        },
        15000, 250))
        << "n" << k << ": " << states << c->on(k, {"qksthl", "-l"}).out << traces();
    EXPECT_EQ(thl[old], key[1]) << "n" << k;
    for (const std::string& name : {renamed, old}) {
      RunResult found;
      EXPECT_TRUE(c->until(
          [&] {
            found = hostsNamed(k, name);
            return found.status == 0 && found.out.find("Name::") != std::string::npos;
          },
          15000, 250))
          << "n" << k << " by " << name << ": " << found.out << found.err << qordStatus(k);
      // The one host resource found is n3's.
      EXPECT_EQ(found.out.find("Name::" + Cluster::hostname(1)), std::string::npos) << found.out;
      EXPECT_EQ(found.out.find("Name::" + Cluster::hostname(2)), std::string::npos) << found.out;
    }
  }
  // The domain goes on, with quorum, on every node.
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(domainIs(k, "1", "0")) << "n" << k << domainState(k);
}

}  // namespace

namespace {

// A domain of one host (of two: the harness makes at least two).
class OneHostDomain : public qk::testing::GroupDomain {
 protected:
  int hosts() const override { return 2; }
  int domainHosts() const override { return 1; }
  // The ids of the manager's trace records on n1 ("id=0x000000e7" ...), in order.
  std::string traceIds() {
    RunResult r = c->on(1, {"trcfmt", c->path(1, "/var/qk/IW/log/vk/ZOV.ConfigRM/trace")}, 30000);
    std::istringstream in(r.out);
    std::string ids;
    for (std::string line; std::getline(in, line);)
      if (size_t at = line.find("id=0x000000"); at != std::string::npos)
        ids += line.substr(at, line.find_first_of(" \n", at) - at) + " " +
               (line.find("val=") != std::string::npos ? line.substr(line.find("val=")) : "") +
               "\n";
    return ids;
  }
};

// The domain resource traces its making, its removal and the attribute requests (each id); the
// online domain removed (taken offline on the way) goes, and the manager goes on stand-alone: it
// lists no domain, and a new domain defined and started there comes online.
TEST_F(OneHostDomain, TheCurrentDomainRemovedLeavesTheManagerStandAlone) {
  std::string ids = traceIds();
  EXPECT_NE(ids.find("id=0x000000e4"), std::string::npos) << ids;
  EXPECT_NE(ids.find("id=0x000000e5"), std::string::npos) << ids;
  online();
  RunResult got = local(1, {"showres-api", "-n", "-s", "ZOV.PeerDomain::Name=='d3'::TSPort"});
  ASSERT_NE(got.out.find("TSPort::12347"), std::string::npos) << got.out << got.err;
  ids = traceIds();
  // TSPort is attribute 5.
  EXPECT_NE(ids.find("id=0x000000f5 val=0x00000005"), std::string::npos) << ids;

  RunResult removed =
      c->on(1, {"delres-api", "-s", "ZOV.PeerDomain::Name=='d3'::Force::1"}, 120000);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err << traces();
  EXPECT_TRUE(c->until(
      [&] {
        std::string t = traceIds();
        size_t e7 = t.find("id=0x000000e7");
        return e7 != std::string::npos && t.find("id=0x000000e8", e7) != std::string::npos;
      },
      30000, 250))
      << traceIds();
  RunResult listed;
  EXPECT_TRUE(c->until(
      [&] {
        listed = local(1, {"showres-api", "-s", "ZOV.PeerDomain::"});
        return listed.status >= 0 && !listed.timed_out && listed.out.empty();
      },
      30000, 250))
      << listed.out << listed.err;
  EXPECT_EQ(managerStatus(1).find("Online in"), std::string::npos) << managerStatus(1);

  RunResult again = c->on(
      1, {"newres-api", "ZOV.PeerDomain::Name::d4::::NodeNames::{" + Cluster::hostname(1) + "}"},
      120000);
  ASSERT_EQ(again.status, 0) << again.out << again.err << traces();
  RunResult on = c->on(1, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d4'"}, 120000);
  ASSERT_EQ(on.status, 0) << on.out << on.err << traces();
  EXPECT_TRUE(c->until(
      [&] {
        return c->on(1, {"showres-api", "-n", "-s", "ZOV.PeerDomain::Name=='d4'::OpState"})
                   .out.find("OpState::1") != std::string::npos;
      },
      60000, 500))
      << managerStatus(1) << traces();
}

}  // namespace
