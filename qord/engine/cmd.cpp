// Local command processing: binding of classes and resources in their manager with park and
// resume, access checks, hand-over, selection resolution, handle validation, definition and
// dynamic-attribute queries.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "qord/base/mcp.h"
#include "qord/base/mcp_req.h"
#include "qord/client/acl.h"
#include "qord/client/cmdtab.h"
#include "qord/engine/eng_port.h"
#include "qord/engine/eng_rm.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/engine/qry.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.0";

namespace {

// The event side's step for a block: made at start by the event and match-set modules (the
// daemon checks every one); reaching an empty one is an internal inconsistency.
void event_step(void (*step)(eng_elem*), eng_elem* e) {
  QORD_ASSERT(step, e->block->kind, e->block->trk_index, "no event-side step for the block");
  step(e);
}

// The manager of a class that had none with a usable definition: its definition is read again
// (the program may have been installed since). A manager that still has none keeps why, for the
// refusal, and logs it when the cause changed: 2610-209 in the default log naming the program,
// and the definition-file record.
rsrc_mgr_ctrl* late_manager(rsrc_class_ctrl* c) {
  cdb_late_failure why;
  rsrc_mgr_ctrl* rm = cdb_bind_late(c, &why);
  if (!rm || !why.manager) return rm;
  if (rm->rm_classkey != 0) {
    rmc_clear_no_def(why.manager);
    return rm;
  }
  std::string what = why.program.empty()
                         ? "/usr/sbin/talm/cfg/rmdefs/" + std::string(why.manager->rm_name) + ".mdef"
                         : why.program;
  int err = why.err ? why.err : EINVAL;
  const char* call = why.program.empty() ? "open" : "stat";
  // The cause in the words of 2610-209, positional arguments filled here.
  std::string cause = mcp_text(nullptr, QMSG_2610_209);
  const std::string args[5] = {call, std::to_string(err), std::strerror(err), what, ""};
  for (int i = 0; i < 5; ++i) {
    for (const char* conv : {"s", "d"}) {
      // Built piece by piece: g++ 12 warns falsely (-Wrestrict) on the chained operator+.
      std::string ph = "%";
      ph += std::to_string(i + 1);
      ph += '$';
      ph += conv;
      for (size_t at = cause.find(ph); at != std::string::npos; at = cause.find(ph, at))
        cause.replace(at, ph.size(), args[i]), at += args[i].size();
    }
  }
  if (rmc_note_no_def(why.manager, cause, why.rc, err)) {
    log_load_error(call, what.c_str(), err);
    std::string name = why.manager->rm_name;
    if (name.size() > 79) name.resize(79);
    log_error(QORD_2610_107_ER, QORD_POS, why.rc, err, 0, 0, name.c_str());
  }
  return rm;
}

// Answers every block waiting for a class bind that can never come: the class's manager has no
// definition, or nothing is starting or connecting it.
void fail_class_waiters(cls_ext* ce, rsrc_mgr_ctrl* rm) {
  eng_elem* e = eng_take_all(ce->cp_wait);
  ce->rec.flags &= ~RH_BIND_REQ;
  while (e) {
    eng_elem* next = reinterpret_cast<eng_elem*>(e->link.next);
    ctb* b = eng_drop_elem(e);
    if (b->flags & CTB_F_INTERNAL)
      cmdu_rm_gone_irsp(b, rm, 0);
    else
      cmdu_rm_gone_rsp(b, rm, 0);
    e = next;
  }
}

// The class-point step of one element whose class is bound (or its manager away). The hand-over
// and the refusals run the freeing check themselves when they settle the block.
void class_point_ready(eng_elem* e, rsrc_class_ctrl* c) {
  ctb* b = eng_drop_elem(e);
  if (acl_check(b, 0) == 0) {
    cmdu_complete_direct_cmd(b, c);
  } else if (b->flags & CTB_F_INTERNAL) {
    cmdu_no_access_irsp(b);
  } else {
    cmdu_no_access_rsp(b);
  }
}

const eng_up_port kUnconnected{};
const eng_up_port* up_port = &kUnconnected;

}  // namespace

void eng_connect_up(const eng_up_port* port) { up_port = port ? port : &kUnconnected; }
const eng_up_port& eng_up() { return *up_port; }

namespace {

void process_block(eng_elem* e);

}  // namespace

