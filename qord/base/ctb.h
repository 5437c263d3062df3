// The command tracking block ("0BTC"): one per client command (or ordered group) from
// formatting to its last answer, and one per command the daemon makes for itself. Client-side
// code (group processing, formatting, error responses, access control) fills and reads it; the
// command engine (routing, local processing, hand-over to managers) owns it from the routing
// queue on.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "platform/cu/cu_types.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_xcb.h"

struct cci_conn;

// Kinds (set by the formatter or the maker of an internal block).
enum : uint8_t {
  CTB_K_REGISTER = 1,
  CTB_K_DQUERY = 2,
  CTB_K_QDEF = 3,
  CTB_K_RMCMD = 4,
  CTB_K_RM_MULTI = 5,
  CTB_K_MSET_START = 6,
  CTB_K_MSET_STOP = 7,
  CTB_K_UNREG = 8,
  CTB_K_VALIDATE = 9,
  CTB_K_PARTIAL_UNREG = 10,
  CTB_K_QEVENT = 11,
};

// Flag word bits.
enum : uint32_t {
  CTB_F_CLIENT = 0x1,        // made from a client command
  CTB_F_INTERNAL = 0x2,      // made by the daemon; answers go to the daemon
  CTB_F_VALIDATE_FOR = 0x4,  // internal: validates handles for another block
  CTB_F_CLASS = 0x8,         // targets the class itself
  CTB_F_ONE_NODE = 0x10,     // `node` holds one node number (CTB_F_INLINE_NODE of the spine)
  CTB_F_LOCAL = 0x20,        // process locally without a routing decision
  CTB_F_MSET_SENT = 0x40,
  CTB_F_FIRST_PHASE = 0x80,  // resolve the selection (or look up the registration) first
  CTB_F_ENUMERATING = 0x100,
  CTB_F_WAIT_CLASS = 0x200,
  CTB_F_WAIT_RM = 0x400,
  CTB_F_NODE_NOT_OWNED = 0x800,
  CTB_F_REG_RECORDED = 0x1000,
  CTB_F_SUBDIVIDED = 0x2000,  // routing type
  CTB_F_GLOBALIZED = 0x4000,  // routing type
  CTB_F_REG_REFRESH = 0x8000,
  CTB_F_ENUM_FOR = 0x10000,
  CTB_F_WAIT_CACHE = 0x20000,
  CTB_F_SELECTED = 0x40000,
  CTB_F_IN_RM_WQ = 0x80000,
  CTB_F_SENT = 0x100000,
  CTB_F_CANCELLED = 0x200000,
  CTB_F_MSET_REFRESH = 0x400000,
  CTB_F_ON_RTGQ = 0x800000,  // on the routing queue
  CTB_F_RECOVERY = 0x1000000,
  CTB_F_REG_LOCAL_DONE = 0x2000000,
  CTB_F_ENUM_FOUND = 0x4000000,
  CTB_F_MULTI = 0x8000000,
  CTB_F_NODE_NAMES = 0x10000000,  // the node-name attribute is involved
  CTB_F_SCOPE_LOCAL = 0x20000000,
  CTB_F_SCOPE_SR = 0x40000000,
  CTB_F_SCOPE_DM = 0x80000000,
  CTB_F_SCOPE_MASK = 0xE0000000,
};
static_assert(CTB_F_ONE_NODE == CTB_F_INLINE_NODE);

// Slot flag bits.
enum : uint16_t {
  CTB_S_PARTIAL = 0x1,
  CTB_S_FINAL = 0x2,
  CTB_S_ANSWERED = 0x4,
  // A persistent query that names NodeNameList: the manager is asked for NodeIDs and its answer
  // shows the node names; with CTB_S_NODE_IDS the client named NodeIDs as well.
  CTB_S_NODE_NAMES = 0x8,
  CTB_S_NODE_IDS = 0x10,
};

// The class id of a block that names no class (or all classes): the class database's
// CDB_NO_CLASS, which the floor beneath the class database cannot include (checked where both
// are seen, qord/client/base_port.cpp).
constexpr uint16_t CTB_NO_CLASS = 0x1FFF;

struct ctb_slot {
  uint16_t flags;
  uint16_t row;      // the command table row (low 16 bits of the code word)
  uint32_t cmd_id;   // the client's command id
  uint32_t pending;  // answers still expected for this command
  uint32_t perm;     // permission bits access control asks for (row, or the action's)
};

