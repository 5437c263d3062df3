// One qord node of a two-node peer domain, and the test as the other node: it speaks the peer
// protocol itself over the messaging stand-in, as a big-endian host would write it. A command
// for a class the node has is run there and answered to the test's send-message block; one for
// a class it does not have is rejected, except the kinds that are never answered. An event the
// test sends for a client's registration reaches the client in the client's own byte order, and
// so do the test's answers to the node's commands.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_msg.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/di/di_image.h"
#include "platform/pmsg/pmsg.h"
#include "platform/pmsg/qorp.h"
#include "platform/prm/prm.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_events.h"
#include "qord/peer/pci/tests/peer_pair.h"
#include "qord/peer/wire/pcnv.h"
#include "qord/peer/wire/pseg.h"
#include "testing/node.h"
#include "testing/testrm/rm_node.h"

namespace {

using qk::qord_peer_test::configure_pair_node;
using qk::qord_peer_test::free_udp_port;
using qk::qord_peer_test::start_pair_node;
using qk::testing::RmNode;
using qk::testing::TempRoot;
using qk::testing::write_file;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kIdT = qk::qord_peer_test::kPairId[2];  // the test's own node

void sw16(peer::Bytes& b, size_t off) {
  qk::put_h16(b.data() + off, qk::bswap16(qk::get_h16(b.data() + off)));
}
void sw32(peer::Bytes& b, size_t off) {
  qk::put_h32(b.data() + off, qk::bswap32(qk::get_h32(b.data() + off)));
}

// The peer's locale block, as this process's own.
peer::Bytes locale_block() {
  cu_locale_info_t* info = nullptr;
  EXPECT_EQ(cu_get_locale_info_1(&info), 0);
  uint32_t size = 0;
  EXPECT_EQ(qk_pmsg_size_locale_info_1(info, &size), 0);
  peer::Bytes b(size);
  EXPECT_EQ(qk_pmsg_build_locale_info_1(info, b.data(), size), 0);
  cu_rel_locale_info_1(info);
  return b;
}

// A client identity record for root at the peer's node.
peer::Bytes identity() {
  std::string net = "root@0x00aa000000000002";
  uint32_t n = uint32_t(net.size()) + 1;
  uint32_t size = (20 + n + 7) & ~7u;
  peer::Bytes id(size, 0);
  qk::put_h32(id.data(), size);
  qk::put_h32(id.data() + 4, 1);
  qk::put_h32(id.data() + 8, uint32_t(net.find('@') + 1));
  qk::put_h32(id.data() + 16, n);
  std::memcpy(id.data() + 20, net.c_str(), n);
  return id;
}

// A peer command for one enumeration of a class (kind 4), written big-endian throughout.
peer::Bytes be_enumerate(uint16_t class_id, uint8_t kind) {
  peer::Bytes loc = locale_block();
  peer::Bytes id = identity();
  // The group: header with one command offset, the locale, the enumerate record.
  size_t loc_at = 56 + 8, rec_at = loc_at + loc.size();
  peer::Bytes g(rec_at + 8, 0);
  qk::put_h32(g.data(), (2u << 24) | uint32_t(g.size()));
  qk::put_h32(g.data() + 20, 1);
  qk::put_h32(g.data() + 28, uint32_t(loc.size()));
  qk::put_h32(g.data() + 32, 0xFFFFFFFF);
  qk::put_h32(g.data() + 40, uint32_t(loc_at));
  qk::put_h32(g.data() + 56, uint32_t(rec_at));
  std::memcpy(g.data() + loc_at, loc.data(), loc.size());
  qk::put_h32(g.data() + rec_at, 8);
  qk::put_h16(g.data() + rec_at + 4, 0x4006);
  for (size_t off : {0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56}) sw32(g, off);
  EXPECT_EQ(peer::qk_convert_peer_locinfo(g.data() + loc_at, loc.size()), 0);
  sw32(g, rec_at);
  sw16(g, rec_at + 4);
  sw16(g, rec_at + 6);

  peer::PeerCommand c;
  c.class_id = class_id;
  c.flags = peer::kPcmdFClass | peer::kPcmdFSubdivided | 0x0400;
  c.kind = kind;
  c.version = 19;
  c.nslots = 1;
  c.locale = loc;
  EXPECT_EQ(peer::qk_convert_peer_locinfo(c.locale.data(), c.locale.size()), 0);
  c.identity = id;
  EXPECT_EQ(peer::qk_convert_peer_credinfo(c.identity.data(), c.identity.size()), 0);
  c.rows = {qk::bswap16(9)};  // the enumerate row of the command table
  c.data = g;
  peer::Bytes p = peer::build_peer_command(c);
  for (size_t off : {0, 2, 6}) sw16(p, off);
  for (size_t off = 8; off < 32; off += 4) sw32(p, off);
  return p;
}

class PeerWire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.ok()) << a.node().log();
    uint16_t pa = free_udp_port(), pt = free_udp_port();
    std::string r = a.root();
    configure_pair_node(r, 1, pa, pt, {"nodeA", "nodeT"});
    ASSERT_TRUE(write_file(t("/etc/services"), "qor\t" + std::to_string(pt) + "/udp\n"));
    ASSERT_TRUE(write_file(t("/var/qk/cfg/qk_prm.nodes"), "1 127.0.0.1 " + std::to_string(pa)));
    setenv("QK_ROOT", t.dir().c_str(), 1);
    ASSERT_EQ(PrmSRCInit(
                  "qor", [](uint32_t, void*, int, int, int) {}, &fd, 0, 1),
              0);
    start_pair_node(a, [](RmNode& n) {
      n.write_script("resources 2\n");
      return n.start_manager();
    });
    if (HasFatalFailure()) return;
    // The node hears the test's heartbeats and the test the node's.
    int level = 0;
    receive(
        8000, [&](std::vector<peer::Bytes>&, bool) { return false; },
        [&] { return PrmDRCGetRemoteToken(1, &level) == 0 && level == 3; });
    ASSERT_EQ(level, 3) << a.default_log();
  }
  void TearDown() override { PrmShutdown(); }

  // Sends one message of segments to node 1.
  void send(std::vector<peer::Bytes>& segs) {
    for (peer::Bytes& s : segs) {
      PrmPiece p{s.data(), s.size()};
      ASSERT_EQ(PrmSendMsg(1, &p, 1, nullptr, 0), 0);
    }
  }
  // Receives complete messages for up to `ms`, handing each to `on` until it returns true.
  template <class F>
  bool receive(
      int ms, F on, const std::function<bool()>& done = [] { return false; }) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    peer::Reassembly ra;
    std::vector<uint8_t> buf(70000);
    while (Clock::now() < end) {
      if (done()) return true;
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 20);
      PrmRetry();
      if (!(p.revents & POLLIN)) continue;
      uint32_t from = 0;
      int len = int(buf.size());
      int r = PrmRecvFrom(&from, buf.data(), &len, nullptr);
      if (r < 0) continue;
      peer::Bytes seg(buf.begin(), buf.begin() + r);
      bool foreign = false;
      peer::SegHdr h;
      if (!peer::seg_accept(seg.data(), seg.size(), &foreign, &h)) continue;
      if (ra.add(std::move(seg)) != peer::Reassembly::kComplete) continue;
      std::vector<peer::Bytes> msg = ra.take();
      if (on(msg, foreign)) return true;
    }
    return false;
  }
  // The segments of a peer command as a big-endian sender writes them.
  std::vector<peer::Bytes> be_segments(const peer::Bytes& pcmd, uint32_t index, uint32_t msg_id) {
    peer::SegHdr h;
    h.msg_id = msg_id;
    h.index = index;
    h.incarnation = 0x0102030405060708;
    std::vector<peer::Bytes> segs = peer::build_command_segments(pcmd, {}, h);
    for (peer::Bytes& s : segs) {
      EXPECT_EQ(peer::qk_convert_peer_pmh(s.data(), peer::kSegHdr), 0);
      s[peer::kSegRepAt] = peer::kRepBig;
    }
    return segs;
  }

  TempRoot t;  // the test's own node
  RmNode a;
  int fd = -1;
};

}  // namespace

