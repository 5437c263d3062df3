// Malformed, short and unacceptable packets on /dev/KEB: each is answered with its code or
// dropped, and the master keeps serving.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/keb/keb.h"
#include "platform/keb/kebdb.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Node;

// Sends `pkt` from `s` and returns the first reply (empty when none came within wait_ms).
std::vector<uint8_t> ask(keb::ReturnSocket& s, const std::vector<uint8_t>& pkt,
                         int wait_ms = 3000) {
  EXPECT_GT(s.send_master(pkt), 0);
  std::vector<uint8_t> r;
  s.recv(r, wait_ms);
  return r;
}

int16_t code(const std::vector<uint8_t>& r) {
  return r.size() == 2 ? int16_t(qk::get_h16(r.data())) : 0;
}

std::vector<uint8_t> status_all(int16_t room) {
  keb::StopStat q;
  q.head.action = keb::A_STATUS;
  q.head.subsysname = std::string(1, keb::ALL_MARK);
  q.parm2 = room;
  return keb::encode_stopstat(q);
}

class BadPackets : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    ASSERT_TRUE(node.start()) << node.log();
  }
  void expect_still_serving() {
    keb::ReturnSocket s;
    auto r = ask(s, status_all(1000));
    EXPECT_GE(r.size(), keb::HDR_SIZE) << "the master stopped answering";
    EXPECT_TRUE(node.alive(node.kebmstr_pid()));
  }
  qk::testing::TempRoot root;
  Node node;
};

TEST_F(BadPackets, AnsweredWithTheirCodeOrDropped) {
  auto cut = [](std::vector<uint8_t> p, size_t n) {
    p.resize(n);
    return p;
  };
  auto with = [](std::vector<uint8_t> p, size_t off, int16_t v) {
    qk::put_h16(p.data() + off, uint16_t(v));
    return p;
  };
  std::vector<uint8_t> stop = keb::encode_stopstat({{keb::A_STOP, 1, 0, "nosuch"}, 0, 0, {}});
  keb::StartReq st;
  st.head.subsysname = "nosuch";
  std::vector<uint8_t> start = keb::encode_start(st);
  keb::SndReq sr;
  sr.head.action = keb::A_REQUEST;
  sr.head.subsysname = "nosuch";
  sr.req = keb::encode_subreq({});
  std::vector<uint8_t> snd = keb::encode_sndreq(sr);
  keb::StopStat xs;
  xs.head.action = keb::A_STATUS;
  xs.ext = keb::ExtReq{"root", "", ""};
  std::vector<uint8_t> ext = keb::encode_stopstat(xs);

  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
    std::vector<uint8_t> want;  // empty: no reply at all
  } cases[] = {
      {"version 2", with(stop, keb::DM_DVERSION, 2), keb::encode_dver()},
      {"version 0 of a status", with(status_all(1000), keb::DM_DVERSION, 0), keb::encode_dver()},
      {"too short for a version", {1, 0, 1}, {}},
      {"status cut short", cut(status_all(1000), 20), keb::encode_code(keb::KEB_E_NOT_SUPPORTED)},
      {"start cut short", cut(start, 100), keb::encode_code(keb::KEB_E_NOT_SUPPORTED)},
      {"action 5", with(stop, keb::DM_ACTION, 5), keb::encode_code(keb::KEB_E_NOT_SUPPORTED)},
      {"action 9", with(stop, keb::DM_ACTION, 9), keb::encode_code(keb::KEB_E_NOT_SUPPORTED)},
      {"action 16", with(stop, keb::DM_ACTION, 16), keb::encode_code(keb::KEB_E_NOT_SUPPORTED)},
      {"negative action", with(stop, keb::DM_ACTION, -3),
       keb::encode_code(keb::KEB_E_NOT_SUPPORTED)},
      {"argument length past its field", with(start, keb::ST_PARMLEN, 5000),
       keb::encode_code(keb::KEB_E_NOT_SUPPORTED)},
      {"negative environment length", with(start, keb::ST_ENVLEN, -1),
       keb::encode_code(keb::KEB_E_NOT_SUPPORTED)},
      {"inner request too long", with(snd, keb::SR_REQLEN, 3000),
       keb::encode_code(keb::KEB_E_NOT_SUPPORTED)},
      {"inner request too short", with(snd, keb::SR_REQLEN, 10),
       keb::encode_code(keb::KEB_E_NOT_SUPPORTED)},
      {"extension data length negative", with(ext, keb::SSX_EXT + keb::EX_XLEN, -5),
       keb::encode_code(keb::KEB_E_NOT_SUPPORTED)},
      {"stop with nothing active", stop, keb::encode_code(keb::KEB_E_NOT_ACTIVE)},
      {"status with no room for an entry", status_all(150), keb::encode_code(keb::KEB_E_NO_MEMORY)},
      {"request to an instance that does not run", snd,
       keb::encode_code(keb::KEB_E_INSTANCE_NOT_ACTIVE)},
      {"death notice from a requester", keb::encode_hvn({{keb::A_DEATH, 1, 0, ""}, 1, 0}),
       keb::encode_code(keb::KEB_E_BAD_RETADDR)},
  };
  for (const auto& c : cases) {
    keb::ReturnSocket s;
    ASSERT_TRUE(s.ok());
    auto r = ask(s, c.pkt, c.want.empty() ? 300 : 3000);
    EXPECT_EQ(r, c.want) << c.what;
  }
  expect_still_serving();
}

