// The daemon's peer group on group services: set-up and join of the group, votes on its
// protocols, and what approved joins, failure leaves and announcements of daemons that no
// longer respond mean for the reachability of peer nodes. Group services' responsiveness
// checks drive the housekeeping while the daemon is in a peer domain.
//
// Main thread only: every callback runs inside wy_gs_dispatch, called when the group-services
// descriptor is readable.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/dae/dae.h"
#include "platform/gs/wy_gs.h"
#include "qord/client/cci.h"
#include "qord/domain/dcfg.h"
#include "qord/peer/pci/peer.h"
#include "qord/rm/rmc.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_keb.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_main.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.0";

namespace {

constexpr uint16_t kInstance = 3;  // this daemon's feature level
constexpr int kJoin = 1, kFailureLeave = 2, kStateChange = 5;
constexpr int kVoteApprove = 1, kVoteReject = 3;
constexpr uint32_t kByGroupServices = 0xFFFFFFFFu;
constexpr int kCollided = 15;
constexpr size_t kStateMax = 256, kFirstStateLen = 41;

int gs_fd = -1;
wy_gs_token_t group_token = 0;
wy_gs_provider_t own_provider = 0;  // 0 until the daemon's own join is approved
std::vector<uint8_t> group_state;
std::vector<wy_gs_provider_t> members;  // leader first

void do_init(int retry);
void do_join();

void do_init_action(uintptr_t retry, uintptr_t) { do_init(int(retry)); }
void do_join_action(uintptr_t, uintptr_t) { do_join(); }

uint32_t node_of(wy_gs_provider_t p) { return p >> 16; }

void internal(int d1, int d2, const char* what) {
  log_assert(QORD_POS, uint32_t(d1), uint32_t(d2), what);
}

void log_218(int d1, int d2, const char* what) {
  log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_218, d1, d2, what);
}

const wy_gs_n_phase_notification_t* protocol_notice(const void* n, int type) {
  auto* p = static_cast<const wy_gs_n_phase_notification_t*>(n);
  QORD_ASSERT(p && p->type == type, p ? p->type : -1, type, "gsi: notification type");
  QORD_ASSERT(p->group == group_token, p->group, group_token, "gsi: not the peer group");
  QORD_ASSERT(p->proposal && p->proposal->version == 1, p->protocol, 0, "gsi: proposal");
  return p;
}

void vote(int value, const wy_gs_state_value_t* state, int default_vote) {
  int rc = wy_gs_vote(group_token, value, state, nullptr, default_vote);
  if (rc != 0) log_218(rc, 0, "wy_gs_vote");
}

// The state value the first member of the group sets: version 1, last requested change 1,
// change argument 0, state flags 0, the proposing node's number as 4 digits and a NUL, and the
// class database version text (32 bytes, NUL-padded).
std::vector<uint8_t> first_state_value() {
  std::vector<uint8_t> v(kFirstStateLen, 0);
  v[0] = 1;
  v[1] = 1;
  char num[8];
  std::snprintf(num, sizeof num, "%04u", unsigned(node_number_SR % 10000));
  std::memcpy(&v[4], num, 4);
  const char* ver = qord_hook.cdb_version_text ? qord_hook.cdb_version_text() : "";
  if (ver) std::strncpy(reinterpret_cast<char*>(&v[9]), ver, 31);
  return v;
}

void remember_state(const wy_gs_state_value_t& s) {
  const uint8_t* b = static_cast<const uint8_t*>(s.value);
  size_t n = s.length > 0 && b ? std::min(size_t(s.length), kStateMax) : 0;
  group_state.assign(b, b + n);
}

// Nodes named by a failure leave or a no-response announcement: each reachable one is marked
// as just left; then every node so marked is recovered (or left to recover when its last send
// settles) and its peer connection closed. seen: the group itself told that they left (they are
// known to be down until they join again), not this daemon's own view of members it never had.
void nodes_left(const wy_gs_membership_t& list, bool seen = true) {
  dcfg_domain* d = dcfg_dom(DCFG_SR);
  for (uint32_t i = 0; i < list.count; ++i) {
    uint32_t node = node_of(list.providers[i]);
    std::erase(members, list.providers[i]);
    pci_drop_held(node);
    dcfg_entry* e = dcfg_entry_by_number(DCFG_SR, node);
    if (!e || node == node_number_SR) continue;
    if (e->status & NS_REACHABLE) {
      e->status = uint16_t((e->status & ~NS_REACHABLE) | NS_JUST_LEFT);
      if (seen) e->status |= NS_LEFT_GROUP;
      if (d && d->reachable) d->reachable--;
    } else {
      e->status &= uint16_t(~NS_JUST_LEFT);
    }
  }
  for (uint32_t i = 0; i < list.count; ++i) {
    uint32_t node = node_of(list.providers[i]);
    dcfg_entry* e = dcfg_entry_by_number(DCFG_SR, node);
    if (!e || !(e->status & NS_JUST_LEFT)) continue;
    e->status &= uint16_t(~NS_JUST_LEFT);
    QTRC(TRC_GSI, "gsi: node %u left the peer group\n", node);
    pci_node_gone(node);
  }
}