TEST_F(PeerWire, BigEndianCommandIsRunAndAnsweredToItsSender) {
  std::vector<peer::Bytes> segs = be_segments(be_enumerate(100, 4), 7, 0x51);
  send(segs);
  uint32_t handles = 0;
  bool last = false;
  ASSERT_TRUE(receive(8000, [&](std::vector<peer::Bytes>& msg, bool foreign) {
    EXPECT_FALSE(foreign) << "the node answers in its own order";
    EXPECT_EQ(peer::get_seg_hdr(msg[0].data()).type, peer::kMsgResponse);
    std::vector<peer::Bytes> parts;
    EXPECT_TRUE(peer::decode_response_parts(msg, false, &parts));
    for (peer::Bytes& part : parts) {
      peer::RspPart p;
      if (!peer::parse_response_part(part.data(), part.size(), false, &p)) continue;
      EXPECT_EQ(p.trk_index, 7u);
      EXPECT_EQ(p.seq, 0x51u);
      EXPECT_EQ(p.cmd_id, 0u) << "the slot index";
      EXPECT_EQ(p.error, 0u);
      if (part.size() >= 84) handles += qk::get_h32(part.data() + peer::kRspCountAt);
      last |= (p.completion & 1) != 0;
    }
    return last;
  })) << a.default_log();
  EXPECT_EQ(handles, 2u);
  EXPECT_NE(a.received().find("cmd 0x4006"), std::string::npos) << a.received();
}

