// Data-type tables, the shared constant values and the value helpers.

#include "platform/cu/cu_types.h"

#include <cstdlib>
#include <cstring>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_rsrc.h"

namespace {

constexpr uint16_t I = CU_DTC_INTEGRAL, F = CU_DTC_FLOAT, P = CU_DTC_POINTER, S = CU_DTC_SIGNED,
                   A = CU_DTC_ARRAY;

// The shared constants: const objects, so a write through one of the pointers faults.
const char empty_char[1] = "";
const qk_binary_t empty_binary = {0, {}};
const qk_array_t empty_array = {0, QK_UNKNOWN, {}};
const qk_resource_handle_t invalid_handle = {0xffff, 0xffff, {~0u, ~0u, ~0u, ~0u}};

// A structured-data element of an unknown type cannot be copied or freed: what it holds is not
// known.
bool element_ok(qk_data_type_t t) { return cu_dtc_valid_1(t); }

// The length word comes first and the bytes follow in the same block: 5 bytes of data take 4 + 5 =
// 9.
size_t binary_size(const qk_binary_t* b) { return sizeof(qk_binary_t) + b->length; }
// An 8-byte header precedes the elements, and each element takes a full 8-byte slot whatever its
// type, so three QK_INT32 elements need 8 + 24 = 32 bytes.
size_t array_size(uint32_t n) { return sizeof(qk_array_t) + size_t(n) * sizeof(qk_value_t); }
size_t sd_size(uint32_t n) {
  return sizeof(qk_structured_data_t) + size_t(n) * sizeof(qk_sd_element_t);
}

// Never asks malloc for 0 bytes, which may legally return null, so a null result here means only
// that memory ran out.
void* dup_block(const void* p, size_t n) {
  void* d = malloc(n ? n : 1);
  if (d) memcpy(d, p, n);
  return d;
}

}  // namespace

