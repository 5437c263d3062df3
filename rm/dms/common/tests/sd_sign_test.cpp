// The signed byte string of structured data (what both ends of a node request sign), keyed
// signatures that a changed byte or another key refuses, key text, and the binary conversions.
#include "rm/dms/common/sd_sign.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace KVOR_COMMON;

qk_sd_element_t el(qk_data_type_t t) {
  qk_sd_element_t e{};
  e.data_type = t;
  return e;
}

std::string marshal(const std::vector<qk_sd_element_t>& v, int* rc = nullptr) {
  sec_buffer_s b{0, nullptr};
  int r = marshalSD(v.data(), int(v.size()), b);
  if (rc) *rc = r;
  std::string s = r == 0 ? std::string(static_cast<char*>(b.value), size_t(b.length)) : "";
  free(b.value);
  return s;
}

TEST(MarshalSD, PiecesByTypeInOrder) {
  qk_binary_t* bin = static_cast<qk_binary_t*>(malloc(sizeof(qk_binary_t) + 2));
  bin->length = 2;
  bin->data[0] = 1;
  bin->data[1] = 2;
  char ab[] = "ab";
  std::vector<qk_sd_element_t> v(4);
  v[0] = el(QK_INT32), v[0].value.val_int32 = 5;
  v[1] = el(QK_CHAR_PTR), v[1].value.ptr_char = ab;
  v[2] = el(QK_BINARY_PTR), v[2].value.ptr_binary = bin;
  v[3] = el(QK_FLOAT64), v[3].value.val_float64 = 2.5;
  EXPECT_EQ(marshal(v), std::string("5ab\x01\x02", 5));
  free(bin);

  struct Case {
    qk_data_type_t type;
    qk_value_t value;
    std::string bytes;
  } cases[] = {
      {QK_INT64, {.val_int64 = -1}, "-1"},
      {QK_UINT64, {.val_uint64 = ~0ull}, "18446744073709551615"},
      {QK_UINT32, {.val_uint32 = 4000000000u}, "4000000000"},
      {QK_INT32, {.val_int32 = -5}, "-5"},
  };
  for (const auto& c : cases) {
    qk_sd_element_t e = el(c.type);
    e.value = c.value;
    EXPECT_EQ(marshal({e}), c.bytes);
  }
}

TEST(MarshalSD, EmptyFormsAndBadCounts) {
  char empty[] = "";
  std::vector<qk_sd_element_t> v(3);
  v[0] = el(QK_CHAR_PTR), v[0].value.ptr_char = empty;
  v[1] = el(QK_FLOAT32);
  v[2] = el(QK_RSRC_HANDLE_PTR);
  int rc = 0;
  marshal(v, &rc);
  EXPECT_EQ(rc, 3);
  sec_buffer_s key{0, nullptr}, sig{0, nullptr};
  ASSERT_EQ(generateKey(&key), 0);
  EXPECT_EQ(signSD(v.data(), 3, &key, &sig), -3);
  EXPECT_EQ(verifySD(v.data(), 3, &key, &sig), 3);
  EXPECT_EQ(signSD(v.data(), 0, &key, &sig), -1);
  EXPECT_EQ(verifySD(nullptr, 1, &key, &sig), 1);
  EXPECT_EQ(sig.value, nullptr) << "a failed marshalling leaves the signature alone";
  releaseBuffer(&key);
}

TEST(SignSD, ASignatureHoldsOnlyForTheSameBytesAndKey) {
  char host[] = "node1.example", mtms[] = "9117-MMA*10ABCDE";
  std::vector<qk_sd_element_t> v(3);
  v[0] = el(QK_CHAR_PTR), v[0].value.ptr_char = host;
  v[1] = el(QK_UINT64), v[1].value.val_uint64 = 0x1234;
  v[2] = el(QK_CHAR_PTR), v[2].value.ptr_char = mtms;
  sec_buffer_s key{0, nullptr}, other{0, nullptr}, sig{0, nullptr};
  ASSERT_EQ(generateKey(&key), 0);
  ASSERT_EQ(generateKey(&other), 0);
  EXPECT_NE(std::memcmp(key.value, other.value, size_t(kKeyLength)), 0);
  ASSERT_EQ(signSD(v.data(), 3, &key, &sig), 0);
  EXPECT_EQ(verifySD(v.data(), 3, &key, &sig), 0);
  EXPECT_EQ(verifySD(v.data(), 3, &other, &sig), 5);
  // The bytes carry no types: the same value as a 32-bit element verifies; another order not.
  std::vector<qk_sd_element_t> w = v;
  w[1] = el(QK_UINT32), w[1].value.val_uint32 = 0x1234;
  EXPECT_EQ(verifySD(w.data(), 3, &key, &sig), 0);
  std::swap(w[0], w[2]);
  EXPECT_EQ(verifySD(w.data(), 3, &key, &sig), 5);
  host[0] = 'N';
  EXPECT_EQ(verifySD(v.data(), 3, &key, &sig), 5);
  sec_buffer_s cut{sig.length - 1, sig.value};
  EXPECT_EQ(verifySD(v.data(), 3, &key, &cut), 5);
  EXPECT_EQ(verifySD(v.data(), 3, nullptr, &sig), 5);
  releaseBuffer(&sig);
  releaseBuffer(&key);
  releaseBuffer(&other);
}

TEST(KeyText, HexBothWays) {
  unsigned char k[] = {0x0a, 0xff, 0x00, 0x5c};
  char* t = SecBufferConvert::convertKeyToASCII(k, 4);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "0aff005c");
  unsigned char* back = SecBufferConvert::convertASCIIToKey("0AfF005c");
  EXPECT_EQ(std::memcmp(back, k, 4), 0);
  delete[] back;
  delete[] t;
  EXPECT_EQ(SecBufferConvert::convertKeyToASCII(k, 0), nullptr);
  unsigned char* odd = SecBufferConvert::convertASCIIToKey("abc");
  EXPECT_EQ(odd[0], 0xab);
  EXPECT_EQ(odd[1], 0x0c) << "an odd last digit stands alone";
  delete[] odd;
}

TEST(Binary, CopyAndView) {
  unsigned char bytes[] = {9, 8, 7};
  sec_buffer_s b{3, bytes};
  qk_binary_t* bin = nullptr;
  ASSERT_EQ(sec2binary(&b, bin), 0);
  ASSERT_EQ(bin->length, 3u);
  EXPECT_EQ(std::memcmp(bin->data, bytes, 3), 0);
  sec_buffer_s v{0, nullptr};
  binary2sec(bin, &v);
  EXPECT_EQ(v.length, 3);
  EXPECT_EQ(v.value, bin->data);
  free(bin);
}

}  // namespace
