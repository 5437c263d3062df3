// An expression written back as text (cu_expand_expr_1), and the comparison of the forms of two
// expressions (cu_same_expr_1).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cu/cu_expr_internal.h"

namespace cu_expr_impl {

namespace {

// Upper bound on the elements one array constant may have when as_value unfolds it for the
// callback. Ranges count by their elements: {1..65536} still passes, while {0..65536} has 65537
// and ends in CU_EXPR_ELIMIT.
constexpr uint64_t kMaxExpanded = 65536;

// Goes by the length n and not by a terminator, so a zero byte inside the text is written as \x00
// instead of cutting the text short.
void put_string(std::string* out, const char* s, size_t n) {
  out->push_back('"');
  for (size_t i = 0; i < n; ++i) {
    // The unsigned type matters where char is signed: a byte from 0x80 up would be negative there,
    // pass the c < 0x20 test and be escaped. As it is, UTF-8 bytes go through unchanged.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\r':
        *out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\x%02x", c);
          *out += buf;
        } else {
          out->push_back(char(c));
        }
    }
  }
  out->push_back('"');
}

void put_handle(std::string* out, const qk_resource_handle_t& h) {
  char buf[80];
  snprintf(buf, sizeof buf, "\"0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x\"", h.header, h.field1,
           h.id[0], h.id[1], h.id[2], h.id[3]);
  *out += buf;
}

// Seventeen significant digits are enough for a double to read back as the same value. 2.0 prints
// as "2" and gets ".0" added; 1e+20 is kept by its "e", and inf and nan by their "n".
void put_double(std::string* out, double d) {
  char buf[40];
  snprintf(buf, sizeof buf, "%.17g", d);
  std::string s = buf;
  // Keep it a float when it is read again.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  *out += s;
}

// Walks the compiled tree from the root and appends to one string. The first failure stays in err_
// and is never reset, and node() writes nothing once it is set, so a failed run leaves a partial
// text that has to be dropped.
class Writer {
 public:
  Writer(const cu_expr* e, uint32_t translate, cu_expand_name_cb_t name_cb,
         cu_expand_value_cb_t value_cb, cu_expand_free_cb_t free_cb, void* data)
      : v_(e),
        translate_(translate),
        name_cb_(name_cb),
        value_cb_(value_cb),
        free_cb_(free_cb),
        data_(data) {}

  int write(std::string* out) {
    node(v_.e->root, out);
    return err_;
  }

 private:
  // Binding strength of a node as written; an operand is put in parentheses only when it binds
  // less strongly than its place needs, so the text nests no deeper than the one compiled.
  int prec(uint32_t n) const {
    switch (v_.nodes[n].op) {
      case OP_OR:
        return 1;
      case OP_AND:
        return 2;
      case OP_NOT:
        return 3;
      case OP_ADD:
      case OP_SUB:
        return 5;
      case OP_MUL:
      case OP_DIV:
      case OP_MOD:
        return 6;
      case OP_NEG:
        return 7;
      case OP_CONST:
      case OP_ARRAY:
      case OP_VAR:
      case OP_PARAM:
      case OP_NODEID:
        return 8;
      default:
        // Comparisons bind tighter than "!" (3) and looser than sums (5): a negated comparison
        // needs no parentheses, but a "!" used as an operand of a comparison gets them.
        return 4;  // comparisons
    }
  }
  // `need` is the lowest strength that may stand bare in this place. An OP_OR (1) under an OP_AND,
  // which asks for 3, is wrapped; a comparison (4) there is not.
  void operand(uint32_t n, int need, std::string* out) {
    if (prec(n) < need) {
      out->push_back('(');
      node(n, out);
      out->push_back(')');
    } else {
      node(n, out);
    }
  }