void cmd_process_cmds(eng_elem* list) {
  // Definitions are answered from what this daemon holds and never wait; the other blocks may
  // go to a manager. Those are taken first and their requests written before the definitions
  // are worked out, so that a manager works on an enumeration while the daemon answers the
  // definitions sent with it. Each block is one command of a group whose order does not count,
  // or a whole ordered group, so no order a client asked for changes.
  eng_list held;
  while (list) {
    eng_elem* e = list;
    list = reinterpret_cast<eng_elem*>(e->link.next);
    e->link.next = nullptr;
    if (e->block->kind == CTB_K_QDEF) {
      eng_append(held, e);
      continue;
    }
    process_block(e);
  }
  if (eng_elem* defs = eng_take_all(held)) {
    // The blocks above may have asked for enumerations of their own (a query by selection
    // asks the manager for the selection's resources first): those are routed now, so that
    // they go in the same write as the client's own requests instead of after the definitions.
    // A client that enumerates a selection and queries by it has both reach the manager
    // together, which evaluates the selection once for the two.
    while (!qord_queue_empty(&routing_queue)) rtg_route_cmds(qord_dequeue_all(&routing_queue));
    qord_send_commands();
    while (defs) {
      eng_elem* e = defs;
      defs = reinterpret_cast<eng_elem*>(e->link.next);
      e->link.next = nullptr;
      process_block(e);
    }
  }
  engine_complete_responses();
}

namespace {

void process_block(eng_elem* e) {
  {
    ctb* b = e->block;
    b->flags &= ~CTB_F_LOCAL;
    bool first = b->flags & CTB_F_FIRST_PHASE;
    QTRC(TRC_CMDPROC, "cmd: block %u kind %u class %u flags 0x%x\n", b->trk_index, b->kind,
         b->class_id, b->flags);
    switch (b->kind) {
      case CTB_K_REGISTER:
        event_step(first ? eng_up().pre_register : eng_up().register_local, e);
        break;
      case CTB_K_DQUERY:
        if (first)
          cmd_fetch_handles(e);
        else
          cmd_query_d_local(e);
        break;
      case CTB_K_QDEF:
        cmd_qdef(e);
        break;
      case CTB_K_RMCMD:
      case CTB_K_RM_MULTI:
        if (first)
          cmd_fetch_handles(e);
        else if (b->flags & CTB_F_CLASS)
          cmd_send_to_RCCP(e);
        else
          cmd_send_to_RCP(e);
        break;
      case CTB_K_MSET_START:
        event_step(eng_up().sami, e);
        break;
      case CTB_K_MSET_STOP:
        event_step(eng_up().unsami, e);
        break;
      case CTB_K_UNREG:
        event_step(eng_up().unreg, e);
        break;
      case CTB_K_VALIDATE:
        cmd_valrh(e);
        break;
      case CTB_K_PARTIAL_UNREG:
        event_step(eng_up().punreg, e);
        break;
      case CTB_K_QEVENT:
        event_step(first ? eng_up().pre_qevent : eng_up().qevent, e);
        break;
      default:
        log_assert(QORD_POS, b->kind, b->trk_index, "block of unknown kind");
    }
  }
}

}  // namespace

// ---- class control points -----------------------------------------------------------------------

void cmd_send_to_RCCP(eng_elem* e) {
  ctb* b = e->block;
  cls_ext* ce = cls_ext_of(b->class_id);
  QORD_ASSERT(ce != nullptr, b->class_id, b->trk_index, "class command without class");
  rsrc_class_ctrl* c = ce->cls;
  // A class in recovery whose manager is connected again goes on as a bound one. One whose
  // manager went away and is not back waits for it like a first bind, which starts it again.
  rsrc_mgr_ctrl* bound_rm = class_rm(c);
  bool away = (ce->rec.flags & RH_RECOVER) && !(ce->rec.flags & RH_BOUND) && bound_rm &&
              bound_rm->rm_classkey != 0 && !(bound_rm->state_flags & RMC_CONNECTED);
  if ((ce->rec.flags & (RH_BOUND | RH_RECOVER)) && !away) {
    class_point_ready(e, c);
    return;
  }
  eng_append(ce->cp_wait, e);
  if (ce->rec.flags & RH_BIND_REQ) return;
  rsrc_mgr_ctrl* rm = class_rm(c);
  if (!rm || rm->rm_classkey == 0) rm = late_manager(c);
  if (!rm || rm->rm_classkey == 0) {
    // No manager can bind the class now: the command is answered at once instead of waiting.
    fail_class_waiters(ce, rm);
    return;
  }
  ce->rec.flags |= RH_BIND_REQ;
  if (rm->state_flags & RMC_STREAM_ERROR) return;
  rmc_add_class_bind(rm, c->class_id);
  if (!(rm->state_flags & RMC_LINKED)) {
    qor_start_rm(rm);
    if (!(rm->state_flags & (RMC_CONNECTED | RMC_CONNECTING | RMC_WINDOW))) {
      rmc_drop_class_binds(rm);
      fail_class_waiters(ce, rm);
    }
  } else {
    rmc_queue_for_send(rm);
  }
}

