// Session set-up and framing inside the daemon's own handlers: version negotiation, the
// version-16 start, scopes, locale blocks, the message-authentication policy, the set-up
// deadline, big-endian senders and messages that do not fit.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk_rec.h"
#include "qord/client/dsec.h"
#include "qord/client/tests/core.h"
#include "qord/spine/qord_sched.h"

namespace {

using coretest::Core;
using Bytes = vkrec::Bytes;

Core* core;

class Env : public ::testing::Environment {
 public:
  void SetUp() override { core = new Core; }
  void TearDown() override { delete core; }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

vkrec::SessionInfo info(uint32_t scope) { return {4242, 1000, "setup_test", scope}; }

// The records of the messages the peer end got.
std::vector<vkrec::Response> answers(Core::Conn& k, std::vector<std::vector<uint8_t>>* keep) {
  *keep = core->responses(k);
  std::vector<vkrec::Response> out;
  for (auto& m : *keep) {
    std::vector<vkrec::Response> rs;
    std::string why;
    EXPECT_TRUE(vkrec::split_message(m.data(), uint32_t(m.size()), &rs, &why)) << why;
    out.insert(out.end(), rs.begin(), rs.end());
  }
  return out;
}

// Whether the daemon side of a connection has gone (the peer end reads end of file).
bool gone(Core::Conn& k) {
  core->drain_queues();
  if (k.alive()) return false;
  char c;
  return read(k.peer, &c, 1) == 0;
}

TEST(Setup, VersionNegotiation) {
  struct {
    std::vector<uint32_t> offered;
    uint32_t chosen;
  } cases[] = {{{17, 19}, 19}, {{18}, 18}, {{17, 18}, 18}, {{16}, 0}, {{}, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.offered));
    Core::Conn k = core->open(0, nullptr, nullptr, CCI_ST_START);
    core->send(k, {vkrec::start_session(true, vkrec::locale_block(), nullptr, info(1))});
    std::vector<std::vector<uint8_t>> keep;
    auto rs = answers(k, &keep);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].complete(), 5u) << "the start answer of a negotiating client";
    EXPECT_EQ(k.c->state, CCI_ST_VERSION);
    core->send(k, {vkrec::version(vkrec::locale_block(), c.offered)});
    rs = answers(k, &keep);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].u32(qorp::kSessWord60), c.chosen);
    if (c.chosen) {
      EXPECT_EQ(rs[0].error(), 0u);
      EXPECT_EQ(k.c->state, CCI_ST_METHODS);
      EXPECT_EQ(k.c->version, c.chosen);
      // The answer's header carries the agreed version.
      EXPECT_EQ(keep[0][qorp::kHdrVersion], c.chosen);
      core->close(k);
    } else {
      EXPECT_EQ(rs[0].error(), 0x20001u);
      EXPECT_EQ(keep[0][qorp::kHdrVersion], 17) << "recorded as 17";
      EXPECT_TRUE(gone(k)) << "an error answer closes the connection once written";
      core->close(k);
    }
  }
}

TEST(Setup, Version16StartAndScopes) {
  struct {
    uint32_t requested;
    uint32_t error;
  } cases[] = {{1, 0},
               {8, 0},
               {3, 0},
               {0, 0},
               {16, 0},
               {2, qorp::kErrScope},
               {4, qorp::kErrScope},
               {64, qorp::kErrScope}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.requested);
    Core::Conn k = core->open(0, nullptr, nullptr, CCI_ST_START);
    core->send(k, {vkrec::start_session(false, vkrec::locale_block(), nullptr, info(c.requested))});
    std::vector<std::vector<uint8_t>> keep;
    auto rs = answers(k, &keep);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].error(), c.error);
    if (c.error == 0) {
      EXPECT_EQ(k.c->state, CCI_ST_AUTH) << "no method list: straight to authentication";
      EXPECT_EQ(k.c->version, 16);
      EXPECT_EQ(k.c->flags & CCI_SCOPE_MASK, uint32_t(CCI_SCOPE_LOCAL));
      EXPECT_EQ(k.c->pid, 4242);
      EXPECT_STREQ(k.c->name, "setup_test");
      EXPECT_EQ(rs[0].u32(qorp::kRspV16), 0u);
      EXPECT_EQ(rs[0].u32(qorp::kSessWord56), 0xFFFFFFFFu) << "no data";
    } else {
      EXPECT_TRUE(gone(k));
    }
    core->close(k);
  }
}

