// The newest configuration of a domain spreads to a node that was away: three whole test hosts
// online on real topology and group services, a change made while one node's manager is
// stopped, and that node catching up when its manager starts again; and the other way round, a
// node's own older configuration replacing the newer ones when online is asked for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "rm/config/engine/tests/group_domain.h"
#include "testing/cluster.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::GroupDomain;
using qk::testing::RunResult;

class Propagation : public GroupDomain {
 protected:
  // CG1's attribute `name` as node k's own manager lists it ("name::value").
  std::string cg1(int k, const std::string& name = "Sensitivity") {
    return local(k, {"showres-api", "-n", "-s", "ZOV.CommunicationGroup::Name=='CG1'::" + name})
        .out;
  }
  // A command in the peer domain's scope: qord may send it on to another node.
  RunResult domain(int k, const std::vector<std::string>& argv) {
    return c->on(k, argv, 30000, {"QK_MANAGEMENT_SCOPE=2"});
  }
  // Node k's qord is in its peer group with exactly the given nodes (in any order): a listing in
  // the peer domain's scope on k names the hosts of those nodes and no other (a node out of k's
  // group is named with an error instead).
  bool inPeerGroup(int k, const std::vector<int>& nodes) {
    RunResult r = domain(k, {"showres-api", "-n", "-s", "ZOV.Host::::Name"});
    std::istringstream lines(r.out);
    std::set<std::string> have, want;
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("Name::", 0) == 0) {
        std::string name = line.substr(6);
        have.insert(name.substr(0, name.find('.')));
      }
    for (int n : nodes) want.insert(qk::testing::Cluster::hostname(n));
    return have == want;
  }
  // n3's qord reports itself active (`want`) or not within 20 s.
  bool qord3Active(bool want) {
    return c->until(
        [&] {
          std::string st = c->on(3, {"kebstatus", "-s", "qkqor"}).out;
          bool active =
              st.find("active") != std::string::npos && st.find("inoperative") == std::string::npos;
          return active == want;
        },
        20000, 100);
  }
  // "ConfigVersion: 0x…" as node k's manager reports its current domain's version.
  std::string configVersion(int k) {
    std::string st = managerStatus(k);
    size_t at = st.find("ConfigVersion: ");
    return at == std::string::npos ? std::string() : st.substr(at, st.find('\n', at) - at);
  }
};

// n3's manager is stopped while n1 changes a communication group; started again, it finds its
// configuration older than its group's (its group refuses it), looks for the newest among the
// nodes, fetches the changes and comes online showing the new value.
TEST_F(Propagation, ANodeThatWasAwayFetchesTheChangesAndComesOnline) {
  online();
  ASSERT_EQ(c->on(3, {"kebhalt", "-s", "ZOV.ConfigRM"}).status, 0);
  ASSERT_TRUE(c->until([&] { return managerStatus(1).find("Providers: 2") != std::string::npos; },
                       20000, 100))
      << managerStatus(1);
  ASSERT_NE(cg1(1).find("Sensitivity::"), std::string::npos) << cg1(1);
  ASSERT_EQ(cg1(1).find("Sensitivity::7"), std::string::npos) << cg1(1);

  RunResult set =
      c->on(1, {"setres-api", "-s", "ZOV.CommunicationGroup::Name=='CG1'::Sensitivity::7"});
  ASSERT_EQ(set.status, 0) << set.out << set.err << traces();
  ASSERT_NE(cg1(2).find("Sensitivity::7"), std::string::npos) << cg1(2);
  // The change was committed without n3 (its manager is started again by qord a few seconds
  // after it ended; had it rejoined already, it would hold the change without catching up).
  ASSERT_NE(managerStatus(1).find("Providers: 2"), std::string::npos) << managerStatus(1);

  ASSERT_EQ(c->on(3, {"kebstart", "-s", "ZOV.ConfigRM"}).status, 0);
  bool caughtUp = c->until(
      [&] {
        return domainIs(3, "1") && allOnline(3) &&
               cg1(3).find("Sensitivity::7") != std::string::npos;
      },
      90000, 500);
  EXPECT_TRUE(caughtUp) << cg1(3) << allStates();
  // n3's ring runs with the token the change gave n1's.
  auto token = [&](int k) {
    return c->on(k, {"corosync-cmapctl", "-g", "runtime.config.totem.token"}, 5000).out;
  };
  EXPECT_TRUE(c->until([&] { return !token(1).empty() && token(3) == token(1); }, 10000, 250))
      << token(1) << token(3);
  // Every node holds the same configuration again: n1's group has all three providers.
  EXPECT_TRUE(c->until([&] { return allOnline(1) && allOnline(2); }, 15000, 250)) << allStates();
}

