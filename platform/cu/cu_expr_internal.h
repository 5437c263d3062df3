// Inner forms of the expression module: the compiled block, the run-time value, and the helpers
// that the compiler, evaluator, probe and expansion share. Not for callers outside cu_expr*.
//
// A compiled expression is one allocation: a header followed by sections of fixed-size records
// (nodes, child lists, variables, fields, constants, array items, arrays, regular-expression
// programs) and a byte pool (strings, handles, programs). Records refer to each other by index
// and to the pool by offset, so the block holds no pointers except the free function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/cu/cu_expr.h"

namespace cu_expr_impl {

enum Op : uint8_t {
  OP_CONST,   // a = constant
  OP_ARRAY,   // a = array literal
  OP_VAR,     // a = variable reference
  OP_PARAM,   // a = ordinal, b = constant holding the parameter's name
  OP_NODEID,  // __NodeID
  OP_NEG,     // a = operand
  OP_NOT,     // a = operand
  OP_ADD,     // a, b = operands
  OP_SUB,
  OP_MUL,
  OP_DIV,
  OP_MOD,
  OP_EQ,
  OP_NE,
  OP_LT,
  OP_LE,
  OP_GT,
  OP_GE,
  OP_MATCH,   // ?=
  OP_REGEX,   // =~  (aux = program + 1 when the pattern is a constant)
  OP_NREGEX,  // !~
  OP_IN,      // |<
  OP_NOTIN,   // ><
  OP_SUBSET,  // &<
  OP_AND,     // a = first child in the child list, b = count
  OP_OR,
  OP_COUNT
};

inline bool op_is_compare(uint8_t op) { return op >= OP_EQ && op <= OP_SUBSET; }
inline bool op_is_arith(uint8_t op) { return op >= OP_ADD && op <= OP_MOD; }
const char* op_text(uint8_t op);

// Static classes of a node's value. C_ARR is ORed onto the element class.
enum Cls : uint8_t {
  C_NONE = 0,
  C_NUM = 1,
  C_STR = 2,
  C_BIN = 3,
  C_HND = 4,
  C_SD = 5,
  C_BOOL = 6,
  C_DYN = 7,  // known only when evaluated (parameters)
  C_ANY = 8,  // element class of the empty array {}
  C_ARR = 0x10,
};
inline uint8_t cls_elem(uint8_t c) { return c & 0x0F; }
inline bool cls_is_array(uint8_t c) { return (c & C_ARR) != 0; }
uint8_t cls_of_type(int32_t type);  // C_NONE for types an expression cannot use

struct XNode {
  uint8_t op;
  uint8_t cls;
  uint16_t aux;
  uint32_t a;
  uint32_t b;
  uint32_t pos;  // byte offset in the text
};
static_assert(sizeof(XNode) == 16);

struct XVar {
  uint32_t id;        // variable number from the name callback
  int32_t base_type;  // the variable's data type
  int32_t type;       // the data type after the fields
  uint8_t view;       // 0 value, 1 @P, 2 @R, 3 @PR
  uint8_t nfields;
  uint16_t pad;
  uint32_t field_first;
  uint32_t name_off;  // the name as written, without its suffix
  uint32_t name_len;
};

struct XField {
  uint32_t id;
  int32_t type;
  uint32_t name_off;
  uint32_t name_len;
};

enum : uint8_t { F_UNSIGNED = 1, F_HEX = 2, F_FLOAT = 4 };

struct XConst {
  uint8_t cls;    // C_NUM, C_STR or C_HND
  uint8_t flags;  // F_*
  uint16_t pad;
  uint32_t len;  // string length
  union {
    int64_t i;
    uint64_t u;
    double f;
    uint64_t off;  // string or handle bytes in the pool
  } v;
};
static_assert(sizeof(XConst) == 16);

enum : uint8_t { IT_CONST = 0, IT_RANGE = 1, IT_NODEID = 2 };

struct XItem {
  uint8_t kind;
  uint8_t pad[3];
  uint32_t c0;  // constant (or low bound)
  uint32_t c1;  // high bound
  uint32_t pos;
};

struct XArray {
  uint32_t first;  // first item
  uint32_t n;      // items
  uint64_t total;  // elements, ranges counted out (saturates)
  uint8_t ecls;
  uint8_t pad[7];
};

struct XProg {
  uint32_t off;  // in the pool, 4-aligned
  uint32_t words;
};

}  // namespace cu_expr_impl

struct cu_expr {
  uint32_t magic;
  uint32_t size;
  int32_t kind;
  uint32_t root;
  uint32_t n_nodes, n_kids, n_vars, n_fields, n_consts, n_items, n_arrays, n_progs, n_bytes;
  uint32_t off_nodes, off_kids, off_vars, off_fields, off_consts, off_items, off_arrays, off_progs,
      off_bytes;
  uint32_t n_params;
  uint32_t distinct_vars;  // distinct variable numbers
  uint32_t single_var;     // the variable number when there is exactly one
  cu_expr_props_t props;
  uint32_t has_node_id;  // node_id below holds the node's id, read when compiled
  uint64_t node_id;
  void (*free_fn)(void*);
};

