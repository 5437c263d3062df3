// Command processing of event registrations, unregistrations, proxy unregistrations and
// event-state queries: what the command engine hands the event side (block steps of its port)
// once routing has chosen this node.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "qord/base/base_up_port.h"
#include "qord/base/ctb.h"
#include "qord/base/mcp.h"
#include "qord/base/mcp_req.h"
#include "qord/client/cci.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/events/core/ev_engine.h"
#include "qord/events/events.h"
#include "qord/events/glue/ev_glue.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/qord_trace.h"

static const char qord_src_version[] = "1.0";

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

// Length and pointer come from slot 0 of the command buffer. With no buffer or no used slot the
// result is null and the length 0, so callers test the pointer before they compare the length.
const uint8_t* request(const ctb* b, uint32_t* len) {
  *len = 0;
  if (!b->cmd_buf || b->cmd_buf->slots_used < 1) return nullptr;
  *len = b->cmd_buf->slots[0].len;
  return b->cmd_buf->slots[0].buf;
}

// A negative fd marks the session of a peer daemon; a block without a session counts as neither
// peer nor client.
bool is_peer(const ctb* b) { return b->session && b->session->fd < 0; }

// One answer of the registration family: the common head, the registration id in word 4,
// `fixed` bytes, completion word 1 when last.
uint8_t* answer(ctb* b, uint32_t code, uint32_t fixed, uint32_t reg_id, uint32_t error,
                const uint8_t* ced, bool last) {
  // A block that has lost its session gets no answer, so callers that write further words must
  // first test for null, as qevent_answer does.
  if (!b->session) return nullptr;
  uint8_t* r = mcprsp_d_common(b->session, b->version, b, code, b->slots[0].cmd_id, 1, fixed, error,
                               nullptr, ced, 0, 0);
  qk::put_h32(r + qorp::kRspComplete, last ? 1 : 0);
  qk::put_h32(r + qorp::kRspRegId, reg_id);
  if (last) b->slots[0].flags |= CTB_S_ANSWERED;
  return r;
}

void unlink_from_session(ctb* b) {
  cci_conn* s = b->session;
  if (!s) return;
  // The walk confirms that the block is on this session's list before any link is changed; a block
  // that is not on it leaves the list as it was.
  for (ctb* p = s->reg_cmds.first; p; p = p->lnext) {
    if (p != b) continue;
    if (b->lprev)
      b->lprev->lnext = b->lnext;
    else
      s->reg_cmds.first = b->lnext;
    if (b->lnext)
      b->lnext->lprev = b->lprev;
    else
      s->reg_cmds.last = b->lprev;
    b->lnext = b->lprev = nullptr;
    return;
  }
}

// Attribute ids and the class or resource kind are read from the registration record, so this has
// to run while the block still has that record. Without a record, or with no instances, it does
// nothing.
void stop_caching_of(ctb* b, const std::vector<void*>& ris) {
  ev_reg* r = reg_of(b);
  if (!r || ris.empty()) return;
  evx_stop_caching(ris.data(), uint32_t(ris.size()), r->kind == 'D' ? 'P' : 'p', r->nret,
                   r->ret_ids);
}

void stop_monitoring(const std::vector<void*>& stop) {
  if (!stop.empty()) evx_stop_monitor(stop.data(), uint32_t(stop.size()));
}

void register_local_cmplt(ctb* b);

