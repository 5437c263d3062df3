/*
 * Pins down the byte layout that Writer produces and Reader takes back, and what reads do at and
 * past the end of a buffer. The last tests cover text in fixed fields and the range check, with
 * values chosen at their limits.
 */
#include "common/qk/codec.h"

#include <gtest/gtest.h>

namespace {

TEST(Codec, FixedWidthRoundTripBothOrders) {
  qk::Writer w;
  w.u8(0xab);
  w.le16(0x1234);
  w.le32(0xdeadbeef);
  w.le64(0x0102030405060708ull);
  w.be16(0x1234);
  w.be32(0xdeadbeef);
  w.be64(0x0102030405060708ull);
  // The first 15 bytes are the low-byte-first values (1 + 2 + 4 + 8), the other 14 the
  // high-byte-first ones, so 0x1234 shows up as 34 12 and later as 12 34.
  const uint8_t expect[] = {0xab, 0x34, 0x12, 0xef, 0xbe, 0xad, 0xde, 8,    7,    6,    5,
                            4,    3,    2,    1,    0x12, 0x34, 0xde, 0xad, 0xbe, 0xef, 1,
                            2,    3,    4,    5,    6,    7,    8};
  ASSERT_EQ(w.size(), sizeof expect);
  EXPECT_EQ(0, memcmp(w.data(), expect, sizeof expect));

  qk::Reader r(w.data(), w.size());
  uint8_t a;
  uint16_t b, e;
  uint32_t c, f;
  uint64_t d, g;
  ASSERT_TRUE(r.u8(a) && r.le16(b) && r.le32(c) && r.le64(d) && r.be16(e) && r.be32(f) && r.be64(g));
  EXPECT_EQ(a, 0xab);
  EXPECT_EQ(b, 0x1234);
  EXPECT_EQ(c, 0xdeadbeefu);
  EXPECT_EQ(d, 0x0102030405060708ull);
  EXPECT_EQ(e, 0x1234);
  EXPECT_EQ(f, 0xdeadbeefu);
  EXPECT_EQ(g, 0x0102030405060708ull);
  EXPECT_EQ(r.left(), 0u);
}

TEST(Codec, ShortBufferFailsAndStaysFailed) {
  const uint8_t buf[3] = {1, 2, 3};
  qk::Reader r(buf, sizeof buf);
  uint32_t v = 77;
  EXPECT_FALSE(r.le32(v));
  EXPECT_EQ(v, 77u) << "a failed read must not write its output";
  uint8_t b;
  // One byte would fit in the three that are there; it fails only because of the read before it.
  EXPECT_FALSE(r.u8(b)) << "a reader stays failed after one failure";
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.left(), 0u);
}

TEST(Codec, SkipAndSeekAreBounded) {
  uint8_t buf[8] = {};
  qk::Reader r(buf, sizeof buf);
  EXPECT_TRUE(r.skip(8));
  EXPECT_FALSE(r.skip(1));
  qk::Reader s(buf, sizeof buf);
  EXPECT_TRUE(s.seek(8));
  // Position 8 is the end itself and allowed; 9 is the first one outside.
  EXPECT_FALSE(s.seek(9));
  qk::Reader t(buf, sizeof buf);
  EXPECT_FALSE(t.skip(SIZE_MAX)) << "a huge length must not wrap the position";
}

// The bound counts the text without its NUL: "abc" passes with a bound of 3, and an empty string
// with 0.
TEST(Codec, CStringExtractionIsBounded) {
  struct Case {
    std::string bytes;
    size_t max;
    bool ok;
    std::string text;
  } cases[] = {
      {std::string("abc\0def", 7), SIZE_MAX, true, "abc"},
      {std::string("abc", 3), SIZE_MAX, false, ""},        // no NUL before the end
      {std::string("abcdef\0", 7), 3, false, ""},          // NUL beyond the bound
      {std::string("abc\0", 4), 3, true, "abc"},           // NUL right at the bound
      {std::string("\0", 1), 0, true, ""},
  };
  for (const auto& c : cases) {
    qk::Reader r(c.bytes.data(), c.bytes.size());
    std::string out;
    EXPECT_EQ(r.cstr(out, c.max), c.ok) << c.bytes;
    if (c.ok) {
      EXPECT_EQ(out, c.text);
    }
  }
}

TEST(Codec, FixedTextFields) {
  uint8_t f[4];
  // Four bytes hold three characters and the NUL, so the text is cut to "abc".
  qk::put_cstr_field(f, sizeof f, "abcdef");
  EXPECT_EQ(qk::get_cstr_field(f, sizeof f), "abc");
  EXPECT_EQ(f[3], 0);
  const uint8_t full[4] = {'w', 'x', 'y', 'z'};
  // A field filled to its last byte has no NUL and is read to its full width.
  EXPECT_EQ(qk::get_cstr_field(full, 4), "wxyz");
  std::string out;
  EXPECT_FALSE(qk::cstr_at(full, 4, 0, out));
  EXPECT_FALSE(qk::cstr_at(full, 4, 9, out));
}

TEST(Codec, InBoundsDoesNotOverflow) {
  EXPECT_TRUE(qk::in_bounds(0, 10, 10));
  EXPECT_TRUE(qk::in_bounds(10, 0, 10));
  EXPECT_FALSE(qk::in_bounds(11, 0, 10));
  EXPECT_FALSE(qk::in_bounds(4, 7, 10));
  // 8 + UINT64_MAX wraps round to 7, which a check of the plain sum against 10 would accept.
  EXPECT_FALSE(qk::in_bounds(8, UINT64_MAX, 10));
}

}  // namespace
