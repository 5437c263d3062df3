/*
 * Turns peer messages into wire segments and back. Received segments go through seg_accept first,
 * which checks lengths and puts the header in local order; Reassembly then collects one message,
 * and a decoder reads it. The decoders lean on that order: they use data_len and rh_off straight
 * from the headers without testing them again. When the sender's byte order differs, they convert
 * records inside the segment buffers, so a foreign message can be decoded only once. The builders
 * go the other way, laying out payload first and writing the headers last, when the segment count
 * is known.
 */
#include "qord/peer/wire/pseg.h"

#include <algorithm>
#include <cstring>

#include "common/qk/codec.h"
#include "qord/peer/wire/pcnv.h"

namespace peer {

void put_seg_hdr(uint8_t* p, const SegHdr& h) {
  // Clearing first leaves the reserved bytes zero. It also wipes any length or offset stored in
  // the header earlier, so a caller that kept values there must read them out before this call.
  std::memset(p, 0, kSegHdr);
  p[kSegFormatAt] = kFormat;
  p[kSegRepAt] = local_rep();
  p[kSegSubtypeAt] = kSubtype;
  p[kSegTypeAt] = h.type;
  qk::put_h32(p + kSegMsgIdAt, h.msg_id);
  qk::put_h64(p + kSegIncarnAt, h.incarnation);
  qk::put_h32(p + kSegIndexAt, h.index);
  qk::put_h16(p + kSegNumberAt, h.number);
  qk::put_h16(p + kSegCountAt, h.count);
  qk::put_h32(p + kSegDataLenAt, h.data_len);
  qk::put_h16(p + kSegRhOffAt, h.rh_off);
  qk::put_h16(p + kSegRhCountAt, h.rh_count);
  qk::put_h16(p + kSegRefreshAt, h.refresh);
}

// Format, representation and sub-type are not returned.
SegHdr get_seg_hdr(const uint8_t* p) {
  SegHdr h;
  h.type = p[kSegTypeAt];
  h.msg_id = qk::get_h32(p + kSegMsgIdAt);
  h.incarnation = qk::get_h64(p + kSegIncarnAt);
  h.index = qk::get_h32(p + kSegIndexAt);
  h.number = qk::get_h16(p + kSegNumberAt);
  h.count = qk::get_h16(p + kSegCountAt);
  h.data_len = qk::get_h32(p + kSegDataLenAt);
  h.rh_off = qk::get_h16(p + kSegRhOffAt);
  h.rh_count = qk::get_h16(p + kSegRhCountAt);
  h.refresh = qk::get_h16(p + kSegRefreshAt);
  return h;
}

// Reads without touching the buffer, so the record stays in the sender's order and the same word
// can be read again with the same result.
uint32_t rec_u32(const uint8_t* p, bool foreign) {
  uint32_t v = qk::get_h32(p);
  return foreign ? qk::bswap32(v) : v;
}

namespace {

// Width of one entry of a segment's handle array by message type.
size_t rh_width(uint8_t type) { return type == kMsgSami ? kSamiRh : kRhEntry; }

// Covers the data only, not a handle array behind it. The length comes from the header unchecked,
// so the segment must have passed seg_accept or been built here. The span is writable because
// converters work in place.
std::span<uint8_t> seg_data(Bytes& seg) {
  uint32_t n = qk::get_h32(seg.data() + kSegDataLenAt);
  return {seg.data() + kSegHdr, n};
}

}  // namespace

bool seg_accept(uint8_t* seg, size_t len, bool* foreign, SegHdr* out) {
  uint8_t rep = 0;
  // This has to come first: the subtraction from len below would wrap for a segment shorter than
  // its header.
  if (qk_peer_cnv_required(seg, len, &rep) != kCnvOk) return false;
  *foreign = rep != 0;
  // Conversion does not change the representation byte, so running seg_accept again on the same
  // foreign segment would swap the header back.
  if (*foreign && qk_convert_peer_pmh(seg, kSegHdr) != kCnvOk) return false;
  SegHdr h = get_seg_hdr(seg);
  // What lies behind the data is allowed, since a handle array may follow it.
  if (h.data_len > len - kSegHdr) return false;
  if (h.rh_off) {
    // An error match-set answer points the offset at its text; its count is 0.
    size_t need = size_t(h.rh_count) * rh_width(h.type);
    // The order of the tests matters: rh_off is known not to exceed len before it is subtracted.
    // With a count of 0, need is 0 and only the offset itself is checked.
    if (h.rh_off < kSegHdr || h.rh_off > len || need > len - h.rh_off) return false;
  } else if (h.rh_count) {
    // A count without an offset would claim handles that have no place in the segment.
    return false;
  }
  *out = h;
  return true;
}

// ---- reassembly ---------------------------------------------------------------------------

Reassembly::Result Reassembly::add(Bytes seg) {
  SegHdr h = get_seg_hdr(seg.data());
  if (!segs_.empty()) {
    // last_ + 1 is computed as int, so after number 65535 it is 65536 and matches no 16-bit number
    // instead of wrapping to 0.
    if (h.msg_id == first_.msg_id && h.incarnation == first_.incarnation &&
        h.count == first_.count && h.number == last_ + 1) {
      segs_.push_back(std::move(seg));
      last_ = h.number;
      return last_ == first_.count ? kComplete : kPartial;
    }
    // A repeated segment also ends up here. For a message of three arriving as 1, 2, 2, 3, the
    // second 2 discards what was gathered and is dropped, and 3 is dropped as well because nothing
    // is in progress.
    segs_.clear();
  }
  if (h.number != 1 || h.count == 0) return kDropped;
  first_ = h;
  last_ = 1;
  segs_.push_back(std::move(seg));
  return h.count == 1 ? kComplete : kPartial;
}

std::vector<Bytes> Reassembly::take() {
  std::vector<Bytes> out;
  // The swap leaves segs_ empty, so the next add starts afresh. Call take after each kComplete;
  // otherwise the finished message still counts as in progress.
  out.swap(segs_);
  return out;
}

// ---- peer commands ------------------------------------------------------------------------

Bytes build_peer_command(const PeerCommand& c) {
  // Rounds a length up to a multiple of 8. Five slots need 10 bytes and give 16; 90 data bytes
  // give 96. With a locale of 40 and an identity of 20 the parts then start at 32, 72, 92 and 108:
  // lengths are padded, positions are not aligned.
  auto pad8 = [](size_t n) { return (n + 7) & ~size_t(7); };
  uint32_t rows_len = uint32_t(pad8(2 * c.rows.size()));
  uint32_t data_len = uint32_t(pad8(c.data.size()));
  // The whole command at its final size, each part copied to its place (g++ 12 warns falsely
  // when a vector of a size it knows grows).
  const size_t loc_at = kPcmdHdr, id_at = loc_at + c.locale.size(),
               rows_at = id_at + c.identity.size(), data_at = rows_at + rows_len;
  Bytes out(data_at + data_len, 0);
  uint8_t* p = out.data();
  qk::put_h16(p + kPcmdClassAt, c.class_id);
  qk::put_h16(p + kPcmdFlagsAt, c.flags);
  p[kPcmdKindAt] = c.kind;
  p[kPcmdVersionAt] = c.version;
  qk::put_h16(p + kPcmdHdrLenAt, kPcmdHdr);
  // Written as given, not derived from rows. The decoder refuses a count of 0 and a row list
  // shorter than two bytes per slot, so the caller must keep the two in step.
  qk::put_h32(p + kPcmdSlotsAt, c.nslots);
  qk::put_h32(p + kPcmdNLensAt, kPcmdNLens);
  qk::put_h32(p + kPcmdLocLenAt, uint32_t(c.locale.size()));
  qk::put_h32(p + kPcmdIdLenAt, uint32_t(c.identity.size()));
  qk::put_h32(p + kPcmdRowsLenAt, rows_len);
  qk::put_h32(p + kPcmdDataLenAt, data_len);
  // The empty tests keep memcpy from being handed the null pointer an empty vector may return.
  if (!c.locale.empty()) std::memcpy(p + loc_at, c.locale.data(), c.locale.size());
  if (!c.identity.empty()) std::memcpy(p + id_at, c.identity.data(), c.identity.size());
  for (size_t i = 0; i < c.rows.size(); ++i) qk::put_h16(p + rows_at + 2 * i, c.rows[i]);
  if (!c.data.empty()) std::memcpy(p + data_at, c.data.data(), c.data.size());
  return out;
}

std::vector<Bytes> build_command_segments(std::span<const uint8_t> pcmd,
                                          std::span<const RhEntry> handles, const SegHdr& proto) {
  std::vector<Bytes> segs;
  size_t pos = 0;
  // The body runs at least once, so even an empty command yields a segment, and segs.back() below
  // is valid.
  do {
    size_t n = std::min(kSegPayload, pcmd.size() - pos);
    Bytes s(kSegHdr + n);
    std::memcpy(s.data() + kSegHdr, pcmd.data() + pos, n);
    // The header serves as scratch space here: data length, handle offset and handle count are
    // parked in their final places until the last loop reads them back.
    qk::put_h32(s.data() + kSegDataLenAt, uint32_t(n));
    segs.push_back(std::move(s));
    pos += n;
  } while (pos < pcmd.size());

  auto put_entries = [](Bytes& s, std::span<const RhEntry> es) {
    size_t at = s.size();
    s.resize(at + es.size() * kRhEntry);
    for (size_t i = 0; i < es.size(); ++i) {
      uint8_t* e = s.data() + at + i * kRhEntry;
      std::memcpy(e, es[i].handle, kRh);
      qk::put_h16(e + kRhEntrySlotAt, es[i].slot);
      qk::put_h16(e + kRhEntryFlagsAt, es[i].flags);
    }
  };
  size_t done = 0;
  if (!handles.empty()) {
    Bytes& last = segs.back();
    size_t used = last.size() - kSegHdr;
    // Example: a command of 4100 bytes with 200 handles is cut into 4024 and 76. The last slice
    // has 3948 bytes free, room for 164 entries of 24 bytes, placed at offset 48 + 76 = 124. The
    // other 36 go into a third segment.
    if (used + kRhEntry <= kSegPayload) {
      size_t k = std::min(handles.size(), (kSegPayload - used) / kRhEntry);
      qk::put_h16(last.data() + kSegRhOffAt, uint16_t(last.size()));
      qk::put_h16(last.data() + kSegRhCountAt, uint16_t(k));
      put_entries(last, handles.subspan(0, k));
      done = k;
    }
  }
  while (done < handles.size()) {
    size_t k = std::min(handles.size() - done, kRhPerSegment);
    // The new bytes are zero, so the data length of a segment with handles alone reads back as 0.
    Bytes s(kSegHdr);
    qk::put_h16(s.data() + kSegRhOffAt, uint16_t(kSegHdr));
    qk::put_h16(s.data() + kSegRhCountAt, uint16_t(k));
    put_entries(s, handles.subspan(done, k));
    segs.push_back(std::move(s));
    done += k;
  }
  for (size_t i = 0; i < segs.size(); ++i) {
    SegHdr h = proto;
    h.type = kMsgCommand;
    h.number = uint16_t(i + 1);
    h.count = uint16_t(segs.size());
    // These three must be fetched before put_seg_hdr, which clears the header they are parked in.
    h.data_len = qk::get_h32(segs[i].data() + kSegDataLenAt);
    h.rh_off = qk::get_h16(segs[i].data() + kSegRhOffAt);
    h.rh_count = qk::get_h16(segs[i].data() + kSegRhCountAt);
    put_seg_hdr(segs[i].data(), h);
  }
  return segs;
}

namespace {

// Reads the command bytes that follow one another across the segments' data.
class SegStream {
 public:
  // Keeps a reference, so msg must outlive the stream.
  explicit SegStream(std::vector<Bytes>& msg) : msg_(msg) {}
  // Copies n bytes out; false when the segments run out, or a segment after the first carries
  // no data while bytes are still owed.
  bool read(size_t n, uint8_t* out) {
    // A request for 0 bytes succeeds even at the end of the message, which is what lets an empty
    // last part be read.
    while (n > 0) {
      if (seg_ >= msg_.size()) return false;
      std::span<uint8_t> d = seg_data(msg_[seg_]);
      // Segments that carry only handles follow the command bytes, so meeting one here means the
      // command is shorter than its lengths say.
      if (d.empty() && seg_ > 0) return false;
      size_t k = std::min(n, d.size() - pos_);
      if (out) {
        std::memcpy(out, d.data() + pos_, k);
        out += k;
      }
      pos_ += k;
      n -= k;
      // Moving on as soon as a segment is used up keeps pos_ within the current segment, so
      // d.size() - pos_ cannot wrap.
      if (pos_ == d.size()) {
        ++seg_;
        pos_ = 0;
      }
    }
    return true;
  }

