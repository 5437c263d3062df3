// The engine's records: queue elements, handle records and the classes' engine state, handle
// lists, the release of a block's engine parts (a slot of the floor's port), and the module's
// slots in the spine.
#include <cstdlib>
#include <cstring>

#include "platform/cu/cu_rsrc.h"
#include "qord/base/mcp.h"
#include "qord/engine/eng_port.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/engine/qry.h"
#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

// Keeps the records that the command engine hangs on blocks and classes, and counts the references
// between them. A queue element holds a reference on its block. Resource handle records live in
// their class's search tree, and the tree, handle lists, outstanding bind tokens and the
// collection list each hold a reference on the records they name. A record goes back to its pool
// when the last of these is dropped. The later functions undo this when a block is freed or the
// engine unloaded, and hand the spine its entry points.
static const char qord_src_version[] = "1.0";

// ---- elements -----------------------------------------------------------------------------------

eng_elem* eng_new_elem(ctb* b) {
  static_assert(sizeof(eng_elem) <= 24, "queue element");
  auto* e = static_cast<eng_elem*>(alloc_element(POOL_GENERIC_Q));
  e->link.next = nullptr;
  e->spare = 0;
  e->block = b;
  b->refs++;
  return e;
}

ctb* eng_drop_elem(eng_elem* e) {
  // Read first, because the element's memory returns to the pool before the count is lowered. The
  // returned block may now have no references left, and the caller decides what follows.
  ctb* b = e->block;
  free_element(POOL_GENERIC_Q, e);
  b->refs--;
  QORD_ASSERT(b->refs >= 0, uint32_t(b->refs), b->trk_index, "block reference count");
  return b;
}

void eng_append(eng_list& l, eng_elem* e) {
  e->link.next = nullptr;
  if (l.tail)
    l.tail->link.next = &e->link;
  else
    l.head = e;
  l.tail = e;
}

// Only the list's head and tail are reset. The elements stay chained through their links, so the
// caller can walk them while new ones are appended to the emptied list. An empty list gives null.
eng_elem* eng_take_all(eng_list& l) {
  eng_elem* h = l.head;
  l.head = l.tail = nullptr;
  return h;
}

// ---- handle records and classes -----------------------------------------------------------------

static_assert(sizeof(rh_rec) <= 80, "handle record in its pool element");

cls_ext* cls_ext_of(rsrc_class_ctrl* c) {
  return c ? static_cast<cls_ext*>(c->handle_ext) : nullptr;
}
cls_ext* cls_ext_of(uint16_t class_id) {
  return class_id == CDB_NO_CLASS ? nullptr : cls_ext_of(cdbi_class(class_id));
}

static void eng_class_init(rsrc_class_ctrl* c) {
  auto* ce = new cls_ext{};
  ce->cls = c;
  cu_gen_resource_handle_ext_1(&c->class_handle, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                               0xFFFF, c->class_id, 0);
  ce->rec.handle = c->class_handle;
  ce->rec.class_id = c->class_id;
  // This reference stands for the class itself, as the record is embedded in the class state and
  // does not come from the pool.
  ce->rec.refs = 1;
  rst_init(&ce->tree, RST_HANDLE);
  // The class control block points into the engine state here and through handle_ext, so both
  // pointers must be cleared when that state is deleted.
  c->rsrc_tree = &ce->tree;
  c->handle_ext = ce;
}

rh_rec* rh_find(cls_ext* ce, const qk_resource_handle_t& h) {
  // The class's own record is never inserted in the tree, so it has to be compared separately.
  if (cu_rsrcs_are_same_1(&h, &ce->rec.handle)) return &ce->rec;
  qk_resource_handle_t key = h;
  // The search pointer works both ways: it goes in pointing at the bare key and comes back
  // pointing at the stored record. A bare handle can serve as the key because the handle is the
  // first member of the record.
  void* obj = &key;
  if (rst_find(&ce->tree, &obj)) return static_cast<rh_rec*>(obj);
  return nullptr;
}

