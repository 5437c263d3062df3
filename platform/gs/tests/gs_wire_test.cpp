/*
 * Checks the binary form of two sets of messages: those the daemons exchange, and the
 * length-prefixed frames of the client connection. The daemon messages come from one sample list,
 * are encoded, decoded and compared, then cut short or lengthened to see them refused. A table of
 * damaged messages then tests the bounds the decoder keeps. Client frames are packed into one
 * stream and walked by their length words, as a reader of a socket would have to do.
 */
#include "platform/gs/gs_wire.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/qk/codec.h"

namespace qk::gs {
namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// One message of every kind, with the fields at values that show a swapped or dropped field.
std::vector<Msg> samples() {
  // One Msg is reused and reset with m = {} before each sample. same() compares the bodies of all
  // kinds, so a body left over from the previous sample would make the round trip fail.
  std::vector<Msg> v;
  Msg m;
  m.type = kMsgJoin;
  m.join = {"qor_peers", make_token(7, 3), 60, 30};
  v.push_back(m);
  m = {};
  m.type = kMsgLeave;
  m.leave = {"ZOV.ConfigRM", make_token(2047, 0)};
  v.push_back(m);
  m = {};
  m.type = kMsgFailed;
  m.failed = {{make_token(1, 3), make_token(1, 0)}, true};
  v.push_back(m);
  m = {};
  m.type = kMsgPropose;
  m.propose = {"g", make_token(3, 1), kMessage,         kNPhase, kApprove,
               180, bytes(8, 0xA5),   bytes(1980, 0x11)};
  v.push_back(m);
  m = {};
  m.type = kMsgPropose;
  // An absent state value beside a present but empty message: the two must stay distinct after
  // decoding, since an empty optional never equals one holding an empty vector.
  m.propose = {"g", make_token(3, 1), kStateChange,          kOnePhase, kReject,
               0,   std::nullopt,     std::vector<uint8_t>{}};
  v.push_back(m);
  m = {};
  m.type = kMsgVote;
  // 0xDEADBEEF and 0xFFFF use the full width of the protocol and phase fields, so a field cut to
  // fewer bits would compare unequal.
  m.vote = {"g",       0xDEADBEEF, 0xFFFF,        make_token(9, 9),
            kContinue, kApprove,   bytes(256, 1), std::nullopt};
  v.push_back(m);
  m = {};
  m.type = kMsgTimeout;
  m.timeout = {"g", 77, 2};
  v.push_back(m);
  m = {};
  m.type = kMsgDissolve;
  m.dissolve = {0x0123456789ABCDEFull};
  v.push_back(m);
  m = {};
  m.type = kMsgState;
  m.state.config = {{1, 100}, {2, 200}};
  m.state.epoch = 42;
  // A group with one protocol running and another queued, so that the nested records and their
  // lists are covered too. The queued one keeps its defaults except for kind and changing.
  GroupRec g;
  g.name = "qor_peers";
  g.join_limit = 60;
  g.failure_limit = 30;
  g.next_protocol = 9;
  g.members = {{make_token(1, 3), {1, 100}, false}, {make_token(2, 3), {2, 200}, true}};
  g.state_value = bytes(41, 7);
  ProtocolRec p;
  p.id = 8;
  p.kind = kMessage;
  p.phases = kNPhase;
  p.phase = 3;
  p.time_limit = 180;
  p.proposer = make_token(1, 3);
  p.proposer_daemon = {1, 100};
  p.message = bytes(20, 3);
  p.votes = {{make_token(1, 3), kContinue, kApprove, false}, {make_token(2, 3), kNoVote, 0, true}};
  p.vote_message = bytes(5, 4);
  p.proposer_lost = true;
  g.active = p;
  ProtocolRec q;
  q.kind = kFailureLeave;
  q.changing = {make_token(2, 3)};
  g.queued = {q};
  m.state.groups = {g};
  v.push_back(m);
  m = {};
  // The other extreme of a state message: dissolved, with no configuration and no groups, so the
  // empty lists must round trip as well.
  m.type = kMsgState;
  m.state.dissolved = true;
  v.push_back(m);
  return v;
}

// Compares all bodies, not only the one that type selects, so a decoder that fills the wrong body
// is noticed.
bool same(const Msg& a, const Msg& b) {
  return a.type == b.type && a.join == b.join && a.leave == b.leave && a.failed == b.failed &&
         a.propose == b.propose && a.vote == b.vote && a.timeout == b.timeout &&
         a.state == b.state && a.dissolve == b.dissolve;
}

TEST(GsWire, EveryMessageRoundTripsAndEveryCutIsRefused) {
  for (const Msg& m : samples()) {
    SCOPED_TRACE(int(m.type));
    auto b = encode(m);
    Msg d;
    ASSERT_TRUE(decode(b, d));
    EXPECT_TRUE(same(m, d));
    // Any shorter prefix is not a message, and neither is one with a byte after it.
    for (size_t n = 0; n < b.size(); ++n) EXPECT_FALSE(decode({b.data(), n}, d)) << n;
    // The added byte is zero and follows a complete message, so decode must check that it used up
    // its input.
    auto longer = b;
    longer.push_back(0);
    EXPECT_FALSE(decode(longer, d));
  }
}

// Bytes that break one rule each: patched into an encoded message.
TEST(GsWire, OutOfBoundsFieldsAreRefused) {
  struct Case {
    const char* what;
    // Builds the bytes only when the loop below calls it. The lambdas hold join and propose by
    // reference, so both must be declared before the table and outlive it.
    std::function<std::vector<uint8_t>()> make;
  };
  auto join = [](std::string group) {
    Msg m;
    m.type = kMsgJoin;
    m.join = {group, 1, 0, 0};
    return encode(m);
  };
  // Starts from a one-phase message proposal with neither optional field, and lets f change it
  // before encoding.
  auto propose = [](std::function<void(ProposeMsg&)> f) {
    Msg m;
    m.type = kMsgPropose;
    m.propose = {"g", 1, kMessage, kOnePhase, kReject, 0, std::nullopt, std::nullopt};
    f(m.propose);
    return encode(m);
  };
  std::vector<Case> cases = {
      {"bad magic",
       [&] {
         auto b = join("g");
         b[0] ^= 1;
         return b;
       }},
      {"bad version",
       [&] {
         auto b = join("g");
         b[2] = 2;
         return b;
       }},
      {"unknown type",
       [&] {
         auto b = join("g");
         b[3] = 99;
         return b;
       }},
      {"empty group name", [&] { return join(""); }},
      {"group name too long", [&] { return join(std::string(kMaxGroupName + 1, 'x')); }},
      {"state value too long",
       [&] {
         return propose([](ProposeMsg& p) { p.state_value = bytes(kMaxStateValue + 1, 0); });
       }},
      {"message too long",
       [&] {
         return propose([](ProposeMsg& p) { p.message = bytes(kMaxProviderMessage + 1, 0); });
       }},
      {"kind a client may not propose",
       [&] { return propose([](ProposeMsg& p) { p.kind = kJoin; }); }},
      {"phase mode 3", [&] { return propose([](ProposeMsg& p) { p.phases = 3; }); }},
      {"default vote 0", [&] { return propose([](ProposeMsg& p) { p.default_vote = 0; }); }},
      {"presence byte 2",
       [&] {
         auto b = propose([](ProposeMsg&) {});
         // An absent optional takes just its presence byte, and the state value and message come
         // last, so they are the final two bytes here.
         b[b.size() - 2] = 2;  // state value presence
         return b;
       }},
      {"vote 4",
       [&] {
         Msg m;
         m.type = kMsgVote;
         m.vote = {"g", 1, 1, 1, kApprove, 0, std::nullopt, std::nullopt};
         auto b = encode(m);
         // The offset skips the 4-byte header, the 2-byte name length, the one byte of "g", the
         // protocol (4), the phase (2) and the provider (4), which puts the vote at byte 17.
         b[4 + 2 + 1 + 4 + 2 + 4] = 4;
         return b;
       }},
      {"provider count larger than the bytes",
       [&] {
         Msg m;
         m.type = kMsgFailed;
         m.failed.providers = {1, 2};
         auto b = encode(m);
         // Claims three providers where two were encoded: three need 12 bytes, but only 8 bytes of
         // tokens and the flag byte follow the count.
         put_le16(b.data() + 4, 3);
         return b;
       }},
      {"provider count above the bound",
       [&] {
         // Written by hand with as many tokens as the count claims, so the bytes do not run short
         // and the refusal has to come from the bound on the count.
         Writer w;
         w.le16(kMagic);
         w.u8(kVersion);
         w.u8(kMsgFailed);
         w.le16(uint16_t(kMaxList + 1));
         for (size_t i = 0; i <= kMaxList; ++i) w.le32(1);
         w.u8(0);
         return w.take();
       }},
  };
  for (const auto& c : cases) {
    Msg d;
    EXPECT_FALSE(decode(c.make(), d)) << c.what;
  }
}

TEST(GsWire, ClientFramesRoundTripAndSplit) {
  std::vector<ClientMsg> v;
  ClientMsg c;
  c.type = kCliSetup;
  c.seq = 1;
  c.pid = 4242;
  c.interval = 120;
  c.limit = 120;
  v.push_back(c);
  c = {};
  c.type = kCliVote;
  c.seq = 2;
  c.vote = {"g", 5, 2, make_token(1, 3), kReject, kApprove, std::nullopt, bytes(3, 9)};
  v.push_back(c);
  c = {};
  c.type = kCliSubscribe;
  c.seq = 3;
  c.group = "HostMembership";
  v.push_back(c);
  c = {};
  c.type = kSrvReply;
  c.seq = 3;
  // A negative code shows that the sign survives the encoding.
  c.rc = -7;
  v.push_back(c);
  c = {};
  c.type = kSrvNotice;
  c.notice.type = kApproved;
  c.notice.group = "qor_peers";
  c.notice.to = {make_token(1, 3)};
  c.notice.proposal.members = {make_token(1, 3), make_token(2, 3)};
  c.notice.proposal.proposed_state = bytes(41, 1);
  v.push_back(c);
  c = {};
  c.type = kCliPong;
  c.check = 9;
  c.answer = 1;
  v.push_back(c);

  std::vector<uint8_t> stream;
  // encode_client appends to the stream, so the frames lie back to back with their boundaries
  // marked only by the length words.
  for (const auto& m : v) encode_client(m, stream);
  size_t off = 0;
  for (const auto& m : v) {
    std::span<const uint8_t> rest(stream.data() + off, stream.size() - off);
    // A frame cut anywhere asks for more bytes.
    long n = frame_body_length(rest);
    ASSERT_GT(n, 0);
    // Covers prefixes from 0 to n + 3 bytes, one short of the 4-byte length word plus the body.
    // Zero means wait for more, unlike -1.
    for (size_t k = 0; k < size_t(n) + 4; ++k) EXPECT_EQ(frame_body_length(rest.first(k)), 0);
    ClientMsg d;
    ASSERT_TRUE(decode_client(rest.subspan(4, size_t(n)), d));
    EXPECT_EQ(d.type, m.type);
    EXPECT_EQ(d.seq, m.seq);
    EXPECT_EQ(d.rc, m.rc);
    EXPECT_EQ(d.pid, m.pid);
    EXPECT_EQ(d.interval, m.interval);
    EXPECT_EQ(d.group, m.group);
    EXPECT_EQ(d.vote, m.vote);
    EXPECT_EQ(d.notice, m.notice);
    EXPECT_EQ(d.answer, m.answer);
    off += 4 + size_t(n);
  }
  // The lengths must add up to the whole stream, with no bytes left between or after the frames.
  EXPECT_EQ(off, stream.size());

  // Length words out of bounds break the stream.
  uint8_t small[4], big[4];
  // Only the length word is passed, so a bad length is refused with -1 before any body arrives,
  // instead of asking for more bytes.
  put_le32(small, 3);
  put_le32(big, uint32_t(kMaxFrame + 1));
  EXPECT_EQ(frame_body_length(small), -1);
  EXPECT_EQ(frame_body_length(big), -1);
}

}  // namespace
}  // namespace qk::gs