// The group's members as an approval gives them, leader first; the changing providers of a
// join are members too when the list does not have them yet.
void set_members(const wy_gs_proposal_t* p) {
  members.assign(p->members.providers, p->members.providers + p->members.count);
  for (uint32_t i = 0; i < p->changing.count; ++i)
    if (std::find(members.begin(), members.end(), p->changing.providers[i]) == members.end())
      members.push_back(p->changing.providers[i]);
}

// Marks the listed nodes reachable. False when one of them is not in the peer-domain table:
// the daemon then leaves peer-domain mode.
bool nodes_joined(const wy_gs_membership_t& list, bool extend_registrations) {
  for (uint32_t i = 0; i < list.count; ++i) {
    wy_gs_provider_t p = list.providers[i];
    uint32_t node = node_of(p);
    if (!dcfg_entry_by_number(DCFG_SR, node)) {
      QTRC(TRC_GSI, "gsi: member on node %u is not in the peer domain\n", node);
      qord_flags &= ~QF_MODE_SR;
      return false;
    }
    if (node == node_number_SR) continue;
    pci_node_joined(node, uint16_t(p & 0xFFFF), extend_registrations);
  }
  return true;
}

// ---- callbacks -------------------------------------------------------------------------------

int responsiveness_cb() {
  daemon_cntrs[DC_GS_RESP_CB]++;
  get_utilization_stats();
  log_test_default();
  if (qord_hook.shm_check) qord_hook.shm_check();
  if (qord_hook.rh_collect_invalid) qord_hook.rh_collect_invalid();
  return 1;
}

void error_cb(const void* n) {
  auto* e = static_cast<const wy_gs_delayed_error_notification_t*>(n);
  QORD_ASSERT(e && e->type == WY_GS_DELAYED_ERROR, e ? e->type : -1, 0, "gsi: delayed error");
  if (e->protocol == kJoin && e->code == kCollided) {
    QTRC(TRC_GSI, "gsi: join collided, retried in 15 seconds\n");
    get_utilization_stats();
    sched_action2(do_join_action, 0, 0, 15);
    return;
  }
  internal(e->protocol, e->code, "gsi: delayed error");
}

void query_cb(const void*) { QTRC(TRC_GSI, "gsi: query callback\n"); }
void merge_cb(const void*) { QTRC(TRC_GSI, "gsi: merge callback\n"); }

void nphase_cb(const void* n) {
  const wy_gs_n_phase_notification_t* x = protocol_notice(n, WY_GS_N_PHASE);
  const wy_gs_proposal_t* p = x->proposal;
  switch (x->protocol) {
    case kFailureLeave:
      vote(kVoteApprove, nullptr, kVoteApprove);
      return;
    case kJoin: {
      if (!(qord_flags & QF_PEER_MEMBER)) {
        if (p->current_state.length == 0) {
          // The first member: the group gets its state value now.
          static std::vector<uint8_t> first;
          first = first_state_value();
          wy_gs_state_value_t s{int32_t(first.size()), first.data()};
          vote(kVoteApprove, &s, kVoteReject);
        } else {
          vote(kVoteApprove, nullptr, kVoteReject);
        }
        return;
      }
      // Another daemon joins: only a node of the peer domain with nothing in flight to it (its
      // earlier incarnation's answers would be taken for the new one's).
      int v = kVoteApprove;
      dcfg_domain* d = dcfg_dom(DCFG_SR);
      for (uint32_t i = 0; i < p->changing.count; ++i) {
        uint32_t node = node_of(p->changing.providers[i]);
        if (!dcfg_entry_by_number(DCFG_SR, node) || !d || node >= d->index_size ||
            (d->in_flight && d->in_flight[node] != 0))
          v = kVoteReject;
      }
      QTRC(TRC_GSI, "gsi: vote %d on the join of %u providers\n", v, p->changing.count);
      vote(v, nullptr, kVoteReject);
      return;
    }
    case kStateChange:
      // Nothing here proposes one; the group's value is the group's, so a member that does
      // propose it is followed and the value kept on approval.
      vote(kVoteApprove, nullptr, kVoteApprove);
      return;
    default:
      vote(kVoteReject, nullptr, kVoteReject);
  }
}

