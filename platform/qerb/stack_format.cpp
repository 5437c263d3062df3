/*
 * Converts the error stack's header and records between structs and little-endian bytes. Header
 * fields sit at fixed offsets, while record fields follow one another and shift with the string
 * lengths, so encoder and decoder must keep the same order and widths. Range and version checks
 * sit in the decoders, which fill a local value and hand it over only on success, leaving the
 * caller's struct untouched on failure.
 */
#include "platform/qerb/stack_format.h"

#include <cstring>

#include "common/qk/codec.h"

namespace qerb {

// The record encoder writes in sequence without these offsets, so the asserts tie the constants to
// the field widths: 8 + 43 = 51, 51 + 43 = 94, 94 + 4 = 98.
static_assert(kRecAssoc == kRecEid + kRecEidField);
static_assert(kRecTime == kRecAssoc + kRecEidField);
static_assert(kRecVar == kRecTime + 4);

void encode_header(const StackHeader& h, uint8_t* out) {
  qk::put_le32(out + kHdrVersion, h.version);
  qk::put_le32(out + kHdrRecordsStart, h.records_start);
  qk::put_le32(out + kHdrWritePos, h.write_pos);
  qk::put_le32(out + kHdrEarliest, h.earliest_rec);
  qk::put_le32(out + kHdrFileSize, h.file_size);
  out[kHdrWrapped] = h.has_wrapped;
  // Clears bytes 21 to 23, so that all 24 header bytes have a defined value.
  std::memset(out + kHdrWrapped + 1, 0, 3);
}

bool decode_header(const uint8_t* in, StackHeader* h) {
  StackHeader v;
  v.version = qk::get_le32(in + kHdrVersion);
  v.records_start = qk::get_le32(in + kHdrRecordsStart);
  v.write_pos = qk::get_le32(in + kHdrWritePos);
  v.earliest_rec = qk::get_le32(in + kHdrEarliest);
  v.file_size = qk::get_le32(in + kHdrFileSize);
  v.has_wrapped = in[kHdrWrapped];
  if (v.version != 0 && !is_later_version(v.version)) return false;
  if (v.version == 0) {
    auto off_ok = [](uint32_t o) { return o >= kMinOffset && o <= kMaxOffset; };
    if (!off_ok(v.records_start) || !off_ok(v.write_pos) || !off_ok(v.earliest_rec) ||
        v.file_size < kMinStackSize || v.file_size > kMaxStackSize || v.has_wrapped > 1)
      return false;
  }
  *h = v;
  return true;
}

std::vector<uint8_t> encode_record(const StackRecord& r) {
  qk::Writer w(512);
  w.le32(0);  // length, patched below
  w.le32(r.version);
  // Cutting to 42 characters leaves room for the zero byte in the 43-byte field.
  w.cstr_field(r.eid.substr(0, kRecEidField - 1), kRecEidField);
  w.cstr_field(r.assoc.substr(0, kRecEidField - 1), kRecEidField);
  w.le32(r.time);
  w.cstr(r.pname);
  w.le32(uint32_t(r.pid));
  w.le32(uint32_t(r.ppid));
  w.le32(uint32_t(r.tid));
  w.cstr(r.file);
  w.cstr(r.file_version);
  w.cstr(r.product);
  w.le32(uint32_t(r.line));
  w.cstr(r.catalog);
  w.le32(uint32_t(r.set));
  w.le32(uint32_t(r.number));
  w.cstr(r.default_text);
  w.le32(uint32_t(r.args.size()));
  for (const auto& a : r.args) {
    w.le32(a.type);
    if (a.type == kArgString)
      w.cstr(a.text);
    else
      w.le64(a.value);
  }
  w.cstr(r.detail);
  // The length leaves out its own four bytes: a buffer of 130 bytes stores 126.
  qk::put_le32(w.at(0), uint32_t(w.size() - 4));
  return w.take();
}

namespace {

// A string of the record: its zero byte must lie in what is left, and what is left must be at
// most 1024 bytes.
bool rec_string(qk::Reader& rd, std::string* out) {
  // The limit applies to the bytes left, not to the string's own length. The process name starts
  // 94 bytes into the body, so a body longer than 1118 bytes fails there even when the name is
  // short.
  if (!rd.ok() || rd.left() > kMaxStringSpan) return rd.fail();
  return rd.cstr(*out, rd.left());
}

bool rec_i32(qk::Reader& rd, int32_t* v) {
  uint32_t u = 0;
  if (!rd.le32(u)) return false;
  *v = int32_t(u);
  return true;
}

}  // namespace

RecDecode decode_record(std::span<const uint8_t> rec, StackRecord* out) {
  qk::Reader rd(rec);
  uint32_t len = 0;
  if (!rd.le32(len)) return RecDecode::kCorrupt;
  if (len == 0) return RecDecode::kZeroLength;
  if (len > rd.left()) return RecDecode::kCorrupt;
  // Confines the fields to the stated length, so bytes after the record in the buffer are not read
  // as part of it.
  qk::Reader body(rec.data() + 4, len);
  StackRecord r;
  if (!body.le32(r.version)) return RecDecode::kCorrupt;
  // Tested before the other fields, so an unknown layout is reported as such and not as
  // corruption.
  if (!is_record_version(r.version)) return RecDecode::kBadVersion;
  if (!body.cstr_field(r.eid, kRecEidField) || !body.cstr_field(r.assoc, kRecEidField) ||
      !body.le32(r.time))
    return RecDecode::kCorrupt;
  bool ok = rec_string(body, &r.pname) && rec_i32(body, &r.pid) && rec_i32(body, &r.ppid) &&
            rec_i32(body, &r.tid) && rec_string(body, &r.file) &&
            rec_string(body, &r.file_version) && rec_string(body, &r.product) &&
            rec_i32(body, &r.line) && rec_string(body, &r.catalog) && rec_i32(body, &r.set) &&
            rec_i32(body, &r.number) && rec_string(body, &r.default_text);
  int32_t n = 0;
  if (!ok || !rec_i32(body, &n)) return RecDecode::kCorrupt;
  // A count larger than the body can hold ends as kCorrupt, since each argument uses at least five
  // bytes.
  for (int32_t i = 0; i < n; ++i) {
    StackArg a;
    if (!body.le32(a.type)) return RecDecode::kCorrupt;
    if (a.type == kArgString) {
      if (!rec_string(body, &a.text)) return RecDecode::kCorrupt;
    } else if (!body.le64(a.value)) {
      return RecDecode::kCorrupt;
    }
    r.args.push_back(std::move(a));
  }
  if (!rec_string(body, &r.detail)) return RecDecode::kCorrupt;
  *out = std::move(r);
  return RecDecode::kOk;
}

}  // namespace qerb
