// Command groups of open sessions: admission of every command, validation of every command,
// error responses for the ones that fail, formatting of the valid ones into tracking blocks on
// the routing queue. Nothing of a group is formatted before all of it has been validated.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/pmsg/qorp.h"
#include "qord/base/mcp.h"
#include "qord/client/mcp_internal.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

namespace {

constexpr uint32_t kGone = 0xFFFFFFFF;
constexpr uint32_t kMaxOrdered = 32765;

struct item {
  uint32_t off;
  cmd_view v;
  const cmd_vgf_row* row;
  uint32_t err = 0;
  void* data = nullptr;  // validation data, or the error record of a failed command
  bool shared = false;   // the error record is one of the group's shared records
  uint32_t rflags = 0;
};

void release_items(std::vector<item>& items) {
  for (item& it : items) {
    if (it.err) {
      if (!it.shared) std::free(it.data);
    } else if (it.row && it.row->free_vdata) {
      it.row->free_vdata(it.data);
    }
    it.data = nullptr;
  }
}

void append_to_list(ctb_list* l, ctb* b) {
  b->lnext = nullptr;
  b->lprev = l->last;
  if (l->last)
    l->last->lnext = b;
  else
    l->first = b;
  l->last = b;
}

}  // namespace

int mcp_process_client_cmds(cci_conn* s, uint8_t* msg, uint32_t) {
  uint32_t count = qk::get_h32(msg + qorp::kHdrCount);
  bool ordered = (qk::get_h16(msg + qorp::kHdrFlags) & qorp::kGroupOrdered) != 0;
  uint32_t vbit = cmd_version_bit(s->version);
  // An ordered group becomes one tracking block and one manager message: its commands must fit
  // the block's slots and the message's buffer list.
  if (ordered && count > kMaxOrdered) {
    QTRC(TRC_MCP, "mcp: ordered group of %u commands refused\n", count);
    std::free(msg);
    return -1;
  }
  std::vector<item> items(count);
  uint8_t* shared_360 = nullptr;
  bool failed = false;
  val_ctrl vc{CDB_NO_CLASS, 0};
  auto refuse_group = [&](uint32_t code) {
    QTRC(TRC_MCP, "mcp: command group refused (code 0x%08x)\n", code);
    release_items(items);
    std::free(shared_360);
    std::free(msg);
    return -1;
  };

  // Pass 1: admission and validation.
  for (uint32_t i = 0; i < count; ++i) {
    item& it = items[i];
    it.off = qk::get_h32(msg + qorp::kHdrOffsets + 4 * i);
    it.v = cmd_view{msg + it.off, qk::get_h32(msg + it.off)};
    uint32_t code = it.v.code();
    const cmd_vgf_row* row = cmd_row(code);
    if (!row || row->code != code || !(row->versions & vbit) ||
        (ordered && !(code & qorp::kCodeOrdered)))
      return refuse_group(code);
    it.row = row;
    vc.rflags = 0;
    if (!ordered || i == 0) vc.class_id = CDB_NO_CLASS;
    if (ordered && failed) {
      if (!shared_360) shared_360 = mcp_make_ced(sess_locale(s), QMSG_2610_360, "");
      it.err = qorp::kErrGroupEarlier;
      it.data = shared_360;
      it.shared = true;
      continue;
    }
    uint16_t group_class = vc.class_id;
    void* out = nullptr;
    uint32_t e = row->validate(s, it.v, &out, &vc);
    // Every command of an ordered group goes to the group's one class: a later command's
    // handle (taken as of the group's class by its validator) or class must be that class.
    bool by_handle = !(code & (qorp::kCodeSelect | qorp::kCodeClass));
    uint16_t own = by_handle ? uint16_t(it.v.handle(qorp::kCmdTarget).header & CU_RSRC_CLASS_MASK)
                             : vc.class_id;
    if (e == 0 && ordered && i > 0 && own != group_class) {
      row->free_vdata(out);
      rsrc_class_ctrl* c = cdbi_class(vc.class_id);
      out = by_handle ? mcp_make_ced(sess_locale(s), QMSG_2610_350, "")
                      : mcp_make_ced(sess_locale(s), QMSG_2610_336, "s", c ? c->name : "");
      e = by_handle ? qorp::kErrBadHandle : qorp::kErrCmdNotSupported;
      vc.class_id = group_class;
    }
    it.err = e;
    it.data = out;
    it.rflags = vc.rflags;
    if (e && ordered) failed = true;
  }

  uint32_t nfailed = 0;
  for (const item& it : items) nfailed += it.err ? 1 : 0;

  // Pass 2: error responses.
  if (nfailed > 0) {
    uint8_t* shared_300 = nullptr;
    uint32_t expected = ordered ? count : nfailed;
    for (uint32_t i = 0; i < count; ++i) {
      item& it = items[i];
      uint32_t err = it.err;
      const uint8_t* ced = static_cast<const uint8_t*>(it.data);
      if (!err) {
        if (!ordered) continue;
        it.row->free_vdata(it.data);
        it.data = nullptr;
        if (!shared_300) shared_300 = mcp_make_ced(sess_locale(s), QMSG_2610_300, "");
        err = qorp::kErrOtherInGroup;
        ced = shared_300;
      }
      uint8_t* r = mcprsp_d_common(s, uint8_t(s->version), nullptr, it.v.code(), it.v.id(),
                                   expected, it.row->rsp_size, err, nullptr, ced, 0, 0);
      qk::put_h32(r + qorp::kRspComplete, qorp::kCompleteFinal);
      std::memset(r + qorp::kRspHeadSize, 0, it.row->rsp_size - qorp::kRspHeadSize);
      it.row->generic_error(it.v, r);
      if (it.err && !it.shared) std::free(it.data);
      it.data = nullptr;
      it.err = err;
      it.shared = true;
      qk::put_h32(msg + qorp::kHdrOffsets + 4 * i, kGone);
      it.off = kGone;
    }
    std::free(shared_300);
    std::free(shared_360);
    shared_360 = nullptr;
    mcp_complete_response(s);
    if (ordered) {
      std::free(msg);
      return 0;
    }
  }
  std::free(shared_360);

  // Pass 3: formatting and queueing.
  ctb* b = nullptr;
  uint32_t scope = s->flags & CCI_SCOPE_MASK;
  for (uint32_t i = 0; i < count; ++i) {
    item& it = items[i];
    if (it.off == kGone) continue;
    uint32_t code = it.v.code();
    if (!b || !ordered) {
      if (b && b->kind == CTB_K_RMCMD) mcp_make_cmd_grp_pkt_hdr(b);
      b = alloc_ctb(uint16_t(ordered ? count : 1), s->locale, s->locale_len, s->identity,
                    CTB_F_CLIENT | scope);
      b->session = s;
      b->version = uint8_t(s->version);
      append_to_list((code & qorp::kCodeRegister) ? &s->reg_cmds : &s->other_cmds, b);
      ctb_queue_for_routing(b);
    }
    b->flags |= it.rflags;
    int slot = ordered ? int(i) : 0;
    it.row->format(it.v, it.data, b, slot, ordered ? int(count) : 1);
    b->slots[slot].row = uint16_t(code & 0xFFFF);
    b->slots[slot].cmd_id = it.v.id();
    it.row->free_vdata(it.data);
    it.data = nullptr;
  }
  if (b && b->kind == CTB_K_RMCMD) mcp_make_cmd_grp_pkt_hdr(b);
  std::free(msg);
  return 0;
}

void mcp_ignore_rsps(cci_conn* s) {
  ctb* b = s->other_cmds.first;
  while (b) {
    ctb* next = b->lnext;
    b->lnext = b->lprev = nullptr;
    b->session = nullptr;
    b = next;
  }
  s->other_cmds.first = s->other_cmds.last = nullptr;
}
