// Resource and variable instances and cached attributes: who uses them, when a start or stop
// of monitoring or a notification on or off goes to the manager, and their state across a
// manager's exit and return.
#include "qord/engine/inst.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "qord/engine/eng_port.h"
#include "qord/engine/eng_rm.h"
#include "qord/engine/engine.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

// Keeps track of who needs each variable and persistent attribute of a resource, so that the
// manager is asked at the first use and told to stop after the last. For variables, the request
// functions return 0 for nothing to send, 1 for wait until the outstanding command is answered and
// 2 for send now; the completion functions return 1 when the opposite was requested meanwhile and
// the caller must act again. Attribute requests build and queue their commands themselves. All of
// them share the flag words and the instance's available bits, which say that a query can be
// answered, by a value or by an error state. When a manager goes, instances are marked away; when
// it returns, what is still in use is requested afresh.
static const char qord_src_version[] = "1.0";

namespace {

// Stands for dynamic attribute ids beyond the class's table.
const cdb_dattr& dummy_dattr() {
  // One definition is shared by all unknown ids; the id actually asked for is kept in the
  // variable's own attr_id.
  static cdb_dattr d = [] {
    cdb_dattr x{};
    x.name = "locally_undefined_attribute";
    x.data_type = QK_UNKNOWN;
    x.var_type = CDB_VT_QUANTUM;
    x.attr_id = 0x7ffffffe;
    return x;
  }();
  return d;
}

const std::vector<cdb_dattr>& dattrs_of(const rsrc_class_ctrl* c, char kind) {
  return kind == 'D' ? c->class_dattrs : c->rsrc_dattrs;
}
// Callers may pass 'P' as well as 'D' for the class; anything else selects the resource's
// attributes.
const std::vector<cdb_pattr>& pattrs_of(const rsrc_class_ctrl* c, char kind) {
  return kind == 'P' || kind == 'D' ? c->class_pattrs : c->rsrc_pattrs;
}

// The observer is called first, while the variable is still whole. The pointer in the instance's
// vars is not cleared here, so the caller must do that.
void free_var(var_inst* v) {
  if (eng_up().observe) eng_up().observe(v);
  cu_free_value_1(v->type, &v->value);
  if (v->has_prev) cu_free_value_1(v->type, &v->prev);
  std::memset(v->tag, 0, 4);
  daemon_cntrs[DC_VINST_FREED]++;
  delete v;
}

void free_cached(cached_attr* e) {
  cu_free_value_1(e->type, &e->value);
  delete e;
}

bool is_counter_or_quantity(const var_inst* v) {
  return v->def && (v->def->var_type == CDB_VT_COUNTER || v->def->var_type == CDB_VT_QUANTITY);
}

// ---- the timer queue's view of an instance -----------------------------------------------------
sched_ri_list* ri_list(void* instance) { return &static_cast<rsrc_inst*>(instance)->ri; }
// The returned pointer is good only until avail grows: inst_set_avail and inst_find_var_inst may
// resize the vector and move its words.
const uint32_t* ri_mask(void* instance, int* words) {
  auto* ri = static_cast<rsrc_inst*>(instance);
  *words = int(ri->avail.size());
  return ri->avail.data();
}

}  // namespace

// Whatever the event side needs (later): evaluation of variables with registrations.

void inst_init_sched_ops() { sched_ri = sched_ri_ops{ri_list, ri_mask}; }

// Creates the instance and ties it to its record, which must not have one yet, since rec->inst is
// overwritten. The reference taken here is given back by inst_free_rsrc_inst.
rsrc_inst* inst_get_rsrc_inst(uint16_t class_id, char kind, rh_rec* rec) {
  rsrc_class_ctrl* c = cdbi_class(class_id);
  QORD_ASSERT(c != nullptr, class_id, 0, "instance of an unknown class");
  auto* ri = new rsrc_inst{};
  std::memcpy(ri->tag, "ICSR", 4);
  ri->rec = rec;
  ri->cls = c;
  // Reduced to two kinds, 'D' for the class and 'd' for a resource, which is what dattrs_of tests
  // for.
  ri->kind = kind == 'D' || kind == 'P' ? 'D' : 'd';
  size_t n = dattrs_of(c, ri->kind).size();
  ri->vars.assign(n, nullptr);
  // One bit per variable, rounded up to whole words, and at least one word: 0 and 32 variables
  // give 1 word, 33 give 2.
  ri->avail.assign((n + 31) / 32 ? (n + 31) / 32 : 1, 0);
  rec->inst = ri;
  rh_ref(rec);
  daemon_cntrs[DC_RINST_CREATED]++;
  return ri;
}

