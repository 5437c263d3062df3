// Group services: the one client core over the daemon's local socket. The C calls and the
// client classes sit on it; so does the test provider.
//
// A Connection sends requests and waits for their replies; notifications that arrive
// meanwhile are queued in arrival order, and responsiveness checks are answered at once with
// the answer the owner set (1: responsive). Not thread-safe: one owner thread, or a lock held
// around every call.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/gs/gs_wire.h"

namespace qk::gs {

// Where the daemon of domain `id` listens: /var/qk/<id>/soc/qkwygs/server_socket.
std::string socket_path(const std::string& id);
// The daemon of domain `id` holds a lock on /var/qk/<id>/soc/qkwygs/daemon.lock from its first
// step until it ends (the kernel lets go of it when the process dies): hold_daemon_lock takes it
// (the descriptor to keep open, -1 when it cannot), daemon_present tells whether a daemon of the
// domain, starting or running, holds it now.
int hold_daemon_lock(const std::string& id);
bool daemon_present(const std::string& id);
// The domain this process works for: the one QK_CLUSTER_NAME names, else the node's current
// domain (/var/qk/cfg/current_cluster); "" when neither names a peer domain.
std::string current_domain_id();

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects and sets up (pid, responsiveness interval and limit in seconds). Returns kOk,
  // the daemon's refusal (kNotReady while it exchanges state), or kEnded when there is no
  // daemon to talk to.
  int32_t open(const std::string& path, uint16_t interval, uint16_t limit, int timeout_ms);
  void close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // A request (the type and its body fields of `m`; seq is filled in): the daemon's reply, or
  // kEnded when the connection is gone or no reply came within timeout_ms.
  int32_t request(ClientMsg m, int timeout_ms);

  // Reads what the socket holds without blocking (wait_ms 0) or waiting up to wait_ms for
  // something. False when the connection is gone.
  bool pump(int wait_ms);
  // Takes the oldest queued notification; false when none.
  bool next(Notice& out);
  size_t queued() const { return notices_.size(); }

  // The answer given to responsiveness checks (1 responsive, 0 not; -1: do not answer).
  void set_answer(int32_t a) { answer_ = a; }
  // Asked for the answer of each check instead (runs inside pump / request).
  void set_check_handler(std::function<int32_t()> h) { check_ = std::move(h); }

 private:
  bool read_some(int wait_ms);
  bool take_frames();
  bool send_frame(const ClientMsg& m);

  int fd_ = -1;
  uint32_t seq_ = 0;
  int32_t answer_ = 1;
  std::function<int32_t()> check_;
  std::vector<uint8_t> in_;
  std::deque<Notice> notices_;
  std::deque<ClientMsg> replies_;
};

}  // namespace qk::gs
