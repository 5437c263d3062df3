// The client library's record builders and its reading of response messages: records pass the
// message library's structural check, and a response message that does not read is refused
// before any of its offsets is followed.
#include "platform/vk/vk_rec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_raw.h"

namespace {

using vkrec::Bytes;

// Runs builders with varied arguments, including null pointers and empty name lists, then puts
// each result through the same two checks. The checks are EXPECTs, so one bad record does not hide
// the ones after it; the printed index k is its place in recs.
TEST(Builders, EveryRecordFitsItsLayout) {
  qk_resource_handle_t h{0x4064, 0, {1, 2, 3, 4}};
  qk_value_t s;
  s.ptr_char = const_cast<char*>("text");
  qk_value_t i;
  i.val_int32 = 4;
  std::vector<vkrec::AttrValue> vals = {{"String", QK_CHAR_PTR, s}, {"Int32", QK_INT32, i}};
  // One structure serves several builders below and stays the test's own, so it must live until
  // the whole list has been built.
  qk_structured_data_t* sd = cu_new_sd_1(1);
  sd->elements[0].data_type = QK_CHAR_PTR;
  // A heap copy, unlike the literal behind s: this string goes to cu_free_value_1 with its
  // structure, while vals is never freed that way.
  sd->elements[0].value.ptr_char = strdup("in");
  std::vector<Bytes> recs = {
      vkrec::enumerate("C", "A == 1"),
      vkrec::query_select(true, "C", "A == 1", {"A", "B"}),
      vkrec::query_handle(false, h, {"A"}),
      vkrec::query_class(true, "C", {}),
      vkrec::qdef(qorp::kCmdQdefSd, 1, "C", 4, {"Act"}),
      vkrec::validate_handles({h, h}),
      vkrec::define("C", vals, sd, 1, 2),
      vkrec::undefine(h, sd),
      vkrec::refresh("C"),
      vkrec::set_select("C", "A == 1", vals),
      vkrec::set_handle(h, vals),
      vkrec::set_class("C", vals),
      vkrec::invoke_handle(qorp::kCmdInvoke, h, "Act", sd),
      vkrec::invoke_handle(qorp::kCmdInvokeV16, h, "Act", nullptr),
      vkrec::invoke_class(qorp::kCmdClassInvoke, "C", "Act", sd, {"n1", "n2"}),
      vkrec::online(h, {"n1"}, sd),
      vkrec::online16(h, 3),
      vkrec::offline(qorp::kCmdOffline, h, 1, sd),
      vkrec::reset(h, nullptr),
      vkrec::register_select("C", "A == 1", "D > 1", "D < 1", {"A"}, 2, 9),
      vkrec::register_handle(h, "D > 1", nullptr, {}, 0, 9),
      vkrec::register_class("C", "D > 1", nullptr, {}, 0, 9),
      vkrec::unregister(9),
      vkrec::query_event(9),
      vkrec::start_session(false, vkrec::locale_block(), nullptr, {1, 2, "x", 1}),
      vkrec::start_session(true, vkrec::locale_block(), nullptr, {1, 2, "x", 1}),
      vkrec::version(vkrec::locale_block(), {19, 18}),
      vkrec::methods({0, 0, 0, 1, 0, 0, 0, 1}),
      vkrec::authenticate(nullptr),
      vkrec::protect(true),
      vkrec::session_info({1, 2, "x", 1}),
  };
  for (size_t k = 0; k < recs.size(); ++k) {
    // Cleared for each record, so a reason left by an earlier failure is not printed for a later
    // one.
    char why[80] = "";
    EXPECT_EQ(recs[k].size() % 8, 0u) << k;
    EXPECT_EQ(qk_pmsg_check_qorcp_cmd_1(recs[k].data(), uint32_t(recs[k].size()), why, sizeof why),
              0)
        << k << ": " << why;
  }
  // cu_free_value_1 takes a typed value, so the structure pointer is wrapped in one to be
  // released.
  qk_value_t v;
  v.ptr_sd = sd;
  cu_free_value_1(QK_SD_PTR, &v);
}

// A response message of the records given, as the daemon writes it.
std::vector<uint8_t> message(const std::vector<Bytes>& recs) {
  uint32_t n = uint32_t(recs.size());
  uint32_t hlen = qorp::rsp_hdr_len(n);
  // The header is sized for all n offsets before any record is appended, and fields not set below
  // stay zero.
  std::vector<uint8_t> m(hlen, 0);
  qk::put_h32(m.data() + qorp::kHdrMagic, qorp::kMagic);
  qk::put_h16(m.data() + qorp::kHdrMark, qorp::kRspMark);
  qk::put_h32(m.data() + qorp::kHdrLen, hlen);
  qk::put_h32(m.data() + qorp::kHdrCount, n);
  for (uint32_t i = 0; i < n; ++i) {
    // The offset is the message size before the append. Two 56-byte records therefore get hlen and
    // hlen + 56.
    qk::put_h32(m.data() + qorp::kHdrOffsets + 4 * i, uint32_t(m.size()));
    m.insert(m.end(), recs[i].begin(), recs[i].end());
  }
  // The total goes into the first word last, once all records are in.
  qk::put_h32(m.data(), uint32_t(m.size()));
  return m;
}

// Builds a 56-byte head, then for a non-empty text one 16-byte argument entry and the terminated
// text, padded to 8. "index %1$d" gives 56 + 16 + 11 = 83 bytes, padded to 88. With an empty text,
// arg_type and arg are ignored.
Bytes response(uint32_t id, const std::string& text, uint32_t arg_type, uint64_t arg) {
  Bytes r(56, 0);
  qk::put_h32(r.data() + qorp::kRspId, id);
  // 0xFFFFFFFF marks a part as absent; a zero left here would be an offset to the record's own
  // start.
  for (size_t off : {qorp::kRspFfdc, qorp::kRspMsg, qorp::kRspArgs, qorp::kRspTrailer})
    qk::put_h32(r.data() + off, 0xFFFFFFFF);
  if (!text.empty()) {
    qk::put_h32(r.data() + qorp::kRspArgs, uint32_t(r.size()));
    qk::put_h32(r.data() + qorp::kRspArgCount, 1);
    qk::Writer w;
    w.h32(arg_type);
    w.h32(0);
    w.h64(arg);
    r.insert(r.end(), w.data(), w.data() + w.size());
    qk::put_h32(r.data() + qorp::kRspMsg, uint32_t(r.size()));
    r.insert(r.end(), text.begin(), text.end());
    r.push_back(0);
  }
  while (r.size() % 8) r.push_back(0);
  // Written after the padding, because the record's length word counts it.
  qk::put_h32(r.data(), uint32_t(r.size()));
  return r;
}

TEST(Responses, MessagesThatDoNotReadAreRefused) {
  std::vector<uint8_t> good = message({response(1, "", 0, 0), response(2, "", 0, 0)});
  std::vector<vkrec::Response> rs;
  std::string why;
  // An ASSERT, since the refusals below prove nothing unless the unspoiled message reads.
  ASSERT_TRUE(vkrec::split_message(good.data(), uint32_t(good.size()), &rs, &why)) << why;
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1].id(), 2u);
  // Each case damages one thing in the good message; the lambdas capture nothing, so they convert
  // to plain function pointers.
  struct {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
  } cases[] = {
      {"magic", [](std::vector<uint8_t>& m) { m[qorp::kHdrMagic] ^= 1; }},
      {"request mark", [](std::vector<uint8_t>& m) { qk::put_h16(m.data() + 12, qorp::kReqMark); }},
      {"length word",
       [](std::vector<uint8_t>& m) { qk::put_h32(m.data(), qk::get_h32(m.data()) + 8); }},
      {"count beyond the header",
       [](std::vector<uint8_t>& m) { qk::put_h32(m.data() + 24, 1000); }},
      {"header length", [](std::vector<uint8_t>& m) { qk::put_h32(m.data() + 20, 48); }},
      {"offsets not contiguous",
       [](std::vector<uint8_t>& m) { qk::put_h32(m.data() + 32, qk::get_h32(m.data() + 32) + 8); }},
      {"record longer than the message",
       [](std::vector<uint8_t>& m) {
         uint32_t off = qk::get_h32(m.data() + 32);
         qk::put_h32(m.data() + off, 100000);
       }},
      {"record shorter than its head",
       [](std::vector<uint8_t>& m) {
         uint32_t off = qk::get_h32(m.data() + 32);
         // 40 is a multiple of 8 and stays inside the message, but is less than the 56 bytes of a
         // response head, so only the head size can rule it out.
         qk::put_h32(m.data() + off, 40);
       }},
  };
  for (auto& c : cases) {
    // A fresh copy for each case keeps one case's damage out of the next.
    std::vector<uint8_t> m = good;
    c.spoil(m);
    EXPECT_FALSE(vkrec::split_message(m.data(), uint32_t(m.size()), &rs, &why)) << c.what;
  }
}