void approve_cb(const void* n) {
  const wy_gs_approved_notification_t* x = protocol_notice(n, WY_GS_APPROVED);
  const wy_gs_proposal_t* p = x->proposal;
  switch (x->protocol) {
    case kJoin: {
      if (!(qord_flags & QF_PEER_MEMBER)) {
        wy_gs_provider_t mine = (node_number_SR << 16) | kInstance;
        QORD_ASSERT(p->proposer == mine, p->proposer, mine, "gsi: own join approval");
        QORD_ASSERT(p->current_state.length > 0 || p->proposed_state.length > 0,
                    p->current_state.length, 0, "gsi: no group state value");
        remember_state(p->proposed_state.length > 0 ? p->proposed_state : p->current_state);
        own_provider = mine;
        qord_flags |= QF_PEER_MEMBER;
        // Nodes the messaging layer found before group services took over, and that are not
        // in the group, are not reachable.
        if (dcfg_domain* d = dcfg_dom(DCFG_SR); d && d->cur) {
          std::vector<wy_gs_provider_t> stale;
          for (uint32_t i = 0; i < d->cur->count; ++i) {
            const dcfg_entry& e = d->cur->nodes[i];
            uint32_t node = e.nid.node_number;
            bool listed = false;
            for (uint32_t j = 0; j < p->members.count; ++j)
              listed |= node_of(p->members.providers[j]) == node;
            if ((e.status & NS_REACHABLE) && !listed) stale.push_back(node << 16);
          }
          nodes_left(wy_gs_membership_t{uint32_t(stale.size()), stale.data()}, false);
        }
        QTRC(TRC_GSI, "gsi: joined the peer group, %u members\n", p->members.count);
        if (!nodes_joined(p->members, false)) return;
        set_members(p);
        pci_init_prm_SR();
      } else {
        // Each member's approval names that member as the proposer.
        QORD_ASSERT(p->proposer == own_provider, p->proposer, own_provider, "gsi: join approval");
        // Event registrations are extended to the joined nodes (and only to them).
        if (!nodes_joined(p->changing, true)) return;
        set_members(p);
      }
      return;
    }
    case kFailureLeave: {
      if (p->proposer != kByGroupServices) {
        log_218(int(p->proposer), x->protocol, "failure leave");
        return;
      }
      wy_gs_membership_t list = p->changing;
      if (p->second.count != p->changing.count)
        log_218(int(p->changing.count), int(p->second.count), "failure leave");
      nodes_left(list);
      return;
    }
    case kStateChange:
      if (p->proposed_state.length > 0) remember_state(p->proposed_state);
      return;
    default:
      return;
  }
}

void reject_cb(const void* n) {
  const wy_gs_rejected_notification_t* x = protocol_notice(n, WY_GS_REJECTED);
  if (x->protocol == kJoin) {
    if (!(qord_flags & QF_PEER_MEMBER)) {
      QTRC(TRC_GSI, "gsi: join rejected, retried in 15 seconds\n");
      sched_action2(do_join_action, 0, 0, 15);
    }
    return;
  }
  if (x->protocol == kStateChange) return;
  internal(x->protocol, 0, "gsi: rejected protocol");
}

void announce_cb(const void* n) {
  auto* a = static_cast<const wy_gs_announcement_notification_t*>(n);
  QORD_ASSERT(a && a->type == WY_GS_ANNOUNCEMENT, a ? a->type : -1, 0, "gsi: announcement");
  if (!(a->summary & (WY_GS_NOT_RESPONDING | WY_GS_NOT_RESPONDING_2))) {
    QTRC(TRC_GSI, "gsi: announcement 0x%x\n", unsigned(a->summary));
    return;
  }
  for (uint32_t i = 0; i < a->providers.count; ++i) {
    if (node_of(a->providers.providers[i]) == node_number_SR) {
      log_error(QORD_2610_118_ER, QORD_POS);
      qord_exit(1);
    }
  }
  for (uint32_t i = 0; i < a->providers.count; ++i) {
    dcfg_entry* e = dcfg_entry_by_number(DCFG_SR, node_of(a->providers.providers[i]));
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_219, e ? dcfg_node_name(e) : "Unknown_Node_Name");
  }
  nodes_left(a->providers);
}

// ---- set-up, join, dispatch ------------------------------------------------------------------

// Group services ended under the daemon (its domain was dissolved to join another part, or the
// daemon is being stopped and started again): an event of the domain, not a fault of this
// daemon. The peers of the group are lost as in a failure leave, and the daemon sets up again
// as a refused set-up does, every 5 seconds, until group services is back.
void gs_ended() {
  QTRC(TRC_GSI, "gsi: group services ended, sock=%d\n", gs_fd);
  free_read_select(gs_fd);
  gs_fd = -1;
  std::vector<wy_gs_provider_t> gone;
  for (wy_gs_provider_t p : members)
    if (node_of(p) != node_number_SR) gone.push_back(p);
  wy_gs_quit();
  qord_flags &= ~(QF_GS_CONNECTED | QF_PEER_MEMBER);
  own_provider = 0;
  members.clear();
  if (!gone.empty()) {
    wy_gs_membership_t list{};
    list.count = uint32_t(gone.size());
    list.providers = gone.data();
    // Lost with the group, not seen to leave it: they may well be up.
    nodes_left(list, false);
  }
  get_utilization_stats();
  sched_action(sa_responsiveness_cb, 0, 120);
  sched_action2(do_init_action, 1, 0, 5);
}

