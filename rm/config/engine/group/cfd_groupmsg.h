// Group messages of the configuration group: a message of any length travels as segments of at
// most 1960 data bytes behind a 20-byte header; the first rides in the proposal, each later one
// in the proposer's vote of the next phase. This header is the one layout of a segment, for
// the sender and the receivers.
//
// Segment on the wire (fields in the SENDER's byte order; receivers read them as they are):
//   0  1  flag      1 when the sender stores the least significant byte first, else 0
//   1  1  reserved  0
//   2  2  padding   not written, not read
//   4  4  request   GroupMessageRequest
//   8  4  totalLen  length of the whole data
//   12 4  startPos  offset of this segment's first data byte
//   16 4  endPos    offset of its last data byte, inclusive (-1 for empty data)
//   20 .. data      bytes startPos..endPos of the whole data (at most 1960)
#pragma once

#include <cstddef>
#include <cstdint>

namespace configrm {

enum GroupMessageRequest : int32_t {
  StopDomainRequest = 0,
  RemoveDomainRequest = 1,
  UpdateConfigRequest_WithTopology = 2,
  UpdateConfigRequest_NoTopology = 3,
  StopNodeRequest = 4,
  RemoveNodeRequest = 5,
  StopDomainRequest_Force = 6,
  RemoveDomainRequest_Force = 7,
  StopNodeRequest_Force = 8,
  InformOpQuorumState = 9,
  InformNodeStateChange = 10,
};

constexpr size_t kSegmentHeader = 20;
constexpr size_t kSegmentData = 1960;
constexpr size_t kSegmentSize = kSegmentHeader + kSegmentData;  // what a vote always offers
static_assert(kSegmentSize == 1980);

// A segment in memory (the wire form through encodeSegment / decodeSegment).
struct groupMessage_send_t {
  uint8_t flag = 0;
  uint8_t reserved = 0;
  int32_t request = 0;
  int32_t totalLen = 0;
  int32_t startPos = 0;
  int32_t endPos = -1;
  uint8_t data[kSegmentData] = {};
};

// What the engine fills of a proposal (its own form, typed on the segment; the group-services
// library's record is wy_gs_proposal_info_t).
struct group_proposal_t {
  int32_t phases = 0;
  uint16_t timeLimit = 0;
  uint32_t messageLength = 0;  // header + data bytes of the first segment
  const groupMessage_send_t* message = nullptr;
};

// A message being received: the header of the last segment taken and the whole data (owned,
// malloc'd; null when totalLen is 0 or less).
struct groupMessage_receive_t {
  uint8_t flag = 0;
  uint8_t reserved = 0;
  int32_t request = 0;
  int32_t totalLen = 0;
  int32_t endPos = -1;
  uint8_t* data = nullptr;
};

// 1 on a host that stores the least significant byte first.
uint8_t getLocalEndian();
void prepare_group_message_flag(groupMessage_send_t* m);
// The first segment of a message of `length` bytes of `data` (null when length is 0) and its
// proposal: 1 phase for codes 9 and 10, else 2; time limit 180; length endPos + 21.
void setup_send_message_proposal(group_proposal_t* p, groupMessage_send_t* m,
                                 GroupMessageRequest request, int length, const char* data);
// The segment after `m` (the one just delivered) from the whole `data`: true when there was one
// to make (false once the last byte has been sent).
bool nextSegment(groupMessage_send_t* m, const char* data);
// True when `m` carries the last byte of its message.
bool messageComplete(const groupMessage_send_t& m);

// Wire form: kSegmentHeader + the segment's data bytes; returns the bytes written (at most
// kSegmentSize). decodeSegment: false when the bytes cannot hold the header or the data range
// they announce (never reads past `n`).
size_t encodeSegment(const groupMessage_send_t& m, uint8_t* out, size_t room);
bool decodeSegment(const uint8_t* in, size_t n, groupMessage_send_t* m);

// A receive buffer for the message `m` starts (null when memory runs out).
groupMessage_receive_t* allocateMessageBuffer(const groupMessage_send_t* m);
groupMessage_receive_t* freeMessageBuffer(groupMessage_receive_t* b);  // null; b may be null
// Copies one segment into the buffer: 0, or 1 when it does not fit.
int accumulateMessage(groupMessage_receive_t* b, const groupMessage_send_t* m);

// "StopDomainRequest" ... ; "Unknown message request [n]" (per thread, overwritten by the
// thread's next unknown code).
const char* msg_request_name(int32_t request);

}  // namespace configrm
