// The binary trace file: one header, then a ring of record slots.
//
// Both ends include this header: the trace library (platform/tr) writes the file, the trace
// report (tools/trcfmt) reads it and writes the two reader words. Every field is accessed
// through common/qk/codec.h at the offsets below; numbers are in the host's byte order (the
// files are read on the platform that wrote them, little-endian x86).
//
// Ring rules the writer keeps (a reader relies on them):
//   - slots tile the record area exactly: each slot is at least kRecordHeader bytes long, a
//     multiple of 4, and the last one ends at the end of the file;
//   - the write offset is always the start of a slot: the oldest record of a ring that has
//     wrapped, or an empty slot;
//   - records carry even sequence numbers that rise by 2 from one record to the next;
//   - filler slots (type kTypeEmpty with sequence kFillerSeq) take up space the writer could
//     not use; they do not count in the sequence;
//   - a slot of type kTypeUnused is space never written; it only ever sits at the write offset.
//
// Reader handshake: a reader holding an exclusive lock on the file sets the attach word to
// kAttachRequest; the writer answers by setting kStatusAttached in the status word and stops
// changing the ring until the attach word is cleared. While the reader sequence word is not
// kNoReader, the writer does not overwrite a record whose sequence number is that word or
// later (the records the reader has not read yet).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qk/codec.h"

