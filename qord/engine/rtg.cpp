// Command routing: each block taken off the routing queue is processed on this node, sent to
// the daemons of other nodes, or both.
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "qord/base/base_up_port.h"
#include "qord/base/mcp.h"
#include "qord/base/mcp_req.h"
#include "qord/engine/eng_port.h"
#include "qord/engine/engine.h"
#include "qord/engine/inst.h"
#include "qord/spine/qk_qor_msgtbl.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

// Turns a list of command blocks into work for this node, for other nodes, or for both. The loop
// in rtg_route_cmds hands a block to one of three deciders according to its kind and flags, and
// the mask that comes back selects the queues it joins. The deciders also prepare the block: they
// set pending counts, build the class list of a definition query, or pin the block to a redirect
// node. Cancelled blocks and those already marked local bypass the deciders. Peer work is handed
// over before local processing starts.
static const char qord_src_version[] = "1.0";

namespace {

// Bits of a mask: 3 means both sides, and 0 means neither side has work left, so the block is only
// offered for release.
enum : int { R_LOCAL = 1, R_PEERS = 2 };

// This node's number in the block's domain (0 in local scope).
uint32_t own_node(const ctb* b) {
  uint32_t scope = b->flags & CTB_F_SCOPE_MASK;
  if (scope == CTB_F_SCOPE_SR) return node_number_SR;
  if (scope == CTB_F_SCOPE_DM) {
    uint16_t n =
        base_up().node_of_id ? base_up().node_of_id(&cluster_domain_info[1], node_ID) : 0xFFFF;
    // 0xFFFF means no number was found, or that no lookup is installed; both give 0, the same
    // result as local scope.
    return n == 0xFFFF ? 0 : n;
  }
  return 0;
}

bool local_scope(const ctb* b) {
  uint32_t scope = b->flags & CTB_F_SCOPE_MASK;
  // A block without scope bits has no domain to reach: it is this node's.
  return scope == 0 || (scope & CTB_F_SCOPE_LOCAL);
}

bool beyond_cursor(const rhcl* l) { return l && l->proc_cursor < l->count; }

// The whole command, once per slot, when the result includes local processing.
void expect_per_slot(ctb* b) {
  if (b->kind == CTB_K_REGISTER) return;
  // Keeps the block's count equal to the sum over its slots: 3 slots give 3 on the block and 1 on
  // each.
  b->pending = b->nslots;
  for (uint16_t i = 0; i < b->nslots; ++i) b->slots[i].pending = 1;
}

// Answers every slot of a block that no peer side can take: the resource is not reachable on
// another node from here.
void no_peers(eng_elem* list) {
  while (list) {
    // The link is read before eng_drop_elem takes the element, which must not be touched
    // afterwards.
    eng_elem* next = reinterpret_cast<eng_elem*>(list->link.next);
    ctb* b = eng_drop_elem(list);
    if (has_client(b)) {
      for (int s = 0; s < b->nslots; ++s) {
        uint8_t* ced = mcp_make_ced(b->locale_name, QMSG_2610_426, "s",
                                    local_node_names[0][0] ? local_node_names[0] : "unknown");
        cmdu_class_error(b, s, nullptr, qorp::kErrNotOnNode, ced, 1);
        std::free(ced);
      }
    }
    b->pending = 0;
    for (int s = 0; s < b->nslots; ++s) b->slots[s].pending = 0;
    free_ctb_check(b);
    list = next;
  }
}

}  // namespace

int route_qdef(ctb* b) {
  uint16_t lo = b->class_id, hi = b->class_id;
  if (b->class_id == CDB_NO_CLASS) {
    lo = 0;
    hi = CDB_max_class_id;
  }
  const uint8_t* q = b->cmd_buf && b->cmd_buf->slots_used ? b->cmd_buf->slots[0].buf : nullptr;
  QORD_ASSERT(q != nullptr, b->trk_index, 0, "definition query without request");
  uint32_t code = qk::get_h32(q + req::kCode) & qorp::kCodeIndexMask;
  uint32_t options = qk::get_h32(q + req::kQdOptions);
  bool want = code != qorp::kQdefTypeNoManagerInfo && !(options & qorp::kQdefOptNoDescriptions);
  uint32_t n = 0;
  // The index is wider than a class id, so the loop still ends if hi is 65535. This pass sizes the
  // list and the second fills it, so both must skip the same ids or entries would run past the
  // allocation.
  for (uint32_t id = lo; id <= hi; ++id)
    if (cdbi_class(uint16_t(id))) ++n;
  QORD_ASSERT(n > 0, b->class_id, 0, "definition query without a class");
  auto* l = static_cast<qdl*>(qord_malloc_clear(sizeof(qdl) + sizeof(qdl_ent) * n));
  std::memcpy(l->tag, "0LDQ", 4);
  uint16_t me = uint16_t(own_node(b));
  for (uint32_t id = lo; id <= hi; ++id) {
    rsrc_class_ctrl* c = cdbi_class(uint16_t(id));
    if (!c) continue;
    qdl_ent& e = l->e[l->count++];
    e.class_id = uint16_t(id);
    e.node = me;
    e.flags = 0;
    if (want) {
      rsrc_mgr_ctrl* rm = class_rm(c);
      // A manager whose program was installed after the start is found here too.
      if (!rm || rm->rm_classkey == 0) rm = cdb_bind_late(c);
      if (rm && rm->rm_classkey != 0) {
        e.flags = QDL_DESCRIPTIONS;
      } else {
        e.flags = QDL_NO_MANAGER;
        e.node = 0;
      }
    }
  }
  b->local_targets = l;
  // One request slot stands for all the classes: a query over 5 classes waits for 5 answers, all
  // on slot 0.
  b->pending = n;
  b->slots[0].pending = n;
  return R_LOCAL;
}

