// The expression evaluator: walks a compiled block over the caller's values.
//
// Every value is read through its declared data type and within its own bounds: variable
// numbers and views against the count given, structured-data fields and array elements against
// their counts, element types against the types the expression was compiled for, and in the
// record form every offset against the record area. Nothing read is kept or changed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_expr_internal.h"

namespace cu_expr_impl {

namespace {

// Runs one evaluation of one compiled expression. Control enters at run() on the root node and
// descends through truth() for conditions and value() for operands, which call each other as the
// node kinds require. The Val results point into the caller's data or the compiled block instead
// of copying strings and arrays, so both must stay in place until the run ends. Methods return
// false on failure and leave the code and position in err_ and err_pos_. An object serves one run,
// since err_ and steps_ are not reset.
class Eval {
 public:
  Eval(const cu_expr* e, int form, const void* values, uint32_t count, const cu_exec_ext_t* ext)
      : v_(e), form_(form), values_(values), count_(count), ext_(ext) {}

  // 0 and *result, or an error with err_pos_.
  int run(int* result) {
    // The root is judged as a condition, so an expression that is just a number or a string also
    // gives 0 or 1. *result is written on success only.
    bool t = false;
    if (!truth(v_.e->root, &t)) return err_;
    *result = t ? 1 : 0;
    return 0;
  }
  // First error of the run, 0 while there is none. Callbacks passed to each() use it to report a
  // failure, since their own return value only means stop or go on.
  int err_ = 0;
  uint32_t err_pos_ = 0;
  std::string excerpt_;

 private:
  // Keeps the first error and ignores later ones, so a failure noticed again further up cannot
  // replace the position of the real fault. It returns false so that callers can write return
  // fail_at(...).
  bool fail_at(int code, uint32_t pos) {
    if (err_ == 0) {
      err_ = code;
      err_pos_ = pos;
    }
    return false;
  }

  // ---- values ---------------------------------------------------------------------------------

  Val const_val(const XConst& c) const {
    // The class is tested before the flags: strings and handles live in the block's byte area,
    // while numbers sit in the constant itself, with the flags choosing between double, unsigned
    // and signed.
    Val v;
    if (c.cls == C_STR) {
      v.k = V_STR;
      v.s.p = v_.str(c);
      v.s.n = c.len;
    } else if (c.cls == C_HND) {
      v.k = V_HND;
      decode_handle(v_.bytes + c.v.off, &v.h);
    } else if (c.flags & F_FLOAT) {
      v.k = V_FLT;
      v.f = c.v.f;
    } else if (c.flags & F_UNSIGNED) {
      v = val_uint(c.v.u);
    } else {
      v = val_int(c.v.i);
    }
    return v;
  }

  // An in-memory value of data type `type`.
  bool mem_val(int32_t type, const qk_value_t& q, Val* out, uint32_t pos) {
    // The result is built in a local and copied out only at the end. sd_field() callers pass a Val
    // as the target while reading its sd member as the source, and on failure the target stays
    // untouched.
    Val v;
    switch (type) {
      case QK_INT32:
        v = val_int(q.val_int32);
        break;
      case QK_UINT32:
        v = val_uint(q.val_uint32);
        break;
      case QK_INT64:
        v = val_int(q.val_int64);
        break;
      case QK_UINT64:
        v = val_uint(q.val_uint64);
        break;
      case QK_FLOAT32:
        v.k = V_FLT;
        v.f = q.val_float32;
        // Marks the value as single precision although it is held wider; num_cmp() and arith() use
        // the mark to choose the precision of the result.
        v.f32 = true;
        break;
      case QK_FLOAT64:
        v.k = V_FLT;
        v.f = q.val_float64;
        break;
      case QK_CHAR_PTR:
        v.k = V_STR;
        // A null string pointer reads as an empty string, and null binary and handle pointers
        // likewise become empty data and an all-zero handle. The pointers given to strlen and
        // memcmp are therefore not null here.
        v.s.p = q.ptr_char ? q.ptr_char : "";
        v.s.n = strlen(v.s.p);
        break;
      case QK_BINARY_PTR:
        v.k = V_BIN;
        v.s.p = q.ptr_binary ? reinterpret_cast<const char*>(q.ptr_binary->data) : "";
        v.s.n = q.ptr_binary ? q.ptr_binary->length : 0;
        break;
      case QK_RSRC_HANDLE_PTR:
        v.k = V_HND;
        if (q.ptr_rsrc_handle) {
          v.h = *q.ptr_rsrc_handle;
        } else {
          memset(&v.h, 0, sizeof v.h);
        }
        break;
      case QK_SD_PTR:
        v.k = V_SD;
        // A null structure is let through at this point. Reading a field of it fails later in
        // sd_field(), while truthy() simply counts it as false.
        v.sd = q.ptr_sd;
        break;
      default:
        // The default branch takes all array types; a type that is neither listed above nor an
        // array is a type error.
        if (!type_is_array(type)) return fail_at(CU_EXPR_ETYPE, pos);
        v.k = V_ARR;
        v.a = ArrRef{};
        v.a.src = A_MEM;
        v.a.et = base_type(type);
        // A null or empty array passes without a look at its element type. One with elements must
        // carry exactly the type the expression was compiled for, because elem() reads the union
        // by that type alone.
        if (q.ptr_array && q.ptr_array->count > 0) {
          if (q.ptr_array->element_type != v.a.et) return fail_at(CU_EXPR_ETYPE, pos);
          v.a.count = q.ptr_array->count;
          v.a.p = q.ptr_array->elements;
        }
        break;
    }
    *out = v;
    return true;
  }

  // ---- the record form ------------------------------------------------------------------------

  const uint8_t* rec_base() const {
    return ext_ ? static_cast<const uint8_t*>(ext_->base) : nullptr;
  }
  size_t rec_len() const { return ext_ ? ext_->base_length : 0; }

