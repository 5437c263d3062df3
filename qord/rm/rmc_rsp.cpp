// Responses from a manager: matched to their command tracking block, checked against it, and
// turned into state changes and client responses.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_msg.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "qord/base/mcp.h"
#include "qord/cdb/cdb_layout.h"
#include "qord/client/cmdtab.h"
#include "qord/engine/eng_port.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/rm/rmc.h"
#include "qord/rm/rmc_handlers.h"
#include "qord/rm/rmc_port.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.0";

namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

// A response matched to its command.
struct Match {
  rmp::RspHead h;
  ctb* b = nullptr;
  int slot = 0;
  rhcl_ent* ent = nullptr;
  rh_rec* rec = nullptr;
  rsrc_class_ctrl* c = nullptr;
  bool last = false;
  // The client's last answer of the slot: the manager's last for this target, the slot's last
  // expected answer, and no enumeration still running for the block.
  // A peer's block: the asking daemon counts each of its targets' last answers itself, so an
  // answer is the last one once it is the manager's last for its target.
  bool client_last() const {
    if (b->session && b->session->fd == -1) return last;
    return last && b->slots[slot].pending <= 1 && !(b->flags & CTB_F_ENUMERATING);
  }
};

uint32_t slot_code(const ctb* b, int slot);

// Matches a response to its pending command. need_class: only a class target is accepted.
int val_rccp_rcp_rsp(rsrc_mgr_ctrl* rm, const rmp::Msg& m, bool need_class, Match& x) {
  if (!m.has(0, rmp::kRspHdrSize)) return RC_MALFORMED;
  x.h = rmp::get_rsp_head(m);
  uint16_t kind = x.h.target.kind;
  if (need_class ? kind != rmp::kTgtClass : (kind != rmp::kTgtClass && kind != rmp::kTgtResource))
    return RC_TARGET_KIND;
  ctb* b = x.h.trk_index <= 0xFFFF
               ? static_cast<ctb*>(get_ptr_for_index(idxctrl_cmd_trkng_blk, int(x.h.trk_index)))
               : nullptr;
  // Only a block that was handed to this manager can be answered by it.
  if (!b || !(b->flags & CTB_F_SENT)) return RC_NO_COMMAND;
  rsrc_class_ctrl* c = cdbi_class(b->class_id);
  if (!c || c->rm != rm) return RC_NO_COMMAND;
  if ((x.h.target.class_id & CU_RSRC_CLASS_MASK) != b->class_id) return RC_CMD_CLASS;
  if (x.h.cmd_index >= b->nslots) return RC_CMD_INDEX;
  x.b = b;
  x.c = c;
  x.slot = int(x.h.cmd_index);
  x.last = x.h.flags & rmp::kRspLast;
  bool moved = (x.h.flags & rmp::kRspMoved) && x.h.code != rmp::kCmdMatchSetOn;
  if (moved) {
    if (!(c->props & cdb::kClassMtypeGlobalized)) return RC_MOVED_CLASS;
    uint16_t number =
        rmc_up().node_number_of_id ? rmc_up().node_number_of_id(x.h.new_node) : 0xFFFF;
    if (x.h.new_node == node_ID || number == 0xFFFF) return RC_MOVED_NODE;
  }
  if (kind == rmp::kTgtClass) {
    if (b->slots[x.slot].flags & CTB_S_FINAL) return RC_COMPLETE;
    if (!moved) b->slots[x.slot].flags |= CTB_S_PARTIAL;
  } else {
    rhcl* l = local_list(b);
    if (!l || x.h.target.position >= l->count) return RC_NO_RSRC;
    rhcl_ent& en = l->e[x.h.target.position];
    // A resource one command of a group named went with that command alone: the answer is
    // that command's.
    if (en.flags & RHE_ONE_SLOT) {
      if (x.h.cmd_index != 0 || x.h.target.word != en.from_slot) return RC_CMD_INDEX;
      x.slot = en.from_slot;
    }
    // Slots a peer answered itself before it forwarded the resource here, and every slot of
    // a resource that moved on from here, are not answered by this manager. A peer's block
    // that was told where the resource went has nobody else to count those answers.
    if (uint32_t(x.slot) < en.from_slot) return RC_REDIRECTED;
    if (en.flags & RHE_MOVED) {
      if (b->session && b->session->fd == -1 && (x.h.flags & rmp::kRspLast)) {
        x.ent = &en;
        x.rec = en.rec;
        qoru_compl_rccp_rcp_rsp(kind, b, x.slot, x.ent);
      }
      return RC_REDIRECTED;
    }
    if (!moved) en.flags |= RHE_PARTIAL;
    rh_rec* r = x.h.target.rsrc_index < cls_ext_of(c)->table.size()
                    ? cls_ext_of(c)->table[x.h.target.rsrc_index]
                    : nullptr;
    if (!r) return RC_NO_RSRC;
    if (r != en.rec || r->class_id != c->class_id) return RC_RSRC_MISMATCH;
    x.ent = &en;
    x.rec = r;
  }
  if (!moved) return 0;
  // A client's globalized command with hops left follows its target to the node that serves
  // it now; a peer's is answered with that node, for the peer to forward it itself. A group
  // follows a resource from the slot that moved (the node it goes to answers that slot and
  // the later ones, this manager's later answers for it are not passed on; a resource one
  // command named takes that command alone); a class target
  // only with a single command, since a class target carries no slot to start from.
  uint16_t hops = x.ent ? x.ent->hops : b->hop_count;
  bool follow = (b->flags & CTB_F_GLOBALIZED) && b->kind == CTB_K_RMCMD &&
                !(b->flags & CTB_F_INTERNAL) && b->session && (b->nslots == 1 || x.ent) &&
                hops >= 2;
  if (follow) {
    if (!x.last) return RC_REDIRECTED;  // the target's last answer moves it
    if (b->session->fd == -1) {
      mcprsp_peer_moved(b, x.slot, slot_code(b, x.slot), x.ent ? x.h.target.position : 0,
                        x.h.new_node);
      if (x.ent) x.ent->flags |= RHE_DONE | RHE_MOVED;
      qoru_compl_rccp_rcp_rsp(kind, b, x.slot, x.ent);
    } else if (x.ent) {
      // The answer moves to the new target: the one given up here comes back first.
      rh_rec* rec = x.rec;
      bool one = x.ent->flags & RHE_ONE_SLOT;
      x.ent->flags |= RHE_DONE | RHE_MOVED;
      b->pending++;
      b->slots[x.slot].pending++;
      qoru_compl_rccp_rcp_rsp(kind, b, x.slot, x.ent);
      cmdu_redirect_command(b, rmc_up().node_number_of_id(x.h.new_node), rec, uint16_t(x.slot),
                            hops, one);
    } else {
      // Queued for routing first, so that completing the slot cannot free the block; the
      // class target is answered again later (by the new node, or by this one taken back).
      cmdu_redirect_command(b, rmc_up().node_number_of_id(x.h.new_node), nullptr, uint16_t(x.slot),
                            hops);
      qoru_compl_rccp_rcp_rsp(kind, b, x.slot, nullptr);
      b->slots[x.slot].flags &= uint16_t(~(CTB_S_FINAL | CTB_S_PARTIAL));
    }
    return RC_REDIRECTED;
  }
  // Without a node to forward to, the command is answered as not available here. A command of
  // a scope that keeps it on this node (the node's own scope) could never follow: the resource
  // is there on the node the manager named, so the answer names that node, where the command
  // can be made (a node the domain does not know leaves this one's name). One that ran out of
  // hops names this node, where it ended.
  if (has_client(b)) {
    uint16_t went = !(b->flags & CTB_F_GLOBALIZED) && rmc_up().node_number_of_id
                        ? rmc_up().node_number_of_id(x.h.new_node)
                        : 0xFFFF;
    const char* here = b->session->node_name && b->session->node_name[0]
                           ? b->session->node_name
                           : (local_node_names[0][0] ? local_node_names[0] : "unknown");
    const char* there = went != 0xFFFF ? get_node_name_from_number(0, went) : nullptr;
    if (there && std::strcmp(there, "Unknown_Node_Name") != 0) here = there;
    // A resource's later slots get their own answers (the manager answers each of them);
    // a class target's slots are all answered here.
    int end = x.ent ? x.slot + 1 : b->nslots;
    for (int s = x.slot; s < end; ++s) {
      uint8_t* ced = mcp_make_ced(b->locale_name, QMSG_2610_426, "s", here);
      cmdu_class_error(b, s, x.rec ? &x.rec->handle : nullptr, qorp::kErrNotOnNode, ced,
                       b->slots[s].pending <= 1);
      std::free(ced);
    }
  }
  if (x.last) qoru_compl_rccp_rcp_rsp(kind, b, x.slot, x.ent);
  return RC_REDIRECTED;
}

