// Segments of peer messages: cutting commands and responses, reassembly, and decoding what a
// peer sent, in local and in foreign byte order.
#include "qord/peer/wire/pseg.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/qk/codec.h"
#include "qord/peer/wire/pcnv.h"

using namespace peer;

namespace {

SegHdr proto() {
  SegHdr h;
  h.msg_id = 0x51;
  h.incarnation = 0x1122334455667788;
  h.index = 9;
  return h;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

std::vector<RhEntry> entries(size_t n) {
  std::vector<RhEntry> es(n);
  for (size_t i = 0; i < n; ++i) {
    std::memset(es[i].handle, 0, kRh);
    qk::put_h32(es[i].handle + 16, uint32_t(i));
    es[i].slot = uint16_t(i % 3);
    es[i].flags = uint16_t(i & 7);
  }
  return es;
}

// Accepts every segment and reassembles; the complete message or an empty one.
std::vector<Bytes> reassemble(std::vector<Bytes> segs, bool* foreign) {
  Reassembly r;
  for (Bytes& s : segs) {
    SegHdr h;
    if (!seg_accept(s.data(), s.size(), foreign, &h)) return {};
    if (r.add(std::move(s)) == Reassembly::kComplete) return r.take();
  }
  return {};
}

// Makes a local message look as a big-endian peer sent it: its header words and the given
// region converters are swapped (each converter is its own inverse) and byte 1 says 1.
void make_foreign_header(Bytes& s) {
  ASSERT_EQ(qk_convert_peer_pmh(s.data(), kSegHdr), kCnvOk);
  s[kSegRepAt] = kRepBig;
}

PeerCommand sample_command(uint8_t kind, size_t data_len) {
  PeerCommand c;
  c.class_id = 17;
  c.flags = kPcmdFSubdivided | 0x0400 | kPcmdFClass;
  c.kind = kind;
  c.version = 3;
  c.nslots = 3;
  c.locale = Bytes(40, 0);
  qk::put_h32(c.locale.data(), 40);
  std::memcpy(c.locale.data() + 4, "C\0\0\0", 4);
  qk::put_h32(c.locale.data() + 8, 0x01020304);
  c.identity = Bytes(24, 0);
  qk::put_h32(c.identity.data(), 24);
  qk::put_h32(c.identity.data() + 4, 0x0000beef);
  c.rows = {10, 11, 12};
  c.data = pattern(data_len);
  return c;
}

}  // namespace

TEST(PeerSeg, PeerCommandOf10000BytesGoesInThreeSegments) {
  Bytes pcmd = pattern(10000);
  std::vector<Bytes> segs = build_command_segments(pcmd, {}, proto());
  ASSERT_EQ(segs.size(), 3u);
  uint32_t want[] = {4024, 4024, 1952};
  Bytes joined;
  for (size_t i = 0; i < 3; ++i) {
    SegHdr h = get_seg_hdr(segs[i].data());
    EXPECT_EQ(segs[i][0], 1);
    EXPECT_EQ(segs[i][1], 2);
    EXPECT_EQ(segs[i][2], 1);
    EXPECT_EQ(h.type, kMsgCommand);
    EXPECT_EQ(h.number, i + 1);
    EXPECT_EQ(h.count, 3);
    EXPECT_EQ(h.data_len, want[i]);
    EXPECT_EQ(h.msg_id, 0x51u);
    EXPECT_EQ(h.incarnation, 0x1122334455667788u);
    EXPECT_EQ(h.index, 9u);
    EXPECT_EQ(segs[i].size(), kSegHdr + want[i]);
    joined.insert(joined.end(), segs[i].begin() + kSegHdr, segs[i].end());
  }
  EXPECT_EQ(joined, pcmd);
}

TEST(PeerSeg, HandlesFillTheLastSliceThenSegmentsOf167) {
  Bytes pcmd = pattern(200);
  std::vector<RhEntry> es = entries(400);
  std::vector<Bytes> segs = build_command_segments(pcmd, es, proto());
  ASSERT_EQ(segs.size(), 3u);
  struct Want {
    uint32_t data_len;
    uint16_t off, count;
  } want[] = {{200, 248, 159}, {0, 48, 167}, {0, 48, 74}};
  size_t next = 0;
  for (size_t i = 0; i < 3; ++i) {
    SegHdr h = get_seg_hdr(segs[i].data());
    EXPECT_EQ(h.data_len, want[i].data_len);
    EXPECT_EQ(h.rh_off, want[i].off);
    EXPECT_EQ(h.rh_count, want[i].count);
    EXPECT_EQ(h.count, 3);
    ASSERT_EQ(segs[i].size(), h.rh_off + size_t(h.rh_count) * kRhEntry);
    for (uint16_t k = 0; k < h.rh_count; ++k, ++next) {
      const uint8_t* e = segs[i].data() + h.rh_off + k * kRhEntry;
      EXPECT_EQ(qk::get_h32(e + 16), next);
      EXPECT_EQ(qk::get_h16(e + kRhEntrySlotAt), es[next].slot);
    }
  }
  EXPECT_EQ(next, 400u);
}

TEST(PeerSeg, ResponseOf10000BytesInOnePart) {
  std::vector<Bytes> parts = {pattern(10000)};
  std::vector<Bytes> segs = build_response_segments(parts, proto());
  ASSERT_EQ(segs.size(), 3u);
  uint32_t want[] = {4024, 4024, 1960};
  for (size_t i = 0; i < 3; ++i) {
    SegHdr h = get_seg_hdr(segs[i].data());
    EXPECT_EQ(h.type, kMsgResponse);
    EXPECT_EQ(h.data_len, want[i]);
    EXPECT_EQ(h.count, 3);
  }
  EXPECT_EQ(qk::get_h32(segs[0].data() + kSegHdr), 10000u);
  EXPECT_EQ(qk::get_h32(segs[0].data() + kSegHdr + 4), 0u);
  bool foreign = true;
  std::vector<Bytes> msg = reassemble(segs, &foreign);
  ASSERT_EQ(msg.size(), 3u);
  EXPECT_FALSE(foreign);
  std::vector<Bytes> got;
  ASSERT_TRUE(decode_response_parts(msg, false, &got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], parts[0]);
}

TEST(PeerSeg, PartsAcrossSegmentsComeBackWhole) {
  // A part that ends 4 bytes before a segment's end: the next part header starts a segment.
  std::vector<Bytes> parts = {pattern(5000), pattern(4024 * 2 - 5000 - 8 - 8 - 4), pattern(60)};
  std::vector<Bytes> segs = build_response_segments(parts, proto());
  EXPECT_EQ(get_seg_hdr(segs[1].data()).data_len, 4020u);
  bool foreign;
  std::vector<Bytes> msg = reassemble(segs, &foreign);
  std::vector<Bytes> got;
  ASSERT_TRUE(decode_response_parts(msg, false, &got));
  EXPECT_EQ(got, parts);
  // Without its last segment the last part is incomplete and left out.
  msg = reassemble(segs, &foreign);
  msg.pop_back();
  got.clear();
  ASSERT_TRUE(decode_response_parts(msg, false, &got));
  EXPECT_EQ(got.size(), 2u);
}

TEST(PeerSeg, Reassembly) {
  auto seg = [](uint32_t id, uint16_t number, uint16_t count) {
    Bytes s(kSegHdr);
    SegHdr h = proto();
    h.msg_id = id;
    h.number = number;
    h.count = count;
    put_seg_hdr(s.data(), h);
    return s;
  };
  using R = Reassembly::Result;
  struct Step {
    uint32_t id;
    uint16_t number, count;
    R want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t complete_segments;
  } cases[] = {
      {"in order", {{1, 1, 3, R::kPartial}, {1, 2, 3, R::kPartial}, {1, 3, 3, R::kComplete}}, 3},
      {"segment 2 with no message in progress", {{1, 2, 2, R::kDropped}}, 0},
      {"another message id discards the one in progress",
       {{1, 1, 2, R::kPartial}, {2, 2, 2, R::kDropped}, {1, 2, 2, R::kDropped}},
       0},
      {"a new first segment restarts",
       {{1, 1, 2, R::kPartial}, {2, 1, 2, R::kPartial}, {2, 2, 2, R::kComplete}},
       2},
      {"a repeated segment discards",
       {{1, 1, 3, R::kPartial}, {1, 1, 3, R::kPartial}, {1, 3, 3, R::kDropped}},
       0},
      {"another count discards", {{1, 1, 3, R::kPartial}, {1, 2, 2, R::kDropped}}, 0},
      {"one segment", {{5, 1, 1, R::kComplete}}, 1},
      {"count 0", {{5, 1, 0, R::kDropped}}, 0},
  };
  for (const Case& c : cases) {
    Reassembly r;
    size_t got = 0;
    for (const Step& s : c.steps) {
      R res = r.add(seg(s.id, s.number, s.count));
      EXPECT_EQ(res, s.want) << c.name << " at " << s.id << "/" << s.number;
      if (res == R::kComplete) got = r.take().size();
    }
    EXPECT_EQ(got, c.complete_segments) << c.name;
  }
}

TEST(PeerSeg, SegmentsThatLieAboutTheirSizeAreDropped) {
  Bytes good(kSegHdr + 16);
  SegHdr h = proto();
  h.data_len = 16;
  put_seg_hdr(good.data(), h);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"unknown representation", [](Bytes& s) { s[kSegRepAt] = 3; }},
      {"data beyond the segment", [](Bytes& s) { qk::put_h32(s.data() + kSegDataLenAt, 17); }},
      {"handles beyond the segment",
       [](Bytes& s) {
         qk::put_h16(s.data() + kSegRhOffAt, 48);
         qk::put_h16(s.data() + kSegRhCountAt, 1);
       }},
      {"handle offset inside the header", [](Bytes& s) { qk::put_h16(s.data() + kSegRhOffAt, 8); }},
      {"shorter than a header", [](Bytes& s) { s.resize(40); }},
  };
  bool foreign;
  SegHdr out;
  Bytes ok = good;
  EXPECT_TRUE(seg_accept(ok.data(), ok.size(), &foreign, &out));
  for (const Case& c : cases) {
    Bytes s = good;
    c.spoil(s);
    EXPECT_FALSE(seg_accept(s.data(), s.size(), &foreign, &out)) << c.name;
  }
}