TEST_F(PeerWire, CommandForAClassNotHereIsRejected) {
  struct Case {
    uint8_t kind;
    bool rejected;
  } cases[] = {{4, true}, {7, false}, {8, false}, {10, false}};
  uint32_t id = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    ++id;
    peer::Bytes pcmd = be_enumerate(4000, c.kind);
    if (c.kind != 4) {
      // Kinds other than 4 carry one command body: 24 bytes of zeros do for these.
      peer::Bytes body(24, 0);
      size_t data_at = pcmd.size() - qk::bswap32(qk::get_h32(pcmd.data() + 28));
      pcmd.resize(data_at);
      pcmd.insert(pcmd.end(), body.begin(), body.end());
      qk::put_h32(pcmd.data() + 28, qk::bswap32(24));
    }
    std::vector<peer::Bytes> segs = be_segments(pcmd, 9, id);
    send(segs);
    peer::Reject got;
    bool seen = receive(c.rejected ? 8000 : 1500, [&](std::vector<peer::Bytes>& msg, bool f) {
      if (peer::get_seg_hdr(msg[0].data()).type != peer::kMsgReject) return false;
      EXPECT_EQ(msg[0].size(), 64u);
      return peer::decode_reject(msg, f, &got);
    });
    EXPECT_EQ(seen, c.rejected);
    if (seen) {
      EXPECT_EQ(got.reason, 1u);
      EXPECT_EQ(got.index, 9u);
      EXPECT_EQ(got.msg_id, id);
      EXPECT_EQ(got.class_id, 4000);
      EXPECT_EQ(got.kind, c.kind);
    }
  }
}

TEST_F(PeerWire, MalformedMessagesLeaveTheNodeServing) {
  peer::Bytes good = be_enumerate(100, 4);
  // The locale block starts at 32, the identity behind it.
  uint32_t loc_len = qk::bswap32(qk::get_h32(good.data() + 16));
  struct Case {
    const char* what;
    std::function<void(peer::Bytes&)> spoil;
  } cases[] = {
      {"locale block that does not hold its layout",
       [](peer::Bytes& p) { std::memset(p.data() + 32, 0xEE, 16); }},
      {"identity whose host offset is past its texts",
       [&](peer::Bytes& p) { qk::put_h32(p.data() + 32 + loc_len + 8, qk::bswap32(4000)); }},
      {"identity whose texts do not end",
       [&](peer::Bytes& p) {
         uint32_t n = qk::bswap32(qk::get_h32(p.data() + 32 + loc_len + 16));
         std::memset(p.data() + 32 + loc_len + 20, 'x', n);
       }},
      {"slot row beyond the command table",
       [&](peer::Bytes& p) {
         uint32_t id_len = qk::bswap32(qk::get_h32(p.data() + 20));
         qk::put_h16(p.data() + 32 + loc_len + id_len, qk::bswap16(999));
       }},
      {"group with more commands than slots",
       [&](peer::Bytes& p) {
         size_t data_at = p.size() - qk::bswap32(qk::get_h32(p.data() + 28));
         qk::put_h32(p.data() + data_at + 20, qk::bswap32(3));
       }},
  };
  uint32_t id = 0x200;
  for (const Case& c : cases) {
    peer::Bytes p = good;
    c.spoil(p);
    std::vector<peer::Bytes> segs = be_segments(p, 3, ++id);
    send(segs);
  }
  // Segments that are not peer messages at all.
  for (size_t n : {size_t(0), size_t(10), size_t(48), size_t(200)}) {
    peer::Bytes junk(n, 0x5A);
    if (n >= 2) junk[1] = 3;  // no byte order
    std::vector<peer::Bytes> one{junk};
    send(one);
  }
  std::vector<peer::Bytes> segs = be_segments(good, 5, 0x77);
  send(segs);
  bool answered = false;
  receive(8000, [&](std::vector<peer::Bytes>& msg, bool) {
    std::vector<peer::Bytes> parts;
    peer::decode_response_parts(msg, false, &parts);
    for (peer::Bytes& part : parts) {
      peer::RspPart p;
      if (!peer::parse_response_part(part.data(), part.size(), false, &p)) continue;
      EXPECT_EQ(p.trk_index, 5u) << "only the good command is answered";
      answered |= p.trk_index == 5 && (p.completion & 1);
    }
    return answered;
  });
  EXPECT_TRUE(answered) << a.default_log();
}

