// Two nodes of one peer domain ("dom1") on this machine: two roots, each with its process
// controller, qord and a test manager, their qord daemons talking over the peer-messaging
// stand-in on the loopback. Tests that play the second node themselves use the same files.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/di/di_image.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "testing/node.h"
#include "testing/testrm/rm_node.h"

namespace qk::qord_peer_test {

using qk::testing::RmNode;

constexpr uint64_t kPairId[3] = {0, 0x00AA000000000001, 0x00AA000000000002};
using PairNames = std::array<const char*, 2>;
inline constexpr PairNames kPairNames = {"nodeA", "nodeB"};

// A UDP port of the loopback that is free now.
inline uint16_t free_udp_port() {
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

// The peer domain's node table: nodes 1 and 2 with their ids and names.
inline std::string pair_table(const PairNames& names = kPairNames) {
  dtab::Table t;
  t.type = dtab::kTypeSharedRsrc;
  t.seq = 1;
  for (uint16_t n : {1, 2}) {
    dtab::Entry e;
    e.node_id = kPairId[n];
    e.number = n;
    e.names = {names[n - 1]};
    e.seq = 1;
    t.entries.push_back(e);
  }
  std::vector<uint8_t> v = dtab::build_image(t);
  return std::string(v.begin(), v.end());
}

// Makes `root` node `n` of the domain "dom1", listening on `port`, its peer on `peer_port`.
inline void configure_pair_node(const std::string& root, int n, uint16_t port, uint16_t peer_port,
                                const PairNames& names = kPairNames) {
  using qk::testing::write_file;
  char id[32];
  std::snprintf(id, sizeof id, "0x%016llx\n", static_cast<unsigned long long>(kPairId[n]));
  ASSERT_TRUE(write_file(root + "/var/qk/cfg/qk_node_id", id));
  ASSERT_TRUE(write_file(root + "/var/qk/cfg/current_cluster", "dom1\n"));
  ASSERT_TRUE(write_file(root + "/var/qk/cfg/clusters", "dom1 testdomain\n"));
  // The node's domain directory holds what the node had before it joined (class database).
  ASSERT_EQ(std::system(("mkdir -p " + root + "/var/qk/dom1 && cp -a " + root + "/var/qk/IW/cfg " +
                         root + "/var/qk/dom1/")
                            .c_str()),
            0);
  ASSERT_TRUE(write_file(root + "/var/qk/dom1/cfg/nodedef.cfg", std::to_string(n) + "\n"));
  ASSERT_TRUE(write_file(root + "/var/qk/dom1/cfg/qkqor.srcntbl", pair_table(names)));
  // Clients of every node of the domain may use the test classes on every node.
  ASSERT_TRUE(write_file(root + "/var/qk/cfg/qkqor.acls", "DEFAULT\n\t* * rw\n"));
  ASSERT_TRUE(write_file(root + "/etc/services", "qor\t" + std::to_string(port) + "/udp\n"));
  ASSERT_TRUE(write_file(root + "/var/qk/cfg/qk_prm.nodes",
                         std::to_string(3 - n) + " 127.0.0.1 " + std::to_string(peer_port) + "\n"));
}

// Points this process's path root at a node (the process-controller and client calls resolve
// their sockets through it).
inline void use(const RmNode& n) { setenv("QK_ROOT", n.root().c_str(), 1); }

// Starts a configured node's daemons: `manager` starts its manager (a pid above 0), then its
// qord. Leaves this process's path root at the node.
inline void start_pair_node(RmNode& n, const std::function<pid_t(RmNode&)>& manager) {
  use(n);
  n.write_mdef("MkDirs");
  ASSERT_GT(manager(n), 0) << n.node().log();
  ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
}

// What one enumeration of a class on a session brought back, over every node that answered.
struct Enumeration {
  bool answered = false;       // the call itself succeeded
  uint32_t resources = 0;      // the handles of every answer
  std::string errors;          // each failed answer's "<error number> <message>\n"
  std::vector<int32_t> codes;  // and its error number
  bool failed_with(int32_t code) const {
    for (int32_t c : codes)
      if (c == code) return true;
    return false;
  }
};

// One enumeration of class `cls` on session s (the caller's path root at its node).
inline Enumeration enumerate(vk_session_t s, const char* cls) {
  Enumeration e;
  vk_enum_rsrc_rsp_t* r = nullptr;
  uint32_t count = 0;
  if (vk_enumerate_resources_bp_1(s, &r, &count, cls, nullptr) != 0) return e;
  e.answered = true;
  for (uint32_t i = 0; i < count; ++i) {
    if (r[i].vk_error.vk_errnum) {
      e.errors += std::to_string(r[i].vk_error.vk_errnum) + " " +
                  (r[i].vk_error.vk_error_msg ? r[i].vk_error.vk_error_msg : "") + "\n";
      e.codes.push_back(int32_t(r[i].vk_error.vk_errnum));
    }
    e.resources += r[i].vk_rsrc_count;
  }
  vk_free_response_1(r);
  return e;
}

// Nodes a (1) and b (2), each with its manager and qord; the test's client calls go to a.
class PeerPairTest : public ::testing::Test {
 protected:
  // Both nodes configured and started; `manager` starts a node's manager (a pid above 0).
  void start_pair(const std::function<pid_t(RmNode&)>& manager) {
    ASSERT_TRUE(a.ok()) << a.node().log();
    ASSERT_TRUE(b.ok()) << b.node().log();
    uint16_t pa = free_udp_port(), pb = free_udp_port();
    configure_pair_node(a.root(), 1, pa, pb);
    configure_pair_node(b.root(), 2, pb, pa);
    for (RmNode* n : {&a, &b}) {
      start_pair_node(*n, manager);
      if (::testing::Test::HasFatalFailure()) return;
    }
    use(a);
  }
  void TearDown() override {
    if (s) vk_end_session_1(s);
  }
  RmNode b;
  RmNode a;
  vk_session_t s = nullptr;
};

}  // namespace qk::qord_peer_test
