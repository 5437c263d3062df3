// A node managed by two servers keeps a ZOV.ManagementServer resource for each, and each
// server's domain manager watches all of them: when the node drops its resource for one server,
// only that server takes the node back to pre-managed; the other, whose resource stays, keeps
// the node as it was.
#include <chrono>
#include <thread>

#include "rm/dms/msnode/tests/msnode_hosts.h"

namespace {

using msnode_test::ManagedNodes;
using qk::testing::RunResult;

TEST_F(ManagedNodes, AnEventForAnotherServersResourceLeavesTheNodeAsItWas) {
  // n1 and n2 both expect n3; n3 asks both.
  for (int server = 1; server <= 2; ++server) {
    RunResult r = c->on(
        server, {"newres-api", "ZOV.ManagedNode::Hostname::n3::AllowManageRequest::1"}, 60000);
    ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(server);
  }
  for (const char* server : {"n1", "n2"}) {
    RunResult r =
        c->on(3, {"newres-api", std::string("ZOV.ManagementServer::Hostname::") + server}, 60000);
    ASSERT_EQ(r.status, 0) << server << ": " << r.out << r.err << c->log(3);
  }
  // Each server's domain manager, running since the request that defined n3 there, registers
  // for n3's ConfigChanged once it has accepted n3.
  // Each server's view of n3: "Mode::Status::UniversalId".
  auto view = [&](int server) {
    std::string out = c->on(server, {"showres-api", "-s",
                                     "ZOV.ManagedNode::Hostname=='n3'::Mode::Status::UniversalId"})
                          .out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ':')) out.pop_back();
    return out;
  };
  const std::string managed = "Managed::1::" + std::to_string(id[3]);
  std::string v;
  for (int server = 1; server <= 2; ++server)
    ASSERT_TRUE(c->until([&] { return (v = view(server)) == managed; }, 60000))
        << "n" << server << ": " << v << traces();

  // n3 drops its resource for n2: n2 takes n3 back to pre-managed; n1 saw the same event (its
  // registration covers every server resource of n3) and leaves n3 managed and alive.
  const std::string heard = "mgmtSvrCfgChngEvntCB: Event on n3";
  size_t before = managerTrace(heard).size();
  RunResult d = c->on(3, {"delres-api", "-s", "ZOV.ManagementServer::Hostname == 'n2'"});
  ASSERT_EQ(d.status, 0) << d.out << d.err << c->log(3);
  EXPECT_TRUE(c->until([&] { return (v = view(2)) == "PreManaged::127::0"; }, 15000)) << v;
  EXPECT_TRUE(c->until([&] { return managerTrace(heard).size() > before; }, 15000))
      << "n1 did not get the event";
  EXPECT_EQ(view(1), managed);
  RunResult m = c->on(3, {"showres-api", "-s", "ZOV.ManagementServer::::Hostname"});
  EXPECT_TRUE(m.out.find("n1") != std::string::npos && m.out.find("n2") == std::string::npos)
      << m.out << m.err;
}

}  // namespace
