// The audit log file: the 20-byte log header kept in the block store's header area, the record
// block (a 20-byte prefix, 8-byte value slots, a data area), the older record form that
// conversion reads, and the encoding of a field's value in a record. Every byte is written and
// read through common/qk/codec.h; nothing here is laid onto the file as a struct.
//
// All words are 32-bit little-endian; a 64-bit value is stored low word first. An offset is a
// byte position in the store's file (0: none). Records begin on 4-byte boundaries and each
// variable part is padded to a multiple of 4.
//
// Log header (the store's header area):
//   0  4  magic "AUD2" (0x32445541); "AUDT" marks the older format
//   4  8  last sequence number handed out
//   12 4  offset of the first (oldest) record, 0 when empty
//   16 4  offset of the last (newest) record, 0 when empty
//
// Record:
//   0  4  magic "AUD2"; 0 once deleted
//   4  4  offset of the next (later) record, 0 for the last
//   8  4  offset of the previous (earlier) record, 0 for the first
//   12 4  length: bytes after the prefix; 0 once deleted
//   16 4  checksum: byte sum of the `length` bytes from byte 20
//   20 8  slot 0 Time (signed microseconds since the epoch)
//   28 8  slot 1 subsystem number (first word)
//   36 8  slot 2 SequenceNumber
//   44 8  slot 3 Category (first word)
//   52 8  slot 4 TemplateId (first word)
//   60+8i slot 5+i: template field i (a number, or the offset of its data)
//   then the data area: the data of the fields not held in their slot, in field order
//
// Older record (read only by the conversion): next (0), previous (4), then the same content as
// a record from its byte 20 on, so byte k (k >= 8) of an older record is byte k + 12 of a record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/qk/codec.h"
#include "platform/cu/cu_types.h"

namespace audit {

constexpr uint32_t kMagicAud2 = 0x32445541;  // "AUD2" as a little-endian word
constexpr uint32_t kMagicAudt = 0x54445541;  // "AUDT"

// ---- log header ---------------------------------------------------------------------------
constexpr uint32_t kLogHeaderSize = 20;
constexpr size_t kHdrMagic = 0;
constexpr size_t kHdrLastSeq = 4;
constexpr size_t kHdrFirst = 12;
constexpr size_t kHdrLast = 16;
static_assert(kHdrLast + 4 == kLogHeaderSize);

// ---- record -------------------------------------------------------------------------------
constexpr uint32_t kRecPrefix = 20;
constexpr size_t kRecMagic = 0;
constexpr size_t kRecNext = 4;
constexpr size_t kRecPrev = 8;
constexpr size_t kRecLength = 12;
constexpr size_t kRecChecksum = 16;
static_assert(kRecChecksum + 4 == kRecPrefix);

constexpr uint32_t kSlotSize = 8;
constexpr uint32_t kCommonSlots = 5;
constexpr size_t kSlotTime = 20;
constexpr size_t kSlotSubsystem = 28;
constexpr size_t kSlotSequence = 36;
constexpr size_t kSlotCategory = 44;
constexpr size_t kSlotTemplate = 52;
constexpr size_t kFieldSlots = 60;  // slot 5: the template's first field
static_assert(kSlotTime == kRecPrefix);
static_assert(kFieldSlots == kRecPrefix + kCommonSlots * kSlotSize);
// The smallest record: a template without fields.
constexpr uint32_t kMinRecord = 60;
constexpr uint32_t kMinLength = kMinRecord - kRecPrefix;  // 40
static_assert(kMinLength == 40);

// Slot numbers of the common fields (the field map's slot values).
constexpr int32_t kSlotNoTime = 0, kSlotNoSequence = 2, kSlotNoCategory = 3, kSlotNoTemplate = 4;
constexpr int32_t kSlotNoFirstField = 5;

// ---- older record -------------------------------------------------------------------------
constexpr size_t kOldNext = 0;
constexpr size_t kOldPrev = 4;
constexpr size_t kOldBody = 8;      // old byte 8 is new byte 20
constexpr uint32_t kOldShift = 12;  // new offset = old offset + 12 within a record
constexpr uint32_t kOldFixed = 48;  // an older record without fields
static_assert(kOldBody + kOldShift == kRecPrefix);
static_assert(kOldFixed + kOldShift == kMinRecord);

// ---- field data ---------------------------------------------------------------------------
constexpr uint32_t kHandleBytes = 20;
constexpr uint32_t kArrayHead = 8;  // element count, reserved word
constexpr uint32_t kArrayCell = 8;
static_assert(sizeof(qk_resource_handle_t) == kHandleBytes);

inline uint64_t pad4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

// The byte sum of `length` bytes modulo 2^32; 0 when length is 0 or negative.
uint32_t chkSum(const unsigned char* data, int64_t length);

// True for the types a template field may have (2..10, 13..21).
bool fieldTypeStored(qk_data_type_t type);
// True when a field of this type keeps its value in its slot (the six number types).
inline bool inSlot(qk_data_type_t t) { return t >= QK_INT32 && t <= QK_FLOAT64; }

// The bytes a value takes in the data area (0 for the number types), or UINT64_MAX for a
// value that cannot be stored (an array whose element type differs from the field's).
uint64_t encodedSize(qk_data_type_t type, const qk_value_t& value);

// Writes `value` of `type`: a number into its slot; any other type into `data` (whose file
// offset is `dataOffset`, with room for encodedSize bytes), the slot taking that offset.
// REQUIRES: encodedSize(type, value) did not fail.
void encodeField(qk_data_type_t type, const qk_value_t& value, uint8_t* slot, uint8_t* data,
                 uint32_t dataOffset);

// The record at `off` of a file mapped at `base` with `total` bytes, checked field by field:
// each reader goes through this, so no byte outside the file is ever read.
class RecordView {
 public:
  RecordView() = default;
  // A view when the prefix and `length` bytes lie inside [0, total) and length >= 40; else
  // an invalid view (valid() false).
  RecordView(const uint8_t* base, uint64_t total, uint64_t off);