// The resource instances whose persistent attributes the registration returns: the class's
// own for a class target, else one per entry of the local list from the processing cursor.
std::vector<rsrc_inst*> caching_chain(ctb* b) {
  std::vector<rsrc_inst*> out;
  ev_reg* r = reg_of(b);
  if (b->flags & CTB_F_CLASS) {
    cls_ext* ce = cls_ext_of(b->class_id);
    QORD_ASSERT(ce, b->class_id, 0, "registration of a class that is not loaded");
    rsrc_inst* ri = ce->rec.inst ? ce->rec.inst : inst_get_rsrc_inst(b->class_id, 'D', &ce->rec);
    // For a peer the redirect state is reset before it is tested, so the test below sees what is
    // left after the reset.
    if (is_peer(b)) inst_reset_redir_state(ri);
    if (!(ri->flags & RI_REDIRECTED)) out.push_back(ri);
    return out;
  }
  rhcl* l = local_list(b);
  if (!l) return out;
  for (uint32_t i = l->proc_cursor; i < l->count; ++i) {
    rhcl_ent& e = l->e[i];
    rsrc_inst* ri = e.rec->inst ? e.rec->inst : inst_get_rsrc_inst(b->class_id, 'd', e.rec);
    if (is_peer(b) && (ri->flags & RI_REDIRECTED)) inst_reset_redir_state(ri);
    if (ri->flags & RI_REDIRECTED) {
      // The resource moved to another node, which serves it now: its entry is done here. (A
      // registration of a class whose resources move sends the handles of moved resources to
      // their node through the peer list when it is sorted.)
      e.flags |= RHE_DONE;
      continue;
    }
    // The mark keeps a resource listed twice from entering twice. For entries A, B, A the caller's
    // linking would end by setting A's link to null, leaving a chain of one with a count of three.
    // The caller clears the mark once the request is made.
    if (r && r->nret && !(ri->flags & RI_ON_CHAIN)) {
      ri->flags |= RI_ON_CHAIN;
      out.push_back(ri);
    }
  }
  // Entries from reg_cursor up to proc_cursor have now had their caching looked after but have no
  // predicates yet; register_local_cmplt takes exactly that range.
  l->proc_cursor = l->count;
  return out;
}

// Wakes a registration that cmd_register_local left waiting for attribute values. The argument is
// the block itself, and the recorded flag tells whether the registration was ended during the
// wait.
void send_pending_pac(uintptr_t, uintptr_t arg, uint32_t) {
  ctb* b = reinterpret_cast<ctb*>(arg);
  b->flags &= ~CTB_F_WAIT_CACHE;
  if (!(b->flags & CTB_F_REG_RECORDED)) {
    // Unregistered while the values were on their way: give back the caching asked for.
    rhcl* l = local_list(b);
    std::vector<void*> ris;
    if (b->flags & CTB_F_CLASS) {
      if (cls_ext* ce = cls_ext_of(b->class_id))
        if (ce->rec.inst) ris.push_back(ce->rec.inst);
    } else if (l) {
      // Only the range this wait was for is given back: entries before reg_cursor were completed
      // earlier, and those from proc_cursor on have not asked for caching.
      for (uint32_t i = l->reg_cursor; i < l->proc_cursor; ++i)
        if (l->e[i].rec->inst) ris.push_back(l->e[i].rec->inst);
    }
    stop_caching_of(b, ris);
    free_ctb_check(b);
    return;
  }
  register_local_cmplt(b);
  engine_complete_responses();
}