void dispatch_gs(uintptr_t) {
  int rc = wy_gs_dispatch(0);
  if (rc == WY_GS_ENDED && (qord_flags & QF_MODE_SR)) return gs_ended();
  QORD_ASSERT(rc == 0, rc, 0, "wy_gs_dispatch");
  if (qord_flags & QF_MODE_SR) return;
  QTRC(TRC_GSI, "gsi: Quit GS, sock=%d\n", gs_fd);
  free_read_select(gs_fd);
  gs_fd = -1;
  wy_gs_quit();
  qord_flags &= ~(QF_GS_CONNECTED | QF_PEER_MEMBER);
  get_utilization_stats();
  sched_action(sa_responsiveness_cb, 0, 120);
  qor_send_clcfg_status();
  cci_check_sessions();
}

void do_join() {
  // The domain's node table comes from the configuration manager once qord runs; joining
  // before it holds this node would find every member unknown and leave peer-domain mode for
  // good. The join waits for the table instead, looking every 0.1 s: until this daemon is in
  // the peer group every command it sends to a peer waits for a take-back, so a late join
  // costs the first commands of a node coming online.
  static bool waiting = false;
  if (!dcfg_entry_by_number(DCFG_SR, node_number_SR)) {
    if (!waiting)
      QTRC(TRC_GSI, "gsi: node %u not yet in the peer-domain table, join when it is\n",
           unsigned(node_number_SR));
    waiting = true;
    sched_action2(do_join_action, 0, 0, 0.1);
    return;
  }
  waiting = false;
  daemon_cntrs[DC_GS_JOIN]++;
  QTRC(TRC_GSI, "gsi: Requested join to peer group, attempt number %d\n",
       int(daemon_cntrs[DC_GS_JOIN]));
  static wy_gs_group_attributes_t attrs;
  // Joins may take 60 seconds, failure leaves 30; the other fields the library takes as given.
  attrs = {0, 40, 0, 3, 2, 1, 3, 60, 30, peer_group_name, nullptr};
  static wy_gs_join_request_t req;
  req = {&attrs,     kInstance, peer_group_name, nphase_cb,
         approve_cb, reject_cb, announce_cb,     merge_cb};
  int rc = wy_gs_join(&group_token, &req);
  QORD_ASSERT(rc == 0, rc, 0, "wy_gs_join");
  // Notifications that came while the library waited for the join's answer (its delayed
  // error, the first phase) are already read off the descriptor, which may stay quiet now
  // that this daemon is no member: run them here (joins are made from timers and set-up,
  // never inside a dispatch).
  dispatch_gs(0);
}

void do_init(int retry) {
  daemon_cntrs[DC_GS_INIT]++;
  if (retry) get_utilization_stats();
  static const wy_gs_responsiveness_t resp{1, 120, 120};
  int fd = -1;
  int rc = wy_gs_setup(12, 7, &fd, 0, &resp, 0, responsiveness_cb, error_cb, query_cb);
  if (rc == WY_GS_RETRY_SETUP) {
    sched_action2(do_init_action, 1, 0, 5);
    return;
  }
  QORD_ASSERT(rc == 0 && fd >= 0, rc, fd, "wy_gs_setup");
  gs_fd = fd;
  qord_flags |= QF_GS_CONNECTED;
  add_read_select(fd, uintptr_t(fd), dispatch_gs);
  QTRC(TRC_GSI, "gsi: Initialized GS, sock=%d\n", fd);
  do_join();
}

}  // namespace

void gsi_init_pgs() {
  // Until group services answers (a domain whose group services is not running, or not yet),
  // the messaging layer's heartbeats tell which peers are there.
  pci_init_prm_SR();
  do_init(0);
}

void gsi_status_peer_group() {
  if (group_state.size() >= kFirstStateLen) {
    char pinst[6] = {}, cdb[33] = {};
    std::memcpy(pinst, &group_state[4], 5);
    std::memcpy(cdb, &group_state[9], 32);
    pinst[5] = cdb[32] = 0;
    char buf[512];
    cat_get_infomsg(buf, sizeof buf, QMSG_PEER_GROUP_STATE, int(group_state[0]),
                    int(group_state[1]), int(group_state[2]), unsigned(group_state[3]), pinst, cdb);
    dae_inform_printf("%s\n", buf);
  }
}