// A status that addresses nothing the master knows (a name, a group, a pid) is no refusal:
// the report is the heading entry alone, then the 118-byte end packet.
TEST_F(BadPackets, StatusOfNothingKnownIsTheHeadingAndTheEnd) {
  auto status_of = [](const std::string& name, int pid) {
    keb::StopStat q;
    q.head.action = keb::A_STATUS;
    q.head.subsysname = name;
    q.head.pid = pid;
    q.parm2 = 4096;
    return keb::encode_stopstat(q);
  };
  std::string h1, h2;
  keb::kebstathdr(h1, h2);
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
  } cases[] = {
      {"an unknown name", status_of("nosuch", 0)},
      {"an unknown group", status_of(std::string(1, keb::GROUP_MARK) + "nogroup", 0)},
      {"a pid of no instance", status_of("", 999999)},
  };
  for (const auto& c : cases) {
    keb::ReturnSocket s;
    ASSERT_TRUE(s.ok());
    auto first = ask(s, c.pkt);
    ASSERT_EQ(first.size(), keb::HDR_SIZE + keb::SC_SIZE) << c.what;
    keb::Hdr h;
    std::vector<keb::StatCode> rows;
    ASSERT_TRUE(keb::decode_statrep(first.data(), first.size(), h, rows)) << c.what;
    EXPECT_EQ(h.cont, keb::CONT_STATUS) << c.what;
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0].objtype, 0) << c.what;
    EXPECT_EQ(rows[0].objname, h1) << c.what;
    EXPECT_EQ(rows[0].objtext, h2) << c.what;
    std::vector<uint8_t> end;
    s.recv(end, 3000);
    ASSERT_EQ(end.size(), keb::HDR_SIZE) << c.what;
    EXPECT_EQ(keb::get_hdr(end.data()).cont, keb::CONT_END) << c.what;
  }
  // The library's caller sees a report without entries and no error.
  uint8_t reply[4096];
  int len = sizeof reply, cont = keb::CONT_NEW;
  EXPECT_EQ(keb::kebstat("", "nosuch", 0, &len, reply, &cont), 0);
  expect_still_serving();
}