// Second half of a local registration, run at once or after the wait for attribute values. It
// collects the variable instances of the targets, ties them to the registration through
// reg_assgn_insts, and starts monitoring for those that call reports as needing it.
void register_local_cmplt(ctb* b) {
  ev_reg* r = reg_of(b);
  QORD_ASSERT(r, b->trk_index, 0, "registration completion without a record");
  uint8_t refresh = EVX_ASSIGN_NONE;
  // The refresh mark of a class registration is used up here, so a later completion of the same
  // block does not report a refresh again.
  if ((b->flags & CTB_F_REG_REFRESH) && (b->flags & CTB_F_CLASS)) {
    refresh = EVX_ASSIGN_REFRESH;
    b->flags &= ~CTB_F_REG_REFRESH;
  }
  std::vector<var_inst*> vars;
  if (b->flags & CTB_F_CLASS) {
    cls_ext* ce = cls_ext_of(b->class_id);
    if (ce && !(ce->rec.inst && (ce->rec.inst->flags & RI_REDIRECTED))) {
      var_inst* v = inst_find_var_inst(b->class_id, r->attr_id, 'D', &ce->rec);
      v->refresh = refresh;
      vars.push_back(v);
    }
    b->flags |= CTB_F_REG_LOCAL_DONE;
  } else if (rhcl* l = local_list(b)) {
    bool by_select = r->code == qorp::kCmdRegEventSelect;
    std::vector<qk_resource_handle_t> invalid;
    for (uint32_t i = l->reg_cursor; i < l->proc_cursor; ++i) {
      rhcl_ent& e = l->e[i];
      if (e.flags & RHE_DONE) continue;
      e.flags |= RHE_DONE;
      // Tested again although caching_chain skipped redirected resources, because a resource can
      // be redirected while the block waits for values.
      if (e.rec->inst && (e.rec->inst->flags & RI_REDIRECTED)) continue;
      // A resource that became unusable is dropped from a registration by selection, and its
      // caching is given back. A registration by handle keeps going: the instance still gets its
      // predicate, and the handle is removed below with kind 1, no longer matching.
      if (by_select && (e.rec->flags & RH_UNUSABLE)) {
        if (r->nret && e.rec->inst) {
          void* one[1] = {e.rec->inst};
          evx_stop_caching(one, 1, 'p', r->nret, r->ret_ids);
        }
        continue;
      }
      var_inst* v = inst_find_var_inst(b->class_id, r->attr_id, 'd', e.rec);
      // One reason is kept per instance, tested in this order: an entry flagged both as assigned
      // and as refresh is reported as assigned.
      v->refresh = (e.flags & EVX_TGT_ASSIGN)       ? uint8_t(EVX_ASSIGN)
                   : (e.flags & EVX_TGT_ASSIGN_NEW) ? uint8_t(EVX_ASSIGN_NEW)
                   : (e.flags & EVX_TGT_REFRESH)    ? uint8_t(EVX_ASSIGN_REFRESH)
                                                    : refresh;
      vars.push_back(v);
      if (!by_select && (e.rec->flags & RH_UNUSABLE)) invalid.push_back(e.rec->handle);
    }
    l->reg_cursor = l->proc_cursor;
    // The list is freed only when all of it was processed. If proc_cursor is 3 and count is 5,
    // entries 3 and 4 stay for the next round, which starts at reg_cursor 3.
    if (l->proc_cursor == l->count) {
      free_rhcl(l);
      b->local_targets = nullptr;
    }
    if (!invalid.empty())
      reg_remove_from_event_rsrc_list(b, invalid.data(), uint32_t(invalid.size()), 1);
  }
  if (vars.empty()) return;
  std::vector<ev_var*> evs;
  for (var_inst* v : vars) evs.push_back(&v->ev);
  // Sized for the case that every instance needs monitoring started; the result n says how many
  // slots were filled.
  std::vector<void*> start(vars.size());
  uint32_t n = reg_assgn_insts(b, evs.data(), uint32_t(evs.size()), start.data());
  if (n == 0) return;
  auto* first = static_cast<var_inst*>(start[0]);
  // Links the instances in the order returned and ends the chain with null: for n = 3, 0 to 1, 1
  // to 2, 2 to null. Old links are overwritten.
  for (uint32_t i = 0; i < n; ++i)
    static_cast<var_inst*>(start[i])->chain =
        i + 1 < n ? static_cast<var_inst*>(start[i + 1]) : nullptr;
  QTRC(TRC_REG, "reg: registration %u starts monitoring of %u instances\n", r->reg_id, n);
  cmdu_start_monitor(1, b->class_id, first, n);
}

}  // namespace

// ---- registration -------------------------------------------------------------------------------

