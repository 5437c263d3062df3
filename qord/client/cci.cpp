// Client connections: servers, accept, framed reading with signature blocks, header checks,
// writing, closing.
#include "qord/client/cci.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>

#include "common/dae/dae.h"
#include "common/qk/codec.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"
#include "qord/base/ctb.h"
#include "qord/base/mcp.h"
#include "qord/client/cci_port.h"
#include "qord/client/dsec.h"
#include "qord/client/mcp_internal.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.8";

int daemon_server_socket = -1;
int client_server_socket = -1;
int remote_client_count;
uint32_t cci_conn_unique = 1;
// The descriptors above the limit stay for managers, peers, files and the security pipe.
int cci_fd_limit = QORD_MAX_FDS - 24;
double cci_setup_deadline = 60;
int cci_setup_per_owner = 64;
int cci_root_reserve = 64;
int cci_local_reserve = 128;
int cci_conns_per_user = 256;
int cci_conns_per_source = 64;
int cci_source_spare_factor = 4;
uint32_t cci_setup_max_message = 64u << 10;
uint64_t cci_setup_max_bytes = 16u << 20;
uint64_t cci_setup_bytes;

const char* const cci_server_path = "/var/qk/IW/soc/vk/clsrv";

namespace {

const cci_up_port kUnconnected{};
const cci_up_port* up_port = &kUnconnected;

}  // namespace

void cci_connect_up(const cci_up_port* port) { up_port = port ? port : &kUnconnected; }
const cci_up_port& cci_up() { return *up_port; }

