// Evaluation of event and rearm expressions and the events sent to sessions.
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_expr.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_event_record.h"
#include "qord/base/ctb.h"
#include "qord/cdb/cdb.h"
#include "qord/client/cci.h"
#include "qord/events/core/ev_engine.h"
#include "qord/events/core/ev_internal.h"
#include "qord/events/core/ev_record.h"
#include "qord/events/events.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.0";

ev_time ev_now;
// While this is true, evgen_eval leaves its queued events in the pending response messages, and
// evx_complete_responses has to be called later to finish them.
bool ev_defer_completion = false;

namespace {

// A number of 0 means no error and lets the expression be evaluated. The two must be changed
// together, because msg decides which arguments the error data is built with.
struct ev_err {
  uint32_t number;
  int msg;
  uint32_t arg;  // 0x40005: the evaluator's error, mapped
};

// The result is 0 for an unlisted code and also for error 0, which evgen_eval passes when the
// instance has no problem.
int msg_of(uint32_t error) {
  switch (error) {
    case qorp::kErrRsrcNotDefined:
      return QMSG_2610_400;
    case qorp::kErrRsrcUndefined:
      return QMSG_2610_401;
    case qorp::kErrShmDamaged:
      return QMSG_2610_402;
    case qorp::kErrRsrcStale:
      return QMSG_2610_403;
    case qorp::kErrEval:
      return QMSG_2610_404;
    case qorp::kErrPermission:
      return QMSG_2610_418;
    case qorp::kErrNodeLeft:
      return QMSG_2610_430;
    case qorp::kErrDAttrNotSupported:
      return QMSG_2610_420;
    case qorp::kErrNotOnNode:
      return QMSG_2610_426;
    case qorp::kErrMonitorSuspended:
      return QMSG_2610_427;
    case qorp::kErrMonitorNotStarted:
      return QMSG_2610_428;
    case qorp::kErrClassNotInstalled:
      return QMSG_2610_429;
    case qorp::kErrMonitorNoData:
      return QMSG_2610_433;
    default:
      return 0;
  }
}

// Messages that name a node.
bool takes_node(int msg) {
  // The error data of these messages takes one string argument, so callers use this test to choose
  // between the "s" and the empty format.
  return msg == QMSG_2610_426 || msg == QMSG_2610_429 || msg == QMSG_2610_430 ||
         msg == QMSG_2610_425;
}

// The results 0 and 1 are the domain numbers evx_node_id_of takes; -1 means neither scope flag is
// set. The SR scope wins when both are.
int domain_of(const ctb* b) {
  if (b->flags & CTB_F_SCOPE_SR) return 0;
  if (b->flags & CTB_F_SCOPE_DM) return 1;
  return -1;
}

// A block whose session has a negative fd counts as a peer's, and its events get the trailer.
bool local_client(const ctb* b) { return b->session && b->session->fd >= 0; }

uint32_t event_code(const ctb* b) {
  bool cls = (b->flags & CTB_F_CLASS) != 0;
  if (b->version == 16) return cls ? vkevr::kClassV16 : vkevr::kResourceV16;
  return cls ? vkevr::kClass : vkevr::kResource;
}

// A node-name array value (spine layout) as an array of strings.
qk_array_t* names_array(const uint8_t* p, uint32_t len) {
  if (!p || len < 8) return nullptr;
  uint32_t n = qk::get_h32(p);
  // Entries of 8 bytes start at byte 8, so a 40-byte value can hold at most (40 - 8) / 8 = 4
  // names. Dividing the length instead of multiplying n keeps a huge count from overflowing the
  // check.
  if (n > (len - 8) / 8) return nullptr;
  qk_array_t* a = cu_new_array_1(QK_CHAR_PTR_ARRAY, n);
  if (!a) return nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t off = qk::get_h32(p + 8 + 8 * i);
    std::string t;
    // A bad offset yields a placeholder instead of a skipped entry, so name i still belongs to
    // node id i.
    if (!qk::cstr_at(p, len, off, t)) t = "Unknown_Node_Name";
    a->elements[i].ptr_char = strdup(t.c_str());
  }
  return a;
}

// The 24-byte trailer of events for a peer's registration.
void peer_trailer(const ctb* b, const ev_reg* r, uint16_t flag, uint64_t node_id, uint8_t* t) {
  // Bytes 8 to 11 and 14 to 15 stay zero. In this file node_id is filled in only together with
  // flag 0x2.
  std::memset(t, 0, 24);
  qk::put_h32(t + 0, r->origin_index);
  qk::put_h32(t + 4, b->seq);
  qk::put_h16(t + 12, flag);
  qk::put_h64(t + 16, node_id);
}

