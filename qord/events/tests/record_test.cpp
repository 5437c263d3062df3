// The event record between the daemon's builder and the client library's decoder: every field,
// values held by pointer in the data area, error data with their arguments, the protocol-16
// form, and records that do not read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_event_record.h"
#include "platform/vk/vk_events.h"
#include "platform/vk/vk_rsp_block.h"
#include "qord/events/core/ev_record.h"

namespace {

// An error-data record: arguments {int 404, string "Value"}, text with both.
std::vector<uint8_t> ced() {
  // The numbered placeholders pick arguments by position: the first becomes 5 and the second Value
  // in the message expected after decoding.
  std::string text =
      "2610-404 Error number %1$d was detected while evaluating an expression "
      "using the %2$s attribute.\n";
  uint32_t n = 2;
  // One 16-byte slot per argument comes first in the body: a type word at offset 0 and a 64-bit
  // value at offset 8. Type 0 holds the number itself, here 5.
  std::vector<uint8_t> body(16 * n);
  qk::put_h32(&body[0], 0);
  qk::put_h64(&body[8], 5);
  qk::put_h32(&body[16], 5);
  // A string argument holds the offset of its bytes from the start of the body: past both slots
  // (32 bytes), the text and its NUL. Moving the pieces appended below breaks this number.
  qk::put_h64(&body[24], 16 * n + text.size() + 1);
  body.insert(body.end(), text.begin(), text.end());
  body.push_back(0);
  std::string arg = "Value";
  body.insert(body.end(), arg.begin(), arg.end());
  body.push_back(0);
  std::vector<uint8_t> r(12);
  // Ahead of the body stand 12 bytes: the body's length, the offset of the text within it (32 for
  // two arguments) and the argument count.
  qk::put_h32(&r[0], uint32_t(body.size()));
  qk::put_h32(&r[4], 16 * n);
  qk::put_h32(&r[8], n);
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// Owns one decoded event and releases it when the scope ends, so strings and arrays read through e
// are good only that long. e is null for a refused record. Copying the struct would release the
// event twice.
struct Decoded {
  vk_event_2_t* e;
  explicit Decoded(const std::vector<uint8_t>& r)
      : e(vk_event_decode(r.data(), uint32_t(r.size()))) {}
  ~Decoded() { vk_rsp_block_free(e); }
};

TEST(EvRecord, AnEventWithValuesOfEveryKindReadsBackInTheClientLibrary) {
  qk_resource_handle_t h{0x4064, 3, {1, 2, 3, 4}};
  qk_value_t text{}, arr{}, num{}, dbl{};
  text.ptr_char = const_cast<char*>("disk0");
  qk_array_t* a = cu_new_array_1(QK_CHAR_PTR_ARRAY, 2);
  a->elements[0].ptr_char = strdup("n1");
  a->elements[1].ptr_char = strdup("n2");
  arr.ptr_array = a;
  num.val_int32 = -7;
  dbl.val_float64 = 2.5;
  ev_rec_entry entries[] = {{"Value", 4, QK_INT32, num},
                            {"Name", 0, QK_CHAR_PTR, text},
                            {"NodeNameList", 0x7FFFFFFF, QK_CHAR_PTR_ARRAY, arr},
                            {"Ratio", 9, QK_FLOAT64, dbl}};
  ev_rec_in in{};
  in.code = vkevr::kResource;
  in.reg_id = 12;
  in.flags = 0x402;
  in.handle = &h;
  in.class_name = "ZOV.Test";
  in.node_name = "nodeA";
  in.sec = 1700000000;
  in.usec = 123456;
  in.entries = entries;
  in.count = 4;
  std::vector<uint8_t> rec = ev_build_record(in);
  // The array is released before decoding, so the record must carry the node names in its own
  // bytes and not by the caller's pointers.
  cu_free_value_1(QK_CHAR_PTR_ARRAY, &arr);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.size() % 8, 0u);
  EXPECT_EQ(qk::get_h32(rec.data() + 28), 0xFFFFFFFFu) << "not a protocol-16 record";

  Decoded d(rec);
  ASSERT_NE(d.e, nullptr);
  vk_event_2_t& e = *d.e;
  EXPECT_EQ(e.vk_error.vk_errnum, 0);
  EXPECT_EQ(e.vk_error.vk_error_msg, nullptr);
  EXPECT_EQ(e.vk_reg_id, 12u);
  EXPECT_EQ(e.vk_code, vkevr::kResource);
  EXPECT_EQ(e.vk_event_flags, 0x402u);
  EXPECT_EQ(std::memcmp(&e.vk_rsrc_hndl, &h, 20), 0);
  EXPECT_STREQ(e.vk_class_name, "ZOV.Test");
  EXPECT_STREQ(e.vk_node_name, "nodeA");
  EXPECT_EQ(e.vk_timestamp.tv_sec, 1700000000);
  EXPECT_EQ(e.vk_timestamp.tv_usec, 123456);
  ASSERT_EQ(e.vk_attr_count, 4u);
  EXPECT_STREQ(e.vk_attrs[0].vk_at_name, "Value");
  EXPECT_EQ(e.vk_attrs[0].vk_at_id, 4);
  EXPECT_EQ(e.vk_attrs[0].vk_at_dtype, QK_INT32);
  EXPECT_EQ(e.vk_attrs[0].vk_at_value.val_int32, -7);
  EXPECT_STREQ(e.vk_attrs[1].vk_at_value.ptr_char, "disk0");
  // The type is asserted first, because the next lines follow the value as a pointer to an array.
  ASSERT_EQ(e.vk_attrs[2].vk_at_dtype, QK_CHAR_PTR_ARRAY);
  ASSERT_EQ(e.vk_attrs[2].vk_at_value.ptr_array->count, 2u);
  EXPECT_STREQ(e.vk_attrs[2].vk_at_value.ptr_array->elements[1].ptr_char, "n2");
  EXPECT_EQ(e.vk_attrs[2].vk_at_id, 0x7FFFFFFF);
  EXPECT_DOUBLE_EQ(e.vk_attrs[3].vk_at_value.val_float64, 2.5);
}

TEST(EvRecord, ErrorsCarryTheirFormattedMessageAndProtocolSixteenHasNoNodeName) {
  std::vector<uint8_t> c = ced();
  ev_rec_in in{};
  in.code = vkevr::kClassV16;
  in.v16 = true;
  in.reg_id = 3;
  in.class_name = "ZOV.Test";
  // A node name is given on purpose: the protocol-16 form has to drop it, leaving 0 in the record
  // and null after decoding.
  in.node_name = "nodeA";
  in.error = qorp::kErrEval;
  in.ced = c.data();
  in.ffdc = "fid-1";
  std::vector<uint8_t> rec = ev_build_record(in);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(qk::get_h32(rec.data() + vkevr::kNodeName), 0u);
  EXPECT_EQ(qk::get_h32(rec.data() + 28), 0u);
  EXPECT_EQ(qk::get_h32(rec.data() + vkevr::kDataOff), 0xFFFFFFFFu);
  Decoded d(rec);
  ASSERT_NE(d.e, nullptr);
  EXPECT_EQ(d.e->vk_error.vk_errnum, qorp::kErrEval);
  ASSERT_NE(d.e->vk_error.vk_error_msg, nullptr);
  EXPECT_EQ(std::string(d.e->vk_error.vk_error_msg),
            "2610-404 Error number 5 was detected while evaluating an expression using the Value "
            "attribute.\n");
  EXPECT_STREQ(d.e->vk_error.vk_ffdc_id, "fid-1");
  EXPECT_EQ(d.e->vk_node_name, nullptr);
  EXPECT_EQ(d.e->vk_attr_count, 0u);
}

TEST(EvRecord, RecordsThatDoNotReadAreRefused) {
  qk_value_t text{};
  text.ptr_char = const_cast<char*>("abc");
  ev_rec_entry entries[] = {{"S", 1, QK_CHAR_PTR, text}};
  ev_rec_in in{};
  in.code = vkevr::kResource;
  in.class_name = "C";
  in.node_name = "n";
  in.entries = entries;
  in.count = 1;
  std::vector<uint8_t> good = ev_build_record(in);
  ASSERT_FALSE(good.empty());
  {
    // Decoding the undamaged record first shows that the refusals in the loop come from the one
    // changed word.
    Decoded d(good);
    EXPECT_NE(d.e, nullptr);
  }
  struct Damage {
    const char* what;
    size_t off;
    uint32_t value;
  } cases[] = {
      {"count beyond the record", vkevr::kCount, 1000},
      {"class name outside", vkevr::kClassName, 100000},
      {"attribute name outside", vkevr::kEntries + vkevr::kEName, 0xFFFFFFF0},
      {"string value outside the data area", vkevr::kEntries + vkevr::kEValue, 4096},
      {"data area beyond the record", vkevr::kDataLen, 100000},
      {"length word above the record", 0, 100000},
  };
  for (const Damage& c : cases) {
    std::vector<uint8_t> bad = good;
    // One word is overwritten in a fresh copy, so damages do not add up. The name offset
    // 0xFFFFFFF0 sits near the top of 32 bits, where adding 16 wraps to 0 and would pass a check
    // done on a 32-bit sum.
    qk::put_h32(bad.data() + c.off, c.value);
    Decoded d(bad);
    EXPECT_EQ(d.e, nullptr) << c.what;
  }
  std::vector<uint8_t> cut(good.begin(), good.begin() + 60);
  // The length word still states the full size here, so the byte count handed to the decoder has
  // to be checked as well.
  Decoded d(cut);
  EXPECT_EQ(d.e, nullptr) << "shorter than the fixed part";
}

}  // namespace
