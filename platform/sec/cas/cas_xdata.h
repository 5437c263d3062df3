// The authentication daemon's message: a 4-byte big-endian length N, then N bytes: nine
// big-endian 32-bit header words and the service's data. One connection carries one request
// and one reply.
//
//   offset  size  content
//        0     4  N = 36 + data length (the bytes that follow)
//        4     4  magic 0x64616665 ("dafe")
//        8     4  version 1
//       12     4  service ('hbas' 0x68626173, 'cais' 0x63616973)
//       16     4  request code (for 'hbas': 'acqc', 'auth', 'acqa')
//       20     4  return code (0 in a request)
//       24    12  reserved words 5, 6, 7 (copied from a request into its reply)
//       36     4  data length
//       40     -  data
#pragma once

#include <cstdint>

#include "platform/sec/cas/cas_types.h"

namespace cas_wire {
constexpr uint32_t kMagic = 0x64616665;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderWords = 9;
constexpr uint32_t kHeaderSize = 36;  // the nine words, after the length word
constexpr uint32_t kLengthSize = 4;
constexpr uint32_t kOffMagic = 0, kOffVersion = 4, kOffService = 8, kOffRequest = 12, kOffRc = 16,
                   kOffReserved = 20, kOffDataLen = 32;
static_assert(kOffDataLen + 4 == kHeaderSize);
static_assert(kHeaderWords * 4 == kHeaderSize);
// The most data a message may announce. Requests and replies of the services are a few
// kilobytes; a larger announced length is refused before anything is allocated.
constexpr uint32_t kMaxMessage = 1u << 20;
}  // namespace cas_wire

enum : uint32_t {
  CAS_SERVICE_HBA = 0x68626173,  // 'hbas'
  CAS_SERVICE_CAS = 0x63616973,  // 'cais'
  HBA_REQ_ACQUIRE = 0x61637163,  // 'acqc'
  HBA_REQ_AUTH = 0x61757468,     // 'auth'
  HBA_REQ_ACQAUTH = 0x61637161,  // 'acqa'
  CAS_REQ_SETUP = 0x73657475,    // 'setu'
};

extern "C" {

// A message in memory. `data` (datalen bytes) is owned by the record.
typedef struct cas_xdata {
  uint32_t magic;
  uint32_t version;
  uint32_t service;
  uint32_t request;
  uint32_t rc;
  uint32_t reserved[3];
  uint32_t datalen;
  uint8_t* data;
} cas_xdata_t;

// The header and data as bytes (without the length word) into a new buffer. A null header:
// nothing done, 0. A null buffer: 4 (2651-005). No memory: 6 (length 0).
int cas__marshal_xdata(const cas_xdata_t* header, cas_buf_t* buffer);
// Bytes back into a header with a new copy of the data. A null buffer: 0, nothing done. An
// empty buffer or no header: 4 (2651-005). Fewer than 36 bytes, or a data length above the
// bytes that follow the header: 7 (2651-011). Magic and version are not tested.
int cas__unmarshal_xdata(const cas_buf_t* buffer, cas_xdata_t* header);
// Zeroes and frees the data and clears the header.
void cas__release_xdata(cas_xdata_t* header);

// Time a peer may take before the first bytes of a message arrive, or before the socket takes
// ours; a message must also arrive whole within this time. Milliseconds (60 s).
extern int cas__io_timeout_ms;

// Sends the length word and the buffer, one send each (MSG_NOSIGNAL). 0; 10 (2651-006 select
// or send, 2651-007 not writable, 2651-009 short send); 102 (2651-008) when the socket stays
// unwritable.
int cas__send_data(int fd, const cas_buf_t* buffer);
// Receives one message into a new buffer: exactly 4 bytes of length, then that many. A length
// of 0 gives an empty buffer. 0; 10 (2651-006, 2651-007, 2651-010 at the end of the
// connection); 102 (2651-008); 6; 7 (2651-011) for a length above cas_wire::kMaxMessage.
int cas__receive_data(int fd, cas_buf_t* buffer);

}  // extern "C"
