// Peer transport: send-message blocks and their segments on the peer-messaging library, the
// per-node send queue, the delivery callback and node events, the receive path up to one
// complete message, and the peers' pseudo-connections.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "platform/prm/prm.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "qord/base/mcp.h"
#include "qord/domain/dcfg.h"
#include "qord/domain/dcfg_port.h"
#include "qord/engine/eng_port.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/events/events.h"
#include "qord/matchset/matchset.h"
#include "qord/peer/pci/peer.h"
#include "qord/peer/wire/pcnv.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_keb.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.0";

namespace {

int prm_fd = -1;
std::deque<peer_smb*> send_queue;  // in queueing order: each node's blocks stay in order
int bad_messages = 0;
double bad_since = 0;
// Per peer connection: the message being reassembled.
std::map<cci_conn*, peer::Reassembly> reassembly;

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

bool reachable(int domain, uint32_t node) {
  dcfg_entry* e = dcfg_entry_by_number(domain, node);
  return e && (e->status & NS_REACHABLE);
}

// The peer group told that the node left, and it has not joined again since: it is down, not
// merely not reached yet (a node just added, or one this daemon has not seen join since its own
// start, is not known to be down).
bool known_down(int domain, uint32_t node) {
  dcfg_entry* e = dcfg_entry_by_number(domain, node);
  return domain == DCFG_SR && e && (e->status & (NS_REACHABLE | NS_LEFT_GROUP)) == NS_LEFT_GROUP;
}

uint32_t* in_flight(int domain, uint32_t node) {
  dcfg_domain* d = dcfg_dom(domain);
  if (!d || !d->in_flight || node >= d->index_size) return nullptr;
  return &d->in_flight[node];
}

void redrive_prm_msg(uintptr_t, uintptr_t);

void sched_redrive() {
  if (qord_flags & QF_PRM_RETRY) return;
  long sec = 0, usec = 0;
  if (PrmNextTime(&sec, &usec) != 0 || sec < 0) return;
  double t = double(sec) + usec / 1e6;
  if (t == 0) t = 0.1;
  qord_flags |= QF_PRM_RETRY;
  sched_action2(redrive_prm_msg, 0, 0, t);
}

void redrive_prm_msg(uintptr_t, uintptr_t) {
  qord_flags &= ~QF_PRM_RETRY;
  PrmRetry();
  sched_redrive();
}

// Steps after reachability: the node's peer connection, the segment's header, reassembly, and
// a complete message by its type.
void take_segment(int domain, uint32_t node, std::vector<uint8_t>&& buf) {
  cci_conn* c = peer_conn(domain, uint16_t(node));
  if (!c) return;
  bool foreign = false;
  peer::SegHdr h;
  if (!peer::seg_accept(buf.data(), buf.size(), &foreign, &h)) {
    QTRC(TRC_PCI, "pci: segment from node %u dropped\n", node);
    return;
  }
  peer::Reassembly& ra = reassembly[c];
  if (ra.add(std::move(buf)) != peer::Reassembly::kComplete) return;
  std::vector<peer::Bytes> msg = ra.take();
  QTRC(TRC_PCI, "pci: message type %u from %u, %zu segments\n", h.type, node, msg.size());
  switch (h.type) {
    case peer::kMsgCommand:
      rcv_command(c, msg, foreign);
      break;
    case peer::kMsgResponse:
      rcv_response(c, msg, foreign);
      break;
    case peer::kMsgReject:
      rcv_reject_response(c, msg, foreign);
      break;
    case peer::kMsgSami:
      rcv_sami_answer(uint16_t(node), msg, foreign);
      break;
    default: {
      char dom[12];
      std::snprintf(dom, sizeof dom, "%d", domain);
      log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_218, int(h.type), int(node), dom);
    }
  }
}

// Segments from a peer of the peer domain whose join this daemon has not been told of yet.
// Group services tells each member of an approved join on its own: the joining daemon, or a
// member that saw the approval first, may send at once, and the messaging layer acknowledges
// those segments on arrival. Dropped here they would be lost for good (the first match-set
// start of a registration extended to a node that joined, say). They wait, in order, for a
// bounded time and number, and are taken in as soon as the node joins; a node that leaves
// instead takes them with it.
struct held_seg {
  double at;
  std::vector<uint8_t> seg;
};
std::map<uint32_t, std::deque<held_seg>> held;
constexpr size_t kHeldMax = 256;
constexpr double kHeldFor = 30.0;

void hold(uint32_t node, std::vector<uint8_t>&& seg) {
  std::deque<held_seg>& q = held[node];
  double t = now_s();
  while (!q.empty() && (t - q.front().at > kHeldFor || q.size() >= kHeldMax)) q.pop_front();
  q.push_back({t, std::move(seg)});
  QTRC(TRC_PCI, "pci: segment from node %u held until it joins (%zu held)\n", node, q.size());
}

