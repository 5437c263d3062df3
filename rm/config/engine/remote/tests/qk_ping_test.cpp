// ICMP echo: the request's bytes and checksum, which datagrams count as replies, deadlines, and
// pings of the loopback address over a real raw socket.
#include "rm/config/engine/remote/qk_ping.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"

namespace configrm {
namespace {

// Takes the ping code from single bytes up to whole exchanges. The first three tests open no
// socket themselves: they inspect a built request, hand made-up datagrams to the reply parser, and
// compute deadlines and dotted addresses. The last one sends through a raw socket and then polls,
// because such a socket also delivers ICMP traffic that has nothing to do with this test. Strings
// from the parser and replies from the extended receive belong to the caller, who frees them.
TEST(ConfigRMPing, EchoRequestBytes) {
  uint8_t p[kPingSize];
  buildEchoRequest(p);
  EXPECT_EQ(p[0], 8);
  EXPECT_EQ(p[1], 0);
  uint16_t id = qk::get_h16(p + 4);
  // The mask clears bits 0 and 2 of the process id's low 16 bits: pid 0x1007 gives 0x1002.
  EXPECT_EQ(id, uint16_t(getpid() & 0xFFFF & ~5));
  EXPECT_EQ(id & 5, 0);
  EXPECT_EQ(qk::get_h16(p + 6), 1);
  for (size_t i = 8; i < kPingSize; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(in_cksum(p, kPingSize), 0)
      << "the sum over the request, checksum included, is all ones";
  // The checksum of known words: 0x0001 + 0xf203 + 0xf4f5 + 0xf6f7 folds to 0xddf2.
  const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The complement of 0xddf2 is 0x220d. The result already lies in memory in wire order, so its
  // bytes are compared; comparing the integer would depend on the host's byte order.
  uint16_t c = in_cksum(rfc, sizeof rfc);
  uint8_t wire[2];
  std::memcpy(wire, &c, 2);
  EXPECT_EQ(wire[0], 0x22);
  EXPECT_EQ(wire[1], 0x0d);
}

TEST(ConfigRMPing, WhichDatagramsAreReplies) {
  struct sockaddr_in from {};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x0A000105);  // 10.0.1.5
  // The low half of the first byte is the IP header length in 4-byte words, so 0x45 goes with 20
  // and 0x46 with 24. The id sits 4 bytes into the ICMP part.
  auto datagram = [](uint8_t first, size_t headerLen, uint8_t type, uint16_t id, size_t total) {
    std::vector<uint8_t> d(total, 0);
    d[0] = first;
    if (headerLen < total) d[headerLen] = type;
    if (headerLen + 6 <= total) qk::put_h16(d.data() + headerLen + 4, id);
    return d;
  };
  // The 27-byte case still carries this id in full, so only its length can reject it: 7 ICMP
  // bytes, one short of the 8-byte header.
  uint16_t mine = pingIdentifier();
  struct Case {
    const char* what;
    std::vector<uint8_t> d;
    bool reply;
  } cases[] = {
      {"echo reply", datagram(0x45, 20, 0, mine, 84), true},
      {"other type with our id", datagram(0x45, 20, 3, mine, 56), true},
      {"longer header", datagram(0x46, 24, 0, mine, 32), true},
      {"another id", datagram(0x45, 20, 0, uint16_t(mine ^ 0x100), 84), false},
      {"too short", datagram(0x45, 20, 0, mine, 27), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char* s = parser(c.d.data(), c.d.size(), &from);
    EXPECT_EQ(s != nullptr, c.reply);
    if (s) {
      EXPECT_STREQ(s, "10.0.1.5");
    }
    std::free(s);
  }
}

TEST(ConfigRMPing, DeadlinesAndAddresses) {
  struct timeval now {
    5, 500000
  }, t{0, 500000};
  // 500000 + 500000 microseconds make a full second, which must carry: 5.5 s + 0.5 s is 6 s and 0
  // µs.
  struct timeval d = pingDeadline(now, &t);
  EXPECT_EQ(d.tv_sec, 6);
  EXPECT_EQ(d.tv_usec, 0);
  d = pingDeadline(now, nullptr);
  EXPECT_EQ(d.tv_sec, 5);
  EXPECT_EQ(d.tv_usec, 500000);
  char out[16];
  struct {
    const char* host;
    const char* dotted;
  } cases[] = {{"10.1.2.3", "10.1.2.3"},
               {"localhost", "127.0.0.1"},
               {"no-such-host.invalid", "no-such-host.in"}};  // the name itself, cut to 15
  for (auto& c : cases) {
    qk_host_to_dottedip(c.host, out);
    EXPECT_STREQ(out, c.dotted);
  }
}

TEST(ConfigRMPing, LoopbackAnswers) {
  int fd = qk_init_ping();
  ASSERT_GE(fd, 0) << "raw sockets need root";
  const char* hosts[] = {"127.0.0.1", "no-such-host.invalid", "127.0.0.2", nullptr};
  EXPECT_EQ(qk_send_ping(fd, "no-such-host.invalid"), -1);
  EXPECT_EQ(qk_send_grping(fd, hosts), 2);
  // The extended receive tells the reply's addresses.
  qk_send_ping(fd, "127.0.0.1");
  qk_ping_reply* r = nullptr;
  // At most 20 waits of 200 ms, about four seconds. A reply to the earlier group send counts too,
  // hence the test on the 127. prefix.
  for (int i = 0; i < 20 && !r; ++i) {
    struct timeval t {
      0, 200000
    };
    qk_ping_reply* x = qk_receive_ping_ext(fd, &t);
    if (x && std::strncmp(x->sender, "127.", 4) == 0)
      r = x;
    else
      std::free(x);
  }
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(r->source).rfind("127.", 0), 0u);
  EXPECT_EQ(std::string(r->destination).rfind("127.", 0), 0u);
  std::free(r);
  qk_term_ping(fd);
  // Without a time-out the extended receive waits once, for nothing.
  fd = qk_init_ping();
  auto start = std::chrono::steady_clock::now();
  std::free(qk_receive_ping_ext(fd, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  qk_term_ping(fd);

  EXPECT_EQ(qk_ping("127.0.0.1", 5), 1);
  const char* any[] = {"no-such-host.invalid", "127.0.0.1", nullptr};
  const char* found = qk_ping_any(any);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, "127.0.0.1");
}

}  // namespace
}  // namespace configrm
