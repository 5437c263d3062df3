// qord's command engine: the routing of command tracking blocks (qord/base/ctb.h), local
// processing with binding in the resource managers, internal commands and the hand-over to a
// manager's output queue, resource handle records with resource and variable instances, the
// answers the engine gives itself when a manager is gone, access is refused or a handle is not
// valid, the collection of unused handle records, and the definition and variable queries.
//
// Main thread only. Every path that drops a queue element or an expected answer ends in
// free_ctb_check (the freeing rule of the tracking block).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "qord/base/ctb.h"
#include "qord/cdb/cdb.h"
#include "qord/spine/qord_rst.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/qord_spine.h"

struct rsrc_inst;
struct var_inst;

// ---- queue elements -----------------------------------------------------------------------------
// Elements of the local and peer lists and of the waiting lists: {next, spare, block}, from the
// generic element pool. Making one raises the block's reference count; dropping one lowers it.
struct eng_elem {
  qord_qlink link;
  uintptr_t spare;
  ctb* block;
};
struct eng_list {
  eng_elem* head = nullptr;
  eng_elem* tail = nullptr;
  bool empty() const { return head == nullptr; }
};
eng_elem* eng_new_elem(ctb* b);
// Frees the element, lowers the reference count; returns the block (not checked for freeing).
ctb* eng_drop_elem(eng_elem* e);
void eng_append(eng_list& l, eng_elem* e);
eng_elem* eng_take_all(eng_list& l);  // detaches the list (head first)

// ---- resource handle records --------------------------------------------------------------------
enum : uint16_t {
  RH_BIND_REQ = 0x1,
  RH_BOUND = 0x2,
  RH_RECOVER = 0x4,
  RH_UNBIND_SENT = 0x8,
  RH_UNDEFINED = 0x4000,
  RH_INVALID = 0x8000,
  RH_UNUSABLE = 0xC000,
};
struct rh_rec {
  qk_resource_handle_t handle;  // first: the search tree compares it
  uint32_t class_word;
  uint32_t rsrc_index;
  uint16_t refs;
  uint16_t flags;
  uint16_t class_id;
  uint16_t on_ng;  // on its class's collection list
  rsrc_inst* inst;
  void* acl;
};

// The engine's state of one class (rsrc_class_ctrl::handle_ext).
struct cls_ext {
  rh_rec rec;  // the class's own handle record
  rsrc_class_ctrl* cls;
  rsearch_tree tree;           // handle records of the class
  std::vector<rh_rec*> table;  // bound records by the manager's resource index
  std::vector<rh_rec*> ng;     // collection list
  uint16_t recovery;           // CLS_RECOVERING, CLS_RECOVERY_SENT
  uint32_t recovery_count;     // internal commands made while recovering, not yet handed over
  uint32_t pac_outstanding;    // notification-on requests outstanding at the manager
  eng_list cp_wait;            // blocks waiting for the class bind
  eng_list rp_wait;            // blocks waiting for resource binds
  std::map<uint32_t, rh_rec*> tokens;  // records of outstanding resource binds, by token
  uint32_t next_token = 1;
};
enum : uint16_t { CLS_RECOVERING = 0x2, CLS_RECOVERY_SENT = 0x4 };

cls_ext* cls_ext_of(rsrc_class_ctrl* c);
cls_ext* cls_ext_of(uint16_t class_id);
// The class's record of a handle, made (reference 1, the tree's) when absent. The class's own
// handle gives the class record.
rh_rec* rh_find_or_add(cls_ext* ce, const qk_resource_handle_t& h);
rh_rec* rh_find(cls_ext* ce, const qk_resource_handle_t& h);
void rh_ref(rh_rec* r);
// Lowers the count; a record with no reference left is freed (never the class's own).
void rh_unref(rh_rec* r);
// The token a resource bind names a record by (the record keeps a reference until the answer).
uint32_t eng_bind_token(cls_ext* ce, rh_rec* r);
// The record of a token, removed from the table (the caller owns the reference), or null.
rh_rec* eng_take_token(cls_ext* ce, uint32_t token);
// Forgets every outstanding bind (the manager went away).
void eng_drop_tokens(cls_ext* ce);
// Puts a record on its class's collection list (a reference).
void enqueue_ng_rh(cls_ext* ce, rh_rec* r);

