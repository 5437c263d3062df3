// Internal commands of the engine (binds, enumerations, monitoring, notification requests), the
// assignment of resource handles to a block's target lists, and the hand-over of a block's
// command to its manager's output queue with the target list written in.
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/pmsg/qorp.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "qord/base/base_up_port.h"
#include "qord/base/mcp.h"
#include "qord/cdb/cdb_layout.h"
#include "qord/engine/eng_port.h"
#include "qord/engine/eng_rm.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.0";

namespace {

constexpr uint8_t kHighestVersion = 19;

uint32_t routing_type_of(uint16_t class_id) {
  rsrc_class_ctrl* c = cdbi_class(class_id);
  return c && (c->props & cdb::kClassMtypeGlobalized) ? CTB_F_GLOBALIZED : CTB_F_SUBDIVIDED;
}

void count_recovery(ctb* b, uint16_t class_id) {
  cls_ext* ce = cls_ext_of(class_id);
  if (ce && (ce->recovery & CLS_RECOVERING)) {
    ce->recovery_count++;
    b->flags |= CTB_F_RECOVERY;
  }
}

void queue_recovery_done(cls_ext* ce, rsrc_mgr_ctrl* rm) {
  if (!(rm->state_flags & RMC_STREAM_ERROR)) qor_queue_recov_cmplt_to_rm(rm, ce->cls->class_id);
  ce->recovery |= CLS_RECOVERY_SENT;
}

// The node of a handle: this node (or not known) gives 0xffff.
uint16_t node_of_handle(const ctb* b, const qk_resource_handle_t& h) {
  if ((h.header & CU_RSRC_KIND_MASK) != CU_RSRC_FIXED) return CU_RSRC_NO_NODE;
  uint32_t scope = b->flags & CTB_F_SCOPE_MASK;
  if (scope == 0 || (scope & CTB_F_SCOPE_LOCAL)) return CU_RSRC_NO_NODE;
  uint64_t id = (uint64_t(h.id[0]) << 32) | h.id[1];
  if (id == node_ID || !base_up().node_of_id) return CU_RSRC_NO_NODE;
  const qord_domain* d = &cluster_domain_info[scope == CTB_F_SCOPE_SR ? 0 : 1];
  return base_up().node_of_id(d, id);
}

}  // namespace

ctb* cmdu_make_common_cmd(uint16_t class_id, ctb* parent, const uint8_t* identity, uint32_t len,
                          uint8_t** body) {
  ctb* b;
  if (parent) {
    b = alloc_ctb(1, parent->locale, parent->locale_len, parent->identity,
                  CTB_F_INTERNAL | (parent->flags & CTB_F_SCOPE_MASK));
  } else {
    b = alloc_ctb(1, nullptr, 0, identity, CTB_F_INTERNAL);
  }
  b->kind = CTB_K_RMCMD;
  b->class_id = class_id;
  b->version = kHighestVersion;
  b->flags |= routing_type_of(class_id);
  *body = mcp_get_next_cmd_buf(b, len, 1);
  count_recovery(b, class_id);
  return b;
}

ctb* cmdu_make_common_mcmd(uint16_t class_id) {
  ctb* b = alloc_ctb(1, nullptr, 0, nullptr, CTB_F_INTERNAL | CTB_F_LOCAL);
  b->kind = CTB_K_RM_MULTI;
  b->class_id = class_id;
  b->version = kHighestVersion;
  b->flags |= routing_type_of(class_id) | CTB_F_MULTI;
  count_recovery(b, class_id);
  return b;
}