TEST(PeerSeg, PeerCommandRoundTripLocalAndForeign) {
  PeerCommand c = sample_command(2, 5000);
  // A dynamic query body the converter understands: {len, w, w, -, from 32, count 0}; every
  // word from 32 to the end is converted too.
  qk::put_h32(c.data.data(), 5000);
  qk::put_h32(c.data.data() + 16, 32);
  qk::put_h32(c.data.data() + 20, 0);
  Bytes pcmd = build_peer_command(c);
  ASSERT_EQ(pcmd.size(), 32u + 40 + 24 + 8 + 5000);
  EXPECT_EQ(qk::get_h32(pcmd.data() + kPcmdRowsLenAt), 8u);
  std::vector<RhEntry> es = entries(5);
  SegHdr p = proto();
  p.refresh = 1;
  std::vector<Bytes> segs = build_command_segments(pcmd, es, p);
  ASSERT_EQ(segs.size(), 2u);

  for (bool make_foreign : {false, true}) {
    SCOPED_TRACE(make_foreign ? "foreign" : "local");
    std::vector<Bytes> send = segs;
    if (make_foreign) {
      // The peer wrote everything big-endian: the command header and its parts, the command
      // body, the handle entries and the segment headers.
      // Counted records are swapped by hand: a converter reads its counts after swapping.
      Bytes whole = pcmd;
      auto sw16 = [&](size_t off) {
        qk::put_h16(whole.data() + off, qk::bswap16(qk::get_h16(whole.data() + off)));
      };
      auto sw32 = [&](size_t off) {
        qk::put_h32(whole.data() + off, qk::bswap32(qk::get_h32(whole.data() + off)));
      };
      for (size_t off : {0, 2, 6}) sw16(off);
      for (size_t off = 8; off < 32; off += 4) sw32(off);
      ASSERT_EQ(qk_convert_peer_locinfo(whole.data() + 32, 40), kCnvOk);
      ASSERT_EQ(qk_convert_peer_credinfo(whole.data() + 72, 24), kCnvOk);
      for (size_t off : {96, 98, 100}) sw16(off);
      const size_t d = 104;
      for (size_t off : {0, 4, 8, 16, 20}) sw32(d + off);
      for (size_t off = 32; off + 4 <= 5000; off += 4) sw32(d + off);
      send = build_command_segments(whole, es, p);
      for (Bytes& s : send) {
        SegHdr h = get_seg_hdr(s.data());
        if (h.rh_count) qk_convert_peer_pmr(s.data() + h.rh_off, h.rh_count * kRhEntry, h.rh_count);
        make_foreign_header(s);
      }
    }
    bool foreign = !make_foreign;
    std::vector<Bytes> msg = reassemble(send, &foreign);
    ASSERT_EQ(msg.size(), 2u);
    EXPECT_EQ(foreign, make_foreign);
    RcvCommand rc;
    ASSERT_EQ(decode_command(msg, foreign, &rc), CmdDecode::kOk);
    EXPECT_EQ(rc.cmd.class_id, 17);
    EXPECT_EQ(rc.cmd.flags, c.flags);
    EXPECT_EQ(rc.cmd.kind, 2);
    EXPECT_EQ(rc.cmd.version, 3);
    EXPECT_EQ(rc.cmd.nslots, 3u);
    EXPECT_EQ(rc.cmd.locale, c.locale);
    EXPECT_EQ(rc.cmd.identity, c.identity);
    EXPECT_EQ(rc.cmd.rows, c.rows);
    EXPECT_EQ(rc.cmd.data, c.data);
    EXPECT_EQ(rc.refresh, 1);
    EXPECT_EQ(rc.origin_index, 9u);
    EXPECT_EQ(rc.origin_seq, 0x51u);
    ASSERT_EQ(rc.handles.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(qk::get_h32(rc.handles[i].handle + 16), i);
      EXPECT_EQ(rc.handles[i].slot, es[i].slot);
      EXPECT_EQ(rc.handles[i].flags, es[i].flags);
    }
  }
}

