// Layouts of the messages qord daemons exchange with each other: the segment header every
// segment starts with, the peer command (a 32-byte header and four parts), the reject record,
// the response part header and routing trailer, the match-set answer and the resource-handle
// entries that segments of a peer command carry.
//
// Multi-byte fields are in the sender's byte order, which byte 1 of the segment header names.
// This build sends little-endian; a receiver converts a foreign message in place before it
// reads it (pcnv.h). Offsets are from the start of each record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/pmsg/qorp.h"

namespace peer {

// ---- segment header (48 bytes) -----------------------------------------------------------
constexpr size_t kSegHdr = 48;
constexpr size_t kSegFormatAt = 0;    // u8, always 1
constexpr size_t kSegRepAt = 1;       // u8, low two bits: 1 big-endian, 2 little-endian
constexpr size_t kSegSubtypeAt = 2;   // u8, 1
constexpr size_t kSegTypeAt = 3;      // u8, message type below
constexpr size_t kSegMsgIdAt = 4;     // u32, sequence number of the sender's send-message block
constexpr size_t kSegIncarnAt = 8;    // u64, incarnation of the sending daemon
constexpr size_t kSegIndexAt = 16;    // u32, index of the sender's send-message block
constexpr size_t kSegNumberAt = 20;   // u16, from 1
constexpr size_t kSegCountAt = 22;    // u16, segments of the message
constexpr size_t kSegDataLenAt = 24;  // u32, message data bytes after the header (handles excluded)
constexpr size_t kSegRhOffAt = 28;    // u16, offset of the handle array in the segment, 0 none
constexpr size_t kSegRhCountAt = 30;  // u16, entries of that array
constexpr size_t kSegRefreshAt = 32;  // u16, refresh flag of a peer command
constexpr size_t kSegReservedAt = 34;  // 14 bytes, zero

constexpr uint8_t kFormat = 1;
constexpr uint8_t kRepBig = 1, kRepLittle = 2, kRepMask = 3;
constexpr uint8_t kSubtype = 1;
enum : uint8_t { kMsgCommand = 1, kMsgResponse = 2, kMsgSami = 3, kMsgReject = 4 };

// Bytes after the header in one segment (message data and any handle array).
constexpr size_t kSegPayload = 4024;
constexpr size_t kSegMax = kSegHdr + kSegPayload;  // 4072
static_assert(kSegMax == 4072);

// ---- peer command (32-byte header, then locale, identity, slot rows, command data) -------
constexpr size_t kPcmdHdr = 32;
constexpr size_t kPcmdClassAt = 0;     // u16, class id
constexpr size_t kPcmdFlagsAt = 2;     // u16, flags below
constexpr size_t kPcmdKindAt = 4;      // u8, block kind
constexpr size_t kPcmdVersionAt = 5;   // u8, protocol version of the block
constexpr size_t kPcmdHdrLenAt = 6;    // u16, 32: the locale information starts here
constexpr size_t kPcmdSlotsAt = 8;     // u32, command slots
constexpr size_t kPcmdNLensAt = 12;    // u32, length words that follow (4)
constexpr size_t kPcmdLocLenAt = 16;   // u32, locale information
constexpr size_t kPcmdIdLenAt = 20;    // u32, client identity (0 none)
constexpr size_t kPcmdRowsLenAt = 24;  // u32, slot-row list (2 per slot, rounded up to 8)
constexpr size_t kPcmdDataLenAt = 28;  // u32, command data (a multiple of 8)
constexpr uint32_t kPcmdNLens = 4;

enum : uint16_t {
  kPcmdFValidateFor = 0x0004,
  kPcmdFClass = 0x0008,
  kPcmdFScope = 0x0f00,  // the block's scope bits 28..31 moved to 8..11
  kPcmdFSubdivided = 0x2000,
  kPcmdFGlobalized = 0x4000,
};

// Kinds a peer may send (3 definition query, 5 internal multi-command and 9 validate
// handles stay local).
constexpr bool peer_kind_accepted(uint8_t kind) {
  return kind == 1 || kind == 2 || kind == 4 || kind == 6 || kind == 7 || kind == 8 || kind == 10 ||
         kind == 11;
}

// ---- resource handles and the entries that travel with a peer command ---------------------
constexpr size_t kRh = 20;       // two u16 and four u32
constexpr size_t kRhEntry = 24;  // handle, u16 command slot index, u16 flags
constexpr size_t kRhEntrySlotAt = 20;
constexpr size_t kRhEntryFlagsAt = 22;
// Handles that fill a segment of their own (offset 48, no command data).
constexpr size_t kRhPerSegment = kSegPayload / kRhEntry;  // 167
static_assert(kRhPerSegment == 167);

// ---- locale information and client identity (fixed parts that get converted) -------------
constexpr size_t kLocInfoMin = 36;   // u32 at 0, 8..32; the 4 bytes at 4 are text
constexpr size_t kCredInfoMin = 20;  // u32 at 0..16

// ---- reject (message type 4, one segment, 16 bytes of data) -------------------------------
constexpr size_t kRejLen = 16;
constexpr size_t kRejReasonAt = 0;  // u32, 1
constexpr size_t kRejIndexAt = 4;   // u32, send-message block index at the command's sender
constexpr size_t kRejMsgIdAt = 8;   // u32, its message id
constexpr size_t kRejClassAt = 12;  // u16
constexpr size_t kRejKindAt = 14;   // u8
constexpr size_t kRejZeroAt = 15;   // u8, 0
constexpr uint32_t kRejClassMissing = 1;
constexpr size_t kRejSegment = kSegHdr + kRejLen;  // 64
static_assert(kRejSegment == 64);

// ---- response parts -----------------------------------------------------------------------
constexpr size_t kPartHdr = 8;  // u32 length of the part, u32 0

// Routing trailer (24 bytes) at the offset the response record's word at 52 gives.
constexpr size_t kPrt = 24;
constexpr size_t kPrtIndexAt = 0;     // u32, send-message block (or registration block) index
constexpr size_t kPrtSeqAt = 4;       // u32, its sequence number
constexpr size_t kPrtEntryAt = 8;     // u32, entry of the send-message block's handle list
constexpr size_t kPrtFlagsAt = 12;    // u16
constexpr size_t kPrtRedir16At = 14;  // u16, redirect data
constexpr size_t kPrtRedir64At = 16;  // u64, redirect data (the node id to forward to)
enum : uint16_t { kPrtLast = 0x1, kPrtRedirect = 0x2 };
static_assert(kPrtFlagsAt == qorp::kTrlFlags && kPrtRedirect == qorp::kTrlRedirect &&
              kPrtRedir64At == qorp::kTrlNodeId);

// Response record words read by the peer side (client protocol response record).
constexpr size_t kRspCodeAt = 4;  // bit 0x20000000 event, 0x40000000 registration answer
constexpr size_t kRspCmdIdAt = 8;
constexpr size_t kRspComplAt = 12;  // bit 0x1 last response, 0x2
constexpr size_t kRspRegIdAt = 16;
constexpr size_t kRspErrorAt = 32;
constexpr size_t kRspTrailerAt = 52;  // offset of the routing trailer, all-ones none
constexpr size_t kRspHandleAt = 60;   // events
constexpr size_t kRspCountAt = 80;    // enumerations
constexpr size_t kRspHandlesAt = 84;
constexpr size_t kRspMin = 56;
constexpr uint32_t kRspEvent = 0x20000000, kRspRegAnswer = 0x40000000;

// ---- match-set answer (message type 3; first segment 24 bytes of data) --------------------
constexpr size_t kPsr = 24;
constexpr size_t kPsrErrorAt = 0;    // u32, 0 none, 1..4
constexpr size_t kPsrIndexAt = 4;    // u32, registration's tracking index
constexpr size_t kPsrSeqAt = 8;      // u32
constexpr size_t kPsrChangeAt = 12;  // u32, change type
constexpr size_t kPsrNodeAt = 16;    // u64, id of the reporting node
constexpr size_t kSamiRh = 20;       // handles of a match-set answer: bare handles

}  // namespace peer
