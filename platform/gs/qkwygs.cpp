// qkwygs: group services of a peer domain, on the cluster engine's process groups.
//
//   qkwygs        the daemon, started by the process controller with QK_CLUSTER_NAME naming
//                 the domain. It is the node's only process-group client: one process group
//                 ("qkwygs") carries every group of the domain, and the replicated engine
//                 (gs_engine.h) runs on its agreed order. Local clients reach it on
//                 /var/qk/<id>/soc/qkwygs/server_socket (gs_wire.h frames); each is checked
//                 for responsiveness at the interval it asked for. HostMembership follows the
//                 ring's membership, allAdapterMembership the adapter status that topology
//                 services serves on its socket. On stop every client is told that group
//                 services is ending. A join that meets a busy group waits in the group's
//                 queue; with QK_GS_JOIN_COLLISIONS=1 (on every daemon of the domain) it is
//                 sent back with the collision code, as daemons of the earlier build do.
#include <corosync/cpg.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/gs/gs_client.h"
#include "platform/gs/gs_engine.h"
#include "platform/gs/gs_wire.h"
#include "platform/keb/keb_subsys.h"
#include "platform/ts/ts_adapter.h"
#include "platform/ts/ts_domain.h"
#include "platform/ts/ts_mlist.h"
#include "platform/ts/ts_sock.h"

namespace {

using namespace qk::gs;

constexpr const char* kGroupName = "qkwygs";
constexpr const char* kHostGroup = "HostMembership";
constexpr const char* kAdapterGroup = "allAdapterMembership";
constexpr size_t kMaxClientQueue = 64u << 20;  // unread output above this drops the client
constexpr int kMaxClients = 256;
constexpr int64_t kEngineWaitMs = 30000;
// Sides that met are reported again this often: a negotiation may find nothing to decide
// while one side's manager is still coming online (a node whose engine started again joins
// its group services on a ring of its own at first), and the sides stay apart until the next.
// Such a manager is ready within about a second; each report costs one state query.
constexpr int64_t kDomainControlMs = 1000;

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct Client {
  int fd = -1;
  bool set_up = false;
  uint32_t pid = 0;
  std::vector<uint8_t> in, out;
  std::set<Token> providers;  // joined or joining through this client
  std::set<std::string> subscriptions;
  uint16_t interval = 0, limit = 0;
  int64_t next_check = 0;
  int64_t check_sent = 0;  // 0: no check outstanding
  uint32_t check = 0;
};

class Daemon {
 public:
  int run();
  int loop();
  void stop();
  void long_status();
  int request(short code, char* arg, int len);
  std::string migration_;  // the last "complete <version>" the configuration manager sent
  void on_term() { term_ = true; }

  // Process-group callbacks.
  void delivered(uint32_t node, uint32_t pid, const void* msg, size_t len);
  void confchg(const cpg_address* m, size_t nm, const cpg_address* l, size_t nl,
               const cpg_address* j, size_t nj);
  void totem(const uint32_t* members, size_t n);

 private:
  void apply(Output&& o);
  void mcast(const std::vector<uint8_t>& bytes);
  // A message of this daemon: through the engine, which holds it during a state exchange so
  // that the daemon's messages reach the group in the order it made them.
  void submit(std::vector<uint8_t> bytes);
  void send(Client& c, const ClientMsg& m);
  void notify(const Notice& n);
  void reply(Client& c, uint32_t seq, int32_t rc);
  void accept_clients();
  void serve(Client& c);
  void handle(Client& c, const ClientMsg& m);
  void drop(Client& c, bool not_responding);
  void flush(Client& c);
  void check_clients(int64_t now);
  void fire_timers(int64_t now);
  void adapters();
  void subscription(const std::string& group, uint32_t summary, const std::vector<Token>& list,
                    Client* only);
  void ending();
  // Whether local clients may set up: the state exchange is done and this daemon's start has
  // settled (settle()).
  bool ready(int64_t now);

