// Heartbeat tuning of the management domains through the real qord, as the domain managers ask
// for it (the domain-information library): tuning asked for before the daemon's management-
// domain messaging is set up is kept, and applied once the first managed-node table sets the
// messaging up, instead of being accepted and dropped. Seen in qord's trace.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/di/di.h"
#include "qord/peer/pci/tests/peer_pair.h"
#include "testing/node.h"
#include "testing/testrm/rm_node.h"

namespace {

using qk::qord_peer_test::free_udp_port;
using qk::testing::Node;
using qk::testing::RmNode;

TEST(HbTuningNode, TuningBeforeManagementMessagingIsAppliedWhenItStarts) {
  RmNode n;
  ASSERT_TRUE(n.ok()) << n.node().log();
  n.write_mdef("MkDirs");
  // The messaging layer's service entry.
  ASSERT_TRUE(qk::testing::write_file(n.path("/etc/services"),
                                      "qor\t" + std::to_string(free_udp_port()) + "/udp\n"));
  ASSERT_GT(n.start_manager(), 0) << n.node().log();
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
  setenv("QK_ROOT", n.root().c_str(), 1);
  auto trace = [&] { return n.node().run({"trcfmt", n.path("/var/qk/IW/log/vk/trace")}).out; };

  ASSERT_EQ(di_set_dd_1(), DI_OK) << n.default_log();
  ASSERT_EQ(di_tune_heartbeat_1(2, 3), DI_OK) << n.default_log();
  ASSERT_TRUE(Node::poll_until(
      [&] { return trace().find("heartbeat tuning 2:3 kept") != std::string::npos; }, 5000))
      << trace();
  EXPECT_EQ(trace().find("heartbeat tuning 2:3 applied"), std::string::npos);

  // The first managed node: the management domain's messaging starts, with the tuning.
  di_table_t t = nullptr;
  ASSERT_EQ(di_init_table_1(DI_TABLE_COMPLETE, &t), DI_OK);
  const char* names[] = {"managed1"};
  const char* addrs[] = {"127.0.0.2"};
  ASSERT_EQ(di_mn_table_entry_1(t, 0x00CC000000000001, "managed1", names, 1, addrs, 1), DI_OK);
  EXPECT_EQ(di_refresh_table_1(t), DI_OK) << n.default_log();
  di_free_table_1(t);
  EXPECT_TRUE(Node::poll_until(
      [&] { return trace().find("heartbeat tuning 2:3 applied") != std::string::npos; }, 5000))
      << trace() << n.default_log();
  // Once messaging runs, tuning takes effect at once.
  ASSERT_EQ(di_tune_heartbeat_1(5, 7), DI_OK) << n.default_log();
  EXPECT_TRUE(Node::poll_until(
      [&] { return trace().find("heartbeat tuning 5:7 applied") != std::string::npos; }, 5000))
      << trace();
  EXPECT_EQ(trace().find("heartbeat tuning 5:7 kept"), std::string::npos);
}

}  // namespace