ctb* cmdu_make_runreg_cmd(ctb* reg) {
  uint32_t scope = reg->flags & CTB_F_SCOPE_MASK;
  if (scope != CTB_F_SCOPE_SR && scope != CTB_F_SCOPE_DM) return nullptr;
  // A peer's registration is ended by its own node, which tells the others itself.
  if (reg->session && reg->session->fd == -1) return nullptr;
  ctb* b = alloc_ctb(
      1, reg->locale, reg->locale_len, reg->identity,
      CTB_F_INTERNAL | (reg->flags & (CTB_F_SCOPE_MASK | CTB_F_SUBDIVIDED | CTB_F_GLOBALIZED)));
  b->kind = CTB_K_UNREG;
  b->class_id = reg->class_id;
  b->version = kHighestVersion;
  b->origin_index = reg->trk_index;
  b->origin_seq = reg->seq;
  uint8_t* q = mcp_get_next_mcmd_buf(b, 24, 1);
  qk::put_h32(q + 0, 24);
  qk::put_h32(q + 4, qorp::kCmdUnregEvent);
  qk::put_h32(q + 8, 0);
  // The other nodes recorded the registration under its block's index.
  qk::put_h32(q + 12, reg->trk_index);
  if (reg->flags & CTB_F_ONE_NODE) {
    b->node = reg->node;
    b->flags |= CTB_F_ONE_NODE;
  } else if (reg->node_list) {
    uint32_t n = reg->node_list->count;
    b->node_list = alloc_node_range_list(n);
    std::memcpy(b->node_list->r, reg->node_list->r, sizeof(node_range) * n);
  }
  QTRC(TRC_CMDPROC, "cmd: remote unregistration block %u for registration %u\n", b->trk_index,
       reg->trk_index);
  ctb_queue_for_routing(b);
  return b;
}

namespace {

// Lists `count` handles for `b`. A peer's command is this node's to carry out (the peer sent
// it here because this node serves its resources): with `here` every handle goes to the local
// list, whichever node its id names; else each goes where the handle or its redirection says.
void assign_hndls(ctb* b, const qk_resource_handle_t* h, uint32_t count, bool here) {
  if (b->kind == CTB_K_DQUERY || b->kind == CTB_K_RMCMD || b->kind == CTB_K_QEVENT) {
    b->pending += count * b->nslots;
    for (uint16_t s = 0; s < b->nslots; ++s) b->slots[s].pending += count;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t cid =
        b->class_id != CDB_NO_CLASS ? b->class_id : uint16_t(h[i].header & CU_RSRC_CLASS_MASK);
    cls_ext* ce = cls_ext_of(cid);
    QORD_ASSERT(ce != nullptr, cid, b->trk_index, "handle of a class that is not loaded");
    rh_rec* r = rh_find_or_add(ce, h[i]);
    uint16_t node = 0xFFFF;
    if (here) {
      // stays 0xFFFF: this node
    } else if ((b->flags & CTB_F_GLOBALIZED) &&
               (b->kind == CTB_K_REGISTER || b->kind == CTB_K_DQUERY || b->kind == CTB_K_QEVENT)) {
      if (r->inst && (r->inst->flags & RI_REDIRECTED)) {
        node = r->inst->redirect_node;
      } else if (b->kind == CTB_K_QEVENT && eng_up().reg_resource_node) {
        // The state of a registration's resource is known where the registration watches it,
        // though nothing here may remember that it is served there.
        ctb* reg = ctb_find(b->origin_index, b->origin_seq);
        uint16_t at = reg ? eng_up().reg_resource_node(reg, &h[i]) : 0;
        if (at != 0 && at != uint16_t(node_number_SR)) node = at;
      }
    } else {
      node = node_of_handle(b, h[i]);
    }
    bool local = node == 0xFFFF;
    void*& slot = local ? b->local_targets : b->peer_targets;
    rhcl* l = static_cast<rhcl*>(slot);
    if (!l) l = alloc_rhcl(b, count);
    l = rhcl_add(l, r, node, ctb_hop_count);
    slot = l;
  }
}

}  // namespace

void cmdu_assign_rsrc_hndls_n(ctb* b, const qk_resource_handle_t* h, uint32_t count) {
  assign_hndls(b, h, count, false);
}

