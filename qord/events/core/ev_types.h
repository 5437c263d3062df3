// The records of qord's event side: the event part of a variable instance, the predicate that
// ties one registration to one variable instance, the registration record hung on a
// registration's command tracking block, and the event resource record of the registration's
// resource list.
//
// Main thread only. Every record here is owned by the event module. An ev_var is the event
// side's part of one of the engine's variable instances; it exists while the instance has
// predicates or is observed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cu/cu_types.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_rst.h"

struct cdb_dattr;

// ---- the event part of a variable instance -------------------------------------------------
struct ev_plink {
  ev_plink* next;
  ev_plink* prev;
};

struct ev_var {
  ev_plink ol;      // observation list (values in shared memory); both null: on none
  ev_var* ev_next;  // evaluation chain being built (valid while `chained`)
  ev_plink preds;   // predicates watching this instance; self-linked when empty
  // The two last raw samples of a Counter read from shared memory (@R, @PR); the instance's
  // current and previous values are the engine's.
  qk_value_t raw;
  qk_value_t raw_prev;
  void* owner;  // the engine's variable instance
  uint8_t chained;
  uint8_t sampled;  // observed, and its first value was read from the segment
  uint32_t npreds;
};

// Makes the part: empty predicate list, not observed, not chained. Inline, so that the engine
// needs no library of the event side to make its instances.
inline void ev_var_init(ev_var* v, void* owner) {
  *v = ev_var{};
  v->preds.next = v->preds.prev = &v->preds;
  v->owner = owner;
}
inline bool ev_var_has_preds(const ev_var* v) { return v->preds.next != &v->preds; }
inline ev_var* ev_var_of_ol(ev_plink* l) { return reinterpret_cast<ev_var*>(l); }
static_assert(offsetof(ev_var, ol) == 0);

// ---- predicates ------------------------------------------------------------------------------
enum : uint16_t {
  PRED_REARM_WANTED = 0x0001,  // rearm events reported (option 0x4); forced for final unassigns
  PRED_IMMED = 0x0002,         // immediate evaluation requested
  PRED_REFRESH = 0x0004,       // the next event is a refresh
  PRED_UNDEFINED = 0x0008,     // unassign: resource undefined
  PRED_NO_MATCH = 0x0010,      // unassign: no longer matches the selection
  PRED_NO_GROUP = 0x0020,      // unassign: its node left the group
  PRED_SENT = 0x0040,          // at least one event sent
  PRED_ACCESS_OK = 0x0080,
  PRED_ACCESS_DENIED = 0x0100,  // inactive
  PRED_BY_SELECT = 0x0200,      // registration by class name and selection
  PRED_QUERY = 0x0400,          // event-state query in progress
  PRED_ASSIGN = 0x0800,         // newly assigned (existing resource)
  PRED_ASSIGN_NEW = 0x1000,     // newly assigned (new resource)
};
// The three high bits, which no predicate state uses; they are kept as they are.
constexpr uint16_t PRED_UNUSED_HIGH = 0xE000;
// Bits a predicate keeps after an event was sent.
constexpr uint16_t PRED_KEEP_AFTER_EVENT = PRED_REARM_WANTED | PRED_SENT | PRED_ACCESS_OK |
                                           PRED_ACCESS_DENIED | PRED_BY_SELECT | PRED_UNUSED_HIGH;
// Bits an event-state query sets aside while it evaluates, and puts back after it.
constexpr uint16_t PRED_QUERY_SAVED = PRED_IMMED | PRED_REFRESH | PRED_ASSIGN | PRED_ASSIGN_NEW;

struct ev_pred {
  ev_plink link;  // in the instance's predicate list (first member)
  ev_var* var;    // null: a free slot
  void* expr;     // the registration's compiled event expression (null: Quantum)
  void* rearm;    // compiled rearm expression, or null
  uint8_t cur;    // 0 event expression current, 1 rearm
  uint16_t flags;
  int32_t ctb_index;
};
inline ev_pred* ev_pred_of(ev_plink* l) { return reinterpret_cast<ev_pred*>(l); }
static_assert(offsetof(ev_pred, link) == 0);

