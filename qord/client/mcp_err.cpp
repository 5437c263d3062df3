// Error responses of the command families: the generic-error handlers (fields of an error
// response built from the command itself, before routing) and the class-error handlers (a whole
// error response for one slot of a tracking block, for errors met while processing).
#include <cstring>
#include <string>

#include "common/qk/codec.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/pmsg/qorp.h"
#include "qord/base/mcp.h"
#include "qord/client/cci_port.h"
#include "qord/client/mcp_internal.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"

// Builds error answers in two ways. The mcpge_ handlers get an existing response and the command,
// and fill in just the fields of their command family: a value echoed from the command, or a
// marker where there is nothing to report. The mcpgce_ handlers start from a tracking block and a
// slot, obtain the response from mcprsp_d_common, directly or through with_class_name or
// ctl_error, then set the handle and family fields and return it. Both write at fixed offsets from
// the start of the response, so the two handlers of a family have to agree on its layout.
static const char qord_src_version[] = "1.3";

namespace {

// Put where a response has no offset to give: kRspClassName gets this from the mcpge_ handlers,
// and the real offset of the name from with_class_name.
constexpr uint32_t kOnes = 0xFFFFFFFF;

// Writes 20 bytes: header at 0, field1 at 2 and the four id words at 4, 8, 12 and 16. The caller
// must have room for all of them.
void put_handle(uint8_t* at, const qk_resource_handle_t& h) {
  qk::put_h16(at, h.header);
  qk::put_h16(at + 2, h.field1);
  for (int i = 0; i < 4; ++i) qk::put_h32(at + 4 + 4 * size_t(i), h.id[i]);
}

// Each offset names a 32-bit field, so four bytes are overwritten per entry; a 16-bit field must
// not be listed.
void ones(uint8_t* r, std::initializer_list<size_t> offs) {
  for (size_t o : offs) qk::put_h32(r + o, kOnes);
}

}  // namespace

// The class's own handle: the one command processing made for the class, or the class form
// (node part 0xffff, all ids set) while none was made.
static qk_resource_handle_t class_handle(uint16_t class_id) {
  // The result is used without a null test, so class_id must be that of an existing class.
  rsrc_class_ctrl* c = cls(class_id);
  qk_resource_handle_t zero{};
  // A handle of all zero bytes means that none has been made yet; one differing byte is enough for
  // the stored handle to be returned.
  if (std::memcmp(&c->class_handle, &zero, sizeof zero) != 0) return c->class_handle;
  qk_resource_handle_t h{};
  h.header = class_id & CU_RSRC_CLASS_MASK;
  h.field1 = 0xFFFF;
  for (uint32_t& w : h.id) w = kOnes;
  return h;
}

// ---- generic-error handlers ---------------------------------------------------------------------

void mcpge_register(const cmd_view& cmd, uint8_t* r) {
  // The registration id is copied back so that the client can tell which registration the error
  // belongs to.
  qk::put_h32(r + qorp::kRspRegId, cmd.u32(qorp::kCmdRegId));
}

void mcpge_enumerate(const cmd_view&, uint8_t* r) {
  put_handle(r + qorp::kRspHandle, qord_invalid_handle);
  ones(r, {qorp::kRspClassName});
}

void mcpge_query_attrs(const cmd_view&, uint8_t* r) {
  put_handle(r + qorp::kRspHandle, qord_invalid_handle);
  ones(r, {qorp::kRspClassName, qorp::kRspQry88});
  // This word is zero while its neighbour is all ones; mcpgce_query_attrs writes the same pair,
  // and the two should be changed together.
  qk::put_h32(r + qorp::kRspQry96, 0);
}

void mcpge_set_attrs(const cmd_view&, uint8_t* r) {
  put_handle(r + qorp::kRspHandle, qord_invalid_handle);
  ones(r, {qorp::kRspClassName, qorp::kRspSet108});
}