TEST_F(PeerWire, UnrecognizedDatagramsAreReportedOnceSixHundredCame) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string services = qk::testing::read_file(a.path("/etc/services"));
  to.sin_port = htons(uint16_t(std::stoi(services.substr(services.find('\t') + 1))));
  // From the test's own messaging socket, so that they come from a known node.
  auto junk = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const char d[] = "not a peer datagram";
      sendto(fd, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (i % 50 == 49) usleep(20000);  // within what the node's socket buffer holds
    }
  };
  auto reported = [&] { return a.default_log().find("2610-217") != std::string::npos; };
  junk(599);
  receive(1500, [](std::vector<peer::Bytes>&, bool) { return false; });
  EXPECT_FALSE(reported()) << a.default_log();
  junk(1);
  receive(
      3000, [](std::vector<peer::Bytes>&, bool) { return false; }, reported);
  EXPECT_TRUE(reported()) << a.default_log();
  EXPECT_NE(a.default_log().find("600"), std::string::npos) << a.default_log();
}

// An event record of a class event, written big-endian by hand from its layout: one entry (a
// 64-bit float), the class's and the node's names, the routing trailer naming the registration.
peer::Bytes be_class_event(uint32_t reg, uint32_t attr_id, double value) {
  constexpr uint32_t kLen = 168, kNone = 0xFFFFFFFF;
  peer::Bytes r(kLen + peer::kPrt, 0);
  uint8_t* p = r.data();
  const uint32_t head[14] = {kLen,  0x20000031, kNone, 0,     reg,   kNone, 0,
                             kNone, 0,          kNone, kNone, kNone, 0,     kLen};
  for (int i = 0; i < 14; ++i) qk::put_be32(p + 4 * i, head[i]);
  qk::put_be32(p + 56, 0);       // flags
  qk::put_be16(p + 60, 0x0123);  // handle: header, node part, four ids
  qk::put_be16(p + 62, 0x4567);
  for (int i = 0; i < 4; ++i) qk::put_be32(p + 64 + 4 * i, 0x01020304u + uint32_t(i));
  qk::put_be32(p + 80, 128);  // class name
  qk::put_be32(p + 84, 144);  // node name
  qk::put_be64(p + 88, 1700000000);
  qk::put_be32(p + 96, 250000);
  qk::put_be32(p + 100, 1);
  qk::put_be32(p + 104, 152);  // the entry: name, id, type, 0, value
  qk::put_be32(p + 108, attr_id);
  qk::put_be32(p + 112, QK_FLOAT64);
  uint64_t bits = 0;
  std::memcpy(&bits, &value, 8);
  qk::put_be64(p + 120, bits);
  std::memcpy(p + 128, "ZOV.Test", 9);
  std::memcpy(p + 144, "nodeT", 6);
  std::memcpy(p + 152, "ClassLoad", 10);
  qk::put_be32(p + kLen + peer::kPrtIndexAt, reg);
  return r;
}