namespace {

int bind_retries;

// Why the stream hooks refused a message (logged once the reader gives up).
uint32_t hook_refusal;

void trace_sig(cci_conn* c) {
  if (!trace_levels[TRC_MSGS]) return;
  uint32_t n = 8u + c->sig_len1 + c->sig_len2;
  struct iovec v = {c->sigbuf, n};
  dump_msg_iov(QOR_TRACE_TYPE_SIGNATURE, 0, c->lcid, &v, 1);
}

void grow_sigbuf(cci_conn* c, uint32_t need) {
  if (need <= c->sigbuf_size) return;
  c->sigbuf = static_cast<uint8_t*>(qord_realloc(c->sigbuf, need));
  c->sigbuf_size = uint16_t(need);
}

// What one read of a client socket brought in and the handler has not yet taken. The daemon's
// main thread reads one connection at a time, so one buffer serves all of them; whatever is
// left of a message not yet complete is kept in that connection's own signature and message
// buffers, as before.
struct cci_feed {
  const uint8_t* p;
  size_t n;
};

uint8_t cci_rdbuf[64 << 10];

uint32_t feed_take(cci_feed& f, uint8_t* dst, uint32_t want) {
  uint32_t k = uint32_t(std::min<size_t>(want, f.n));
  std::memcpy(dst, f.p, k);
  f.p += k;
  f.n -= k;
  return k;
}

// Takes the two signature blocks in front of a protected message from the feed. 1 complete,
// 0 the feed ran out first, -2 a bad marker or length.
int read_signatures(cci_conn* c, cci_feed& f) {
  for (;;) {
    uint32_t want;
    switch (c->sig_step) {
      case CCI_SIG_EXPECT:
        want = qorp::kSigHead;
        break;
      case CCI_SIG_FIRST:
        want = qorp::kSigHead + c->sig_len1 + qorp::kSigHead;
        break;
      default:
        want = 2 * qorp::kSigHead + c->sig_len1 + c->sig_len2;
        break;
    }
    if (c->sig_nread < want) {
      c->sig_nread =
          uint16_t(c->sig_nread + feed_take(f, c->sigbuf + c->sig_nread, want - c->sig_nread));
      if (c->sig_nread < want) return 0;
    }
    uint8_t* p = c->sigbuf;
    if (c->sig_step == CCI_SIG_EXPECT) {
      uint16_t l1 = qk::get_be16(p + 1);
      if (p[0] != qorp::kSigMarker || p[3] != qorp::kSig1Tag || l1 > qorp::kSigMax) return -2;
      c->sig_len1 = l1;
      grow_sigbuf(c, l1 + 8u);
      c->sig_step = CCI_SIG_FIRST;
      continue;
    }
    if (c->sig_step == CCI_SIG_FIRST) {
      uint8_t* h = p + 4 + c->sig_len1;
      uint16_t l2 = qk::get_be16(h + 1);
      if (h[0] != qorp::kSigMarker || h[3] != qorp::kSig2Tag || l2 > qorp::kSigMax) return -2;
      c->sig_len2 = l2;
      grow_sigbuf(c, c->sig_len1 + l2 + 8u);
      c->sig_step = CCI_SIG_SECOND;
      continue;
    }
    trace_sig(c);
    c->sig_step = CCI_SIG_NONE;
    c->sig_nread = 0;
    return 1;
  }
}

int cci_hdr_done(cci_conn* c, uint8_t* buf, uint32_t len);
int cci_msg_done(cci_conn* c, uint8_t* buf, uint32_t len);

// Takes one request from the feed into the connection's message buffer: the header first (its
// checks decide the length and may refuse), then the rest. 1 complete, 0 the feed ran out
// first, -1 refused or out of memory.
int read_message(cci_conn* c, cci_feed& f) {
  constexpr uint32_t hdr = qorp::kHdrMin;
  if (c->msgbuf == nullptr) {
    c->msgbuf = static_cast<uint8_t*>(qord_malloc_no_err_chk(512));
    if (c->msgbuf == nullptr) return -1;
    c->msgbuf_size = 512;
    c->msg_nread = 0;
  }
  if (c->msg_nread < hdr) {
    c->msg_nread += feed_take(f, c->msgbuf + c->msg_nread, hdr - c->msg_nread);
    if (c->msg_nread < hdr) return 0;
    if (cci_hdr_done(c, c->msgbuf, hdr) != 0) return -1;
    uint32_t total = qk::get_h32(c->msgbuf);
    // A length that does not even cover the header can never complete.
    if (total < hdr) return -1;
    if (total > c->msgbuf_size) {
      uint32_t grown = total > 0xFFFFFFFCu ? 0 : (total + 3) & ~3u;
      if (grown == 0) return -1;
      auto* nb = static_cast<uint8_t*>(qord_realloc_no_err_chk(c->msgbuf, grown));
      if (nb == nullptr) return -1;
      c->msgbuf = nb;
      c->msgbuf_size = grown;
    }
  }
  uint32_t total = qk::get_h32(c->msgbuf);
  c->msg_nread += feed_take(f, c->msgbuf + c->msg_nread, total - c->msg_nread);
  if (c->msg_nread < total) return 0;
  if (cci_msg_done(c, c->msgbuf, total) != 0) return -1;
  if (trace_levels[TRC_MSGS]) {
    struct iovec iov = {c->msgbuf, total};
    dump_msg_iov(XCB_CLNTCMD, 0, c->lcid, &iov, 1);
  }
  return 1;
}

void dq_insert(cci_conn* c) {
  if (c->flags & CCI_F_ON_DELAYQ) return;
  c->flags |= CCI_F_ON_DELAYQ;
  if (!delayed_response_queue) {
    c->dq_next = c->dq_prev = c;
    delayed_response_queue = c;
    return;
  }
  cci_conn* head = delayed_response_queue;
  c->dq_next = head;
  c->dq_prev = head->dq_prev;
  head->dq_prev->dq_next = c;
  head->dq_prev = c;
}

void dq_remove(cci_conn* c) {
  if (!(c->flags & CCI_F_ON_DELAYQ)) return;
  c->flags &= ~CCI_F_ON_DELAYQ;
  if (c->dq_next == c) {
    delayed_response_queue = nullptr;
  } else {
    c->dq_prev->dq_next = c->dq_next;
    c->dq_next->dq_prev = c->dq_prev;
    if (delayed_response_queue == c) delayed_response_queue = c->dq_next;
  }
  c->dq_next = c->dq_prev = nullptr;
}

void free_block(cci_conn* c) {
  std::memset(c->tag, 0, 4);
  daemon_cntrs[DC_LCCB_FREED]++;
  std::free(c);
}

void write_handler(uintptr_t arg) { cci_send_rsp(reinterpret_cast<cci_conn*>(arg)); }

void setup_deadline(uintptr_t lcid, uintptr_t unique) {
  cci_conn* c = cci_find_conn(uint16_t(lcid), uint32_t(unique));
  if (c && c->state != CCI_ST_OPEN && !(c->flags & CCI_F_CLOSING)) cci_refuse(c, CCI_BAD_DEADLINE);
}

// The set-up deadlines of the connections in the order they were accepted (each is its accept
// time and the same limit, so the order is also that of the deadlines), with one scheduled
// action for the first. An action per connection made every accept walk the scheduler's whole
// queue past the deadlines of the minute's earlier connections, most of them long set up.
struct SetupDue {
  uint16_t lcid;
  uint32_t unique;
  int64_t due;  // on the scheduler's clock
};
std::deque<SetupDue> setup_due;
bool setup_timer_armed = false;

void setup_deadlines(uintptr_t, uintptr_t);

void arm_setup_deadlines() {
  if (setup_timer_armed || setup_due.empty()) return;
  double left = double(setup_due.front().due - sched_clock()) / 1e9;
  setup_timer_armed = true;
  sched_action2(setup_deadlines, 0, 0, left > 0 ? left : 0);
}

void setup_deadlines(uintptr_t, uintptr_t) {
  setup_timer_armed = false;
  int64_t now = sched_clock();
  while (!setup_due.empty() && setup_due.front().due <= now) {
    SetupDue d = setup_due.front();
    setup_due.pop_front();
    setup_deadline(d.lcid, d.unique);
  }
  arm_setup_deadlines();
}

// Gives back what the message being read was counted for in cci_setup_bytes.
void release_setup_charge(cci_conn* c) {
  cci_setup_bytes -= std::min<uint64_t>(cci_setup_bytes, c->setup_charge);
  c->setup_charge = 0;
}

// Why a new connection of an owner (local uid, or remote address) is refused, or null. The
// kernel gives the lowest free descriptor, so a descriptor at or above a share's bound means
// everything below it is taken: the top cci_root_reserve client descriptors are kept for
// root's local clients, the cci_local_reserve below them for local clients of any user, so that
// neither remote clients nor one local user can take the descriptors root needs. Each local
// user (root aside) may hold cci_conns_per_user connections, each remote address
// cci_conns_per_source, set up or not; and cci_setup_per_owner of them not yet set up. An
// address that already holds connections must also leave cci_source_spare_factor times as many
// of the remote clients' descriptors free. `remote` is a client of another host: one of this
// host's own TCP clients is a local owner here.
const char* owner_refusal(int fd, bool remote, bool known, uint32_t uid, uint32_t addr) {
  // Root's own clients are not held to it: root could stop the daemon anyway, and a busy
  // node's root commands must not be refused for each other.
  if (!remote && known && uid == 0) return nullptr;
  int root_bound = cci_fd_limit - std::max(cci_root_reserve, 0);
  if (fd >= root_bound) return "kept for root";
  int remote_bound = root_bound - std::max(cci_local_reserve, 0);
  if (remote && fd >= remote_bound) return "kept for local clients";
  int most = remote ? cci_conns_per_source : cci_conns_per_user;
  if (!idxctrl_log_conn_cb) return nullptr;
  int held = 0, unset = 0;
  for (int i = 0; i <= idxctrl_log_conn_cb->highest; ++i) {
    auto* o = static_cast<cci_conn*>(get_ptr_for_index(idxctrl_log_conn_cb, i));
    if (!o || o->fd < 0) continue;
    bool o_remote = (o->flags & CCI_F_REMOTE) && !o->owner_here;
    bool same = remote ? o_remote && o->peer_addr == addr
                       : !o_remote && o->owner_known == known && o->owner_uid == uid;
    if (!same) continue;
    if (most > 0 && ++held >= most) return "its share of sessions held";
    if (o->state != CCI_ST_OPEN && !(o->flags & CCI_F_CLOSING) && cci_setup_per_owner > 0 &&
        ++unset >= cci_setup_per_owner)
      return "its share of sessions not yet set up held";
  }
  if (remote && held > 0 && cci_source_spare_factor > 0 &&
      remote_bound - fd <= held * cci_source_spare_factor)
    return "the rest of the remote share left to other addresses";
  return nullptr;
}

// The uid the kernel records for the socket of this host's network namespace at the other end
// of a TCP connection (its own address and port `peer`, the connection's other end `self`):
// 1 found, 0 no socket of this namespace is that end, -1 the kernel did not say.
int tcp_peer_uid(const sockaddr_in& self, const sockaddr_in& peer, uint32_t* uid) {
  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = peer.sin_port;
  req.r.id.idiag_dport = self.sin_port;
  req.r.id.idiag_src[0] = peer.sin_addr.s_addr;
  req.r.id.idiag_dst[0] = self.sin_addr.s_addr;
  req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int result = -1;
  if (sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      ssize_t(sizeof req)) {
    // The kernel answers an exact look-up before sendto returns.
    alignas(nlmsghdr) uint8_t buf[1024];
    ssize_t n = recv(nl, buf, sizeof buf, MSG_DONTWAIT);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (n > 0 && NLMSG_OK(h, size_t(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (m->id.idiag_src[0] == peer.sin_addr.s_addr && m->id.idiag_sport == peer.sin_port) {
        *uid = m->idiag_uid;
        result = 1;
      }
    } else if (n > 0 && NLMSG_OK(h, size_t(n)) && h->nlmsg_type == NLMSG_ERROR &&
               h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
               static_cast<nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT) {
      result = 0;
    }
  }
  close(nl);
  return result;
}

// Whether `addr` is one of the host's own interface addresses.
bool own_address(in_addr_t addr) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool own = false;
  for (ifaddrs* i = list; i && !own; i = i->ifa_next)
    own = i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
          reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == addr;
  freeifaddrs(list);
  return own;
}

// Whether TCP connection `fd` comes from this host itself; then *known and *uid say whose
// client it is, where the kernel tells. A loopback address or one of the host's own addresses
// is this host's even when the kernel does not name the user.
bool tcp_from_here(int fd, bool* known, uint32_t* uid) {
  sockaddr_in self{}, peer{};
  socklen_t sl = sizeof self, pl = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || self.sin_family != AF_INET ||
      peer.sin_family != AF_INET)
    return false;
  int told = tcp_peer_uid(self, peer, uid);
  *known = told == 1;
  if (*known) return true;
  if ((ntohl(peer.sin_addr.s_addr) >> 24) == 127 || peer.sin_addr.s_addr == self.sin_addr.s_addr)
    return true;
  // The look-up covers every address of the host; the list of addresses is asked for only when
  // the kernel gave no answer.
  return told < 0 && own_address(peer.sin_addr.s_addr);
}

void cci_accept(int sfd, bool tcp) {
  struct sockaddr_in sin {};
  socklen_t slen = sizeof sin;
  int fd = accept4(sfd, tcp ? reinterpret_cast<sockaddr*>(&sin) : nullptr, tcp ? &slen : nullptr,
                   SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      QTRC(TRC_CCI, "cci: accept would block\n");
      return;
    }
    int err = errno;
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_202, "accept", err, std::strerror(err));
    return;
  }
  cci_adopt_connection(fd, tcp, tcp ? sin.sin_addr.s_addr : 0);
}

