// The answers the engine gives itself: a manager gone before or during a command, access
// refused, handles that name no usable resource; the removal of undefined resources from event
// registrations; and the periodic collection of handle records nobody uses any more.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qk/codec.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/pmsg/qorp.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "qord/base/mcp.h"
#include "qord/client/cmdtab.h"
#include "qord/engine/eng_port.h"
#include "qord/engine/eng_rm.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

// Settles commands that no manager will answer. One outstanding answer comes off both the slot and
// the block, a client gets an error response if there is one, and the manager-gone and
// access-refused paths then offer the block to free_ctb_check. Client commands are answered
// through cmdu_class_error; internal ones are settled by their command code and may pass the
// failure on to the block they were made for. For commands with a handle list, proc_cursor parts
// the entries already handed on from those still to be processed. The last part works on handle
// records: unused ones leave their class, and bound ones are unbound at the manager first.
static const char qord_src_version[] = "1.0";

namespace {

bool domain_scope(const ctb* b) { return b->flags & (CTB_F_SCOPE_SR | CTB_F_SCOPE_DM); }

// A missing session, a null name and an empty name all give the same placeholder, so the node
// insert of a message is never a null pointer.
const char* session_node(const ctb* b) {
  if (b->session && b->session->node_name && *b->session->node_name) return b->session->node_name;
  return "Unknown_Node_Name";
}

// The error-data record of a manager-gone answer: id 0x4000a not available, 0x4000b ended after a
// partial answer, 0x4000c ended without one.
uint8_t* gone_ced(const ctb* b, const rsrc_mgr_ctrl* rm, uint32_t id) {
  bool dom = domain_scope(b);
  // The number and the format string further down must agree: the domain-scope texts take manager
  // and node ("ss"), the others the manager alone ("s"). With domain scope, kErrRmEnded gives
  // QMSG_2610_423 and two inserts.
  int msg = id == qorp::kErrRmNotAvailable ? (dom ? QMSG_2610_422 : QMSG_2610_415)
            : id == qorp::kErrRmEnded      ? (dom ? QMSG_2610_423 : QMSG_2610_416)
                                           : (dom ? QMSG_2610_424 : QMSG_2610_417);
  // A manager without a usable definition: the refusal says why (the program that is missing).
  std::string cause;
  // A cause is looked up for the not-available answer alone, and then only when rm_classkey is 0.
  // An empty cause falls through to the plain record. Whichever record is returned, the caller
  // frees it.
  if (id == qorp::kErrRmNotAvailable && rm && rm->rm_classkey == 0) cause = rmc_no_def_cause(rm);
  if (!cause.empty()) {
    if (dom)
      return mcp_make_ced_with_cause(b->locale_name, msg, cause, "ss", rm_name_of(rm),
                                     session_node(b));
    return mcp_make_ced_with_cause(b->locale_name, msg, cause, "s", rm_name_of(rm));
  }
  if (dom) return mcp_make_ced(b->locale_name, msg, "ss", rm_name_of(rm), session_node(b));
  return mcp_make_ced(b->locale_name, msg, "s", rm_name_of(rm));
}

// Writes the completion word at offset 12: 1 for the slot's last response, 0 when more will
// follow. A null response is accepted because the result of class_error is passed in unchecked.
void set_complete(uint8_t* r, bool last) {
  if (r) qk::put_h32(r + 12, last ? 1 : 0);
}

}  // namespace

// Returns the response so that a caller can still change it, or null when there is no client or
// the command's row has no class_error. In both null cases the slot's flags stay as they were. The
// counts are the caller's business, and ced remains the caller's to free.
uint8_t* cmdu_class_error(ctb* b, int slot, const qk_resource_handle_t* h, uint32_t error,
                          const uint8_t* ced, int last) {
  if (!has_client(b)) return nullptr;
  // A row number outside the table is replaced by row 0, which keeps the index inside
  // cmd_vgf_funcs.
  const cmd_vgf_row& row = cmd_vgf_funcs[b->slots[slot].row < CMD_ROWS ? b->slots[slot].row : 0];
  if (!row.class_error) return nullptr;
  uint8_t* r = row.class_error(b, slot, b->slots[slot].pending + 1, h, error, nullptr, ced, 0, 0);
  set_complete(r, last);
  // ANSWERED decides later how cmdu_return_rh_errors closes a selection's slot; FINAL makes the
  // class branch of cmdu_rm_gone_rsp skip the slot, so it is not closed twice.
  b->slots[slot].flags |= CTB_S_ANSWERED;
  if (last) b->slots[slot].flags |= CTB_S_FINAL;
  return r;
}

