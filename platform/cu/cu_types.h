// Data types and values of the common utilities: the values that attributes, action
// arguments and structured-data elements carry, and the resource handle.
//
// These are in-memory forms. Wherever a value crosses a socket, a file or shared memory it is
// encoded explicitly (common/qk/codec.h); no struct here is copied onto the wire.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef enum qk_data_type {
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
typedef union qk_value {
  int32_t val_int32;
  uint32_t val_uint32;
  int64_t val_int64;
  uint64_t val_uint64;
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
typedef struct qk_array {
  qk_data_type_t element_type;
  uint32_t count;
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

}  // extern "C"