rh_rec* rh_find_or_add(cls_ext* ce, const qk_resource_handle_t& h) {
  if (rh_rec* r = rh_find(ce, h)) return r;
  auto* r = static_cast<rh_rec*>(alloc_element(POOL_RH_CB));
  std::memset(r, 0, sizeof *r);
  r->handle = h;
  r->class_id = ce->cls->class_id;
  r->refs = 1;
  // A record made while the manager is away waits for its return like the others.
  if (ce->rec.flags & RH_RECOVER) r->flags |= RH_RECOVER;
  void* obj = r;
  QORD_ASSERT(rst_insert(&ce->tree, &obj) == 1, 0, 0, "handle record inserted twice");
  return r;
}

void rh_ref(rh_rec* r) { r->refs++; }

void rh_unref(rh_rec* r) {
  QORD_ASSERT(r->refs > 0, r->class_id, r->flags, "handle record reference count");
  if (--r->refs > 0) return;
  cls_ext* ce = cls_ext_of(r->class_id);
  // The class's own record lies inside its cls_ext, so giving it to the pool would corrupt both. A
  // pool record still in the tree does not get this far while the tree's reference is counted.
  if (ce && r == &ce->rec) return;
  free_element(POOL_RH_CB, r);
}

uint32_t eng_bind_token(cls_ext* ce, rh_rec* r) {
  uint32_t t = ce->next_token++;
  // Zero is skipped on wrap-around, so it is never a valid token: after 0xFFFFFFFF the next one
  // handed out is 1.
  if (ce->next_token == 0) ce->next_token = 1;
  rh_ref(r);
  ce->tokens[t] = r;
  return t;
}

rh_rec* eng_take_token(cls_ext* ce, uint32_t token) {
  auto it = ce->tokens.find(token);
  if (it == ce->tokens.end()) return nullptr;
  rh_rec* r = it->second;
  ce->tokens.erase(it);
  return r;
}

void eng_drop_tokens(cls_ext* ce) {
  for (auto& t : ce->tokens) rh_unref(t.second);
  ce->tokens.clear();
}

namespace {

bool ng_collection_due = false;

void collect_ng_now(uintptr_t, uintptr_t) {
  // Cleared before collecting, so that a record queued during the collection can schedule another
  // one.
  ng_collection_due = false;
  cmdu_garbage_collect_rh(CDB_NO_CLASS);
}

}  // namespace

// A record that went bad is collected a second later (those still in use then wait for the
// next collection). Left to the periodic collection alone, a client defining and removing
// resources held every record of the last two minutes, and their pool kept that peak.
void enqueue_ng_rh(cls_ext* ce, rh_rec* r) {
  // The on_ng mark keeps a record from being listed, and referenced, twice. The class's own record
  // is not collectable.
  if (r->on_ng || r == &ce->rec) return;
  r->on_ng = 1;
  rh_ref(r);
  ce->ng.push_back(r);
  // One pending action serves the lists of all classes: the first bad record starts it and later
  // ones join it.
  if (!ng_collection_due) {
    ng_collection_due = true;
    sched_action(collect_ng_now, 0, 1);
  }
}

rsrc_mgr_ctrl* class_rm(const rsrc_class_ctrl* c) { return c ? c->rm : nullptr; }

const char* rm_name_of(const rsrc_mgr_ctrl* rm) {
  return rm && rm->rm_name && *rm->rm_name ? rm->rm_name : "unknown";
}

// ---- handle lists -------------------------------------------------------------------------------

rhcl* alloc_rhcl(ctb* owner, uint32_t cap) {
  // Growth doubles the capacity, which would stay at 0 from 0. Starting at 1, a list grows to 2,
  // 4, 8 entries.
  if (cap == 0) cap = 1;
  auto* l = static_cast<rhcl*>(qord_malloc_clear(sizeof(rhcl) + sizeof(rhcl_ent) * cap));
  std::memcpy(l->tag, "LCHR", 4);
  l->owner = owner;
  l->cap = cap;
  daemon_cntrs[DC_RHCL_CREATED]++;
  return l;
}

rhcl* rhcl_add(rhcl* l, rh_rec* r, uint16_t node, uint16_t hops) {
  if (l->count == l->cap) {
    uint32_t cap = l->cap * 2;
    // The list may move, so callers must store the returned pointer in place of the old one. The
    // last argument is the size in use before the growth.
    l = static_cast<rhcl*>(qord_realloc_clear(l, sizeof(rhcl) + sizeof(rhcl_ent) * cap,
                                              sizeof(rhcl) + sizeof(rhcl_ent) * l->cap));
    l->cap = cap;
  }
  rhcl_ent& e = l->e[l->count++];
  e = rhcl_ent{};
  e.rec = r;
  e.node = node;
  e.hops = hops;
  rh_ref(r);
  return l;
}

