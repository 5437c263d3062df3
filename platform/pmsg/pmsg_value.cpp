// Typed values in protocol form: sizing, building, checking, byte-order conversion and parsing.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/qk/codec.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/pmsg_internal.h"

namespace {

// Encodes qk values as an 8-byte slot plus, for non-null pointer types, a block of data elsewhere
// in a region, and turns that form back into heap objects. Scalars sit inside the slot; pointer
// slots hold {offset from the region start, length}, and containers hold further slots, so sizing,
// building, walking and parsing all recurse on type. Building sizes a value before writing it.
// Received data in the other byte order has to be converted first, because checking and parsing
// read native words; parsing runs the check itself before it allocates.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
uint32_t align8(uint32_t v) { return (v + 7) & ~7u; }
uint64_t align8_64(uint64_t v) { return (v + 7) & ~uint64_t(7); }

bool is_pointer(int t) { return cu_dtc_is_pointer_1(t); }
bool is_64(int t) { return t == QK_INT64 || t == QK_UINT64 || t == QK_FLOAT64; }
bool is_32(int t) { return t == QK_INT32 || t == QK_UINT32 || t == QK_FLOAT32; }

// A value type that may travel: every known type but QK_UNKNOWN.
bool travels(int t) { return cu_dtc_valid_1(t) && t != QK_UNKNOWN; }

// ---- sizing ------------------------------------------------------------------------------------

// The bytes a value's data takes in a region, padded to 8; false for a value that cannot be
// encoded (bad type, too deep, a size beyond 32 bits).
bool data_size(int type, const qk_value_t& v, int depth, uint64_t* out) {
  *out = 0;
  if (!travels(type)) return false;
  if (!is_pointer(type) || v.ptr == nullptr) return true;
  // Bounds the recursion, so a structure that refers back to itself ends in failure. Scalars and
  // null pointers have already returned above, so they are accepted at any depth.
  if (depth >= QK_PMSG_MAX_DEPTH) return false;
  uint64_t n = 0;
  switch (type) {
    case QK_CHAR_PTR:
      n = std::strlen(v.ptr_char) + 1;
      break;
    case QK_BINARY_PTR:
    case QK_SBS_PTR:
      n = v.ptr_binary->length;
      break;
    case QK_RSRC_HANDLE_PTR:
      // Two 16-bit fields and four 32-bit ids, as build() writes them; the block is padded to 24
      // bytes.
      n = 20;
      break;
    case QK_SD_PTR: {
      const qk_structured_data_t* sd = v.ptr_sd;
      // Computed in 64 bits, since a large count times 16 would wrap in 32. The fixed part is an
      // 8-byte head plus, per element, an 8-byte type word pair and an 8-byte slot.
      n = 8 + 16ull * sd->count;
      for (uint32_t i = 0; i < sd->count; ++i) {
        uint64_t c;
        if (!data_size(sd->elements[i].data_type, sd->elements[i].value, depth + 1, &c))
          return false;
        n = align8_64(n) + c;
        // Testing after each element ends the loop early on huge input and leaves headroom below
        // 2^32, so the final align8 cannot wrap.
        if (n > 0xFFFF0000u) return false;
      }
      break;
    }
    default: {
      const qk_array_t* a = v.ptr_array;
      int et = cu_dtc_base_types_1[type];
      // An empty array may carry any element type; with elements, the type must match, because the
      // elements are read as the base type of the array type.
      if (a->element_type != et && a->count != 0) return false;
      n = 8 + 8ull * a->count;
      for (uint32_t i = 0; i < a->count; ++i) {
        uint64_t c;
        if (!data_size(et, a->elements[i], depth + 1, &c)) return false;
        n = align8_64(n) + c;
        if (n > 0xFFFF0000u) return false;
      }
      break;
    }
  }
  if (n > 0xFFFF0000u) return false;
  *out = align8(uint32_t(n));
  return true;
}

// ---- building ----------------------------------------------------------------------------------

struct Builder {
  uint8_t* region;
  uint32_t size;

