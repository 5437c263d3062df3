// A test node with qord and the scriptable test manager ZOV.TestRMd: a private root holding the
// stage and the test classes (ZOV.Test, manager ZOV.TestRM), the test manager installed as its
// start command, the process controller, and qord defined as qkqor.
//
//   qk::testing::RmNode n;               // everything above; n.ok() says whether it worked
//   n.write_script("resources 5\n");      // the manager's script (before it starts)
//   n.start_manager();                    // spawned in the node, waits for its lock
//   n.start_qord();                       // kebstrt qkqor, waits for the manager server socket
//   n.received();                         // what the manager received, one line per message
//
// Shared-memory segments that qord made for the node (named by its key files) are removed when
// the node goes, so that tests do not leak them.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/qerb/errlog_line.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace qk::testing {

class RmNode {
 public:
  RmNode();
  ~RmNode();
  RmNode(const RmNode&) = delete;
  RmNode& operator=(const RmNode&) = delete;

  bool ok() const { return ok_; }
  Node& node() { return *node_; }
  const std::string& root() const { return root_->dir(); }
  std::string path(const std::string& abs) const { return root_->dir() + abs; }

  // Rewrites the manager's definition file (root-owned, 0644).
  void write_mdef(const std::string& properties,
                  const std::string& start_cmd = "/usr/sbin/talm/bin/ZOV.TestRMd",
                  int start_time = 30, const std::string& name = "ZOV.TestRM");
  // The manager's script, read when it starts.
  void write_script(const std::string& text, const std::string& name = "ZOV.TestRM");
  // Spawns the manager in the node and waits until it holds its lock. Its namespace pid, or -1.
  pid_t start_manager(const std::vector<std::string>& args = {});
  // Starts qord under the process controller and waits for its manager server socket.
  int start_qord();
  // Stops qord with SIGKILL (kebmstr does not restart it: -O) and waits for its end.
  void kill_qord();
  int qord_pid() const { return qord_pid_; }

  bool manager_locked(const std::string& name = "ZOV.TestRM") const;
  // What the manager recorded, one line per message ("stream N", "ntf 0x1001", "cmd ...").
  std::string received(const std::string& name = "ZOV.TestRM") const;
  // qord's default log.
  std::string default_log() const;
  std::vector<qb::ErrlogRecord> records(const std::string& label) const;
  // The manager's id in the class database of the node.
  int manager_id(const std::string& name = "ZOV.TestRM") const;

 private:
  std::unique_ptr<TempRoot> root_;
  std::unique_ptr<Node> node_;
  bool ok_ = false;
  int qord_pid_ = -1;
};

// Whether a file holds a write lock on its first 4 bytes (held by another process).
bool write_locked(const std::string& path);

}  // namespace qk::testing