// n3's qord is down while the domain comes online on n1 and n2 and changes; once it is back,
// online asked again on n1 starts n3, which first fetches n1's configuration. Online asked on
// n1 starts n2 first, so n2 leads the group: the change asked on n1 goes to n2.
TEST_F(Propagation, ANodeAskedToStartAtAnotherVersionFetchesTheSendersConfiguration) {
  ASSERT_EQ(c->on(3, {"kebhalt", "-s", "qkqor"}).status, 0);
  ASSERT_TRUE(qord3Active(false)) << qordStatus(3);
  RunResult on = c->on(1, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 90000);
  EXPECT_NE(on.status, 0) << on.out << on.err;
  ASSERT_TRUE(c->until(
      [&] {
        return domainIs(1, "1") && domainIs(2, "1") &&
               managerStatus(1).find("Providers: 2") != std::string::npos;
      },
      30000, 250))
      << allStates();
  // n1's qord, started again for the domain, forwards commands to the leader once it is in its
  // peer group with n2 (a listing answers before that: n1's own manager serves it).
  ASSERT_TRUE(c->until([&] { return inPeerGroup(1, {1, 2}); }, 30000, 250)) << qordStatus(1);
  RunResult set =
      domain(1, {"setres-api", "-s", "ZOV.CommunicationGroup::Name=='CG1'::Priority::3"});
  ASSERT_EQ(set.status, 0) << set.out << set.err << traces();
  EXPECT_NE(cg1(2, "Priority").find("Priority::3"), std::string::npos) << cg1(2, "Priority");

  ASSERT_EQ(c->on(3, {"kebstart", "-s", "qkqor"}).status, 0);
  ASSERT_TRUE(qord3Active(true)) << qordStatus(3);
  RunResult again = c->on(1, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 90000);
  EXPECT_EQ(again.status, 0) << again.out << again.err << traces();
  EXPECT_TRUE(c->until(
      [&] {
        return domainIs(3, "1") && allOnline(3) &&
               cg1(3, "Priority").find("Priority::3") != std::string::npos;
      },
      30000, 500))
      << cg1(3, "Priority") << allStates();
}

// A change asked on a node that does not lead the group (n1 leads once online() is done) is
// carried out by the leader for the whole domain: asked in the peer domain's scope on n2 and on
// n3, each lands on n1 and every node's own manager lists the new value. Asked in the node's own
// scope, whether named or the commands' default, where qord may not send it to another node, it
// is refused naming the leader, where the configuration is changed, not the node asked.
TEST_F(Propagation, AChangeAskedOnANodeThatDoesNotLeadLandsOnTheLeader) {
  online();
  for (int k = 1; k <= n_; ++k)
    ASSERT_TRUE(c->until([&] { return inPeerGroup(k, {1, 2, 3}); }, 15000, 250)) << qordStatus(k);
  for (int asked : {2, 3}) {
    SCOPED_TRACE("asked on n" + std::to_string(asked));
    const std::string value = std::to_string(asked + 2);
    RunResult set = domain(
        asked, {"setres-api", "-s", "ZOV.CommunicationGroup::Name=='CG1'::Priority::" + value});
    ASSERT_EQ(set.status, 0) << set.out << set.err << traces();
    for (int k = 1; k <= n_; ++k)
      EXPECT_NE(cg1(k, "Priority").find("Priority::" + value), std::string::npos)
          << "n" << k << ": " << cg1(k, "Priority");
  }
  const std::vector<std::string> nine = {"setres-api", "-s",
                                         "ZOV.CommunicationGroup::Name=='CG1'::Priority::9"};
  for (const RunResult& here : {local(2, nine), c->on(2, nine, 30000)}) {
    const std::string text = here.out + here.err;
    EXPECT_NE(here.status, 0) << text;
    EXPECT_NE(text.find("2610-426"), std::string::npos) << text;
    EXPECT_NE(text.find("on node n1."), std::string::npos) << text;
    EXPECT_EQ(text.find("node n2"), std::string::npos) << text;
  }
  for (int k = 1; k <= n_; ++k)
    EXPECT_NE(cg1(k, "Priority").find("Priority::5"), std::string::npos)
        << "n" << k << ": " << cg1(k, "Priority");
}