  void constant(const XConst& c, std::string* out) {
    if (c.cls == C_STR) {
      put_string(out, v_.str(c), c.len);
    } else if (c.cls == C_HND) {
      qk_resource_handle_t h;
      decode_handle(v_.bytes + c.v.off, &h);
      put_handle(out, h);
    } else if (c.flags & F_FLOAT) {
      put_double(out, c.v.f);
    } else {
      char buf[40];
      // The flag keeps the base the constant was marked with, so a hexadecimal constant does not
      // come back as decimal.
      if (c.flags & F_HEX) {
        if (c.flags & F_UNSIGNED) {
          snprintf(buf, sizeof buf, "0x%" PRIx64, c.v.u);
        } else if (c.v.i < 0) {
          // The magnitude is formed in unsigned arithmetic because negating INT64_MIN as a signed
          // number overflows. -255 gives -0xff, and INT64_MIN gives -0x8000000000000000.
          snprintf(buf, sizeof buf, "-0x%" PRIx64, uint64_t(0) - uint64_t(c.v.i));
        } else {
          snprintf(buf, sizeof buf, "0x%" PRIx64, uint64_t(c.v.i));
        }
      } else if (c.flags & F_UNSIGNED) {
        snprintf(buf, sizeof buf, "%" PRIu64, c.v.u);
      } else {
        snprintf(buf, sizeof buf, "%" PRId64, c.v.i);
      }
      *out += buf;
    }
  }

  void array(const XArray& a, std::string* out) {
    out->push_back('{');
    // Loops over the stored items, not the unfolded elements, so a range stays a range: {1..5,9}
    // has two items here although it stands for six values.
    for (uint32_t k = 0; k < a.n; ++k) {
      if (k) out->push_back(',');
      const XItem& it = v_.items[a.first + k];
      if (it.kind == IT_NODEID) {
        *out += "__NodeID";
      } else {
        constant(v_.consts[it.c0], out);
        if (it.kind == IT_RANGE) {
          *out += "..";
          constant(v_.consts[it.c1], out);
        }
      }
    }
    out->push_back('}');
  }

  void variable(const XVar& var, std::string* out) {
    const char* name = nullptr;
    if (name_cb_) {
      // A name is appended to the text before the next callback call, so the callback's string
      // need not last longer than that. A null name ends the whole expansion with CU_EXPR_ENAME.
      name = name_cb_(data_, var.id, CU_EXPR_NO_PARENT);
      if (!name) {
        err_ = CU_EXPR_ENAME;
        return;
      }
      *out += name;
    } else {
      out->append(reinterpret_cast<const char*>(v_.bytes + var.name_off), var.name_len);
    }
    static const char* const kSuffix[4] = {"", "@P", "@R", "@PR"};
    *out += kSuffix[var.view & 3];
    // Each field is named relative to what stands just before it. For a variable 7 with fields 3
    // and 4, the callback is asked for (7, CU_EXPR_NO_PARENT), then (3, 7), then (4, 3).
    uint32_t parent = var.id;
    for (uint32_t k = 0; k < var.nfields; ++k) {
      const XField& f = v_.fields[var.field_first + k];
      out->push_back('.');
      if (name_cb_) {
        name = name_cb_(data_, f.id, parent);
        if (!name) {
          err_ = CU_EXPR_ENAME;
          return;
        }
        *out += name;
      } else {
        out->append(reinterpret_cast<const char*>(v_.bytes + f.name_off), f.name_len);
      }
      parent = f.id;
    }
  }

  // ---- translation of the constants compared with one variable --------------------------------

  bool is_translated(uint32_t n) const {
    const XNode& x = v_.nodes[n];
    if (x.op != OP_VAR) return false;
    const XVar& var = v_.vars[x.a];
    // The view is not looked at, so constants compared with the variable under @P, @R or @PR are
    // translated too. A variable followed by fields does not count.
    return var.id == translate_ && var.nfields == 0;
  }

  // 128 bits hold the full signed and unsigned 64-bit ranges, so constants of either kind can be
  // compared and counted without wrapping.
  static __int128 c128(const XConst& c) {
    return (c.flags & F_UNSIGNED) ? __int128(c.v.u) : __int128(c.v.i);
  }

