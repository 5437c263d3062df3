// The client side of qord in the test's own process: the spine's state for one node root (node
// id, host names, locale, handler tables), the class database with the test classes, the
// access lists, and connections over socket pairs in any session state. Messages go through
// the real read handler; what routing would get is taken off the routing queue.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_raw.h"
#include "platform/vk/vk_rec.h"
#include "qord/base/ctb.h"
#include "qord/base/mcp.h"
#include "qord/cdb/cdb.h"
#include "qord/client/acl.h"
#include "qord/client/cci.h"
#include "qord/client/client_module.h"
#include "qord/client/dsec.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_up_port.h"
#include "qord/spine/qord_util.h"
#include "testing/temp_root.h"

namespace coretest {

struct exited : std::runtime_error {
  explicit exited(int s) : std::runtime_error("qord_exit(" + std::to_string(s) + ")") {}
};
inline void throw_on_exit(int status, bool) { throw exited(status); }

// One per test program (the spine's state is process-wide).
class Core {
 public:
  Core() {
    qord_exit_hook = throw_on_exit;
    EXPECT_TRUE(qk::testing::install_stage(root.dir()));
    std::string test_stage = std::string(std::getenv("QK_BUILD")) + "/stage-test";
    EXPECT_EQ(std::system(("cp -a '" + test_stage + "/.' '" + root.dir() + "/'").c_str()), 0);
    // The daemon's log lines go to a file the tests read.
    log_path = root("/default.log");
    fflush(stderr);
    saved_stderr = dup(2);
    FILE* f = freopen(log_path.c_str(), "a", stderr);
    (void)f;
    env_set(0);
    init_misc();
    init_call_tables();
    build_daemon_locale_info();
    cdb_failure fail{};
    EXPECT_EQ(get_CDB_version_from_CDB(cluster_id, &fail), 0);
    cdb_load_options opt;
    opt.read_rm_defs = false;
    opt.write_version_file = false;
    EXPECT_EQ(cdb_read_reloc(cluster_id, opt, &fail), 0);
    qord_install_hooks({&qord_client_hooks, &qord_client_stub_hooks});
    // The spine expands node names through the client side, as the program connects it.
    static const spine_up_port spine = [] {
      spine_up_port p = spine_unconnected_up();
      p.select_expand = mcp_expand_node_names;
      return p;
    }();
    spine_connect_up(&spine);
    cci_setup_deadline = 0;
    EXPECT_EQ(acl_refresh(0), 0);
  }
  ~Core() {
    fflush(stderr);
    if (saved_stderr >= 0) dup2(saved_stderr, 2);
  }

  std::string log() const { return qk::testing::read_file(log_path); }

  // A connection in the open state (or `state`), local scope, with an identity.
  struct Conn {
    cci_conn* c = nullptr;
    int peer = -1;
    uint16_t lcid = 0;
    uint32_t unique = 0;
    uint32_t seq = 0;
    bool alive() const { return cci_find_conn(lcid, unique) == c; }
  };
  Conn open(uint16_t version = 19, const char* network = "root@LOCALHOST",
            const char* mapped = "root", uint16_t state = CCI_ST_OPEN) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Conn k;
    k.c = cci_adopt_connection(fds[0], false, 0);
    k.peer = fds[1];
    k.lcid = k.c->lcid;
    k.unique = k.c->unique;
    k.c->state = state;
    k.c->version = version;
    k.c->flags |= CCI_SCOPE_LOCAL;
    k.c->node_name = local_node_names[0];
    if (network) k.c->identity = ident_make(network, mapped);
    return k;
  }
  void close(Conn& k) {
    if (k.alive()) close_client_conn(k.c);
    if (k.peer >= 0) ::close(k.peer);
    k.peer = -1;
    drain_queues();
  }

  // Sends records as one message through the connection's read handler.
  void send(Conn& k, const std::vector<vkrec::Bytes>& recs, uint16_t flags = 0) {
    std::vector<vkrec::Bytes> r = recs;
    uint32_t id = 100;
    for (auto& x : r) qk::put_h32(x.data() + qorp::kCmdId, ++id);
    // Before a version is agreed any accepted version may stand in the header.
    uint8_t hv = uint8_t(k.c->version ? k.c->version : 19);
    std::vector<uint8_t> m = vk_raw::frame(r, hv, ++k.seq, flags);
    send_raw(k, m);
  }
  void send_raw(Conn& k, const std::vector<uint8_t>& m) {
    // Written in pieces as the socket takes them, the handler reading in between (one message per
    // call, as the loop would call it).
    size_t off = 0;
    while (off < m.size()) {
      ssize_t w = ::send(k.peer, m.data() + off, m.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) off += size_t(w);
      if (w < 0 && errno != EAGAIN) break;
      bool progressed = false;
      while (k.alive() && readable(k.c->fd)) {
        cci_read_client_soc(reinterpret_cast<uintptr_t>(k.c));
        progressed = true;
      }
      if (!k.alive()) break;
      if (w <= 0 && !progressed) usleep(1000);
    }
    while (k.alive() && readable(k.c->fd)) cci_read_client_soc(reinterpret_cast<uintptr_t>(k.c));
  }

  // The blocks routing would get now (the caller frees them with release()).
  std::vector<ctb*> take_blocks() {
    std::vector<ctb*> out;
    qord_qlink* l = qord_dequeue_all(&routing_queue);
    while (l) {
      qord_qlink* next = l->next;
      out.push_back(ctb_take_routing_element(l));
      l = next;
    }
    return out;
  }
  static void release(std::vector<ctb*>& blocks) {
    for (ctb* b : blocks) EXPECT_EQ(free_ctb_check(b), 1);
    blocks.clear();
  }

  // Completes and writes every queued response, and reads what the peer end got.
  std::vector<std::vector<uint8_t>> responses(Conn& k) {
    drain_queues();
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buf;
    for (;;) {
      if (!readable(k.peer)) break;
      uint8_t tmp[65536];
      ssize_t n = read(k.peer, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.insert(buf.end(), tmp, tmp + n);
    }
    size_t at = 0;
    while (buf.size() - at >= 32) {
      uint32_t len = qk::get_h32(buf.data() + at);
      if (len < 32 || buf.size() - at < len) break;
      out.emplace_back(buf.begin() + long(at), buf.begin() + long(at + len));
      at += len;
    }
    return out;
  }
  void drain_queues() {
    mcp_complete_response_queue();
    while (!qord_queue_empty(&response_queue)) {
      qord_qlink* l = qord_dequeue_all(&response_queue);
      while (l) {
        qord_qlink* next = l->next;
        qord_hook.send_response(l);
        l = next;
      }
    }
  }
  static bool readable(int fd) {
    fd_set s;
    FD_ZERO(&s);
    FD_SET(fd, &s);
    struct timeval tv = {0, 0};
    return select(fd + 1, &s, nullptr, nullptr, &tv) > 0;
  }

  qk::testing::TempRoot root;
  std::string log_path;
  int saved_stderr = -1;
};

}  // namespace coretest
