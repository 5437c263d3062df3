// Low-level services of the daemon: allocation that never returns null, the daemon counters,
// comparison functions, index tables that give objects small numeric ids, fixed-size element
// pools, the child clean-up step and the resource-utilisation sample. Main thread only unless
// stated otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- memory ------------------------------------------------------------------------------
// An allocation failure is an internal assertion carrying the size: these never return null.
void* qord_malloc(size_t size);
void* qord_malloc_clear(size_t size);
void* qord_realloc(void* p, size_t size);
// Zero-fills the bytes from old_size to new_size.
void* qord_realloc_clear(void* p, size_t new_size, size_t old_size);
// For callers that can report the failure themselves (sizes announced by a peer).
void* qord_malloc_no_err_chk(size_t size);
void* qord_realloc_no_err_chk(void* p, size_t size);
char* qord_strdup(const char* s);

// The memory functions handed to the common utilities for expressions.
struct qord_mem_funcs {
  void* (*alloc)(size_t);
  void (*free)(void*);
  void* (*realloc)(void*, size_t);
};
extern const qord_mem_funcs qord_mem_fns;

// ---- daemon counters ---------------------------------------------------------------------
// Counter numbers are their positions in the long status.
enum qord_counter {
  DC_GS_INIT = 0,            // "GS init attempts"
  DC_GS_JOIN = 1,            // "GS join attempts"
  DC_GS_RESP_CB = 2,         // "GS resp callback"
  DC_WRITEV_STREAM = 3,      // "writev() stream"
  DC_MSGS_WRTN_STREAM = 4,   // "msgs wrtn stream"
  DC_MAXD_WRTN_STREAM = 5,   // "maxd wrtn stream"
  DC_CCI_CONN_REJECTS = 6,   // "CCI conn rejects"
  DC_QOR_CONN_REJECTS = 7,   // "QOR conn rejects"
  DC_RETRY_REQ_MSG = 8,      // "Retry req msg"
  DC_RETRY_RSP_MSG = 9,      // "Retry rsp msg"
  DC_INTERVAL_USR = 10,      // "Intervl usr util"
  DC_TOTAL_USR = 11,         // "Total usr util"
  DC_INTERVAL_SYS = 12,      // "Intervl sys util"
  DC_TOTAL_SYS = 13,         // "Total sys util"
  DC_INTERVAL_TIME = 14,     // "Intervl time"
  DC_TOTAL_TIME = 15,        // "Total time"
  DC_LCCB_CREATED = 16,      // "lccb's created"
  DC_LCCB_FREED = 17,        // "lccb's freed"
  DC_CTB_CREATED = 18,       // "ctb's created"
  DC_CTB_FREED = 19,         // "ctb's freed"
  DC_SMB_CREATED = 20,       // "smb's created"
  DC_SMB_FREED = 21,         // "smb's freed"
  DC_SAMI_CREATED = 22,      // "SAMI recs creatd"
  DC_SAMI_FREED = 23,        // "SAMI recs freed"
  DC_RINST_CREATED = 24,     // "rsrc inst creatd"
  DC_RINST_FREED = 25,       // "rsrc inst freed"
  DC_VINST_CREATED = 26,     // "var inst creatd"
  DC_VINST_FREED = 27,       // "var inst freed"
  DC_EVENTS_REG = 28,        // "Events regstrd"
  DC_EVENTS_UNREG = 29,      // "Events unregstrd"
  DC_INSTS_ASSIGNED = 30,    // "Insts assigned"
  DC_INSTS_UNASSIGNED = 31,  // "Insts unassigned"
  DC_SMEM_VARS_OBSV = 32,    // "Smem vars obsrv"
  DC_STATE_VARS_OBSV = 33,   // "State vars obsrv"
  DC_PREDS_EVALUATED = 34,   // "Preds evaluated"
  DC_EVENTS_GENERATED = 35,  // "Events generated"
  DC_PRM_TO_ALL = 36,        // "PRM msgs to all"
  DC_PRM_TO_PEER = 37,       // "PRM msgs to peer"
  DC_PRM_RESP = 38,          // "PRM resp msgs"
  DC_PRM_RCVD = 39,          // "PRM msgs rcvd"
  DC_PRM_NODATA = 40,        // "PRM_NODATA"
  DC_PRM_HBRECV = 41,        // "PRM_HBRECV"
  DC_PRM_BADMSG = 42,        // "PRM_BADMSG errs"
  DC_RESERVED_43 = 43,       // "reserved"
  DC_SCHED_Q_ELEMS = 44,     // "Sched q elements"
  DC_SCHED_Q_FREE = 45,      // "Free q elements"
  DC_XCB_ALLOCATED = 46,     // "xcb allocated"
  DC_XCB_FREE = 47,          // "xcb free"
  DC_XCB_FREE_CMDLIST = 48,  // "xcb free cmdlist"
  DC_XCB_FREE_MCMDLST = 49,  // "xcb free mcmdlst"
  DC_XCB_FREE_CLNTCMD = 50,  // "xcb free clntcmd"
  DC_XCB_FREE_CLNTRSP = 51,  // "xcb free clntrsp"
  DC_XCB_FREE_FRMPEER = 52,  // "xcb free frmpeer"
  DC_XCB_FREE_ALLPEER = 53,  // "xcb free allpeer"
  DC_XCB_FREE_TOPEER = 54,   // "xcb free topeer"
  DC_XCB_FREE_PEERRSP = 55,  // "xcb free peerrsp"
  DC_XCB_FREE_RMRSP = 56,    // "xcb free rmrsp"
  DC_XCB_FREE_RMCMD = 57,    // "xcb free rmcmd"
  DC_XCB_FREE_UNKNOWN = 58,  // "xcb free unknown"
  DC_RESERVED_59 = 59,       // "reserved"
  DC_POOL0_ALLOC = 60,       // "Generic q elems"
  DC_POOL0_FREE = 61,        // "Free gq elems"
  DC_POOL1_ALLOC = 62,       // "Rsearch nodes"
  DC_POOL1_FREE = 63,        // "Free RS nodes"
  DC_POOL2_ALLOC = 64,       // "Rsrc Hndl CBs"
  DC_POOL2_FREE = 65,        // "Free RHCBs"
  DC_POOL3_ALLOC = 66,       // "Peer Msg Anchors"
  DC_POOL3_FREE = 67,        // "Free PMAs"
  DC_POOL4_ALLOC = 68,       // "Cached PAttr"
  DC_POOL4_FREE = 69,        // "Free CPAs"
  DC_POOL5_ALLOC = 70,       // "Event Rsrc CBs"
  DC_POOL5_FREE = 71,        // "free ERCBs"
  DC_POOL6_ALLOC = 72,       // "NG RH references"
  DC_POOL6_FREE = 73,        // "free NRRs"
  DC_POOL7_ALLOC = 74,       // "Node Name CBs"
  DC_POOL7_FREE = 75,        // "free NNCBs"
  DC_RHCL_CREATED = 76,      // "rhcl's created"
  DC_RHCL_FREED = 77,        // "rhcl's freed"
  DC_ACL_CREATED = 78,       // "ACL's created"
  DC_ACL_FREED = 79,         // "ACL's freed"
  DC_SEC_REC_METHODS = 80,   // "Sec rec methods"
  DC_SEC_AUTHENT = 81,       // "Sec authent"
  DC_SEC_MISSED_RSPS = 82,   // "Missed sec rsps"
  DC_SEC_WAKE_SEC = 83,      // "Wake sec thread"
  DC_SEC_WAKE_MAIN = 84,     // "Wake main thread"
  DC_SEC_ENQ_REQ = 85,       // "Enq sec request"
  DC_SEC_DEQ_REQ = 86,       // "Deq sec request"
  DC_SEC_ENQ_RSP = 87,       // "Enq sec response"
  DC_SEC_DEQ_RSP = 88,       // "Deq sec response"
  DC_COUNT = 89
};
extern uint32_t daemon_cntrs[DC_COUNT];
extern const char* const dcounts_names[DC_COUNT];