 private:
  std::vector<Bytes>& msg_;
  size_t seg_ = 0;
  size_t pos_ = 0;
};

}  // namespace

CmdDecode decode_command(std::vector<Bytes>& msg, bool foreign, RcvCommand* out) {
  if (msg.empty()) return CmdDecode::kMalformed;
  SegHdr first = get_seg_hdr(msg[0].data());
  SegStream st(msg);
  uint8_t hdr[kPcmdHdr];
  if (!st.read(kPcmdHdr, hdr)) return CmdDecode::kMalformed;
  if (foreign) {
    // The length words beyond the four this system writes are not part of the fixed header.
    uint32_t nl = qk::bswap32(qk::get_h32(hdr + kPcmdNLensAt));
    // Checked before the conversion because the converter goes by this count, and hdr has room for
    // exactly these words.
    if (nl != kPcmdNLens) return CmdDecode::kMalformed;
    qk_convert_peer_pmc(hdr, sizeof hdr);
  }
  PeerCommand& c = out->cmd;
  c.class_id = qk::get_h16(hdr + kPcmdClassAt);
  c.flags = qk::get_h16(hdr + kPcmdFlagsAt);
  c.kind = hdr[kPcmdKindAt];
  c.version = hdr[kPcmdVersionAt];
  // Tested ahead of the lengths, so an unaccepted kind is reported as such even if the rest is
  // malformed.
  if (!peer_kind_accepted(c.kind)) return CmdDecode::kKindDropped;
  uint16_t hdr_len = qk::get_h16(hdr + kPcmdHdrLenAt);
  c.nslots = qk::get_h32(hdr + kPcmdSlotsAt);
  uint32_t nlens = qk::get_h32(hdr + kPcmdNLensAt);
  uint32_t loc_len = qk::get_h32(hdr + kPcmdLocLenAt);
  uint32_t id_len = qk::get_h32(hdr + kPcmdIdLenAt);
  uint32_t rows_len = qk::get_h32(hdr + kPcmdRowsLenAt);
  uint32_t data_len = qk::get_h32(hdr + kPcmdDataLenAt);
  if (hdr_len != kPcmdHdr || nlens != kPcmdNLens) return CmdDecode::kMalformed;
  // The 0xffff limit is tested first and keeps 2 * nslots from overflowing. Padding may make the
  // list longer than needed: 16 bytes for 5 slots is accepted and the last 6 are ignored.
  if (c.nslots == 0 || c.nslots > 0xffff || rows_len == 0 || rows_len < 2 * c.nslots)
    return CmdDecode::kMalformed;
  // Every length is bounded by the bytes the message carries before anything is allocated.
  size_t carried = 0;
  for (Bytes& s : msg) carried += seg_data(s).size();
  // The sum is taken in 64 bits; four lengths of 0x40000000 would add up to 0 in 32. The carried
  // total still includes the command header, so the bound is slightly loose and the reads below
  // catch the remainder.
  if (uint64_t(loc_len) + id_len + rows_len + data_len > carried) return CmdDecode::kMalformed;
  // An identity may be absent, but one that is present must reach its minimum size.
  if (loc_len < kLocInfoMin || (id_len != 0 && id_len < kCredInfoMin)) return CmdDecode::kMalformed;

  c.locale.resize(loc_len);
  c.identity.resize(id_len);
  Bytes rows(rows_len);
  c.data.resize(data_len);
  if (!st.read(loc_len, c.locale.data()) || !st.read(id_len, c.identity.data()) ||
      !st.read(rows_len, rows.data()) || !st.read(data_len, c.data.data()))
    return CmdDecode::kMalformed;
  c.rows.resize(c.nslots);
  for (uint32_t i = 0; i < c.nslots; ++i) {
    uint16_t v = qk::get_h16(rows.data() + 2 * i);
    c.rows[i] = foreign ? qk::bswap16(v) : v;
  }
  out->cnv_result = kCnvOk;
  if (foreign) {
    qk_convert_peer_locinfo(c.locale.data(), c.locale.size());
    if (id_len) qk_convert_peer_credinfo(c.identity.data(), c.identity.size());
    // kCnvUnknown still ends in kOk, with commands ahead of the unknown one already converted. The
    // caller has to look at cnv_result before using the data.
    out->cnv_result = qk_convert_peer_commands(c.data.data(), c.data.size(), c.kind);
    // A converter that ran out of bytes leaves a command half in the peer's order.
    if (out->cnv_result == kCnvMalformed) return CmdDecode::kMalformed;
  }
  out->refresh = first.refresh;
  out->origin_index = first.index;
  out->origin_seq = first.msg_id;
  out->handles.clear();
  for (Bytes& s : msg) {
    SegHdr h = get_seg_hdr(s.data());
    if (!h.rh_off || !h.rh_count) continue;
    uint8_t* e = s.data() + h.rh_off;
    if (foreign) qk_convert_peer_pmr(e, size_t(h.rh_count) * kRhEntry, h.rh_count);
    for (uint16_t i = 0; i < h.rh_count; ++i, e += kRhEntry) {
      RhEntry r;
      std::memcpy(r.handle, e, kRh);
      r.slot = qk::get_h16(e + kRhEntrySlotAt);
      r.flags = qk::get_h16(e + kRhEntryFlagsAt);
      out->handles.push_back(r);
    }
  }
  return CmdDecode::kOk;
}

// ---- responses ----------------------------------------------------------------------------

std::vector<Bytes> build_response_segments(std::span<const Bytes> parts, const SegHdr& proto) {
  std::vector<Bytes> segs;
  segs.emplace_back(kSegHdr);
  // Looks up segs.back() on each call, so it follows the newest segment after one is added.
  auto room = [&] { return kSegMax - segs.back().size(); };
  auto append = [&](const uint8_t* p, size_t n) {
    while (n > 0) {
      // A new segment is opened only when bytes remain to be written, so a part that ends exactly
      // at the limit leaves no empty segment behind.
      if (room() == 0) segs.emplace_back(kSegHdr);
      size_t k = std::min(n, room());
      segs.back().insert(segs.back().end(), p, p + k);
      p += k;
      n -= k;
    }
  };
  for (const Bytes& part : parts) {
    // Keeps a part header in one piece, since the decoder reads it from a single segment. With 5
    // bytes of room left the segment simply ends 5 bytes short.
    if (room() < kPartHdr) segs.emplace_back(kSegHdr);
    uint8_t ph[kPartHdr];
    qk::put_h32(ph, uint32_t(part.size()));
    qk::put_h32(ph + 4, 0);
    append(ph, sizeof ph);
    append(part.data(), part.size());
  }
  for (size_t i = 0; i < segs.size(); ++i) {
    SegHdr h = proto;
    h.type = kMsgResponse;
    h.number = uint16_t(i + 1);
    h.count = uint16_t(segs.size());
    h.data_len = uint32_t(segs[i].size() - kSegHdr);
    h.rh_off = h.rh_count = h.refresh = 0;
    put_seg_hdr(segs[i].data(), h);
  }
  return segs;
}

bool decode_response_parts(std::vector<Bytes>& msg, bool foreign, std::vector<Bytes>* parts) {
  size_t seg = 0, pos = 0;
  while (seg < msg.size()) {
    std::span<uint8_t> d = seg_data(msg[seg]);
    if (d.size() - pos < kPartHdr) {
      // The sender starts a new segment for a part header that does not fit.
      ++seg;
      pos = 0;
      continue;
    }
    uint8_t* ph = d.data() + pos;
    if (foreign) qk_convert_peer_prh(ph, kPartHdr);
    uint32_t len = qk::get_h32(ph);
    pos += kPartHdr;
    Bytes part;
    size_t need = len;
    size_t s = seg, p = pos;
    // Bounded by what the remaining segments hold before anything is allocated.
    size_t avail = 0;
    for (size_t i = s; i < msg.size(); ++i) avail += seg_data(msg[i]).size() - (i == s ? p : 0);
    // Parts gathered so far remain in *parts.
    if (need > avail) return true;  // incomplete after the last segment: left out
    part.reserve(need);
    while (need > 0) {
      std::span<uint8_t> dd = seg_data(msg[s]);
      // Example: the first segment holds 100 data bytes and a part of 120 starts in it. After the
      // 8-byte part header 92 bytes come from it and 28 from the next, where the following part
      // header is looked for at position 28.
      size_t k = std::min(need, dd.size() - p);
      part.insert(part.end(), dd.data() + p, dd.data() + p + k);
      need -= k;
      p += k;
      if (p == dd.size() && need > 0) {
        ++s;
        p = 0;
        // A continued part cannot pass through a segment without data.
        if (s < msg.size() && seg_data(msg[s]).empty()) return false;
      }
    }
    parts->push_back(std::move(part));
    seg = s;
    pos = p;
  }
  return true;
}

bool parse_response_part(uint8_t* rec, size_t len, bool foreign, RspPart* out) {
  if (len < kRspMin) return false;
  out->trailer_off = rec_u32(rec + kRspTrailerAt, foreign);
  // Comparing with len first keeps len - trailer_off from wrapping, and all of this precedes the
  // conversion, which writes to the trailer.
  if (out->trailer_off == 0xffffffff || out->trailer_off < kRspMin || out->trailer_off > len ||
      len - out->trailer_off < kPrt)
    return false;
  uint8_t* t = rec + out->trailer_off;
  // Only the trailer is rewritten; the words of the record are swapped as they are read and stay
  // in the sender's order. A second foreign call on this record would swap the trailer back.
  if (foreign) qk_convert_peer_prt(t, kPrt);
  out->code = rec_u32(rec + kRspCodeAt, foreign);
  out->cmd_id = rec_u32(rec + kRspCmdIdAt, foreign);
  out->completion = rec_u32(rec + kRspComplAt, foreign);
  out->reg_id = rec_u32(rec + kRspRegIdAt, foreign);
  out->error = rec_u32(rec + kRspErrorAt, foreign);
  out->trk_index = qk::get_h32(t + kPrtIndexAt);
  out->seq = qk::get_h32(t + kPrtSeqAt);
  out->entry = qk::get_h32(t + kPrtEntryAt);
  out->rflags = qk::get_h16(t + kPrtFlagsAt);
  out->redir16 = qk::get_h16(t + kPrtRedir16At);
  out->redir64 = qk::get_h64(t + kPrtRedir64At);
  return true;
}

// ---- rejects and match-set answers --------------------------------------------------------

Bytes build_reject_segment(const Reject& r, const SegHdr& proto) {
  Bytes s(kRejSegment, 0);
  SegHdr h = proto;
  h.type = kMsgReject;
  h.number = h.count = 1;
  h.data_len = kRejLen;
  h.rh_off = h.rh_count = h.refresh = 0;
  put_seg_hdr(s.data(), h);
  uint8_t* p = s.data() + kSegHdr;
  qk::put_h32(p + kRejReasonAt, r.reason);
  // The index and message id in the record come from r and are independent of those in the segment
  // header, which come from proto.
  qk::put_h32(p + kRejIndexAt, r.index);
  qk::put_h32(p + kRejMsgIdAt, r.msg_id);
  qk::put_h16(p + kRejClassAt, r.class_id);
  p[kRejKindAt] = r.kind;
  p[kRejZeroAt] = 0;
  return s;
}

bool decode_reject(std::vector<Bytes>& msg, bool foreign, Reject* out) {
  if (msg.size() != 1) return false;
  std::span<uint8_t> d = seg_data(msg[0]);
  // Longer data is accepted and the excess ignored.
  if (d.size() < kRejLen) return false;
  if (foreign) qk_convert_peer_prr(d.data(), kRejLen);
  out->reason = qk::get_h32(d.data() + kRejReasonAt);
  out->index = qk::get_h32(d.data() + kRejIndexAt);
  out->msg_id = qk::get_h32(d.data() + kRejMsgIdAt);
  out->class_id = qk::get_h16(d.data() + kRejClassAt);
  out->kind = d[kRejKindAt];
  return true;
}

bool decode_sami(std::vector<Bytes>& msg, bool foreign, SamiAnswer* out) {
  if (msg.empty()) return false;
  std::span<uint8_t> d = seg_data(msg[0]);
  if (d.size() != kPsr) return false;
  if (foreign) qk_convert_peer_psr(d.data(), kPsr);
  out->error = qk::get_h32(d.data() + kPsrErrorAt);
  out->index = qk::get_h32(d.data() + kPsrIndexAt);
  out->seq = qk::get_h32(d.data() + kPsrSeqAt);
  out->change = qk::get_h32(d.data() + kPsrChangeAt);
  out->node_id = qk::get_h64(d.data() + kPsrNodeAt);
  out->seg_handles.clear();
  out->error_text.clear();
  for (Bytes& s : msg) {
    SegHdr h = get_seg_hdr(s.data());
    // The error word decides what rh_off means: text in an error answer, handles otherwise. Text
    // is taken from the first segment only, and seg_handles stays empty.
    if (out->error != 0) {
      if (&s == &msg[0] && h.rh_off) {
        const uint8_t* t = s.data() + h.rh_off;
        size_t n = s.size() - h.rh_off;
        // Without a NUL the text runs to the end of the segment.
        const void* nul = std::memchr(t, 0, n);
        out->error_text.assign(t, nul ? static_cast<const uint8_t*>(nul) : t + n);
      }
      continue;
    }
    std::vector<uint8_t> hs;
    if (h.rh_off && h.rh_count) {
      uint8_t* e = s.data() + h.rh_off;
      size_t n = size_t(h.rh_count) * kSamiRh;
      if (foreign) qk_convert_peer_rh(e, n, h.rh_count);
      hs.assign(e, e + n);
    }
    // Pushed even when the segment has no handles, so that entry i belongs to segment i.
    out->seg_handles.push_back(std::move(hs));
  }
  return true;
}

}  // namespace peer