// 201 and 888 count as success for the handlers that meet a command already answered.
int tolerant(int rc) { return rc == RC_NO_COMMAND || rc == RC_REDIRECTED ? 0 : rc; }

// The manager's error record as the client response builder takes it.
struct RmError {
  rmp::ErrorView v;
  std::vector<cu_error_arg_t> args;
  mcp_rm_error e{};
  bool set = false;
  // False when the record is broken.
  bool load(const rmp::Msg& m, uint32_t off) {
    if (off == kNone) return true;
    if (!rmp::get_error(m, off, v)) return false;
    set = v.code != 0;
    for (auto& a : v.args) {
      cu_error_arg_t x{};
      x.cu_arg_type = cu_error_arg_type_t(a.type);
      if (a.type == CU_ERROR_ARG_CHAR_STR)
        x.cu_arg_value.cu_arg_char_str = const_cast<char*>(a.text.data());
      else
        std::memcpy(&x.cu_arg_value, &a.value, sizeof a.value);
      args.push_back(x);
    }
    e.code = v.code;
    e.ffdc = v.has_ffdc ? v.ffdc.data() : nullptr;
    e.catalog = v.has_catalog ? v.catalog.data() : nullptr;
    e.set = v.set;
    e.number = v.msg;
    e.default_text = v.has_default ? v.default_text.data() : nullptr;
    e.arg_count = uint32_t(args.size());
    e.args = args.data();
    return true;
  }
  const mcp_rm_error* get() const { return set ? &e : nullptr; }
};

uint32_t slot_code(const ctb* b, int slot) {
  uint16_t row = b->slots[slot].row < CMD_ROWS ? b->slots[slot].row : 0;
  return cmd_vgf_funcs[row].code;
}

// A client response laid out before it is written: the fixed part with its entries and texts.
struct Out {
  std::vector<uint8_t> d;
  explicit Out(size_t fixed) : d(fixed, 0) {}
  void u32(size_t o, uint32_t v) { qk::put_h32(d.data() + o, v); }
  void handle(size_t o, const qk_resource_handle_t& h) { rmp::put_handle(d.data() + o, h); }
  uint32_t text(std::string_view s) {
    uint32_t off = uint32_t(d.size());
    d.insert(d.end(), s.begin(), s.end());
    d.push_back(0);
    return off;
  }
  // For a peer the routing trailer names the target by its place in the handle list, which is
  // the order of the asking daemon's list of this node's resources.
  uint8_t* emit(const Match& x, const RmError* err, const uint8_t* data, uint32_t data_len,
                bool last) {
    d.resize((d.size() + 7) & ~size_t(7), 0);
    ctb* b = x.b;
    uint8_t* r = mcprsp_rm_common(
        b, slot_code(b, x.slot), b->slots[x.slot].cmd_id, uint32_t(d.size()),
        b->slots[x.slot].pending > 0 ? b->slots[x.slot].pending - 1 : 0, err ? err->get() : nullptr,
        x.h.target.position, x.h.flags, data, data_len);
    std::memcpy(r + 56, d.data() + 56, d.size() - 56);
    qk::put_h32(r + 12, last ? 1 : 0);
    b->slots[x.slot].flags |= CTB_S_ANSWERED;
    if (last) b->slots[x.slot].flags |= CTB_S_FINAL;
    return r;
  }
};

const qk_resource_handle_t& target_handle(const Match& x) {
  return x.rec ? x.rec->handle : x.c->class_handle;
}

// Logs the 2610-215 (resource) or 2610-216 (class) line of a persistent attribute the manager
// could not give.
void log_pattr_error(const Match& x, uint32_t err, uint32_t id, rsrc_mgr_ctrl* rm) {
  log_err(LOG_TO_STDERR, QORD_POS, x.rec ? QMSG_2610_215 : QMSG_2610_216_PATTR, int(err), int(id),
          x.c->name, rm->rm_name);
}

}  // namespace

