// Remote requests: off unless the master was started with -r / -R, on the loopback only, UDP
// from reserved ports, TCP from reserved ports or with a user and a password that the account
// database accepts.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/qk/codec.h"
#include "platform/keb/keb.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Node;
using qk::testing::read_file;

std::vector<uint8_t> status_all(const std::optional<keb::ExtReq>& ext = {}) {
  keb::StopStat q;
  q.head.action = keb::A_STATUS;
  q.head.subsysname = std::string(1, keb::ALL_MARK);
  q.parm2 = 1000;
  q.ext = ext;
  return keb::encode_stopstat(q);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

// One UDP request from `from_port` (0: any); the first reply or empty.
std::vector<uint8_t> udp_ask(int from_port, const std::vector<uint8_t>& pkt, int wait_ms = 2000) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (from_port) {
    for (int p = from_port; p < from_port + 50; ++p) {
      sockaddr_in me = loopback(p);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0) break;
    }
  }
  sockaddr_in to = loopback(keb::kebgetport());
  ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<uint8_t> r(9000);
  int n = keb::kebrecvpkt(fd, r.data(), r.size(), 0, nullptr, nullptr, wait_ms);
  r.resize(n > 0 ? size_t(n) : 0);
  ::close(fd);
  return r;
}

// One TCP request, from `from_port` or the next free ones above it (0: any port); the first
// reply or empty.
std::vector<uint8_t> tcp_ask(const std::vector<uint8_t>& pkt, int from_port = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  for (int p = from_port; from_port && p < from_port + 50; ++p) {
    sockaddr_in me = loopback(p);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0) break;
  }
  sockaddr_in to = loopback(keb::kebgetport());
  std::vector<uint8_t> r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      keb::kebsendtcppkt(fd, pkt.data(), pkt.size()) > 0)
    keb::kebrecvtcppkt(fd, r, 9000, 3000);
  ::close(fd);
  return r;
}

class Remote : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    port = 20000 + int(::getpid() % 20000);
    ::setenv("KEB_PORT", std::to_string(port).c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KEB_PORT"); }
  int port = 0;
  qk::testing::TempRoot root;
};