struct PeerEventSeen {
  std::mutex mu;
  bool got = false;
  uint32_t reg_id = 0, attr_id = 0, usec = 0, id3 = 0;
  uint16_t header = 0;
  double value = 0;
  std::string attr, cls, node;
  static void cb(vk_session_t, vk_event_2_t* e, void* arg) {
    auto* s = static_cast<PeerEventSeen*>(arg);
    std::lock_guard<std::mutex> g(s->mu);
    if (e->vk_node_name && std::string(e->vk_node_name) == "nodeT" && e->vk_attr_count == 1) {
      s->got = true;
      s->reg_id = e->vk_reg_id;
      s->attr = e->vk_attrs[0].vk_at_name ? e->vk_attrs[0].vk_at_name : "";
      s->attr_id = uint32_t(e->vk_attrs[0].vk_at_id);
      s->value = e->vk_attrs[0].vk_at_value.val_float64;
      s->cls = e->vk_class_name ? e->vk_class_name : "";
      s->node = e->vk_node_name;
      s->usec = uint32_t(e->vk_timestamp.tv_usec);
      s->header = e->vk_rsrc_hndl.header;
      s->id3 = e->vk_rsrc_hndl.id[3];
    }
    vk_free_response_1(e);
  }
};

TEST_F(PeerWire, BigEndianPeersEventReachesTheClientInItsOwnOrder) {
  // A client of the node registers a class event in the peer domain: the registration's copy
  // comes to the test's node, which answers with an event of its own written big-endian.
  qk_contact_t contact{QK_CONTACT_LOCAL, nullptr};
  vk_session_t s = nullptr;
  ASSERT_EQ(vk_start_session_2(&contact, 1, VK_SESSION_OPTS_SR_SCOPE, &s), 0) << a.default_log();
  PeerEventSeen seen;
  uint32_t client_id = 0;
  std::thread reg([&] {
    vk_reg_event_rsp_t* r = nullptr;
    if (vk_reg_class_event_bp_2(s, &r, 0, "ZOV.Test", nullptr, 0, "ClassLoad > 5", nullptr,
                                PeerEventSeen::cb, &seen) == 0 &&
        r && r[0].vk_error.vk_errnum == 0)
      client_id = r[0].vk_reg_id;
    if (r) vk_free_response_1(r);
  });
  uint32_t copy_id = 0, attr = 0;
  bool registered = receive(8000, [&](std::vector<peer::Bytes>& msg, bool foreign) {
    if (peer::get_seg_hdr(msg[0].data()).type != peer::kMsgCommand) return false;
    peer::RcvCommand rc;
    if (peer::decode_command(msg, foreign, &rc) != peer::CmdDecode::kOk || rc.cmd.kind != 1 ||
        rc.cmd.data.size() < 36)
      return false;
    copy_id = qk::get_h32(rc.cmd.data.data() + 12);  // the registration id of the copy
    attr = qk::get_h32(rc.cmd.data.data() + 32);     // the event's attribute
    return true;
  });
  reg.join();
  ASSERT_TRUE(registered) << a.default_log();
  ASSERT_NE(client_id, 0u);

  peer::SegHdr h;
  h.msg_id = 0x99;
  h.index = 4;
  h.incarnation = 0x0102030405060708;
  std::vector<peer::Bytes> parts{be_class_event(copy_id, attr, 7.5)};
  std::vector<peer::Bytes> segs = peer::build_response_segments(parts, h);
  ASSERT_EQ(segs.size(), 1u);
  // The part's frame and the segment header in the sender's order too.
  sw32(segs[0], peer::kSegHdr);
  sw32(segs[0], peer::kSegHdr + 4);
  ASSERT_EQ(peer::qk_convert_peer_pmh(segs[0].data(), peer::kSegHdr), 0);
  segs[0][peer::kSegRepAt] = peer::kRepBig;
  send(segs);

  auto until = Clock::now() + std::chrono::seconds(8);
  for (;;) {
    vk_dispatch_1(s, VK_DISPATCH_ONCE);
    {
      std::lock_guard<std::mutex> g(seen.mu);
      if (seen.got || Clock::now() > until) break;
    }
    usleep(10000);
  }
  // The session still serves: the daemon sent the event in the client's own order (the client
  // library ends a session that gets another).
  vk_unreg_event_rsp_t* u = nullptr;
  EXPECT_EQ(vk_unreg_event_bp_1(s, &u, client_id), 0);
  EXPECT_TRUE(u && u[0].vk_error.vk_errnum == 0);
  if (u) vk_free_response_1(u);
  vk_end_session_1(s);
  std::lock_guard<std::mutex> g(seen.mu);
  ASSERT_TRUE(seen.got) << a.default_log();
  EXPECT_EQ(seen.reg_id, client_id) << "the client's id, not the copy's";
  EXPECT_EQ(seen.attr, "ClassLoad");
  EXPECT_EQ(seen.attr_id, attr);
  EXPECT_EQ(seen.value, 7.5);
  EXPECT_EQ(seen.cls, "ZOV.Test");
  EXPECT_EQ(seen.usec, 250000u);
  EXPECT_EQ(seen.header, 0x0123);
  EXPECT_EQ(seen.id3, 0x01020307u);
}

