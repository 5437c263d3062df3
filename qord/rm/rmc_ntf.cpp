// Notifications from a manager: its segment, undefined resources, changed attribute values,
// match-set changes, segment exhaustion, moved resources.
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "qord/cdb/cdb_layout.h"
#include "qord/engine/eng_port.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/rm/rmc.h"
#include "qord/rm/rmc_handlers.h"
#include "qord/rm/rmc_port.h"
#include "qord/rm/rmc_shm.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/qord_trace.h"

namespace {
// Checks and applies what a manager reports unasked. The handlers bound the header before reading
// from it, and those about a class also require that the class belong to the reporting manager,
// before any record, instance or cached value changes. Effects then go to the engine, by direct
// calls and through eng_up(), and to the match-set, event and domain-table sides through the port
// held here, whose slots are tested before each call because they may be empty.
const rmc_up_port kUnconnected{};
const rmc_up_port* up_port = &kUnconnected;
}  // namespace

// Keeps the pointer, not a copy; null falls back to kUnconnected, so rmc_up() can always
// dereference it.
void rmc_connect_up(const rmc_up_port* port) { up_port = port ? port : &kUnconnected; }
const rmc_up_port& rmc_up() { return *up_port; }

namespace {

uint16_t target_of(const rmp::Msg& m) { return qk::get_h16(m.data() + rmp::kNtfTarget); }
uint16_t class_of(const rmp::Msg& m) { return qk::get_h16(m.data() + rmp::kNtfClassId); }

// The class a class-targeted notification names, when it is one of this manager's.
int own_class(rsrc_mgr_ctrl* rm, const rmp::Msg& m, cls_ext** out) {
  // Must come first: target_of and class_of read the raw bytes without a bound of their own.
  if (!m.has(0, rmp::kNtfHdrSize)) return RC_MALFORMED;
  if (target_of(m) != rmp::kTgtClass) return RC_TARGET;
  rsrc_class_ctrl* c = cdbi_class(class_of(m));
  if (!c || c->rm != rm || !cls_ext_of(c)) return RC_CLASS;
  *out = cls_ext_of(c);
  return 0;
}

bool handle_of_class(const qk_resource_handle_t& h, uint16_t class_id) {
  return (h.header & CU_RSRC_CLASS_MASK) == class_id;
}

// The instance an attribute notification addresses.
int val_attr_modified_not(rsrc_mgr_ctrl* rm, const rmp::Msg& m, rsrc_inst** inst, cls_ext** cls) {
  if (!m.has(0, rmp::kNtfHdrSize)) return RC_MALFORMED;
  uint16_t t = target_of(m);
  if (t != rmp::kTgtClass && t != rmp::kTgtResource) return RC_TARGET;
  rsrc_class_ctrl* c = cdbi_class(class_of(m));
  if (!c || c->rm != rm || !cls_ext_of(c)) return RC_CLASS;
  cls_ext* ce = cls_ext_of(c);
  *cls = ce;
  // A class without an instance still succeeds here with a null *inst, and attrs_changed then
  // skips its values; a resource without one is refused with RC_NO_INSTANCE.
  if (t == rmp::kTgtClass) {
    *inst = ce->rec.inst;
    return 0;
  }
  uint32_t idx = qk::get_h32(m.data() + rmp::kNtfRsrcIdx);
  rh_rec* r = idx < ce->table.size() ? ce->table[idx] : nullptr;
  // The slot alone is not proof: the record in it must carry the same index and class as the
  // message.
  if (!r || r->rsrc_index != idx || r->class_id != c->class_id) return RC_RSRC_INDEX;
  if (!r->inst) return RC_NO_INSTANCE;
  *inst = r->inst;
  return 0;
}

// Serves both attribute notifications: dynamic values go to the instance's variables and may
// trigger evaluation, the others replace entries of its attribute cache. Unknown ids are skipped,
// but a type that differs from the known one rejects the message.
int attrs_changed(rsrc_mgr_ctrl* rm, const rmp::Msg& m, bool dynamic) {
  rsrc_inst* ri = nullptr;
  cls_ext* ce = nullptr;
  int rc = val_attr_modified_not(rm, m, &ri, &ce);
  if (rc) return rc;
  uint32_t data = 0, n = 0;
  // Bounds all n records at once; the loop's get_value_rec calls report no failure and rely on
  // this.
  if (!m.u32(rmp::kAttrNtfData, data) || !m.u32(rmp::kAttrNtfCount, n) ||
      !m.array(rmp::kAttrNtfValues, n, rmp::kValueSize))
    return RC_MALFORMED;
  // Keeps m.size() - data below from wrapping: an offset of 120 in a message of 100 bytes would
  // otherwise yield a huge length.
  if (data > m.size()) return RC_MALFORMED;
  var_inst* eval = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    rmp::ValueView v;
    rmp::get_value_rec(m, rmp::kAttrNtfValues + rmp::kValueSize * i, v);
    if (!ri) continue;  // nobody watches the class's own attributes
    if (dynamic) {
      var_inst* vi = v.id < ri->vars.size() ? ri->vars[v.id] : nullptr;
      if (!vi || (vi->flags & VI_UNKNOWN)) continue;
      if (uint32_t(vi->type) != v.type) return RC_TYPE;
      // A value for a variable that is neither started nor pending is dropped before it is parsed.
      if (!(vi->flags & (VI_STARTED_R | VI_STARTED_Q | VI_PENDING_R | VI_PENDING_Q))) continue;
      qk_value_t val{};
      if (!rmp::parse_value(m, v, data, m.size() - data, val)) return RC_MALFORMED;
      inst_store_value(vi, vi->type, val);
      cu_free_value_1(vi->type, &val);
      if (vi->flags & VI_NOTIFY_FIRST) {
        // Its one notification is in: from now on its value is read from the segment.
        vi->flags &= ~VI_NOTIFY_FIRST;
        if (eng_up().observe) eng_up().observe(vi);
      }
      // Variables with registrations are linked through their own chain field, newest first: ids 4
      // then 7 give 7 -> 4.
      if (var_has_regs(vi)) {
        vi->chain = eval;
        eval = vi;
      }
    } else {
      cached_attr* e = v.id < ri->cache.size() ? ri->cache[v.id] : nullptr;
      if (!e || !e->def) continue;
      if (uint32_t(e->type) != v.type) return RC_TYPE;
      if (!(e->flags & CA_CACHED)) continue;
      qk_value_t val{};
      if (!rmp::parse_value(m, v, data, m.size() - data, val)) return RC_MALFORMED;
      // The old value is freed only after the new one has parsed, so a malformed value leaves the
      // cache as it was. The cache then owns val, which is why it is not freed here as in the
      // dynamic branch.
      cu_free_value_1(e->type, &e->value);
      e->value = val;
    }
  }
  // Runs once after the loop, so evaluation sees all values of the message and not a half-updated
  // set.
  if (eval && eng_up().eval) eng_up().eval(eval);
  return 0;
}

}  // namespace

