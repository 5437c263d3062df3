// The domain manager on a whole node, as a user runs it: kebmstr, qord as its subsystem, and
// ZOV.DMSRMd started by qord through its own subsystem at the first request for one of its
// classes; managed nodes and node groups defined, listed, refused and removed with the client
// commands, the settings kept across a restart of the node, and what the manager holds for its
// delayed write-back written when it is stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "rm/fs/shell/tests/mgr_node.h"

namespace {

using mgrnode::answers;
using qk::testing::Node;
using qk::testing::RunResult;

uint16_t free_udp_port() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t l = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &l);
  close(s);
  return ntohs(sa.sin_port);
}

class DmsNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    // The shipped access-control file of an installed node and an empty trusted host list.
    ASSERT_TRUE(qk::testing::write_file(root("/usr/sbin/talm/cfg/qkqor.acls"),
                                        "DEFAULT\n  root@LOCALHOST * rw\n"));
    // Once the manager makes qord the management server, qord opens the management domain's
    // messaging: its service port, kept on the loopback (this node shares the machine's network).
    ASSERT_TRUE(qk::testing::write_file(root("/etc/services"),
                                        "qor\t" + std::to_string(free_udp_port()) + "/udp\n"));
    ASSERT_TRUE(qk::testing::write_file(root("/var/qk/cfg/qk_prm.nodes"), "bind 127.0.0.1\n"));
    std::string bin = root("/usr/sbin/talm/bin");
    ASSERT_EQ(std::system(("mkdir -p '" + bin + "' && ln -sf '" + Node::bin("ZOV.DMSRMd") + "' '" +
                           bin + "/ZOV.DMSRMd'")
                              .c_str()),
              0);
    start();
  }
  void TearDown() override {
    if (node) node->stop();
  }
  void start() {
    node = std::make_unique<Node>();
    ASSERT_TRUE(node->start()) << node->log();
    RunResult s = node->run({Node::bin("keb-node-setup"), qk::testing::bin_dir()});
    ASSERT_EQ(s.status, 0) << s.err;
    ASSERT_NE(s.out.find("defined ZOV.DMSRM"), std::string::npos) << s.out;
    ASSERT_GT(keb::kebstrt("", "qkqor", "", "", 0, 0), 0);
    ASSERT_TRUE(Node::poll_until([&] { return answers(root("/var/qk/IW/soc/vk/clsrv")); }, 15000));
  }
  RunResult cmd(std::vector<std::string> argv) {
    argv[0] = Node::bin(argv[0]);
    return qk::testing::run_program(argv, 60000, {"QK_ROOT=" + root.dir()});
  }
  qk::testing::TempRoot root;
  std::unique_ptr<Node> node;
};

TEST_F(DmsNode, NodesAndGroupsThroughTheClientCommands) {
  RunResult r = cmd({"newres-api", "ZOV.ManagedNode::Hostname::n1::HWType::blade"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << node->log();
  r = cmd({"showres-api", "-n", "-s",
           "ZOV.ManagedNode::Hostname == 'n1'::Hostname::Name::Mode::HWType"});
  EXPECT_EQ(r.out, "Hostname::n1::Name::n1::Mode::PreManaged::HWType::blade\n") << r.err;

  r = cmd({"newres-api", "ZOV.ManagedNode::Hostname::n1"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("2655-006"), std::string::npos) << r.out << r.err;

  r = cmd({"newres-api", "ZOV.NodeGroup::Name::blades::SelectStr::HWType == 'blade'"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << node->log();
  r = cmd({"showres-api", "-n", "-s", "ZOV.NodeGroup::Name == 'blades'::Name::ValidateNodes"});
  EXPECT_EQ(r.out, "Name::blades::ValidateNodes::1\n") << r.err;

  // The settings resource exists from the first start and keeps a change across a restart.
  r = cmd({"setres-api", "-s", "ZOV.DmsCtrl::::ClusterSNum::SN-42"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The managed-node table reaches the registry RegSyncDelay (1 s) after its last change; the
  // stop below kills every process at once, so wait until another process reads the row there.
  EXPECT_TRUE(Node::poll_until(
      [&] {
        return cmd({"reglstbl-api", "-s", "/ZOV/ManagedNode/Resources::Hostname=='n1'::Hostname"})
                   .out.find("n1") != std::string::npos;
      },
      15000))
      << "n1 never written back";
  node->stop();
  node.reset();
  start();
  r = cmd({"showres-api", "-n", "-s", "ZOV.DmsCtrl::::ClusterSNum::RemoteShell"});
  EXPECT_EQ(r.out, "ClusterSNum::SN-42::RemoteShell::/usr/bin/ssh\n") << r.err << node->log();
  r = cmd({"showres-api", "-n", "-s", "ZOV.ManagedNode::Hostname == 'n1'::Hostname"});
  EXPECT_EQ(r.out, "Hostname::n1\n") << r.err;

  r = cmd({"delres-api", "-s", "ZOV.ManagedNode::Hostname == 'n1'"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = cmd({"showres-api", "-s", "ZOV.ManagedNode::"});
  EXPECT_EQ(r.out, "") << r.err;
}

// Changes held for a write-back still to come are written when the manager stops: its stop
// request (not a kill) ends it through its classes, which write what they hold.
TEST_F(DmsNode, AStopOfTheManagerWritesWhatItHoldsForTheWriteBack) {
  auto stored = [&] {
    return cmd({"reglstbl-api", "-s", "/ZOV/ManagedNode/Resources::Hostname=='n1'::Hostname"}).out;
  };
  RunResult r = cmd({"setres-api", "-s", "ZOV.DmsCtrl::::RegSyncDelay::59"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << node->log();
  r = cmd({"newres-api", "ZOV.ManagedNode::Hostname::n1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << node->log();
  r = cmd({"showres-api", "-n", "-s", "ZOV.ManagedNode::::Hostname"});
  EXPECT_EQ(r.out, "Hostname::n1\n") << r.err << "the manager's reads see the row it holds";
  EXPECT_EQ(stored().find("n1"), std::string::npos) << "written back before its delay";

  uint8_t reply[474];
  int len = sizeof reply;
  EXPECT_EQ(keb::kebstop("", "ZOV.DMSRM", 0, 0, &len, reply, 0), 0);
  std::string v;
  EXPECT_TRUE(
      Node::poll_until([&] { return (v = stored()).find("n1") != std::string::npos; }, 15000))
      << v << node->log();
  // The manager started again (by qord, at the next request) loads the row from the registry.
  r = cmd({"showres-api", "-n", "-s", "ZOV.ManagedNode::::Hostname"});
  EXPECT_EQ(r.out, "Hostname::n1\n") << r.err << node->log();
}

}  // namespace
