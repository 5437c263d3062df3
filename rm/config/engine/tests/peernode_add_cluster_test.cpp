// Nodes of an online domain on whole test hosts: a fourth host added to the domain of three
// enters the node list of the running engines, joins their ring and comes online, and leaves
// both again when it is stopped and removed; a node whose engine stops is shown offline by the
// others.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "rm/config/engine/tests/group_domain.h"
#include "testing/cluster.h"

namespace {

using qk::testing::Cluster;
using qk::testing::GroupDomain;
using qk::testing::RunResult;

// The domain's nodes as each node lists them in the domain's scope.
class DomainNodes : public GroupDomain {
 protected:
  // A command in the domain's scope on node k.
  RunResult inDomain(int k, const std::vector<std::string>& argv, int ms = 60000) {
    return c->on(k, argv, ms, {"QK_MANAGEMENT_SCOPE=2"});
  }
  // The nodes node k lists in the domain, one "Name::<n>::OpState::<s>" line each.
  std::string domainNodes(int k) {
    return inDomain(k, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::OpState"}, 30000).out;
  }
  // Node k's view in the domain's scope of the interface with that address ("" when it has
  // none), one "Name::<n>::OpState::<s>" line.
  std::string interfaceAt(int k, const std::string& address) {
    return inDomain(k,
                    {"showres-api", "-n", "-s",
                     "ZOV.NetworkInterface::IPAddress=='" + address + "'::Name::OpState"},
                    30000)
        .out;
  }
  bool lists(int k, int node, const std::string& opState = "") {
    std::string want = "Name::" + Cluster::hostname(node) + "::";
    if (!opState.empty()) want += "OpState::" + opState;
    return domainNodes(k).find(want) != std::string::npos;
  }
};

// The nodes of the node list node k's engine runs with.
int engineNodes(Cluster& c, int k) {
  std::istringstream in(c.on(k, {"corosync-cmapctl", "-b", "nodelist.node"}, 5000).out);
  int nodes = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(".nodeid (u32) = ") != std::string::npos) ++nodes;
  return nodes;
}

class NodeAddition : public DomainNodes {
 protected:
  int hosts() const override { return 4; }
  int domainHosts() const override { return 3; }
  std::vector<std::vector<pid_t>> engines(int upTo) {
    std::vector<std::vector<pid_t>> v;
    for (int k = 1; k <= upTo; ++k) v.push_back(c->pids(k, "corosync"));
    return v;
  }
};

TEST_F(NodeAddition, AddedNodeJoinsTheRunningRingAndLeavesItWhenRemoved) {
  online();
  const auto before = engines(3);
  for (const auto& e : before) ASSERT_EQ(e.size(), 1u);
  ASSERT_TRUE(c->until([&] { return ringJoined(1) == 3; }, 10000, 250))
      << c->on(1, {"corosync-cmapctl", "-b", "runtime.members"}).out;
  const std::string n4 = Cluster::hostname(4);

  // Refused, changing nothing: a host that is a node already (another one, or the node asked),
  // and the removal of a node that is online.
  RunResult again = c->on(2, {"newres-api", "ZOV.PeerNode::Name::" + Cluster::address(3)}, 120000);
  EXPECT_NE(again.status, 0) << again.out;
  EXPECT_NE((again.out + again.err).find("2632-077"), std::string::npos) << again.out << again.err;
  // n3 itself refuses to be harvested for a domain it holds; the answer names it.
  EXPECT_NE((again.out + again.err).find(Cluster::address(3) + ": 2632-"), std::string::npos)
      << again.out << again.err;
  RunResult self = c->on(2, {"newres-api", "ZOV.PeerNode::Name::" + Cluster::address(2)}, 60000);
  EXPECT_NE(self.status, 0) << self.out;
  EXPECT_NE((self.out + self.err).find("2632-067"), std::string::npos) << self.out << self.err;
  RunResult busy =
      inDomain(2, {"delres-api", "-s", "ZOV.PeerNode::Name=='" + Cluster::hostname(3) + "'"});
  EXPECT_NE(busy.status, 0) << busy.out;
  EXPECT_NE((busy.out + busy.err).find("2632-026"), std::string::npos) << busy.out << busy.err;
  for (int k = 1; k <= 3; ++k) {
    std::string listed = domainNodes(k);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 3) << "n" << k << ":\n" << listed;
  }