// A record without a text still reads and gives an empty string; only an argument that cannot be
// used makes message() return false.
TEST(Responses, MessageTextsWithTheirArguments) {
  struct {
    Bytes rec;
    bool reads;
    std::string text;
  } cases[] = {
      {response(1, "index %1$d", 0, 7), true, "index 7"},
      {response(1, "", 0, 0), true, ""},
      {response(1, "name %1$s", 5, 100000), false, ""},  // string beyond the record
      {response(1, "ptr %1$p", 6, 1), false, ""},        // no pointers travel
  };
  for (auto& c : cases) {
    vkrec::Response r{c.rec.data(), uint32_t(c.rec.size())};
    std::string text;
    EXPECT_EQ(r.message(&text), c.reads);
    // After a refusal the content of text is not checked.
    if (c.reads) {
      EXPECT_EQ(text, c.text);
    }
  }
  // A string argument inside the record.
  Bytes r = response(1, "name %1$s", 5, 0);
  // String arguments are offsets from the record's start. Here 56 + 16 + 10 = 82 bytes were padded
  // to 88, so the string will start at 88.
  uint32_t at = uint32_t(r.size());
  r.insert(r.end(), {'C', 0});
  while (r.size() % 8) r.push_back(0);
  // The string and its padding took the record from 88 to 96 bytes, so the length word is written
  // again.
  qk::put_h32(r.data(), uint32_t(r.size()));
  // The argument entry starts at 56, and its value follows two 32-bit words, hence the 8.
  qk::put_h64(r.data() + 56 + 8, at);
  // The view holds a bare pointer into r, so it is made after the last insert, which could have
  // moved the storage.
  vkrec::Response v{r.data(), uint32_t(r.size())};
  std::string text;
  ASSERT_TRUE(v.message(&text));
  EXPECT_EQ(text, "name C");
}