// ---- manager gone -------------------------------------------------------------------------------

void cmdu_rm_gone_rsp(ctb* b, rsrc_mgr_ctrl* rm, int terminated) {
  // A class command has no handle list to walk, so each open slot gets one answer without a
  // handle.
  if (b->flags & CTB_F_CLASS) {
    for (int s = 0; s < b->nslots; ++s) {
      ctb_slot& sl = b->slots[s];
      if ((sl.flags & CTB_S_FINAL) || sl.pending == 0) continue;
      sl.pending--;
      b->pending--;
      sl.flags |= CTB_S_FINAL;
      // A manager that was never reached is not available; one that ended is told apart by whether
      // the slot had already received part of its answer.
      uint32_t id = !terminated                  ? qorp::kErrRmNotAvailable
                    : (sl.flags & CTB_S_PARTIAL) ? qorp::kErrRmEnded
                                                 : qorp::kErrRmNoResponse;
      if (has_client(b)) {
        uint8_t* ced = gone_ced(b, rm, id);
        cmdu_class_error(b, s, nullptr, id, ced, sl.pending == 0);
        std::free(ced);
      }
    }
  } else {
    rhcl* l = local_list(b);
    QORD_ASSERT(l != nullptr, b->trk_index, b->kind, "manager gone: no handle list");
    // The two cases cover opposite sides of the cursor. With 5 entries and proc_cursor 3, a
    // manager that ended answers entries 0 to 2, which were handed on, while an unavailable one
    // answers 3 and 4.
    uint32_t from = terminated ? 0 : l->proc_cursor;
    uint32_t to = terminated ? l->proc_cursor : l->count;
    // Moving the cursor to the end marks the remaining entries as processed, so a later pass
    // starting at the cursor does not see them again.
    if (!terminated) l->proc_cursor = l->count;
    for (uint32_t i = from; i < to; ++i) {
      rhcl_ent& en = l->e[i];
      if (en.flags & RHE_DONE) continue;
      uint32_t id = !terminated                ? qorp::kErrRmNotAvailable
                    : (en.flags & RHE_PARTIAL) ? qorp::kErrRmEnded
                                               : qorp::kErrRmNoResponse;
      // One handle can serve several slots of the block; each that still waits gets its own
      // response and gives up one count.
      for (int s = en.slot; s < rhe_end(b, en); ++s) {
        ctb_slot& sl = b->slots[s];
        if (sl.pending == 0) continue;
        sl.pending--;
        b->pending--;
        if (has_client(b)) {
          // While the block is still enumerating, more handles may be added, so a count of 0 does
          // not yet mean that the slot is finished.
          bool last = sl.pending == 0 && !(b->flags & CTB_F_ENUMERATING);
          uint8_t* ced = gone_ced(b, rm, id);
          cmdu_class_error(b, s, &en.rec->handle, id, ced, last);
          std::free(ced);
        }
      }
      // The entry is moved behind the last slot and marked done, so that it is not answered again.
      en.slot = b->nslots;
      en.flags |= RHE_DONE;
    }
  }
  // The block may be gone after this call, so callers must not touch it once this function
  // returns.
  if (b->pending == 0) free_ctb_check(b);
}

