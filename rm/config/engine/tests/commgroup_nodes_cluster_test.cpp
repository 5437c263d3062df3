// The communication groups of a domain of whole test hosts as its nodes change: a defined domain
// keeps one group per network also where a host has another subnet of the wire, a node added
// with an interface that fits no group brings a group of its own, a removal that would cut the
// domain's networks in parts is refused, and a group a removal leaves empty goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rm/config/engine/tests/group_domain.h"

namespace {

using qk::testing::Cluster;
using qk::testing::ClusterOptions;
using qk::testing::RunResult;

class DomainGroups : public qk::testing::GroupDomain {
 protected:
  RunResult domain(int k, const std::vector<std::string>& argv, int ms = 30000) {
    return c->on(k, argv, ms, {"QK_MANAGEMENT_SCOPE=2"});
  }
  std::string allInterfaces(int k) {
    return domain(k, {"showres-api", "-n", "-s",
                      "ZOV.NetworkInterface::::Name::IPAddress::CommGroup::HeartbeatActive"})
        .out;
  }
  // The group of the interface with that address as node k lists it ("" when none).
  std::string groupOf(int k, const std::string& address) {
    std::string line = domain(k, {"showres-api", "-n", "-s",
                                  "ZOV.NetworkInterface::IPAddress=='" + address + "'::CommGroup"})
                           .out;
    size_t at = line.find("CommGroup::");
    if (at == std::string::npos) return "";
    at += 11;
    return line.substr(at, line.find_first_of(":\n", at) - at);
  }
  bool listsNode(int k, int node) {
    return domain(k, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name"})
               .out.find("Name::" + Cluster::hostname(node)) != std::string::npos;
  }
  void run(int k, const std::vector<std::string>& argv) {
    RunResult r = c->on(k, argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
};

// n3's interface on the second wire has a wider subnet than the others' when the domain is
// defined: its group would be one more than the wires, but the pings between the nodes show it
// is the second wire's network, and the defined domain has one group per wire.
class DefinedOnTwoWires : public DomainGroups {
 protected:
  ClusterOptions clusterOptions() const override {
    ClusterOptions o = qk::testing::group_domain_options();
    o.links = 2;
    return o;
  }
  void beforeDefine() override {
    // Host k's veth on link l is "e<l>"; the wider address first, so that the address is never
    // gone from the link.
    const std::string address = Cluster::address(3, 1), device = "e1";
    run(3, {"ip", "addr", "add", address + "/22", "dev", device});
    if (HasFatalFailure()) return;
    run(3, {"ip", "addr", "del", address + "/24", "dev", device});
  }
};

TEST_F(DefinedOnTwoWires, AHostOnAnotherSubnetOfAWireIsInTheWiresGroup) {
  online();
  if (HasFatalFailure()) return;
  const std::string wider = Cluster::address(3, 1);
  const std::string wire = groupOf(1, Cluster::address(1, 1));
  ASSERT_FALSE(wire.empty()) << allInterfaces(1);
  for (int k = 1; k <= 3; ++k) {
    SCOPED_TRACE("n" + std::to_string(k));
    EXPECT_EQ(groupNames(k), "CG1 CG2") << allInterfaces(k) << traces();
    EXPECT_EQ(groupOf(k, wider), wire) << allInterfaces(k);
    EXPECT_EQ(groupOf(k, Cluster::address(2, 1)), wire) << allInterfaces(k);
    EXPECT_NE(groupOf(k, Cluster::address(3, 0)), wire) << allInterfaces(k);
    // The machine list heartbeats the two wires, n3's wider address on the second.
    std::string list = qk::testing::read_file(c->path(k, cfg("machine.lst")));
    EXPECT_EQ(list.find("NAME CG3"), std::string::npos) << list;
    EXPECT_NE(list.find(wider), std::string::npos) << list;
  }
  EXPECT_TRUE(everyNodeOnline()) << allStates();
}

// Two hosts join a domain of three with a network of their own beside the domain's two wires.
class NodesWithANetworkOfTheirOwn : public DomainGroups {
 protected:
  // Two wires: while a change moves one node's address on one of them, the other carries the
  // ring.
  ClusterOptions clusterOptions() const override {
    ClusterOptions o = qk::testing::group_domain_options();
    o.links = 2;
    return o;
  }
  int hosts() const override { return 5; }
  int domainHosts() const override { return 3; }
  // The address of host k on the hosts' own network.
  static std::string own(int k) { return "198.19.9." + std::to_string(k); }
  // An interface on that network (one end of a pair made inside host k's own namespace).
  void addOwnNetwork(int k) {
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"},
          std::vector<std::string>{"ip", "addr", "add", own(k) + "/24", "dev", "d0"},
          std::vector<std::string>{"ip", "link", "set", "d1", "up"},
          std::vector<std::string>{"ip", "link", "set", "d0", "up"}}) {
      run(k, cmd);
      if (HasFatalFailure()) return;
    }
  }
  void addNode(int k) {
    RunResult add = c->on(2, {"newres-api", "ZOV.PeerNode::Name::" + Cluster::hostname(k)}, 120000);
    ASSERT_EQ(add.status, 0) << add.out << add.err << traces();
  }
  RunResult removeNode(int k) {
    return domain(2, {"delres-api", "-s", "ZOV.PeerNode::Name=='" + Cluster::hostname(k) + "'"},
                  120000);
  }
  // Every member lists these groups, and the nodes they are asked for.
  void expectGroups(const std::string& names, const std::vector<int>& nodes) {
    for (int k = 1; k <= 3; ++k) {
      SCOPED_TRACE("n" + std::to_string(k));
      EXPECT_TRUE(c->until([&] { return groupNames(k) == names; }, 5000, 250))
          << groupNames(k) << "\n"
          << allInterfaces(k) << traces();
      for (int n : nodes) EXPECT_TRUE(listsNode(k, n)) << "n" << n;
    }
  }
};

TEST_F(NodesWithANetworkOfTheirOwn, AddedNodesBringTheirGroupAndItGoesWithTheLastOfThem) {
  online();
  if (HasFatalFailure()) return;
  ASSERT_EQ(groupNames(1), "CG1 CG2") << allInterfaces(1);
  for (int k : {4, 5}) {
    addOwnNetwork(k);
    if (HasFatalFailure()) return;
  }

  // n4's interface on the hosts' network fits none of the domain's groups: it gets a new one,
  // which every member lists and heartbeats.
  addNode(4);
  if (HasFatalFailure()) return;
  expectGroups("CG1 CG2 CG3", {4});
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(groupOf(k, own(4)), "CG3") << allInterfaces(k);
    EXPECT_EQ(groupOf(k, Cluster::address(4)), groupOf(k, Cluster::address(1))) << allInterfaces(k);
    std::string list = qk::testing::read_file(c->path(k, cfg("machine.lst")));
    EXPECT_NE(list.find("NAME CG3"), std::string::npos) << "n" << k << ":\n" << list;
    EXPECT_NE(list.find(own(4)), std::string::npos) << "n" << k << ":\n" << list;
  }
  // n5's fits the group n4's brought.
  addNode(5);
  if (HasFatalFailure()) return;
  expectGroups("CG1 CG2 CG3", {4, 5});
  EXPECT_EQ(groupOf(1, own(5)), "CG3") << allInterfaces(1);

