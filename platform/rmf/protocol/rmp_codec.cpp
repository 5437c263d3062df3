/*
 * Encodes and decodes the manager protocol's messages in memory buffers, for both ends of a
 * connection. A received stream passes through stream_head, then stream_message for one message at
 * a time, and then the parsers for commands, error records and values. In the other direction a
 * builder writes a head with a blank first word, appends the body, and fills in the length last,
 * after which StreamBuilder puts the messages behind a stream header. Offsets inside a message
 * count from its first byte, so a record with offsets must be written into the buffer that holds
 * the message from its start. Much of what parsing yields points into the input, which therefore
 * has to outlive it.
 */
#include "platform/rmf/protocol/rmp_codec.h"

#include <array>
#include <cstring>

#include "platform/cu/cu_error.h"
#include "platform/pmsg/pmsg.h"

namespace rmp {

using qk::get_h16;
using qk::get_h32;
using qk::get_h64;
using qk::put_h16;
using qk::put_h32;
using qk::put_h64;

// ---- Msg ----------------------------------------------------------------------------------------

bool Msg::u16(size_t off, uint16_t& v) const {
  // A failed read leaves v as it was, so a caller that ignores the result must give v a value
  // beforehand.
  if (!has(off, 2)) return false;
  v = get_h16(p_ + off);
  return true;
}
bool Msg::u32(size_t off, uint32_t& v) const {
  if (!has(off, 4)) return false;
  v = get_h32(p_ + off);
  return true;
}
bool Msg::u64(size_t off, uint64_t& v) const {
  if (!has(off, 8)) return false;
  v = get_h64(p_ + off);
  return true;
}
bool Msg::cstr(size_t off, std::string_view& out) const {
  // This test also keeps len_ - off from wrapping below zero. The search stops at the end of the
  // message, so text without a terminating NUL inside the message is refused.
  if (off >= len_) return false;
  const void* z = std::memchr(p_ + off, 0, len_ - off);
  if (z == nullptr) return false;
  // The view excludes the NUL and points into the message's own bytes.
  out = std::string_view(reinterpret_cast<const char*>(p_ + off),
                         size_t(static_cast<const uint8_t*>(z) - (p_ + off)));
  return true;
}
bool Msg::handle(size_t off, qk_resource_handle_t& h) const {
  if (!has(off, kHandleSize)) return false;
  h = get_handle(p_ + off);
  return true;
}

// ---- streams ------------------------------------------------------------------------------------

bool stream_head(const uint8_t* s, uint32_t len, StreamHead& h) {
  // The fields can only be read once the whole fixed header is present.
  if (len < kStrmHdrSize) return false;
  h.total = get_h32(s + kStrmTotalLen);
  h.version = s[kStrmVersion];
  h.count = get_h32(s + kStrmCount);
  // The announced total must equal the bytes at hand exactly, neither more nor less. h has been
  // filled in even when the answer is false.
  return h.total == len && h.version == kStrmVersion1;
}

// Finds message index through the offset table and checks its bounds and kind. kinds is a bit mask
// with bit 1 << kind set for each accepted kind. The index is held against the stream's total
// rather than h.count, so keeping below the count is up to the caller.
int stream_message(const uint8_t* s, const StreamHead& h, uint32_t index, uint32_t kinds,
                   Msg& out) {
  // Computed in 64 bits, since a large index would wrap a 32-bit product and pass the bound below.
  uint64_t entry = kStrmOffsets + uint64_t(kStrmEntrySize) * index;
  if (entry + kStrmEntrySize > h.total) return kStreamOffset;
  uint32_t off = get_h32(s + entry);
  // The four bytes of the block word must lie inside the stream before the length can be read from
  // it.
  if (uint64_t(off) + 4 > h.total) return kStreamOffset;
  uint32_t word = get_h32(s + off);
  uint32_t len = word & kLenMask;
  // The block word carries the length in its low bits and the kind above them. A message shorter
  // than 8 bytes is refused, as is one that runs past the end of the stream.
  if (len < 8 || uint64_t(off) + len > h.total) return kStreamLength;
  uint32_t kind = word >> kKindShift;
  // The range test comes first because shifting a 32-bit one by 32 or more is undefined.
  if (kind > 31 || !(kinds & (1u << kind))) return kStreamKind;
  out = Msg(s + off, len);
  return kStreamOk;
}

// Builds only the header and offset table; the caller appends the messages in the order of lens
// with no gaps, because each offset is the sum of all that goes before. A single 28-byte message
// gets offset 24 and a total of 52.
std::vector<uint8_t> stream_header(std::span<const uint32_t> lens, uint32_t* total) {
  uint64_t hdr = kStrmHdrSize + kStrmEntrySize * uint64_t(lens.size());
  std::vector<uint8_t> out(size_t(hdr < kMaxStream ? hdr : 0));
  uint64_t sum = hdr;
  for (size_t i = 0; i < lens.size() && sum <= kMaxStream; ++i) {
    put_h32(out.data() + kStrmOffsets + kStrmEntrySize * i, uint32_t(sum));
    sum += lens[i];
  }
  // A total of zero is the failure signal that StreamBuilder::take tests; a header that was built
  // has a larger one.
  if (sum > kMaxStream) {
    *total = 0;
    return {};
  }
  put_h32(out.data() + kStrmTotalLen, uint32_t(sum));
  out[kStrmVersion] = kStrmVersion1;
  out[kStrmByte5] = 2;
  out[kStrmByte6] = 2;
  put_h32(out.data() + kStrmCount, uint32_t(lens.size()));
  *total = uint32_t(sum);
  return out;
}

// Joins the queued messages into one stream. The queue is emptied on failure too, so a batch that
// exceeds kMaxStream is dropped and not kept for another try.
std::vector<uint8_t> StreamBuilder::take() {
  std::vector<uint32_t> lens;
  size_t body = 0;
  for (auto& m : msgs_) {
    lens.push_back(uint32_t(m.size()));
    body += m.size();
  }
  uint32_t total = 0;
  std::vector<uint8_t> out = stream_header(lens, &total);
  if (total == 0) {
    msgs_.clear();
    return {};
  }
  out.reserve(out.size() + body);
  // The order must match lens above, from which the offsets were computed.
  for (auto& m : msgs_) out.insert(out.end(), m.begin(), m.end());
  msgs_.clear();
  return out;
}

// ---- building messages --------------------------------------------------------------------------

void finish_msg(qk::Writer& w, uint32_t kind) {
  // Must come after the last append, since the length is the writer's size at this moment. Bytes
  // added later would lie outside the announced message.
  put_h32(w.at(0), block_word(kind, uint32_t(w.size())));
}

void put_ntf_head(qk::Writer& w, uint16_t code, uint16_t target, uint16_t class_id,
                  uint32_t rsrc_index) {
  // Holds the place of the block word, whose length is not known until finish_msg. The fields that
  // follow bring the head to 20 bytes, where the body starts.
  w.h32(0);
  w.h16(code);
  w.h16(0);
  w.h16(target);
  w.h16(0);
  w.h16(class_id);
  w.h16(0);
  w.h32(rsrc_index);
}

// The body is copied without padding, so its size fixes the message length: 4 bytes give 24, 8
// bytes give 28.
std::vector<uint8_t> ntf(uint16_t code, uint16_t target, uint16_t class_id, uint32_t rsrc_index,
                         std::span<const uint8_t> body) {
  qk::Writer w(kNtfHdrSize + body.size() + 8);
  put_ntf_head(w, code, target, class_id, rsrc_index);
  w.bytes(body);
  finish_msg(w, kKindNotify);
  return w.take();
}

std::vector<uint8_t> ntf_client_id() {
  // Only the first two bytes get a value; the zeros make the other two well defined on the wire.
  uint8_t b[4] = {};
  put_h16(b, 1);
  auto m = ntf(kNtfClientId, kTgtConnection, 0, 0, b);
  return m;
}

std::vector<uint8_t> ntf_segment_id(int32_t shmid) {
  uint8_t b[4];
  put_h32(b, uint32_t(shmid));
  return ntf(kNtfSegmentId, kTgtConnection, 0, 0, b);
}

std::vector<uint8_t> ntf_error(uint32_t kind, uint32_t value) {
  qk::Writer w(kErrorNtfLen);
  put_ntf_head(w, kNtfError, kTgtManager, 0, 0);
  w.h32(kind);
  w.h32(uint32_t(kErrorNtfRec));
  // 28 bytes are written so far; four zeros bring the record to 32, the offset stored just before.
  w.zeros(kErrorNtfRec - w.size());
  // The error record: the value as its code, no texts, no arguments.
  w.h32(value);
  w.h32(kNone);
  w.h32(kNone);
  w.h32(0);
  w.h32(0);
  w.h32(kNone);
  w.h16(0);
  // At 58 bytes, 18 zeros complete the message: 6 finish the 32-byte record head and 12 are the
  // unused room for one argument. The argument count stays zero, so a reader does not look at that
  // room.
  w.zeros(kErrorNtfLen - w.size());
  put_h32(w.at(0), block_word(kKindNotify, uint32_t(w.size())));
  return w.take();
}

std::vector<uint8_t> ntf_recovery_done(uint16_t class_id) {
  return ntf(kNtfRecoveryDone, kTgtClass, class_id, 0);
}

std::vector<uint8_t> ntf_rm_id(uint16_t rm_id) {
  // Eight bytes, not four as for the client id, because this message is 28 bytes long.
  uint8_t b[8] = {};
  put_h16(b, rm_id);
  return ntf(kNtfRmId, kTgtConnection, 0, 0, b);
}

std::vector<uint8_t> ntf_rm_segment(uint32_t shmid) {
  uint8_t b[4];
  put_h32(b, shmid);
  return ntf(kNtfRmSegmentId, kTgtConnection, 0, 0, b);
}

// The count ends at 24, where the handles start back to back. Three handles give a message of 84
// bytes.
std::vector<uint8_t> ntf_undefined(uint16_t class_id, std::span<const qk_resource_handle_t> h) {
  qk::Writer w(kUndefNtfHandles + kHandleSize * h.size() + 8);
  put_ntf_head(w, kNtfUndefined, kTgtClass, class_id, 0);
  w.h32(uint32_t(h.size()));
  for (auto& x : h) put_handle(w, x);
  finish_msg(w, kKindNotify);
  return w.take();
}

std::vector<uint8_t> ntf_segment_full() { return ntf(kNtfSegmentFull, kTgtConnection, 0, 0); }

std::vector<uint8_t> ntf_moved(uint16_t class_id, const qk_resource_handle_t& h, uint64_t node) {
  // Head, handle and node id take 20 + 20 + 8 bytes, which is exactly kMovedLen, so no padding is
  // needed.
  qk::Writer w(kMovedLen);
  put_ntf_head(w, kNtfMoved, kTgtClass, class_id, 0);
  put_handle(w, h);
  w.h64(node);
  finish_msg(w, kKindNotify);
  return w.take();
}

std::vector<uint8_t> ntf_match_set(uint16_t class_id, const qk_resource_handle_t& h,
                                   std::span<const MatchChange> changes) {
  qk::Writer w(kMsNtfEntries + kMsNtfEntrySize * changes.size());
  put_ntf_head(w, kNtfMatchSet, kTgtClass, class_id, 0);
  put_handle(w, h);
  w.h32(uint32_t(changes.size()));
  // The count ends at 44 and the entries start at 48. Two changes make a message of 72 bytes.
  w.zeros(kMsNtfEntries - w.size());
  for (auto& c : changes) {
    w.h32(c.id1);
    w.h32(c.id2);
    w.h32(c.change);
  }
  finish_msg(w, kKindNotify);
  return w.take();
}

// p must have room for kHandleSize bytes: two 16-bit fields and four 32-bit ids.
void put_handle(uint8_t* p, const qk_resource_handle_t& h) {
  put_h16(p, h.header);
  put_h16(p + 2, h.field1);
  for (int i = 0; i < 4; ++i) put_h32(p + 4 + 4 * i, h.id[i]);
}
void put_handle(qk::Writer& w, const qk_resource_handle_t& h) {
  uint8_t b[kHandleSize];
  put_handle(b, h);
  w.bytes(b, sizeof b);
}
qk_resource_handle_t get_handle(const uint8_t* p) {
  qk_resource_handle_t h;
  h.header = get_h16(p);
  h.field1 = get_h16(p + 2);
  for (int i = 0; i < 4; ++i) h.id[i] = get_h32(p + 4 + 4 * i);
  return h;
}

// ---- error records ------------------------------------------------------------------------------

uint32_t put_error(qk::Writer& w, const ErrorRec& e) {
  // Appends the record, its arguments and then its texts, and returns the record's offset for the
  // caller to store. The offset counts from the start of the writer.
  w.align(8);
  uint32_t at = uint32_t(w.size());
  // Arguments beyond kMaxErrArgs are dropped, because get_error refuses a record that announces
  // more.
  size_t argc = e.args.size() < kMaxErrArgs ? e.args.size() : kMaxErrArgs;
  // The fixed part and all arguments are laid down before any text, which keeps them contiguous.
  // With two arguments that is 32 + 24 = 56 bytes, and the first text starts after them.
  w.zeros(kErrArgs + kErrArgSize * argc);
  put_h32(w.at(at + kErrCode), e.code);
  put_h32(w.at(at + kErrSet), e.set);
  put_h32(w.at(at + kErrNumber), e.msg);
  put_h16(w.at(at + kErrArgCount), uint16_t(argc));
  auto text = [&](bool has, const std::string& s, size_t field) {
    if (!has) {
      put_h32(w.at(field), kNone);
      return;
    }
    // The current size is where the text is about to begin, so it has to be stored before the
    // append.
    put_h32(w.at(field), uint32_t(w.size()));
    w.cstr(s);
  };
  text(e.has_ffdc, e.ffdc, at + kErrFfdc);
  text(e.has_catalog, e.catalog, at + kErrCatalog);
  text(e.has_default, e.default_text, at + kErrDefault);
  for (size_t i = 0; i < argc; ++i) {
    // Taken as an offset and turned into a pointer at each use, because appending a text can move
    // the buffer. The second argument lies 32 + 12 = 44 bytes into the record: 4 bytes of type,
    // then 8 of value or text offset.
    size_t a = at + kErrArgs + kErrArgSize * i;
    put_h32(w.at(a), e.args[i].type);
    if (e.args[i].type == CU_ERROR_ARG_CHAR_STR) {
      put_h64(w.at(a + 4), w.size());
      w.cstr(e.args[i].text);
    } else {
      put_h64(w.at(a + 4), e.args[i].value);
    }
  }
  return at;
}

// The texts in e are views into the message. When the answer is false, e may be partly filled and
// should not be used.
bool get_error(const Msg& m, uint32_t off, ErrorView& e) {
  if (!m.has(off, kErrArgs)) return false;
  const uint8_t* p = m.data() + off;
  // Clears the arguments of an earlier record when the caller reuses e.
  e = ErrorView{};
  e.code = get_h32(p + kErrCode);
  e.set = get_h32(p + kErrSet);
  e.msg = get_h32(p + kErrNumber);
  uint16_t argc = get_h16(p + kErrArgCount);
  // The sum is made in 64 bits so that an offset near the top of the range cannot wrap. The loop
  // below relies on this check when it reads the arguments.
  if (argc > kMaxErrArgs || !m.array(uint64_t(off) + kErrArgs, argc, kErrArgSize)) return false;
  auto text = [&](size_t field, bool& has, std::string_view& out) {
    uint32_t o = get_h32(p + field);
    has = o != kNone;
    // An absent text is fine; a text that is announced but does not end inside the message fails
    // the whole record.
    return !has || m.cstr(o, out);
  };
  if (!text(kErrFfdc, e.has_ffdc, e.ffdc) || !text(kErrCatalog, e.has_catalog, e.catalog) ||
      !text(kErrDefault, e.has_default, e.default_text))
    return false;
  for (uint16_t i = 0; i < argc; ++i) {
    const uint8_t* a = p + kErrArgs + kErrArgSize * i;
    ErrorView::Arg arg{get_h32(a), get_h64(a + 4), {}};
    if (arg.type == CU_ERROR_ARG_CHAR_STR) {
      // The stored offset has 64 bits; the limit keeps the cast exact even where size_t has 32.
      if (arg.value > 0xFFFFFFFFu || !m.cstr(size_t(arg.value), arg.text)) return false;
    }
    e.args.push_back(arg);
  }
  return true;
}

bool error_code_at(const Msg& m, uint32_t off, uint32_t& code) {
  // All-ones means that there was no error, so it counts as a success with code 0. Any other
  // offset must lead to a record that is valid throughout, texts and arguments included, and code
  // is untouched if it does not.
  if (off == kNone) {
    code = 0;
    return true;
  }
  ErrorView e;
  if (!get_error(m, off, e)) return false;
  code = e.code;
  return true;
}

// ---- values -------------------------------------------------------------------------------------

bool ValueRegion::add(qk_data_type_t type, const qk_value_t& v, uint8_t slot[8]) {
  // Works in two steps: the first call gives the room needed, the second writes the data and the
  // 8-byte slot and reports the room used. After a failed build the region may have grown, so the
  // caller should discard it, as value_entries does.
  uint32_t need = 0;
  if (qk_pmsg_size_conv_protocol_value_1(type, &v, &need) != QK_PMSG_OK) return false;
  // Rounds up to a multiple of 8: a region of 13 bytes puts the next value at 16.
  size_t at = (data_.size() + 7) & ~size_t(7);
  if (at + need > kMaxStream) return false;
  data_.resize(at + need);
  uint32_t used = 0;
  if (qk_pmsg_build_conv_protocol_value_1(type, &v, data_.data(), uint32_t(data_.size()),
                                          uint32_t(at), slot, &used) != QK_PMSG_OK)
    return false;
  // Gives back what the estimate had over, so that the region's size covers only data in use.
  data_.resize(at + used);
  return true;
}

void put_value_rec(uint8_t* p, uint32_t id, uint32_t type, const uint8_t slot[8]) {
  put_h32(p + kValueId, id);
  put_h32(p + kValueType, type);
  std::memcpy(p + kValueSlot, slot, 8);
}

bool get_value_rec(const Msg& m, size_t off, ValueView& v) {
  if (!m.has(off, kValueSize)) return false;
  v.id = get_h32(m.data() + off + kValueId);
  v.type = get_h32(m.data() + off + kValueType);
  // The slot stays in the message and is not interpreted here; the type is not checked until
  // parse_value.
  v.slot = m.data() + off + kValueSlot;
  return true;
}

bool parse_value(const Msg& m, const ValueView& v, uint32_t region_off, uint32_t region_len,
                 qk_value_t& out) {
  // The range test precedes the cast to the enum, and the type must be known before the calls
  // below rely on it.
  if (v.type > 0x7FFFFFFF || !cu_dtc_valid_1(qk_data_type_t(v.type))) return false;
  const uint8_t* region = nullptr;
  uint32_t rlen = 0;
  // A region outside the message is acceptable for a type held entirely in its slot, which is then
  // parsed with a null region of length 0. A pointer type needs the region and fails.
  if (m.has(region_off, region_len)) {
    region = m.data() + region_off;
    rlen = region_len;
  } else if (cu_dtc_is_pointer_1(qk_data_type_t(v.type))) {
    return false;
  }
  auto t = qk_data_type_t(v.type);
  // The check has to pass before the parse follows any offset. After a success the caller releases
  // out with cu_free_value_1.
  if (qk_pmsg_check_protocol_value_1(t, v.slot, region, rlen) != QK_PMSG_OK) return false;
  return qk_pmsg_parse_protocol_value_1(t, v.slot, region, rlen, &out) == QK_PMSG_OK;
}

// ---- command messages ---------------------------------------------------------------------------

void put_target(uint8_t* p, const Target& t) {
  // p must have room for kTeSize bytes.
  put_h16(p + kTeKind, t.kind);
  put_h16(p + kTeWord, t.word);
  put_h16(p + kTeClassId, t.class_id);
  put_h16(p + kTePosition, t.position);
  put_h32(p + kTeRsrcIdx, t.rsrc_index);
}

Target get_target(const uint8_t* p) {
  Target t;
  t.kind = get_h16(p + kTeKind);
  t.word = get_h16(p + kTeWord);
  t.class_id = get_h16(p + kTeClassId);
  t.position = get_h16(p + kTePosition);
  t.rsrc_index = get_h32(p + kTeRsrcIdx);
  return t;
}

// Returns false so that a caller can record the reason and leave in one statement; why may be
// null.
static bool fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

bool parse_command(const Msg& m, CommandMessage& out, std::string* why) {
  // Starts from an empty result, so nothing of an earlier message remains. After a failure out can
  // still hold the parts read before it.
  out = CommandMessage{};
  if (m.kind() != kKindCommand) return fail(why, "not a command message");
  if (!m.has(0, kCmHdrSize)) return fail(why, "command header beyond the message");
  const uint8_t* p = m.data();
  out.trk_index = get_h32(p + kCmTrkIndex);
  uint32_t t = get_h32(p + kCmTargetCount);
  uint32_t c = get_h32(p + kCmCmdCount);
  uint32_t loc_len = get_h32(p + kCmLocaleLen);
  uint32_t loc_off = get_h32(p + kCmLocaleOff);
  uint32_t tgt_off = get_h32(p + kCmTargetOff);
  // Ties the count to the message's real size before it is used for the reserve and the loop
  // below.
  if (!m.array(kCmOffsets, c, kCmOffsetEntry)) return fail(why, "command offsets beyond");
  if (c == 0) return fail(why, "no command records");
  // With a length of zero the locale is absent and its offset is ignored.
  if (loc_len != 0 && !m.has(loc_off, loc_len)) return fail(why, "locale beyond the message");
  if (loc_len != 0) out.locale = m.bytes(loc_off, loc_len);
  if (t != 0) {
    // Offset 0 is the message's own block word, so it cannot be a target list.
    if (tgt_off == 0 || !m.array(tgt_off, t, kTeSize)) return fail(why, "targets beyond");
    out.targets.reserve(t);
    for (uint32_t i = 0; i < t; ++i) out.targets.push_back(get_target(p + tgt_off + kTeSize * i));
  }
  out.cmds.reserve(c);
  for (uint32_t i = 0; i < c; ++i) {
    uint32_t off = get_h32(p + kCmOffsets + kCmOffsetEntry * i);
    uint32_t len;
    // Each record opens with its own length. The 8-byte minimum covers that word and the command
    // code read below.
    if (!m.u32(off, len) || len < 8 || !m.has(off, len))
      return fail(why, "command record beyond the message");
    CommandRecord r;
    r.index = i;
    r.code = get_h16(p + off + kRecCode);
    // The record refers to the message's bytes, so the message must stay alive as long as out.cmds
    // is used.
    r.p = p + off;
    r.len = len;
    out.cmds.push_back(r);
  }
  return true;
}

// Lays out the header, offset table, locale, targets and records in that order. At least one
// record is needed for the other end, since parse_command refuses a message without any.
std::vector<uint8_t> build_command(uint32_t trk_index, std::span<const uint8_t> locale,
                                   std::span<const Target> targets,
                                   std::span<const std::vector<uint8_t>> records) {
  uint32_t c = uint32_t(records.size());
  qk::Writer w;
  w.zeros(kCmHdrSize + kCmOffsetEntry * c);
  put_h32(w.at(kCmTrkIndex), trk_index);
  put_h32(w.at(kCmTargetCount), uint32_t(targets.size()));
  put_h32(w.at(kCmCmdCount), c);
  put_h32(w.at(kCmLocaleLen), uint32_t(locale.size()));
  put_h32(w.at(kCmMinusOne), kNone);
  put_h32(w.at(kCmLocaleOff), cm_locale_off(c));
  w.bytes(locale);
  w.align(4);
  // Without targets the offset stays 0, which parse_command accepts because the count is 0 as
  // well.
  if (!targets.empty()) {
    put_h32(w.at(kCmTargetOff), uint32_t(w.size()));
    for (auto& t : targets) {
      uint8_t b[kTeSize];
      put_target(b, t);
      w.bytes(b, sizeof b);
    }
    // A lone 12-byte target takes 16 bytes with these zeros, whatever its position; the alignment
    // after it may add 4 more.
    if (targets.size() == 1) w.zeros(4);
  }
  w.align(8);
  for (uint32_t i = 0; i < c; ++i) {
    // Stored after the alignment and before the append, so that it names the record's first byte.
    put_h32(w.at(kCmOffsets + kCmOffsetEntry * i), uint32_t(w.size()));
    w.bytes(records[i].data(), records[i].size());
    w.align(8);
  }
  put_h32(w.at(0), block_word(kKindCommand, uint32_t(w.size())));
  return w.take();
}

// ---- responses ----------------------------------------------------------------------------------

void put_rsp_head(qk::Writer& w, const RspHead& h) {
  // The block word, filled in by finish_msg. The fields add up to 20 bytes, the 12-byte target and
  // the 8-byte node id, which is the 40 of kRspHdrSize.
  w.h32(0);
  w.h16(h.code);
  w.h16(h.flags);
  w.h32(h.trk_index);
  w.h32(0);
  w.h32(h.cmd_index);
  uint8_t t[kTeSize];
  put_target(t, h.target);
  w.bytes(t, sizeof t);
  w.h64(h.new_node);
}

RspHead get_rsp_head(const Msg& m) {
  // No length is checked here: the caller must know that the message has at least kRspHdrSize
  // bytes.
  const uint8_t* p = m.data();
  RspHead h;
  h.code = get_h16(p + kRspCode);
  h.flags = get_h16(p + kRspFlags);
  h.trk_index = get_h32(p + kRspTrkIndex);
  h.cmd_index = get_h32(p + kRspCmdIndex);
  h.target = get_target(p + kRspTarget);
  h.new_node = get_h64(p + kRspNewNode);
  return h;
}

namespace {

// A response whose fixed part is written first; error records and value data are appended
// and their offsets patched in.
struct RspWriter {
  // fixed counts from the start of the message and includes the head, so kSimpleRspLen, 48, adds 8
  // zero bytes after the 40 of the head.
  explicit RspWriter(const RspHead& h, size_t fixed) {
    put_rsp_head(w, h);
    w.zeros(fixed > w.size() ? fixed - w.size() : 0);
  }
  void err_at(size_t field, const ErrorRec* e) {
    put_h32(w.at(field), e ? put_error(w, *e) : kNone);
  }
  std::vector<uint8_t> done() {
    // Padding comes before finish_msg because the announced length includes it.
    w.align(8);
    finish_msg(w, kKindResponse);
    // A larger size does not fit the length bits of the block word. The empty vector means
    // failure, and callers have to test for it.
    if (w.size() > kLenMask) return {};
    return w.take();
  }
  qk::Writer w;
};

}  // namespace

std::vector<uint8_t> rsp_simple(const RspHead& h, const ErrorRec* err) {
  // With err null the message stays at 48 bytes: the head, an all-ones error offset and four
  // zeros.
  RspWriter r(h, kSimpleRspLen);
  r.err_at(kSimpleRspErr, err);
  return r.done();
}

std::vector<uint8_t> rsp_handles(const RspHead& h, const ErrorRec* err,
                                 std::span<const qk_resource_handle_t> handles) {
  RspWriter r(h, kEnumRspHandles);
  put_h32(r.w.at(kEnumRspCount), uint32_t(handles.size()));
  for (auto& x : handles) put_handle(r.w, x);
  // Comes after the handles, which must run on from offset 52 without a break. Three of them end
  // at 112, and an error record goes behind that.
  r.err_at(kEnumRspErr, err);
  return r.done();
}

std::vector<uint8_t> rsp_define(const RspHead& h, const qk_resource_handle_t& handle,
                                const ErrorRec* err) {
  RspWriter r(h, kDefRspLen);
  put_h32(r.w.at(kDefRspCount), 1);
  put_handle(r.w.at(kDefRspHandle), handle);
  r.err_at(kDefRspErr, err);
  return r.done();
}

// Shared by the responses whose entries have a fixed size and an error offset. All entries are
// reserved up front, so error records land behind the array. In rsp_validate the second entry is
// at 48 + 32 = 80 and its error offset at 104. fill gets a pointer that is good only during the
// call, as a later append can move the buffer.
template <class E, class Fill>
static std::vector<uint8_t> entries(const RspHead& h, size_t count_off, size_t first, size_t size,
                                    size_t err_off, std::span<const E> e, Fill fill) {
  RspWriter r(h, first + size * e.size());
  put_h32(r.w.at(count_off), uint32_t(e.size()));
  for (size_t i = 0; i < e.size(); ++i) {
    fill(r.w.at(first + size * i), e[i]);
    r.err_at(first + size * i + err_off, e[i].err);
  }
  return r.done();
}

std::vector<uint8_t> rsp_validate(const RspHead& h, std::span<const HandleErr> e) {
  return entries(h, kValRspCount, kValRspEntries, kValRspEntrySize, kValRspErr, e,
                 [](uint8_t* p, const HandleErr& x) { put_handle(p, x.handle); });
}

std::vector<uint8_t> rsp_bind_class(const RspHead& h, std::span<const ClassErr> e) {
  return entries(h, kBindClsRspCount, kBindClsRspEntries, kBindClsRspEntrySize, kBindClsRspErr, e,
                 [](uint8_t* p, const ClassErr& x) { put_h16(p, x.class_id); });
}

std::vector<uint8_t> rsp_bind_rsrc(const RspHead& h, std::span<const BindEntry> e) {
  return entries(h, kBindRsRspCount, kBindRsRspEntries, kBindRsRspEntrySize, kBindRsRspErr, e,
                 [](uint8_t* p, const BindEntry& x) {
                   put_handle(p, x.handle);
                   put_h32(p + kBindRsRspClassWord, x.class_word);
                   put_h32(p + kBindRsRspIndex, x.rsrc_index);
                   put_h32(p + kBindRsRspRef, x.ref);
                 });
}

std::vector<uint8_t> rsp_unbind(const RspHead& h, std::span<const IndexErr> e) {
  return entries(h, kUnbindRspCount, kUnbindRspEntries, kUnbindRspEntrySize, kUnbindRspErr, e,
                 [](uint8_t* p, const IndexErr& x) { put_h32(p, x.index); });
}

// Serves the several responses that share this layout; h.code tells them apart.
std::vector<uint8_t> rsp_ids(const RspHead& h, std::span<const IdErr> e) {
  return entries(h, kIdRspCount, kIdRspEntries, kIdRspEntrySize, kIdRspErr, e,
                 [](uint8_t* p, const IdErr& x) { put_h32(p, x.id); });
}

// Value records whose data goes into one region placed after the entries.
template <class E, class Get>
static std::vector<uint8_t> value_entries(const RspHead& h, size_t data_off, size_t len_off,
                                          size_t count_off, size_t first, size_t size,
                                          size_t value_at, size_t err_off, std::span<const E> e,
                                          Get get) {
  // The values are encoded first, into a region of their own, and their slots kept aside until the
  // message has its entries.
  ValueRegion region;
  std::vector<std::array<uint8_t, 8>> slots(e.size());
  for (size_t i = 0; i < e.size(); ++i) {
    const AttrValue& v = get(e[i]);
    slots[i].fill(0);
    // An entry with an error has no data: its value is not encoded and its slot stays zero. A
    // single value that cannot be encoded gives up the whole response.
    if (v.err == nullptr && !region.add(v.type, v.value, slots[i].data())) return {};
  }
  RspWriter r(h, first + size * e.size());
  put_h32(r.w.at(count_off), uint32_t(e.size()));
  for (size_t i = 0; i < e.size(); ++i) {
    const AttrValue& v = get(e[i]);
    put_value_rec(r.w.at(first + size * i + value_at), v.id, uint32_t(v.type), slots[i].data());
  }
  // The region aligned its values to 8 from its own start, so it must begin on a multiple of 8 for
  // that to hold in the message.
  r.w.align(8);
  put_h32(r.w.at(data_off), uint32_t(r.w.size()));
  // Zero stands for a layout without a length field; offset 0 itself is the block word.
  if (len_off) put_h32(r.w.at(len_off), uint32_t(region.size()));
  r.w.bytes(region.bytes().data(), region.size());
  // Error records go last, behind the region, so that the value data stays in one piece.
  for (size_t i = 0; i < e.size(); ++i) r.err_at(first + size * i + err_off, get(e[i]).err);
  return r.done();
}

std::vector<uint8_t> rsp_values(const RspHead& h, std::span<const AttrValue> e) {
  // The two layouts differ only in the data length at 44, which is written for get attributes and
  // stays zero otherwise. The entries match, so one set of constants serves both.
  bool get = h.code == kCmdGetPattr;
  return value_entries(h, get ? kGetRspData : kPnRspData, get ? kGetRspDataLen : 0,
                       get ? kGetRspCount : kPnRspCount, kGetRspEntries, kGetRspEntrySize, 0,
                       kGetRspErr, e, [](const AttrValue& v) -> const AttrValue& { return v; });
}

std::vector<uint8_t> rsp_monitor(const RspHead& h, std::span<const MonitorValue> e) {
  auto out =
      value_entries(h, kMonRspData, 0, kMonRspCount, kMonRspEntries, kMonRspEntrySize, kMonRspValue,
                    kMonRspErr, e, [](const MonitorValue& v) -> const AttrValue& { return v.v; });
  // An empty result is a failure and has no entries to patch.
  if (out.empty()) return out;
  // value_entries left the first 8 bytes of each entry zero. They are filled in place, which does
  // not change the length already written. The second entry starts at 56 + 32 = 88, with its flags
  // at 92 and its value record at 96.
  for (size_t i = 0; i < e.size(); ++i) {
    uint8_t* p = out.data() + kMonRspEntries + kMonRspEntrySize * i;
    put_h32(p + kMonRspShmOff, e[i].shm_offset);
    put_h16(p + kMonRspFlags, e[i].flags);
  }
  return out;
}

std::vector<uint8_t> rsp_action(const RspHead& h, std::span<const ActionResult> e) {
  RspWriter r(h, kActRspEntries + kActRspEntrySize * e.size());
  put_h32(r.w.at(kActRspCount), uint32_t(e.size()));
  for (size_t i = 0; i < e.size(); ++i) {
    size_t at = kActRspEntries + kActRspEntrySize * i;
    if (e[i].sd == nullptr) {
      // No result is shown by an all-ones offset; the length word after it stays zero.
      put_h32(r.w.at(at + kActRspResult), kNone);
      continue;
    }
    // The result's data lies in the message itself: its offsets count from the message start.
    qk_value_t v;
    v.ptr_sd = const_cast<qk_structured_data_t*>(e[i].sd);
    uint32_t need = 0;
    if (qk_pmsg_size_conv_protocol_value_1(QK_SD_PTR, &v, &need) != QK_PMSG_OK) return {};
    r.w.align(8);
    size_t base = r.w.size();
    // The room must exist before the build call writes into it.
    r.w.zeros(need);
    uint8_t slot[8];
    uint32_t used = 0;
    if (qk_pmsg_build_conv_protocol_value_1(QK_SD_PTR, &v, r.w.data(), uint32_t(r.w.size()),
                                            uint32_t(base), slot, &used) != QK_PMSG_OK)
      return {};
    // Cuts the message back to the bytes used, so the next result or error record follows directly
    // apart from alignment.
    r.w.buffer().resize(base + used);
    std::memcpy(r.w.at(at + kActRspResult), slot, 8);
  }
  // Runs after all the results are in place, so error records follow the result data.
  for (size_t i = 0; i < e.size(); ++i)
    r.err_at(kActRspEntries + kActRspEntrySize * i + kActRspErr, e[i].err);
  return r.done();
}

// ---- command bodies -----------------------------------------------------------------------------

static qk::Writer rec_head(uint16_t code) {
  // Starts a record with 8 bytes: the length, left blank for rec_done, then the code and two zero
  // bytes.
  qk::Writer w;
  w.h32(0);
  w.h16(code);
  w.h16(0);
  return w;
}
static std::vector<uint8_t> rec_done(qk::Writer& w, uint32_t len) {
  // Only pads, never cuts: len must be at least what has been written, or the stored length would
  // leave out the record's tail.
  if (w.size() < len) w.zeros(len - w.size());
  put_h32(w.at(0), len);
  return w.take();
}

std::vector<uint8_t> cmd_bind_class(std::span<const uint16_t> class_ids) {
  qk::Writer w = rec_head(kCmdBindClass);
  w.h32(uint32_t(class_ids.size()));
  w.h16(0);
  for (uint16_t c : class_ids) w.h16(c);
  // 14 is the 8-byte head, the count and two zero bytes. Three classes make 20, rounded up to 24.
  return rec_done(w, round8(uint32_t(14 + 2 * class_ids.size())));
}

std::vector<uint8_t> cmd_enumerate(std::string_view selection) {
  // An empty selection is sent as a different command of fixed length, not as an empty string.
  if (selection.empty()) {
    qk::Writer w = rec_head(kCmdEnumerate);
    return rec_done(w, kEnumLen);
  }
  qk::Writer w = rec_head(kCmdEnumerateSel);
  w.cstr(selection);
  // Head, text and NUL take size + 9 bytes; the formula allows four more before rounding. A
  // 4-character selection writes 13 bytes and gets a length of 24, where rounding 13 would give
  // 16.
  return rec_done(w, round8(uint32_t(selection.size() + 13)));
}

std::vector<uint8_t> cmd_bind_rsrc(std::span<const qk_resource_handle_t> h,
                                   std::span<const uint32_t> refs) {
  qk::Writer w = rec_head(kCmdBindRsrc);
  w.h32(uint32_t(h.size()));
  for (size_t i = 0; i < h.size(); ++i) {
    put_handle(w, h[i]);
    // refs may be shorter than h; handles without a reference get 0.
    w.h32(i < refs.size() ? refs[i] : 0);
  }
  // The entries end at 12 + 24n, so the length includes 4 bytes of padding: 40 for one handle.
  return rec_done(w, uint32_t(16 + kBindRsEntrySize * h.size()));
}

std::vector<uint8_t> cmd_unbind(std::span<const uint32_t> indexes) {
  qk::Writer w = rec_head(kCmdUnbindRsrc);
  w.h32(uint32_t(indexes.size()));
  for (uint32_t i : indexes) w.h32(i);
  // Two indexes make 20 bytes, rounded up to 24.
  return rec_done(w, round8(uint32_t(12 + 4 * indexes.size())));
}

// Same layout as cmd_unbind, with the command code chosen by the caller.
std::vector<uint8_t> cmd_ids(uint16_t code, std::span<const uint32_t> ids) {
  qk::Writer w = rec_head(code);
  w.h32(uint32_t(ids.size()));
  for (uint32_t i : ids) w.h32(i);
  return rec_done(w, round8(uint32_t(12 + 4 * ids.size())));
}

std::vector<uint8_t> cmd_monitor_on(std::span<const MonitorStart> e) {
  qk::Writer w = rec_head(kCmdMonitorOn);
  w.h16(1);
  w.h16(0);
  w.h32(uint32_t(e.size()));
  for (auto& x : e) {
    w.h32(x.interval);
    w.h32(x.id);
  }
  // Already a multiple of 8 for any number of entries, so no rounding is needed.
  return rec_done(w, uint32_t(16 + 8 * e.size()));
}

std::vector<uint8_t> cmd_monitor_off(std::span<const uint32_t> ids) {
  qk::Writer w = rec_head(kCmdMonitorOff);
  w.h16(1);
  w.h16(0);
  w.h32(uint32_t(ids.size()));
  for (uint32_t i : ids) w.h32(i);
  // The ids are 4 bytes each, so an odd number of them needs the rounding: one id gives 20, sent
  // as 24.
  return rec_done(w, round8(uint32_t(16 + 4 * ids.size())));
}

std::vector<uint8_t> cmd_match_on(uint32_t id1, uint32_t id2, uint32_t mode,
                                  std::string_view selection) {
  qk::Writer w = rec_head(kCmdMatchSetOn);
  w.h32(id1);
  w.h32(id2);
  w.h32(mode);
  w.cstr(selection);
  // 20 bytes precede the text, but the length counts 24, which leaves at least 4 bytes of padding
  // after the NUL. A 7-character selection writes 28 bytes and is sent as 32.
  return rec_done(w, round8(uint32_t(24 + selection.size() + 1)));
}

std::vector<uint8_t> cmd_match_off(uint32_t id1, uint32_t id2) {
  qk::Writer w = rec_head(kCmdMatchSetOff);
  w.h32(id1);
  w.h32(id2);
  return rec_done(w, kMsOffLen);
}

// ---- paths --------------------------------------------------------------------------------------

bool safe_name(std::string_view name) {
  // The name becomes part of a file name, so a slash, a space, control characters and the two dot
  // names are refused. The cast to unsigned lets bytes from 0x80 up through, which a signed char
  // would make negative and so below 0x21.
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  for (char c : name)
    if (c == '/' || static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
  return true;
}

// The path functions insert the name as it is, so it should have passed safe_name first. The name
// abc gives a socket RMabc.0, a lock file RMabc and a key file RMabcSHM.
std::string socket_path(std::string_view name) {
  return std::string(kSocketDir) + "/RM" + std::string(name) + ".0";
}
std::string lock_path(std::string_view name) {
  return std::string(kLockDir) + "/RM" + std::string(name);
}
std::string key_file_path(std::string_view name) { return lock_path(name) + "SHM"; }

}  // namespace rmp
