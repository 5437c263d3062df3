// The commands of match sets: the start and stop blocks made for a registration, their local
// processing against the records, and the manager commands 0x4023 and 0x4024.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qk/codec.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "qord/base/mcp.h"
#include "qord/client/cci.h"
#include "qord/client/cmdtab.h"
#include "qord/matchset/matchset.h"
#include "qord/matchset/sami_port.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"

static const char qord_src_version[] = "1.0";

namespace {

constexpr uint8_t kHighestVersion = 19;
constexpr uint16_t kEnumerateRow = 9;

bool is_peer(const ctb* b) { return b->session && b->session->fd < 0; }

// Drops the element and the one answer the block expects of this node.
void done_with(eng_elem* e) {
  ctb* b = eng_drop_elem(e);
  if (b->pending) b->pending--;
  if (b->slots[0].pending) b->slots[0].pending--;
  free_ctb_check(b);
}

// Step shared by start and stop: an earlier record of the same registration and requester.
// Returns true when the element was parked in it (the start answer is still outstanding);
// otherwise a started record has been stopped and removed, a failed one removed, except (for a
// start) a record that failed because the class is not on the node, which is kept (*kept).
bool settle_earlier(eng_elem* e, sami_rec* r, bool keep_not_on_node, sami_rec** kept) {
  *kept = nullptr;
  if (!r) return false;
  if (!(r->flags & (SAMI_F_STARTED | SAMI_F_FAILED))) {
    if (r->parked) done_with(r->parked);
    r->parked = e;
    QTRC(TRC_SAMI, "sami: block %u waits for the start answer of record %u/%u\n",
         e->block->trk_index, r->index, r->seq);
    return true;
  }
  if (r->flags & SAMI_F_STARTED) {
    cmdu_stop_monitor_match_set(r->cls->class_id, r);
    sami_remove_record(r);
  } else if (keep_not_on_node && (r->flags & SAMI_F_NOT_ON_NODE)) {
    *kept = r;
  } else {
    sami_remove_record(r);
  }
  return false;
}

}  // namespace

// ---- blocks of a registration -------------------------------------------------------------------

ctb* cmdu_make_sami_cmd(ctb* reg, bool keep_reg, int node, bool refresh, const char* selection) {
  size_t text = selection ? std::strlen(selection) + 1 : 0;
  if (text > SAMI_MAX_SELECTION) {
    // The request carries the length in 16 bits: cut, it would select something else.
    QTRC(TRC_SAMI, "sami: registration %u: selection of %zu bytes too long for a match set\n",
         reg->trk_index, text);
    return nullptr;
  }
  uint16_t sl = uint16_t(text);
  uint32_t len = selection ? rmp::round8(18u + sl) : 24u;
  ctb* b = alloc_ctb(
      1, reg->locale, reg->locale_len, reg->identity,
      CTB_F_INTERNAL | (reg->flags & (CTB_F_SCOPE_MASK | CTB_F_SUBDIVIDED | CTB_F_GLOBALIZED)));
  b->kind = selection ? CTB_K_MSET_START : CTB_K_MSET_STOP;
  b->class_id = reg->class_id;
  b->version = kHighestVersion;
  b->origin_index = reg->trk_index;
  b->origin_seq = reg->seq;
  uint8_t* q = mcp_get_next_mcmd_buf(b, len, 1);
  qk::put_h32(q + 0, len);
  qk::put_h32(q + 4, reg->trk_index);
  qk::put_h32(q + 8, reg->seq);
  qk::put_h32(q + 12, (keep_reg ? 0 : SAMI_OPT_NOT_KEPT) | (refresh ? SAMI_OPT_REFRESH : 0));
  qk::put_h16(q + 16, sl);
  if (sl) std::memcpy(q + 18, selection, sl);
  if (node < 0) {
    b->flags |= CTB_F_LOCAL;
    b->pending = 1;
    b->slots[0].pending = 1;
  } else if (node > 0) {
    b->node = uint16_t(node);
    b->flags |= CTB_F_ONE_NODE;
  } else if (reg->flags & CTB_F_SUBDIVIDED) {
    if (reg->flags & CTB_F_ONE_NODE) {
      b->node = reg->node;
      b->flags |= CTB_F_ONE_NODE;
    } else if (reg->node_list) {
      uint32_t n = reg->node_list->count;
      b->node_list = alloc_node_range_list(n);
      std::memcpy(b->node_list->r, reg->node_list->r, sizeof(node_range) * n);
    }
  }
  QTRC(TRC_SAMI, "sami: %s block %u for registration %u (%s)\n", selection ? "start" : "stop",
       b->trk_index, reg->trk_index, refresh ? "refresh" : "first");
  ctb_queue_for_routing(b);
  return b;
}