int qornot_shmseg_id(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  if (!m.has(0, rmp::kRmSegmentLen)) return RC_MALFORMED;
  if (target_of(m) != rmp::kTgtConnection) return RC_TARGET;
  uint32_t id = qk::get_h32(m.data() + rmp::kRmSegmentBody);
  // Set before the segment is dealt with, so it holds on every path below, the refusals included.
  rm->state_flags |= RMC_LINKED;
  rmc_queue_for_send(rm);
  bool uses = rm->state_flags & RMC_USES_SHM;
  if (id != rmp::kSegmentAsk) {
    // A segment named by a manager that has none to name is refused like a wrong one.
    if (!uses) return RC_SHM_FAILED;
    // A named id is attached as given, while the -1 further down asks for a new segment.
    return shm_get_shm_seg(rm, int32_t(id)) == 0 ? 0 : RC_SHM_FAILED;
  }
  if (!uses) return 0;
  if (shm_get_shm_seg(rm, -1) != 0) {
    // No segment can be made for it now (its key file cannot be written on a full disk, or no
    // segment is left): the manager is served all the same, its sampled values coming in its
    // notifications, as for a manager that asks for none.
    int e = errno;
    QTRC(TRC_RMCTRL, "rmc: no shared memory for %s (%s): its values come in notifications\n",
         rm->rm_name, std::strerror(e));
    return 0;
  }
  // Reached only when a new segment exists, whose id the manager must now be told.
  qor_queue_shmseg_ID_to_rm(rm);
  return 0;
}

