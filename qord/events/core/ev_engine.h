// What the event side needs of the command engine (variable and resource instances, resource
// handle records, handle lists, the commands it sends to managers and peers) and of the client
// side (responses, error-data records, access control).
//
// The daemon's implementation is qord/events/glue/ev_glue.cpp, written against the engine's
// and the client side's own headers; unit tests link a fake of their own instead. Everything
// here runs on the main thread.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_types.h"
#include "qord/events/core/ev_types.h"

struct cci_conn;
struct ctb;
struct cdb_dattr;
struct rsrc_class_ctrl;

// ---- variable instances (the engine's "IRAV", which embeds an ev_var) --------------------------
// Variable state flags the event side reads.
enum : uint16_t {
  EVX_VS_NOT_MONITORED = 0x1,  // no value yet
  EVX_VS_RM_AWAY = 0x2,
  EVX_VS_SHM_GONE = 0x4,
  EVX_VS_UNDEFINED = 0x8,
  EVX_VS_UNSUPPORTED = 0x800,
  EVX_VS_BY_NOTIFY = 0x2000,  // value comes by notification, none arrived yet
};

const cdb_dattr* evx_var_def(ev_var* v);
// The instance's current value and its previous one (null when there was none). Pointer types
// hold common utilities' objects owned by the instance.
const qk_value_t* evx_var_value(ev_var* v);
const qk_value_t* evx_var_prev(ev_var* v);
// A value sampled from shared memory (a number, copied): the current value becomes the
// previous one; the first one clears "no value yet", sets the attribute's bit in the resource
// instance's map of values present and wakes waiting queries.
void evx_var_store_sample(ev_var* v, const qk_value_t& value);
// Sets the current value to 0 (a Quantum after its evaluation).
void evx_var_clear_value(ev_var* v);
// The value's offset in the manager's segment; false when the value has no location there.
bool evx_var_shm_off(ev_var* v, uint32_t* off);
// Releases the part when it has no predicates and is not observed (the instance no longer
// counts as used by registrations).
void evx_var_maybe_free(ev_var* v);
// The event part of an engine's instance, or null when it has none.
ev_var* evx_var_part(void* owner);
uint16_t evx_var_state(ev_var* v);
// Whether a value of the instance has arrived (its bit in the resource instance's map).
bool evx_var_has_value(ev_var* v);
char evx_var_kind(ev_var* v);  // 'D' class dynamic attribute, 'd' resource
void* evx_var_rinst(ev_var* v);
// How a variable came to a registration, kept until its predicate is made.
enum : uint8_t { EVX_ASSIGN_NONE = 0, EVX_ASSIGN = 1, EVX_ASSIGN_NEW = 2, EVX_ASSIGN_REFRESH = 3 };
// The pending assignment kind of the instance (EVX_ASSIGN_*), reset to EVX_ASSIGN_NONE.
uint8_t evx_var_take_assign(ev_var* v);
// inst_request_monitor_var / inst_request_stop_monitor_var for a registration ('r'):
// 0 nothing to send, 1 covered by an outstanding request, 2 a start (stop) must be sent.
int evx_request_monitor(ev_var* v);
int evx_request_stop_monitor(ev_var* v);
// The value's location lies outside its segment: the instance gets "shared memory gone" (its
// registrations hear of damaged shared memory).
void evx_var_shm_bad(ev_var* v);

// ---- resource instances and handle records ------------------------------------------------------
struct ev_rinfo {
  const qk_resource_handle_t* handle;  // of the handle record
  void* rh;                            // the handle record
  uint16_t rh_flags;                   // 0x8000 handle not valid, 0x4000 undefined
  uint16_t ri_flags;                   // 0x4 redirected
  uint16_t node;                       // node number of the resource (0 unknown)
  rsrc_class_ctrl* cls;
};
enum : uint16_t {
  EVX_RH_BIND_REQ = 0x1,
  EVX_RH_BOUND = 0x2,
  EVX_RH_RECOVERY = 0x4,
  EVX_RH_UNDEFINED = 0x4000,
  EVX_RH_INVALID = 0x8000
};
enum : uint16_t { EVX_RI_QUERY_WAITS = 0x1, EVX_RI_CHAINED = 0x2, EVX_RI_REDIRECTED = 0x4 };

void evx_rinst_info(void* ri, ev_rinfo* out);
// A cached persistent attribute: true with its type and value (pointer data borrowed) when
// cached; false when missing. An id beyond the resource's cache table is an internal error.
bool evx_rinst_cached(void* ri, uint32_t id, qk_data_type_t* type, qk_value_t* value);
// The resource instance's variable instance of a dynamic attribute, or null.
ev_var* evx_rinst_var(void* ri, uint32_t attr_id);
// Marks the instance as collected for a request chain (resource-instance flag 0x2); false when
// it already was.
bool evx_rinst_chain_once(void* ri);