  // Bytes [off, off + n) of the record area, or null when they are not all inside it.
  const uint8_t* rec_at(uint64_t off, uint64_t n) const {
    // The length test subtracts off from the area length only after off is known to be no larger,
    // so neither step can wrap. With 100 bytes, off 96 and n 4 pass, while off 96 and n 5 fail
    // because only 4 bytes are left.
    const uint8_t* base = rec_base();
    if (!base || off > rec_len() || n > rec_len() - off) return nullptr;
    return base + off;
  }
  bool rec_str(uint64_t off, Val* out, uint32_t pos) {
    const uint8_t* p = rec_at(off, 1);
    if (!p) return fail_at(CU_EXPR_ENOVALUE, pos);
    // The terminator must lie inside the record area; a string that runs to the end without one is
    // an error, not a shortened value. The rec_at() call before it guarantees that the length
    // passed here is at least 1.
    const void* nul = memchr(p, 0, rec_len() - off);
    if (!nul) return fail_at(CU_EXPR_ENOVALUE, pos);
    out->k = V_STR;
    out->s.p = reinterpret_cast<const char*>(p);
    out->s.n = static_cast<const uint8_t*>(nul) - p;
    return true;
  }
  bool rec_bin(uint64_t off, Val* out, uint32_t pos) {
    // Binary data is stored as a 4-byte little-endian length followed by the bytes. The prefix and
    // the data are checked separately, since the length can be trusted to be readable only after
    // the first check.
    const uint8_t* p = rec_at(off, 4);
    if (!p) return fail_at(CU_EXPR_ENOVALUE, pos);
    uint32_t n = qk::get_le32(p);
    const uint8_t* d = rec_at(off + 4, n);
    if (!d) return fail_at(CU_EXPR_ENOVALUE, pos);
    out->k = V_BIN;
    out->s.p = reinterpret_cast<const char*>(d);
    out->s.n = n;
    return true;
  }
  bool rec_hnd(uint64_t off, Val* out, uint32_t pos) {
    const uint8_t* p = rec_at(off, 20);
    if (!p) return fail_at(CU_EXPR_ENOVALUE, pos);
    out->k = V_HND;
    decode_handle(p, &out->h);
    return true;
  }
  // A plain value held in an 8-byte little-endian cell.
  bool cell_val(int32_t type, const uint8_t* cell, Val* out, uint32_t pos) {
    // 32-bit types use the low four bytes of the cell and ignore the rest. Floats are copied
    // through an integer of the same width, which keeps their bits and avoids an unaligned or
    // mistyped read.
    switch (type) {
      case QK_INT32:
        *out = val_int(int32_t(qk::get_le32(cell)));
        return true;
      case QK_UINT32:
        *out = val_uint(qk::get_le32(cell));
        return true;
      case QK_INT64:
        *out = val_int(int64_t(qk::get_le64(cell)));
        return true;
      case QK_UINT64:
        *out = val_uint(qk::get_le64(cell));
        return true;
      case QK_FLOAT32: {
        uint32_t w = qk::get_le32(cell);
        float f;
        memcpy(&f, &w, 4);
        out->k = V_FLT;
        out->f = f;
        out->f32 = true;
        return true;
      }
      case QK_FLOAT64: {
        uint64_t w = qk::get_le64(cell);
        double f;
        memcpy(&f, &w, 8);
        out->k = V_FLT;
        out->f = f;
        out->f32 = false;
        return true;
      }
      default:
        return fail_at(CU_EXPR_ETYPE, pos);
    }
  }
  bool rec_val(int32_t type, const uint8_t* slot, Val* out, uint32_t pos) {
    // For strings, binaries, handles and arrays the slot holds a 32-bit offset from the start of
    // the record area. For plain types the slot itself is the value, and this offset goes unused.
    uint32_t off = qk::get_le32(slot);
    switch (type) {
      case QK_CHAR_PTR:
        return rec_str(off, out, pos);
      case QK_BINARY_PTR:
        return rec_bin(off, out, pos);
      case QK_RSRC_HANDLE_PTR:
        return rec_hnd(off, out, pos);
      case QK_SD_PTR:
      case QK_SD_PTR_ARRAY:
        return fail_at(CU_EXPR_ETYPE, pos);
      default:
        break;
    }
    if (!type_is_array(type)) return cell_val(type, slot, out, pos);
    const uint8_t* head = rec_at(off, 8);
    if (!head) return fail_at(CU_EXPR_ENOVALUE, pos);
    uint32_t n = qk::get_le32(head);
    // An array is an 8-byte head, whose first four bytes are the count, followed by 8-byte cells.
    // At offset 16 with 3 elements the cells take bytes 24 to 47. The sums are done in 64 bits
    // because a large count times 8 does not fit in 32.
    const uint8_t* cells = rec_at(uint64_t(off) + 8, uint64_t(n) * 8);
    if (!cells) return fail_at(CU_EXPR_ENOVALUE, pos);
    out->k = V_ARR;
    out->a = ArrRef{};
    out->a.src = A_REC;
    out->a.et = base_type(type);
    out->a.count = n;
    out->a.p = cells;
    // The head is kept because string, binary and handle elements store their offsets relative to
    // it, not to the record area.
    out->a.data = head;
    return true;
  }

  // ---- variables ------------------------------------------------------------------------------

