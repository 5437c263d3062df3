// Command tracking blocks: allocation, the freeing rule, look-up by index and sequence, and the
// routing queue's elements.
#include "qord/base/ctb.h"

#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/pmsg/pmsg.h"
#include "qord/base/base_up_port.h"
#include "qord/base/cci_conn.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_util.h"

// Creates tracking blocks, frees them once nothing holds them, and passes them through the routing
// queue. A new block gets a table index and a sequence number, and ctb_find wants both to match.
// Each queue element adds one to refs, which holds off free_ctb_check until the element is taken.
// Resource handles go through the connected port or, by default, into an area hung on engine_ext,
// and the same test of the port decides who releases that area.
static const char qord_src_version[] = "1.2";

uint32_t unique_sequence_number;
uint16_t ctb_hop_count;

namespace {

// The default keeping of assigned handles: one per slot, in engine_ext.
struct default_handles {
  uint32_t magic;
  uint16_t count;
  // First of count flags; the others run on past the struct, with the handle array behind them.
  bool used[1];
};
constexpr uint32_t kHandlesMagic = 0x48444E4C;

// One handle more than needed is allowed for, as slack for the alignment step in handle_slots.
size_t handles_bytes(uint16_t n) {
  return sizeof(default_handles) + n + sizeof(qk_resource_handle_t) * (n + 1);
}
// Rounds up past the flags to the handle's alignment: with 3 slots, an 8-byte struct and 4-byte
// alignment, offset 11 becomes 12.
qk_resource_handle_t* handle_slots(default_handles* d) {
  uintptr_t at = reinterpret_cast<uintptr_t>(d) + sizeof(default_handles) + d->count;
  at = (at + alignof(qk_resource_handle_t) - 1) & ~(alignof(qk_resource_handle_t) - 1);
  return reinterpret_cast<qk_resource_handle_t*>(at);
}

}  // namespace

void ctb_keep_assigned_handle(ctb* b, int slot, const qk_resource_handle_t* h) {
  QORD_ASSERT(slot >= 0 && slot < b->nslots, uint32_t(slot), b->nslots, "assign handle: slot");
  auto* d = static_cast<default_handles*>(b->engine_ext);
  if (!d) {
    d = static_cast<default_handles*>(qord_malloc_clear(handles_bytes(b->nslots)));
    d->magic = kHandlesMagic;
    d->count = b->nslots;
    b->engine_ext = d;
  }
  d->used[slot] = true;
  handle_slots(d)[slot] = *h;
}

namespace {

// Whether the handles are kept beside the blocks (the floor's own assignment is in use).
bool keeps_handles() {
  auto* f = base_up().assign_handles;
  return !f || f == ctb_keep_assigned_handle;
}

}  // namespace

void cmdu_assign_rsrc_hndls(ctb* b, int slot, const qk_resource_handle_t* h) {
  (keeps_handles() ? ctb_keep_assigned_handle : base_up().assign_handles)(b, slot, h);
}

const qk_resource_handle_t* ctb_assigned_handle(const ctb* b, int slot) {
  auto* d = static_cast<default_handles*>(b->engine_ext);
  if (!keeps_handles() || !d || d->magic != kHandlesMagic || slot < 0 || slot >= d->count ||
      !d->used[slot])
    return nullptr;
  return &handle_slots(d)[slot];
}

uint32_t next_unique_number() {
  // Skips 0 on wrapping, so 0 is never handed out.
  unique_sequence_number = unique_sequence_number == 0xFFFFFFFF ? 1 : unique_sequence_number + 1;
  return unique_sequence_number;
}

namespace {

// A routing-queue element: {next, spare, block}.
struct rtq_elem {
  qord_qlink link;
  uintptr_t spare;
  ctb* block;
};

// Searches both lists because null links cannot tell a block alone on its list from one on no
// list; a block on neither is left as it is.
void unlink_from_session(ctb* b) {
  cci_conn* s = b->session;
  if (!s) return;
  ctb_list* lists[2] = {&s->reg_cmds, &s->other_cmds};
  for (ctb_list* l : lists) {
    bool member = false;
    for (ctb* p = l->first; p; p = p->lnext)
      if (p == b) {
        member = true;
        break;
      }
    if (!member) continue;
    if (b->lprev)
      b->lprev->lnext = b->lnext;
    else
      l->first = b->lnext;
    if (b->lnext)
      b->lnext->lprev = b->lprev;
    else
      l->last = b->lprev;
    b->lnext = b->lprev = nullptr;
    return;
  }
}

}  // namespace

