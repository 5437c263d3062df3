#include "keb/kebmstr/master.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/keb/keb.h"
#include "platform/keb/keb_secure.h"
#include "security/has/has_thl.h"

namespace kebm {

using namespace keb;

int32_t now() { return int32_t(::time(nullptr)); }

int64_t mono_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Replies never wait for the requester: the loop serves every client and the children, so a
// requester that does not read (its socket queue full) loses this reply, not the master its
// loop. Such drops are counted and logged only now and then, so that a flood cannot fill the
// log either.
void Master::reply(const Requester& r, const std::vector<uint8_t>& pkt) {
  auto dropped = [&](const char* who) {
    int e = errno;
    if (e != EAGAIN && e != EWOULDBLOCK && e != ENOBUFS) {
      KEBELOG(who, 0, KEB_E_SOCKET_CALL, e);
      return;
    }
    if (dropped_replies_++ % 1000 == 0) KEBELOG(who, 0, KEB_E_SOCKET_CALL, e);
  };
  if (r.kind == REQ_UDP) {
    if (kebsendpkt(udp_, pkt.data(), pkt.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&r.peer), sizeof r.peer) < 0)
      dropped("udp");
    return;
  }
  if (r.kind == REQ_TCP) {
    // A request child may wait for its one requester; the master itself may not.
    int flags = request_child_ ? 0 : MSG_DONTWAIT;
    if (kebsendtcppkt(r.conn, pkt.data(), pkt.size(), flags) < 0) dropped("tcp");
    return;
  }
  std::string path = r.retaddr.path();
  if (path.empty()) return;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (send_unix_reply(a, pkt) < 0) dropped(path.c_str());
}

// The master's socket has one send buffer for all its requesters, and a datagram stays
// charged to it until its receiver reads it: requesters that do not read could fill it for
// everyone. When it is full, the reply goes once more from a socket of its own (whose
// datagrams are bounded by the receiver's queue); a receiver whose queue is full gets nothing.
int Master::send_unix_reply(const sockaddr_un& to, const std::vector<uint8_t>& pkt) {
  socklen_t len = keb_what_sockaddr_size(&to);
  const auto* addr = reinterpret_cast<const sockaddr*>(&to);
  int n = kebsendpkt(sock_, pkt.data(), pkt.size(), MSG_DONTWAIT, addr, len);
  if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return KEB_E_REPLY_SEND;
  n = kebsendpkt(fd, pkt.data(), pkt.size(), MSG_DONTWAIT, addr, len);
  int e = errno;
  ::close(fd);
  errno = e;
  return n;
}

ValidSubsys* Master::find_def(const std::string& name) {
  for (auto& v : table_)
    if (!v->deleted && v->name() == name) return v.get();
  return nullptr;
}

void Master::load_table() {
  if (opensubsys() < 0) {
    keberr(KEB_CLASS_ODM, ovraerrno, 0, nullptr, nullptr, 0, nullptr);
    ::_exit(1);
  }
  KEBsubsys s;
  for (int rc = readclass(1, nullptr, &s); rc > 0; rc = readclass(2, nullptr, &s)) {
    auto v = std::make_unique<ValidSubsys>();
    v->subsys = s;
    table_.push_back(std::move(v));
  }
  closeclass();
}

void Master::add_def(const std::string& name) {
  if (opensubsys() < 0) {
    KEBELOG(name.c_str(), ovraerrno, KEB_E_READ_DEFINITION, errno);
    return;
  }
  KEBsubsys s;
  int rc = readclass(1, name.c_str(), &s);
  if (rc > 0) {
    auto v = std::make_unique<ValidSubsys>();
    v->subsys = s;
    table_.push_back(std::move(v));
  } else {
    KEBELOG(name.c_str(), ovraerrno, KEB_E_READ_DEFINITION, errno);
  }
  closeclass();
}

void Master::drop_def(const std::string& name) {
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    ValidSubsys* v = it->get();
    if (v->deleted || v->name() != name) continue;
    v->deleted = true;
    if (v->forked == 0) table_.erase(it);
    return;
  }
}