// The node joined: what it sent before this daemon knew is taken in now, in its order.
void take_held(uint32_t node) {
  auto it = held.find(node);
  if (it == held.end()) return;
  std::deque<held_seg> q = std::move(it->second);
  held.erase(it);
  double t = now_s();
  QTRC(TRC_PCI, "pci: %zu segments held from node %u taken in\n", q.size(), node);
  for (held_seg& h : q) {
    if (t - h.at > kHeldFor || !reachable(DCFG_SR, node)) continue;
    take_segment(DCFG_SR, node, std::move(h.seg));
  }
}

void node_joined(int domain, uint32_t node, uint16_t level, bool extend_registrations) {
  dcfg_entry* e = dcfg_entry_by_number(domain, node);
  if (!e || (e->status & NS_REACHABLE)) return;
  e->status = uint16_t((e->status | NS_REACHABLE) & ~NS_LEFT_GROUP);
  dcfg_dom(domain)->reachable++;
  e->flevel = level;
  if (level <= 2)
    e->status |= NS_LOW_FLEVEL;
  else
    e->status &= ~NS_LOW_FLEVEL;
  QTRC(TRC_PCI, "pci: node %u of domain %d reachable, level %u\n", node, domain, unsigned(level));
  if (domain == DCFG_SR) take_held(node);
  // Registrations reach a peer or a managed node that (re)appears; control points get none.
  if (extend_registrations && domain != DCFG_MN && dcfg_up().reg_to_new_nodes)
    dcfg_up().reg_to_new_nodes(domain, node);
}

void node_gone(int domain, uint32_t node) {
  dcfg_entry* e = dcfg_entry_by_number(domain, node);
  if (!e) return;
  QTRC(TRC_PCI, "pci: node %u of domain %d lost\n", node, domain);
  uint32_t addr = node | pci_domain_tag(domain);
  uint32_t* f = in_flight(domain, node);
  if (!f || *f == 0) {
    pci_peer_recovery(domain, node);
    if (domain != DCFG_SR) PrmDRCNodeRecovered(addr);
  } else {
    e->status |= NS_RECOVERY;
  }
  pci_close_peer_conn(addr);
}

void node_reachable(int domain, uint32_t addr) {
  int level = 3;
  PrmDRCGetRemoteToken(addr, &level);
  node_joined(domain, addr & DCFG_NODE_MASK, uint16_t(level), true);
}

void node_lost(int domain, uint32_t addr) {
  uint32_t node = addr & DCFG_NODE_MASK;
  dcfg_entry* e = dcfg_entry_by_number(domain, node);
  if (!e || !(e->status & NS_REACHABLE)) return;
  e->status &= ~NS_REACHABLE;
  dcfg_dom(domain)->reachable--;
  node_gone(domain, node);
}

// A send-message block whose segments are all settled.
void settled(peer_smb* m) {
  uint32_t node = m->node;
  int domain = m->domain;
  if (!m->block) {
    m->block = nullptr;
    free_smb(m);
  } else if (m->failed) {
    pci_no_node_error(m);
  } else {
    uint8_t k = m->block->kind;
    if (k == CTB_K_MSET_STOP || k == CTB_K_UNREG || k == CTB_K_PARTIAL_UNREG) {
      if (!(m->flags & SMB_F_ACCOUNTED)) {
        m->flags |= SMB_F_ACCOUNTED;
        if (m->block->pending) m->block->pending--;
        free_ctb_check(m->block);
      }
    }
  }
  uint32_t* f = in_flight(domain, node);
  if (f && *f) --*f;
  dcfg_entry* e = dcfg_entry_by_number(domain, node);
  if (f && *f == 0 && e && (e->status & NS_RECOVERY)) {
    e->status &= ~NS_RECOVERY;
    pci_peer_recovery(domain, node);
    if (domain != DCFG_SR) PrmDRCNodeRecovered(node | pci_domain_tag(domain));
  }
}

void prm_callback(uint32_t addr, void* segment, int status, int reason, int count) {
  uint32_t node = addr & DCFG_NODE_MASK;
  int domain = pci_domain_of(addr);
  QORD_ASSERT(domain >= 0, addr, status, "callback: address of no domain");
  // While group services is connected the peer group alone says which peers are reachable:
  // the heartbeats' view would make and break peers the group still counts, or not yet.
  if (status == PRM_ST_NODE_EVENT && domain == DCFG_SR && (qord_flags & QF_GS_CONNECTED)) return;
  if (status == PRM_ST_NODE_EVENT) {
    if (reason == PRM_RS_NODE_UP) node_reachable(domain, addr);
    if (reason == PRM_RS_NODE_DOWN) {
      QORD_ASSERT(segment == nullptr, node, reason, "node event with a segment");
      node_lost(domain, addr);
    }
    if (reason == PRM_RS_NODE_REMOVED) {
      if (dcfg_entry* e = dcfg_entry_by_number(domain, node)) e->status &= ~NS_REMOVING;
    }
    if (!segment) return;
  }
  if (!segment) return;
  peer_smb* m = static_cast<peer_seg_token*>(segment)->smb;
  QORD_ASSERT(std::memcmp(m->magic, "0BMS", 4) == 0, node, status, "callback: not a message");
  if (status == PRM_ST_DELIVERED) {
    m->delivered++;
  } else if (reason == PRM_RS_NO_ROUTE) {
    m->failed++;
  } else if (reachable(m->domain, node)) {
    QORD_ASSERT(PrmTryAgain(addr, segment, status, reason, count) == 0, PrmErrno, node,
                "PrmTryAgain");
    return;
  } else {
    QORD_ASSERT(PrmGiveUp(addr, segment, status, reason, count, 1) == 0, PrmErrno, node,
                "PrmGiveUp");
    m->failed++;
  }
  if (m->delivered + m->failed >= m->segs.size()) settled(m);
}

}  // namespace

