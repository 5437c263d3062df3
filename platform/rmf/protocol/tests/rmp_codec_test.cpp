// The manager protocol's codec: streams cut wrongly, error records and values whose offsets
// leave the message, command messages that break their own bounds, response round trips, and
// the shared-memory header page.
#include "platform/rmf/protocol/rmp_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/rmf/protocol/rmp_manager.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The callers in these tests pass a single message, so byte 16 of the result holds the only table
// entry and the message begins at byte 24. The raw byte positions in the tests below depend on
// that layout.
Bytes stream_of(std::vector<Bytes> msgs) {
  rmp::StreamBuilder b;
  for (auto& m : msgs) b.add(m);
  return b.take();
}

// ---- streams ------------------------------------------------------------------------------------

struct StreamCase {
  const char* what;
  std::function<void(Bytes&)> damage;
  // The kinds the reader accepts, handed to stream_message unchanged. A kind that is well formed
  // but outside this set must give kStreamKind, as the command case shows.
  uint32_t kinds;
  int expected;  // of message 0
};

// Each case spoils one field of a sound stream and names the status that stream_message must give
// for it. The intact row is the control: if it failed, the refusals in the other rows would prove
// nothing.
TEST(RmpStream, EveryMessageIsCheckedAgainstTheStream) {
  const StreamCase cases[] = {
      {"intact", [](Bytes&) {}, rmp::kFromManager, rmp::kStreamOk},
      {"offset beyond the stream", [](Bytes& s) { qk::put_h32(s.data() + 16, 4000); },
       rmp::kFromManager, rmp::kStreamOffset},
      {"offset in the last three bytes",
       [](Bytes& s) { qk::put_h32(s.data() + 16, uint32_t(s.size() - 3)); }, rmp::kFromManager,
       rmp::kStreamOffset},
      {"length one byte past the end",
       [](Bytes& s) {
         // The 24-byte notification makes a 48-byte stream, so the length becomes 48 - 24 + 1 = 25
         // while only 24 bytes remain. This pins the bound to the exact byte.
         qk::put_h32(s.data() + 24, rmp::block_word(1, uint32_t(s.size() - 24 + 1)));
       },
       rmp::kFromManager, rmp::kStreamLength},
      {"length below a block word and code",
       [](Bytes& s) { qk::put_h32(s.data() + 24, rmp::block_word(1, 4)); }, rmp::kFromManager,
       rmp::kStreamLength},
      {"command from a manager",
       [](Bytes& s) { qk::put_h32(s.data() + 24, rmp::block_word(2, 24)); }, rmp::kFromManager,
       rmp::kStreamKind},
      {"kind above 31", [](Bytes& s) { s[27] = 0xFF; }, rmp::kFromManager, rmp::kStreamKind},
  };
  for (const auto& c : cases) {
    // The stream is built anew for each case because the damage is done in place and would
    // otherwise pile up.
    Bytes s = stream_of({rmp::ntf_rm_segment(rmp::kSegmentAsk)});
    c.damage(s);
    rmp::StreamHead h;
    // The damage starts at byte 16 or later, behind the fields that stream_head checks, so the
    // head must still be accepted. The refusal then comes from stream_message alone.
    ASSERT_TRUE(rmp::stream_head(s.data(), uint32_t(s.size()), h)) << c.what;
    rmp::Msg m;
    EXPECT_EQ(rmp::stream_message(s.data(), h, 0, c.kinds, m), c.expected) << c.what;
  }
}