void cmd_pre_register(eng_elem* e) {
  ctb* b = eng_drop_elem(e);
  b->flags &= ~CTB_F_FIRST_PHASE;
  uint32_t len = 0;
  uint8_t* q = b->cmd_buf && b->cmd_buf->slots_used ? b->cmd_buf->slots[0].buf : nullptr;
  len = q ? b->cmd_buf->slots[0].len : 0;
  QORD_ASSERT(q && len >= req::kRegIds, len, b->trk_index, "registration without request");
  // Written into the stored request itself, so it has to come before reg_register, which takes the
  // registration from that request.
  qk::put_h32(q + req::kRegZero, b->trk_index);
  uint32_t code = qk::get_h32(q + req::kCode);
  uint32_t reg_id = qk::get_h32(q + req::kRegId);
  cci_conn* s = b->session;

  // A peer's registration is recorded only if its id is new on that session. Otherwise
  // reg_check_for_prior_reg has handed the resources to the earlier block, and this one is
  // answered with error 0 but not recorded. That call has effects, so it stands last, where it
  // runs only if the other cases fail.
  bool record = ((b->flags & CTB_F_CLASS) && (b->flags & CTB_F_SUBDIVIDED)) || (s && s->fd >= 0) ||
                (s && reg_check_for_prior_reg(b) == 1);
  uint32_t error = 0;
  uint8_t* ced = nullptr;
  if (record) {
    error = reg_register(b, &ced);
    if (error == 0) b->flags |= CTB_F_REG_RECORDED;
  }
  if (b->flags & CTB_F_REG_RECORDED) {
    bool dm_client = s && s->fd >= 0 && (b->flags & CTB_F_SCOPE_DM);
    rsrc_class_ctrl* c = cdbi_class(b->class_id);
    // Such a registration is recorded and answered as a success, but it is neither routed nor
    // given a match set.
    bool nothing = dm_client && c && !c->nlm[1];
    if (!nothing) {
      if (local_list(b) || peer_list(b) || (b->flags & CTB_F_CLASS)) {
        if ((b->flags & CTB_F_CLASS) && is_peer(b)) b->flags |= CTB_F_LOCAL;
        if (code == qorp::kCmdRegEventHandle && s && s->fd >= 0) {
          // The client named the resource itself: it enters the resource list without an
          // assignment to report.
          rhcl* l = local_list(b) ? local_list(b) : peer_list(b);
          if (l && l->count) {
            qk_resource_handle_t h = l->e[0].rec->handle;
            reg_add_refresh_event_rsrc_list(b, &h, 1, 1, 0, 0);
          }
        }
        if (!(b->flags & CTB_F_ON_RTGQ)) ctb_queue_for_routing(b);
      } else if (!(b->node_list && b->node_list->count == 0)) {
        // No targets are known yet, so a match set is asked for, unless the node list is present
        // and empty. The flag makes cmd_unreg remove the match set later.
        evx_make_sami_cmd(b);
        b->flags |= CTB_F_MSET_SENT;
      }
    }
  }
  // Success and failure both end in this one final answer. The error data stays owned here and is
  // freed after it.
  answer(b, code, qorp::kRspHeadSize, reg_id, error, ced, true);
  std::free(ced);
  QTRC(TRC_REG, "reg: registration %u of block %u %s (error 0x%x)\n", reg_id, b->trk_index,
       (b->flags & CTB_F_REG_RECORDED) ? "recorded" : "not recorded", error);
  free_ctb_check(b);
  engine_complete_responses();
}

void cmd_register_local(eng_elem* e) {
  ctb* b = eng_drop_elem(e);
  // The registration may have been ended between routing and this step; then no caching or
  // monitoring is started.
  if (!(b->flags & CTB_F_REG_RECORDED)) {
    free_ctb_check(b);
    return;
  }
  ev_reg* r = reg_of(b);
  std::vector<rsrc_inst*> chain = caching_chain(b);
  uint32_t missing = 0;
  if (r->nret && !chain.empty()) {
    for (size_t i = 0; i < chain.size(); ++i)
      chain[i]->chain = i + 1 < chain.size() ? chain[i + 1] : nullptr;
    missing = inst_request_pattr_caching(chain[0], uint32_t(chain.size()),
                                         r->kind == 'D' ? 'P' : 'p', r->nret, r->ret_ids);
  }
  for (rsrc_inst* ri : chain) ri->flags &= ~RI_ON_CHAIN;
  if (missing) {
    // The callback receives the bare address of the block, so this path returns without
    // free_ctb_check and the flag shows that a wait is outstanding.
    b->flags |= CTB_F_WAIT_CACHE;
    sched_wait(send_pending_pac, reinterpret_cast<uintptr_t>(cdbi_class(b->class_id)),
               reinterpret_cast<uintptr_t>(b));
    return;
  }
  register_local_cmplt(b);
  free_ctb_check(b);
}

