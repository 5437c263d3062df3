// Group messages cut into segments and put together again: the segment bytes, the proposal of
// the first one, the order of later ones, and receive buffers that never take more than room.
#include "rm/config/engine/group/cfd_groupmsg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/qk/codec.h"

namespace configrm {
namespace {

// The letters repeat every 26 bytes and 1960 is no multiple of 26, so offset 1960 holds k rather
// than a. A segment copied to the wrong segment start therefore shows up in the final comparison.
std::string bytes(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

// Plays sender and receiver in one loop: each segment is encoded, decoded and accumulated before
// the next one is made from the same struct.
TEST(ConfigRMGroupMessages, SegmentsRoundTrip) {
  struct Case {
    size_t length;
    int32_t request;
    // The lengths sit around the segment limit: 1960 still fits one segment, 1961 needs a second
    // with a single byte, and 4500 splits into 1960, 1960 and 580.
    std::vector<std::pair<int32_t, int32_t>> ranges;  // startPos, endPos of each segment
    int phases;
    uint32_t firstLength;
  } cases[] = {
      {0, StopDomainRequest, {{0, -1}}, 2, 20},
      {4, InformOpQuorumState, {{0, 3}}, 1, 24},
      {1960, UpdateConfigRequest_NoTopology, {{0, 1959}}, 2, 1980},
      {1961, UpdateConfigRequest_WithTopology, {{0, 1959}, {1960, 1960}}, 2, 1980},
      {4500, UpdateConfigRequest_WithTopology, {{0, 1959}, {1960, 3919}, {3920, 4499}}, 2, 1980},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string data = bytes(c.length);
    groupMessage_send_t seg;
    group_proposal_t p;
    setup_send_message_proposal(&p, &seg, GroupMessageRequest(c.request), int(c.length),
                                c.length ? data.data() : nullptr);
    EXPECT_EQ(p.phases, c.phases);
    EXPECT_EQ(p.timeLimit, 180);
    EXPECT_EQ(p.messageLength, c.firstLength);
    EXPECT_EQ(p.message, &seg);
    groupMessage_receive_t* buf = nullptr;
    size_t i = 0;
    // The body runs before the first nextSegment because even an empty message has one segment,
    // with range 0 to -1.
    do {
      // Stops the test before it reads past the expected ranges if too many segments are made; the
      // count after the loop catches too few.
      ASSERT_LT(i, c.ranges.size());
      EXPECT_EQ(seg.startPos, c.ranges[i].first);
      EXPECT_EQ(seg.endPos, c.ranges[i].second);
      uint8_t wire[kSegmentSize];
      size_t n = encodeSegment(seg, wire, sizeof wire);
      EXPECT_EQ(wire[0], getLocalEndian());
      EXPECT_EQ(wire[1], 0);
      EXPECT_EQ(qk::get_h32(wire + 4), uint32_t(c.request));
      EXPECT_EQ(qk::get_h32(wire + 8), uint32_t(c.length));
      groupMessage_send_t got;
      ASSERT_TRUE(decodeSegment(wire, n, &got));
      // A start position of 0 marks the first segment, the point where the receiver makes its
      // buffer from totalLen.
      if (got.startPos == 0) {
        buf = freeMessageBuffer(buf);
        buf = allocateMessageBuffer(&got);
        ASSERT_NE(buf, nullptr);
      }
      EXPECT_EQ(accumulateMessage(buf, &got), 0);
      ++i;
    } while (nextSegment(&seg, data.data()));
    EXPECT_EQ(i, c.ranges.size());
    EXPECT_TRUE(messageComplete(seg));
    EXPECT_EQ(buf->request, c.request);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf->data), c.length), data);
    freeMessageBuffer(buf);
  }
}

TEST(ConfigRMGroupMessages, SegmentsThatDoNotFit) {
  std::string data = bytes(100);
  groupMessage_send_t seg;
  group_proposal_t p;
  setup_send_message_proposal(&p, &seg, StopNodeRequest, 100, data.data());
  groupMessage_receive_t* buf = allocateMessageBuffer(&seg);
  ASSERT_NE(buf, nullptr);
  // A later segment that claims a longer message does not reach past the buffer made for it.
  groupMessage_send_t big = seg;
  // The range 90 to 1500 is 1411 bytes and would fit one segment, so it is the 100-byte buffer
  // that refuses it, whatever totalLen claims.
  big.totalLen = 5000;
  big.startPos = 90;
  big.endPos = 1500;
  EXPECT_EQ(accumulateMessage(buf, &big), 1);
  // Here the length of 12 and the end at 10 are both acceptable, so only the check for a negative
  // start can refuse the segment.
  big.startPos = -1;
  big.endPos = 10;
  EXPECT_EQ(accumulateMessage(buf, &big), 1);
  // The refused segments did not change the buffer's room, so the original one still fits.
  EXPECT_EQ(accumulateMessage(buf, &seg), 0);
  freeMessageBuffer(buf);
  EXPECT_EQ(freeMessageBuffer(nullptr), nullptr);
  // Wire bytes that cannot hold what they announce.
  uint8_t wire[kSegmentSize];
  size_t n = encodeSegment(seg, wire, sizeof wire);
  groupMessage_send_t got;
  // The encoded segment is 120 bytes: one byte less cuts its data, and 19 bytes cannot even hold
  // the header.
  EXPECT_FALSE(decodeSegment(wire, n - 1, &got));
  EXPECT_FALSE(decodeSegment(wire, 19, &got));
  // With startPos still 0 the header now announces 5001 data bytes, more than the segment array
  // holds.
  qk::put_h32(wire + 16, 5000);  // endPos beyond one segment's data
  EXPECT_FALSE(decodeSegment(wire, sizeof wire, &got));
}

TEST(ConfigRMGroupMessages, RequestNames) {
  EXPECT_STREQ(msg_request_name(UpdateConfigRequest_WithTopology),
               "UpdateConfigRequest_WithTopology");
  EXPECT_STREQ(msg_request_name(InformNodeStateChange), "InformNodeStateChange");
  // 11 is the first code past the name table, and -3 covers the lower bound.
  EXPECT_STREQ(msg_request_name(11), "Unknown message request [11]");
  EXPECT_STREQ(msg_request_name(-3), "Unknown message request [-3]");
}

}  // namespace
}  // namespace configrm