// ---- handle lists -------------------------------------------------------------------------------
enum : uint16_t {
  RHE_DONE = 0x1,
  RHE_PARTIAL = 0x2,
  RHE_ERROR = 0x4,
  RHE_REPORTED = 0x8,
  RHE_ACCESS_OK = 0x10,
  RHE_ACCESS_DENIED = 0x20,
  // The resource moved to another node at `slot`: its later answers here are not this
  // block's any more.
  RHE_MOVED = 0x200,
  // Named by one command of an ordered group: only the command at `from_slot` acts on it.
  RHE_ONE_SLOT = 0x400,
};
struct rhcl_ent {
  rh_rec* rec;
  uint16_t slot;  // first command slot that still needs an answer for this resource
  uint16_t flags;
  uint16_t node;  // 0xffff: not known (this node)
  uint16_t hops;
  uint16_t sent_pos;  // position in the target list of the last hand-over
  // The first slot this node answers for the resource: a peer that forwarded a group from a
  // later slot has answered the earlier ones itself.
  uint16_t from_slot;
};
struct rhcl {
  char tag[4];  // "LCHR"
  ctb* owner;
  uint32_t reg_cursor;
  uint32_t proc_cursor;
  uint32_t count;
  uint32_t cap;
  rhcl_ent e[];
};
// One past the last slot an entry answers for: the block's every slot from the entry's own on,
// or only its own for an entry one command of an ordered group named.
inline uint16_t rhe_end(const ctb* b, const rhcl_ent& e) {
  return (e.flags & RHE_ONE_SLOT) ? uint16_t(e.from_slot + 1) : b->nslots;
}
rhcl* alloc_rhcl(ctb* owner, uint32_t cap);
// Appends an entry (the list may move); the record gets a reference.
rhcl* rhcl_add(rhcl* l, rh_rec* r, uint16_t node, uint16_t hops);
void free_rhcl(rhcl* l);

// Definition-query target list (kind 3).
struct qdl_ent {
  uint16_t class_id;
  uint16_t node;
  uint16_t flags;  // QDL_* (0: definitions only)
};
enum : uint16_t {
  QDL_DESCRIPTIONS = 1,  // descriptions wanted (looked up in the manager's catalog)
  QDL_NO_MANAGER = 2,    // wanted, but the class has no manager on this node
};
struct qdl {
  char tag[4];  // "0LDQ"
  uint32_t count;
  uint32_t next;
  qdl_ent e[];
};

inline rhcl* local_list(ctb* b) { return static_cast<rhcl*>(b->local_targets); }
inline rhcl* peer_list(ctb* b) { return static_cast<rhcl*>(b->peer_targets); }

// ---- routing ------------------------------------------------------------------------------------
void rtg_route_cmds(qord_qlink* list);
// 2-bit results: 1 local, 2 peers.
int route_qdef(ctb* b);
int route_subdivided(ctb* b);
int route_globalized(ctb* b);

// ---- local processing ---------------------------------------------------------------------------
void cmd_process_cmds(eng_elem* list);
void cmd_send_to_RCCP(eng_elem* e);
void cmd_send_pending_to_RCCP(rsrc_class_ctrl* c);
void cmd_send_to_RCP(eng_elem* e);
void cmd_send_pending_to_RCP(rsrc_class_ctrl* c);
void cmd_send_stalled_to_RCP(rsrc_mgr_ctrl* rm);
void cmd_bind_to_RCP(ctb* b, uint32_t n);
void cmd_fetch_handles(eng_elem* e);
void cmd_enumerate_rsp(ctb* enum_block, const qk_resource_handle_t* handles, uint32_t count,
                       int error, const char* node_name, const char* error_text);
void cmd_fetch_handles_complete(uint32_t trk_index, uint32_t seq);
// Frees a block once nothing more is due from it (free_ctb_check); when it was the enumeration
// of a selection and is gone, its origin's selection is complete. Whoever takes a block's last
// expected answer (the local manager's, a peer's, or a lost node's error) ends it through this,
// so that the origin does not wait for ever on an answer that came by another way. 1 when freed.
int cmd_end_answered(ctb* b);
void cmd_query_d_local(eng_elem* e);
void cmd_qdef(eng_elem* e);
void cmd_valrh(eng_elem* e);

// ---- internal commands and hand-over ------------------------------------------------------------
// A kind-4 block of the class; the body (`len` bytes, zeroed) in *body.
ctb* cmdu_make_common_cmd(uint16_t class_id, ctb* parent, const uint8_t* identity, uint32_t len,
                          uint8_t** body);
ctb* cmdu_make_common_mcmd(uint16_t class_id);
void cmdu_assign_rsrc_hndls_n(ctb* b, const qk_resource_handle_t* h, uint32_t count);
// The resource one command (`slot`) of an ordered group names: an entry of its own that only
// that command acts on, one more answer expected for that slot alone.
void cmdu_assign_slot_hndl(ctb* b, uint16_t slot, const qk_resource_handle_t* h);
// A resource of a peer's command: answered here from `slot` on (the earlier slots were
// answered at the peer), with the peer's refresh bits (ENG_RS_MASK of `pflags`); with
// kPeerRhOneSlot in `pflags` for the command at `slot` alone.
constexpr uint16_t kPeerRhOneSlot = 0x8;
void cmdu_assign_rhs_from_peer(ctb* b, const qk_resource_handle_t* h, uint16_t slot,
                               uint16_t pflags);