void qoru_compl_rccp_rcp_rsp(int target_kind, ctb* b, int slot, rhcl_ent* ent) {
  ctb_slot& sl = b->slots[slot];
  if (sl.pending) sl.pending--;
  if (target_kind == rmp::kTgtClass) {
    sl.flags |= CTB_S_FINAL;
  } else if (ent) {
    if (ent->slot <= slot) ent->slot = uint16_t(slot + 1);
    ent->flags &= ~RHE_PARTIAL;
  }
  if (b->pending) b->pending--;
  if (b->pending != 0) return;
  cmd_end_answered(b);
}

// ---- class binds --------------------------------------------------------------------------------

int qorrsp_bind_rccp(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  if (!m.has(0, rmp::kRspHdrSize)) return RC_MALFORMED;
  rmp::RspHead h = rmp::get_rsp_head(m);
  if (h.trk_index != 0 || h.cmd_index != 0 || h.target.kind != rmp::kTgtManager)
    return RC_BIND_TARGET;
  uint32_t n = 0;
  if (!m.u32(rmp::kBindClsRspCount, n) ||
      !m.array(rmp::kBindClsRspEntries, n, rmp::kBindClsRspEntrySize))
    return RC_MALFORMED;
  if (n == 0) return RC_NO_ENTRIES;
  std::vector<cls_ext*> bound;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = m.data() + rmp::kBindClsRspEntries + rmp::kBindClsRspEntrySize * i;
    rsrc_class_ctrl* c = cdbi_class(qk::get_h16(p));
    if (!c || c->rm != rm || !cls_ext_of(c)) return RC_BIND_CLASS;
    uint32_t code = 0;
    if (!rmp::error_code_at(m, qk::get_h32(p + rmp::kBindClsRspErr), code)) return RC_MALFORMED;
    if (code != 0) return RC_BAD_ERROR;
    cls_ext* ce = cls_ext_of(c);
    if (!(ce->rec.flags & RH_BIND_REQ)) return RC_NOT_BINDING;
    bound.push_back(ce);
  }
  for (cls_ext* ce : bound) {
    ce->rec.flags = uint16_t((ce->rec.flags & ~RH_BIND_REQ) | RH_BOUND);
    QTRC(TRC_RMCTRL, "rmc: class %s bound\n", ce->cls->name);
    cmd_send_pending_to_RCCP(ce->cls);
  }
  return 0;
}

// ---- enumerate ----------------------------------------------------------------------------------

int qorrsp_enum_rsrc(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  Match x;
  if (int rc = val_rccp_rcp_rsp(rm, m, true, x)) return tolerant(rc);
  uint32_t err_off = 0, n = 0;
  if (!m.u32(rmp::kEnumRspErr, err_off) || !m.u32(rmp::kEnumRspCount, n) ||
      !m.array(rmp::kEnumRspHandles, n, rmp::kHandleSize))
    return RC_MALFORMED;
  RmError err;
  if (!err.load(m, err_off)) return RC_MALFORMED;
  if (err.set && n) return RC_ERROR_AND_RESULTS;
  std::vector<qk_resource_handle_t> hs(n);
  for (uint32_t i = 0; i < n; ++i) {
    hs[i] = rmp::get_handle(m.data() + rmp::kEnumRspHandles + rmp::kHandleSize * i);
    if ((hs[i].header & CU_RSRC_CLASS_MASK) != x.c->class_id) return RC_ENUM_CLASS;
  }
  ctb* b = x.b;
  if (b->flags & CTB_F_ENUM_FOR) {
    cmd_enumerate_rsp(b, hs.data(), n, err.set ? 2 : 0, nullptr, nullptr);
  } else if (has_client(b)) {
    Out o(84 + rmp::kHandleSize * (n ? n : 1));
    o.handle(56, x.c->class_handle);
    o.u32(80, n);
    for (uint32_t i = 0; i < n; ++i) o.handle(84 + rmp::kHandleSize * i, hs[i]);
    o.u32(76, o.text(x.c->name));
    bool last = x.last && !(b->flags & CTB_F_ENUMERATING) && b->slots[x.slot].pending == 1;
    o.emit(x, &err, nullptr, 0, last);
  }
  if (x.last) qoru_compl_rccp_rcp_rsp(rmp::kTgtClass, b, x.slot, nullptr);
  return 0;
}

// ---- resource binds -----------------------------------------------------------------------------

int qorrsp_bind_rcp(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  Match x;
  if (int rc = val_rccp_rcp_rsp(rm, m, true, x)) return rc;
  uint32_t n = 0;
  if (!m.u32(rmp::kBindRsRspCount, n) ||
      !m.array(rmp::kBindRsRspEntries, n, rmp::kBindRsRspEntrySize))
    return RC_MALFORMED;
  if (n == 0) return RC_NO_ENTRIES;
  cls_ext* ce = cls_ext_of(x.c);
  std::vector<qk_resource_handle_t> failed;
  bool marked = false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = m.data() + rmp::kBindRsRspEntries + rmp::kBindRsRspEntrySize * i;
    qk_resource_handle_t h = rmp::get_handle(p);
    uint32_t ref = qk::get_h32(p + rmp::kBindRsRspRef);
    auto it = ce->tokens.find(ref);
    rh_rec* r = it == ce->tokens.end() ? nullptr : it->second;
    if (!r) return RC_NOT_BINDING;
    bool same = r->handle.header == h.header && r->handle.id[0] == h.id[0] &&
                r->handle.id[1] == h.id[1] && r->handle.id[2] == h.id[2] &&
                r->handle.id[3] == h.id[3] &&
                ((h.header & CU_RSRC_KIND_MASK) != CU_RSRC_FIXED || r->handle.field1 == h.field1);
    if (!same) return RC_BOUND_HANDLE;
    if (!(r->flags & RH_BIND_REQ)) return RC_NOT_BINDING;
    uint32_t code = 0;
    if (!rmp::error_code_at(m, qk::get_h32(p + rmp::kBindRsRspErr), code)) return RC_MALFORMED;
    if (code == 0) {
      uint32_t idx = qk::get_h32(p + rmp::kBindRsRspIndex);
      if (idx > 0x00FFFFFF) return RC_INDEX_USED;
      if (idx >= ce->table.size()) ce->table.resize(size_t(idx) + 16, nullptr);
      if (ce->table[idx]) return RC_INDEX_USED;
      ce->tokens.erase(it);
      r->flags = uint16_t((r->flags & ~RH_BIND_REQ) | RH_BOUND);
      r->class_word = qk::get_h32(p + rmp::kBindRsRspClassWord);
      r->rsrc_index = idx;
      ce->table[idx] = r;  // takes over the token's reference
    } else {
      if (r->flags & RH_INVALID) return RC_BIND_FAILED_TWICE;
      ce->tokens.erase(it);
      r->flags = uint16_t((r->flags & ~RH_BIND_REQ) | RH_INVALID);
      if (!r->on_ng) {
        if (r->inst) {
          inst_mark_var_insts(r->inst, false, 0);
          marked = true;
        }
        enqueue_ng_rh(ce, r);
      }
      failed.push_back(r->handle);
      rh_unref(r);
    }
  }
  cmd_send_pending_to_RCP(x.c);
  if (marked && ce->pac_outstanding == 0) eng_wakeup(reinterpret_cast<uintptr_t>(x.c));
  if (!failed.empty()) {
    if (rmc_up().undefined) rmc_up().undefined(failed.data(), uint32_t(failed.size()));
    cmdu_undefine_not(failed.data(), uint32_t(failed.size()));
  }
  if (x.last) qoru_compl_rccp_rcp_rsp(rmp::kTgtClass, x.b, x.slot, nullptr);
  return 0;
}

