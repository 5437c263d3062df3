// Registrations and the nodes of a domain: a node that joins gets the parts of the existing
// registrations that concern it; a node that leaves takes its resources out of them; after the
// domain's tables change, registrations by selection are matched again on the nodes that their
// selection now takes in.
#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "qord/base/base_up_port.h"
#include "qord/base/mcp.h"
#include "qord/base/mcp_req.h"
#include "qord/client/cci.h"
#include "qord/client/mcp_internal.h"
#include "qord/engine/engine.h"
#include "qord/events/events.h"
#include "qord/matchset/matchset.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.0";

namespace {

bool by_selection(const ctb* reg) {
  const qord_xcb* x = reg->cmd_buf;
  if (!x || x->slots_used < 1 || x->slots[0].len < req::kCode + 4) return false;
  return qk::get_h32(x->slots[0].buf + req::kCode) == qorp::kCmdRegEventSelect;
}

// Whether a registration's node specification takes in the node (none: every node).
bool covers(const ctb* reg, uint16_t node) {
  if (reg->flags & CTB_F_ONE_NODE) return reg->node == node;
  if (!reg->node_list) return true;
  for (uint32_t i = 0; i < reg->node_list->count; ++i)
    if (node >= reg->node_list->r[i].first && node <= reg->node_list->r[i].last) return true;
  return false;
}

// The selection as the client gave it (slot 2 of a selection registration), or null.
const char* client_selection(const ctb* reg) {
  const qord_xcb* x = reg->cmd_buf;
  if (!x || x->slots_used < 3 || !x->slots[2].buf || !x->slots[2].len) return nullptr;
  return reinterpret_cast<const char*>(x->slots[2].buf);
}

// Whether the class of a registration has a node in a domain's node map.
bool class_has_node(const ctb* reg, const qord_domain* d, int domain) {
  rsrc_class_ctrl* c = cdbi_class(reg->class_id);
  const node_list_map* map = c ? c->nlm[domain == 0 ? 0 : 1] : nullptr;
  uint32_t hi = base_up().highest_node ? base_up().highest_node(d) : 0;
  for (uint32_t n = 0; map && n <= hi; ++n)
    if (check_node_in_nlm(map, n) == 1) return true;
  return false;
}

// The managers' selection text of a registration replaced (its buffer is the block's own).
bool replace_selection(ctb* reg, const char* text) {
  qord_xcb* x = reg->cmd_buf;
  if (!x || x->slots_used < 2 || x->slots[1].owned_size == 0) return false;
  size_t n = std::strlen(text) + 1;
  auto* b = static_cast<uint8_t*>(std::malloc(n));
  if (!b) return false;
  std::memcpy(b, text, n);
  std::free(x->slots[1].buf);
  x->slots[1].buf = b;
  x->slots[1].len = uint32_t(n);
  x->slots[1].owned_size = uint32_t(n);
  return true;
}

void each_node(const node_range_list* l, const std::function<void(uint16_t)>& fn) {
  for (uint32_t i = 0; l && i < l->count; ++i)
    for (uint32_t n = l->r[i].first; n <= l->r[i].last; ++n) fn(uint16_t(n));
}

// One registration by selection after its domain's tables changed.
void redo_one(cci_conn* c, ctb* reg, int domain) {
  const qord_domain* d = &cluster_domain_info[domain];
  const char* given = client_selection(reg);
  if (!given) {
    if (domain != 0 && !class_has_node(reg, d, domain)) reg->flags &= ~CTB_F_MSET_SENT;
    return;
  }
  sel_result sel;
  uint8_t* ced = nullptr;
  uint32_t err =
      mcp_validate_select(c, reg->class_id, reg->flags & CTB_F_SUBDIVIDED, given, &sel, &ced);
  std::free(ced);
  if (err) {
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_218, int(err), int(reg->trk_index),
            "selection no longer valid after a domain change");
    sel.release();
    return;
  }
  const char* text = sel.buf ? sel.buf : "";
  bool same_text = std::strcmp(text, sami_reg_selection(reg)) == 0;
  bool had_spec = (reg->flags & CTB_F_ONE_NODE) || reg->node_list;
  if (!same_text && !(reg->flags & CTB_F_SUBDIVIDED) && sel.has_nodes) {
    free_node_range_list(sel.nodes);
    sel.nodes = nullptr;
    sel.has_nodes = false;
  }
  if (had_spec != sel.has_nodes) {
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_218, int(had_spec), int(reg->trk_index),
            "node specification of a selection changed its kind after a domain change");
    sel.release();
    return;
  }
  if (!same_text && !replace_selection(reg, text)) {
    log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_218, 0, int(reg->trk_index),
            "selection text of a registration not replaced");
    sel.release();
    return;
  }
  bool keeps = sami_reg_keeps(reg);
  if (!sel.has_nodes) {
    // Every node of the class answers its match set again as a refresh.
    if (domain != 0 && !class_has_node(reg, d, domain)) {
      reg->flags &= ~CTB_F_MSET_SENT;
    } else if (cmdu_make_sami_cmd(reg, keeps, 0, true, sami_reg_selection(reg))) {
      reg->flags |= CTB_F_MSET_SENT;
    }
    sel.release();
    return;
  }
  node_spec ns{&reg->flags, &reg->node, &reg->node_list};
  node_range_list *gone = nullptr, *added = nullptr;
  get_diff_node_lists(ns, sel.nodes, &gone, &added);
  each_node(gone, [&](uint16_t n) {
    uint64_t id = 0;
    if (base_up().id_of_node && base_up().id_of_node(d, n, &id)) reg_delete_from_erl(reg, 6, 3, id);
    cmdu_make_sami_cmd(reg, keeps, n, false, nullptr);
  });
  each_node(added,
            [&](uint16_t n) { cmdu_make_sami_cmd(reg, keeps, n, true, sami_reg_selection(reg)); });
  QTRC(TRC_REG, "reg: registration %u after a domain change: %s nodes gone, %s added\n",
       reg->trk_index, gone ? "some" : "no", added ? "some" : "no");
  free_node_range_list(gone);
  free_node_range_list(added);
  // The new list becomes the registration's; one node is kept inline.
  free_node_range_list(reg->node_list);
  reg->node_list = nullptr;
  reg->flags &= ~CTB_F_ONE_NODE;
  node_range_list* l = sel.nodes;
  sel.nodes = nullptr;
  bool none = !l || l->count == 0;
  if (l && l->count == 1 && l->r[0].first == l->r[0].last) {
    reg->flags |= CTB_F_ONE_NODE;
    reg->node = l->r[0].first;
    free_node_range_list(l);
  } else {
    reg->node_list = l;
  }
  if (none)
    reg->flags &= ~CTB_F_MSET_SENT;
  else
    reg->flags |= CTB_F_MSET_SENT;
  sel.release();
}

}  // namespace