  std::string name_, id_;
  uint32_t node_ = 0;
  cpg_handle_t cpg_ = 0;
  int cpg_fd_ = -1;
  std::unique_ptr<Engine> engine_;
  int listen_ = -1;
  std::vector<std::unique_ptr<Client>> clients_;
  std::map<std::string, std::pair<int64_t, Arm>> timers_;
  std::vector<DaemonId> members_;
  std::set<uint32_t> hosts_;
  bool have_hosts_ = false;
  // Topology services' adapter status.
  int ts_fd_ = -1;
  int64_t ts_retry_ = 0;
  ts::Decoder ts_in_;
  std::map<uint32_t, bool> adapters_;  // IPv4 (host order) -> up
  bool have_adapters_ = false;
  bool term_ = false;
  bool cpg_failed_ = false;
  int lock_fd_ = -1;
  int64_t next_control_ = 0;
  long delivered_ = 0;
  // A daemon that starts into a domain holds its clients back until the nodes of the domain
  // that its ring holds are in the process group with it, so that nodes started together form
  // one side instead of sides of their own that must merge (and dissolve) afterwards: every
  // node of the domain in the ring and in the group, or this daemon in a side that runs groups
  // already, or the wait's bound passed (nodes that are down are not waited for longer).
  std::set<uint32_t> domain_nodes_;
  int64_t settle_until_ = 0;
  bool settled_ = false;
};

Daemon* g_daemon = nullptr;
keb::SubsysChannel g_chan;  // the process controller's requests; none when started by hand
void serve_request();       // serves one of them

void cb_deliver(cpg_handle_t, const cpg_name*, uint32_t nodeid, uint32_t pid, void* msg,
                size_t len) {
  g_daemon->delivered(nodeid, pid, msg, len);
}
void cb_confchg(cpg_handle_t, const cpg_name*, const cpg_address* m, size_t nm,
                const cpg_address* l, size_t nl, const cpg_address* j, size_t nj) {
  g_daemon->confchg(m, nm, l, nl, j, nj);
}
void cb_totem(cpg_handle_t, cpg_ring_id, uint32_t n, const uint32_t* members) {
  g_daemon->totem(members, n);
}

int Daemon::run() {
  const char* cn = std::getenv("QK_CLUSTER_NAME");
  name_ = cn ? cn : "";
  id_ = ts::domainIdOf(name_);
  if (name_.empty() || id_.empty()) {
    std::fprintf(stderr, "qkwygs: QK_CLUSTER_NAME names no domain of the domain list\n");
    return 1;
  }
  int node = ts::nodeNumberOf(id_);
  if (node < 1) {
    std::fprintf(stderr, "qkwygs: no node number for domain %s\n", name_.c_str());
    return 1;
  }
  node_ = uint32_t(node);
  // Held from here on: a client that starts meanwhile knows that a daemon is on its way.
  lock_fd_ = hold_daemon_lock(id_);
  // The wait for the domain's nodes is bounded by what the ring takes to notice a node: the
  // token, the consensus after it (1.2 tokens) and a second for the links to come up; a new
  // engine that forms a ring of its own merges with the running one within that time.
  {
    std::string text, why;
    ts::MachineList ml;
    if (ts::readFile(ts::machineListPath(id_), text) && ts::parseMachineList(text, ml, why)) {
      for (int n : ml.nodes()) domain_nodes_.insert(uint32_t(n));
      settle_until_ = now_ms() + int64_t(ts::tokenMs(ml)) * 22 / 10 + 1000;
    }
    settled_ = domain_nodes_.size() <= 1;
  }
  cpg_model_v1_data_t model{};
  model.model = CPG_MODEL_V1;
  model.cpg_deliver_fn = cb_deliver;
  model.cpg_confchg_fn = cb_confchg;
  model.cpg_totem_confchg_fn = cb_totem;
  model.flags = CPG_MODEL_V1_DELIVER_INITIAL_TOTEM_CONF;
  // Topology services starts the engine just before; give it time to answer. A stop asked
  // meanwhile is served at once: the configuration manager stops group services before it
  // starts the node's services over, and waits for it.
  cs_error_t rc = CS_OK;
  for (int64_t end = now_ms() + kEngineWaitMs;;) {
    rc = cpg_model_initialize(&cpg_, CPG_MODEL_V1, reinterpret_cast<cpg_model_data_t*>(&model),
                              nullptr);
    if (rc == CS_OK || now_ms() > end) break;
    pollfd p{g_chan.id(), POLLIN, 0};
    if (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) serve_request();
    if (term_) stop();
  }
  if (rc != CS_OK) {
    std::fprintf(stderr, "qkwygs: the cluster engine does not answer (%d)\n", int(rc));
    return 1;
  }
  unsigned int local = 0;
  if (cpg_local_get(cpg_, &local) != CS_OK || local != node_) {
    std::fprintf(stderr, "qkwygs: the cluster engine's node id %u is not node number %u\n", local,
                 node_);
    return 1;
  }
  // A domain that still runs daemons of the earlier build keeps their rule for joins that meet
  // a busy group (every daemon of the domain must be started alike).
  const char* sb = std::getenv("QK_GS_JOIN_COLLISIONS");
  BusyJoins busy = sb && std::strcmp(sb, "1") == 0 ? BusyJoins::kSendBack : BusyJoins::kQueue;
  engine_ = std::make_unique<Engine>(DaemonId{node_, uint32_t(::getpid())}, busy);
  cpg_name g{};
  g.length = uint32_t(std::strlen(kGroupName));
  std::memcpy(g.value, kGroupName, g.length);
  if (cpg_join(cpg_, &g) != CS_OK || cpg_fd_get(cpg_, &cpg_fd_) != CS_OK) {
    std::fprintf(stderr, "qkwygs: cannot join the process group\n");
    return 1;
  }
  std::string sock = socket_path(id_);
  if (qk::make_parent_dirs(sock, 0700) != 0) {
    std::fprintf(stderr, "qkwygs: cannot make %s: %s\n", sock.c_str(), std::strerror(errno));
    return 1;
  }
  std::string error;
  listen_ = ts::listenUnix(sock, error);
  if (listen_ < 0) {
    std::fprintf(stderr, "qkwygs: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// ---- process group --------------------------------------------------------------------------

void Daemon::delivered(uint32_t node, uint32_t pid, const void* msg, size_t len) {
  ++delivered_;
  apply(engine_->deliver(DaemonId{node, pid}, {static_cast<const uint8_t*>(msg), len}));
}

void Daemon::confchg(const cpg_address* m, size_t nm, const cpg_address* l, size_t nl,
                     const cpg_address* j, size_t nj) {
  auto ids = [](const cpg_address* a, size_t n) {
    std::vector<DaemonId> v;
    for (size_t i = 0; i < n; ++i) v.push_back(DaemonId{a[i].nodeid, a[i].pid});
    return v;
  };
  members_ = ids(m, nm);
  apply(engine_->confchg(members_, ids(l, nl), ids(j, nj)));
}

void Daemon::totem(const uint32_t* members, size_t n) {
  std::set<uint32_t> now(members, members + n);
  std::vector<Token> joined, left;
  for (uint32_t h : now)
    if (!hosts_.count(h)) joined.push_back(make_token(h, 0));
  for (uint32_t h : hosts_)
    if (!now.count(h)) left.push_back(make_token(h, 0));
  bool first = !have_hosts_;
  hosts_ = std::move(now);
  have_hosts_ = true;
  if (first) {
    std::vector<Token> all;
    for (uint32_t h : hosts_) all.push_back(make_token(h, 0));
    subscription(kHostGroup, kSubFull, all, nullptr);
    return;
  }
  if (!joined.empty()) subscription(kHostGroup, kSubJoined, joined, nullptr);
  if (!left.empty()) subscription(kHostGroup, kSubLeft, left, nullptr);
}

void Daemon::mcast(const std::vector<uint8_t>& bytes) {
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  for (int tries = 0; tries < 200; ++tries) {
    cs_error_t rc = cpg_mcast_joined(cpg_, CPG_TYPE_AGREED, &iov, 1);
    if (rc == CS_OK) return;
    if (rc != CS_ERR_TRY_AGAIN) break;
    ::usleep(5000);
  }
  std::fprintf(stderr, "qkwygs: cannot multicast to the process group\n");
  cpg_failed_ = true;
}

void Daemon::submit(std::vector<uint8_t> bytes) {
  for (const auto& m : engine_->send(std::move(bytes)).multicast) mcast(m);
}

void Daemon::apply(Output&& o) {
  for (const auto& m : o.multicast) mcast(m);
  for (const auto& n : o.notices) notify(n);
  int64_t now = now_ms();
  for (const auto& a : o.arms) timers_[a.group] = {now + int64_t(a.seconds) * 1000, a};
  if (o.end) {
    ending();
    std::exit(0);
  }
}

void Daemon::fire_timers(int64_t now) {
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second.first > now) {
      ++it;
      continue;
    }
    const Arm& a = it->second.second;
    const GroupRec* g = engine_->group(a.group);
    if (g && g->active && g->active->id == a.protocol && g->active->phase == a.phase) {
      Msg m;
      m.type = kMsgTimeout;
      m.timeout = {a.group, a.protocol, a.phase};
      submit(encode(m));
    }
    it = timers_.erase(it);
  }
}

// ---- clients --------------------------------------------------------------------------------

void Daemon::send(Client& c, const ClientMsg& m) {
  if (c.fd < 0) return;
  encode_client(m, c.out);
  // A client that does not read loses its connection, not the daemon its loop.
  if (c.out.size() > kMaxClientQueue) drop(c, false);
}

void Daemon::reply(Client& c, uint32_t seq, int32_t rc) {
  ClientMsg m;
  m.type = kSrvReply;
  m.seq = seq;
  m.rc = rc;
  send(c, m);
}

void Daemon::notify(const Notice& n) {
  ClientMsg m;
  m.type = kSrvNotice;
  m.notice = n;
  for (auto& c : clients_) {
    if (c->fd < 0 || !c->set_up) continue;
    bool mine = n.to.empty();
    for (Token t : n.to)
      if (c->providers.count(t)) mine = true;
    if (!mine) continue;
    // A member that left by goodbye, or whose join was refused, is no longer this client's.
    send(*c, m);
  }
  if (n.type == kApproved && n.proposal.kind == kGoodbye)
    for (auto& c : clients_)
      for (Token t : n.proposal.changing) c->providers.erase(t);
}

void Daemon::subscription(const std::string& group, uint32_t summary,
                          const std::vector<Token>& list, Client* only) {
  Notice n;
  n.type = kSubscription;
  n.group = group;
  n.summary = summary;
  n.list = list;
  ClientMsg m;
  m.type = kSrvNotice;
  m.notice = n;
  for (auto& c : clients_) {
    if (only && c.get() != only) continue;
    if (c->fd >= 0 && c->subscriptions.count(group)) send(*c, m);
  }
}

void Daemon::accept_clients() {
  for (;;) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // Only processes of the daemon's own user are served.
    ucred cr{};
    socklen_t cl = sizeof cr;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &cl) != 0 || cr.uid != ::geteuid() ||
        int(clients_.size()) >= kMaxClients) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    clients_.push_back(std::move(c));
  }
}