int qorrsp_unbind_rcp(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  Match x;
  if (int rc = val_rccp_rcp_rsp(rm, m, true, x)) return rc;
  uint32_t n = 0;
  if (!m.u32(rmp::kUnbindRspCount, n) ||
      !m.array(rmp::kUnbindRspEntries, n, rmp::kUnbindRspEntrySize))
    return RC_MALFORMED;
  if (n == 0) return RC_NO_ENTRIES;
  cls_ext* ce = cls_ext_of(x.c);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = m.data() + rmp::kUnbindRspEntries + rmp::kUnbindRspEntrySize * i;
    uint32_t code = 0;
    if (!rmp::error_code_at(m, qk::get_h32(p + rmp::kUnbindRspErr), code)) return RC_MALFORMED;
    if (code != 0) return RC_BAD_ERROR;
    uint32_t idx = qk::get_h32(p);
    rh_rec* r = idx < ce->table.size() ? ce->table[idx] : nullptr;
    if (!r) return RC_UNBIND_INDEX;
    if (!(r->flags & RH_UNBIND_SENT)) return RC_NOT_UNBINDING;
    ce->table[idx] = nullptr;
    r->flags &= ~(RH_BOUND | RH_UNBIND_SENT);
    rh_unref(r);
  }
  if (x.last) qoru_compl_rccp_rcp_rsp(rmp::kTgtClass, x.b, x.slot, nullptr);
  return 0;
}

// ---- define, undefine, simple answers -----------------------------------------------------------

namespace {

int define_like(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  Match x;
  if (int rc = val_rccp_rcp_rsp(rm, m, false, x)) return rc == RC_REDIRECTED ? 0 : rc;
  uint32_t n = 0, err_off = 0;
  qk_resource_handle_t h{};
  if (!m.u32(rmp::kDefRspCount, n) || !m.handle(rmp::kDefRspHandle, h) ||
      !m.u32(rmp::kDefRspErr, err_off))
    return RC_MALFORMED;
  if (n != 1) return RC_ERROR_AND_RESULTS;
  RmError err;
  if (!err.load(m, err_off)) return RC_MALFORMED;
  if (has_client(x.b)) {
    Out o(104);
    o.handle(56, x.c->class_handle);
    o.handle(80, h);
    o.u32(100, 0);
    o.u32(76, o.text(x.c->name));
    o.emit(x, &err, nullptr, 0, x.client_last());
  }
  if (x.last) qoru_compl_rccp_rcp_rsp(x.h.target.kind, x.b, x.slot, x.ent);
  return 0;
}

int simple(rsrc_mgr_ctrl* rm, const rmp::Msg& m, bool class_name) {
  Match x;
  if (int rc = val_rccp_rcp_rsp(rm, m, false, x)) return rc == RC_REDIRECTED ? 0 : rc;
  uint32_t err_off = 0;
  if (!m.u32(rmp::kSimpleRspErr, err_off)) return RC_MALFORMED;
  RmError err;
  if (!err.load(m, err_off)) return RC_MALFORMED;
  if (has_client(x.b)) {
    Out o(80);
    o.handle(56, target_handle(x));
    o.u32(76, class_name ? o.text(x.c->name) : 0);
    o.emit(x, &err, nullptr, 0, x.client_last());
  }
  if (x.last) qoru_compl_rccp_rcp_rsp(x.h.target.kind, x.b, x.slot, x.ent);
  return 0;
}

}  // namespace

int qorrsp_define_rsrc(rsrc_mgr_ctrl* rm, const rmp::Msg& m) { return define_like(rm, m); }
int qorrsp_undefine_rsrc(rsrc_mgr_ctrl* rm, const rmp::Msg& m) { return define_like(rm, m); }
int qorrsp_refresh_cfg(rsrc_mgr_ctrl* rm, const rmp::Msg& m) { return simple(rm, m, true); }
int qorrsp_online(rsrc_mgr_ctrl* rm, const rmp::Msg& m) { return simple(rm, m, false); }
int qorrsp_offline(rsrc_mgr_ctrl* rm, const rmp::Msg& m) { return simple(rm, m, false); }
int qorrsp_reset(rsrc_mgr_ctrl* rm, const rmp::Msg& m) { return simple(rm, m, false); }

// ---- validate handles ---------------------------------------------------------------------------

int qorrsp_validate_hndls(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  Match x;
  if (int rc = val_rccp_rcp_rsp(rm, m, false, x)) return tolerant(rc);
  uint32_t n = 0;
  if (!m.u32(rmp::kValRspCount, n) || !m.array(rmp::kValRspEntries, n, rmp::kValRspEntrySize))
    return RC_MALFORMED;
  if (n == 0) return RC_NO_ENTRIES;
  std::vector<RmError> errs(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = m.data() + rmp::kValRspEntries + rmp::kValRspEntrySize * i;
    if (!errs[i].load(m, qk::get_h32(p + rmp::kValRspErr))) return RC_MALFORMED;
  }
  ctb* b = x.b;
  ctb* p = (b->flags & CTB_F_VALIDATE_FOR) ? ctb_find(b->origin_index, b->origin_seq) : b;
  if (p && has_client(p)) {
    bool final_group = x.last && p->pending <= 1;
    for (uint32_t k = n; k-- > 0;) {
      const uint8_t* e = m.data() + rmp::kValRspEntries + rmp::kValRspEntrySize * k;
      Out o(80);
      o.handle(56, rmp::get_handle(e));
      o.u32(76, 0);
      Match px = x;
      px.b = p;
      px.slot = 0;
      o.emit(px, &errs[k], nullptr, 0, final_group && k == 0);
    }
  }
  if (x.last) {
    if (p && p != b) {
      if (p->slots[0].pending) p->slots[0].pending--;
      if (p->pending) p->pending--;
      free_ctb_check(p);
    }
    qoru_compl_rccp_rcp_rsp(x.h.target.kind, b, x.slot, x.ent);
  }
  return 0;
}