TEST(Setup, LocaleBlocksThatWouldLeaveTheCatalogsAreNotKept) {
  auto block = [](const std::string& messages) {
    qk::Writer w;
    w.h32(0);
    w.h32(1);
    for (const char* s : {"UTF-8", "C", "C", "C", "C", "C"}) w.cstr(s);
    w.cstr(messages);
    w.align(4);
    Bytes b = w.take();
    qk::put_h32(b.data(), uint32_t(b.size()));
    return b;
  };
  struct {
    std::string messages;
    bool kept;
  } cases[] = {{"de_DE", true}, {"../../../../etc", false}, {"x/../y", false}, {".", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.messages);
    Core::Conn k = core->open(0, nullptr, nullptr, CCI_ST_START);
    core->send(k, {vkrec::start_session(false, block(c.messages), nullptr, info(1))});
    ASSERT_TRUE(k.alive());
    if (c.kept) {
      EXPECT_STREQ(k.c->locale_name, c.messages.c_str());
      EXPECT_NE(k.c->locale, nullptr);
    } else {
      EXPECT_EQ(k.c->locale, nullptr) << "the daemon's own locale block stands in";
      EXPECT_STRNE(k.c->locale_name, c.messages.c_str());
    }
    core->close(k);
  }
}

TEST(Setup, UnexpectedCommandsCloseWithoutAnswer) {
  struct {
    uint16_t state;
    Bytes rec;
  } cases[] = {
      {CCI_ST_START, vkrec::version(vkrec::locale_block(), {19})},
      {CCI_ST_VERSION, vkrec::start_session(true, vkrec::locale_block(), nullptr, info(1))},
      {CCI_ST_AUTH, vkrec::methods({0, 0, 0, 0})},
      {CCI_ST_PROTECT, vkrec::session_info(info(1))},
      {CCI_ST_INFO, vkrec::protect(true)},
  };
  for (auto& c : cases) {
    Core::Conn k = core->open(19, nullptr, nullptr, c.state);
    core->send(k, {c.rec});
    std::vector<std::vector<uint8_t>> keep;
    EXPECT_FALSE(k.alive()) << c.state;
    EXPECT_TRUE(core->responses(k).empty());
    core->close(k);
  }
  // Authentication without a token is refused with 0x70002.
  Core::Conn k = core->open(17, nullptr, nullptr, CCI_ST_AUTH);
  core->send(k, {vkrec::authenticate(nullptr)});
  std::vector<std::vector<uint8_t>> keep;
  auto rs = answers(k, &keep);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].error(), 0x70002u);
  core->close(k);
}

TEST(Setup, PolicyRefusesRemoteAuthenticatedClientsWithoutProtection) {
  struct {
    const char* what;
    bool remote;
    const char* identity;
    bool required;
    bool refused;
  } cases[] = {
      {"remote, authenticated, -m", true, "alice@nodeA", true, true},
      {"remote, unauthenticated, -m", true, "UNAUTHENT", true, false},
      {"local, authenticated, -m", false, "root@LOCALHOST", true, false},
      {"remote, authenticated, no -m", true, "alice@nodeA", false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.required) qord_flags |= QF_MSGAUTH_REQUIRED;
    Core::Conn k = core->open(17, c.identity, nullptr, CCI_ST_AUTH);
    if (c.remote) {
      k.c->flags |= CCI_F_REMOTE;
      remote_client_count++;
    }
    size_t at = core->log().size();
    // The security thread's final answer to the authentication.
    cci_queue_session_response(k.c, qorp::kCmdAuthenticate, 9, nullptr, 0, true, 0, nullptr);
    std::vector<std::vector<uint8_t>> keep;
    auto rs = answers(k, &keep);
    ASSERT_EQ(rs.size(), 1u) << "the answer is sent either way";
    bool logged = core->log().find("(512)", at) != std::string::npos;
    EXPECT_EQ(logged, c.refused);
    EXPECT_EQ(!k.alive(), c.refused);
    if (!c.refused) {
      EXPECT_EQ(k.c->state, CCI_ST_INFO);
    }
    qord_flags &= ~QF_MSGAUTH_REQUIRED;
    core->close(k);
  }
}

