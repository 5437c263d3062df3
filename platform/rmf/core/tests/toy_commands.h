// Commands a framework test sends a toy class's manager in qord's place, and what it reads back
// from their answers: the values of a definition or change, the handle a definition gives, the
// manager's index of a bound resource.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "platform/rmf/core/tests/fake_qord.h"

namespace fakeqord {

inline Val str(uint32_t id, const char* s) {
  qk_value_t v;
  v.ptr_char = const_cast<char*>(s);
  return {id, QK_CHAR_PTR, v};
}
inline Val i32(uint32_t id, int32_t x) {
  qk_value_t v{};
  v.val_int32 = x;
  return {id, QK_INT32, v};
}

// Defines a resource of the class: its handle, the manager's error code through *err.
inline qk_resource_handle_t define(Qord& q, uint16_t class_id, const std::vector<Val>& vals,
                                   uint32_t* err) {
  Message m = q.response(q.command(class_id, 0, values_record(rmp::kCmdDefine, vals)));
  EXPECT_EQ(m.code(), rmp::kCmdDefine);
  rmp::error_code_at(m.msg(), m.u32(rmp::kDefRspErr), *err);
  return rmp::get_handle(m.bytes.data() + rmp::kDefRspHandle);
}

// Binds the resource under the token `ref`: the answer (its index is bound_index's).
inline Message bind(Qord& q, uint16_t class_id, const qk_resource_handle_t& h, uint32_t ref) {
  return q.response(q.command(class_id, 0, rmp::cmd_bind_rsrc(std::span(&h, 1), std::span(&ref, 1))));
}
inline uint32_t bound_index(const Message& m) {
  return m.u32(rmp::kBindRsRspEntries + rmp::kBindRsRspIndex);
}

}  // namespace fakeqord