// ---- invoke action ------------------------------------------------------------------------------

int qorrsp_invoke_action(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  Match x;
  if (int rc = val_rccp_rcp_rsp(rm, m, false, x)) return tolerant(rc);
  uint32_t n = 0;
  if (!m.u32(rmp::kActRspCount, n) || !m.array(rmp::kActRspEntries, n, rmp::kActRspEntrySize))
    return RC_MALFORMED;
  struct Result {
    RmError err;
    bool has_sd = false;
    std::vector<uint8_t> data;  // the structured data with its container at offset 0
  };
  std::vector<Result> res(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = m.data() + rmp::kActRspEntries + rmp::kActRspEntrySize * i;
    if (!res[i].err.load(m, qk::get_h32(p + rmp::kActRspErr))) return RC_MALFORMED;
    if (qk::get_h32(p + rmp::kActRspResult) == kNone) continue;
    rmp::ValueView vv{0, QK_SD_PTR, p + rmp::kActRspResult};
    qk_value_t sd{};
    if (!rmp::parse_value(m, vv, 0, m.size(), sd)) return RC_MALFORMED;
    rmp::ValueRegion region;
    uint8_t slot[8];
    bool ok = region.add(QK_SD_PTR, sd, slot);
    cu_free_value_1(QK_SD_PTR, &sd);
    if (!ok) return RC_MALFORMED;
    res[i].has_sd = true;
    res[i].data = region.bytes();
  }
  ctb* b = x.b;
  if (has_client(b)) {
    bool class_action = x.h.target.kind == rmp::kTgtClass;
    const char* node = local_node_name_count ? local_node_names[0] : "";
    // The first element carries the first result and the first error; every further result
    // or error gets one of its own.
    std::vector<size_t> shown;
    for (uint32_t i = 0; i < n; ++i)
      if (i == 0 || res[i].has_sd || res[i].err.set) shown.push_back(i);
    if (shown.empty()) shown.push_back(0);
    for (size_t k = 0; k < shown.size(); ++k) {
      Result* r = n ? &res[shown[k]] : nullptr;
      Out o(96);
      o.handle(56, target_handle(x));
      o.u32(80, class_action && b->version > 16 ? o.text(node) : kNone);
      o.u32(76, o.text(x.c->name));
      bool last = x.client_last() && k + 1 == shown.size();
      o.emit(x, r ? &r->err : nullptr, r && r->has_sd ? r->data.data() : nullptr,
             r && r->has_sd ? uint32_t(r->data.size()) : 0, last);
    }
  }
  if (x.last) qoru_compl_rccp_rcp_rsp(x.h.target.kind, b, x.slot, x.ent);
  return 0;
}

// ---- persistent attributes ----------------------------------------------------------------------

namespace {

// The node-name array (protocol form) of a NodeIDs value, built after a copy of the manager's
// value data; false when the value does not read as node ids.
bool node_names_value(const ctb* b, const uint8_t* slot, const uint8_t* data, uint32_t dlen,
                      std::vector<uint8_t>& out, uint8_t out_slot[8]) {
  qk_value_t ids{};
  if (qk_pmsg_parse_protocol_value_1(QK_UINT64_ARRAY, slot, data, dlen, &ids) != QK_PMSG_OK)
    return false;
  std::vector<uint64_t> idv;
  for (uint32_t i = 0; ids.ptr_array && i < ids.ptr_array->count; ++i)
    idv.push_back(ids.ptr_array->elements[i].val_uint64);
  cu_free_value_1(QK_UINT64_ARRAY, &ids);
  int domain = (b->flags & CTB_F_SCOPE_SR) ? 0 : (b->flags & CTB_F_SCOPE_DM) ? 1 : -1;
  uint32_t nlen = 0;
  uint8_t* nnl = xlate_node_ID_to_NNL(domain, 0, idv.data(), uint32_t(idv.size()), &nlen);
  qk_value_t names{};
  names.ptr_array = cu_new_array_1(QK_CHAR_PTR_ARRAY, uint32_t(idv.size()));
  bool ok = names.ptr_array != nullptr;
  for (uint32_t i = 0; ok && i < idv.size(); ++i) {
    std::string t;
    if (!qk::cstr_at(nnl, nlen, qk::get_h32(nnl + 8 + 8 * i), t)) t = unknown_node_name;
    names.ptr_array->elements[i].ptr_char = qord_strdup(t.c_str());
  }
  std::free(nnl);
  uint32_t need = 0;
  if (ok) ok = qk_pmsg_size_conv_protocol_value_1(QK_CHAR_PTR_ARRAY, &names, &need) == QK_PMSG_OK;
  if (ok) {
    uint32_t at = (dlen + 7) & ~7u;
    out.assign(size_t(at) + need, 0);
    if (dlen) std::memcpy(out.data(), data, dlen);
    uint32_t used = 0;
    ok = qk_pmsg_build_conv_protocol_value_1(QK_CHAR_PTR_ARRAY, &names, out.data(),
                                             uint32_t(out.size()), at, out_slot,
                                             &used) == QK_PMSG_OK;
    out.resize(size_t(at) + used);
  }
  cu_free_value_1(QK_CHAR_PTR_ARRAY, &names);
  if (!ok) out.clear();
  return ok;
}

}  // namespace

