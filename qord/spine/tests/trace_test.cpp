// Trace levels from the command line, and the masking of tokens in the message trace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_xcb.h"
#include "qord/spine/tests/spine_test_util.h"

namespace {

TEST(TraceCategories, LevelIndexesAreTheirPositionsInLevelOrder) {
  const char* by_index[num_trace_levels] = {
      "init",  "config",  "insts", "rmctrl", "cci",  "mcp", "obsv",  "evgn",   "reg",
      "pci",   "msgs",    "query", "gsi",    "eval", "rdi", "sched", "shm",    "sec",
      "routg", "cmdproc", "sami",  "rstree", "rcv",  "sri", "dcfg",  "iolists"};
  bool seen[num_trace_levels] = {};
  for (const tr_category_t& c : trace_categories) {
    ASSERT_GE(c.level_index, 0);
    ASSERT_LT(c.level_index, num_trace_levels);
    EXPECT_STREQ(by_index[c.level_index], c.name);
    EXPECT_FALSE(seen[c.level_index]);
    seen[c.level_index] = true;
  }
  EXPECT_STREQ(trace_categories[0].name, "cci") << "table order is the long-status order";
  EXPECT_STREQ(trace_categories[25].name, "sri");
}

TEST(TraceCategories, InitialLevels) {
  struct {
    std::vector<const char*> specs;
    int result;  // of the last spec
    std::vector<std::pair<int, int>> levels;
  } cases[] = {
      {{"all"}, 0, {{TRC_CCI, 1}, {TRC_MSGS, 1}, {TRC_IOLISTS, 0}, {TRC_DCFG, 1}}},
      {{"all_but_msgs=3"}, 0, {{TRC_CCI, 3}, {TRC_MSGS, 0}, {TRC_IOLISTS, 0}, {TRC_SRI, 3}}},
      {{"cci=999"}, 0, {{TRC_CCI, 255}, {TRC_MSGS, 0}}},
      {{"msgs", "iolists=2"}, 0, {{TRC_MSGS, 1}, {TRC_IOLISTS, 2}, {TRC_CCI, 0}}},
      {{"nosuch"}, -1, {{TRC_CCI, 0}}},
      {{"cci=4", "all=0"}, 0, {{TRC_CCI, 0}}},
      {{"prm=2"}, 0, {{TRC_CCI, 0}}},
  };
  for (auto& c : cases) {
    std::memset(init_trace_levels, 0, sizeof init_trace_levels);
    int r = 0;
    for (const char* s : c.specs) r = set_initial_trace_level(s);
    EXPECT_EQ(r, c.result) << c.specs.back();
    for (auto [idx, lvl] : c.levels) EXPECT_EQ(init_trace_levels[idx], lvl) << c.specs.back();
  }
  std::memset(init_trace_levels, 0, sizeof init_trace_levels);
}

// A client message of the given elements: {code, token offset, token length} each, with the
// token bytes "SECRET" at the offset inside its element.
std::vector<uint8_t> client_msg(bool response, const std::vector<uint32_t>& codes) {
  uint32_t count = uint32_t(codes.size());
  uint32_t hdr = 28 + 4 * count;
  uint32_t elem_len = 80;
  std::vector<uint8_t> m(hdr + elem_len * count, 0);
  qk::put_h32(m.data() + 0, uint32_t(m.size()));
  qk::put_h32(m.data() + 20, hdr);
  qk::put_h32(m.data() + 24, count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t off = hdr + elem_len * i;
    qk::put_h32(m.data() + 28 + 4 * i, off);
    qk::put_h32(m.data() + off, elem_len);
    qk::put_h32(m.data() + off + 4, codes[i]);
    uint32_t at = response ? 56 : 32;
    uint32_t data = response ? 64 : 40;
    qk::put_h32(m.data() + off + at, data);
    qk::put_h32(m.data() + off + at + 4, 6);
    std::memcpy(m.data() + off + data, "SECRET", 6);
  }
  return m;
}

int secrets(const std::vector<uint8_t>& m) {
  int n = 0;
  for (size_t i = 0; i + 6 <= m.size(); ++i)
    if (std::memcmp(m.data() + i, "SECRET", 6) == 0) ++n;
  return n;
}

TEST(MessageTrace, AuthenticationTokensAreMasked) {
  struct {
    const char* what;
    uint32_t type;
    bool response;
    std::vector<uint32_t> codes;
    int left;
  } cases[] = {
      {"authenticate command", XCB_CLNTCMD, false, {2}, 0},
      {"authenticate answer", XCB_CLNTRSP, true, {2}, 0},
      {"start and methods keep their lists", XCB_CLNTCMD, false, {1, 45}, 2},
      {"only the authenticate element", XCB_CLNTCMD, false, {1, 2, 0x40000004}, 2},
      {"code flags above the low 24 bits", XCB_CLNTRSP, true, {0x01000002}, 0},
      {"resource-manager messages are left alone", XCB_RMCMD, false, {2}, 1},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> m = client_msg(c.response, c.codes);
    size_t len = m.size();
    msgtrace_mask_tokens(c.type, m.data(), uint32_t(m.size()));
    EXPECT_EQ(secrets(m), c.left) << c.what;
    EXPECT_EQ(m.size(), len);
  }
}

TEST(MessageTrace, MalformedOffsetsMaskNothingAndStayInside) {
  std::vector<uint8_t> m = client_msg(false, {2});
  qk::put_h32(m.data() + 28, 0xFFFFFFF0u);  // element offset beyond the message
  msgtrace_mask_tokens(XCB_CLNTCMD, m.data(), uint32_t(m.size()));
  EXPECT_EQ(secrets(m), 1);
  m = client_msg(false, {2});
  qk::put_h32(m.data() + 32 + 32, 0x7FFFFFF0u);  // token offset far outside its element
  msgtrace_mask_tokens(XCB_CLNTCMD, m.data(), uint32_t(m.size()));
  EXPECT_EQ(secrets(m), 1);
  m = client_msg(false, {2});
  qk::put_h32(m.data() + 24, 100000);  // more offsets than fit
  msgtrace_mask_tokens(XCB_CLNTCMD, m.data(), uint32_t(m.size()));
  EXPECT_EQ(secrets(m), 1);
}

}  // namespace