void mcpge_define_rsrc(const cmd_view&, uint8_t* r) {
  put_handle(r + qorp::kRspHandle, qord_invalid_handle);
  ones(r, {qorp::kRspClassName});
}

void mcpge_refresh_cfg(const cmd_view&, uint8_t* r) {
  put_handle(r + qorp::kRspHandle, qord_invalid_handle);
  ones(r, {qorp::kRspClassName});
}

void mcpge_undefine_rsrc(const cmd_view&, uint8_t* r) {
  put_handle(r + qorp::kRspHandle, qord_invalid_handle);
  ones(r, {qorp::kRspClassName});
  // An undefine response carries two handles, the class-level one and that of the resource; here
  // neither is known.
  put_handle(r + qorp::kRspHandle2, qord_invalid_handle);
}

void mcpge_invoke_action(const cmd_view& cmd, uint8_t* r) {
  put_handle(r + qorp::kRspHandle, qord_invalid_handle);
  ones(r, {qorp::kRspClassName});
  uint32_t code = cmd.code();
  // Just these two codes get the node field; for other codes it is left untouched. The counterpart
  // mcpgce_invoke_action decides by the block's version instead.
  if (code == qorp::kCmdInvoke || code == qorp::kCmdClassInvoke) ones(r, {qorp::kRspActNodes});
}

void mcpge_online(const cmd_view& cmd, uint8_t* r) {
  // Control commands name their resource by handle, so the client gets its own handle back instead
  // of the invalid one. Offline and reset reuse this and so rely on the handle being at the same
  // offset in all three commands.
  put_handle(r + qorp::kRspHandle, cmd.handle(qorp::kCtlHandle));
}
void mcpge_offline(const cmd_view& cmd, uint8_t* r) { mcpge_online(cmd, r); }
void mcpge_reset(const cmd_view& cmd, uint8_t* r) { mcpge_online(cmd, r); }

void mcpge_qdef_class(const cmd_view&, uint8_t* r) { ones(r, {60, 68, 72, 76, 116}); }

// The word at 84 is zero and not all ones, as in the dynamic-attribute handler below, so it must
// stay out of the list.
void mcpge_qdef_pattr(const cmd_view&, uint8_t* r) {
  ones(r, {60, 64, 68, 72, 88});
  qk::put_h32(r + 84, 0);
}

void mcpge_qdef_dattr(const cmd_view&, uint8_t* r) {
  ones(r, {60, 64, 68, 72, 92, 128, 132, 136, 140, 144});
  qk::put_h32(r + 84, 0);
}

void mcpge_qdef_sd(const cmd_view& cmd, uint8_t* r) {
  ones(r, {60, 76, 80, 84});
  // The selector is echoed at 64 here but at 60 in mcpge_qdef_vv, so the two lists of all-ones
  // fields differ as well.
  qk::put_h32(r + 64, cmd.u32(qorp::kQdefSelector));
}

void mcpge_qdef_vv(const cmd_view& cmd, uint8_t* r) {
  qk::put_h32(r + 60, cmd.u32(qorp::kQdefSelector));
  ones(r, {68, 96});
}

void mcpge_qdef_action(const cmd_view&, uint8_t* r) {
  // This field is 16 bits wide. An all-ones word would also overwrite the bytes at 58 and 59.
  qk::put_h16(r + 56, CDB_NO_CLASS);
  ones(r, {68, 72, 76, 80, 88});
}

// These commands always validate, so no error response is ever built from them.
void mcpge_qevent(const cmd_view& cmd, uint8_t*) {
  log_assert(QORD_POS, cmd.code(), 0, "mcpge_qevent called");
}
void mcpge_unreg(const cmd_view& cmd, uint8_t*) {
  log_assert(QORD_POS, cmd.code(), 0, "mcpge_unreg called");
}
void mcpge_val_rsrc_handles(const cmd_view& cmd, uint8_t*) {
  log_assert(QORD_POS, cmd.code(), 0, "mcpge_val_rsrc_handles called");
}

