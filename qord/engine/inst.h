// Resource and variable instances: per resource whose attributes the daemon watches an instance
// ("ICSR"), per watched dynamic attribute a variable instance ("IRAV"), per persistent
// attribute whose value is needed a cached-attribute entry. They count their users, decide when
// a start or stop of monitoring, or a notification on or off, must go to the manager, and keep
// their state across a manager's exit and return.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/cu/cu_types.h"
#include "platform/pmsg/rmp_layout.h"
#include "qord/cdb/cdb.h"
#include "qord/engine/engine.h"
#include "qord/events/core/ev_types.h"
#include "qord/spine/qord_sched.h"

// Variable state flags.
enum : uint16_t {
  VI_NOT_MONITORED = 0x1,
  VI_AWAY = 0x2,
  VI_SHM_GONE = 0x4,
  VI_UNDEFINED = 0x8,
  VI_STARTED_R = 0x10,
  VI_STARTED_Q = 0x20,
  VI_PENDING_R = 0x40,
  VI_PENDING_Q = 0x80,
  VI_STOP_REQ = 0x100,
  VI_START_OUT = 0x200,
  VI_STOP_OUT = 0x400,
  VI_UNKNOWN = 0x800,
  VI_REFUSED = 0x1000,
  VI_BY_NOTIFY = 0x2000,
  // Kept in shared memory, but the manager sends its first value once by notification: the
  // segment is observed only from then on.
  VI_NOTIFY_FIRST = 0x4000,
  VI_MON_BITS = 0x07F0,  // 0x10 .. 0x400
};

struct var_inst {
  var_inst* evnext;  // event evaluation links
  var_inst* evprev;
  char tag[4];  // "IRAV"
  const cdb_dattr* def;
  rsrc_inst* inst;
  var_inst* chain;
  uint32_t attr_id;
  qk_data_type_t type;
  qk_value_t value;  // the current value (cu objects for pointer types, owned)
  qk_value_t prev;   // the previous value
  bool has_prev;
  uint32_t shm_off;  // offset of the value in the manager's segment, 0 none
  int64_t due_ns;    // monotonic time by which a first value is due once started (0: not started)
  uint16_t flags;
  uint16_t queries;  // dynamic-attribute queries waiting for the value (and a query hold)
  bool held;         // a finished query keeps the rate monitored for a while (counts in queries)
  char kind;         // 'D' class, 'd' resource
  uint8_t refresh;
  uint32_t updates;
  ev_var ev;  // the event side's part: predicates of registrations, observation links
};
// Whether registrations use the variable.
inline bool var_has_regs(const var_inst* v) { return ev_var_has_preds(&v->ev); }

// Cached-attribute entry flags.
enum : uint16_t {
  CA_CACHED = 0x1,
  CA_ON_REQ = 0x2,
  CA_OFF_REQ = 0x4,
  CA_ON_OUT = 0x8,
  CA_OFF_OUT = 0x10,
  CA_UNSUPPORTED = 0x20,
  CA_REFUSED = 0x40,
  CA_NOT_DEFINED = 0x80,
};
struct cached_attr {
  qk_value_t value;
  qk_data_type_t type;
  const cdb_pattr* def;  // null for an id the class does not define
  uint32_t id;
  uint16_t uses;
  uint16_t flags;
};

// Instance flags.
enum : uint16_t { RI_QUERY_WAITS = 0x1, RI_ON_CHAIN = 0x2, RI_REDIRECTED = 0x4 };

struct rsrc_inst {
  char tag[4];  // "ICSR"
  rh_rec* rec;
  rsrc_class_ctrl* cls;
  rsrc_inst* chain;
  std::vector<cached_attr*> cache;
  uint16_t redirect_node;
  uint16_t flags;
  char kind;
  std::vector<uint32_t> avail;  // one bit per dynamic attribute id: its value has arrived
  std::vector<var_inst*> vars;
  sched_ri_list ri;
};

rsrc_inst* inst_get_rsrc_inst(uint16_t class_id, char kind, rh_rec* rec);
void inst_free_rsrc_inst(rsrc_inst* ri);
var_inst* inst_find_var_inst(uint16_t class_id, uint32_t attr_id, char kind, rh_rec* rec);
// 0 nothing to send, 1 covered by an outstanding request, 2 send a start.
int inst_request_monitor_var(var_inst* v, char requester);
// 1 when a stop must now be sent. source: 2 the value comes by notification.
int inst_complete_monitor_var(var_inst* v, uint32_t shm_off, uint32_t error, int source);
void inst_change_pend_to_started(var_inst* v);
int inst_request_stop_monitor_var(var_inst* v, char requester);
int inst_complete_stop_monitor_var(var_inst* v, uint32_t error);
uint32_t inst_request_pattr_caching(rsrc_inst* chain, uint32_t capacity, char kind, uint32_t count,
                                    const uint32_t* ids);
int inst_complete_pattr_caching(rsrc_inst* ri, cached_attr* e, uint32_t error);
void inst_request_stop_pattr_caching(rsrc_inst* chain, uint32_t capacity, char kind, uint32_t count,
                                     const uint32_t* ids);
int inst_complete_stop_pattr_caching(rsrc_inst* ri, cached_attr* e, uint32_t error);
void inst_reset_redir_state(rsrc_inst* ri);
void inst_change_state(rsrc_mgr_ctrl* rm, int state);
// Whether a variable of the manager's classes or resources has an event registration: someone
// watches what the manager reports.
bool inst_rm_watched(rsrc_mgr_ctrl* rm);
void inst_mark_var_insts(rsrc_inst* ri, bool shm_gone, int mode);
void mark_var_insts_fresh(ctb* mcmd, uint32_t capacity, rsrc_inst* ri, char kind);

// The has-value bit of a variable. Set only when a value the manager gave has been stored (or
// when an error stands in for the value): a variable without it has nothing to show.
void inst_set_avail(var_inst* v, bool on);
bool inst_has_value(const var_inst* v);
// Seconds after its start within which a started variable's first value is due: its variable
// class's reporting delay (5 s below a reporting interval of 5, else the interval + 1), for a
// Counter read from shared memory one observation interval more (a reset at its first rate
// leaves it to the next tick), and a second of slack. Past it a query stops waiting for it.
double inst_first_value_delay(const var_inst* v);
// Stores a new value (copied) and wakes a query waiting on the instance.
void inst_store_value(var_inst* v, qk_data_type_t type, const qk_value_t& value);

// Errors of the framework the instance layer distinguishes.
constexpr uint32_t kRmErrNoVariety = rmp::kErrVariety;
constexpr uint32_t kRmErrNoResource = rmp::kErrGone;
constexpr uint32_t kRmErrRefused = rmp::kErrMoved;

// One-time trace dumps (under the caller's trace id `id`): 336 with the class and attribute
// names, the attribute id, the instance's address and the resource handle, then its current and
// previous values by data type (337 int32, 338 uint32, 339 int64, 340 uint64, 341 float32
// widened and 342 float64 as 8-byte data, 343 a type held by pointer: its type code and the
// values' bytes). A cached persistent attribute likewise: 344, then its value as 345..351 when
// it is cached; an attribute this node does not define is named "locally_undefined_attribute".
void dump_instance(const var_inst* v, uint32_t id);
void dump_cached_pattr(const rsrc_class_ctrl* c, const cached_attr* a, const rsrc_inst* ri,
                       uint32_t id);

// The instance queue operations the timer queue calls (sched_ri).
void inst_init_sched_ops();