TEST(PeerSeg, MalformedPeerCommandsAreDropped) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;  // on the peer command bytes
    CmdDecode want;
  } cases[] = {
      {"definition query is not taken from peers", [](Bytes& b) { b[kPcmdKindAt] = 3; },
       CmdDecode::kKindDropped},
      {"internal multi-command", [](Bytes& b) { b[kPcmdKindAt] = 5; }, CmdDecode::kKindDropped},
      {"empty slot-row list", [](Bytes& b) { qk::put_h32(b.data() + kPcmdRowsLenAt, 0); },
       CmdDecode::kMalformed},
      {"slot rows shorter than the slots",
       [](Bytes& b) { qk::put_h32(b.data() + kPcmdSlotsAt, 5); }, CmdDecode::kMalformed},
      {"no slots", [](Bytes& b) { qk::put_h32(b.data() + kPcmdSlotsAt, 0); },
       CmdDecode::kMalformed},
      {"data longer than the segments",
       [](Bytes& b) { qk::put_h32(b.data() + kPcmdDataLenAt, 64 + 4096); }, CmdDecode::kMalformed},
      {"lengths that wrap", [](Bytes& b) { qk::put_h32(b.data() + kPcmdIdLenAt, 0xfffffff0); },
       CmdDecode::kMalformed},
      {"header length", [](Bytes& b) { qk::put_h16(b.data() + kPcmdHdrLenAt, 36); },
       CmdDecode::kMalformed},
  };
  for (const Case& c : cases) {
    Bytes pcmd = build_peer_command(sample_command(1, 64));
    c.spoil(pcmd);
    bool foreign;
    std::vector<Bytes> msg = reassemble(build_command_segments(pcmd, {}, proto()), &foreign);
    ASSERT_FALSE(msg.empty()) << c.name;
    RcvCommand rc;
    EXPECT_EQ(decode_command(msg, foreign, &rc), c.want) << c.name;
  }
  // A second segment with no data while command bytes are still owed.
  Bytes pcmd = build_peer_command(sample_command(1, 64));
  std::vector<Bytes> segs = build_command_segments(pcmd, {}, proto());
  Bytes empty(kSegHdr);
  SegHdr h = proto();
  h.type = kMsgCommand;
  h.number = 2;
  h.count = 2;
  put_seg_hdr(empty.data(), h);
  segs[0].resize(kSegHdr + 100);
  SegHdr h1 = get_seg_hdr(segs[0].data());
  h1.count = 2;
  h1.data_len = 100;
  put_seg_hdr(segs[0].data(), h1);
  segs.push_back(empty);
  bool foreign;
  std::vector<Bytes> msg = reassemble(segs, &foreign);
  ASSERT_EQ(msg.size(), 2u);
  RcvCommand rc;
  EXPECT_EQ(decode_command(msg, foreign, &rc), CmdDecode::kMalformed);
}

