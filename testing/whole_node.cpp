#include "testing/whole_node.h"

#include <cstdlib>

namespace qk::testing {

RunResult node_script(const std::string& cmd, const std::string& root, int timeout_ms) {
  const char* b = std::getenv("QK_BUILD");
  return run_program({"/bin/bash", source_dir() + "/scripts/node.sh", cmd, root, b ? b : ""},
                     timeout_ms);
}

WholeNode::WholeNode() : root_(std::make_unique<TempRoot>()), node_(std::make_unique<Node>()) {
  if (std::getenv("QK_KEEP_ROOT")) root_->keep();
}

WholeNode::WholeNode(const Isolation& isolation) : root_(std::make_unique<TempRoot>()) {
  if (std::getenv("QK_KEEP_ROOT")) root_->keep();
  node_ = std::make_unique<Node>(root_->dir(), isolation);
}

WholeNode::~WholeNode() {
  // The node's processes go with its namespace; its shared memory and sockets as run.sh's
  // stop removes them (no process of the machine is looked at: the namespace is gone first).
  node_->stop();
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

}  // namespace qk::testing
