// Helpers that the expression compiler, evaluator, probe and expansion share.
#include <cctype>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/cu/cu_expr_internal.h"

namespace cu_expr_impl {

// Supplies the conversions that translate between the forms an expression value takes: operator
// code to spelling, platform type to operand class, wide integer to value, handle text to handle
// to bytes, and compiled block to typed pointers. The functions share no state and can be called
// in any order. The compiler uses cls_of_type to type names and fields, and parse_handle followed
// by encode_handle to turn a string constant into the 20 bytes it stores. Failure is reported
// through the return value: an empty string, C_NONE or false.
const char* op_text(uint8_t op) {
  switch (op) {
    case OP_NEG:
      return "-";
    case OP_NOT:
      return "!";
    case OP_ADD:
      return "+";
    case OP_SUB:
      return "-";
    case OP_MUL:
      return "*";
    case OP_DIV:
      return "/";
    case OP_MOD:
      return "%";
    case OP_EQ:
      return "==";
    case OP_NE:
      return "!=";
    case OP_LT:
      return "<";
    case OP_LE:
      return "<=";
    case OP_GT:
      return ">";
    case OP_GE:
      return ">=";
    case OP_MATCH:
      return "?=";
    case OP_REGEX:
      return "=~";
    case OP_NREGEX:
      return "!~";
    case OP_IN:
      return "|<";
    case OP_NOTIN:
      return "><";
    case OP_SUBSET:
      return "&<";
    case OP_AND:
      return "&&";
    case OP_OR:
      return "||";
    default:
      return "";
  }
}

// An array type yields C_ARR combined with the class of one element, so QK_INT64_ARRAY gives C_ARR
// | C_NUM. The compiler rejects a name or field whose type maps to C_NONE.
uint8_t cls_of_type(int32_t type) {
  switch (type) {
    case QK_INT32:
    case QK_UINT32:
    case QK_INT64:
    case QK_UINT64:
    case QK_FLOAT32:
    case QK_FLOAT64:
      return C_NUM;
    case QK_CHAR_PTR:
      return C_STR;
    case QK_BINARY_PTR:
      return C_BIN;
    case QK_RSRC_HANDLE_PTR:
      return C_HND;
    case QK_SD_PTR:
      return C_SD;
    case QK_INT32_ARRAY:
    case QK_UINT32_ARRAY:
    case QK_INT64_ARRAY:
    case QK_UINT64_ARRAY:
    case QK_FLOAT32_ARRAY:
    case QK_FLOAT64_ARRAY:
      return C_ARR | C_NUM;
    case QK_CHAR_PTR_ARRAY:
      return C_ARR | C_STR;
    case QK_BINARY_PTR_ARRAY:
      return C_ARR | C_BIN;
    case QK_RSRC_HANDLE_PTR_ARRAY:
      return C_ARR | C_HND;
    case QK_SD_PTR_ARRAY:
      return C_ARR | C_SD;
    default:
      return C_NONE;
  }
}

// Depends on the array types being numbered in the same order as the plain ones, since the offset
// from QK_INT32_ARRAY is reapplied to QK_INT32.
int32_t base_type(int32_t type) {
  if (type_is_array(type)) return type - QK_INT32_ARRAY + QK_INT32;
  return type;
}

// Prefers the signed form: 5 becomes a signed value, 2^63 an unsigned one, while 2^64 or anything
// below INT64_MIN returns false and leaves *out untouched.
bool val_from_i128(__int128 x, Val* out) {
  if (x >= __int128(INT64_MIN) && x <= __int128(INT64_MAX)) {
    *out = val_int(int64_t(x));
    return true;
  }
  if (x > 0 && x <= __int128(UINT64_MAX)) {
    *out = val_uint(uint64_t(x));
    return true;
  }
  return false;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One unsigned number with automatic base; false when there is no digit or it overflows.
bool read_number(const char* s, size_t n, size_t* i, uint64_t* out) {
  // Works on a copy of the position, so *i and *out change only on success.
  size_t j = *i;
  unsigned base = 10;
  if (j + 1 < n && s[j] == '0' && (s[j + 1] == 'x' || s[j + 1] == 'X')) {
    base = 16;
    j += 2;
  } else if (j < n && s[j] == '0') {
    // The leading zero is left in place as a digit, so a lone "0" still reads as zero. "017" gives
    // 15 and "08" fails, because 8 is not below the base.
    base = 8;
  }
  size_t start = j;
  // The wider type lets the step that passes UINT64_MAX be seen before it could wrap.
  unsigned __int128 v = 0;
  while (j < n) {
    char c = s[j];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = unsigned(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = unsigned(c - 'A' + 10);
    } else {
      break;
    }
    if (d >= base) return false;
    v = v * base + d;
    if (v > UINT64_MAX) return false;
    ++j;
  }
  if (j == start) return false;
  *out = uint64_t(v);
  *i = j;
  return true;
}

}  // namespace

// Expects exactly six numbers, such as "1 2 3 4 5 6", with blanks allowed at both ends. *h is
// written after the whole text has been accepted.
bool parse_handle(const char* s, size_t n, qk_resource_handle_t* h) {
  static const uint64_t kMax[6] = {0xffff, 0xffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
  uint64_t f[6];
  size_t i = 0;
  for (int k = 0; k < 6; ++k) {
    size_t before = i;
    while (i < n && is_blank(s[i])) ++i;
    if (k > 0 && i == before) return false;  // numbers are separated by blanks
    if (!read_number(s, n, &i, &f[k]) || f[k] > kMax[k]) return false;
  }
  while (i < n && is_blank(s[i])) ++i;
  if (i != n) return false;
  h->header = uint16_t(f[0]);
  h->field1 = uint16_t(f[1]);
  for (int k = 0; k < 4; ++k) h->id[k] = uint32_t(f[2 + k]);
  return true;
}

// Bytes 0-1 hold header, 2-3 field1 and 4-19 the four id words, little-endian on any host.
// decode_handle reads the same layout, so the two must change together.
void encode_handle(const qk_resource_handle_t& h, uint8_t out[20]) {
  qk::put_le16(out, h.header);
  qk::put_le16(out + 2, h.field1);
  for (int k = 0; k < 4; ++k) qk::put_le32(out + 4 + 4 * k, h.id[k]);
}

void decode_handle(const uint8_t in[20], qk_resource_handle_t* h) {
  h->header = qk::get_le16(in);
  h->field1 = qk::get_le16(in + 2);
  for (int k = 0; k < 4; ++k) h->id[k] = qk::get_le32(in + 4 + 4 * k);
}

// The header stores offsets from the start of the block, not pointers. The resulting pointers are
// good for as long as the block exists.
View::View(const cu_expr* x) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(x);
  e = x;
  nodes = reinterpret_cast<const XNode*>(b + x->off_nodes);
  kids = reinterpret_cast<const uint32_t*>(b + x->off_kids);
  vars = reinterpret_cast<const XVar*>(b + x->off_vars);
  fields = reinterpret_cast<const XField*>(b + x->off_fields);
  consts = reinterpret_cast<const XConst*>(b + x->off_consts);
  items = reinterpret_cast<const XItem*>(b + x->off_items);
  arrays = reinterpret_cast<const XArray*>(b + x->off_arrays);
  progs = reinterpret_cast<const XProg*>(b + x->off_progs);
  bytes = b + x->off_bytes;
}

}  // namespace cu_expr_impl