// ---- class-error handlers -----------------------------------------------------------------------

namespace {

// Rounds up to a multiple of 8: 104 stays 104, 105 becomes 112.
uint32_t align8(uint32_t v) { return (v + 7) & ~7u; }

// Gives an empty string, not null, when the block has no class or the class is not found, so the
// caller can measure and copy the result without a test.
const char* class_name(const ctb* b) {
  rsrc_class_ctrl* c = b->class_id != CDB_NO_CLASS ? cdbi_class(b->class_id) : nullptr;
  return c ? c->name : "";
}

// A response with the class name right after the fixed part.
uint8_t* with_class_name(ctb* b, int slot, uint32_t code, uint32_t fixed, uint32_t pending,
                         uint32_t error, const char* ffdc, const uint8_t* ced, int flag,
                         uint32_t extra) {
  // The slot indexes b->slots below, so it is checked before use.
  QORD_ASSERT(b && b->session && slot >= 0 && slot < b->nslots, slot, 0, "class error: block");
  const char* name = class_name(b);
  // Counts the NUL. With a fixed part of 104 and an 8-character name this is 9, the size requested
  // is align8(113) = 120, and the name takes bytes 104 to 112. An empty name still adds its NUL,
  // giving 112.
  uint32_t nlen = uint32_t(std::strlen(name)) + 1;
  uint8_t* r = mcprsp_d_common(b->session, b->version, b, code, b->slots[slot].cmd_id, pending,
                               align8(fixed + nlen), error, ffdc, ced, flag, extra);
  std::memcpy(r + fixed, name, nlen);
  // The offset of the name equals the size of the fixed part, so `fixed` must cover every field a
  // handler writes afterwards, or the name is overwritten.
  qk::put_h32(r + qorp::kRspClassName, fixed);
  return r;
}

// The handle of a class-level response: the class's own; one passed in must be that one.
qk_resource_handle_t own_handle(const ctb* b, const qk_resource_handle_t* h) {
  qk_resource_handle_t own = class_handle(b->class_id);
  // Null is accepted and means the class's own handle; a different handle points to a caller that
  // mixed up class and resource errors.
  QORD_ASSERT(!h || std::memcmp(h, &own, sizeof own) == 0, b->class_id, 0,
              "class error: not the class's handle");
  return own;
}

// Handle-or-class: the handle passed, else the class's own for class-level blocks, else invalid.
qk_resource_handle_t stated_handle(const ctb* b, const qk_resource_handle_t* h) {
  // A handle passed in is used as it is, even on a class-level block, without the comparison that
  // own_handle makes.
  if (h) return *h;
  if (b->flags & CTB_F_CLASS) return class_handle(b->class_id);
  return qord_invalid_handle;
}

// Takes the code from the command table row of the slot, for families where several commands share
// one handler, so that the answer carries the code of the command at hand.
uint32_t slot_code(const ctb* b, int slot) { return cmd_vgf_funcs[b->slots[slot].row].code; }

}  // namespace

uint8_t* mcpgce_enumerate(ctb* b, int slot, uint32_t pending, const qk_resource_handle_t* h,
                          uint32_t error, const char* ffdc, const uint8_t* ced, int flag,
                          uint32_t extra) {
  qk_resource_handle_t own = own_handle(b, h);
  uint8_t* r =
      with_class_name(b, slot, qorp::kCmdEnumerate, 104, pending, error, ffdc, ced, flag, extra);
  put_handle(r + qorp::kRspHandle, own);
  qk::put_h32(r + 80, 0);
  // Clears bytes 84 to 103, ending exactly where the class name begins at 104; a longer clear
  // would wipe the name, which is already in place.
  std::memset(r + 84, 0, 20);
  return r;
}

