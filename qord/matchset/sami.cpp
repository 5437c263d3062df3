// Match-set records and what happens to their answers: the manager's start answers and change
// notifications, failures met inside the daemon, undefined resources, a manager's return and a
// peer's departure.
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/qk/codec.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/pmsg/qorp.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "qord/base/base_up_port.h"
#include "qord/base/mcp.h"
#include "qord/base/mcp_req.h"
#include "qord/client/cci.h"
#include "qord/events/events.h"
#include "qord/matchset/matchset.h"
#include "qord/matchset/sami_port.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_keb.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"

// Tracks match-set requests in records and carries the answers back to the registrations that
// asked. An answer enters at sami_match_rsp, which finds the record by index and sequence.
// common_match_rsp then sends it to the requesting node or gives it to sami_reg_answer, where
// answers from peers also arrive through sami_peer_match_rsp. The records are shared by an index
// table and per-class lists, which must change together. A record with neither SAMI_F_STARTED nor
// SAMI_F_FAILED still awaits its start answer, and in that state it may hold a parked request or
// be marked for removal.
static const char qord_src_version[] = "1.0";

qord_idxtbl* idxctrl_sami_records;

namespace {
// Stands in while no port is connected, so sami_up() can be dereferenced at any time. Callers test
// the individual function members for null instead.
const sami_up_port kUnconnected{};
const sami_up_port* up_port = &kUnconnected;
}  // namespace

// Keeps the pointer and copies nothing, so the port must outlive its use here. Null disconnects.
void sami_connect_up(const sami_up_port* port) { up_port = port ? port : &kUnconnected; }
const sami_up_port& sami_up() { return *up_port; }

namespace {

struct cls_list {
  sami_rec* head = nullptr;
  sami_rec* tail = nullptr;
};
// The records of each class, in request order.
std::map<uint16_t, cls_list>& lists() {
  static std::map<uint16_t, cls_list> m;
  return m;
}

bool is_peer(const ctb* b) { return b->session && b->session->fd < 0; }

// Without a connected port a peer's block also yields SAMI_LOCAL, and its record is then handled
// as a local one.
uint16_t requester_of(const ctb* b) {
  if (!is_peer(b)) return SAMI_LOCAL;
  return sami_up().peer_node ? sami_up().peer_node(b->session) : SAMI_LOCAL;
}

// The live records of a class, copied: passing a change on may remove records.
std::vector<sami_rec*> snapshot(uint16_t class_id) {
  std::vector<sami_rec*> v;
  auto it = lists().find(class_id);
  if (it == lists().end()) return v;
  for (sami_rec* r = it->second.head; r; r = r->next) v.push_back(r);
  return v;
}

bool alive(const sami_rec* r, uint32_t index, uint32_t seq) {
  return get_ptr_for_index(idxctrl_sami_records, int(index)) == r && r->seq == seq;
}

// The domain index of a block's scope (0 peer, 1 management), -1 for local scope.
int domain_of(const ctb* b) {
  if (b->flags & CTB_F_SCOPE_SR) return 0;
  if (b->flags & CTB_F_SCOPE_DM) return 1;
  return -1;
}

}  // namespace

// ---- requests -----------------------------------------------------------------------------------

bool sami_req_of(const ctb* b, sami_req* out) {
  *out = sami_req{};
  // The fixed part is 18 bytes: registration index at 4, sequence at 8, options at 12 and
  // selection length at 16. On a shorter body the result stays cleared.
  if (!b->cmd_buf || b->cmd_buf->slots_used < 1) return false;
  const uint8_t* p = b->cmd_buf->slots[0].buf;
  uint32_t len = b->cmd_buf->slots[0].len;
  if (!p || len < 18) return false;
  out->reg_index = qk::get_h32(p + 4);
  out->reg_seq = qk::get_h32(p + 8);
  out->options = qk::get_h32(p + 12);
  out->sel_len = qk::get_h16(p + 16);
  // The length counts the NUL: a three-letter selection has length 4, needs a body of at least 22
  // bytes and must have its zero at offset 21. Length 0 leaves the selection null, which cmd_sami
  // refuses. The pointer refers into the block's buffer and is good only as long as that buffer.
  if (out->sel_len) {
    // The text must end with its NUL inside the body.
    if (size_t(18) + out->sel_len > len || p[18 + out->sel_len - 1] != 0) return false;
    out->selection = reinterpret_cast<const char*>(p + 18);
  }
  return true;
}