int Master::master_socket_fds(std::vector<int>& out) const {
  out.clear();
  if (sock_ >= 0) out.push_back(sock_);
  if (sigfd_ >= 0) out.push_back(sigfd_);
  return int(out.size());
}

namespace {

bool trusted_hosts_known() {
  char* name = nullptr;
  if (sec__get_thl_filename(&name) != 0 || !name) return false;
  bool there = ::access(name, F_OK) == 0;
  std::free(name);
  return there;
}

// A path with "." or ".." components could pass a prefix test and name any file.
bool sender_privileged(const Requester& req) {
  return req.cred_known && (req.cred_uid == 0 || req.cred_gid == 0);
}

bool plain_path(const std::string& p) {
  return p.find("/../") == std::string::npos && p.find("/./") == std::string::npos &&
         (p.size() < 3 || p.compare(p.size() - 3, 3, "/..") != 0);
}

}  // namespace

int Master::open_inet(bool tcp) {
  int& fd = tcp ? tcp_ : udp_;
  if (fd >= 0) return 0;
  // Other hosts reach the TCP socket once this host trusts some (its trusted host list exists):
  // their requests then come over the secure channel. UDP has none and stays on the loopback.
  bool any = tcp && trusted_hosts_known();
  int s = bind_inet(tcp, any);
  if (s < 0 && any) {
    // The port is still held on some address (a closing socket): the loopback for now, and
    // every address again shortly.
    any = false;
    s = bind_inet(tcp, false);
    tcp_rebind_at_ = s >= 0 ? now() + 1 : 0;
  }
  if (s < 0) return -1;
  fd = s;
  if (tcp) {
    tcp_any_ = any;
    if (!any) watch_trusted_hosts();
  }
  return 0;
}

int Master::bind_inet(bool tcp, bool any) {
  int s = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(kebgetport()));
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (tcp && ::listen(s, 1024) != 0)) {
    ::close(s);
    return -1;
  }
  return s;
}

// The trusted host list may be made after the master started (the authentication daemon
// makes it on its first start): its directory, or the nearest one that exists, is watched so
// that the TCP socket is taken up for other hosts as soon as the list is there.
void Master::watch_trusted_hosts() {
  if (thl_watch_ < 0) thl_watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (thl_watch_ < 0) return;
  char* name = nullptr;
  if (sec__get_thl_filename(&name) != 0 || !name) return;
  std::string dir = name;
  std::free(name);
  if (thl_wd_ >= 0) ::inotify_rm_watch(thl_watch_, thl_wd_);
  thl_wd_ = -1;
  for (;;) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return;
    dir = slash == 0 ? "/" : dir.substr(0, slash);
    thl_wd_ = ::inotify_add_watch(thl_watch_, dir.c_str(),
                                  IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB);
    if (thl_wd_ >= 0 || dir == "/") return;
  }
}

void Master::trusted_hosts_changed() {
  if (thl_watch_ >= 0) {
    char b[4096];
    while (::read(thl_watch_, b, sizeof b) > 0) {
    }
  }
  bool retry = tcp_rebind_at_ != 0;
  tcp_rebind_at_ = 0;
  if (!opt_.remote_tcp || tcp_any_ || (tcp_ < 0 && !retry)) return;
  if (!trusted_hosts_known()) {
    watch_trusted_hosts();  // a directory on the way may have been made
    return;
  }
  // Every address cannot be bound while the loopback socket holds the port: it gives way (and
  // comes back, with a retry due, when every address is still refused).
  close_inet(true);
  open_inet(true);
  if (tcp_any_ && thl_watch_ >= 0) {
    ::close(thl_watch_);
    thl_watch_ = -1;
    thl_wd_ = -1;
  }
}

void Master::close_inet(bool tcp) {
  int& fd = tcp ? tcp_ : udp_;
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (tcp) tcp_any_ = false;
}

bool Master::open_tunnel(Requester& r, const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  r.tunnel = keb_setup_socket(&a, SOCK_DGRAM, 45000, 65536);
  if (r.tunnel < 0) return false;
  r.tunnel_path = path;
  r.retaddr = RetAddr::unix_path(path);
  return true;
}