// Frees whatever is unused and the instance itself only if nothing is left. A caller learns the
// outcome from rec->inst, which is null afterwards if the instance is gone.
void inst_free_rsrc_inst(rsrc_inst* ri) {
  bool left = false;
  for (auto& e : ri->cache) {
    if (!e) continue;
    // Unsupported and not-defined are mere findings and do not hold the entry. Any other flag,
    // such as a command still outstanding, does, because its answer will look for the entry.
    if (e->uses == 0 && !(e->flags & ~(CA_UNSUPPORTED | CA_NOT_DEFINED))) {
      free_cached(e);
      e = nullptr;
    } else {
      left = true;
    }
  }
  for (auto& v : ri->vars) {
    if (!v) continue;
    // A variable stays while it is being monitored, while a query uses it or while registrations
    // refer to it.
    if (!(v->flags & VI_MON_BITS) && v->queries == 0 && !var_has_regs(v)) {
      free_var(v);
      v = nullptr;
    } else {
      left = true;
    }
  }
  // Waiters on the instance's list would be left with a dangling pointer, so they hold it too.
  if (left || ri->ri.head) return;
  rh_rec* rec = ri->rec;
  // The link is cut before the reference is dropped, because rh_unref may free the record.
  rec->inst = nullptr;
  std::memset(ri->tag, 0, 4);
  daemon_cntrs[DC_RINST_FREED]++;
  delete ri;
  rh_unref(rec);
}

// Id 37 is bit 5 of word 1. The mask grows on demand, since ids beyond the class's table are
// allowed.
void inst_set_avail(var_inst* v, bool on) {
  rsrc_inst* ri = v->inst;
  uint32_t id = v->attr_id;
  if (id / 32 >= ri->avail.size()) ri->avail.resize(id / 32 + 1, 0);
  if (on)
    ri->avail[id / 32] |= 1u << (id % 32);
  else
    ri->avail[id / 32] &= ~(1u << (id % 32));
}

// True for error states as well, because those set the bit too; an id beyond the mask counts as
// not available.
bool inst_has_value(const var_inst* v) {
  const auto& a = v->inst->avail;
  return v->attr_id / 32 < a.size() && (a[v->attr_id / 32] & (1u << (v->attr_id % 32)));
}

// Seconds to wait for a first value. Without a variable class, or with a report interval under 5,
// the result is 6; an interval of 10 gives 12. A counter read through shared memory adds its
// observation interval, so 10 and 5 give 17.
double inst_first_value_delay(const var_inst* v) {
  const rsrc_variable_class_ctrl* vc = v->def ? v->def->var_class : nullptr;
  double d = !vc || vc->report_interval < 5 ? 5.0 : double(vc->report_interval) + 1.0;
  if (vc && v->shm_off && !(v->flags & (VI_BY_NOTIFY | VI_NOTIFY_FIRST)) &&
      v->def->var_type == CDB_VT_COUNTER)
    d += double(vc->obsv_interval);
  return d + 1.0;
}