void cmd_send_pending_to_RCCP(rsrc_class_ctrl* c) {
  cls_ext* ce = cls_ext_of(c);
  eng_elem* e = eng_take_all(ce->cp_wait);
  if (!e) return;
  QORD_ASSERT(ce->rec.flags & (RH_BOUND | RH_RECOVER), c->class_id, ce->rec.flags,
              "class waiters released before the bind");
  while (e) {
    eng_elem* next = reinterpret_cast<eng_elem*>(e->link.next);
    e->link.next = nullptr;
    class_point_ready(e, c);
    e = next;
  }
}

// ---- resource control points --------------------------------------------------------------------

void cmd_send_to_RCP(eng_elem* e) {
  ctb* b = e->block;
  rhcl* l = local_list(b);
  QORD_ASSERT(l != nullptr, b->trk_index, b->kind, "resource command without handle list");
  cls_ext* ce = cls_ext_of(b->class_id);
  QORD_ASSERT(ce != nullptr, b->class_id, b->trk_index, "resource command without class");
  bool internal = b->flags & CTB_F_INTERNAL;
  uint32_t errors = 0, stalled = 0, need = 0, pend = 0, live = 0;
  for (uint32_t i = l->proc_cursor; i < l->count; ++i) {
    rhcl_ent& en = l->e[i];
    if (en.flags & (RHE_DONE | RHE_REPORTED)) continue;
    ++live;
    uint16_t rf = en.rec->flags;
    if (!(en.flags & (RHE_ACCESS_OK | RHE_ACCESS_DENIED))) {
      if (internal)
        en.flags |= RHE_ACCESS_OK;
      else if (rf & (RH_BOUND | RH_RECOVER))
        en.flags |= acl_check(b, 0) == 0 ? RHE_ACCESS_OK : RHE_ACCESS_DENIED;
    }
    if (en.flags & RHE_ACCESS_DENIED) {
      ++errors;
    } else if (rf & RH_RECOVER) {
      ++stalled;
    } else if (!(rf & (RH_BIND_REQ | RH_BOUND | RH_UNUSABLE))) {
      ++need;
    } else if (rf & RH_BIND_REQ) {
      ++pend;
    } else if (rf & RH_UNUSABLE) {
      en.flags |= RHE_ERROR;
      ++errors;
    }
  }
  if (errors) {
    if (internal)
      cmdu_proc_rh_errors(b);
    else
      cmdu_return_rh_errors(b);
    if (errors == live) {
      l = local_list(b);
      l->proc_cursor = l->count;
      eng_drop_elem(e);
      free_ctb_check(b);
      return;
    }
  }
  QORD_ASSERT(!(stalled && (need || pend)), stalled, need + pend, "stalled and unbound together");
  if (need) cmd_bind_to_RCP(b, need);
  if (b->flags & (CTB_F_WAIT_CLASS | CTB_F_WAIT_RM)) {
    eng_drop_elem(e);
    free_ctb_check(b);
    return;
  }
  if (need || pend) {
    b->flags |= CTB_F_WAIT_CLASS;
    eng_append(ce->rp_wait, e);
    return;
  }
  rsrc_mgr_ctrl* rm = class_rm(ce->cls);
  if ((b->flags & CTB_F_IN_RM_WQ) && rm) {
    b->flags |= CTB_F_WAIT_RM;
    rmc_hold_until_drained(rm, &e->link);
    return;
  }
  eng_drop_elem(e);
  cmdu_complete_direct_cmd(b, ce->cls);
}

