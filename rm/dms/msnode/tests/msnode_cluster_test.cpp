// A management domain made by its own programs on whole test hosts: n1 runs the domain manager,
// n2 and n3 define n1 as their ZOV.ManagementServer, which asks n1 to manage them and exchanges
// the two hosts' public keys. Nothing is trusted by hand: the exchange is what lets the two
// qord daemons take each other as peers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/cluster.h"
#include "testing/domain_hosts.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;

class ManagedNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    qk::testing::ClusterOptions o = qk::testing::domain_host_options();
    o.programs.push_back("ZOV.DMSRMd");
    o.programs.push_back("ZOV.MSNodeRMd");
    c = std::make_unique<Cluster>(3, o);
    ASSERT_TRUE(c->ok()) << c->error();
    std::string why;
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(qk::testing::prepare_domain_host(*c, k, &why)) << why;
    for (int k = 1; k <= 3; ++k) {
      std::string t = qk::testing::read_file(c->path(k, "/var/qk/cfg/qk_node_id"));
      id[k] = std::stoull(t, nullptr, 16);
      ASSERT_NE(id[k], 0u);
    }
  }

  RunResult on1(const std::vector<std::string>& argv) { return c->on(1, argv, 60000); }
  // n1 expects node k and lets it ask to be managed.
  void expect(int k) {
    RunResult r = on1({"newres-api", "ZOV.ManagedNode::Hostname::" + Cluster::hostname(k) +
                                         "::AllowManageRequest::1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(1);
  }
  RunResult askToBeManaged(int k) {
    return c->on(k, {"newres-api", "ZOV.ManagementServer::Hostname::n1"}, 60000);
  }
  // n1's view of its managed nodes: "host::Mode::Status::UniversalId::AllowManageRequest".
  std::string nodes() {
    return on1({"showres-api", "-s",
                "ZOV.ManagedNode::::Hostname::Mode::Status::UniversalId::AllowManageRequest"})
        .out;
  }
  std::string row(int k, const std::string& status) {
    return Cluster::hostname(k) + "::Managed::" + status + "::" + std::to_string(id[k]) + "::0";
  }
  bool holdsKey(int a, int b) {
    std::vector<std::string> kb = qk::testing::host_key(*c, b);
    RunResult r = c->on(a, {"qksthl", "-l"});
    return kb.size() == 2 && r.out.find(kb[1]) != std::string::npos;
  }
  RunResult hosts() {
    return c->on(1, {"showres-api", "-s", "ZOV.Host::::Name"}, 30000, {"QK_MANAGEMENT_SCOPE=3"});
  }
  bool qordRuns(int k) {
    RunResult r = c->on(k, {"kebstatus", "-s", "qkqor"});
    return r.out.find("active") != std::string::npos &&
           r.out.find("inoperative") == std::string::npos;
  }

  std::unique_ptr<Cluster> c;
  uint64_t id[4] = {};
};

TEST_F(ManagedNodes, NodesAskToBeManagedAndTheirStatusFollowsTheirQord) {
  // A short heartbeat: a lost node is noticed after Frequency x Sensitivity seconds.
  RunResult t = on1({"setres-api", "-s", "ZOV.DmsCtrl::::Frequency::1::Sensitivity::3"});
  ASSERT_EQ(t.status, 0) << t.out << t.err;
  for (int k = 2; k <= 3; ++k) expect(k);
  for (int k = 2; k <= 3; ++k) {
    RunResult r = askToBeManaged(k);
    ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(1) << c->log(k);
  }
  // The keys went both ways, and n1 holds each node as managed under its node id.
  for (int k = 2; k <= 3; ++k) {
    EXPECT_TRUE(holdsKey(1, k)) << "n1 lacks n" << k << "'s key";
    EXPECT_TRUE(holdsKey(k, 1)) << "n" << k << " lacks n1's key";
  }
  RunResult m = c->on(2, {"showres-api", "-s",
                          "ZOV.ManagementServer::::Hostname::ManagerType::MgmtSvrNodeID"});
  EXPECT_NE(m.out.find("n1::KVOR::" + std::to_string(id[1])), std::string::npos) << m.out;

  // Both come up in management scope and report their management server's resource.
  RunResult r;
  ASSERT_TRUE(c->until(
      [&] {
        r = hosts();
        return r.status == 0 && r.out.find("n2") != std::string::npos &&
               r.out.find("n3") != std::string::npos;
      },
      45000))
      << r.out << r.err << c->log(1);
  std::string n;
  ASSERT_TRUE(c->until(
      [&] {
        n = nodes();
        return n.find(row(2, "1")) != std::string::npos && n.find(row(3, "1")) != std::string::npos;
      },
      45000))
      << n << c->log(1);

  // n3's qord stops: n1 marks it gone within the heartbeat's time (and a margin for the
  // event); n2 stays. Started again, n3 is back.
  c->on(3, {"kebhalt", "-s", "qkqor"});
  ASSERT_TRUE(c->until([&] { return !qordRuns(3); }, 20000)) << c->log(3);
  EXPECT_TRUE(c->until([&] { return nodes().find(row(3, "0")) != std::string::npos; }, 10000))
      << nodes();
  EXPECT_NE(nodes().find(row(2, "1")), std::string::npos) << nodes();
  ASSERT_EQ(c->start_subsystem(3, "qkqor").status, 0) << c->log(3);
  EXPECT_TRUE(c->until([&] { return nodes().find(row(3, "1")) != std::string::npos; }, 30000))
      << nodes();
}

// Refusals of the request to be managed, each answered with its message and leaving nothing
// behind on the node.
TEST_F(ManagedNodes, ARefusedRequestLeavesTheNodeUnmanaged) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    const char* message;
  } cases[] = {
      {"n1 does not expect n2", {"newres-api", "ZOV.ManagementServer::Hostname::n1"}, "2655-043"},
      {"no such server", {"newres-api", "ZOV.ManagementServer::Hostname::n9"}, "n9"},
      {"no server named", {"newres-api", "ZOV.ManagementServer::Hostname::"}, "2655-050"},
  };
  for (const Case& k : cases) {
    RunResult r = c->on(2, k.argv, 60000);
    EXPECT_NE(r.status, 0) << k.what;
    EXPECT_NE((r.out + r.err).find(k.message), std::string::npos) << k.what << ": " << r.out << r.err;
  }
  RunResult m = c->on(2, {"showres-api", "-s", "ZOV.ManagementServer::::Hostname"});
  EXPECT_EQ(m.out.find("n1"), std::string::npos) << m.out;
  EXPECT_FALSE(holdsKey(2, 1));
  EXPECT_FALSE(holdsKey(1, 2));
}

}  // namespace