namespace {

// Lists the one handle `h` for `slot` and gives its entry: the one just added to the local list,
// else to the peer list. `beyond` and `unlisted` name the handle in the assertions.
rhcl_ent& assign_one_hndl(ctb* b, const qk_resource_handle_t* h, uint16_t slot, const char* beyond,
                          const char* unlisted, bool here = false) {
  QORD_ASSERT(slot < b->nslots, slot, b->trk_index, beyond);
  rhcl* before_local = local_list(b);
  uint32_t nl = before_local ? before_local->count : 0;
  assign_hndls(b, h, 1, here);
  rhcl* l = local_list(b);
  if (!l || l->count == nl) l = static_cast<rhcl*>(b->peer_targets);
  QORD_ASSERT(l && l->count > 0, b->trk_index, slot, unlisted);
  rhcl_ent& e = l->e[l->count - 1];
  e.slot = slot;
  e.from_slot = slot;
  return e;
}

// The answers the other slots no longer wait for from the handle of `slot`: every other slot's,
// or (`laterToo` false) only those of the slots before it.
void uncount_other_slots(ctb* b, uint16_t slot, bool laterToo) {
  if (b->kind == CTB_K_DQUERY || b->kind == CTB_K_RMCMD || b->kind == CTB_K_QEVENT) {
    for (uint16_t s = 0; s < b->nslots; ++s) {
      if (s == slot || (s > slot && !laterToo)) continue;
      b->slots[s].pending--;
      b->pending--;
    }
  }
}

}  // namespace

void cmdu_assign_slot_hndl(ctb* b, uint16_t slot, const qk_resource_handle_t* h) {
  rhcl_ent& e = assign_one_hndl(b, h, slot, "handle beyond the slots", "handle not listed");
  e.flags |= RHE_ONE_SLOT;
  // Only this command waits for the resource's answers.
  uncount_other_slots(b, slot, true);
}

void cmdu_assign_rhs_from_peer(ctb* b, const qk_resource_handle_t* h, uint16_t slot,
                               uint16_t pflags) {
  rhcl_ent& e =
      assign_one_hndl(b, h, slot, "peer handle beyond the slots", "peer handle not listed", true);
  e.flags = uint16_t(e.flags | ((pflags & ENG_RS_MASK) << 6));
  // Only a manager command is handed over command by command.
  bool one = (pflags & kPeerRhOneSlot) && b->kind == CTB_K_RMCMD;
  if (one) e.flags |= RHE_ONE_SLOT;
  uncount_other_slots(b, slot, one);
}

uint16_t cmdu_redirect_command(ctb* b, uint16_t node, rh_rec* rec, uint16_t slot, uint16_t hops,
                               bool one_slot) {
  uint16_t me = uint16_t(node_number_SR);
  uint16_t next = hops;
  if (hops <= 1)
    node = me;
  else
    next = uint16_t(hops - 1);
  bool reg = b->kind == CTB_K_REGISTER && eng_up().refresh_state;
  if (rec) {
    // A registration takes the resource's refresh state along (the node it goes to reports
    // the resource as the registration's client has last heard of it); a resource that left
    // the registration meanwhile is not forwarded at all.
    uint16_t eflags = 0;
    if (reg) {
      int st = eng_up().refresh_state(b, &rec->handle, 2);
      if (st < 0) {
        QTRC(TRC_CMDPROC, "cmd: block %u: resource left the registration, not forwarded\n",
             b->trk_index);
        return 0xFFFF;
      }
      eflags = uint16_t((st & ENG_RS_MASK) << 6);
    }
    bool local = node == me;
    // A registration's resource that comes back is watched here again.
    if (reg && local && eng_up().reg_resources_sent)
      eng_up().reg_resources_sent(b, &rec->handle, 1, 0);
    void*& where = local ? b->local_targets : b->peer_targets;
    rhcl* l = static_cast<rhcl*>(where);
    if (!l) l = alloc_rhcl(b, 1);
    l = rhcl_add(l, rec, local ? uint16_t(0xFFFF) : node, next);
    l->e[l->count - 1].slot = slot;
    l->e[l->count - 1].flags |= eflags;
    if (one_slot) {
      l->e[l->count - 1].from_slot = slot;
      l->e[l->count - 1].flags |= RHE_ONE_SLOT;
    }
    where = l;
  } else {
    b->node = node;
    b->flags |= CTB_F_ONE_NODE;
    b->hop_count = next;
    // A class registration whose suspension was reported comes back here as a refresh.
    if (reg && node == me) {
      int st = eng_up().refresh_state(b, nullptr, 2);
      if (st >= 0 && (st & ENG_RS_REPORTED)) b->flags |= CTB_F_REG_REFRESH;
    }
  }
  QTRC(TRC_CMDPROC, "cmd: block %u forwarded to node %u (%s, hops %u)\n", b->trk_index, node,
       rec ? "resource" : "class", next);
  if (!(b->flags & CTB_F_ON_RTGQ)) ctb_queue_for_routing(b);
  return node;
}

