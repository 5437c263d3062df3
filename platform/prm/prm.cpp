#include "platform/prm/prm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/prm/prm_nodes.h"

int PrmErrno = 0;

namespace {

// Datagram head: magic, kind, feature level, 2 zero bytes, sequence, floor, incarnation of the
// sending process. Sequences count per destination from 1 in each incarnation; the receiver
// takes only the next one it expects, so that a node's segments arrive in the order they were
// sent even when some had to be resent. The floor is the lowest sequence the sender still
// holds: a segment given up below it is skipped instead of awaited.
constexpr size_t kHead = 24;
constexpr uint32_t kMagic = 0x4d525051;  // "QPRM"
enum : uint8_t { kData = 1, kAck = 2, kBeat = 3 };
constexpr uint8_t kLevel = 3;
constexpr size_t kMaxSegment = 65000;

using Clock = std::chrono::steady_clock;

struct Node {
  sockaddr_in sa{};
  bool up = false;
  Clock::time_point heard{};
  int level = 0;
  bool from_file = false;
  uint64_t heard_inc = 0;  // the incarnation of its last datagram (0: none yet)
  uint32_t out_seq = 1;    // next sequence to this node
  uint64_t in_inc = 0;     // the node's incarnation we receive from
  uint32_t in_next = 1;    // the sequence expected next from it
};

struct Out {
  uint32_t node;
  void* seg;
  uint32_t seq;
  std::vector<uint8_t> dgram;
  int tries = 0;
  int count = 0;
  bool failed = false;  // reported; waits for PrmTryAgain or PrmGiveUp
  Clock::time_point due{};
};

struct State {
  int sock = -1;
  PrmCallback cb = nullptr;
  uint64_t incarnation = 0;
  uint16_t port = 0;
  std::map<uint32_t, Node> nodes;
  std::list<Out> out;
  Clock::duration retry_every = std::chrono::milliseconds(500);
  int max_tries = 3;
  bool beats = true;
  Clock::duration beat_every = std::chrono::seconds(1);
  int beat_misses = 4;
  Clock::time_point next_beat{};
  int trace = 0;
};
State st;

int fail(int e) {
  PrmErrno = e;
  return -1;
}

void trace(const char* fmt, const char* what, uint32_t node) {
  if (st.trace) std::fprintf(stderr, fmt, what, node);
}

bool service_port(const char* service, uint16_t* port) {
  std::ifstream f(qk::path("/etc/services"));
  std::string line;
  while (std::getline(f, line)) {
    if (auto h = line.find('#'); h != std::string::npos) line.erase(h);
    std::istringstream in(line);
    std::string name, pp;
    if (!(in >> name >> pp) || name != service) continue;
    auto slash = pp.find('/');
    if (slash == std::string::npos || pp.substr(slash + 1) != "udp") continue;
    unsigned long v = std::strtoul(pp.substr(0, slash).c_str(), nullptr, 10);
    if (v == 0 || v > 65535) continue;
    *port = uint16_t(v);
    return true;
  }
  return false;
}

sockaddr_in make_sa(uint32_t ipv4_net, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ipv4_net;
  sa.sin_port = htons(port);
  return sa;
}

// The first word of a small file ("" when it cannot be read).
std::string first_word(const std::string& path) {
  std::ifstream f(path);
  std::string w;
  f >> w;
  return w;
}

// The domain this node is in (current_cluster), when its id is a plain directory name.
std::string domain_id() {
  std::string id = first_word(qk::path("/var/qk/cfg/current_cluster"));
  if (id.empty() || id == "IW" || id.find_first_of("/.") != std::string::npos) return "";
  return id;
}

// Reads a node file into the node table; `own` (> 0) is the local node's number, whose line
// gives the address and port to bind instead of being a peer. False when the file is missing.
bool read_node_file(const std::string& path, uint32_t own, uint32_t* bind_addr, uint16_t* port) {
  std::ifstream f(path);
  if (!f) return false;
  std::string line;
  while (std::getline(f, line)) {
    qk::prm::NodeLine entry;
    switch (qk::prm::parse_line(line, &entry, bind_addr)) {
      case qk::prm::LineKind::kNone:
      case qk::prm::LineKind::kBind:
        continue;
      case qk::prm::LineKind::kNode:
        break;
    }
    if (own != 0 && entry.node == own) {
      *bind_addr = entry.ipv4;
      *port = entry.port;
      continue;
    }
    Node& n = st.nodes[entry.node];
    n.sa = make_sa(entry.ipv4, entry.port);
    n.from_file = true;
  }
  return true;
}

// Fills the node table and gives the address and port to bind (network order, host order).
// A node of a peer domain takes its peers from the domain's configuration; its own line there
// is the address its peers send to, so it binds that one (any address when it is not listed).
// Elsewhere the node-wide file lists the peers, and the socket stays on the loopback unless
// a "bind" line says otherwise.
void load_nodes(uint32_t* bind_addr, uint16_t* port, uint32_t default_bind) {
  if (std::string id = domain_id(); !id.empty()) {
    uint32_t own = uint32_t(std::strtoul(
        first_word(qk::path("/var/qk/" + id + "/cfg/nodedef.cfg")).c_str(), nullptr, 10));
    *bind_addr = htonl(INADDR_ANY);
    if (read_node_file(qk::prm::nodes_file(id), own, bind_addr, port)) return;
  }
  *bind_addr = default_bind;
  read_node_file(qk::prm::nodes_file(""), 0, bind_addr, port);
}

int open_socket(const char* service, PrmCallback cb, int* fd, uint32_t default_bind) {
  if (!service || !cb || !fd) return fail(PRM_E_BAD_ARG);
  if (st.sock >= 0) {
    *fd = st.sock;
    return 0;
  }
  uint16_t port;
  if (!service_port(service, &port)) return fail(PRM_E_NO_SERVICE);
  uint32_t bind_addr = 0;
  load_nodes(&bind_addr, &port, default_bind);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return fail(PRM_E_SYSTEM);
  sockaddr_in sa = make_sa(bind_addr, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(s);
    return fail(PRM_E_SYSTEM);
  }
  st.sock = s;
  st.cb = cb;
  st.port = port;
  std::random_device rd;
  st.incarnation = (uint64_t(rd()) << 32) | rd();
  st.next_beat = Clock::now();
  *fd = s;
  return 0;
}

void put_head(uint8_t* p, uint8_t kind, uint32_t seq, uint32_t floor = 0) {
  std::memset(p, 0, kHead);
  qk::put_le32(p, kMagic);
  p[4] = kind;
  p[5] = kLevel;
  qk::put_le32(p + 8, seq);
  qk::put_le32(p + 12, floor);
  qk::put_le64(p + 16, st.incarnation);
}

void send_to(const Node& n, const uint8_t* p, size_t len) {
  // Loss is what the retries are for; a failed send is one of them.
  (void)sendto(st.sock, p, len, 0, reinterpret_cast<const sockaddr*>(&n.sa), sizeof n.sa);
}

void send_small(const Node& n, uint8_t kind, uint32_t seq) {
  uint8_t h[kHead];
  put_head(h, kind, seq);
  send_to(n, h, sizeof h);
}

Node* node_of(uint32_t node) {
  auto it = st.nodes.find(node);
  return it == st.nodes.end() ? nullptr : &it->second;
}

bool node_of_sa(const sockaddr_in& sa, uint32_t* node) {
  for (auto& [k, n] : st.nodes)
    if (n.sa.sin_addr.s_addr == sa.sin_addr.s_addr && n.sa.sin_port == sa.sin_port) {
      *node = k;
      return true;
    }
  return false;
}

void transmit(Out& o) {
  uint32_t floor = o.seq;
  for (const Out& x : st.out)
    if (x.node == o.node && x.seq < floor) floor = x.seq;
  qk::put_le32(o.dgram.data() + 12, floor);
  if (Node* n = node_of(o.node)) send_to(*n, o.dgram.data(), o.dgram.size());
  o.tries++;
  o.due = Clock::now() + st.retry_every;
}

std::list<Out>::iterator find_seg(uint32_t node, void* seg) {
  for (auto it = st.out.begin(); it != st.out.end(); ++it)
    if (it->node == node && it->seg == seg) return it;
  return st.out.end();
}

// Node events found while the state was being walked, reported afterwards so that a callback
// may call back into the library.
struct Event {
  uint32_t node;
  void* seg;
  int status, reason, count;
};
void report(std::vector<Event>& ev) {
  for (const Event& e : ev) st.cb(e.node, e.seg, e.status, e.reason, e.count);
}

// Every datagram names the run of the process that sent it. A node that is up and speaks with
// a new incarnation was restarted before its silence could be noticed: the process that was up
// is reported lost, with the segments still unacknowledged to it (they were meant for that run,
// its successor never asked for their answers), and the new one comes up, so that the caller
// sees the same loss and return as for a restart that took longer.
void heard_from(uint32_t node, Node& n, int level, uint64_t inc, std::vector<Event>& ev) {
  n.heard = Clock::now();
  n.level = level;
  if (n.up && n.heard_inc != 0 && inc != n.heard_inc) {
    n.up = false;
    trace("prm: %s %#x\n", "node restarted", node);
    ev.push_back({node, nullptr, PRM_ST_NODE_EVENT, PRM_RS_NODE_DOWN, 0});
    for (auto it = st.out.begin(); it != st.out.end();) {
      if (it->node != node || it->failed) {
        ++it;
        continue;
      }
      ev.push_back({node, it->seg, PRM_ST_FAILED, PRM_RS_NO_ROUTE, it->count});
      it = st.out.erase(it);
    }
  }
  n.heard_inc = inc;
  if (!n.up) {
    n.up = true;
    trace("prm: %s %#x\n", "node up", node);
    ev.push_back({node, nullptr, PRM_ST_NODE_EVENT, PRM_RS_NODE_UP, 0});
  }
}

}  // namespace