// ---- records ------------------------------------------------------------------------------------

sami_rec* sami_make_record(ctb* req) {
  sami_req q;
  QORD_ASSERT(sami_req_of(req, &q), req->trk_index, req->kind, "match-set request malformed");
  auto* r = static_cast<sami_rec*>(qord_malloc_clear(sizeof(sami_rec)));
  std::memcpy(r->magic, "IMAS", 4);
  r->index = uint32_t(save_ptr_get_index(&idxctrl_sami_records, r));
  r->seq = next_unique_number();
  r->cls = cdbi_class(req->class_id);
  r->reg_index = q.reg_index;
  r->reg_seq = q.reg_seq;
  // The option bits go into the flags unchanged and are later tested as SAMI_F_NOT_KEPT and
  // SAMI_F_REFRESH, so both sets of names must share their bit values. No state bit is set, which
  // makes the new record one that waits for its answer.
  r->flags = uint16_t(q.options & (SAMI_OPT_NOT_KEPT | SAMI_OPT_REFRESH));
  r->peer_node = requester_of(req);
  r->domain = r->peer_node != SAMI_LOCAL ? req->session->domain : nullptr;
  const char* sel = q.selection ? q.selection : "";
  r->sel_len = uint16_t(std::strlen(sel) + 1);
  r->selection = qord_strdup(sel);
  // The identity begins with its own 32-bit length, and that length includes the length field,
  // since n bytes are copied from the very start.
  if (req->identity) {
    uint32_t n = qk::get_h32(req->identity);
    r->identity = static_cast<uint8_t*>(qord_malloc(n));
    std::memcpy(r->identity, req->identity, n);
  }
  cls_list& l = lists()[req->class_id];
  r->prev = l.tail;
  if (l.tail)
    l.tail->next = r;
  else
    l.head = r;
  l.tail = r;
  daemon_cntrs[DC_SAMI_CREATED]++;
  QTRC(TRC_SAMI, "sami: record %u/%u of registration %u/%u, class %u, requester 0x%x: %s\n",
       r->index, r->seq, r->reg_index, r->reg_seq, req->class_id, r->peer_node, r->selection);
  return r;
}

// Registration numbers belong to the daemon that gave them out, so the requester's node is part of
// the key, and for a peer its domain too. With several matches the oldest record is returned,
// because new ones are appended at the tail.
sami_rec* sami_find_record(ctb* req) {
  sami_req q;
  if (!sami_req_of(req, &q)) return nullptr;
  uint16_t who = requester_of(req);
  qord_domain* d = who != SAMI_LOCAL ? req->session->domain : nullptr;
  auto it = lists().find(req->class_id);
  if (it == lists().end()) return nullptr;
  for (sami_rec* r = it->second.head; r; r = r->next)
    if (r->reg_index == q.reg_index && r->reg_seq == q.reg_seq && r->peer_node == who &&
        (who == SAMI_LOCAL || r->domain == d))
      return r;
  return nullptr;
}

// Unlinks and frees the record but sends nothing to the manager. For a started record the caller
// must first call cmdu_stop_monitor_match_set, which still reads the record's index, sequence and
// identity.
void sami_remove_record(sami_rec* r) {
  QORD_ASSERT(std::memcmp(r->magic, "IMAS", 4) == 0, r->index, 0, "not a match-set record");
  QTRC(TRC_SAMI, "sami: record %u/%u removed\n", r->index, r->seq);
  // The list is looked up by the class's own number, so a record without a class would fail the
  // assertion below. cmd_sami turns away requests of unknown classes before a record is made.
  uint16_t class_id = r->cls ? r->cls->class_id : CDB_NO_CLASS;
  auto it = lists().find(class_id);
  QORD_ASSERT(it != lists().end(), r->index, class_id, "match-set record not on its class list");
  cls_list& l = it->second;
  if (r->prev)
    r->prev->next = r->next;
  else
    l.head = r->next;
  if (r->next)
    r->next->prev = r->prev;
  else
    l.tail = r->prev;
  // Erasing the map entry ends the life of l and it, so this has to follow the unlinking. It is
  // also why code that removes records in a loop walks a copy and not the map.
  if (!l.head) lists().erase(it);
  if (r->parked) {
    // A waiting request whose record goes has nothing left to wait for: it gives up its answer.
    ctb* b = eng_drop_elem(r->parked);
    if (b->pending) b->pending--;
    if (b->slots[0].pending) b->slots[0].pending--;
    free_ctb_check(b);
  }
  remove_ptr_for_index(&idxctrl_sami_records, int(r->index));
  std::free(r->selection);
  std::free(r->identity);
  std::memset(r->magic, 0, 4);
  daemon_cntrs[DC_SAMI_FREED]++;
  std::free(r);
}