void cmd_send_pending_to_RCP(rsrc_class_ctrl* c) {
  cls_ext* ce = cls_ext_of(c);
  eng_elem* e = eng_take_all(ce->rp_wait);
  while (e) {
    eng_elem* next = reinterpret_cast<eng_elem*>(e->link.next);
    e->link.next = nullptr;
    e->block->flags &= ~CTB_F_WAIT_CLASS;
    cmd_send_to_RCP(e);
    e = next;
  }
}

void cmd_send_stalled_to_RCP(rsrc_mgr_ctrl* rm) {
  qord_qlink* l = rmc_take_held(rm);
  while (l) {
    qord_qlink* next = l->next;
    auto* e = reinterpret_cast<eng_elem*>(l);
    e->link.next = nullptr;
    e->block->flags &= ~CTB_F_WAIT_RM;
    cmd_send_to_RCP(e);
    l = next;
  }
}

void cmd_bind_to_RCP(ctb* b, uint32_t n) {
  rhcl* l = local_list(b);
  cls_ext* ce = cls_ext_of(b->class_id);
  std::vector<qk_resource_handle_t> hs;
  std::vector<uint32_t> tokens;
  for (uint32_t i = l->proc_cursor; i < l->count && hs.size() < n; ++i) {
    rh_rec* r = l->e[i].rec;
    if (r->flags & (RH_BIND_REQ | RH_BOUND | RH_UNUSABLE | RH_RECOVER)) continue;
    if (l->e[i].flags & (RHE_DONE | RHE_REPORTED | RHE_ACCESS_DENIED)) continue;
    r->flags |= RH_BIND_REQ;
    hs.push_back(r->handle);
    tokens.push_back(eng_bind_token(ce, r));
  }
  if (hs.empty()) return;
  std::vector<uint8_t> rec = rmp::cmd_bind_rsrc(hs, tokens);
  uint8_t* body = nullptr;
  ctb* bb = cmdu_make_common_cmd(b->class_id, nullptr, nullptr, uint32_t(rec.size()), &body);
  std::memcpy(body, rec.data(), rec.size());
  bb->flags |= CTB_F_LOCAL | CTB_F_CLASS;
  bb->pending = 1;
  bb->slots[0].pending = 1;
  mcp_make_cmd_grp_pkt_hdr(bb);
  ctb_queue_for_routing(bb);
  QTRC(TRC_CMDPROC, "cmd: bind of %zu resources of class %u (block %u)\n", hs.size(), b->class_id,
       bb->trk_index);
}

// ---- selection resolution -----------------------------------------------------------------------

namespace {

const char* selection_of(const ctb* b) {
  if (b->kind == CTB_K_DQUERY) {
    const qord_xcb* x = b->cmd_buf;
    if (x && x->slots_used > 1 && x->slots[1].buf && x->slots[1].len)
      return reinterpret_cast<const char*>(x->slots[1].buf);
    return "";
  }
  const char* s = ctb_selection_buf(b);
  return s ? s : "";
}

void answer_all_slots(ctb* b, uint32_t error, int msg_no, const char* node) {
  for (int s = 0; s < b->nslots; ++s) {
    uint8_t* ced = node ? mcp_make_ced(b->locale_name, msg_no, "s", node)
                        : mcp_make_ced(b->locale_name, msg_no, nullptr);
    cmdu_class_error(b, s, nullptr, error, ced, 1);
    std::free(ced);
    b->slots[s].flags |= CTB_S_FINAL;
  }
}

}  // namespace