// ---- event flags (vk_event_flags_t) ------------------------------------------------------------
enum : uint32_t {
  EVF_RE_ARM = 0x1,
  EVF_EXPR_FALSE = 0x2,
  EVF_IMMED_EVAL = 0x4,
  EVF_REFRESH = 0x8,
  EVF_MISSING_PATTR = 0x10,
  EVF_UNASSIGN = 0x20,
  EVF_UNASSIGN_UNDEF = 0x40,
  EVF_UNASSIGN_NO_MATCH = 0x80,
  EVF_UNASSIGN_NO_GROUP = 0x100,
  EVF_QUERY_EVENT = 0x200,
  EVF_ASSIGN_RESOURCE = 0x400,
  EVF_ASSIGN_NEW_RESOURCE = 0x800,
};
// What a protocol-16 session may see.
constexpr uint32_t EVF_V16_MASK = 0xFFFFF03F;

// ---- registration options (formatted command) --------------------------------------------------
enum : uint32_t {
  REG_OPT_NO_REG = 0x1,
  REG_OPT_IMMED = 0x2,
  REG_OPT_REARM = 0x4,
  REG_OPT_KEEP = 0x8
};

// ---- event resource record ---------------------------------------------------------------------
enum : uint8_t {
  ERS_ASSIGN_PENDING = 0x1,
  ERS_ASSIGN_NEW_PENDING = 0x2,
  ERS_REFRESH_REPORTED = 0x4
};
// A resource with any of these bits has an event still to report.
constexpr uint8_t ERS_PENDING_MASK =
    ERS_ASSIGN_PENDING | ERS_ASSIGN_NEW_PENDING | ERS_REFRESH_REPORTED;

struct ev_ersrc {
  ev_ersrc* next;  // registration's list (the tree prefix: next, prev, record)
  ev_ersrc* prev;
  void* rh;       // resource handle record (begins with its handle); holds one reference
  uint8_t gen;    // refresh generation seen
  uint8_t state;  // ERS_*
  uint16_t node;  // owning node number, 0 unknown
};
static_assert(offsetof(ev_ersrc, rh) == offsetof(rst_event_rsrc_prefix, rh_record));

// ---- registration record ------------------------------------------------------------------------
constexpr uint32_t EV_REG_MAGIC = 0x45524547;  // "EREG"
enum : uint16_t { REGC_ONE_NODE = 0x1, REGC_SUSPEND_SENT = 0x4 };

struct ev_reg {
  uint32_t magic;
  ev_pred* preds;  // null when empty
  uint32_t pcap;
  uint32_t pused;
  void* expr;   // compiled event expression (null for Quantum or an attribute unknown here)
  void* rearm;  // compiled rearm expression, or null
  rsearch_tree erl_tree;  // event resource records by handle
  ev_ersrc* erl_first;
  ev_ersrc* erl_last;
  uint32_t erl_count;
  uint32_t pending;  // entries whose assignment or refresh is still pending
  uint8_t gen;       // refresh generation
  // From the formatted command.
  uint32_t code;          // the client's code word of the registration
  uint32_t reg_id;        // the client's id
  uint32_t options;       // REG_OPT_*
  uint32_t origin_index;  // tracking index of the originating block (peers)
  uint8_t kind;           // 'D' class dynamic attribute, 'd' resource
  uint32_t attr_id;
  uint32_t nret;  // return attributes
  uint32_t* ret_ids;
  bool attr_known;  // false: an attribute beyond the class's table (peer session)
  // Class-level registrations.
  uint16_t class_node;
  uint16_t class_flags;  // REGC_*
  reg_node_slots nodes;
  // Nodes the class registration reached (slot of kind 2), and those of them that left since:
  // the registration goes to them again, marked as a refresh.
  reg_node_slots sent;
  // The session and the owner (reg_owner_key) this registration is counted against in the
  // limits on what one session and one user may hold; held_by is null when not counted.
  const void* held_by;
  uint64_t held_owner;
};
