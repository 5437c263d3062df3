// A whole node for the file-system and sensor managers, as a user runs it: a private root with
// the stage, kebmstr in its own namespaces, the node set-up step, qord started as its
// subsystem (qord then starts a manager through the manager's own subsystem at the first request
// for its class), the client commands, and a local session of the client library.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/keb/keb.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace mgrnode {

using qk::testing::Node;
using qk::testing::RunResult;

inline bool answers(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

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

class MgrNode {
 public:
  explicit MgrNode(qk::testing::TempRoot& root) : root_(root) {}
  ~MgrNode() {
    if (s) vk_end_session_1(s);
    if (node) node->stop();
  }
  // Everything up to an open session; false (with the reason in why) on failure.
  bool start() {
    if (!qk::testing::install_stage(root_.dir())) return fail("install_stage");
    std::string bin = root_("/usr/sbin/talm/bin");
    // The managers' programs at their installed place, where qord's start commands name them.
    for (const char* prog : {"ZOV.FSrmd", "ZOV.SensorRMd"})
      if (std::system(("mkdir -p '" + bin + "' && ln -sf '" + Node::bin(prog) + "' '" + bin + "/" +
                       prog + "'")
                          .c_str()) != 0)
        return fail(std::string("link ") + prog);
    node = std::make_unique<Node>();
    if (!node->start()) return fail("node: " + node->log());
    RunResult r = node->run({Node::bin("keb-node-setup"), qk::testing::bin_dir()});
    if (r.status != 0) return fail("keb-node-setup: " + r.err);
    if (keb::kebstrt("", "qkqor", "", "", 0, 0) <= 0) return fail("kebstrt qkqor");
    if (!Node::poll_until([&] { return answers(root_("/var/qk/IW/soc/vk/clsrv")); }, 15000))
      return fail("qord does not answer");
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return fail("session");
    return true;
  }
  // A client command, as a user runs it.
  RunResult cmd(const std::vector<std::string>& argv) {
    std::vector<std::string> a = argv;
    a[0] = Node::bin(a[0]);
    return qk::testing::run_program(a, 60000, {"QK_ROOT=" + root_.dir()});
  }
  // A shell line run inside the node's namespaces (its mounts); its standard output.
  std::string inNode(const std::string& line) {
    std::string file = root_("/tmp-node-out");
    pid_t p = node->spawn({"/bin/sh", "-c", "(" + line + ") > '" + file + "' 2>&1"});
    if (p < 0 || node->wait_exit(p, 30000) < 0) return "(did not run)";
    std::string out = qk::testing::read_file(file);
    unlink(file.c_str());
    return out;
  }
  std::vector<qk_resource_handle_t> enumerate(const char* cls, const char* sel) {
    vk_enum_rsrc_rsp_t* r = nullptr;
    uint32_t count = 0;
    std::vector<qk_resource_handle_t> out;
    if (vk_enumerate_resources_bp_1(s, &r, &count, cls, sel) == 0)
      for (uint32_t i = 0; i < count; ++i)
        for (uint32_t k = 0; k < r[i].vk_rsrc_count; ++k) out.push_back(r[i].vk_rsrc_hndls[k]);
    vk_free_response_1(r);
    return out;
  }
  std::string log() { return node ? node->log() : ""; }
  const std::string& why() const { return why_; }

  std::unique_ptr<Node> node;
  vk_session_t s = nullptr;

 private:
  bool fail(const std::string& w) {
    why_ = w;
    return false;
  }
  qk::testing::TempRoot& root_;
  std::string why_;
};

}  // namespace mgrnode