TEST_F(BadPackets, ReturnAddressChecks) {
  // Owned by user 100 and group 100: refused; user 100 and group 0: accepted.
  {
    keb::ReturnSocket s;
    ASSERT_EQ(::chown(s.path().c_str(), 100, 100), 0);
    EXPECT_EQ(code(ask(s, status_all(1000))), keb::KEB_E_RETSOCK_OWNER);
  }
  {
    keb::ReturnSocket s;
    ASSERT_EQ(::chown(s.path().c_str(), 100, 0), 0);
    EXPECT_GE(ask(s, status_all(1000)).size(), keb::HDR_SIZE);
  }
  // A socket outside /dev/.KEB-unix/, and one that climbs out of it.
  for (std::string path :
       {root.dir() + "/elsewhere.sock", keb::keb_unix_dir() + "/../../elsewhere2.sock"}) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    sockaddr_un m{};
    m.sun_family = AF_UNIX;
    std::snprintf(m.sun_path, sizeof m.sun_path, "%s", keb::keb_master_path().c_str());
    auto pkt = status_all(1000);
    ASSERT_GT(::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&m), sizeof m),
              0);
    std::vector<uint8_t> r(64);
    int n = keb::kebrecvpkt(fd, r.data(), r.size(), 0, nullptr, nullptr, 3000);
    r.resize(n > 0 ? size_t(n) : 0);
    EXPECT_EQ(r, keb::encode_code(keb::KEB_E_BAD_RETADDR)) << path;
    ::close(fd);
    ::unlink(path.c_str());
  }
  expect_still_serving();
}

TEST_F(BadPackets, StatusPacketsHoldAtMostEightyEntries) {
  // 85 definitions that show in a status of all, read into the running master.
  ASSERT_EQ(keb::keb_ovra_init(), 0);
  for (int i = 0; i < 85; ++i) {
    keb::KEBsubsys s = keb::defssys();
    keb::set_field(s.subsysname, "s" + std::to_string(i));
    keb::set_field(s.path, "/bin/true");
    ASSERT_EQ(keb::kebmksys_add(s), 0);
  }
  keb::keb_ovra_terminate();
  keb::ReturnSocket s;
  auto first = ask(s, status_all(8192));
  size_t entries = 0, packets = 0;
  std::vector<uint8_t> p = first;
  for (;;) {
    ASSERT_GE(p.size(), keb::HDR_SIZE);
    keb::Hdr h = keb::get_hdr(p.data());
    EXPECT_LE(p.size(), keb::STATREP_MAX);
    EXPECT_EQ((p.size() - keb::HDR_SIZE) % keb::SC_SIZE, 0u);
    if (h.cont == keb::CONT_END) {
      EXPECT_EQ(p.size(), keb::HDR_SIZE) << "the end is a bare header";
      break;
    }
    EXPECT_EQ(h.cont, keb::CONT_STATUS);
    entries += (p.size() - keb::HDR_SIZE) / keb::SC_SIZE;
    ++packets;
    s.recv(p, 3000);
  }
  EXPECT_EQ(entries, 86u) << "the heading and 85 definitions";
  EXPECT_EQ(packets, 2u);
  expect_still_serving();
}

}  // namespace

namespace {

TEST(ExtendedOnly, PlainRequestsAreRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root";
  qk::testing::TempRoot root;
  Node node;
  ASSERT_TRUE(node.start_namespace());
  ASSERT_GT(node.start_kebmstr({"-x"}), 0);
  std::vector<uint8_t> r;
  ASSERT_TRUE(Node::poll_until([&] {
    keb::ReturnSocket s;
    if (!s.ok()) return false;
    r = ask(s, status_all(1000), 500);
    return !r.empty();
  }));
  EXPECT_EQ(r, keb::encode_code(keb::KEB_E_EXTENDED_ONLY));
  keb::ReturnSocket s;
  keb::StopStat q;
  q.head.action = keb::A_STATUS;
  q.head.subsysname = std::string(1, keb::ALL_MARK);
  q.parm2 = 1000;
  q.ext = keb::ExtReq{};
  EXPECT_GE(ask(s, keb::encode_stopstat(q)).size(), keb::HDR_SIZE) << "the extended form is served";
}

}  // namespace
