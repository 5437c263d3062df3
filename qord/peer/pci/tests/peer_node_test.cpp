// Two nodes of one peer domain on this machine: two roots, each with its process controller,
// qord and the test manager, their qord daemons talking over the peer-messaging stand-in on
// the loopback. A client of the first node enumerates a class of the domain and gets the
// resources of both nodes (the second node's answer is large enough to travel in several
// segments); the second node's manager saw the command that came through its qord from the
// first one. When the second node's daemon goes, the client gets its own node's resources and
// an error naming the node that left.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "platform/di/di_image.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_rec.h"
#include "testing/node.h"
#include "testing/testrm/rm_node.h"

namespace {

using qk::testing::Node;
using qk::testing::RmNode;
using qk::testing::write_file;

constexpr uint64_t kId[3] = {0, 0x00AA000000000001, 0x00AA000000000002};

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

std::string peer_table() {
  dtab::Table t;
  t.type = dtab::kTypeSharedRsrc;
  t.seq = 1;
  for (uint16_t n : {1, 2}) {
    dtab::Entry e;
    e.node_id = kId[n];
    e.number = n;
    e.names = {n == 1 ? "nodeA" : "nodeB"};
    e.seq = 1;
    t.entries.push_back(e);
  }
  std::vector<uint8_t> v = dtab::build_image(t);
  return std::string(v.begin(), v.end());
}

// Makes `root` node `n` of the domain "dom1", listening on `port`, its peer on `peer_port`.
void configure(const std::string& root, int n, uint16_t port, uint16_t peer_port) {
  char id[32];
  std::snprintf(id, sizeof id, "0x%016llx\n", static_cast<unsigned long long>(kId[n]));
  ASSERT_TRUE(write_file(root + "/var/qk/cfg/qk_node_id", id));
  ASSERT_TRUE(write_file(root + "/var/qk/cfg/current_cluster", "dom1\n"));
  ASSERT_TRUE(write_file(root + "/var/qk/cfg/clusters", "dom1 testdomain\n"));
  // The node's domain directory holds what the node had before it joined (class database).
  ASSERT_EQ(std::system(("mkdir -p " + root + "/var/qk/dom1 && cp -a " + root + "/var/qk/IW/cfg " +
                         root + "/var/qk/dom1/")
                            .c_str()),
            0);
  ASSERT_TRUE(write_file(root + "/var/qk/dom1/cfg/nodedef.cfg", std::to_string(n) + "\n"));
  ASSERT_TRUE(write_file(root + "/var/qk/dom1/cfg/qkqor.srcntbl", peer_table()));
  // Clients of every node of the domain may use the test class on every node.
  ASSERT_TRUE(write_file(root + "/var/qk/cfg/qkqor.acls", "DEFAULT\n\t* * rw\n"));
  ASSERT_TRUE(write_file(root + "/etc/services", "qor\t" + std::to_string(port) + "/udp\n"));
  ASSERT_TRUE(write_file(root + "/var/qk/cfg/qk_prm.nodes",
                         std::to_string(3 - n) + " 127.0.0.1 " + std::to_string(peer_port) + "\n"));
}

// Points this process's path root at a node (the process-controller and client calls resolve
// their sockets through it).
void use(const RmNode& n) { setenv("QK_ROOT", n.root().c_str(), 1); }

class PeerDomain : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.ok()) << a.node().log();
    ASSERT_TRUE(b.ok()) << b.node().log();
    uint16_t pa = free_udp_port(), pb = free_udp_port();
    configure(a.root(), 1, pa, pb);
    configure(b.root(), 2, pb, pa);
    for (RmNode* n : {&a, &b}) {
      use(*n);
      n->write_mdef("MkDirs");
      n->write_script(n == &a ? "resources 2\n" : "resources 600\n");
      ASSERT_GT(n->start_manager(), 0) << n->node().log();
      ASSERT_GT(n->start_qord(), 0) << n->node().log() << n->default_log();
    }
    use(a);
  }
  void TearDown() override {
    if (s) vk_end_session_1(s);
  }
  // Enumerates the class from node A in the peer domain until the resources of both nodes
  // come back (the peers find each other within a few heartbeats).
  size_t enumerate_until(size_t want, std::string* errors) {
    size_t got = 0;
    for (int attempt = 0; attempt < 40 && got != want; ++attempt) {
      if (attempt) usleep(250000);
      vk_enum_rsrc_rsp_t* r = nullptr;
      uint32_t count = 0;
      if (vk_enumerate_resources_bp_1(s, &r, &count, "ZOV.Test", nullptr) != 0) continue;
      got = 0;
      errors->clear();
      for (uint32_t i = 0; i < count; ++i) {
        if (r[i].vk_error.vk_errnum) {
          *errors += std::to_string(r[i].vk_error.vk_errnum) + " " +
                     (r[i].vk_error.vk_error_msg ? r[i].vk_error.vk_error_msg : "") + "\n";
        }
        got += r[i].vk_rsrc_count;
      }
      vk_free_response_1(r);
    }
    return got;
  }
  RmNode b;
  RmNode a;
  vk_session_t s = nullptr;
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
  std::string want = std::to_string(0x40007) + " 2610-425";
  for (int attempt = 0; attempt < 20 && errors.find(want) == std::string::npos; ++attempt) {
    got = enumerate_until(2, &errors);
    if (errors.find(want) == std::string::npos) usleep(250000);
  }
  EXPECT_EQ(got, 2u);
  EXPECT_NE(errors.find(want), std::string::npos) << errors;
  EXPECT_NE(errors.find("nodeB"), std::string::npos) << errors;
}