namespace {

// An answer record written big-endian by hand: the response head (command id = slot 0, the
// last answer of the node), the fields the test puts, and the routing trailer naming the
// test's send-message block at the node.
struct BeAnswer {
  peer::Bytes b;
  BeAnswer(uint32_t len, uint32_t code, uint32_t data_off, uint32_t data_len) : b(len, 0) {
    constexpr uint32_t kNone = 0xFFFFFFFF;
    const uint32_t head[14] = {len,   code, 0,     1,     kNone, data_off, data_len,
                               kNone, 0,    kNone, kNone, kNone, 0,        len};
    for (int i = 0; i < 14; ++i) u32(4 * size_t(i), head[i]);
  }
  void u32(size_t off, uint32_t v) { qk::put_be32(b.data() + off, v); }
  void u64(size_t off, uint64_t v) { qk::put_be64(b.data() + off, v); }
  void handle(size_t off, const qk_resource_handle_t& h) {
    qk::put_be16(b.data() + off, h.header);
    qk::put_be16(b.data() + off + 2, h.field1);
    for (int i = 0; i < 4; ++i) u32(off + 4 + 4 * size_t(i), h.id[i]);
  }
  void text(size_t off, const char* s) { std::memcpy(b.data() + off, s, std::strlen(s) + 1); }
  // The record with its trailer, as one part of a response message.
  peer::Bytes part(uint32_t index, uint32_t seq) const {
    peer::Bytes p = b;
    p.resize(b.size() + peer::kPrt, 0);
    qk::put_be32(p.data() + b.size() + peer::kPrtIndexAt, index);
    qk::put_be32(p.data() + b.size() + peer::kPrtSeqAt, seq);
    qk::put_be16(p.data() + b.size() + peer::kPrtFlagsAt, peer::kPrtLast);
    return p;
  }
};

}  // namespace