// A change set n3 cannot take whole (its machine list cannot be replaced) is refused whole: n3
// keeps its files as they were and goes offline rather than online with part of the changes,
// and online asked on n3 fails with 2632-046 naming the node whose changes it could not apply.
TEST_F(Propagation, ChangesANodeCannotTakeWholeAreRefusedWhole) {
  online();
  const std::string machines = c->path(3, cfg("machine.lst"));
  const std::string before = qk::testing::read_file(machines);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(c->on(3, {"kebhalt", "-s", "ZOV.ConfigRM"}).status, 0);
  ASSERT_TRUE(std::filesystem::create_directory(machines + ".verupd"));
  ASSERT_TRUE(c->until([&] { return managerStatus(1).find("Providers: 2") != std::string::npos; },
                       20000, 100))
      << managerStatus(1);
  RunResult set =
      c->on(1, {"setres-api", "-s", "ZOV.CommunicationGroup::Name=='CG1'::Sensitivity::7"});
  ASSERT_EQ(set.status, 0) << set.out << set.err;
  ASSERT_NE(managerStatus(1).find("Providers: 2"), std::string::npos) << managerStatus(1);

  // The manager comes back (qord starts it again), cannot take the changes and goes offline.
  c->on(3, {"kebstart", "-s", "ZOV.ConfigRM"});
  EXPECT_TRUE(c->until([&] { return domainIs(3, "2"); }, 90000, 500)) << allStates();
  EXPECT_EQ(qk::testing::read_file(machines), before);

  RunResult on = c->on(3, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 90000);
  std::string answer = on.out + on.err;
  EXPECT_NE(on.status, 0) << answer;
  EXPECT_NE(answer.find("2632-046"), std::string::npos) << answer;
  EXPECT_TRUE(answer.find("n1: ") != std::string::npos || answer.find("n2: ") != std::string::npos)
      << answer;
  EXPECT_EQ(qk::testing::read_file(machines), before);
  EXPECT_TRUE(domainIs(3, "2")) << domainState(3);
  std::filesystem::remove(machines + ".verupd");
}

// Online asked on n3 for its own configuration (OnlineCriteria 2) while n1 and n2, offline,
// hold a newer one: the domain is removed from them and given to them again from n3, and all
// three come online at n3's configuration version with n3's value of the changed attribute.
// n1 had the domain online before, so its manager still held the removed domain's tree.
TEST_F(Propagation, OnlineForTheLocalConfigurationReplacesNewerOnesOnTheOtherNodes) {
  // n1 and n2 change the group while n3's qord is down, then go offline.
  ASSERT_EQ(c->on(3, {"kebhalt", "-s", "qkqor"}).status, 0);
  ASSERT_TRUE(qord3Active(false)) << qordStatus(3);
  c->on(1, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 90000);
  // n1's qord is started again for the domain before it forms its peer group with n2's.
  auto peerGroup = [&] { return inPeerGroup(1, {1, 2}); };
  ASSERT_TRUE(c->until(peerGroup, 60000, 250)) << qordStatus(1) << allStates();
  const std::string n3Value = cg1(1, "Priority");
  ASSERT_NE(n3Value.find("Priority::"), std::string::npos) << n3Value;
  ASSERT_EQ(n3Value.find("Priority::3"), std::string::npos) << n3Value;
  RunResult set =
      domain(1, {"setres-api", "-s", "ZOV.CommunicationGroup::Name=='CG1'::Priority::3"});
  ASSERT_EQ(set.status, 0) << set.out << set.err << traces();
  ASSERT_NE(cg1(2, "Priority").find("Priority::3"), std::string::npos) << cg1(2, "Priority");
  ASSERT_EQ(c->on(3, {"kebstart", "-s", "qkqor"}).status, 0);
  ASSERT_TRUE(qord3Active(true)) << qordStatus(3);
  offlineFrom(1);

  RunResult on = c->on(
      3, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'::::OnlineCriteria::2::TimeLimit::60"},
      90000);
  EXPECT_EQ(on.status, 0) << on.out << on.err << traces();
  std::string versions;
  bool up = c->until(
      [&] {
        versions.clear();
        for (int k = 1; k <= n_; ++k) versions += configVersion(k) + "\n";
        if (!everyNodeOnline()) return false;
        for (int k = 1; k <= n_; ++k)
          if (cg1(k, "Priority") != n3Value || configVersion(k) != configVersion(3)) return false;
        return true;
      },
      30000, 500);
  EXPECT_TRUE(up) << versions << allStates();
}

}  // namespace
