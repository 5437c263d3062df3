// Peer receive processing: a peer's command becomes a block processed here as a client's
// would be and answered through the peer's connection; a peer's responses are matched to the
// send-message block they answer and passed on to its client; a reject fails the block for
// that node.
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"
#include "platform/pmsg/rmp_layout.h"
#include "platform/vk/vk_event_record.h"
#include "qord/base/mcp.h"
#include "qord/base/mcp_req.h"
#include "qord/cdb/cdb.h"
#include "qord/client/cmdtab.h"
#include "qord/client/dsec.h"
#include "qord/domain/dcfg.h"
#include "qord/engine/eng_port.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/peer/pci/peer.h"
#include "qord/peer/wire/pcnv.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_keb.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.0";

namespace {

uint16_t conn_node(const cci_conn* c) { return peer_conn_node(c); }

void append(ctb_list* l, ctb* b) {
  b->lnext = nullptr;
  b->lprev = l->last;
  if (l->last)
    l->last->lnext = b;
  else
    l->first = b;
  l->last = b;
}

void reject_cmd(cci_conn* c, const peer::RcvCommand& rc) {
  uint8_t k = rc.cmd.kind;
  if (k == CTB_K_MSET_STOP || k == CTB_K_UNREG || k == CTB_K_PARTIAL_UNREG) return;
  peer::Reject r;
  r.index = rc.origin_index;
  r.msg_id = rc.origin_seq;
  if (k == CTB_K_MSET_START && rc.cmd.data.size() >= 12) {
    // The start request names the registration's block at the sender.
    r.index = qk::get_h32(rc.cmd.data.data() + 4);
    r.msg_id = qk::get_h32(rc.cmd.data.data() + 8);
  }
  r.class_id = rc.cmd.class_id;
  r.kind = k;
  peer_smb* m = alloc_smb(nullptr, conn_node(c), peer_conn_domain(c), SMB_F_RESPONSES);
  peer::SegHdr h;
  h.msg_id = m->seq;
  h.index = uint32_t(m->index);
  h.incarnation = daemon_incarnation;
  m->segs.push_back(peer::build_reject_segment(r, h));
  pci_enqueue_smb(m);
}

// The commands of a manager command group, copied into the block's command list. False when
// the group does not hold one command per slot inside its bytes.
bool take_group(ctb* b, const peer::Bytes& d) {
  if (d.size() < rmp::kCmHdrSize) return false;
  uint32_t c = qk::get_h32(d.data() + rmp::kCmCmdCount);
  if (c != b->nslots || rmp::cm_locale_off(c) > d.size()) return false;
  for (uint32_t i = 0; i < c; ++i) {
    uint32_t off = qk::get_h32(d.data() + rmp::kCmOffsets + rmp::kCmOffsetEntry * i);
    if (off > d.size() || d.size() - off < 8) return false;
    uint32_t len = qk::get_h32(d.data() + off + rmp::kRecLength);
    if (len < 8 || len % 8 || len > d.size() - off) return false;
    uint8_t* r = mcp_get_next_cmd_buf(b, len, b->nslots);
    std::memcpy(r, d.data() + off, len);
  }
  mcp_make_cmd_grp_pkt_hdr(b);
  return true;
}

// The client identity a peer sends is read as the client side's own record: its size, its text
// area and the offsets into it must hold, and every text must end inside it.
bool identity_ok(const peer::Bytes& id) {
  if (id.empty()) return true;
  if (id.size() < IDENT_HEAD) return false;
  uint32_t size = qk::get_h32(id.data());
  uint32_t host = qk::get_h32(id.data() + 8);
  uint32_t mapped = qk::get_h32(id.data() + 12);
  uint32_t n = qk::get_h32(id.data() + 16);
  if (size < IDENT_HEAD || size > id.size() || n == 0 || n > size - IDENT_HEAD) return false;
  if (host >= n || mapped >= n) return false;
  return id[IDENT_HEAD + n - 1] == 0;
}

// An event of a peer's copy of a registration made here: the routing trailer names the
// registration's block by its tracking index, which is also the copy's registration id there.
// The record goes to the registration's client in this host's byte order (a foreign one is
// converted first), with the client's own registration id and without the trailer. False when
// it names no registration of a client of this node in the peer's domain (a registration that
// ended, or a block index used again), or a foreign record does not hold its own layout.
bool pass_peer_event(cci_conn* c, peer::Bytes& part, const peer::RspPart& p, bool foreign) {
  if (p.trk_index > 0xFFFF || p.reg_id != p.trk_index) return false;
  auto* b = static_cast<ctb*>(get_ptr_for_index(idxctrl_cmd_trkng_blk, int(p.trk_index)));
  if (!b || b->kind != CTB_K_REGISTER || !(b->flags & CTB_F_REG_RECORDED)) return false;
  cci_conn* s = b->session;
  if (!s || s->fd < 0 || (b->flags & CTB_F_INTERNAL)) return false;
  uint32_t want = peer_conn_domain(c) == DCFG_SR ? CTB_F_SCOPE_SR : CTB_F_SCOPE_DM;
  if ((b->flags & CTB_F_SCOPE_MASK) != want) return false;
  if (!b->cmd_buf || b->cmd_buf->slots_used < 1 || b->cmd_buf->slots[0].len < req::kRegIds)
    return false;
  uint32_t len = p.trailer_off;
  if (foreign && peer::qk_convert_peer_event(part.data(), len) != peer::kCnvOk) return false;
  if (len < vkevr::kHandle + qorp::kHandleSize) return false;
  qk_resource_handle_t h;
  const uint8_t* hp = part.data() + vkevr::kHandle;
  h.header = qk::get_h16(hp);
  h.field1 = qk::get_h16(hp + 2);
  for (int i = 0; i < 4; ++i) h.id[i] = qk::get_h32(hp + 4 + 4 * i);
  uint32_t error = qk::get_h32(part.data() + qorp::kRspError);
  if (p.rflags & peer::kPrtRedirect) {
    // The resource is served by another node now: the registration follows it there. The
    // client hears of the suspension once; a suspension it has heard of already is not told
    // again, and any other event of a redirect only moves the registration.
    if (error == qorp::kErrMonitorSuspended) {
      int st = eng_up().refresh_state(b, &h, 0);
      if (st >= 0 && (st & ENG_RS_REPORTED)) error = 0;
    }
    dcfg_entry* to = dcfg_entry_by_id(peer_conn_domain(c), p.redir64);
    if (to) {
      QTRC(TRC_RCV, "rcv: node %u names node %u for registration %u\n", conn_node(c),
           to->nid.node_number, b->trk_index);
      cmdu_redirect_event(b, uint16_t(to->nid.node_number), &h);
    } else {
      QTRC(TRC_RCV, "rcv: node %u names an unknown node for registration %u\n", conn_node(c),
           b->trk_index);
    }
    if (error != qorp::kErrMonitorSuspended) return true;
  }
  uint8_t order = qk::host_is_little() ? qorp::kOrderLittle : qorp::kOrderBig;
  uint8_t* out = mcp_get_next_rsp_buf(s, len, 1, order);
  std::memcpy(out, part.data(), len);
  qk::put_h32(out + qorp::kRspLength, len);
  qk::put_h32(out + qorp::kRspTrailer, 0xFFFFFFFF);
  qk::put_h32(out + qorp::kRspRegId, qk::get_h32(b->cmd_buf->slots[0].buf + req::kRegId));
  // An event from the node that serves the resource now ends a suspension the client was told
  // of, so that a later one is told again.
  if (error != qorp::kErrMonitorSuspended) {
    int st = eng_up().refresh_state(b, &h, 2);
    if (st >= 0 && (st & ENG_RS_REPORTED)) eng_up().refresh_state(b, &h, 1);
  }
  return true;
}

// A peer answered that another node serves the target of a globalized command: the command
// follows it there with one hop less (at the last hop it comes back to this node, whose manager
// then answers or names the node; so a loop of nodes naming each other ends). A group follows a
// resource from the slot the peer named (the later slots go along; the peer answers none of
// them). A command that cannot follow (a node the domain does not know, a class target of a
// group, which carries no slot to start from) has the slot answered as not available on the
// node that answered.
void redirect_response(peer_smb* m, const peer::RspPart& p, uint32_t slot) {
  ctb* b = m->block;
  dcfg_entry* to = dcfg_entry_by_id(DCFG_SR, p.redir64);
  // An event-state query follows the registration's resource as a dynamic query does.
  bool query = b->kind == CTB_K_DQUERY || b->kind == CTB_K_QEVENT;
  bool follow = to && (p.completion & 1) && (b->flags & CTB_F_GLOBALIZED) &&
                (b->kind == CTB_K_RMCMD || query) && (b->nslots == 1 || !m->targets.empty()) &&
                b->session && !(b->flags & CTB_F_INTERNAL);
  const qk_resource_handle_t* h = nullptr;
  uint16_t hops = b->hop_count;
  // A target that follows takes all its slots along; one that cannot has this slot ended (the
  // node answers the others on their own).
  uint16_t done_to = !follow              ? uint16_t(slot + 1)
                     : m->targets.empty() ? b->nslots
                                          : m->targets[p.entry].end_slot(b);
  bool one_slot = !m->targets.empty() && m->targets[p.entry].one_slot;
  if (m->targets.empty()) {
    if (m->flags & (SMB_F_ACCOUNTED | SMB_F_REDIRECTED)) return;
    if (follow) m->flags |= SMB_F_REDIRECTED;
    if (done_to >= b->nslots) m->flags |= SMB_F_ACCOUNTED;
  } else {
    peer_smb::target& t = m->targets[p.entry];
    if (t.next_slot > slot) return;  // answered already
    t.next_slot = done_to;
    bool all = true;
    for (const auto& x : m->targets) all &= x.next_slot >= x.end_slot(b);
    if (all) m->flags |= SMB_F_ACCOUNTED;
    h = &t.handle;
    hops = t.hops;
  }
  ctb_slot& sl = b->slots[slot];
  if (follow) {
    rh_rec* rec = nullptr;
    if (h) {
      cls_ext* ce = cls_ext_of(b->class_id);
      QORD_ASSERT(ce != nullptr, b->class_id, b->trk_index, "redirect: class not loaded");
      rec = rh_find_or_add(ce, *h);
    }
    QTRC(TRC_RCV, "rcv: node %u names node %u for block %u\n", m->node, to->nid.node_number,
         b->trk_index);
    uint16_t went =
        cmdu_redirect_command(b, to->nid.node_number, rec, uint16_t(slot), hops, one_slot);
    // This node's queries of the target go where it is served now.
    rsrc_inst* ri = query ? (rec ? rec->inst : cls_ext_of(b->class_id)->rec.inst) : nullptr;
    if (ri && went == node_number_SR) {
      inst_reset_redir_state(ri);
    } else if (ri) {
      // An instance this node's registrations watch keeps its watch until its own manager
      // says the resource moved (that moves the registrations too).
      bool watched = false;
      for (var_inst* v : ri->vars) watched |= v && var_has_regs(v);
      if (!watched) {
        ri->flags |= RI_REDIRECTED;
        ri->redirect_node = went;
      }
    }
    // A class target's answers are counted again by routing; a resource's stay expected.
    if (!h) {
      if (sl.pending) sl.pending--;
      if (b->pending) b->pending--;
    }
    return;
  }
  if (sl.pending) sl.pending--;
  if (b->pending) b->pending--;
  if (b->session && !(b->flags & CTB_F_INTERNAL)) {
    dcfg_entry* from = dcfg_entry_by_number(m->domain, m->node);
    uint8_t* ced = mcp_make_ced(b->locale_name, QMSG_2610_426, "s",
                                from ? dcfg_node_name(from) : "Unknown_Node_Name");
    cmdu_class_error(b, int(slot), h, qorp::kErrNotOnNode, ced,
                     sl.pending == 0 && !(b->flags & CTB_F_ENUMERATING) ? 1 : 0);
    std::free(ced);
  }
  if (b->pending == 0) free_ctb_check(b);
}

// A peer's answer to the enumeration of a selection made for another block (its origin): the
// handles the peer found become the origin's targets, as the local manager's do, and an error
// is told on the origin by its kind (a manager that ended, access denied, any other). The
// answer is the client's enumerate record (count at 80, handles from 84), in this host's order
// by now.
void enum_for_answer(const peer_smb* m, ctb* b, const peer::Bytes& part, const peer::RspPart& p) {
  constexpr size_t kEnumCount = qorp::kRspEnumCount, kEnumHandles = qorp::kRspEnumHandles;
  dcfg_entry* from = dcfg_entry_by_number(m->domain, m->node);
  const char* node = from ? dcfg_node_name(from) : "Unknown_Node_Name";
  uint32_t n = p.trailer_off >= kEnumHandles ? qk::get_h32(part.data() + kEnumCount) : 0;
  int error = 0;
  if (p.error == qorp::kErrNoResources) {
    n = 0;  // nothing there matched: no handles, no error
  } else if (p.error >= qorp::kErrRmNotAvailable && p.error <= qorp::kErrRmNoResponse) {
    error = 1;
  } else if (p.error == qorp::kErrPermission) {
    error = 3;
  } else if (p.error != 0 || p.trailer_off < kEnumHandles ||
             n > (p.trailer_off - kEnumHandles) / qorp::kHandleSize) {
    error = 2;
  }
  if (error != 0) {
    cmd_enumerate_rsp(b, nullptr, 0, error, node, nullptr);
    return;
  }
  cmd_view v{part.data(), p.trailer_off};
  std::vector<qk_resource_handle_t> hs(n);
  for (uint32_t i = 0; i < n; ++i) hs[i] = v.handle(kEnumHandles + qorp::kHandleSize * i);
  cmd_enumerate_rsp(b, hs.data(), n, 0, node, nullptr);
}

}  // namespace

