// One-time trace dumps of the instance layer: a variable instance with its two stored values,
// and a cached persistent attribute with its value, each under a trace id its caller gives.
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "qord/engine/inst.h"
#include "qord/spine/qord_trace.h"

namespace {

constexpr uint32_t kInstanceHead = 336;
constexpr uint32_t kInstanceValues = 337;  // 337..343 by data type
constexpr uint32_t kCachedHead = 344;
constexpr uint32_t kCachedValue = 345;  // 345..351 by data type

// The head record: the class and attribute names, the attribute id and the block's address,
// the resource handle.
void head(uint32_t id, const char* cls, const char* attr, uint32_t attr_id, const void* block,
          const qk_resource_handle_t* h) {
  uint8_t ids[12];
  qk::put_h32(ids, attr_id);
  qk::put_h64(ids + 4, uint64_t(reinterpret_cast<uintptr_t>(block)));
  uint8_t handle[rmp::kHandleSize] = {};
  if (h) rmp::put_handle(handle, *h);
  const tr_block_t b[4] = {{cls, uint32_t(std::strlen(cls) + 1)},
                           {attr, uint32_t(std::strlen(attr) + 1)},
                           {ids, sizeof ids},
                           {handle, sizeof handle}};
  trc_data_v(id, b, 4);
}

// The bytes of a value held by pointer: a text with its NUL, a binary's data, a handle's 20
// bytes; arrays and structured data by their element count.
std::vector<uint8_t> pointer_bytes(qk_data_type_t t, const qk_value_t& v) {
  std::vector<uint8_t> out;
  if (!v.ptr) return out;
  switch (t) {
    case QK_CHAR_PTR:
      out.assign(v.ptr_char, v.ptr_char + std::strlen(v.ptr_char) + 1);
      break;
    case QK_BINARY_PTR:
      out.assign(v.ptr_binary->data, v.ptr_binary->data + v.ptr_binary->length);
      break;
    case QK_RSRC_HANDLE_PTR:
      out.resize(rmp::kHandleSize);
      rmp::put_handle(out.data(), *v.ptr_rsrc_handle);
      break;
    case QK_SD_PTR:
      out.resize(4);
      qk::put_h32(out.data(), v.ptr_sd->count);
      break;
    default:
      out.resize(4);
      qk::put_h32(out.data(), v.ptr_array->count);
      break;
  }
  return out;
}

// The values (one or two) of a type under base + 0..6: int32, uint32 as 32-bit values, int64,
// uint64 as 64-bit values, float32 (widened) and float64 as 8-byte data, a type held by
// pointer as its type code and its values' bytes.
void values(uint32_t base, qk_data_type_t t, const qk_value_t* v, int n) {
  switch (t) {
    case QK_NONE:
    case QK_UNKNOWN:
      return;
    case QK_INT32:
    case QK_UINT32: {
      uint32_t x[2] = {v[0].val_uint32, n > 1 ? v[1].val_uint32 : 0};
      trc_values32(base + (t == QK_INT32 ? 0 : 1), n, x);
      return;
    }
    case QK_INT64:
    case QK_UINT64: {
      uint64_t x[2] = {v[0].val_uint64, n > 1 ? v[1].val_uint64 : 0};
      trc_values64(base + (t == QK_INT64 ? 2 : 3), n, x);
      return;
    }
    case QK_FLOAT32:
    case QK_FLOAT64: {
      uint8_t d[16];
      for (int i = 0; i < n; ++i) {
        double x = t == QK_FLOAT32 ? double(v[i].val_float32) : v[i].val_float64;
        uint64_t bits;
        std::memcpy(&bits, &x, 8);
        qk::put_h64(d + 8 * i, bits);
      }
      trc_data(base + (t == QK_FLOAT32 ? 4 : 5), d, uint32_t(8 * n));
      return;
    }
    default: {
      uint8_t code[4];
      qk::put_h32(code, uint32_t(t));
      std::vector<uint8_t> a = pointer_bytes(t, v[0]);
      std::vector<uint8_t> b = n > 1 ? pointer_bytes(t, v[1]) : std::vector<uint8_t>{};
      const tr_block_t blocks[3] = {
          {code, 4}, {a.data(), uint32_t(a.size())}, {b.data(), uint32_t(b.size())}};
      trc_data_v(base + 6, blocks, n > 1 ? 3 : 2);
      return;
    }
  }
}

}  // namespace

void dump_instance(const var_inst* v, uint32_t id) {
  trc_id(id);
  const rsrc_inst* ri = v->inst;
  const char* cls = ri && ri->cls && ri->cls->name ? ri->cls->name : "";
  const char* attr = v->def && v->def->name ? v->def->name : "";
  head(kInstanceHead, cls, attr, v->attr_id, v, ri && ri->rec ? &ri->rec->handle : nullptr);
  const qk_value_t two[2] = {v->value, v->prev};
  values(kInstanceValues, v->type, two, 2);
}

void dump_cached_pattr(const rsrc_class_ctrl* c, const cached_attr* a, const rsrc_inst* ri,
                       uint32_t id) {
  trc_id(id);
  const char* cls = c && c->name ? c->name : "";
  const char* attr = a->def && a->def->name ? a->def->name : "locally_undefined_attribute";
  head(kCachedHead, cls, attr, a->id, a, ri && ri->rec ? &ri->rec->handle : nullptr);
  if (a->flags & CA_CACHED) values(kCachedValue, a->type, &a->value, 1);
}
