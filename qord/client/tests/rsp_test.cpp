// The protocol utilities: error-data records, the response message header, responses built
// from a resource manager's answer, and the trailer of responses to a peer daemon.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_rec.h"
#include "qord/base/base_up_port.h"
#include "qord/base/mcp.h"
#include "qord/client/tests/core.h"
#include "qord/spine/qord_cat.h"

namespace {

using coretest::Core;

Core* core;

class Env : public ::testing::Environment {
 public:
  void SetUp() override { core = new Core; }
  void TearDown() override { delete core; }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

TEST(ErrorRecords, LayoutOfArgumentsTextAndStrings) {
  uint8_t* r = mcp_make_ced(nullptr, QMSG_2610_343, "is", 3, "Attr");
  ASSERT_NE(r, nullptr);
  uint32_t n = qk::get_h32(r + 8);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(qk::get_h32(r + 4), 32u) << "text right after the argument slots";
  std::string text = ced_text(r);
  EXPECT_EQ(text,
            "2610-343 The attribute array contains an undefined attribute name at index %1$d: "
            "%2$s.\n");
  EXPECT_EQ(qk::get_h32(r + 12), 0u);
  EXPECT_EQ(qk::get_h64(r + 12 + 8), 3u);
  EXPECT_EQ(qk::get_h32(r + 28), 5u);
  uint64_t soff = qk::get_h64(r + 28 + 8);
  EXPECT_EQ(soff, 32 + text.size() + 1);
  EXPECT_STREQ(reinterpret_cast<char*>(r + 12 + soff), "Attr");
  EXPECT_EQ(ced_size(r), 12 + qk::get_h32(r));
  EXPECT_EQ(ced_size(r), 12 + 32 + text.size() + 1 + 5);
  free(r);
  // Message numbers outside the set.
  for (int no : {0, 188}) {
    uint8_t* b = mcp_make_ced(nullptr, no, "");
    EXPECT_STREQ(ced_text(b), "Bad message id for message set qord_set");
    EXPECT_EQ(qk::get_h32(b + 8), 0u);
    free(b);
  }
  // 64-bit arguments keep both words.
  uint8_t* l = mcp_make_ced(nullptr, QMSG_2610_371, "L", 0x1122334455667788LL);
  EXPECT_EQ(qk::get_h32(l + 12), 2u);
  EXPECT_EQ(qk::get_h64(l + 20), 0x1122334455667788ULL);
  free(l);
}

TEST(Responses, MessageHeaderAndOffsets) {
  Core::Conn k = core->open(19);
  uint8_t* ced = mcp_make_ced(nullptr, QMSG_2610_301, "s", "X");
  std::vector<uint32_t> lens;
  for (int i = 0; i < 3; ++i) {
    uint8_t* r = mcprsp_d_common(k.c, 19, nullptr, qorp::kCmdEnumerate, uint32_t(10 + i), 3, 104,
                                 i == 1 ? uint32_t(qorp::kErrClassUndefined) : 0u, "ffdc-id",
                                 i == 1 ? ced : nullptr, 0, 0);
    lens.push_back(qk::get_h32(r));
  }
  free(ced);
  mcp_complete_response(k.c);
  auto msgs = core->responses(k);
  ASSERT_EQ(msgs.size(), 1u);
  const std::vector<uint8_t>& m = msgs[0];
  EXPECT_EQ(qk::get_h32(m.data() + qorp::kHdrLen), 40u) << "28 + 12";
  EXPECT_EQ(qk::get_h32(m.data() + qorp::kHdrCount), 3u);
  EXPECT_EQ(qk::get_h32(m.data() + qorp::kHdrOffsets), 40u);
  EXPECT_EQ(qk::get_h32(m.data() + qorp::kHdrOffsets + 4), 40u + lens[0]);
  EXPECT_EQ(qk::get_h32(m.data() + qorp::kHdrOffsets + 8), 40u + lens[0] + lens[1]);
  EXPECT_EQ(m[qorp::kHdrVersion], 19);
  EXPECT_EQ(m[qorp::kHdrOrder], 2);
  EXPECT_EQ(m[qorp::kHdrByte6], 1);
  EXPECT_EQ(qk::get_h16(m.data() + qorp::kHdrMark), 0x5253);
  EXPECT_EQ(qk::get_h32(m.data() + qorp::kHdrSeq), 1u);
  std::vector<vkrec::Response> rs;
  std::string why;
  ASSERT_TRUE(vkrec::split_message(m.data(), uint32_t(m.size()), &rs, &why)) << why;
  std::string text;
  ASSERT_TRUE(rs[1].message(&text));
  EXPECT_EQ(text, "2610-301 The resource class name X is not defined.\n");
  EXPECT_STREQ(rs[1].str(qorp::kRspFfdc), "ffdc-id");
  EXPECT_EQ(rs[1].u32(qorp::kRspFfdc) % 8, 0u) << "the identifier is 8-aligned";
  EXPECT_EQ(rs[0].u32(qorp::kRspMsg), 0xFFFFFFFFu);
  EXPECT_EQ(rs[0].u32(qorp::kRspTrailer), 0xFFFFFFFFu) << "no trailer for a client";
  core->close(k);
}

TEST(Responses, FromAManagersAnswer) {
  Core::Conn k = core->open(18);
  ctb* b = alloc_ctb(1, nullptr, 0, nullptr, CTB_F_CLIENT);
  b->session = k.c;
  b->version = 18;
  b->class_id = 100;
  b->slots[0].row = 9;
  b->slots[0].cmd_id = 5;
  cu_error_arg_t args[2];
  args[0].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
  args[0].cu_arg_value.cu_arg_char_str = const_cast<char*>("disk0");
  args[1].cu_arg_type = CU_ERROR_ARG_INT;
  args[1].cu_arg_value.cu_arg_int = 7;
  // No such catalog: the manager's default text stands.
  mcp_rm_error err{
      qorp::kErrRmNotAvailable, "rm-ffdc", "ZOV.NoSuch.cat", 1, 2, "%1$s is busy (%2$d)", 2, args};
  uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint8_t* r = mcprsp_rm_common(b, qorp::kCmdEnumerate, 5, 104, 0, &err, 0, 1, data, sizeof data);
  qk::put_h32(r + qorp::kRspComplete, 1);
  mcp_complete_response(k.c);
  auto msgs = core->responses(k);
  ASSERT_EQ(msgs.size(), 1u);
  std::vector<vkrec::Response> rs;
  std::string why;
  ASSERT_TRUE(vkrec::split_message(msgs[0].data(), uint32_t(msgs[0].size()), &rs, &why)) << why;
  EXPECT_EQ(rs[0].error(), 0x4000au);
  EXPECT_EQ(rs[0].u32(qorp::kRspDataOff), 104u);
  EXPECT_EQ(rs[0].u32(qorp::kRspDataLen), 12u);
  EXPECT_EQ(std::memcmp(rs[0].p + 104, data, 12), 0);
  std::string text;
  ASSERT_TRUE(rs[0].message(&text));
  EXPECT_EQ(text, "disk0 is busy (7)");
  EXPECT_STREQ(rs[0].str(qorp::kRspFfdc), "rm-ffdc");
  EXPECT_EQ(rs[0].u32(qorp::kRspV16), 0xFFFFFFFFu);
  b->session = nullptr;
  EXPECT_EQ(free_ctb_check(b), 1);
  core->close(k);
}

TEST(Responses, PeerSessionsGetTheTrailerAndNoHeader) {
  // A peer daemon's pseudo-connection (no descriptor): its completed message goes to the peer
  // side as it is.
  auto* c = static_cast<cci_conn*>(calloc(1, sizeof(cci_conn)));
  std::memcpy(c->tag, "BCCL", 4);
  c->fd = -1;
  c->version = 19;
  qord_xcb* got = nullptr;
  static qord_xcb** sink;
  sink = &got;
  static const base_up_port peer = [] {
    base_up_port p = base_unconnected_up();
    p.peer_response = [](cci_conn*, qord_xcb* x) { *sink = x; };
    return p;
  }();
  base_connect_up(&peer);
  ctb* b = alloc_ctb(1, nullptr, 0, nullptr, CTB_F_CLIENT);
  // The block came from the peer: it answers the peer's send-message block 7, message 0x51.
  b->origin_index = 7;
  b->origin_seq = 0x51;
  uint8_t* r = mcprsp_d_common(c, 19, b, qorp::kCmdReset, 9, 1, 80, 0, nullptr, nullptr, 1, 0xABCD);
  uint32_t at = qk::get_h32(r + qorp::kRspTrailer);
  EXPECT_EQ(at, 80u);
  EXPECT_EQ(qk::get_h32(r + at), 7u);
  EXPECT_EQ(qk::get_h32(r + at + 4), 0x51u);
  EXPECT_EQ(qk::get_h32(r + at + 8), 0xABCDu);
  EXPECT_EQ(qk::get_h16(r + at + 12), 1);
  EXPECT_EQ(qk::get_h32(r), 104u);
  mcp_complete_response(c);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->kind, XCB_PEERRSP);
  EXPECT_EQ(got->slots[1].len, 0u) << "no client header";
  free_xcb(got);
  base_connect_up(nullptr);
  EXPECT_EQ(free_ctb_check(b), 1);
  // Take it off the response queue again.
  while (!qord_queue_empty(&response_queue)) qord_dequeue_all(&response_queue);
  free(c);
}

}  // namespace