void cmdu_redirect_event(ctb* b, uint16_t node, const qk_resource_handle_t* handle) {
  cls_ext* ce = cls_ext_of(b->class_id);
  QORD_ASSERT(ce != nullptr, b->class_id, b->trk_index, "redirected event: class not loaded");
  rh_rec* rec = nullptr;
  if (!(b->flags & CTB_F_CLASS)) {
    rec = rh_find(ce, *handle);
    QORD_ASSERT(rec != nullptr, b->class_id, b->trk_index, "redirected event: unknown resource");
  }
  uint16_t went = cmdu_redirect_command(b, node, rec, 0, 2);
  if (went == 0xFFFF) return;
  rsrc_inst* ri = rec ? rec->inst : ce->rec.inst;
  if (!ri) return;
  if (went == uint16_t(node_number_SR)) {
    inst_reset_redir_state(ri);
  } else {
    ri->flags |= RI_REDIRECTED;
    ri->redirect_node = went;
  }
}

uint16_t cmdu_rm_code(const ctb* b, int slot) {
  const qord_xcb* x = b->cmd_buf;
  if (!x) return 0;
  if (x->kind == XCB_MCMDLST) {
    if (x->slots_used == 0 || x->slots[0].len < rmp::kCmHdrSize + 8) return 0;
    const uint8_t* m = x->slots[0].buf;
    uint32_t off = qk::get_h32(m + rmp::kCmOffsets);
    return off + 8 <= x->slots[0].len ? qk::get_h16(m + off + rmp::kRecCode) : 0;
  }
  if (x->slots_used < uint32_t(2 + slot) || x->slots[1 + slot].len < 8) return 0;
  return qk::get_h16(x->slots[1 + slot].buf + rmp::kRecCode);
}

// ---- hand-over ----------------------------------------------------------------------------------

namespace {

// A manager applies every command of a message to every target of it. When commands of an
// ordered group name resources of their own, each such command goes in a message of its own,
// in the group's order, with its resources (the target's word names the command's slot; the
// answers find their slot through the target's entry). Resources that every command acts on
// (those a selection found) go in one message of all the commands, as without such commands.
// False when there is no resource of one command: the group then goes as one message.
bool hand_over_by_slot(ctb* b, rsrc_mgr_ctrl* rm, rhcl* l) {
  constexpr uint16_t kSkip = RHE_DONE | RHE_ERROR | RHE_REPORTED | RHE_ACCESS_DENIED;
  bool by_slot = false;
  for (uint32_t i = l->proc_cursor; i < l->count && !by_slot; ++i)
    by_slot = !(l->e[i].flags & kSkip) && (l->e[i].flags & RHE_ONE_SLOT);
  if (!by_slot) return false;
  qord_xcb* x = b->cmd_buf;
  uint32_t n = b->nslots;
  QORD_ASSERT(x && x->slots_used > n, b->trk_index, n, "hand-over: commands missing");
  auto target = [&](uint32_t i, uint16_t word) {
    const rhcl_ent& en = l->e[i];
    rmp::Target t;
    t.kind = rmp::kTgtResource;
    t.word = word;
    t.class_id = uint16_t(en.rec->class_word);
    t.position = uint16_t(i);
    t.rsrc_index = en.rec->rsrc_index;
    return t;
  };
  auto record = [&](uint32_t s) {
    const qord_xcb_slot& r = x->slots[1 + s];
    return std::vector<uint8_t>(r.buf, r.buf + r.len);
  };
  std::span<const uint8_t> locale(b->locale, b->locale_len);
  uint32_t sent = 0;
  auto send = [&](const std::vector<rmp::Target>& targets,
                  const std::vector<std::vector<uint8_t>>& recs) {
    std::vector<uint8_t> msg = rmp::build_command(b->trk_index, locale, targets, recs);
    if (!(rm->state_flags & RMC_STREAM_ERROR)) qor_queue_msg(rm, msg);
    sent += uint32_t(msg.size());
  };
  std::vector<rmp::Target> every;
  for (uint32_t i = l->proc_cursor; i < l->count; ++i)
    if (!(l->e[i].flags & (kSkip | RHE_ONE_SLOT))) every.push_back(target(i, l->e[i].slot));
  if (!every.empty()) {
    std::vector<std::vector<uint8_t>> recs;
    for (uint32_t s = 0; s < n; ++s) recs.push_back(record(s));
    send(every, recs);
  }
  for (uint32_t s = 0; s < n; ++s) {
    std::vector<rmp::Target> targets;
    for (uint32_t i = l->proc_cursor; i < l->count; ++i) {
      const rhcl_ent& en = l->e[i];
      if (!(en.flags & kSkip) && (en.flags & RHE_ONE_SLOT) && en.from_slot == s)
        targets.push_back(target(i, uint16_t(s)));
    }
    if (!targets.empty()) send(targets, {record(s)});
  }
  l->proc_cursor = l->count;
  QTRC(TRC_CMDPROC, "cmd: block %u handed to %s command by command (%u bytes)\n", b->trk_index,
       rm->rm_name, sent);
  return true;
}

}  // namespace

