// Stored form of values and structured-data definitions.
//
// A value is written by its (known) data type, little-endian:
//   int32, uint32, float32      4 bytes (float32 by its bits)
//   int64, uint64, float64      8 bytes
//   pointer types               1 presence byte (0 null, 1 set), then when set:
//     char_ptr                  u32 length, the bytes (no NUL)
//     binary_ptr, sbs_ptr       u32 length, the bytes
//     rsrc_handle_ptr           u16 header, u16 field1, u32 id[0..3]
//     sd_ptr                    u32 count, then per element u32 data type and the element value
//     arrays                    u32 count, then each element by the element type
// Pointer types other than strings and binaries keep this form in their columns (see
// bind_column). A row of the first store form was u32 n, then the values of columns 1..n by
// their types; only the upgrade of such a store reads it.
// A structured-data definition is u32 count, then per element u32 data type, u32 length, name.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/cu/cu_types.h"
#include "platform/sr/sr_internal.h"

namespace sr {

// Also applied to the elements of structured data by check_value and decode_value, so QK_SBS_PTR
// is refused inside such a value as well as for a column.
bool column_type_ok(int type) {
  return type >= QK_INT32 && type < QK_DATA_TYPE_COUNT && type != QK_SBS_PTR;
}

// Accepts 1 to 255 ASCII letters, digits and underscores, not starting with a digit or with two
// underscores: "_a1" passes, "__a" and "1a" do not. The ranges are compared by hand, so the locale
// has no influence.
bool identifier_ok(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.size() >= 2 && name[0] == '_' && name[1] == '_') return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (char c : name)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// Returns 0 or SR_ETYPE. Null pointers and empty arrays pass. Each level of structured data or
// array of it adds one to depth, which bounds the recursion.
int check_value(qk_data_type_t type, const qk_value_t& v, int depth) {
  if (depth > kMaxNesting) return SR_ETYPE;
  if (type == QK_SD_PTR) {
    if (!v.ptr_sd) return 0;
    for (uint32_t i = 0; i < v.ptr_sd->count; ++i) {
      const qk_sd_element_t& e = v.ptr_sd->elements[i];
      if (!column_type_ok(e.data_type)) return SR_ETYPE;
      if (int rc = check_value(e.data_type, e.value, depth + 1)) return rc;
    }
    return 0;
  }
  if (cu_dtc_is_array_1(type)) {
    const qk_array_t* a = v.ptr_array;
    if (!a || a->count == 0) return 0;
    qk_data_type_t et = cu_dtc_base_types_1[type];
    // encode_value writes elements by the type's base type and ignores element_type, so a mismatch
    // let through here would read the wrong member of the value union.
    if (a->element_type != et) return SR_ETYPE;
    if (et == QK_SD_PTR)
      for (uint32_t i = 0; i < a->count; ++i)
        if (int rc = check_value(et, a->elements[i], depth + 1)) return rc;
  }
  return 0;
}

static void put_bytes(qk::Writer& w, const void* p, uint32_t n) {
  w.le32(n);
  w.bytes(p, n);
}

// Cannot report an error and does not limit its own recursion, so a nested value must already
// satisfy the rules of check_value. The string "ab" becomes 01, 02 00 00 00, 61 62: presence,
// length, bytes.
void encode_value(qk::Writer& w, qk_data_type_t type, const qk_value_t& v) {
  switch (type) {
    case QK_INT32:
    case QK_UINT32:
      // Signed and unsigned values share these four bytes of the union, so an int32 of -1 is
      // written as FF FF FF FF and comes back unchanged.
      w.le32(v.val_uint32);
      return;
    case QK_FLOAT32: {
      uint32_t bits;
      std::memcpy(&bits, &v.val_float32, 4);
      w.le32(bits);
      return;
    }
    case QK_INT64:
    case QK_UINT64:
      w.le64(v.val_uint64);
      return;
    case QK_FLOAT64: {
      uint64_t bits;
      std::memcpy(&bits, &v.val_float64, 8);
      w.le64(bits);
      return;
    }
    default:
      break;
  }
  // A type that is neither a listed scalar nor a pointer writes nothing; decode_value likewise
  // consumes nothing for it, which keeps both in step.
  if (!cu_dtc_is_pointer_1(type)) return;
  if (!v.ptr) {
    w.u8(0);
    return;
  }
  w.u8(1);
  switch (type) {
    case QK_CHAR_PTR:
      put_bytes(w, v.ptr_char, uint32_t(std::strlen(v.ptr_char)));
      return;
    case QK_BINARY_PTR:
    case QK_SBS_PTR:
      put_bytes(w, v.ptr_binary->data, v.ptr_binary->length);
      return;
    case QK_RSRC_HANDLE_PTR: {
      const qk_resource_handle_t& h = *v.ptr_rsrc_handle;
      w.le16(h.header);
      w.le16(h.field1);
      for (uint32_t id : h.id) w.le32(id);
      return;
    }
    case QK_SD_PTR:
      w.le32(v.ptr_sd->count);
      for (uint32_t i = 0; i < v.ptr_sd->count; ++i) {
        const qk_sd_element_t& e = v.ptr_sd->elements[i];
        // The elements of structured data may differ in type, so each carries its own. Array
        // elements below have no such tag, because the array type already gives it.
        w.le32(uint32_t(e.data_type));
        encode_value(w, e.data_type, e.value);
      }
      return;
    default: {
      // Arrays. An empty array may carry any element type; it is stored by its count alone.
      const qk_array_t* a = v.ptr_array;
      w.le32(a->count);
      qk_data_type_t et = cu_dtc_base_types_1[type];
      for (uint32_t i = 0; i < a->count; ++i) encode_value(w, et, a->elements[i]);
      return;
    }
  }
}

static bool get_len(qk::Reader& r, uint32_t* n) {
  // A length can never promise more bytes than are left.
  return r.le32(*n) && *n <= r.left();
}

// Reads what encode_value wrote. On success the caller owns *out and frees it by the same type. On
// failure *out stays zero and needs no freeing, and *nomem separates lack of memory from malformed
// bytes. Nested calls reset *nomem, but a failure returns at once, so the innermost answer
// survives.
bool decode_value(qk::Reader& r, qk_data_type_t type, qk_value_t* out, bool* nomem, int depth) {
  *nomem = false;
  *out = sr_zero_value();
  // The nesting comes from the stored bytes, so without this limit a damaged value could recurse
  // until the stack runs out.
  if (depth > kMaxNesting) return false;
  switch (type) {
    case QK_INT32:
    case QK_UINT32:
    case QK_FLOAT32: {
      uint32_t x;
      if (!r.le32(x)) return false;
      if (type == QK_FLOAT32)
        std::memcpy(&out->val_float32, &x, 4);
      else
        out->val_uint32 = x;
      return true;
    }
    case QK_INT64:
    case QK_UINT64:
    case QK_FLOAT64: {
      uint64_t x;
      if (!r.le64(x)) return false;
      if (type == QK_FLOAT64)
        std::memcpy(&out->val_float64, &x, 8);
      else
        out->val_uint64 = x;
      return true;
    }
    default:
      break;
  }
  if (!cu_dtc_is_pointer_1(type)) return true;
  uint8_t present;
  if (!r.u8(present) || present > 1) return false;
  if (!present) return true;
  switch (type) {
    case QK_CHAR_PTR: {
      uint32_t n;
      if (!get_len(r, &n)) return false;
      // A NUL inside would make strlen report less than the stored length, and writing the value
      // again would lose the rest. get_len has already ensured that n bytes are there to search.
      if (std::memchr(r.cur(), 0, n)) return false;
      char* s = static_cast<char*>(std::malloc(size_t(n) + 1));
      if (!s) return *nomem = true, false;
      r.bytes(s, n);
      s[n] = 0;
      out->ptr_char = s;
      return true;
    }
    case QK_BINARY_PTR:
    case QK_SBS_PTR: {
      uint32_t n;
      if (!get_len(r, &n)) return false;
      qk_binary_t* b = cu_new_binary_1(r.cur(), n);
      if (!b) return *nomem = true, false;
      // Creating the binary used the reader's current position without moving it, so the bytes
      // must be stepped over here.
      r.skip(n);
      out->ptr_binary = b;
      return true;
    }
    case QK_RSRC_HANDLE_PTR: {
      // Filled on the stack first, so input that ends early leaves no allocation to release.
      qk_resource_handle_t h;
      if (!r.le16(h.header) || !r.le16(h.field1)) return false;
      for (uint32_t& id : h.id)
        if (!r.le32(id)) return false;
      auto* p = static_cast<qk_resource_handle_t*>(std::malloc(sizeof h));
      if (!p) return *nomem = true, false;
      *p = h;
      out->ptr_rsrc_handle = p;
      return true;
    }
    case QK_SD_PTR: {
      uint32_t n;
      // Every element takes at least five bytes.
      if (!r.le32(n) || n > r.left() / 5) return false;
      // The check above ties this allocation to the input: with 12 bytes left, at most 2 elements
      // are accepted, whatever count was stored.
      qk_structured_data_t* sd = cu_new_sd_1(n);
      if (!sd) return *nomem = true, false;
      // Wraps the unfinished structure so that one cu_free_value_1 call releases it together with
      // the elements already decoded.
      qk_value_t whole = sr_zero_value();
      whole.ptr_sd = sd;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t t;
        if (!r.le32(t) || !column_type_ok(int(t)) ||
            !decode_value(r, qk_data_type_t(t), &sd->elements[i].value, nomem, depth + 1)) {
          cu_free_value_1(QK_SD_PTR, &whole);
          return false;
        }
        // Set only after the value is complete, so the cleanup above never meets an element whose
        // type names a value that was not built.
        sd->elements[i].data_type = qk_data_type_t(t);
      }
      *out = whole;
      return true;
    }
    default: {
      uint32_t n;
      // The smallest element is a null pointer's single presence byte, so the count cannot exceed
      // the bytes left. Wider elements that run short are caught in the loop.
      if (!r.le32(n) || n > r.left()) return false;
      qk_array_t* a = cu_new_array_1(type, n);
      if (!a) return *nomem = true, false;
      qk_value_t whole = sr_zero_value();
      whole.ptr_array = a;
      qk_data_type_t et = cu_dtc_base_types_1[type];
      for (uint32_t i = 0; i < n; ++i) {
        if (!decode_value(r, et, &a->elements[i], nomem, depth + 1)) {
          // Limits the cleanup to finished elements: if element 2 of 5 fails, count becomes 2 and
          // only elements 0 and 1 are freed.
          a->count = i;
          cu_free_value_1(type, &whole);
          return false;
        }
      }
      *out = whole;
      return true;
    }
  }
}