void queue(ctb* b, const ev_reg* r, const std::vector<uint8_t>& rec, uint16_t tflag,
           uint64_t node_id) {
  if (local_client(b)) {
    evx_queue_event(b, rec.data(), uint32_t(rec.size()), nullptr);
    return;
  }
  uint8_t t[24];
  peer_trailer(b, r, tflag, node_id, t);
  evx_queue_event(b, rec.data(), uint32_t(rec.size()), t);
}

// The values of an instance as the evaluator sees them: value, @P, @R, @PR.
// A Counter's raw views are its raw samples; for every other variable they are the values.
void views(ev_var* v, const cdb_dattr* def, qk_value_t out[4]) {
  // A missing value is passed as a zeroed one, and pointer values are borrowed from the instance,
  // so the array must not outlive the evaluation. For a Counter sampled as 100 and then 160, @R is
  // 160 and @PR is 100, while the first two views hold its computed values.
  const qk_value_t* cur = evx_var_value(v);
  const qk_value_t* prev = evx_var_prev(v);
  out[0] = cur ? *cur : qk_value_t{};
  out[1] = prev ? *prev : qk_value_t{};
  if (def && def->var_type == CDB_VT_COUNTER && !cu_dtc_is_pointer_1(def->data_type)) {
    out[2] = v->raw;
    out[3] = v->raw_prev;
  } else {
    out[2] = out[0];
    out[3] = out[1];
  }
}

int event_notify(ev_var* v, ev_pred* p, bool result, const ev_err& err);

// Monitoring runs but no value can be evaluated yet: the value comes by notification and none
// has arrived, or it is read from shared memory and has not been read yet (a Counter's first
// rate comes only after its reporting delay).
bool no_data(ev_var* v, uint16_t st) {
  if ((st & EVX_VS_BY_NOTIFY) && !evx_var_has_value(v)) return true;
  return v->ol.next != nullptr && !v->sampled;
}

}  // namespace

void evgen_set_time() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  ev_now.sec = tv.tv_sec;
  ev_now.usec = uint32_t(tv.tv_usec);
}

void ev_chain_add(ev_chain* c, ev_var* v) {
  // A variable is linked through its single ev_next field, so it can be on one chain at a time.
  // Adding it again is a no-op, and evgen_eval clears the mark when it takes the variable off.
  if (v->chained) return;
  v->chained = 1;
  v->ev_next = nullptr;
  if (c->last)
    c->last->ev_next = v;
  else
    c->first = v;
  c->last = v;
}

