// Expressions of the common utilities: selection strings, event and rearm expressions, registry
// selections with bound parameters, program filters and audit-record match criteria.
//
// One language serves every caller; what differs is how names are resolved (a callback of the
// caller), and how values are handed to the evaluator (the value form of cu_exec_expr_1).
//
// Language
//   expr     := or
//   or       := and { "||" and }
//   and      := not { "&&" not }
//   not      := "!" not | compare
//   compare  := sum [ cmpop sum ]                     (comparisons do not chain)
//   cmpop    := "==" "!=" "<" "<=" ">" ">="           ordering and equality
//             | "?="                                  wildcard match: * any run, ? one character,
//                                                     [abc] [a-z] [!x] classes, \ quotes the next
//             | "=~" "!~"                             regular expression found / not found
//             | "|<"                                  the two sides share an element ("in")
//             | "><"                                  the two sides share no element
//             | "&<"                                  every element of the left is in the right
//   sum      := product { ("+" | "-") product }
//   product  := unary { ("*" | "/" | "%") unary }
//   unary    := "-" unary | "+" unary | primary
//   primary  := number | string | "$"NAME | "__NodeID" | name { "." field }
//             | "(" expr ")" | "{" [ item { "," item } ] "}"
//   item     := [-]integer [ ".." [-]integer ] | [-]number | string | "__NodeID"
//
// - Numbers: decimal or 0x hexadecimal integers up to 2^64-1, and decimal floats (1.5, 2e-3).
// - Strings in single or double quotes; escapes \\ \' \" \n \t \r \xHH; a backslash before any
//   other character stays in the string with that character (so patterns keep their quoting).
// - Names are resolved by the caller's callback, once for every place a name is written, in the
//   order of the text. In event kinds (2 and 3) a name may end in "@" and letters: "@P" is the
//   previous value, "@R" the raw value, "@PR" / "@RP" the previous raw value. The whole written
//   name, suffix included, reaches the callback. A field of a structured-data variable is
//   written name.field; the callback is called for the field with the parent's number.
// - "$NAME" is a parameter; parameters are numbered 0, 1, ... in the order they are written
//   (the same name written twice is two parameters) and bound when the expression is evaluated.
// - "__NodeID" is the 64-bit id of the node that evaluates: the id the process set with
//   cu_set_expr_node_id_1, else the node's id (cu_get_node_id_1) read when the expression was
//   compiled.
// - A scalar compared with an array is taken as a one-element array: "NodeIDs==0x1f" is
//   "NodeIDs=={0x1f}". The pattern operators on an array of strings hold when any element
//   matches. The set operators take scalars as one-element sets.
// - A value alone in a logical place is true when it is non-zero or non-empty.
// - A string compared with a resource handle is read as six numbers, "0x%04x 0x%04x 0x%08x
//   0x%08x 0x%08x 0x%08x".
//
// Limits: a text longer than CU_EXPR_MAX_TEXT bytes, nesting deeper than CU_EXPR_MAX_NESTING,
// an expression tree deeper than CU_EXPR_MAX_DEPTH or larger than CU_EXPR_MAX_NODES is refused
// with CU_EXPR_ELIMIT or CU_EXPR_EDEPTH; no input can exhaust the stack. An evaluation that
// would compare more than CU_EXPR_MAX_STEPS elements (two huge arrays against each other) stops
// with CU_EXPR_ELIMIT; ranges in braces are tested by their bounds and count as one step.
//
// Errors: every call returns 0 or one of the numbers below. A failing call leaves the position
// of the fault (a byte offset into the text, or of the operator that failed while evaluating)
// in the thread's expression error (cu_get_expr_error_1) and sets the thread's current error
// package (catalog "qk_cu_expr.cat", set CU_EXPR_MSG_SET, message number = error number; the
// call's name, the character (from 1) and the text there as inserts).
// Callers map the numbers as they need: qord ORs compile results into 0x60000 (selections) or
// 0x50000 (event expressions), and turns evaluation results 5, 6, 7, 8, 13 into 1 to 5.
//
// Thread safety: a compiled expression is never changed after it is made; any number of threads
// may evaluate, probe, expand and compare it at the same time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cu/cu_types.h"

