// A domain of three whole test hosts online on real topology and group services: each host's
// ZOV.ConfigRMd joins the domain's configuration group when it is asked to start, and what one
// node changes or stops reaches the others through that group.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/cluster.h"
#include "testing/domain_hosts.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;

qk::testing::ClusterOptions options() {
  qk::testing::ClusterOptions o = qk::testing::domain_host_options();
  for (const char* p : {"qkwyts", "qkwytsctrl", "qkwygs", "qkwygsctrl", "catasm"})
    o.programs.push_back(p);
  return o;
}

class GroupDomain : public ::testing::Test {
 protected:
  virtual qk::testing::ClusterOptions clusterOptions() const { return options(); }
  void SetUp() override {
    if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (qk::testing::find_program("corosync").empty()) GTEST_SKIP() << "no corosync";
    c = std::make_unique<Cluster>(3, clusterOptions());
    ASSERT_TRUE(c->ok()) << c->error();
    std::string why;
    for (int k = 1; k <= 3; ++k) {
      ASSERT_TRUE(c->install(k, qk::testing::find_program("corosync"), "/usr/sbin"));
      ASSERT_TRUE(qk::testing::prepare_domain_host(*c, k, &why)) << why;
    }
    for (int a = 1; a <= 3; ++a)
      for (int b = 1; b <= 3; ++b) {
        if (a != b) {
          ASSERT_TRUE(qk::testing::trust_host(*c, a, b, &why)) << why;
        }
      }
    RunResult r =
        c->on(1, {"newres-api", "ZOV.PeerDomain::Name::d3::::NodeNames::{n1,n2,n3}"}, 120000);
    ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(1);
    std::istringstream list(qk::testing::read_file(c->path(1, "/var/qk/cfg/clusters")));
    for (std::string id, name; list >> id >> name;)
      if (name == "d3") id_ = id;
    ASSERT_FALSE(id_.empty());
    for (int k = 1; k <= 3; ++k)
      ASSERT_FALSE(qk::testing::read_file(c->path(k, cfg("machine.lst"))).empty()) << "n" << k;
    handle_ = resourceHandle(1);
    ASSERT_FALSE(handle_.empty());
  }

  std::string cfg(const std::string& file) const { return "/var/qk/" + id_ + "/cfg/" + file; }

  int nodeNumber(int k) {
    std::istringstream in(qk::testing::read_file(c->path(k, cfg("nodedef.cfg"))));
    int n = -1;
    in >> n;
    return n;
  }

  std::string resourceHandle(int k) {
    RunResult r = c->on(k, {"showres-api", "-s", "ZOV.PeerDomain::Name=='d3'"});
    return r.out.substr(0, r.out.find('\n'));
  }

  RunResult startNode(int k, unsigned long long version) {
    return c->on(k,
                 {"doaction-api", "-t", "-c",
                  "ZOV.PeerDomain::::StartNode::QK_CHAR_PTR::d3::QK_RSRC_HANDLE_PTR::" + handle_ +
                      "::QK_UINT64::" + std::to_string(version) +
                      "::QK_UINT32::0::QK_UINT32::1::QK_CHAR_PTR::" + Cluster::address(1)},
                 30000);
  }

  // A command answered by node k's own managers alone (the domain's resources as that node's
  // configuration manager knows them).
  RunResult local(int k, const std::vector<std::string>& argv) {
    return c->on(k, argv, 30000, {"QK_MANAGEMENT_SCOPE=1"});
  }