int qorrsp_get_attr(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  Match x;
  if (int rc = val_rccp_rcp_rsp(rm, m, false, x)) return tolerant(rc);
  uint32_t data = 0, dlen = 0, n = 0;
  if (!m.u32(rmp::kGetRspData, data) || !m.u32(rmp::kGetRspDataLen, dlen) ||
      !m.u32(rmp::kGetRspCount, n) || !m.array(rmp::kGetRspEntries, n, rmp::kGetRspEntrySize))
    return RC_MALFORMED;
  if (dlen && !m.has(data, dlen)) return RC_MALFORMED;
  const auto& defs = x.h.target.kind == rmp::kTgtClass ? x.c->class_pattrs : x.c->rsrc_pattrs;
  struct Entry {
    uint32_t id, type;
    const uint8_t* slot;
  };
  std::vector<Entry> good;
  uint32_t failures = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = m.data() + rmp::kGetRspEntries + rmp::kGetRspEntrySize * i;
    rmp::ValueView v;
    rmp::get_value_rec(m, rmp::kGetRspEntries + rmp::kGetRspEntrySize * i, v);
    uint32_t code = 0;
    if (!rmp::error_code_at(m, qk::get_h32(p + rmp::kGetRspErr), code)) return RC_MALFORMED;
    if (code == kRmErrNoVariety) continue;
    if (code != 0) {
      log_pattr_error(x, code, v.id, rm);
      ++failures;
      continue;
    }
    // A value is passed on only when it lies wholly inside the value data.
    if (v.type > 0x7FFFFFFF || !cu_dtc_valid_1(qk_data_type_t(v.type))) return RC_MALFORMED;
    if (qk_pmsg_check_protocol_value_1(qk_data_type_t(v.type), v.slot,
                                       dlen ? m.data() + data : nullptr, dlen) != QK_PMSG_OK)
      return RC_MALFORMED;
    good.push_back({v.id, v.type, v.slot});
  }
  // A command that asked for NodeNameList asked the manager for NodeIDs: its node ids are
  // shown as node names, appended to the value data (and NodeIDs too only when it was named).
  std::vector<uint8_t> names_data;
  uint8_t names_slot[8] = {};
  if (has_client(x.b) && (x.b->slots[x.slot].flags & CTB_S_NODE_NAMES) &&
      x.h.target.kind == rmp::kTgtResource && x.c->nodeids_attr_id >= 0) {
    for (size_t i = 0; i < good.size(); ++i) {
      if (good[i].id != uint32_t(x.c->nodeids_attr_id) || good[i].type != QK_UINT64_ARRAY) continue;
      if (!node_names_value(x.b, good[i].slot, dlen ? m.data() + data : nullptr, dlen, names_data,
                            names_slot))
        break;
      Entry nn{CDB_NODENAMELIST_ID, QK_CHAR_PTR_ARRAY, names_slot};
      if (x.b->slots[x.slot].flags & CTB_S_NODE_IDS)
        good.insert(good.begin() + ptrdiff_t(i) + 1, nn);
      else
        good[i] = nn;
      break;
    }
  }
  const uint8_t* vdata =
      names_data.empty() ? (dlen ? m.data() + data : nullptr) : names_data.data();
  uint32_t vlen = names_data.empty() ? dlen : uint32_t(names_data.size());
  if (has_client(x.b)) {
    size_t k = good.size();
    Out o(88 + 24 * (k ? k : 1));
    o.handle(56, target_handle(x));
    o.u32(80, 0);
    o.u32(84, uint32_t(k));
    if (k == 0) o.u32(88, kNone);
    for (size_t i = 0; i < k; ++i) {
      size_t at = 88 + 24 * i;
      o.u32(at + 4, good[i].id);
      o.u32(at + 8, good[i].type);
      std::memcpy(o.d.data() + at + 16, good[i].slot, 8);
    }
    for (size_t i = 0; i < k; ++i) {
      const char* name = good[i].id == CDB_NODENAMELIST_ID ? x.c->nodenamelist.name
                         : good[i].id < defs.size()        ? defs[good[i].id].name
                                                           : "locally_undefined_attribute";
      o.u32(88 + 24 * i, o.text(name));
    }
    o.u32(76, o.text(x.c->name));
    // Values the manager could not give make the element's error, counted in its text (the
    // count travels as the message's argument).
    RmError count;
    std::string text;
    cu_error_arg_t arg{};
    if (failures) {
      uint8_t* ced = mcp_make_ced(x.b->locale_name, QMSG_2610_405, "i", int(failures));
      text = ced_text(ced);
      std::free(ced);
      arg.cu_arg_type = CU_ERROR_ARG_INT;
      arg.cu_arg_value.cu_arg_int = int(failures);
      count.set = true;
      count.e.code = qorp::kErrPValues;
      count.e.default_text = text.c_str();
      count.e.arg_count = 1;
      count.e.args = &arg;
    }
    o.emit(x, &count, vdata, vlen, x.client_last());
  }
  if (x.last) qoru_compl_rccp_rcp_rsp(x.h.target.kind, x.b, x.slot, x.ent);
  return 0;
}

int qorrsp_set_attr(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  Match x;
  if (int rc = val_rccp_rcp_rsp(rm, m, false, x)) return tolerant(rc);
  uint32_t n = 0;
  if (!m.u32(rmp::kIdRspCount, n) || !m.array(rmp::kIdRspEntries, n, rmp::kIdRspEntrySize))
    return RC_MALFORMED;
  struct Failed {
    uint32_t id;
    RmError err;
  };
  std::vector<Failed> failed;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = m.data() + rmp::kIdRspEntries + rmp::kIdRspEntrySize * i;
    Failed f;
    f.id = qk::get_h32(p);
    if (!f.err.load(m, qk::get_h32(p + rmp::kIdRspErr))) return RC_MALFORMED;
    if (f.err.set) failed.push_back(std::move(f));
  }
  if (has_client(x.b)) {
    const auto& defs = x.h.target.kind == rmp::kTgtClass ? x.c->class_pattrs : x.c->rsrc_pattrs;
    size_t k = failed.size();
    Out o(88 + 24 * (k ? k : 1));
    o.handle(56, target_handle(x));
    o.u32(80, 0);
    o.u32(84, uint32_t(k));
    if (k == 0) o.u32(88 + 20, kNone);
    for (size_t i = 0; i < k; ++i) {
      size_t at = 88 + 24 * i;
      const rmp::ErrorView& v = failed[i].err.v;
      std::string text = v.has_default ? std::string(v.default_text) : std::string();
      if (v.has_catalog && !v.catalog.empty()) {
        nl_catd cd = cat_open_loc_cat(x.b->locale_name, v.catalog.data());
        if (cd != reinterpret_cast<nl_catd>(-1)) {
          text = cu_catgets_1(cd, int(v.set), int(v.msg), text.c_str());
          cu_catclose_1(cd);
        }
      }
      const char* name =
          failed[i].id < defs.size() ? defs[failed[i].id].name : "locally_undefined_attribute";
      o.u32(at, o.text(name));
      o.u32(at + 4, v.code);
      o.u32(at + 8, o.text(text));
      o.u32(at + 12, v.has_ffdc ? o.text(v.ffdc) : kNone);
      uint32_t nargs = uint32_t(v.args.size());
      o.u32(at + 16, nargs);
      o.d.resize((o.d.size() + 7) & ~size_t(7), 0);
      uint32_t args_at = uint32_t(o.d.size());
      o.d.resize(o.d.size() + 16 * nargs, 0);
      for (uint32_t a = 0; a < nargs; ++a) {
        o.u32(args_at + 16 * a, v.args[a].type);
        if (v.args[a].type == CU_ERROR_ARG_CHAR_STR) {
          uint32_t t = o.text(v.args[a].text);
          qk::put_h64(o.d.data() + args_at + 16 * a + 8, t);
        } else {
          qk::put_h64(o.d.data() + args_at + 16 * a + 8, v.args[a].value);
        }
      }
      o.u32(at + 20, nargs ? args_at : kNone);
    }
    o.u32(76, o.text(x.c->name));
    o.emit(x, nullptr, nullptr, 0, x.client_last());
  }
  if (x.last) qoru_compl_rccp_rcp_rsp(x.h.target.kind, x.b, x.slot, x.ent);
  return 0;
}