// Walks the chain and, for each variable, first derives one instance-wide error, then visits its
// predicates. Each predicate is either evaluated or given an error event through event_notify,
// which queues the record on the session. A negative reg_index visits the predicates of every
// registration, otherwise only those of that block. With query set, results are reported whether
// true or false and cur is not toggled. Returns the number of events queued.
int evgen_eval(ev_var* chain, int32_t reg_index, int query) {
  evgen_set_time();
  int queued = 0;
  for (ev_var* v = chain; v;) {
    // The link is saved and cleared before any predicate runs, so the variable can be put on a new
    // chain during its own evaluation.
    ev_var* next = v->ev_next;
    v->chained = 0;
    v->ev_next = nullptr;
    const cdb_dattr* def = evx_var_def(v);
    void* ri = evx_var_rinst(v);
    ev_rinfo info{};
    evx_rinst_info(ri, &info);
    uint16_t st = evx_var_state(v);
    uint32_t ierr = 0;
    bool undef = false, suspended = false;
    // The first matching condition wins, so an invalid handle hides a manager that is away, and
    // "no data" is reported only when nothing else is wrong. Redirection sets no error here,
    // because its handling differs per registration.
    if (info.rh_flags & EVX_RH_INVALID)
      ierr = qorp::kErrRsrcNotDefined;
    else if (info.rh_flags & EVX_RH_UNDEFINED) {
      ierr = qorp::kErrRsrcUndefined;
      undef = true;
    } else if (info.ri_flags & EVX_RI_REDIRECTED)
      suspended = true;
    else if (st & EVX_VS_SHM_GONE)
      ierr = qorp::kErrShmDamaged;
    else if (st & EVX_VS_UNSUPPORTED)
      ierr = qorp::kErrDAttrNotSupported;
    else if (st & EVX_VS_RM_AWAY)
      ierr = qorp::kErrRsrcStale;
    else if (st & EVX_VS_NOT_MONITORED)
      ierr = qorp::kErrMonitorNotStarted;
    else if (no_data(v, st))
      ierr = qorp::kErrMonitorNoData;

    for (ev_plink* l = v->preds.next; l != &v->preds;) {
      ev_plink* lnext = l->next;
      ev_pred* p = ev_pred_of(l);
      l = lnext;
      if (reg_index >= 0 && p->ctb_index != reg_index) continue;
      ctb* b = evx_ctb_by_index(p->ctb_index);
      QORD_ASSERT(b, uint32_t(p->ctb_index), 0, "evgen_eval: no block for a predicate");
      ev_err e{ierr, msg_of(ierr), 0};
      // Registrations above version 16 get no error for an undefined resource: the expression is
      // still evaluated, and PRED_UNDEFINED makes event_notify send an unassign event even if the
      // result is false. Version 16 gets the error itself.
      if (e.number == qorp::kErrRsrcUndefined && b->version > 16) e = ev_err{0, 0, 0};
      if (p->flags & PRED_ACCESS_DENIED) continue;
      bool denied = false;
      // Access is checked when the predicate is first evaluated and the answer is kept in its
      // flags. A refusal replaces any instance error, and the resource also leaves the
      // registration's list, locally or by a message to the peer.
      if (!(p->flags & PRED_ACCESS_OK)) {
        if (evx_acl_check(b, ri)) {
          p->flags |= PRED_ACCESS_OK;
        } else {
          p->flags |= PRED_ACCESS_DENIED;
          e = ev_err{qorp::kErrPermission, QMSG_2610_418, 0};
          denied = true;
          if (local_client(b) && !(b->flags & CTB_F_CLASS)) {
            reg_remove_from_event_rsrc_list(b, info.handle, 1, 1);
          } else if (!local_client(b)) {
            void* one[1] = {info.rh};
            evx_send_rh_to_unlink(b, one, 1);
          }
        }
      }
      uint16_t saved = 0;
      if (suspended && !denied) {
        e = ev_err{qorp::kErrMonitorSuspended, QMSG_2610_427, 0};
      } else if (query) {
        // These bits are set aside so that they do not affect the query's event, and are put back
        // at the end of the loop body, after event_notify has stripped the flags.
        saved = p->flags & PRED_QUERY_SAVED;
        p->flags = uint16_t((p->flags & ~PRED_QUERY_SAVED) | PRED_QUERY);
      }
      if (undef) p->flags |= PRED_UNDEFINED;

      if (e.number == 0) {
        bool result = false;
        // cur selects the expression: 0 the event expression, 1 the rearm expression.
        void* x = p->cur ? p->rearm : p->expr;
        daemon_cntrs[DC_PREDS_EVALUATED]++;
        if (!x) {
          // A predicate without an expression is true for any nonzero value and false when there
          // is no value.
          const qk_value_t* cur = evx_var_value(v);
          result = cur && cur->val_uint64 != 0;
        } else {
          qk_value_t vals[4];
          views(v, def, vals);
          int res = 0;
          int rc = cu_exec_expr_1(static_cast<const cu_expr_t*>(x), CU_EXEC_VIEWS, vals, 4, &res);
          if (rc != 0) {
            // Known evaluator errors become 1 to 5 and the rest are moved up by 100, so an unnamed
            // code 20 is reported as 120 and cannot be mistaken for a known one.
            uint32_t mapped = rc == CU_EXPR_EDIVZERO    ? 1
                              : rc == CU_EXPR_EOVERFLOW ? 2
                              : rc == CU_EXPR_ETYPE     ? 3
                              : rc == CU_EXPR_ENOVALUE  ? 4
                              : rc == CU_EXPR_EFORM     ? 5
                                                        : uint32_t(rc) + 100;
            e = ev_err{qorp::kErrEval, QMSG_2610_404, mapped};
          } else {
            result = res != 0;
          }
        }
        if (e.number == 0) {
          // With x > 90 and the rearm expression x < 70, a value of 95 queues an event and sets
          // cur to 1. A later 60 makes the rearm expression true and sets cur back to 0, even when
          // event_notify sends nothing for it. A false result is reported only if a flag asks for
          // it.
          if (result) {
            queued += event_notify(v, p, true, e);
            if (p->rearm && !query) p->cur ^= 1;
          } else if (p->flags & (PRED_IMMED | PRED_REFRESH | PRED_UNDEFINED | PRED_NO_MATCH |
                                 PRED_NO_GROUP | PRED_QUERY)) {
            queued += event_notify(v, p, false, e);
          }
        }
      }
      if (e.number != 0) {
        uint16_t had_immed = p->flags & PRED_IMMED;
        // Clearing cur before the call keeps EVF_RE_ARM out of error events and makes the next
        // evaluation start again with the event expression.
        p->flags &= uint16_t(~(PRED_IMMED | PRED_REFRESH));
        p->cur = 0;
        queued += event_notify(v, p, true, e);
        // These conditions can pass, so the predicate is marked to report its next successful
        // evaluation even if false. For "no data" the immediate-evaluation request is restored,
        // since it has not been answered yet.
        if (st & (EVX_VS_RM_AWAY | EVX_VS_SHM_GONE))
          p->flags |= PRED_REFRESH;
        else if (no_data(v, st))
          p->flags |= had_immed;
      }
      if (query) p->flags = uint16_t((p->flags & ~(PRED_QUERY_SAVED | PRED_QUERY)) | saved);
    }
    // The reset comes after the predicate loop, so all predicates visited in this pass see the
    // same value.
    if (def && def->var_type == CDB_VT_QUANTUM) evx_var_clear_value(v);
    v = next;
  }
  if (queued && !ev_defer_completion) evx_complete_responses();
  return queued;
}