namespace {

void monitor_not_sent(ctb* b) {
  // The records are gathered first, so class and resource commands share the loop below: a class
  // command has its one class record, the others have the records of their handle list.
  std::vector<rh_rec*> recs;
  if (b->flags & CTB_F_CLASS) {
    if (cls_ext* ce = cls_ext_of(b->class_id)) recs.push_back(&ce->rec);
  } else if (rhcl* l = local_list(b)) {
    for (uint32_t i = 0; i < l->count; ++i) recs.push_back(l->e[i].rec);
  }
  for (rh_rec* r : recs) {
    rsrc_inst* ri = r->inst;
    if (!ri) continue;
    bool woke = false;
    for (var_inst* v : ri->vars) {
      // Variables without a start or stop under way were not waiting for this command and keep
      // their state.
      if (!v || !(v->flags & (VI_START_OUT | VI_STOP_OUT))) continue;
      v->flags = uint16_t((v->flags & ~VI_MON_BITS) | VI_AWAY);
      // The available bit says that a query can be answered, here with the away state and not with
      // a value.
      inst_set_avail(v, true);
      woke = true;
    }
    if (woke) eng_wakeup_ri(ri, 0);
  }
}

}  // namespace

// An internal command has no client of its own. What has to be told to whom depends on its code,
// and terminated separates a manager that ended from one that was not reached.
void cmdu_rm_gone_irsp(ctb* b, rsrc_mgr_ctrl* rm, int terminated) {
  uint16_t code = cmdu_rm_code(b);
  switch (code) {
    case rmp::kCmdValidate: {
      // The client waits on the block that asked for the validation, found by index and sequence
      // number. The handles are read back from the request itself, in slot 1 of the command
      // buffer.
      ctb* p = ctb_find(b->origin_index, b->origin_seq);
      QORD_ASSERT(p != nullptr, b->origin_index, b->origin_seq, "validation without its block");
      uint32_t id = terminated ? qorp::kErrRmNoResponse : qorp::kErrRmNotAvailable;
      const qord_xcb* x = b->cmd_buf;
      rmp::Msg r(x->slots[1].buf, x->slots[1].len);
      uint32_t n = 0;
      r.u32(rmp::kValCount, n);
      // Taken before the counts go down: 1 means this validation is the last thing the block waits
      // for. With 3 handles only the third response is then marked last; with a count of 2 none
      // is.
      bool last_group = p->pending == 1;
      for (uint32_t i = 0; i < n; ++i) {
        qk_resource_handle_t h{};
        if (!r.handle(rmp::kValHandles + rmp::kHandleSize * i, h)) break;
        if (has_client(p)) {
          uint8_t* ced = gone_ced(p, rm, id);
          cmdu_class_error(p, 0, &h, id, ced, last_group && i + 1 == n);
          std::free(ced);
        }
      }
      // The whole validation counts as one answer, however many handles it carried. Both tests
      // keep the unsigned counts from wrapping below 0.
      if (p->slots[0].pending) p->slots[0].pending--;
      if (p->pending) p->pending--;
      free_ctb_check(p);
      qoru_compl_rccp_rcp_rsp(rmp::kTgtClass, b, 0, nullptr);
      return;
    }
    case rmp::kCmdEnumerate:
    case rmp::kCmdEnumerateSel:
      // The 1 stands for a manager that is gone; cmdu_no_access_irsp passes 3 in the same place
      // for refused access.
      cmd_enumerate_rsp(b, nullptr, 0, 1, nullptr, nullptr);
      qoru_compl_rccp_rcp_rsp(rmp::kTgtClass, b, 0, nullptr);
      return;
    case rmp::kCmdMonitorOn:
    case rmp::kCmdMonitorOff:
      // Variables whose start never reached a manager are marked as the manager's away, so that
      // a query waiting for their first value is answered instead of waiting for ever.
      if (!terminated) monitor_not_sent(b);
      // No answer is handed on here. All counts are cleared at once, since free_ctb_check would
      // otherwise still find answers outstanding.
      b->pending = 0;
      for (int s = 0; s < b->nslots; ++s) b->slots[s].pending = 0;
      free_ctb_check(b);
      return;
    // A notification request outstanding at a manager that went away is settled the same way:
    // the instance layer restores caching when the manager comes back.
    case rmp::kCmdPattrNotifyOn:
    case rmp::kCmdPattrNotifyOff:
      b->pending = 0;
      for (int s = 0; s < b->nslots; ++s) b->slots[s].pending = 0;
      free_ctb_check(b);
      return;
    case rmp::kCmdMatchSetOn:
      if (eng_up().match_gone) eng_up().match_gone(b, 1);
      qoru_compl_rccp_rcp_rsp(rmp::kTgtClass, b, 0, nullptr);
      return;
    case rmp::kCmdBindRsrc:
    case rmp::kCmdUnbindRsrc:
    case rmp::kCmdMatchSetOff:
      // A count of 0 is raised to 1 and a higher one is kept, so that completion finds an answer
      // outstanding.
      b->pending = b->pending ? b->pending : 1;
      b->slots[0].pending = b->slots[0].pending ? b->slots[0].pending : 1;
      qoru_compl_rccp_rcp_rsp(rmp::kTgtClass, b, 0, nullptr);
      return;
    default:
      log_assert(QORD_POS, code, b->trk_index, "manager gone: unknown internal command");
  }
}