  bool var_val(const XVar& var, Val* out, uint32_t pos) {
    Val v;
    // Each form finds the base value its own way: views index the values by view number, the
    // record form goes from variable id through the field map to a slot, and the indexed form uses
    // the id directly. The last two accept view 0 only.
    if (form_ == CU_EXEC_VIEWS) {
      if (var.view >= count_) return fail_at(CU_EXPR_ENOVALUE, pos);
      if (!mem_val(var.base_type, static_cast<const qk_value_t*>(values_)[var.view], &v, pos)) {
        return false;
      }
    } else if (form_ == CU_EXEC_RECORD) {
      if (var.view != 0 || !ext_ || !ext_->field_map || var.id >= ext_->field_map_count) {
        return fail_at(CU_EXPR_ENOVALUE, pos);
      }
      const cu_expr_field_map_entry_t& m = ext_->field_map[var.id];
      // A negative slot means the field is not in the record and has a fixed text in the map
      // instead, so only a string variable can use it. A null constant reads as an empty string.
      if (m.slot < 0) {
        if (var.base_type != QK_CHAR_PTR) return fail_at(CU_EXPR_ETYPE, pos);
        v.k = V_STR;
        v.s.p = m.constant ? m.constant : "";
        v.s.n = strlen(v.s.p);
      } else {
        if (uint32_t(m.slot) >= count_) return fail_at(CU_EXPR_ENOVALUE, pos);
        // Slots are 8 bytes wide and count_ is their number, so slot 3 starts at byte 24 of the
        // values.
        const uint8_t* slot = static_cast<const uint8_t*>(values_) + size_t(m.slot) * 8;
        if (!rec_val(var.base_type, slot, &v, pos)) return false;
      }
    } else {
      if (var.view != 0 || var.id >= count_) return fail_at(CU_EXPR_ENOVALUE, pos);
      if (!mem_val(var.base_type, static_cast<const qk_value_t*>(values_)[var.id], &v, pos)) {
        return false;
      }
    }
    // Fields: of a structured value one element; of an array of structured values the same
    // element of each, as an array.
    const XField* path = v_.fields + var.field_first;
    for (uint32_t k = 0; k < var.nfields; ++k) {
      // Nothing is read from the elements yet: the array is relabelled with the rest of the path,
      // and elem() follows that path for each element when it is taken. If the second of two
      // fields is reached here, k is 1 and one field is left to follow. The element type becomes
      // that of the last field.
      if (v.k == V_ARR && v.a.src != A_SDF && v.a.et == QK_SD_PTR) {
        v.a.src = A_SDF;
        v.a.path = path + k;
        v.a.npath = var.nfields - k;
        v.a.et = path[var.nfields - 1].type;
        break;
      }
      if (v.k != V_SD) return fail_at(CU_EXPR_ETYPE, pos);
      if (!sd_field(v.sd, path[k], &v, pos)) return false;
    }
    *out = v;
    return true;
  }

  bool sd_field(const qk_structured_data_t* sd, const XField& f, Val* out, uint32_t pos) {
    // The field id is a position in the elements, and the type found there must be the compiled
    // one, because mem_val() would otherwise read the wrong member of the union.
    if (!sd || f.id >= sd->count) return fail_at(CU_EXPR_ENOVALUE, pos);
    const qk_sd_element_t& el = sd->elements[f.id];
    if (el.data_type != f.type) return fail_at(CU_EXPR_ETYPE, pos);
    return mem_val(f.type, el.value, out, pos);
  }

  // ---- arrays ---------------------------------------------------------------------------------

  // Element i of a non-literal array.
  bool elem(const ArrRef& a, uint64_t i, Val* out, uint32_t pos) {
    // No bounds check is made on i here; next(), which calls this, compares it with the count
    // first.
    switch (a.src) {
      case A_MEM:
        return mem_val(a.et, static_cast<const qk_value_t*>(a.p)[i], out, pos);
      case A_REC: {
        const uint8_t* cell = static_cast<const uint8_t*>(a.p) + i * 8;
        if (a.et == QK_CHAR_PTR || a.et == QK_BINARY_PTR || a.et == QK_RSRC_HANDLE_PTR) {
          // The cell's offset is turned from one relative to the array head into one relative to
          // the record area, in 64 bits, so that the rec_ functions can check it against the whole
          // area.
          uint64_t at = uint64_t(a.data - rec_base()) + qk::get_le32(cell);
          if (a.et == QK_CHAR_PTR) return rec_str(at, out, pos);
          if (a.et == QK_BINARY_PTR) return rec_bin(at, out, pos);
          return rec_hnd(at, out, pos);
        }
        return cell_val(a.et, cell, out, pos);
      }
      case A_SDF: {
        Val v;
        v.k = V_SD;
        v.sd = static_cast<const qk_value_t*>(a.p)[i].ptr_sd;
        // The path must lead through single structures. If a field before the last is itself an
        // array of structures, the next round finds no V_SD and ends in a type error.
        for (uint32_t k = 0; k < a.npath; ++k) {
          if (v.k != V_SD) return fail_at(CU_EXPR_ETYPE, pos);
          if (!sd_field(v.sd, a.path[k], &v, pos)) return false;
        }
        *out = v;
        return true;
      }
      default:
        return fail_at(CU_EXPR_ETYPE, pos);
    }
  }

  // Steps through the elements of a value; a scalar is one element. Every element taken counts
  // against the evaluation's budget, so that no expression over huge ranges or arrays runs
  // unbounded.
  struct Iter {
    // The value is only pointed to, so it must outlive the iterator. The index i serves scalars
    // and stored arrays; item, cur and in_range serve literals, where one item may be a range of
    // many integers.
    const Val* v;
    uint64_t i = 0;
    uint32_t item = 0;
    __int128 cur = 0;
    bool in_range = false;
    explicit Iter(const Val& x) : v(&x) {}
  };

  // Takes the next element into *out; *done when there is none. False on error.
  bool next(Iter& it, uint32_t pos, Val* out, bool* done) {
    *done = false;
    // The call that finds the end is counted too, and the total is shared by the whole evaluation,
    // so several moderate walks add up against one limit.
    if (++steps_ > kMaxSteps) return fail_at(CU_EXPR_ELIMIT, pos);
    const Val& v = *it.v;
    if (v.k != V_ARR) {
      if (it.i++ > 0) {
        *done = true;
        return true;
      }
      *out = v;
      return true;
    }
    if (v.a.src != A_LIT) {
      if (it.i >= v.a.count) {
        *done = true;
        return true;
      }
      return elem(v.a, it.i++, out, pos);
    }
    const XArray& arr = *static_cast<const XArray*>(v.a.p);
    // Loops so that entering or leaving a range moves straight on to the next element. For the
    // items 5 and 7..9 the calls give 5, 7, 8 and 9; the following call finds cur at 10, leaves
    // the range and reports done.
    for (;;) {
      if (it.in_range) {
        const XItem& r = v_.items[arr.first + it.item];
        // The counter is 128 bits wide, so a range that ends at the largest uint64 value steps one
        // past it and stops, where a 64-bit counter would wrap to 0 and go on.
        if (it.cur <= c128(v_.consts[r.c1])) {
          val_from_i128(it.cur++, out);
          return true;
        }
        it.in_range = false;
        ++it.item;
      }
      if (it.item >= arr.n) {
        *done = true;
        return true;
      }
      const XItem& x = v_.items[arr.first + it.item];
      if (x.kind == IT_RANGE) {
        it.in_range = true;
        it.cur = c128(v_.consts[x.c0]);
        continue;
      }
      ++it.item;
      return item_val(x, out);
    }
  }