// ---- unregistration -----------------------------------------------------------------------------

void cmd_unreg(eng_elem* e) {
  ctb* b = eng_drop_elem(e);
  uint32_t len = 0;
  const uint8_t* q = request(b, &len);
  uint32_t reg_id = q && len >= req::kUnregSize ? qk::get_h32(q + req::kUnregRegId) : 0;
  std::vector<void*> stop, caching;
  ctb* reg = reg_unreg_event(b->session, reg_id, &stop, &caching);
  if (reg) {
    // The order matters: caching, the remote unregistration and the match set are all worked out
    // from the block, so they come before it is unlinked, loses its session and may be freed.
    // Clearing the recorded flag tells a registration step still queued or waiting to stop.
    stop_monitoring(stop);
    stop_caching_of(reg, caching);
    evx_make_runreg_cmd(reg);
    if (reg->flags & CTB_F_MSET_SENT) evx_remove_match_set(reg);
    reg->flags &= ~CTB_F_REG_RECORDED;
    unlink_from_session(reg);
    reg->session = nullptr;
    free_ctb_check(reg);
  }
  // A peer gets no answer to an unregistration; a client is told when the id was not registered.
  if (b->session && !is_peer(b)) {
    uint8_t* ced = reg ? nullptr : mcp_make_ced(b->locale_name, QMSG_2610_345, nullptr);
    uint32_t error = reg ? 0u : uint32_t(qorp::kErrNoRegistration);
    answer(b, qorp::kCmdUnregEvent, qorp::kRspHeadSize, reg_id, error, ced, true);
    std::free(ced);
  }
  b->pending = 0;
  b->slots[0].pending = 0;
  free_ctb_check(b);
}

void cmd_punreg(eng_elem* e) {
  ctb* p = eng_drop_elem(e);
  uint32_t len = 0;
  const uint8_t* q = request(p, &len);
  // A request too short to hold the kind is treated as kind 0, the plain one.
  int kind = q && len >= ev_punreg_req_size ? int(qk::get_h32(q + 12)) : 0;
  // Index and sequence number are looked up together, and the registration may be gone by now; the
  // command is then finished without touching any predicate.
  ctb* reg = ctb_find(p->origin_index, p->origin_seq);
  rhcl* l = local_list(p);
  if (reg && reg_of(reg) && l && l->proc_cursor < l->count) {
    std::vector<void*> rhs;
    for (uint32_t i = l->proc_cursor; i < l->count; ++i) rhs.push_back(l->e[i].rec);
    std::vector<void*> stop, caching;
    reg_punreg_event_block(reg, rhs.data(), uint32_t(rhs.size()), kind, &stop, &caching);
    stop_monitoring(stop);
    stop_caching_of(reg, caching);
  }
  if (l) l->proc_cursor = l->count;
  p->pending = 0;
  p->slots[0].pending = 0;
  free_ctb_check(p);
}

// ---- event-state queries ------------------------------------------------------------------------

namespace {

constexpr uint32_t kQeventFixed = 64;

uint8_t* qevent_answer(ctb* b, uint32_t reg_id, uint32_t error, const uint8_t* ced, uint32_t events,
                       bool last) {
  uint8_t* r = answer(b, qorp::kCmdQueryEvent, kQeventFixed, reg_id, error, ced, last);
  if (r) {
    qk::put_h32(r + qorp::kRspHeadSize, events);
    qk::put_h32(r + qorp::kRspHeadSize + 4, 0);
  }
  return r;
}

uint32_t qevent_reg_id(const ctb* b) {
  uint32_t len = 0;
  const uint8_t* q = request(b, &len);
  return q && len >= req::kQeSize ? qk::get_h32(q + req::kQeRegId) : 0;
}

}  // namespace