std::vector<sami_rec*> sami_records_of(uint16_t class_id) { return snapshot(class_id); }

// Collects the records first, since removing the last one of a class erases the map entry being
// walked. No stop commands are sent.
void sami_unload() {
  std::vector<sami_rec*> all;
  for (auto& [id, l] : lists())
    for (sami_rec* r = l.head; r; r = r->next) all.push_back(r);
  for (sami_rec* r : all) sami_remove_record(r);
}

// ---- answers and changes ------------------------------------------------------------------------

const char* sami_reg_selection(const ctb* reg) {
  const qord_xcb* x = reg->cmd_buf;
  // The result is never null, and move_match_set relies on that: cmdu_make_sami_cmd builds a stop
  // block for a null selection and a start block for any other.
  if (x && x->slots_used > 1 && x->slots[1].buf && x->slots[1].len)
    return reinterpret_cast<const char*>(x->slots[1].buf);
  return "";
}

// A registration too short to hold its options counts as not kept.
bool sami_reg_keeps(const ctb* reg) {
  const qord_xcb* x = reg->cmd_buf;
  if (!x || x->slots_used < 1 || x->slots[0].len < req::kRegOptions + 4) return false;
  return qk::get_h32(x->slots[0].buf + req::kRegOptions) & qorp::kRegOptKeep;
}

namespace {

// Moves a registration's match set to another node of the peer domain: a stop where it is
// monitored now, a start (a refresh when asked) where the resources are.
void move_match_set(ctb* reg, uint16_t node, bool refresh) {
  // The stop must be made before mset_node is overwritten, as it goes to the old node. A value of
  // 0 means no move has happened yet, and the stop then follows the registration's own scope or
  // node list.
  cmdu_make_sami_cmd(reg, sami_reg_keeps(reg), reg->mset_node ? reg->mset_node : 0, false, nullptr);
  reg->mset_node = node;
  cmdu_make_sami_cmd(reg, sami_reg_keeps(reg), node, refresh, sami_reg_selection(reg));
}

// Returns 0xFFFF when no lookup is connected; callers take that value as an unknown node and leave
// the match set where it is.
uint16_t sr_node_of_id(uint64_t id) {
  if (!base_up().node_of_id) return 0xFFFF;
  return base_up().node_of_id(&cluster_domain_info[0], id);
}

}  // namespace

