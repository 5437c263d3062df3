// The record layout: checksums, the data bytes of each field type, values written and read back
// through the file's bytes, and the bounds checks every reader relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rm/audit/log/audit_layout.h"
#include "rm/audit/log/tests/audit_fixture.h"

namespace {

using namespace audit;
using namespace audit_test;

// Exercises the record layout functions directly on byte buffers in memory, with no log file.
// Image builds one record around a single encoded field, and RecordView then judges it and decodes
// it, so the encoder and the reader are held against each other. The size table fixes what the
// encoder may take up, the round trips show what survives, and the damage tests change a sound
// image and expect the reader to refuse it. Decoded values are released with cu_free_value_1.
TEST(AuditLayout, ChecksumIsTheByteSum) {
  const unsigned char abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(chkSum(abc, 3), 294u);
  EXPECT_EQ(chkSum(abc, 0), 0u);
  EXPECT_EQ(chkSum(abc, -5), 0u);
  // With 0x01010101 bytes of 0xFF the sum is exactly 0xFFFFFFFF, so the one byte more here carries
  // it past 32 bits and leaves 0xFE.
  std::vector<unsigned char> ff(0x01010102, 0xFF);  // wraps modulo 2^32
  EXPECT_EQ(chkSum(ff.data(), int64_t(ff.size())), uint32_t(uint64_t(0xFF) * ff.size()));
}

// Sizes are those of the data area alone, so a number held in its slot counts 0. Variable data is
// padded to 4 bytes: "hello" with its zero byte is 6, stored as 8. A binary has a 4-byte count in
// front, so 5 bytes become 9, stored as 12. An array has 8 bytes in front and an 8-byte cell per
// element, even for uint32: 8 + 2 * 8 = 24.
TEST(AuditLayout, DataBytesOfEachFieldType) {
  struct Case {
    const char* what;
    Val v;
    uint64_t bytes;
  };
  Case cases[] = {
      {"int32 in its slot", i32(-1), 0},
      {"float64 in its slot", f64(2.5), 0},
      {"five characters", text("hello"), 8},
      {"four characters", text("four"), 8},
      {"three characters", text("abc"), 4},
      {"absent text", nullOf(QK_CHAR_PTR), 4},
      {"binary of 5", binary("12345"), 12},
      {"absent binary", nullOf(QK_BINARY_PTR), 4},
      {"handle", handle(1), 20},
      {"absent handle", nullOf(QK_RSRC_HANDLE_PTR), 20},
      {"int64 array of 3", numbers(QK_INT64_ARRAY, {1, 2, 3}), 32},
      {"uint32 array of 2", numbers(QK_UINT32_ARRAY, {1, 2}), 24},
      {"absent numeric array", nullOf(QK_FLOAT32_ARRAY), 8},
      {"texts a, bc", texts({"a", "bc"}), 32},                    // 8 + 16 + 2 + 3, padded
      {"texts with an absent one", texts({"xyz", nullptr}), 32},  // 8 + 16 + 4 + 1, padded
      {"absent text array", nullOf(QK_CHAR_PTR_ARRAY), 8},
      {"binaries 1, 0", binaries({"x", ""}), 8 + 16 + 8 + 4},
      {"absent binary array", nullOf(QK_BINARY_PTR_ARRAY), 8},
      {"three handles", handles({1, 2, 3}), 8 + 3 * 8 + 3 * 20},
      {"absent handle array", nullOf(QK_RSRC_HANDLE_PTR_ARRAY), 8},
  };
  for (auto& c : cases) EXPECT_EQ(encodedSize(c.v.type, c.v.v), c.bytes) << c.what;

  // An array whose elements are of another kind than the field's cannot be stored.
  Val wrong = numbers(QK_INT64_ARRAY, {1});
  EXPECT_EQ(encodedSize(QK_CHAR_PTR_ARRAY, wrong.v), UINT64_MAX);
  // A type that cannot be a record field gives the same marker, which no real size can equal.
  EXPECT_EQ(encodedSize(QK_SD_PTR, wrong.v), UINT64_MAX);
}

// A record image holding one field at its data offset, placed at file offset `at`.
struct Image {
  std::vector<uint8_t> file;
  // The record does not start at 0, so an offset counted from the record instead of from the file
  // would miss its data.
  uint32_t at = 64;
  uint32_t length = 0;
  Image(const Val& v, uint32_t extraSlots = 0) {
    uint64_t data = encodedSize(v.type, v.v);
    length = uint32_t(kMinLength + (1 + extraSlots) * kSlotSize + data);
    // The file ends exactly where the record ends, so one byte too far is also outside the buffer.
    // The 64 bytes in front keep 0xEE, which makes a read before the record visible.
    file.assign(at + kRecPrefix + length, 0xEE);
    uint8_t* r = file.data() + at;
    std::memset(r, 0, kRecPrefix + length);
    qk::put_le32(r + kRecMagic, kMagicAud2);
    qk::put_le32(r + kRecLength, length);
    // Slots hold offsets from the start of the file, so encodeField gets both the address to write
    // to and the file offset to store. The checksum stays zero, because the view is expected to
    // work without it.
    uint32_t dataOff = at + uint32_t(kFieldSlots) + (1 + extraSlots) * kSlotSize;
    encodeField(v.type, v.v, r + kFieldSlots, file.data() + dataOff, dataOff);
  }
  // Built anew from the current bytes on each call, so a test can damage the image and ask again.
  RecordView view() const { return RecordView(file.data(), file.size(), at); }
};

TEST(AuditLayout, EveryTypeReadsBackAsWritten) {
  std::vector<Val> values;
  values.push_back(i32(-7));
  // Above the int32 range, so a sign extended by mistake would show; the int64 after it needs more
  // than 32 bits for the same reason.
  values.push_back(u32(0xFFFFFFF0u));
  values.push_back(i64(-(int64_t(1) << 40)));
  values.push_back(u64(~uint64_t(0)));
  values.push_back(f32(1.5f));
  values.push_back(f64(-0.125));
  values.push_back(text("a text"));
  // The length is given because the first byte is zero and would otherwise end the string at once.
  values.push_back(binary(std::string("\0\1\2", 3)));
  values.push_back(handle(9));
  values.push_back(numbers(QK_INT32_ARRAY, {-1, 5}));
  values.push_back(numbers(QK_UINT32_ARRAY, {7}));
  values.push_back(numbers(QK_INT64_ARRAY, {1, -2, 3}));
  values.push_back(numbers(QK_UINT64_ARRAY, {4}));
  values.push_back(numbers(QK_FLOAT32_ARRAY, {1, 2}));
  values.push_back(numbers(QK_FLOAT64_ARRAY, {3}));
  values.push_back(texts({"one", nullptr, "three"}));
  values.push_back(binaries({"ab", "", "cde"}));
  values.push_back(handles({4, 5}));
  for (const Val& v : values) {
    Image img(v);
    RecordView r = img.view();
    ASSERT_TRUE(r.valid());
    ASSERT_TRUE(r.fieldSound(0, v.type)) << "type " << v.type;
    qk_value_t out{};
    ASSERT_EQ(r.decodeField(0, v.type, &out), 0);
    // The general comparison below would set the null element that was written against the empty
    // text that is read, so text arrays are compared by hand.
    if (v.type == QK_CHAR_PTR_ARRAY) {
      // An absent element reads back as the empty text.
      ASSERT_EQ(out.ptr_array->count, 3u);
      EXPECT_STREQ(out.ptr_array->elements[1].ptr_char, "");
      EXPECT_STREQ(out.ptr_array->elements[2].ptr_char, "three");
    } else {
      EXPECT_TRUE(cu_values_equal_1(v.type, &v.v, &out)) << "type " << v.type;
    }
    // decodeField hands out storage of its own for pointer types, which the caller has to release.
    cu_free_value_1(v.type, &out);
  }
}

TEST(AuditLayout, HandleArrayCellsHoldTheirElementOffsets) {
  Val v = handles({1, 2, 3});
  Image img(v);
  const uint8_t* slot = img.file.data() + img.at + kFieldSlots;
  const uint8_t* data = img.file.data() + qk::get_le32(slot);
  EXPECT_EQ(qk::get_le32(data), 3u);
  // Element offsets count from the start of the array's data, not of the file: 8 bytes in front
  // plus three 8-byte cells put the first handle at 32, and the others follow 20 bytes apart.
  EXPECT_EQ(qk::get_le32(data + 8), 32u);
  EXPECT_EQ(qk::get_le32(data + 16), 52u);
  EXPECT_EQ(qk::get_le32(data + 24), 72u);
}

TEST(AuditLayout, AbsentValuesReadBackEmpty) {
  struct Case {
    qk_data_type_t type;
  } cases[] = {
      {QK_CHAR_PTR},       {QK_BINARY_PTR},       {QK_RSRC_HANDLE_PTR},      {QK_INT64_ARRAY},
      {QK_CHAR_PTR_ARRAY}, {QK_BINARY_PTR_ARRAY}, {QK_RSRC_HANDLE_PTR_ARRAY}};
  // The reader has no mark for absence: an absent value comes back as an allocated empty one, so
  // the pointers in out can be followed without a null check.
  for (auto c : cases) {
    Image img(nullOf(c.type));
    qk_value_t out{};
    ASSERT_TRUE(img.view().fieldSound(0, c.type));
    ASSERT_EQ(img.view().decodeField(0, c.type, &out), 0);
    switch (c.type) {
      case QK_CHAR_PTR:
        EXPECT_STREQ(out.ptr_char, "");
        break;
      case QK_BINARY_PTR:
        EXPECT_EQ(out.ptr_binary->length, 0u);
        break;
      case QK_RSRC_HANDLE_PTR: {
        qk_resource_handle_t zero{};
        EXPECT_EQ(std::memcmp(out.ptr_rsrc_handle, &zero, sizeof zero), 0);
        break;
      }
      default:
        EXPECT_EQ(out.ptr_array->count, 0u);
    }
    cu_free_value_1(c.type, &out);
  }
}

// Damage that must make a field unreadable rather than read outside the record.
TEST(AuditLayout, FieldsThatLeaveTheRecordAreRefused) {
  struct Case {
    const char* what;
    Val v;
    // Changes the image: (record bytes, offset of the field's data in the file).
    void (*damage)(uint8_t* rec, uint8_t* file, uint32_t dataOff, uint32_t length);
  };
  // Most cases miss by little. The binary "abcd" has 8 data bytes and a count of 5 needs 9; the
  // two int64 values have 24 and a count of 3 needs 32. The single handle element starts at 16 and
  // ends at 36, so moving it to 20 cuts it. The huge count would give a size of 0 in 32 bits, 8 +
  // 8 * 0xFFFFFFFF, and seem to fit.
  Case cases[] = {
      {"text slot before the data area", text("abc"),
       [](uint8_t* r, uint8_t*, uint32_t, uint32_t) { qk::put_le32(r + kFieldSlots, 30); }},
      {"text slot beyond the record", text("abc"),
       [](uint8_t* r, uint8_t*, uint32_t, uint32_t len) {
         qk::put_le32(r + kFieldSlots, 64 + kRecPrefix + len);
       }},
      {"text without its zero byte", text("abc"),
       [](uint8_t*, uint8_t* f, uint32_t d, uint32_t) { std::memset(f + d, 'x', 4); }},
      {"binary count beyond the record", binary("abcd"),
       [](uint8_t*, uint8_t* f, uint32_t d, uint32_t) { qk::put_le32(f + d, 5); }},
      {"handle cut by the record's end", handle(1),
       [](uint8_t* r, uint8_t*, uint32_t d, uint32_t) { qk::put_le32(r + kFieldSlots, d + 4); }},
      {"array count beyond the record", numbers(QK_INT64_ARRAY, {1, 2}),
       [](uint8_t*, uint8_t* f, uint32_t d, uint32_t) { qk::put_le32(f + d, 3); }},
      {"huge array count", numbers(QK_INT32_ARRAY, {1}),
       [](uint8_t*, uint8_t* f, uint32_t d, uint32_t) { qk::put_le32(f + d, 0xFFFFFFFFu); }},
      {"text element beyond the record", texts({"a", "b"}),
       [](uint8_t*, uint8_t* f, uint32_t d, uint32_t) { qk::put_le32(f + d + 16, 4000); }},
      {"binary element count too large", binaries({"ab"}),
       [](uint8_t*, uint8_t* f, uint32_t d, uint32_t) { qk::put_le32(f + d + 16, 90); }},
      {"handle element cut by the end", handles({1}),
       [](uint8_t*, uint8_t* f, uint32_t d, uint32_t) { qk::put_le32(f + d + 8, 20); }},
  };
  for (auto& c : cases) {
    Image img(c.v);
    uint8_t* rec = img.file.data() + img.at;
    // Read before the damage, since some cases overwrite this very slot.
    uint32_t dataOff = qk::get_le32(rec + kFieldSlots);
    // The image must be sound first, or the refusal below would prove nothing about the damage.
    ASSERT_TRUE(img.view().fieldSound(0, c.v.type)) << c.what;
    c.damage(rec, img.file.data(), dataOff, img.length);
    EXPECT_FALSE(img.view().fieldSound(0, c.v.type)) << c.what;
  }
  // A record whose length leaves the file, or is below the fixed part, has no view at all; a
  // field beyond the record's slots is not there.
  Image img(text("abc"));
  // The record ends with the file, so one byte more is already too long.
  qk::put_le32(img.file.data() + img.at + kRecLength, img.length + 1);
  EXPECT_FALSE(img.view().valid());
  qk::put_le32(img.file.data() + img.at + kRecLength, 36);
  EXPECT_FALSE(img.view().valid());
  Image none(i32(1));
  // The smallest length leaves room for no slot: the record itself is valid, yet even field 0 is
  // missing.
  qk::put_le32(none.file.data() + none.at + kRecLength, kMinLength);
  EXPECT_TRUE(none.view().valid());
  EXPECT_FALSE(none.view().fieldSound(0, QK_INT32));
  EXPECT_FALSE(RecordView(img.file.data(), img.file.size(), img.at + 2).valid());
}

}  // namespace