  // Writes the value's data at `at` (8-aligned, room checked by the caller's sizing) and its
  // slot; returns the padded bytes used.
  bool build(int type, const qk_value_t& v, uint32_t at, uint8_t* slot, uint32_t* used, int depth) {
    *used = 0;
    // Clears the upper half of a 32-bit scalar's slot, and gives a null pointer the zero length
    // that the walker and the parser insist on.
    std::memset(slot, 0, 8);
    if (!is_pointer(type)) {
      if (is_32(type)) qk::put_h32(slot, v.val_uint32);
      if (is_64(type)) qk::put_h64(slot, v.val_uint64);
      return true;
    }
    if (v.ptr == nullptr) {
      qk::put_h32(slot, kNone);
      return true;
    }
    uint64_t need;
    // Sizes the whole subtree before touching the region, so a value that does not fit writes none
    // of its data. Each nested call repeats this for its own subtree.
    if (!data_size(type, v, depth, &need) || !qk::in_bounds(at, need, size)) return false;
    uint8_t* p = region + at;
    uint32_t len = 0;
    switch (type) {
      case QK_CHAR_PTR:
        len = uint32_t(std::strlen(v.ptr_char) + 1);
        std::memcpy(p, v.ptr_char, len);
        break;
      case QK_BINARY_PTR:
      case QK_SBS_PTR:
        len = v.ptr_binary->length;
        if (len) std::memcpy(p, v.ptr_binary->data, len);
        break;
      case QK_RSRC_HANDLE_PTR: {
        const qk_resource_handle_t* h = v.ptr_rsrc_handle;
        qk::put_h16(p, h->header);
        qk::put_h16(p + 2, h->field1);
        for (int i = 0; i < 4; ++i) qk::put_h32(p + 4 + 4 * i, h->id[i]);
        len = 20;
        break;
      }
      case QK_SD_PTR: {
        const qk_structured_data_t* sd = v.ptr_sd;
        qk::put_h32(p, sd->count);
        qk::put_h32(p + 4, 0);
        // Element data starts right after the fixed part. One element holding the string "abc"
        // gives next = 24; its 4 bytes take a padded 8, so the container's length becomes 32, the
        // same total data_size() reports.
        uint32_t next = align8(8 + 16 * sd->count);
        for (uint32_t i = 0; i < sd->count; ++i) {
          uint8_t* e = p + 8 + 16 * i;
          qk::put_h32(e, uint32_t(sd->elements[i].data_type));
          qk::put_h32(e + 4, 0);
          uint32_t u;
          if (!build(sd->elements[i].data_type, sd->elements[i].value, at + next, e + 8, &u,
                     depth + 1))
            return false;
          next += u;
        }
        // The length covers the nested data as well, because the walker requires every element's
        // data to lie inside its container's range.
        len = next;
        break;
      }
      default: {
        const qk_array_t* a = v.ptr_array;
        int et = cu_dtc_base_types_1[type];
        qk::put_h32(p, a->count);
        qk::put_h32(p + 4, uint32_t(et));
        uint32_t next = align8(8 + 8 * a->count);
        for (uint32_t i = 0; i < a->count; ++i) {
          uint32_t u;
          if (!build(et, a->elements[i], at + next, p + 8 + 8 * i, &u, depth + 1)) return false;
          next += u;
        }
        len = next;
        break;
      }
    }
    // Padding bytes are written too, so a built region never carries stale memory.
    uint32_t padded = align8(len);
    if (padded > len) std::memset(p + len, 0, padded - len);
    qk::put_h32(slot, at);
    // Stores the unpadded length: a string's NUL must be its last counted byte and a resource
    // handle must be exactly 20. Only the space reported through used is padded.
    qk::put_h32(slot + 4, len);
    *used = padded;
    return true;
  }
};

}  // namespace

// ---- the shared walker (check and convert) ------------------------------------------------------