int64_t fake_now;
int64_t fake_clock() { return fake_now; }
void no_arm(int64_t) {}

TEST(Setup, SessionsThatDoNotFinishSetUpAreClosed) {
  auto clock = sched_clock;
  auto arm = sched_arm;
  sched_clock = fake_clock;
  sched_arm = no_arm;
  cci_setup_deadline = 60;
  int pending = sched_pending_actions();
  Core::Conn slow = core->open(0, nullptr, nullptr, CCI_ST_START);
  Core::Conn done = core->open(19);
  // However many connections are in set-up, the scheduler holds one action for their deadlines
  // (an action each made every accept walk past all of them).
  std::vector<Core::Conn> more;
  for (int i = 0; i < 20; ++i) {
    fake_now += 10 * 1000000;
    more.push_back(core->open(0, nullptr, nullptr, CCI_ST_START));
  }
  EXPECT_EQ(sched_pending_actions(), pending + 1);
  size_t at = core->log().size();
  fake_now += 59LL * 1000000000 - 200 * 1000000;
  sched_process_work_queue();
  EXPECT_TRUE(slow.alive());
  fake_now += 2LL * 1000000000;
  sched_process_work_queue();
  EXPECT_FALSE(slow.alive());
  EXPECT_TRUE(done.alive()) << "an open session has no deadline";
  for (const Core::Conn& m : more) EXPECT_FALSE(m.alive());
  EXPECT_NE(core->log().find("incorrect message (1024)", at), std::string::npos);
  EXPECT_EQ(sched_pending_actions(), pending) << "no deadline is left to wait for";
  core->close(slow);
  core->close(done);
  for (Core::Conn& m : more) core->close(m);
  cci_setup_deadline = 0;
  sched_clock = clock;
  sched_arm = arm;
}

// A request as a big-endian sender writes it: every header word and the enumerate record's words.
std::vector<uint8_t> big_endian_enumerate(const char* cls, uint32_t seq) {
  Bytes rec = vkrec::enumerate(cls, nullptr);
  qk::put_h32(rec.data() + qorp::kCmdId, 77);
  std::vector<uint8_t> m = vk_raw::frame({rec}, 19, seq, 0);
  auto sw = [&](size_t off) {
    qk::put_h32(m.data() + off, qk::bswap32(qk::get_h32(m.data() + off)));
  };
  for (size_t off : {0, 8, 16, 20, 24, 28}) sw(off);
  qk::put_h16(m.data() + 12, qk::bswap16(qk::get_h16(m.data() + 12)));
  qk::put_h16(m.data() + 14, qk::bswap16(qk::get_h16(m.data() + 14)));
  for (size_t off = 32; off < 32 + 40; off += 4) sw(off);
  return m;
}

TEST(Framing, BigEndianSenderIsConverted) {
  Core::Conn k = core->open(19);
  core->send_raw(k, big_endian_enumerate("No.Such.Class", 1));
  std::vector<std::vector<uint8_t>> keep;
  auto rs = answers(k, &keep);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].id(), 77u);
  EXPECT_EQ(rs[0].error(), 0x30002u);
  std::string text;
  rs[0].message(&text);
  EXPECT_EQ(text, "2610-301 The resource class name No.Such.Class is not defined.\n");
  EXPECT_EQ(keep[0][qorp::kHdrOrder], qorp::kOrderLittle) << "answers go out in the daemon's order";
  core->close(k);
}

