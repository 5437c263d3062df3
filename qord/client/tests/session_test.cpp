// Sessions with the real qord: the protocol versions, message protection, remote clients, and
// the connections the daemon refuses (bad headers, sequence numbers, signature blocks,
// descriptor exhaustion) with the reason in its log.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_error.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_raw.h"
#include "platform/vk/vk_rec.h"
#include "qord/client/tests/qord_node.h"

namespace {

using qordtest::QordNode;

std::string current_error() {
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  char* t = nullptr;
  cu_get_errmsg_1(e, &t);
  std::string s = t ? t : "";
  cu_rel_errmsg_1(t);
  cu_rel_error_1(e);
  return s;
}

vk_session_t open(const std::vector<uint32_t>& versions, bool protection = true,
                  int* rc_out = nullptr) {
  vk_session_params_t p{};
  p.versions = versions.data();
  p.version_count = uint32_t(versions.size());
  p.protection = protection ? 1 : 0;
  p.timeout_ms = 10000;
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  vk_session_t s = nullptr;
  int rc = vk_start_session_ext_1(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &p, &s);
  if (rc_out) *rc_out = rc;
  return s;
}

// One command through a session; the responses (freed by the caller).
int run(vk_session_t s, const vkrec::Bytes& rec, vk_response_t** out, uint32_t* n) {
  vk_cmd_grp_t g;
  if (int rc = vk_start_cmd_grp_1(s, VK_CMD_GRP_OPTS_NONE, &g)) return rc;
  vk_add_cmd_1(g, rec.data(), uint32_t(rec.size()), out, n);
  return vk_send_cmd_grp_wait_1(g);
}

// A command through the session is answered: the enumeration of a class that is not defined.
void expect_unknown_class_answered(vk_session_t s) {
  vk_response_t* r = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(run(s, vkrec::enumerate("No.Such.Class", nullptr), &r, &n), 0) << current_error();
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(r[0].vk_error.vk_errnum, qorp::kErrClassUndefined);
  EXPECT_STREQ(r[0].vk_error.vk_error_msg,
               "2610-301 The resource class name No.Such.Class is not defined.\n");
  vk_free_response_1(r);
}

class Sessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node = new QordNode;
    ASSERT_TRUE(node->start("-r")) << node->node.log() << node->log();
  }
  static void TearDownTestSuite() {
    delete node;
    node = nullptr;
  }
  void SetUp() override { setenv("QK_ROOT", node->root.dir().c_str(), 1); }
  static QordNode* node;
};
QordNode* Sessions::node;

TEST_F(Sessions, EachVersionIsAgreedAsTheDaemonPrefers) {
  struct {
    std::vector<uint32_t> offered;
    uint32_t agreed;
    bool signed_messages;
  } cases[] = {
      {{19, 18, 17}, 19, true}, {{17, 19}, 19, true}, {{18}, 18, true},
      {{17}, 17, false},        {{17, 18}, 18, true}, {{}, 16, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.offered));
    int rc = -1;
    vk_session_t s = open(c.offered, true, &rc);
    ASSERT_EQ(rc, 0) << current_error();
    uint32_t v = 0;
    int prot = -1;
    vk_get_session_version_1(s, &v);
    vk_get_session_protected_1(s, &prot);
    EXPECT_EQ(v, c.agreed);
    EXPECT_EQ(prot, c.signed_messages ? 1 : 0);
    // The session works: a command is answered (the class is unknown).
    expect_unknown_class_answered(s);
    EXPECT_EQ(vk_end_session_1(s), 0);
  }
}

TEST_F(Sessions, NoCommonVersionIsRefused) {
  for (auto offered : std::vector<std::vector<uint32_t>>{{16}, {20, 21}}) {
    int rc = -1;
    vk_session_t s = open(offered, true, &rc);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(rc, VK_ENOVERSION) << current_error();
  }
}

TEST_F(Sessions, UnprotectedOnRequest) {
  int rc;
  vk_session_t s = open({19}, false, &rc);
  ASSERT_EQ(rc, 0);
  int prot = -1;
  vk_get_session_protected_1(s, &prot);
  EXPECT_EQ(prot, 0);
  vk_end_session_1(s);
}