void sami_match_rsp(uint32_t index, uint32_t seq, const qk_resource_handle_t* handles,
                    uint32_t count, uint32_t change, uint32_t error, const char* error_text,
                    uint32_t node_lo, uint32_t node_hi) {
  auto* r = index <= 0xFFFF
                ? static_cast<sami_rec*>(get_ptr_for_index(idxctrl_sami_records, int(index)))
                : nullptr;
  // The sequence must match as well as the index, so that an answer meant for an earlier holder of
  // the same index is dropped.
  if (!r || r->seq != seq) {
    QTRC(TRC_SAMI, "sami: answer for record %u/%u, which is gone\n", index, seq);
    return;
  }
  // Detached before anything else, because sami_remove_record would otherwise drop the waiting
  // request instead of letting it run again below.
  eng_elem* parked = r->parked;
  r->parked = nullptr;
  ctb* redirect = nullptr;
  // The two halves form one 64-bit id: high 1 and low 2 give 0x100000002.
  uint64_t node_id = (uint64_t(node_hi) << 32) | node_lo;
  // sami_clean_up set this mark because the requester left before the answer came. Success means
  // the manager is now monitoring and has to be stopped; after an error there is nothing to stop.
  // The handles are passed to nobody.
  if (r->flags & SAMI_F_REMOVE) {
    if (error == SAMI_E_NONE) cmdu_stop_monitor_match_set(r->cls->class_id, r);
    sami_remove_record(r);
    r = nullptr;
  } else {
    // A successful answer without handles is not passed on, except for a refresh, where an empty
    // set is news in itself.
    if (count || error || change == SAMI_C_REFRESH)
      redirect = common_match_rsp(r, handles, count, change, error, error_text, node_lo, node_hi);
    // Passing on never removes the record it was given.
    if (error == SAMI_E_NONE) {
      r->flags |= SAMI_F_STARTED;
    } else {
      // A failed record stays listed, so that sami_re_enable_notification can start it again when
      // the manager returns.
      r->flags = uint16_t((r->flags & ~SAMI_F_STARTED) | SAMI_F_FAILED);
      if (error == SAMI_E_NOT_ON_NODE) r->flags |= SAMI_F_NOT_ON_NODE;
    }
  }
  if (parked) {
    // The waiting start or stop runs again, now that the record's state is known.
    ctb* pb = parked->block;
    // On this second run settle_earlier finds the record answered or gone and does not park again.
    // A stop that waited for a successful start, for example, now sees SAMI_F_STARTED, stops the
    // monitoring and removes the record.
    pb->flags |= CTB_F_LOCAL;
    if (!(pb->flags & CTB_F_ON_RTGQ)) ctb_queue_for_routing(pb);
    eng_drop_elem(parked);
  }
  if (redirect) {
    uint16_t node = sr_node_of_id(node_id);
    if (node != 0xFFFF) move_match_set(redirect, node, change == SAMI_C_REFRESH);
  }
}

ctb* common_match_rsp(sami_rec* r, const qk_resource_handle_t* handles, uint32_t count,
                      uint32_t change, uint32_t error, const char* error_text, uint32_t node_lo,
                      uint32_t node_hi) {
  // A peer's answer yields no redirect here: the daemon that owns the registration decides on a
  // move when it gets the answer in sami_peer_match_rsp.
  if (r->peer_node != SAMI_LOCAL) {
    sami_send_rsp(r, handles, count, change, error, error_text, node_lo, node_hi);
    return nullptr;
  }
  ctb* reg = ctb_find(r->reg_index, r->reg_seq);
  if (!reg || !(reg->flags & CTB_F_REG_RECORDED)) {
    QTRC(TRC_SAMI, "sami: record %u/%u: registration %u/%u is no longer recorded\n", r->index,
         r->seq, r->reg_index, r->reg_seq);
    return nullptr;
  }
  return sami_reg_answer(reg, handles, count, change, error, error_text, node_lo, node_hi);
}

// Returns the registration only when its match set should move to the node named in the answer;
// the caller then does the move. In the other cases the answer is dealt with here and the result
// is null.
ctb* sami_reg_answer(ctb* reg, const qk_resource_handle_t* handles, uint32_t count, uint32_t change,
                     uint32_t error, const char* error_text, uint32_t node_lo, uint32_t node_hi) {
  uint64_t node_id = (uint64_t(node_hi) << 32) | node_lo;
  if (error == SAMI_E_NONE) {
    QTRC(TRC_SAMI, "sami: %u handles, change %u, to registration %u\n", count, change,
         reg->trk_index);
    if (change == SAMI_C_LEFT) {
      // The resources no longer match: the registration hears of it with an unassign event.
      if (count) reg_remove_from_event_rsrc_list(reg, handles, count, 1);
    } else if (change == SAMI_C_UNLINK) {
      // The node that holds them took them out of its part of the registration.
      if (count) reg_remove_from_event_rsrc_list(reg, handles, count, 0);
    } else if (change == SAMI_C_TAKEN) {
      // Only the sender of the request has to account for it.
    } else {
      // Unlike the removals above, this runs with a count of 0 too, which lets an empty refresh
      // through.
      reg_add_refresh_event_rsrc_list(reg, handles, count, int(change), 3, node_id);
    }
    return nullptr;
  }
  uint32_t id = 0;
  int msg = 0;
  bool with_node = false;
  switch (error) {
    case SAMI_E_RM_ENDED:
      id = qorp::kErrEnumRmEnded;
      msg = QMSG_2610_412;
      break;
    case SAMI_E_ENUMERATE:
      id = qorp::kErrEnum;
      msg = QMSG_2610_413;
      break;
    case SAMI_E_ACCESS:
      id = qorp::kErrPermission;
      msg = QMSG_2610_418;
      break;
    case SAMI_E_NOT_ON_NODE:
      // Leaves before an event is raised, so a globalized registration is moved without its client
      // being told of an error.
      if (reg->flags & CTB_F_GLOBALIZED) return reg;
      id = qorp::kErrNotOnNode;
      msg = QMSG_2610_426;
      with_node = true;
      break;
    default:
      log_assert(QORD_POS, error, reg->trk_index, "match-set answer with an unknown error");
  }
  const char* node = reg->session && reg->session->node_name ? reg->session->node_name
                     : local_node_name_count                 ? local_node_names[0]
                                                             : "Unknown_Node_Name";
  uint8_t* ced = with_node ? mcp_make_ced(reg->locale_name, msg, "s", node)
                           : mcp_make_ced(reg->locale_name, msg, nullptr);
  // The manager's own text goes to the trace only; the event carries the daemon's message.
  QTRC(TRC_SAMI, "sami: match set failed (%u%s%s): error event 0x%x to registration %u\n", error,
       error_text ? ", " : "", error_text ? error_text : "", id, reg->trk_index);
  evgen_set_time();
  evgen_err_event_notify(reg, &qord_invalid_handle, id, msg, ced, nullptr, 0, nullptr, 0);
  std::free(ced);
  return nullptr;
}