namespace qk::tr {

// ---- file header --------------------------------------------------------------------------
inline constexpr size_t kHeaderSize = 84;

inline constexpr size_t kHdrFlags = 0;         // u8: kFlag* bits
inline constexpr size_t kHdrPlatform = 1;      // u8: kPlatform* code
inline constexpr size_t kHdrVersion = 2;       // u16: file version (0 or 1)
inline constexpr size_t kHdrStatus = 4;        // u16: writer status, kStatusAttached
inline constexpr size_t kHdrNode = 6;          // u16: node number
inline constexpr size_t kHdrAreaOffset = 8;    // u32: offset of the first record slot
inline constexpr size_t kHdrReaderSeq = 12;    // u32: reader sequence word (reader writes)
inline constexpr size_t kHdrAttach = 16;       // u32: reader attach word (reader writes)
inline constexpr size_t kHdrFileSize = 20;     // u32: file size in bytes
inline constexpr size_t kHdrTimeCvt = 24;      // 4 x u32: time-conversion data
inline constexpr size_t kHdrMachineId = 40;    // u32: machine id
inline constexpr size_t kHdrWriteOffset = 44;  // u32: slot the writer fills next
inline constexpr size_t kHdrPid = 48;          // u32: process id of the traced program
inline constexpr size_t kHdrProgram = 52;      // 32 bytes: program name, NUL-terminated
inline constexpr size_t kProgramField = 32;
static_assert(kHdrProgram + kProgramField == kHeaderSize);

inline constexpr uint8_t kFlagLittleEndian = 0x80;
inline constexpr uint8_t kFlag64Bit = 0x40;
inline constexpr uint8_t kFlagReservedMask = 0x3F;

inline constexpr uint8_t kPlatformLinuxIntel = 2;  // the only platform a reader accepts
inline constexpr uint16_t kFileVersion = 1;
inline constexpr uint16_t kMaxFileVersion = 1;

inline constexpr uint16_t kStatusAttached = 0x8000;  // writer's answer to kAttachRequest
inline constexpr uint32_t kAttachRequest = 0x3FFFFFFF;
inline constexpr uint32_t kNoReader = 0xFFFFFFFF;

inline constexpr int kTimeCvtWords = 4;

// ---- record slots ---------------------------------------------------------------------------
inline constexpr size_t kRecordHeader = 32;  // the common header; payloads start at 32

inline constexpr size_t kRecLength = 0;      // u32: slot length, header included
inline constexpr size_t kRecType = 4;        // u16: kType*
inline constexpr size_t kRecSpare = 6;       // u16: not read
inline constexpr size_t kRecSeq = 8;         // u32: sequence number
inline constexpr size_t kRecComponent = 12;  // 4 bytes: component id, not NUL-terminated
inline constexpr size_t kRecThread = 16;     // u32: thread id
inline constexpr size_t kRecTimeLow = 20;    // u32: raw time stamp, low word
inline constexpr size_t kRecTimeHigh = 24;   // u32: raw time stamp, high word
inline constexpr size_t kRecId = 28;         // u32: trace point id (type 2: text starts here)
inline constexpr size_t kRecPayload = 32;
inline constexpr size_t kComponentLen = 4;

inline constexpr uint16_t kTypeEmpty = 0;
inline constexpr uint16_t kTypeId = 1;    // trace point, no data
inline constexpr uint16_t kTypeText = 2;  // NUL-terminated text from kRecId
inline constexpr uint16_t kTypeData =
    3;  // u32 count at 32; blocks {u32 len, bytes} from 36, 4-aligned
inline constexpr uint16_t kTypeValue32 = 4;   // u32 at 32 (6 likewise)
inline constexpr uint16_t kTypeValues32 = 5;  // 2 x u32 at 32, 36 (7 likewise)
inline constexpr uint16_t kTypeValue64 = 8;   // u64 at 32 (10 likewise)
inline constexpr uint16_t kTypeValues64 = 9;  // 2 x u64 at 32, 40 (11 likewise)
inline constexpr uint16_t kTypeArray32 = 12;  // u32 count at 32, values from 36
inline constexpr uint16_t kTypeArray64 = 13;  // u32 count at 32, values from 36
inline constexpr uint16_t kTypeError = 14;    // error package, kErr* below
inline constexpr uint16_t kTypeStrings = 15;  // u32 count at 32, u32 bytes at 36, strings from 40
inline constexpr uint16_t kTypeStart = 16;    // u32 at 32, 4 x u32 conversion data at 36
inline constexpr uint16_t kTypeLastShown = 16;
inline constexpr uint16_t kTypeDiscard = 0xFFFE;  // the report's own gap marker, never in a file
inline constexpr uint16_t kTypeUnused = 0xFFFF;

inline constexpr uint32_t kFillerSeq = 4095;

inline constexpr size_t kDataCount = 32;
inline constexpr size_t kDataBlocks = 36;
inline constexpr size_t kArrayCount = 32;
inline constexpr size_t kArrayValues = 36;
inline constexpr size_t kStrCount = 32;
inline constexpr size_t kStrBytes = 36;
inline constexpr size_t kStrText = 40;
inline constexpr size_t kStartValue = 32;
inline constexpr size_t kStartTimeCvt = 36;
inline constexpr size_t kStartRecordSize = kStartTimeCvt + 4 * kTimeCvtWords;  // 52

// Error package record (type 14); the *Off fields are offsets from the start of the record.
inline constexpr size_t kErrNumber = 32;       // u32
inline constexpr size_t kErrLine = 36;         // u32
inline constexpr size_t kErrFunctionOff = 40;  // u32
inline constexpr size_t kErrFileOff = 44;      // u32
inline constexpr size_t kErrQerbOff = 48;      // u32, 0 = none
inline constexpr size_t kErrSet = 52;          // u32
inline constexpr size_t kErrMsgNum = 56;       // u32
inline constexpr size_t kErrCatalogOff = 60;   // u32, 0 = none
inline constexpr size_t kErrDefaultOff = 64;   // u32, 0 = none
inline constexpr size_t kErrArgCount = 68;     // u32
inline constexpr size_t kErrArgs = 72;         // kErrArgSize bytes each
inline constexpr size_t kErrArgSize = 12;      // u32 type, 8-byte value
inline constexpr uint32_t kErrArgString = 5;   // value's first word: offset of the string

// Component id of the trace library's own records.
inline constexpr char kLibraryComponent[kComponentLen + 1] = "____";

// A record slot's header as decoded from the file.
struct SlotHeader {
  uint32_t length = 0;
  uint16_t type = 0;
  uint32_t seq = 0;
};

// Decodes the header fields a ring walk needs. REQUIRES: p points at kRecordHeader readable
// bytes.
inline SlotHeader read_slot_header(const uint8_t* p) {
  SlotHeader h;
  h.length = get_h32(p + kRecLength);
  h.type = get_h16(p + kRecType);
  h.seq = get_h32(p + kRecSeq);
  return h;
}

inline bool is_empty_type(uint16_t type) { return type == kTypeEmpty || type == kTypeUnused; }
inline bool is_filler(const SlotHeader& h) { return h.type == kTypeEmpty && h.seq == kFillerSeq; }
inline bool is_shown_type(uint16_t type) { return type >= kTypeId && type <= kTypeLastShown; }

}  // namespace qk::tr