void Master::close_tunnel(Requester& r) {
  if (r.tunnel >= 0) {
    ::close(r.tunnel);
    ::unlink(r.tunnel_path.c_str());
  }
  r.tunnel = -1;
}

int Master::relay(const Requester& r) {
  int last = 0;
  std::vector<uint8_t> b(8192);
  for (;;) {
    // A requester that hangs up ends the relay: nothing is left to pass its answers to.
    pollfd p[2] = {{r.tunnel, POLLIN, 0}, {r.conn, POLLRDHUP, 0}};
    if (::poll(p, 2, 60000) <= 0 || (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
    int n = kebrecvpkt(r.tunnel, b.data(), b.size(), 0, nullptr, nullptr, 60000);
    if (n <= 0) break;
    // The master sends without waiting for the requester (a request child may wait).
    last = kebsendtcppkt(r.conn, b.data(), size_t(n), request_child_ ? 0 : MSG_DONTWAIT);
    if (last < 0) break;
    if (size_t(n) >= HDR_SIZE) {
      int16_t c = get_hdr(b.data()).cont;
      if (c == CONT_END || c == CONT_RELAY_END) break;
    }
  }
  return last;
}

// A TCP connection is taken into the loop's poll set until its request has arrived whole (or
// its 10 s are over, or it hangs up): a requester that connects and sends nothing, or sends
// slowly, holds one of a bounded number of places, never the loop.
void Master::accept_tcp() {
  TcpPending t;
  socklen_t fl = sizeof t.peer;
  t.conn = ::accept4(tcp_, reinterpret_cast<sockaddr*>(&t.peer), &fl, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (t.conn < 0) return;
  if (tcp_pending_.size() >= kTcpPendingPerSource) {
    // What has arrived since the last poll counts: a request that has just begun is not silent.
    for (TcpPending& u : tcp_pending_) {
      int avail = 0;
      if (!u.spoke && ::ioctl(u.conn, FIONREAD, &avail) == 0 && avail > 0) u.spoke = true;
    }
  }
  t.accepted_ms = mono_ms();
  std::vector<PendingPlace> places;
  for (const TcpPending& u : tcp_pending_)
    places.push_back({tcp_source(u.peer), u.progress(), u.accepted_ms});
  int victim = tcp_pending_victim(places, tcp_source(t.peer), t.accepted_ms);
  if (victim == kTcpRefuseNew) {
    ::close(t.conn);
    return;
  }
  if (victim >= 0) {
    ::close(tcp_pending_[size_t(victim)].conn);
    tcp_pending_.erase(tcp_pending_.begin() + victim);
  }
  t.deadline = now() + kTcpRequestSeconds;
  tcp_pending_.push_back(t);
}

uint32_t tcp_source(const sockaddr_in& peer) {
  uint32_t a = ntohl(peer.sin_addr.s_addr);
  return (a >> 24) == 127 ? INADDR_LOOPBACK : a;
}

// A connection that has sent nothing gives way first, one whose request is under way last,
// the longest waiting first among equals: connecting alone, however often, never pushes out a
// request that is arriving. A connection just accepted counts as arriving for a moment (its
// first frame may be on its way), so that connections that send one byte each cannot push it
// out before it has spoken. A requester that has proved who it is never gives way to a new
// connection, which has proved nothing. A source at its limit gives way among its own
// places; otherwise, when the list is full, the places of the source that holds the most go
// first.
int Master::tcp_pending_victim(const std::vector<PendingPlace>& places, uint32_t source,
                               int64_t now_ms) {
  std::vector<size_t> held;
  for (const PendingPlace& t : places) {
    size_t n = 0;
    for (const PendingPlace& u : places)
      if (u.source == t.source) ++n;
    held.push_back(n);
  }
  size_t own = 0;
  for (const PendingPlace& t : places)
    if (t.source == source) ++own;
  bool at_limit = own >= kTcpPendingPerSource;
  if (!at_limit && places.size() < kTcpPendingMax) return -1;
  auto rank = [&](const PendingPlace& t) {
    return t.progress == 0 && now_ms - t.accepted_ms < kTcpArrivingMs ? 1 : t.progress;
  };
  int best = -1;
  for (size_t i = 0; i < places.size(); ++i) {
    const PendingPlace& t = places[i];
    if (at_limit && t.source != source) continue;
    if (t.progress >= 3) continue;
    if (best < 0) {
      best = int(i);
      continue;
    }
    const PendingPlace& b = places[size_t(best)];
    // Earlier in the list is older: only a lower rank, or more places held, wins.
    if (rank(t) < rank(b) || (rank(t) == rank(b) && held[i] > held[size_t(best)])) best = int(i);
  }
  return best < 0 ? kTcpRefuseNew : best;
}

// Serves the pending connections whose next frame is complete; drops those that ended or whose
// time is over. `ready` holds the pending connections poll found readable. A connection whose
// secure-channel exchange wants another frame waits again.
void Master::poll_tcp_pending(const std::vector<int>& ready) {
  int32_t t = now();
  std::vector<TcpPending> again;
  for (auto it = tcp_pending_.begin(); it != tcp_pending_.end() && !request_child_;) {
    bool readable = std::find(ready.begin(), ready.end(), it->conn) != ready.end();
    int state = readable ? tcp_request_state(it->conn, &it->spoke) : 0;
    if (state == 0 && t < it->deadline) {
      ++it;
      continue;
    }
    TcpPending p = std::move(*it);
    it = tcp_pending_.erase(it);
    if (state <= 0) {
      ::close(p.conn);
      continue;
    }
    if (serve_tcp(p)) again.push_back(std::move(p));
  }
  for (TcpPending& p : again) tcp_pending_.push_back(std::move(p));
}

// 1 when a whole framed request waits on the connection, 0 when not yet, -1 when it never
// will (closed, a bad frame header, too long).
int Master::tcp_request_state(int conn, bool* spoke) {
  uint8_t h[TCPHDR_SIZE];
  ssize_t n = ::recv(conn, h, sizeof h, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return -1;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  if (spoke) *spoke = true;
  if (size_t(n) < sizeof h) return 0;
  uint32_t hl = qk::get_be32(h), len = qk::get_be32(h + 4);
  if (hl != TCPHDR_SIZE || len > RECV_MAX) return -1;
  int avail = 0;
  if (::ioctl(conn, FIONREAD, &avail) != 0) return -1;
  return size_t(avail) >= TCPHDR_SIZE + len ? 1 : 0;
}

bool Master::serve_tcp(TcpPending& pending) {
  std::vector<uint8_t> pkt;
  uint32_t method = 0;
  // The whole frame has arrived (the pending check saw it), so this read does not wait.
  int n = kebrecvtcppkt(pending.conn, pkt, RECV_MAX, 1000, &method);
  if (n <= 0) {
    ::close(pending.conn);
    return false;
  }
  Requester req;
  req.kind = REQ_TCP;
  req.peer = pending.peer;
  req.conn = pending.conn;
  if (pending.sec || method == KEBSEC_METHOD_HOST) {
    req.secured = true;
    // The exchange goes one frame at a time, each taken once it has arrived whole, within the
    // connection's time: a client that stalls holds a pending place, never the loop.
    int r;
    if (!pending.sec) {
      pending.sec = std::make_shared<SecServerAccept>();
      r = pending.sec->start(pending.conn, pkt) ? 0 : -1;
    } else {
      r = pending.sec->step(pending.conn, pkt, method);
    }
    if (r < 0) {
      ::close(pending.conn);
      return false;
    }
    if (r == 0) return true;
    pkt.swap(pending.sec->pkt());
    req.trusted_root = pending.sec->identity().rfind("root@", 0) == 0;
    pending.sec.reset();
  } else if ((ntohl(req.peer.sin_addr.s_addr) >> 24) != 127) {
    // Without the secure channel only this host's own clients are heard.
    reply_code(req, KEB_E_HOST_UNTRUSTED);
    ::close(req.conn);
    return false;
  }
  int fl = ::fcntl(req.conn, F_GETFL);
  ::fcntl(req.conn, F_SETFL, fl & ~O_NONBLOCK);
  serve_request(req, pkt);
  return false;
}

void Master::serve_request(Requester& req, std::vector<uint8_t>& pkt) {
  if (pkt.size() < 4) {
    ::close(req.conn);
    return;
  }
  std::vector<uint8_t> buf(RECV_MAX + 64, 0);
  std::memcpy(buf.data(), pkt.data(), pkt.size());
  int16_t action = get_demn(buf.data()).base_action();
  if (action == A_START || action == A_STOP) {
    // A stop's tunnel may outlive this request (in the child that passes the answers on):
    // each has a name of its own.
    std::string tunnel =
        keb_tunnel_path() + "." + std::to_string(::getpid()) + ".s" + std::to_string(++tunnel_seq_);
    relayed_ = false;
    if (action == A_STOP && !open_tunnel(req, tunnel)) {
      reply_code(req, KEB_E_SOCKET_CREATE);
    } else {
      serve(req, buf.data(), pkt.size());
    }
    if (relayed_) {
      if (req.tunnel >= 0) ::close(req.tunnel);  // the child removes it when done
      req.tunnel = -1;
    }
    relayed_ = false;
    close_tunnel(req);
    ::close(req.conn);
    return;
  }
  // Everything else runs in a short-lived child on its own copy of the tables: what it
  // changes does not reach the master.
  pid_t p = ::fork();
  if (p < 0) {
    reply_code(req, KEB_E_START_FAILED);
    ::close(req.conn);
    return;
  }
  if (p > 0) {
    ::close(req.conn);
    return;
  }
  become_request_child(req.conn, -1);
  // Each request child has its own tunnel, so that two of them never share one.
  if (!open_tunnel(req, keb_tunnel_path() + "." + std::to_string(::getpid()))) ::_exit(1);
  serve(req, buf.data(), pkt.size());
  close_tunnel(req);
  ::_exit(0);
}

void Master::serve(Requester& req, uint8_t* buf, size_t n) {
  // Version check: the version field sits at the same place in every packet to the master.
  if (n < 4) return;  // too short to carry a version: dropped
  DemnReq head = get_demn(buf);
  if (head.dversion != DVERSION) {
    reply(req, encode_dver());
    return;
  }
  req.dversion = head.dversion;
  int16_t action = head.base_action();

  // Sender check.
  if (req.kind == REQ_UDP) {
    if (action == A_DEATH || (action >= A_ADD_DEF && action <= A_TCP_CLOSE)) return;
    if (ntohs(req.peer.sin_port) >= 1024) {
      reply_code(req, KEB_E_HIGH_PORT);
      return;
    }
    char host[256];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&req.peer), sizeof req.peer, host, sizeof host,
                      nullptr, 0, NI_NAMEREQD) != 0) {
      reply_code(req, KEB_E_HOST_UNKNOWN);
      return;
    }
    // Root of this host only: the sockets listen on the loopback, and a reserved port there
    // means a root process of this host.
    if ((ntohl(req.peer.sin_addr.s_addr) >> 24) != 127) {
      reply_code(req, KEB_E_HOST_UNTRUSTED);
      return;
    }
  } else if (req.kind == REQ_UNIX) {
    std::string from_path = req.retaddr.path();
    const std::string dir = keb_unix_dir() + "/";
    if (from_path.empty()) return;  // nowhere to answer
    if (!plain_path(from_path)) {
      reply_code(req, KEB_E_BAD_RETADDR);
      return;
    }
    if (action == A_DEATH) {
      if (from_path != keb_master_path() && from_path != keb_kebd_path()) {
        reply_code(req, KEB_E_BAD_RETADDR);
        return;
      }
    } else if (from_path == keb_master_path()) {
      return;
    } else if (from_path.compare(0, dir.size(), dir) != 0) {
      reply_code(req, KEB_E_BAD_RETADDR);
      return;
    } else if (!(action >= A_ADD_DEF && action <= A_TCP_CLOSE)) {
      struct stat st {};
      if (::lstat(from_path.c_str(), &st) != 0) return;
      if (st.st_uid != 0 && st.st_gid != 0) {
        reply_code(req, KEB_E_RETSOCK_OWNER);
        return;
      }
      if (!S_ISSOCK(st.st_mode)) return;
    }
    // The path above is only where the answer goes: any user can bind a socket under that
    // name in a mount namespace of its own, and the file found here is then someone else's.
    // Who sent is what the kernel says: user 0 or group 0, the owners the socket directory
    // admits.
    if (!sender_privileged(req)) {
      if (action != A_DEATH) reply_code(req, KEB_E_RETSOCK_OWNER);
      return;
    }
  }

  // Extended check.
  if (opt_.ext_only && !head.extended()) {
    reply_code(req, KEB_E_EXTENDED_ONLY);
    return;
  }
  req.requid = 0;
  // A packet shorter than its record, or whose lengths run past their fields, is refused.
  if (n < request_size(action, head.extended())) {
    if (action != A_DEATH) reply_code(req, KEB_E_NOT_SUPPORTED);
    return;
  }
  if (req.kind == REQ_TCP && req.trusted_root) {
    // The root user of a trusted host, authenticated by its host: served as root.
  } else if (req.kind == REQ_TCP && !req.secured && !head.extended() &&
             ntohs(req.peer.sin_port) < 1024 && (ntohl(req.peer.sin_addr.s_addr) >> 24) == 127) {
    // A plain request of this host (nothing else reaches here without the secure channel) from
    // a reserved port: a root process, as over UDP.
  } else if (req.kind == REQ_TCP) {
    // Over TCP only an authenticated request is served: anyone who can reach the port could
    // otherwise act as root.
    if (!head.extended()) {
      reply_code(req, KEB_E_EXTENDED_ONLY);
      return;
    }
    if (action > A_REQUEST_START) {
      reply_code(req, KEB_E_NOT_SUPPORTED);
      return;
    }
    ExtReq x;
    bool have = false;
    if (action == A_START) {
      StartReq q;
      have = decode_start(buf, n, q) && q.ext;
      if (have) x = *q.ext;
    } else if (action == A_STOP || action == A_STATUS) {
      StopStat q;
      have = decode_stopstat(buf, n, q) && q.ext;
      if (have) x = *q.ext;
    } else {
      SndReq q;
      SubReq inner;
      have =
          decode_sndreq(buf, n, q) && decode_subreq(q.req.data(), q.req.size(), inner) && inner.ext;
      if (have) x = *inner.ext;
    }
    struct passwd* pw = have && !x.xuname.empty() ? ::getpwnam(x.xuname.c_str()) : nullptr;
    if (!pw || x.xupass.empty() || !password_matches(x.xuname, x.xupass)) {
      reply_code(req, KEB_E_USER_DENIED);
      return;
    }
    req.requid = int(pw->pw_uid);
  }
  switch (action) {
    case A_START: {
      StartReq q;
      if (!decode_start(buf, n, q)) {
        reply_code(req, KEB_E_NOT_SUPPORTED);
        break;
      }
      do_start(req, q);
      break;
    }
    case A_STOP: {
      StopStat q;
      if (!decode_stopstat(buf, n, q)) {
        reply_code(req, KEB_E_NOT_SUPPORTED);
        break;
      }
      if (active_.empty()) {
        keb_auditlog("KEB_Stop", 1, "ALL", 3);
        reply_code(req, KEB_E_NOT_ACTIVE);
        break;
      }
      do_stop(req, q);
      break;
    }
    case A_STATUS: {
      StopStat q;
      if (!decode_stopstat(buf, n, q)) {
        reply_code(req, KEB_E_NOT_SUPPORTED);
        break;
      }
      do_status(req, q);
      if (write_retry_ && !opt_.no_state) write_list_or_flag();
      break;
    }
    case A_REQUEST:
    case A_REQUEST_START: {
      SndReq q;
      if (!decode_sndreq(buf, n, q)) {
        reply_code(req, KEB_E_NOT_SUPPORTED);
        break;
      }
      if (action == A_REQUEST_START && q.head.pid == 0) {
        bool running = false;
        for (auto& e : active_)
          if (e->subsys->name() == q.head.subsysname) running = true;
        if (!running) {
          ValidSubsys* def = find_def(q.head.subsysname);
          int rc = def ? start_one(def, req, "", "", 0) : KEB_E_NOT_ACTIVE;
          if (rc < 0)
            keb_auditlog("KEB_Start", 1, q.head.subsysname.c_str(), int(q.head.subsysname.size()));
          else
            note_started(q.head.subsysname, rc);
        }
      }
      do_request(req, q);
      break;
    }
    case A_DEATH: {
      Hvn h = decode_hvn(buf);
      // The watch daemon polls: its notice may come after the master has seen the end itself
      // and started the instance again, possibly under the same pid. A process still running
      // has not died.
      for (auto& e : active_)
        if (e->pid == h.svrpid && !keb_process_gone(e->pid, e->starttime)) return;
      handle_death(h.svrpid, h.stat);
      break;
    }
    case A_ADD_DEF:
      add_def(head.subsysname);
      break;
    case A_DROP_DEF:
      drop_def(head.subsysname);
      break;
    case A_UDP_OPEN:
      if (opt_.remote_udp) open_inet(false);
      break;
    case A_UDP_CLOSE:
      close_inet(false);
      break;
    case A_TCP_OPEN:
      if (opt_.remote_tcp) {
        open_inet(true);
        trusted_hosts_changed();  // on the loopback still: every address once the list exists
      }
      break;
    case A_TCP_CLOSE:
      tcp_rebind_at_ = 0;
      close_inet(true);
      break;
    default:
      reply_code(req, KEB_E_NOT_SUPPORTED);
      break;
  }
}

int Master::run() {
  // Start-up: a clean descriptor table and signals, /dev/null as the standard files.
  for (int fd = 0; fd < 256; ++fd) ::close(fd);
  for (int s = 1; s < 64; ++s)
    if (s != SIGTRAP && s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
  ::open("/dev/null", O_RDONLY);
  ::open("/dev/null", O_WRONLY);
  ::open("/dev/null", O_WRONLY);
  // The daemons started here check that their parent leads its own session and has no
  // terminal.
  if (::setsid() < 0 && ::getsid(0) != ::getpid()) {
    pid_t p = ::fork();
    if (p < 0) ::_exit(1);
    if (p > 0) ::_exit(0);
    ::setsid();
  }

  if (lock_kebmstr(0) < 0) {
    keberr(KEB_CLASS_KEB, KEB_E_MASTER_RUNNING, 0, nullptr, nullptr, 0, nullptr);
    return 1;
  }
  load_table();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGALRM);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  sigfd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  qk::make_parent_dirs(keb_master_path(), 0755);
  sockaddr_un ma;
  kebafunixsockaddr(&ma, 0);
  sock_ = keb_setup_socket(&ma, SOCK_DGRAM, 45000, 65536);
  if (sock_ < 0 || sigfd_ < 0) {
    keberr(KEB_CLASS_KEB, KEB_E_SOCKET_CREATE, 0, "/dev/KEB", nullptr, 0, nullptr);
    return 1;
  }
  // Every datagram carries its sender's ids, which the sender check goes by.
  int on = 1;
  if (::setsockopt(sock_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    keberr(KEB_CLASS_KEB, KEB_E_SOCKET_CREATE, 0, "/dev/KEB", nullptr, 0, nullptr);
    return 1;
  }
  ::chmod(ma.sun_path, 0666);
  lock_kebmstr(1);
  // Remote requests only when asked for, and only on the loopback until a secure channel
  // exists.
  if ((opt_.remote_udp && open_inet(false) < 0) || (opt_.remote_tcp && open_inet(true) < 0)) {
    keberr(KEB_CLASS_KEB, KEB_E_SOCKET_CREATE, 0, "the network socket", nullptr, 0, nullptr);
    return 1;
  }

  bool adopted = false;
  if (!opt_.no_state) {
    qk::make_dirs(state_dir(), 0660);
    ::chmod(state_dir().c_str(), 0660);
    ::chown(state_dir().c_str(), 0, 0);
    readopt();
    adopted = !active_.empty();
  }
  if (!adopted) {
    remove_tree(keb_unix_dir());
    ::umask(007);
    qk::make_dirs(keb_unix_dir(), 0770);
    ::chown(keb_unix_dir().c_str(), 0, 0);
  }
  if (!opt_.no_state && adopted) start_kebd();

  std::vector<uint8_t> buf(RECV_MAX + 64);
  while (!ending_) {
    while (!deaths_.empty()) {
      auto d = deaths_.front();
      deaths_.pop_front();
      handle_death(d.first, d.second);
    }
    std::vector<pollfd> p = {{sock_, POLLIN, 0},
                             {sigfd_, POLLIN, 0},
                             {udp_, POLLIN, 0},
                             {tcp_, POLLIN, 0},
                             {thl_watch_, POLLIN, 0}};
    constexpr size_t kFixed = 5;
    for (const TcpPending& t : tcp_pending_) p.push_back({t.conn, POLLIN, 0});
    size_t first_pidfd = p.size();
    std::vector<ActiveEntry*> watched;
    for (auto& e : active_)
      if (e->pidfd >= 0) {
        p.push_back({e->pidfd, POLLIN, 0});
        watched.push_back(e.get());
      }
    int wait_ms = next_deadline_ms();
    if ((!tcp_pending_.empty() || tcp_rebind_at_) && (wait_ms < 0 || wait_ms > 1000))
      wait_ms = 1000;
    int rc = ::poll(p.data(), nfds_t(p.size()), wait_ms);
    if (rc < 0) {
      if (errno != EINTR) KEBELOG("poll", 0, KEB_E_SOCKET_CALL, errno);
      continue;
    }
    cancel_timer();
    if (p[1].revents & POLLIN) {
      signalfd_siginfo si;
      while (::read(sigfd_, &si, sizeof si) == ssize_t(sizeof si)) {
        if (si.ssi_signo == SIGTERM) ending_ = true;
        // SIGCHLD: reaped below; SIGALRM: deadlines are the loop's time-out.
      }
      reap_children();
      if (ending_) break;
    }
    // A taken-back instance has ended: its death is handled like a child's.
    for (size_t i = first_pidfd; i < p.size(); ++i) {
      if (!p[i].revents) continue;
      ActiveEntry* e = watched[i - first_pidfd];
      ::close(e->pidfd);
      e->pidfd = -1;
      post_death(e->pid, 0);
    }
    if (thl_watch_ >= 0 && (p[4].revents & POLLIN)) trusted_hosts_changed();
    if (tcp_rebind_at_ && now() >= tcp_rebind_at_) trusted_hosts_changed();
    if (udp_ >= 0 && (p[2].revents & POLLIN)) {
      std::memset(buf.data(), 0, buf.size());
      Requester req;
      req.kind = REQ_UDP;
      socklen_t fl = sizeof req.peer;
      ssize_t n = ::recvfrom(udp_, buf.data(), RECV_MAX, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&req.peer), &fl);
      if (n > 0) {
        req.retaddr = RetAddr::inet(&req.peer);
        serve(req, buf.data(), size_t(n));
      }
    }
    if (!tcp_pending_.empty()) {
      std::vector<int> ready;
      for (size_t i = kFixed; i < first_pidfd; ++i)
        if (p[i].revents) ready.push_back(p[i].fd);
      poll_tcp_pending(ready);
      if (request_child_) ::_exit(0);
    }
    if (tcp_ >= 0 && (p[3].revents & POLLIN)) accept_tcp();
    if (!(p[0].revents & POLLIN)) continue;
    std::memset(buf.data(), 0, buf.size());
    sockaddr_un from{};
    iovec iov{buf.data(), RECV_MAX};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock_, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) KEBELOG("recvmsg", 0, KEB_E_SOCKET_CALL, errno);
      continue;
    }
    if (n <= 0) continue;
    socklen_t fl = mh.msg_namelen;
    Requester req;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
          c->cmsg_len < CMSG_LEN(sizeof(ucred)))
        continue;
      ucred cr;
      std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
      req.cred_known = true;
      req.cred_uid = cr.uid;
      req.cred_gid = cr.gid;
    }
    std::string from_path;
    if (fl > offsetof(sockaddr_un, sun_path) && from.sun_path[0] != '\0')
      from_path.assign(from.sun_path, strnlen(from.sun_path, fl - offsetof(sockaddr_un, sun_path)));
    req.retaddr = RetAddr::unix_path(from_path);
    serve(req, buf.data(), size_t(n));
  }
  end_master();
  return 0;
}

}  // namespace kebm