// Finds the variable or creates it, together with the instance if the record has none. Both
// vectors are enlarged first, so an id beyond the class's table is stored like any other.
var_inst* inst_find_var_inst(uint16_t class_id, uint32_t attr_id, char kind, rh_rec* rec) {
  rsrc_inst* ri = rec->inst ? rec->inst : inst_get_rsrc_inst(class_id, kind, rec);
  if (attr_id >= ri->vars.size()) ri->vars.resize(size_t(attr_id) + 1, nullptr);
  if (attr_id / 32 >= ri->avail.size()) ri->avail.resize(attr_id / 32 + 1, 0);
  if (var_inst* v = ri->vars[attr_id]) return v;
  const auto& defs = dattrs_of(ri->cls, ri->kind);
  // An id the class does not define still gets a variable, so that the requester can be answered
  // through the usual path.
  bool dummy = attr_id >= defs.size();
  auto* v = new var_inst{};
  std::memcpy(v->tag, "IRAV", 4);
  v->def = dummy ? &dummy_dattr() : &defs[attr_id];
  v->inst = ri;
  v->attr_id = attr_id;
  v->type = dummy ? QK_UNKNOWN : v->def->data_type;
  v->kind = ri->kind;
  // The event side's part starts empty, as ev_var_init makes it (the event module is linked
  // only when present, so its library is not required here).
  std::memset(&v->ev, 0, sizeof v->ev);
  v->ev.preds.next = v->ev.preds.prev = &v->ev.preds;
  v->ev.owner = v;
  // A pointer type without an initial value is left zeroed; there is nothing to copy.
  if (!dummy && v->type != QK_NONE &&
      (!cu_dtc_is_pointer_1(v->type) || v->def->initial.ptr != nullptr))
    cu_copy_value_1(v->type, &v->def->initial, &v->value);
  // An undefined id is available at once: no manager will ever report it, and a query would
  // otherwise wait for a value.
  if (dummy) {
    v->flags = VI_UNKNOWN;
    inst_set_avail(v, true);
  } else if (rec->flags & RH_RECOVER) {
    // The manager is away; mark_var_insts_fresh takes this state off when it returns.
    v->flags = VI_AWAY;
  } else if (rec->flags & RH_UNUSABLE) {
    v->flags = VI_UNDEFINED;
  } else {
    v->flags = VI_NOT_MONITORED;
  }
  ri->vars[attr_id] = v;
  daemon_cntrs[DC_VINST_CREATED]++;
  return v;
}

void inst_store_value(var_inst* v, qk_data_type_t type, const qk_value_t& value) {
  if (v->has_prev) cu_free_value_1(v->type, &v->prev);
  // The value moves to prev together with the memory it may own. Clearing v->value below keeps
  // both from referring to the same memory, which would be freed twice.
  v->prev = v->value;
  v->has_prev = true;
  v->value = qk_value_t{};
  if (type != QK_NONE) cu_copy_value_1(type, &value, &v->value);
  // A Quantum's report carries no value (QK_NONE travels as zero): the report itself is the
  // occurrence its registrations fire on; their evaluation sets the word back to 0.
  if (v->def && v->def->var_type == CDB_VT_QUANTUM) v->value.val_uint64 = 1;
  v->updates++;
  bool was = v->inst->avail.size() > v->attr_id / 32 &&
             (v->inst->avail[v->attr_id / 32] & (1u << (v->attr_id % 32)));
  // Waiters are woken when the variable becomes available, not for each later value.
  if (!was) {
    inst_set_avail(v, true);
    eng_wakeup_ri(v->inst, 0);
  }
}

// ---- monitoring ---------------------------------------------------------------------------------

int inst_request_monitor_var(var_inst* v, char requester) {
  // Registrations ('r') and queries have separate bits, so one can stop without ending monitoring
  // for the other. This function records the wish; the caller sends the command when 2 is
  // returned.
  QORD_ASSERT(!(v->inst->flags & RI_REDIRECTED), v->attr_id, 0, "monitoring a redirected instance");
  // In these states the manager would not be asked; the state itself is the answer.
  if (v->flags & (VI_UNKNOWN | VI_UNDEFINED | VI_AWAY)) return 0;
  uint16_t started = requester == 'r' ? VI_STARTED_R : VI_STARTED_Q;
  uint16_t pending = requester == 'r' ? VI_PENDING_R : VI_PENDING_Q;
  if (v->flags & (VI_STARTED_R | VI_STARTED_Q)) {
    v->flags |= started;
    return 0;
  }
  // A start is already wanted, so the second requester joins it and waits for the same answer.
  if (v->flags & (VI_PENDING_R | VI_PENDING_Q)) {
    v->flags |= pending;
    return 1;
  }
  v->flags |= pending;
  // A stop that was asked for but not yet sent is taken back. If it is already out, 1 is returned,
  // and inst_complete_stop_monitor_var finds the pending bit and asks for a new start.
  v->flags &= ~VI_STOP_REQ;
  return (v->flags & (VI_START_OUT | VI_STOP_OUT)) ? 1 : 2;
}

