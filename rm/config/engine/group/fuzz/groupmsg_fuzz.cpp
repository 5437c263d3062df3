// Arbitrary segments from other nodes into a receive buffer: decoding never reads past the
// bytes received and accumulating never writes past the buffer made for the message.
//
// Input: the first two bytes give the buffer's message length (at most 65535); the rest is a
// run of segments, each prefixed by a one-byte length in units of 8 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rm/config/engine/group/cfd_groupmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  configrm::groupMessage_send_t first;
  first.totalLen = int32_t(data[0] | (data[1] << 8));
  configrm::groupMessage_receive_t* buf = configrm::allocateMessageBuffer(&first);
  if (!buf) return 0;
  size_t at = 2;
  while (at < size) {
    size_t n = size_t(data[at]) * 8;
    ++at;
    if (n > size - at) n = size - at;
    configrm::groupMessage_send_t seg;
    if (configrm::decodeSegment(data + at, n, &seg)) configrm::accumulateMessage(buf, &seg);
    at += n;
  }
  configrm::freeMessageBuffer(buf);
  return 0;
}