void cmdu_send_rh_to_unlink_from_erl(ctb* reg, const qk_resource_handle_t* handles,
                                     uint32_t count) {
  if (count == 0 || !reg->session || !sami_up().peer_node || !sami_up().peer_send) return;
  uint16_t node = sami_up().peer_node(reg->session);
  if (node == SAMI_LOCAL) return;
  sami_answer a;
  // The origin numbers are used because the receiving daemon looks the registration up under its
  // own index and sequence, not under this node's.
  a.reg_index = reg->origin_index;
  a.reg_seq = reg->origin_seq;
  a.change = SAMI_C_UNLINK;
  a.node_lo = uint32_t(node_ID);
  a.node_hi = uint32_t(node_ID >> 32);
  QTRC(TRC_SAMI, "sami: %u resources leave registration %u/%u of node %u\n", count,
       reg->origin_index, reg->origin_seq, node);
  sami_up().peer_send(reg->session->domain, node, sami_build_answer(a, handles, count));
}

void sami_peer_match_rsp(uint16_t from_node, uint32_t reg_index, uint32_t reg_seq,
                         const qk_resource_handle_t* handles, uint32_t count, uint32_t change,
                         uint32_t error, const char* error_text, uint32_t node_lo,
                         uint32_t node_hi) {
  // No record is involved on this side: a peer's answer names the registration directly.
  ctb* reg = ctb_find(reg_index, reg_seq);
  if (!reg || !(reg->flags & CTB_F_REG_RECORDED)) {
    QTRC(TRC_SAMI, "sami: answer from node %u for registration %u/%u, which is gone\n", from_node,
         reg_index, reg_seq);
    return;
  }
  QTRC(TRC_SAMI, "sami: answer from node %u for registration %u\n", from_node, reg->trk_index);
  ctb* redirect = sami_reg_answer(reg, handles, count, change, error, error_text, node_lo, node_hi);
  if (redirect) {
    uint16_t node = sr_node_of_id((uint64_t(node_hi) << 32) | node_lo);
    if (node != 0xFFFF) move_match_set(redirect, node, change == SAMI_C_REFRESH);
  }
}

void sami_undefine_not(const qk_resource_handle_t* handles, uint32_t count) {
  if (count == 0) return;
  // The class is read from the first handle alone, so the whole list must be of one class.
  // Selections are not compared here; a record gets the full list whatever it selected.
  uint16_t class_id = uint16_t(handles[0].header & CU_RSRC_CLASS_MASK);
  for (sami_rec* r : snapshot(class_id)) {
    // A record that an earlier pass of this loop removed is not told.
    if (!alive(r, r->index, r->seq)) continue;
    common_match_rsp(r, handles, count, SAMI_C_LEFT, SAMI_E_NONE, nullptr, uint32_t(node_ID),
                     uint32_t(node_ID >> 32));
  }
}