  // Added on n2 with force, together with a host that cannot be reached: n4 is added, and the
  // answer warns with 2632-074 naming the host that was left out. Every member lists n4
  // offline, and n4 holds the domain.
  const std::string lost = "nosuchhost.invalid";
  RunResult add = c->on(2,
                        {"newres-api", "ZOV.PeerNode::Name::" + n4 + "::::NodeNames::{" + lost +
                                           "}::NodeNumbers::{0}::Force::1"},
                        120000);
  std::printf("newres-api of n4 and %s with force: status %d\n%s%s", lost.c_str(), add.status,
              add.out.c_str(), add.err.c_str());
  EXPECT_NE((add.out + add.err).find("2632-074"), std::string::npos) << add.out << add.err;
  EXPECT_NE((add.out + add.err).find(lost), std::string::npos) << add.out << add.err;
  ASSERT_TRUE(c->until([&] { return lists(1, 4); }, 5000, 250)) << add.out << add.err << traces();
  EXPECT_EQ(resourceHandle(4), handle_);
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(c->until([&] { return lists(k, 4, "2"); }, 5000, 250)) << "n" << k << ":\n"
                                                                       << domainNodes(k);
  EXPECT_GT(nodeNumber(4), 3) << qk::testing::read_file(c->path(4, cfg("nodedef.cfg")));
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(c->until([&] { return engineNodes(*c, k) == 4; }, 10000, 250))
        << "n" << k << ": " << c->on(k, {"corosync-cmapctl", "-b", "nodelist.node"}).out;
  EXPECT_NE(qk::testing::read_file(c->path(4, cfg("machine.lst"))), "");
  // n4's interfaces are resources of the interface class on every member at once (their class
  // runs on: it follows the committed rows), offline while n4 is not in the domain's ring.
  const std::string n4Address = Cluster::address(4);
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(
        c->until([&] { return interfaceAt(k, n4Address).find("OpState::2") != std::string::npos; },
                 5000, 250))
        << "n" << k << ":\n"
        << interfaceAt(k, n4Address) << traces();

  // Started from n2: n4 comes online within 15 s of its ring engine's start in a ring of four,
  // and the engines of n1..n3 took the longer node list without a restart. How long n4's
  // daemons take to start before its topology services run the engine is the machine's (a
  // loaded one takes seconds), not the domain's.
  RunResult on = inDomain(2, {"onres-api", "-s", "ZOV.PeerNode::Name=='" + n4 + "'"});
  ASSERT_EQ(on.status, 0) << on.out << on.err << traces();
  n_ = 4;
  ASSERT_TRUE(c->until([&] { return !c->pids(4, "corosync").empty(); }, 120000, 20))
      << "no ring engine started on n4\n" << traces();
  bool up = c->until(
      [&] {
        for (int k = 1; k <= 4; ++k)
          if (!allOnline(k, kProbeMs) || !lists(k, 4, "1")) return false;
        return ringJoined(1) == 4;
      },
      15000, 250);
  EXPECT_TRUE(up) << allStates() << c->on(1, {"corosync-cmapctl", "-b", "runtime.members"}).out;
  EXPECT_EQ(engines(3), before) << "an engine of n1..n3 was restarted";
  // n4's interface is in the adapter membership now: online on n1.
  EXPECT_TRUE(
      c->until([&] { return interfaceAt(1, n4Address).find("OpState::1") != std::string::npos; },
               c->detect_ms() + 5000, 250))
      << interfaceAt(1, n4Address);

  // A change of the node class and of a node made on the leader is committed on every node,
  // the added one too.
  RunResult cls = inDomain(1, {"setres-api", "-c", "ZOV.PeerNode::OpQuorumOverride::1"});
  EXPECT_EQ(cls.status, 0) << cls.out << cls.err << traces();
  RunResult node =
      inDomain(1, {"setres-api", "-s", "ZOV.PeerNode::Name=='" + n4 + "'::CritRsrcProtMethod::3"});
  EXPECT_EQ(node.status, 0) << node.out << node.err;
  for (int k : {2, 4}) {
    EXPECT_NE(local(k, {"showres-api", "-n", "-c", "ZOV.PeerNode::OpQuorumOverride"})
                  .out.find("OpQuorumOverride::1"),
              std::string::npos)
        << "n" << k;
    EXPECT_NE(inDomain(k, {"showres-api", "-n", "-s",
                           "ZOV.PeerNode::Name=='" + n4 + "'::CritRsrcProtMethod"})
                  .out.find("CritRsrcProtMethod::3"),
              std::string::npos)
        << "n" << k;
  }

