/*
 * Pins the byte layout of the request and reply packets: the tests encode structures, then check
 * total sizes, the place and byte order of single fields, and which lengths the decoders refuse.
 * Most fields are compared at literal offsets, so a moved field shows up even when encoder and
 * decoder are changed together. Start packets are decoded from a zeroed buffer of RECV_MAX bytes,
 * while the length passed stays that of the encoded packet.
 */
#include <gtest/gtest.h>

#include "common/qk/codec.h"
#include "platform/keb/keb_packets.h"

namespace {

using namespace keb;

TEST(Packets, RecordSizesIncludeTheirTailPadding) {
  StartReq st;
  StopStat ss;
  SubReq sq;
  // The extension adds 1340 bytes to a start packet, 1344 to a stopstat and 1342 to a subreq, so
  // no single extension size can be added to the short form. In the cut kebrep the message starts
  // at offset 217 and its three characters end at 220, yet the packet has 222 bytes.
  struct Case {
    const char* what;
    size_t got, want;
  } cases[] = {
      {"start", encode_start(st).size(), 4852},
      {"startx",
       [] {
         StartReq s;
         // The presence of ext selects the long form, even when its strings are empty.
         s.ext = ExtReq{};
         return encode_start(s).size();
       }(),
       6192},
      {"stopstat", encode_stopstat(ss).size(), 44},
      {"stopstatx",
       [] {
         StopStat s;
         s.ext = ExtReq{};
         return encode_stopstat(s).size();
       }(),
       1388},
      {"hvn", encode_hvn({}).size(), 48},
      {"sndreq", encode_sndreq({}).size(), 2044},
      {"subreq", encode_subreq(sq).size(), 38},
      {"subxreq",
       [] {
         SubReq s;
         s.ext = ExtReq{};
         return encode_subreq(s).size();
       }(),
       1380},
      {"strtreply", encode_strtreply({}).size(), 36},
      {"kebrep", encode_kebrep({}, {}).size(), 474},
      {"kebrep cut", encode_kebrep({}, SvrReply{0, 17, "", "", "abc"}, true).size(), 222},
      {"statrep of 3", encode_statrep({}, std::vector<StatCode>(3)).size(), 418},
      {"kebdver", encode_dver().size(), 4},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Packets, FieldsSitAtTheirOffsetsInHostOrder) {
  StartReq s;
  s.head.action = A_START;
  // Four different bytes, so a swapped byte order cannot pass unnoticed.
  s.head.pid = 0x01020304;
  s.head.subsysname = "qkqor";
  s.rstrt = 1;
  s.args = "-v";
  s.env = "A=1";
  s.ext = ExtReq{"root", "pw", "data"};
  auto b = encode_start(s);
  // The test sets only A_START; the encoder adds the bit because ext is present.
  EXPECT_EQ(qk::get_h16(b.data()), uint16_t(EXTENDED)) << "the extended form carries bit 0x4000";
  EXPECT_EQ(qk::get_h16(b.data() + 2), 1);
  EXPECT_EQ(qk::get_h32(b.data() + 4), 0x01020304u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 8)), "qkqor");
  EXPECT_EQ(qk::get_h16(b.data() + 40), 3) << "envlen";
  EXPECT_EQ(qk::get_h16(b.data() + 42), 2) << "parmlen";
  EXPECT_EQ(qk::get_h16(b.data() + 44), 1) << "rstrt";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 46)), "root");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 76)), "pw");
  EXPECT_EQ(qk::get_h16(b.data() + 106), 4) << "xlen";
  // Arguments and environment lie back to back with no separator. Only parmlen 2 and envlen 3 tell
  // the decoder where "-v" ends and "A=1" begins.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 1388), 5), "-vA=1");

  StartReq back;
  std::vector<uint8_t> buf(RECV_MAX, 0);
  std::copy(b.begin(), b.end(), buf.begin());
  ASSERT_TRUE(decode_start(buf.data(), b.size(), back));
  EXPECT_EQ(back.args, "-v");
  EXPECT_EQ(back.env, "A=1");
  ASSERT_TRUE(back.ext);
  EXPECT_EQ(back.ext->xuname, "root");
  EXPECT_EQ(back.ext->xdata, "data");

  SvrReply r{KEB_E_ALREADY_ACTIVE, 17, "text", "name", "message"};
  auto k = encode_kebrep({}, r);
  // get_h16 yields an unsigned value; the cast brings back the sign of a return code.
  EXPECT_EQ(int16_t(qk::get_h16(k.data() + 118)), KEB_E_ALREADY_ACTIVE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(k.data() + 122)), "text");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(k.data() + 187)), "name");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(k.data() + 217)), "message");
}

TEST(Packets, DecodersRefuseLengthsPastTheirFields) {
  std::vector<uint8_t> buf(RECV_MAX, 0);
  auto b = encode_start({});
  std::copy(b.begin(), b.end(), buf.begin());
  struct Case {
    size_t off;
    int16_t v;
  } bad[] = {{ST_PARMLEN, 4805}, {ST_ENVLEN, -1}, {ST_PARMLEN, 4000}};
  for (const auto& c : bad) {
    auto x = buf;
    qk::put_h16(x.data() + c.off, uint16_t(c.v));
    // Here the sum is at fault: 4000 + 900 = 4900 bytes of text, more than the whole 4852-byte
    // packet.
    if (c.off == ST_PARMLEN && c.v == 4000) qk::put_h16(x.data() + ST_ENVLEN, 900);
    StartReq r;
    EXPECT_FALSE(decode_start(x.data(), b.size(), r)) << c.off << " " << c.v;
  }
  SndReq sr;
  auto s = encode_sndreq(sr);
  // 37 is positive and far below 2001 but is refused too, so the decoder checks more than the
  // range.
  for (int16_t n : {int16_t(2001), int16_t(-1), int16_t(37)}) {
    qk::put_h16(s.data() + SR_REQLEN, uint16_t(n));
    SndReq out;
    EXPECT_FALSE(decode_sndreq(s.data(), s.size(), out)) << n;
  }
  StatCode row;
  row.objname = std::string(40, 'n');
  // An overlong name does not make encoding fail; it is shortened and the packet still decodes.
  auto rep = encode_statrep({}, {row});
  Hdr h;
  std::vector<StatCode> rows;
  ASSERT_TRUE(decode_statrep(rep.data(), rep.size(), h, rows));
  EXPECT_EQ(rows.at(0).objname.size(), 29u) << "texts are cut to their fields";
}

TEST(Packets, GroupMarkerIsTheFirstByteOnly) {
  DemnReq d;
  d.subsysname = std::string(1, GROUP_MARK) + "x";
  uint8_t b[DM_SIZE];
  put_demn(b, d);
  EXPECT_EQ(b[DM_NAME], 0x01);
  EXPECT_EQ(b[DM_NAME + 1], 'x');
  EXPECT_EQ(get_demn(b).subsysname, d.subsysname);
}

}  // namespace
