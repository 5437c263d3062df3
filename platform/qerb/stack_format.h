// The error-stack file: a fixed-size circular file in the stack directory that the processes
// of one QERB environment push incident records onto. The writer (platform/qerb) and the
// readers (qbstkrpt, qbclear) both encode and decode it through this header.
//
// All integers are 32-bit little-endian; strings are zero-terminated.
//
// Header (24 bytes at offset 0):
//   0  version word: 0 = format one; 8, 16, ..., 56 = a later format (read unchecked)
//   4  records_start  offset of the first record slot            (24 .. 16384)
//   8  write_pos      where the next record will be written       (24 .. 16384)
//   12 earliest_rec   offset of the oldest record                 (24 .. 16384)
//   16 file_size                                                  (8192 .. 16384)
//   20 has_wrapped    1 once the writer has gone round, else 0
//   21 3 bytes padding
//
// Record (at any offset from records_start on):
//   0   length L: bytes that follow this word; 0 marks the end of the used area
//   4   record version: 0, 8, ..., 56
//   8   identifier of the incident, 43 bytes, zero-terminated ("" none)
//   51  associated identifier, 43 bytes ("" none)
//   94  time, seconds since the epoch
//   98  process name; process id; parent process id; thread id; detecting file name;
//       file version code; product name; line; catalog name; message set; message number;
//       default description; argument count N; N arguments (a 4-byte type, then for type 5
//       a zero-terminated text, for every other type 8 value bytes); detail data text
//
// A wrapped stack holds its newest records from records_start up to write_pos and its older
// ones from earliest_rec up to the zero length word that ends the used area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qerb {

constexpr size_t kStackHeaderSize = 24;
constexpr size_t kHdrVersion = 0, kHdrRecordsStart = 4, kHdrWritePos = 8, kHdrEarliest = 12,
                 kHdrFileSize = 16, kHdrWrapped = 20;
constexpr uint32_t kMinOffset = 24, kMaxOffset = 16384;
constexpr uint32_t kMinStackSize = 8192, kMaxStackSize = 16384;
constexpr int64_t kWishedStackSize = 16384;

constexpr size_t kRecLen = 0, kRecVersion = 4, kRecEid = 8, kRecAssoc = 51, kRecTime = 94,
                 kRecVar = 98;
constexpr size_t kRecEidField = 43;
// Longest record body (L) the list readers accept, and the record buffer of the walk.
constexpr uint32_t kMaxRecordLen = 1024;
constexpr size_t kRecordBuf = 2048;
// Strings are valid only while at most this many bytes are left in the record.
constexpr size_t kMaxStringSpan = 1024;

// Argument types of the description's arguments.
constexpr uint32_t kArgInt = 0, kArgLong = 1, kArgLongLong = 2, kArgDouble = 3, kArgReserved = 4,
                   kArgString = 5, kArgPointer = 6;

// True for a version word of a later format (8, 16, ..., 56).
inline bool is_later_version(uint32_t v) { return v != 0 && v <= 56 && v % 8 == 0; }
// True for a record version the readers accept (0, 8, ..., 56).
inline bool is_record_version(uint32_t v) { return v <= 56 && v % 8 == 0; }

struct StackHeader {
  uint32_t version = 0;
  uint32_t records_start = kMinOffset;
  uint32_t write_pos = kMinOffset;
  uint32_t earliest_rec = kMinOffset;
  uint32_t file_size = 0;
  uint8_t has_wrapped = 0;
};

void encode_header(const StackHeader& h, uint8_t* out /* 24 bytes */);
// Decodes the 24 bytes; false when a version-one header breaks a range rule or the version
// word is not one of the known values (later formats are taken unchecked).
bool decode_header(const uint8_t* in /* 24 bytes */, StackHeader* h);

struct StackArg {
  uint32_t type = kArgString;
  std::string text;    // type 5
  uint64_t value = 0;  // other types: the 8 value bytes
};

struct StackRecord {
  uint32_t version = 0;
  std::string eid;
  std::string assoc;
  uint32_t time = 0;
  std::string pname;
  int32_t pid = 0;
  int32_t ppid = 0;
  int32_t tid = 0;
  std::string file;
  std::string file_version;
  std::string product;
  int32_t line = 0;
  std::string catalog;
  int32_t set = -1;
  int32_t number = -1;
  std::string default_text;
  std::vector<StackArg> args;
  std::string detail;
};

// The record with its length word. The identifiers are cut to 42 characters.
std::vector<uint8_t> encode_record(const StackRecord& r);

// Decode results.
enum class RecDecode { kOk, kZeroLength, kBadVersion, kCorrupt };
// Decodes one record (length word and body). Strings must end inside the record while at
// most 1024 bytes are left; every field must lie inside the record.
RecDecode decode_record(std::span<const uint8_t> rec, StackRecord* out);

}  // namespace qerb