TEST_F(Remote, OffUnlessTheMasterWasStartedWithThem) {
  Node node;
  ASSERT_TRUE(node.start()) << node.log();
  auto r = node.run({"kebstatus", "-h", "localhost"}, 20000, {"KEB_TIMEOUT=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("-9056"), std::string::npos) << r.err;
  // Opening the UDP socket by request does nothing without -r.
  keb::ReturnSocket s;
  keb::DemnReq d;
  d.action = keb::A_UDP_OPEN;
  std::vector<uint8_t> pkt(keb::DM_SIZE);
  keb::put_demn(pkt.data(), d);
  ASSERT_GT(s.send_master(pkt), 0);
  std::vector<uint8_t> none;
  EXPECT_EQ(s.recv(none, 300), 0) << "no reply";
  EXPECT_TRUE(udp_ask(900, status_all(), 500).empty());
  EXPECT_TRUE(tcp_ask(status_all(keb::ExtReq{"root", "x", ""})).empty());
}

TEST_F(Remote, UdpOnTheLoopbackFromReservedPorts) {
  Node node;
  ASSERT_TRUE(node.start({"-r"})) << node.log();
  std::string log = root.dir() + "/r.log";
  ASSERT_TRUE(node.define("rs", Node::bin("testdae"), {"-a", "--log " + log}));
  ASSERT_GT(keb::kebstrt("", "rs", "", "", 0, 0), 0);
  ASSERT_TRUE(Node::poll_until([&] { return read_file(log).find("init 0") != std::string::npos; }));

  auto st = node.run({"kebstatus", "-h", "localhost", "-s", "rs"});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("active"), std::string::npos) << st.out;
  // A request passed on to the subsystem: it answers the UDP requester itself.
  auto rf = node.run({"refresh", "-h", "localhost", "-s", "rs"});
  EXPECT_EQ(rf.status, 0) << rf.err;
  EXPECT_TRUE(
      Node::poll_until([&] { return read_file(log).find("refresh") != std::string::npos; }));

  EXPECT_EQ(udp_ask(2000, status_all()), keb::encode_code(keb::KEB_E_HIGH_PORT))
      << "a port of 1024 or above";
  keb::Hvn death;
  death.head.action = keb::A_DEATH;
  death.svrpid = 12345;
  EXPECT_TRUE(udp_ask(900, keb::encode_hvn(death), 500).empty()) << "death notices are dropped";
  EXPECT_GE(udp_ask(900, status_all()).size(), keb::HDR_SIZE);

  auto halt = node.run({"kebhalt", "-h", "localhost", "-s", "rs"});
  EXPECT_EQ(halt.status, 0) << halt.err;
  EXPECT_TRUE(
      Node::poll_until([&] { return read_file(log).find("normal_stop") != std::string::npos; }));
}

TEST_F(Remote, TcpNeedsAUserAndItsPassword) {
  Node node;
  ASSERT_TRUE(node.start({"-R"})) << node.log();
  keb::SndReq sr;
  sr.head.action = int16_t(keb::A_REQUEST | keb::EXTENDED);
  sr.head.subsysname = "x";
  keb::SubReq inner;
  inner.action = int16_t(keb::R_REFRESH | keb::EXTENDED);
  inner.ext = keb::ExtReq{"root", "", ""};
  sr.req = keb::encode_subreq(inner);
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
    int16_t code;
  } cases[] = {
      {"not extended", status_all(), keb::KEB_E_EXTENDED_ONLY},
      {"empty password", keb::encode_sndreq(sr), keb::KEB_E_USER_DENIED},
      {"no user", status_all(keb::ExtReq{"", "pw", ""}), keb::KEB_E_USER_DENIED},
      {"wrong password", status_all(keb::ExtReq{"root", "not-the-password", ""}),
       keb::KEB_E_USER_DENIED},
      {"unknown user", status_all(keb::ExtReq{"no-such-user", "pw", ""}), keb::KEB_E_USER_DENIED},
      {"master-only action",
       [] {
         keb::StopStat q;
         q.head.action = int16_t(keb::A_ADD_DEF | keb::EXTENDED);
         q.ext = keb::ExtReq{"root", "pw", ""};
         return keb::encode_stopstat(q);
       }(),
       keb::KEB_E_NOT_SUPPORTED},
  };
  for (const auto& c : cases) EXPECT_EQ(tcp_ask(c.pkt), keb::encode_code(c.code)) << c.what;
  // A plain request of this host's root (from a reserved port, as over UDP) is served as root;
  // anyone else's needs a user and its password.
  auto r = node.run({"kebstatus", "-R", "-h", "localhost"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tcp_ask(status_all(), 900).size() >= keb::HDR_SIZE, true) << "from a reserved port";
  auto as_nobody = qk::testing::run_program_with(
      {Node::bin("kebstatus"), "-R", "-h", "localhost"}, 20000, {}, "",
      [](void*) {
        return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 ? 0 : 1;
      },
      nullptr);
  EXPECT_EQ(as_nobody.status, 1) << as_nobody.out << as_nobody.err;
  EXPECT_NE(as_nobody.err.find("-9141"), std::string::npos) << as_nobody.err;
  auto p =
      node.run({"kebstatus", "-R", "-h", "localhost", "-u", "root"}, 20000, {"KEB_PASSWORD=wrong"});
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.err.find("-9135"), std::string::npos) << p.err;
  auto far = node.run({"kebstatus", "-h", "no-such-host.invalid"});
  EXPECT_EQ(far.status, 1);
  EXPECT_NE(far.err.find("-9054"), std::string::npos) << far.err;
  EXPECT_TRUE(node.alive(node.kebmstr_pid()));
}

}  // namespace