// ---- comparisons (for qsort and bsearch) -------------------------------------------------
int cmp_u16(const void* a, const void* b);   // by unsigned 16-bit value
int cmp_id32(const void* a, const void* b);  // by signed 32-bit id: -1, 0 or 1

// ---- index tables ------------------------------------------------------------------------
// A growable table of pointers; an object's slot index is its small numeric id. Created on
// first use with 32 slots and grown by 32 when every slot is in use; freed when its last slot
// is released (the next use creates it anew).
struct qord_idxtbl {
  uint32_t size_bytes;
  uint16_t highest;  // highest usable index
  uint16_t next;     // next index to try
  uint16_t used;     // slots in use
  void* slots[];     // nullptr = free
};
constexpr int IDXTBL_GROW = 32;
// REQUIRES: p != nullptr. Stores p in a free slot and returns its index; the table may move.
// A full table of 65536 slots is an internal assertion.
int save_ptr_get_index(qord_idxtbl** table, void* p);
// Releases a slot (a free or out-of-range index is an internal assertion).
void remove_ptr_for_index(qord_idxtbl** table, int index);
// The pointer in a slot, or nullptr (free slot, index out of range, no table).
void* get_ptr_for_index(const qord_idxtbl* table, int index);

extern qord_idxtbl* idxctrl_log_conn_cb;    // connections
extern qord_idxtbl* idxctrl_cmd_trkng_blk;  // command-tracking blocks
extern qord_idxtbl* idxctrl_send_msg_blk;   // send-message blocks