void cmdu_fail_sent_to_rm(rsrc_mgr_ctrl* rm) {
  const qord_idxtbl* t = idxctrl_cmd_trkng_blk;
  if (!t) return;
  // Collected first: answering frees blocks and slots of the index.
  std::vector<std::pair<uint32_t, uint32_t>> sent;
  for (int i = 0; i <= int(t->highest); ++i) {
    auto* b = static_cast<ctb*>(get_ptr_for_index(t, i));
    // Blocks not yet sent are left alone: their commands can still be routed or refused in the
    // ordinary way.
    if (!b || !(b->flags & CTB_F_SENT)) continue;
    rsrc_class_ctrl* c = cdbi_class(b->class_id);
    if (!c || c->rm != rm) continue;
    // Index and sequence number are kept in place of the pointer. Answering one block can free
    // another in the list, and ctb_find then returns null for it.
    sent.push_back({b->trk_index, b->seq});
  }
  for (auto& [idx, seq] : sent) {
    ctb* b = ctb_find(idx, seq);
    if (!b) continue;
    // Cleared before answering, so the block no longer counts as being with the manager while it
    // is settled.
    b->flags &= ~(CTB_F_IN_RM_WQ | CTB_F_SENT);
    if (b->flags & CTB_F_INTERNAL)
      cmdu_rm_gone_irsp(b, rm, 1);
    else
      cmdu_rm_gone_rsp(b, rm, 1);
  }
}

// ---- access denied ------------------------------------------------------------------------------

void cmdu_no_access_rsp(ctb* b) {
  // Refusal holds for the command as a whole, so each waiting slot gets one response without a
  // handle.
  for (int s = 0; s < b->nslots; ++s) {
    ctb_slot& sl = b->slots[s];
    if (sl.pending == 0) continue;
    sl.pending--;
    b->pending--;
    if (has_client(b)) {
      uint8_t* ced = mcp_make_ced(b->locale_name, QMSG_2610_418, nullptr);
      cmdu_class_error(b, s, nullptr, qorp::kErrPermission, ced, sl.pending == 0);
      std::free(ced);
    }
  }
  if (b->pending == 0) free_ctb_check(b);
}

void cmdu_no_access_irsp(ctb* b) {
  uint16_t code = cmdu_rm_code(b);
  if (code == rmp::kCmdEnumerate || code == rmp::kCmdEnumerateSel) {
    cmd_enumerate_rsp(b, nullptr, 0, 3, nullptr, nullptr);
  } else if (code == rmp::kCmdValidate) {
    ctb* p = ctb_find(b->origin_index, b->origin_seq);
    // Unlike the manager-gone path, a missing originating block is tolerated here; the validation
    // itself is still completed below.
    if (p) {
      const qord_xcb* x = b->cmd_buf;
      rmp::Msg r(x->slots[1].buf, x->slots[1].len);
      uint32_t n = 0;
      r.u32(rmp::kValCount, n);
      bool last_group = p->pending == 1;
      for (uint32_t i = 0; i < n; ++i) {
        qk_resource_handle_t h{};
        if (!r.handle(rmp::kValHandles + rmp::kHandleSize * i, h)) break;
        uint8_t* ced = mcp_make_ced(p->locale_name, QMSG_2610_418, nullptr);
        cmdu_class_error(p, 0, &h, qorp::kErrPermission, ced, last_group && i + 1 == n);
        std::free(ced);
      }
      if (p->slots[0].pending) p->slots[0].pending--;
      if (p->pending) p->pending--;
      free_ctb_check(p);
    }
  } else if (code == rmp::kCmdMatchSetOn && eng_up().match_gone) {
    eng_up().match_gone(b, 3);
  }
  // Every code ends here, including those that need no special step above.
  qoru_compl_rccp_rcp_rsp(rmp::kTgtClass, b, 0, nullptr);
}