  bool valid() const { return p_ != nullptr; }
  uint32_t offset() const { return off_; }
  const uint8_t* bytes() const { return p_; }
  uint32_t magic() const { return qk::get_le32(p_ + kRecMagic); }
  uint32_t next() const { return qk::get_le32(p_ + kRecNext); }
  uint32_t prev() const { return qk::get_le32(p_ + kRecPrev); }
  uint32_t length() const { return qk::get_le32(p_ + kRecLength); }
  uint32_t checksum() const { return qk::get_le32(p_ + kRecChecksum); }
  int64_t time() const { return int64_t(qk::get_le64(p_ + kSlotTime)); }
  uint32_t subsystem() const { return qk::get_le32(p_ + kSlotSubsystem); }
  uint64_t sequence() const { return qk::get_le64(p_ + kSlotSequence); }
  uint32_t category() const { return qk::get_le32(p_ + kSlotCategory); }
  uint32_t templateId() const { return qk::get_le32(p_ + kSlotTemplate); }
  // Slots in the record: 5 + the fields there is room for.
  uint32_t slotCount() const {
    return (length() - kCommonSlots * kSlotSize) / kSlotSize + kCommonSlots;
  }
  const uint8_t* slot(uint32_t i) const { return p_ + kRecPrefix + size_t(i) * kSlotSize; }
  bool checksumOk() const { return chkSum(p_ + kRecPrefix, length()) == checksum(); }

  // True when field i (slot 5 + i) of `type` is whole inside the record: its slot, and for
  // the types kept in the data area the data the slot points at, every element included.
  bool fieldSound(uint32_t i, qk_data_type_t type) const;
  // A new value of field i (the caller frees it with cu_free_value_1). REQUIRES fieldSound.
  // Returns 0, or CU_ENOMEM.
  int decodeField(uint32_t i, qk_data_type_t type, qk_value_t* out) const;

 private:
  // The data a pointer slot names: [start, end of record), or false when it lies elsewhere.
  bool dataAt(uint32_t slotWord, uint64_t need, uint64_t* start) const;
  const uint8_t* base_ = nullptr;
  const uint8_t* p_ = nullptr;
  uint32_t off_ = 0;
  uint64_t end_ = 0;  // file offset of the first byte after the record
};

}  // namespace audit
