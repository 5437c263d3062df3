// qord's event side, as the command engine, the client side and the peer side call it:
// registrations (the record on a registration's command tracking block, the per-session index,
// predicates, the event resource list), evaluation of event and rearm expressions and the
// events sent to sessions, and the observation of values that managers keep in shared memory.
//
// Main thread only. The event part of a variable instance is qord/events/core/ev_types.h
// (ev_var, embedded by the instance as member `ev`).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cu/cu_types.h"
#include "qord/events/core/ev_types.h"

struct ctb;
struct cci_conn;
struct rsrc_inst;

// ---- registrations -----------------------------------------------------------------------------
// What one client may hold at once (settable by tests before sessions exist): registrations of
// one session (4096), and of all sessions of one local uid or of one remote address together
// (8192). Each costs the daemon and the manager watching for it memory and every later
// registration and event some time, and the client socket is open to every local user. Root's
// local sessions, like their connections, are not held to them (root could stop the daemon
// anyway, and the event-response manager's registrations must never be refused), nor are peer
// daemons' sessions, which carry the registrations of other nodes' clients, each held to these
// limits on its own node. 0: no limit.
extern uint32_t ev_reg_per_session;
extern uint32_t ev_reg_per_owner;
// Registrations held now by a session, and by the user of a session (for the tests and the
// long status).
uint32_t reg_held_by_session(const cci_conn* s);
uint32_t reg_held_by_owner_of(const cci_conn* s);
uint32_t reg_held_total();
// Records the registration of block `b` (kind 1; its formatted request in slot 0 of its command
// buffer, qord/base/mcp_req.h): enters it in the session's index and hangs its registration
// record on the block (b->event_reg). Returns 0, or an error number with a new error-data record
// in *ced (free()): the id is in use or beyond the session's bound (qorp::kErrRegIdInUse,
// kErrRegIdBound), the session or its user holds as many registrations as it may
// (kErrRegSessionLimit, kErrRegOwnerLimit), an expression does not compile (kErrExprBase | the
// compiler's result), or a peer's request is malformed (kErrRegMalformed). Nothing is recorded
// then.
uint32_t reg_register(ctb* b, uint8_t** ced);
// For a peer's registration: 0 when the peer session already has a registration with this id
// (the new block's resources were handed to it and it was queued for routing), 1 when not.
int reg_check_for_prior_reg(ctb* b);
// Ties variable instances to the registration: one predicate each (an instance that already has
// one of this registration is skipped). The engine's instances whose monitoring must be started
// are stored in start_out (room for `count`) and counted in the result; those with data are
// evaluated for this registration at once.
uint32_t reg_assgn_insts(ctb* b, ev_var* const* vars, uint32_t count, void** start_out);
// For an event-state query `q` of registration `reg`: the handles of reg's resource list, in
// list order, become q's targets.
void reg_qevent_assign_rhs(ctb* q, ctb* reg);
// Removes a registration of a session: its index slot is cleared and its predicates unlinked.
// The engine's instances that must stop being monitored go to *stop (their stop requested);
// with return attributes, resource
// instances whose attribute caching must end go to *caching. Returns the registration's block,
// or null when the id is not registered.
ctb* reg_unreg_event(cci_conn* s, uint32_t reg_id, std::vector<void*>* stop,
                     std::vector<void*>* caching);
// Ends every registration of a session (the connection is closing): monitoring and caching
// stopped, remote unregistrations and match-set removals made, blocks detached and freed when
// nothing else holds them, the index freed.
void reg_unreg_event_all(cci_conn* s);
// The registration block of an id, or null. Mode 1 also clears the slot; mode -1 does not trace
// a miss.
ctb* reg_get_reg_ctb(cci_conn* s, uint32_t reg_id, int mode);

// Event resource list. Kinds as the match-set and enumeration answers report them: 0 plain,
// 2 and 4 assign, 3 new resource, 1 neither; kind 4 with REG_REFRESH_BEGIN starts a refresh, with
// REG_REFRESH_END ends it (entries not reported again are removed). node_id: the node that
// reported the handles.
enum : int { REG_REFRESH_BEGIN = 0x1, REG_REFRESH_END = 0x2 };
void reg_add_refresh_event_rsrc_list(ctb* b, const qk_resource_handle_t* handles, uint32_t count,
                                     int kind, int flags, uint64_t node_id);
// Removes handles (count > 0) and makes one proxy-unregister command with the punreg kind.
void reg_remove_from_event_rsrc_list(ctb* b, const qk_resource_handle_t* handles, uint32_t count,
                                     int kind);
