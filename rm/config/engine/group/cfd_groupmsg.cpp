/*
 * Cuts a message into segments for sending and joins received segments into one buffer. The sender
 * fills the first segment with setup_send_message_proposal, then calls nextSegment, which rewrites
 * the same struct in place. That struct holds the position reached, so the caller must keep it and
 * the whole data until messageComplete is true. A receiver decodes the wire bytes, allocates a
 * buffer from the first segment's totalLen and copies each segment to its own offset. Receive
 * buffers come from calloc and malloc, so they must go back through freeMessageBuffer.
 */
#include "rm/config/engine/group/cfd_groupmsg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "rm/config/engine/core/cfd_error.h"

namespace configrm {

uint8_t getLocalEndian() { return qk::host_is_little() ? 1 : 0; }

void prepare_group_message_flag(groupMessage_send_t* m) {
  m->flag = 0;
  m->reserved = 0;
  m->flag = getLocalEndian();
}

void setup_send_message_proposal(group_proposal_t* p, groupMessage_send_t* m,
                                 GroupMessageRequest request, int length, const char* data) {
  prepare_group_message_flag(m);
  m->request = request;
  m->totalLen = length;
  m->startPos = 0;
  // endPos is inclusive: 4500 bytes give 1959, 4 bytes give 3, and 0 bytes give -1, which also
  // skips the copy below.
  m->endPos = length > int(kSegmentData) ? int(kSegmentData) - 1 : length - 1;
  if (data && m->endPos >= 0) std::memcpy(m->data, data, size_t(m->endPos) + 1);
  p->phases = (request == InformOpQuorumState || request == InformNodeStateChange) ? 1 : 2;
  p->timeLimit = 180;
  // The proposal only points at the segment, so m must outlive it, and a later nextSegment changes
  // what the proposal shows.
  p->message = m;
  p->messageLength = uint32_t(m->endPos + 21);
}

bool nextSegment(groupMessage_send_t* m, const char* data) {
  if (messageComplete(*m)) return false;
  prepare_group_message_flag(m);
  m->startPos = m->endPos + 1;
  m->endPos = m->endPos + int(kSegmentData);
  // The last segment is clipped to the data: with totalLen 4500 the third one starts at 3920 and
  // its end drops from 5879 to 4499.
  if (m->endPos >= m->totalLen) m->endPos = m->totalLen - 1;
  if (data) std::memcpy(m->data, data + m->startPos, size_t(m->endPos - m->startPos + 1));
  return true;
}

bool messageComplete(const groupMessage_send_t& m) { return m.endPos >= m.totalLen - 1; }

size_t encodeSegment(const groupMessage_send_t& m, uint8_t* out, size_t room) {
  if (room < kSegmentHeader) return 0;
  std::memset(out, 0, kSegmentHeader);
  out[0] = m.flag;
  out[1] = m.reserved;
  qk::put_h32(out + 4, uint32_t(m.request));
  qk::put_h32(out + 8, uint32_t(m.totalLen));
  qk::put_h32(out + 12, uint32_t(m.startPos));
  qk::put_h32(out + 16, uint32_t(m.endPos));
  // Computed in 64 bits so that extreme positions cannot overflow; the clamps below then bound the
  // copy by both the segment array and the room.
  int64_t n = int64_t(m.endPos) - m.startPos + 1;
  if (n < 0) n = 0;
  if (size_t(n) > kSegmentData) n = int64_t(kSegmentData);
  if (size_t(n) > room - kSegmentHeader) n = int64_t(room - kSegmentHeader);
  std::memcpy(out + kSegmentHeader, m.data, size_t(n));
  return kSegmentHeader + size_t(n);
}

bool decodeSegment(const uint8_t* in, size_t n, groupMessage_send_t* m) {
  if (n < kSegmentHeader) return false;
  m->flag = in[0];
  m->reserved = in[1];
  m->request = int32_t(qk::get_h32(in + 4));
  m->totalLen = int32_t(qk::get_h32(in + 8));
  m->startPos = int32_t(qk::get_h32(in + 12));
  m->endPos = int32_t(qk::get_h32(in + 16));
  int64_t len = int64_t(m->endPos) - m->startPos + 1;
  // An empty range is a valid segment, as for a message without data; m->data keeps its old
  // content.
  if (len <= 0) return true;
  if (size_t(len) > kSegmentData || size_t(len) > n - kSegmentHeader) return false;
  std::memcpy(m->data, in + kSegmentHeader, size_t(len));
  return true;
}

groupMessage_receive_t* allocateMessageBuffer(const groupMessage_send_t* m) {
  auto* b = static_cast<groupMessage_receive_t*>(std::calloc(1, sizeof(groupMessage_receive_t)));
  if (!b) {
    if (pTrace && pTrace->isOn(0))
      pTrace->recordPrintf("Cannot allocate memory for receiver message buffer.\n");
    return nullptr;
  }
  // calloc bypasses the member initializers, so endPos would otherwise start at 0 and look like
  // one byte received.
  b->endPos = -1;
  if (m->totalLen > 0) {
    b->data = static_cast<uint8_t*>(std::malloc(size_t(m->totalLen)));
    if (!b->data) {
      if (pTrace && pTrace->isOn(0))
        pTrace->recordPrintf("Cannot allocate memory for message buffer totalLen=%d.\n",
                             m->totalLen);
      std::free(b);
      return nullptr;
    }
  }
  b->totalLen = m->totalLen;
  return b;
}

groupMessage_receive_t* freeMessageBuffer(groupMessage_receive_t* b) {
  if (b) {
    std::free(b->data);
    std::free(b);
  }
  return nullptr;
}

int accumulateMessage(groupMessage_receive_t* b, const groupMessage_send_t* m) {
  // The room is the buffer's own (the totalLen it was made for), not what a segment claims.
  int32_t room = b->data ? b->totalLen : 0;
  // totalLen is deliberately not taken from the segment: it stays the allocated size that later
  // calls measure against.
  b->flag = m->flag;
  b->reserved = m->reserved;
  b->request = m->request;
  b->endPos = m->endPos;
  int64_t n = int64_t(m->endPos) - m->startPos + 1;
  if (n <= 0) return 0;
  // A buffer without data has room 0, so a non-empty segment is refused here before the copy could
  // use the null pointer.
  if (m->endPos >= room || m->startPos < 0 || size_t(n) > kSegmentData) {
    if (pTrace && pTrace->isOn(0))
      pTrace->recordPrintf(
          "Internal error: receiver buffer is not sufficient to hold the newly received data "
          "segment.\n");
    return 1;
  }
  std::memcpy(b->data + m->startPos, m->data, size_t(n));
  return 0;
}

const char* msg_request_name(int32_t request) {
  static const char* const names[] = {"StopDomainRequest",
                                      "RemoveDomainRequest",
                                      "UpdateConfigRequest_WithTopology",
                                      "UpdateConfigRequest_NoTopology",
                                      "StopNodeRequest",
                                      "RemoveNodeRequest",
                                      "StopDomainRequest_Force",
                                      "RemoveDomainRequest_Force",
                                      "StopNodeRequest_Force",
                                      "InformOpQuorumState",
                                      "InformNodeStateChange"};
  // The names are indexed by request code, so a new code needs its name at the same position and a
  // higher bound here.
  if (request >= 0 && request <= 10) return names[request];
  thread_local char unknown[48];
  std::snprintf(unknown, sizeof unknown, "Unknown message request [%d]", int(request));
  return unknown;
}

}  // namespace configrm