extern "C" {

int PrmMaxTrailerSize() { return int(kHead); }

int PrmSRCInit(const char* service, PrmCallback cb, int* fd, int, int heartbeat) {
  if (int rc = open_socket(service, cb, fd, htonl(INADDR_LOOPBACK))) return rc;
  st.beats = heartbeat != 0;
  return 0;
}

int PrmDRCInit(const char* service, PrmCallback cb, int* fd, int, uint64_t,
               int (*)(uint64_t, uint32_t*), int, int (*)(uint32_t, int*), const void*,
               int heartbeat) {
  // Managed nodes and control points are other hosts, reached at their own addresses.
  if (int rc = open_socket(service, cb, fd, htonl(INADDR_ANY))) return rc;
  st.beats = heartbeat != 0;
  return 0;
}

int PrmSet(int a, int b, int, int d) {
  if (a <= 0 || b <= 0) return fail(PRM_E_BAD_ARG);
  st.retry_every = std::chrono::milliseconds(250 * a);
  st.max_tries = b;
  st.beats = d != 0;
  return 0;
}

int PrmSendMsg(uint32_t node, const PrmPiece* pieces, int n, void* segment, int) {
  if (st.sock < 0) return fail(PRM_E_NOT_INIT);
  if (!node_of(node)) return fail(PRM_E_UNKNOWN_NODE);
  if (n < 0 || (n > 0 && !pieces)) return fail(PRM_E_BAD_ARG);
  size_t total = 0;
  for (int i = 0; i < n; ++i) total += pieces[i].len;
  if (total > kMaxSegment) return fail(PRM_E_TOO_LONG);
  Node* dst = node_of(node);
  Out o{node, segment, dst->out_seq++, {}, 0, 0, false, {}};
  o.dgram.resize(kHead);
  put_head(o.dgram.data(), kData, o.seq);
  for (int i = 0; i < n; ++i) {
    const uint8_t* b = static_cast<const uint8_t*>(pieces[i].base);
    o.dgram.insert(o.dgram.end(), b, b + pieces[i].len);
  }
  st.out.push_back(std::move(o));
  transmit(st.out.back());
  return 0;
}

int PrmRecvFrom(uint32_t* from, void* buf, int* len, void*) {
  if (st.sock < 0) return fail(PRM_E_NOT_INIT);
  uint8_t d[kMaxSegment + kHead];
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  ssize_t r = recvfrom(st.sock, d, sizeof d, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &sl);
  if (r < 0) return PRM_RCV_NOTHING;
  uint32_t node;
  if (!node_of_sa(sa, &node)) return PRM_RCV_UNKNOWN;
  if (size_t(r) < kHead || qk::get_le32(d) != kMagic || d[4] < kData || d[4] > kBeat) {
    PrmErrno = PRM_E_BAD_MESSAGE;
    return PRM_RCV_BAD;
  }
  Node& n = st.nodes[node];
  std::vector<Event> ev;
  uint32_t seq = qk::get_le32(d + 8);
  uint32_t floor = qk::get_le32(d + 12);
  uint64_t inc = qk::get_le64(d + 16);
  heard_from(node, n, d[5], inc, ev);
  int result = PRM_RCV_NOTHING;
  if (d[4] == kAck) {
    for (auto it = st.out.begin(); it != st.out.end(); ++it)
      if (it->node == node && it->seq == seq && !it->failed) {
        ev.push_back({node, it->seg, PRM_ST_DELIVERED, 0, it->count});
        st.out.erase(it);
        break;
      }
  } else if (d[4] == kData) {
    if (inc != n.in_inc) {
      n.in_inc = inc;
      n.in_next = 1;
    }
    if (floor > n.in_next && floor <= seq) n.in_next = floor;
    size_t payload = size_t(r) - kHead;
    // Ahead of the expected one: not acknowledged, so the sender resends it in order.
    if (seq < n.in_next) send_small(n, kAck, seq);
    if (seq == n.in_next) {
      if (!buf || !len || payload > size_t(*len)) {
        PrmErrno = PRM_E_TOO_LONG;
        result = PRM_RCV_BAD;
      } else {
        send_small(n, kAck, seq);
        n.in_next++;
        std::memcpy(buf, d + kHead, payload);
        *len = int(payload);
        *from = node;
        result = int(payload);
      }
    }
  }
  report(ev);
  return result;
}

int PrmRetry() {
  if (st.sock < 0) return fail(PRM_E_NOT_INIT);
  auto now = Clock::now();
  std::vector<Event> ev;
  for (Out& o : st.out) {
    if (o.failed || o.due > now) continue;
    if (o.tries < st.max_tries) {
      transmit(o);
    } else {
      o.failed = true;
      ev.push_back({o.node, o.seg, PRM_ST_FAILED, PRM_RS_TIMEOUT, o.count});
    }
  }
  if (st.beats && now >= st.next_beat) {
    st.next_beat = now + st.beat_every;
    for (auto& [k, n] : st.nodes) {
      send_small(n, kBeat, 0);
      if (n.up && now - n.heard > st.beat_every * st.beat_misses) {
        n.up = false;
        trace("prm: %s %#x\n", "node lost", k);
        ev.push_back({k, nullptr, PRM_ST_NODE_EVENT, PRM_RS_NODE_DOWN, 0});
      }
    }
  }
  report(ev);
  return 0;
}

int PrmNextTime(long* sec, long* usec) {
  if (st.sock < 0) return -1;
  bool any = false;
  Clock::time_point t{};
  for (const Out& o : st.out)
    if (!o.failed && (!any || o.due < t)) {
      t = o.due;
      any = true;
    }
  if (st.beats && !st.nodes.empty() && (!any || st.next_beat < t)) {
    t = st.next_beat;
    any = true;
  }
  if (!any) return -1;
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(t - Clock::now()).count();
  if (left < 0) left = 0;
  *sec = long(left / 1000000);
  *usec = long(left % 1000000);
  return 0;
}

int PrmTryAgain(uint32_t node, void* segment, int, int, int) {
  auto it = find_seg(node, segment);
  if (it == st.out.end()) return fail(PRM_E_BAD_ARG);
  it->failed = false;
  it->tries = 0;
  it->count++;
  transmit(*it);
  return 0;
}

int PrmGiveUp(uint32_t node, void* segment, int, int, int, int) {
  auto it = find_seg(node, segment);
  if (it == st.out.end()) return fail(PRM_E_BAD_ARG);
  st.out.erase(it);
  return 0;
}

int PrmDRCAddNode(uint32_t node, uint64_t, const uint32_t* ipv4, int count, int, const void*) {
  if (st.sock < 0) return fail(PRM_E_NOT_INIT);
  if (!ipv4 || count <= 0) return fail(PRM_E_BAD_ARG);
  Node& n = st.nodes[node];
  if (!n.from_file) n.sa = make_sa(ipv4[0], st.port);
  return 0;
}

int PrmDRCRemNode(uint32_t node, uint64_t) {
  auto it = st.nodes.find(node);
  if (it == st.nodes.end()) return fail(PRM_E_UNKNOWN_NODE);
  st.nodes.erase(it);
  for (auto o = st.out.begin(); o != st.out.end();)
    o = o->node == node ? st.out.erase(o) : std::next(o);
  if (st.cb) st.cb(node, nullptr, PRM_ST_NODE_EVENT, PRM_RS_NODE_REMOVED, 0);
  return 0;
}

int PrmDRCAddIPAddr(uint32_t node, uint32_t) {
  return node_of(node) ? 0 : fail(PRM_E_UNKNOWN_NODE);
}
int PrmDRCRemIPAddr(uint32_t node, uint32_t) {
  return node_of(node) ? 0 : fail(PRM_E_UNKNOWN_NODE);
}
int PrmDRCChangePublicKey(uint32_t node, const void*) {
  return node_of(node) ? 0 : fail(PRM_E_UNKNOWN_NODE);
}
int PrmDRCChangePrivateKey(const void*) { return 0; }

int PrmDRCTuneHeartbeat(const void* record) {
  if (!record) return fail(PRM_E_BAD_ARG);
  const uint8_t* r = static_cast<const uint8_t*>(record);
  uint16_t every = qk::get_h16(r), misses = qk::get_h16(r + 2);
  if (every) st.beat_every = std::chrono::seconds(every);
  if (misses) st.beat_misses = misses;
  return 0;
}

int PrmDRCNextHBTime(long* sec, long* usec) {
  if (st.sock < 0 || !st.beats || st.nodes.empty()) return -1;
  auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(st.next_beat - Clock::now()).count();
  if (left < 0) left = 0;
  *sec = long(left / 1000000);
  *usec = long(left % 1000000);
  return 0;
}

int PrmDRCRedriveHB() { return PrmRetry(); }

int PrmDRCGetRemoteToken(uint32_t node, int* level) {
  Node* n = node_of(node);
  if (!n || !level) return fail(PRM_E_UNKNOWN_NODE);
  *level = n->level;
  return 0;
}

int PrmDRCNodeRecovered(uint32_t node) { return node_of(node) ? 0 : fail(PRM_E_UNKNOWN_NODE); }

void PrmTraceOn(int level) { st.trace = level; }
void PrmTraceOff() { st.trace = 0; }

void PrmShutdown() {
  if (st.sock >= 0) close(st.sock);
  st = State{};
}

}  // extern "C"