void cmdu_complete_direct_cmd(ctb* b, rsrc_class_ctrl* c) {
  QORD_ASSERT(b->kind == CTB_K_RMCMD || b->kind == CTB_K_RM_MULTI, b->kind, b->trk_index,
              "hand-over of a block that is not a manager command");
  rsrc_mgr_ctrl* rm = class_rm(c);
  if (!rm || rm->rm_classkey == 0 || (rm->state_flags & RMC_DISCONNECTED) ||
      !(rm->state_flags & RMC_CONNECTED)) {
    if (b->flags & CTB_F_INTERNAL)
      cmdu_rm_gone_irsp(b, rm, 0);
    else
      cmdu_rm_gone_rsp(b, rm, 0);
    return;
  }
  cls_ext* ce = cls_ext_of(c);
  if (!(ce->recovery & CLS_RECOVERY_SENT) && ce->recovery_count == 0) queue_recovery_done(ce, rm);
  qord_xcb* x = b->cmd_buf;
  rhcl* l = local_list(b);
  if (b->kind == CTB_K_RMCMD && !(b->flags & CTB_F_CLASS) && l && hand_over_by_slot(b, rm, l)) {
    b->flags |= CTB_F_SENT;
    if ((b->flags & CTB_F_RECOVERY) && !(ce->recovery & CLS_RECOVERY_SENT)) {
      b->flags &= ~CTB_F_RECOVERY;
      if (ce->recovery_count > 0 && --ce->recovery_count == 0) queue_recovery_done(ce, rm);
    }
    return;
  }
  if (b->kind == CTB_K_RMCMD) {
    uint32_t n = b->nslots;
    // The previous hand-over's target list goes.
    if (x->slots_used == n + 2) {
      qord_xcb_slot& t = x->slots[n + 1];
      if (t.owned_size) std::free(t.buf);
      t = qord_xcb_slot{};
      x->slots_used = uint16_t(n + 1);
    }
    std::vector<rmp::Target> targets;
    if (b->flags & CTB_F_CLASS) {
      rmp::Target t;
      t.kind = rmp::kTgtClass;
      t.class_id = c->class_id;
      targets.push_back(t);
    } else {
      QORD_ASSERT(l != nullptr, b->trk_index, 0, "resource hand-over without handle list");
      for (uint32_t i = l->proc_cursor; i < l->count; ++i) {
        rhcl_ent& en = l->e[i];
        if (en.flags & (RHE_DONE | RHE_ERROR | RHE_REPORTED | RHE_ACCESS_DENIED)) continue;
        rmp::Target t;
        t.kind = rmp::kTgtResource;
        t.word = en.slot;
        t.class_id = uint16_t(en.rec->class_word);
        t.position = uint16_t(i);
        t.rsrc_index = en.rec->rsrc_index;
        targets.push_back(t);
      }
      l->proc_cursor = l->count;
    }
    QORD_ASSERT(!targets.empty(), b->trk_index, 0, "hand-over without targets");
    uint32_t tlen = uint32_t(rmp::kTeSize * targets.size() + (targets.size() == 1 ? 4 : 0));
    // The selection text kept for the enumeration phase shares the last slot: it is done with.
    qord_xcb_slot& ts = x->slots[n + 1];
    if (ts.owned_size) std::free(ts.buf);
    ts.buf = static_cast<uint8_t*>(qord_malloc_clear(tlen));
    ts.owned_size = tlen;
    ts.len = tlen;
    for (size_t i = 0; i < targets.size(); ++i)
      rmp::put_target(ts.buf + rmp::kTeSize * i, targets[i]);
    uint32_t before = 0;
    for (uint32_t i = 0; i <= n; ++i) before += x->slots[i].len;
    x->slots_used = uint16_t(n + 2);
    uint8_t* h = x->slots[0].buf;
    qk::put_h32(h + rmp::kCmBlock, rmp::block_word(rmp::kKindCommand, before + tlen));
    qk::put_h32(h + rmp::kCmTrkIndex, b->trk_index);
    qk::put_h32(h + rmp::kCmTargetCount, uint32_t(targets.size()));
    qk::put_h32(h + rmp::kCmTargetOff, before);
    x->total_len = before + tlen;
  } else if (!(b->flags & CTB_F_CLASS) && l) {
    // One sub-command record per handle-list entry: an entry with an error takes its record
    // out, the others get their resource target.
    uint16_t keep = 0;
    for (uint32_t i = 0; i < x->slots_used; ++i) {
      rhcl_ent* en = i < l->count ? &l->e[i] : nullptr;
      bool drop = !en || (en->flags & (RHE_ERROR | RHE_REPORTED | RHE_DONE));
      if (drop) {
        if (x->slots[i].owned_size) std::free(x->slots[i].buf);
        x->slots[i] = qord_xcb_slot{};
        continue;
      }
      uint8_t* m = x->slots[i].buf;
      uint32_t toff = qk::get_h32(m + rmp::kCmTargetOff);
      rmp::Target t;
      t.kind = rmp::kTgtResource;
      t.class_id = uint16_t(en->rec->class_word);
      t.position = uint16_t(i);
      t.rsrc_index = en->rec->rsrc_index;
      if (toff + rmp::kTeSize <= x->slots[i].len) rmp::put_target(m + toff, t);
      qk::put_h32(m + rmp::kCmTrkIndex, b->trk_index);
      x->slots[keep++] = x->slots[i];
      if (keep - 1 != int(i)) x->slots[i] = qord_xcb_slot{};
    }
    x->slots_used = keep;
    l->proc_cursor = l->count;
    if (keep == 0 && (b->flags & CTB_F_INTERNAL)) {
      // Every resource of the daemon's own command was settled before the hand-over (undefined
      // meanwhile, say, as when monitoring stops for a resource that just went): nothing is
      // left for the manager.
      QTRC(TRC_CMDPROC, "cmd: block %u has no records left for %s\n", b->trk_index, rm->rm_name);
      b->pending = 0;
      for (uint16_t i = 0; i < b->nslots; ++i) b->slots[i].pending = 0;
      free_ctb_check(b);
      return;
    }
    QORD_ASSERT(keep > 0, b->trk_index, 0, "multi-command without records");
  }
  if (b->kind == CTB_K_RM_MULTI) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < x->slots_used; ++i) {
      qk::put_h32(x->slots[i].buf + rmp::kCmTrkIndex, b->trk_index);
      total += x->slots[i].len;
    }
    x->total_len = total;
  }
  x->owner = b;
  if (!(rm->state_flags & RMC_STREAM_ERROR)) qor_queue_cmd_buf(rm, x);
  b->flags |= CTB_F_SENT | CTB_F_IN_RM_WQ;
  if ((b->flags & CTB_F_RECOVERY) && !(ce->recovery & CLS_RECOVERY_SENT)) {
    b->flags &= ~CTB_F_RECOVERY;
    if (ce->recovery_count > 0 && --ce->recovery_count == 0) queue_recovery_done(ce, rm);
  }
  QTRC(TRC_CMDPROC, "cmd: block %u handed to %s (%u bytes)\n", b->trk_index, rm->rm_name,
       x->total_len);
}