// Returns the SQLite result code. Strings and non-empty binaries are bound without a copy, so v
// must stay alive and unchanged until the statement is done with the binding.
int bind_column(sqlite3_stmt* st, int idx, qk_data_type_t type, const qk_value_t& v) {
  switch (type) {
    case QK_INT32:
      return sqlite3_bind_int64(st, idx, v.val_int32);
    case QK_UINT32:
      return sqlite3_bind_int64(st, idx, int64_t(v.val_uint32));
    // Floats are stored as integers holding their bits, so 1.0f becomes 1065353216. Bound as a
    // double, a NaN would turn into NULL; read_value accepts only integers here.
    case QK_FLOAT32: {
      uint32_t bits;
      std::memcpy(&bits, &v.val_float32, 4);
      return sqlite3_bind_int64(st, idx, int64_t(bits));
    }
    case QK_INT64:
    case QK_UINT64:
      // Values above INT64_MAX become negative, UINT64_MAX being stored as -1. The reverse cast in
      // read_value restores them, but SQLite itself compares them as signed numbers.
      return sqlite3_bind_int64(st, idx, int64_t(v.val_uint64));
    case QK_FLOAT64: {
      int64_t bits;
      std::memcpy(&bits, &v.val_float64, 8);
      return sqlite3_bind_int64(st, idx, bits);
    }
    default:
      break;
  }
  if (!v.ptr) return sqlite3_bind_null(st, idx);
  if (type == QK_CHAR_PTR) return sqlite3_bind_text(st, idx, v.ptr_char, -1, SQLITE_STATIC);
  if (type == QK_BINARY_PTR || type == QK_SBS_PTR) {
    // sqlite3_bind_blob with a null data pointer binds NULL, so an empty binary goes this way to
    // stay distinct from a null one.
    if (v.ptr_binary->length == 0) return sqlite3_bind_zeroblob(st, idx, 0);
    return sqlite3_bind_blob(st, idx, v.ptr_binary->data, int(v.ptr_binary->length), SQLITE_STATIC);
  }
  qk::Writer w;
  encode_value(w, type, v);
  // The writer's buffer ends with this function, so SQLite has to take its own copy.
  return sqlite3_bind_blob(st, idx, w.data(), int(w.size()), SQLITE_TRANSIENT);
}