uint32_t pci_domain_tag(int domain) {
  return domain == DCFG_DD ? DCFG_TAG_DD : domain == DCFG_MN ? DCFG_TAG_MN : 0;
}

int pci_domain_of(uint32_t addr) {
  switch (addr & DCFG_TAG_MASK) {
    case 0:
      return DCFG_SR;
    case DCFG_TAG_DD:
      return DCFG_DD;
    case DCFG_TAG_MN:
      return DCFG_MN;
    default:
      return -1;
  }
}

// The connection keeps its node and domain: node + 1 in the low 16 bits, the domain above.
uint16_t peer_conn_node(const cci_conn* c) {
  return uint16_t((reinterpret_cast<uintptr_t>(c->peer_ext) & 0xFFFF) - 1);
}
int peer_conn_domain(const cci_conn* c) {
  return int(reinterpret_cast<uintptr_t>(c->peer_ext) >> 16);
}

// ---- reachability ------------------------------------------------------------------------------

void pci_node_joined(uint32_t node, uint16_t level, bool extend_registrations) {
  node_joined(DCFG_SR, node, level, extend_registrations);
}

void pci_node_gone(uint32_t node) { node_gone(DCFG_SR, node); }

// ---- send-message blocks -------------------------------------------------------------------

peer_smb* alloc_smb(ctb* block, uint16_t node, int domain, uint32_t flags) {
  auto* m = new peer_smb{};
  std::memcpy(m->magic, "0BMS", 4);
  m->index = save_ptr_get_index(&idxctrl_send_msg_blk, m);
  m->seq = next_unique_number();
  m->block = block;
  m->node = node;
  m->domain = domain;
  m->flags = flags;
  daemon_cntrs[DC_SMB_CREATED]++;
  if (block) {
    // Appended to the block's list, in order.
    peer_smb** p = reinterpret_cast<peer_smb**>(&block->smb_head);
    while (*p) p = &(*p)->cnext;
    *p = m;
    block->smb_tail = m;
  }
  return m;
}

void free_smb(peer_smb* m) {
  if (m->sent && m->delivered + m->failed < m->segs.size()) {
    m->block = nullptr;  // the delivery callback frees it
    return;
  }
  if (m->index >= 0) remove_ptr_for_index(&idxctrl_send_msg_blk, m->index);
  std::memset(m->magic, 0, 4);
  daemon_cntrs[DC_SMB_FREED]++;
  delete m;
}

peer_smb* smb_find(uint32_t index, uint32_t seq) {
  auto* m = static_cast<peer_smb*>(get_ptr_for_index(idxctrl_send_msg_blk, int(index)));
  if (!m || std::memcmp(m->magic, "0BMS", 4) != 0 || m->seq == 0 || m->seq != seq) return nullptr;
  return m;
}

// ---- set-up, queueing, sending ---------------------------------------------------------------

void pci_prm_first_init(const char* service, int rc, int fd) {
  if (rc != 0) {
    if (PrmErrno == PRM_E_NO_SERVICE) {
      log_error(QORD_2610_117_ER, QORD_POS, service, "udp");
      qord_exit(0);
    }
    log_assert(QORD_POS, PrmErrno, 0, "prm init");
  }
  // The peer domain and the management domains share the library's one descriptor.
  if (prm_fd >= 0) return;
  QORD_ASSERT(PrmSet(2, 3, 0, 1) == 0, PrmErrno, 0, "PrmSet");
  prm_fd = fd;
  add_read_select(fd, uintptr_t(fd), pci_receive);
  bad_since = now_s();
  sched_redrive();
  QTRC(TRC_PCI, "pci: peer messaging set up, sock=%d\n", fd);
}

void pci_init_prm_SR() {
  static bool done = false;
  if (done) return;
  done = true;
  int fd = -1;
  int rc = PrmSRCInit("qor", prm_callback, &fd, 0, 1);
  pci_prm_first_init("qor", rc, fd);
}

PrmCallback pci_prm_callback() { return prm_callback; }