  // With n5's interfaces on the domain's wires taken out of heartbeating, n4 is all that joins
  // n5 to the others: its removal is refused (2632-057) and changes nothing, on n4 either.
  for (int link : {0, 1}) {
    RunResult idle = domain(1, {"setres-api", "-s",
                                "ZOV.NetworkInterface::IPAddress=='" + Cluster::address(5, link) +
                                    "'::HeartbeatActive::0"});
    ASSERT_EQ(idle.status, 0) << idle.out << idle.err << traces();
    // The wire's engine link takes n5's address away while the other wire carries the ring.
    ASSERT_TRUE(c->until([&] { return everyNodeOnline(); }, 2 * c->detect_ms() + 10000, 250))
        << allStates();
  }
  RunResult cut = removeNode(4);
  EXPECT_NE(cut.status, 0) << cut.out << cut.err;
  EXPECT_NE((cut.out + cut.err).find("2632-057"), std::string::npos) << cut.out << cut.err;
  expectGroups("CG1 CG2 CG3", {4, 5});
  EXPECT_NE(local(4, {"showres-api", "-n", "-s", "ZOV.PeerDomain::::Name"}).out.find("Name::d3"),
            std::string::npos);

  // n5 goes (n4 still heartbeats in the group), then n4: the group, left with no interface,
  // goes from every member and from their machine lists.
  RunResult five = removeNode(5);
  ASSERT_EQ(five.status, 0) << five.out << five.err << traces();
  expectGroups("CG1 CG2 CG3", {4});
  RunResult four = removeNode(4);
  ASSERT_EQ(four.status, 0) << four.out << four.err << traces();
  expectGroups("CG1 CG2", {});
  for (int k = 1; k <= 3; ++k) {
    EXPECT_FALSE(listsNode(k, 4)) << "n" << k;
    EXPECT_EQ(groupOf(k, own(4)), "") << allInterfaces(k);
    EXPECT_TRUE(c->until(
        [&] {
          return qk::testing::read_file(c->path(k, cfg("machine.lst"))).find("NAME CG3") ==
                 std::string::npos;
        },
        5000, 250))
        << "n" << k << ":\n"
        << qk::testing::read_file(c->path(k, cfg("machine.lst")));
  }
  EXPECT_TRUE(everyNodeOnline()) << allStates();
}

}  // namespace