  // Stopped and removed from n2: n4 leaves the ring and the domain, the others forget it.
  RunResult off = inDomain(2, {"offres-api", "-s", "ZOV.PeerNode::Name=='" + n4 + "'"});
  ASSERT_EQ(off.status, 0) << off.out << off.err << traces();
  EXPECT_TRUE(c->until(
      [&] {
        for (int k = 1; k <= 3; ++k)
          if (!lists(k, 4, "2")) return false;
        return domainIs(4, "2");
      },
      15000, 250))
      << allStates();
  // With n3 stopped too, the group holds exactly half of the four defined nodes: a removal goes
  // ahead only when a removed node confirms it gave the domain up. With n4's qord stopped
  // nothing confirms (2632-072, n4 stays); with it back, n4 is removed.
  const std::string n3 = Cluster::hostname(3);
  RunResult off3 = inDomain(2, {"offres-api", "-s", "ZOV.PeerNode::Name=='" + n3 + "'"});
  ASSERT_EQ(off3.status, 0) << off3.out << off3.err;
  ASSERT_TRUE(c->until([&] { return managerStatus(1).find("Providers: 2") != std::string::npos; },
                       15000, 250))
      << managerStatus(1);
  auto qordActive = [&](int k, bool want) {
    return c->until(
        [&] {
          std::string st = c->on(k, {"kebstatus", "-s", "qkqor"}).out;
          bool active =
              st.find("active") != std::string::npos && st.find("inoperative") == std::string::npos;
          return active == want;
        },
        20000, 100);
  };
  ASSERT_EQ(c->on(4, {"kebhalt", "-s", "qkqor"}).status, 0);
  ASSERT_TRUE(qordActive(4, false)) << qordStatus(4);
  RunResult half = inDomain(2, {"delres-api", "-s", "ZOV.PeerNode::Name=='" + n4 + "'"}, 120000);
  EXPECT_NE(half.status, 0) << half.out << half.err;
  EXPECT_NE((half.out + half.err).find("2632-072"), std::string::npos) << half.out << half.err;
  EXPECT_TRUE(lists(1, 4)) << domainNodes(1);
  ASSERT_EQ(c->on(4, {"kebstart", "-s", "qkqor"}).status, 0);
  ASSERT_TRUE(qordActive(4, true)) << qordStatus(4);
  RunResult del = inDomain(2, {"delres-api", "-s", "ZOV.PeerNode::Name=='" + n4 + "'"}, 120000);
  ASSERT_EQ(del.status, 0) << del.out << del.err << traces();
  n_ = 3;
  // n1 and n2 forget n4 (n3 stays offline): their ring and node lists are back to n1..n3 and
  // their engines ran on.
  for (int k = 1; k <= 2; ++k)
    EXPECT_TRUE(c->until([&] { return !lists(k, 4) && lists(k, 3, "2"); }, 5000, 250))
        << "n" << k << ":\n"
        << domainNodes(k);
  EXPECT_TRUE(resourceHandle(4).empty()) << resourceHandle(4);
  for (int k = 1; k <= 2; ++k)
    EXPECT_TRUE(c->until(
        [&] { return interfaceAt(k, n4Address).find("Name::") == std::string::npos; }, 5000, 250))
        << "n" << k << ":\n"
        << interfaceAt(k, n4Address);
  EXPECT_TRUE(c->until([&] { return ringJoined(1) == 2; }, 15000, 250))
      << c->on(1, {"corosync-cmapctl", "-b", "runtime.members"}).out;
  for (int k = 1; k <= 2; ++k)
    EXPECT_TRUE(c->until([&] { return engineNodes(*c, k) == 3; }, 10000, 250))
        << "n" << k << ": " << c->on(k, {"corosync-cmapctl", "-b", "nodelist.node"}).out;
  EXPECT_EQ(engines(2), std::vector<std::vector<pid_t>>(before.begin(), before.begin() + 2))
      << "an engine of n1 or n2 was restarted";
  for (int k = 1; k <= 2; ++k)
    EXPECT_TRUE(lists(k, 1, "1") && lists(k, 2, "1")) << allStates();
}

// A node whose engine stops leaves the host membership: the others show it offline. The engine
// is held stopped (a killed one is started again at once by its daemon, and the node then only
// misses from the group: pending offline).
TEST_F(DomainNodes, ANodeWhoseEngineStopsIsOfflineOnTheOthers) {
  online();
  for (int k = 1; k <= 3; ++k) ASSERT_TRUE(lists(k, 3, "1")) << domainNodes(k);
  ASSERT_GT(c->kill(3, "corosync", SIGSTOP), 0);
  for (int k = 1; k <= 2; ++k)
    EXPECT_TRUE(c->until([&] { return lists(k, 3, "2"); }, 15000, 250))
        << "n" << k << ":\n"
        << domainNodes(k) << traces();
  for (int k = 1; k <= 2; ++k) EXPECT_TRUE(lists(k, k, "1")) << domainNodes(k);
  c->kill(3, "corosync", SIGCONT);
}

}  // namespace