// The scopes a session may ask for on a node of no domain: one that falls back to the node's own
// (or names none) is served, and the first wait for events and the first command follow the
// start at once; one that only a domain serves is refused at the start.
TEST_F(Sessions, ScopesThatFallBackToTheNodeAreServedTheOthersRefusedAtTheStart) {
  struct {
    vk_session_opts_t opts;
    bool served;
  } cases[] = {
      {VK_SESSION_OPTS_NONE, true},
      {VK_SESSION_OPTS_LOCAL_SCOPE, true},
      {VK_SESSION_OPTS_SR_LOCAL_SCOPE, true},
      {VK_SESSION_OPTS_DM_LOCAL_SCOPE, true},
      {VK_SESSION_OPTS_SR_DM_LOCAL_SCOPE, true},
      {VK_SESSION_OPTS_DM_SR_LOCAL_SCOPE, true},
      {VK_SESSION_OPTS_SR_SCOPE, false},
      {VK_SESSION_OPTS_DM_SCOPE, false},
      {VK_SESSION_OPTS_SR_DM_SCOPE, false},
      {VK_SESSION_OPTS_DM_SR_SCOPE, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(int(c.opts));
    qk_contact_t contact{QK_CONTACT_LOCAL, nullptr};
    vk_session_t s = nullptr;
    int rc = vk_start_session_2(&contact, 1, c.opts, &s);
    if (!c.served) {
      EXPECT_EQ(rc, VK_ESCOPE) << current_error();
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_EQ(rc, 0) << current_error();
    // Nothing but set-up answers has come: the wait ends at once with no event.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(vk_wait_events_1(s, 0), 0) << current_error();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    expect_unknown_class_answered(s);
    EXPECT_EQ(vk_end_session_1(s), 0);
  }
}

TEST_F(Sessions, RemoteClientOverTcp) {
  std::string target = "127.0.0.1:" + std::to_string(node->port);
  qk_contact_t c{QK_CONTACT_IPADDR, target.c_str()};
  vk_session_t s = nullptr;
  ASSERT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s), 0) << current_error();
  int prot = -1;
  vk_get_session_protected_1(s, &prot);
  EXPECT_EQ(prot, 0) << "no keys without authentication";
  expect_unknown_class_answered(s);
  vk_end_session_1(s);
  // The environment's contact names the same daemon.
  setenv("QK_CONTACT", target.c_str(), 1);
  qk_contact_t e{QK_CONTACT_ENV_VAR, nullptr};
  ASSERT_EQ(vk_start_session_2(&e, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s), 0) << current_error();
  vk_end_session_1(s);
  unsetenv("QK_CONTACT");
}

// A session at the open state for raw messages: the protocol version and whether it is signed.
struct Raw {
  vk_session_t s = nullptr;
  uint32_t version = 0;
  explicit Raw(const std::vector<uint32_t>& versions, bool protection = false) {
    s = open(versions, protection);
    if (s) vk_get_session_version_1(s, &version);
  }
  ~Raw() {
    if (s) vk_end_session_1(s);
  }
  std::vector<uint8_t> message(const vkrec::Bytes& rec, bool take_seq = true) {
    vkrec::Bytes r = rec;
    qk::put_h32(r.data() + qorp::kCmdId, 7);
    return vk_raw::frame({r}, uint8_t(version), vk_raw::next_seq(s, take_seq), 0);
  }
};