void cci_accept_Unix_conn(uintptr_t fd) { cci_accept(int(fd), false); }
void cci_accept_Internet_conn(uintptr_t fd) { cci_accept(int(fd), true); }

void internet_retry(uintptr_t, uintptr_t) { cci_make_Internet_server(1); }

void internet_fail(const char* call, int err) {
  log_syscall_err(QORD_POS, call, err);
  if (daemon_server_socket >= 0) close(daemon_server_socket);
  daemon_server_socket = -1;
  qord_flags &= ~QF_REMOTE_CLIENTS;
}

}  // namespace

// ---- servers -----------------------------------------------------------------------------------

void cci_make_Unix_server() {
  client_server_socket = make_Unix_server(cci_server_path, cci_accept_Unix_conn, 0666);
}

void cci_make_Internet_server(int retry) {
  if (retry == 0 && daemon_server_socket >= 0) return;
  if (retry == 1 && daemon_server_socket < 0) return;
  if (retry == 0) {
    bind_retries = 0;
    daemon_server_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (daemon_server_socket < 0) return internet_fail("socket", errno);
    int on = 1;
    if (setsockopt(daemon_server_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
      return internet_fail("setsockopt", errno);
  }
  struct sockaddr_in sin {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  sin.sin_port = daemon_port_number;
  if (bind(daemon_server_socket, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    int err = errno;
    if (err == EADDRINUSE && bind_retries < 3) {
      bind_retries++;
      QTRC(TRC_CCI, "retry bind to Internet socket in 10 seconds\n");
      sched_action(internet_retry, 0, 10);
      return;
    }
    return internet_fail("bind", err);
  }
  int fl = fcntl(daemon_server_socket, F_GETFL);
  fcntl(daemon_server_socket, F_SETFL, fl | O_NONBLOCK);
  if (listen(daemon_server_socket, 128) != 0) return internet_fail("listen", errno);
  add_read_select(daemon_server_socket, uintptr_t(daemon_server_socket), cci_accept_Internet_conn);
  QTRC(TRC_CCI, "cci: Internet server on port %d\n", int(ntohs(daemon_port_number)));
}

void cci_rm_Internet_server() {
  if (daemon_server_socket >= 0) {
    if (soc_call_tbl[daemon_server_socket].handler == cci_accept_Internet_conn)
      free_read_select(daemon_server_socket);
    close(daemon_server_socket);
  }
  daemon_server_socket = -1;
  qord_flags &= ~QF_REMOTE_CLIENTS;
}

// ---- connections --------------------------------------------------------------------------------

cci_conn* cci_adopt_connection(int fd, bool remote, uint32_t peer_addr) {
  if (fd >= cci_fd_limit || fd >= QORD_MAX_FDS) {
    daemon_cntrs[DC_CCI_CONN_REJECTS]++;
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_203, "C");
    close(fd);
    return nullptr;
  }
  struct ucred cred {};
  socklen_t clen = sizeof cred;
  bool known = !remote && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 &&
               clen == sizeof cred;
  bool here = remote && tcp_from_here(fd, &known, &cred.uid);
  if (const char* why = owner_refusal(fd, remote && !here, known, cred.uid, peer_addr)) {
    // Refused quietly but counted: the log is not the place a flood may fill.
    daemon_cntrs[DC_CCI_CONN_REJECTS]++;
    if (remote && !here) {
      QTRC(TRC_CCI, "cci: remote connection on descriptor %d refused: %s\n", fd, why);
    } else {
      QTRC(TRC_CCI, "cci: connection of uid %u on descriptor %d refused: %s\n",
           unsigned(cred.uid), fd, why);
    }
    close(fd);
    return nullptr;
  }
  int size = 32768;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
    log_syscall_err(QORD_POS, "setsockopt", errno);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
    log_syscall_err(QORD_POS, "setsockopt", errno);
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  auto* c = static_cast<cci_conn*>(qord_malloc_clear(sizeof(cci_conn)));
  std::memcpy(c->tag, "BCCL", 4);
  daemon_cntrs[DC_LCCB_CREATED]++;
  c->lcid = uint16_t(save_ptr_get_index(&idxctrl_log_conn_cb, c));
  c->fd = fd;
  c->owner_known = known;
  c->owner_uid = cred.uid;
  c->owner_here = here;
  cci_conn_unique = cci_conn_unique == 0xFFFFFFFF ? 1 : cci_conn_unique + 1;
  c->unique = cci_conn_unique;
  c->state = CCI_ST_START;
  c->sig_step = CCI_SIG_NONE;
  c->sigbuf = static_cast<uint8_t*>(qord_malloc(64));
  c->sigbuf_size = 64;
  char* name = nullptr;
  if (qk_pmsg_get_locale_1(daemon_locale_info, daemon_locale_info_len, QK_PMSG_LOC_MESSAGES,
                           &name) != 0)
    log_assert(QORD_POS, daemon_locale_info_len, 0, "daemon locale block");
  c->locale_name = qord_strdup(name);
  std::free(name);
  gettimeofday(&c->accepted, nullptr);
  add_read_select(fd, reinterpret_cast<uintptr_t>(c), cci_read_client_soc);
  if (remote) {
    c->flags |= CCI_F_REMOTE;
    c->peer_addr = peer_addr;
    remote_client_count++;
  }
  if (cci_setup_deadline > 0) {
    // The oldest entries are of sessions long set up or gone: dropped here, or every connection
    // of the last minute kept its entry until its deadline passed.
    while (!setup_due.empty()) {
      cci_conn* o = cci_find_conn(setup_due.front().lcid, setup_due.front().unique);
      if (o && o->state != CCI_ST_OPEN && !(o->flags & CCI_F_CLOSING)) break;
      setup_due.pop_front();
    }
    setup_due.push_back({c->lcid, c->unique, sched_clock() + int64_t(cci_setup_deadline * 1e9)});
    arm_setup_deadlines();
  }
  QTRC(TRC_CCI, "cci: accepted %s connection %d on descriptor %d\n", remote ? "remote" : "local",
       int(c->lcid), fd);
  return c;
}

cci_conn* cci_find_conn(uint16_t lcid, uint32_t unique) {
  auto* c = static_cast<cci_conn*>(get_ptr_for_index(idxctrl_log_conn_cb, lcid));
  if (!c || c->unique != unique) return nullptr;
  return c;
}

uint32_t cci_check_header(const cci_conn* c, const uint8_t* msg, uint32_t len) {
  uint32_t mask = 0;
  uint8_t v = msg[qorp::kHdrVersion];
  if (c->version == 0 ? (v < qorp::kVersionLowest || v > qorp::kVersionHighest) : v != c->version)
    mask |= CCI_HDR_VERSION;
  if (qk::get_h32(msg + qorp::kHdrMagic) != qorp::kMagic) mask |= CCI_HDR_MAGIC;
  if (qk::get_h16(msg + qorp::kHdrMark) != qorp::kReqMark) mask |= CCI_HDR_MARK;
  uint32_t count = qk::get_h32(msg + qorp::kHdrCount);
  uint32_t hlen = qk::get_h32(msg + qorp::kHdrLen);
  if (count == 0) mask |= CCI_HDR_NO_COMMANDS;
  if (count > 0) {
    if (count > (len - qorp::kHdrOffsets) / 4) {
      mask |= CCI_HDR_OFFSETS;
    } else {
      uint32_t first = qk::get_h32(msg + qorp::kHdrOffsets);
      if (first != hlen || hlen < qorp::kHdrOffsets + 4 * count) mask |= CCI_HDR_FIRST;
      uint32_t prev = 0, prev_len = 0;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t off = qk::get_h32(msg + qorp::kHdrOffsets + 4 * i);
        if (off >= len || len - off < 4) {
          mask |= CCI_HDR_OFFSETS;
          break;
        }
        if (i > 0) {
          if (off <= prev) {
            mask |= CCI_HDR_OFFSETS;
            break;
          }
          if (off != prev + prev_len) mask |= CCI_HDR_GAP;
        }
        prev = off;
        prev_len = qk::get_h32(msg + off);
        if (i == count - 1 && uint64_t(off) + prev_len != len) mask |= CCI_HDR_END;
      }
    }
  }
  if (c->version >= qorp::kVersionSeqChecked && qk::get_h32(msg + qorp::kHdrSeq) != c->req_seq)
    mask |= CCI_HDR_SEQUENCE;
  return mask;
}

// Handles one complete request taken off the connection. False when the connection is gone
// or is no longer read (closed, or handed on to be closed).
static bool cci_handle_request(cci_conn* c) {
  release_setup_charge(c);
  uint8_t* msg = c->msgbuf;
  uint32_t len = qk::get_h32(msg);
  c->msgbuf = nullptr;
  c->msgbuf_size = 0;
  c->msg_nread = 0;
  c->convert = false;
  bool protect = c->flags & CCI_F_PROTECT;
  if (protect) c->sig_step = CCI_SIG_EXPECT;
  if (c->flags & CCI_F_CLOSING) {
    std::free(msg);
    return true;
  }
  c->req_seq = c->req_seq == 0xFFFFFFFF ? 1 : c->req_seq + 1;
  uint32_t mask = cci_check_header(c, msg, len);
  if (mask) {
    std::free(msg);
    cci_refuse(c, mask);
    return false;
  }
  // Every record must fit its own layout before any handler reads it.
  uint32_t count = qk::get_h32(msg + qorp::kHdrCount);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t off = qk::get_h32(msg + qorp::kHdrOffsets + 4 * i);
    char why[80];
    if (qk_pmsg_check_qorcp_cmd_1(msg + off, qk::get_h32(msg + off), why, sizeof why) != 0) {
      QTRC(TRC_CCI, "cci: record %u refused: %s\n", i, why);
      std::free(msg);
      cci_refuse(c, CCI_BAD_RECORD);
      return false;
    }
  }
  uint16_t lcid = c->lcid;
  uint32_t unique = c->unique;
  if (c->state == CCI_ST_OPEN) {
    if (mcp_process_client_cmds(c, msg, len) < 0) {
      close_client_conn(c);
      return false;
    }
  } else {
    cci_session_setup(c, msg, len);
  }
  // Handling may have closed the connection and freed its block.
  return cci_find_conn(lcid, unique) == c;
}

void cci_read_client_soc(uintptr_t arg) {
  auto* c = reinterpret_cast<cci_conn*>(arg);
  // One read takes in whatever the client has sent; every whole request in it is handled
  // now (the socket will not report those bytes again), and a partial one waits in the
  // connection's buffers for the next read.
  ssize_t n;
  do {
    n = read(c->fd, cci_rdbuf, sizeof cci_rdbuf);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) return close_client_conn(c);
  cci_feed f = {cci_rdbuf, size_t(n)};
  while (f.n > 0) {
    if (c->sig_step != CCI_SIG_NONE) {
      int r = read_signatures(c, f);
      if (r == 0) return;
      if (r < 0) return cci_refuse(c, CCI_BAD_SIGBLOCK);
    }
    hook_refusal = 0;
    int r = read_message(c, f);
    if (r == 0) return;
    if (r < 0) {
      uint32_t why = hook_refusal;
      hook_refusal = 0;
      if (why) return cci_refuse(c, why);
      return close_client_conn(c);
    }
    if (!cci_handle_request(c)) return;
  }
}

// The stream reader's hooks for client connections: the first signature and the byte order
// when the header is in, the rest once the message is complete.
int cci_stream_hdr_done(void* conn, uint8_t* buf, uint32_t len) {
  auto* c = static_cast<cci_conn*>(conn);
  if (std::memcmp(c->tag, "BCCL", 4) != 0) return 0;
  return cci_hdr_done(c, buf, len);
}

int cci_stream_msg_done(void* conn, uint8_t* buf, uint32_t len) {
  auto* c = static_cast<cci_conn*>(conn);
  if (std::memcmp(c->tag, "BCCL", 4) != 0) return 0;
  return cci_msg_done(c, buf, len);
}

namespace {

int cci_hdr_done(cci_conn* c, uint8_t* buf, uint32_t len) {
  if (len < qorp::kHdrMin) return 0;
  if ((c->flags & CCI_F_PROTECT) && dsec_verify_message(c, 0, buf, qorp::kHdrMin) != 0) {
    hook_refusal = CCI_BAD_SIGNATURE;
    return -1;
  }
  c->convert = qk_pmsg_qorcp_swapped_1(buf) != 0;
  if (c->convert) qk::put_h32(buf, qk::bswap32(qk::get_h32(buf)));
  uint32_t total = qk::get_h32(buf);
  if (total < qorp::kHdrMin || total > qorp::kMaxMessage) {
    hook_refusal = CCI_BAD_LENGTH;
    return -1;
  }
  if (c->state != CCI_ST_OPEN) {
    // Before set-up only the small set-up messages come, and what all such sessions hold
    // together is bounded.
    if (total > cci_setup_max_message || cci_setup_bytes + total > cci_setup_max_bytes) {
      hook_refusal = CCI_BAD_LENGTH;
      return -1;
    }
    release_setup_charge(c);
    c->setup_charge = total;
    cci_setup_bytes += total;
  }
  return 0;
}

int cci_msg_done(cci_conn* c, uint8_t* buf, uint32_t len) {
  if (c->convert) {
    uint32_t count = qk::bswap32(qk::get_h32(buf + qorp::kHdrCount));
    if (qk_pmsg_convert_qorcp_hdr_1(buf, len, count) != 0) {
      hook_refusal = CCI_BAD_RECORD;
      return -1;
    }
  }
  if (c->flags & CCI_F_PROTECT) {
    uint32_t hlen = qk::get_h32(buf + qorp::kHdrLen);
    if (hlen > len || dsec_verify_message(c, 1, buf + hlen, len - hlen) != 0) {
      hook_refusal = CCI_BAD_SIGNATURE;
      return -1;
    }
  }
  if (c->convert && qk_pmsg_convert_qorcp_cmds_1(buf, len) != 0) {
    hook_refusal = CCI_BAD_RECORD;
    return -1;
  }
  return 0;
}

}  // namespace

void cci_send_rsp(cci_conn* c) {
  if (c->fd >= 0) free_write_select(c->fd);
  if (c->flags & CCI_F_FREE_ON_RSPQ) return free_block(c);
  int r = write_stream_soc(c->fd, &c->wq, c->lcid);
  uint64_t left = 0;
  for (qord_xcb* x = c->wq.head; x; x = x->next) left += x->total_len - x->sent;
  c->wq_bytes = left;
  if (r < 0) return close_client_conn(c);
  if (r == 0) {
    qord_answer_sent();
    dq_remove(c);
    if (c->flags & CCI_F_CLOSING) close_client_conn(c);
    return;
  }
  dq_insert(c);
  add_write_select(c->fd, reinterpret_cast<uintptr_t>(c), write_handler);
}

void cci_mark_closing(cci_conn* c) {
  c->flags |= CCI_F_CLOSING;
  if (!(c->flags & (CCI_F_ON_RSPQ | CCI_F_ON_DELAYQ))) {
    c->flags |= CCI_F_ON_RSPQ;
    qord_enqueue(&response_queue, &c->rsp_link);
  }
}

void cci_refuse(cci_conn* c, uint32_t mask) {
  log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_204, int(mask));
  close_client_conn(c);
}