  // Walks the elements of a value until f returns true (stop). Returns false on error;
  // *stopped tells whether f stopped the walk.
  template <typename F>
  bool each(const Val& v, uint32_t pos, bool* stopped, F&& f) {
    *stopped = false;
    Iter it(v);
    for (;;) {
      Val e;
      bool done = false;
      if (!next(it, pos, &e, &done)) return false;
      if (done) return true;
      if (f(e)) {
        *stopped = true;
        // A callback that hits an error stops the walk by returning true. This test turns such a
        // stop into a failure, so callers do not mistake it for a match.
        return err_ == 0;
      }
      if (err_) return false;
    }
  }

  // Bounds must be widened by their own signedness: the same 64 bits read as signed would turn a
  // large unsigned bound into a negative one.
  static __int128 c128(const XConst& c) {
    return (c.flags & F_UNSIGNED) ? __int128(c.v.u) : __int128(c.v.i);
  }

  bool item_val(const XItem& it, Val* out) {
    // The node id is looked up at evaluation time, not stored as a constant, so a literal that
    // contains it can give different results for the same compiled block. With no id set the
    // evaluation fails.
    if (it.kind == IT_NODEID) {
      uint64_t id = 0;
      if (!node_id(v_.e, &id)) return fail_at(CU_EXPR_ENOVALUE, it.pos);
      *out = val_uint(id);
      return true;
    }
    *out = const_val(v_.consts[it.c0]);
    return true;
  }

  uint64_t length(const Val& v) const {
    // A scalar counts as one element, in line with next(), which yields it once.
    if (v.k != V_ARR) return 1;
    if (v.a.src == A_LIT) return static_cast<const XArray*>(v.a.p)->total;
    return v.a.count;
  }

  // Is x an element of s (a scalar s is a one-element set)?
  bool contains(const Val& s, const Val& x, uint32_t pos, bool* hit) {
    *hit = false;
    if (s.k == V_ARR && s.a.src == A_LIT) {
      // Ranges are tested by their bounds, not counted out.
      const XArray& arr = *static_cast<const XArray*>(s.a.p);
      for (uint32_t k = 0; k < arr.n; ++k) {
        // Each item costs one step here however many integers its range spans, so testing 5
        // against 1..1000000 costs a single step.
        if (++steps_ > kMaxSteps) return fail_at(CU_EXPR_ELIMIT, pos);
        const XItem& it = v_.items[arr.first + k];
        if (it.kind == IT_RANGE) {
          if (!in_range(it, x, pos, hit)) return false;
        } else {
          Val e;
          bool eq = false;
          if (!item_val(it, &e) || !equal(x, e, pos, &eq)) return false;
          *hit = eq;
        }
        // The search ends at the first hit, so a later item of a type that cannot be compared with
        // x raises no error. One that comes before the hit does.
        if (*hit) return true;
      }
      return true;
    }
    bool stopped = false;
    bool ok = each(s, pos, &stopped, [&](const Val& e) {
      bool eq = false;
      // A failed comparison returns true to end the walk; the error it left in err_ makes each()
      // return false.
      if (!equal(x, e, pos, &eq)) return true;
      return eq;
    });
    if (!ok) return false;
    *hit = stopped;
    return true;
  }

  // ---- comparison -----------------------------------------------------------------------------

