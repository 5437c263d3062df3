// The interfaces of a domain of three whole hosts on two networks: a node's harvest sends its
// new interface to the domain, and an interface that goes down is seen offline on the other
// nodes through the adapter membership of group services.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rm/config/engine/tests/group_domain.h"

namespace {

using qk::testing::Cluster;
using qk::testing::ClusterOptions;
using qk::testing::RunResult;

class NetIfDomain : public qk::testing::GroupDomain {
 protected:
  ClusterOptions clusterOptions() const override {
    ClusterOptions o = qk::testing::group_domain_options();
    o.links = 2;
    return o;
  }

  // "Name::e1::IPAddress::198.18.2.3::OpState::1"-style lines of the interfaces with that
  // address, as node k lists them in the domain's scope (a node's own scope holds only its own
  // interfaces).
  std::string interfaceAt(int k, const std::string& address,
                          const std::string& attrs = "Name::IPAddress::NodeIDs::OpState") {
    return domain(k, {"showres-api", "-n", "-s",
                      "ZOV.NetworkInterface::IPAddress=='" + address + "'::" + attrs})
        .out;
  }
  std::string allInterfaces(int k) {
    return domain(k, {"showres-api", "-n", "-s",
                      "ZOV.NetworkInterface::::Name::IPAddress::CommGroup::OpState"})
        .out;
  }
  RunResult domain(int k, const std::vector<std::string>& argv) {
    return c->on(k, argv, 30000, {"QK_MANAGEMENT_SCOPE=2"});
  }
  // The value of `attr` of the interface with that address as node k lists it ("" when none).
  std::string interfaceValue(int k, const std::string& address, const std::string& attr) {
    std::string line = interfaceAt(k, address, attr);
    size_t at = line.find(attr + "::");
    if (at == std::string::npos) return "";
    at += attr.size() + 2;
    return line.substr(at, line.find_first_of(":\n", at) - at);
  }
  // The link (of the first `links`) whose interface on n1 is in `group`; -1 when none is.
  int linkOf(const std::string& group, int links) {
    for (int l = 0; l < links; ++l)
      if (interfaceValue(1, Cluster::address(1, l), "CommGroup") == group) return l;
    return -1;
  }
  // Defines the group Net1 and moves every host's interface on `link` into it one by one, from
  // n1 in the domain's scope: each move is answered, and the domain stays online with its
  // majority throughout.
  void moveLinkToNet1(int link) {
    RunResult made = domain(1, {"newres-api", "ZOV.CommunicationGroup::Name::Net1"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    for (int k = 1; k <= 3; ++k) {
      RunResult set = domain(1, {"setres-api", "-s",
                                 "ZOV.NetworkInterface::IPAddress=='" + Cluster::address(k, link) +
                                     "'::CommGroup::Net1"});
      ASSERT_EQ(set.status, 0) << "n" << k << ": " << set.out << set.err << traces();
      EXPECT_TRUE(everyNodeOnline()) << allStates();
    }
  }
  // Node k's harvest now (a refresh of the class runs it as the scheduled one would).
  void harvest(int k) {
    RunResult r = local(k, {"reloadres-api", "-c", "ZOV.NetworkInterface"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << c->logs();
  }
  void run(int k, const std::vector<std::string>& argv) {
    RunResult r = c->on(k, argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // How long the domain may take to show a change that alters its number of networks. At worst
  // (every link both machine lists have moved addresses) topology services start their
  // engine again on every node (the old one is given up to 10 s to stop),
  // the ring forms again (a detection time), group services end with the old engine and the
  // configuration managers and qord with them; the process controller starts them again and
  // the managers bring the domain online again (another detection time for their group). Each
  // look meanwhile may wait a session's time-out (30 s) for a daemon on its way out, and a
  // harvest asked while the group forms is skipped, so two looks' worth are allowed on top.
  int networksChangedMs() const { return 10000 + 3 * c->detect_ms() + 2 * 30000; }
  // Polls `done` until networksChangedMs() passed, running n3's harvest again between looks: a
  // harvest is skipped while the domain's group is forming; the next one takes the change.
  bool settled(const std::function<bool()>& done) {
    return c->until(
        [&] {
          if (done()) return true;
          local(3, {"reloadres-api", "-c", "ZOV.NetworkInterface"});
          return done();
        },
        networksChangedMs(), 500);
  }
};

TEST_F(NetIfDomain, ANewAddressOnN3ReachesN1WithN3sHarvest) {
  online();
  if (HasFatalFailure()) return;
  const std::string address = "198.19.3.3";
  // Nothing of it is known before n3 has it.
  EXPECT_EQ(interfaceAt(1, address).find("Name::"), std::string::npos) << allInterfaces(1);

  // A new interface of n3 (one end of a pair made inside n3's own network namespace) gets an
  // address.
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"},
        std::vector<std::string>{"ip", "addr", "add", address + "/24", "dev", "d0"},
        std::vector<std::string>{"ip", "link", "set", "d1", "up"},
        std::vector<std::string>{"ip", "link", "set", "d0", "up"}}) {
    RunResult r = c->on(3, cmd);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // n3's harvest now (a refresh of the class runs it as the scheduled one would) sends the new
  // interface to the domain as UpdateIPConfig.
  RunResult harvest = local(3, {"reloadres-api", "-c", "ZOV.NetworkInterface"});
  ASSERT_EQ(harvest.status, 0) << harvest.out << harvest.err;

  // n1 lists the interface of n3 with its address.
  EXPECT_TRUE(c->until(
      [&] {
        std::string s = interfaceAt(1, address);
        return s.find("Name::d0") != std::string::npos &&
               s.find("IPAddress::" + address) != std::string::npos;
      },
      15000, 250))
      << allInterfaces(1) << traces();
  // The change is in every node's own configuration: each node's machine list of topology
  // services, made again from it, names the new address.
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(c->until(
        [&] {
          return qk::testing::read_file(c->path(k, cfg("machine.lst"))).find(address) !=
                 std::string::npos;
        },
        15000, 250))
        << "n" << k << ":\n"
        << qk::testing::read_file(c->path(k, cfg("machine.lst")));

  // n1 trusts n3's key under the new address too.
  EXPECT_TRUE(c->until(
      [&] {
        return c->on(1, {"qksthl", "-l"}).out.find(address) != std::string::npos;
      },
      5000, 250))
      << c->on(1, {"qksthl", "-l"}).out;

  // The interface has a group of its own (no other node is on its subnet) that n1 lists.
  std::string group = interfaceAt(1, address, "CommGroup");
  size_t at = group.find("CommGroup::");
  ASSERT_NE(at, std::string::npos) << group;
  std::string name = group.substr(at + 11, group.find_first_of(":\n", at + 11) - at - 11);
  EXPECT_FALSE(name.empty()) << group;
  RunResult groups =
      domain(1, {"showres-api", "-n", "-s", "ZOV.CommunicationGroup::Name=='" + name + "'::Name"});
  EXPECT_NE(groups.out.find("Name::" + name), std::string::npos) << groups.out << groups.err;

  // A second harvest with nothing changed sends nothing new: still one interface of that
  // address. The harvest is asked until n3's qord takes it (within a session's time-out), as a
  // daemon that is started again would answer only then.
  RunResult again;
  EXPECT_TRUE(c->until(
      [&] {
        again = local(3, {"reloadres-api", "-c", "ZOV.NetworkInterface"});
        return again.status == 0 || again.err.find("2612-022") == std::string::npos;
      },
      30000, 500));
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  std::string once = interfaceAt(1, address, "Name");
  EXPECT_EQ(once.find("Name::d0"), once.rfind("Name::d0")) << once;
}

TEST_F(NetIfDomain, AnInterfaceTakenDownOnN3IsOfflineOnN1WithinTheDetectionTime) {
  online();
  if (HasFatalFailure()) return;
  // The group of n3's second link, and the tuning it gets here: the topology services declare
  // an adapter whose link stayed silent Period x Sensitivity x 250 ms down.
  const std::string address = Cluster::address(3, 1);
  std::string line = interfaceAt(1, address, "CommGroup");
  size_t at = line.find("CommGroup::");
  ASSERT_NE(at, std::string::npos) << allInterfaces(1);
  std::string group = line.substr(at + 11, line.find_first_of(":\n", at + 11) - at - 11);
  const int period = 1, sensitivity = 4;
  RunResult set =
      c->on(1, {"setres-api", "-s",
                "ZOV.CommunicationGroup::Name=='" + group + "'::Period::" + std::to_string(period) +
                    "::Sensitivity::" + std::to_string(sensitivity)});
  ASSERT_EQ(set.status, 0) << set.out << set.err;
  const int detectionMs = period * sensitivity * 250;

  // Both links of every node are in the adapter membership: n3's address is online on n1.
  ASSERT_TRUE(c->until(
      [&] { return interfaceAt(1, address, "OpState").find("OpState::1") != std::string::npos; },
      c->detect_ms() + 10000, 250))
      << allInterfaces(1) << traces();

  auto down = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->link_down(3, 1)) << c->error();
  bool offline = c->until(
      [&] { return interfaceAt(1, address, "OpState").find("OpState::2") != std::string::npos; },
      detectionMs + 1000 + 5000, 50);
  auto seenMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - down)
          .count();
  ASSERT_TRUE(offline) << allInterfaces(1) << traces();
  std::printf("n3's second link down: offline on n1 after %lld ms (bound %d ms)\n",
              static_cast<long long>(seenMs), detectionMs + 1000);
  EXPECT_LE(seenMs, detectionMs + 1000) << allInterfaces(1);
  // n3's first link still holds it in the domain, and its other interface stays online.
  EXPECT_NE(interfaceAt(1, Cluster::address(3, 0), "OpState").find("OpState::1"), std::string::npos)
      << allInterfaces(1);

  // The link comes back: the address joins again.
  ASSERT_TRUE(c->link_up(3, 1)) << c->error();
  EXPECT_TRUE(c->until(
      [&] { return interfaceAt(1, address, "OpState").find("OpState::1") != std::string::npos; },
      c->detect_ms() + 10000, 250))
      << allInterfaces(1);
}

TEST_F(NetIfDomain, AnInterfacesGroupAndHeartbeatAreCheckedAndSetThroughTheDomain) {
  online();
  if (HasFatalFailure()) return;
  const std::string address = Cluster::address(3, 1);  // n3's second link
  auto set = [&](const std::string& attrs) {
    return domain(
        1, {"setres-api", "-s", "ZOV.NetworkInterface::IPAddress=='" + address + "'::" + attrs});
  };
  std::string machineBefore = qk::testing::read_file(c->path(2, cfg("machine.lst")));
  ASSERT_NE(machineBefore.find(address), std::string::npos) << machineBefore;

  // The group must exist, and may hold no other interface of the same node: n3's first link is
  // in the other group.
  std::string line = interfaceAt(1, Cluster::address(3, 0), "CommGroup");
  size_t at = line.find("CommGroup::");
  ASSERT_NE(at, std::string::npos) << allInterfaces(1);
  std::string otherGroup = line.substr(at + 11, line.find_first_of(":\n", at + 11) - at - 11);
  struct Refused {
    std::string attrs, message;
  } refused[] = {{"CommGroup::NoSuchGroup", "2632-031"},
                 {"CommGroup::" + otherGroup, "2632-032"},
                 {"IPAddress::198.19.9.9", ""}};
  for (const Refused& r : refused) {
    RunResult a = set(r.attrs);
    EXPECT_NE(a.status, 0) << r.attrs << ": " << a.out << a.err;
    if (!r.message.empty()) {
      EXPECT_NE((a.out + a.err).find(r.message), std::string::npos) << a.out << a.err;
    }
  }
  EXPECT_EQ(qk::testing::read_file(c->path(2, cfg("machine.lst"))), machineBefore);

  // Heartbeating switched off on n3's second link, set through n1: every node holds the value,
  // the machine lists of topology services leave the address out, and every running topology
  // service takes the list (n3 keeps its place on that link with a placeholder address, a new
  // address of a known node to the engine), so the answer carries no failed refresh.
  RunResult off = set("HeartbeatActive::0");
  EXPECT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_EQ((off.out + off.err).find("2618-001"), std::string::npos) << off.out << off.err;
  EXPECT_NE(interfaceAt(2, address, "HeartbeatActive").find("HeartbeatActive::0"),
            std::string::npos)
      << allInterfaces(2);
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(c->until(
        [&] {
          return qk::testing::read_file(c->path(k, cfg("machine.lst"))).find(address) ==
                 std::string::npos;
        },
        15000, 250))
        << "n" << k << ":\n"
        << qk::testing::read_file(c->path(k, cfg("machine.lst")));

  // Damaged UpdateIPConfig input is refused whole: an element count that fits no record, a
  // change of an interface the domain does not have (a handle of another class), and a new
  // interface of a node the domain does not have.
  const std::string action = "ZOV.NetworkInterface::::UpdateIPConfig::QK_UINT32::0::";
  auto record = [](const std::string& state, const std::string& handle) {
    return "QK_CHAR_PTR::e9::QK_UINT32::" + state + "::QK_RSRC_HANDLE_PTR::" + handle +
           "::QK_UINT64::1::QK_UINT32::1::QK_CHAR_PTR::198.19.9.9::QK_CHAR_PTR::255.255.255.0"
           "::QK_CHAR_PTR::198.19.9.0::QK_CHAR_PTR::x::QK_CHAR_PTR::x::QK_CHAR_PTR::x"
           "::QK_UINT32::1";
  };
  for (const std::string& input :
       {std::string("QK_CHAR_PTR::x"), record("4", handle_),
        record("1", "0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000")}) {
    RunResult a = local(1, {"doaction-api", "-t", "-c", action + input});
    EXPECT_NE(a.status, 0) << input << ": " << a.out << a.err;
    EXPECT_NE((a.out + a.err).find("2632-010"), std::string::npos) << a.out << a.err;
  }
  EXPECT_EQ(allInterfaces(1).find("198.19.9.9"), std::string::npos) << allInterfaces(1);
}

// A change of the domain's configuration is made on its group leader: the manager of the node
// a client asked answers that the change is the leader's, qord sends the command on to the
// leader's qord, and that one has its own manager carry it out, although the interface's handle
// names the node that asked. So a change of a node's own interface made on that node in the
// domain's scope is answered as one made on the leader.
TEST_F(NetIfDomain, AChangeOfN2sOwnInterfaceMadeOnN2FollowsToTheLeader) {
  online();
  if (HasFatalFailure()) return;
  const std::string address = Cluster::address(2, 1);  // n2's second link
  ASSERT_NE(interfaceAt(2, address, "HeartbeatActive").find("HeartbeatActive::1"),
            std::string::npos)
      << allInterfaces(2);
  RunResult set =
      domain(2, {"setres-api", "-s",
                 "ZOV.NetworkInterface::IPAddress=='" + address + "'::HeartbeatActive::0"});
  EXPECT_EQ(set.status, 0) << set.out << set.err << traces();
  EXPECT_EQ((set.out + set.err).find("2610-426"), std::string::npos) << set.out << set.err;
  // Committed on every member before the answer: each lists the new value at once.
  for (int k = 1; k <= 3; ++k)
    EXPECT_NE(interfaceAt(k, address, "HeartbeatActive").find("HeartbeatActive::0"),
              std::string::npos)
        << "n" << k << "\n"
        << interfaceAt(k, address, "HeartbeatActive") << allInterfaces(k);
  // And the value goes back the same way.
  RunResult back =
      domain(2, {"setres-api", "-s",
                 "ZOV.NetworkInterface::IPAddress=='" + address + "'::HeartbeatActive::1"});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  for (int k = 1; k <= 3; ++k)
    EXPECT_NE(interfaceAt(k, address, "HeartbeatActive").find("HeartbeatActive::1"),
              std::string::npos)
        << "n" << k << "\n"
        << allInterfaces(k);
}

TEST_F(NetIfDomain, AGroupLeftEmptyByAnInterfaceChangeGoesFromEveryNode) {
  online();
  if (HasFatalFailure()) return;
  const std::string before = groupNames(1);
  ASSERT_FALSE(before.empty()) << allInterfaces(1);
  std::vector<std::vector<pid_t>> engines;
  for (int k = 1; k <= 3; ++k) engines.push_back(c->pids(k, "corosync"));

  // A network of n3 alone (a pair made inside n3's own namespace) gets a group of its own.
  const std::string lone = "198.19.3.3";
  for (const std::vector<std::string>& cmd :
       {std::vector<std::string>{"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"},
        std::vector<std::string>{"ip", "addr", "add", lone + "/24", "dev", "d0"},
        std::vector<std::string>{"ip", "link", "set", "d1", "up"},
        std::vector<std::string>{"ip", "link", "set", "d0", "up"}}) {
    run(3, cmd);
    if (HasFatalFailure()) return;
  }
  std::string own;
  ASSERT_TRUE(settled([&] {
    own = interfaceValue(1, lone, "CommGroup");
    return !own.empty() && groupNames(1) == before + " " + own;
  })) << groupNames(1)
      << "\n"
      << allInterfaces(1) << traces();

  // The pair goes: its group, left with no interface, goes from every node.
  run(3, {"ip", "link", "del", "d0"});
  if (HasFatalFailure()) return;
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(settled([&] { return groupNames(k) == before; }))
        << "n" << k << ": " << groupNames(k) << "\n"
        << allInterfaces(k) << traces();
  EXPECT_EQ(interfaceValue(1, lone, "Name"), "") << allInterfaces(1);
  // The network came and went after the others: every engine took it in a reload.
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ(c->pids(k, "corosync"), engines[size_t(k - 1)]) << "n" << k;
}

TEST_F(NetIfDomain, AnInterfaceMovedToAnotherSubnetOfItsWireStaysInTheWiresGroup) {
  online();
  if (HasFatalFailure()) return;
  const std::string before = groupNames(1);
  ASSERT_FALSE(before.empty()) << allInterfaces(1);

  // n3's second link moves to a wider subnet of its own on the same wire: no other interface
  // of the domain has that subnet, so the rebuild makes a group for it, and the connectivity
  // test (n3 and the others answer each other's pings over that wire) folds it into the group
  // of the wire's other interfaces. The domain keeps one group per network.
  const std::string address = Cluster::address(3, 1);
  const std::string wire = interfaceValue(1, address, "CommGroup");
  ASSERT_FALSE(wire.empty()) << allInterfaces(1);
  ASSERT_EQ(interfaceValue(1, Cluster::address(1, 1), "CommGroup"), wire) << allInterfaces(1);
  std::string device = interfaceValue(3, address, "Name");
  ASSERT_FALSE(device.empty()) << allInterfaces(3);
  // The wider address first, so that the address is never gone from the link.
  run(3, {"ip", "addr", "add", address + "/22", "dev", device});
  if (HasFatalFailure()) return;
  run(3, {"ip", "addr", "del", address + "/24", "dev", device});
  if (HasFatalFailure()) return;
  EXPECT_TRUE(settled([&] { return interfaceValue(1, address, "SubnetMask") == "255.255.252.0"; }))
      << allInterfaces(1) << traces() << c->on(3, {"ip", "-o", "addr"}).out
      << c->on(3, {"ip", "route"}).out << managerStatus(3) << managerStatus(1);
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(interfaceValue(k, address, "CommGroup"), wire) << "n" << k << "\n"
                                                             << allInterfaces(k) << traces();
    EXPECT_EQ(groupNames(k), before) << "n" << k << "\n" << allInterfaces(k);
  }
}

TEST_F(NetIfDomain, AGroupDefinedAndRemovedThroughTheDomainIsSoOnEveryNode) {
  online();
  if (HasFatalFailure()) return;
  const std::string before = groupNames(1);
  ASSERT_FALSE(before.empty()) << allInterfaces(1);
  // Defined on n2 (not where the group's leader runs the commits), the group is committed on
  // every member before the command is answered.
  RunResult made = domain(2, {"newres-api", "ZOV.CommunicationGroup::Name::Net1"});
  ASSERT_EQ(made.status, 0) << made.out << made.err << traces();
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ(groupNames(k), before + " Net1")
        << "n" << k << "\n"
        << domain(k, {"showres-api", "-n", "ZOV.CommunicationGroup"}).out << traces();
  // A name the domain has already is refused, and nothing is added.
  RunResult again = domain(3, {"newres-api", "ZOV.CommunicationGroup::Name::Net1"});
  EXPECT_NE(again.status, 0) << again.out;
  EXPECT_EQ(groupNames(3), before + " Net1");

  // Removed from n3, it is gone from every node; the automatic groups stay.
  RunResult gone = domain(3, {"delres-api", "-s", "ZOV.CommunicationGroup::Name=='Net1'"});
  ASSERT_EQ(gone.status, 0) << gone.out << gone.err << traces();
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(groupNames(k), before) << "n" << k << "\n" << traces();
  // A group that interfaces are in is not removed.
  const std::string wire = interfaceValue(1, Cluster::address(1, 1), "CommGroup");
  ASSERT_FALSE(wire.empty()) << allInterfaces(1);
  RunResult used = domain(1, {"delres-api", "-s", "ZOV.CommunicationGroup::Name=='" + wire + "'"});
  EXPECT_NE(used.status, 0) << used.out;
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(groupNames(k), before) << "n" << k;
}

TEST_F(NetIfDomain, AnAutomaticGroupWhoseInterfacesAllMovedToADefinedGroupGoesFromEveryNode) {
  online();
  if (HasFatalFailure()) return;
  // The automatic group of the network listed last, and the link of each host in it.
  const std::string before = groupNames(1);
  const std::string emptied = before.substr(before.rfind(' ') + 1);
  const int link = linkOf(emptied, 2);
  ASSERT_GE(link, 0) << before << "\n" << allInterfaces(1);
  std::vector<std::vector<pid_t>> engines;
  for (int k = 1; k <= 3; ++k) engines.push_back(c->pids(k, "corosync"));

  // The interfaces go to the defined group one by one: the first adds a network, the last
  // leaves the automatic group with none.
  moveLinkToNet1(link);
  if (HasFatalFailure()) return;
  std::string after;
  std::istringstream names(before);
  for (std::string g; names >> g;)
    if (g != emptied) after += g + " ";
  after += "Net1";
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(c->until([&] { return groupNames(k) == after; }, c->detect_ms(), 250))
        << "n" << k << ": " << groupNames(k) << "\n"
        << allInterfaces(k) << traces();
    for (int n = 1; n <= 3; ++n)
      EXPECT_EQ(interfaceValue(k, Cluster::address(n, link), "CommGroup"), "Net1")
          << "n" << k << "\n"
          << allInterfaces(k);
  }
  // Every machine list heartbeats the link in the defined group, and no engine started again.
  for (int k = 1; k <= 3; ++k) {
    std::string list = qk::testing::read_file(c->path(k, cfg("machine.lst")));
    EXPECT_NE(list.find("NAME Net1"), std::string::npos) << "n" << k << ":\n" << list;
    EXPECT_EQ(list.find("NAME " + emptied + "\n"), std::string::npos) << "n" << k << ":\n" << list;
    EXPECT_EQ(c->pids(k, "corosync"), engines[size_t(k - 1)]) << "n" << k;
  }
  EXPECT_TRUE(everyNodeOnline()) << allStates();
  expectEveryNodeListsAllOnline();
}

}  // namespace

namespace {

// The domain on three networks.
class ThreeNetworkDomain : public NetIfDomain {
 protected:
  ClusterOptions clusterOptions() const override {
    ClusterOptions o = NetIfDomain::clusterOptions();
    o.links = 3;
    return o;
  }
  // "NETWORK <link> ... NAME <group>" lines of node k's machine list, "<link>:<group> ...".
  std::string listedNetworks(int k) {
    std::istringstream in(qk::testing::read_file(c->path(k, cfg("machine.lst"))));
    std::string s;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("NETWORK ", 0) != 0) continue;
      size_t name = line.find(" NAME ");
      if (name == std::string::npos) continue;
      std::istringstream w(line.substr(8));
      std::string link;
      w >> link;
      s += (s.empty() ? "" : " ") + link + ":" + line.substr(name + 6);
    }
    return s;
  }
  // The engine, topology and group services of every node: their pids, node by node.
  std::vector<std::vector<pid_t>> servicePids() {
    std::vector<std::vector<pid_t>> v;
    for (int k = 1; k <= 3; ++k) {
      std::vector<pid_t> p;
      for (const char* name : {"corosync", "qkwyts", "qkwygs"}) {
        std::vector<pid_t> of = c->pids(k, name);
        p.insert(p.end(), of.begin(), of.end());
      }
      v.push_back(p);
    }
    return v;
  }
};