void pci_enqueue_smb(peer_smb* m) {
  dcfg_domain* d = dcfg_dom(m->domain);
  QORD_ASSERT(d && m->node < d->index_size, m->node, m->domain, "enqueue: node beyond the index");
  send_queue.push_back(m);
}

void pci_send_to_node() {
  if (send_queue.empty()) return;
  std::deque<peer_smb*> q;
  q.swap(send_queue);
  bool any = false;
  for (peer_smb* m : q) {
    if (!reachable(m->domain, m->node) || prm_fd < 0) {
      if (!m->block) {
        free_smb(m);
      } else {
        m->failed = uint16_t(m->segs.size());
        pci_no_node_error(m, prm_fd >= 0 && known_down(m->domain, m->node));
      }
      continue;
    }
    uint32_t addr = m->node | pci_domain_tag(m->domain);
    m->tokens.assign(m->segs.size(), peer_seg_token{m});
    m->sent = true;
    for (size_t i = 0; i < m->segs.size(); ++i) {
      PrmPiece p{m->segs[i].data(), m->segs[i].size()};
      QORD_ASSERT(PrmSendMsg(addr, &p, 1, &m->tokens[i], 0) == 0, PrmErrno, m->node, "PrmSendMsg");
    }
    if (uint32_t* f = in_flight(m->domain, m->node)) ++*f;
    // The registration's event record names the node as reached from now on.
    if (m->block && (m->flags & SMB_F_REGISTRATION) && (m->block->flags & CTB_F_CLASS) &&
        eng_up().class_reg_reached)
      eng_up().class_reg_reached(m->block, uint16_t(m->node));
    // A registration that follows its resources watches them on that node from now on.
    if (m->block && m->block->kind == CTB_K_REGISTER && (m->block->flags & CTB_F_GLOBALIZED) &&
        !m->targets.empty() && eng_up().reg_resources_sent) {
      std::vector<qk_resource_handle_t> hs;
      for (const auto& t : m->targets) hs.push_back(t.handle);
      eng_up().reg_resources_sent(m->block, hs.data(), uint32_t(hs.size()), uint16_t(m->node));
    }
    any = true;
  }
  mcp_complete_response_queue();
  if (any) sched_redrive();
}

// ---- peer connections ------------------------------------------------------------------------

cci_conn* peer_conn(int domain, uint16_t node) {
  dcfg_domain* d = dcfg_dom(domain);
  if (!d || !d->peer_conn || node >= d->index_size) return nullptr;
  if (d->peer_conn[node]) return d->peer_conn[node];
  auto* c = static_cast<cci_conn*>(qord_malloc_clear(sizeof(cci_conn)));
  std::memcpy(c->tag, "BCCL", 4);
  c->fd = -1;
  c->lcid = uint16_t(save_ptr_get_index(&idxctrl_log_conn_cb, c));
  cci_conn_unique = cci_conn_unique == 0xFFFFFFFF ? 1 : cci_conn_unique + 1;
  c->unique = cci_conn_unique;
  c->state = CCI_ST_OPEN;
  c->flags = domain == DCFG_SR ? CCI_SCOPE_SR : CCI_SCOPE_DM;
  c->domain = &cluster_domain_info[domain];
  if (domain == DCFG_SR) {
    c->node_name = node_name_SR;
  } else if (domain == DCFG_MN) {
    // Commands from a control point carry that node's name to the managers here.
    dcfg_entry* e = dcfg_entry_by_number(domain, node);
    c->node_name = e ? dcfg_node_name(e) : unknown_node_name;
  } else {
    c->node_name = unknown_node_name;
  }
  cci_keep_locale(c, nullptr, 0);
  c->peer_ext = reinterpret_cast<void*>((uintptr_t(domain) << 16) | (uintptr_t(node) + 1));
  d->peer_conn[node] = c;
  return c;
}

void pci_close_peer_conn(uint32_t node_addr) {
  uint32_t node = node_addr & DCFG_NODE_MASK;
  int domain = pci_domain_of(node_addr);
  dcfg_domain* d = domain < 0 ? nullptr : dcfg_dom(domain);
  if (!d || !d->peer_conn || node >= d->index_size || !d->peer_conn[node]) return;
  cci_conn* c = d->peer_conn[node];
  d->peer_conn[node] = nullptr;
  reassembly.erase(c);
  // Responses still due to the peer are ignored; the connection goes as a client's would.
  close_client_conn(c);
}

void pci_packet_rsp(cci_conn* c, qord_xcb* x) {
  uint16_t node = peer_conn_node(c);
  int domain = peer_conn_domain(c);
  std::vector<peer::Bytes> parts;
  for (int i = 2; i < x->slots_used; ++i) {
    const uint8_t* b = x->slots[i].buf;
    parts.emplace_back(b, b + x->slots[i].len);
  }
  free_xcb(x);
  QTRC(TRC_PCI, "pci: %zu response parts for node %u\n", parts.size(), node);
  if (parts.empty()) return;
  peer_smb* m = alloc_smb(nullptr, node, domain, SMB_F_RESPONSES);
  peer::SegHdr h;
  h.msg_id = m->seq;
  h.index = uint32_t(m->index);
  h.incarnation = daemon_incarnation;
  m->segs = peer::build_response_segments(parts, h);
  pci_enqueue_smb(m);
}