// Each requester's bit is moved separately, so it stays known who wanted the start after it
// succeeds.
void inst_change_pend_to_started(var_inst* v) {
  if (v->flags & VI_PENDING_R) v->flags = uint16_t((v->flags & ~VI_PENDING_R) | VI_STARTED_R);
  if (v->flags & VI_PENDING_Q) v->flags = uint16_t((v->flags & ~VI_PENDING_Q) | VI_STARTED_Q);
  v->flags &= ~VI_NOT_MONITORED;
}

int inst_complete_monitor_var(var_inst* v, uint32_t shm_off, uint32_t error, int source) {
  v->flags &= ~VI_START_OUT;
  // A source other than 0 counts as success even with an error code.
  if (error == 0 || source != 0) {
    // The last user left while the start was under way: the state stays as it is and the caller
    // has to send the stop.
    if (v->flags & VI_STOP_REQ) return 1;
    if (source == 2) v->flags |= VI_BY_NOTIFY;
    if (is_counter_or_quantity(v)) {
      v->shm_off = shm_off;
      if (source == 3 && shm_off) v->flags |= VI_NOTIFY_FIRST;
    }
    inst_change_pend_to_started(v);
    // Comes after the flags and shm_off are set, because inst_first_value_delay depends on them.
    v->due_ns = sched_clock() + int64_t(inst_first_value_delay(v) * 1e9);
    if (eng_up().observe) eng_up().observe(v);
    return 0;
  }
  v->flags &= ~VI_MON_BITS;
  if (error == kRmErrNoVariety) {
    v->flags |= VI_UNKNOWN;
  } else if (error == kRmErrNoResource) {
    v->flags |= VI_UNDEFINED;
    // Noted on the record as well, since the resource itself is gone and not just this variable.
    v->inst->rec->flags |= RH_UNDEFINED;
  } else {
    // Any other refusal is taken as the manager's refusal to monitor.
    v->flags |= VI_REFUSED;
  }
  // After a refusal no value will come, so the error state is made available to queries.
  inst_set_avail(v, true);
  return 0;
}

// Withdraws one requester. Nothing is sent while the other still has a started or pending bit.
int inst_request_stop_monitor_var(var_inst* v, char requester) {
  if (v->flags & (VI_REFUSED | VI_UNKNOWN | VI_AWAY)) return 0;
  uint16_t mine = requester == 'r' ? (VI_STARTED_R | VI_PENDING_R) : (VI_STARTED_Q | VI_PENDING_Q);
  bool had = v->flags & mine;
  bool was_started = v->flags & (VI_STARTED_R | VI_STARTED_Q);
  v->flags &= ~mine;
  if (v->flags & (VI_STARTED_R | VI_STARTED_Q | VI_PENDING_R | VI_PENDING_Q)) return 0;
  if (was_started && is_counter_or_quantity(v)) v->shm_off = 0;
  v->due_ns = 0;
  if (eng_up().observe) eng_up().observe(v);
  bool undefined = v->inst->rec->flags & RH_UNDEFINED;
  // An undefined resource keeps its state and its available bit, so queries continue to get that
  // answer.
  if (!undefined) {
    v->flags = uint16_t((v->flags & ~(VI_BY_NOTIFY | VI_NOTIFY_FIRST)) | VI_NOT_MONITORED);
    inst_set_avail(v, false);
  }
  // For an undefined resource a stop is requested only if this requester held monitoring at all.
  if (!undefined || had) {
    v->flags |= VI_STOP_REQ;
    return (v->flags & (VI_START_OUT | VI_STOP_OUT)) ? 1 : 2;
  }
  return 0;
}

int inst_complete_stop_monitor_var(var_inst* v, uint32_t error) {
  v->flags &= ~VI_STOP_OUT;
  // A failed stop is taken to mean that the resource no longer exists.
  if (error) {
    v->flags = uint16_t((v->flags & ~VI_MON_BITS) | VI_UNDEFINED);
    v->inst->rec->flags |= RH_UNDEFINED;
    return 0;
  }
  // Someone asked for monitoring while the stop was out; the caller must start it again.
  if (v->flags & (VI_PENDING_R | VI_PENDING_Q)) return 1;
  v->flags &= ~VI_STOP_REQ;
  return 0;
}

// ---- caching of persistent attributes -----------------------------------------------------------

