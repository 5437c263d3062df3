// A domain of three whole test hosts online on real topology and group services: each host's
// ZOV.ConfigRMd joins the domain's configuration group when it is asked to start, and what one
// node changes or stops reaches the others through that group.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "rm/config/engine/tests/group_domain.h"
#include "testing/cluster.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Cluster;
using qk::testing::GroupDomain;
using qk::testing::read_file;
using qk::testing::RunResult;

// The domain brought online with one request on n1: n1 asks every other node to start, and
// the answer names each node it could not start.
TEST_F(GroupDomain, OnlineFromOneNodeStartsEveryNode) {
  RunResult on = c->on(1, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 60000);
  ASSERT_EQ(on.status, 0) << on.out << on.err << traces();
  EXPECT_TRUE(c->until([&] { return everyNodeOnline(); }, 15000, 250)) << allStates();
  expectEveryNodeListsAllOnline();
  // Asked again while online: the others are asked once more, answer that they are online
  // here, and nothing is an error.
  RunResult again = c->on(1, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 60000);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(domainIs(1, "1")) << domainState(1);

  // Removed with force while online, asked on n2: every member goes offline and drops it.
  RunResult del = c->on(2, {"delres-api", "-o", "ZOV.PeerDomain::d3::::Force::1"}, 120000);
  EXPECT_EQ(del.status, 0) << del.out << del.err;
  EXPECT_TRUE(c->until(
      [&] {
        for (int k = 1; k <= 3; ++k)
          if (!resourceHandle(k).empty()) return false;
        return true;
      },
      30000, 250))
      << allStates() << traces();
}

// A node that lost the domain is given n1's whole configuration and then started with the
// others.
TEST_F(GroupDomain, OnlineGivesANodeWithoutTheDomainItsConfiguration) {
  RunResult rm =
      c->on(3,
            {"doaction-api", "-t", "-c",
             "ZOV.PeerDomain::::RemoveConfig::QK_CHAR_PTR::d3::QK_RSRC_HANDLE_PTR::" + handle_},
            30000);
  ASSERT_EQ(rm.status, 0) << rm.out << rm.err;
  ASSERT_TRUE(resourceHandle(3).empty()) << resourceHandle(3);
  RunResult on = c->on(1, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 60000);
  ASSERT_EQ(on.status, 0) << on.out << on.err << traces();
  EXPECT_EQ(resourceHandle(3), handle_);
  EXPECT_GT(nodeNumber(3), 0) << qk::testing::read_file(c->path(3, cfg("nodedef.cfg")));
  EXPECT_TRUE(c->until([&] { return everyNodeOnline(); }, 15000, 250)) << allStates();
}

TEST_F(GroupDomain, OnlineWithANodesQordStoppedStartsTheOthersAndNamesIt) {
  ASSERT_EQ(c->on(3, {"kebhalt", "-s", "qkqor"}).status, 0);
  ASSERT_TRUE(c->until(
      [&] {
        std::string st = c->on(3, {"kebstatus", "-s", "qkqor"}).out;
        return st.find("active") == std::string::npos ||
               st.find("inoperative") != std::string::npos;
      },
      20000, 100))
      << qordStatus(3);
  RunResult on = c->on(1, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 60000);
  std::string answer = on.out + on.err;
  EXPECT_NE(on.status, 0) << answer;
  EXPECT_NE(answer.find("2632-048"), std::string::npos) << answer;
  // n3's own error stands under its name.
  EXPECT_TRUE(std::regex_search(answer, std::regex(Cluster::hostname(3) + ": \\S"))) << answer;
  EXPECT_EQ(answer.find(Cluster::hostname(2) + ": "), std::string::npos) << answer;
  bool up = c->until(
      [&] {
        for (int k = 1; k <= 2; ++k) {
          std::string st = managerStatus(k);
          if (!domainIs(k, "1") || !nodeOnline(k, k) ||
              st.find("Providers: 2") == std::string::npos)
            return false;
        }
        return true;
      },
      15000, 250);
  EXPECT_TRUE(up) << allStates();
  EXPECT_FALSE(domainIs(3, "1")) << domainState(3);
}