extern "C" {

// Indexed by the type code, so the rows must stay in enum order. QK_INT32_ARRAY, code 13, reads
// 0x4 | 0x10 | 0x1 | 0x8 = 0x1d.
const uint16_t cu_dtc_table_1[QK_DATA_TYPE_COUNT] = {
    0,              // QK_UNKNOWN
    0,              // QK_NONE
    I | S,          // QK_INT32
    I,              // QK_UINT32
    I | S,          // QK_INT64
    I,              // QK_UINT64
    F | S,          // QK_FLOAT32
    F | S,          // QK_FLOAT64
    P,              // QK_CHAR_PTR
    P,              // QK_BINARY_PTR
    P,              // QK_RSRC_HANDLE_PTR
    P,              // QK_SD_PTR
    P,              // QK_SBS_PTR
    P | A | I | S,  // QK_INT32_ARRAY
    P | A | I,      // QK_UINT32_ARRAY
    P | A | I | S,  // QK_INT64_ARRAY
    P | A | I,      // QK_UINT64_ARRAY
    P | A | F | S,  // QK_FLOAT32_ARRAY
    P | A | F | S,  // QK_FLOAT64_ARRAY
    P | A,          // QK_CHAR_PTR_ARRAY
    P | A,          // QK_BINARY_PTR_ARRAY
    P | A,          // QK_RSRC_HANDLE_PTR_ARRAY
    P | A,          // QK_SD_PTR_ARRAY
};

// Also indexed by type code. Copying, freeing and comparing arrays take the element type from
// here, so a misplaced row would make them treat numbers as pointers or the reverse.
const qk_data_type_t cu_dtc_base_types_1[QK_DATA_TYPE_COUNT] = {
    QK_UNKNOWN, QK_NONE,     QK_INT32,      QK_UINT32,          QK_INT64,           QK_UINT64,
    QK_FLOAT32, QK_FLOAT64,  QK_CHAR_PTR,   QK_BINARY_PTR,      QK_RSRC_HANDLE_PTR, QK_SD_PTR,
    QK_SBS_PTR, QK_INT32,    QK_UINT32,     QK_INT64,           QK_UINT64,          QK_FLOAT32,
    QK_FLOAT64, QK_CHAR_PTR, QK_BINARY_PTR, QK_RSRC_HANDLE_PTR, QK_SD_PTR,
};

char* const cu_ptr_empty_char_1 = const_cast<char*>(empty_char);
qk_binary_t* const cu_ptr_empty_binary_1 = const_cast<qk_binary_t*>(&empty_binary);
qk_array_t* const cu_ptr_empty_array_1 = const_cast<qk_array_t*>(&empty_array);
qk_resource_handle_t* const cu_ptr_invld_rsrc_hndl_1 =
    const_cast<qk_resource_handle_t*>(&invalid_handle);

// Compares addresses, not contents: an empty string from malloc is not shared and is still freed
// normally.
int cu_is_shared_value_1(const void* p) {
  return p && (p == cu_ptr_empty_char_1 || p == cu_ptr_empty_binary_1 ||
               p == cu_ptr_empty_array_1 || p == cu_ptr_invld_rsrc_hndl_1);
}

qk_binary_t* cu_new_binary_1(const void* data, uint32_t length) {
  if (length > 0x7fffffffu) return nullptr;
  auto* b = static_cast<qk_binary_t*>(malloc(sizeof(qk_binary_t) + length));
  if (!b) return nullptr;
  b->length = length;
  if (data)
    memcpy(b->data, data, length);
  else
    memset(b->data, 0, length);
  return b;
}

// Both accepted spellings of `type` meet in the base-type table: QK_INT32_ARRAY and QK_INT32 each
// give QK_INT32. QK_SBS_PTR maps to itself, code 12, and is refused. The zeroed block makes
// pointer elements start as null, so a partly filled array can be handed to cu_free_value_1.
qk_array_t* cu_new_array_1(qk_data_type_t type, uint32_t count) {
  if (!cu_dtc_valid_1(type)) return nullptr;
  qk_data_type_t el = cu_dtc_base_types_1[type];
  // Only the ten base types 2 .. 11 have array types.
  if (el < QK_INT32 || el > QK_SD_PTR) return nullptr;
  auto* a = static_cast<qk_array_t*>(calloc(1, array_size(count)));
  if (!a) return nullptr;
  a->element_type = el;
  a->count = count;
  return a;
}

qk_structured_data_t* cu_new_sd_1(uint32_t count) {
  auto* sd = static_cast<qk_structured_data_t*>(calloc(1, sd_size(count)));
  if (!sd) return nullptr;
  sd->count = count;
  // QK_NONE is code 1, so the zeroing by calloc does not set it. With it in place, elements not
  // yet filled hold nothing to free.
  for (uint32_t i = 0; i < count; ++i) sd->elements[i].data_type = QK_NONE;
  return sd;
}

// Works depth first: blocks held by the elements go before the block that contains them, because
// the container is what locates them. Setting the pointer to null makes a second call on the same
// value harmless, though other copies of that pointer are left dangling.
void cu_free_value_1(qk_data_type_t t, qk_value_t* v) {
  if (!v) return;
  if (!cu_dtc_is_pointer_1(t) || !v->ptr || cu_is_shared_value_1(v->ptr)) {
    if (cu_dtc_is_pointer_1(t)) v->ptr = nullptr;
    return;
  }
  switch (t) {
    case QK_SD_PTR: {
      qk_structured_data_t* sd = v->ptr_sd;
      for (uint32_t i = 0; i < sd->count; ++i)
        if (element_ok(sd->elements[i].data_type))
          cu_free_value_1(sd->elements[i].data_type, &sd->elements[i].value);
      break;
    }
    case QK_CHAR_PTR_ARRAY:
    case QK_BINARY_PTR_ARRAY:
    case QK_RSRC_HANDLE_PTR_ARRAY:
    case QK_SD_PTR_ARRAY: {
      qk_array_t* a = v->ptr_array;
      // The element type follows from `t`, not from the array's own element_type field, so the
      // caller must pass the type the value was built with.
      qk_data_type_t el = cu_dtc_base_types_1[t];
      for (uint32_t i = 0; i < a->count; ++i) cu_free_value_1(el, &a->elements[i]);
      break;
    }
    default:
      break;
  }
  free(v->ptr);
  v->ptr = nullptr;
}

// The result is built in a local and stored in *to only at the end, which is what keeps *to
// unchanged on failure. Whatever *to held before is overwritten without being freed, so the caller
// must release it first.
int cu_copy_value_1(qk_data_type_t t, const qk_value_t* from, qk_value_t* to) {
  if (!from || !to || !cu_dtc_valid_1(t)) return CU_EINVAL;
  if (!cu_dtc_is_pointer_1(t) || !from->ptr || cu_is_shared_value_1(from->ptr)) {
    *to = *from;
    return CU_OK;
  }
  // Starts as null so that the check after the switch catches a failed strdup or dup_block in one
  // place.
  qk_value_t out{};
  switch (t) {
    case QK_CHAR_PTR:
      out.ptr_char = strdup(from->ptr_char);
      break;
    case QK_BINARY_PTR:
    case QK_SBS_PTR:
      out.ptr = dup_block(from->ptr_binary, binary_size(from->ptr_binary));
      break;
    case QK_RSRC_HANDLE_PTR:
      out.ptr = dup_block(from->ptr_rsrc_handle, sizeof(qk_resource_handle_t));
      break;
    case QK_SD_PTR: {
      const qk_structured_data_t* sd = from->ptr_sd;
      // All element types of this level are checked before anything is allocated, so a bad one
      // needs no cleanup here. Nested structured data is checked when the recursion reaches it.
      for (uint32_t i = 0; i < sd->count; ++i)
        if (!element_ok(sd->elements[i].data_type)) return CU_EINVAL;
      qk_structured_data_t* c = cu_new_sd_1(sd->count);
      if (!c) return CU_ENOMEM;
      for (uint32_t i = 0; i < sd->count; ++i) {
        c->elements[i].data_type = sd->elements[i].data_type;
        if (int rc = cu_copy_value_1(sd->elements[i].data_type, &sd->elements[i].value,
                                     &c->elements[i].value)) {
          // The failed element has its type but no copied value, so it is marked empty again.
          // Later elements are still QK_NONE; if element 2 of 5 fails, the cleanup frees the
          // copies of 0 and 1 and then the block.
          c->elements[i].data_type = QK_NONE;
          qk_value_t tmp{};
          tmp.ptr_sd = c;
          cu_free_value_1(QK_SD_PTR, &tmp);
          return rc;
        }
      }
      out.ptr_sd = c;
      break;
    }
    default: {  // the array types
      const qk_array_t* a = from->ptr_array;
      qk_data_type_t el = cu_dtc_base_types_1[t];
      // The shared empty array, whose element type is QK_UNKNOWN, never gets this far: it was
      // returned as itself above.
      if (a->element_type != el) return CU_EINVAL;
      qk_array_t* c = cu_new_array_1(t, a->count);
      if (!c) return CU_ENOMEM;
      if (!cu_dtc_is_pointer_1(el)) {
        memcpy(c->elements, a->elements, size_t(a->count) * sizeof(qk_value_t));
      } else {
        for (uint32_t i = 0; i < a->count; ++i) {
          // On failure the elements from i onward are still null from cu_new_array_1, so freeing
          // the partial array releases just the copies already made.
          if (int rc = cu_copy_value_1(el, &a->elements[i], &c->elements[i])) {
            qk_value_t tmp{};
            tmp.ptr_array = c;
            cu_free_value_1(t, &tmp);
            return rc;
          }
        }
      }
      out.ptr_array = c;
      break;
    }
  }
  if (!out.ptr) return CU_ENOMEM;
  *to = out;
  return CU_OK;
}

int cu_values_equal_1(qk_data_type_t t, const qk_value_t* a, const qk_value_t* b) {
  if (!a || !b || !cu_dtc_valid_1(t)) return 0;
  switch (t) {
    case QK_UNKNOWN:
    case QK_NONE:
      return 1;
    case QK_INT32:
    case QK_UINT32:
      // Signed and unsigned compare by the same bits. Only the 32-bit member is read, so leftovers
      // in the other half of the union do not matter.
      return a->val_uint32 == b->val_uint32;
    case QK_FLOAT32:
      // Floating-point comparison, not a comparison of bits: 0.0 equals -0.0, and a NaN is unequal
      // even to itself.
      return a->val_float32 == b->val_float32;
    case QK_FLOAT64:
      return a->val_float64 == b->val_float64;
    case QK_INT64:
    case QK_UINT64:
      return a->val_uint64 == b->val_uint64;
    default:
      break;
  }
  // Null equals only null; a null string and an empty string differ. Past this line both pointers
  // can be followed.
  if (!a->ptr || !b->ptr) return a->ptr == b->ptr;
  switch (t) {
    case QK_CHAR_PTR:
      return strcmp(a->ptr_char, b->ptr_char) == 0;
    case QK_BINARY_PTR:
    case QK_SBS_PTR:
      return a->ptr_binary->length == b->ptr_binary->length &&
             memcmp(a->ptr_binary->data, b->ptr_binary->data, a->ptr_binary->length) == 0;
    case QK_RSRC_HANDLE_PTR:
      return cu_rsrcs_are_same_1(a->ptr_rsrc_handle, b->ptr_rsrc_handle);
    case QK_SD_PTR: {
      const qk_structured_data_t *x = a->ptr_sd, *y = b->ptr_sd;
      if (x->count != y->count) return 0;
      for (uint32_t i = 0; i < x->count; ++i) {
        qk_data_type_t et = x->elements[i].data_type;
        // Position counts: the same elements in another order are unequal. An element of an
        // unknown type makes the result 0, even when a structured data is compared with itself.
        if (et != y->elements[i].data_type || !element_ok(et) ||
            !cu_values_equal_1(et, &x->elements[i].value, &y->elements[i].value))
          return 0;
      }
      return 1;
    }
    default: {
      const qk_array_t *x = a->ptr_array, *y = b->ptr_array;
      // The element_type fields are not compared, so two arrays of count 0 are equal whatever
      // those fields say, the shared empty array included.
      qk_data_type_t el = cu_dtc_base_types_1[t];
      if (x->count != y->count) return 0;
      for (uint32_t i = 0; i < x->count; ++i)
        if (!cu_values_equal_1(el, &x->elements[i], &y->elements[i])) return 0;
      return 1;
    }
  }
}

}  // extern "C"