// ---- receiving ---------------------------------------------------------------------------------

void pci_receive(uintptr_t) {
  std::vector<uint8_t> buf(peer::kSegMax + size_t(PrmMaxTrailerSize()));
  uint32_t from = 0;
  int len = int(buf.size());
  int r = PrmRecvFrom(&from, buf.data(), &len, nullptr);
  sched_redrive();
  if (r == PRM_RCV_NOTHING || r == PRM_RCV_UNKNOWN) return;
  if (r == PRM_RCV_BAD || (r < 0 && PrmErrno == PRM_E_BAD_MESSAGE)) {
    ++bad_messages;
    double t = now_s();
    if (bad_messages >= 600 || t - bad_since >= 600) {
      log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_217, bad_messages, (t - bad_since) / 60.0, "qor");
      bad_messages = 0;
      if (t - bad_since >= 600) bad_since = t;
    }
    return;
  }
  QORD_ASSERT(r >= 0, r, PrmErrno, "PrmRecvFrom");
  int domain = pci_domain_of(from);
  if (domain < 0) return;
  buf.resize(size_t(r));
  pci_take_segment(domain, from & DCFG_NODE_MASK, std::move(buf));
}

void pci_take_segment(int domain, uint32_t node, std::vector<uint8_t>&& seg) {
  if (!reachable(domain, node)) {
    if (domain == DCFG_SR && (qord_flags & QF_GS_CONNECTED) && node != node_number_SR &&
        dcfg_entry_by_number(DCFG_SR, node)) {
      hold(node, std::move(seg));
    } else {
      QTRC(TRC_PCI, "pci: segment from node %u of domain %d, not reachable, dropped\n", node,
           domain);
    }
    return;
  }
  take_segment(domain, node, std::move(seg));
}

void pci_drop_held(uint32_t node) {
  auto it = held.find(node);
  if (it == held.end()) return;
  QTRC(TRC_PCI, "pci: %zu segments held from node %u dropped\n", it->second.size(), node);
  held.erase(it);
}

void rcv_sami_answer(uint16_t node, std::vector<peer::Bytes>& msg, bool foreign) {
  peer::SamiAnswer a;
  if (!peer::decode_sami(msg, foreign, &a)) {
    QTRC(TRC_PCI, "pci: malformed match-set answer from node %u dropped\n", node);
    return;
  }
  if (a.change == SAMI_C_TAKEN && a.error == 0) {
    // The peer took a match-set start: the start block no longer waits for that node.
    int highest = idxctrl_send_msg_blk ? idxctrl_send_msg_blk->highest : -1;
    for (int i = 0; i <= highest; ++i) {
      auto* m = static_cast<peer_smb*>(get_ptr_for_index(idxctrl_send_msg_blk, i));
      if (!m || std::memcmp(m->magic, "0BMS", 4) != 0 || m->node != node || !m->block) continue;
      ctb* b = m->block;
      if (b->kind != CTB_K_MSET_START || b->origin_index != a.index || b->origin_seq != a.seq ||
          (m->flags & SMB_F_ACCOUNTED))
        continue;
      m->flags |= SMB_F_ACCOUNTED;
      if (b->pending) b->pending--;
      if (b->slots[0].pending) b->slots[0].pending--;
      free_ctb_check(b);
      break;
    }
    return;
  }
  std::vector<qk_resource_handle_t> hs;
  for (const std::vector<uint8_t>& seg : a.seg_handles)
    for (size_t at = 0; at + rmp::kHandleSize <= seg.size(); at += rmp::kHandleSize)
      hs.push_back(rmp::get_handle(seg.data() + at));
  std::string text(a.error_text.begin(), a.error_text.end());
  sami_peer_match_rsp(node, a.index, a.seq, hs.data(), uint32_t(hs.size()), a.change, a.error,
                      a.error ? text.c_str() : nullptr, uint32_t(a.node_id),
                      uint32_t(a.node_id >> 32));
}

void pci_send_sami_answer(qord_domain* d, uint16_t node, std::vector<std::vector<uint8_t>>&& segs) {
  int domain = int(d - cluster_domain_info);
  QORD_ASSERT(domain >= 0 && domain < 3, uint32_t(domain), node, "match-set answer: no domain");
  if (segs.empty()) return;
  peer_smb* m = alloc_smb(nullptr, node, domain, SMB_F_RESPONSES);
  // The answer's segments carry the send-message block's identity like every peer message.
  for (std::vector<uint8_t>& seg : segs) {
    QORD_ASSERT(seg.size() >= peer::kSegHdr, uint32_t(seg.size()), node, "match-set segment");
    qk::put_h32(seg.data() + peer::kSegMsgIdAt, m->seq);
    qk::put_h32(seg.data() + peer::kSegIndexAt, uint32_t(m->index));
  }
  m->segs = std::move(segs);
  pci_enqueue_smb(m);
}