// Returns 0 on success, 1 when the stored value does not fit the type, 2 when out of memory. The
// caller frees *out only if *owned is set. borrow affects strings alone; other non-null pointer
// values are always newly built.
int read_value(sqlite3_value* sv, qk_data_type_t type, qk_value_t* out, bool borrow, bool* owned) {
  *out = sr_zero_value();
  *owned = false;
  int kind = sqlite3_value_type(sv);
  if (!cu_dtc_is_pointer_1(type)) {
    if (kind != SQLITE_INTEGER) return 1;
    int64_t x = sqlite3_value_int64(sv);
    switch (type) {
      case QK_INT32:
        // Checked before narrowing, since 4294967296 would otherwise be read silently as 0.
        if (x < INT32_MIN || x > INT32_MAX) return 1;
        out->val_int32 = int32_t(x);
        return 0;
      case QK_UINT32:
        if (x < 0 || x > int64_t(UINT32_MAX)) return 1;
        out->val_uint32 = uint32_t(x);
        return 0;
      case QK_FLOAT32: {
        if (x < 0 || x > int64_t(UINT32_MAX)) return 1;
        uint32_t bits = uint32_t(x);
        std::memcpy(&out->val_float32, &bits, 4);
        return 0;
      }
      case QK_FLOAT64:
        std::memcpy(&out->val_float64, &x, 8);
        return 0;
      default:
        out->val_uint64 = uint64_t(x);
        return 0;
    }
  }
  if (kind == SQLITE_NULL) return 0;
  if (type == QK_CHAR_PTR) {
    if (kind != SQLITE_TEXT) return 1;
    const char* p = reinterpret_cast<const char*>(sqlite3_value_text(sv));
    // The value is known to be text, so a null pointer here means that SQLite ran out of memory.
    if (!p) return 2;
    if (borrow) {
      out->ptr_char = const_cast<char*>(p);
      return 0;
    }
    out->ptr_char = strdup(p);
    if (!out->ptr_char) return 2;
    *owned = true;
    return 0;
  }
  if (kind != SQLITE_BLOB) return 1;
  const void* p = sqlite3_value_blob(sv);
  int n = sqlite3_value_bytes(sv);
  if (type == QK_BINARY_PTR || type == QK_SBS_PTR) {
    out->ptr_binary = cu_new_binary_1(p, uint32_t(n));
    if (!out->ptr_binary) return 2;
    *owned = true;
    return 0;
  }
  qk::Reader r(p, size_t(n));
  bool nomem = false;
  qk_value_t v;
  if (!decode_value(r, type, &v, &nomem)) return nomem ? 2 : 1;
  // bind_column stores a null pointer as SQL NULL, so a blob that decodes to null is malformed, as
  // is one with bytes left over.
  if (r.left() != 0 || !v.ptr) {
    cu_free_value_1(type, &v);
    return 1;
  }
  *out = v;
  *owned = true;
  return 0;
}