uint8_t* mcpgce_query_attrs(ctb* b, int slot, uint32_t pending, const qk_resource_handle_t* h,
                            uint32_t error, const char* ffdc, const uint8_t* ced, int flag,
                            uint32_t extra) {
  uint8_t* r =
      with_class_name(b, slot, slot_code(b, slot), 112, pending, error, ffdc, ced, flag, extra);
  put_handle(r + qorp::kRspHandle, stated_handle(b, h));
  // Both fields lie in the 112-byte fixed part, before the class name.
  ones(r, {qorp::kRspQry88});
  qk::put_h32(r + qorp::kRspQry96, 0);
  return r;
}

uint8_t* mcpgce_set_attrs(ctb* b, int slot, uint32_t pending, const qk_resource_handle_t* h,
                          uint32_t error, const char* ffdc, const uint8_t* ced, int flag,
                          uint32_t extra) {
  uint8_t* r =
      with_class_name(b, slot, slot_code(b, slot), 112, pending, error, ffdc, ced, flag, extra);
  put_handle(r + qorp::kRspHandle, stated_handle(b, h));
  ones(r, {qorp::kRspSet108});
  return r;
}

uint8_t* mcpgce_define_rsrc(ctb* b, int slot, uint32_t pending, const qk_resource_handle_t* h,
                            uint32_t error, const char* ffdc, const uint8_t* ced, int flag,
                            uint32_t extra) {
  qk_resource_handle_t own = own_handle(b, h);
  uint8_t* r =
      with_class_name(b, slot, qorp::kCmdDefine, 104, pending, error, ffdc, ced, flag, extra);
  put_handle(r + qorp::kRspHandle, own);
  // Together with the next line this clears bytes 80 to 103, the rest of the 104-byte fixed part.
  std::memset(r + 80, 0, 20);
  qk::put_h32(r + 100, 0);
  return r;
}

uint8_t* mcpgce_undefine_rsrc(ctb* b, int slot, uint32_t pending, const qk_resource_handle_t* h,
                              uint32_t error, const char* ffdc, const uint8_t* ced, int flag,
                              uint32_t extra) {
  uint8_t* r =
      with_class_name(b, slot, qorp::kCmdUndefine, 104, pending, error, ffdc, ced, flag, extra);
  put_handle(r + qorp::kRspHandle, class_handle(b->class_id));
  // Unlike define, h need not be the class's handle here: it goes into the second field as the
  // resource concerned, and null becomes the invalid handle.
  put_handle(r + qorp::kRspHandle2, h ? *h : qord_invalid_handle);
  qk::put_h32(r + 100, 0);
  return r;
}

uint8_t* mcpgce_refresh_cfg(ctb* b, int slot, uint32_t pending, const qk_resource_handle_t* h,
                            uint32_t error, const char* ffdc, const uint8_t* ced, int flag,
                            uint32_t extra) {
  qk_resource_handle_t own = own_handle(b, h);
  // The fixed part is just 80 bytes, so the name follows at 80 and nothing but the handle is
  // added.
  uint8_t* r =
      with_class_name(b, slot, qorp::kCmdRefresh, 80, pending, error, ffdc, ced, flag, extra);
  put_handle(r + qorp::kRspHandle, own);
  return r;
}

uint8_t* mcpgce_invoke_action(ctb* b, int slot, uint32_t pending, const qk_resource_handle_t* h,
                              uint32_t error, const char* ffdc, const uint8_t* ced, int flag,
                              uint32_t extra) {
  uint8_t* r =
      with_class_name(b, slot, slot_code(b, slot), 96, pending, error, ffdc, ced, flag, extra);
  put_handle(r + qorp::kRspHandle, stated_handle(b, h));
  // Version 16 blocks leave the node field as mcprsp_d_common made it; from 17 on it is marked as
  // having no nodes.
  if (b->version > 16) ones(r, {qorp::kRspActNodes});
  return r;
}

