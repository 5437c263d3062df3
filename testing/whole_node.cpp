#include "testing/whole_node.h"

#include <glob.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

namespace qk::testing {

RunResult node_script(const std::string& cmd, const std::string& root, int timeout_ms) {
  const char* b = std::getenv("QK_BUILD");
  return run_program({"/bin/bash", source_dir() + "/scripts/node.sh", cmd, root, b ? b : ""},
                     timeout_ms);
}

namespace {

Isolation own_host() {
  Isolation iso;
  iso.host = true;
  return iso;
}

}  // namespace

WholeNode::WholeNode() : WholeNode(own_host()) { own_wire_ = true; }

WholeNode::WholeNode(const Isolation& isolation)
    : root_(std::make_unique<TempRoot>()), own_ipc_(isolation.host) {
  if (std::getenv("QK_KEEP_ROOT")) root_->keep();
  node_ = std::make_unique<Node>(root_->dir(), isolation);
}

WholeNode::~WholeNode() {
  // The node's processes go with its namespace; its shared memory and sockets as run.sh's
  // stop removes them (no process of the machine is looked at: the namespace is gone first).
  node_->stop();
  if (own_ipc_) {
    // The segments went with the node's IPC namespace: the ids its key files name are of that
    // namespace, and in the machine's (or the test run's) they may be another's segments.
    glob_t g{};
    if (::glob((root_->dir() + "/var/qk/*/lck/vk/*SHM").c_str(), 0, nullptr, &g) == 0)
      for (size_t i = 0; i < g.gl_pathc; ++i) ::unlink(g.gl_pathv[i]);
    ::globfree(&g);
  }
  node_script("stop", root_->dir(), 30000);
}

bool WholeNode::start() {
  RunResult r = node_script("install", root_->dir());
  if (r.status != 0) {
    why_ = "node.sh install: " + r.out + r.err;
    return false;
  }
  if (!node_->start()) {
    why_ = "test node: " + node_->log();
    return false;
  }
  if (own_wire_) {
    // A host of its own has only its loopback: an interface of the network class to serve, the
    // veth pair's end with an address (in the namespace's network, seen by nobody else), made
    // before the managers harvest the interfaces.
    r = node_->exec({"ip", "-batch", "-"}, 30000, {},
                    "link add qk0 type veth peer name qk0p\n"
                    "addr add 198.18.0.1/24 dev qk0\n"
                    "link set qk0p up\n"
                    "link set qk0 up\n");
    if (r.status != 0) {
      why_ = "the node's interface: " + r.out + r.err;
      return false;
    }
  }
  r = node_script("configure", root_->dir());
  if (r.status != 0) {
    why_ = "node.sh configure: " + r.out + r.err + node_->log();
    return false;
  }
  return true;
}

RunResult WholeNode::run(const std::vector<std::string>& argv, int timeout_ms,
                         const std::vector<std::string>& env) const {
  return node_->run(argv, timeout_ms, env);
}

long WholeNode::heap_kb(const std::string& subsystem) const {
  RunResult r = run({"kebstatus", "-l", "-s", subsystem}, 60000);
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex("Heap in use:? +([0-9]+) ?K"))) return std::stol(m[1]);
  return -1;
}

}  // namespace qk::testing