// ---- element pools -----------------------------------------------------------------------
// Eight pools of fixed-size elements, refilled in batches that are never returned to the
// heap. The element sizes hold the owners' records on this 64-bit build: an owner asserts
// sizeof(its record) <= qord_pool_elem_size(pool).
enum qord_pool_id {
  POOL_GENERIC_Q = 0,     // "0eqg" entries of command lists and queues
  POOL_RSEARCH = 1,       // "0nsr" search-tree nodes
  POOL_RH_CB = 2,         // "bchr" resource-handle records
  POOL_PMA = 3,           // "0amp" peer message anchors
  POOL_CACHED_PATTR = 4,  // "0apc" persistent-attribute caching requests
  POOL_EVENT_RSRC = 5,    // "0bre" event-registration elements
  POOL_NG_RH_REF = 6,     // "0rrn" node-group resource-handle entries
  POOL_NODE_NAME = 7,     // "0bnn" node-name and node-group-name map entries
  POOL_COUNT = 8
};
size_t qord_pool_elem_size(int pool);
int qord_pool_per_refill(int pool);
// An element of the pool (contents undefined). A pool number beyond the table is an internal
// assertion.
void* alloc_element(int pool);
void free_element(int pool, void* element);

// ---- child clean-up, utilization ---------------------------------------------------------
// In a freshly forked child: closes descriptors from `first_fd` up to 265; sets the default
// action for signals 1 to 63 except SIGTRAP, SIGKILL, SIGSTOP and the keep list, and ignores
// the signals of the ignore list (both lists end with 0; either may be null).
void kleenup(int first_fd, const int* ignore, const int* keep);

// Base times (set by init_misc) and the sampler. get_utilization_stats does nothing while a
// measurement asked for by the process controller runs (flag 0x100000).
struct qord_util_base {
  long ticks_per_sec;
  long page_size;
  long base_elapsed, base_user, base_sys;  // times() at start
  long prev_elapsed, prev_user, prev_sys;  // at the previous sample, relative to the base
};
extern qord_util_base qord_util;
void init_util_base();
void get_utilization_stats();