// ---- monitoring ---------------------------------------------------------------------------------

namespace {

void start_stop(bool start, uint32_t count, uint16_t class_id, var_inst* chain,
                uint32_t chain_len) {
  if (!chain || count == 0) return;
  std::vector<uint8_t> rec;
  if (start) {
    std::vector<rmp::MonitorStart> e;
    var_inst* v = chain;
    for (uint32_t i = 0; i < count && v; ++i, v = v->chain) {
      uint32_t interval = v->def && v->def->var_class ? v->def->var_class->report_interval : 0;
      e.push_back({interval, v->attr_id});
    }
    rec = rmp::cmd_monitor_on(e);
  } else {
    std::vector<uint32_t> ids;
    var_inst* v = chain;
    for (uint32_t i = 0; i < count && v; ++i, v = v->chain) ids.push_back(v->attr_id);
    rec = rmp::cmd_monitor_off(ids);
  }
  uint8_t* body = nullptr;
  ctb* b = cmdu_make_common_cmd(class_id, nullptr, nullptr, uint32_t(rec.size()), &body);
  std::memcpy(body, rec.data(), rec.size());
  b->flags |= CTB_F_LOCAL;
  bool class_attrs = chain->kind == 'D';
  if (class_attrs) {
    b->flags |= CTB_F_CLASS;
    b->pending = 1;
    b->slots[0].pending = 1;
  } else {
    uint32_t entries = count == 1 ? chain_len : 1;
    rhcl* l = alloc_rhcl(b, entries);
    var_inst* v = chain;
    for (uint32_t i = 0; i < entries && v; ++i) {
      l = rhcl_add(l, v->inst->rec, 0xFFFF, 0);
      if (!start && (v->inst->rec->flags & RH_UNDEFINED)) l->e[l->count - 1].flags |= RHE_REPORTED;
      // With one attribute the chain names one variable per resource; otherwise one resource.
      if (count == 1) v = v->chain;
    }
    b->local_targets = l;
    uint32_t live = 0;
    for (uint32_t i = 0; i < l->count; ++i)
      if (!(l->e[i].flags & RHE_REPORTED)) ++live;
    b->pending = live;
    b->slots[0].pending = live;
  }
  for (var_inst* v = chain; v; v = v->chain) v->flags |= start ? VI_START_OUT : VI_STOP_OUT;
  mcp_make_cmd_grp_pkt_hdr(b);
  if (b->pending == 0) {
    free_ctb_check(b);
    return;
  }
  ctb_queue_for_routing(b);
}

}  // namespace

