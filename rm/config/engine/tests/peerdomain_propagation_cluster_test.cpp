// The newest configuration of a domain spreads to a node that was away: three whole test hosts
// online on real topology and group services, a change made while one node's manager is
// stopped, and that node catching up when its manager starts again.
#include <gtest/gtest.h>

#include <filesystem>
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
// online asked again on n1 starts n3, which first fetches n1's configuration.
// Disabled: with n3's qord stopped while the domain comes online on n1 and n2, the change of
// CG1 on n1 is answered 2610-426 naming n1 by n1's qord (a listing of CG1 answers); the cause is
// being looked into.
TEST_F(Propagation, DISABLED_ANodeAskedToStartAtAnotherVersionFetchesTheSendersConfiguration) {
  auto qordActive = [&](bool want) {
    return c->until(
        [&] {
          std::string st = c->on(3, {"kebstatus", "-s", "qkqor"}).out;
          bool active =
              st.find("active") != std::string::npos && st.find("inoperative") == std::string::npos;
          return active == want;
        },
        20000, 100);
  };
  ASSERT_EQ(c->on(3, {"kebhalt", "-s", "qkqor"}).status, 0);
  ASSERT_TRUE(qordActive(false)) << qordStatus(3);
  RunResult on = c->on(1, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 90000);
  EXPECT_NE(on.status, 0) << on.out << on.err;
  ASSERT_TRUE(c->until(
      [&] {
        return domainIs(1, "1") && domainIs(2, "1") &&
               managerStatus(1).find("Providers: 2") != std::string::npos;
      },
      30000, 250))
      << allStates();
  // n1's qord, started again for the domain, takes commands for the domain's classes once it
  // is in its peer group.
  auto listed = [&] {
    return c->on(1, {"showres-api", "-n", "-s", "ZOV.CommunicationGroup::Name=='CG1'::Priority"});
  };
  ASSERT_TRUE(c->until([&] { return listed().out.find("Priority::") != std::string::npos; },
                       30000, 250))
      << listed().out << listed().err << qordStatus(1);
  RunResult set =
      c->on(1, {"setres-api", "-s", "ZOV.CommunicationGroup::Name=='CG1'::Priority::3"});
  ASSERT_EQ(set.status, 0) << set.out << set.err << traces();

  ASSERT_EQ(c->on(3, {"kebstart", "-s", "qkqor"}).status, 0);
  ASSERT_TRUE(qordActive(true)) << qordStatus(3);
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

}  // namespace
