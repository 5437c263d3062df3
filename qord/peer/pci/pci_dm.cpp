// Management-domain messaging: the distinguished daemon's managed nodes and a managed node's
// control points on the peer-messaging library, each added with its addresses and the public
// key that the trusted host list holds for it; the local private key; the heartbeat timer.
//
// Main thread only; the library's key callbacks run inside the library calls made here.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/prm/prm.h"
#include "qord/domain/dcfg.h"
#include "qord/domain/dcfg_port.h"
#include "qord/peer/pci/peer.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_trace.h"
#include "security/has/has_thl.h"
#include "security/has/has_token.h"

static const char qord_src_version[] = "1.0";

namespace {

constexpr uint32_t QF_PRM_HB = 0x10000;
constexpr uint32_t QF_PRM_DM_INIT = 0x800000;
constexpr int kMaxAddrs = 64;

// A key as read, with the time stamp of the file it came from (0: none held).
struct key_rec {
  long stamp = 0;
  std::vector<uint8_t> key;
};

key_rec private_key;
std::vector<key_rec> public_keys[3];  // DD and MN, by node number
long thl_stamp = -1, qkf_stamp = -1;
uint64_t stamps_pass = ~uint64_t(0);

long file_stamp(const char* p) {
  struct stat st;
  if (stat(qk::path(p).c_str(), &st) != 0) return -1;
  // Nanoseconds count: a file rewritten within the same second is still newer.
  return long(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

// Once per pass of the control loop.
void refresh_stamps() {
  if (stamps_pass == ctrl_loop_passes) return;
  stamps_pass = ctrl_loop_passes;
  thl_stamp = file_stamp("/var/qk/cfg/qk_has.thl");
  qkf_stamp = file_stamp("/var/qk/cfg/qk_has.qkf");
}

// 1 read anew, 0 not newer, -1 the read failed (the record then holds no key).
int get_key(long stamp, key_rec* r, const char* token) {
  if (stamp <= r->stamp && !(stamp < 0 && r->stamp > 0)) return 0;
  sec_buffer_s* b = nullptr;
  int rc = token ? sec_get_host_token(token, &b) : sec_get_localhost_token(SEC_TOKEN_PRIVATE, &b);
  if (rc != 0 || !b || b->length <= 0) {
    if (b) sec_release_host_token(&b);
    r->stamp = 0;
    r->key.clear();
    return -1;
  }
  const auto* v = static_cast<const uint8_t*>(b->value);
  r->key.assign(v, v + b->length);
  r->stamp = stamp;
  sec_release_host_token(&b);
  return 1;
}

const void* key_of(const key_rec& r) { return r.key.empty() ? nullptr : &r; }

key_rec* public_key(int d, uint32_t node) {
  auto& v = public_keys[d];
  return node < v.size() ? &v[node] : nullptr;
}

int get_node_token_from_ID(uint64_t id, uint32_t* addr) {
  for (int d : {DCFG_DD, DCFG_MN}) {
    if (dcfg_entry* e = dcfg_entry_by_id(d, id)) {
      *addr = e->nid.node_number | pci_domain_tag(d);
      return 0;
    }
  }
  return -1;
}

int refresh_keys(uint32_t addr, int* flags) {
  *flags = 0;
  refresh_stamps();
  int d = pci_domain_of(addr);
  uint32_t node = addr & DCFG_NODE_MASK;
  QORD_ASSERT(d == DCFG_DD || d == DCFG_MN, addr, 0, "refresh_keys: no management domain");
  dcfg_domain* dd = dcfg_dom(d);
  QORD_ASSERT(node < dd->index_size, node, dd->index_size, "refresh_keys: node beyond the index");
  int result = 0;
  dcfg_entry* e = dcfg_entry_by_number(d, node);
  key_rec* k = public_key(d, node);
  if (e && k && e->key_token) {
    int r = get_key(thl_stamp, k, e->key_token);
    if (r == 1) {
      QORD_ASSERT(PrmDRCChangePublicKey(addr, key_of(*k)) == 0, PrmErrno, node,
                  "PrmDRCChangePublicKey");
      *flags |= 2;
    }
    if (r < 0) result = -1;
  }
  int r = get_key(qkf_stamp, &private_key, nullptr);
  if (r == 1) {
    QORD_ASSERT(PrmDRCChangePrivateKey(key_of(private_key)) == 0, PrmErrno, 0,
                "PrmDRCChangePrivateKey");
    *flags |= 1;
  }
  if (r < 0) result = -1;
  return result;
}

// The node's IPv4 addresses (at most 64), network order.
std::vector<uint32_t> addrs_of(const dcfg_entry& e) {
  std::vector<uint32_t> v;
  for (uint16_t i = 0; i < e.addr_count && int(v.size()) < kMaxAddrs; ++i) v.push_back(e.addrs[i]);
  return v;
}

// Adds a node to the library. Without a public key in the trusted host list it is left out:
// an unauthenticated host gets no messages and is not taken as a managed node or control point.
// It is tried again on the next update or heartbeat.
bool add_node(int d, dcfg_entry& e) {
  uint32_t n = e.nid.node_number;
  // A managed node is one of the classes' nodes whether or not it can be reached: commands
  // for it are answered with its absence.
  if (d == DCFG_DD) add_node_to_class_nlm(1, ALL_CLASSES, n);
  key_rec* k = public_key(d, n);
  if (!k || !e.key_token) return false;
  k->stamp = 0;
  if (get_key(thl_stamp < 0 ? 1 : thl_stamp, k, e.key_token) != 1) {
    QTRC(TRC_PCI, "pci: node %u of domain %d has no trusted key (%s): not added\n", n, d,
         e.key_token);
    return false;
  }
  std::vector<uint32_t> a = addrs_of(e);
  if (a.empty()) return false;
  uint32_t addr = n | pci_domain_tag(d);
  QORD_ASSERT(PrmDRCAddNode(addr, e.nid.node_id, a.data(), int(a.size()), 2, key_of(*k)) == 0,
              PrmErrno, n, "PrmDRCAddNode");
  e.status |= NS_PRM_ADDED;
  e.status &= ~NS_REACHABLE;
  QTRC(TRC_PCI, "pci: node %u of domain %d added, %zu addresses\n", n, d, a.size());
  return true;
}

void update_domain(int d) {
  dcfg_domain* dd = dcfg_dom(d);
  if (!dd || !dd->cur) return;
  if (public_keys[d].size() < dd->index_size) public_keys[d].resize(dd->index_size);
  dcfg_anchor* a = dd->cur;
  for (uint32_t i = 0; i < a->count; ++i) {
    dcfg_entry& e = a->nodes[i];
    bool changed = e.flags & EF_CHANGED, key_changed = e.flags & EF_KEY_CHANGED;
    e.flags &= uint16_t(~(EF_CHANGED | EF_KEY_CHANGED));
    uint32_t n = e.nid.node_number;
    if (e.nid.node_id == node_ID) {
      if (d == DCFG_DD) add_node_to_class_nlm(1, ALL_CLASSES, n);
      continue;
    }
    if (!(e.status & NS_PRM_ADDED)) {
      add_node(d, e);
      continue;
    }
    uint32_t addr = n | pci_domain_tag(d);
    if (changed)
      for (uint32_t ip : addrs_of(e))
        QORD_ASSERT(PrmDRCAddIPAddr(addr, ip) == 0, PrmErrno, n, "PrmDRCAddIPAddr");
    if (key_changed) {
      key_rec* k = public_key(d, n);
      k->stamp = 0;
      k->key.clear();
      if (get_key(thl_stamp < 0 ? 1 : thl_stamp, k, e.key_token) == 1)
        QORD_ASSERT(PrmDRCChangePublicKey(addr, key_of(*k)) == 0, PrmErrno, n,
                    "PrmDRCChangePublicKey");
    }
  }
}

void redrive_prm_hb(uintptr_t, uintptr_t);

void sched_hb() {
  if (qord_flags & QF_PRM_HB) return;
  long sec = 0, usec = 0;
  if (PrmDRCNextHBTime(&sec, &usec) != 0 || sec < 0) return;
  double t = double(sec) + usec / 1e6;
  if (t == 0) t = 0.1;
  qord_flags |= QF_PRM_HB;
  sched_action2(redrive_prm_hb, 0, 0, t);
}

bool waiting_for_keys() {
  for (int d : {DCFG_DD, DCFG_MN}) {
    dcfg_domain* dd = dcfg_dom(d);
    if (!dd || !dd->cur) continue;
    for (uint32_t i = 0; i < dd->cur->count; ++i) {
      const dcfg_entry& e = dd->cur->nodes[i];
      if (e.nid.node_id != node_ID && !(e.status & NS_PRM_ADDED)) return true;
    }
  }
  return false;
}

void redrive_prm_hb(uintptr_t, uintptr_t) {
  qord_flags &= ~QF_PRM_HB;
  // Nodes whose keys were not trusted yet get another chance once the list changed.
  if (waiting_for_keys()) {
    refresh_stamps();
    update_domain(DCFG_DD);
    update_domain(DCFG_MN);
  }
  PrmDRCRedriveHB();
  sched_hb();
  if (!(qord_flags & QF_PRM_HB) && waiting_for_keys()) {
    qord_flags |= QF_PRM_HB;
    sched_action2(redrive_prm_hb, 0, 0, 1.0);
  }
}

}  // namespace

void pci_init_prm_DM() {
  if (!(qord_flags & QF_PRM_DM_INIT)) {
    qord_flags |= QF_PRM_DM_INIT;
    refresh_stamps();
    get_key(qkf_stamp, &private_key, nullptr);
    int fd = -1;
    int rc = PrmDRCInit("qor", pci_prm_callback(), &fd, 0, node_ID, get_node_token_from_ID, 3,
                        refresh_keys, key_of(private_key), 1);
    pci_prm_first_init("qor", rc, fd);
  }
  refresh_stamps();
  if (get_key(qkf_stamp, &private_key, nullptr) == 1)
    QORD_ASSERT(PrmDRCChangePrivateKey(key_of(private_key)) == 0, PrmErrno, 0,
                "PrmDRCChangePrivateKey");
  update_domain(DCFG_DD);
  update_domain(DCFG_MN);
  sched_hb();
  if (!(qord_flags & QF_PRM_HB) && waiting_for_keys()) {
    qord_flags |= QF_PRM_HB;
    sched_action2(redrive_prm_hb, 0, 0, 1.0);
  }
}

void pci_rm_DM_nodes_addrs(int d) {
  dcfg_domain* dd = dcfg_dom(d);
  if (!dd || !dd->cur) return;
  dcfg_anchor* a = dd->cur;
  for (uint32_t i = 0; i < a->count; ++i) {
    dcfg_entry& e = a->nodes[i];
    uint32_t n = e.nid.node_number;
    uint32_t addr = n | pci_domain_tag(d);
    bool gone = !(e.flags & EF_MATCHED);
    if (e.status & NS_PRM_ADDED) {
      if (gone) {
        e.status |= NS_REMOVING;
        QORD_ASSERT(PrmDRCRemNode(addr, e.nid.node_id) == 0, PrmErrno, n, "PrmDRCRemNode");
        if (key_rec* k = public_key(d, n)) *k = key_rec{};
        e.status &= ~NS_PRM_ADDED;
        if (d == DCFG_DD) {
          remove_node_from_class_nlm(1, ALL_CLASSES, n);
          if (dcfg_up().remove_node_regs) dcfg_up().remove_node_regs(1, uint16_t(n), e.nid.node_id);
        }
      } else if (e.flags & EF_CHANGED) {
        for (uint32_t ip : addrs_of(e))
          QORD_ASSERT(PrmDRCRemIPAddr(addr, ip) == 0, PrmErrno, n, "PrmDRCRemIPAddr");
      }
    } else if (gone && d == DCFG_DD && e.nid.node_id == node_ID) {
      remove_node_from_class_nlm(1, ALL_CLASSES, n);
    }
  }
}

void pci_set_DM_HB_tuning_parms(uint32_t n, uint32_t m) {
  if (!(qord_flags & QF_PRM_DM_INIT)) return;
  // {interval, misses, 0, 0}, 16 bits each in host order.
  uint8_t rec[8] = {};
  qk::put_h16(rec, uint16_t(n));
  qk::put_h16(rec + 2, uint16_t(m));
  QORD_ASSERT(PrmDRCTuneHeartbeat(rec) == 0, PrmErrno, n, "PrmDRCTuneHeartbeat");
}
