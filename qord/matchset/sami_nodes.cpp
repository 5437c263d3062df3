// Registrations and the nodes of a domain: a node that joins gets the parts of the existing
// registrations that concern it; a node that leaves takes its resources out of them.
#include <cstring>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "qord/client/cci.h"
#include "qord/client/mcp_req.h"
#include "qord/engine/engine.h"
#include "qord/events/events.h"
#include "qord/matchset/matchset.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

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

}  // namespace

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