// The unregistration, for the other nodes of its domain, of a whole registration a local client
// made in a domain scope: a kind-8 block routed to the nodes the registration went to (its one
// node, a copy of its node list, or the nodes of its class). Null when the registration never
// left this node (local scope) or is itself a peer's.
ctb* cmdu_make_runreg_cmd(ctb* reg);
void cmdu_complete_direct_cmd(ctb* b, rsrc_class_ctrl* c);
// Forwards a globalized command to the node now serving its target: a resource (`rec`, the
// answers from slot `slot` on) or, without `rec`, the class. Each forward costs a hop: with
// `hops` at 1 or 0 the target becomes this node, so a forwarding loop ends here. The target is
// appended to the block's local or peer list (the caller keeps the expected answers right) and
// the block queued for routing. Returns the node the command goes to.
// A resource entry that one command of an ordered group named stays so (`one_slot`).
uint16_t cmdu_redirect_command(ctb* b, uint16_t node, rh_rec* rec, uint16_t slot, uint16_t hops,
                               bool one_slot = false);
// A peer's event says that another node (`node`, a number of the registration's domain) serves
// the resource (or class) of a local client's registration now: the registration follows it
// with two hops and this node's instance records where it went.
void cmdu_redirect_event(ctb* b, uint16_t node, const qk_resource_handle_t* handle);
void cmdu_start_monitor(uint32_t count, uint16_t class_id, var_inst* chain, uint32_t chain_len);
void cmdu_stop_monitor(uint32_t count, uint16_t class_id, var_inst* chain, uint32_t chain_len);
void cmdu_enable_disable_pattr_notify(bool enable, uint32_t capacity, ctb* mcmd, rsrc_inst* inst,
                                      const uint32_t* ids, uint32_t count);
// A command body of a block's command buffer: the manager command code inside it.
uint16_t cmdu_rm_code(const ctb* b, int slot = 0);

// ---- failure answers ----------------------------------------------------------------------------
void cmdu_rm_gone_rsp(ctb* b, rsrc_mgr_ctrl* rm, int terminated);
void cmdu_rm_gone_irsp(ctb* b, rsrc_mgr_ctrl* rm, int terminated);
void cmdu_no_access_rsp(ctb* b);
void cmdu_no_access_irsp(ctb* b);
void cmdu_return_rh_errors(ctb* b);
void cmdu_proc_rh_errors(ctb* b);
void cmdu_garbage_collect_rh(uint16_t class_id);
void cmdu_undefine_not(const qk_resource_handle_t* h, uint32_t count);
// Disconnect step: every block sent to the manager gets the "terminated" answers.
void cmdu_fail_sent_to_rm(rsrc_mgr_ctrl* rm);
// One answer through the slot's class-error handler; the record (completion word settable).
uint8_t* cmdu_class_error(ctb* b, int slot, const qk_resource_handle_t* h, uint32_t error,
                          const uint8_t* ced, int last);
// Common completion of one target's answer (qoru_compl_rccp_rcp_rsp).
void qoru_compl_rccp_rcp_rsp(int target_kind, ctb* b, int slot, rhcl_ent* ent);

// The engine's slots in the floor's port: the release of its parts of a block being freed
// (registration record first, then targets and peer message), and the assignment of one
// handle to a slot (in an ordered group of several commands each command acts on the resource
// it names).
void eng_free_block(ctb* b);
void eng_assign_one(ctb* b, int slot, const qk_resource_handle_t* h);

// Releases the engine's state of every class (tests; the daemon keeps it for its life).
void engine_unload();

// Wakes what waits on an instance, or on a key, and has the loop run its awake queues on the
// next pass without waiting (a wake-up from routing or a timer comes after the pass has looked
// at them).
void eng_wakeup_ri(void* instance, uint32_t reason);
void eng_wakeup(uintptr_t key);

// ---- the rest of the daemon ---------------------------------------------------------------------
// A command buffer owned by a block left a write queue without being written.
void cmd_buf_unqueued(void* owner);
// Completes the client responses produced so far.
void engine_complete_responses();
// The manager of a class, or null.
rsrc_mgr_ctrl* class_rm(const rsrc_class_ctrl* c);
// The name of a manager for messages ("unknown" for none).
const char* rm_name_of(const rsrc_mgr_ctrl* rm);
// Whether a block has a live client session.
inline bool has_client(const ctb* b) { return b->session != nullptr; }

// ---- the spine's slots --------------------------------------------------------------------------
// What the command engine provides of qord_hook (qord/spine/qord_hooks.h): the router, the
// invalid handle records' collection, the continuation of waiting queries and kept command
// buffers written.
extern const struct qord_hooks_t qord_engine_hooks;
// Connects the engine to the class reader and the spine's scheduler (the module's init).
void qord_engine_init();