int route_subdivided(ctb* b) {
  rhcl* ll = local_list(b);
  rhcl* pl = peer_list(b);
  // Once a list exists, only its cursor matters: local 2 of 2 and peer 0 of 3 gives R_PEERS.
  // Pending counts are left as they are on this path.
  if (ll || pl) return (beyond_cursor(ll) ? R_LOCAL : 0) | (beyond_cursor(pl) ? R_PEERS : 0);
  if (b->kind == CTB_K_UNREG) return R_PEERS;
  int r = 0;
  if (local_scope(b)) {
    r = R_LOCAL;
  } else {
    int sel = (b->flags & CTB_F_SCOPE_SR) ? 0 : 1;
    rsrc_class_ctrl* c = cdbi_class(b->class_id);
    const node_list_map* map = c ? c->nlm[sel] : nullptr;
    uint32_t me = own_node(b);
    if (b->flags & CTB_F_ONE_NODE) {
      r = b->node == me ? R_LOCAL : R_PEERS;
    } else if (b->node_list) {
      r = R_PEERS;
      // Ranges include both ends: node 4 with a range 3 to 5 adds the local side to the peer side.
      for (uint32_t i = 0; i < b->node_list->count; ++i)
        if (me >= b->node_list->r[i].first && me <= b->node_list->r[i].last) r |= R_LOCAL;
    } else {
      bool mine = check_node_in_nlm(map, me) == 1;
      uint32_t count = map ? map->nset : 0;
      // With this node in the map, a set of 1 stays local and a set of 2 goes both ways. If this
      // node is absent, the block goes to peers whatever the count.
      if (count >= 2 || !mine) r |= R_PEERS;
      if (mine && !(b->flags & CTB_F_REG_LOCAL_DONE)) r |= R_LOCAL;
    }
  }
  if (r & R_LOCAL) expect_per_slot(b);
  return r;
}

int route_globalized(ctb* b) {
  rhcl* ll = local_list(b);
  rhcl* pl = peer_list(b);
  if (ll || pl) return (beyond_cursor(ll) ? R_LOCAL : 0) | (beyond_cursor(pl) ? R_PEERS : 0);
  if (b->kind == CTB_K_UNREG) return R_PEERS;
  int r;
  if (b->flags & CTB_F_ONE_NODE) {
    r = b->node == node_number_SR ? R_LOCAL : R_PEERS;
  } else {
    r = R_LOCAL;
    if (b->kind == CTB_K_REGISTER || b->kind == CTB_K_DQUERY) {
      cls_ext* ce = cls_ext_of(b->class_id);
      rsrc_inst* ci = ce ? ce->rec.inst : nullptr;
      if (ci && (ci->flags & RI_REDIRECTED)) {
        // The redirect is written into the block, so routing it again takes the one-node branch
        // above.
        b->node = ci->redirect_node;
        b->flags |= CTB_F_ONE_NODE;
        r = R_PEERS;
      }
    }
  }
  if (r & R_LOCAL) expect_per_slot(b);
  return r;
}

void rtg_route_cmds(qord_qlink* list) {
  eng_list local, peer;
  while (list) {
    qord_qlink* next = list->next;
    ctb* b = ctb_take_routing_element(list);
    list = next;
    if (b->flags & CTB_F_CANCELLED) {
      QORD_ASSERT(free_ctb_check(b) == 1, b->refs, b->pending, "cancelled block still held");
      continue;
    }
    if (b->flags & CTB_F_LOCAL) {
      eng_append(local, eng_new_elem(b));
      continue;
    }
    int r;
    if (b->kind == CTB_K_QDEF)
      r = route_qdef(b);
    else if (b->flags & CTB_F_SUBDIVIDED)
      r = route_subdivided(b);
    else if (b->flags & CTB_F_GLOBALIZED)
      r = route_globalized(b);
    else
      log_assert(QORD_POS, b->flags, b->kind, "block without routing type");
    QTRC(TRC_ROUTG, "rtg: block %u kind %u class %u -> %d\n", b->trk_index, b->kind, b->class_id,
         r);
    // Each queue gets its own element, so one block can be on both lists at once.
    if (r & R_LOCAL) eng_append(local, eng_new_elem(b));
    if (r & R_PEERS) eng_append(peer, eng_new_elem(b));
    if (!(r & (R_LOCAL | R_PEERS))) free_ctb_check(b);
  }
  if (!peer.empty()) {
    if (eng_up().send_cmds)
      eng_up().send_cmds(eng_take_all(peer));
    else
      no_peers(eng_take_all(peer));
  }
  cmd_process_cmds(eng_take_all(local));
}
