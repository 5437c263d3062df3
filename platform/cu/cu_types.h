// Data types and values of the common utilities: the values that attributes, action
// arguments and structured-data elements carry, and the resource handle.
//
// These are in-memory forms. Wherever a value crosses a socket, a file or shared memory it is
// encoded explicitly (common/qk/codec.h); no struct here is copied onto the wire.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef enum qk_data_type : int32_t {
  QK_UNKNOWN = 0,
  QK_NONE = 1,
  QK_INT32 = 2,
  QK_UINT32 = 3,
  QK_INT64 = 4,
  QK_UINT64 = 5,
  QK_FLOAT32 = 6,
  QK_FLOAT64 = 7,
  QK_CHAR_PTR = 8,
  QK_BINARY_PTR = 9,
  QK_RSRC_HANDLE_PTR = 10,
  QK_SD_PTR = 11,
  QK_SBS_PTR = 12,
  QK_INT32_ARRAY = 13,
  QK_UINT32_ARRAY = 14,
  QK_INT64_ARRAY = 15,
  QK_UINT64_ARRAY = 16,
  QK_FLOAT32_ARRAY = 17,
  QK_FLOAT64_ARRAY = 18,
  QK_CHAR_PTR_ARRAY = 19,
  QK_BINARY_PTR_ARRAY = 20,
  QK_RSRC_HANDLE_PTR_ARRAY = 21,
  QK_SD_PTR_ARRAY = 22,
  QK_DATA_TYPE_COUNT = 23
} qk_data_type_t;
static_assert(sizeof(qk_data_type_t) == 4);

// 20 bytes, printed "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x" (header, second half-word,
// then the four 32-bit ids). The low 13 bits of the header are the class id.
typedef struct qk_resource_handle {
  uint16_t header;
  uint16_t field1;
  uint32_t id[4];
} qk_resource_handle_t;
static_assert(sizeof(qk_resource_handle_t) == 20);
typedef qk_resource_handle_t qk_resource_handle;

struct qk_binary;
struct qk_array;
struct qk_structured_data;

// One value; which member is valid follows from the data type held beside it.
// An 8-byte member comes first so that `qk_value_t v{}` zeroes all eight bytes: brace
// initialization of a union sets only its first member.
typedef union qk_value {
  uint64_t val_uint64;
  int64_t val_int64;
  int32_t val_int32;
  uint32_t val_uint32;
  float val_float32;
  double val_float64;
  char* ptr_char;
  struct qk_binary* ptr_binary;
  qk_resource_handle_t* ptr_rsrc_handle;
  struct qk_structured_data* ptr_sd;
  struct qk_array* ptr_array;
  void* ptr;
} qk_value_t;
static_assert(sizeof(qk_value_t) == 8);

typedef struct qk_binary {
  uint32_t length;
  uint8_t data[];
} qk_binary_t;

// An array of `count` elements of one base type (the array type's element type).
// count comes first, as in the arrays that records hand out in place.
typedef struct qk_array {
  uint32_t count;
  qk_data_type_t element_type;
  qk_value_t elements[];
} qk_array_t;

typedef struct qk_sd_element {
  qk_data_type_t data_type;
  uint32_t pad;
  qk_value_t value;
} qk_sd_element_t;
static_assert(sizeof(qk_sd_element_t) == 16);

typedef struct qk_structured_data {
  uint32_t count;
  uint32_t pad;
  qk_sd_element_t elements[];
} qk_structured_data_t;

// ---- data-type tables ------------------------------------------------------------------------
// Flags of each data type in cu_dtc_table_1, indexed by qk_data_type_t (0 .. 22).
enum {
  CU_DTC_INTEGRAL = 0x1,  // an integer, or an array of integers
  CU_DTC_FLOAT = 0x2,     // a floating-point number, or an array of them
  CU_DTC_POINTER = 0x4,   // the value is held by pointer (strings, binaries, handles, arrays...)
  CU_DTC_SIGNED = 0x8,    // a signed number, or an array of them
  CU_DTC_ARRAY = 0x10,    // an array type
};
extern const uint16_t cu_dtc_table_1[QK_DATA_TYPE_COUNT];
// The element type of each array type (QK_INT32_ARRAY gives QK_INT32 ... QK_SD_PTR_ARRAY gives
// QK_SD_PTR); every other type gives itself.
extern const qk_data_type_t cu_dtc_base_types_1[QK_DATA_TYPE_COUNT];

// True when t is one of the 23 known codes.
inline bool cu_dtc_valid_1(int t) { return t >= 0 && t < QK_DATA_TYPE_COUNT; }
// True when values of type t are held by pointer (0 for unknown codes).
inline bool cu_dtc_is_pointer_1(int t) {
  return cu_dtc_valid_1(t) && (cu_dtc_table_1[t] & CU_DTC_POINTER) != 0;
}
// True when t is an array type.
inline bool cu_dtc_is_array_1(int t) {
  return cu_dtc_valid_1(t) && (cu_dtc_table_1[t] & CU_DTC_ARRAY) != 0;
}

// ---- shared constant values -------------------------------------------------------------------
// Values that many places hand out; they live in read-only memory and are never freed (the value
// helpers below know them and leave them alone).
extern char* const cu_ptr_empty_char_1;                       // ""
extern qk_binary_t* const cu_ptr_empty_binary_1;              // length 0
extern qk_array_t* const cu_ptr_empty_array_1;                // count 0, element type QK_UNKNOWN
extern qk_resource_handle_t* const cu_ptr_invld_rsrc_hndl_1;  // every bit set (see cu_rsrc.h)
// True for the shared constants above.
int cu_is_shared_value_1(const void* p);

// ---- value helpers ----------------------------------------------------------------------------
// Every value held by pointer is one malloc'd block except arrays of strings, binaries, handles
// or structured data and structured data itself, whose elements that are held by pointer are
// their own blocks. So a value is freed by type: cu_free_value_1. A QK_SBS_PTR value is held
// like a binary (a qk_binary_t of its bytes).

// A new binary of `length` bytes copied from data (zeroed when data is null); null when out of
// memory or length is above 0x7fffffff.
qk_binary_t* cu_new_binary_1(const void* data, uint32_t length);
// A new array of `count` zeroed elements; `type` is the array type (QK_INT32_ARRAY ...) or its
// element type. Null for a type that has no array type, or out of memory.
qk_array_t* cu_new_array_1(qk_data_type_t type, uint32_t count);
// A new structured data of `count` elements of type QK_NONE.
qk_structured_data_t* cu_new_sd_1(uint32_t count);

// Deep copy of a value of type t into *to. A null pointer value copies as null; a shared constant
// copies as itself. Returns 0, CU_EINVAL (unknown type, or an array or structured data whose
// element types are not valid) or CU_ENOMEM (then *to is unchanged and nothing leaks).
int cu_copy_value_1(qk_data_type_t t, const qk_value_t* from, qk_value_t* to);
// Frees what a value of type t holds (nothing for types held in place, unknown types and the
// shared constants) and sets a pointer value to null.
void cu_free_value_1(qk_data_type_t t, qk_value_t* value);
// 1 when two values of type t are equal (strings by text, binaries by bytes, handles as
// cu_rsrcs_are_same_1, arrays and structured data element by element), else 0.
int cu_values_equal_1(qk_data_type_t t, const qk_value_t* a, const qk_value_t* b);

}  // extern "C"