void free_rhcl(rhcl* l) {
  if (!l) return;
  QORD_ASSERT(std::memcmp(l->tag, "LCHR", 4) == 0, 0, 0, "free_rhcl: bad list");
  for (uint32_t i = 0; i < l->count; ++i) rh_unref(l->e[i].rec);
  std::memset(l->tag, 0, 4);
  daemon_cntrs[DC_RHCL_FREED]++;
  std::free(l);
}

// ---- the floor's port and the spine's slots -----------------------------------------------------

void eng_free_block(ctb* b) {
  if (eng_up().free_event_reg) eng_up().free_event_reg(b);
  // A definition query's targets are class and node numbers without record references, so a plain
  // free is enough. The handle lists of other kinds must first release their records.
  if (b->kind == CTB_K_QDEF) {
    std::free(b->local_targets);
  } else {
    free_rhcl(local_list(b));
    free_rhcl(peer_list(b));
  }
  b->local_targets = b->peer_targets = nullptr;
  std::free(b->peer_msg);
  b->peer_msg = nullptr;
}

// The formatter's assignment of one handle to a slot of a block. In an ordered group of
// several commands each command acts on the resource it names, not on those of the others.
void eng_assign_one(ctb* b, int slot, const qk_resource_handle_t* h) {
  if (b->nslots > 1 && b->kind == CTB_K_RMCMD)
    cmdu_assign_slot_hndl(b, uint16_t(slot), h);
  else
    cmdu_assign_rsrc_hndls_n(b, h, 1);
}

namespace {

void eng_kept_written(void* owner) {
  auto* b = static_cast<ctb*>(owner);
  // The owner arrives untyped, so the tag is checked before it is treated as a block.
  if (b && std::memcmp(b->magic, "0BTC", 4) == 0) b->flags &= ~CTB_F_IN_RM_WQ;
}

void eng_route_list(qord_qlink* l) { rtg_route_cmds(l); }

void eng_collect_all() { cmdu_garbage_collect_rh(CDB_NO_CLASS); }

void eng_qry_continue(void* instance, void* query, uint32_t reason, uint32_t word) {
  query_wait_for_insts(static_cast<rsrc_inst*>(instance), query, reason, word);
}

}  // namespace

// Written or not, the buffer has left the write queue, so the same flag is cleared.
void cmd_buf_unqueued(void* owner) { eng_kept_written(owner); }

void engine_complete_responses() { mcp_complete_response_queue(); }

void qord_engine_init() {
  cdb_set_class_init_hook(eng_class_init);
  inst_init_sched_ops();
}

constinit const qord_hooks_t qord_engine_hooks = {
    .rh_collect_invalid = eng_collect_all,
    .route_list = eng_route_list,
    .qry_continue = eng_qry_continue,
    .xcb_kept_written = eng_kept_written,
};

void engine_unload() {
  // The highest class id is itself valid, hence the inclusive bound. Ids without a class or
  // without engine state are skipped below.
  for (uint32_t id = 0; rsrc_class_ctrl_ptrs && id <= CDB_max_class_id; ++id) {
    rsrc_class_ctrl* c = rsrc_class_ctrl_ptrs[id];
    cls_ext* ce = cls_ext_of(c);
    if (!ce) continue;
    // Must run while handle_ext is still set: rh_unref finds the class state through it to
    // recognise the embedded record.
    eng_drop_tokens(ce);
    rst_clean(&ce->tree);
    delete ce;
    c->handle_ext = nullptr;
    c->rsrc_tree = nullptr;
  }
}

void eng_wakeup_ri(void* instance, uint32_t reason) {
  sched_wakeup_ri(instance, reason);
  if (qord_flags & QF_QRY_AWAKE_Q) qord_flags |= QF_NO_SELECT_WAIT;
}

void eng_wakeup(uintptr_t key) {
  // The loop is told not to wait only if the key actually woke something.
  if (sched_wakeup(key, -1, 0) > 0) qord_flags |= QF_NO_SELECT_WAIT;
}
