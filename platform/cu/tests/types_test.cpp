/*
 * Checks the data type tables and the functions that create, copy, compare and free typed values.
 * The table test compares each type code's flags and base type with the layout of the codes. The
 * value tests then build strings, binaries, arrays and nested structured data and follow their
 * ownership: a copy owns all its parts, except that the shared empty constants are passed on by
 * pointer and not freed. Mistakes in ownership show up best under a memory checker.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/cu/cu_types.h"

namespace {

TEST(DataTypes, TablesFollowTheTypeCodes) {
  // Pointer values: strings and everything after them; arrays: one per type 2 .. 11, in order.
  for (int t = 0; t < QK_DATA_TYPE_COUNT; ++t) {
    uint16_t f = cu_dtc_table_1[t];
    EXPECT_EQ((f & CU_DTC_POINTER) != 0, t >= QK_CHAR_PTR) << t;
    EXPECT_EQ((f & CU_DTC_ARRAY) != 0, t >= QK_INT32_ARRAY) << t;
    if (t >= QK_INT32_ARRAY) {
      qk_data_type_t base = cu_dtc_base_types_1[t];
      // Array types run parallel to their element types, so the distance from the first array type
      // gives the element: QK_INT32_ARRAY + 1 must map to QK_INT32 + 1.
      EXPECT_EQ(base, t - QK_INT32_ARRAY + QK_INT32) << t;
      // An array is of its element's kind, and is itself held by pointer.
      uint16_t kind = CU_DTC_INTEGRAL | CU_DTC_FLOAT | CU_DTC_SIGNED;
      EXPECT_EQ(f & kind, cu_dtc_table_1[base] & kind) << t;
    } else {
      EXPECT_EQ(cu_dtc_base_types_1[t], t) << t;
    }
  }
  struct Case {
    qk_data_type_t t;
    uint16_t flags;
  } cases[] = {
      {QK_UNKNOWN, 0},
      {QK_NONE, 0},
      {QK_INT32, CU_DTC_INTEGRAL | CU_DTC_SIGNED},
      {QK_UINT64, CU_DTC_INTEGRAL},
      {QK_FLOAT32, CU_DTC_FLOAT | CU_DTC_SIGNED},
      {QK_SBS_PTR, CU_DTC_POINTER},
      {QK_UINT32_ARRAY, CU_DTC_POINTER | CU_DTC_ARRAY | CU_DTC_INTEGRAL},
      {QK_SD_PTR_ARRAY, CU_DTC_POINTER | CU_DTC_ARRAY},
  };
  // Whole flag words are compared, so a stray extra flag fails here although the loop above would
  // miss some.
  for (const auto& c : cases) EXPECT_EQ(cu_dtc_table_1[c.t], c.flags) << c.t;
  EXPECT_EQ(cu_dtc_base_types_1[QK_SD_PTR_ARRAY], QK_SD_PTR);
  EXPECT_FALSE(cu_dtc_is_pointer_1(23));
  // Codes outside the table must be answered with false before any look-up; -1 would index in
  // front of it.
  EXPECT_FALSE(cu_dtc_is_pointer_1(-1));
}

TEST(DataTypes, SharedConstantsSurviveFreeAndCopy) {
  EXPECT_STREQ(cu_ptr_empty_char_1, "");
  EXPECT_EQ(cu_ptr_empty_binary_1->length, 0u);
  EXPECT_EQ(cu_ptr_empty_array_1->count, 0u);
  EXPECT_EQ(cu_get_resource_class_id_1(cu_ptr_invld_rsrc_hndl_1), CU_RSRC_NO_CLASS);
  EXPECT_FALSE(cu_rsrc_is_fixed_1(cu_ptr_invld_rsrc_hndl_1));

  struct Case {
    qk_data_type_t t;
    void* p;
  } cases[] = {
      {QK_CHAR_PTR, cu_ptr_empty_char_1},
      {QK_BINARY_PTR, cu_ptr_empty_binary_1},
      {QK_INT32_ARRAY, cu_ptr_empty_array_1},
      {QK_CHAR_PTR_ARRAY, cu_ptr_empty_array_1},
      {QK_RSRC_HANDLE_PTR, cu_ptr_invld_rsrc_hndl_1},
  };
  for (const auto& c : cases) {
    qk_value_t v{}, copy{};
    v.ptr = c.p;
    ASSERT_EQ(0, cu_copy_value_1(c.t, &v, &copy));
    // The copy must be the very same pointer: a duplicate would no longer be recognised as the
    // shared constant when it is freed.
    EXPECT_EQ(copy.ptr, c.p) << c.t;
    cu_free_value_1(c.t, &copy);  // freeing a shared constant would crash or corrupt the heap
    cu_free_value_1(c.t, &v);
    // Freeing also clears the caller's pointer, even when the constant behind it is left alone.
    EXPECT_EQ(v.ptr, nullptr);
  }
  // Shared constants inside a structured data value are left alone too.
  qk_value_t sd{};
  sd.ptr_sd = cu_new_sd_1(2);
  sd.ptr_sd->elements[0].data_type = QK_CHAR_PTR;
  sd.ptr_sd->elements[0].value.ptr_char = cu_ptr_empty_char_1;
  sd.ptr_sd->elements[1].data_type = QK_BINARY_PTR;
  sd.ptr_sd->elements[1].value.ptr_binary = cu_ptr_empty_binary_1;
  // This releases the structured data block itself but must step over both elements.
  cu_free_value_1(QK_SD_PTR, &sd);
  EXPECT_STREQ(cu_ptr_empty_char_1, "");
}

// A structured data value holding one of each kind of element, nested.
qk_value_t make_nested() {
  // The caller owns the result and releases it with cu_free_value_1 as QK_SD_PTR. That call frees
  // the parts too, so each one is allocated here and none may be a literal or a local.
  qk_value_t v{};
  qk_structured_data_t* sd = cu_new_sd_1(6);
  sd->elements[0].data_type = QK_CHAR_PTR;
  sd->elements[0].value.ptr_char = strdup("name");
  sd->elements[1].data_type = QK_BINARY_PTR;
  // The zero byte in the middle catches a copy or comparison that treats binary data as a C
  // string.
  sd->elements[1].value.ptr_binary = cu_new_binary_1("\x01\x02\x00\x03", 4);
  sd->elements[2].data_type = QK_RSRC_HANDLE_PTR;
  auto* h = static_cast<qk_resource_handle_t*>(malloc(sizeof(qk_resource_handle_t)));
  cu_gen_resource_handle_ext_1(h, 1, 2, 3, 4, 7, 12, 1);
  sd->elements[2].value.ptr_rsrc_handle = h;
  sd->elements[3].data_type = QK_CHAR_PTR_ARRAY;
  qk_array_t* names = cu_new_array_1(QK_CHAR_PTR_ARRAY, 2);
  names->elements[0].ptr_char = strdup("a");
  names->elements[1].ptr_char = strdup("b");
  sd->elements[3].value.ptr_array = names;
  sd->elements[4].data_type = QK_INT64_ARRAY;
  // The array is made from its element type here and from the array type above; cu_new_array_1
  // takes both.
  qk_array_t* nums = cu_new_array_1(QK_INT64, 3);
  for (int i = 0; i < 3; ++i) nums->elements[i].val_int64 = -i;
  sd->elements[4].value.ptr_array = nums;
  sd->elements[5].data_type = QK_SD_PTR_ARRAY;
  qk_array_t* inner = cu_new_array_1(QK_SD_PTR, 1);
  inner->elements[0].ptr_sd = cu_new_sd_1(1);
  inner->elements[0].ptr_sd->elements[0].data_type = QK_UINT32;
  inner->elements[0].ptr_sd->elements[0].value.val_uint32 = 9;
  sd->elements[5].value.ptr_array = inner;
  v.ptr_sd = sd;
  return v;
}

TEST(Values, DeepCopyIsIndependentAndEqual) {
  // b is built separately as a yardstick, since a is freed before the second comparison.
  qk_value_t a = make_nested(), b = make_nested(), copy{};
  ASSERT_EQ(0, cu_copy_value_1(QK_SD_PTR, &a, &copy));
  EXPECT_TRUE(cu_values_equal_1(QK_SD_PTR, &a, &copy));
  cu_free_value_1(QK_SD_PTR, &a);  // the copy shares nothing with it (ASan would tell)
  EXPECT_TRUE(cu_values_equal_1(QK_SD_PTR, &b, &copy));
  // A change three levels down must be noticed, so the comparison has to follow the pointers.
  copy.ptr_sd->elements[3].value.ptr_array->elements[1].ptr_char[0] = 'z';
  EXPECT_FALSE(cu_values_equal_1(QK_SD_PTR, &b, &copy));
  cu_free_value_1(QK_SD_PTR, &b);
  cu_free_value_1(QK_SD_PTR, &copy);
}

TEST(Values, EqualityAndRefusals) {
  qk_value_t x{}, y{};
  x.ptr_binary = cu_new_binary_1("ab", 2);
  // The first two bytes match x, so the explicit length, which includes the NUL, is the one
  // difference.
  y.ptr_binary = cu_new_binary_1("ab\0", 3);
  EXPECT_FALSE(cu_values_equal_1(QK_BINARY_PTR, &x, &y)) << "lengths differ";
  cu_free_value_1(QK_BINARY_PTR, &y);
  y.ptr_binary = cu_new_binary_1("ab", 2);
  EXPECT_TRUE(cu_values_equal_1(QK_BINARY_PTR, &x, &y));
  cu_free_value_1(QK_BINARY_PTR, &x);
  cu_free_value_1(QK_BINARY_PTR, &y);

  // Arrays exist only for the types 2 .. 11.
  for (qk_data_type_t t : {QK_UNKNOWN, QK_NONE, QK_SBS_PTR})
    EXPECT_EQ(cu_new_array_1(t, 1), nullptr);
  // A count of zero is valid and gives a real block, not null.
  qk_array_t* a = cu_new_array_1(QK_FLOAT32, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->element_type, QK_FLOAT32);
  free(a);

  // A structured data element of an unknown code, or an array whose element type does not fit
  // its array type, cannot be copied: what they hold is not known.
  qk_value_t sd{}, out{};
  sd.ptr_sd = cu_new_sd_1(1);
  sd.ptr_sd->elements[0].data_type = qk_data_type_t(40);
  EXPECT_EQ(CU_EINVAL, cu_copy_value_1(QK_SD_PTR, &sd, &out));
  EXPECT_EQ(out.ptr, nullptr);
  free(sd.ptr_sd);
  qk_value_t arr{};
  arr.ptr_array = cu_new_array_1(QK_INT32, 1);
  // Copied as strings, the integers in this array would be followed as pointers; the element type
  // must be checked first.
  EXPECT_EQ(CU_EINVAL, cu_copy_value_1(QK_CHAR_PTR_ARRAY, &arr, &out));
  free(arr.ptr_array);
  EXPECT_EQ(CU_EINVAL, cu_copy_value_1(qk_data_type_t(23), &arr, &out));
}

}  // namespace