TEST_F(Sessions, BadHeadersCloseTheConnectionWithTheirBit) {
  vkrec::Bytes rec = vkrec::enumerate("ZOV.Test", nullptr);
  struct {
    const char* what;
    uint32_t bit;
    void (*spoil)(std::vector<uint8_t>& m);
  } cases[] = {
      {"version above the agreed", 0x1, [](std::vector<uint8_t>& m) { m[qorp::kHdrVersion] = 18; }},
      {"magic", 0x2, [](std::vector<uint8_t>& m) { m[qorp::kHdrMagic + 1] ^= 0xFF; }},
      {"request mark", 0x4,
       [](std::vector<uint8_t>& m) { qk::put_h16(m.data() + qorp::kHdrMark, 0x5253); }},
      {"no commands", 0x8,
       [](std::vector<uint8_t>& m) { qk::put_h32(m.data() + qorp::kHdrCount, 0); }},
      {"first offset", 0x10,
       [](std::vector<uint8_t>& m) { qk::put_h32(m.data() + qorp::kHdrLen, 36); }},
      {"offset beyond the end", 0x10 | 0x20,
       [](std::vector<uint8_t>& m) { qk::put_h32(m.data() + qorp::kHdrOffsets, 100000); }},
      {"last command short of the end", 0x80,
       [](std::vector<uint8_t>& m) {
         uint32_t off = qk::get_h32(m.data() + qorp::kHdrOffsets);
         qk::put_h32(m.data() + off, qk::get_h32(m.data() + off) - 8);
       }},
      {"sequence number skipped", 0x100,
       [](std::vector<uint8_t>& m) {
         qk::put_h32(m.data() + qorp::kHdrSeq, qk::get_h32(m.data() + qorp::kHdrSeq) + 1);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw raw({19});
    ASSERT_NE(raw.s, nullptr);
    std::vector<uint8_t> m = raw.message(rec);
    c.spoil(m);
    std::string want = "2610-204 The client connection is closed due to incorrect message (" +
                       std::to_string(c.bit) + ").";
    size_t before = node->count_in_log(want);
    ASSERT_EQ(vk_raw::send(raw.s, m.data(), uint32_t(m.size())), 0);
    EXPECT_TRUE(vk_raw::closed_by_peer(raw.s, 5000));
    EXPECT_TRUE(qk::testing::Node::poll_until([&] { return node->count_in_log(want) > before; }))
        << node->log();
  }
}

TEST_F(Sessions, GapsAndOrderOfCommandsAreRefused) {
  vkrec::Bytes a = vkrec::enumerate("ZOV.Test", nullptr);
  Raw raw({19});
  ASSERT_NE(raw.s, nullptr);
  // Two commands with 8 bytes between them: the second offset is not the first's end.
  std::vector<uint8_t> m = vk_raw::frame({a, a}, 19, vk_raw::next_seq(raw.s, true), 0);
  uint32_t second = qk::get_h32(m.data() + qorp::kHdrOffsets + 4);
  m.insert(m.begin() + second, 8, 0);
  qk::put_h32(m.data() + qorp::kHdrOffsets + 4, second + 8);
  qk::put_h32(m.data(), uint32_t(m.size()));
  size_t before = node->count_in_log("incorrect message (64)");
  ASSERT_EQ(vk_raw::send(raw.s, m.data(), uint32_t(m.size())), 0);
  EXPECT_TRUE(vk_raw::closed_by_peer(raw.s, 5000));
  EXPECT_TRUE(qk::testing::Node::poll_until(
      [&] { return node->count_in_log("incorrect message (64)") > before; }));
}

TEST_F(Sessions, SequenceNumbersAreNotCheckedBelowVersion19) {
  Raw raw({18});
  ASSERT_EQ(raw.version, 18u);
  std::vector<uint8_t> m = raw.message(vkrec::enumerate("No.Such.Class", nullptr));
  qk::put_h32(m.data() + qorp::kHdrSeq, 12345);
  ASSERT_EQ(vk_raw::send(raw.s, m.data(), uint32_t(m.size())), 0);
  std::vector<uint8_t> in;
  ASSERT_EQ(vk_raw::recv(raw.s, &in, 5000), 0) << "the daemon answers";
  std::vector<vkrec::Response> rs;
  std::string why;
  ASSERT_TRUE(vkrec::split_message(in.data(), uint32_t(in.size()), &rs, &why)) << why;
  EXPECT_EQ(rs[0].error(), 0x30002u);
}

TEST_F(Sessions, SignedSessionRefusesBadSignatureBlocks) {
  struct {
    const char* what;
    uint32_t bit;
    std::vector<uint8_t> blocks;
  } cases[] = {
      {"first signature longer than 4096", 0x1000, {0xFF, 0x10, 0x01, 0xEF}},
      {"wrong first marker", 0x1000, {0xFE, 0x00, 0x20, 0xEF}},
      {"wrong second tag", 0x1000,
       [] {
         std::vector<uint8_t> b = {0xFF, 0x00, 0x02, 0xEF, 1, 2, 0xFF, 0x00, 0x02, 0xEE};
         return b;
       }()},
      {"second signature longer than 4096",
       0x1000,
       {0xFF, 0x00, 0x01, 0xEF, 9, 0xFF, 0x20, 0x00, 0xDF}},
      {"signatures that do not verify", 0x2000,
       [] {
         std::vector<uint8_t> b = {0xFF, 0x00, 0x20, 0xEF};
         b.insert(b.end(), 32, 0xAB);
         b.insert(b.end(), {0xFF, 0x00, 0x20, 0xDF});
         b.insert(b.end(), 32, 0xCD);
         return b;
       }()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw raw({19}, true);
    ASSERT_NE(raw.s, nullptr);
    int prot = 0;
    vk_get_session_protected_1(raw.s, &prot);
    ASSERT_EQ(prot, 1);
    std::vector<uint8_t> bytes = c.blocks;
    if (c.bit == 0x2000) {
      std::vector<uint8_t> m = raw.message(vkrec::enumerate("ZOV.Test", nullptr));
      bytes.insert(bytes.end(), m.begin(), m.end());
    }
    std::string want = "incorrect message (" + std::to_string(c.bit) + ")";
    size_t before = node->count_in_log(want);
    ASSERT_EQ(write(vk_raw::fd(raw.s), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    EXPECT_TRUE(vk_raw::closed_by_peer(raw.s, 5000));
    EXPECT_TRUE(qk::testing::Node::poll_until([&] { return node->count_in_log(want) > before; }))
        << node->log();
  }
}

TEST_F(Sessions, SignedSessionCarriesManyMessages) {
  int rc;
  vk_session_t s = open({19}, true, &rc);
  ASSERT_EQ(rc, 0);
  for (int i = 0; i < 20; ++i) {
    vk_response_t* r = nullptr;
    uint32_t n = 0;
    std::string name = "No.Such.Class." + std::to_string(i);
    ASSERT_EQ(run(s, vkrec::enumerate(name.c_str(), nullptr), &r, &n), 0) << current_error();
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(r[0].vk_error.vk_errnum, qorp::kErrClassUndefined);
    EXPECT_EQ(std::string(r[0].vk_error.vk_error_msg),
              "2610-301 The resource class name " + name + " is not defined.\n");
    vk_free_response_1(r);
  }
  vk_end_session_1(s);
}

TEST_F(Sessions, UnexpectedSetUpCommandClosesWithoutAnswer) {
  // A raw connection that sends a resource command before any set-up.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  std::string p = node->root("/var/qk/IW/soc/vk/clsrv");
  std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::vector<uint8_t> m = vk_raw::frame({vkrec::enumerate("ZOV.Test", nullptr)}, 19, 1, 0);
  ASSERT_EQ(write(fd, m.data(), m.size()), ssize_t(m.size()));
  char buf[64];
  EXPECT_EQ(read(fd, buf, sizeof buf), 0) << "closed, nothing answered";
  close(fd);
  EXPECT_TRUE(node->running());
}

// A message as a big-endian sender writes it: the header's words and halves, the record offset,
// and every word of the one record (set-up records without texts or blocks are all words).
std::vector<uint8_t> big_endian(const vkrec::Bytes& rec, uint32_t seq) {
  std::vector<uint8_t> m = vk_raw::frame({rec}, 19, seq, 0);
  const uint32_t first = qk::get_h32(m.data() + qorp::kHdrLen);
  auto sw32 = [&](size_t off) {
    qk::put_h32(m.data() + off, qk::bswap32(qk::get_h32(m.data() + off)));
  };
  auto sw16 = [&](size_t off) {
    qk::put_h16(m.data() + off, qk::bswap16(qk::get_h16(m.data() + off)));
  };
  for (size_t off : {qorp::kHdrTotalLen, qorp::kHdrMagic, qorp::kHdrSeq, qorp::kHdrLen,
                     qorp::kHdrCount, qorp::kHdrOffsets})
    sw32(off);
  sw16(qorp::kHdrMark);
  sw16(qorp::kHdrFlags);
  for (size_t off = first; off + 4 <= m.size(); off += 4) sw32(off);
  return m;
}

// The one answer record of the next message on a raw connection (within 10 s); false when the
// connection closed or nothing came.
bool read_answer(int fd, std::vector<uint8_t>* keep, vkrec::Response* out) {
  keep->clear();
  uint32_t want = 4;
  for (int waited = 0; keep->size() < want && waited < 10000;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 0) {
      waited += 100;
      continue;
    }
    uint8_t buf[4096];
    ssize_t n = read(fd, buf, std::min<size_t>(sizeof buf, want - keep->size()));
    if (n <= 0) return false;
    keep->insert(keep->end(), buf, buf + n);
    if (keep->size() == 4) want = qk::get_h32(keep->data());
  }
  if (keep->size() < want || want < 4) return false;
  std::vector<vkrec::Response> rs;
  std::string why;
  if (!vkrec::split_message(keep->data(), uint32_t(keep->size()), &rs, &why) || rs.size() != 1)
    return false;
  *out = rs[0];
  return true;
}

// A big-endian client negotiates like any other: its start command's flags word says it will
// negotiate (the start answer completes with 5), and the version command agrees on 19.
TEST_F(Sessions, BigEndianClientNegotiatesItsVersion) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sa {};
  sa.sun_family = AF_UNIX;
  std::string p = node->root("/var/qk/IW/soc/vk/clsrv");
  std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  vkrec::Bytes start = vkrec::start_session(true, {}, nullptr, {4242, 1000, "be_client", 1});
  qk::put_h32(start.data() + qorp::kCmdId, 1);
  std::vector<uint8_t> m = big_endian(start, 1);
  ASSERT_EQ(write(fd, m.data(), m.size()), ssize_t(m.size()));
  std::vector<uint8_t> keep;
  vkrec::Response r{};
  ASSERT_TRUE(read_answer(fd, &keep, &r)) << node->log();
  EXPECT_EQ(r.id(), 1u);
  EXPECT_EQ(r.error(), 0u);
  EXPECT_EQ(r.complete(), qorp::kCompleteFinal | qorp::kCompleteNegotiate)
      << "the daemon waits for the version command";

  vkrec::Bytes ver = vkrec::version({}, {17, 19});
  qk::put_h32(ver.data() + qorp::kCmdId, 2);
  m = big_endian(ver, 2);
  ASSERT_EQ(write(fd, m.data(), m.size()), ssize_t(m.size()));
  ASSERT_TRUE(read_answer(fd, &keep, &r)) << "the version command is answered\n" << node->log();
  EXPECT_EQ(r.id(), 2u);
  EXPECT_EQ(r.error(), 0u);
  EXPECT_EQ(r.u32(qorp::kSessWord60), 19u);
  EXPECT_EQ(keep[qorp::kHdrVersion], 19);
  close(fd);
  EXPECT_TRUE(node->running());
}

TEST_F(Sessions, TooManyDescriptorsAreRefused) {
  std::string p = node->root("/var/qk/IW/soc/vk/clsrv");
  std::vector<int> fds;
  size_t before = node->count_in_log("2610-203 The socket connection type C rejected.");
  // Enough connections to pass the daemon's descriptor limit (below FD_SETSIZE), whatever else
  // it holds open; root's connections are not held to the per-user limit of unfinished ones.
  struct rlimit lim {};
  getrlimit(RLIMIT_NOFILE, &lim);
  const int want = FD_SETSIZE + 16;
  if (lim.rlim_cur < rlim_t(want) + 64) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, rlim_t(want) + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  for (int i = 0; i < want; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    fds.push_back(fd);
  }
  EXPECT_TRUE(qk::testing::Node::poll_until([&] {
    return node->count_in_log("2610-203 The socket connection type C rejected.") > before;
  })) << node->log();
  for (int fd : fds) close(fd);
  // Once they are gone the daemon takes sessions again.
  EXPECT_TRUE(qk::testing::Node::poll_until([&] {
    vk_session_t s = open({19});
    if (!s) return false;
    vk_end_session_1(s);
    return true;
  }));
  EXPECT_TRUE(node->running());
}

}  // namespace

namespace {

// A daemon started with message authentication disabled (-M).
TEST(Policies, AuthenticationDisabledWithdrawsProtection) {
  QordNode n;
  ASSERT_TRUE(n.start("-M")) << n.node.log() << n.log();
  setenv("QK_ROOT", n.root.dir().c_str(), 1);
  int rc = -1;
  vk_session_t s = open({19, 18}, true, &rc);
  ASSERT_EQ(rc, 0) << current_error();
  uint32_t v = 0;
  int prot = -1;
  vk_get_session_version_1(s, &v);
  vk_get_session_protected_1(s, &prot);
  EXPECT_EQ(v, 19u);
  EXPECT_EQ(prot, 0) << "asked for, not agreed";
  vk_response_t* r = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(run(s, vkrec::enumerate("No.Such.Class", nullptr), &r, &count), 0) << current_error();
  EXPECT_EQ(r[0].vk_error.vk_errnum, qorp::kErrClassUndefined);
  vk_free_response_1(r);
  vk_end_session_1(s);
}

}  // namespace