// A borrowed string belongs to the statement and is valid only until its next step, reset or
// finalize.
int read_column(sqlite3_stmt* st, int col, qk_data_type_t type, qk_value_t* out, bool borrow,
                bool* owned) {
  return read_value(sqlite3_column_value(st, col), type, out, borrow, owned);
}

void encode_sd(qk::Writer& w, const sr_sd_definition_t* sd) {
  w.le32(sd->element_count);
  for (uint32_t i = 0; i < sd->element_count; ++i) {
    w.le32(uint32_t(sd->elements[i].data_type));
    const char* name = sd->elements[i].name;
    put_bytes(w, name, uint32_t(std::strlen(name)));
  }
}

// On failure *out may already hold some elements, so it is usable only when this returns true.
bool decode_sd(const uint8_t* p, size_t n, std::vector<SdElement>* out) {
  qk::Reader r(p, n);
  uint32_t count;
  // An element needs at least 8 bytes, four for the type and four for the length of an empty name.
  if (!r.le32(count) || count > r.left() / 8) return false;
  out->clear();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t t, len;
    if (!r.le32(t) || !get_len(r, &len)) return false;
    std::string name(reinterpret_cast<const char*>(r.cur()), len);
    r.skip(len);
    out->push_back({qk_data_type_t(t), std::move(name)});
  }
  return r.ok() && r.left() == 0;
}

Column::Column(const Column& o)
    : name(o.name), type(o.type), qual(o.qual), has_sd(o.has_sd), sd(o.sd) {
  // A column's default is copied deeply; out of memory leaves it null (every caller holds
  // columns read from the store, which reads them again when needed).
  if (cu_copy_value_1(type, &o.def, &def) != 0) def = sr_zero_value();
}

Column& Column::operator=(const Column& o) {
  // Without this test, self-assignment would free the default and then copy from the freed memory.
  if (this == &o) return *this;
  // Must come before type is overwritten, because the old default can only be released by its old
  // type.
  cu_free_value_1(type, &def);
  name = o.name;
  type = o.type;
  qual = o.qual;
  has_sd = o.has_sd;
  sd = o.sd;
  if (cu_copy_value_1(type, &o.def, &def) != 0) def = sr_zero_value();
  return *this;
}

Column::~Column() { cu_free_value_1(type, &def); }

// Values and columns are matched by index from 1, and slot 0 is not freed. Clearing the row makes
// a second call harmless.
void free_row(const std::vector<Column>& cols, Row& row) {
  for (size_t i = 1; i < row.values.size() && i < cols.size(); ++i)
    cu_free_value_1(cols[i].type, &row.values[i]);
  row.values.clear();
}

}  // namespace sr