TEST(PeerSeg, RejectIsOneSegmentOf64Bytes) {
  Reject r{kRejClassMissing, 33, 44, 0x0123, 2};
  Bytes s = build_reject_segment(r, proto());
  ASSERT_EQ(s.size(), 64u);
  SegHdr h = get_seg_hdr(s.data());
  EXPECT_EQ(h.type, kMsgReject);
  EXPECT_EQ(h.data_len, 16u);
  EXPECT_EQ(h.count, 1);
  const uint8_t want[16] = {1, 0, 0, 0, 33, 0, 0, 0, 44, 0, 0, 0, 0x23, 0x01, 2, 0};
  EXPECT_EQ(0, std::memcmp(s.data() + 48, want, 16));
  // A big-endian peer's reject reads the same after conversion.
  Bytes f = s;
  qk_convert_peer_prr(f.data() + 48, 16);
  make_foreign_header(f);
  bool foreign;
  std::vector<Bytes> msg = reassemble({f}, &foreign);
  ASSERT_TRUE(foreign);
  Reject got;
  ASSERT_TRUE(decode_reject(msg, foreign, &got));
  EXPECT_EQ(got.index, 33u);
  EXPECT_EQ(got.msg_id, 44u);
  EXPECT_EQ(got.class_id, 0x0123);
  EXPECT_EQ(got.kind, 2);
}