void rcv_command(cci_conn* c, std::vector<peer::Bytes>& msg, bool foreign) {
  peer::RcvCommand rc;
  peer::CmdDecode r = peer::decode_command(msg, foreign, &rc);
  if (r != peer::CmdDecode::kOk) {
    QTRC(TRC_RCV, "rcv: peer command from node %u dropped (%d)\n", conn_node(c), int(r));
    return;
  }
  const peer::PeerCommand& pc = rc.cmd;
  if (qk_pmsg_check_locale_1(pc.locale.data(), uint32_t(pc.locale.size())) != 0 ||
      !identity_ok(pc.identity)) {
    QTRC(TRC_RCV, "rcv: peer command from node %u: bad locale or identity\n", conn_node(c));
    return;
  }
  if (pc.class_id > CDB_max_class_id || !cdbi_class(pc.class_id)) {
    QTRC(TRC_RCV, "rcv: class %u not here, rejected\n", pc.class_id);
    reject_cmd(c, rc);
    return;
  }
  ctb* b = alloc_ctb(uint16_t(pc.nslots), pc.locale.data(), uint32_t(pc.locale.size()),
                     pc.identity.empty() ? nullptr : pc.identity.data(), 0);
  b->session = c;
  b->kind = pc.kind;
  b->version = pc.version;
  // The other bits of a peer's command are the block's own, at the same places.
  static_assert(uint32_t(peer::kPcmdFValidateFor) == CTB_F_VALIDATE_FOR &&
                uint32_t(peer::kPcmdFClass) == CTB_F_CLASS &&
                uint32_t(peer::kPcmdFSubdivided) == CTB_F_SUBDIVIDED &&
                uint32_t(peer::kPcmdFGlobalized) == CTB_F_GLOBALIZED);
  b->flags |= (uint32_t(pc.flags & peer::kPcmdFScope) << 20) |
              (pc.flags & (peer::kPcmdFValidateFor | peer::kPcmdFClass | peer::kPcmdFSubdivided |
                           peer::kPcmdFGlobalized));
  b->class_id = pc.class_id;
  b->origin_index = rc.origin_index;
  b->origin_seq = rc.origin_seq;
  if (pc.kind == CTB_K_REGISTER) {
    append(&c->reg_cmds, b);
    if ((rc.refresh & 1) && (b->flags & CTB_F_CLASS)) b->flags |= CTB_F_REG_REFRESH;
  } else {
    append(&c->other_cmds, b);
  }
  for (uint16_t i = 0; i < b->nslots; ++i) {
    if (pc.rows[i] >= CMD_ROWS) {
      QTRC(TRC_RCV, "rcv: peer command from node %u names row %u\n", conn_node(c), pc.rows[i]);
      b->pending = 0;
      free_ctb_check(b);
      return;
    }
    b->slots[i].row = pc.rows[i];
    // Access control here asks what the row asks of a local client.
    b->slots[i].perm = cmd_vgf_funcs[pc.rows[i]].perm;
  }
  switch (pc.kind) {
    case CTB_K_DQUERY:
    case CTB_K_RMCMD:
    case CTB_K_QEVENT:
      // A command for resources expects its answers as its handles are assigned below.
      if (b->flags & CTB_F_CLASS) b->pending = b->nslots;
      for (uint16_t i = 0; i < b->nslots; ++i) {
        b->slots[i].cmd_id = i;
        if (b->flags & CTB_F_CLASS) b->slots[i].pending = 1;
      }
      break;
    case CTB_K_MSET_START:
    case CTB_K_MSET_STOP:
    case CTB_K_PARTIAL_UNREG:
      b->pending = b->nslots;
      break;
    default:
      break;
  }
  bool ok;
  if (pc.kind == CTB_K_RMCMD) {
    ok = take_group(b, pc.data);
  } else {
    uint8_t* p = mcp_get_next_mcmd_buf(b, uint32_t(pc.data.size()), 1);
    std::memcpy(p, pc.data.data(), pc.data.size());
    ok = !pc.data.empty();
  }
  if (!ok) {
    QTRC(TRC_RCV, "rcv: peer command from node %u malformed\n", conn_node(c));
    b->pending = 0;
    for (uint16_t i = 0; i < b->nslots; ++i) b->slots[i].pending = 0;
    free_ctb_check(b);
    return;
  }
  b->flags |= CTB_F_MULTI;
  for (const peer::RhEntry& e : rc.handles) {
    if (e.slot >= b->nslots) continue;
    qk_resource_handle_t h;
    h.header = qk::get_h16(e.handle);
    h.field1 = qk::get_h16(e.handle + 2);
    for (int i = 0; i < 4; ++i) h.id[i] = qk::get_h32(e.handle + 4 + 4 * i);
    cmdu_assign_rhs_from_peer(b, &h, e.slot, e.flags);
  }
  b->flags |= CTB_F_LOCAL;
  if (pc.kind == CTB_K_REGISTER) b->flags |= CTB_F_FIRST_PHASE;
  QTRC(TRC_RCV, "rcv: peer command kind %u class %u from node %u as block %u\n", pc.kind,
       pc.class_id, conn_node(c), b->trk_index);
  ctb_queue_for_routing(b);
}