void cmdu_redo_reg_select(int domain) {
  if (domain < 0 || domain > 2) return;
  const qord_domain* d = &cluster_domain_info[domain];
  int highest = idxctrl_log_conn_cb ? idxctrl_log_conn_cb->highest : -1;
  for (int i = 0; i <= highest; ++i) {
    auto* c = static_cast<cci_conn*>(get_ptr_for_index(idxctrl_log_conn_cb, i));
    if (!c || c->fd < 0 || c->domain != d) continue;
    for (ctb* reg = c->reg_cmds.first; reg; reg = reg->lnext)
      if ((reg->flags & CTB_F_REG_RECORDED) && by_selection(reg)) redo_one(c, reg, domain);
  }
}

void cmdu_reg_to_new_nodes(int domain, uint32_t node) {
  if (domain < 0 || domain > 2 || node > 0xFFFF) return;
  const qord_domain* d = &cluster_domain_info[domain];
  int highest = idxctrl_log_conn_cb ? idxctrl_log_conn_cb->highest : -1;
  std::vector<ctb*> class_regs;
  for (int i = 0; i <= highest; ++i) {
    auto* c = static_cast<cci_conn*>(get_ptr_for_index(idxctrl_log_conn_cb, i));
    // Only clients' registrations: a peer's registration is extended by its own node.
    if (!c || c->fd < 0 || c->domain != d) continue;
    for (ctb* reg = c->reg_cmds.first; reg; reg = reg->lnext) {
      if (!(reg->flags & CTB_F_REG_RECORDED) || (reg->flags & CTB_F_GLOBALIZED)) continue;
      if (reg->flags & CTB_F_CLASS) {
        class_regs.push_back(reg);
        continue;
      }
      reg_scan_event_rsrc_list_for_send(domain, reg, uint16_t(node));
      if (by_selection(reg) && covers(reg, uint16_t(node))) {
        if (cmdu_make_sami_cmd(reg, sami_reg_keeps(reg), int(node), true, sami_reg_selection(reg)))
          reg->flags |= CTB_F_MSET_SENT;
      }
    }
  }
  for (ctb* reg : class_regs) {
    QTRC(TRC_REG, "reg: class registration %u goes to node %u too\n", reg->trk_index, node);
    if (!(reg->flags & CTB_F_ON_RTGQ)) ctb_queue_for_routing(reg);
  }
}