void Daemon::serve(Client& c) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
    if (r <= 0) {
      drop(c, false);
      return;
    }
    c.in.insert(c.in.end(), buf, buf + r);
    if (c.in.size() > kMaxFrame + 4 + 65536) break;
  }
  size_t off = 0;
  while (c.fd >= 0) {
    std::span<const uint8_t> rest(c.in.data() + off, c.in.size() - off);
    long n = frame_body_length(rest);
    ClientMsg m;
    if (n < 0 || (n > 0 && !decode_client(rest.subspan(4, size_t(n)), m))) {
      // Garbage ends this client only.
      drop(c, false);
      return;
    }
    if (n == 0) break;
    off += 4 + size_t(n);
    handle(c, m);
  }
  if (c.fd >= 0) c.in.erase(c.in.begin(), c.in.begin() + long(off));
}

void Daemon::handle(Client& c, const ClientMsg& m) {
  if (m.type == kCliPong) {
    if (m.check == c.check) c.check_sent = 0;
    return;
  }
  if (m.type == kCliSetup) {
    if (!ready(now_ms())) return reply(c, m.seq, kNotReady);
    c.set_up = true;
    c.pid = m.pid;
    c.interval = m.interval;
    c.limit = m.limit ? m.limit : m.interval;
    c.next_check = c.interval ? now_ms() + int64_t(c.interval) * 1000 : 0;
    return reply(c, m.seq, kOk);
  }
  if (!c.set_up) return drop(c, false);
  Msg out;
  switch (m.type) {
    case kCliJoin:
      if (token_node(m.join.provider) != node_) return reply(c, m.seq, kBadRequest);
      for (auto& o : clients_)
        if (o.get() != &c && o->providers.count(m.join.provider))
          return reply(c, m.seq, kAlreadyMember);
      c.providers.insert(m.join.provider);
      out.type = kMsgJoin;
      out.join = m.join;
      break;
    case kCliLeave:
      if (!c.providers.count(m.leave.provider)) return reply(c, m.seq, kNotMember);
      out.type = kMsgLeave;
      out.leave = m.leave;
      break;
    case kCliPropose:
      if (!c.providers.count(m.propose.proposer)) return reply(c, m.seq, kNotMember);
      if (engine_->busy(m.propose.group) != kOk) return reply(c, m.seq, kBusy);
      out.type = kMsgPropose;
      out.propose = m.propose;
      break;
    case kCliVote:
      if (!c.providers.count(m.vote.voter)) return reply(c, m.seq, kNotMember);
      out.type = kMsgVote;
      out.vote = m.vote;
      break;
    case kCliSubscribe: {
      if (m.group != kHostGroup && m.group != kAdapterGroup) return reply(c, m.seq, kBadRequest);
      c.subscriptions.insert(m.group);
      reply(c, m.seq, kOk);
      std::vector<Token> all;
      if (m.group == kHostGroup) {
        if (!have_hosts_) return;
        for (uint32_t h : hosts_) all.push_back(make_token(h, 0));
      } else {
        if (!have_adapters_) return;
        for (auto [a, up] : adapters_)
          if (up) all.push_back(a);
      }
      subscription(m.group, kSubFull, all, &c);
      return;
    }
    case kCliUnsubscribe:
      c.subscriptions.erase(m.group);
      return reply(c, m.seq, kOk);
    case kCliDissolve:
      out.type = kMsgDissolve;
      out.dissolve.epoch = engine_->epoch();
      break;
    case kCliQuit:
      return drop(c, false);
    default:
      return drop(c, false);
  }
  reply(c, m.seq, kOk);
  submit(encode(out));
}