void sami_re_enable_notification(rsrc_class_ctrl* c) {
  for (sami_rec* r : snapshot(c->class_id)) {
    // A class that is not on this node gains nothing from another start.
    if (r->flags & SAMI_F_NOT_ON_NODE) continue;
    // Clearing both state bits before the start is sent puts the record back into waiting, so a
    // stop that arrives meanwhile is parked. Index and sequence stay the same, and the new answer
    // finds the record.
    r->flags = uint16_t((r->flags & ~(SAMI_F_STARTED | SAMI_F_FAILED)) | SAMI_F_REFRESH);
    QTRC(TRC_SAMI, "sami: record %u/%u started again (manager back)\n", r->index, r->seq);
    cmdu_start_monitor_match_set(c->class_id, r);
  }
}

void sami_clean_up(qord_domain* d, uint16_t peer_node) {
  std::vector<uint16_t> classes;
  for (auto& [id, l] : lists()) classes.push_back(id);
  for (uint16_t id : classes) {
    for (sami_rec* r : snapshot(id)) {
      if (r->peer_node != peer_node || r->domain != d) continue;
      // Removed now, the record would be missing when a successful answer came, and no stop would
      // reach the manager. It is marked instead, and sami_match_rsp finishes the removal.
      if (!(r->flags & (SAMI_F_STARTED | SAMI_F_FAILED))) {
        r->flags |= SAMI_F_REMOVE;
        continue;
      }
      QORD_ASSERT(r->parked == nullptr, r->index, r->seq, "answered record with a parked request");
      if (r->flags & SAMI_F_STARTED) cmdu_stop_monitor_match_set(id, r);
      sami_remove_record(r);
    }
  }
}

void sami_send_error(ctb* req, uint16_t node) {
  sami_req q;
  // Refresh requests fail silently, as do those whose registration is gone or has local scope.
  if (!sami_req_of(req, &q) || (q.options & SAMI_OPT_REFRESH)) return;
  ctb* reg = ctb_find(q.reg_index, q.reg_seq);
  if (!reg || !(reg->flags & CTB_F_REG_RECORDED)) return;
  int d = domain_of(reg);
  if (d < 0) return;
  const char* name = get_node_name_from_number(d, node);
  uint8_t* ced = mcp_make_ced(reg->locale_name, QMSG_2610_430, "s", name);
  evgen_set_time();
  evgen_err_event_notify(reg, &qord_invalid_handle, qorp::kErrNodeLeft, QMSG_2610_430, ced, nullptr,
                         0, name, node);
  std::free(ced);
}

// Returns 0 when the match set was moved and 1 when nothing was done, either because the
// registration is not globalized or because the node is unknown.
int sami_redirect(ctb* reg, uint64_t node_id, uint32_t change) {
  if (!(reg->flags & CTB_F_GLOBALIZED)) return 1;
  uint16_t node = sr_node_of_id(node_id);
  if (node == 0xFFFF) return 1;
  move_match_set(reg, node, change == SAMI_C_REFRESH);
  return 0;
}

// ---- answers to peers ---------------------------------------------------------------------------

void sami_send_rsp(sami_rec* r, const qk_resource_handle_t* handles, uint32_t count,
                   uint32_t change, uint32_t error, const char* error_text, uint32_t node_lo,
                   uint32_t node_hi) {
  sami_answer a;
  a.error = error;
  a.reg_index = r->reg_index;
  a.reg_seq = r->reg_seq;
  a.change = change;
  a.node_lo = node_lo;
  a.node_hi = node_hi;
  // A manager's text is outside input: it is cut to what the answer carries, not trusted.
  std::string text;
  // Handles are dropped on an error because sami_build_answer refuses a text together with
  // handles. The limit includes the NUL, hence the cut to one less. The string must live until the
  // segments are built, as the answer only points to it.
  if (error) {
    text = error_text ? error_text : "";
    if (text.size() > SAMI_MAX_TEXT - 1) text.resize(SAMI_MAX_TEXT - 1);
    a.text = text.c_str();
    count = 0;
  }
  std::vector<std::vector<uint8_t>> segs = sami_build_answer(a, handles, count);
  QTRC(TRC_SAMI, "sami: answer to node %u: change %u, error %u, %u handles in %zu segments\n",
       r->peer_node, change, error, count, segs.size());
  if (sami_up().peer_send) sami_up().peer_send(r->domain, r->peer_node, std::move(segs));
}