TEST(RmpStream, OffsetTableThatDoesNotFitAndHeadersThatLie) {
  Bytes s = stream_of({rmp::ntf_segment_full()});
  rmp::StreamHead h;
  ASSERT_TRUE(rmp::stream_head(s.data(), uint32_t(s.size()), h));
  // Only the decoded head is changed and the bytes stay sound, so entry 0 must still be readable
  // although the count is false.
  h.count = 1000000;  // the table runs past the stream from entry 1 on
  rmp::Msg m;
  EXPECT_EQ(rmp::stream_message(s.data(), h, 0, rmp::kFromManager, m), rmp::kStreamOk);
  EXPECT_EQ(rmp::stream_message(s.data(), h, 1, rmp::kFromManager, m), rmp::kStreamOffset);
  // With 4-byte entries, 16 + 4 * 0xFFFFFFFF wraps to 12 in 32-bit arithmetic, a place inside the
  // header. The index has to be refused before such a sum is used as a position.
  EXPECT_EQ(rmp::stream_message(s.data(), h, 0xFFFFFFFF, rmp::kFromManager, m), rmp::kStreamOffset);
  EXPECT_FALSE(rmp::stream_head(s.data(), uint32_t(s.size() - 1), h)) << "total differs";
  EXPECT_FALSE(rmp::stream_head(s.data(), 15, h)) << "shorter than a header";
  // This comes last because it spoils the shared bytes. The size passed next is the true one
  // again, which leaves the version as the only reason to refuse.
  s[rmp::kStrmVersion] = 2;
  EXPECT_FALSE(rmp::stream_head(s.data(), uint32_t(s.size()), h)) << "version";
}

TEST(RmpStream, NotificationsHaveTheirExactLengths) {
  struct {
    Bytes m;
    uint32_t len;
  } rows[] = {
      {rmp::ntf_client_id(), 24},      {rmp::ntf_segment_id(7), 24}, {rmp::ntf_error(1, 300), 76},
      {rmp::ntf_recovery_done(9), 20}, {rmp::ntf_rm_id(3), 28},      {rmp::ntf_rm_segment(5), 24},
      {rmp::ntf_segment_full(), 20},
  };
  for (auto& r : rows) {
    ASSERT_EQ(r.m.size(), r.len);
    // The first word packs kind and length together, so the length is checked twice: as bytes
    // produced and as the value a reader will rely on.
    EXPECT_EQ(qk::get_h32(r.m.data()), rmp::block_word(rmp::kKindNotify, r.len));
  }
  // The announcement: one stream of 52 bytes whose only message starts at 24.
  Bytes a = stream_of({rmp::ntf_rm_id(3)});
  // The sum is 16 bytes of header, 4 for the one offset, 4 up to the message at 24, and 28 for the
  // message.
  EXPECT_EQ(a.size(), 52u);
  EXPECT_EQ(qk::get_h32(a.data() + rmp::kStrmOffsets), rmp::kRmIdFirstOffset);
}

// ---- error records ------------------------------------------------------------------------------

Bytes message_with_error(const rmp::ErrorRec& e, uint32_t* at) {
  qk::Writer w;
  rmp::put_rsp_head(w, rmp::RspHead{});
  w.h32(0);
  *at = rmp::put_error(w, e);
  // The position returned by put_error counts from the start of the message, which is the base
  // get_error expects, and it must stay valid after this call completes the message.
  rmp::finish_msg(w, rmp::kKindResponse);
  return w.take();
}