void cmd_pre_qevent(eng_elem* e) {
  ctb* b = eng_drop_elem(e);
  b->flags &= ~CTB_F_FIRST_PHASE;
  uint32_t reg_id = qevent_reg_id(b);
  ctb* reg = reg_get_reg_ctb(b->session, reg_id, 0);
  if (!reg || !reg_of(reg)) {
    uint8_t* ced = mcp_make_ced(b->locale_name, QMSG_2610_345, nullptr);
    qevent_answer(b, reg_id, qorp::kErrNoRegistration, ced, 0, true);
    std::free(ced);
    free_ctb_check(b);
    return;
  }
  // The query takes over the registration's identity, by which cmd_qevent finds the registration
  // again for a client's query.
  b->origin_index = reg->trk_index;
  b->origin_seq = reg->seq;
  b->class_id = reg->class_id;
  b->flags |= reg->flags & (CTB_F_SUBDIVIDED | CTB_F_GLOBALIZED);
  reg_qevent_assign_rhs(b, reg);
  // An empty resource list leaves nothing pending, so the query is answered here, with no events
  // and marked last; no later step would do it.
  if (b->pending) {
    ctb_queue_for_routing(b);
  } else {
    qevent_answer(b, reg_id, 0, nullptr, 0, true);
  }
  free_ctb_check(b);
}

void cmd_qevent(eng_elem* e) {
  ctb* b = eng_drop_elem(e);
  uint32_t reg_id = qevent_reg_id(b);
  // A peer's query names its registration's copy here by the id the copy has on this node's
  // connection to the peer (the origin it carries is a block of the peer's).
  ctb* reg = is_peer(b) ? reg_get_reg_ctb(b->session, reg_id, 0)
                        : ctb_find(b->origin_index, b->origin_seq);
  ev_reg* r = reg_of(reg);
  rhcl* l = local_list(b);
  if (l) {
    for (uint32_t i = l->proc_cursor; i < l->count; ++i) {
      rhcl_ent& ent = l->e[i];
      rsrc_inst* ri = ent.rec->inst;
      uint32_t events = 0, error = 0;
      uint8_t* ced = nullptr;
      // The peer asked here because its registration watched the resource on this node, and
      // the query overtook this node's event that named the node serving the resource now:
      // the peer is told that node and asks there itself.
      uint16_t moved = 0;
      if (is_peer(b) && reg && (reg->flags & CTB_F_GLOBALIZED))
        moved = ri && (ri->flags & RI_REDIRECTED) ? ri->redirect_node
                                                  : reg_moved_to(reg, &ent.rec->handle);
      uint64_t moved_to = 0;
      // If the node's id cannot be found, the entry falls through and is answered below like the
      // others.
      if (moved && base_up().id_of_node &&
          base_up().id_of_node(&cluster_domain_info[0], moved, &moved_to)) {
        // Counted down before each answer, so that only the one reaching 0 is marked last: with
        // three entries the counter goes 2, 1, 0 and the third answer completes the query.
        if (b->pending) b->pending--;
        if (b->slots[0].pending) b->slots[0].pending--;
        QTRC(TRC_REG, "reg: event query of registration %u names node %u\n", reg_id, moved);
        mcprsp_peer_moved(b, 0, qorp::kCmdQueryEvent, i, moved_to);
        continue;
      }
      if (ri && (ri->flags & RI_REDIRECTED)) {
        error = qorp::kErrNotOnNode;
        ced = mcp_make_ced(b->locale_name, QMSG_2610_426, "s",
                           b->session && b->session->node_name ? b->session->node_name : "");
      } else if (r && ri && r->attr_id < ri->vars.size() && ri->vars[r->attr_id]) {
        ev_var* v = &ri->vars[r->attr_id]->ev;
        // Makes the instance a chain of its own, so that evaluation stops after it and covers this
        // resource alone. A resource without the variable instance is answered with 0 events and
        // no error.
        v->chained = 0;
        v->ev_next = nullptr;
        events = uint32_t(evgen_eval(v, int32_t(reg->trk_index), 1));
      }
      if (b->pending) b->pending--;
      if (b->slots[0].pending) b->slots[0].pending--;
      qevent_answer(b, reg_id, error, ced, events, b->slots[0].pending == 0);
      std::free(ced);
    }
    l->proc_cursor = l->count;
  }
  free_ctb_check(b);
}