namespace {

uint8_t* ctl_error(ctb* b, int slot, uint32_t code, uint32_t pending, const qk_resource_handle_t* h,
                   uint32_t error, const char* ffdc, const uint8_t* ced, int flag, uint32_t extra) {
  // There is no class or invalid handle to fall back on here, so the caller must pass one.
  QORD_ASSERT(h != nullptr, code, 0, "control error without a handle");
  QORD_ASSERT(b && b->session && slot >= 0 && slot < b->nslots, slot, 0, "class error: block");
  uint8_t* r = mcprsp_d_common(b->session, b->version, b, code, b->slots[slot].cmd_id, pending, 80,
                               error, ffdc, ced, flag, extra);
  put_handle(r + qorp::kRspHandle, *h);
  // The last word of the 80-byte response, which has no class name after it.
  qk::put_h32(r + 76, 0);
  return r;
}

}  // namespace

uint8_t* mcpgce_online(ctb* b, int slot, uint32_t pending, const qk_resource_handle_t* h,
                       uint32_t error, const char* ffdc, const uint8_t* ced, int flag,
                       uint32_t extra) {
  // The code is fixed and not taken from the slot's row, so an error for any online command
  // tracked by the block is answered under this one code.
  return ctl_error(b, slot, qorp::kCmdOnline, pending, h, error, ffdc, ced, flag, extra);
}
uint8_t* mcpgce_offline(ctb* b, int slot, uint32_t pending, const qk_resource_handle_t* h,
                        uint32_t error, const char* ffdc, const uint8_t* ced, int flag,
                        uint32_t extra) {
  return ctl_error(b, slot, qorp::kCmdOffline, pending, h, error, ffdc, ced, flag, extra);
}
uint8_t* mcpgce_reset(ctb* b, int slot, uint32_t pending, const qk_resource_handle_t* h,
                      uint32_t error, const char* ffdc, const uint8_t* ced, int flag,
                      uint32_t extra) {
  return ctl_error(b, slot, qorp::kCmdReset, pending, h, error, ffdc, ced, flag, extra);
}
uint8_t* mcpgce_val_rsrc_handles(ctb* b, int slot, uint32_t pending, const qk_resource_handle_t* h,
                                 uint32_t error, const char* ffdc, const uint8_t* ced, int flag,
                                 uint32_t extra) {
  return ctl_error(b, slot, qorp::kCmdValidateHandles, pending, h, error, ffdc, ced, flag, extra);
}

uint8_t* mcpgce_qevent(ctb* b, int slot, uint32_t pending, const qk_resource_handle_t* h,
                       uint32_t error, const char* ffdc, const uint8_t* ced, int flag,
                       uint32_t extra) {
  QORD_ASSERT(b && b->session && slot >= 0 && slot < b->nslots, slot, 0, "class error: block");
  uint32_t reg_id = 0;
  // The id occupies bytes 12 to 15 of the saved command, hence the minimum length of 16. With a
  // shorter or absent command the answer carries id 0.
  if (b->cmd_buf && b->cmd_buf->slots_used > 0 && b->cmd_buf->slots[0].len >= 16)
    reg_id = qk::get_h32(b->cmd_buf->slots[0].buf + 12);
  uint32_t sent = 0;
  if (error == qorp::kErrNodeNotThere) {
    // The error goes to the registration as an error event; the answer only counts it.
    if (cci_up().qevent_error) sent = uint32_t(cci_up().qevent_error(b, h, error, ffdc, ced));
    // Cleared only after the call above has had the original values. If no function is connected,
    // the error is still dropped and the count stays 0.
    error = 0;
    ffdc = nullptr;
    ced = nullptr;
  }
  uint8_t* r = mcprsp_d_common(b->session, b->version, b, qorp::kCmdQueryEvent,
                               b->slots[slot].cmd_id, pending, 64, error, ffdc, ced, flag, extra);
  qk::put_h32(r + qorp::kRspRegId, reg_id);
  // If the function reports 2 events, the answer has error 0 and 2 here; for any error other than
  // kErrNodeNotThere it keeps that error and a count of 0.
  qk::put_h32(r + 56, sent);
  qk::put_h32(r + 60, 0);
  return r;
}