void cmdu_start_monitor_match_set(uint16_t class_id, sami_rec* r) {
  std::vector<uint8_t> rec =
      rmp::cmd_match_on(r->index, r->seq, (r->flags & SAMI_F_NOT_KEPT) ? 3 : 2, r->selection);
  uint8_t* body = nullptr;
  ctb* b = cmdu_make_common_cmd(class_id, nullptr, r->identity, uint32_t(rec.size()), &body);
  std::memcpy(body, rec.data(), rec.size());
  b->flags |= CTB_F_LOCAL | CTB_F_CLASS;
  if (r->flags & SAMI_F_REFRESH) b->flags |= CTB_F_MSET_REFRESH;
  b->origin_index = r->index;
  b->origin_seq = r->seq;
  b->pending = 1;
  b->slots[0].pending = 1;
  // Monitoring a match set selects resources: it asks the manager what enumerating would.
  b->slots[0].row = kEnumerateRow;
  b->slots[0].perm = cmd_vgf_funcs[kEnumerateRow].perm;
  mcp_make_cmd_grp_pkt_hdr(b);
  ctb_queue_for_routing(b);
}

void cmdu_stop_monitor_match_set(uint16_t class_id, sami_rec* r) {
  std::vector<uint8_t> rec = rmp::cmd_match_off(r->index, r->seq);
  uint8_t* body = nullptr;
  ctb* b = cmdu_make_common_cmd(class_id, nullptr, r->identity, uint32_t(rec.size()), &body);
  std::memcpy(body, rec.data(), rec.size());
  b->flags |= CTB_F_LOCAL | CTB_F_CLASS;
  b->pending = 1;
  b->slots[0].pending = 1;
  b->slots[0].row = kEnumerateRow;
  b->slots[0].perm = cmd_vgf_funcs[kEnumerateRow].perm;
  mcp_make_cmd_grp_pkt_hdr(b);
  ctb_queue_for_routing(b);
}

// ---- local processing ---------------------------------------------------------------------------

void cmd_sami(eng_elem* e) {
  ctb* b = e->block;
  sami_req q;
  if (!sami_req_of(b, &q) || !q.selection || !cdbi_class(b->class_id)) {
    QTRC(TRC_SAMI, "sami: start block %u without a request or class\n", b->trk_index);
    done_with(e);
    return;
  }
  if (is_peer(b) && b->session->domain) {
    // The requesting daemon hears first that its request was taken.
    sami_answer a;
    a.reg_index = q.reg_index;
    a.reg_seq = q.reg_seq;
    a.change = SAMI_C_TAKEN;
    a.node_lo = uint32_t(node_ID);
    a.node_hi = uint32_t(node_ID >> 32);
    uint16_t who = sami_up().peer_node ? sami_up().peer_node(b->session) : SAMI_LOCAL;
    if (sami_up().peer_send && who != SAMI_LOCAL)
      sami_up().peer_send(b->session->domain, who, sami_build_answer(a, nullptr, 0));
  }
  sami_rec* kept = nullptr;
  if ((q.options & SAMI_OPT_REFRESH) && settle_earlier(e, sami_find_record(b), true, &kept)) return;
  if (!kept) {
    sami_rec* r = sami_make_record(b);
    cmdu_start_monitor_match_set(b->class_id, r);
  }
  done_with(e);
}

void cmd_unsami(eng_elem* e) {
  ctb* b = e->block;
  sami_rec* kept = nullptr;
  if (settle_earlier(e, sami_find_record(b), false, &kept)) return;
  done_with(e);
}