  // The constant operand n as a value for the callback. Returns false when it has no such form
  // (it is then written as it stands). `store` keeps what the value points to.
  bool as_value(uint32_t n, qk_data_type_t* type, qk_value_t* value, std::vector<uint8_t>* store) {
    const XNode& x = v_.nodes[n];
    memset(value, 0, sizeof *value);
    if (x.op == OP_CONST) {
      const XConst& c = v_.consts[x.a];
      if (c.cls == C_STR) {
        // Takes one byte past the text as its terminator, so this relies on a zero byte following
        // each text in the compiled bytes.
        store->assign(v_.bytes + c.v.off, v_.bytes + c.v.off + c.len + 1);
        *type = QK_CHAR_PTR;
        value->ptr_char = reinterpret_cast<char*>(store->data());
      } else if (c.cls == C_HND) {
        store->resize(sizeof(qk_resource_handle_t));
        decode_handle(v_.bytes + c.v.off, reinterpret_cast<qk_resource_handle_t*>(store->data()));
        *type = QK_RSRC_HANDLE_PTR;
        value->ptr_rsrc_handle = reinterpret_cast<qk_resource_handle_t*>(store->data());
      } else if (c.flags & F_FLOAT) {
        *type = QK_FLOAT64;
        value->val_float64 = c.v.f;
      } else if (c.flags & F_UNSIGNED) {
        *type = QK_UINT64;
        value->val_uint64 = c.v.u;
      } else {
        *type = QK_INT64;
        value->val_int64 = c.v.i;
      }
      return true;
    }
    if (x.op != OP_ARRAY) return false;
    const XArray& a = v_.arrays[x.a];
    // Checked before any memory is sized from a.total. Unlike the other false returns this one
    // sets err_, which is how translated() tells a failure from an operand to be written as it
    // stands.
    if (a.total > kMaxExpanded) {
      err_ = CU_EXPR_ELIMIT;
      return false;
    }
    uint8_t ecls = a.ecls;
    bool any_float = false, any_unsigned = false;
    size_t text_bytes = 0;
    for (uint32_t k = 0; k < a.n; ++k) {
      const XItem& it = v_.items[a.first + k];
      // __NodeID has no fixed value to hand over, so one such item keeps the whole array from
      // being translated.
      if (it.kind == IT_NODEID) return false;
      const XConst& c = v_.consts[it.c0];
      if (c.flags & F_FLOAT) any_float = true;
      // The upper end of a range is tested as well: in {1..18446744073709551615} it alone may
      // carry the unsigned flag, and the elements would not fit QK_INT64.
      if ((c.flags & F_UNSIGNED) ||
          (it.kind == IT_RANGE && (v_.consts[it.c1].flags & F_UNSIGNED))) {
        any_unsigned = true;
      }
      if (c.cls == C_STR) text_bytes += c.len + 1;
    }
    size_t count = size_t(a.total);
    size_t head = sizeof(qk_array_t) + count * sizeof(qk_value_t);
    // Room behind the elements for what they point to. Texts "ab" and "c" take 3 + 2 = 5 bytes
    // with their terminators; handles take one structure each; numbers need none.
    size_t elem_bytes = ecls == C_HND ? count * sizeof(qk_resource_handle_t) : text_bytes;
    // The buffer gets its full size once, here. Pointers into it are stored from now on, so
    // growing it later would leave them dangling.
    store->assign(head + elem_bytes + 8, 0);
    auto* arr = reinterpret_cast<qk_array_t*>(store->data());
    uint8_t* extra = store->data() + head;
    arr->count = uint32_t(count);
    // One type has to serve all elements. A float anywhere wins over unsigned, and unsigned over
    // signed: {1, 2.5} is passed as QK_FLOAT64 with 1 turned into 1.0.
    qk_data_type_t et;
    if (ecls == C_STR) {
      et = QK_CHAR_PTR;
    } else if (ecls == C_HND) {
      et = QK_RSRC_HANDLE_PTR;
    } else if (any_float) {
      et = QK_FLOAT64;
    } else {
      et = any_unsigned ? QK_UINT64 : QK_INT64;
    }
    arr->element_type = et;
    size_t i = 0;
    for (uint32_t k = 0; k < a.n; ++k) {
      const XItem& it = v_.items[a.first + k];
      const XConst& c = v_.consts[it.c0];
      if (it.kind == IT_RANGE) {
        // The 128-bit counter can step past the upper end, so a range ending at UINT64_MAX or
        // INT64_MAX still terminates. 3..5 fills three slots, and the slots filled must agree with
        // a.total, which sized the array.
        for (__int128 v = c128(c); v <= c128(v_.consts[it.c1]); ++v) {
          if (et == QK_FLOAT64) {
            arr->elements[i++].val_float64 = double(v);
          } else if (et == QK_UINT64) {
            arr->elements[i++].val_uint64 = uint64_t(v);
          } else {
            arr->elements[i++].val_int64 = int64_t(v);
          }
        }
        continue;
      }
      qk_value_t& e = arr->elements[i++];
      if (et == QK_CHAR_PTR) {
        memcpy(extra, v_.str(c), c.len);
        extra[c.len] = 0;
        e.ptr_char = reinterpret_cast<char*>(extra);
        extra += c.len + 1;
      } else if (et == QK_RSRC_HANDLE_PTR) {
        auto* h = reinterpret_cast<qk_resource_handle_t*>(extra);
        decode_handle(v_.bytes + c.v.off, h);
        e.ptr_rsrc_handle = h;
        extra += sizeof(qk_resource_handle_t);
      } else if (et == QK_FLOAT64) {
        e.val_float64 = (c.flags & F_FLOAT) ? c.v.f : double(c128(c));
      } else if (et == QK_UINT64) {
        e.val_uint64 = uint64_t(c128(c));
      } else {
        e.val_int64 = int64_t(c128(c));
      }
    }
    *type = qk_data_type_t(et - QK_INT32 + QK_INT32_ARRAY);
    value->ptr_array = arr;
    return true;
  }