// A record with a catalog, a default text and both a string and an integer argument must come back
// unchanged. After that, single fields of the encoded form are broken at fixed distances from the
// record's start, so a change of the record layout must be followed here.
TEST(RmpError, RoundTripAndEveryBrokenOffsetIsRefused) {
  rmp::ErrorRec e;
  e.code = 0x18000;
  e.has_catalog = true;
  e.catalog = "ZOV.TestRM.cat";
  e.set = 1;
  e.msg = 4;
  e.has_default = true;
  e.default_text = "2699-004 bad %1$s\n";
  // A string argument carries its content in the text member and an integer in the value member;
  // the other member is left empty or 0.
  e.args.push_back({CU_ERROR_ARG_CHAR_STR, 0, "Limit"});
  e.args.push_back({CU_ERROR_ARG_INT, 42, ""});
  uint32_t at = 0;
  Bytes m = message_with_error(e, &at);
  rmp::ErrorView v;
  ASSERT_TRUE(rmp::get_error(rmp::Msg(m.data(), uint32_t(m.size())), at, v));
  EXPECT_EQ(v.code, 0x18000u);
  EXPECT_FALSE(v.has_ffdc);
  EXPECT_EQ(v.catalog, "ZOV.TestRM.cat");
  EXPECT_EQ(v.default_text, "2699-004 bad %1$s\n");
  ASSERT_EQ(v.args.size(), 2u);
  EXPECT_EQ(v.args[0].text, "Limit");
  EXPECT_EQ(v.args[1].value, 42u);

  struct Damage {
    const char* what;
    std::function<void(Bytes&)> f;
  } damages[] = {
      {"record beyond the message", [&](Bytes& b) { b.resize(at + 20); }},
      {"catalog offset beyond", [&](Bytes& b) { qk::put_h32(b.data() + at + 8, 0x7FFFFFF0); }},
      {"default text not terminated",
       [&](Bytes& b) {
         // The text runs into the end of the message without its NUL.
         qk::put_h32(b.data() + at + 20, uint32_t(b.size() - 2));
         // Both final bytes are overwritten because a zero left in either one would end the text
         // inside the message and make it valid.
         b[b.size() - 1] = 'x';
         b[b.size() - 2] = 'x';
       }},
      {"argument count past the message", [&](Bytes& b) { qk::put_h16(b.data() + at + 24, 60); }},
      {"argument count above the limit", [&](Bytes& b) { qk::put_h16(b.data() + at + 24, 65535); }},
      {"string argument offset beyond",
       [&](Bytes& b) { qk::put_h64(b.data() + at + 32 + 4, 0x100000000ull); }},
  };
  for (auto& d : damages) {
    // Damage goes into a copy, which keeps the cases independent, including the one that shortens
    // the message.
    Bytes b = m;
    d.f(b);
    rmp::ErrorView bad;
    EXPECT_FALSE(rmp::get_error(rmp::Msg(b.data(), uint32_t(b.size())), at, bad)) << d.what;
  }
  // Starting from 1 shows that error_code_at really stores 0 for kNone: an absent record counts as
  // success with code 0, not as a decoding failure.
  uint32_t code = 1;
  EXPECT_TRUE(rmp::error_code_at(rmp::Msg(m.data(), uint32_t(m.size())), rmp::kNone, code));
  EXPECT_EQ(code, 0u);
}

// ---- values -------------------------------------------------------------------------------------

TEST(RmpValues, GetAttributeAnswerRoundTripsAndForgedSlotsAreRefused) {
  qk_value_t name{};
  // The cast only satisfies the union's non-const member; the literal must never be written to or
  // freed through it.
  name.ptr_char = const_cast<char*>("r0");
  rmp::AttrValue vals[] = {{0, QK_CHAR_PTR, name, nullptr}, {4, QK_INT32, {}, nullptr}};
  vals[1].value.val_int32 = -9;
  rmp::RspHead h;
  h.code = rmp::kCmdGetPattr;
  Bytes m = rmp::rsp_values(h, vals);
  rmp::Msg msg(m.data(), uint32_t(m.size()));
  uint32_t data = 0, dlen = 0, n = 0;
  // parse_value needs the offset and length of the data region besides the entry, because a
  // pointer value's slot refers to data in that region.
  ASSERT_TRUE(msg.u32(rmp::kGetRspData, data) && msg.u32(rmp::kGetRspDataLen, dlen) &&
              msg.u32(rmp::kGetRspCount, n));
  ASSERT_EQ(n, 2u);
  rmp::ValueView v;
  ASSERT_TRUE(rmp::get_value_rec(msg, rmp::kGetRspEntries, v));
  qk_value_t out{};
  ASSERT_TRUE(rmp::parse_value(msg, v, data, dlen, out));
  EXPECT_STREQ(out.ptr_char, "r0");
  // The parsed string is a new allocation owned by the caller, unlike the literal in name, so it
  // is released here.
  cu_free_value_1(QK_CHAR_PTR, &out);

  // A slot that names data beyond its region, or a region beyond the message.
  Bytes b = m;
  qk::put_h32(b.data() + rmp::kGetRspEntries + rmp::kValueSlot, dlen + 8);
  rmp::Msg bad(b.data(), uint32_t(b.size()));
  rmp::get_value_rec(bad, rmp::kGetRspEntries, v);
  EXPECT_FALSE(rmp::parse_value(bad, v, data, dlen, out));
  // The view holds a pointer to its slot, which still leads into the damaged copy, so it is read
  // again from the sound message. The next refusal can then only come from the enlarged region.
  rmp::get_value_rec(msg, rmp::kGetRspEntries, v);
  EXPECT_FALSE(rmp::parse_value(msg, v, data, dlen + 4096, out));
  // A type that is not a data type.
  uint8_t slot[8] = {};
  // The slot is readable and zero, which leaves the type number 99 as the thing to refuse.
  rmp::ValueView t{0, 99, slot};
  EXPECT_FALSE(rmp::parse_value(msg, t, data, dlen, out));
}

