// The match-set answer to a requesting peer: segments of at most 200 handles, the answer record
// and the error text in the first, and each segment's header counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/rmf/protocol/rmp_codec.h"
#include "qord/matchset/matchset.h"
#include "qord/spine/qord_keb.h"

namespace {

// The handles differ only in id[3]; everything else is constant, so a mismatch there points at
// cutting or ordering and not at the handle's contents.
std::vector<qk_resource_handle_t> handles(uint32_t n) {
  std::vector<qk_resource_handle_t> v(n);
  for (uint32_t i = 0; i < n; ++i) {
    v[i].header = 0x4064;
    v[i].field1 = 0xffff;
    v[i].id[0] = 0x11111111;
    v[i].id[1] = 0x22222222;
    v[i].id[2] = 7;
    v[i].id[3] = i;  // the position, so that order and completeness show
  }
  return v;
}

// The counts sit around the limit: no handles still give one segment, 200 fill exactly one, and
// 201 need a second that carries a single handle.
TEST(MatchSetAnswer, HandlesAreCutIntoSegmentsOfTwoHundredWithTheRecordInTheFirst) {
  daemon_incarnation = 0x0102030405060708ull;
  struct Case {
    uint32_t count;
    std::vector<uint32_t> per_segment;
  };
  const Case cases[] = {
      {0, {0}}, {1, {1}}, {200, {200}}, {201, {200, 1}}, {450, {200, 200, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<qk_resource_handle_t> hs = handles(c.count);
    sami_answer a;
    a.reg_index = 17;
    a.reg_seq = 99;
    a.change = SAMI_C_FIRST;
    a.node_lo = 0xaabbccdd;
    a.node_hi = 0x00112233;
    auto segs = sami_build_answer(a, hs.data(), c.count);
    ASSERT_EQ(segs.size(), c.per_segment.size());
    // Runs on across the segments and is not reset, so with 450 handles the third segment has to
    // begin with handle 400.
    uint32_t next = 0;
    for (size_t s = 0; s < segs.size(); ++s) {
      const std::vector<uint8_t>& g = segs[s];
      const uint8_t* p = g.data();
      bool first = s == 0;
      uint32_t n = c.per_segment[s];
      // The header takes 48 bytes and the 24-byte answer record follows it in the first segment
      // only. With 201 handles the sizes are 72 + 200 * 20 = 4072 and 48 + 20 = 68.
      size_t hoff = first ? 72 : 48;
      ASSERT_EQ(g.size(), hoff + 20 * n) << s;
      EXPECT_EQ(p[0], 1);
      EXPECT_EQ(p[1], 2);
      EXPECT_EQ(p[2], 1);
      EXPECT_EQ(p[3], 3);
      EXPECT_EQ(qk::get_h64(p + 8), daemon_incarnation);
      // Segments are numbered from 1, and each one also carries the total.
      EXPECT_EQ(qk::get_h16(p + 20), s + 1);
      EXPECT_EQ(qk::get_h16(p + 22), segs.size());
      EXPECT_EQ(qk::get_h32(p + 24), first ? 24u : 0u);
      EXPECT_EQ(qk::get_h16(p + 28), hoff);
      EXPECT_EQ(qk::get_h16(p + 30), n);
      if (first) {
        EXPECT_EQ(qk::get_h32(p + 48), 0u);
        EXPECT_EQ(qk::get_h32(p + 52), 17u);
        EXPECT_EQ(qk::get_h32(p + 56), 99u);
        EXPECT_EQ(qk::get_h32(p + 60), SAMI_C_FIRST);
        EXPECT_EQ(qk::get_h32(p + 64), 0xaabbccddu);
        EXPECT_EQ(qk::get_h32(p + 68), 0x00112233u);
      }
      for (uint32_t i = 0; i < n; ++i) {
        rmp::Msg m(p, uint32_t(g.size()));
        qk_resource_handle_t h{};
        ASSERT_TRUE(m.handle(hoff + 20 * i, h));
        EXPECT_EQ(h.header, 0x4064);
        EXPECT_EQ(h.id[3], next++);
      }
    }
    // Catches handles missing at the end; for a count of 0 the inner loop does not run and next
    // stays 0.
    EXPECT_EQ(next, c.count);
  }
}

// A null text and an empty one give the same answer: a lone terminating zero, 73 bytes in all.
TEST(MatchSetAnswer, AnErrorCarriesItsTextAndNoHandles) {
  struct Case {
    const char* text;
    // A std::string and not a char pointer, because the terminating zero belongs to the expected
    // bytes and has to count in size().
    std::string want;  // the bytes after the record
  };
  const Case cases[] = {
      {nullptr, std::string(1, '\0')},
      {"", std::string(1, '\0')},
      {"2610-413 enumerate error", std::string("2610-413 enumerate error") + '\0'},
  };
  for (const Case& c : cases) {
    sami_answer a;
    a.error = SAMI_E_ENUMERATE;
    a.reg_index = 3;
    a.change = SAMI_C_FIRST;
    a.text = c.text;
    auto segs = sami_build_answer(a, nullptr, 0);
    ASSERT_EQ(segs.size(), 1u);
    const std::vector<uint8_t>& g = segs[0];
    ASSERT_EQ(g.size(), 72 + c.want.size());
    EXPECT_EQ(qk::get_h32(g.data() + 48), SAMI_E_ENUMERATE);
    EXPECT_EQ(qk::get_h16(g.data() + 30), 0);
    EXPECT_EQ(std::string(g.begin() + 72, g.end()), c.want);
  }
}

}  // namespace