// Writes the stream to the connection in the given pieces, running the read handler as the
// loop would whenever the daemon's end is readable.
void write_in_pieces(Core::Conn& k, const std::vector<uint8_t>& stream,
                     const std::vector<size_t>& ends) {
  size_t at = 0;
  for (size_t end : ends) {
    ASSERT_LE(end, stream.size());
    ASSERT_EQ(write(k.peer, stream.data() + at, end - at), ssize_t(end - at));
    at = end;
    while (k.alive() && Core::readable(k.c->fd))
      cci_read_client_soc(reinterpret_cast<uintptr_t>(k.c));
  }
}

TEST(Framing, RequestsAreAnsweredHoweverTheirBytesArrive) {
  // Three requests on one connection; whatever one read brings in (several whole requests,
  // a piece of a header, a request and the start of the next), each is answered once, in
  // order, and a piece waits for the rest without the connection being refused.
  std::vector<std::vector<uint8_t>> msgs;
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < 3; ++i) {
    std::string name = "No.Such.Class." + std::to_string(i);
    Bytes rec = vkrec::enumerate(name.c_str(), nullptr);
    qk::put_h32(rec.data() + qorp::kCmdId, 500 + i);
    msgs.push_back(vk_raw::frame({rec}, 19, i + 1, 0));
    stream.insert(stream.end(), msgs.back().begin(), msgs.back().end());
  }
  size_t l0 = msgs[0].size(), l1 = msgs[1].size(), all = stream.size();
  std::vector<size_t> bytewise;
  for (size_t i = 1; i <= all; ++i) bytewise.push_back(i);
  struct {
    const char* what;
    std::vector<size_t> ends;
  } cases[] = {
      {"all three in one write", {all}},
      {"one byte per write", bytewise},
      {"inside the first header, then the rest", {10, all}},
      {"a request and a piece of the next header", {l0 + 5, l0 + l1 + 31, all}},
      {"a header alone, then its body with the next two", {32, all}},
      {"each body but its last byte", {l0 - 1, l0 + l1 - 1, all - 1, all}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Core::Conn k = core->open(19);
    write_in_pieces(k, stream, c.ends);
    ASSERT_TRUE(k.alive());
    std::vector<std::vector<uint8_t>> keep;
    auto rs = answers(k, &keep);
    ASSERT_EQ(rs.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(rs[i].id(), 500 + i);
      EXPECT_EQ(rs[i].error(), 0x30002u);
    }
    core->close(k);
  }
}