void cmdu_start_monitor(uint32_t count, uint16_t class_id, var_inst* chain, uint32_t chain_len) {
  start_stop(true, count, class_id, chain, chain_len);
}

void cmdu_stop_monitor(uint32_t count, uint16_t class_id, var_inst* chain, uint32_t chain_len) {
  start_stop(false, count, class_id, chain, chain_len);
}

void cmdu_enable_disable_pattr_notify(bool enable, uint32_t capacity, ctb* mcmd, rsrc_inst* inst,
                                      const uint32_t* ids, uint32_t count) {
  bool class_target = inst->kind == 'D';
  if (!class_target) {
    rhcl* l = local_list(mcmd);
    if (!l) l = alloc_rhcl(mcmd, capacity);
    QORD_ASSERT(l->count < l->cap, l->count, l->cap, "multi-command handle list full");
    l = rhcl_add(l, inst->rec, 0xFFFF, 0);
    if (!enable && (inst->rec->flags & RH_UNDEFINED)) l->e[l->count - 1].flags |= RHE_REPORTED;
    mcmd->local_targets = l;
  } else {
    mcmd->flags |= CTB_F_CLASS;
  }
  std::vector<uint8_t> rec = rmp::cmd_ids(enable ? rmp::kCmdPattrNotifyOn : rmp::kCmdPattrNotifyOff,
                                          std::span<const uint32_t>(ids, count));
  rmp::Target t;
  t.kind = class_target ? rmp::kTgtClass : rmp::kTgtResource;
  t.class_id = inst->cls->class_id;
  std::vector<std::vector<uint8_t>> recs = {rec};
  std::vector<uint8_t> m =
      rmp::build_command(mcmd->trk_index, std::span<const uint8_t>(mcmd->locale, mcmd->locale_len),
                         std::span<const rmp::Target>(&t, 1), recs);
  uint8_t* buf = mcp_get_next_mcmd_buf(mcmd, uint32_t(m.size()), capacity ? capacity : 1);
  std::memcpy(buf, m.data(), m.size());
  mcmd->pending++;
  mcmd->slots[0].pending++;
}