// Providers of a client that is gone fail; the others hear of it through the group.
void Daemon::drop(Client& c, bool not_responding) {
  if (c.fd < 0) return;
  ::close(c.fd);
  c.fd = -1;
  if (!c.providers.empty()) {
    Msg m;
    m.type = kMsgFailed;
    m.failed.providers.assign(c.providers.begin(), c.providers.end());
    m.failed.not_responding = not_responding;
    c.providers.clear();
    submit(encode(m));
  }
}

void Daemon::flush(Client& c) {
  while (c.fd >= 0 && !c.out.empty()) {
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return drop(c, false);
    c.out.erase(c.out.begin(), c.out.begin() + n);
  }
}

void Daemon::check_clients(int64_t now) {
  for (auto& c : clients_) {
    if (c->fd < 0 || !c->interval) continue;
    if (c->check_sent && now - c->check_sent > int64_t(c->limit) * 1000) {
      drop(*c, true);
      continue;
    }
    if (!c->check_sent && now >= c->next_check) {
      ClientMsg m;
      m.type = kSrvPing;
      m.check = ++c->check;
      c->check_sent = now;
      c->next_check = now + int64_t(c->interval) * 1000;
      send(*c, m);
    }
  }
}

void Daemon::ending() {
  Notice n;
  n.type = kAnnouncement;
  n.summary = kAnnEnding;
  ClientMsg m;
  m.type = kSrvNotice;
  m.notice = n;
  for (auto& c : clients_) {
    if (c->fd < 0) continue;
    send(*c, m);
    int flags = 0;
    (void)flags;
    // One blocking try: the ending notice should reach clients that are reading.
    pollfd p{c->fd, POLLOUT, 0};
    for (int i = 0; i < 10 && !c->out.empty() && c->fd >= 0; ++i) {
      if (::poll(&p, 1, 50) > 0) flush(*c);
    }
  }
  if (cpg_) {
    cpg_finalize(cpg_);
    cpg_ = 0;
  }
  ::unlink(socket_path(id_).c_str());
}