int qornot_rsrcs_undef(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  cls_ext* ce = nullptr;
  if (int rc = own_class(rm, m, &ce)) return rc;
  uint32_t n = 0;
  if (!m.u32(rmp::kUndefNtfCount, n) || !m.array(rmp::kUndefNtfHandles, n, rmp::kHandleSize))
    return RC_MALFORMED;
  std::vector<qk_resource_handle_t> hs(n);
  // All handles are checked before any is acted on, so one of a foreign class leaves every record
  // untouched.
  for (uint32_t i = 0; i < n; ++i) {
    hs[i] = rmp::get_handle(m.data() + rmp::kUndefNtfHandles + rmp::kHandleSize * i);
    if (!handle_of_class(hs[i], ce->cls->class_id)) return RC_HANDLE_CLASS;
  }
  if (n == 0) return 0;
  if (rmc_up().undefined) rmc_up().undefined(hs.data(), n);
  cmdu_undefine_not(hs.data(), n);
  bool marked = false;
  for (auto& h : hs) {
    rh_rec* r = rh_find(ce, h);
    // The class's own record is not a resource and is passed over, like a handle without a record.
    if (!r || r == &ce->rec) continue;
    // A handle listed twice in one message ends here too, since its first occurrence has set the
    // flag.
    if (r->flags & RH_UNDEFINED) return RC_UNDEF_TWICE;
    r->flags |= RH_UNDEFINED;
    if (r->flags & RH_INVALID) continue;
    if (r->inst) {
      inst_mark_var_insts(r->inst, false, 0);
      marked = true;
    }
    enqueue_ng_rh(ce, r);
  }
  // One wake-up serves the whole message, keyed by the address of the class control block.
  if (marked && ce->pac_outstanding == 0) eng_wakeup(reinterpret_cast<uintptr_t>(ce->cls));
  return 0;
}

int qornot_pattr_mod(rsrc_mgr_ctrl* rm, const rmp::Msg& m) { return attrs_changed(rm, m, false); }
int qornot_dattr_mod(rsrc_mgr_ctrl* rm, const rmp::Msg& m) { return attrs_changed(rm, m, true); }

int qornot_match_set_change(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  cls_ext* ce = nullptr;
  if (int rc = own_class(rm, m, &ce)) return rc;
  qk_resource_handle_t h{};
  uint32_t n = 0;
  if (!m.handle(rmp::kMsNtfHandle, h) || !m.u32(rmp::kMsNtfCount, n) ||
      !m.array(rmp::kMsNtfEntries, n, rmp::kMsNtfEntrySize))
    return RC_MALFORMED;
  if (!handle_of_class(h, ce->cls->class_id)) return RC_HANDLE_CLASS;
  // Translates the protocol's change codes to the layer's: 0 becomes 5, 1 becomes 2, 2 becomes 3.
  // The check for change > 2 below keeps the index inside this table.
  static const uint32_t to_layer[3] = {5, 2, 3};
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = m.data() + rmp::kMsNtfEntries + rmp::kMsNtfEntrySize * i;
    uint32_t change = qk::get_h32(p + 8);
    if (change > 2) return RC_CHANGE_KIND;
    if (rmc_up().match_change)
      rmc_up().match_change(ce->cls->class_id, h, qk::get_h32(p), qk::get_h32(p + 4),
                            to_layer[change]);
  }
  return 0;
}

int qornot_shmseg_exhausted(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  if (!m.has(0, rmp::kNtfHdrSize)) return RC_MALFORMED;
  if (target_of(m) != rmp::kTgtConnection) return RC_TARGET;
  shm_update_seg_size(rm);
  // Returned even though the notification was handled: the nonzero code stops the stream, and
  // being negative it escapes the dump that parse_rsp_msg makes for positive codes.
  return RC_SHM_EXHAUSTED;
}

int qornot_rsrc_moved(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  cls_ext* ce = nullptr;
  if (int rc = own_class(rm, m, &ce)) return rc;
  qk_resource_handle_t h{};
  uint64_t node = 0;
  if (!m.handle(rmp::kMovedHandle, h) || !m.u64(rmp::kMovedNode, node)) return RC_MALFORMED;
  if (!handle_of_class(h, ce->cls->class_id)) return RC_HANDLE_CLASS;
  if (!(ce->cls->props & cdb::kClassMtypeGlobalized)) return RC_MOVED_CLASS;
  // Moves between nodes are the peer side's: without a node table no node can be named.
  if (node == node_ID) return RC_MOVED_NODE;
  // An empty slot gives 0xFFFF, the same answer as an unknown node, so both are refused below.
  uint16_t number = rmc_up().node_number_of_id ? rmc_up().node_number_of_id(node) : 0xFFFF;
  if (number == 0xFFFF) return RC_MOVED_NODE;
  rh_rec* r = rh_find(ce, h);
  // A resource with no usable record or no instance has nothing to redirect, and the move is
  // accepted silently.
  if (r && !(r->flags & RH_UNUSABLE) && r->inst) {
    // The instance is marked before the port's moved call, which promises its receiver exactly
    // that.
    r->inst->flags |= RI_REDIRECTED;
    r->inst->redirect_node = number;
    if (rmc_up().moved) rmc_up().moved(r->inst, number);
  }
  return 0;
}