// ---- invalid or denied resources ----------------------------------------------------------------

void cmdu_return_rh_errors(ctb* b) {
  rhcl* l = local_list(b);
  if (!l) return;
  uint32_t code = cmd_vgf_funcs[b->slots[0].row < CMD_ROWS ? b->slots[0].row : 0].code;
  bool selection = code & qorp::kCodeSelect;
  // A session with descriptor -1 belongs to a peer, which is told about each vanished resource of
  // a selection; other clients are not.
  bool from_peer = b->session && b->session->fd == -1;
  for (uint32_t i = l->proc_cursor; i < l->count; ++i) {
    rhcl_ent& en = l->e[i];
    if (!(en.flags & (RHE_ERROR | RHE_ACCESS_DENIED)) || (en.flags & RHE_REPORTED)) continue;
    // When both flags are set, the error wins: a handle that names nothing is reported as such and
    // not as a refusal.
    bool denied = (en.flags & RHE_ACCESS_DENIED) && !(en.flags & RHE_ERROR);
    uint32_t id = denied      ? qorp::kErrPermission
                  : selection ? qorp::kErrNoResources
                              : qorp::kErrRsrcNotDefined;
    int msg = denied ? QMSG_2610_418 : selection ? QMSG_2610_407 : QMSG_2610_400;
    for (int s = en.slot; s < rhe_end(b, en); ++s) {
      ctb_slot& sl = b->slots[s];
      if (sl.pending == 0) continue;
      sl.pending--;
      b->pending--;
      if (!has_client(b)) continue;
      bool last = sl.pending == 0 && !(b->flags & CTB_F_ENUMERATING);
      if (id == qorp::kErrNoResources && !from_peer) {
        // A selection's vanished resource is not reported one by one: only the slot's end.
        if (!last) continue;
        // A slot that already had responses is closed with an empty one, error 0. A slot that had
        // none gets the no-resources error, so the client learns that its selection matched
        // nothing.
        if (sl.flags & CTB_S_ANSWERED) {
          uint8_t* r = cmdu_class_error(b, s, nullptr, 0, nullptr, 1);
          // Replaces the 1 that cmdu_class_error has just written into the completion word.
          if (r) qk::put_h32(r + 12, 3);
        } else {
          uint8_t* ced = mcp_make_ced(b->locale_name, msg, nullptr);
          cmdu_class_error(b, s, nullptr, id, ced, 1);
          std::free(ced);
        }
        continue;
      }
      uint8_t* ced = mcp_make_ced(b->locale_name, msg, nullptr);
      // For a selection the handle is left out; the other errors name the handle concerned.
      cmdu_class_error(b, s, id == qorp::kErrNoResources ? nullptr : &en.rec->handle, id, ced,
                       last);
      std::free(ced);
    }
    en.slot = b->nslots;
    en.flags |= RHE_REPORTED;
  }
}

// Takes erroneous entries off the counts without sending anything. REPORTED then makes
// cmdu_return_rh_errors pass them over.
void cmdu_proc_rh_errors(ctb* b) {
  rhcl* l = local_list(b);
  if (!l) return;
  for (uint32_t i = l->proc_cursor; i < l->count; ++i) {
    rhcl_ent& en = l->e[i];
    // Slot 0 means not yet counted; setting it to 1 below keeps a second call from taking the same
    // entry off again.
    if (!(en.flags & RHE_ERROR) || en.slot != 0) continue;
    en.slot = 1;
    en.flags |= RHE_REPORTED;
    if (b->pending) b->pending--;
    if (b->slots[0].pending) b->slots[0].pending--;
  }
}