TEST(Frames, RequestHeaderAndOffsets) {
  std::vector<uint8_t> m =
      vk_raw::frame({vkrec::refresh("A"), vkrec::refresh("BB")}, 18, 5, qorp::kGroupOrdered);
  EXPECT_EQ(qk::get_h32(m.data()), m.size());
  EXPECT_EQ(m[qorp::kHdrVersion], 18);
  EXPECT_EQ(qk::get_h32(m.data() + qorp::kHdrMagic), qorp::kMagic);
  EXPECT_EQ(qk::get_h16(m.data() + qorp::kHdrMark), qorp::kReqMark);
  EXPECT_EQ(qk::get_h16(m.data() + qorp::kHdrFlags), qorp::kGroupOrdered);
  EXPECT_EQ(qk::get_h32(m.data() + qorp::kHdrSeq), 5u);
  uint32_t first = qk::get_h32(m.data() + qorp::kHdrOffsets);
  uint32_t second = qk::get_h32(m.data() + qorp::kHdrOffsets + 4);
  // These three checks chain together: the first record starts where the header ends, the second
  // where the first ends by its own length word, and the second ends with the message, leaving no
  // gap or tail.
  EXPECT_EQ(first, qk::get_h32(m.data() + qorp::kHdrLen));
  EXPECT_EQ(second, first + qk::get_h32(m.data() + first));
  EXPECT_EQ(second + qk::get_h32(m.data() + second), m.size());
}

}  // namespace