namespace pmsg_detail {

// Claims the 8-byte units of a container's fixed part and fails if one is already taken. Offset 8
// with length 24 claims units 1 to 3. This stops a container from being reached twice, which would
// swap its count and slots back again or let it nest in itself.
bool ValueWalker::mark(uint32_t off, uint32_t len) {
  // Containers are 8-aligned; every 8-byte unit they cover may belong to one container only.
  uint32_t first = off / 8, last = (off + len + 7) / 8;
  // Sized on the first container and kept for the walker's lifetime, so each check or conversion
  // needs a fresh walker.
  if (seen.size() < (size_ + 7) / 8 + 1) seen.assign((size_ + 7) / 8 + 1, 0);
  for (uint32_t u = first; u < last; ++u) {
    if (u >= seen.size() || seen[u]) return false;
    seen[u] = 1;
  }
  return true;
}

// Swaps the word in place when converting, then reads it as native, so the walk can use a count or
// offset as soon as it is converted. Each word must therefore pass through here only once.
bool ValueWalker::word(uint8_t* p, uint32_t* v) {
  if (swap_) qk::put_h32(p, qk::bswap32(qk::get_h32(p)));
  *v = qk::get_h32(p);
  return true;
}

// Checks a slot and whatever it points to, with [lo, hi) as the range its data may occupy. When
// converting, a failure leaves the words visited so far swapped, so the buffer is then in mixed
// order.
bool ValueWalker::walk(int type, uint8_t* slot, uint32_t lo, uint32_t hi, int depth) {
  if (!travels(type)) return false;
  if (!is_pointer(type)) {
    if (swap_) {
      if (is_32(type)) qk::put_h32(slot, qk::bswap32(qk::get_h32(slot)));
      if (is_64(type)) qk::put_h64(slot, qk::bswap64(qk::get_h64(slot)));
    }
    return true;
  }
  uint32_t off, len;
  word(slot, &off);
  word(slot + 4, &len);
  if (off == kNone) return len == 0;
  if (off < lo || !qk::in_bounds(off, len, hi)) return false;
  uint8_t* p = region_ + off;
  switch (type) {
    case QK_CHAR_PTR: {
      if (len == 0) return false;
      const void* z = std::memchr(p, 0, len);
      // The first NUL must be the last byte, which rejects both unterminated strings and embedded
      // NULs: "abc" needs length 4 with its NUL at p + 3.
      return z == p + len - 1;
    }
    case QK_BINARY_PTR:
    case QK_SBS_PTR:
      return true;
    case QK_RSRC_HANDLE_PTR:
      if (len != 20) return false;
      if (swap_) {
        qk::put_h16(p, qk::bswap16(qk::get_h16(p)));
        qk::put_h16(p + 2, qk::bswap16(qk::get_h16(p + 2)));
        for (int i = 0; i < 4; ++i)
          qk::put_h32(p + 4 + 4 * i, qk::bswap32(qk::get_h32(p + 4 + 4 * i)));
      }
      return true;
    default:
      break;
  }
  // Containers.
  if (depth >= QK_PMSG_MAX_DEPTH || off % 8 != 0 || len < 8) return false;
  uint32_t count, second;
  word(p, &count);
  word(p + 4, &second);
  bool sd = type == QK_SD_PTR;
  uint32_t each = sd ? 16 : 8;
  // Dividing avoids the overflow that 8 + each * count could have. With length 40, structured data
  // may hold at most 32 / 16 = 2 elements.
  if (count > (len - 8) / each) return false;
  if (!mark(off, 8 + each * count)) return false;
  if (!sd && count != 0 && second != uint32_t(cu_dtc_base_types_1[type])) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* e = p + 8 + each * i;
    int et;
    uint8_t* es;
    if (sd) {
      uint32_t t, pad;
      word(e, &t);
      word(e + 4, &pad);
      et = int(t);
      es = e + 8;
    } else {
      et = cu_dtc_base_types_1[type];
      es = e;
    }
    // Narrows the range to this container, so an element cannot refer to data outside its parent.
    if (!walk(et, es, off, off + len, depth + 1)) return false;
  }
  return true;
}

}  // namespace pmsg_detail

// ---- parsing ------------------------------------------------------------------------------------

namespace {

// Builds cu objects from a checked slot; frees what it built on failure.
int parse(int type, const uint8_t* slot, const uint8_t* region, uint32_t size, qk_value_t* out,
          int depth) {
  out->val_uint64 = 0;
  // Elements of a container at the deepest permitted level arrive with depth equal to the limit,
  // hence the greater-than test.
  if (!travels(type) || depth > QK_PMSG_MAX_DEPTH) return QK_PMSG_EFORMAT;
  if (!is_pointer(type)) {
    if (is_32(type)) out->val_uint32 = qk::get_h32(slot);
    if (is_64(type)) out->val_uint64 = qk::get_h64(slot);
    return 0;
  }
  uint32_t off = qk::get_h32(slot), len = qk::get_h32(slot + 4);
  if (off == kNone) {
    out->ptr = nullptr;
    return len == 0 ? 0 : QK_PMSG_EFORMAT;
  }
  if (!qk::in_bounds(off, len, size)) return QK_PMSG_EFORMAT;
  const uint8_t* p = region + off;
  switch (type) {
    case QK_CHAR_PTR: {
      if (len == 0 || std::memchr(p, 0, len) != p + len - 1) return QK_PMSG_EFORMAT;
      char* s = static_cast<char*>(std::malloc(len));
      if (!s) return QK_PMSG_ENOMEM;
      std::memcpy(s, p, len);
      out->ptr_char = s;
      return 0;
    }
    case QK_BINARY_PTR:
    case QK_SBS_PTR: {
      qk_binary_t* b = cu_new_binary_1(p, len);
      if (!b) return QK_PMSG_ENOMEM;
      out->ptr_binary = b;
      return 0;
    }
    case QK_RSRC_HANDLE_PTR: {
      if (len != 20) return QK_PMSG_EFORMAT;
      auto* h = static_cast<qk_resource_handle_t*>(std::malloc(sizeof(qk_resource_handle_t)));
      if (!h) return QK_PMSG_ENOMEM;
      h->header = qk::get_h16(p);
      h->field1 = qk::get_h16(p + 2);
      for (int i = 0; i < 4; ++i) h->id[i] = qk::get_h32(p + 4 + 4 * i);
      out->ptr_rsrc_handle = h;
      return 0;
    }
    default:
      break;
  }
  if (len < 8) return QK_PMSG_EFORMAT;
  uint32_t count = qk::get_h32(p);
  bool sd = type == QK_SD_PTR;
  uint32_t each = sd ? 16 : 8;
  // Repeats the walker's bound before the count is used to allocate.
  if (count > (len - 8) / each) return QK_PMSG_EFORMAT;
  if (sd) {
    qk_structured_data_t* d = cu_new_sd_1(count);
    if (!d) return QK_PMSG_ENOMEM;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = p + 8 + 16 * i;
      int et = int(qk::get_h32(e));
      int rc = parse(et, e + 8, region, size, &d->elements[i].value, depth + 1);
      if (rc != 0) {
        // The failed element has freed its own parts, so the count is cut to the i finished
        // elements before the container is released.
        d->count = i;
        qk_value_t v;
        v.ptr_sd = d;
        cu_free_value_1(QK_SD_PTR, &v);
        return rc;
      }
      d->elements[i].data_type = qk_data_type_t(et);
    }
    out->ptr_sd = d;
    return 0;
  }
  // The element type comes from the array type; the type word in the region was already compared
  // by the check.
  qk_array_t* a = cu_new_array_1(qk_data_type_t(type), count);
  if (!a) return QK_PMSG_ENOMEM;
  int et = cu_dtc_base_types_1[type];
  for (uint32_t i = 0; i < count; ++i) {
    int rc = parse(et, p + 8 + 8 * i, region, size, &a->elements[i], depth + 1);
    if (rc != 0) {
      a->count = i;
      qk_value_t v;
      v.ptr_array = a;
      cu_free_value_1(qk_data_type_t(type), &v);
      return rc;
    }
  }
  out->ptr_array = a;
  return 0;
}

}  // namespace