TEST_F(GroupDomain, StartedOnEveryNodeChangedOnOneStoppedFromAnother) {
  online();
  expectEveryNodeListsAllOnline();

  // The ring's token as n3's engine runs it, and that engine's process.
  auto token = [&] {
    return c->on(3, {"corosync-cmapctl", "-g", "runtime.config.totem.token"}, 5000).out;
  };
  std::string tokenBefore = token(),
              listBefore = qk::testing::read_file(c->path(3, cfg("machine.lst")));
  std::vector<pid_t> engine = c->pids(3, "corosync");
  ASSERT_EQ(engine.size(), 1u);
  ASSERT_FALSE(tokenBefore.empty());

  // A change made on n1 is committed on every member before the command returns.
  RunResult set =
      c->on(1, {"setres-api", "-s", "ZOV.CommunicationGroup::Name=='CG1'::Sensitivity::6"});
  ASSERT_EQ(set.status, 0) << set.out << set.err;
  EXPECT_TRUE(c->until(
      [&] {
        return local(3, {"showres-api", "-n", "-s",
                         "ZOV.CommunicationGroup::Name=='CG1'::Sensitivity"})
                   .out.find("Sensitivity::6") != std::string::npos;
      },
      1000, 50))
      << local(3, {"showres-api", "-n", "-s", "ZOV.CommunicationGroup::"}).out;
  // n3's machine list is made again and its ring takes the new token by refresh: the same
  // engine process, not a restart.
  EXPECT_TRUE(c->until(
      [&] { return qk::testing::read_file(c->path(3, cfg("machine.lst"))) != listBefore; }, 5000))
      << listBefore;
  EXPECT_TRUE(c->until([&] { return token() != tokenBefore; }, 10000)) << tokenBefore;
  EXPECT_EQ(c->pids(3, "corosync"), engine) << "the engine was not restarted";

  // Offline asked on n2 stops the domain on every node.
  offlineFrom(2);
}