uint16_t pci_conn_node(const cci_conn* c) {
  if (!c || c->fd != -1 || !c->peer_ext) return SAMI_LOCAL;
  return uint16_t(reinterpret_cast<uintptr_t>(c->peer_ext) - 1);
}

// ---- lost nodes ------------------------------------------------------------------------------

namespace {

// The answers a query or manager command expected from a node that cannot give them: one
// error per slot for the class, or per slot still unanswered for each resource. True when the
// block was freed.
bool fail_targets(peer_smb* m) {
  ctb* b = m->block;
  if (m->flags & SMB_F_ACCOUNTED) return false;
  m->flags |= SMB_F_ACCOUNTED;
  dcfg_entry* e = dcfg_entry_by_number(m->domain, m->node);
  const char* name = e ? dcfg_node_name(e) : "Unknown_Node_Name";
  bool rejected = m->flags & SMB_F_REJECTED;
  auto fail_slot = [&](uint16_t s, const qk_resource_handle_t* h) {
    if (b->slots[s].pending) b->slots[s].pending--;
    if (b->pending) b->pending--;
    if (b->session && !(b->flags & CTB_F_INTERNAL)) {
      uint8_t* ced =
          mcp_make_ced(b->locale_name, rejected ? QMSG_2610_429 : QMSG_2610_425, "s", name);
      bool last = b->slots[s].pending == 0 && !(b->flags & CTB_F_ENUMERATING);
      cmdu_class_error(b, s, h, rejected ? qorp::kErrClassNotInstalled : qorp::kErrNodeNotThere,
                       ced, last ? 1 : 0);
      std::free(ced);
    }
  };
  // The enumeration of another block's selection: that block tells the node's loss.
  if (b->flags & CTB_F_ENUM_FOR) cmd_enumerate_rsp(b, nullptr, 0, rejected ? 4 : 5, name, nullptr);
  if (m->targets.empty()) {
    for (uint16_t s = 0; s < b->nslots; ++s) fail_slot(s, nullptr);
  } else {
    for (auto& t : m->targets) {
      for (uint16_t s = t.next_slot; s < t.end_slot(b); ++s) fail_slot(s, &t.handle);
      t.next_slot = t.end_slot(b);
    }
  }
  return cmd_end_answered(b) == 1;
}

// A client's globalized query or command whose node was lost takes its targets back to this
// node once the redirect delay has passed (the node may come back or hand the targets over
// meanwhile; this node's manager then serves them or names their new node). The hop count
// goes up by the one that forwarding to this node takes, so a take-back never shortens the
// way a forwarding loop has left.
void take_back(uintptr_t block_key, uintptr_t id) {
  ctb* b = ctb_find(uint32_t(uint64_t(block_key) >> 32), uint32_t(block_key));
  if (!b) return;
  peer_smb* m = static_cast<peer_smb*>(b->smb_head);
  while (m && !((m->flags & SMB_F_REDIRECT_SCHEDULED) && m->takeback == id)) m = m->cnext;
  if (!m) return;
  // A registration's message is accounted once its node answered; a query's once it is done.
  if (b->kind != CTB_K_REGISTER && (m->flags & SMB_F_ACCOUNTED)) return;
  QTRC(TRC_PCI, "pci: block %u taken back from node %u\n", b->trk_index, m->node);
  if (b->kind == CTB_K_REGISTER) {
    m->flags |= SMB_F_ACCOUNTED;
    // Ended meanwhile: nothing to take back.
    if (!(b->flags & CTB_F_REG_RECORDED) || !b->session) {
      free_ctb_check(b);
      return;
    }
    cls_ext* ce = cls_ext_of(b->class_id);
    QORD_ASSERT(ce != nullptr, b->class_id, b->trk_index, "take-back: class not loaded");
    if (m->targets.empty()) {
      // A class registration that followed the class to the lost node: the class is watched
      // here again, unless a peer named yet another node for it meanwhile.
      if (!(m->flags & SMB_F_REDIRECTED)) {
        if (ce->rec.inst) inst_reset_redir_state(ce->rec.inst);
        cmdu_redirect_command(b, uint16_t(node_number_SR), nullptr, 0, uint16_t(b->hop_count + 1));
      }
      return;
    }
    for (auto& t : m->targets) {
      rh_rec* r = rh_find_or_add(ce, t.handle);
      // A resource that left the registration meanwhile stays where it was.
      if (cmdu_redirect_command(b, uint16_t(node_number_SR), r, 0, uint16_t(t.hops + 1)) !=
              0xFFFF &&
          r->inst)
        inst_reset_redir_state(r->inst);
    }
    return;
  }
  // The client went away meanwhile: nothing is forwarded, the answers are written off.
  if (!b->session) {
    fail_targets(m);
    mcp_complete_response_queue();
    return;
  }
  bool query = b->kind == CTB_K_DQUERY || b->kind == CTB_K_QEVENT;
  uint16_t me = uint16_t(node_number_SR);
  cls_ext* ce = cls_ext_of(b->class_id);
  QORD_ASSERT(ce != nullptr, b->class_id, b->trk_index, "take-back: class not loaded");
  m->flags |= SMB_F_ACCOUNTED;
  if (m->targets.empty()) {
    if (!(m->flags & SMB_F_REDIRECTED)) {
      if (query && ce->rec.inst) inst_reset_redir_state(ce->rec.inst);
      cmdu_redirect_command(b, me, nullptr, 0, uint16_t(b->hop_count + 1));
      // Routing counts the class target's answers again.
      for (uint16_t s = 0; s < b->nslots; ++s) {
        if (b->slots[s].pending) b->slots[s].pending--;
        if (b->pending) b->pending--;
      }
    }
  } else {
    for (auto& t : m->targets) {
      if (t.next_slot >= t.end_slot(b)) continue;
      rh_rec* r = rh_find_or_add(ce, t.handle);
      if (query && r->inst) inst_reset_redir_state(r->inst);
      cmdu_redirect_command(b, me, r, t.next_slot, uint16_t(t.hops + 1), t.one_slot);
      t.next_slot = t.end_slot(b);
    }
  }
  free_ctb_check(b);
}

// A class registration of a class that one node serves at a time went to the node because the
// class is served there: it is taken back. (The class's own instance here may be gone by now:
// its last watch ended when the registration followed the class.)
bool class_followed(const ctb* b, const peer_smb* m) {
  return (b->flags & CTB_F_CLASS) && (b->flags & CTB_F_GLOBALIZED) && m->targets.empty();
}

// The take-back waits the redirect delay, so that resources of a node lost under the command
// can be served elsewhere by then; for a command spread over the domain's nodes, a node known
// to be down when it went out serves nothing the others wait for, and the command's part for it
// is taken back at once.
double schedule_take_back(ctb* b, peer_smb* m, bool at_once) {
  m->flags |= SMB_F_REDIRECT_SCHEDULED;
  m->takeback = next_unique_number();
  double delay = at_once ? 0 : redir_delay_SR;
  sched_action2(take_back, uintptr_t((uint64_t(b->trk_index) << 32) | b->seq),
                uintptr_t(m->takeback), delay);
  return delay;
}

}  // namespace