  // Writes a value the callback made.
  void value(qk_data_type_t type, const qk_value_t& v, std::string* out) {
    // Only the plain integer cases leave the switch by break and use this buffer; the others
    // append for themselves and return.
    char buf[40];
    switch (type) {
      case QK_INT32:
        snprintf(buf, sizeof buf, "%d", v.val_int32);
        break;
      case QK_UINT32:
        snprintf(buf, sizeof buf, "%u", v.val_uint32);
        break;
      case QK_INT64:
        snprintf(buf, sizeof buf, "%" PRId64, v.val_int64);
        break;
      case QK_UINT64:
        snprintf(buf, sizeof buf, "0x%" PRIx64, v.val_uint64);
        break;
      case QK_FLOAT32:
        put_double(out, v.val_float32);
        return;
      case QK_FLOAT64:
        put_double(out, v.val_float64);
        return;
      case QK_CHAR_PTR: {
        // A null text or handle from the callback is not dereferenced: the text is written as an
        // empty string, the handle with all its fields zero.
        const char* s = v.ptr_char ? v.ptr_char : "";
        put_string(out, s, strlen(s));
        return;
      }
      case QK_RSRC_HANDLE_PTR: {
        qk_resource_handle_t zero{};
        put_handle(out, v.ptr_rsrc_handle ? *v.ptr_rsrc_handle : zero);
        return;
      }
      default:
        // Arrays recurse once per element. Security descriptors and binaries, single or in arrays,
        // have no written form here and end in CU_EXPR_EOPERAND.
        if (type_is_array(type) && type != QK_SD_PTR_ARRAY && type != QK_BINARY_PTR_ARRAY) {
          out->push_back('{');
          const qk_array_t* a = v.ptr_array;
          // The element type comes from the type the callback reported, not from the element_type
          // field in the array itself. A null array is written as {}.
          qk_data_type_t et = qk_data_type_t(base_type(type));
          for (uint32_t i = 0; a && i < a->count; ++i) {
            if (i) out->push_back(',');
            value(et, a->elements[i], out);
            if (err_) return;
          }
          out->push_back('}');
          return;
        }
        err_ = CU_EXPR_EOPERAND;
        return;
    }
    *out += buf;
  }

  // Writes constant operand n, translated when the callback asks for it.
  void translated(uint32_t n, std::string* out) {
    qk_data_type_t type = QK_UNKNOWN;
    qk_value_t val;
    // Owns the memory val points into, so it has to stay alive until the callback has returned.
    std::vector<uint8_t> store;
    if (!value_cb_ || !as_value(n, &type, &val, &store)) {
      // No value form and no error: the constant is written unchanged. With err_ set, nothing more
      // is added.
      if (!err_) node(n, out);
      return;
    }
    qk_data_type_t out_type = QK_UNKNOWN;
    qk_value_t out_val;
    memset(&out_val, 0, sizeof out_val);
    // The callback answers 0 to keep the constant and 1 to use out_val; anything else fails with
    // CU_EXPR_EINVAL.
    int rc = value_cb_(data_, translate_, type, &val, &out_type, &out_val);
    if (rc == 0) {
      node(n, out);
      return;
    }
    if (rc != 1) {
      err_ = CU_EXPR_EINVAL;
      return;
    }
    value(out_type, out_val, out);
    // Runs only after an answer of 1, and after value() has copied the contents into the text. It
    // also runs when value() set an error, so the callback's memory is still handed back.
    if (free_cb_) free_cb_(data_, out_type, &out_val);
  }