uint32_t inst_request_pattr_caching(rsrc_inst* chain, uint32_t capacity, char kind, uint32_t count,
                                    const uint32_t* ids) {
  // Returns how many attributes are not cached yet over the whole chain, including those already
  // asked for by someone else. A result of 0 means there is nothing to wait for.
  uint32_t missing = 0;
  ctb* mcmd = nullptr;
  for (rsrc_inst* ri = chain; ri; ri = ri->chain) {
    QORD_ASSERT(!(ri->flags & RI_REDIRECTED), 0, 0, "caching on a redirected instance");
    ri->flags &= ~RI_ON_CHAIN;
    // The cache is sized by the last id, so ids must be in ascending order. It also has to happen
    // before the loop, which holds references into the vector.
    if (count && ids[count - 1] >= ri->cache.size()) ri->cache.resize(size_t(ids[count - 1]) + 1);
    const auto& defs = pattrs_of(ri->cls, kind);
    std::vector<uint32_t> ask;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t id = ids[i];
      cached_attr*& e = ri->cache[id];
      if (!e) {
        e = new cached_attr{};
        e->id = id;
        if (id < defs.size()) {
          e->def = &defs[id];
          e->type = e->def->data_type;
        } else {
          e->flags = CA_UNSUPPORTED | CA_NOT_DEFINED;
        }
      }
      // Counted even when nothing is sent, because each request is matched by one decrement in
      // inst_request_stop_pattr_caching.
      e->uses++;
      bool valid = !(ri->rec->flags & RH_UNUSABLE);
      // A refused attribute passes this test and is asked for again; an unsupported one is not.
      if (!(chain->rec->flags & RH_RECOVER) && valid &&
          !(e->flags & (CA_CACHED | CA_UNSUPPORTED))) {
        ++missing;
        if (!(e->flags & CA_ON_REQ)) {
          e->flags = uint16_t((e->flags | CA_ON_REQ) & ~CA_OFF_REQ);
          // At most one command per attribute is out at a time. If an off is outstanding, only the
          // wish is recorded, and inst_complete_stop_pattr_caching returns 1 when its answer
          // arrives.
          if (!(e->flags & (CA_ON_OUT | CA_OFF_OUT))) {
            ask.push_back(id);
            e->flags |= CA_ON_OUT;
          }
        }
      }
    }
    if (!ask.empty()) {
      // One block is made at the first need and collects the requests of all instances on the
      // chain; if none is needed, no command is created or queued.
      if (!mcmd) mcmd = cmdu_make_common_mcmd(ri->cls->class_id);
      cmdu_enable_disable_pattr_notify(true, capacity, mcmd, ri, ask.data(), uint32_t(ask.size()));
      if (cls_ext* ce = cls_ext_of(ri->cls)) ce->pac_outstanding += uint32_t(ask.size());
    }
  }
  if (mcmd) ctb_queue_for_routing(mcmd);
  return missing;
}

int inst_complete_pattr_caching(rsrc_inst* ri, cached_attr* e, uint32_t error) {
  // The count may already have been set to 0 when the manager went away, hence the test before the
  // decrement.
  if (cls_ext* ce = cls_ext_of(ri->cls))
    if (ce->pac_outstanding) ce->pac_outstanding--;
  e->flags &= ~CA_ON_OUT;
  if (error == 0) {
    // Caching was given up while the request was out, so the caller must now switch it off.
    if (e->flags & CA_OFF_REQ) return 1;
    e->flags = CA_CACHED;
    return 0;
  }
  if (error == kRmErrNoVariety)
    e->flags = CA_UNSUPPORTED;
  else if (error == kRmErrNoResource)
    ri->rec->flags |= RH_UNDEFINED, e->flags = 0;
  else
    e->flags = CA_REFUSED;
  return 0;
}