namespace cu_expr_impl {

constexpr uint32_t kMagic = 0x58455543;  // "CUEX"
constexpr uint32_t kNone = 0xFFFFFFFFu;

// Typed views of a compiled block.
struct View {
  const cu_expr* e;
  const XNode* nodes;
  const uint32_t* kids;
  const XVar* vars;
  const XField* fields;
  const XConst* consts;
  const XItem* items;
  const XArray* arrays;
  const XProg* progs;
  const uint8_t* bytes;
  explicit View(const cu_expr* x);
  const char* str(const XConst& c) const { return reinterpret_cast<const char*>(bytes + c.v.off); }
};

// A valid block: non-null with the magic of a live expression.
inline bool expr_ok(const cu_expr* e) { return e != nullptr && e->magic == kMagic; }

// ---- run-time values --------------------------------------------------------------------------

enum VK : uint8_t { V_INT = 1, V_FLT, V_STR, V_BIN, V_HND, V_ARR, V_SD, V_BOOL };

// Where the elements of an array value are.
enum : uint8_t {
  A_MEM,  // qk_value_t elements of an in-memory qk_array_t
  A_REC,  // 8-byte cells of an audit record's field data
  A_LIT,  // an array in braces of the expression
  A_SDF,  // one field of every element of an array of structured data
};

struct ArrRef {
  uint8_t src;
  int32_t et;           // element data type (A_MEM, A_REC, A_SDF)
  uint64_t count;       // elements (A_LIT: the literal's total)
  const void* p;        // A_MEM, A_SDF: qk_value_t*; A_REC: cells; A_LIT: XArray*
  const uint8_t* data;  // A_REC: start of the field's data (element offsets count from here)
  const XField* path;   // A_SDF: the fields to take from each element
  uint32_t npath;
};

struct Val {
  VK k;
  bool uns;  // V_INT: the value is u (unsigned)
  bool f32;  // V_FLT: single precision
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
    struct {
      const char* p;
      size_t n;
    } s;  // V_STR, V_BIN
    qk_resource_handle_t h;
    const qk_structured_data_t* sd;
    ArrRef a;
  };
  Val() : k(V_INT), uns(false), f32(false), i(0) {}
};

inline Val val_int(int64_t i) {
  Val v;
  v.k = V_INT;
  v.i = i;
  return v;
}
inline Val val_uint(uint64_t u) {
  Val v;
  v.k = V_INT;
  v.uns = true;
  v.u = u;
  return v;
}
inline Val val_bool(bool b) {
  Val v;
  v.k = V_BOOL;
  v.b = b;
  return v;
}
// An integer from a 128-bit value; false when out of the 64-bit ranges.
bool val_from_i128(__int128 x, Val* out);
inline __int128 val_i128(const Val& v) { return v.uns ? __int128(v.u) : __int128(v.i); }

// Reads the text form of a handle: six numbers (decimal, 0x hexadecimal or leading-0 octal)
// separated by blanks, each within its field. Blanks around are allowed.
bool parse_handle(const char* s, size_t n, qk_resource_handle_t* h);
void encode_handle(const qk_resource_handle_t& h, uint8_t out[20]);
void decode_handle(const uint8_t in[20], qk_resource_handle_t* h);

// Element data type of an array type (13..22), or the type itself.
int32_t base_type(int32_t type);
inline bool type_is_array(int32_t t) { return t >= QK_INT32_ARRAY && t <= QK_SD_PTR_ARRAY; }

// ---- patterns ---------------------------------------------------------------------------------

bool glob_match(const char* pat, size_t pn, const char* s, size_t sn);
bool glob_has_meta(const char* pat, size_t pn);
// Compiles a regular expression into `prog`; 0 or CU_EXPR_EPATTERN / CU_EXPR_ELIMIT.
int regex_compile(const char* pat, size_t pn, std::vector<uint32_t>* prog);
bool regex_search(const uint32_t* prog, size_t words, const char* s, size_t sn);

// ---- errors -----------------------------------------------------------------------------------

// Records a failure of the calling thread's expression call and sets its current error
// package (with the call's name and the excerpt set before); returns code.
int fail(int code, int position, int callback_result = 0);
// As fail, with the text of another message of the table than the error's own number.
int fail_message(int code, int message, int position, int callback_result);
void clear_error();
void set_call(const char* name);
// The excerpt of the message: the text from `position` on, or a given text.
void set_excerpt(const char* text, size_t len, int position);
void set_excerpt_text(const char* text, size_t len);

// Names the expression call for its messages and clears the thread's expression error.
struct Call {
  explicit Call(const char* name) {
    set_call(name);
    clear_error();
  }
};

// The node id behind __NodeID in expression e: the one the process set, else the node's id as it
// was when e was compiled; false when there is neither.
bool node_id(const cu_expr* e, uint64_t* id);
// The id the process set with cu_set_expr_node_id_1; false when none.
bool process_node_id(uint64_t* id);

}  // namespace cu_expr_impl