// ---- command messages ---------------------------------------------------------------------------

TEST(RmpCommand, BuildParseAndEveryBoundOfTheHeader) {
  Bytes locale(16, 0);
  // The locale block begins with its own length, here the full 16 bytes.
  qk::put_h32(locale.data(), 16);
  rmp::Target t[2];
  t[0].kind = t[1].kind = rmp::kTgtResource;
  t[0].class_id = t[1].class_id = 100;
  t[0].position = 0;
  t[1].position = 1;
  // Only the second target gets a resource index, so reading 7 back from targets[1] also shows
  // that the targets kept their order.
  t[1].rsrc_index = 7;
  uint32_t ids[] = {0, 4};
  std::vector<Bytes> recs = {rmp::cmd_ids(rmp::kCmdGetPattr, ids)};
  Bytes m = rmp::build_command(12, locale, t, recs);
  rmp::CommandMessage cm;
  std::string why;
  ASSERT_TRUE(rmp::parse_command(rmp::Msg(m.data(), uint32_t(m.size())), cm, &why)) << why;
  EXPECT_EQ(cm.trk_index, 12u);
  ASSERT_EQ(cm.cmds.size(), 1u);
  EXPECT_EQ(cm.cmds[0].code, rmp::kCmdGetPattr);
  ASSERT_EQ(cm.targets.size(), 2u);
  EXPECT_EQ(cm.targets[1].rsrc_index, 7u);
  EXPECT_EQ(cm.locale.size(), 16u);

  struct Damage {
    const char* what;
    // Byte position in the message of the 32-bit word that value replaces.
    size_t field;
    uint32_t value;
  } damages[] = {
      {"command count past the offsets", rmp::kCmCmdCount, 100000},
      {"no commands", rmp::kCmCmdCount, 0},
      {"locale beyond", rmp::kCmLocaleLen, 1u << 20},
      {"targets beyond", rmp::kCmTargetCount, 1000000},
      {"target list at 0", rmp::kCmTargetOff, 0},
      {"record offset beyond", rmp::kCmOffsets, 1u << 30},
  };
  // In the row with the target list at 0 the count stays 2, so accepting it would read targets out
  // of the message's own header.
  for (auto& d : damages) {
    Bytes b = m;
    qk::put_h32(b.data() + d.field, d.value);
    EXPECT_FALSE(rmp::parse_command(rmp::Msg(b.data(), uint32_t(b.size())), cm)) << d.what;
  }
  // A record whose own length runs past the message.
  Bytes b = m;
  uint32_t rec_at = qk::get_h32(b.data() + rmp::kCmOffsets);
  // The offset table is left sound and points at the real record; only the record's first word,
  // its length, is raised to 1048576.
  qk::put_h32(b.data() + rec_at, 1u << 20);
  EXPECT_FALSE(rmp::parse_command(rmp::Msg(b.data(), uint32_t(b.size())), cm));
}