extern "C" {

// Gives the padded bytes to reserve in the region, which is 0 for scalars and null pointers. The
// slot itself is not included.
int qk_pmsg_size_conv_protocol_value_1(qk_data_type_t type, const qk_value_t* value,
                                       uint32_t* size) {
  if (!value || !size) return QK_PMSG_EINVAL;
  uint64_t n;
  if (!data_size(type, *value, 0, &n)) return QK_PMSG_EINVAL;
  *size = uint32_t(n);
  return 0;
}

int qk_pmsg_build_conv_protocol_value_1(qk_data_type_t type, const qk_value_t* value, void* region,
                                        uint32_t region_size, uint32_t at, uint8_t* slot,
                                        uint32_t* used) {
  // The start must be 8-aligned because the walker refuses containers at other offsets.
  if (!value || !slot || !used || at % 8 != 0) return QK_PMSG_EINVAL;
  Builder b{static_cast<uint8_t*>(region), region_size};
  // Scalars and null pointers need no region, as they write only the slot.
  if (is_pointer(type) && value->ptr != nullptr && region == nullptr) return QK_PMSG_EINVAL;
  return b.build(type, *value, at, slot, used, 0) ? 0 : QK_PMSG_EINVAL;
}

int qk_pmsg_check_protocol_value_1(qk_data_type_t type, const uint8_t* slot, const void* region,
                                   uint32_t region_size) {
  if (!slot) return QK_PMSG_EINVAL;
  uint8_t copy[8];
  std::memcpy(copy, slot, 8);
  // The walker only writes when converting; checking works on a slot copy and a const region.
  pmsg_detail::ValueWalker w(const_cast<uint8_t*>(static_cast<const uint8_t*>(region)),
                             region ? region_size : 0, false);
  return w.walk(type, copy, 0, region ? region_size : 0, 0) ? 0 : QK_PMSG_EFORMAT;
}

// Expects data in the opposite byte order and rewrites slot and region in place. Running it on
// native data would misread the offsets and counts.
int qk_pmsg_convert_protocol_value_1(qk_data_type_t type, uint8_t* slot, void* region,
                                     uint32_t region_size) {
  if (!slot) return QK_PMSG_EINVAL;
  pmsg_detail::ValueWalker w(static_cast<uint8_t*>(region), region ? region_size : 0, true);
  return w.walk(type, slot, 0, region ? region_size : 0, 0) ? 0 : QK_PMSG_EFORMAT;
}

int qk_pmsg_parse_protocol_value_1(qk_data_type_t type, const uint8_t* slot, const void* region,
                                   uint32_t region_size, qk_value_t* out) {
  if (!slot || !out) return QK_PMSG_EINVAL;
  // parse() bounds data by the whole region only; nesting within the parent, overlapping
  // containers and array element types are tested here alone.
  int rc = qk_pmsg_check_protocol_value_1(type, slot, region, region_size);
  if (rc != 0) return rc;
  return parse(type, slot, static_cast<const uint8_t*>(region), region ? region_size : 0, out, 0);
}

}  // extern "C"