extern "C" {

enum {
  CU_EXPR_ESYNTAX = 1,    // a token stands where it cannot, or one is missing
  CU_EXPR_ECHAR = 2,      // a character that no token begins with
  CU_EXPR_ESTRING = 3,    // a string without its closing quote, or with \x00
  CU_EXPR_ENUMBER = 4,    // a malformed number, or one out of range
  CU_EXPR_EDIVZERO = 5,   // division or remainder by zero
  CU_EXPR_EOVERFLOW = 6,  // an integer result out of the 64-bit range
  CU_EXPR_ETYPE = 7,      // a value (or a name's data type) that the expression cannot use
  CU_EXPR_ENOVALUE = 8,   // a value the expression needs was not given
  CU_EXPR_ENAME = 9,      // the name callback refused a name
  CU_EXPR_EOPERAND = 10,  // the operands' types do not fit the operator
  CU_EXPR_ESUFFIX = 11,   // an @ suffix other than @P, @R, @PR, @RP, or one where none may be
  CU_EXPR_EFIELD = 12,    // a field of a variable that is not structured data
  CU_EXPR_EFORM = 13,     // the values given do not have the form the expression needs
  CU_EXPR_ERANGE = 14,    // a range in braces that is not low..high of integers
  CU_EXPR_ENOMEM = 15,    // out of memory (the common utilities' CU_ENOMEM)
  CU_EXPR_EARRAY = 16,    // an array in braces mixing kinds of elements
  CU_EXPR_EINVAL = 17,    // an argument is missing or not valid (CU_EINVAL)
  CU_EXPR_EBADEXPR = 20,  // not a compiled expression (CU_EBADHANDLE)
  CU_EXPR_ELIMIT = 24,    // text, expression or result larger than the limits
  CU_EXPR_EDEPTH = 25,    // nesting deeper than the limits
  CU_EXPR_EPATTERN = 26,  // a regular expression that does not compile
  CU_EXPR_EHANDLE = 27,   // a string that does not read as a resource handle
  CU_EXPR_EPARAM = 28,    // a parameter that was not bound
};

enum {
  CU_EXPR_MAX_TEXT = 256 * 1024,
  CU_EXPR_MAX_NESTING = 200,
  CU_EXPR_MAX_DEPTH = 400,
  CU_EXPR_MAX_NODES = 65536,
  CU_EXPR_MAX_FIELDS = 8,
  CU_EXPR_MAX_STEPS = 1 << 22,
  CU_EXPR_MSG_SET = 1,
};

// Kinds given to cu_comp_expr_1 (the callers' numbers).
enum {
  CU_EXPR_KIND_MATCH = 0,      // audit-record match criteria
  CU_EXPR_KIND_SELECT = 1,     // selection strings of qord
  CU_EXPR_KIND_EVENT = 2,      // event expressions (names may carry @ suffixes)
  CU_EXPR_KIND_EVENT_QOR = 3,  // event and rearm expressions of qord (as 2)
  CU_EXPR_KIND_FILTER = 8,     // program filters and match-set selections
};

// Value forms given to cu_exec_expr_1.
enum {
  CU_EXEC_VIEWS = 1,    // one variable: values[0] its value, [1] @P, [2] @R, [3] @PR
  CU_EXEC_INDEXED = 8,  // values[n] is the value of variable number n (also forms 0, 2, 3)
  CU_EXEC_RECORD = 48,  // 8-byte slots of an audit record with a field map (cu_exec_ext_t)
};

// Forms of a probe result.
enum {
  CU_PROBE_BOUNDS = 1,  // pairs of (low, high) bounds
  CU_PROBE_VALUES = 8,  // the single values
};

#define CU_EXPR_NO_PARENT 0xFFFFFFFFu
#define CU_EXPR_NO_VARIABLE 0xFFFFFFFFu

// Memory functions of a caller that wants compiled expressions and expanded texts in its own
// storage. A null pointer to this structure means malloc, free and realloc.
typedef struct cu_expr_mem {
  void* (*alloc)(size_t size);
  void (*free)(void* ptr);
  void* (*realloc)(void* ptr, size_t size);
} cu_expr_mem_t;

// What a name callback reports of a name it accepts.
typedef struct cu_validate_data {
  qk_data_type_t data_type;  // the variable's data type (2..11, 13..22)
  uint32_t id;               // its variable number, or the field's index in its parent
} cu_validate_data_t;

// Name callback: `name` is a NUL-terminated copy of the written name (valid during the call),
// `length` its length, `parent` CU_EXPR_NO_PARENT for a variable or the parent's number for a
// field. Returns 0 after filling *out, any other value to refuse the name (the value is kept
// in the expression error as callback_result and stops the compile).
typedef int (*cu_expr_name_cb_t)(void* data, char* name, unsigned length, unsigned parent,
                                 cu_validate_data_t* out);

typedef struct cu_expr cu_expr_t;  // a compiled expression (one block, opaque)

// Compiles `text` with the kind's rules. On success *compiled holds a new expression, made with
// `mem` (or malloc), released with cu_free_expr_1; on failure *compiled is null.
int cu_comp_expr_1(const char* text, int kind, cu_expr_name_cb_t name_cb, void* data,
                   cu_expr_t** compiled, const cu_expr_mem_t* mem = nullptr);

// Frees a compiled expression (null is ignored) with the free function it was made with.
int cu_free_expr_1(cu_expr_t* compiled, int kind = 0, const cu_expr_mem_t* mem = nullptr);

// The counts of an expression. The first three are those qord relies on.
typedef struct cu_expr_props {
  uint32_t names;       // places where a variable is written
  uint32_t operators;   // operators (a chain a && b && c counts two)
  uint32_t constants;   // numbers, strings, arrays in braces (one each), __NodeID
  uint32_t parameters;  // $ parameters
  uint32_t variables;   // distinct variable numbers
} cu_expr_props_t;
int cu_get_expr_props_1(const cu_expr_t* compiled, cu_expr_props_t* props);

// ---- evaluation -------------------------------------------------------------------------------

typedef struct cu_expr_param {
  qk_data_type_t data_type;
  uint32_t pad;
  qk_value_t value;
} cu_expr_param_t;

// One entry per field number of an audit record's template: the slot that holds the field's
// value, or -1 with the value as a constant text.
typedef struct cu_expr_field_map_entry {
  int32_t slot;
  const char* constant;
} cu_expr_field_map_entry_t;

typedef struct cu_exec_ext {
  const cu_expr_param_t* params;  // values of the $ parameters, in the order written
  uint32_t param_count;
  // Record form only: offsets found in slots address bytes from `base`; none may reach beyond
  // base + base_length.
  const void* base;
  size_t base_length;
  const cu_expr_field_map_entry_t* field_map;
  uint32_t field_map_count;
} cu_exec_ext_t;

// Evaluates `compiled` over the values in `form`, storing 1 (true) or 0 in *result.
// - CU_EXEC_VIEWS: `values` is an array of `count` qk_value_t of the expression's one variable
//   (an expression naming two variables gives CU_EXPR_EFORM); a suffix beyond count gives
//   CU_EXPR_ENOVALUE.
// - CU_EXEC_INDEXED (and 0, 2, 3): `values` is an array of `count` qk_value_t, one per variable
//   number, each of the data type its name callback reported; a number >= count gives
//   CU_EXPR_ENOVALUE.
// - CU_EXEC_RECORD: `values` is the record's first slot (8-byte slots, little-endian, `count` of
//   them); variable numbers are field numbers translated by ext->field_map.
// Values are read, never kept or changed. A string value is read to its NUL; arrays and
// structured data are read only within their counts, and their element types are checked.
int cu_exec_expr_1(const cu_expr_t* compiled, int form, const void* values, uint32_t count,
                   int* result, const cu_exec_ext_t* ext = nullptr);

// ---- probe ------------------------------------------------------------------------------------

// The values of one variable for which the expression can hold (never fewer than it can).
// complement 0: the set is listed; complement 1: the set is all values but those listed.
// data_type is the array type of the variable's element type; values holds `count` entries:
// CU_PROBE_BOUNDS pairs (low, high) in ascending order (count even), CU_PROBE_VALUES single
// values. Texts, handles and binaries that the values point to lie inside the same block.
typedef struct cu_probe_result {
  uint32_t complement;
  qk_data_type_t data_type;
  uint32_t count;
  uint32_t reserved;
  qk_value_t values[];
} cu_probe_result_t;

// `form` is CU_PROBE_VALUES for 8, CU_PROBE_BOUNDS for any other number. The result is one
// malloc block the caller frees with free(). A set of integers too large to list as values
// gives CU_EXPR_ELIMIT; a variable of structured data gives CU_EXPR_EOPERAND.
int cu_probe_expr_1(const cu_expr_t* compiled, int form, uint32_t variable,
                    cu_probe_result_t** result, const cu_expr_mem_t* mem = nullptr);

// ---- comparison and expansion -----------------------------------------------------------------

// *same = 1 when the two expressions have the same form whatever their constants: the same
// operators over the same variables (numbers, fields, suffixes), with constants (an array in
// braces being one constant) in the same places. Operands of && and of || may stand in any
// order, and a comparison may be written either way round ("1 == A" is "A == 1").
int cu_same_expr_1(const cu_expr_t* a, const cu_expr_t* b, int flags, int* same);

// Callbacks of cu_expand_expr_1.
// Name of variable `id` (parent CU_EXPR_NO_PARENT) or of field `id` of `parent`; null refuses.
typedef const char* (*cu_expand_name_cb_t)(void* data, uint32_t id, uint32_t parent);
// Offered each constant compared with the variable to translate: returns 1 after storing a new
// value in *out_type / *out_value (released with the free callback), 0 to keep the constant,
// anything else to fail the expansion.
typedef int (*cu_expand_value_cb_t)(void* data, uint32_t id, qk_data_type_t type,
                                    const qk_value_t* value, qk_data_type_t* out_type,
                                    qk_value_t* out_value);
typedef void (*cu_expand_free_cb_t)(void* data, qk_data_type_t type, qk_value_t* value);

// Writes the expression back as text: names from `name_cb` (null: the names as written),
// constants compared with variable `translate_id` (CU_EXPR_NO_VARIABLE: none) offered to
// `value_cb` (a string as QK_CHAR_PTR, an array of strings as QK_CHAR_PTR_ARRAY, numbers as
// QK_INT64 / QK_UINT64 / QK_FLOAT64 and their arrays). The text compiles again to the same
// expression. *text is new storage from `mem` (or malloc), freed by the caller.
int cu_expand_expr_1(const cu_expr_t* compiled, uint32_t translate_id, cu_expand_name_cb_t name_cb,
                     cu_expand_value_cb_t value_cb, cu_expand_free_cb_t free_cb, void* data,
                     char** text, const cu_expr_mem_t* mem = nullptr);

// ---- errors and the node id -------------------------------------------------------------------

typedef struct cu_expr_error_info {
  int code;             // 0 when the thread's last expression call succeeded
  int position;         // byte offset of the fault in the text (-1 when none applies)
  int callback_result;  // what the name callback returned, for CU_EXPR_ENAME
  int reserved;
} cu_expr_error_info_t;
// Copies the thread's expression error of its last expression call.
void cu_get_expr_error_1(cu_expr_error_info_t* info);

// The id that __NodeID stands for in this process, before the node's own id. When neither is
// known, an expression that needs it fails with CU_EXPR_ENOVALUE.
void cu_set_expr_node_id_1(uint64_t node_id);
void cu_clear_expr_node_id_1(void);

}  // extern "C"