void Daemon::stop() {
  ending();
  std::exit(0);
}

// ---- topology services' adapter status ------------------------------------------------------

void Daemon::adapters() {
  if (ts_fd_ < 0) {
    int64_t now = now_ms();
    if (now < ts_retry_) return;
    ts_retry_ = now + 1000;
    ts_fd_ = ts::connectUnix(ts::socketPath(id_));
    ts_in_ = ts::Decoder();
    return;
  }
  uint8_t buf[65536];
  ssize_t r = ::recv(ts_fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (r <= 0) {
    ::close(ts_fd_);
    ts_fd_ = -1;
    return;
  }
  ts_in_.feed(buf, size_t(r));
  ts::Frame f;
  int k;
  while ((k = ts_in_.next(f)) == 1) {
    if (f.type == ts::kSnapshot) {
      std::map<uint32_t, bool> next;
      for (const auto& e : f.entries) next[e.address] = e.up;
      std::vector<Token> up, down;
      for (auto [a, u] : next) {
        auto it = adapters_.find(a);
        bool was = it != adapters_.end() && it->second;
        if (u && !was) up.push_back(a);
        if (!u && was) down.push_back(a);
      }
      for (auto [a, u] : adapters_)
        if (u && !next.count(a)) down.push_back(a);
      bool first = !have_adapters_;
      adapters_ = std::move(next);
      have_adapters_ = true;
      if (first) {
        std::vector<Token> all;
        for (auto [a, u] : adapters_)
          if (u) all.push_back(a);
        subscription(kAdapterGroup, kSubFull, all, nullptr);
      } else {
        if (!up.empty()) subscription(kAdapterGroup, kSubJoined, up, nullptr);
        if (!down.empty()) subscription(kAdapterGroup, kSubLeft, down, nullptr);
      }
    } else if (f.type == ts::kChange) {
      std::vector<Token> up, down;
      for (const auto& e : f.entries) {
        bool was = adapters_[e.address];
        adapters_[e.address] = e.up;
        if (e.up && !was) up.push_back(e.address);
        if (!e.up && was) down.push_back(e.address);
      }
      if (!up.empty()) subscription(kAdapterGroup, kSubJoined, up, nullptr);
      if (!down.empty()) subscription(kAdapterGroup, kSubLeft, down, nullptr);
    }
  }
  if (k < 0) {
    ::close(ts_fd_);
    ts_fd_ = -1;
  }
}

bool Daemon::ready(int64_t now) {
  if (!engine_->established() || engine_->syncing()) return false;
  if (settled_) return true;
  std::set<uint32_t> daemons;
  for (const DaemonId& d : members_) daemons.insert(d.node);
  bool all = true;
  for (uint32_t n : domain_nodes_) all = all && hosts_.count(n) && daemons.count(n);
  bool running = !engine_->group_names().empty();
  if (all || running || now >= settle_until_) {
    settled_ = true;
    std::fprintf(stderr, "qkwygs: start settled: %s\n",
                 all       ? "every node of the domain is here"
                 : running ? "joined the running domain"
                           : "the others did not come; going on without them");
  }
  return settled_;
}

// ---- requests of the process controller -----------------------------------------------------

void Daemon::long_status() {
  keb::subsys_status_short();
  keb::subsys_margin_printf(20, "Domain:");
  keb::subsys_status_printf("%s (%s)\n", name_.c_str(), id_.c_str());
  keb::subsys_margin_printf(20, "Node number:");
  keb::subsys_status_printf("%u\n", node_);
  keb::subsys_margin_printf(20, "Daemons:");
  for (const auto& d : members_) keb::subsys_status_printf("%u ", d.node);
  keb::subsys_status_puts("\n");
  keb::subsys_margin_printf(20, "State exchange:");
  keb::subsys_status_puts(engine_->syncing()       ? "in progress\n"
                          : engine_->established() ? "done\n"
                                                   : "not started\n");
  keb::subsys_margin_printf(20, "Start:");
  keb::subsys_status_puts(settled_ ? "settled\n" : "waiting for the domain's nodes\n");
  keb::subsys_margin_printf(20, "Sides:");
  keb::subsys_status_printf("%zu\n", engine_->side_count());
  int live = 0;
  for (auto& c : clients_) live += c->fd >= 0;
  keb::subsys_margin_printf(20, "Clients:");
  keb::subsys_status_printf("%d\n", live);
  if (!migration_.empty()) {
    keb::subsys_margin_printf(20, "Migration:");
    keb::subsys_status_printf("%s\n", migration_.c_str());
  }
  for (const auto& name : engine_->group_names()) {
    const GroupRec* g = engine_->group(name);
    keb::subsys_margin_printf(20, "Group:");
    keb::subsys_status_printf("%s members", name.c_str());
    for (const auto& m : g->members)
      keb::subsys_status_printf(" %u.%u%s", token_node(m.token), m.token & 0xFFFF,
                                m.failed ? "!" : "");
    if (g->active)
      keb::subsys_status_printf(" protocol %u kind %u phase %u", g->active->id, g->active->kind,
                                g->active->phase);
    keb::subsys_status_puts("\n");
  }
}

int Daemon::request(short code, char* arg, int len) {
  if (code == WY_GS_REQ_MIGRATION_COMPLETE) {  // migration complete ("complete <version>"): recorded and shown only
    migration_ = arg && len > 0 ? std::string(arg, size_t(len)) : std::string();
    while (!migration_.empty() && migration_.back() == '\0') migration_.pop_back();
    keb::subsys_inform_puts("qkwygs: migration noted\n");
    return 0;
  }
  return 1;
}

int Daemon::loop() {
  for (;;) {
    if (term_) stop();
    std::vector<pollfd> fds;
    fds.push_back({g_chan.id(), POLLIN, 0});
    fds.push_back({cpg_fd_, POLLIN, 0});
    fds.push_back({listen_, POLLIN, 0});
    fds.push_back({ts_fd_, POLLIN, 0});
    size_t base = fds.size();
    for (auto& c : clients_)
      fds.push_back({c->fd, short(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    int n = ::poll(fds.data(), fds.size(), 100);
    if (n < 0 && errno != EINTR) return 1;
    if (n > 0 && (fds[0].revents & POLLIN)) serve_request();
    if (n > 0 && fds[1].revents) {
      if (cpg_dispatch(cpg_, CS_DISPATCH_ALL) != CS_OK) cpg_failed_ = true;
    }
    if (cpg_failed_) {
      // The engine is gone: so are group services.
      std::fprintf(stderr, "qkwygs: the process group failed\n");
      ending();
      return 1;
    }
    if (n > 0 && (fds[2].revents & POLLIN)) accept_clients();
    if (ts_fd_ < 0 || (n > 0 && fds[3].revents)) adapters();
    for (size_t i = 0; i < clients_.size() && base + i < fds.size(); ++i) {
      Client& c = *clients_[i];
      if (c.fd < 0 || c.fd != fds[base + i].fd) continue;
      if (fds[base + i].revents & (POLLIN | POLLHUP | POLLERR)) serve(c);
    }
    int64_t now = now_ms();
    check_clients(now);
    fire_timers(now);
    if (engine_->side_count() < 2) {
      next_control_ = now + kDomainControlMs;
    } else if (now >= next_control_) {
      // Nothing ends two sides but a dissolve: remind domain control until one comes.
      next_control_ = now + kDomainControlMs;
      for (const auto& n : engine_->domain_control()) notify(n);
    }
    for (auto& c : clients_) flush(*c);
    for (size_t i = clients_.size(); i-- > 0;)
      if (clients_[i]->fd < 0) clients_.erase(clients_.begin() + long(i));
  }
}

void h_normal() { g_daemon->stop(); }
void h_term(int) { g_daemon->on_term(); }
void h_status() { g_daemon->long_status(); }
int h_other(short code, short, short, char* arg, int len) {
  return g_daemon->request(code, arg, len);
}

void serve_request() {
  keb::SubsysHandlers h;
  h.normal_stop = h_normal;
  h.forced_stop = h_normal;
  h.long_status = h_status;
  h.other = h_other;
  g_chan.serve_one(h);
}

}  // namespace

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: qkwygs\n");
    return 2;
  }
  static Daemon d;
  g_daemon = &d;
  // Started by hand (tests, diagnosis), the daemon has no channel and keeps its standard files,
  // so that its reasons for stopping are seen.
  keb::SubsysFault fault;
  if (keb::subsys_start(g_chan, h_term, true, &fault) < 0) {
    std::fprintf(stderr, "qkwygs: the process controller's channel: %s\n", fault.text().c_str());
    return 1;
  }
  if (d.run() != 0) return 1;
  return d.loop();
}
