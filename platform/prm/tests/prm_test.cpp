// The peer-messaging stand-in between two processes under two roots on this machine, and its
// answers to datagrams that are not its own.
#include "platform/prm/prm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "testing/temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;

uint16_t free_udp_port() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t l = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &l);
  close(s);
  return ntohs(sa.sin_port);
}

void write_node(const std::string& root, uint16_t own_port,
                const std::vector<std::pair<uint32_t, uint16_t>>& peers) {
  ASSERT_TRUE(qk::testing::write_file(root + "/etc/services",
                                      "# test\nqor\t" + std::to_string(own_port) + "/udp\n"));
  std::string nodes = "bind 127.0.0.1\n";
  for (auto& [n, p] : peers) nodes += std::to_string(n) + " 127.0.0.1 " + std::to_string(p) + "\n";
  ASSERT_TRUE(qk::testing::write_file(root + "/var/qk/cfg/qk_prm.nodes", nodes));
}

struct Seen {
  std::map<void*, int> delivered;
  std::map<void*, int> failed;
  std::map<void*, int> failed_reason;
  std::vector<std::pair<uint32_t, int>> node_events;
};
Seen seen;

void record_cb(uint32_t node, void* seg, int status, int reason, int) {
  if (status == PRM_ST_NODE_EVENT) {
    seen.node_events.push_back({node, reason});
  } else if (status == PRM_ST_DELIVERED) {
    seen.delivered[seg]++;
  } else {
    seen.failed[seg]++;
    seen.failed_reason[seg] = reason;
    PrmGiveUp(node, seg, status, reason, 0, 1);
  }
}

// Runs the library for up to `ms`: receives, retries, and hands data to `on_data` until it
// returns true.
template <class F>
bool pump(
    int fd, int ms, F on_data, const std::function<bool()>& done = [] { return false; }) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  std::vector<uint8_t> buf(70000);
  while (Clock::now() < end) {
    if (done()) return true;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 20);
    if (p.revents & POLLIN) {
      uint32_t from = 0;
      int len = int(buf.size());
      int r = PrmRecvFrom(&from, buf.data(), &len, nullptr);
      if (r >= 0 && on_data(from, std::vector<uint8_t>(buf.begin(), buf.begin() + r))) return true;
    }
    PrmRetry();
  }
  return false;
}

// The other node: echoes every segment back to node 1 until "quit".
[[noreturn]] void echo_node(const std::string& root) {
  setenv("QK_ROOT", root.c_str(), 1);
  int fd;
  if (PrmSRCInit(
          "qor", [](uint32_t, void*, int, int, int) {}, &fd, 0, 1) != 0)
    _exit(3);
  std::vector<std::vector<uint8_t>> keep;
  bool quit = false;
  pump(fd, 20000, [&](uint32_t from, std::vector<uint8_t> d) {
    if (d == std::vector<uint8_t>{'q', 'u', 'i', 't'}) {
      quit = true;
      return true;
    }
    keep.push_back(d);
    PrmPiece p{keep.back().data(), keep.back().size()};
    PrmSendMsg(from, &p, 1, nullptr, 0);
    return false;
  });
  // Let the last acknowledgements and echoes settle.
  pump(fd, 300, [](uint32_t, std::vector<uint8_t>) { return false; });
  _exit(quit ? 0 : 4);
}

class PrmTwoNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = Seen{};
    port_a_ = free_udp_port();
    port_b_ = free_udp_port();
    write_node(a_.dir(), port_a_, {{2, port_b_}});
    write_node(b_.dir(), port_b_, {{1, port_a_}});
    pid_ = fork();
    if (pid_ == 0) echo_node(b_.dir());
    ASSERT_EQ(PrmSRCInit("qor", record_cb, &fd_, 0, 1), 0) << PrmErrno;
  }
  void TearDown() override {
    PrmShutdown();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  qk::testing::TempRoot b_;
  qk::testing::TempRoot a_;  // made last: QK_ROOT is A's in this process
  uint16_t port_a_ = 0, port_b_ = 0;
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace

TEST_F(PrmTwoNodes, SegmentsAreDeliveredOnceAndInOrder) {
  constexpr int kN = 40;
  std::vector<std::vector<uint8_t>> segs(kN);
  for (int i = 0; i < kN; ++i) {
    segs[i].assign(100 + 97 * i, uint8_t(i));
    qk::put_le32(segs[i].data(), uint32_t(i));
    // Two pieces, as a header and its data.
    PrmPiece p[2] = {{segs[i].data(), 48}, {segs[i].data() + 48, segs[i].size() - 48}};
    ASSERT_EQ(PrmSendMsg(2, p, 2, &segs[i], 0), 0);
  }
  std::vector<std::vector<uint8_t>> echoed;
  bool all = pump(fd_, 8000, [&](uint32_t from, std::vector<uint8_t> d) {
    EXPECT_EQ(from, 2u);
    echoed.push_back(std::move(d));
    return echoed.size() == kN && seen.delivered.size() == size_t(kN);
  });
  ASSERT_TRUE(all) << echoed.size() << " echoed, " << seen.delivered.size() << " delivered";
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(echoed[i], segs[i]) << i;
    EXPECT_EQ(seen.delivered[&segs[i]], 1) << i;
  }
  EXPECT_TRUE(seen.failed.empty());
  ASSERT_FALSE(seen.node_events.empty());
  EXPECT_EQ(seen.node_events[0], (std::pair<uint32_t, int>{2, PRM_RS_NODE_UP}));
  int level = 0;
  EXPECT_EQ(PrmDRCGetRemoteToken(2, &level), 0);
  EXPECT_EQ(level, 3);

  std::vector<uint8_t> quit = {'q', 'u', 'i', 't'};
  PrmPiece q{quit.data(), quit.size()};
  ASSERT_EQ(PrmSendMsg(2, &q, 1, &quit, 0), 0);
  int status = 0;
  pid_t got = 0;
  pump(
      fd_, 5000, [](uint32_t, std::vector<uint8_t>) { return false; },
      [&] { return (got = waitpid(pid_, &status, WNOHANG)) == pid_; });
  ASSERT_EQ(got, pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(PrmTwoNodes, ALostNodeFailsItsSegmentsAndIsReported) {
  uint8_t rec[4] = {1, 0, 2, 0};  // heartbeat every second, lost after two misses
  ASSERT_EQ(PrmDRCTuneHeartbeat(rec), 0);
  ASSERT_EQ(PrmSet(1, 2, 0, 1), 0);  // resend every 250 ms, twice
  ASSERT_TRUE(pump(
      fd_, 5000, [](uint32_t, std::vector<uint8_t>) { return false; },
      [] { return !seen.node_events.empty(); }));
  ASSERT_EQ(seen.node_events.size(), 1u);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  std::vector<uint8_t> s(64, 7);
  PrmPiece p{s.data(), s.size()};
  ASSERT_EQ(PrmSendMsg(2, &p, 1, &s, 0), 0);
  pump(
      fd_, 6000, [](uint32_t, std::vector<uint8_t>) { return false; },
      [] { return !seen.failed.empty() && seen.node_events.size() >= 2; });
  EXPECT_EQ(seen.failed[&s], 1);
  EXPECT_TRUE(seen.delivered.empty());
  ASSERT_EQ(seen.node_events.size(), 2u);
  EXPECT_EQ(seen.node_events[1], (std::pair<uint32_t, int>{2, PRM_RS_NODE_DOWN}));
}

// The other node's process is replaced by a new one faster than its silence could be noticed:
// the node is reported lost and back, the segment still unacknowledged to the old process fails
// for good instead of going to its successor, and what is sent afterwards reaches the new one.
TEST_F(PrmTwoNodes, ANodeRestartedBeforeItsSilenceIsNoticedIsLostAndBack) {
  uint8_t rec[4] = {1, 0, 100, 0};  // heartbeat every second, lost only after 100 misses
  ASSERT_EQ(PrmDRCTuneHeartbeat(rec), 0);
  ASSERT_EQ(PrmSet(4, 100, 0, 1), 0);  // resend every second, a hundred times
  ASSERT_TRUE(pump(
      fd_, 5000, [](uint32_t, std::vector<uint8_t>) { return false; },
      [] { return !seen.node_events.empty(); }));
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  std::vector<uint8_t> old(64, 7);
  PrmPiece p{old.data(), old.size()};
  ASSERT_EQ(PrmSendMsg(2, &p, 1, &old, 0), 0);
  pid_ = fork();
  if (pid_ == 0) {
    PrmShutdown();  // this process's copy of the state is the parent's
    echo_node(b_.dir());
  }
  ASSERT_TRUE(pump(
      fd_, 10000, [](uint32_t, std::vector<uint8_t>) { return false; },
      [] { return seen.node_events.size() >= 3; }))
      << seen.node_events.size() << " node events";
  EXPECT_EQ(seen.node_events,
            (std::vector<std::pair<uint32_t, int>>{
                {2, PRM_RS_NODE_UP}, {2, PRM_RS_NODE_DOWN}, {2, PRM_RS_NODE_UP}}));
  EXPECT_EQ(seen.failed[&old], 1);
  EXPECT_EQ(seen.failed_reason[&old], PRM_RS_NO_ROUTE);
  EXPECT_EQ(seen.delivered.count(&old), 0u);

  std::vector<uint8_t> fresh(80, 9);
  PrmPiece f{fresh.data(), fresh.size()};
  ASSERT_EQ(PrmSendMsg(2, &f, 1, &fresh, 0), 0);
  bool echoed = pump(
      fd_, 10000, [&](uint32_t from, std::vector<uint8_t> d) { return from == 2 && d == fresh; });
  EXPECT_TRUE(echoed);
  EXPECT_EQ(seen.delivered[&fresh], 1);
  EXPECT_EQ(seen.node_events.size(), 3u) << "no further loss";
}

TEST(Prm, ForeignDatagramsAndDuplicates) {
  qk::testing::TempRoot root;
  seen = Seen{};
  uint16_t own = free_udp_port();
  int peer = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t l = sizeof sa;
  getsockname(peer, reinterpret_cast<sockaddr*>(&sa), &l);
  write_node(root.dir(), own, {{5, ntohs(sa.sin_port)}});
  int fd;
  ASSERT_EQ(PrmSRCInit("qor", record_cb, &fd, 0, 0), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(own);
  auto send_raw = [&](int s, std::vector<uint8_t> d) {
    sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  auto recv_one = [&]() {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 1000);
    std::vector<uint8_t> buf(100);
    uint32_t from = 0;
    int len = int(buf.size());
    return PrmRecvFrom(&from, buf.data(), &len, nullptr);
  };
  // A data datagram of the stand-in's form: magic, kind 1, level 3, seq 9, incarnation 77.
  std::vector<uint8_t> data(24 + 5, 0);
  qk::put_le32(data.data(), 0x4d525051);
  data[4] = 1;
  data[5] = 3;
  qk::put_le32(data.data() + 8, 9);
  qk::put_le64(data.data() + 16, 77);
  std::memcpy(data.data() + 24, "hello", 5);

  auto seq = [&](uint32_t sq, uint32_t floor) {
    qk::put_le32(data.data() + 8, sq);
    qk::put_le32(data.data() + 12, floor);
    return data;
  };
  struct Step {
    const char* what;
    uint32_t seq, floor;
    uint64_t inc;
    int want;
    bool acked;
  } steps[] = {
      {"first of an incarnation, sequences below given up", 9, 9, 77, 5, true},
      {"resent because the acknowledgement was lost", 9, 9, 77, PRM_RCV_NOTHING, true},
      {"ahead of the expected one", 11, 10, 77, PRM_RCV_NOTHING, false},
      {"the expected one", 10, 10, 77, 5, true},
      {"then the one that came early, resent", 11, 10, 77, 5, true},
      {"the peer restarted", 1, 1, 78, 5, true},
  };
  for (const Step& s : steps) {
    std::vector<uint8_t> d = seq(s.seq, s.floor);
    qk::put_le64(d.data() + 16, s.inc);
    send_raw(peer, d);
    EXPECT_EQ(recv_one(), s.want) << s.what;
    uint8_t ack[64];
    ssize_t n = 0;
    for (int i = 0; i < 50 && (n = recv(peer, ack, sizeof ack, MSG_DONTWAIT)) < 0; ++i)
      usleep(1000);
    EXPECT_EQ(n == 24 && ack[4] == 2 && qk::get_le32(ack + 8) == s.seq, s.acked) << s.what;
  }

  send_raw(peer, {'j', 'u', 'n', 'k'});
  EXPECT_EQ(recv_one(), PRM_RCV_BAD);
  EXPECT_EQ(PrmErrno, PRM_E_BAD_MESSAGE);
  std::vector<uint8_t> big(24 + 200, 0);
  std::memcpy(big.data(), data.data(), 24);
  qk::put_le32(big.data() + 8, 2);
  qk::put_le32(big.data() + 12, 2);
  send_raw(peer, big);
  EXPECT_EQ(recv_one(), PRM_RCV_BAD) << "longer than the caller's buffer";

  int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  send_raw(stranger, data);
  EXPECT_EQ(recv_one(), PRM_RCV_UNKNOWN);
  close(stranger);
  close(peer);
  EXPECT_EQ(PrmSendMsg(6, nullptr, 0, nullptr, 0), -1);
  EXPECT_EQ(PrmErrno, PRM_E_UNKNOWN_NODE);
  PrmShutdown();
}

TEST(Prm, ServiceWithoutUdpEntry) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::write_file(root("/etc/services"), "qor 6000/tcp\n"));
  int fd;
  EXPECT_EQ(PrmSRCInit("qor", record_cb, &fd, 0, 1), -1);
  EXPECT_EQ(PrmErrno, PRM_E_NO_SERVICE);
}

// In a peer domain the peers and the local address come from the domain's own node file, not
// from the node-wide one: the socket binds the local node's line (its address, its port), or any
// address at the service's port when the domain's file does not list it. A domain whose file is
// not written keeps the node-wide file (and its loopback bind).
TEST(Prm, PeerDomainTakesItsAddressBookFromTheDomain) {
  struct Case {
    const char* what;
    const char* domain_file;  // %1: the peer's port, %2: the local port; null: none
    const char* bound;        // address of the socket
    bool own_port;            // bound to the local line's port, else the service's
    bool peer1, peer7;        // which peers are known
  } cases[] = {
      {"domain file naming the node", "1 127.0.0.3 %1\n2 127.0.0.2 %2\n", "127.0.0.2", true, true,
       false},
      {"domain file without the node", "1 127.0.0.3 %1\n", "0.0.0.0", false, true, false},
      {"no domain file", nullptr, "127.0.0.1", false, false, true},
  };
  for (const Case& k : cases) {
    qk::testing::TempRoot root;
    uint16_t service = free_udp_port(), own = free_udp_port(), peer = free_udp_port();
    write_node(root.dir(), service, {{7, peer}});
    ASSERT_TRUE(qk::testing::write_file(root("/var/qk/cfg/current_cluster"), "dom1\n"));
    ASSERT_TRUE(qk::testing::write_file(root("/var/qk/dom1/cfg/nodedef.cfg"), "2\n"));
    if (k.domain_file) {
      std::string text = k.domain_file;
      text.replace(text.find("%1"), 2, std::to_string(peer));
      if (auto at = text.find("%2"); at != std::string::npos)
        text.replace(at, 2, std::to_string(own));
      ASSERT_TRUE(qk::testing::write_file(root("/var/qk/dom1/cfg/qk_prm.nodes"), text));
    }
    int fd = -1;
    ASSERT_EQ(PrmSRCInit("qor", record_cb, &fd, 0, 0), 0) << k.what;
    sockaddr_in sa{};
    socklen_t l = sizeof sa;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l), 0);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    EXPECT_EQ(std::string(ip), k.bound) << k.what;
    EXPECT_EQ(ntohs(sa.sin_port), k.own_port ? own : service) << k.what;
    int token = 0;
    PrmPiece p{"x", 1};
    EXPECT_EQ(PrmSendMsg(1, &p, 1, &token, 0) == 0, k.peer1) << k.what;
    EXPECT_EQ(PrmSendMsg(2, &p, 1, &token, 0), -1) << k.what << ": the local node is no peer";
    EXPECT_EQ(PrmSendMsg(7, &p, 1, &token, 0) == 0, k.peer7) << k.what;
    PrmShutdown();
  }
}