void inst_request_stop_pattr_caching(rsrc_inst* chain, uint32_t capacity, char kind, uint32_t count,
                                     const uint32_t* ids) {
  (void)kind;
  ctb* mcmd = nullptr;
  for (rsrc_inst* ri = chain; ri; ri = ri->chain) {
    ri->flags &= ~RI_ON_CHAIN;
    std::vector<uint32_t> off;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t id = ids[i];
      QORD_ASSERT(id < ri->cache.size() && ri->cache[id] && ri->cache[id]->uses > 0, id, 0,
                  "stop caching of an attribute not in use");
      cached_attr*& e = ri->cache[id];
      // Other users remain, so the notification stays on.
      if (--e->uses > 0) continue;
      bool valid = !(ri->rec->flags & RH_UNUSABLE);
      if (!(chain->rec->flags & RH_RECOVER) && !(e->flags & (CA_UNSUPPORTED | CA_REFUSED)) &&
          (valid || (e->flags & (CA_CACHED | CA_ON_REQ)))) {
        // The entry itself is kept until the manager's answer, which frees it. If the on request
        // is still out, only the wish is recorded, and inst_complete_pattr_caching reports it to
        // the caller.
        e->flags = uint16_t((e->flags | CA_OFF_REQ) & ~(CA_CACHED | CA_ON_REQ));
        if (!(e->flags & (CA_ON_OUT | CA_OFF_OUT))) {
          off.push_back(id);
          e->flags |= CA_OFF_OUT;
        }
      } else if (e->flags & CA_NOT_DEFINED) {
        free_cached(e);
        e = nullptr;
      }
    }
    if (!off.empty()) {
      if (!mcmd) mcmd = cmdu_make_common_mcmd(ri->cls->class_id);
      cmdu_enable_disable_pattr_notify(false, capacity, mcmd, ri, off.data(), uint32_t(off.size()));
    }
  }
  if (mcmd) ctb_queue_for_routing(mcmd);
}

// Frees e unless it returns 1, so the caller must not use it after a result of 0.
int inst_complete_stop_pattr_caching(rsrc_inst* ri, cached_attr* e, uint32_t error) {
  e->flags &= ~CA_OFF_OUT;
  if (error == 0 && (e->flags & CA_ON_REQ)) return 1;
  if (error) ri->rec->flags |= RH_UNDEFINED;
  // The slot in the cache is cleared before the entry is freed, otherwise a later request would
  // find a dangling pointer.
  for (auto& p : ri->cache)
    if (p == e) p = nullptr;
  free_cached(e);
  return 0;
}

// ---- redirection, manager gone and back ---------------------------------------------------------

void inst_reset_redir_state(rsrc_inst* ri) {
  ri->redirect_node = 0;
  // The node number is reset in any case; the flags below were changed only by a redirection.
  if (!(ri->flags & RI_REDIRECTED)) return;
  ri->flags &= ~RI_REDIRECTED;
  // What was refused during the redirection may be asked for again.
  for (auto* e : ri->cache)
    if (e) e->flags &= ~CA_REFUSED;
  size_t n = dattrs_of(ri->cls, ri->kind).size();
  // Limited to the class's own table: variables with unknown ids stay available with their unknown
  // state.
  for (size_t i = 0; i < n && i < ri->vars.size(); ++i) {
    if (var_inst* v = ri->vars[i]) {
      v->flags = uint16_t((v->flags | VI_NOT_MONITORED) & ~VI_REFUSED);
      inst_set_avail(v, false);
    }
  }
}

