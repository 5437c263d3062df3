// The client command table and the record view its handlers read through.
#include "qord/client/cmdtab.h"

#include <cstring>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "qord/client/mcp_internal.h"

// ---- record view -------------------------------------------------------------------------------

uint32_t cmd_view::u32(size_t off) const {
  // Only a field whose four bytes all lie inside the record is read: with len 64, offset 60 passes
  // and 61 does not. The 0 returned otherwise looks the same as a stored 0, so a caller for whom
  // the two differ must check the length itself, as str() does.
  if (off + 4 > len) return 0;
  return qk::get_h32(p + off);
}

// The returned pointer points into the record itself, so it is good only as long as the record's
// buffer and must not be freed. Text offsets count from the start of the record, not from the
// field that holds them.
const char* cmd_view::str(size_t off) const {
  uint32_t o = u32(off);
  // The length is tested again because u32() answers 0 for a field outside the record, and 0 would
  // pass here as an offset to the record's first byte. Refusing o >= len also keeps len - o below
  // from wrapping round to a huge count.
  if (off + 4 > len || o == qorp::kNone || o >= len) return nullptr;
  // The terminator must lie inside the record too, or a caller's strlen would run past its end.
  // With len 64 and o 60, only bytes 60 to 63 are searched; without a zero among them the text
  // counts as absent.
  if (!std::memchr(p + o, 0, len - o)) return nullptr;
  return reinterpret_cast<const char*>(p + o);
}

// For fields where an empty text means the same as none; str() keeps the two apart.
const char* cmd_view::given(size_t off) const {
  const char* s = str(off);
  return s && s[0] ? s : nullptr;
}

qk_resource_handle_t cmd_view::handle(size_t off) const {
  qk_resource_handle_t h{};
  if (off + qorp::kHandleSize > len) {
    // A handle that does not fit in the record comes back with every byte 0xFF, not zeroed, so it
    // cannot be mistaken for a handle whose fields are all 0.
    std::memset(&h, 0xFF, sizeof h);
    return h;
  }
  h.header = qk::get_h16(p + off);
  h.field1 = qk::get_h16(p + off + 2);
  // The four id words follow the two 16-bit fields, at off + 4, 8, 12 and 16.
  for (int i = 0; i < 4; ++i) h.id[i] = qk::get_h32(p + off + 4 + 4 * size_t(i));
  return h;
}

// Sets *n on both paths, so callers may use the count without testing the pointer first. The block
// is not copied; the pointer goes into the record.
const uint8_t* cmd_view::args(uint32_t* n) const {
  uint32_t o = u32(qorp::kCmdArgOff), l = u32(qorp::kCmdArgLen);
  // A record too short to hold the length field reads as length 0 and so has no arguments. The
  // range is checked before p + o is formed.
  if (o == qorp::kNone || l == 0 || !qk::in_bounds(o, l, len)) {
    *n = 0;
    return nullptr;
  }
  *n = l;
  return p + o;
}

// ---- the table ----------------------------------------------------------------------------------

namespace {

// One bit for each protocol version, the same bits cmd_version_bit() gives: version 16 is 1,
// version 19 is 8. VALL is 1 + 2 + 4 + 8 = 15, and V17UP is 15 without version 16's bit, 14.
constexpr uint32_t V16 = 1, V17 = 2, V18 = 4, V19 = 8, VALL = 15, V17UP = 14;

// A row without handlers. Its version mask is 0, so no version bit matches it, and its function
// pointers are null and must be tested before a call. The code, response size and permission kind
// are still filled in.
#define ROW_NONE(code, size, perm) \
  { code, size, nullptr, nullptr, nullptr, nullptr, nullptr, perm, 0 }

}  // namespace