// ---- notification and monitoring answers --------------------------------------------------------

namespace {

// The instance a notification-control or monitoring answer addresses.
int val_start_stop_rsp(rsrc_mgr_ctrl* rm, const rmp::Msg& m, Match& x, rsrc_inst** ri) {
  if (int rc = val_rccp_rcp_rsp(rm, m, false, x)) return rc;
  if (x.h.target.kind == rmp::kTgtClass) {
    *ri = cls_ext_of(x.c)->rec.inst;
  } else {
    *ri = x.rec ? x.rec->inst : nullptr;
    if (!x.rec) return RC_NO_RSRC;
  }
  return 0;
}

}  // namespace

int qorrsp_enable_pattr_not(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  Match x;
  rsrc_inst* ri = nullptr;
  if (int rc = val_start_stop_rsp(rm, m, x, &ri)) return tolerant(rc);
  uint32_t data = 0, n = 0;
  if (!m.u32(rmp::kPnRspData, data) || !m.u32(rmp::kPnRspCount, n) ||
      !m.array(rmp::kPnRspEntries, n, rmp::kPnRspEntrySize) || data > m.size())
    return RC_MALFORMED;
  std::vector<uint32_t> off;
  for (uint32_t i = 0; i < n && ri; ++i) {
    const uint8_t* p = m.data() + rmp::kPnRspEntries + rmp::kPnRspEntrySize * i;
    rmp::ValueView v;
    rmp::get_value_rec(m, rmp::kPnRspEntries + rmp::kPnRspEntrySize * i, v);
    uint32_t code = 0;
    if (!rmp::error_code_at(m, qk::get_h32(p + rmp::kPnRspErr), code)) return RC_MALFORMED;
    if (code && code != kRmErrRefused && code != kRmErrNoVariety &&
        !(code == kRmErrNoResource && x.rec))
      return RC_BAD_ERROR;
    cached_attr* e = v.id < ri->cache.size() ? ri->cache[v.id] : nullptr;
    if (!e) continue;
    if (inst_complete_pattr_caching(ri, e, code) == 1) {
      off.push_back(v.id);
      continue;
    }
    if (code == 0 && e->def) {
      if (uint32_t(e->type) != v.type) return RC_TYPE;
      qk_value_t val{};
      if (!rmp::parse_value(m, v, data, m.size() - data, val)) return RC_MALFORMED;
      cu_free_value_1(e->type, &e->value);
      e->value = val;
    }
  }
  if (!off.empty() && ri) {
    ri->chain = nullptr;
    inst_request_stop_pattr_caching(ri, 1, ri->kind == 'D' ? 'P' : 'p', 0, nullptr);
    ctb* mc = cmdu_make_common_mcmd(ri->cls->class_id);
    cmdu_enable_disable_pattr_notify(false, 1, mc, ri, off.data(), uint32_t(off.size()));
    ctb_queue_for_routing(mc);
  }
  if (ri && cls_ext_of(ri->cls)->pac_outstanding == 0)
    eng_wakeup(reinterpret_cast<uintptr_t>(ri->cls));
  if (x.last) qoru_compl_rccp_rcp_rsp(x.h.target.kind, x.b, x.slot, x.ent);
  return 0;
}

int qorrsp_disable_pattr_not(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  Match x;
  rsrc_inst* ri = nullptr;
  if (int rc = val_start_stop_rsp(rm, m, x, &ri)) return tolerant(rc);
  uint32_t n = 0;
  if (!m.u32(rmp::kIdRspCount, n) || !m.array(rmp::kIdRspEntries, n, rmp::kIdRspEntrySize))
    return RC_MALFORMED;
  std::vector<uint32_t> on;
  for (uint32_t i = 0; i < n && ri; ++i) {
    const uint8_t* p = m.data() + rmp::kIdRspEntries + rmp::kIdRspEntrySize * i;
    uint32_t id = qk::get_h32(p), code = 0;
    if (!rmp::error_code_at(m, qk::get_h32(p + rmp::kIdRspErr), code)) return RC_MALFORMED;
    if (code && code != kRmErrRefused && code != kRmErrNoVariety &&
        !(code == kRmErrNoResource && x.rec))
      return RC_BAD_ERROR;
    cached_attr* e = id < ri->cache.size() ? ri->cache[id] : nullptr;
    if (e && inst_complete_stop_pattr_caching(ri, e, code) == 1) on.push_back(id);
  }
  if (!on.empty() && ri) {
    ctb* mc = cmdu_make_common_mcmd(ri->cls->class_id);
    cmdu_enable_disable_pattr_notify(true, 1, mc, ri, on.data(), uint32_t(on.size()));
    cls_ext_of(ri->cls)->pac_outstanding += uint32_t(on.size());
    ctb_queue_for_routing(mc);
  }
  if (x.last) qoru_compl_rccp_rcp_rsp(x.h.target.kind, x.b, x.slot, x.ent);
  return 0;
}

