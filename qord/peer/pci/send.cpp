// Commands to other nodes: the peer command of a block, the target nodes, one send-message
// block per node with the command cut into segments, and the answers the block must expect.
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "platform/pmsg/rmp_layout.h"
#include "qord/base/mcp.h"
#include "qord/cdb/cdb.h"
#include "qord/domain/dcfg.h"
#include "qord/engine/eng_port.h"
#include "qord/engine/engine.h"
#include "qord/peer/pci/peer.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_keb.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.0";

namespace {

peer::Bytes block_command_data(ctb* b) {
  qord_xcb* x = b->cmd_buf;
  QORD_ASSERT(x && x->slots_used > 0, b->trk_index, b->kind, "peer command without command");
  peer::Bytes d;
  if (b->kind == CTB_K_RMCMD) {
    // The group as the manager would get it, without the target list: each node makes its own.
    // A block handed to this node's manager first (then forwarded) holds that list behind its
    // commands.
    uint32_t c = b->nslots;
    QORD_ASSERT(x->slots_used > c, x->slots_used, c, "peer command: commands missing");
    uint32_t hsize = rmp::cm_locale_off(c) + b->locale_len;
    d.assign(hsize, 0);
    uint32_t off = hsize;
    for (uint32_t i = 0; i < c; ++i) {
      qk::put_h32(d.data() + rmp::kCmOffsets + rmp::kCmOffsetEntry * i, off);
      off += x->slots[1 + i].len;
    }
    qk::put_h32(d.data() + rmp::kCmCmdCount, c);
    qk::put_h32(d.data() + rmp::kCmLocaleLen, b->locale_len);
    qk::put_h32(d.data() + rmp::kCmMinusOne, 0xFFFFFFFF);
    qk::put_h32(d.data() + rmp::kCmLocaleOff, rmp::cm_locale_off(c));
    if (b->locale_len) std::memcpy(d.data() + rmp::cm_locale_off(c), b->locale, b->locale_len);
    for (uint32_t i = 1; i <= c; ++i)
      d.insert(d.end(), x->slots[i].buf, x->slots[i].buf + x->slots[i].len);
    qk::put_h32(d.data(), rmp::block_word(rmp::kKindCommand, uint32_t(d.size())));
  } else {
    d.assign(x->slots[0].buf, x->slots[0].buf + x->slots[0].len);
    // The receiving daemons take the registration block's index here as the registration id.
    if ((b->kind == CTB_K_REGISTER || b->kind == CTB_K_QEVENT) && d.size() >= 20)
      qk::put_h32(d.data() + 12, qk::get_h32(d.data() + 16));
  }
  d.resize((d.size() + 7) & ~size_t(7), 0);
  return d;
}

// Answers every slot of a block whose targets cannot be reached from here.
void not_available(ctb* b) {
  if (b->session) {
    for (int s = 0; s < b->nslots; ++s) {
      uint8_t* ced = mcp_make_ced(b->locale_name, QMSG_2610_426, "s",
                                  node_name_SR[0] ? node_name_SR : "unknown");
      cmdu_class_error(b, s, nullptr, qorp::kErrNotOnNode, ced, 1);
      std::free(ced);
    }
  }
  b->pending = 0;
  for (int s = 0; s < b->nslots; ++s) b->slots[s].pending = 0;
  free_ctb_check(b);
}

bool class_registration(const ctb* b) {
  return b->kind == CTB_K_REGISTER && (b->flags & CTB_F_CLASS);
}

peer_smb* start_enqueue(ctb* b, uint16_t node, int domain, uint16_t refresh) {
  peer_smb* m = alloc_smb(b, node, domain, 0);
  if (b->kind == CTB_K_REGISTER) {
    b->pending++;
    m->flags |= SMB_F_REGISTRATION;
  }
  if (class_registration(b) && eng_up().class_reg_refresh)
    refresh = eng_up().class_reg_refresh(b, node);
  peer::SegHdr h;
  h.msg_id = m->seq;
  h.index = uint32_t(m->index);
  h.incarnation = daemon_incarnation;
  h.refresh = refresh;
  m->segs = peer::build_command_segments({b->peer_msg, b->peer_msg_len}, {}, h);
  return m;
}

// The nodes of the block in its domain, this node left out.
std::vector<uint16_t> target_nodes(ctb* b, int domain) {
  std::vector<uint16_t> out;
  uint32_t me = domain == DCFG_SR ? node_number_SR : node_number_DD;
  dcfg_domain* d = dcfg_dom(domain);
  uint32_t limit = d ? d->index_size : 0;
  auto add = [&](uint32_t n) {
    QORD_ASSERT(n < limit || limit == 0, n, limit, "peer command: node beyond the index");
    if (n != me && n < limit) out.push_back(uint16_t(n));
  };
  if (b->flags & CTB_F_ONE_NODE) {
    add(b->node);
  } else if (b->node_list) {
    for (uint32_t i = 0; i < b->node_list->count; ++i)
      for (uint32_t n = b->node_list->r[i].first; n <= b->node_list->r[i].last; ++n) add(n);
  } else {
    rsrc_class_ctrl* c = cdbi_class(b->class_id);
    const node_list_map* map = c ? c->nlm[domain == DCFG_SR ? 0 : 1] : nullptr;
    // A class registration goes only to the nodes of its class that do not have it yet.
    bool skip_reached = class_registration(b) && eng_up().class_reg_sent_to;
    for (uint32_t n = 0; map && n < limit; ++n)
      if (check_node_in_nlm(map, n) == 1 &&
          !(skip_reached && eng_up().class_reg_sent_to(b, uint16_t(n))))
        add(n);
  }
  return out;
}

// A command for single resources: one message per node that holds some of them, each carrying
// that node's handles behind the command.
void cmd_enq_via_rsrc_hndls(ctb* b, int domain) {
  rhcl* l = peer_list(b);
  std::vector<uint16_t> order;
  std::vector<std::vector<uint32_t>> of_node;
  dcfg_domain* d = dcfg_dom(domain);
  for (uint32_t i = l->proc_cursor; i < l->count; ++i) {
    uint16_t n = l->e[i].node;
    QORD_ASSERT(d && n < d->index_size, n, b->trk_index, "handle of a node beyond the index");
    size_t k = 0;
    while (k < order.size() && order[k] != n) ++k;
    if (k == order.size()) {
      order.push_back(n);
      of_node.emplace_back();
    }
    of_node[k].push_back(i);
  }
  for (size_t k = 0; k < order.size(); ++k) {
    peer_smb* m = alloc_smb(b, order[k], domain, 0);
    std::vector<peer::RhEntry> es;
    for (uint32_t i : of_node[k]) {
      const rhcl_ent& e = l->e[i];
      const qk_resource_handle_t& h = e.rec->handle;
      peer::RhEntry r{};
      qk::put_h16(r.handle, h.header);
      qk::put_h16(r.handle + 2, h.field1);
      for (int w = 0; w < 4; ++w) qk::put_h32(r.handle + 4 + 4 * w, h.id[w]);
      bool one = e.flags & RHE_ONE_SLOT;
      r.slot = one ? e.from_slot : e.slot;
      r.flags = uint16_t((e.flags >> 6) & ENG_RS_MASK);
      if (one) r.flags |= kPeerRhOneSlot;
      es.push_back(r);
      peer_smb::target t{h, r.slot, e.hops};
      t.one_slot = one;
      t.from = r.slot;
      m->targets.push_back(t);
    }
    if (b->kind == CTB_K_PARTIAL_UNREG) b->pending++;
    peer::SegHdr h;
    h.msg_id = m->seq;
    h.index = uint32_t(m->index);
    h.incarnation = daemon_incarnation;
    m->segs = peer::build_command_segments({b->peer_msg, b->peer_msg_len}, es, h);
    pci_enqueue_smb(m);
  }
  QTRC(TRC_PCI, "pci: block %u kind %u: handles to %zu nodes\n", b->trk_index, b->kind,
       order.size());
  l->proc_cursor = l->count;
  free_rhcl(l);
  b->peer_targets = nullptr;
}

}  // namespace