void rcv_reject_response(cci_conn* c, std::vector<peer::Bytes>& msg, bool foreign) {
  peer::Reject r;
  if (!peer::decode_reject(msg, foreign, &r)) return;
  peer_smb* m = smb_find(r.index, r.msg_id);
  if (!m || !m->block) {
    QTRC(TRC_RCV, "rcv: reject from node %u matches nothing\n", conn_node(c));
    return;
  }
  m->flags |= SMB_F_REJECTED;
  pci_no_node_error(m);
  mcp_complete_response_queue();
}

void rcv_response(cci_conn* c, std::vector<peer::Bytes>& msg, bool foreign) {
  std::vector<peer::Bytes> parts;
  if (!peer::decode_response_parts(msg, foreign, &parts)) return;
  bool events = false;
  for (peer::Bytes& part : parts) {
    peer::RspPart p;
    if (!peer::parse_response_part(part.data(), part.size(), foreign, &p)) continue;
    if (p.code & peer::kRspEvent) {
      if (pass_peer_event(c, part, p, foreign))
        events = true;
      else
        QTRC(TRC_RCV, "rcv: event from node %u for no registration (block %u, id %u)\n",
             conn_node(c), p.trk_index, p.reg_id);
      continue;
    }
    peer_smb* m = smb_find(p.trk_index, p.seq);
    if (!m || !m->block) {
      QTRC(TRC_RCV, "rcv: late answer from node %u dropped\n", conn_node(c));
      continue;
    }
    ctb* b = m->block;
    if (b->kind == CTB_K_REGISTER) {
      if (!(p.code & peer::kRspRegAnswer) || (m->flags & SMB_F_ACCOUNTED)) continue;
      m->flags |= SMB_F_ACCOUNTED;
      if (b->pending) b->pending--;
      free_ctb_check(b);
      continue;
    }
    if (b->kind != CTB_K_DQUERY && b->kind != CTB_K_RMCMD && b->kind != CTB_K_QEVENT) continue;
    uint32_t slot = p.cmd_id;
    if (slot >= b->nslots) continue;
    if (!m->targets.empty() && p.entry >= m->targets.size()) continue;
    if (p.rflags & peer::kPrtRedirect) {
      redirect_response(m, p, slot);
      continue;
    }
    // The client reads answers in this host's order only: a foreign record is converted here,
    // and one that does not hold the layout of its code is not passed on.
    if (foreign && peer::qk_convert_peer_answer(part.data(), p.trailer_off) != peer::kCnvOk) {
      QTRC(TRC_RCV, "rcv: answer 0x%x from node %u does not convert, dropped\n", p.code,
           conn_node(c));
      continue;
    }
    if (b->flags & CTB_F_ENUM_FOR) enum_for_answer(m, b, part, p);
    ctb_slot& sl = b->slots[slot];
    bool last = p.completion & 1;
    qk::put_h32(part.data() + qorp::kRspComplete, p.completion & ~3u);
    uint8_t* passed = nullptr;
    if (b->session && !(b->flags & CTB_F_INTERNAL)) {
      bool hold = p.error == qorp::kErrNoResources &&
                  (!last || (b->flags & CTB_F_ENUMERATING) || sl.pending != 1);
      if (!hold) {
        uint32_t len = p.trailer_off;
        passed = mcp_get_next_rsp_buf(b->session, len, 1,
                                      qk::host_is_little() ? qorp::kOrderLittle : qorp::kOrderBig);
        std::memcpy(passed, part.data(), len);
        qk::put_h32(passed + qorp::kRspLength, len);
        qk::put_h32(passed + qorp::kRspTrailer, 0xFFFFFFFF);
        qk::put_h32(passed + qorp::kRspId, sl.cmd_id);
        sl.flags |= CTB_S_ANSWERED;
      }
    }
    if (!last) {
      m->flags |= SMB_F_PARTIAL;
      continue;
    }
    if (m->targets.empty()) {
      m->flags |= SMB_F_ACCOUNTED;
    } else {
      m->targets[p.entry].next_slot = uint16_t(slot + 1);
      bool all = true;
      for (const auto& t : m->targets) all &= t.next_slot >= t.end_slot(b);
      if (all) m->flags |= SMB_F_ACCOUNTED;
    }
    if (sl.pending) sl.pending--;
    if (sl.pending == 0 && !(b->flags & (CTB_F_INTERNAL | CTB_F_ENUMERATING)) && passed) {
      uint32_t bits = 1;
      if (p.error == qorp::kErrNoResources && (sl.flags & CTB_S_ANSWERED)) bits |= 2;
      qk::put_h32(passed + qorp::kRspComplete, (p.completion & ~3u) | bits);
    }
    if (b->pending) b->pending--;
    if (b->pending == 0) cmd_end_answered(b);
  }
  if (events) mcp_complete_response_queue();
}