  void node(uint32_t n, std::string* out) {
    if (err_) return;
    const XNode& x = v_.nodes[n];
    switch (x.op) {
      case OP_CONST:
        constant(v_.consts[x.a], out);
        return;
      case OP_ARRAY:
        array(v_.arrays[x.a], out);
        return;
      case OP_VAR:
        variable(v_.vars[x.a], out);
        return;
      case OP_PARAM:
        out->push_back('$');
        // The parameter's name is the constant indexed by x.b; its characters are appended without
        // quotes.
        out->append(v_.str(v_.consts[x.b]), v_.consts[x.b].len);
        return;
      case OP_NODEID:
        *out += "__NodeID";
        return;
      case OP_NEG:
        out->push_back('-');
        // Sums and products are wrapped, as in -(a + b), since the bare form would negate only the
        // first operand.
        operand(x.a, 7, out);
        return;
      case OP_NOT:
        out->push_back('!');
        operand(x.a, 3, out);
        return;
      case OP_AND:
      case OP_OR:
        for (uint32_t k = 0; k < x.b; ++k) {
          if (k) {
            out->push_back(' ');
            *out += op_text(x.op);
            out->push_back(' ');
          }
          // Asks for one more than the node's own strength, so a nested node of the same kind
          // keeps its parentheses and its grouping. OP_AND (2) stands bare under OP_OR.
          operand(v_.kids[x.a + k], x.op == OP_OR ? 2 : 3, out);
        }
        return;
      default: {
        // Comparisons take sums on both sides; + and - group to the left, * / % likewise.
        int p = prec(n);
        int need_l = op_is_compare(x.op) ? 5 : p;
        // The extra 1 on the right keeps a - (b - c) apart from a - b - c: the inner difference
        // has strength 5 but needs 6. On the left 5 suffices, so (a - b) - c loses its
        // parentheses.
        int need_r = op_is_compare(x.op) ? 5 : p + 1;
        // Strength 8 picks out the leaves. Variables, parameters and __NodeID pass this test too,
        // but as_value refuses them and they are written as usual.
        bool left = op_is_compare(x.op) && is_translated(x.b) && prec(x.a) == 8;
        bool right = op_is_compare(x.op) && is_translated(x.a) && prec(x.b) == 8;
        if (left) {
          translated(x.a, out);
        } else {
          operand(x.a, need_l, out);
        }
        out->push_back(' ');
        *out += op_text(x.op);
        out->push_back(' ');
        if (right) {
          translated(x.b, out);
        } else {
          operand(x.b, need_r, out);
        }
        return;
      }
    }
  }

  View v_;
  uint32_t translate_;
  cu_expand_name_cb_t name_cb_;
  cu_expand_value_cb_t value_cb_;
  cu_expand_free_cb_t free_cb_;
  void* data_;
  int err_ = 0;
};