int qorrsp_start_monitor(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  Match x;
  rsrc_inst* ri = nullptr;
  if (int rc = val_start_stop_rsp(rm, m, x, &ri)) return tolerant(rc);
  uint32_t data = 0, n = 0;
  if (!m.u32(rmp::kMonRspData, data) || !m.u32(rmp::kMonRspCount, n) ||
      !m.array(rmp::kMonRspEntries, n, rmp::kMonRspEntrySize) || data > m.size())
    return RC_MALFORMED;
  var_inst* stop = nullptr;
  uint32_t nstop = 0;
  var_inst* eval = nullptr;
  for (uint32_t i = 0; i < n && ri; ++i) {
    const uint8_t* p = m.data() + rmp::kMonRspEntries + rmp::kMonRspEntrySize * i;
    uint32_t shm = qk::get_h32(p + rmp::kMonRspShmOff);
    uint16_t flags = qk::get_h16(p + rmp::kMonRspFlags);
    rmp::ValueView v;
    rmp::get_value_rec(m, rmp::kMonRspEntries + rmp::kMonRspEntrySize * i + rmp::kMonRspValue, v);
    uint32_t code = 0;
    if (!rmp::error_code_at(m, qk::get_h32(p + rmp::kMonRspErr), code)) return RC_MALFORMED;
    var_inst* vi = v.id < ri->vars.size() ? ri->vars[v.id] : nullptr;
    if (!vi) continue;
    bool in_shm = flags & rmp::kMonInShm;
    if (code && code != kRmErrRefused) {
      log_err(LOG_TO_STDERR, QORD_POS, x.rec ? QMSG_2610_220 : QMSG_2610_221, int(code),
              vi->def ? vi->def->name : "", x.c->name, rm->rm_name);
      if (!(code == kRmErrNoResource && x.rec) && code != kRmErrNoVariety && !in_shm)
        return RC_BAD_ERROR;
    }
    int source = in_shm ? ((flags & rmp::kMonNotifyFirst) ? 3 : 1) : 2;
    if (inst_complete_monitor_var(vi, shm, code, code ? 0 : source) == 1) {
      vi->chain = stop;
      stop = vi;
      ++nstop;
      continue;
    }
    if (code == 0) {
      // A state's initial value comes with the answer (only Counters and Quantities are read
      // from a segment, so a state said to be there is taken from the answer too). A value kept
      // in shared memory has none until observation has read the slot (a Quantity in this pass
      // of the loop, a Counter's first rate after its reporting delay): that sample sets the
      // has-value bit and wakes the queries, which so never see the definition's initial value
      // in its place.
      bool state = vi->def && vi->def->var_type == CDB_VT_STATE;
      if (state && v.type == uint32_t(vi->type)) {
        qk_value_t val{};
        if (!rmp::parse_value(m, v, data, m.size() - data, val)) return RC_MALFORMED;
        inst_store_value(vi, vi->type, val);
        cu_free_value_1(vi->type, &val);
      }
    } else {
      inst_set_avail(vi, true);
      eng_wakeup_ri(ri, 0);
    }
    if (var_has_regs(vi)) {
      vi->chain = eval;
      eval = vi;
    }
  }
  if (stop) cmdu_stop_monitor(nstop, x.c->class_id, stop, 1);
  if (eval && eng_up().eval) eng_up().eval(eval);
  if (x.last) qoru_compl_rccp_rcp_rsp(x.h.target.kind, x.b, x.slot, x.ent);
  return 0;
}

int qorrsp_stop_monitor(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  Match x;
  rsrc_inst* ri = nullptr;
  if (int rc = val_start_stop_rsp(rm, m, x, &ri)) return tolerant(rc);
  uint32_t n = 0;
  if (!m.u32(rmp::kIdRspCount, n) || !m.array(rmp::kIdRspEntries, n, rmp::kIdRspEntrySize))
    return RC_MALFORMED;
  if (n == 0) return RC_NO_ENTRIES;
  var_inst* start = nullptr;
  uint32_t nstart = 0;
  for (uint32_t i = 0; i < n && ri; ++i) {
    const uint8_t* p = m.data() + rmp::kIdRspEntries + rmp::kIdRspEntrySize * i;
    uint32_t id = qk::get_h32(p), code = 0;
    if (!rmp::error_code_at(m, qk::get_h32(p + rmp::kIdRspErr), code)) return RC_MALFORMED;
    if (code && !(code == kRmErrNoResource && x.rec)) return RC_BAD_ERROR;
    var_inst* vi = id < ri->vars.size() ? ri->vars[id] : nullptr;
    if (vi && inst_complete_stop_monitor_var(vi, code) == 1) {
      vi->chain = start;
      start = vi;
      ++nstart;
    }
  }
  if (start) cmdu_start_monitor(nstart, x.c->class_id, start, 1);
  if (ri) inst_free_rsrc_inst(ri);
  if (x.last) qoru_compl_rccp_rcp_rsp(x.h.target.kind, x.b, x.slot, x.ent);
  return 0;
}

// ---- match sets (the records are the match-set layer's) -----------------------------------------

int qorrsp_start_monitor_match(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  Match x;
  if (int rc = val_rccp_rcp_rsp(rm, m, true, x)) return tolerant(rc);
  uint32_t err_off = 0, n = 0;
  if (!m.u32(rmp::kEnumRspErr, err_off) || !m.u32(rmp::kEnumRspCount, n) ||
      !m.array(rmp::kEnumRspHandles, n, rmp::kHandleSize))
    return RC_MALFORMED;
  uint32_t code = 0;
  if (!rmp::error_code_at(m, err_off, code)) return RC_MALFORMED;
  if (code && n) return RC_ERROR_AND_RESULTS;
  std::vector<qk_resource_handle_t> hs(n);
  for (uint32_t i = 0; i < n; ++i) {
    hs[i] = rmp::get_handle(m.data() + rmp::kEnumRspHandles + rmp::kHandleSize * i);
    if ((hs[i].header & CU_RSRC_CLASS_MASK) != x.c->class_id) return RC_ENUM_CLASS;
  }
  bool moved = x.h.flags & rmp::kRspMoved;
  uint32_t status = moved ? RMC_MATCH_MOVED : code ? RMC_MATCH_ERROR : RMC_MATCH_STARTED;
  if (rmc_up().match_start) rmc_up().match_start(x.b, hs.data(), n, status, x.h.new_node);
  if (x.last) qoru_compl_rccp_rcp_rsp(rmp::kTgtClass, x.b, x.slot, nullptr);
  return 0;
}

int qorrsp_stop_monitor_match(rsrc_mgr_ctrl* rm, const rmp::Msg& m) {
  Match x;
  if (int rc = val_rccp_rcp_rsp(rm, m, true, x)) return tolerant(rc);
  uint32_t err_off = 0, code = 0;
  if (!m.u32(rmp::kSimpleRspErr, err_off) || !rmp::error_code_at(m, err_off, code))
    return RC_MALFORMED;
  if (code != 0 && code != kRmErrNoResource) return RC_BAD_ERROR;
  if (x.last) qoru_compl_rccp_rcp_rsp(rmp::kTgtClass, x.b, x.slot, nullptr);
  return 0;
}