// An online domain removed while one node is stopped: the members drop it, and so does the
// stopped node, which the first members reach outside the group. That node, booted again, has
// no domain to come back in alone.
TEST_F(GroupDomain, RemovedWhileANodeIsStoppedIsGoneFromThatNodeToo) {
  online();
  // A node asked to drop the domain while it is online there refuses, naming itself.
  RunResult refused = c->on(2, {"doaction-api", "-t", "-c",
                                "ZOV.PeerDomain::::RemoveConfig::QK_CHAR_PTR::d3::"
                                "QK_RSRC_HANDLE_PTR::" + handle_});
  EXPECT_NE((refused.out + refused.err).find("2632-017"), std::string::npos)
      << refused.out << refused.err;
  EXPECT_NE((refused.out + refused.err).find("from node n2 "), std::string::npos)
      << refused.out << refused.err;
  RunResult stop = c->on(1, {"offres-api", "-s", "ZOV.PeerNode::Name=='n3'"}, 60000,
                         {"QK_MANAGEMENT_SCOPE=2"});
  ASSERT_EQ(stop.status, 0) << stop.out << stop.err << traces();
  ASSERT_TRUE(c->until(
      [&] {
        return domainIs(3, "2") && managerStatus(1).find("Providers: 2") != std::string::npos;
      },
      15000, 250))
      << allStates();
  ASSERT_FALSE(resourceHandle(3).empty());

  RunResult removed = c->on(1, {"delres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 120000);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err << traces();
  auto defined = [&](int k) {
    std::istringstream list(read_file(c->path(k, "/var/qk/cfg/clusters")));
    for (std::string id, name; list >> id >> name;)
      if (name == "d3") return true;
    return false;
  };
  // Each node's own manager: no domain resource, no entry in its list of domains.
  auto gone = [&](int k) {
    RunResult r = local(k, {"showres-api", "-s", "ZOV.PeerDomain::Name=='d3'"});
    return r.status >= 0 && !r.timed_out && r.out.empty() && !defined(k);
  };
  EXPECT_TRUE(c->until([&] { return gone(1) && gone(2) && gone(3); }, 30000, 250))
      << allStates() << read_file(c->path(3, "/var/qk/cfg/clusters"));

  // n3 boots (its authentication daemon and qord start as at the host's start): its manager
  // starts with no domain and lists none.
  ASSERT_TRUE(c->stop_node(3)) << c->error();
  ASSERT_TRUE(c->restart_node(3)) << c->error();
  ASSERT_EQ(c->start_subsystem(3, "qkcas").status, 0) << c->log(3);
  ASSERT_EQ(c->start_subsystem(3, "qkqor").status, 0) << c->log(3);
  RunResult listed;
  EXPECT_TRUE(c->until(
      [&] {
        listed = local(3, {"showres-api", "-s", "ZOV.PeerDomain::"});
        return (listed.out + listed.err).find("2612-023") != std::string::npos;
      },
      60000, 500))
      << listed.out << listed.err << c->log(3);
  EXPECT_EQ(listed.out, "") << listed.err;
  EXPECT_FALSE(defined(3)) << read_file(c->path(3, "/var/qk/cfg/clusters"));
}

TEST_F(GroupDomain, AKilledManagerIsSeenGoneAndComesBackOnline) {
  online();
  ASSERT_GT(c->kill(3, "ZOV.ConfigRMd", SIGKILL), 0);
  // n1's group loses n3's provider.
  EXPECT_TRUE(c->until([&] { return managerStatus(1).find("Providers: 2") != std::string::npos; },
                       2000, 50))
      << managerStatus(1);
  // The process controller starts the manager again; it finds its services running and joins.
  EXPECT_TRUE(
      c->until([&] { return allOnline(1) && allOnline(3) && domainIs(3, "1"); }, 15000, 250))
      << nodeStates(1) << nodeStates(3) << domainState(3) << traces();
}

// A domain of one host (of two: the harness makes at least two).
class OneHostDomain : public GroupDomain {
 protected:
  int hosts() const override { return 2; }
  int domainHosts() const override { return 1; }
};

// The manager killed in the middle of an offline, after the node's current domain became the
// stand-alone one but before topology and group services were stopped (held there: stopped by
// a signal the moment the file changes, then killed): started again by the process controller,
// the manager finds those services left running and stops them, and starts qord, which the
// offline had stopped.
TEST_F(OneHostDomain, AManagerKilledDuringAnOfflineStopsTheServicesLeftRunningAtItsStart) {
  online();
  auto active = [&](const std::string& name) {
    std::string st = c->on(1, {"kebstatus", "-s", name}).out;
    return st.find("active") != std::string::npos && st.find("inoperative") == std::string::npos;
  };
  auto inoperative = [&](const std::string& name) {
    return c->on(1, {"kebstatus", "-s", name}).out.find("inoperative") != std::string::npos;
  };
  ASSERT_TRUE(active("qkwyts") && active("qkwygs") && active("qkqor"));
  std::vector<pid_t> before = c->pids(1, "ZOV.ConfigRMd");
  ASSERT_FALSE(before.empty());
  const std::string current = c->path(1, "/var/qk/cfg/current_cluster");
  ASSERT_NE(read_file(current), "IW\n");
  RunResult off = c->on(1, {"offres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 60000);
  ASSERT_EQ(off.status, 0) << off.out << off.err;
  ASSERT_TRUE(c->until([&] { return read_file(current) == "IW\n"; }, 30000, 2)) << traces();
  ASSERT_GE(c->kill(1, "ZOV.ConfigRMd", SIGSTOP), 1);
  std::string status = managerStatus(1);
  ASSERT_TRUE(active("qkwyts") && active("qkwygs"))
      << "the offline stopped the services before the manager was held: " << status;
  ASSERT_GE(c->kill(1, "ZOV.ConfigRMd", SIGKILL), 1);

  EXPECT_TRUE(c->until(
      [&] {
        std::vector<pid_t> now = c->pids(1, "ZOV.ConfigRMd");
        bool restarted = !now.empty();
        for (pid_t p : now)
          if (std::find(before.begin(), before.end(), p) != before.end()) restarted = false;
        return restarted && inoperative("qkwyts") && inoperative("qkwygs") && active("qkqor");
      },
      60000, 250))
      << c->on(1, {"kebstatus", "-a"}).out << managerStatus(1) << traces();
  EXPECT_TRUE(c->pids(1, "qkwyts").empty());
  EXPECT_TRUE(c->pids(1, "qkwygs").empty());
  EXPECT_TRUE(c->until([&] { return managerStatus(1).find("Offline") != std::string::npos; },
                       30000, 250))
      << managerStatus(1);
}

// The hosts also run the test manager, whose globalized class takes part in configuration
// coordination: before the domain stops, each node's manager is asked and answers as its script
// says.
class CoordinatedDomain : public GroupDomain {
 protected:
  qk::testing::ClusterOptions clusterOptions() const override {
    qk::testing::ClusterOptions o = qk::testing::group_domain_options();
    o.programs.push_back("ZOV.TestRMd");
    o.test_stage = true;
    return o;
  }
  void answer(const std::string& directive) {
    for (int k = 1; k <= 3; ++k) {
      std::filesystem::create_directories(c->path(k, "/var/qk/IW/run/vk/ZOV.TestRM"));
      ASSERT_TRUE(qk::testing::write_file(c->path(k, "/var/qk/IW/run/vk/ZOV.TestRM/script"),
                                          directive + "\n"));
    }
  }
};

TEST_F(CoordinatedDomain, ARefusingClassKeepsTheDomainOnlineAnAcceptingOneLetsItStop) {
  // The node's configuration manager asks on a local session that qord sees as not
  // authenticated: the test class lets such a client run its actions.
  for (int k = 1; k <= 3; ++k) {
    std::string acl = qk::testing::read_file(c->path(k, "/var/qk/cfg/qkqor.acls"));
    ASSERT_TRUE(qk::testing::write_file(c->path(k, "/var/qk/cfg/qkqor.acls"),
                                        acl + "\nZOV.TestGlobal\n    UNAUTHENT * rw\n"));
  }
  answer("coordinate 0 three jobs still write to the shared disk");
  online();
  if (HasFatalFailure()) return;

  RunResult refused = c->on(2, {"offres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 60000);
  std::string said = refused.out + refused.err;
  EXPECT_NE(refused.status, 0) << said;
  EXPECT_NE(said.find("2632-054"), std::string::npos) << said << traces();
  EXPECT_NE(said.find("ZOV.TestGlobal"), std::string::npos) << said;
  EXPECT_NE(said.find("three jobs still write to the shared disk"), std::string::npos) << said;
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(domainIs(k, "1")) << "n" << k << ": " << domainState(k);
    // Every member asked its own class about stopping this domain.
    std::string asked = qk::testing::read_file(c->path(k, "/var/qk/IW/log/vk/ZOV.TestRM/received"));
    EXPECT_NE(asked.find("coordinate kind=0 domain=d3 node= nodeid=0\n"), std::string::npos)
        << "n" << k << ": " << asked;
  }

  answer("coordinate 1");
  offlineFrom(2);
}

// Online, one group of the definitions, an enumeration of the hosts and a select query, sent
// from n1 in the peer domain, ends, and the query answers for exactly the hosts the enumeration
// of the same selection finds: every node's, and the other nodes' alone.
TEST_F(GroupDomain, AGroupWithASelectQueryOfTheNodesHostsEnds) {
  RunResult on = c->on(1, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 60000);
  ASSERT_EQ(on.status, 0) << on.out << on.err << traces();
  ASSERT_TRUE(c->until([&] { return everyNodeOnline(); }, 15000, 250)) << allStates();
  // The rest of the output's line that starts with `head` ("-" when there is none).
  auto line = [](const std::string& out, const std::string& head) -> std::string {
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (l.rfind(head, 0) == 0) return l.substr(head.size());
    return "-";
  };
  struct Case {
    std::string selection;
    long found;
  };
  for (const Case& t : std::vector<Case>{{"", 3}, {"Name != '" + Cluster::hostname(1) + "'", 2}}) {
    RunResult r;
    std::string enumerated;
    // The other nodes' daemons may still be joining the peer group: until they all answer.
    EXPECT_TRUE(c->until(
        [&] {
          r = c->on(1, {"qord_group_query", "sr", "ZOV.Host", t.selection, "Name"}, 20000);
          enumerated = line(r.out, "handles 3");
          return r.status != 0 || std::count(enumerated.begin(), enumerated.end(), ' ') == t.found;
        },
        30000, 500))
        << t.selection << "\n"
        << r.out;
    ASSERT_EQ(r.status, 0) << t.selection << "\n" << r.out << r.err << c->log(1);
    EXPECT_EQ(line(r.out, "handles 4"), enumerated) << t.selection << "\n" << r.out;
  }
}

}  // namespace
