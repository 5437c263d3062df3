// A whole node started the way run.sh starts one: the shared set-up scripts/node.sh lays out
// the node's files under a private root and, once the node's kebmstr answers, defines its
// subsystems and starts qord. Unlike run.sh's node, this one keeps the pid namespace of a test
// node (testing/node.h), so a test never sees, nor touches, the machine's own processes, and
// network, UTS and IPC namespaces of its own: its daemons' fixed ports (qord's messaging port,
// bound once a manager makes qord a management server, its TCP port for remote clients) are
// the node's, never the machine's, so that nodes of tests running at once, or a node the
// machine runs itself, do not take them from one another.
//
//   qk::testing::WholeNode n;          // a fresh TempRoot
//   ASSERT_TRUE(n.start()) << n.why();
//   auto r = n.run({"showres-api", "-s", "ZOV.Host::"});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/node.h"
#include "testing/temp_root.h"

namespace qk::testing {

// scripts/node.sh of the source tree, run with the root and the build ($QK_BUILD): its exit
// status and output.
RunResult node_script(const std::string& cmd, const std::string& root, int timeout_ms = 60000);

class WholeNode {
 public:
  // A node of a host of its own (Isolation::host), its host name the machine's, with one
  // network interface beside its loopback.
  WholeNode();
  // A node in the namespaces `isolation` names beyond pid and mount.
  explicit WholeNode(const Isolation& isolation);
  ~WholeNode();
  WholeNode(const WholeNode&) = delete;
  WholeNode& operator=(const WholeNode&) = delete;

  // install, the test node's namespace and kebmstr, configure. False with why() on failure.
  bool start();
  const std::string& why() const { return why_; }
  const std::string& root() const { return root_->dir(); }
  std::string path(const std::string& abs) const { return root_->dir() + abs; }
  Node& node() { return *node_; }
  // A program of the build (or helper) with QK_ROOT set to the node's root.
  RunResult run(const std::vector<std::string>& argv, int timeout_ms = 60000,
                const std::vector<std::string>& env = {}) const;
  // A daemon's heap in use in KiB, from its long status (`kebstatus -l -s subsystem`): qord's
  // "Heap in use:  123K" or a manager's "Heap in use 123 KiB"; -1 when it shows none.
  long heap_kb(const std::string& subsystem) const;

 private:
  std::unique_ptr<TempRoot> root_;
  std::unique_ptr<Node> node_;
  bool own_ipc_ = false;   // the node's shared memory went with its IPC namespace
  bool own_wire_ = false;  // start() gives the node its interface
  std::string why_;
};

// One round of a soak client's commands on the README's node, for a sensor `name` of its own:
// define the sensor, query it, query the host, remove the sensor.
inline std::vector<std::vector<std::string>> sensor_command_mix(const std::string& name) {
  const std::string sel = "ZOV.Sensor::Name=='" + name + "'";
  return {
      {"newres-api", "ZOV.Sensor::Name::" + name + "::Command::echo Int32=1::RefreshInterval::60"},
      {"showres-api", "-n", "-s", sel + "::Name"},
      {"showres-api", "-n", "-s", "ZOV.Host::::OSName"},
      {"delres-api", "-s", sel},
  };
}

}  // namespace qk::testing