  // -1, 0, 1, or 2 when unordered (a NaN).
  static int num_cmp(const Val& a, const Val& b) {
    // Integers are compared exactly in 128 bits, so -1 is below any unsigned value and large
    // values are not rounded through a floating type.
    if (a.k == V_INT && b.k == V_INT) {
      __int128 x = val_i128(a), y = val_i128(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    long double x = a.k == V_INT ? (long double)val_i128(a) : (long double)a.f;
    long double y = b.k == V_INT ? (long double)val_i128(b) : (long double)b.f;
    if ((a.k == V_FLT && a.f32) || (b.k == V_FLT && b.f32)) {
      // A single-precision value is compared at its own precision, so that a constant
      // written as 1.1 equals the float32 value 1.1.
      x = (float)x;
      y = (float)y;
    }
    // With a NaN on either side the result is 2, which equal() reads as not equal and compare() as
    // false for all four order operators.
    if (std::isnan(x) || std::isnan(y)) return 2;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  static bool is_num(const Val& v) { return v.k == V_INT || v.k == V_FLT; }
  static bool handle_eq(const qk_resource_handle_t& a, const qk_resource_handle_t& b) {
    return a.header == b.header && a.field1 == b.field1 && a.id[0] == b.id[0] &&
           a.id[1] == b.id[1] && a.id[2] == b.id[2] && a.id[3] == b.id[3];
  }

  bool equal(const Val& a, const Val& b, uint32_t pos, bool* eq) {
    if (is_num(a) && is_num(b)) {
      *eq = num_cmp(a, b) == 0;
      return true;
    }
    bool a_bytes = a.k == V_STR || a.k == V_BIN;
    bool b_bytes = b.k == V_STR || b.k == V_BIN;
    // Strings and binaries compare by length and bytes and may be mixed. Handles compare field by
    // field, or against a string that parses as a handle.
    if (a_bytes && b_bytes) {
      *eq = a.s.n == b.s.n && memcmp(a.s.p, b.s.p, a.s.n) == 0;
      return true;
    }
    if (a.k == V_HND && b.k == V_HND) {
      *eq = handle_eq(a.h, b.h);
      return true;
    }
    if ((a.k == V_HND && b.k == V_STR) || (a.k == V_STR && b.k == V_HND)) {
      const Val& s = a.k == V_STR ? a : b;
      const Val& h = a.k == V_HND ? a : b;
      qk_resource_handle_t parsed;
      *eq = parse_handle(s.s.p, s.s.n, &parsed) && handle_eq(parsed, h.h);
      return true;
    }
    return fail_at(CU_EXPR_ETYPE, pos);
  }

  bool order(const Val& a, const Val& b, uint32_t pos, int* c) {
    if (is_num(a) && is_num(b)) {
      *c = num_cmp(a, b);
      return true;
    }
    if (a.k == V_STR && b.k == V_STR) {
      // Strings are ordered by unsigned bytes over their common length, and on a tie the shorter
      // one comes first, so "ab" is below "abc". No locale is involved.
      int r = memcmp(a.s.p, b.s.p, std::min(a.s.n, b.s.n));
      *c = r < 0 ? -1 : r > 0 ? 1 : a.s.n < b.s.n ? -1 : a.s.n > b.s.n ? 1 : 0;
      return true;
    }
    return fail_at(CU_EXPR_ETYPE, pos);
  }

  // Element-wise equality of two sequences (scalars are one-element sequences).
  bool seq_equal(const Val& a, const Val& b, uint32_t pos, bool* eq) {
    *eq = false;
    // Unequal lengths settle the answer before an element is read, so operands of different
    // lengths give unequal even if their element types could not be compared.
    if (length(a) != length(b)) return true;
    Iter ia(a), ib(b);
    for (;;) {
      Val x, y;
      bool da = false, db = false;
      if (!next(ia, pos, &x, &da) || !next(ib, pos, &y, &db)) return false;
      if (da || db) {
        *eq = da && db;
        return true;
      }
      bool same = false;
      if (!equal(x, y, pos, &same)) return false;
      if (!same) return true;
      // Two ranges side by side go on equal as far as both reach: skip that stretch at once.
      if (ia.in_range && ib.in_range) {
        const XArray& aa = *static_cast<const XArray*>(a.a.p);
        const XArray& ba = *static_cast<const XArray*>(b.a.p);
        // cur already points past the element just compared, so this counts what is left in each
        // range. For 1..10 against 1..3, 4..10 the first pair leaves 9 and 2; both jump ahead by 2
        // to 4, the second range ends, and the walk goes on with 4 on both sides.
        __int128 left_a = c128(v_.consts[v_.items[aa.first + ia.item].c1]) - ia.cur + 1;
        __int128 left_b = c128(v_.consts[v_.items[ba.first + ib.item].c1]) - ib.cur + 1;
        __int128 k = std::min(left_a, left_b);
        if (k > 0) {
          ia.cur += k;
          ib.cur += k;
        }
      }
    }
  }

  static bool is_lit(const Val& v) { return v.k == V_ARR && v.a.src == A_LIT; }
  const XArray& lit(const Val& v) const { return *static_cast<const XArray*>(v.a.p); }

  // Whether two items of array literals share an element.
  bool item_overlap(const XItem& a, const XItem& b, uint32_t pos, bool* hit) {
    *hit = false;
    if (a.kind == IT_RANGE && b.kind == IT_RANGE) {
      __int128 lo = std::max(c128(v_.consts[a.c0]), c128(v_.consts[b.c0]));
      __int128 hi = std::min(c128(v_.consts[a.c1]), c128(v_.consts[b.c1]));
      *hit = lo <= hi;
      return true;
    }
    // Swaps the operands so that a lone range is always a, which leaves only two cases below. The
    // swap happens at most once, since two ranges were handled above.
    if (b.kind == IT_RANGE) return item_overlap(b, a, pos, hit);
    Val y;
    if (!item_val(b, &y)) return false;
    if (a.kind == IT_RANGE) return in_range(a, y, pos, hit);
    Val x;
    if (!item_val(a, &x)) return false;
    return equal(x, y, pos, hit);
  }

  // Whether x lies in the range item r.
  bool in_range(const XItem& r, const Val& x, uint32_t pos, bool* hit) {
    __int128 lo = c128(v_.consts[r.c0]), hi = c128(v_.consts[r.c1]);
    *hit = false;
    if (x.k == V_INT) {
      __int128 xv = val_i128(x);
      *hit = xv >= lo && xv <= hi;
      return true;
    }
    if (x.k == V_FLT) {
      *hit = std::isfinite(x.f) && std::floor(x.f) == x.f && (long double)x.f >= (long double)lo &&
             (long double)x.f <= (long double)hi;
      return true;
    }
    return fail_at(CU_EXPR_ETYPE, pos);
  }

  bool lits_share(const Val& l, const Val& r, uint32_t pos, bool* hit) {
    const XArray& a = lit(l);
    const XArray& b = lit(r);
    *hit = false;
    for (uint32_t i = 0; i < a.n; ++i) {
      for (uint32_t j = 0; j < b.n; ++j) {
        // The cost is the number of item pairs, not of integers, but two long literals still
        // multiply, so each pair is charged to the budget.
        if (++steps_ > kMaxSteps) return fail_at(CU_EXPR_ELIMIT, pos);
        if (!item_overlap(v_.items[a.first + i], v_.items[b.first + j], pos, hit)) return false;
        if (*hit) return true;
      }
    }
    return true;
  }

  // Every element of l is in r (l &< r).
  bool subset(const Val& l, const Val& r, uint32_t pos, bool* out) {
    *out = true;
    if (!is_lit(l)) {
      bool stopped = false;
      // The walk looks for a counterexample: it stops at the first element missing from r, so
      // stopped means not a subset. An empty l has none and gives true.
      if (!each(l, pos, &stopped, [&](const Val& e) {
            bool hit = false;
            if (!contains(r, e, pos, &hit)) return true;
            return !hit;
          })) {
        return false;
      }
      *out = !stopped;
      return true;
    }
    const XArray& a = lit(l);
    for (uint32_t i = 0; i < a.n; ++i) {
      const XItem& it = v_.items[a.first + i];
      bool hit = false;
      if (it.kind != IT_RANGE) {
        Val x;
        if (!item_val(it, &x) || !contains(r, x, pos, &hit)) return false;
      } else if (!range_in(it, r, pos, &hit)) {
        return false;
      }
      if (!hit) {
        *out = false;
        return true;
      }
    }
    return true;
  }

  // Every integer of the range item is in r.
  bool range_in(const XItem& it, const Val& r, uint32_t pos, bool* hit) {
    __int128 lo = c128(v_.consts[it.c0]), hi = c128(v_.consts[it.c1]);
    *hit = false;
    if (!is_lit(r)) {
      // More integers than r has elements cannot all be in it; fewer are tried one by one.
      if ((unsigned __int128)(hi - lo) >= length(r)) return true;
      for (__int128 x = lo; x <= hi; ++x) {
        Val e;
        val_from_i128(x, &e);
        if (!contains(r, e, pos, hit)) return false;
        if (!*hit) return true;
      }
      return true;
    }
    // Against a literal: the integers r covers, as joined ranges.
    const XArray& b = lit(r);
    std::vector<std::pair<__int128, __int128>> cover;
    for (uint32_t j = 0; j < b.n; ++j) {
      if (++steps_ > kMaxSteps) return fail_at(CU_EXPR_ELIMIT, pos);
      const XItem& y = v_.items[b.first + j];
      if (y.kind == IT_RANGE) {
        cover.push_back({c128(v_.consts[y.c0]), c128(v_.consts[y.c1])});
        continue;
      }
      Val e;
      if (!item_val(y, &e)) return false;
      if (e.k == V_INT) {
        cover.push_back({val_i128(e), val_i128(e)});
      } else if (e.k == V_FLT && std::isfinite(e.f) && std::floor(e.f) == e.f &&
                 std::fabs(e.f) < 1.9e19) {
        cover.push_back({__int128(e.f), __int128(e.f)});
      } else if (e.k != V_FLT) {
        return fail_at(CU_EXPR_ETYPE, pos);
      }
    }
    // Sorting by lower bound lets one pass find any gap. For 1..10 against 6..12, 1..4 and 5, next
    // goes from 1 to 5, 6 and 13, which is past 10, so all are covered. Without the 5 the pass
    // stops at 6..12 with next still 5.
    std::sort(cover.begin(), cover.end());
    __int128 next = lo;  // the first integer not yet known to be covered
    for (const auto& c : cover) {
      if (c.first > next) break;
      // Advances only if the piece reaches further than what is covered already, so an overlapping
      // shorter range cannot move next back.
      if (c.second >= next) next = c.second + 1;
      if (next > hi) break;
    }
    *hit = next > hi;
    return true;
  }

  bool matches(const XNode& x, const Val& l, const Val& r, bool* hit) {
    if (r.k != V_STR) return fail_at(CU_EXPR_ETYPE, x.pos);
    std::vector<uint32_t> runtime;
    const uint32_t* prog = nullptr;
    size_t words = 0;
    if (x.op != OP_MATCH) {
      // aux is the program number plus one, with 0 meaning that the pattern was not compiled in
      // advance. In that case it is compiled here, once for all elements of l, and runtime must
      // live until the last search because prog points into it.
      if (x.aux != 0) {
        const XProg& p = v_.progs[x.aux - 1];
        prog = reinterpret_cast<const uint32_t*>(v_.bytes + p.off);
        words = p.words;
      } else {
        int rc = regex_compile(r.s.p, r.s.n, &runtime);
        if (rc != 0) return fail_at(rc, x.pos);
        prog = runtime.data();
        words = runtime.size();
      }
    }
    auto one = [&](const Val& s) {
      if (x.op == OP_MATCH) return glob_match(r.s.p, r.s.n, s.s.p, s.s.n);
      return regex_search(prog, words, s.s.p, s.s.n);
    };
    if (l.k == V_STR) {
      *hit = one(l);
      return true;
    }
    if (l.k != V_ARR) return fail_at(CU_EXPR_ETYPE, x.pos);
    // For an array the operator asks whether at least one element matches. An element that is not
    // a string is an error if the walk reaches it before a match.
    bool stopped = false;
    if (!each(l, x.pos, &stopped, [&](const Val& e) {
          if (e.k != V_STR) {
            fail_at(CU_EXPR_ETYPE, x.pos);
            return true;
          }
          return one(e);
        })) {
      return false;
    }
    *hit = stopped;
    return true;
  }

  bool compare(const XNode& x, bool* out) {
    Val l, r;
    // Both sides are evaluated before the operator is looked at, so an error in either one fails
    // the comparison.
    if (!value(x.a, &l) || !value(x.b, &r)) return false;
    if (l.k == V_SD || r.k == V_SD || l.k == V_BOOL || r.k == V_BOOL) {
      return fail_at(CU_EXPR_ETYPE, x.pos);
    }
    switch (x.op) {
      case OP_EQ:
      case OP_NE: {
        bool eq = false;
        // If either side is an array, both are compared as sequences, so 5 equals a one-element
        // array holding 5.
        if (l.k == V_ARR || r.k == V_ARR) {
          if (!seq_equal(l, r, x.pos, &eq)) return false;
        } else if (!equal(l, r, x.pos, &eq)) {
          return false;
        }
        *out = (x.op == OP_EQ) == eq;
        return true;
      }
      case OP_LT:
      case OP_LE:
      case OP_GT:
      case OP_GE: {
        if (l.k == V_ARR || r.k == V_ARR) return fail_at(CU_EXPR_ETYPE, x.pos);
        int c = 0;
        if (!order(l, r, x.pos, &c)) return false;
        if (c == 2) {
          *out = false;
        } else if (x.op == OP_LT) {
          *out = c < 0;
        } else if (x.op == OP_LE) {
          *out = c <= 0;
        } else if (x.op == OP_GT) {
          *out = c > 0;
        } else {
          *out = c >= 0;
        }
        return true;
      }
      case OP_MATCH:
      case OP_REGEX:
      case OP_NREGEX: {
        bool hit = false;
        if (!matches(x, l, r, &hit)) return false;
        *out = x.op == OP_NREGEX ? !hit : hit;
        return true;
      }
      case OP_IN:
      case OP_NOTIN: {
        // Sharing an element is symmetric: walk the side that is not a literal, whose ranges
        // are then tested by their bounds instead of being counted out.
        bool stopped = false;
        if (is_lit(l) && is_lit(r)) {
          if (!lits_share(l, r, x.pos, &stopped)) return false;
        } else {
          bool swap = is_lit(l);
          const Val& walk = swap ? r : l;
          const Val& set = swap ? l : r;
          if (!each(walk, x.pos, &stopped, [&](const Val& e) {
                bool hit = false;
                if (!contains(set, e, x.pos, &hit)) return true;
                return hit;
              })) {
            return false;
          }
        }
        *out = (x.op == OP_IN) == stopped;
        return true;
      }
      case OP_SUBSET:
        return subset(l, r, x.pos, out);
      default:
        return fail_at(CU_EXPR_EBADEXPR, x.pos);
    }
  }

  bool arith(const XNode& x, Val* out) {
    Val l, r;
    if (!value(x.a, &l)) return false;
    if (x.op == OP_NEG) {
      if (l.k == V_INT) {
        // Negating in 128 bits makes the smallest int64 value harmless to negate; whether the
        // result can be held is left to val_from_i128().
        if (!val_from_i128(-val_i128(l), out)) return fail_at(CU_EXPR_EOVERFLOW, x.pos);
        return true;
      }
      if (l.k == V_FLT) {
        *out = l;
        out->f = -l.f;
        return true;
      }
      return fail_at(CU_EXPR_ETYPE, x.pos);
    }
    if (!value(x.b, &r)) return false;
    if (!is_num(l) || !is_num(r)) return fail_at(CU_EXPR_ETYPE, x.pos);
    if (l.k == V_INT && r.k == V_INT) {
      __int128 a = val_i128(l), b = val_i128(r), c = 0;
      switch (x.op) {
        case OP_ADD:
          c = a + b;
          break;
        case OP_SUB:
          c = a - b;
          break;
        case OP_MUL:
          // Both fit in 65 bits, so the product fits in 130: check before multiplying.
          if (a != 0 && b != 0) {
            unsigned __int128 ua = a < 0 ? -(unsigned __int128)a : (unsigned __int128)a;
            unsigned __int128 ub = b < 0 ? -(unsigned __int128)b : (unsigned __int128)b;
            // Dividing the limit avoids forming a product that may not fit in 128 bits. For 2^40
            // times 2^30 the limit divided by 2^30 is just under 2^34, so 2^40 is refused. The
            // sign is dealt with afterwards by val_from_i128().
            if (ua > (unsigned __int128)UINT64_MAX / ub) return fail_at(CU_EXPR_EOVERFLOW, x.pos);
          }
          c = a * b;
          break;
        case OP_DIV:
          if (b == 0) return fail_at(CU_EXPR_EDIVZERO, x.pos);
          // Integer division drops the fraction towards zero and the remainder takes the sign of
          // the left side: -7 / 2 is -3 and -7 % 2 is -1.
          c = a / b;
          break;
        case OP_MOD:
          if (b == 0) return fail_at(CU_EXPR_EDIVZERO, x.pos);
          c = a % b;
          break;
        default:
          return fail_at(CU_EXPR_EBADEXPR, x.pos);
      }
      if (!val_from_i128(c, out)) return fail_at(CU_EXPR_EOVERFLOW, x.pos);
      return true;
    }
    // One floating operand makes the whole operation floating, so integers beyond 2^53 may be
    // rounded here.
    double a = l.k == V_INT ? double(val_i128(l)) : l.f;
    double b = r.k == V_INT ? double(val_i128(r)) : r.f;
    double c = 0;
    switch (x.op) {
      case OP_ADD:
        c = a + b;
        break;
      case OP_SUB:
        c = a - b;
        break;
      case OP_MUL:
        c = a * b;
        break;
      case OP_DIV:
        if (b == 0) return fail_at(CU_EXPR_EDIVZERO, x.pos);
        c = a / b;
        break;
      case OP_MOD:
        if (b == 0) return fail_at(CU_EXPR_EDIVZERO, x.pos);
        c = std::fmod(a, b);
        break;
      default:
        return fail_at(CU_EXPR_EBADEXPR, x.pos);
    }
    out->k = V_FLT;
    out->f = c;
    // The result counts as single precision if a float32 took part and the other operand was a
    // float32 or an integer. A double on either side makes it a double, which num_cmp() then
    // compares in full.
    out->f32 = (l.k == V_INT || l.f32) && (r.k == V_INT || r.f32) && (l.f32 || r.f32);
    return true;
  }

  bool value(uint32_t n, Val* out) {
    const XNode& x = v_.nodes[n];
    switch (x.op) {
      case OP_CONST:
        *out = const_val(v_.consts[x.a]);
        return true;
      case OP_ARRAY: {
        const XArray& a = v_.arrays[x.a];
        out->k = V_ARR;
        out->a = ArrRef{};
        out->a.src = A_LIT;
        out->a.count = a.total;
        // The literal is not expanded; p points to its entry in the compiled block, and next() and
        // contains() work from the items there.
        out->a.p = &a;
        return true;
      }
      case OP_VAR:
        return var_val(v_.vars[x.a], out, x.pos);
      case OP_PARAM: {
        // Parameters come with the call, not with the expression, so a missing list or too short a
        // count is only found here, and only if the node is reached.
        if (!ext_ || !ext_->params || x.a >= ext_->param_count) {
          return fail_at(CU_EXPR_EPARAM, x.pos);
        }
        const cu_expr_param_t& p = ext_->params[x.a];
        if (p.data_type == QK_SD_PTR || p.data_type == QK_SD_PTR_ARRAY) {
          return fail_at(CU_EXPR_ETYPE, x.pos);
        }
        return mem_val(p.data_type, p.value, out, x.pos);
      }
      case OP_NODEID: {
        uint64_t id = 0;
        if (!node_id(v_.e, &id)) return fail_at(CU_EXPR_ENOVALUE, x.pos);
        *out = val_uint(id);
        return true;
      }
      case OP_NEG:
      case OP_ADD:
      case OP_SUB:
      case OP_MUL:
      case OP_DIV:
      case OP_MOD:
        return arith(x, out);
      // Logical and comparison nodes used as operands come through here and yield a V_BOOL. A new
      // operator that yields a plain value needs its own case above, because truth() would hand it
      // straight back to value().
      default: {
        bool t = false;
        if (!truth(n, &t)) return false;
        *out = val_bool(t);
        return true;
      }
    }
  }

  // Numbers are true when not zero, and strings, binaries, arrays and structures when not empty.
  // So the string "0" and an array holding just 0 are both true, and a NaN is true as well.
  static bool truthy(const Val& v) {
    switch (v.k) {
      case V_INT:
        return v.uns ? v.u != 0 : v.i != 0;
      case V_FLT:
        return v.f != 0;
      case V_STR:
      case V_BIN:
        return v.s.n != 0;
      case V_HND:
        return v.h.header || v.h.field1 || v.h.id[0] || v.h.id[1] || v.h.id[2] || v.h.id[3];
      case V_ARR:
        return v.a.count != 0;
      case V_SD:
        return v.sd && v.sd->count != 0;
      case V_BOOL:
        return v.b;
    }
    return false;
  }

  bool truth(uint32_t n, bool* out) {
    const XNode& x = v_.nodes[n];
    switch (x.op) {
      case OP_AND:
        // The operands are x.b entries of kids from x.a on, tried in order. The first false one
        // decides, so later operands are not evaluated and their errors do not appear; a test
        // placed first can guard the ones after it.
        for (uint32_t k = 0; k < x.b; ++k) {
          if (!truth(v_.kids[x.a + k], out)) return false;
          if (!*out) return true;
        }
        *out = true;
        return true;
      case OP_OR:
        // Mirrors the case above: the first true operand decides and the rest are skipped. With no
        // operands OP_OR gives false and OP_AND true.
        for (uint32_t k = 0; k < x.b; ++k) {
          if (!truth(v_.kids[x.a + k], out)) return false;
          if (*out) return true;
        }
        *out = false;
        return true;
      case OP_NOT:
        if (!truth(x.a, out)) return false;
        *out = !*out;
        return true;
      default:
        if (op_is_compare(x.op)) return compare(x, out);
        Val v;
        if (!value(n, &v)) return false;
        *out = truthy(v);
        return true;
    }
  }

  static constexpr uint64_t kMaxSteps = CU_EXPR_MAX_STEPS;

  View v_;
  int form_;
  const void* values_;
  // Number of entries behind values_: values, views or 8-byte slots, depending on the form.
  uint32_t count_;
  const cu_exec_ext_t* ext_;
  // Elements, items and pairs looked at so far, counted over the whole run and not per operator.
  uint64_t steps_ = 0;
};

}  // namespace

}  // namespace cu_expr_impl

using namespace cu_expr_impl;

extern "C" {

static int cu_exec_expr_1_body(const cu_expr_t* compiled, int form, const void* values,
                               uint32_t count, int* result, const cu_exec_ext_t* ext) {
  Call call("cu_exec_expr_1");
  // Checked first because the next statement writes through the pointer. From there on a failed
  // call leaves 0 in *result.
  if (!result) return fail(CU_EXPR_EINVAL, -1);
  *result = 0;
  if (!expr_ok(compiled)) return fail(CU_EXPR_EBADEXPR, -1);
  // The expression kinds are accepted as forms too, and all three mean values indexed by variable
  // id.
  if (form == CU_EXPR_KIND_MATCH || form == CU_EXPR_KIND_EVENT || form == CU_EXPR_KIND_EVENT_QOR) {
    form = CU_EXEC_INDEXED;
  }
  if (form != CU_EXEC_VIEWS && form != CU_EXEC_INDEXED && form != CU_EXEC_RECORD) {
    return fail(CU_EXPR_EFORM, -1);
  }
  // In the views form a variable selects its value by view number alone, so two different
  // variables could not be told apart.
  if (form == CU_EXEC_VIEWS && compiled->distinct_vars > 1) return fail(CU_EXPR_EFORM, -1);
  // With a count of 0 the bounds checks in var_val() refuse any access to the missing values,
  // while an expression without variables still evaluates.
  if (!values) count = 0;
  Eval ev(compiled, form, values, count, ext);
  int rc = ev.run(result);
  if (rc != 0) {
    const View v(compiled);
    // Name the variable or the operator at the fault in the message.
    for (uint32_t n = 0; n < compiled->n_nodes; ++n) {
      const XNode& x = v.nodes[n];
      // Nodes carry their text position, so the first one at the error position supplies the
      // excerpt. The error may lie at an array item rather than a node, and then no node need
      // match and no excerpt is set here.
      if (x.pos != ev.err_pos_) continue;
      if (x.op == OP_VAR) {
        const XVar& var = v.vars[x.a];
        set_excerpt_text(reinterpret_cast<const char*>(v.bytes + var.name_off), var.name_len);
      } else if (x.op != OP_CONST && x.op != OP_ARRAY) {
        const char* t = op_text(x.op);
        set_excerpt_text(t, strlen(t));
      }
      break;
    }
    return fail(rc, int(ev.err_pos_));
  }
  return 0;
}

int cu_exec_expr_1(const cu_expr_t* compiled, int form, const void* values, uint32_t count,
                   int* result, const cu_exec_ext_t* ext) {
  // The vectors used for regular expressions and range cover can throw, and an exception must not
  // cross the C interface, so it becomes an error code with no position.
  try {
    return cu_exec_expr_1_body(compiled, form, values, count, result, ext);
  } catch (const std::exception&) {
    return fail(CU_EXPR_ENOMEM, -1);  // out of memory in a container of the call
  }
}

}  // extern "C"