// The form of the expression under n: operators and variables as they are, every constant as
// its kind only; && and || operands sorted, comparisons with the constant on the right.
std::string form(const View& v, uint32_t n) {
  const XNode& x = v.nodes[n];
  // Parameters are not counted as constants, so a comparison with a parameter on the left is not
  // turned round.
  auto is_const = [&](uint32_t k) {
    uint8_t op = v.nodes[k].op;
    return op == OP_CONST || op == OP_ARRAY || op == OP_NODEID;
  };
  switch (x.op) {
    case OP_CONST: {
      const XConst& c = v.consts[x.a];
      // The value is dropped on purpose of the comparison: v == 5 and v == 9 have the same form,
      // while v == "x" differs from both.
      return c.cls == C_STR ? "s" : c.cls == C_HND ? "h" : "n";
    }
    case OP_ARRAY:
      return "a";
    case OP_NODEID:
      // Shares the letter of a number, so comparing with __NodeID and comparing with 5 give one
      // form.
      return "n";
    case OP_PARAM:
      return "$";
    case OP_VAR: {
      // Identified by ids, not names. The view and the whole field path count, so the same
      // variable with and without @P differs.
      const XVar& var = v.vars[x.a];
      std::string s = "v";
      s += std::to_string(var.id);
      s += '@';
      s += std::to_string(var.view);
      for (uint32_t k = 0; k < var.nfields; ++k) {
        s += '.';
        s += std::to_string(v.fields[var.field_first + k].id);
      }
      return s;
    }
    case OP_NEG:
    case OP_NOT: {
      std::string s = op_text(x.op);
      s += '(';
      s += form(v, x.a);
      s += ')';
      return s;
    }
    case OP_AND:
    case OP_OR: {
      std::vector<std::string> parts;
      for (uint32_t k = 0; k < x.b; ++k) parts.push_back(form(v, v.kids[x.a + k]));
      // Sorting makes the order of operands irrelevant. Repeated operands are kept, so a && a does
      // not match a.
      std::sort(parts.begin(), parts.end());
      std::string s = op_text(x.op);
      s += "(";
      for (const auto& p : parts) {
        s += p;
        s += ',';
      }
      return s + ")";
    }
    default: {
      uint8_t op = x.op;
      uint32_t l = x.a, r = x.b;
      // Turned only when exactly the left side is constant: 5 < v becomes v > 5. Two variables
      // keep their order, so x == y and y == x have different forms.
      if (op_is_compare(op) && is_const(l) && !is_const(r)) {
        bool turn = true;
        switch (op) {
          case OP_LT:
            op = OP_GT;
            break;
          case OP_LE:
            op = OP_GE;
            break;
          case OP_GT:
            op = OP_LT;
            break;
          case OP_GE:
            op = OP_LE;
            break;
          case OP_EQ:
          case OP_NE:
          case OP_IN:
          case OP_NOTIN:
            break;
          default:
            // The remaining comparisons have no mirrored operator, so their operands stay where
            // they are.
            turn = false;
        }
        if (turn) std::swap(l, r);
      }
      std::string s = op_text(op);
      s += '(';
      s += form(v, l);
      s += ',';
      s += form(v, r);
      s += ')';
      return s;
    }
  }
}

}  // namespace

}  // namespace cu_expr_impl

using namespace cu_expr_impl;

extern "C" {

int cu_same_expr_1(const cu_expr_t* a, const cu_expr_t* b, int /*flags*/, int* same) {
  Call call("cu_same_expr_1");
  if (!same) return fail(CU_EXPR_EINVAL, -1);
  *same = 0;
  // *same is already 0 here, so a caller that gets an error still finds a defined value.
  if (!expr_ok(a) || !expr_ok(b)) return fail(CU_EXPR_EBADEXPR, -1);
  try {
    *same = form(View(a), a->root) == form(View(b), b->root) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    return fail(CU_EXPR_ENOMEM, -1);
  }
  return 0;
}

int cu_expand_expr_1(const cu_expr_t* compiled, uint32_t translate_id, cu_expand_name_cb_t name_cb,
                     cu_expand_value_cb_t value_cb, cu_expand_free_cb_t free_cb, void* data,
                     char** text, const cu_expr_mem_t* mem) {
  Call call("cu_expand_expr_1");
  // Both functions must be given when mem is, although only alloc is called here. This failure
  // returns before *text is touched; later ones leave it null.
  if (!text || (mem && (!mem->alloc || !mem->free))) return fail(CU_EXPR_EINVAL, -1);
  *text = nullptr;
  if (!expr_ok(compiled)) return fail(CU_EXPR_EBADEXPR, -1);
  // The text is completed here first, so an error in the walk or a callback happens before any
  // memory is taken for the caller.
  std::string out;
  int rc = 0;
  try {
    rc = Writer(compiled, translate_id, name_cb, value_cb, free_cb, data).write(&out);
  } catch (const std::bad_alloc&) {
    return fail(CU_EXPR_ENOMEM, -1);
  }
  if (rc != 0) return fail(rc, -1);
  // The result passes to the caller and comes from mem->alloc or malloc, so it has to be released
  // by the matching function.
  char* t = static_cast<char*>(mem ? mem->alloc(out.size() + 1) : malloc(out.size() + 1));
  if (!t) return fail(CU_EXPR_ENOMEM, -1);
  memcpy(t, out.c_str(), out.size() + 1);
  *text = t;
  return 0;
}

}  // extern "C"
