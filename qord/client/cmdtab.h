// The client command table: one row per command code (55 rows, the row index is the code
// word's low 24 bits) with the code word, the fixed response size, the handlers of validation,
// formatting and error responses, the permission kind and the protocol versions.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cu/cu_types.h"
#include "platform/pmsg/qorp.h"

struct cci_conn;
struct ctb;

// A bounded view of one command record in host order. Records reach the handlers only after
// the message library's structural check, so every offset and count is known to stay inside;
// the accessors still answer "absent" instead of reading outside.
struct cmd_view {
  const uint8_t* p;
  uint32_t len;

  uint32_t u32(size_t off) const;
  uint32_t code() const { return u32(4); }
  uint32_t id() const { return u32(8); }
  uint32_t row() const { return code() & qorp::kCodeIndexMask; }
  // The text named by the offset in the field at `off`, or null when the offset is all-ones
  // (an empty text is returned as "").
  const char* str(size_t off) const;
  // The text, or null when absent or empty.
  const char* given(size_t off) const;
  qk_resource_handle_t handle(size_t off) const;
  // The argument block (null and 0 when none).
  const uint8_t* args(uint32_t* len) const;
};

// What validation tells the next commands of a group.
struct val_ctrl {
  uint16_t class_id;  // 0x1fff: none yet
  uint32_t rflags;    // routing flags
};

// Handlers (see the families in mcp_val.cpp, mcp_fmt.cpp, mcp_err.cpp).
// validate: 0 and the validation data in *out, or an error number and its error-data record in
// *out. free: releases validation data (null allowed). generic error: fills the family fields
// of an error response built from the command. class error: builds a whole error response for
// one slot of a block and returns it. format: formats the command into the block at `slot` of
// `nslots`.
typedef uint32_t (*mcp_val_fn)(cci_conn* s, const cmd_view& cmd, void** out, val_ctrl* vc);
typedef void (*mcp_free_fn)(void* vdata);
typedef void (*mcp_ge_fn)(const cmd_view& cmd, uint8_t* rsp);
typedef uint8_t* (*mcp_gce_fn)(ctb* b, int slot, uint32_t pending, const qk_resource_handle_t* h,
                               uint32_t error, const char* ffdc, const uint8_t* ced, int flag,
                               uint32_t extra);
typedef void (*mcp_fmt_fn)(const cmd_view& cmd, void* vdata, ctb* b, int slot, int nslots);

struct cmd_vgf_row {
  uint32_t code;
  uint32_t rsp_size;
  mcp_val_fn validate;
  mcp_free_fn free_vdata;
  mcp_ge_fn generic_error;
  mcp_gce_fn class_error;
  mcp_fmt_fn format;
  uint32_t perm;      // permission kind (access control)
  uint32_t versions;  // 1 = 16, 2 = 17, 4 = 18, 8 = 19
};
constexpr int CMD_ROWS = 55;
extern const cmd_vgf_row cmd_vgf_funcs[CMD_ROWS];

// The version bit of a protocol version (0 for others).
inline uint32_t cmd_version_bit(unsigned v) { return v >= 16 && v <= 19 ? 1u << (v - 16) : 0; }
// The row of a code word, or null.
const cmd_vgf_row* cmd_row(uint32_t code);