  // "Name::n1::OpState::1" lines: each node's name and OpState as node k lists them.
  std::string nodeStates(int k) {
    return c->on(k, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::OpState"}).out;
  }
  bool nodeOnline(int k, int n) {
    return nodeStates(k).find("Name::" + Cluster::hostname(n) + "::OpState::1") !=
           std::string::npos;
  }
  // The manager's long status on node k: its group's providers, one line each.
  std::string managerStatus(int k) { return c->on(k, {"kebstatus", "-l", "-s", "ZOV.ConfigRM"}).out; }
  std::string qordStatus(int k) { return c->on(k, {"kebstatus", "-l", "-s", "qkqor"}).out; }
  // Node k's manager is in a group of all three nodes, led by n1, and shows its own node
  // online.
  bool allOnline(int k) {
    std::string st = managerStatus(k);
    if (st.find("Providers: 3") == std::string::npos) return false;
    for (int n = 1; n <= 3; ++n)
      if (st.find("      " + std::to_string(nodeNumber(n)) + "/0\n") == std::string::npos)
        return false;
    return nodeOnline(k, k);
  }
  std::string domainState(int k) {
    return c->on(k, {"showres-api", "-n", "-s", "ZOV.PeerDomain::Name=='d3'::OpState::OpQuorumState"})
        .out;
  }
  bool domainIs(int k, const std::string& opState, const std::string& quorum = "") {
    std::string want = "OpState::" + opState + "::";
    if (!quorum.empty()) want += "OpQuorumState::" + quorum;
    return domainState(k).find(want) != std::string::npos;
  }

  // The configuration managers' traces, for a failing test's message.
  std::string traces() {
    std::string s;
    for (int k = 1; k <= 3; ++k) {
      RunResult r = c->on(k, {"trcfmt", c->path(k, "/var/qk/IW/log/vk/ZOV.ConfigRM/trace")}, 30000);
      std::string t = r.out + r.err;
      if (t.size() > 6000) t = t.substr(t.size() - 6000);
      s += "--- n" + std::to_string(k) + " trace ---\n" + t;
    }
    return s;
  }

  // Every node's own view of the domain, for a failing wait's message.
  std::string allStates() {
    std::string s;
    for (int k = 1; k <= 3; ++k)
      s += "n" + std::to_string(k) + ":\n" + nodeStates(k) +
           local(k, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::OpState"}).out +
           domainState(k) + managerStatus(k);
    return s + traces();
  }

  // Brings the domain online on every node through StartNode and waits for the group.
  void online() {
    unsigned long long version = 0;
    for (unsigned long long v = 1; v <= 8 && version == 0; ++v) {
      RunResult r = startNode(1, v);
      if (r.status == 0 && (r.out.find("::0") != std::string::npos ||
                            r.out.find("ResultCode") != std::string::npos))
        version = v;
    }
    ASSERT_NE(version, 0u) << "no StartNode accepted on n1: " << startNode(1, 1).out
                           << startNode(1, 1).err;
    // n1 forms the group first; the others then join it.
    ASSERT_TRUE(c->until([&] { return domainIs(1, "1"); }, 30000, 250)) << domainState(1)
                                                                         << c->log(1);
    for (int k : {2, 3}) {
      RunResult r = startNode(k, version);
      ASSERT_EQ(r.status, 0) << "n" << k << ": " << r.out << r.err;
    }
    bool up = c->until(
        [&] {
          for (int k = 1; k <= 3; ++k)
            if (!allOnline(k) || !domainIs(k, "1", "0")) return false;
          return true;
        },
        15000, 250);
    ASSERT_TRUE(up) << [&] {
      std::string s;
      for (int k = 1; k <= 3; ++k)
        s += "n" + std::to_string(k) + ":\n" + nodeStates(k) + domainState(k) + managerStatus(k) +
             qordStatus(k);
      return s + traces();
    }();
  }

  // Every node's qord reaches the others: a listing in the domain's scope on any node names all
  // three online.
  void expectEveryNodeListsAllOnline() {
    for (int k = 1; k <= 3; ++k) {
      RunResult all;
      EXPECT_TRUE(c->until(
          [&] {
            all = c->on(k, {"showres-api", "-s", "ZOV.PeerNode::::Name::OpState"}, 30000,
                        {"QK_MANAGEMENT_SCOPE=2"});
            for (int n = 1; n <= 3; ++n)
              if (all.out.find(Cluster::hostname(n) + "::1") == std::string::npos) return false;
            return true;
          },
          15000, 250))
          << "n" << k << ": " << all.out << all.err << qordStatus(k);
    }
  }

  std::unique_ptr<Cluster> c;
  std::string id_, handle_;
};

// The domain brought online with one request on n1: n1 asks every other node to start, and
// the answer names each node it could not start.
TEST_F(GroupDomain, OnlineFromOneNodeStartsEveryNode) {
  RunResult on = c->on(1, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 60000);
  ASSERT_EQ(on.status, 0) << on.out << on.err << traces();
  bool up = c->until(
      [&] {
        for (int k = 1; k <= 3; ++k)
          if (!allOnline(k) || !domainIs(k, "1", "0")) return false;
        return true;
      },
      15000, 250);
  EXPECT_TRUE(up) << allStates();
  expectEveryNodeListsAllOnline();
  // Asked again while online: the others are asked once more, answer that they are online
  // here, and nothing is an error.
  RunResult again = c->on(1, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 60000);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(domainIs(1, "1")) << domainState(1);
}

// A node that lost the domain is given n1's whole configuration and then started with the
// others.
TEST_F(GroupDomain, OnlineGivesANodeWithoutTheDomainItsConfiguration) {
  RunResult rm = c->on(3,
                       {"doaction-api", "-t", "-c",
                        "ZOV.PeerDomain::::RemoveConfig::QK_CHAR_PTR::d3::QK_RSRC_HANDLE_PTR::" +
                            handle_},
                       30000);
  ASSERT_EQ(rm.status, 0) << rm.out << rm.err;
  ASSERT_TRUE(resourceHandle(3).empty()) << resourceHandle(3);
  RunResult on = c->on(1, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 60000);
  ASSERT_EQ(on.status, 0) << on.out << on.err << traces();
  EXPECT_EQ(resourceHandle(3), handle_);
  EXPECT_GT(nodeNumber(3), 0) << qk::testing::read_file(c->path(3, cfg("nodedef.cfg")));
  bool up = c->until(
      [&] {
        for (int k = 1; k <= 3; ++k)
          if (!allOnline(k) || !domainIs(k, "1", "0")) return false;
        return true;
      },
      15000, 250);
  EXPECT_TRUE(up) << allStates();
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
  EXPECT_TRUE(std::regex_search(answer, std::regex(Cluster::hostname(3) + ": \\S")))
      << answer;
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
  std::string tokenBefore = token(), listBefore = qk::testing::read_file(c->path(3, cfg("machine.lst")));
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
  RunResult off = c->on(2, {"offres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 60000);
  ASSERT_EQ(off.status, 0) << off.out << off.err << traces();
  EXPECT_TRUE(c->until(
      [&] {
        for (int k = 1; k <= 3; ++k)
          if (!domainIs(k, "2")) return false;
        return true;
      },
      10000, 250))
      << domainState(1) << domainState(2) << domainState(3) << traces();
}

TEST_F(GroupDomain, AKilledManagerIsSeenGoneAndComesBackOnline) {
  online();
  ASSERT_GT(c->kill(3, "ZOV.ConfigRMd", SIGKILL), 0);
  // n1's group loses n3's provider.
  EXPECT_TRUE(c->until(
      [&] { return managerStatus(1).find("Providers: 2") != std::string::npos; }, 2000, 50))
      << managerStatus(1);
  // The process controller starts the manager again; it finds its services running and joins.
  EXPECT_TRUE(c->until([&] { return allOnline(1) && allOnline(3) && domainIs(3, "1"); }, 15000,
                       250))
      << nodeStates(1) << nodeStates(3) << domainState(3) << traces();
}

// The hosts also run the test manager, whose globalized class takes part in configuration
// coordination: before the domain stops, each node's manager is asked and answers as its script
// says.
class CoordinatedDomain : public GroupDomain {
 protected:
  qk::testing::ClusterOptions clusterOptions() const override {
    qk::testing::ClusterOptions o = options();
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
    std::string asked =
        qk::testing::read_file(c->path(k, "/var/qk/IW/log/vk/ZOV.TestRM/received"));
    EXPECT_NE(asked.find("coordinate kind=0 domain=d3 node= nodeid=0\n"), std::string::npos)
        << "n" << k << ": " << asked;
  }

  answer("coordinate 1");
  RunResult off = c->on(2, {"offres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 60000);
  ASSERT_EQ(off.status, 0) << off.out << off.err << traces();
  EXPECT_TRUE(c->until(
      [&] {
        for (int k = 1; k <= 3; ++k)
          if (!domainIs(k, "2")) return false;
        return true;
      },
      10000, 250))
      << domainState(1) << domainState(2) << domainState(3) << traces();
}

}  // namespace