bool pci_no_node_error(peer_smb* m, bool known_down) {
  if (m->seq == 0) return false;
  m->seq = 0;
  ctb* b = m->block;
  if (!b) return false;
  if (!(b->flags & (CTB_F_SUBDIVIDED | CTB_F_GLOBALIZED))) return false;
  switch (b->kind) {
    case CTB_K_DQUERY:
    case CTB_K_RMCMD:
    case CTB_K_QEVENT:
      if ((b->flags & CTB_F_GLOBALIZED) && b->session && !(b->flags & CTB_F_INTERNAL) &&
          !(m->flags & SMB_F_ACCOUNTED)) {
        // Only a command spread over the domain skips the wait: one forwarded to the node
        // (its resource or class is served there) waits, so that what the node served is
        // served elsewhere by then.
        bool spread = m->targets.empty() ? !(b->flags & CTB_F_ONE_NODE) : true;
        for (const auto& t : m->targets) spread = spread && t.hops == ctb_hop_count;
        double delay = schedule_take_back(b, m, known_down && spread);
        QTRC(TRC_PCI, "pci: block %u: node %u lost, take-back in %.1f s\n", b->trk_index, m->node,
             delay);
        return false;
      }
      return fail_targets(m);
    case CTB_K_REGISTER:
      // The client hears of the node first: its resources there are not watched any more.
      if (b->flags & CTB_F_REG_RECORDED) {
        uint32_t code = (m->flags & SMB_F_REJECTED)     ? qorp::kErrClassNotInstalled
                        : (b->flags & CTB_F_GLOBALIZED) ? qorp::kErrMonitorSuspended
                                                        : qorp::kErrNodeLeft;
        reg_node_gone(b, uint16_t(m->node), code, 0);
      }
      // A client's registration that followed its resources to the lost node watches them here
      // again after the redirect delay.
      if ((b->flags & CTB_F_GLOBALIZED) && (b->flags & CTB_F_REG_RECORDED) && b->session &&
          b->session->fd != -1 && (!m->targets.empty() || class_followed(b, m))) {
        schedule_take_back(b, m, false);
        QTRC(TRC_PCI, "pci: registration %u: node %u lost, take-back in %.1f s\n", b->trk_index,
             m->node, redir_delay_SR);
        return false;
      }
      [[fallthrough]];
    default:
      if (!(m->flags & SMB_F_ACCOUNTED)) {
        m->flags |= SMB_F_ACCOUNTED;
        if (b->pending) b->pending--;
      }
      return free_ctb_check(b) == 1;
  }
}

