// Two nodes of one peer domain on this machine: two roots, each with its process controller,
// qord and the test manager, their qord daemons talking over the peer-messaging stand-in on
// the loopback. A client of the first node enumerates a class of the domain and gets the
// resources of both nodes (the second node's answer is large enough to travel in several
// segments); the second node's manager saw the command that came through its qord from the
// first one. When the second node's daemon goes, the client gets its own node's resources and
// an error naming the node that left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_rec.h"
#include "qord/peer/pci/tests/peer_pair.h"

namespace {

using qk::qord_peer_test::enumerate;
using qk::qord_peer_test::Enumeration;
using qk::qord_peer_test::PeerPairTest;
using qk::qord_peer_test::use;
using qk::testing::RmNode;

class PeerDomain : public PeerPairTest {
 protected:
  void SetUp() override {
    start_pair([&](RmNode& n) {
      n.write_script(&n == &a ? "resources 2\n" : "resources 600\n");
      return n.start_manager();
    });
  }
  // Enumerates the class from node A in the peer domain until the resources of both nodes
  // come back (the peers find each other within a few heartbeats).
  size_t enumerate_until(size_t want, std::string* errors) {
    size_t got = 0;
    for (int attempt = 0; attempt < 40 && got != want; ++attempt) {
      if (attempt) usleep(250000);
      Enumeration e = enumerate(s, "ZOV.Test");
      if (!e.answered) continue;
      got = e.resources;
      *errors = e.errors;
    }
    return got;
  }
};

}  // namespace

TEST_F(PeerDomain, EnumerationReachesTheOtherNodesManager) {
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  ASSERT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_SR_SCOPE, &s), 0) << a.default_log();
  std::string errors;
  size_t got = enumerate_until(602, &errors);
  EXPECT_EQ(got, 602u) << errors << "\nA:\n" << a.default_log() << "\nB:\n" << b.default_log();
  EXPECT_EQ(errors, "");
  std::string rec = b.received();
  EXPECT_NE(rec.find("cmd 0x4006"), std::string::npos) << rec;

  use(b);
  b.kill_qord();
  use(a);
  // Until the messaging layer notices, commands to node B wait for it; then they fail for it.
  std::string want = std::to_string(qorp::kErrNodeNotThere) + " 2610-425";
  for (int attempt = 0; attempt < 20 && errors.find(want) == std::string::npos; ++attempt) {
    got = enumerate_until(2, &errors);
    if (errors.find(want) == std::string::npos) usleep(250000);
  }
  EXPECT_EQ(got, 2u);
  EXPECT_NE(errors.find(want), std::string::npos) << errors;
  EXPECT_NE(errors.find("nodeB"), std::string::npos) << errors;
}