// The class's handle record for a handle, made when absent (reference count 1, flag 0x4 of the
// class's own record inherited).
void* evx_rh_get(uint16_t class_id, const qk_resource_handle_t* h);
void evx_rh_ref(void* rh, int delta);
uint16_t evx_rh_flags(void* rh);
void* evx_rh_rinst(void* rh);  // null when none
// The node number that the node id in a handle (header bit 0x4000) has in the registration's
// domain, or 0xFFFF.
uint16_t evx_node_of_handle(const ctb* b, const qk_resource_handle_t* h);
// This daemon's node number in the registration's domain (0xFFFF outside a domain).
uint16_t evx_local_node(const ctb* b);
// The node name an event of the session carries: the node the event happened on.
const char* evx_event_node_name(const cci_conn* s);

// The shared-memory segment id of a manager, -1 when it has none.
int evx_rm_segment(uint16_t rm_id);

// ---- command tracking blocks and commands ------------------------------------------------------
ctb* evx_ctb_by_index(int32_t index);
// Target flags of a resource added to a registration's handle list: assigned (an existing
// resource), assigned new (a new resource), refreshed. They become the variable's EVX_ASSIGN_*.
enum : uint16_t { EVX_TGT_ASSIGN = 0x40, EVX_TGT_ASSIGN_NEW = 0x80, EVX_TGT_REFRESH = 0x100 };
// Appends {rh, 0, flags, node, hop} to the block's local (peer = false) or peer handle list;
// the record gains a reference.
void evx_ctb_add_target(ctb* b, bool peer, void* rh, uint16_t flags, uint16_t node, uint16_t hop);
// The hop count of peer-domain handle-list entries.
uint16_t evx_hop_count();
// Puts the block on the routing queue (once: flag 0x800000, reference up).
void evx_ctb_route(ctb* b);
// The freeing check of a block.
void evx_ctb_free_check(ctb* b);
// One proxy-unregister command for the handle records (reason = punreg kind).
void evx_make_punreg_cmd(ctb* b, void* const* rhs, uint32_t count, int kind);
// One stop-monitoring request for the engine's instances (their stop already requested).
void evx_stop_monitor(void* const* vars, uint32_t count);
// Ends the persistent-attribute caching a registration asked for on these resource instances
// (kind 'P' class attributes, 'p' resource attributes).
void evx_stop_caching(void* const* rinsts, uint32_t count, char kind, uint32_t nids,
                      const uint32_t* ids);
// The remote unregistration of a whole registration and the removal of its match set.
void evx_make_runreg_cmd(ctb* b);
void evx_remove_match_set(ctb* b);
// Re-sends a registration to the new node of a moved resource (reason 2).
void evx_redirect_command(ctb* b, void* ri);
// Tells the peer that owns a registration that resources leave its resource list.
void evx_send_rh_to_unlink(ctb* b, void* const* rhs, uint32_t count);
// The handles become the targets of an event-state query block.
void evx_assign_handles(ctb* q, const qk_resource_handle_t* handles, uint32_t count);
// Moves a block's local handle list onto another block's (false: `from` had none).
bool evx_ctb_take_local_targets(ctb* from, ctb* to);
// The node id of a node number in a domain (0 peer, 1 management); false when unknown.
bool evx_node_id_of(int domain, uint16_t node, uint64_t* id);
// A new start-match-set request for a selection registration (its node list changed).
void evx_make_sami_cmd(ctb* b);
// Trace dumps: a variable instance, and the cached persistent attributes of a resource's
// instance (a handle record), under the given trace ids.
void evx_dump_var(ev_var* v, uint32_t id);
void evx_dump_cached(void* rh, uint32_t id);
// Redirection state: the handle record's redirection link and the instance's redirect node.
void evx_rh_clear_redirect(void* rh);
void evx_rinst_reset_redir(void* ri);
// Sends a registration again to the local node: for the class target when `count` is 0, else
// for the given handle records (a suspended node's resources).
void evx_resend_local(ctb* b, void* const* rhs, uint32_t count);
// Access control of a registration's resource: true when granted.
bool evx_acl_check(ctb* b, void* ri);

// ---- responses ----------------------------------------------------------------------------------
// Queues one finished event record (daemon byte order) into the registration session's pending
// response message; for a peer session the 24-byte trailer (origin index, sequence, extra, flag)
// follows the record (`trailer` null: none).
void evx_queue_event(ctb* b, const uint8_t* rec, uint32_t len, const uint8_t* trailer);
// Completes the response messages of every session that has one.
void evx_complete_responses();
// Error-data records (freed with free()).
uint8_t* evx_make_ced(const char* locale, int msg_no, const char* fmt, ...);
uint8_t* evx_make_ced_cu(const char* locale, const cu_error_t* e);