// Mode 1 means the manager is gone, any other mode that the resource is undefined. While the
// resource is bound, answers to commands already out are still expected, so their bits survive;
// otherwise they are dropped.
void inst_mark_var_insts(rsrc_inst* ri, bool shm_gone, int mode) {
  var_inst* eval = nullptr;
  bool bound = ri->rec->flags & RH_BOUND;
  cls_ext* ce = cls_ext_of(ri->cls);
  for (auto*& e : ri->cache) {
    if (!e) continue;
    if (mode == 1) {
      e->flags &= CA_UNSUPPORTED | CA_NOT_DEFINED;
    } else if (bound) {
      // With the wish for caching gone, the answer to the off frees the entry and does not lead to
      // a new request.
      if (e->flags & CA_OFF_OUT) e->flags &= ~CA_ON_REQ;
    } else {
      // This answer will not be counted by the completion function, so it comes off the class's
      // total here.
      if ((e->flags & CA_ON_OUT) && ce && ce->pac_outstanding) ce->pac_outstanding--;
      e->flags &= CA_UNSUPPORTED | CA_NOT_DEFINED;
    }
  }
  for (var_inst* v : ri->vars) {
    if (!v) continue;
    if (mode == 1) {
      // Already marked earlier; it is neither observed nor evaluated a second time.
      if (v->flags & VI_AWAY) continue;
      v->flags &= ~VI_NOT_MONITORED;
      if (v->flags & (VI_STARTED_R | VI_STARTED_Q)) v->shm_off = 0;
      if (shm_gone) v->flags |= VI_SHM_GONE;
      v->flags &= ~(VI_MON_BITS | VI_BY_NOTIFY | VI_NOTIFY_FIRST);
      v->flags |= VI_AWAY;
      inst_set_avail(v, true);
      if (eng_up().observe) eng_up().observe(v);
    } else {
      if (bound) {
        // Without a pending bit, inst_complete_stop_monitor_var will not ask for a restart on a
        // resource that is gone.
        if (v->flags & VI_STOP_OUT) v->flags &= ~(VI_NOT_MONITORED | VI_PENDING_R | VI_PENDING_Q);
      } else {
        v->flags &= ~VI_MON_BITS;
      }
      inst_set_avail(v, true);
      v->flags |= VI_UNDEFINED;
      if (eng_up().observe) eng_up().observe(v);
    }
    if (!(v->flags & VI_UNKNOWN) && var_has_regs(v)) {
      // Variables with registrations are linked through their own chain field and evaluated after
      // the loop, when the whole instance has its new state.
      v->chain = eval;
      eval = v;
    }
  }
  if (eval && eng_up().eval) eng_up().eval(eval);
  if (ri->flags & RI_QUERY_WAITS || ri->ri.head) eng_wakeup_ri(ri, 0);
}

// Puts an instance back into use after the manager's return. Attribute requests are added to the
// caller's block, which the caller queues; starts of monitoring go out through cmdu_start_monitor.
void mark_var_insts_fresh(ctb* mcmd, uint32_t capacity, rsrc_inst* ri, char kind) {
  std::vector<uint32_t> ids;
  for (auto*& e : ri->cache) {
    if (!e) continue;
    // Nobody wants it any more and its off command, if any, was lost with the old manager.
    if (e->uses == 0) {
      free_cached(e);
      e = nullptr;
      continue;
    }
    if (e->flags & CA_NOT_DEFINED) continue;
    // Overwrites all earlier flags, as what the previous manager said or was asked no longer
    // counts.
    e->flags = CA_ON_REQ | CA_ON_OUT;
    ids.push_back(e->id);
  }
  if (!ids.empty()) {
    cmdu_enable_disable_pattr_notify(true, capacity, mcmd, ri, ids.data(), uint32_t(ids.size()));
    if (cls_ext* ce = cls_ext_of(ri->cls)) ce->pac_outstanding += uint32_t(ids.size());
  }
  var_inst* start = nullptr;
  uint32_t n = 0;
  for (var_inst* v : ri->vars) {
    if (!v || (v->flags & VI_UNKNOWN)) continue;
    v->flags = uint16_t((v->flags | VI_NOT_MONITORED) & ~(VI_AWAY | VI_SHM_GONE | VI_UNKNOWN));
    // The away state is no longer an answer; queries wait for a value from the returned manager.
    inst_set_avail(v, false);
    // Only variables with registrations are restarted here. The pending bit is set directly, since
    // all of them go into one start command.
    if (var_has_regs(v)) {
      v->flags |= VI_PENDING_R;
      v->chain = start;
      start = v;
      ++n;
    }
  }
  (void)kind;
  if (start) cmdu_start_monitor(n, ri->cls->class_id, start, 1);
}

// True as soon as one variable of any class this manager serves has a registration; the class's
// own instance is looked at before its resources.
bool inst_rm_watched(rsrc_mgr_ctrl* rm) {
  auto watched = [](const rsrc_inst* ri) {
    if (!ri) return false;
    for (const var_inst* v : ri->vars)
      if (v && var_has_regs(v)) return true;
    return false;
  };
  for (uint32_t m = 0; m < CDB_number_cmmaps; ++m) {
    if (class_mgr_maps[m].rm_id != rm->rm_ID) continue;
    rsrc_class_ctrl* c = cdbi_class(class_mgr_maps[m].class_id);
    // A map entry alone is not enough: the class must currently be assigned to this very manager.
    if (!c || c->rm != rm) continue;
    cls_ext* ce = cls_ext_of(c);
    if (!ce) continue;
    if (watched(ce->rec.inst)) return true;
    void** all = nullptr;
    uint32_t n = 0;
    rst_array(&ce->tree, &all, &n);
    bool any = false;
    for (uint32_t i = 0; i < n && !any; ++i) any = watched(static_cast<rh_rec*>(all[i])->inst);
    // The array from rst_array belongs to this function and is freed before either way out of the
    // loop body.
    std::free(all);
    if (any) return true;
  }
  return false;
}

