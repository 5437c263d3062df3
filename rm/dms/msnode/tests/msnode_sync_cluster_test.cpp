// The refusals of a request to be managed, and the domain manager's sessions to its nodes:
// SyncData both ways, its refusals, and the removal of a node's resource for the server.
#include <sys/utsname.h>

#include <cstdio>

#include "rm/dms/msnode/tests/msnode_hosts.h"

namespace {

using msnode_test::ManagedNodes;
using qk::testing::Cluster;
using qk::testing::RunResult;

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
    EXPECT_NE((r.out + r.err).find(k.message), std::string::npos)
        << k.what << ": " << r.out << r.err;
  }
  RunResult m = c->on(2, {"showres-api", "-s", "ZOV.ManagementServer::::Hostname"});
  EXPECT_EQ(m.out.find("n1"), std::string::npos) << m.out;
  EXPECT_FALSE(holdsKey(2, 1));
  EXPECT_FALSE(holdsKey(1, 2));
}

// The domain manager's sessions to its nodes: SyncData brings the server's domain data to the
// node and the node's data to the server; removing a managed node removes the node's resource
// for this server, and with it the server's access there.
TEST_F(ManagedNodes, SyncDataAndRemovalReachTheNodes) {
  for (int k = 2; k <= 3; ++k) {
    expect(k);
    RunResult r = askToBeManaged(k);
    ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(k);
  }
  RunResult t = on1({"setres-api", "-s", "ZOV.DmsCtrl::::ClusterTM::9999-001::ClusterSNum::SN-29"});
  ASSERT_EQ(t.status, 0) << t.out << t.err;
  utsname u{};
  uname(&u);
  for (int k = 2; k <= 3; ++k) {
    std::string h = Cluster::hostname(k);
    RunResult r = on1({"doaction-api", "-s",
                       "ZOV.ManagedNode::Hostname=='" + h + "'::SyncData::OperationFlag::0"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(1);
    EXPECT_NE(r.out.find("::Status::0::Hostname::" + h), std::string::npos) << r.out;
    // The node stores what the server holds, the server what the node reported.
    RunResult m = c->on(k, {"showres-api", "-s", "ZOV.ManagementServer::::ClusterTM::ClusterSNum"});
    EXPECT_NE(m.out.find("9999-001::SN-29"), std::string::npos) << m.out;
    RunResult d =
        on1({"showres-api", "-s", "ZOV.ManagedNode::Hostname=='" + h + "'::HWType::InstallOSName"});
    EXPECT_NE(d.out.find(std::string(u.machine) + "::" + u.sysname), std::string::npos) << d.out;
  }

  // Refusals, each with its message: a flag other than 0, and a node whose qord has no resource
  // for the server it is said to know (its ManagementServer names another one).
  RunResult other =
      on1({"setres-api", "-s", "ZOV.ManagedNode::Hostname=='n2'::ManagementServer::elsewhere"});
  ASSERT_EQ(other.status, 0) << other.out << other.err;
  struct Case {
    const char* node;
    const char* flag;
    const char* message;
  } cases[] = {{"n3", "1", "2655-050"}, {"n2", "0", "2655-057"}};
  for (const Case& k : cases) {
    RunResult r = on1({"doaction-api", "-s",
                       std::string("ZOV.ManagedNode::Hostname=='") + k.node +
                           "'::SyncData::OperationFlag::" + k.flag});
    EXPECT_NE(r.status, 0) << k.node;
    EXPECT_NE((r.out + r.err).find(k.message), std::string::npos)
        << k.node << ": " << r.out << r.err;
  }

  // The node refuses a request that is not a flag and tagged pairs, and keeps its data.
  RunResult bad = c->on(2, {"doaction-api", "-t", "-s",
                            "ZOV.ManagementServer::Hostname=='n1'::SyncData::QK_CHAR_PTR::x"});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE((bad.out + bad.err).find("2655-050"), std::string::npos) << bad.out << bad.err;
  RunResult kept = c->on(2, {"showres-api", "-s", "ZOV.ManagementServer::::ClusterTM"});
  EXPECT_NE(kept.out.find("9999-001"), std::string::npos) << kept.out;

  // n3 removed on n1: its resource for n1 goes, and n1's root loses its access on n3.
  char who[40];
  std::snprintf(who, sizeof who, "0x%016llx", static_cast<unsigned long long>(id[1]));
  std::string acl = c->path(3, "/var/qk/cfg/qkqor.acls");
  EXPECT_NE(qk::testing::read_file(acl).find(who), std::string::npos);
  RunResult d = on1({"delres-api", "-s", "ZOV.ManagedNode::Hostname == 'n3'"});
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  RunResult m;
  EXPECT_TRUE(c->until(
      [&] {
        m = c->on(3, {"showres-api", "-s", "ZOV.ManagementServer::::Hostname"});
        return (m.out + m.err).find("2612-023") != std::string::npos;
      },
      15000))
      << m.out << m.err << c->log(1);
  EXPECT_EQ(qk::testing::read_file(acl).find(who), std::string::npos);
  // n2 is still n1's.
  RunResult n2 = c->on(2, {"showres-api", "-s", "ZOV.ManagementServer::::Hostname"});
  EXPECT_NE(n2.out.find("n1"), std::string::npos) << n2.out;
}

}  // namespace
