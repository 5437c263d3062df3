/*
 * Checks resource handles: how they are put together, compared, and turned into text and back. The
 * tests build handles from fixed words or through the generator, read the parts back with the
 * accessors, and push ids and whole handles through both text conversions. Two text forms are
 * covered: the six hex fields of a complete handle, and the base-62 form of the 128-bit id alone.
 * The tests share nothing but the helper text(), so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_rsrc.h"

namespace {

std::string text(const qk_resource_handle_t& h) {
  char buf[CU_RSRC_HANDLE_TEXTLEN];
  // EXPECT rather than ASSERT: a gtest ASSERT returns without a value, which a function returning
  // a string does not allow.
  EXPECT_EQ(0, cu_rsrc_handle_to_text_1(&h, buf, sizeof buf));
  return buf;
}

TEST(Handle, ClassHandleAndInvalidHandle) {
  qk_resource_handle_t h;
  // The class id lands in the first printed field and 0xffff in the second; the four id words
  // follow in index order.
  ASSERT_EQ(0, cu_gen_resource_handle_ext_1(&h, ~0u, ~0u, ~0u, ~0u, 0xffff, 0x123, 0));
  EXPECT_EQ(text(h), "0x0123 0xffff 0xffffffff 0xffffffff 0xffffffff 0xffffffff");
  EXPECT_EQ(cu_get_resource_class_id_1(&h), 0x123);
  EXPECT_FALSE(cu_rsrc_is_fixed_1(&h));
  EXPECT_EQ(cu_get_resource_node_id_1(&h), ~0ull);
  EXPECT_EQ(CU_EINVAL, cu_gen_resource_handle_ext_1(&h, 0, 0, 0, 0, 0, 0x2000, 0));

  EXPECT_EQ(text(*cu_ptr_invld_rsrc_hndl_1),
            "0xffff 0xffff 0xffffffff 0xffffffff 0xffffffff 0xffffffff");
  // No class's handle is the invalid one, not even that of the highest class id.
  ASSERT_EQ(0, cu_gen_resource_handle_ext_1(&h, ~0u, ~0u, ~0u, ~0u, 0xffff, 0x1ffe, 0));
  EXPECT_FALSE(cu_rsrcs_are_same_1(&h, cu_ptr_invld_rsrc_hndl_1));
}

TEST(Handle, GeneratedHandlesCarryTheirPartsAndAreUnique) {
  const uint64_t node = 0x0123456789abcdefull;
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    qk_resource_handle_t h;
    ASSERT_EQ(0, cu_gen_resource_handle_1(&h, 42, node, 3, i % 2));
    EXPECT_EQ(cu_get_resource_class_id_1(&h), 42);
    EXPECT_EQ(cu_get_resource_node_id_1(&h), node);
    EXPECT_EQ(cu_rsrc_is_fixed_1(&h), i % 2);
    // The node part passed in is 3, but a handle that is not fixed must carry 0xffff there
    // instead.
    EXPECT_EQ(h.field1, i % 2 ? 3 : 0xffff);
    char id[CU_RSRC_ID_STRLEN + 1];
    ASSERT_EQ(0, cu_rsrc_id_to_string_1(h.id, id));
    EXPECT_TRUE(seen.insert(id).second) << "a handle id came out twice";
  }
}

TEST(Handle, Sameness) {
  qk_resource_handle_t base;
  cu_gen_resource_handle_ext_1(&base, 1, 2, 3, 4, 5, 6, 1);
  struct Case {
    const char* what;
    void (*change)(qk_resource_handle_t&);
    bool same;
  } cases[] = {
      {"identical", [](qk_resource_handle_t&) {}, true},
      {"other class", [](qk_resource_handle_t& h) { h.header ^= 1; }, false},
      {"not fixed", [](qk_resource_handle_t& h) { h.header &= ~CU_RSRC_FIXED; }, false},
      {"node part of a fixed handle", [](qk_resource_handle_t& h) { h.field1 = 9; }, false},
      {"first id word", [](qk_resource_handle_t& h) { h.id[0] = 0; }, false},
      {"last id word", [](qk_resource_handle_t& h) { h.id[3] ^= 0x80000000u; }, false},
  };
  for (const auto& c : cases) {
    qk_resource_handle_t h = base;
    c.change(h);
    EXPECT_EQ(cu_rsrcs_are_same_1(&base, &h), c.same) << c.what;
    EXPECT_EQ(cu_rsrc_compare_1(&base, &h) == 0, c.same) << c.what;
    // Swapping the arguments must exactly negate the result, or a sort using this order would be
    // inconsistent.
    EXPECT_EQ(cu_rsrc_compare_1(&base, &h), -cu_rsrc_compare_1(&h, &base)) << c.what;
  }
  // The node part is no part of the identity of a handle without a node.
  qk_resource_handle_t g, g2;
  cu_gen_resource_handle_ext_1(&g, 1, 2, 3, 4, 5, 6, 0);
  g2 = g;
  g2.field1 = 0xffff;
  EXPECT_TRUE(cu_rsrcs_are_same_1(&g, &g2));
  // Ordering is unsigned.
  qk_resource_handle_t lo = base, hi = base;
  // Read as signed, 0x80000000 would be negative and sort below 0x7fffffff; the word must count as
  // the larger one.
  hi.id[2] = 0x80000000u;
  lo.id[2] = 0x7fffffffu;
  EXPECT_LT(cu_rsrc_compare_1(&lo, &hi), 0);
  EXPECT_FALSE(cu_rsrcs_are_same_1(&base, nullptr));
  EXPECT_TRUE(cu_rsrcs_are_same_1(nullptr, nullptr));
}

// The id is one big number with id[3] as its lowest word, written in digits 0-9, A-Z, a-z and
// padded to 22 places. For 2^32 the digits are 4, 42, 41, 15, 12, 4, which gives 4gfFC4. 21 digits
// would be too few, since 62^21 is below 2^128.
TEST(Handle, IdText) {
  struct Case {
    uint32_t id[4];
    const char* want;
  } cases[] = {
      {{0, 0, 0, 0}, "0000000000000000000000"},         {{0, 0, 0, 1}, "0000000000000000000001"},
      {{0, 0, 0, 61}, "000000000000000000000z"},        {{0, 0, 0, 62}, "0000000000000000000010"},
      {{0, 0, 1, 0}, "00000000000000004gfFC4"},  // 2^32
      {{~0u, ~0u, ~0u, ~0u}, "7n42DGM5Tflk9n8mt7Fhc7"},
  };
  for (const auto& c : cases) {
    char t[CU_RSRC_ID_STRLEN + 1];
    ASSERT_EQ(0, cu_rsrc_id_to_string_1(c.id, t));
    EXPECT_STREQ(t, c.want);
    uint32_t back[4];
    ASSERT_EQ(0, cu_rsrc_id_from_string_1(t, back));
    EXPECT_EQ(0, memcmp(back, c.id, sizeof back)) << t;
  }
  // Any id gives only letters and digits: the text names a directory.
  qk_resource_handle_t h;
  for (int i = 0; i < 200; ++i) {
    cu_gen_resource_handle_1(&h, 1, uint64_t(i) * 0x9e3779b97f4a7c15ull, 1, 0);
    char t[CU_RSRC_ID_STRLEN + 1];
    cu_rsrc_id_to_string_1(h.id, t);
    ASSERT_EQ(strlen(t), size_t(CU_RSRC_ID_STRLEN));
    for (char ch : std::string(t)) ASSERT_TRUE(isalnum(static_cast<unsigned char>(ch))) << t;
  }
  uint32_t id[4];
  // One digit short, one too many, a character that is no digit, and two values that overflow 128
  // bits. The last is the text of the all-ones id plus one, so it pins the exact limit.
  for (const char* bad :
       {"000000000000000000000", "00000000000000000000000", "000000000000000000000-",
        "zzzzzzzzzzzzzzzzzzzzzz", "7n42DGM5Tflk9n8mt7Fhc8"})
    EXPECT_EQ(CU_EINVAL, cu_rsrc_id_from_string_1(bad, id)) << bad;
}

TEST(Handle, PrintedFormReadsBack) {
  qk_resource_handle_t h{0x4005, 0x0002, {0, 1, 0xdeadbeef, 2}}, back{};
  ASSERT_EQ(0, cu_rsrc_handle_from_text_1(text(h).c_str(), &back));
  EXPECT_TRUE(cu_rsrcs_are_same_1(&h, &back));
  // Reading is looser than printing: the 0x prefix, leading zeros and surrounding blanks are
  // optional, and hex digits may be upper case.
  EXPECT_EQ(0, cu_rsrc_handle_from_text_1("  4005 2 0 1 DEADBEEF 2 ", &back));
  EXPECT_TRUE(cu_rsrcs_are_same_1(&h, &back));
  // In turn: no fields, five fields, a first field over 16 bits, an id word over 32 bits, seven
  // fields, a non-hex digit, a prefix without digits, and a separator that is not a blank.
  for (const char* bad :
       {"", "0x4005 0x0002 0x0 0x1 0x2", "0x10000 0 0 0 0 0", "0 0 0x100000000 0 0 0",
        "0 0 0 0 0 0 0", "0 0 0 0 0 x", "0x 0 0 0 0 0", "0x0000,0 0 0 0 0"})
    EXPECT_EQ(CU_EINVAL, cu_rsrc_handle_from_text_1(bad, &back)) << bad;
  // The printed form has 57 characters, so ten bytes must give an error and not a cut-off text.
  char small[10];
  EXPECT_EQ(CU_EINVAL, cu_rsrc_handle_to_text_1(&h, small, sizeof small));
}

}  // namespace