void cmd_fetch_handles(eng_elem* e) {
  ctb* b = e->block;
  b->flags &= ~CTB_F_FIRST_PHASE;
  if ((b->flags & CTB_F_SUBDIVIDED) && !(b->flags & CTB_F_ONE_NODE) && b->node_list &&
      b->node_list->count == 0) {
    b->flags |= CTB_F_SELECTED | CTB_F_ENUMERATING;
    eng_drop_elem(e);
    cmd_fetch_handles_complete(b->trk_index, b->seq);
    return;
  }
  std::string sel = selection_of(b);
  uint32_t len = sel.empty() ? rmp::kEnumLen : rmp::round8(uint32_t(sel.size() + 13));
  uint8_t* body = nullptr;
  ctb* eb = cmdu_make_common_cmd(b->class_id, b, nullptr, len, &body);
  std::vector<uint8_t> rec = rmp::cmd_enumerate(sel);
  std::memcpy(body, rec.data(), rec.size() < len ? rec.size() : len);
  qk::put_h32(body, len);
  eb->flags |= CTB_F_CLASS | CTB_F_ENUM_FOR | (b->flags & (CTB_F_SUBDIVIDED | CTB_F_GLOBALIZED));
  eb->origin_index = b->trk_index;
  eb->origin_seq = b->seq;
  if (b->flags & CTB_F_ONE_NODE) {
    eb->flags |= CTB_F_ONE_NODE;
    eb->node = b->node;
  } else if (b->node_list) {
    eb->node_list = b->node_list;
    b->node_list = nullptr;
  }
  eb->slots[0].row = uint16_t(0x9);
  // It asks the manager on the client's behalf: with the client's identity, for enumeration.
  eb->slots[0].perm = cmd_vgf_funcs[0x9].perm;
  mcp_make_cmd_grp_pkt_hdr(eb);
  b->flags |= CTB_F_ENUMERATING;
  eng_drop_elem(e);
  ctb_queue_for_routing(eb);
}

void cmd_enumerate_rsp(ctb* eb, const qk_resource_handle_t* handles, uint32_t count, int error,
                       const char* node_name, const char* error_text) {
  ctb* p = ctb_find(eb->origin_index, eb->origin_seq);
  QORD_ASSERT(p != nullptr, eb->origin_index, eb->origin_seq, "enumeration without its block");
  if (error % 2 == 0) p->flags |= CTB_F_SELECTED;
  if (error == 0) {
    if (count == 0 || !has_client(p)) return;
    cmdu_assign_rsrc_hndls_n(p, handles, count);
    p->flags |= CTB_F_ENUM_FOUND;
    if (!(p->flags & CTB_F_ON_RTGQ)) ctb_queue_for_routing(p);
    return;
  }
  if (!has_client(p)) return;
  static const struct {
    int error;
    uint32_t id;
    int msg;
    bool node;
  } map[] = {{1, qorp::kErrEnumRmEnded, QMSG_2610_412, false},
             {2, qorp::kErrEnum, QMSG_2610_413, false},
             {3, qorp::kErrPermission, QMSG_2610_418, false},
             {4, qorp::kErrClassNotInstalled, QMSG_2610_429, true},
             {5, qorp::kErrEnumNodeAway, QMSG_2610_431, true},
             {7, qorp::kErrNotOnNode, QMSG_2610_426, true}};
  for (auto& m : map) {
    if (m.error != error) continue;
    const char* node = node_name && *node_name               ? node_name
                       : p->session && p->session->node_name ? p->session->node_name
                                                             : "unknown";
    for (int s = 0; s < p->nslots; ++s) {
      uint8_t* ced = m.node ? mcp_make_ced(p->locale_name, m.msg, "s", node)
                            : mcp_make_ced(p->locale_name, m.msg, nullptr);
      cmdu_class_error(p, s, nullptr, m.id, ced, 0);
      std::free(ced);
    }
    (void)error_text;
    return;
  }
}

void cmd_fetch_handles_complete(uint32_t trk_index, uint32_t seq) {
  ctb* p = ctb_find(trk_index, seq);
  if (!p) return;
  p->flags &= ~CTB_F_ENUMERATING;
  if (has_client(p)) {
    if (!(p->flags & CTB_F_ENUM_FOUND)) {
      if (p->flags & CTB_F_SELECTED)
        answer_all_slots(p, qorp::kErrNoResources, QMSG_2610_407, nullptr);
      else
        answer_all_slots(p, qorp::kErrSelectFailed, QMSG_2610_408, nullptr);
      p->pending = 0;
      for (int s = 0; s < p->nslots; ++s) p->slots[s].pending = 0;
    } else {
      for (int s = 0; s < p->nslots; ++s) {
        if (p->slots[s].pending) continue;
        if (p->slots[s].flags & CTB_S_FINAL) continue;
        uint8_t* r = cmdu_class_error(p, s, nullptr, 0, nullptr, 1);
        if (r) qk::put_h32(r + 12, 3);
        p->slots[s].flags |= CTB_S_FINAL;
      }
    }
  } else if (!(p->flags & CTB_F_ENUM_FOUND)) {
    p->pending = 0;
  }
  free_ctb_check(p);
}