void close_client_conn(cci_conn* c) {
  QORD_ASSERT(std::memcmp(c->tag, "BCCL", 4) == 0, 0, 0, "close_client_conn: bad block");
  if (c->flags & CCI_F_FREE_ON_RSPQ) return;  // closed already; the loop frees it
  QTRC(TRC_CCI, "cci: closing connection %d (descriptor %d)\n", int(c->lcid), c->fd);
  if (cci_up().drop_registrations) {
    cci_up().drop_registrations(c);
  } else {
    for (ctb* b = c->reg_cmds.first; b;) {
      ctb* next = b->lnext;
      b->lnext = b->lprev = nullptr;
      b->session = nullptr;
      b = next;
    }
    c->reg_cmds.first = c->reg_cmds.last = nullptr;
  }
  mcp_ignore_rsps(c);
  release_setup_charge(c);
  std::free(c->identity);
  c->identity = nullptr;
  dsec_free_context(c);
  std::free(c->name);
  std::free(c->locale);
  std::free(c->locale_name);
  std::free(c->sigbuf);
  std::free(c->msgbuf);
  std::free(c->held_setup);
  c->held_setup = nullptr;
  c->name = nullptr;
  c->locale = nullptr;
  c->locale_name = nullptr;
  c->sigbuf = nullptr;
  c->msgbuf = nullptr;
  dq_remove(c);
  free_xcb_queue(&c->wq);
  if (c->pending) free_xcb(c->pending);
  c->pending = nullptr;
  if (c->flags & CCI_F_REMOTE) remote_client_count--;
  remove_ptr_for_index(&idxctrl_log_conn_cb, c->lcid);
  int fd = c->fd;
  if (c->flags & CCI_F_ON_RSPQ) {
    c->flags |= CCI_F_FREE_ON_RSPQ;
    c->fd = -2;
  } else {
    free_block(c);
  }
  if (fd >= 0) {
    free_write_select(fd);
    free_read_select(fd);
    close(fd);
  }
}