namespace {

// Returns 1 when a record was queued and 0 when the event was suppressed or no record could be
// built. The early returns leave the predicate's one-time flags in place for a later event.
int event_notify(ev_var* v, ev_pred* p, bool result, const ev_err& err) {
  ctb* b = evx_ctb_by_index(p->ctb_index);
  QORD_ASSERT(b, uint32_t(p->ctb_index), 0, "event_notify: no block");
  ev_reg* r = reg_of(b);
  if (!r || !b->session) return 0;
  // 1. Rearm expression current, no error, rearm events not wanted: nothing sent.
  if (p->cur == 1 && err.number == 0 && !(p->flags & (PRED_REARM_WANTED | PRED_QUERY))) return 0;
  // 2. Flags.
  uint32_t ef = 0;
  // evgen_eval toggles cur only after this call, so cur still names the expression that was just
  // evaluated.
  if (p->cur == 1) ef |= EVF_RE_ARM;
  if (!result) ef |= EVF_EXPR_FALSE;
  if (p->flags & PRED_IMMED) ef |= EVF_IMMED_EVAL;
  if (p->flags & PRED_REFRESH) ef |= EVF_REFRESH;
  // An unassign reason takes precedence over a pending assignment, and no-match over no-group over
  // undefined, so an event carries a single reason.
  uint16_t unassign = p->flags & (PRED_UNDEFINED | PRED_NO_MATCH | PRED_NO_GROUP);
  if (unassign) {
    // A selection registration is not told of a resource it never heard of.
    if ((p->flags & PRED_BY_SELECT) && !(p->flags & PRED_SENT)) return 0;
    if (p->flags & PRED_NO_MATCH)
      ef |= EVF_UNASSIGN | EVF_UNASSIGN_NO_MATCH;
    else if (p->flags & PRED_NO_GROUP)
      ef |= EVF_UNASSIGN | EVF_UNASSIGN_NO_GROUP;
    else
      ef |= EVF_UNASSIGN | EVF_UNASSIGN_UNDEF;
  } else if (p->flags & PRED_ASSIGN) {
    ef |= EVF_ASSIGN_RESOURCE;
  } else if (p->flags & PRED_ASSIGN_NEW) {
    ef |= EVF_ASSIGN_NEW_RESOURCE;
  }
  if (p->flags & PRED_QUERY) ef |= EVF_QUERY_EVENT;

  void* ri = evx_var_rinst(v);
  ev_rinfo info{};
  evx_rinst_info(ri, &info);
  const cdb_dattr* def = evx_var_def(v);
  cci_conn* s = b->session;
  // 3. Errors.
  uint32_t number = err.number;
  int msg = err.msg;
  // The same rule as for unassignment, applied to a resource that is reported through an error.
  if ((number == qorp::kErrRsrcNotDefined || number == qorp::kErrRsrcUndefined) &&
      (p->flags & PRED_BY_SELECT) && !(p->flags & PRED_SENT))
    return 0;
  uint16_t tflag = 0;
  uint64_t tnode = 0;
  if (number == qorp::kErrMonitorSuspended) {
    // A suspended resource is handled in three ways. A globalized local registration hears of it
    // once, as the earlier refresh state shows whether it was reported. Another local client gets
    // "not on node" instead. A peer keeps the suspended error and finds the resource's node id in
    // the trailer.
    if ((b->flags & CTB_F_GLOBALIZED) && local_client(b)) {
      int prev = reg_set_refresh_state(b, info.handle, 0);
      if (prev >= 0 && (prev & ERS_REFRESH_REPORTED)) return 0;
    } else if (local_client(b)) {
      number = qorp::kErrNotOnNode;
      msg = QMSG_2610_426;
    } else {
      tflag = 0x2;
      uint64_t id = 0;
      if (info.node && evx_node_id_of(domain_of(b), info.node, &id)) tnode = id;
    }
  }
  uint8_t* ced = nullptr;
  if (number) {
    // This runs after the remapping above, so the text matches the number finally sent. The
    // evaluation message takes the mapped error and the attribute name, in that order.
    if (number == qorp::kErrEval)
      ced = evx_make_ced(s->locale_name, msg, "is", int(err.arg), def ? def->name : "");
    else if (takes_node(msg))
      ced = evx_make_ced(s->locale_name, msg, "s", evx_event_node_name(s));
    else
      ced = evx_make_ced(s->locale_name, msg, "");
  }
  bool v16 = b->version == 16;
  if (v16) ef &= EVF_V16_MASK;
  // The flags have been copied into ef by now, so the one-time ones can be dropped.
  p->flags &= PRED_KEEP_AFTER_EVENT;

  // 5. Values.
  std::vector<ev_rec_entry> entries;
  std::vector<qk_array_t*> made;
  uint16_t st = evx_var_state(v);
  ev_rec_entry first{};
  first.name = def ? def->name : "";
  first.id = def ? def->attr_id : r->attr_id;
  // The variable's own entry is present even on an error, with type QK_NONE and value 0, so the
  // returned attributes start at the second entry.
  if (number || (st & (EVX_VS_UNSUPPORTED | EVX_VS_NOT_MONITORED)) || !def) {
    first.type = QK_NONE;
    first.value.val_uint64 = 0;
  } else {
    first.type = def->var_type == CDB_VT_QUANTUM ? QK_NONE : def->data_type;
    const qk_value_t* cur = evx_var_value(v);
    if (cur) first.value = *cur;
  }
  entries.push_back(first);
  // A registration that was refused access gets no attribute values of the resource.
  if (number != qorp::kErrPermission && ri) {
    rsrc_class_ctrl* cls = info.cls;
    for (uint32_t i = 0; i < r->nret; ++i) {
      uint32_t id = r->ret_ids[i];
      qk_data_type_t t = QK_UNKNOWN;
      qk_value_t val{};
      // A missing attribute is left out and only flagged: with three requested and one missing,
      // the record has three entries, the variable's included.
      if (!evx_rinst_cached(ri, id, &t, &val)) {
        ef |= EVF_MISSING_PATTR;
        continue;
      }
      ev_rec_entry e{};
      const auto& pt = r->kind == 'D' ? cls->class_pattrs : cls->rsrc_pattrs;
      for (const cdb_pattr& a : pt)
        if (a.attr_id == id) e.name = a.name;
      e.id = id;
      e.type = t;
      e.value = val;
      // Node ids are replaced by names for registrations that asked for them. If the translation
      // fails, the entry keeps the numeric ids.
      if ((b->flags & CTB_F_NODE_NAMES) && cls && int32_t(id) == cls->nodeids_attr_id &&
          t == QK_UINT64_ARRAY) {
        const qk_array_t* ids = val.ptr_array;
        uint32_t len = 0;
        std::vector<uint64_t> idv;
        for (uint32_t k = 0; ids && k < ids->count; ++k) idv.push_back(ids->elements[k].val_uint64);
        uint8_t* nnl =
            xlate_node_ID_to_NNL(domain_of(b), 0, idv.data(), uint32_t(idv.size()), &len);
        qk_array_t* names = names_array(nnl, len);
        std::free(nnl);
        if (names) {
          // The entry only borrows the array, so it is kept here and freed after the record has
          // been built.
          made.push_back(names);
          e.name = "NodeNameList";
          e.id = vkevr::kNodeNameListId;
          e.type = QK_CHAR_PTR_ARRAY;
          e.value.ptr_array = names;
        }
      }
      if (!e.name) e.name = "";
      entries.push_back(e);
    }
  }
  // The mask is applied again because the attribute loop may have added EVF_MISSING_PATTR.
  if (v16) ef &= EVF_V16_MASK;

  // 6. The record.
  ev_rec_in in{};
  in.code = event_code(b);
  in.v16 = v16;
  in.reg_id = r->reg_id;
  in.flags = ef;
  in.handle = info.handle;
  in.class_name = info.cls ? info.cls->name : "";
  in.node_name = evx_event_node_name(s);
  in.sec = ev_now.sec;
  in.usec = ev_now.usec;
  in.entries = entries.data();
  in.count = uint32_t(entries.size());
  in.error = number;
  in.ced = ced;
  std::vector<uint8_t> rec = ev_build_record(in);
  std::free(ced);
  for (qk_array_t* a : made) {
    qk_value_t x{};
    x.ptr_array = a;
    cu_free_value_1(QK_CHAR_PTR_ARRAY, &x);
  }
  if (rec.empty()) return 0;
  queue(b, r, rec, tflag, tnode);
  daemon_cntrs[DC_EVENTS_GENERATED]++;
  // Set only once an event is queued, because the selection checks above read it as "the client
  // has heard of this resource".
  p->flags |= PRED_SENT;
  QTRC(TRC_EVGN, "evgn: event 0x%x for registration %u flags 0x%x error 0x%x\n", in.code, r->reg_id,
       ef, number);
  // 7. The refresh bookkeeping of a globalized route.
  if (local_client(b) && (b->flags & CTB_F_GLOBALIZED) && number != qorp::kErrMonitorSuspended &&
      r->pending)
    reg_set_refresh_state(b, info.handle, 1);
  return 1;
}

}  // namespace