// A client of the node asks for something the test's node serves: the node's peer command
// reaches the test, which answers big-endian; the client gets the answer in its own order, with
// every handle, count and value as the test wrote it (the client library refuses a message in
// another order, so an answer passed on as it came would end the call with an error).
TEST_F(PeerWire, BigEndianPeersAnswersReachTheClientInItsOwnOrder) {
  qk_contact_t contact{QK_CONTACT_LOCAL, nullptr};
  vk_session_t s = nullptr;
  ASSERT_EQ(vk_start_session_2(&contact, 1, VK_SESSION_OPTS_SR_SCOPE, &s), 0) << a.default_log();
  // One of the node's own resources gives the class's handle form; the test's resource is the
  // same handle as a fixed resource with the test node's id in it.
  qk_resource_handle_t own{};
  {
    vk_enum_rsrc_rsp_t* e = nullptr;
    uint32_t n = 0;
    vk_session_t local = nullptr;
    ASSERT_EQ(vk_start_session_2(&contact, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &local), 0);
    ASSERT_EQ(vk_enumerate_resources_bp_1(local, &e, &n, "ZOV.Test", nullptr), 0);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(e[0].vk_rsrc_count, 2u);
    own = e[0].vk_rsrc_hndls[0];
    vk_free_response_1(e);
    vk_end_session_1(local);
  }
  qk_resource_handle_t theirs = own;
  theirs.header = uint16_t((own.header & ~0x2000) | 0x4000);
  theirs.id[0] = uint32_t(kIdT >> 32);
  theirs.id[1] = uint32_t(kIdT);
  theirs.id[3] = 0x0A0B0C0D;

  // Answers the node's next manager command with the record `make` writes, big-endian.
  auto answer = [&](const std::function<BeAnswer()>& make) {
    return receive(8000, [&](std::vector<peer::Bytes>& msg, bool foreign) {
      if (peer::get_seg_hdr(msg[0].data()).type != peer::kMsgCommand) return false;
      peer::RcvCommand rc;
      if (peer::decode_command(msg, foreign, &rc) != peer::CmdDecode::kOk || rc.cmd.kind != 4)
        return false;
      peer::SegHdr h;
      h.msg_id = 0x300;
      h.index = 6;
      h.incarnation = 0x0102030405060708;
      std::vector<peer::Bytes> parts{make().part(rc.origin_index, rc.origin_seq)};
      std::vector<peer::Bytes> segs = peer::build_response_segments(parts, h);
      for (peer::Bytes& g : segs) {
        sw32(g, peer::kSegHdr);
        sw32(g, peer::kSegHdr + 4);
        EXPECT_EQ(peer::qk_convert_peer_pmh(g.data(), peer::kSegHdr), 0);
        g[peer::kSegRepAt] = peer::kRepBig;
      }
      send(segs);
      return true;
    });
  };

  {
    SCOPED_TRACE("enumeration of the class in the peer domain");
    vk_enum_rsrc_rsp_t* e = nullptr;
    uint32_t n = 0;
    int rc = -1;
    std::thread call([&] { rc = vk_enumerate_resources_bp_1(s, &e, &n, "ZOV.Test", nullptr); });
    bool answered = answer([&] {
      BeAnswer r(120, qorp::kCmdEnumerate, 0xFFFFFFFF, 0);
      r.handle(56, own);
      r.u32(76, 104);
      r.u32(80, 1);
      r.handle(84, theirs);
      r.text(104, "ZOV.Test");
      return r;
    });
    call.join();
    ASSERT_TRUE(answered) << a.default_log();
    ASSERT_EQ(rc, 0) << a.default_log();
    uint32_t handles = 0;
    bool seen = false;
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(e[i].vk_error.vk_errnum, 0);
      handles += e[i].vk_rsrc_count;
      for (uint32_t k = 0; k < e[i].vk_rsrc_count; ++k)
        if (cu_rsrc_compare_1(&e[i].vk_rsrc_hndls[k], &theirs) == 0) {
          seen = true;
          EXPECT_STREQ(e[i].vk_class_name, "ZOV.Test");
        }
    }
    EXPECT_EQ(handles, 3u) << "two of the node's, one of the test's";
    EXPECT_TRUE(seen);
    vk_free_response_1(e);
  }
  {
    SCOPED_TRACE("query of the test node's resource: a text in the data block and a number");
    vk_query_rsp_t* q = nullptr;
    int rc = -1;
    std::thread call([&] { rc = vk_query_p_handle_bp_1(s, &q, &theirs, nullptr, 0); });
    bool answered = answer([&] {
      BeAnswer r(168, qorp::kCmdQueryPHandle, 136, 8);
      r.handle(56, theirs);
      r.u32(76, 144);
      r.u32(84, 2);
      r.u32(88, 153);  // name, id, type, 0, value {offset in the data block, length}
      r.u32(92, 1);
      r.u32(96, QK_CHAR_PTR);
      r.u32(104, 0);
      r.u32(108, 6);
      r.u32(112, 159);
      r.u32(116, 2);
      r.u32(120, QK_INT64);
      r.u64(128, 0x0102030405060708);
      r.text(136, "hello");
      r.text(144, "ZOV.Test");
      r.text(153, "Alpha");
      r.text(159, "Beta");
      return r;
    });
    call.join();
    ASSERT_TRUE(answered) << a.default_log();
    ASSERT_EQ(rc, 0) << a.default_log();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q[0].vk_error.vk_errnum, 0);
    EXPECT_EQ(cu_rsrc_compare_1(&q[0].vk_rsrc_hndl, &theirs), 0);
    ASSERT_EQ(q[0].vk_attr_count, 2u);
    EXPECT_STREQ(q[0].vk_attrs[0].vk_at_name, "Alpha");
    EXPECT_EQ(q[0].vk_attrs[0].vk_at_id, 1);
    ASSERT_EQ(q[0].vk_attrs[0].vk_at_dtype, QK_CHAR_PTR);
    EXPECT_STREQ(q[0].vk_attrs[0].vk_at_value.ptr_char, "hello");
    EXPECT_STREQ(q[0].vk_attrs[1].vk_at_name, "Beta");
    ASSERT_EQ(q[0].vk_attrs[1].vk_at_dtype, QK_INT64);
    EXPECT_EQ(q[0].vk_attrs[1].vk_at_value.val_int64, 0x0102030405060708);
    vk_free_response_1(q);
  }
  vk_end_session_1(s);
}
