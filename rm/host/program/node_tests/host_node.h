// A test node for the host manager's classes: the stage, qord under the process controller,
// ZOV.HostRMd started by hand inside the node (optionally through a command prefix such as
// "ip netns exec NS"), and a local session of the client library.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "testing/testrm/rm_node.h"

namespace hostnode {

using qk::testing::Node;
using qk::testing::RmNode;
using qk::testing::RunResult;

class HostNode {
 public:
  ~HostNode() {
    if (s) vk_end_session_1(s);
  }
  // Starts the manager (argv prefixed by `wrap`) and qord, and opens the session.
  bool start(const std::vector<std::string>& wrap = {}) {
    if (!n.ok()) return false;
    std::error_code ec;
    std::filesystem::create_symlink(Node::bin("ZOV.HostRMd"),
                                    n.path("/usr/sbin/talm/bin/ZOV.HostRMd"), ec);
    std::vector<std::string> argv = wrap;
    argv.push_back(Node::bin("ZOV.HostRMd"));
    if (n.node().spawn(argv) < 0) return false;
    if (!Node::poll_until([&] { return n.manager_locked("ZOV.HostRM"); }, 20000)) return false;
    if (n.start_qord() <= 0) return false;
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    return vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) == 0;
  }
  // A client command, run as a user would (its environment names the node's root).
  RunResult cmd(const std::vector<std::string>& argv) { return n.node().run(argv, 60000); }
  std::string log() { return n.node().log() + "\n--- qord\n" + n.default_log(); }

  RmNode n;
  vk_session_t s = nullptr;
};

// Polls pred every 100 ms until it holds or ms pass.
template <class P>
bool eventually(P pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace hostnode