void pci_peer_recovery(int domain, uint32_t node) {
  // Commands go to peers and to managed nodes; a control point is only ever answered.
  if (domain == DCFG_MN) return;
  uint32_t want = domain == DCFG_SR ? CTB_F_SCOPE_SR : CTB_F_SCOPE_DM;
  std::vector<peer_smb*> lost;
  int highest = idxctrl_send_msg_blk ? idxctrl_send_msg_blk->highest : -1;
  for (int i = 0; i <= highest; ++i) {
    void* p = get_ptr_for_index(idxctrl_send_msg_blk, i);
    if (!p) continue;
    auto* m = static_cast<peer_smb*>(p);
    if (std::memcmp(m->magic, "0BMS", 4) != 0 || m->node != node || m->domain != domain) continue;
    if (!m->block || (m->block->flags & CTB_F_SCOPE_MASK) != want) continue;
    if (m->flags & SMB_F_REDIRECT_SCHEDULED) continue;
    lost.push_back(m);
  }
  // Registrations whose message to the node was reported above; they are told once.
  std::set<std::pair<uint32_t, uint32_t>> told;
  for (peer_smb* m : lost) {
    ctb* b = m->block;
    if (b && b->kind == CTB_K_REGISTER) told.insert({b->trk_index, b->seq});
    pci_no_node_error(m);
  }
  // Every other recorded registration that reached the node learns that it is gone.
  int blocks = idxctrl_cmd_trkng_blk ? idxctrl_cmd_trkng_blk->highest : -1;
  for (int i = 0; i <= blocks; ++i) {
    auto* b = static_cast<ctb*>(get_ptr_for_index(idxctrl_cmd_trkng_blk, i));
    if (!b || b->kind != CTB_K_REGISTER || !(b->flags & CTB_F_REG_RECORDED)) continue;
    if ((b->flags & CTB_F_SCOPE_MASK) != want || told.count({b->trk_index, b->seq})) continue;
    // A peer's registration of a subdivided class never went from here to another node: its
    // own node hears of the loss and tells its client.
    if (b->session && b->session->fd == -1 && !(b->flags & CTB_F_GLOBALIZED)) continue;
    reg_node_gone(b, uint16_t(node),
                  (b->flags & CTB_F_GLOBALIZED) ? qorp::kErrMonitorSuspended : qorp::kErrNodeLeft,
                  1);
  }
  mcp_complete_response_queue();
}

// ---- the spine's slots -----------------------------------------------------------------------

namespace {

void peer_gsi_start() {
  // The class database is read now: the peer domain's nodes go into the classes' node maps.
  assign_nodes_to_nlms(DCFG_SR);
  gsi_init_pgs();
}

void peer_flush() { pci_send_to_node(); }

}  // namespace

void peer_free_block(ctb* b) {
  for (peer_smb* m = static_cast<peer_smb*>(b->smb_head); m;) {
    peer_smb* next = m->cnext;
    m->cnext = nullptr;
    m->block = nullptr;
    // A block still queued for sending goes with the queue.
    bool queued = false;
    for (peer_smb* q : send_queue) queued |= q == m;
    if (!queued) free_smb(m);
    m = next;
  }
  b->smb_head = b->smb_tail = nullptr;
}

namespace {

void peer_trace(int level) {
  if (level)
    PrmTraceOn(level);
  else
    PrmTraceOff();
}

// Heartbeat tuning of the management domains reaches the messaging layer only once that is set
// up for them; tuning asked for earlier is kept and applied then (the last one asked wins).
struct hb_tuning_state {
  bool messaging = false;
  bool pending = false;
  uint32_t n = 0, m = 0;
} hb;

void apply_pending_hb_tuning() {
  if (!hb.messaging || !hb.pending) return;
  hb.pending = false;
  QTRC(TRC_PCI, "pci: heartbeat tuning %u:%u applied\n", hb.n, hb.m);
  pci_set_DM_HB_tuning_parms(hb.n, hb.m);
}

}  // namespace

void peer_hb_tuning(uint32_t n, uint32_t m) {
  hb.pending = true;
  hb.n = n;
  hb.m = m;
  if (!hb.messaging) QTRC(TRC_PCI, "pci: heartbeat tuning %u:%u kept until messaging\n", n, m);
  apply_pending_hb_tuning();
}

void peer_init_prm_DM() {
  pci_init_prm_DM();
  hb.messaging = true;
  apply_pending_hb_tuning();
}

void peer_dm_start() {
  // The class database is read: managed nodes go into the classes' management node maps.
  peer_init_prm_DM();
}

constinit const qord_hooks_t qord_peer_hooks = {
    .gsi_start = peer_gsi_start,
    .pci_start = peer_dm_start,
    .pci_flush_sends = peer_flush,
    .prm_trace = peer_trace,
    .status_peer_group = gsi_status_peer_group,
};