namespace {

std::vector<uint8_t> file_bytes(const std::string& p) {
  std::string s = qk::testing::read_file(p);
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(MessageTraceFile, RecordsAcrossAReopenKeepTheirSequence) {
  SpineEnv env;
  ASSERT_EQ(qk::make_dirs(qk::path("/var/qk/IW/log/vk"), 0755), 0);
  trc_enable();
  std::string mt = qk::path("/var/qk/IW/log/vk/msgtrace");
  ASSERT_EQ(trc_set_level("msgs=1"), 0);
  ASSERT_GE(msgtrace_fd, 0);
  uint32_t seq0 = msgtrace_seqno;
  std::vector<uint8_t> cmd = client_msg(false, {2});
  std::string rm = "resource manager bytes";
  struct iovec a[2] = {{cmd.data(), 40}, {cmd.data() + 40, cmd.size() - 40}};
  dump_msg_iov(XCB_CLNTCMD, 0x1, 77, a, 2);
  ASSERT_EQ(trc_set_level("msgs=0"), 0);
  EXPECT_EQ(msgtrace_fd, -1);
  struct iovec b = {rm.data(), rm.size()};
  dump_msg_iov(XCB_RMCMD, 0, 5, &b, 1);  // closed: nothing written
  ASSERT_EQ(trc_set_level("msgs=1"), 0);
  dump_msg_iov(XCB_RMCMD, 0, 5, &b, 1);
  ASSERT_EQ(trc_set_level("msgs=0"), 0);

  std::vector<uint8_t> f = file_bytes(mt);
  ASSERT_EQ(f.size(), 32 + cmd.size() + 32 + rm.size());
  struct {
    size_t at;
    uint32_t seq, len, type, flags, id;
  } recs[] = {{0, seq0 + 1, uint32_t(32 + cmd.size()), XCB_CLNTCMD, 1, 77},
              {32 + cmd.size(), seq0 + 2, uint32_t(32 + rm.size()), XCB_RMCMD, 0, 5}};
  for (auto& r : recs) {
    EXPECT_EQ(qk::get_h32(f.data() + r.at), QOR_TRACE_MSG_MAGIC);
    EXPECT_EQ(std::memcmp(f.data() + r.at, "gMrT", 4), 0);
    EXPECT_EQ(qk::get_h32(f.data() + r.at + 4), r.seq);
    EXPECT_EQ(qk::get_h32(f.data() + r.at + 8), r.len);
    EXPECT_EQ(qk::get_h32(f.data() + r.at + 12), r.type);
    EXPECT_EQ(qk::get_h32(f.data() + r.at + 16), r.flags);
    EXPECT_EQ(qk::get_h32(f.data() + r.at + 20), r.id);
    EXPECT_GT(qk::get_h32(f.data() + r.at + 24), 1600000000u);
  }
  std::vector<uint8_t> body(f.begin() + 32, f.begin() + 32 + long(cmd.size()));
  EXPECT_EQ(secrets(body), 0) << "the token never reaches the file";
  EXPECT_EQ(secrets(cmd), 1) << "the message itself is untouched";
  EXPECT_EQ(std::string(f.end() - long(rm.size()), f.end()), rm);
}

TEST(MessageTraceFile, UnwritableFileTurnsMsgsOff) {
  SpineEnv env;
  ASSERT_EQ(qk::make_dirs(qk::path("/var/qk/IW/log/vk/msgtrace"), 0755), 0);  // a directory
  trc_enable();
  EXPECT_EQ(trc_set_level("msgs=1"), 0);
  EXPECT_EQ(msgtrace_fd, -1);
  EXPECT_EQ(trace_levels[TRC_MSGS], 0);
  std::string log = qk::testing::read_file(qk::path("/var/adm/qk/errlog"));
  EXPECT_NE(log.find("QORD_2610_115_ER"), std::string::npos);
}

TEST(TraceLevels, RunTimeSpecifications) {
  SpineEnv env;
  trc_enable();
  struct {
    const char* spec;
    bool ok;
    std::vector<std::pair<int, int>> levels;
  } cases[] = {
      {"cci=3", true, {{TRC_CCI, 3}}},
      {"all=2", true, {{TRC_CCI, 2}, {TRC_MSGS, 2}, {TRC_IOLISTS, 0}, {TRC_SRI, 2}}},
      {"all_but_msgs", true, {{TRC_MSGS, 0}, {TRC_IOLISTS, 0}}},
      {"nosuch=1", false, {}},
      {"regs", false, {}},  // the one-time dumps are handed on and refused as categories
      {"sched=0", true, {{TRC_SCHED, 0}}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(trc_set_level(c.spec) == 0, c.ok) << c.spec;
    for (auto [idx, lvl] : c.levels) EXPECT_EQ(trace_levels[idx], lvl) << c.spec;
  }
  trc_set_level("msgs=0");
}

}  // namespace