// The expected sizes are fixed numbers because the builders do not share one formula: three 32-bit
// ids take 24 bytes in an unbind but 32 in a stop of monitoring. The 300 resources fit 16 + 300 *
// 24 = 7216.
TEST(RmpCommand, DaemonCommandLengthsFollowTheirRounding) {
  qk_resource_handle_t h{};
  std::vector<qk_resource_handle_t> hs(300, h);
  // One reference for each handle; the two lists run in parallel.
  std::vector<uint32_t> refs(300, 1);
  struct {
    const char* what;
    Bytes rec;
    uint32_t len;
  } rows[] = {
      {"bind class, 3 ids", rmp::cmd_bind_class(std::vector<uint16_t>{1, 2, 3}), 24},
      {"enumerate", rmp::cmd_enumerate(""), 8},
      {"enumerate with selection", rmp::cmd_enumerate("Name == 'a'"), 24},
      {"bind 300 resources", rmp::cmd_bind_rsrc(hs, refs), 7216},
      {"unbind 3", rmp::cmd_unbind(std::vector<uint32_t>{1, 2, 3}), 24},
      {"start monitoring 1", rmp::cmd_monitor_on(std::vector<rmp::MonitorStart>{{2, 5}}), 24},
      {"stop monitoring 3", rmp::cmd_monitor_off(std::vector<uint32_t>{1, 2, 3}), 32},
      {"stop match set", rmp::cmd_match_off(1, 2), 16},
  };
  for (auto& r : rows) {
    EXPECT_EQ(r.rec.size(), r.len) << r.what;
    // A command record starts with its plain length, without the kind that a message's block word
    // also carries.
    EXPECT_EQ(qk::get_h32(r.rec.data()), r.len) << r.what;
  }
}

// ---- header page --------------------------------------------------------------------------------

TEST(RmpHeaderPage, WrittenPageIsIntactAndEveryDamageIsSeen) {
  const size_t page = 4096;
  Bytes p(page);
  rmp::write_header_page(p.data(), page, "IW", "ZOV.TestRM");
  ASSERT_TRUE(rmp::check_header_page(p.data(), page, "IW", "ZOV.TestRM"));
  // The countdown fills the page from byte 552 to its end: (4096 - 552) / 4 = 886 words, the last
  // of them 1. Another page size gives another first value.
  EXPECT_EQ(qk::get_h32(p.data() + 552), 886u) << "886 words count down on a 4096-byte page";
  EXPECT_EQ(qk::get_h32(p.data() + page - 4), 1u);
  // The page itself is intact here; it is refused because it belongs to another manager, and on
  // the next line to another cluster.
  EXPECT_FALSE(rmp::check_header_page(p.data(), page, "IW", "ZOV.Other"));
  EXPECT_FALSE(rmp::check_header_page(p.data(), page, "XY", "ZOV.TestRM"));
  // The name fields start at 36 and 292 and take 256 bytes each, so 291 and 547 are their last
  // bytes. Bytes 36 + 3 and 292 + 11 lie just behind the NUL of "IW" (2 characters) and of
  // "ZOV.TestRM" (10), so the fill after a name is checked too, not only its text.
  size_t at[] = {0, 31, 33, 36 + 3, 291, 292 + 11, 547, 548, 552, page - 4};
  for (size_t a : at) {
    Bytes d = p;
    // An exclusive or with a nonzero value changes the byte whatever it held, while storing a
    // constant could leave it as it was.
    d[a] ^= 0x5A;
    EXPECT_FALSE(rmp::check_header_page(d.data(), page, "IW", "ZOV.TestRM")) << "byte " << a;
  }
}

}  // namespace