struct ctb {
  ctb* lnext;  // on one of the session's two lists
  ctb* lprev;
  char magic[4];          // "0BTC" while alive
  cci_conn* session;      // null for internal blocks and for blocks whose client has gone
  uint32_t trk_index;     // slot in idxctrl_cmd_trkng_blk
  uint32_t seq;           // from the daemon-wide unique_sequence_number
  uint32_t origin_index;  // the parent block of an internal block (all-ones: none)
  uint32_t origin_seq;
  uint8_t* locale;  // copy of the session's locale information (rounded up to 4 bytes)
  uint32_t locale_len;
  char* locale_name;  // its message locale (the parsed form), never null
  uint8_t* identity;  // copy of the client identity record (first word its length), or null
  uint16_t node;      // with CTB_F_ONE_NODE
  node_range_list* node_list;  // otherwise: owned by the block, or null
  uint16_t mset_node;
  uint16_t hop_count;
  void* local_targets;
  void* peer_targets;
  uint32_t pending;  // answers still expected for the block as a whole
  uint8_t* peer_msg;
  uint32_t peer_msg_len;
  void* smb_head;
  void* smb_tail;
  void* event_reg;
  qord_xcb* cmd_buf;  // formatted commands (see below)
  uint32_t flags;
  uint16_t class_id;  // CTB_NO_CLASS: no class / all classes
  uint8_t kind;
  uint8_t version;  // the session's protocol version (internal blocks: the highest)
  int16_t refs;     // queue elements pointing to the block
  uint16_t nslots;
  void* engine_ext;  // the command engine's own state, freed through the floor's port (free_block)
  ctb_slot slots[];
};

// The command buffer of a block (cmd_buf, transfer-block kind XCB_CMDLIST for kind 4, XCB_MCMDLST
// for the local requests):
//  kind 4: slot 0 the command-group header (mcp_make_cmd_grp_pkt_hdr: a resource-manager command
//          message header with the block's locale information), slots 1..n one manager command
//          per command slot, slots_used = 1 + n, total_len = their sum. A selection string for the
//          enumeration phase (flag 0x80) is kept outside the sendable slots, in
//          slots[slot_cap - 1] (ctb_selection_buf).
//  kinds 1, 2, 3, 8, 9, 11: slot 0 the local request (qord/base/mcp_req.h); a selection
//          registration adds slot 1 (the selection-string buffer for managers) and slot 2 (the
//          selection as the client gave it); a selection dynamic query adds slot 1.

// The daemon-wide unique number: counts up from 1, after all-ones starts again at 1.
extern uint32_t unique_sequence_number;
uint32_t next_unique_number();
// The hop count new blocks start from (the peer domain's; 0 outside one).
extern uint16_t ctb_hop_count;

// REQUIRES: nslots >= 1. A zeroed block with the tag, counted (DC_CTB_CREATED), with `nslots`
// slots, copies of the locale block (or the daemon's own when null) and of the identity record
// (when given and its second word is not 0), the parsed message locale, `flags`, an index in the
// tracking index table, a new unique number and the current hop count. class_id CTB_NO_CLASS,
// origin_index all-ones.
ctb* alloc_ctb(uint16_t nslots, const uint8_t* locale, uint32_t locale_len, const uint8_t* identity,
               uint32_t flags);

// Frees the block when nothing is outstanding on it: refs 0, pending 0, and none of the flags
// 0x100, 0x1000, 0x20000. Then releases its node list (unless not owned), the command buffer,
// the copies, its index, unlinks it from its session's list, clears the tag and frees it; the
// engine's and the peer side's parts (targets, peer message, send-message blocks, registration)
// go through the port's free_block slot (qord/base/base_up_port.h) first. Returns 1 when freed.
int free_ctb_check(ctb* b);

// The block of a tracking index and sequence, or null (gone, or the index reused).
ctb* ctb_find(uint32_t trk_index, uint32_t seq);

// The selection-string buffer kept with a kind-4 block's commands, or null.
const char* ctb_selection_buf(const ctb* b);

// Assigns the resource handle of a handle-targeted command at `slot` to the block, through the
// floor's port (qord/base/base_up_port.h: the engine's handle lists, or kept beside the block).
void cmdu_assign_rsrc_hndls(ctb* b, int slot, const qk_resource_handle_t* h);
// The floor's own assignment (the unconnected port's): the handles are kept beside the block.
void ctb_keep_assigned_handle(ctb* b, int slot, const qk_resource_handle_t* h);
// The handle the floor's own assignment kept for a slot, or null.
const qk_resource_handle_t* ctb_assigned_handle(const ctb* b, int slot);

// Appends the block to the tail of the routing queue (refs + 1, flag 0x800000).
void ctb_queue_for_routing(ctb* b);
// The block of a routing-queue element; frees the element, refs - 1, clears 0x800000.
ctb* ctb_take_routing_element(qord_qlink* link);