TEST(Framing, ARequestThatEndsTheConnectionStopsWhatTheSameReadBroughtIn) {
  // The connection is refused or closed in the middle of what one read brought in, by the
  // framing, by the header check or by the set-up step; nothing after it is handled and
  // nothing of the freed connection is touched.
  struct {
    const char* what;
    uint16_t state;
    uint32_t mask;  // the refusal logged (0: closed without one)
    std::vector<uint8_t> (*bad)();
  } cases[] = {
      {"a length below the header", CCI_ST_OPEN, 0x800,
       [] {
         auto m = vk_raw::frame({vkrec::enumerate("B", nullptr)}, 19, 2, 0);
         qk::put_h32(m.data(), 16);
         return m;
       }},
      {"a bad magic number", CCI_ST_OPEN, 0x2,
       [] {
         auto m = vk_raw::frame({vkrec::enumerate("B", nullptr)}, 19, 2, 0);
         qk::put_h32(m.data() + qorp::kHdrMagic, 0);
         return m;
       }},
      {"a set-up command out of turn", CCI_ST_INFO, 0,
       [] { return vk_raw::frame({vkrec::protect(true)}, 19, 2, 0); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Core::Conn k = core->open(19, nullptr, nullptr, c.state);
    std::vector<uint8_t> stream;
    if (c.state == CCI_ST_OPEN) {
      k.c->identity = ident_make("root@LOCALHOST", "root");
      stream = vk_raw::frame({vkrec::enumerate("A", nullptr)}, 19, 1, 0);
    } else {
      k.c->req_seq = 1;
    }
    auto bad = c.bad();
    stream.insert(stream.end(), bad.begin(), bad.end());
    for (uint32_t i = 3; i < 6; ++i) {
      auto m = vk_raw::frame({vkrec::enumerate("C", nullptr)}, 19, i, 0);
      stream.insert(stream.end(), m.begin(), m.end());
    }
    size_t at = core->log().size();
    write_in_pieces(k, stream, {stream.size()});
    EXPECT_FALSE(k.alive());
    if (c.mask) {
      EXPECT_NE(core->log().find("incorrect message (" + std::to_string(c.mask) + ")", at),
                std::string::npos);
    }
    EXPECT_TRUE(core->take_blocks().empty());
    core->close(k);
  }
}

TEST(Framing, MessagesThatDoNotFitAreRefused) {
  struct {
    const char* what;
    uint32_t mask;
    std::vector<uint8_t> (*make)();
  } cases[] = {
      {"a length above the cap", 0x800,
       [] {
         std::vector<uint8_t> m = vk_raw::frame({vkrec::enumerate("A", nullptr)}, 19, 1, 0);
         qk::put_h32(m.data(), qorp::kMaxMessage + 1);
         m.resize(32);
         return m;
       }},
      {"a length below the header", 0x800,
       [] {
         std::vector<uint8_t> m = vk_raw::frame({vkrec::enumerate("A", nullptr)}, 19, 1, 0);
         qk::put_h32(m.data(), 16);
         m.resize(32);
         return m;
       }},
      {"a string beyond its record", 0x4000,
       [] {
         Bytes rec = vkrec::enumerate("ZOV.Test", nullptr);
         qk::put_h32(rec.data() + qorp::kCmdClass, 4000);
         return vk_raw::frame({rec}, 19, 1, 0);
       }},
      {"a record too short for its fields", 0x4000,
       [] {
         Bytes rec(16, 0);
         qk::put_h32(rec.data(), 16);
         qk::put_h32(rec.data() + 4, qorp::kCmdSetHandle);
         return vk_raw::frame({rec}, 19, 1, 0);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Core::Conn k = core->open(19);
    size_t at = core->log().size();
    core->send_raw(k, c.make());
    EXPECT_FALSE(k.alive());
    EXPECT_NE(core->log().find("incorrect message (" + std::to_string(c.mask) + ")", at),
              std::string::npos);
    core->close(k);
  }
}

TEST(Framing, ClientThatStopsReadingIsClosed) {
  uint64_t cap = cci_max_queued_output;
  cci_max_queued_output = 256 * 1024;
  Core::Conn k = core->open(19);
  size_t at = core->log().size();
  // Answers pile up unread until the queue passes the cap.
  for (int i = 0; i < 400 && k.alive(); ++i) {
    std::vector<Bytes> recs(50, vkrec::enumerate("No.Such.Class", nullptr));
    core->send(k, recs);
    core->drain_queues();
    sched_process_work_queue();
  }
  EXPECT_FALSE(k.alive());
  EXPECT_NE(core->log().find("incorrect message (32768)", at), std::string::npos);
  core->close(k);
  cci_max_queued_output = cap;
}

}  // namespace

namespace {

// Applies the thread's answers until `done` holds (or a second passes).
template <class P>
bool until(P done) {
  for (int i = 0; i < 200; ++i) {
    dsec_get_response(0);
    if (done()) return true;
    usleep(5000);
  }
  return false;
}

// The security thread of this process, started once, its service enabled (as a daemon's is
// before it accepts a client).
void security_thread() {
  static bool started = false;
  if (started) return;
  make_sec_thread();
  uint32_t answered = daemon_cntrs[DC_SEC_DEQ_RSP];
  dsec_enable_security();
  ASSERT_TRUE(until([&] { return daemon_cntrs[DC_SEC_DEQ_RSP] > answered; }));
  started = true;
}

struct Exchange {
  sec_context_t ctx = nullptr;
  ~Exchange() { sec_end_context(ctx); }
};

// The answers of one connection without applying the security thread's (so that what it
// looks up is not known here yet).
std::vector<vkrec::Response> own_answers(Core::Conn& k, std::vector<std::vector<uint8_t>>* keep) {
  std::vector<vkrec::Response> rs;
  for (int i = 0; i < 200 && rs.empty(); ++i) {
    rs = answers(k, keep);
    if (rs.empty()) usleep(5000);
  }
  return rs;
}

// The first round is answered on the main thread (its key agreement follows once the answer has
// gone), which asks the security thread to look up the peer's user meanwhile (it may wait for a
// name service). The last round is answered on the main thread when that name is back, and
// behind the look-up on the thread when it comes first; either way the identity is the kernel's
// peer.
TEST(Security, TwoRoundAuthenticationLastRoundWaitsOnlyForTheUserLookUp) {
  security_thread();
  struct {
    uint16_t version;
    bool name_first;
  } cases[] = {{19, true}, {17, true}, {19, false}, {17, false}};
  for (auto& cs : cases) {
    SCOPED_TRACE(testing::Message()
                 << cs.version << (cs.name_first ? " name first" : " step first"));
    Core::Conn k = core->open(cs.version, nullptr, nullptr, CCI_ST_AUTH);
    Exchange x;
    ASSERT_EQ(sec_client_setup(k.peer, 0, &x.ctx), 0);
    sec_buffer_t t{};
    ASSERT_EQ(sec_client_initial_token(x.ctx, SEC_METHOD_LOCAL, &t), 0);
    Bytes token(t.value, t.value + t.length);
    sec_release_buffer(&t);
    for (int round = 0; round < 2; ++round) {
      uint32_t queued = daemon_cntrs[DC_SEC_ENQ_REQ];
      core->send(k, {vkrec::authenticate(&token)});
      // Round 0: the look-up and the next connection's key pair go to the thread, the answer
      // does not. Round 1: nothing when the name is known.
      EXPECT_EQ(daemon_cntrs[DC_SEC_ENQ_REQ] - queued,
                round == 0 ? 2u : !cs.name_first ? 1u : 0u)
          << "round " << round << " on the wrong thread";
      std::vector<std::vector<uint8_t>> keep;
      std::vector<vkrec::Response> rs;
      if (round == 0 || cs.name_first) {
        rs = own_answers(k, &keep);
      } else {
        ASSERT_TRUE(until([&] {
          rs = answers(k, &keep);
          return !rs.empty();
        }));
      }
      ASSERT_FALSE(rs.empty());
      ASSERT_EQ(rs[0].error(), 0u);
      EXPECT_EQ(rs[0].complete(), round == 0 ? 0u : 1u) << "the first answer is not final";
      EXPECT_EQ(k.c->state,
                round == 0 ? CCI_ST_AUTH : (cs.version >= 18 ? CCI_ST_PROTECT : CCI_ST_INFO));
      if (round == 0 && cs.name_first) {
        ASSERT_TRUE(until([&] { return k.c->sec_peer_named; }));
      }
      uint32_t off = rs[0].u32(qorp::kSessWord56), len = rs[0].u32(qorp::kSessWord60);
      sec_buffer_t out{};
      int crc = sec_client_continue(x.ctx, rs[0].p + off, len, &out);
      EXPECT_EQ(crc, round == 0 ? SEC_CONTINUE : SEC_OK);
      token.assign(out.value, out.value + out.length);
      sec_release_buffer(&out);
    }
    ASSERT_NE(k.c->identity, nullptr);
    EXPECT_EQ(std::string(ident_network(k.c->identity)),
              std::string(getpwuid(getuid())->pw_name) + "@" + str_node_ID)
        << "LOCALHOST becomes the node id";
    EXPECT_EQ(k.c->sec_ctx != nullptr, cs.version >= 18) << "kept only where protection may follow";
    // Nothing left at the thread for the connection.
    ASSERT_TRUE(until([&] { return k.c->sec_outstanding == 0; }));
    core->close(k);
  }
}

// A client sends its protection request in the same write as its last token. The request is
// answered after the token, in the state the token left, whether the token is answered here or
// (its user not looked up yet) on the security thread; a request that comes with a token that
// is not the last, or with one that fails, is never answered and the connection closes.
TEST(Security, ProtectionSentWithTheLastTokenIsAnsweredAfterIt) {
  security_thread();
  enum Token { kLast, kFirst, kBroken };
  struct {
    const char* what;
    Token with;
    bool name_first;
  } cases[] = {{"last token, name known", kLast, true},
               {"last token at the thread", kLast, false},
               {"first token", kFirst, true},
               {"broken last token at the thread", kBroken, false}};
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    Core::Conn k = core->open(19, nullptr, nullptr, CCI_ST_AUTH);
    Exchange x;
    ASSERT_EQ(sec_client_setup(k.peer, 0, &x.ctx), 0);
    sec_buffer_t t{};
    ASSERT_EQ(sec_client_initial_token(x.ctx, SEC_METHOD_LOCAL, &t), 0);
    Bytes token(t.value, t.value + t.length);
    sec_release_buffer(&t);
    // Both commands as the client writes them: two messages in one write.
    auto both = [&] {
      Bytes recs[2] = {vkrec::authenticate(&token), vkrec::protect(true)};
      std::vector<uint8_t> m;
      for (uint32_t i = 0; i < 2; ++i) {
        qk::put_h32(recs[i].data() + qorp::kCmdId, 200 + i);
        std::vector<uint8_t> one = vk_raw::frame({recs[i]}, 19, ++k.seq, 0);
        m.insert(m.end(), one.begin(), one.end());
      }
      core->send_raw(k, m);
    };
    if (cs.with == kFirst) {
      both();
      std::vector<std::vector<uint8_t>> keep;
      std::vector<vkrec::Response> rs = own_answers(k, &keep);
      EXPECT_TRUE(until([&] { return gone(k); }));
      for (auto& r : rs) {
        EXPECT_NE(r.code(), qorp::kCmdProtect) << "answered in the wrong state";
      }
      core->close(k);
      continue;
    }
    core->send(k, {vkrec::authenticate(&token)});
    std::vector<std::vector<uint8_t>> keep;
    std::vector<vkrec::Response> rs = own_answers(k, &keep);
    ASSERT_EQ(rs.size(), 1u);
    uint32_t off = rs[0].u32(qorp::kSessWord56), len = rs[0].u32(qorp::kSessWord60);
    sec_buffer_t out{};
    ASSERT_EQ(sec_client_continue(x.ctx, rs[0].p + off, len, &out), SEC_CONTINUE);
    ASSERT_EQ(sec_client_token_is_last(x.ctx), 1);
    token.assign(out.value, out.value + out.length);
    sec_release_buffer(&out);
    if (cs.with == kBroken) token.back() ^= 0x1;
    if (cs.name_first) {
      ASSERT_TRUE(until([&] { return k.c->sec_peer_named; }));
    }
    both();
    rs.clear();
    ASSERT_TRUE(until([&] {
      std::vector<vkrec::Response> more = answers(k, &keep);
      rs.insert(rs.end(), more.begin(), more.end());
      return rs.size() >= (cs.with == kLast ? 2u : 1u) || !k.alive();
    }));
    ASSERT_FALSE(rs.empty());
    EXPECT_EQ(rs[0].code(), qorp::kCmdAuthenticate);
    if (cs.with == kBroken) {
      EXPECT_NE(rs[0].error(), 0u);
      EXPECT_TRUE(until([&] { return gone(k); }));
      EXPECT_EQ(rs.size(), 1u) << "the protection request was answered after a failed token";
      core->close(k);
      continue;
    }
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].error(), 0u);
    EXPECT_EQ(rs[0].complete(), 1u);
    EXPECT_EQ(rs[1].code(), qorp::kCmdProtect);
    EXPECT_EQ(rs[1].error(), 0u);
    EXPECT_EQ(rs[1].u32(qorp::kSessWord56), 1u) << "protection agreed";
    EXPECT_EQ(k.c->state, CCI_ST_INFO);
    EXPECT_TRUE(k.c->flags & CCI_F_PROTECT);
    EXPECT_EQ(k.c->held_setup, nullptr);
    ASSERT_TRUE(until([&] { return k.c->sec_outstanding == 0; }));
    core->close(k);
  }
}

TEST(Security, AnswerForAClosedConnectionIsDropped) {
  security_thread();
  Core::Conn k = core->open(19, nullptr, nullptr, CCI_ST_AUTH);
  Exchange x;
  ASSERT_EQ(sec_client_setup(k.peer, 0, &x.ctx), 0);
  sec_buffer_t t{};
  ASSERT_EQ(sec_client_initial_token(x.ctx, SEC_METHOD_LOCAL, &t), 0);
  Bytes token(t.value, t.value + t.length);
  sec_release_buffer(&t);
  core->send(k, {vkrec::authenticate(&token)});
  std::vector<std::vector<uint8_t>> keep;
  std::vector<vkrec::Response> rs = own_answers(k, &keep);
  ASSERT_FALSE(rs.empty());
  ASSERT_EQ(rs[0].error(), 0u);
  sec_buffer_t out{};
  uint32_t off = rs[0].u32(qorp::kSessWord56), len = rs[0].u32(qorp::kSessWord60);
  ASSERT_EQ(sec_client_continue(x.ctx, rs[0].p + off, len, &out), SEC_CONTINUE);
  token.assign(out.value, out.value + out.length);
  sec_release_buffer(&out);
  // The last round goes to the security thread (behind the look-up of the user, not applied
  // yet); the connection closes before the answers (the last carries the context kept for
  // protection) come back: both are dropped.
  uint32_t missed = daemon_cntrs[DC_SEC_MISSED_RSPS];
  core->send(k, {vkrec::authenticate(&token)});
  core->close(k);
  EXPECT_TRUE(until([&] { return daemon_cntrs[DC_SEC_MISSED_RSPS] == missed + 2; }));
}

}  // namespace

