// The typed responses of the definition, query, change and action calls, read from response
// records built here the way the daemon writes them, and the response arrays that hold them.
#include "platform/vk/vk_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_calls_internal.h"
#include "platform/vk/vk_rsp_block.h"

namespace {

// Marks an offset field as having no target; the tests expect a null pointer for a text given this
// way.
constexpr uint32_t kNone = 0xFFFFFFFF;

// A response record: the 56-byte head, fixed family fields, then texts and the value data.
class Rsp {
 public:
  // The fixed part starts zeroed, but zero is itself a possible offset, so the head's optional
  // items are set to kNone explicitly.
  Rsp(uint32_t code, size_t fixed) : b_(fixed, 0) {
    u32(qorp::kRspCode, code);
    u32(qorp::kRspId, 7);
    u32(qorp::kRspComplete, 1);
    u32(qorp::kRspRegId, kNone);
    u32(qorp::kRspDataOff, kNone);
    u32(qorp::kRspV16, kNone);
    u32(qorp::kRspFfdc, kNone);
    u32(qorp::kRspMsg, kNone);
    u32(qorp::kRspArgs, kNone);
    u32(qorp::kRspTrailer, kNone);
  }
  // Offsets count from the start of the record and are not checked, so they must lie within bytes
  // that already exist. The buffer address is taken afresh on each call because append may move
  // it.
  void u32(size_t off, uint32_t v) { qk::put_h32(b_.data() + off, v); }
  void u16(size_t off, uint16_t v) { qk::put_h16(b_.data() + off, v); }
  // A handle takes 20 bytes: two 16-bit fields, then four 32-bit words. Written at 56, it ends at
  // 76, where the class name's offset follows in several records.
  void handle(size_t off, const qk_resource_handle_t& h) {
    qk::put_h16(b_.data() + off, h.header);
    qk::put_h16(b_.data() + off + 2, h.field1);
    for (int i = 0; i < 4; ++i) qk::put_h32(b_.data() + off + 4 + 4 * i, h.id[i]);
  }
  // Pads with zeros up to the alignment and returns the offset where the data landed. With 193
  // bytes present and align 8, the data starts at 200. The source must not lie inside b_, since
  // the insertion may move it.
  uint32_t append(const void* p, size_t n, size_t align = 1) {
    while (b_.size() % align) b_.push_back(0);
    uint32_t at = uint32_t(b_.size());
    b_.insert(b_.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return at;
  }
  // The append runs before u32 takes the buffer address, so a reallocation does no harm. The
  // terminating null is stored with the text.
  void str(size_t field, const char* s) { u32(field, s ? append(s, strlen(s) + 1) : kNone); }
  // The value data area, made of the given values; each value's slot goes to its offset.
  void values(const std::vector<std::pair<size_t, std::pair<qk_data_type_t, qk_value_t>>>& v) {
    // Two passes: the first adds up the sizes, the second encodes each value at the running
    // position. The values go to a separate region because the slots are written inside b_, which
    // must not move meanwhile; only then is the region appended.
    uint32_t size = 0;
    for (auto& [slot, tv] : v) {
      uint32_t n = 0;
      qk_pmsg_size_conv_protocol_value_1(tv.first, &tv.second, &n);
      size += n;
    }
    std::vector<uint8_t> region(size, 0);
    uint32_t at = 0;
    for (auto& [slot, tv] : v) {
      uint32_t used = 0;
      // A failed assertion leaves only this helper; the calling test goes on with a record that
      // lacks its value data.
      ASSERT_EQ(qk_pmsg_build_conv_protocol_value_1(tv.first, &tv.second, region.data(), size, at,
                                                    b_.data() + slot, &used),
                0);
      at += used;
    }
    // Without data the offset stays kNone and the length zero, as the constructor left them.
    if (size == 0) return;
    uint32_t off = append(region.data(), region.size(), 8);
    u32(qorp::kRspDataOff, off);
    u32(qorp::kRspDataLen, size);
  }
  void error(int32_t num, const char* msg) {
    u32(qorp::kRspError, uint32_t(num));
    str(qorp::kRspMsg, msg);
  }
  // Pads to a multiple of 8 and stores the total size in the first word, so it belongs after the
  // last append. The result is a copy: tests can patch it without touching the builder.
  std::vector<uint8_t> bytes() {
    while (b_.size() % 8) b_.push_back(0);
    u32(0, uint32_t(b_.size()));
    return b_;
  }

 private:
  std::vector<uint8_t> b_;
};

// The response points into rec and copies nothing, so the vector must outlive it; this is why
// tests keep the bytes in a named variable. The error number and text come from the arguments, not
// from the record.
vk_response_t raw(const std::vector<uint8_t>& rec, int32_t err = 0, const char* msg = nullptr) {
  vk_response_t r{};
  r.vk_error.vk_errnum = err;
  r.vk_error.vk_error_msg = const_cast<char*>(msg);
  r.vk_code = qk::get_h32(rec.data() + 4);
  r.vk_length = uint32_t(rec.size());
  r.vk_record = rec.data();
  return r;
}

// Varies only class and id; the id ends up in the last word, id[3], which the enumeration test
// reads back.
qk_resource_handle_t handle_of(uint16_t cls, uint32_t id) {
  qk_resource_handle_t h;
  cu_gen_resource_handle_ext_1(&h, 1, 2, 3, id, 0xffff, cls, 0);
  return h;
}

TEST(VkCalls, QueryAttributesOfEveryKindOfValue) {
  // Four 24-byte entries follow 88 fixed bytes, 184 in all. Within an entry the name offset is at
  // +0, the index at +4, the type at +8 and the value slot at +16.
  Rsp r(qorp::kCmdQueryPHandle, 88 + 24 * 4);
  qk_resource_handle_t h = handle_of(100, 9);
  r.handle(56, h);
  r.str(76, "ZOV.Test");
  r.u32(84, 4);
  qk_array_t* arr = cu_new_array_1(QK_INT32_ARRAY, 2);
  arr->elements[0].val_int32 = -2;
  arr->elements[1].val_int32 = 5;
  qk_structured_data_t* sd = cu_new_sd_1(2);
  sd->elements[0].data_type = QK_CHAR_PTR;
  sd->elements[0].value.ptr_char = strdup("key");
  sd->elements[1].data_type = QK_UINT64;
  sd->elements[1].value.val_uint64 = 1ull << 40;
  qk_value_t s, a, d;
  s.ptr_char = strdup("hello");
  a.ptr_array = arr;
  d.ptr_sd = sd;
  const char* names[] = {"Name", "Int32Array", "Pair", "Int32"};
  qk_data_type_t types[] = {QK_CHAR_PTR, QK_INT32_ARRAY, QK_SD_PTR, QK_INT32};
  for (int i = 0; i < 4; ++i) {
    size_t e = 88 + 24 * i;
    r.str(e, names[i]);
    r.u32(e + 4, uint32_t(i));
    r.u32(e + 8, types[i]);
  }
  // One call carries all three values, since each call would set the record's single data area
  // anew. The slots are at 104, 128 and 152.
  r.values({{88 + 16, {QK_CHAR_PTR, s}},
            {88 + 24 + 16, {QK_INT32_ARRAY, a}},
            {88 + 48 + 16, {QK_SD_PTR, d}}});
  // The number is inline.
  auto bytes = r.bytes();
  // Entry 3 has its slot at 88 + 72 + 16 = 176 and was not passed to values, as it needs no room
  // in the data area.
  qk::put_h32(bytes.data() + 88 + 72 + 16, uint32_t(-7));
  vk_response_t one = raw(bytes);
  vk_query_rsp_t* q = nullptr;
  ASSERT_EQ(vkcalls::typed(&one, 1, &q), 0);
  ASSERT_EQ(q[0].vk_attr_count, 4u);
  EXPECT_STREQ(q[0].vk_class_name, "ZOV.Test");
  EXPECT_TRUE(cu_rsrcs_are_same_1(&q[0].vk_rsrc_hndl, &h));
  EXPECT_STREQ(q[0].vk_attrs[0].vk_at_name, "Name");
  EXPECT_STREQ(q[0].vk_attrs[0].vk_at_value.ptr_char, "hello");
  ASSERT_EQ(q[0].vk_attrs[1].vk_at_value.ptr_array->count, 2u);
  EXPECT_EQ(q[0].vk_attrs[1].vk_at_value.ptr_array->elements[0].val_int32, -2);
  EXPECT_TRUE(cu_values_equal_1(QK_SD_PTR, &q[0].vk_attrs[2].vk_at_value, &d));
  EXPECT_EQ(q[0].vk_attrs[3].vk_at_value.val_int32, -7);
  EXPECT_EQ(vk_free_response_1(q), 0);
  // The source values are still the test's own, as the record holds only their encoded form; d
  // must last until the comparison above.
  cu_free_value_1(QK_CHAR_PTR, &s);
  cu_free_value_1(QK_INT32_ARRAY, &a);
  cu_free_value_1(QK_SD_PTR, &d);
}

TEST(VkCalls, SetResponseNamesEachAttributeNotChanged) {
  Rsp r(qorp::kCmdSetHandle, 112 + 24);
  // One failed attribute, described by six 32-bit words from 88: name, error number, message text,
  // a word set to kNone, argument count and argument offset.
  r.u32(84, 1);
  r.str(88, "ReadOnly");
  r.u32(92, 0x4000a);
  r.str(96, "2610-4xx Attribute %1$s cannot be changed (%2$d).\n");
  r.u32(100, kNone);
  r.u32(104, 2);
  // Two 16-byte arguments, each with its type at +0 and its value at +8, so the 17 at byte 24
  // belongs to the second.
  std::vector<uint8_t> args(32, 0);
  qk::put_h32(args.data(), 5);       // a string
  qk::put_h32(args.data() + 16, 0);  // an int
  qk::put_h64(args.data() + 24, 17);
  // Aligned to 8 so that the 64-bit values inside are aligned within the record as well.
  uint32_t at = r.append(args.data(), args.size(), 8);
  r.u32(108, at);
  auto bytes = r.bytes();
  // The string argument's value is its offset from the record's start.
  uint32_t name_off = qk::get_h32(bytes.data() + 88);
  // Patched once the name's place is known. Resolving it gives "ReadOnly" for %1$s, while %2$d
  // takes the 17; the expected message shows both filled in.
  qk::put_h64(bytes.data() + at + 8, name_off);
  vk_response_t one = raw(bytes);
  vk_set_rsp_t* s = nullptr;
  ASSERT_EQ(vkcalls::typed(&one, 1, &s), 0);
  ASSERT_EQ(s[0].vk_error_count, 1u);
  EXPECT_STREQ(s[0].vk_error_attrs[0].vk_at_name, "ReadOnly");
  EXPECT_EQ(s[0].vk_error_attrs[0].vk_error.vk_errnum, 0x4000a);
  EXPECT_STREQ(s[0].vk_error_attrs[0].vk_error.vk_error_msg,
               "2610-4xx Attribute ReadOnly cannot be changed (17).\n");
  vk_free_response_1(s);
}

TEST(VkCalls, DefinitionAnswers) {
  // Class definition with two manager entries.
  {
    // Two 12-byte manager entries start at 116: a name offset and two numbers each. The second
    // begins at 128 and the last ends at 140, the fixed size.
    Rsp r(qorp::kCmdQdefClass, 116 + 24);
    r.u32(56, 0x200e);
    r.str(60, "ZOV.Test");
    r.u16(64, 100);
    r.u32(68, kNone);
    r.u32(72, kNone);
    r.str(76, "NodeNameList");
    // Distinct values 10 to 16 in neighbouring words expose a reader that takes the wrong one: the
    // resource attribute count comes from 80 + 4 * 2 = 88 and must be 12.
    for (int i = 0; i < 7; ++i) r.u32(80 + 4 * i, uint32_t(10 + i));
    r.u32(112, 2);
    r.str(116, "ZOV.TestRM");
    r.u32(120, 1);
    r.u32(124, 1);
    r.str(128, "ZOV.OtherRM");
    r.u32(132, 2);
    r.u32(136, 5);
    auto b = r.bytes();
    vk_response_t one = raw(b);
    vk_qdef_rsrc_class_rsp_t* c = nullptr;
    ASSERT_EQ(vkcalls::typed(&one, 1, &c), 0);
    EXPECT_STREQ(c[0].vk_class_name, "ZOV.Test");
    EXPECT_EQ(c[0].vk_class_id, 100u);
    EXPECT_EQ(c[0].vk_display_name, nullptr);
    EXPECT_STREQ(c[0].vk_locator, "NodeNameList");
    EXPECT_EQ(c[0].vk_class_pattr_count, 10u);
    EXPECT_EQ(c[0].vk_rsrc_pattr_count, 12u);
    EXPECT_EQ(c[0].vk_class_action_count, 15u);
    EXPECT_EQ(c[0].vk_error_count, 16u);
    ASSERT_EQ(c[0].vk_rm_count, 2u);
    EXPECT_STREQ(c[0].vk_rms[1].vk_rm_name, "ZOV.OtherRM");
    EXPECT_EQ(c[0].vk_rms[1].vk_last_key, 5u);
    vk_free_response_1(c);
  }
  // Persistent attribute with varieties and a default array in the value data.
  {
    Rsp r(qorp::kCmdQdefPAttr, 104);
    r.u32(56, 0x0b);
    r.str(60, "StringArray");
    r.u32(64, kNone);
    r.u32(68, kNone);
    r.str(72, "a description");
    r.u32(76, 17);
    r.u32(84, QK_CHAR_PTR_ARRAY);
    // Pairs of first and last: 1 to 1 and 3 to 5. The count stored at 92 is therefore 2, not 4.
    uint32_t var[4] = {1, 1, 3, 5};
    std::vector<uint8_t> vb(16);
    for (int i = 0; i < 4; ++i) qk::put_h32(vb.data() + 4 * i, var[i]);
    r.u32(88, r.append(vb.data(), vb.size(), 4));
    r.u32(92, 2);
    qk_array_t* arr = cu_new_array_1(QK_CHAR_PTR_ARRAY, 2);
    arr->elements[0].ptr_char = strdup("a");
    arr->elements[1].ptr_char = strdup("b c");
    qk_value_t v;
    v.ptr_array = arr;
    // The default value's slot is at 96, inside the fixed part, while the array itself goes to the
    // data area.
    r.values({{96, {QK_CHAR_PTR_ARRAY, v}}});
    auto b = r.bytes();
    vk_response_t one = raw(b);
    vk_qdef_pattr_rsp_t* p = nullptr;
    ASSERT_EQ(vkcalls::typed(&one, 1, &p), 0);
    EXPECT_STREQ(p[0].vk_program_name, "StringArray");
    EXPECT_EQ(p[0].vk_group_name, nullptr);
    EXPECT_EQ(p[0].vk_data_type, QK_CHAR_PTR_ARRAY);
    ASSERT_EQ(p[0].vk_variety_count, 2u);
    EXPECT_EQ(p[0].vk_varieties[1].vk_first, 3);
    EXPECT_EQ(p[0].vk_varieties[1].vk_last, 5);
    EXPECT_TRUE(cu_values_equal_1(QK_CHAR_PTR_ARRAY, &p[0].vk_default_value, &v));
    vk_free_response_1(p);
    cu_free_value_1(QK_CHAR_PTR_ARRAY, &v);
  }
  // Structured-data definition.
  {
    // Two 20-byte elements start at 76, with offsets for name, display name and description, then
    // type and index. The first leaves two texts absent and the second gives all three, so both
    // forms are read.
    Rsp r(qorp::kCmdQdefSd, 76 + 40);
    r.u32(56, 13);
    r.str(60, "Pair");
    r.u32(64, 1);
    r.u32(72, 2);
    r.str(76, "Key");
    r.u32(80, kNone);
    r.u32(84, kNone);
    r.u32(88, QK_CHAR_PTR);
    r.u32(92, 0);
    r.str(96, "Value");
    r.str(100, "Value display");
    r.str(104, "Value description");
    r.u32(108, QK_INT32);
    r.u32(112, 1);
    auto b = r.bytes();
    vk_response_t one = raw(b);
    vk_qdef_sd_rsp_t* d = nullptr;
    ASSERT_EQ(vkcalls::typed(&one, 1, &d), 0);
    EXPECT_STREQ(d[0].vk_program_name, "Pair");
    ASSERT_EQ(d[0].vk_element_count, 2u);
    EXPECT_STREQ(d[0].vk_elements[1].vk_element_name, "Value");
    EXPECT_STREQ(d[0].vk_elements[1].vk_description, "Value description");
    EXPECT_EQ(d[0].vk_elements[1].vk_data_type, QK_INT32);
    EXPECT_EQ(d[0].vk_elements[1].vk_element_index, 1u);
    vk_free_response_1(d);
  }
  // Actions.
  {
    // The class id at 56 is 16 bits wide, unlike the count at 60. One 40-byte action follows at
    // 64, with its properties first and its timeout at 96.
    Rsp r(qorp::kCmdQdefAction, 64 + 40);
    r.u16(56, 100);
    r.u32(60, 1);
    r.u32(64, 3);
    r.str(68, "SetValue");
    r.u32(72, kNone);
    r.u32(76, kNone);
    r.str(80, "Really?");
    r.u32(84, 1);
    r.u32(88, kNone);
    r.u32(92, 0);
    r.u32(96, 30);
    r.u32(100, 2);
    auto b = r.bytes();
    vk_response_t one = raw(b);
    vk_qdef_actions_rsp_t* a = nullptr;
    ASSERT_EQ(vkcalls::typed(&one, 1, &a), 0);
    ASSERT_EQ(a[0].vk_action_count, 1u);
    EXPECT_STREQ(a[0].vk_actions[0].vk_action_name, "SetValue");
    EXPECT_STREQ(a[0].vk_actions[0].vk_confirm_prompt, "Really?");
    EXPECT_EQ(a[0].vk_actions[0].vk_properties, 3u);
    EXPECT_EQ(a[0].vk_actions[0].vk_timeout, 30u);
    vk_free_response_1(a);
  }
}

TEST(VkCalls, EnumerationAndActionResults) {
  // Two 20-byte handles from 84 end at 124, the fixed size: 104 already covers the first.
  Rsp e(qorp::kCmdEnumerate, 104 + 20);
  e.str(76, "ZOV.Test");
  e.u32(80, 2);
  e.handle(84, handle_of(100, 1));
  e.handle(104, handle_of(100, 2));
  auto eb = e.bytes();
  vk_response_t er = raw(eb);
  vk_enum_rsrc_rsp_t* en = nullptr;
  ASSERT_EQ(vkcalls::typed(&er, 1, &en), 0);
  ASSERT_EQ(en[0].vk_rsrc_count, 2u);
  EXPECT_EQ(en[0].vk_rsrc_hndls[1].id[3], 2u);
  vk_free_response_1(en);

  Rsp a(qorp::kCmdInvoke, 96);
  a.handle(56, handle_of(100, 3));
  a.u32(80, kNone);
  qk_structured_data_t* sd = cu_new_sd_1(1);
  sd->elements[0].data_type = QK_CHAR_PTR;
  sd->elements[0].value.ptr_char = strdup("echo");
  qk_value_t v;
  v.ptr_sd = sd;
  uint32_t size = 0;
  qk_pmsg_size_conv_protocol_value_1(QK_SD_PTR, &v, &size);
  std::vector<uint8_t> region(size);
  // Receives the encoder's slot and is then dropped. No slot or count is written to this record,
  // so the one structured data expected below has to be found from the data area alone.
  uint8_t slot[8];
  uint32_t used = 0;
  ASSERT_EQ(qk_pmsg_build_conv_protocol_value_1(QK_SD_PTR, &v, region.data(), size, 0, slot, &used),
            0);
  uint32_t at = a.append(region.data(), region.size(), 8);
  a.u32(qorp::kRspDataOff, at);
  a.u32(qorp::kRspDataLen, size);
  auto ab = a.bytes();
  vk_response_t ar = raw(ab);
  vk_action_rsp_t* ac = nullptr;
  ASSERT_EQ(vk_action_rsp_of_1(&ar, 1, &ac), 0);
  ASSERT_EQ(ac[0].vk_sd_count, 1u);
  qk_value_t got;
  // Borrows the pointer from the response to compare it as a value, so it is used before the
  // response is freed and is not freed itself.
  got.ptr_sd = ac[0].vk_sds[0];
  EXPECT_TRUE(cu_values_equal_1(QK_SD_PTR, &v, &got));
  vk_free_response_1(ac);
  cu_free_value_1(QK_SD_PTR, &v);
}

TEST(VkCalls, ErrorResponsesKeepTheirTextAndNothingElse) {
  // 112 bytes leave room for one 24-byte entry after the first 88, so a reader that believed the
  // count of 3 would run past the entries. Success with a count of 0 shows that it is ignored.
  Rsp r(qorp::kCmdQueryPHandle, 112);
  r.u32(84, 3);  // a count an error response does not mean
  auto b = r.bytes();
  vk_response_t one = raw(b, 0x40001, "2610-407 No resources found.\n");
  vk_query_rsp_t* q = nullptr;
  ASSERT_EQ(vkcalls::typed(&one, 1, &q), 0);
  EXPECT_EQ(q[0].vk_error.vk_errnum, 0x40001);
  EXPECT_STREQ(q[0].vk_error.vk_error_msg, "2610-407 No resources found.\n");
  EXPECT_EQ(q[0].vk_attr_count, 0u);
  vk_free_response_1(q);
}

TEST(VkCalls, MalformedRecordsAreRefused) {
  // Each case names a record type, its fixed size and one change made to the finished bytes. The
  // counts are far beyond what fits: 7 entries of 24 bytes from 88 would end at 256, in a record
  // of 128.
  struct Case {
    const char* what;
    uint32_t code;
    size_t fixed;
    void (*damage)(std::vector<uint8_t>&);
  } cases[] = {
      {"class name beyond the record", qorp::kCmdEnumerate, 104,
       [](std::vector<uint8_t>& b) { qk::put_h32(b.data() + 76, 5000); }},
      {"class name without its end", qorp::kCmdEnumerate, 104,
       [](std::vector<uint8_t>& b) {
         // The name starts in the last four bytes, and these hold no null, so the text would run
         // off the record: offset 116 of 120.
         qk::put_h32(b.data() + 76, uint32_t(b.size() - 4));
         std::memset(b.data() + b.size() - 4, 'x', 4);
       }},
      {"more handles than the record holds", qorp::kCmdEnumerate, 104,
       [](std::vector<uint8_t>& b) { qk::put_h32(b.data() + 80, 1000000); }},
      {"entries beyond the record", qorp::kCmdQueryPHandle, 112,
       [](std::vector<uint8_t>& b) { qk::put_h32(b.data() + 84, 7); }},
      {"value data beyond the record", qorp::kCmdQueryPHandle, 112,
       [](std::vector<uint8_t>& b) {
         // One entry with no name and a string type, so that its value has to be looked up. The
         // data area claims 4096 bytes from 96, in a record of 128.
         qk::put_h32(b.data() + 84, 1);
         qk::put_h32(b.data() + 88, kNone);
         qk::put_h32(b.data() + 96, QK_CHAR_PTR);
         qk::put_h32(b.data() + 20, 96);
         qk::put_h32(b.data() + 24, 4096);
       }},
      {"a pointer value outside its data", qorp::kCmdQueryPHandle, 112,
       [](std::vector<uint8_t>& b) {
         // Here the 8-byte data area at 104 does lie within the record. The fault is in the value
         // slot, also at 104, whose 16 points beyond those 8 bytes.
         qk::put_h32(b.data() + 84, 1);
         qk::put_h32(b.data() + 88, kNone);
         qk::put_h32(b.data() + 96, QK_CHAR_PTR);
         qk::put_h32(b.data() + 104, 16);
         qk::put_h32(b.data() + 108, 8);
         qk::put_h32(b.data() + 20, 104);
         qk::put_h32(b.data() + 24, 8);
       }},
      {"varieties beyond the record", qorp::kCmdQdefPAttr, 104,
       [](std::vector<uint8_t>& b) {
         // The list's start at 96 is valid, but 100 pairs of 8 bytes would end at 896, in a record
         // of 120.
         qk::put_h32(b.data() + 88, 96);
         qk::put_h32(b.data() + 92, 100);
       }},
      {"sd elements beyond the record", qorp::kCmdQdefSd, 80,
       [](std::vector<uint8_t>& b) { qk::put_h32(b.data() + 72, 2); }},
  };
  for (const auto& c : cases) {
    Rsp r(c.code, c.fixed);
    // In a structured-data record word 76 is the first element's name offset, so it is marked
    // absent. The record then stays at 80 bytes, while two elements would need 116.
    r.str(76, c.code == qorp::kCmdQdefSd ? nullptr : "ZOV.Test");
    // Marks these words absent so that the damaged part, not a stray text offset, decides the
    // outcome. It has to come before the damage, which sets word 72 again in the structured-data
    // case.
    if (c.code == qorp::kCmdQdefPAttr || c.code == qorp::kCmdQdefSd) {
      r.u32(60, kNone);
      r.u32(64, kNone);
      r.u32(68, kNone);
      r.u32(72, kNone);
      r.u32(76, kNone);
    }
    auto b = r.bytes();
    // Applied after bytes, so the size word still matches the real length and only the intended
    // item is wrong.
    c.damage(b);
    vk_response_t one = raw(b);
    int rc = 0;
    // The overload of typed follows from the output pointer's type, hence a branch for each record
    // type. Each pointer starts null and must still be null after the refusal, so there is nothing
    // to free.
    if (c.code == qorp::kCmdEnumerate) {
      vk_enum_rsrc_rsp_t* p = nullptr;
      rc = vkcalls::typed(&one, 1, &p);
      EXPECT_EQ(p, nullptr);
    } else if (c.code == qorp::kCmdQueryPHandle) {
      vk_query_rsp_t* p = nullptr;
      rc = vkcalls::typed(&one, 1, &p);
      EXPECT_EQ(p, nullptr);
    } else if (c.code == qorp::kCmdQdefPAttr) {
      vk_qdef_pattr_rsp_t* p = nullptr;
      rc = vkcalls::typed(&one, 1, &p);
      EXPECT_EQ(p, nullptr);
    } else {
      vk_qdef_sd_rsp_t* p = nullptr;
      rc = vkcalls::typed(&one, 1, &p);
      EXPECT_EQ(p, nullptr);
    }
    // The case's text is added to a failure, since all cases share this line.
    EXPECT_EQ(rc, VK_EPROTO) << c.what;
  }
}

TEST(VkCalls, ResponseBlocks) {
  // Static, so the release function can reach it without a capture.
  static int released = 0;
  void* a = vk_rsp_block_new(3, 24, [](void*, uint32_t n) { released += int(n); });
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(vk_rsp_block_count(a), 3u);
  // A block of no elements is still a real, non-null block, which keeps an empty result apart from
  // a failed allocation. It needs no release function.
  void* empty = vk_rsp_block_new(0, 24, nullptr);
  ASSERT_NE(empty, nullptr);
  // Returns 1 for a block it freed and 0 for null, whereas vk_free_response_1 returns 0 on
  // success.
  EXPECT_EQ(vk_rsp_block_free(empty), 1);
  EXPECT_EQ(vk_rsp_block_free(nullptr), 0);
  EXPECT_EQ(vk_free_response_1(a), 0);
  // The release function adds the element count it is given; a total of 3 shows that the elements
  // were released exactly once.
  EXPECT_EQ(released, 3);
}

}  // namespace