int cmd_end_answered(ctb* b) {
  bool fetch = b->flags & CTB_F_ENUM_FOR;
  uint32_t idx = b->origin_index, seq = b->origin_seq;
  int freed = free_ctb_check(b);
  if (freed == 1 && fetch) cmd_fetch_handles_complete(idx, seq);
  return freed;
}

// ---- local requests -----------------------------------------------------------------------------

void cmd_query_d_local(eng_elem* e) {
  ctb* b = eng_drop_elem(e);
  // Dynamic values are answered from what the manager reported; one that went away is started
  // again by this request (its values are stale until it is back and has recovered them).
  rsrc_mgr_ctrl* rm = class_rm(cdbi_class(b->class_id));
  if (rm && rm->rm_classkey != 0 && !(rm->state_flags & RMC_CONNECTED) && rmc_recovering(rm))
    qor_start_rm(rm);
  query_d_block(b);
  free_ctb_check(b);
}

void cmd_qdef(eng_elem* e) {
  ctb* b = eng_drop_elem(e);
  query_qdef_block(b);
  free_ctb_check(b);
}

void cmd_valrh(eng_elem* e) {
  ctb* b = eng_drop_elem(e);
  const qord_xcb* x = b->cmd_buf;
  QORD_ASSERT(x && x->slots_used >= 1, b->trk_index, 0, "validation without request");
  const uint8_t* q = x->slots[0].buf;
  uint32_t qlen = x->slots[0].len;
  rmp::Msg r(q, qlen);
  uint32_t ninvalid = 0;
  r.u32(req::kValInvalidCount, ninvalid);
  size_t groups_at = req::kValInvalid + size_t(rmp::kHandleSize) * ninvalid;
  uint32_t ngroups = 0;
  r.u32(groups_at, ngroups);
  // The groups first add their expected answers, so that the last invalid handle knows
  // whether it is the last answer.
  b->pending += ngroups;
  b->slots[0].pending += ngroups + ninvalid;
  b->pending += ninvalid;
  for (uint32_t i = 0; i < ninvalid; ++i) {
    qk_resource_handle_t h{};
    r.handle(req::kValInvalid + rmp::kHandleSize * i, h);
    b->slots[0].pending--;
    b->pending--;
    if (has_client(b)) {
      uint8_t* ced = mcp_make_ced(b->locale_name, QMSG_2610_350, nullptr);
      cmdu_class_error(b, 0, &h, qorp::kErrBadHandle, ced, ngroups == 0 && i + 1 == ninvalid);
      std::free(ced);
    }
  }
  size_t at = groups_at + 4;
  for (uint32_t g = 0; g < ngroups; ++g) {
    uint16_t node = 0, cls = 0;
    uint32_t rflags = 0, count = 0, cmdlen = 0;
    r.u16(at + req::kVgNode, node);
    r.u16(at + req::kVgClass, cls);
    r.u32(at + req::kVgFlags, rflags);
    r.u32(at + req::kVgCount, count);
    r.u32(at + req::kVgCmdLen, cmdlen);
    size_t cmd_at = at + req::kValGroupHead;
    QORD_ASSERT(r.has(cmd_at, cmdlen) && cmdlen >= 8, g, cmdlen, "validation group beyond request");
    uint8_t* body = nullptr;
    ctb* vb = cmdu_make_common_cmd(cls, b, nullptr, cmdlen, &body);
    std::memcpy(body, q + cmd_at, cmdlen);
    vb->flags = (vb->flags & ~(CTB_F_SUBDIVIDED | CTB_F_GLOBALIZED)) | CTB_F_VALIDATE_FOR |
                CTB_F_CLASS | (rflags & (CTB_F_SUBDIVIDED | CTB_F_GLOBALIZED));
    if (rflags & CTB_F_SUBDIVIDED) {
      vb->node = node;
      vb->flags |= CTB_F_ONE_NODE;
    }
    vb->origin_index = b->trk_index;
    vb->origin_seq = b->seq;
    vb->slots[0].row = 25;
    vb->slots[0].perm = cmd_vgf_funcs[25].perm;
    (void)count;
    mcp_make_cmd_grp_pkt_hdr(vb);
    ctb_queue_for_routing(vb);
    at = cmd_at + cmdlen;
  }
  free_ctb_check(b);
}
