// Event registrations: the registration record, the per-session index, predicates and the event
// resource list.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_expr.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/pmsg/qorp.h"
#include "qord/base/ctb.h"
#include "qord/base/mcp_req.h"
#include "qord/cdb/cdb.h"
#include "qord/client/cci.h"
#include "qord/events/core/ev_engine.h"
#include "qord/events/core/ev_index.h"
#include "qord/events/core/ev_internal.h"
#include "qord/events/events.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.0";

// The option word of a request is stored unchanged in the record and later tested with the REG_OPT
// names, so both sets of bits have to agree.
static_assert(uint32_t(REG_OPT_NO_REG) == qorp::kRegOptNoReg &&
              uint32_t(REG_OPT_IMMED) == qorp::kRegOptImmed &&
              uint32_t(REG_OPT_REARM) == qorp::kRegOptRearm &&
              uint32_t(REG_OPT_KEEP) == qorp::kRegOptKeep);

// Both limits are tested only when they are not 0, so 0 turns a limit off.
uint32_t ev_reg_per_session = 4096;
uint32_t ev_reg_per_owner = 8192;

namespace {

// What the sessions and the users hold now (entries go when they reach 0, so that a session or
// user that held many leaves nothing behind).
struct held_counts {
  // Sessions are keyed by address and never read through the key.
  std::unordered_map<const void*, uint32_t> by_session;
  std::unordered_map<uint64_t, uint32_t> by_owner;
  uint32_t total = 0;
};
held_counts& held() {
  static held_counts h;
  return h;
}

bool is_peer_session(const cci_conn* s);

// Whom a session's registrations count against as one user: its local uid, a remote client's
// address, and one key for local peers whose uid the kernel did not give and one for the peer
// daemons.
uint64_t owner_key(const cci_conn* s) {
  // The kind of owner sits above the low 32 bits, so the kinds cannot collide: local uid 5 gives
  // 5, while a remote address of value 5 gives 0x100000005. Peer daemons are tested first,
  // whatever their other flags say.
  if (is_peer_session(s)) return 3ull << 32;
  if (s->flags & CCI_F_REMOTE) return (1ull << 32) | s->peer_addr;
  if (!s->owner_known) return 2ull << 32;
  return s->owner_uid;
}

// Peer daemons and a local session known to run as uid 0 are exempt. Remote sessions and local
// ones with an unknown uid are held to the limits.
bool held_to_limits(const cci_conn* s) {
  if (is_peer_session(s)) return false;
  return (s->flags & CCI_F_REMOTE) || !s->owner_known || s->owner_uid != 0;
}

uint32_t count_of(const std::unordered_map<const void*, uint32_t>& m, const void* k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

void count_held(ev_reg* r, const cci_conn* s) {
  held_counts& h = held();
  // Session and owner key are kept in the record, so that uncount_held lowers the same two counts
  // even if the block has lost its session by then.
  r->held_by = s;
  r->held_owner = owner_key(s);
  h.by_session[s]++;
  h.by_owner[r->held_owner]++;
  h.total++;
}

void uncount_held(ev_reg* r) {
  // A null `held_by` means the registration was already taken off the counts. Both unregistering
  // and free_event_reg come here, and the second call must change nothing.
  if (!r->held_by) return;
  held_counts& h = held();
  auto s = h.by_session.find(r->held_by);
  if (s != h.by_session.end() && --s->second == 0) h.by_session.erase(s);
  auto o = h.by_owner.find(r->held_owner);
  if (o != h.by_owner.end() && --o->second == 0) h.by_owner.erase(o);
  if (h.total) h.total--;
  r->held_by = nullptr;
}

// The id index of each session, made by reg_register and erased by reg_unreg_event_all. Since the
// key is an address, an index left behind would offer its old ids to a later session at the same
// address.
std::unordered_map<const cci_conn*, ev_index>& indexes() {
  static std::unordered_map<const cci_conn*, ev_index> m;
  return m;
}

ev_split split_of(const cci_conn* s) {
  return ev_split{s->reg_split[0], s->reg_split[1], s->reg_split[2], s->reg_split[3]};
}

// A descriptor of -1 marks the session of a peer daemon. A null session is not one.
bool is_peer_session(const cci_conn* s) { return s && s->fd == -1; }

// Peers' copies of globalized registrations: the resources this node's manager said another
// node serves while a copy watched them here, with that node. The peer sends its registration
// on when it hears of the move; until then its queries still come here and are told where the
// resource went.
struct moved_rsrc {
  qk_resource_handle_t handle;
  uint16_t node;
};
// Keyed by the address of the record, so free_event_reg must erase the entry before that address
// can be used again.
std::unordered_map<const ev_reg*, std::vector<moved_rsrc>>& moved_away() {
  static std::unordered_map<const ev_reg*, std::vector<moved_rsrc>> m;
  return m;
}

// Node 0 forgets a resource, and any other node records it or replaces the node noted before, so a
// handle appears at most once for a registration.
void set_moved(const ev_reg* r, const qk_resource_handle_t* h, uint16_t node) {
  auto it = moved_away().find(r);
  if (it == moved_away().end()) {
    // Nothing is created when there is nothing to forget, so the map holds only registrations with
    // moved resources.
    if (node) moved_away()[r].push_back(moved_rsrc{*h, node});
    return;
  }
  auto& v = it->second;
  for (size_t i = 0; i < v.size(); ++i) {
    if (cu_rsrc_compare_1(&v[i].handle, h) != 0) continue;
    if (node) {
      v[i].node = node;
    } else {
      v.erase(v.begin() + long(i));
      // The map entry goes with its last resource. That keeps the map empty in the usual case,
      // which reg_assgn_insts uses as a quick test. `v` refers into the erased entry, hence the
      // return right after.
      if (v.empty()) moved_away().erase(it);
    }
    return;
  }
  if (node) v.push_back(moved_rsrc{*h, node});
}

// The slots of a class registration's `sent` nodes: reached, and to be sent again as a refresh.
constexpr int kRegSent = 1, kRegRefresh = 2;

// A refused registration's error data: message `msg` of the daemon's catalog with the
// registration id and, when not -1, the limit that was met.
uint8_t* refusal(const cci_conn* s, int msg, uint32_t id, int limit) {
  cu_error_arg_t args[2]{};
  args[0].cu_arg_type = CU_ERROR_ARG_INT;
  args[0].cu_arg_value.cu_arg_int = int(id);
  args[1].cu_arg_type = CU_ERROR_ARG_INT;
  args[1].cu_arg_value.cu_arg_int = limit;
  cu_error_t e{};
  e.cu_error_id = 1;
  e.cu_msg_cat = const_cast<char*>(cu_msgset_qord_set.catalog);
  e.cu_msg_set = cu_msgset_qord_set.set;
  e.cu_msg_num = msg;
  e.cu_msg_default = const_cast<char*>(cu_msgtbl_default_1(&cu_msgset_qord_set, msg));
  // Both arguments are filled in, but the limit is counted only when there is one: -1 leaves the
  // registration id as the sole argument.
  e.cu_arg_cnt = limit >= 0 ? 2 : 1;
  e.cu_args = args;
  return evx_make_ced_cu(s ? s->locale_name : nullptr, &e);
}

// Picks up the error that the failed compile left, so it should run before other calls into that
// library. reg_register therefore calls it ahead of freeing the first expression.
uint8_t* expr_refusal(const cci_conn* s) {
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  uint8_t* ced = evx_make_ced_cu(s ? s->locale_name : nullptr, e);
  cu_rel_error_1(e);
  return ced;
}

// Name resolution of a registration's expressions: the one attribute of the registration (with
// any @ suffix), and fields of its structured data.
struct name_ctx {
  const cdb_dattr* attr;
};

// Called by the expression compiler for each name. It fills in type and id and returns 0 for the
// registration's own attribute or a field of its structured data; any other name gets a nonzero
// code, which refuses the expression.
int reg_name_cb(void* data, char* name, unsigned length, unsigned parent, cu_validate_data_t* out) {
  auto* x = static_cast<name_ctx*>(data);
  const cdb_dattr* a = x->attr;
  if (parent != CU_EXPR_NO_PARENT) {
    // A field is accepted only below the attribute being registered, and only when that attribute
    // has structured data.
    if (parent != a->attr_id || !a->sd) return 8;
    int f = cdbi_get_sd_field_id(a->sd, name);
    if (f < 0) return 9;
    out->data_type = a->sd->elements[size_t(f)].data_type;
    out->id = uint32_t(f);
    return 0;
  }
  // The length is given separately, so the name is copied by length before it is compared.
  std::string n(name, length);
  size_t at = n.find('@');
  // The suffix is cut off before the comparison: `Load@P` is looked up as `Load`.
  if (at != std::string::npos) n.resize(at);
  if (n != a->name) return 5;
  out->data_type = a->var_type == CDB_VT_QUANTUM ? QK_INT32 : a->data_type;
  out->id = a->attr_id;
  return 0;
}

// Compiling and freeing both receive this table, so an expression is released through the
// functions that allocated it.
const cu_expr_mem_t* expr_mem() { return reinterpret_cast<const cu_expr_mem_t*>(&qord_mem_fns); }

// State changes of a listed entry go through here, because `pending` must equal the number of
// entries with a pending bit. Only a change between some bits and none moves the count; replacing
// one pending bit by another does not.
void set_state(ev_reg* r, ev_ersrc* e, uint8_t st) {
  bool before = (e->state & ERS_PENDING_MASK) != 0;
  bool after = (st & ERS_PENDING_MASK) != 0;
  e->state = st;
  if (before && !after) r->pending--;
  if (!before && after) r->pending++;
}

// Searches the tree with a temporary element that has just its handle set. The const is cast away
// only to fit the field.
ev_ersrc* erl_find(ev_reg* r, const qk_resource_handle_t* h) {
  ev_ersrc key{};
  key.rh = const_cast<qk_resource_handle_t*>(h);
  void* obj = &key;
  if (!rst_find(&r->erl_tree, &obj)) return nullptr;
  return static_cast<ev_ersrc*>(obj);
}

void erl_unlink(ev_reg* r, ev_ersrc* e) {
  if (e->prev)
    e->prev->next = e->next;
  else
    r->erl_first = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    r->erl_last = e->prev;
  e->next = e->prev = nullptr;
  r->erl_count--;
}

void erl_append(ev_reg* r, ev_ersrc* e) {
  e->prev = r->erl_last;
  e->next = nullptr;
  if (r->erl_last)
    r->erl_last->next = e;
  else
    r->erl_first = e;
  r->erl_last = e;
  r->erl_count++;
}

// Removes an entry from tree and list; the entry is not freed.
void erl_remove(ev_reg* r, ev_ersrc* e) {
  // Clearing the state first takes the entry off the pending count. Removing it while pending
  // would leave the count too high for good.
  set_state(r, e, 0);
  void* obj = e;
  int found = rst_delete(&r->erl_tree, &obj);
  QORD_ASSERT(found && obj == e, found, 0, "event resource list: tree deletion");
  erl_unlink(r, e);
}

// Gives back the reference on the resource handle that the entry took when it was made. The entry
// must already be out of the tree and the list, unless the whole list is being torn down.
void erl_free(ev_ersrc* e) {
  evx_rh_ref(e->rh, -1);
  free_element(POOL_EVENT_RSRC, e);
  daemon_cntrs[DC_POOL5_FREE]++;
}

const qk_resource_handle_t* handle_of(const ev_ersrc* e) {
  return static_cast<const qk_resource_handle_t*>(e->rh);
}

bool has_node_id(const qk_resource_handle_t* h) { return (h->header & CU_RSRC_FIXED) != 0; }

// Returns 0 or 1 for the two scopes, with 0 taking precedence when both flags are set, and -1 for
// a registration in neither.
int domain_of(const ctb* b) {
  if (b->flags & CTB_F_SCOPE_SR) return 0;
  if (b->flags & CTB_F_SCOPE_DM) return 1;
  return -1;
}

// Takes a predicate out of its instance's list and frees its slot.
void pred_unlink(ev_reg* r, ev_pred* p) {
  // The neighbours are joined before the slot is cleared, as the clearing wipes the links. A null
  // `var` then marks the slot as free for reg_assgn_insts. The expressions belong to the
  // registration and are not freed here.
  p->link.prev->next = p->link.next;
  p->link.next->prev = p->link.prev;
  if (p->var) p->var->npreds--;
  std::memset(p, 0, sizeof *p);
  r->pused--;
  daemon_cntrs[DC_INSTS_UNASSIGNED]++;
}

// Predicates are linked into instance lists by address, so the array may go only when no slot is
// in use.
void free_pred_array_if_empty(ev_reg* r) {
  if (r->pused == 0 && r->preds) {
    std::free(r->preds);
    r->preds = nullptr;
    r->pcap = 0;
  }
}

// The predicate of registration block `idx` in an instance's list, or null.
ev_pred* find_pred(ev_var* v, int32_t idx) {
  for (ev_plink* l = v->preds.next; l != &v->preds; l = l->next)
    if (ev_pred_of(l)->ctb_index == idx) return ev_pred_of(l);
  return nullptr;
}

// After a predicate of an instance went: when it was the last, the instance's monitoring stop
// (the engine's instance into *stop when a stop must be sent; no stop is asked for without a
// list), and with return attributes its resource instance for the end of attribute caching.
// The event part may be released here: `v` is not used afterwards.
void collect_after_unlink(ev_reg* r, ev_var* v, std::vector<void*>* stop,
                          std::vector<void*>* caching) {
  // Owner and resource are read now, because the stop request below may release `v`. From then on
  // the event part is looked up again through the owner.
  void* owner = v->owner;
  void* ri = evx_var_rinst(v);
  // Caching matters only to registrations that return attributes, and an instance without a
  // resource has nothing to stop.
  if (caching && r->nret > 0 && ri && evx_rinst_chain_once(ri)) caching->push_back(ri);
  if (!ev_var_has_preds(v) && stop && evx_request_stop_monitor(v) == 2) stop->push_back(owner);
  // The stop request may have ended the observation (and released the part already).
  if (ev_var* again = evx_var_part(owner)) evx_var_maybe_free(again);
}

// Whether registration r (block `idx`) already watches v: a look through whichever of the two
// is shorter, r's predicates or v's list. Many registrations of one attribute of one resource
// made every further registration walk all of them.
bool has_pred_of(const ev_reg* r, const ev_var* v, int32_t idx) {
  if (r->pused == 0) return false;
  // The whole capacity counts, not the used slots, because free slots may lie between used ones.
  // Their null `var` never equals `v`.
  if (r->pcap < uint32_t(v->npreds)) {
    for (uint32_t i = 0; i < r->pcap; ++i)
      if (r->preds[i].var == v) return true;
    return false;
  }
  return find_pred(const_cast<ev_var*>(v), idx) != nullptr;
}

// Takes the registration off all instances it watches and collects the follow-up work in the two
// lists. Null lists mean that no stop commands are wanted, as when free_event_reg calls it.
void unlink_preds(ev_reg* r, std::vector<void*>* stop, std::vector<void*>* caching) {
  for (uint32_t i = 0; i < r->pcap && r->pused > 0; ++i) {
    ev_pred* p = &r->preds[i];
    // A slot freed earlier. The loop ends as soon as the used count reaches 0, without looking at
    // the rest.
    if (!p->var) continue;
    ev_var* v = p->var;
    QTRC(TRC_REG, "reg: unassign instance %p from registration %u\n", static_cast<void*>(v),
         r->reg_id);
    pred_unlink(r, p);
    collect_after_unlink(r, v, stop, caching);
  }
  free_pred_array_if_empty(r);
}

// The event flag of an entry's pending assignment.
uint32_t assign_flag(const ev_ersrc* e) {
  if (e->state & ERS_ASSIGN_PENDING) return EVF_ASSIGN_RESOURCE;
  if (e->state & ERS_ASSIGN_NEW_PENDING) return EVF_ASSIGN_NEW_RESOURCE;
  return 0;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

ev_reg* reg_of(const ctb* b) {
  // Null when the block holds no registration, a case most callers treat as nothing to do. A
  // record with a wrong magic stops at the assertion.
  if (!b || !b->event_reg) return nullptr;
  auto* r = static_cast<ev_reg*>(b->event_reg);
  QORD_ASSERT(r->magic == EV_REG_MAGIC, r->magic, b->trk_index, "registration record");
  return r;
}

// The pointer leads into the command buffer of the block, so it is good only as long as that
// buffer is. Null means there is no request.
const uint8_t* ev_reg_request(const ctb* b, uint32_t* len) {
  if (!b->cmd_buf || b->cmd_buf->slots_used < 1) return nullptr;
  const qord_xcb_slot& sl = b->cmd_buf->slots[0];
  *len = sl.len;
  return sl.buf;
}

// Checks the request, the limits and the attribute, compiles the expressions and claims the id,
// and only then builds the record. A refusal returns an error code with its error data in `ced`,
// attaches no record to the block and counts nothing. On success the result is 0 and the block
// owns the record.
uint32_t reg_register(ctb* b, uint8_t** ced) {
  *ced = nullptr;
  cci_conn* s = b->session;
  QORD_ASSERT(s, b->trk_index, 0, "reg_register: no session");
  uint32_t len = 0;
  const uint8_t* cmd = ev_reg_request(b, &len);
  // The request must reach at least to its id list: the subtraction in the shape test would wrap
  // below that length.
  QORD_ASSERT(cmd && len >= req::kRegIds, len, b->trk_index, "reg_register: no request");
  uint32_t reg_id = qk::get_h32(cmd + req::kRegId);
  uint32_t count = qk::get_h32(cmd + req::kRegCount);
  uint32_t expr_off = qk::get_h32(cmd + req::kRegExprOff);
  uint32_t rearm_off = qk::get_h32(cmd + req::kRegRearmOff);
  uint8_t kind = cmd[req::kRegKind];
  uint32_t attr = qk::get_h32(cmd + req::kRegEventAttr);
  std::string expr_text, rearm_text;
  // The room is divided rather than the count multiplied: a count of 0x40000001 times 4 would wrap
  // to 4 and pass. With 48 bytes behind the fixed part, up to 12 ids are accepted.
  bool shape = count <= (len - req::kRegIds) / 4 && qk::cstr_at(cmd, len, expr_off, expr_text) &&
               (rearm_off == 0xFFFFFFFF || qk::cstr_at(cmd, len, rearm_off, rearm_text));
  if (!shape) {
    // Only a peer's request can arrive malformed; it is refused, not trusted.
    *ced = evx_make_ced(s->locale_name, QMSG_2610_218, "iis", int(len), int(count),
                        "malformed event registration");
    return qorp::kErrRegMalformed;
  }

  // Tested before the expressions are compiled, so a refused registration costs little. With a
  // limit of 4096, a session that holds 4095 gets one more and the next is refused.
  if (held_to_limits(s)) {
    const held_counts& h = held();
    if (ev_reg_per_session && count_of(h.by_session, s) >= ev_reg_per_session) {
      *ced = refusal(s, QMSG_2610_388, reg_id, int(ev_reg_per_session));
      return qorp::kErrRegSessionLimit;
    }
    auto o = h.by_owner.find(owner_key(s));
    if (ev_reg_per_owner && o != h.by_owner.end() && o->second >= ev_reg_per_owner) {
      *ced = refusal(s, QMSG_2610_389, reg_id, int(ev_reg_per_owner));
      return qorp::kErrRegOwnerLimit;
    }
  }

  rsrc_class_ctrl* cls = cdbi_class(b->class_id);
  QORD_ASSERT(cls, b->class_id, 0, "reg_register: class");
  // Kind 'D' looks among the persistent attributes of the class, any other kind among those of its
  // resources.
  const auto& table = kind == 'D' ? cls->class_dattrs : cls->rsrc_dattrs;
  const cdb_dattr* def = nullptr;
  for (const cdb_dattr& a : table)
    if (a.attr_id == attr) def = &a;
  // Only a peer may name an attribute that this node does not know. Its registration is kept
  // without expressions and with `attr_known` false.
  if (!def) QORD_ASSERT(is_peer_session(s), attr, b->class_id, "reg_register: attribute");

  cu_expr_t* ex = nullptr;
  cu_expr_t* rx = nullptr;
  // Without a known attribute there are no names to resolve, and for a quantum no expression is
  // compiled, so both pointers can stay null.
  if (def && def->var_type != CDB_VT_QUANTUM) {
    name_ctx nx{def};
    int rc = cu_comp_expr_1(expr_text.c_str(), CU_EXPR_KIND_EVENT_QOR, reg_name_cb, &nx, &ex,
                            expr_mem());
    if (rc != 0) {
      *ced = expr_refusal(s);
      return qorp::kErrExprBase | uint32_t(rc);
    }
    // A rearm expression that is given but empty counts as none.
    if (rearm_off != 0xFFFFFFFF && !rearm_text.empty()) {
      rc = cu_comp_expr_1(rearm_text.c_str(), CU_EXPR_KIND_EVENT_QOR, reg_name_cb, &nx, &rx,
                          expr_mem());
      if (rc != 0) {
        *ced = expr_refusal(s);
        // The event expression compiled above has no owner yet and must be freed here.
        cu_free_expr_1(ex, CU_EXPR_KIND_EVENT_QOR, expr_mem());
        return qorp::kErrExprBase | uint32_t(rc);
      }
    }
  }

  ev_index& x = indexes()[s];
  // The index maps the registration id to the number of the tracking block, which reg_get_reg_ctb
  // turns back into the block. This is the last step that can refuse.
  int put = ev_index_put(&x, split_of(s), reg_id, int32_t(b->trk_index));
  if (put != EVI_OK) {
    if (ex) cu_free_expr_1(ex, CU_EXPR_KIND_EVENT_QOR, expr_mem());
    if (rx) cu_free_expr_1(rx, CU_EXPR_KIND_EVENT_QOR, expr_mem());
    if (put == EVI_BUSY) {
      *ced = refusal(s, QMSG_2610_386, reg_id, -1);
      return qorp::kErrRegIdInUse;
    }
    *ced = refusal(s, QMSG_2610_387, reg_id, int(ev_index_limit));
    return qorp::kErrRegIdBound;
  }

  // Nothing fails from here on, so the record takes over both expressions. Predicates only borrow
  // them, and free_event_reg releases them.
  auto* r = static_cast<ev_reg*>(qord_malloc_clear(sizeof(ev_reg)));
  r->magic = EV_REG_MAGIC;
  rst_init(&r->erl_tree, RST_EVENT_RSRC);
  r->expr = ex;
  r->rearm = rx;
  r->reg_id = reg_id;
  r->options = qk::get_h32(cmd + req::kRegOptions);
  r->origin_index = qk::get_h32(cmd + req::kRegTrkIndex);
  r->code = qk::get_h32(cmd + req::kCode);
  r->kind = kind;
  r->attr_id = attr;
  r->attr_known = def != nullptr;
  r->nret = count;
  if (count) {
    // The return attribute ids are copied out of the request, as they are needed until the
    // registration ends.
    r->ret_ids = static_cast<uint32_t*>(qord_malloc(sizeof(uint32_t) * count));
    for (uint32_t i = 0; i < count; ++i) r->ret_ids[i] = qk::get_h32(cmd + req::kRegIds + 4 * i);
  }
  b->event_reg = r;
  count_held(r, s);
  daemon_cntrs[DC_EVENTS_REG]++;
  QTRC(TRC_REG, "reg: registered id %u of block %u, attribute %u%s\n", reg_id, b->trk_index, attr,
       def ? "" : " (unknown here)");
  return 0;
}

// For a registration that a peer sends again. It returns 1 when the id is new and the block should
// be registered, and 0 when an earlier block has taken over the work and is on its way to be
// routed.
int reg_check_for_prior_reg(ctb* b) {
  cci_conn* s = b->session;
  QORD_ASSERT(is_peer_session(s), b->trk_index, 0, "reg_check_for_prior_reg: not a peer");
  uint32_t len = 0;
  const uint8_t* cmd = ev_reg_request(b, &len);
  QORD_ASSERT(cmd && len >= req::kRegIds, len, 0, "reg_check_for_prior_reg: request");
  ctb* prior = reg_get_reg_ctb(s, qk::get_h32(cmd + req::kRegId), -1);
  if (!prior) return 1;
  // When no local targets were handed over, the earlier block itself is marked for local work and
  // inherits the refresh mark.
  if (!evx_ctb_take_local_targets(b, prior)) {
    prior->flags |= CTB_F_LOCAL;
    if (b->flags & CTB_F_REG_REFRESH) prior->flags |= CTB_F_REG_REFRESH;
  }
  // A block already on the routing queue must not be put there twice.
  if (!(prior->flags & CTB_F_ON_RTGQ)) evx_ctb_route(prior);
  return 0;
}

// Adds one predicate for each instance not yet watched by this registration. The return value is
// the number of owners written to `start_out`, whose monitoring the caller has to start, so that
// array needs room for `count` entries.
uint32_t reg_assgn_insts(ctb* b, ev_var* const* vars, uint32_t count, void** start_out) {
  ev_reg* r = reg_of(b);
  QORD_ASSERT(r, b->trk_index, 0, "reg_assgn_insts: no registration");
  uint32_t need = r->pused + count;
  // Free slots are used before the array grows: with 10 slots, 4 of them in use, 5 more instances
  // fit, while 7 more make it 11.
  if (need > r->pcap) {
    ev_pred* old = r->preds;
    auto* np = static_cast<ev_pred*>(qord_malloc_clear(sizeof(ev_pred) * need));
    // Moving the links: each live predicate's neighbours belong to other registrations (or
    // are the instance's head), so re-pointing them is enough.
    for (uint32_t i = 0; i < r->pcap; ++i) {
      // The links are part of the predicate, so copying it moves them to a new address, and both
      // neighbours must be told before the old array is freed.
      np[i] = old[i];
      if (!np[i].var) continue;
      np[i].link.next->prev = &np[i].link;
      np[i].link.prev->next = &np[i].link;
    }
    std::free(old);
    r->preds = np;
    r->pcap = need;
  }
  uint32_t started = 0;
  ev_chain chain{};
  uint32_t slot = 0;
  for (uint32_t k = 0; k < count; ++k) {
    ev_var* v = vars[k];
    // At most one predicate of a registration may sit in an instance's list, and the moving of
    // links above relies on it. The pending assignment kind is taken all the same, though no
    // predicate uses it.
    if (has_pred_of(r, v, int32_t(b->trk_index))) {
      evx_var_take_assign(v);
      continue;
    }
    while (slot < r->pcap && r->preds[slot].var) ++slot;
    // Every earlier slot is in use, and the array was sized for all the new instances, so a free
    // slot must exist.
    QORD_ASSERT(slot < r->pcap, r->pused, r->pcap, "reg_assgn_insts: used slots above capacity");
    ev_pred* p = &r->preds[slot];
    p->var = v;
    p->expr = r->expr;
    p->rearm = r->rearm;
    p->cur = 0;
    p->ctb_index = int32_t(b->trk_index);
    uint16_t f = 0;
    if (r->options & REG_OPT_REARM) f |= PRED_REARM_WANTED;
    if (r->options & REG_OPT_IMMED) f |= PRED_IMMED;
    switch (evx_var_take_assign(v)) {
      case EVX_ASSIGN:
        f |= PRED_ASSIGN;
        break;
      case EVX_ASSIGN_NEW:
        f |= PRED_ASSIGN_NEW;
        break;
      case EVX_ASSIGN_REFRESH:
        // A refresh takes the place of the immediate evaluation flag, so the predicate carries one
        // of the two and not both.
        f = uint16_t((f & ~PRED_IMMED) | PRED_REFRESH);
        break;
      default:
        break;
    }
    if (r->code == qorp::kCmdRegEventSelect) f |= PRED_BY_SELECT;
    p->flags = f;
    // Watched here again: no longer moved away.
    if (!moved_away().empty()) {
      ev_rinfo info{};
      evx_rinst_info(evx_var_rinst(v), &info);
      if (info.handle) set_moved(r, info.handle, 0);
    }
    // New predicates go in right behind the head of the instance's list.
    p->link.next = v->preds.next;
    p->link.prev = &v->preds;
    v->preds.next->prev = &p->link;
    v->preds.next = &p->link;
    v->npreds++;
    r->pused++;
    daemon_cntrs[DC_INSTS_ASSIGNED]++;
    // A result of 2 means that monitoring still has to be started. Such an instance is not
    // evaluated in this call.
    int m = evx_request_monitor(v);
    if (m == 2) {
      start_out[started++] = v->owner;
      continue;
    }
    uint16_t st = evx_var_state(v);
    bool immed = (f & (PRED_IMMED | PRED_REFRESH)) != 0;
    // Without immediate evaluation only an instance in one of the four failed states is evaluated
    // now. With it, an instance is left out only when "not monitored" is the sole state set: no
    // state at all is evaluated, and so is "not monitored" together with "manager away".
    if ((!immed &&
         (st & (EVX_VS_RM_AWAY | EVX_VS_SHM_GONE | EVX_VS_UNDEFINED | EVX_VS_UNSUPPORTED))) ||
        (immed && (st & (EVX_VS_NOT_MONITORED | EVX_VS_RM_AWAY | EVX_VS_SHM_GONE |
                         EVX_VS_UNDEFINED | EVX_VS_UNSUPPORTED)) != EVX_VS_NOT_MONITORED))
      ev_chain_add(&chain, v);
  }
  QORD_ASSERT(r->pused <= r->pcap, r->pused, r->pcap, "reg_assgn_insts: used above capacity");
  // Limited to this block, so that other registrations of the same instances are not evaluated
  // because of the new one.
  if (chain.first) evgen_eval(chain.first, int32_t(b->trk_index), 0);
  return started;
}

void reg_qevent_assign_rhs(ctb* q, ctb* reg) {
  ev_reg* r = reg_of(reg);
  QORD_ASSERT(r, reg->trk_index, 0, "reg_qevent_assign_rhs: no registration");
  std::vector<qk_resource_handle_t> hs;
  hs.reserve(r->erl_count);
  // The handles are copied by value, so the query block gets the resources as they are listed now.
  for (ev_ersrc* e = r->erl_first; e; e = e->next) hs.push_back(*handle_of(e));
  evx_assign_handles(q, hs.data(), uint32_t(hs.size()));
}

// Finds the tracking block of a session's registration id, or null. Mode 1 is the lookup made by
// reg_unreg_event, 0 is the plain one, and -1 leaves out the trace line on a miss, for callers
// that expect one.
ctb* reg_get_reg_ctb(cci_conn* s, uint32_t reg_id, int mode) {
  if (!s) return nullptr;
  auto& m = indexes();
  auto it = m.find(s);
  int miss = EVI_MISS_NO_INDEX;
  int32_t idx = -1;
  if (it != m.end()) idx = ev_index_get(&it->second, split_of(s), reg_id, mode == 1, &miss);
  if (idx < 0) {
    // Indexed by the miss code, so the texts must stay in the order of those codes.
    static const char* const cause[] = {
        "",           "no index",           "row out of range", "slot out of range",
        "empty slot", "id beyond the index"};
    if (mode != -1) QTRC(TRC_REG, "reg: registration id %u not found: %s\n", reg_id, cause[miss]);
    return nullptr;
  }
  ctb* b = evx_ctb_by_index(idx);
  // An id still in the index must lead to a live block, so a block may not be released before its
  // id has left the index.
  QORD_ASSERT(b, uint32_t(idx), reg_id, "reg_get_reg_ctb: no block for a registered index");
  return b;
}

// Ends the watching and the counting but leaves block and record in place, because the caller
// still works with the returned block. The caller also sends the stops collected in the two lists.
// Null means the id was not found.
ctb* reg_unreg_event(cci_conn* s, uint32_t reg_id, std::vector<void*>* stop,
                     std::vector<void*>* caching) {
  ctb* b = reg_get_reg_ctb(s, reg_id, 1);
  if (!b) return nullptr;
  ev_reg* r = reg_of(b);
  if (r && r->pused) unlink_preds(r, stop, caching);
  if (r) uncount_held(r);
  daemon_cntrs[DC_EVENTS_UNREG]++;
  return b;
}

void reg_unreg_event_all(cci_conn* s) {
  for (ctb* b = s->reg_cmds.first; b;) {
    // Read first, since the free check at the end of the loop may release the block.
    ctb* next = b->lnext;
    ev_reg* r = reg_of(b);
    if (r) {
      // Collected and sent separately for each registration, because the caching command carries
      // that registration's own return ids.
      std::vector<void*> stop;
      std::vector<void*> caching;
      unlink_preds(r, &stop, &caching);
      if (!stop.empty()) evx_stop_monitor(stop.data(), uint32_t(stop.size()));
      if (!caching.empty())
        evx_stop_caching(caching.data(), uint32_t(caching.size()), r->kind == 'D' ? 'P' : 'p',
                         r->nret, r->ret_ids);
      evx_make_runreg_cmd(b);
      if (b->flags & CTB_F_MSET_SENT) evx_remove_match_set(b);
      uncount_held(r);
      daemon_cntrs[DC_EVENTS_UNREG]++;
    }
    // Remembered before it is cleared. The block must be off the list, without a session and no
    // longer recorded when the free check looks at it, and only a recorded block is checked.
    bool recorded = (b->flags & CTB_F_REG_RECORDED) != 0;
    b->flags &= ~CTB_F_REG_RECORDED;
    b->lnext = b->lprev = nullptr;
    b->session = nullptr;
    if (recorded) evx_ctb_free_check(b);
    b = next;
  }
  s->reg_cmds.first = s->reg_cmds.last = nullptr;
  auto& m = indexes();
  // The index goes after the blocks, and the next session at this address starts with an empty
  // one.
  auto it = m.find(s);
  if (it != m.end()) {
    ev_index_free(&it->second);
    m.erase(it);
  }
}

uint32_t reg_held_by_session(const cci_conn* s) { return count_of(held().by_session, s); }

uint32_t reg_held_by_owner_of(const cci_conn* s) {
  auto it = held().by_owner.find(owner_key(s));
  return it == held().by_owner.end() ? 0 : it->second;
}

// Counts the registrations of all sessions, including those that the limits do not apply to.
uint32_t reg_held_total() { return held().total; }

// ---- the event resource list --------------------------------------------------------------------

void reg_add_refresh_event_rsrc_list(ctb* b, const qk_resource_handle_t* handles, uint32_t count,
                                     int kind, int flags, uint64_t node_id) {
  // Kind 0 only records the resources. Kinds 2 and 4 also queue an assignment, kind 3 an
  // assignment as new, and any other kind queues a target without a pending state. Resources
  // already listed are reused, not added again.
  ev_reg* r = reg_of(b);
  QORD_ASSERT(r, b->trk_index, 0, "reg_add_refresh: no registration");
  uint8_t pending = 0;
  uint16_t hl_flag = 0;
  if (kind == 2 || kind == 4) {
    pending = ERS_ASSIGN_PENDING;
    hl_flag = EVX_TGT_ASSIGN;
  } else if (kind == 3) {
    pending = ERS_ASSIGN_NEW_PENDING;
    hl_flag = EVX_TGT_ASSIGN_NEW;
  }
  // A refresh may arrive in several parts. The first part raises the generation, each resource
  // named gets it, and the last part removes what kept an older one. With A and B at 3, a refresh
  // that names only A leaves A at 4 and B at 3, so B goes.
  if (kind == 4 && (flags & REG_REFRESH_BEGIN)) {
    // The generation has 8 bits. At 255 all entries are set back to 1 and the new generation is 2,
    // so that "older" still compares as smaller.
    if (r->gen == 0xFF) {
      r->gen = 2;
      for (ev_ersrc* e = r->erl_first; e; e = e->next) e->gen = 1;
    } else {
      r->gen++;
    }
  }
  bool added = false;
  uint16_t local = evx_local_node(b);
  for (uint32_t i = 0; i < count; ++i) {
    const qk_resource_handle_t* h = &handles[i];
    ev_ersrc* e = erl_find(r, h);
    if (!e) {
      void* rh = evx_rh_get(b->class_id, h);
      QORD_ASSERT(sizeof(ev_ersrc) <= qord_pool_elem_size(POOL_EVENT_RSRC), 0, 0, "pool");
      e = static_cast<ev_ersrc*>(alloc_element(POOL_EVENT_RSRC));
      daemon_cntrs[DC_POOL5_ALLOC]++;
      std::memset(e, 0, sizeof *e);
      e->rh = rh;
      // The entry holds its own reference on the resource handle until erl_free.
      evx_rh_ref(rh, 1);
      void* obj = e;
      rst_insert(&r->erl_tree, &obj);
      erl_append(r, e);
    }
    e->gen = r->gen;
    if (kind == 0) continue;
    // 0xFFFF means that the node is not known, and such a resource is handled here like a local
    // one.
    uint16_t node = 0xFFFF;
    if (b->flags & CTB_F_GLOBALIZED) {
      void* ri = evx_rh_rinst(e->rh);
      if (ri) {
        // A resource that may move is looked up through its instance, where node 0 says nothing
        // about its place. Otherwise the node is read from the handle.
        ev_rinfo info{};
        evx_rinst_info(ri, &info);
        if (info.node) node = info.node;
      }
    } else if (has_node_id(h)) {
      node = evx_node_of_handle(b, h);
    }
    bool peer = !(node == 0xFFFF || node == local);
    evx_ctb_add_target(b, peer, e->rh, hl_flag, node, peer ? evx_hop_count() : 0);
    added = true;
    // Goes through set_state so that the pending count follows. It also replaces a state left from
    // an earlier assignment.
    set_state(r, e, pending);
  }
  (void)node_id;
  // Routed once, after all targets are in place, and only if the block is not queued already.
  if (added && !(b->flags & CTB_F_ON_RTGQ)) evx_ctb_route(b);
  if (kind == 4 && (flags & REG_REFRESH_END)) reg_delete_from_erl(b, 4, 1, node_id);
}

void reg_remove_from_event_rsrc_list(ctb* b, const qk_resource_handle_t* handles, uint32_t count,
                                     int kind) {
  QORD_ASSERT(count > 0, b->trk_index, 0, "reg_remove_from_event_rsrc_list: no handles");
  ev_reg* r = reg_of(b);
  if (!r) return;
  // The entries leave the tree at once but are freed only at the end, because the command below is
  // built from the handles they hold references on.
  std::vector<ev_ersrc*> gone;
  for (uint32_t i = 0; i < count; ++i) {
    ev_ersrc* e = erl_find(r, &handles[i]);
    if (!e) continue;
    erl_remove(r, e);
    gone.push_back(e);
  }
  // None of the handles was listed, so there is nothing to undo on the monitoring side.
  if (gone.empty()) return;
  std::vector<void*> rhs;
  for (ev_ersrc* e : gone) rhs.push_back(e->rh);
  evx_make_punreg_cmd(b, rhs.data(), uint32_t(rhs.size()), kind);
  for (ev_ersrc* e : gone) erl_free(e);
}

// Mode 4 removes what a refresh did not name, mode 5 removes without looking at the generation,
// and mode 6 removes the resources of a failed node. Any other mode removes nothing.
void reg_delete_from_erl(ctb* b, int mode, int kind, uint64_t node_id) {
  ev_reg* r = reg_of(b);
  if (!r) return;
  int domain = domain_of(b);
  if (mode == 6)
    QORD_ASSERT(domain >= 0, b->flags, mode, "reg_delete_from_erl: failed node outside a domain");
  uint16_t node_no = 0xFFFF;
  const char* node_name = nullptr;
  if (mode == 6) {
    // A handle made up just to turn the node id into a number: the upper 32 bits go into the first
    // word and the lower into the second, so 0x0000000100000002 becomes 1 and 2.
    qk_resource_handle_t probe{};
    probe.header = CU_RSRC_FIXED;
    probe.id[0] = uint32_t(node_id >> 32);
    probe.id[1] = uint32_t(node_id);
    node_no = evx_node_of_handle(b, &probe);
    node_name = get_node_name_from_number(domain, node_no);
  }
  bool local = mode == 6 && node_no == evx_local_node(b);
  std::vector<ev_ersrc*> chained, dropped;
  for (ev_ersrc* e = r->erl_first; e;) {
    // The removal below clears the links of the entry, so the successor is read before it.
    ev_ersrc* next = e->next;
    const qk_resource_handle_t* h = handle_of(e);
    bool id_match = has_node_id(h) && cu_get_resource_node_id_1(h) == node_id;
    bool del = false;
    switch (mode) {
      case 4:
        // Of the entries left at an older generation, only those without a node id or of the given
        // node go. A refresh for one node says nothing about the resources of another.
        del = e->gen < r->gen && (!has_node_id(h) || id_match);
        break;
      case 5:
        del = !has_node_id(h) || id_match;
        break;
      case 6:
        del = has_node_id(h) && id_match;
        break;
      default:
        break;
    }
    if (del) {
      erl_remove(r, e);
      // The client is told that the resource is no longer assigned. The entry is out of the list
      // but not yet freed, so `h` is still valid.
      if (mode == 6)
        evgen_err_event_notify(b, h, 0, 0, nullptr, nullptr, EVF_UNASSIGN | EVF_UNASSIGN_NO_MATCH,
                               node_name, node_no);
      // For a failed remote node no unregistration command is made and the entries are just freed.
      // In the other cases monitoring has to be undone by command first.
      if (mode == 4 || mode == 5 || local)
        chained.push_back(e);
      else
        dropped.push_back(e);
    }
    e = next;
  }
  if (!chained.empty()) {
    std::vector<void*> rhs;
    for (ev_ersrc* e : chained) rhs.push_back(e->rh);
    evx_make_punreg_cmd(b, rhs.data(), uint32_t(rhs.size()), kind);
  }
  // Freed after the command was made, as it takes the handles that these entries hold.
  for (ev_ersrc* e : chained) erl_free(e);
  for (ev_ersrc* e : dropped) erl_free(e);
}

void reg_remove_node_rh_from_event_rsrc_list(int scope, uint16_t node, uint64_t node_id) {
  // An unknown scope gives an empty mask, which no block matches, so the scan then changes
  // nothing.
  uint32_t want = scope == 0   ? uint32_t(CTB_F_SCOPE_SR)
                  : scope == 1 ? uint32_t(CTB_F_SCOPE_DM)
                               : 0u;
  qord_idxtbl* t = idxctrl_cmd_trkng_blk;
  if (!t) return;
  // The highest index is itself in use, hence the `<=`.
  for (uint32_t i = 0; i <= t->highest; ++i) {
    ctb* b = static_cast<ctb*>(get_ptr_for_index(t, int(i)));
    if (!b || !(b->flags & CTB_F_REG_RECORDED) || !(b->flags & want) || (b->flags & CTB_F_CLASS))
      continue;
    bool local = node == evx_local_node(b);
    // Runs before the node is taken off the block's node list.
    reg_delete_from_erl(b, 6, (local && scope == 1) ? 4 : 3, node_id);
    node_spec ns{&b->flags, &b->node, &b->node_list};
    int changed = remove_node_from_node_list(ns, node);
    if (local && (b->flags & CTB_F_MSET_SENT) && changed == 1) evx_make_sami_cmd(b);
  }
}

// ---- proxy unregistration, redirection, nodes ---------------------------------------------------

ctb* reg_punreg_event(cci_conn* s, uint32_t reg_id, void* const* rhs, uint32_t count, int kind,
                      std::vector<void*>* stop, std::vector<void*>* caching) {
  ctb* b = reg_get_reg_ctb(s, reg_id, 0);
  if (b) reg_punreg_event_block(b, rhs, count, kind, stop, caching);
  return b;
}

void reg_punreg_event_block(ctb* b, void* const* rhs, uint32_t count, int kind,
                            std::vector<void*>* stop, std::vector<void*>* caching) {
  ev_reg* r = reg_of(b);
  // Without a registration there are no predicates to take out.
  if (!r) return;
  // The kind decides how the last event is marked: kind 2 as no longer in the group, kinds 1 and 3
  // as no longer matching. Kind 4 gives no last event. The rearm flag is added in all the others.
  uint16_t add = 0;
  bool final_event = true;
  switch (kind) {
    case 2:
      add = PRED_NO_GROUP | PRED_REARM_WANTED;
      break;
    case 1:
    case 3:
      add = PRED_NO_MATCH | PRED_REARM_WANTED;
      break;
    case 4:
      final_event = false;
      break;
    default:
      add = PRED_REARM_WANTED;
      break;
  }
  std::vector<qk_resource_handle_t> unmonitored;
  for (uint32_t i = 0; i < count; ++i) {
    void* ri = evx_rh_rinst(rhs[i]);
    ev_var* v = ri ? evx_rinst_var(ri, r->attr_id) : nullptr;
    ev_pred* p = v ? find_pred(v, int32_t(b->trk_index)) : nullptr;
    // This registration does not watch the resource here, so there is no predicate to evaluate.
    // Its handle is kept for reg_proxy_punreg, which sends the notice without a value.
    if (!p) {
      if (final_event) unmonitored.push_back(*static_cast<const qk_resource_handle_t*>(rhs[i]));
      continue;
    }
    // The last event is made while the predicate is still linked. An undefined value or a denied
    // access gives none.
    if (final_event && !(evx_var_state(v) & EVX_VS_UNDEFINED) && !(p->flags & PRED_ACCESS_DENIED)) {
      p->flags |= add;
      // The instance may already be on a chain that is being put together elsewhere. Its link is
      // saved and cleared so that this evaluation covers it alone, and then put back.
      bool was = v->chained;
      ev_var* save = v->ev_next;
      v->chained = 0;
      v->ev_next = nullptr;
      evgen_eval(v, int32_t(b->trk_index), 0);
      v->chained = was;
      v->ev_next = save;
    }
    pred_unlink(r, p);
    // May release the instance, so `v` is not touched after this.
    collect_after_unlink(r, v, stop, caching);
  }
  if (!unmonitored.empty())
    reg_proxy_punreg(b, unmonitored.data(), uint32_t(unmonitored.size()), kind, nullptr);
  // Done after the loop: the array must stay as long as one of its predicates may still be
  // visited.
  free_pred_array_if_empty(r);
}

void reg_proxy_punreg(ctb* b, const qk_resource_handle_t* handles, uint32_t count, int kind,
                      const char* node_name) {
  uint32_t flags = 0;
  if (kind == 2)
    flags = EVF_UNASSIGN | EVF_UNASSIGN_NO_GROUP;
  else if (kind == 1 || kind == 3)
    flags = EVF_UNASSIGN | EVF_UNASSIGN_NO_MATCH;
  // Only kinds 1, 2 and 3 are reported to the client, and a block that has lost its registration
  // or its session has nobody to report to.
  if (!flags || !b || !reg_of(b) || !b->session) return;
  // Set once ahead of the loop, so the notices of one call carry the same time.
  evgen_set_time();
  int sent = 0;
  for (uint32_t i = 0; i < count; ++i)
    sent += evgen_err_event_notify(b, &handles[i], 0, 0, nullptr, nullptr, flags, node_name, 0);
  if (sent) evx_complete_responses();
}

void reg_redirect(ev_var* const* vars, uint32_t count) {
  if (count == 0) return;
  void* ri = evx_var_rinst(vars[0]);
  // The redirection is cleared and the caching stopped for one resource, so all the instances must
  // belong to it.
  for (uint32_t i = 1; i < count; ++i)
    QORD_ASSERT(evx_var_rinst(vars[i]) == ri, i, count, "reg_redirect: instances of two resources");
  ev_rinfo info{};
  evx_rinst_info(ri, &info);
  evx_rh_clear_redirect(info.rh);
  std::vector<void*> owners;
  // Owners are noted instead of instances, because handling one instance can release event parts.
  // Each part is looked up again when its turn comes, and one that is gone is skipped.
  for (uint32_t i = 0; i < count; ++i) owners.push_back(vars[i]->owner);
  std::vector<void*> stop;
  for (void* owner : owners) {
    ev_var* v = evx_var_part(owner);
    if (!v) continue;
    v->chained = 0;
    v->ev_next = nullptr;
    // The registrations get their evaluation here before their predicates are taken away below.
    evgen_eval(v, -1, 0);
    // Collected first, since unlinking changes the list being walked. Each predicate found belongs
    // to a different registration, so freeing one registration's emptied array leaves the other
    // pointers valid. Predicates with access denied stay where they are.
    std::vector<ev_pred*> active;
    for (ev_plink* l = v->preds.next; l != &v->preds; l = l->next)
      if (!(ev_pred_of(l)->flags & PRED_ACCESS_DENIED)) active.push_back(ev_pred_of(l));
    for (ev_pred* p : active) {
      ctb* b = evx_ctb_by_index(p->ctb_index);
      QORD_ASSERT(b, uint32_t(p->ctb_index), 0, "reg_redirect: no block");
      ev_reg* r = reg_of(b);
      pred_unlink(r, p);
      free_pred_array_if_empty(r);
      if (r->nret > 0) {
        void* one[1] = {ri};
        evx_stop_caching(one, 1, r->kind == 'D' ? 'P' : 'p', r->nret, r->ret_ids);
      }
      // A client's own registration that may move is sent on to the new node. For a peer's copy
      // only the move is noted, which reg_moved_to later reports.
      if ((b->flags & CTB_F_GLOBALIZED) && b->session && b->session->fd >= 0) {
        evx_redirect_command(b, ri);
      } else if ((b->flags & CTB_F_GLOBALIZED) && is_peer_session(b->session) &&
                 !(b->flags & CTB_F_CLASS) && info.handle) {
        set_moved(r, info.handle, info.node);
      }
    }
    if (!active.empty()) {
      // An empty record without return attributes: caching was ended above for each registration,
      // so only the stop of monitoring is left to decide, once, after all predicates are gone.
      ev_reg none{};
      collect_after_unlink(&none, v, &stop, nullptr);
    }
  }
  // One command covers all instances, sent after the last of them was handled.
  if (!stop.empty()) evx_stop_monitor(stop.data(), uint32_t(stop.size()));
}

void reg_scan_event_rsrc_list_for_send(int domain, ctb* b, uint16_t node) {
  // A registration that may move does not find its node in the handles, so this scan does not
  // apply to it.
  if (b->flags & CTB_F_GLOBALIZED) return;
  ev_reg* r = reg_of(b);
  if (!r) return;
  uint64_t id = 0;
  if (!evx_node_id_of(domain, node, &id)) return;
  bool added = false;
  for (ev_ersrc* e = r->erl_first; e; e = e->next) {
    const qk_resource_handle_t* h = handle_of(e);
    if (!has_node_id(h) || cu_get_resource_node_id_1(h) != id) continue;
    // Queues each listed resource whose handle carries the id of this node. The flag is 0, so no
    // assignment is announced.
    evx_ctb_add_target(b, true, e->rh, 0, node, 0);
    added = true;
  }
  if (added && !(b->flags & CTB_F_ON_RTGQ)) evx_ctb_route(b);
}

void reg_node_gone(ctb* b, uint16_t node, uint32_t error, int redirect) {
  // Reported before the node is taken off `nodes`, because the membership test in reg_node_error
  // reads that list.
  reg_node_error(b, node, error, redirect);
  ev_reg* r = reg_of(b);
  if (!r) return;
  remove_node_from_reg_nlm(&r->nodes, node, 1);
  // A class registration that had reached the node goes there again when it comes back, as a
  // refresh of what that node may still hold.
  if ((b->flags & CTB_F_CLASS) && check_node_in_reg_nlm(&r->sent, node, kRegSent)) {
    remove_node_from_reg_nlm(&r->sent, node, kRegSent);
    add_node_to_reg_nlm(&r->sent, node, kRegRefresh);
  }
}

// True when the class registration has reached the node, whether noted as its one serving node or
// in the `sent` list. Registrations of single resources give false.
bool reg_class_sent_to(ctb* b, uint16_t node) {
  ev_reg* r = reg_of(b);
  if (!r || !(b->flags & CTB_F_CLASS)) return false;
  if ((r->class_flags & REGC_ONE_NODE) && r->class_node == node) return true;
  return check_node_in_reg_nlm(&r->sent, node, kRegSent) == 1;
}

uint16_t reg_class_refresh_for(ctb* b, uint16_t node) {
  ev_reg* r = reg_of(b);
  if (!r || !(b->flags & CTB_F_CLASS) || (b->flags & CTB_F_GLOBALIZED)) return 0;
  return check_node_in_reg_nlm(&r->sent, node, kRegRefresh) == 1 ? 1 : 0;
}

void reg_class_reached(ctb* b, uint16_t node) {
  ev_reg* r = reg_of(b);
  if (!r || !(b->flags & CTB_F_CLASS)) return;
  // Reaching the node ends the need for a refresh: the node gets the "sent" mark and loses the
  // "refresh" mark, the reverse of what reg_node_gone does.
  add_node_to_reg_nlm(&r->sent, node, kRegSent);
  remove_node_from_reg_nlm(&r->sent, node, kRegRefresh);
  // A class whose one node serves it (it may move between nodes) is watched on the node the
  // registration went to: should that node be lost, the registration comes back here.
  if (b->flags & CTB_F_GLOBALIZED) {
    r->class_node = node;
    r->class_flags |= REGC_ONE_NODE;
  }
}

void reg_node_error(ctb* b, uint16_t node, uint32_t error, int redirect) {
  // Nodes matter only to registrations in one of the two scopes, and the node name is looked up by
  // that scope.
  if (!(b->flags & (CTB_F_SCOPE_SR | CTB_F_SCOPE_DM))) return;
  ev_reg* r = reg_of(b);
  if (!r) return;
  int domain = domain_of(b);
  // With redirection asked for, a registration that never involved the node is left alone. Class
  // registrations go on, as their cases are told apart below.
  if (redirect) {
    bool member = (r->class_flags & REGC_ONE_NODE) ? r->class_node == node
                                                   : check_node_in_reg_nlm(&r->nodes, node, 1);
    if (!member && !(b->flags & CTB_F_CLASS)) return;
  }
  const char* name = get_node_name_from_number(domain, node);
  int msg = 0;
  const char* fmt = "";
  switch (error) {
    case qorp::kErrMonitorSuspended:
      msg = QMSG_2610_427;
      break;
    case qorp::kErrNodeLeft:
      msg = QMSG_2610_430;
      fmt = "s";
      break;
    case qorp::kErrClassNotInstalled:
      msg = QMSG_2610_429;
      fmt = "s";
      break;
    default:
      QORD_ASSERT(false, error, node, "reg_node_error: unknown error");
  }
  evgen_set_time();
  const char* locale = b->session ? b->session->locale_name : nullptr;
  int sent = 0;
  // Builds new error data for each notice and frees it after the call. The node name is an
  // argument only for the messages whose format asks for one.
  auto send = [&](const qk_resource_handle_t* h, uint32_t flags) {
    uint8_t* ced = *fmt ? evx_make_ced(locale, msg, fmt, name) : evx_make_ced(locale, msg, "");
    sent += evgen_err_event_notify(b, h, error, msg, ced, nullptr, flags, name, node);
    std::free(ced);
  };
  if (b->flags & CTB_F_CLASS) {
    rsrc_class_ctrl* cls = cdbi_class(b->class_id);
    const qk_resource_handle_t* h = cls ? &cls->class_handle : nullptr;
    if (error == qorp::kErrClassNotInstalled) {
      send(h, 0);
    } else if (error == qorp::kErrNodeLeft) {
      if (add_node_to_reg_nlm(&r->nodes, node, 1)) send(h, 0);
    } else if (r->class_node == node) {
      // The serving node is forgotten so that a second report for it does nothing. The "suspend
      // sent" flag limits the client to one notice until reg_set_refresh_state clears it.
      r->class_node = 0;
      if (!(r->class_flags & REGC_SUSPEND_SENT)) {
        send(h, 0);
        r->class_flags |= REGC_SUSPEND_SENT;
      }
      if (redirect) {
        evx_resend_local(b, nullptr, 0);
        if (cls) evx_rinst_reset_redir(evx_rh_rinst(cls->handle_ext));
      }
    }
  } else {
    uint64_t id = 0;
    bool have_id = evx_node_id_of(domain, node, &id);
    std::vector<void*> resend;
    for (ev_ersrc* e = r->erl_first; e; e = e->next) {
      const qk_resource_handle_t* h = handle_of(e);
      if (error == qorp::kErrMonitorSuspended) {
        // For a suspension the node that the registration was sent to decides, as
        // reg_update_erl_node_numbers noted it. The other errors go by the node id inside the
        // handle.
        if (e->node != node) continue;
        if (!(e->state & ERS_REFRESH_REPORTED)) {
          // The assignment flag comes from the pending state, so it must be read before set_state
          // replaces that state. Since the new state is itself remembered, a later error does not
          // report the resource twice.
          uint32_t f = assign_flag(e);
          send(h, f);
          set_state(r, e, ERS_REFRESH_REPORTED);
        }
        // The resource is with no node now. That also keeps the next suspension report for this
        // node from matching it.
        e->node = 0;
        if (redirect) {
          resend.push_back(e->rh);
          void* ri = evx_rh_rinst(e->rh);
          if (ri) evx_rinst_reset_redir(ri);
        }
      } else {
        if (!have_id || !has_node_id(h) || cu_get_resource_node_id_1(h) != id) continue;
        if (error == qorp::kErrClassNotInstalled) {
          // Sent for each report, without a change of state.
          send(h, 0);
        } else if (!(e->state & ERS_REFRESH_REPORTED)) {
          uint32_t f = assign_flag(e);
          send(h, f);
          set_state(r, e, ERS_REFRESH_REPORTED);
        }
      }
    }
    // Sent back to this node in one command after the walk, so the list is not changed while it is
    // being read.
    if (!resend.empty()) evx_resend_local(b, resend.data(), uint32_t(resend.size()));
  }
  // Responses are completed only if at least one notice was really made.
  if (sent) evx_complete_responses();
}

void reg_update_erl_node_numbers(ctb* b, const qk_resource_handle_t* handles, uint32_t count,
                                 uint16_t node) {
  ev_reg* r = reg_of(b);
  if (!r) return;
  if (b->flags & CTB_F_CLASS) {
    // A class registration has no resource entries, so the node is kept in the record itself.
    r->class_node = node;
    r->class_flags |= REGC_ONE_NODE;
    return;
  }
  // A resource that left the registration before its message went has no entry to mark.
  for (uint32_t i = 0; i < count; ++i)
    if (ev_ersrc* e = erl_find(r, &handles[i])) e->node = node;
}

// The node a peer's watched resource moved to, or 0 when no move is noted.
uint16_t reg_moved_to(ctb* b, const qk_resource_handle_t* handle) {
  ev_reg* r = reg_of(b);
  auto it = r ? moved_away().find(r) : moved_away().end();
  if (it == moved_away().end()) return 0;
  for (const moved_rsrc& m : it->second)
    if (cu_rsrc_compare_1(&m.handle, handle) == 0) return m.node;
  return 0;
}

uint16_t reg_erl_node_of(ctb* b, const qk_resource_handle_t* handle) {
  ev_reg* r = reg_of(b);
  if (!r) return 0;
  ev_ersrc* e = erl_find(r, handle);
  // A result of 0 can mean an entry without a node as well as a resource that is not listed.
  return e ? e->node : 0;
}

// Operation 0 marks the trouble as reported, 1 clears the mark, and any other value only asks. The
// result is the state before the change, so a caller can see whether it was the first, or -1 when
// registration or resource is not known.
int reg_set_refresh_state(ctb* b, const qk_resource_handle_t* handle, int op) {
  ev_reg* r = reg_of(b);
  if (!r) return -1;
  if (b->flags & CTB_F_CLASS) {
    int prev = r->class_flags & REGC_SUSPEND_SENT;
    if (op == 0) r->class_flags |= REGC_SUSPEND_SENT;
    if (op == 1) r->class_flags &= ~REGC_SUSPEND_SENT;
    return prev;
  }
  ev_ersrc* e = erl_find(r, handle);
  if (!e) return -1;
  int prev = e->state & ERS_PENDING_MASK;
  if (op == 0) {
    // An entry already marked is left as it is. Otherwise the mark replaces a pending assignment.
    if (!(e->state & ERS_REFRESH_REPORTED)) set_state(r, e, ERS_REFRESH_REPORTED);
  } else if (op == 1) {
    set_state(r, e, 0);
  }
  return prev;
}

// Releases all that the record owns and leaves the block without a registration. A block without
// one is accepted.
void free_event_reg(ctb* b) {
  ev_reg* r = reg_of(b);
  if (!r) return;
  // Predicates go first: they are linked into instance lists and borrow the expressions freed
  // below. No stop commands are collected, because both lists are null.
  if (r->pused) unlink_preds(r, nullptr, nullptr);
  uncount_held(r);
  std::free(r->preds);
  // Entries are freed without taking each one out of the tree, so the tree must not be searched
  // between this loop and rst_clean.
  for (ev_ersrc* e = r->erl_first; e;) {
    ev_ersrc* next = e->next;
    erl_free(e);
    e = next;
  }
  r->erl_first = r->erl_last = nullptr;
  r->erl_count = 0;
  rst_clean(&r->erl_tree);
  if (r->expr) cu_free_expr_1(static_cast<cu_expr_t*>(r->expr), CU_EXPR_KIND_EVENT_QOR, expr_mem());
  if (r->rearm)
    cu_free_expr_1(static_cast<cu_expr_t*>(r->rearm), CU_EXPR_KIND_EVENT_QOR, expr_mem());
  std::free(r->ret_ids);
  free_reg_nlms(&r->nodes);
  free_reg_nlms(&r->sent);
  // A later record may get the same address and would otherwise inherit these moves.
  moved_away().erase(r);
  r->magic = 0;
  std::free(r);
  b->event_reg = nullptr;
}

// ---- trace dump ---------------------------------------------------------------------------------

void dump_reg_events() {
  qord_idxtbl* t = idxctrl_cmd_trkng_blk;
  if (!t) return;
  for (uint32_t i = 0; i <= t->highest; ++i) {
    ctb* b = static_cast<ctb*>(get_ptr_for_index(t, int(i)));
    ev_reg* r = b ? reg_of(b) : nullptr;
    // Blocks that are not registrations, and unused indexes, are passed over.
    if (!r) continue;
    const char* what =
        r->code == qorp::kCmdRegClassEvent    ? "Register Class Event"
        : r->code == qorp::kCmdRegEventHandle ? "Register Event using Resource Handle"
        : r->code == qorp::kCmdRegEventSelect ? "Register Event using Attribute Selection"
                                              : "unknown event registration command";
    rsrc_class_ctrl* cls = cdbi_class(b->class_id);
    trc_printf(
        "reg: %s class %s block %u registration %u session %p options%s%s%s attribute %u "
        "resources %u predicates %u\n",
        what, cls ? cls->name : "?", b->trk_index, r->reg_id, static_cast<void*>(b->session),
        (r->options & REG_OPT_IMMED) ? " VK_REG_OPTS_IMMED_EVAL" : "",
        (r->options & REG_OPT_REARM) ? " VK_REG_OPTS_REARM_EVENT" : "",
        (r->options & REG_OPT_KEEP) ? " VK_REG_OPTS_KEEP_REG" : "", r->attr_id, r->erl_count,
        r->pused);
    trc_id(354);
    // The event's resources (with the persistent attributes cached for its expressions), then
    // every instance it watches.
    for (ev_ersrc* e = r->erl_first; e; e = e->next) {
      trc_data(355, e->rh, 20);
      evx_dump_cached(e->rh, 357);
    }
    for (uint32_t p = 0; p < r->pused; ++p)
      if (r->preds[p].var) evx_dump_var(r->preds[p].var, 356);
  }
}