ctb* alloc_ctb(uint16_t nslots, const uint8_t* locale, uint32_t locale_len, const uint8_t* identity,
               uint32_t flags) {
  QORD_ASSERT(nslots >= 1, nslots, 0, "alloc_ctb: slots");
  auto* b = static_cast<ctb*>(qord_malloc_clear(sizeof(ctb) + sizeof(ctb_slot) * nslots));
  std::memcpy(b->magic, "0BTC", 4);
  daemon_cntrs[DC_CTB_CREATED]++;
  if (!locale) {
    locale = daemon_locale_info;
    locale_len = daemon_locale_info_len;
  }
  // The padding stays zero from the cleared allocation: length 5 is stored as 8. Length 0 still
  // gets a 4-byte buffer, but locale_len stays 0.
  uint32_t rounded = (locale_len + 3) & ~3u;
  b->locale = static_cast<uint8_t*>(qord_malloc_clear(rounded ? rounded : 4));
  if (locale_len) std::memcpy(b->locale, locale, locale_len);
  b->locale_len = rounded;
  char* name = nullptr;
  if (qk_pmsg_get_locale_1(b->locale, b->locale_len, QK_PMSG_LOC_MESSAGES, &name) != 0) {
    // Blocks only ever get locale blocks that a connection has checked, or the daemon's own.
    log_assert(QORD_POS, b->locale_len, 0, "alloc_ctb: locale block");
  }
  b->locale_name = qord_strdup(name);
  std::free(name);
  if (identity && qk::get_h32(identity + 4) != 0) {
    uint32_t n = qk::get_h32(identity);
    b->identity = static_cast<uint8_t*>(qord_malloc(n));
    std::memcpy(b->identity, identity, n);
  }
  b->flags = flags;
  b->nslots = nslots;
  b->class_id = CTB_NO_CLASS;
  b->origin_index = 0xFFFFFFFF;
  b->trk_index = uint32_t(save_ptr_get_index(&idxctrl_cmd_trkng_blk, b));
  b->seq = next_unique_number();
  b->hop_count = ctb_hop_count;
  return b;
}

int free_ctb_check(ctb* b) {
  QORD_ASSERT(b && std::memcmp(b->magic, "0BTC", 4) == 0, 0, 0, "free_ctb_check: bad block");
  // A refusal changes nothing, so the caller can try again later; after a return of 1 the pointer
  // is dead.
  if (b->refs != 0 || b->pending != 0) return 0;
  if (b->flags & (CTB_F_ENUMERATING | CTB_F_REG_RECORDED | CTB_F_WAIT_CACHE)) return 0;
  if (base_up().free_block) base_up().free_block(b);
  // With another assignment connected, engine_ext is not the floor's to free and is left to
  // free_block above.
  if (keeps_handles()) {
    std::free(b->engine_ext);
    b->engine_ext = nullptr;
  }
  bool owns_list = !(b->flags & CTB_F_ONE_NODE) &&
                   !(b->kind == CTB_K_UNREG && (b->flags & CTB_F_NODE_NOT_OWNED));
  if (owns_list) free_node_range_list(b->node_list);
  b->node_list = nullptr;
  if (b->cmd_buf) free_xcb(b->cmd_buf);
  unlink_from_session(b);
  remove_ptr_for_index(&idxctrl_cmd_trkng_blk, int(b->trk_index));
  std::free(b->locale);
  std::free(b->locale_name);
  std::free(b->identity);
  std::memset(b->magic, 0, 4);
  daemon_cntrs[DC_CTB_FREED]++;
  std::free(b);
  return 1;
}

ctb* ctb_find(uint32_t trk_index, uint32_t seq) {
  // Also turns away the all-ones origin_index of a block without a parent, before the narrowing to
  // int.
  if (trk_index > 0xFFFF) return nullptr;
  auto* b = static_cast<ctb*>(get_ptr_for_index(idxctrl_cmd_trkng_blk, int(trk_index)));
  if (!b || b->seq != seq) return nullptr;
  return b;
}

const char* ctb_selection_buf(const ctb* b) {
  if (!b->cmd_buf || b->cmd_buf->kind != XCB_CMDLIST) return nullptr;
  const qord_xcb_slot& s = b->cmd_buf->slots[b->cmd_buf->slot_cap - 1];
  // An owned_size of 0 in the last slot means that no selection was kept.
  return s.owned_size ? reinterpret_cast<const char*>(s.buf) : nullptr;
}

void ctb_queue_for_routing(ctb* b) {
  static_assert(sizeof(rtq_elem) <= 24, "routing-queue element");
  QORD_ASSERT(sizeof(rtq_elem) <= qord_pool_elem_size(POOL_GENERIC_Q), 0, 0, "pool element");
  auto* e = static_cast<rtq_elem*>(alloc_element(POOL_GENERIC_Q));
  e->link.next = nullptr;
  e->spare = 0;
  e->block = b;
  // Counts the element's pointer, so the block cannot be freed while queued.
  b->refs++;
  b->flags |= CTB_F_ON_RTGQ;
  qord_enqueue(&routing_queue, &e->link);
}

ctb* ctb_take_routing_element(qord_qlink* link) {
  // The cast relies on link being the first member of rtq_elem.
  auto* e = reinterpret_cast<rtq_elem*>(link);
  ctb* b = e->block;
  free_element(POOL_GENERIC_Q, e);
  // Reaching 0 here does not free the block; that takes a later free_ctb_check.
  b->refs--;
  b->flags &= ~CTB_F_ON_RTGQ;
  return b;
}