// Deletes entries: mode 4 older than the current refresh (of the node), 5 of the node (handles
// without node ids always), 6 of a failed node (peer or management domain only).
void reg_delete_from_erl(ctb* b, int mode, int kind, uint64_t node_id);
// A node left a domain (scope 0 peer, 1 management): every resource registration of the scope
// drops the node's resources.
void reg_remove_node_rh_from_event_rsrc_list(int scope, uint16_t node, uint64_t node_id);
// A proxy-unregister for registration `reg_id` of session `s`: the resources' predicates get a
// final evaluation by kind (2 node left, 1 and 3 no match, 4 none, else plain) and are unlinked.
// Outputs as for reg_unreg_event. Returns the registration block or null.
ctb* reg_punreg_event(cci_conn* s, uint32_t reg_id, void* const* rhs, uint32_t count, int kind,
                      std::vector<void*>* stop, std::vector<void*>* caching);
// The same for a registration block found otherwise (a proxy-unregister block names it).
void reg_punreg_event_block(ctb* b, void* const* rhs, uint32_t count, int kind,
                            std::vector<void*>* stop, std::vector<void*>* caching);
// Unassign events without values for resources not monitored here.
void reg_proxy_punreg(ctb* b, const qk_resource_handle_t* handles, uint32_t count, int kind,
                      const char* node_name);
// The instances of one resource instance moved to another node.
void reg_redirect(ev_var* const* vars, uint32_t count);
// A manager said that another node serves a resource now (its instance is marked so): the
// registrations watching its variables stop watching here and go to that node.
void ev_resource_moved(rsrc_inst* ri, uint16_t node);
// Re-sends a registration's resources of a node that joined.
void reg_scan_event_rsrc_list_for_send(int domain, ctb* b, uint16_t node);
// A node of a peer or management-domain registration failed (0x40011, 0x40017) or is
// suspended (0x40015); any other error is an internal error.
void reg_node_error(ctb* b, uint16_t node, uint32_t error, int redirect);
// A node of a recorded registration is gone: reported as reg_node_error does, then dropped from
// the nodes the registration was sent to (a node that comes back is sent it again).
void reg_node_gone(ctb* b, uint16_t node, uint32_t error, int redirect);
// A class registration and the nodes of its class: true when it reached `node` already (so it is
// not sent there again); the refresh flag of a message to `node` (1 when the node left after it
// had the registration); `node` took the registration's message.
bool reg_class_sent_to(ctb* b, uint16_t node);
uint16_t reg_class_refresh_for(ctb* b, uint16_t node);
void reg_class_reached(ctb* b, uint16_t node);
// Records the node the resources of a registration were sent to, and gives it for one (0 for
// this node, or a resource not in the registration).
void reg_update_erl_node_numbers(ctb* b, const qk_resource_handle_t* handles, uint32_t count,
                                 uint16_t node);
uint16_t reg_erl_node_of(ctb* b, const qk_resource_handle_t* handle);
// For a peer's copy of a globalized registration: the node its resource moved to while the copy
// watched it here, or 0 (not moved, watched here again, or not in the registration).
uint16_t reg_moved_to(ctb* b, const qk_resource_handle_t* handle);
// Refresh state of a resource of the registration: op 0 marks a refresh (or suspension)
// reported, 1 clears it, 2 reads. Previous low three state bits, or -1 when not in the list.
int reg_set_refresh_state(ctb* b, const qk_resource_handle_t* handle, int op);
// Releases the registration record of a block being freed.
void free_event_reg(ctb* b);
// The registration record of a block, or null.
ev_reg* reg_of(const ctb* b);

// ---- evaluation and events ----------------------------------------------------------------------
struct ev_chain {
  ev_var* first;
  ev_var* last;
};
// Appends an instance to a chain unless it is on one.
void ev_chain_add(ev_chain* c, ev_var* v);
// Evaluates the predicates of a chain of instances (all registrations, or only the one whose
// block has tracking index `reg_index`; query non-zero: an event-state query). Returns the
// number of events queued; completes the response queues when there were any, unless
// ev_defer_completion is set (a caller that completes them itself once a whole batch is done,
// as the manager stream reader does after each stream).
int evgen_eval(ev_var* chain, int32_t reg_index, int query);
extern bool ev_defer_completion;
// An event without values for a registration (errors and assignment changes that concern a
// resource or the class as a whole). ced (or, when null, message msg_no) gives the error data.
// Returns 1 queued, 0 suppressed.
int evgen_err_event_notify(ctb* b, const qk_resource_handle_t* handle, uint32_t error, int msg_no,
                           const uint8_t* ced, const char* ffdc, uint32_t flags,
                           const char* node_name, uint16_t node);
// Takes the current time for the events that follow.
void evgen_set_time();

// ---- observation of shared-memory values --------------------------------------------------------
void rvo_init_obsv_groups();
void rvo_add_shm_var(ev_var* v);
void rvo_del_shm_var(ev_var* v);
void rvo_immediate();

// ---- trace dumps --------------------------------------------------------------------------------
void dump_reg_events();
void dump_obsv_lists();

// ---- the spine's slots --------------------------------------------------------------------------
// What the event side provides of qord_hook (qord/spine/qord_hooks.h): observation groups,
// immediate observation and the trace dumps of registrations and observation lists.
extern const struct qord_hooks_t qord_events_hooks;