// ---- undefined resources ------------------------------------------------------------------------

void cmdu_undefine_not(const qk_resource_handle_t* h, uint32_t count) {
  if (count == 0 || !eng_up().undefine_reg || !idxctrl_cmd_trkng_blk) return;
  // The class comes from the first handle alone, so all handles of one call must belong to the
  // same class.
  uint16_t cls = uint16_t(h[0].header & CU_RSRC_CLASS_MASK);
  for (int i = 0; i <= int(idxctrl_cmd_trkng_blk->highest); ++i) {
    auto* b = static_cast<ctb*>(get_ptr_for_index(idxctrl_cmd_trkng_blk, i));
    if (!b || !(b->flags & CTB_F_REG_RECORDED) || b->class_id != cls) continue;
    eng_up().undefine_reg(b, h, count);
  }
}

// ---- collection of handle records ---------------------------------------------------------------

static void collect_class(cls_ext* ce) {
  // Records on the class's ng list are sorted into those that stay and those the manager must
  // unbind; unbound, unused ones are freed on the way.
  std::vector<rh_rec*> keep, unbind;
  for (rh_rec* r : ce->ng) {
    // A bind is still under way and its answer will need the record.
    if (r->flags & RH_BIND_REQ) {
      keep.push_back(r);
      continue;
    }
    bool bound = r->flags & RH_BOUND;
    // Structural references: the tree, the list, the instance, the manager's table when bound.
    uint16_t structural = uint16_t(2 + (r->inst ? 1 : 0) + (bound ? 1 : 0));
    // No reference beyond the structural ones means no user. An unbound record with an instance
    // has 3; freeing the instance drops its reference, leaving 2, which matches the recomputed
    // number below. The instance may also refuse to go, and the record is then kept.
    if (r->refs == structural && r->inst) inst_free_rsrc_inst(r->inst);
    structural = uint16_t(2 + (r->inst ? 1 : 0) + (bound ? 1 : 0));
    if (r->inst || r->refs != structural) {
      keep.push_back(r);
      continue;
    }
    void* obj = r;
    rst_delete(&ce->tree, &obj);
    // Decremented directly, because the list's reference is still held and the count cannot reach
    // 0 here.
    r->refs--;  // the tree's
    r->on_ng = 0;
    if (!bound) {
      rh_unref(r);  // the list's: frees it
    } else {
      unbind.push_back(r);
    }
  }
  ce->ng = keep;
  if (unbind.empty()) return;
  std::vector<uint32_t> idx;
  for (rh_rec* r : unbind) idx.push_back(r->rsrc_index);
  std::vector<uint8_t> rec = rmp::cmd_unbind(idx);
  uint8_t* body = nullptr;
  ctb* b = cmdu_make_common_cmd(ce->cls->class_id, nullptr, nullptr, uint32_t(rec.size()), &body);
  std::memcpy(body, rec.data(), rec.size());
  b->flags |= CTB_F_LOCAL | CTB_F_CLASS;
  b->pending = 1;
  b->slots[0].pending = 1;
  for (rh_rec* r : unbind) {
    // Set before the command is queued. The records are already out of the tree, so a new lookup
    // there cannot find one that is being unbound.
    r->flags |= RH_UNBIND_SENT;
    rh_unref(r);  // the list's; the table's stays until the answer
  }
  mcp_make_cmd_grp_pkt_hdr(b);
  ctb_queue_for_routing(b);
}

// CDB_NO_CLASS collects all classes; a class without engine data is passed over.
void cmdu_garbage_collect_rh(uint16_t class_id) {
  if (class_id != CDB_NO_CLASS) {
    if (cls_ext* ce = cls_ext_of(class_id)) collect_class(ce);
    return;
  }
  // The counter is wider than a class id on purpose of the bound: with a maximum of 65535 a 16-bit
  // counter would wrap to 0 and the loop would not end.
  for (uint32_t id = 0; rsrc_class_ctrl_ptrs && id <= CDB_max_class_id; ++id)
    if (cls_ext* ce = cls_ext_of(uint16_t(id))) collect_class(ce);
}