// State 1 handles the manager's exit, any other its return, class by class for the classes it
// currently serves.
void inst_change_state(rsrc_mgr_ctrl* rm, int state) {
  bool shm = rmc_has_segment(rm);
  for (uint32_t m = 0; m < CDB_number_cmmaps; ++m) {
    if (class_mgr_maps[m].rm_id != rm->rm_ID) continue;
    rsrc_class_ctrl* c = cdbi_class(class_mgr_maps[m].class_id);
    if (!c || c->rm != rm) continue;
    cls_ext* ce = cls_ext_of(c);
    if (!ce) continue;
    void** all = nullptr;
    uint32_t n = 0;
    rst_array(&ce->tree, &all, &n);
    if (state == 1) {
      for (rh_rec* r : ce->table)
        if (r) {
          // The flag is cleared first because the unref may free the record: one waiting for its
          // unbind answer has only the table's reference left. Records in the array are still held
          // by the tree.
          r->flags &= ~RH_BOUND;
          rh_unref(r);
        }
      ce->table.clear();
      eng_drop_tokens(ce);
      ce->rec.flags = uint16_t((ce->rec.flags & ~(RH_BIND_REQ | RH_BOUND)) | RH_RECOVER);
      ce->recovery = 0;
      ce->recovery_count = 0;
      if (ce->rec.inst) inst_mark_var_insts(ce->rec.inst, shm, 1);
      for (uint32_t i = 0; i < n; ++i) {
        auto* r = static_cast<rh_rec*>(all[i]);
        if (r->inst) inst_mark_var_insts(r->inst, shm, 1);
        r->flags &= ~(RH_BIND_REQ | RH_BOUND);
        // Unusable records keep their state and are not put forward for recovery.
        if (!(r->flags & RH_UNUSABLE)) r->flags |= RH_RECOVER;
      }
      // These answers will not come. The count is reset and those waiting on the class are woken
      // so that they do not wait for them.
      if (ce->pac_outstanding) {
        ce->pac_outstanding = 0;
        eng_wakeup(reinterpret_cast<uintptr_t>(c));
      }
    } else {
      ce->rec.flags &= ~RH_RECOVER;
      // This flag is set only while the class's recovery commands are being built and is cleared
      // at the end of the step.
      ce->recovery |= CLS_RECOVERING;
      ce->recovery &= ~CLS_RECOVERY_SENT;
      // Room for every resource in the tree plus the class's own instance.
      uint32_t cap = n + 1;
      ctb* mcmd = cmdu_make_common_mcmd(c->class_id);
      if (ce->rec.inst) mark_var_insts_fresh(mcmd, cap, ce->rec.inst, 'D');
      for (uint32_t i = 0; i < n; ++i) {
        auto* r = static_cast<rh_rec*>(all[i]);
        if (r->inst && !(r->flags & RH_UNUSABLE)) mark_var_insts_fresh(mcmd, cap, r->inst, 'd');
        r->flags &= ~RH_RECOVER;
      }
      // Nothing had to be requested. The unused block is cancelled, taken off the recovery count
      // if it was part of it, and released at once.
      if (!mcmd->cmd_buf || mcmd->cmd_buf->slots_used == 0) {
        mcmd->flags |= CTB_F_CANCELLED;
        if (mcmd->flags & CTB_F_RECOVERY) {
          mcmd->flags &= ~CTB_F_RECOVERY;
          if (ce->recovery_count) ce->recovery_count--;
        }
        // The call within the assertion does the releasing and is expected to return 1.
        QORD_ASSERT(free_ctb_check(mcmd) == 1, mcmd->refs, mcmd->pending, "empty recovery block");
      } else {
        ctb_queue_for_routing(mcmd);
      }
      if (eng_up().sami_reenable) eng_up().sami_reenable(c);
      ce->recovery &= ~CLS_RECOVERING;
    }
    std::free(all);
  }
}