void cci_check_sessions() {
  if (!idxctrl_log_conn_cb) return;
  for (int i = 0; i <= idxctrl_log_conn_cb->highest; ++i) {
    auto* c = static_cast<cci_conn*>(get_ptr_for_index(idxctrl_log_conn_cb, i));
    if (!c || c->fd < 0 || !(c->flags & CCI_SCOPE_MASK)) continue;
    uint32_t now = get_session_scope(c->req_scope);
    if (now != (c->flags & CCI_SCOPE_MASK)) close_client_conn(c);
  }
}

void cci_status_connections(int kind) {
  if (!idxctrl_log_conn_cb) return;
  for (int i = 0; i <= idxctrl_log_conn_cb->highest; ++i) {
    auto* c = static_cast<cci_conn*>(get_ptr_for_index(idxctrl_log_conn_cb, i));
    if (!c) continue;
    bool peer = c->fd == -1;
    bool remote = (c->flags & CCI_F_REMOTE) != 0;
    if (kind == 2) {
      if (peer) dae_inform_printf("  %6d         %4d\n", int(c->lcid), 0);
      continue;
    }
    if (peer || remote != (kind == 1)) continue;
    char when[64];
    time_t t = c->accepted.tv_sec;
    struct tm tm;
    localtime_r(&t, &tm);
    if (std::strftime(when, sizeof when, "%A %D %T", &tm) == 0) when[0] = 0;
    dae_inform_printf("  %6d         %3d        %7d    %s\n", int(c->lcid), c->fd, int(c->pid),
                      when);
  }
}