namespace {

TEST(Framing, LargeGroupsAreAnsweredOrRefusedWhole) {
  // More refused commands than one message can carry: the answers continue in the next message.
  Core::Conn k = core->open(19);
  std::vector<Bytes> recs(33000, vkrec::enumerate("", nullptr));
  core->send(k, recs);
  ASSERT_TRUE(k.alive());
  core->drain_queues();
  size_t answered = 0, messages = 0;
  std::vector<uint8_t> buf;
  for (;;) {
    uint8_t tmp[1 << 16];
    while (Core::readable(k.peer)) {
      ssize_t n = read(k.peer, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.insert(buf.end(), tmp, tmp + n);
    }
    size_t at = 0;
    while (buf.size() - at >= 32 && buf.size() - at >= qk::get_h32(buf.data() + at)) {
      uint32_t len = qk::get_h32(buf.data() + at);
      std::vector<vkrec::Response> rs;
      std::string why;
      ASSERT_TRUE(vkrec::split_message(buf.data() + at, len, &rs, &why)) << why;
      for (auto& r : rs) EXPECT_EQ(r.error(), 0x30018u);
      answered += rs.size();
      messages++;
      at += len;
    }
    buf.erase(buf.begin(), buf.begin() + long(at));
    if (answered >= recs.size() || !k.alive()) break;
    // The daemon writes the rest as the socket drains.
    if (k.alive() && k.c->wq.head) cci_send_rsp(k.c);
  }
  EXPECT_EQ(answered, recs.size());
  EXPECT_GE(messages, 2u);
  core->close(k);
  // An ordered group too large for one tracking block is refused as a whole.
  Core::Conn o = core->open(19);
  qk_resource_handle_t h{uint16_t(100 | 0x4000), 0, {1, 2, 3, 4}};
  std::vector<Bytes> many(32766, vkrec::query_handle(true, h, {}));
  core->send(o, many, qorp::kGroupOrdered);
  EXPECT_FALSE(o.alive());
  EXPECT_TRUE(core->take_blocks().empty());
  core->close(o);
}

}  // namespace