// Sends an error or flag event for a registration without a predicate or attribute values. The
// time stamp is whatever evgen_set_time stored last, so a caller outside an evaluation has to call
// that first to get the current time.
int evgen_err_event_notify(ctb* b, const qk_resource_handle_t* handle, uint32_t error, int msg_no,
                           const uint8_t* ced, const char* ffdc, uint32_t flags,
                           const char* node_name, uint16_t node) {
  ev_reg* r = reg_of(b);
  cci_conn* s = b ? b->session : nullptr;
  if (!r || !s) return 0;
  bool v16 = b->version == 16;
  if (v16) {
    flags &= EVF_V16_MASK;
    // If masking leaves no error, flag or node, a version 16 client would get an event that says
    // nothing, so none is sent.
    if (!error && !flags && !node) return 0;
  }
  uint8_t* own = nullptr;
  // Error data passed in is used as it is and stays the caller's; only data made here is freed
  // below.
  if (!ced && error && msg_no) {
    const char* nn = node_name ? node_name : evx_event_node_name(s);
    own = takes_node(msg_no) ? evx_make_ced(s->locale_name, msg_no, "s", nn)
                             : evx_make_ced(s->locale_name, msg_no, "");
    ced = own;
  }
  rsrc_class_ctrl* cls = cdbi_class(b->class_id);
  ev_rec_in in{};
  in.code = event_code(b);
  in.v16 = v16;
  in.reg_id = r->reg_id;
  in.flags = flags;
  in.handle = handle;
  in.class_name = cls ? cls->name : "";
  in.node_name = node_name ? node_name : evx_event_node_name(s);
  in.sec = ev_now.sec;
  in.usec = ev_now.usec;
  in.entries = nullptr;
  in.count = 0;
  in.error = error;
  in.ced = ced;
  in.ffdc = ffdc;
  std::vector<uint8_t> rec = ev_build_record(in);
  std::free(own);
  if (rec.empty()) return 0;
  uint16_t tflag = 0;
  uint64_t tnode = 0;
  if (!local_client(b) && node) {
    tflag = 0x2;
    evx_node_id_of(domain_of(b), node, &tnode);
  }
  queue(b, r, rec, tflag, tnode);
  daemon_cntrs[DC_EVENTS_GENERATED]++;
  return 1;
}