void cmd_fmt_sm_command(ctb* b) {
  peer::PeerCommand c;
  c.class_id = b->class_id;
  c.flags = uint16_t(
      (b->flags & (CTB_F_VALIDATE_FOR | CTB_F_CLASS | CTB_F_SUBDIVIDED | CTB_F_GLOBALIZED)) |
      ((b->flags >> 20) & peer::kPcmdFScope));
  c.kind = b->kind;
  c.version = b->version;
  c.nslots = b->nslots;
  c.locale.assign(b->locale, b->locale + b->locale_len);
  if (b->identity) c.identity.assign(b->identity, b->identity + qk::get_h32(b->identity));
  for (uint16_t i = 0; i < b->nslots; ++i) c.rows.push_back(b->slots[i].row);
  c.data = block_command_data(b);
  peer::Bytes pcmd = peer::build_peer_command(c);
  b->peer_msg = static_cast<uint8_t*>(qord_malloc(pcmd.size()));
  std::memcpy(b->peer_msg, pcmd.data(), pcmd.size());
  b->peer_msg_len = uint32_t(pcmd.size());
}

void cmd_send_cmds(eng_elem* list) {
  while (list) {
    eng_elem* next = reinterpret_cast<eng_elem*>(list->link.next);
    ctb* b = eng_drop_elem(list);
    list = next;
    uint32_t scope = b->flags & CTB_F_SCOPE_MASK;
    QORD_ASSERT(scope == CTB_F_SCOPE_SR || scope == CTB_F_SCOPE_DM, b->flags, b->kind,
                "peer command outside a domain");
    // The management domain's commands go from the distinguished daemon to its managed nodes.
    int domain = scope == CTB_F_SCOPE_SR ? DCFG_SR : DCFG_DD;
    if (!b->peer_msg) cmd_fmt_sm_command(b);
    if (peer_list(b)) {
      cmd_enq_via_rsrc_hndls(b, domain);
      continue;
    }
    std::vector<uint16_t> nodes = target_nodes(b, domain);
    for (uint16_t n : nodes) pci_enqueue_smb(start_enqueue(b, n, domain, 0));
    uint32_t k = uint32_t(nodes.size());
    QTRC(TRC_PCI, "pci: block %u kind %u to %u nodes\n", b->trk_index, b->kind, k);
    if (b->kind != CTB_K_REGISTER) {
      b->pending += uint32_t(b->nslots) * k;
      for (uint16_t s = 0; s < b->nslots; ++s) b->slots[s].pending += k;
    }
    // Nothing to send and nothing expected locally: the client still gets its answers.
    if (k == 0 && b->pending == 0 && b->kind != CTB_K_REGISTER) not_available(b);
  }
}
