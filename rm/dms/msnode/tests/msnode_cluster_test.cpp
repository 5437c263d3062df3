// Nodes ask n1 to manage them; their keys are exchanged by the request, n1's qord reaches them
// in management scope, and a node whose qord stops is named as not there until it is back.
#include "rm/dms/msnode/tests/msnode_hosts.h"

namespace {

using msnode_test::ManagedNodes;
using qk::testing::RunResult;

TEST_F(ManagedNodes, NodesAskToBeManagedAndAreReachedInManagementScope) {
  // A short heartbeat: a lost node is noticed after Frequency x Sensitivity seconds.
  RunResult t = on1({"setres-api", "-s", "ZOV.DmsCtrl::::Frequency::1::Sensitivity::3"});
  ASSERT_EQ(t.status, 0) << t.out << t.err;
  // n1 manages itself as well: its own qord reports its server resource to its domain manager.
  for (int k = 1; k <= 3; ++k) expect(k);
  for (int k = 1; k <= 3; ++k) {
    RunResult r = askToBeManaged(k);
    ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(1) << c->log(k);
  }
  // The keys went both ways, and n1 holds each node as managed under its node id.
  for (int k = 2; k <= 3; ++k) {
    EXPECT_TRUE(holdsKey(1, k)) << "n1 lacks n" << k << "'s key";
    EXPECT_TRUE(holdsKey(k, 1)) << "n" << k << " lacks n1's key";
  }
  // (Its Status is 127 until the node's first report reaches n1, 1 after it.)
  std::string n = nodes();
  for (int k = 2; k <= 3; ++k)
    EXPECT_TRUE(n.find(row(k, "127")) != std::string::npos ||
                n.find(row(k, "1")) != std::string::npos)
        << n;
  RunResult m = c->on(
      2, {"showres-api", "-s", "ZOV.ManagementServer::::Hostname::ManagerType::MgmtSvrNodeID"});
  EXPECT_NE(m.out.find("n1::KVOR::" + std::to_string(id[1])), std::string::npos) << m.out;

  // All three are reached in management scope.
  RunResult r;
  ASSERT_TRUE(c->until(
      [&] {
        r = hosts();
        return r.status == 0 && lists(r, 1) && lists(r, 2) && lists(r, 3);
      },
      45000))
      << r.out << r.err << c->log(1);
  // The domain manager started with the first request for its classes, before any node was
  // managed: qord refused its registration then. It registered once n1 accepted the first node,
  // and once only (the nodes accepted after it are covered by that registration).
  EXPECT_EQ(managerTrace("initializeDistributedQORInfo: ConfigChanged not registered").size(), 1u)
      << traces();
  EXPECT_EQ(managerTrace("ConfigChanged registered").size(), 1u) << traces();
  EXPECT_EQ(managerTrace("regMgmtSvrEvents: ConfigChanged registered, id [1-9]").size(), 1u)
      << traces();
  // n1's own node reports the server's resource: its Status goes to 1. The managed nodes' qords
  // answer the registration's immediate evaluation (their ConfigChanged is false) or report
  // their resource when they join it: that first event already says each node is alive.
  for (int k = 1; k <= 3; ++k)
    ASSERT_TRUE(
        c->until([&] { return (n = nodes()).find(row(k, "1")) != std::string::npos; }, 45000))
        << n << traces();

  // n3's qord stops: n1 answers for n1 and n2 and names n3 as not there; started again, n3 is
  // back.
  c->on(3, {"kebhalt", "-s", "qkqor"});
  ASSERT_TRUE(c->until([&] { return !qordRuns(3); }, 20000)) << c->log(3);
  ASSERT_TRUE(c->until(
      [&] {
        r = hosts();
        return (r.out + r.err).find("2610-425") != std::string::npos;
      },
      15000))
      << r.out << r.err;
  EXPECT_NE(r.err.find("n3"), std::string::npos) << r.err;
  EXPECT_TRUE(lists(r, 1) && lists(r, 2) && !lists(r, 3)) << r.out;
  // n1's domain manager heard from its registration that n3 is gone: n3's Status is 0; n2 is
  // not taken for gone.
  EXPECT_TRUE(c->until([&] { return (n = nodes()).find(row(3, "0")) != std::string::npos; }, 5000))
      << n << traces();
  EXPECT_EQ(n.find(row(2, "0")), std::string::npos) << n;
  ASSERT_EQ(c->start_subsystem(3, "qkqor").status, 0) << c->log(3);
  EXPECT_TRUE(c->until(
      [&] {
        r = hosts();
        return r.status == 0 && lists(r, 3);
      },
      30000))
      << r.out << r.err;
  // The registration reaches the node that came back, whose first event says it is alive.
  EXPECT_TRUE(c->until([&] { return (n = nodes()).find(row(3, "1")) != std::string::npos; }, 30000))
      << n << traces();
  EXPECT_NE(n.find(row(2, "1")), std::string::npos) << n;

  // n1's own resource for its server goes: the domain manager hears of it through its
  // registration and puts the node back to pre-managed, out of qord's node table.
  RunResult u = c->on(1, {"delres-api", "-s", "ZOV.ManagementServer::Hostname == 'n1'"});
  ASSERT_EQ(u.status, 0) << u.out << u.err << c->log(1);
  EXPECT_TRUE(c->until(
      [&] { return (n = nodes()).find("n1::PreManaged::127::0::0") != std::string::npos; }, 15000))
      << n << traces();
  // qord settled the monitoring of the resource that went without ending.
  EXPECT_EQ(qk::testing::read_file(c->path(1, "/var/adm/qk/errlog")).find("QORD_2610_101_ER"),
            std::string::npos);
}

}  // namespace