// A row's position is the low 24 bits of its code word: 0x80000023 has 0x23 = 35 there and stands
// at row 35. Rows can therefore not be moved or inserted in the middle, and a new one goes at the
// end with CMD_ROWS raised; a row left out at the end would be zero-filled without a compile
// error. Row 0 is a placeholder whose code does not lead back to it. Some rows have handlers but a
// null class_error; the stub router builds their error answers from code and rsp_size instead.
// Rows 33, 34, 38 and 39 serve version 16 only, and rows 51 to 54 are their counterparts from
// version 17 on.
const cmd_vgf_row cmd_vgf_funcs[CMD_ROWS] = {
    /* 0 */ ROW_NONE(0xffffffff, 0, 0),
    /* 1 */ ROW_NONE(qorp::kCmdStartSession, 64, 0),
    /* 2 */ ROW_NONE(qorp::kCmdAuthenticate, 64, 0),
    /* 3 */
    {qorp::kCmdRegEventSelect, 56, mcpval_register, mcpfvd_register, mcpge_register, nullptr,
     mcpfmt_register, 0x4, VALL},
    /* 4 */
    {qorp::kCmdRegEventHandle, 56, mcpval_register, mcpfvd_register, mcpge_register, nullptr,
     mcpfmt_register, 0x4, VALL},
    /* 5 */
    {qorp::kCmdRegClassEvent, 56, mcpval_register, mcpfvd_register, mcpge_register, nullptr,
     mcpfmt_register, 0x4, VALL},
    /* 6 */ ROW_NONE(qorp::kEvtResourceV16, 128, 0),
    /* 7 */ ROW_NONE(qorp::kEvtClassV16, 128, 0),
    /* 8 */
    {qorp::kCmdUnregEvent, 56, mcpval_unreg, mcpfvd_unreg, mcpge_unreg, nullptr, mcpfmt_unreg, 0x4,
     VALL},
    /* 9 */
    {qorp::kCmdEnumerate, 104, mcpval_enumerate, mcpfvd_enumerate, mcpge_enumerate,
     mcpgce_enumerate, mcpfmt_enumerate, 0x2, VALL},
    /* 10 */
    {qorp::kCmdQueryPSelect, 112, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
     mcpgce_query_attrs, mcpfmt_query_p_attrs, 0x1, VALL},
    /* 11 */
    {qorp::kCmdQueryDSelect, 112, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
     mcpgce_query_attrs, mcpfmt_query_d_attrs, 0x1, VALL},
    /* 12 */
    {qorp::kCmdQueryPHandle, 112, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
     mcpgce_query_attrs, mcpfmt_query_p_attrs, 0x1, VALL},
    /* 13 */
    {qorp::kCmdQueryDHandle, 112, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
     mcpgce_query_attrs, mcpfmt_query_d_attrs, 0x1, VALL},
    /* 14 */
    {qorp::kCmdClassQueryP, 112, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
     mcpgce_query_attrs, mcpfmt_query_p_attrs, 0x1, VALL},
    /* 15 */
    {qorp::kCmdClassQueryD, 112, mcpval_query_attrs, mcpfvd_query_attrs, mcpge_query_attrs,
     mcpgce_query_attrs, mcpfmt_query_d_attrs, 0x1, VALL},
    /* 16 */
    {qorp::kCmdQdefClass, 128, mcpval_qdef_class, mcpfvd_qdef, mcpge_qdef_class, nullptr,
     mcpfmt_qdef_class, 0x80000002, VALL},
    /* 17 */
    {qorp::kCmdQdefPAttr, 104, mcpval_qdef_pattr, mcpfvd_qdef, mcpge_qdef_pattr, nullptr,
     mcpfmt_qdef_attr, 0x80000002, VALL},
    /* 18 */
    {qorp::kCmdQdefDAttr, 152, mcpval_qdef_dattr, mcpfvd_qdef, mcpge_qdef_dattr, nullptr,
     mcpfmt_qdef_attr, 0x80000002, VALL},
    /* 19 */ ROW_NONE(0x00000013, 104, 0x80000002),
    /* 20 */
    {qorp::kCmdQdefSd, 96, mcpval_qdef_sd, mcpfvd_qdef, mcpge_qdef_sd, nullptr, mcpfmt_qdef_sd,
     0x80000002, VALL},
    /* 21 */
    {qorp::kCmdQdefVv, 112, mcpval_qdef_vv, mcpfvd_qdef, mcpge_qdef_vv, nullptr, mcpfmt_qdef_vv,
     0x80000002, VALL},
    /* 22 */
    {qorp::kCmdQdefAction, 104, mcpval_qdef_action, mcpfvd_qdef, mcpge_qdef_action, nullptr,
     mcpfmt_qdef_action, 0x80000002, VALL},
    /* 23 */ ROW_NONE(0x00000017, 96, 0x80000002),
    /* 24 */ ROW_NONE(0x00000018, 64, 0x80000002),
    /* 25 */
    {qorp::kCmdValidateHandles, 80, mcpval_val_rsrc_handles, mcpfvd_val_rsrc_handles,
     mcpge_val_rsrc_handles, mcpgce_val_rsrc_handles, mcpfmt_val_rsrc_handles, 0x8, VALL},
    /* 26 */
    {qorp::kCmdDefine, 104, mcpval_define_rsrc, mcpfvd_define_rsrc, mcpge_define_rsrc,
     mcpgce_define_rsrc, mcpfmt_define_rsrc, 0x10, VALL},
    /* 27 */
    {qorp::kCmdUndefine, 104, mcpval_undefine_rsrc, mcpfvd_undefine_rsrc, mcpge_undefine_rsrc,
     mcpgce_undefine_rsrc, mcpfmt_undefine_rsrc, 0x10, VALL},
    /* 28 */
    {qorp::kCmdRefresh, 80, mcpval_refresh_cfg, mcpfvd_refresh_cfg, mcpge_refresh_cfg,
     mcpgce_refresh_cfg, mcpfmt_refresh_cfg, 0x20, VALL},
    /* 29 */ ROW_NONE(0x0000001d, 88, 0),
    /* 30 */
    {qorp::kCmdSetSelect, 112, mcpval_set_attrs, mcpfvd_set_attrs, mcpge_set_attrs,
     mcpgce_set_attrs, mcpfmt_set_attrs, 0x40, VALL},
    /* 31 */
    {qorp::kCmdSetHandle, 112, mcpval_set_attrs, mcpfvd_set_attrs, mcpge_set_attrs,
     mcpgce_set_attrs, mcpfmt_set_attrs, 0x40, VALL},
    /* 32 */
    {qorp::kCmdClassSet, 112, mcpval_set_attrs, mcpfvd_set_attrs, mcpge_set_attrs, mcpgce_set_attrs,
     mcpfmt_set_attrs, 0x40, VALL},
    /* 33 */
    {qorp::kCmdInvokeV16, 96, mcpval_invoke_action_0, mcpfvd_invoke_action, mcpge_invoke_action,
     mcpgce_invoke_action, mcpfmt_invoke_action, 0x80000003, V16},
    /* 34 */
    {qorp::kCmdClassInvokeV16, 96, mcpval_invoke_action_0, mcpfvd_invoke_action,
     mcpge_invoke_action, mcpgce_invoke_action, mcpfmt_invoke_action, 0x80000003, V16},
    /* 35 */ ROW_NONE(0x80000023, 88, 0),
    /* 36 */ ROW_NONE(0x80000024, 80, 0),
    /* 37 */ ROW_NONE(0x80000025, 80, 0),
    /* 38 */
    {qorp::kCmdOnlineV16, 80, mcpval_online_0, mcpfvd_online, mcpge_online, mcpgce_online,
     mcpfmt_online, 0x80, V16},
    /* 39 */
    {qorp::kCmdOfflineV16, 80, mcpval_offline, mcpfvd_offline, mcpge_offline, mcpgce_offline,
     mcpfmt_offline, 0x80, V16},
    /* 40 */
    {qorp::kCmdReset, 80, mcpval_reset, mcpfvd_reset, mcpge_reset, mcpgce_reset, mcpfmt_reset, 0x80,
     VALL},
    /* 41 */ ROW_NONE(0x80000029, 80, 0),
    /* 42 */ ROW_NONE(0x8000002a, 112, 0),
    /* 43 */ ROW_NONE(0x8000002b, 80, 0),
    /* 44 */ ROW_NONE(qorp::kCmdVersion, 64, 0),
    /* 45 */ ROW_NONE(qorp::kCmdMethods, 64, 0),
    /* 46 */ ROW_NONE(qorp::kCmdSessionInfo, 64, 0),
    /* 47 */ ROW_NONE(qorp::kCmdSession47, 64, 0),
    /* 48 */ ROW_NONE(qorp::kEvtResource, 128, 0),
    /* 49 */ ROW_NONE(qorp::kEvtClass, 128, 0),
    /* 50 */
    {qorp::kCmdQueryEvent, 64, mcpval_qevent, mcpfvd_qevent, mcpge_qevent, mcpgce_qevent,
     mcpfmt_qevent, 0x1, V17UP},
    /* 51 */
    {qorp::kCmdInvoke, 96, mcpval_invoke_action, mcpfvd_invoke_action, mcpge_invoke_action,
     mcpgce_invoke_action, mcpfmt_invoke_action, 0x80000003, V17UP},
    /* 52 */
    {qorp::kCmdClassInvoke, 96, mcpval_invoke_action, mcpfvd_invoke_action, mcpge_invoke_action,
     mcpgce_invoke_action, mcpfmt_invoke_action, 0x80000003, V17UP},
    /* 53 */
    {qorp::kCmdOnline, 80, mcpval_online, mcpfvd_online, mcpge_online, mcpgce_online, mcpfmt_online,
     0x80, V17UP},
    /* 54 */
    {qorp::kCmdOffline, 80, mcpval_offline, mcpfvd_offline, mcpge_offline, mcpgce_offline,
     mcpfmt_offline, 0x80, V17UP},
};

// The lookup ignores the top byte, so 0x00000023 and 0x80000023 both find row 35. A caller that
// needs the exact command must compare the row's code with its own.
const cmd_vgf_row* cmd_row(uint32_t code) {
  uint32_t i = code & qorp::kCodeIndexMask;
  // Keeps an index taken from a code word inside the table: 0xffffffff masks to 0xffffff, far
  // beyond 54, and gets null.
  if (i >= uint32_t(CMD_ROWS)) return nullptr;
  return &cmd_vgf_funcs[i];
}

// cmd_version_bit() works its bit out as 1 << (v - 16) and does not use these names, so
// renumbering them would make rows match the wrong versions; this stops the build instead.
static_assert(V16 == 1 && V17 == 2 && V18 == 4 && V19 == 8);