TEST(PeerSeg, ResponseTrailer) {
  Bytes rec(56 + 24, 0);
  qk::put_h32(rec.data() + kRspCodeAt, kRspEvent | 0x15);
  qk::put_h32(rec.data() + kRspErrorAt, 0x40015);
  qk::put_h32(rec.data() + kRspTrailerAt, 56);
  qk::put_h32(rec.data() + 56 + kPrtIndexAt, 12);
  qk::put_h32(rec.data() + 56 + kPrtSeqAt, 34);
  qk::put_h16(rec.data() + 56 + kPrtFlagsAt, kPrtLast | kPrtRedirect);
  qk::put_h64(rec.data() + 56 + kPrtRedir64At, 0x0102030405060708);
  for (bool foreign : {false, true}) {
    Bytes r = rec;
    if (foreign) {
      for (size_t off : {kRspCodeAt, kRspErrorAt, kRspTrailerAt})
        qk::put_h32(r.data() + off, qk::bswap32(qk::get_h32(r.data() + off)));
      qk_convert_peer_prt(r.data() + 56, 24);
    }
    RspPart p;
    ASSERT_TRUE(parse_response_part(r.data(), r.size(), foreign, &p));
    EXPECT_EQ(p.code, kRspEvent | 0x15);
    EXPECT_EQ(p.error, 0x40015u);
    EXPECT_EQ(p.trk_index, 12u);
    EXPECT_EQ(p.seq, 34u);
    EXPECT_EQ(p.rflags, kPrtLast | kPrtRedirect);
    EXPECT_EQ(p.redir64, 0x0102030405060708u);
  }
  for (uint32_t off : {0xffffffffu, 60u, 10u}) {
    Bytes r = rec;
    qk::put_h32(r.data() + kRspTrailerAt, off);
    RspPart p;
    EXPECT_FALSE(parse_response_part(r.data(), r.size(), false, &p)) << off;
  }
}

TEST(PeerSeg, MatchSetAnswerOverThreeSegments) {
  std::vector<Bytes> segs;
  for (uint16_t i = 1; i <= 3; ++i) {
    size_t data = i == 1 ? kPsr : 0;
    Bytes s(kSegHdr + data + 2 * kSamiRh, 0);
    SegHdr h = proto();
    h.type = kMsgSami;
    h.number = i;
    h.count = 3;
    h.data_len = uint32_t(data);
    h.rh_off = uint16_t(kSegHdr + data);
    h.rh_count = 2;
    put_seg_hdr(s.data(), h);
    if (i == 1) {
      qk::put_h32(s.data() + 48 + kPsrIndexAt, 4);
      qk::put_h32(s.data() + 48 + kPsrSeqAt, 5);
      qk::put_h32(s.data() + 48 + kPsrChangeAt, 1);
      qk::put_h64(s.data() + 48 + kPsrNodeAt, 77);
    }
    qk::put_h32(s.data() + h.rh_off + 16, i);
    segs.push_back(s);
  }
  bool foreign;
  std::vector<Bytes> msg = reassemble(segs, &foreign);
  SamiAnswer a;
  ASSERT_TRUE(decode_sami(msg, foreign, &a));
  EXPECT_EQ(a.index, 4u);
  EXPECT_EQ(a.node_id, 77u);
  ASSERT_EQ(a.seg_handles.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(a.seg_handles[i].size(), 2 * kSamiRh);
    EXPECT_EQ(qk::get_h32(a.seg_handles[i].data() + 16), i + 1);
  }
  // A first segment whose data is not 24 bytes is not an answer.
  msg = reassemble(segs, &foreign);
  qk::put_h32(msg[0].data() + kSegDataLenAt, 20);
  EXPECT_FALSE(decode_sami(msg, foreign, &a));
}
