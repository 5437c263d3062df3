// Three test hosts of one peer domain (qord/peer/pci/tests/peer_group_hosts.h) whose test
// managers serve, besides the test class, a class that any node may serve: the same resources,
// with the same handles, on every node. Each host's manager gets a script of its own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qord/peer/pci/tests/peer_group_hosts.h"

namespace qk::qord_peer_test {

// Each host's manager script: two resources, and for the persistent-attribute query the node
// (number, 0 none) its manager names as serving the resource instead.
class Redirect : public PeerGroup {
 protected:
  void before_daemons() override {
    for (int k = 1; k <= 3; ++k) {
      std::string script = "resources 2\n" + extra_[k];
      if (moves_[k]) {
        char id[40];
        std::snprintf(id, sizeof id, "move 4013 %llx\n",
                      static_cast<unsigned long long>(kNodeId + uint64_t(moves_[k])));
        script += id;
      }
      ASSERT_TRUE(
          qk::testing::write_file(c_->path(k, "/var/qk/IW/run/vk/ZOV.TestRM/script"), script));
    }
  }

  // Node k's client asks in the peer domain for attributes of resource r0 of the class (by
  // default its name and the node ids of the node that answers).
  RunResult query(int k, const std::string& attrs = "Name::NodeIDs",
                  const std::string& selection = "Name=='r0'") {
    return c_->on(k, {"showres-api", "-s", "ZOV.TestGlobal::" + selection + "::" + attrs}, 30000,
                  {"QK_MANAGEMENT_SCOPE=2"});
  }

  static std::string id_text(int k) {
    char t[40];
    std::snprintf(t, sizeof t, "%llu", static_cast<unsigned long long>(kNodeId + uint64_t(k)));
    return t;
  }

  // How many targets node k's manager was asked for with a code (a message may carry several).
  size_t targets(int k, const std::string& code) {
    std::string text = qk::testing::read_file(c_->path(k, "/var/qk/IW/log/vk/ZOV.TestRM/received"));
    size_t n = 0;
    for (size_t at = text.find("cmd " + code); at != std::string::npos;
         at = text.find("cmd " + code, at + 1)) {
      size_t t = text.find(" t=", at);
      if (t != std::string::npos) n += std::strtoul(text.c_str() + t + 3, nullptr, 10);
    }
    return n;
  }

  void wait_for_group() { ASSERT_NE(group_of_three(), "") << c_->logs(); }

  // The hexadecimal node id of node k, as the manager's script names nodes.
  static std::string hex_id(int k) {
    char t[40];
    std::snprintf(t, sizeof t, "%llx", static_cast<unsigned long long>(kNodeId + uint64_t(k)));
    return t;
  }

  int moves_[4] = {0, 0, 0, 0};
  std::string extra_[4];  // more script lines per node
};

}  // namespace qk::qord_peer_test