// A network removed before the last one listed (the first or the middle one of three) is
// taken in a reload: the networks after it keep their links, so no engine starts again and
// the others carry the ring throughout. (With the links renumbered, the first one removed
// moved every link both lists have, and the engines started again.)
class NetworkRemoved : public ThreeNetworkDomain, public ::testing::WithParamInterface<int> {};

TEST_P(NetworkRemoved, IsAReloadAndTheOthersCarryTheRing) {
  online();
  if (HasFatalFailure()) return;
  // The network at that place of the machine list, and the harness link it is on.
  const std::string before = listedNetworks(1);
  std::istringstream nets(before);
  std::vector<std::string> listed;
  for (std::string n; nets >> n;) listed.push_back(n);
  ASSERT_EQ(listed.size(), 3u) << before;
  const size_t which = size_t(GetParam());
  ASSERT_EQ(listed[which].substr(0, 2), std::to_string(which) + ":") << before;
  const std::string removed = listed[which].substr(2);
  const int link = linkOf(removed, 3);
  ASSERT_GE(link, 0) << before << "\n" << allInterfaces(1);
  const std::vector<std::vector<pid_t>> pids = servicePids();
  for (const std::vector<pid_t>& p : pids) ASSERT_EQ(p.size(), 3u) << "one of each service";

  // Its interfaces go to a defined group one by one: the first adds a network after the
  // others, the last leaves the removed one without any.
  moveLinkToNet1(link);
  if (HasFatalFailure()) return;
  // Every node's list has the other two networks on the links they had, the removed one's
  // link left free, and the new network on the next one.
  std::string after;
  for (size_t i = 0; i < listed.size(); ++i)
    if (i != which) after += listed[i] + " ";
  after += "3:Net1";
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(c->until([&] { return listedNetworks(k) == after; }, c->detect_ms(), 250))
        << "n" << k << ": " << listedNetworks(k) << " (was " << before << ")";
  // The domain stays online while the refreshes settle: no engine, topology or group service
  // of any node started again.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(c->detect_ms());
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(everyNodeOnline()) << allStates();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(servicePids(), pids);

  // The networks left carry the ring: each is online on every node, and with n3's first
  // remaining link cut the other one holds n3 in the domain.
  std::vector<int> kept;
  for (int l = 0; l < 3; ++l)
    if (l != link) kept.push_back(l);
  for (int l : kept)
    for (int n = 1; n <= 3; ++n)
      EXPECT_TRUE(c->until(
          [&] {
            return interfaceAt(1, Cluster::address(n, l), "OpState").find("OpState::1") !=
                   std::string::npos;
          },
          c->detect_ms() + 10000, 250))
          << "n" << n << " link " << l << "\n"
          << allInterfaces(1);
  ASSERT_TRUE(c->link_down(3, kept[0])) << c->error();
  EXPECT_TRUE(c->until(
      [&] {
        return interfaceAt(1, Cluster::address(3, kept[0]), "OpState").find("OpState::2") !=
               std::string::npos;
      },
      c->detect_ms() + 10000, 250))
      << allInterfaces(1);
  EXPECT_TRUE(everyNodeOnline()) << allStates();
  ASSERT_TRUE(c->link_up(3, kept[0])) << c->error();
  EXPECT_EQ(servicePids(), pids);
}

INSTANTIATE_TEST_SUITE_P(FirstOrMiddle, NetworkRemoved, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return i.param == 0 ? std::string("First") : std::string("Middle");
                         });

}  // namespace
