// qk_ping: ICMP echo for the cluster tests, run inside a test node (raw socket: root).
//
//   qk_ping [-c COUNT] [-W TIMEOUT_MS] [-i INTERVAL_MS] ADDRESS
//
// Sends COUNT (default 1) echo requests INTERVAL_MS apart (default 100) and waits for each reply
// at most TIMEOUT_MS (default 1000). Prints "reply SEQ TIME_MS" per reply and
// "sent N received M" at the end. Exit 0 when at least one reply came, 1 when none did, 2 on a
// usage or socket error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qk/codec.h"

namespace {

using Clock = std::chrono::steady_clock;

// An echo request or reply: type, code, checksum, identifier, sequence (big-endian), then the
// payload. Requests carry 56 bytes of zeros.
constexpr size_t kEchoType = 0, kEchoChecksum = 2, kEchoId = 4, kEchoSeq = 6;
constexpr size_t kEchoHeader = 8;
constexpr size_t kEchoRequest = 64;
static_assert(kEchoSeq + 2 == kEchoHeader && kEchoHeader + 56 == kEchoRequest);

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

bool number(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: qk_ping [-c COUNT] [-W TIMEOUT_MS] [-i INTERVAL_MS] ADDRESS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long count = 1, timeout = 1000, interval = 100;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string o = argv[i];
    long* target = o == "-c" ? &count : o == "-W" ? &timeout : o == "-i" ? &interval : nullptr;
    if (!target || i + 1 >= argc || !number(argv[++i], o == "-i" ? 0 : 1, 1000000, target))
      return usage();
  }
  if (i + 1 != argc) return usage();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (::inet_pton(AF_INET, argv[i], &to.sin_addr) != 1) return usage();

  int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0) {
    std::perror("qk_ping: socket");
    return 2;
  }
  uint16_t id = uint16_t(::getpid());
  long received = 0;
  for (long seq = 1; seq <= count; ++seq) {
    uint8_t pkt[kEchoRequest] = {};
    qk::put_u8(pkt + kEchoType, ICMP_ECHO);
    qk::put_be16(pkt + kEchoId, id);
    qk::put_be16(pkt + kEchoSeq, uint16_t(seq));
    qk::put_be16(pkt + kEchoChecksum, checksum(pkt, sizeof pkt));
    auto sent = Clock::now();
    if (::sendto(s, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      // An unreachable network (a link taken down) is a lost request, not an error.
      std::fprintf(stderr, "qk_ping: send: %s\n", std::strerror(errno));
    } else {
      auto end = sent + std::chrono::milliseconds(timeout);
      for (;;) {
        int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd pf{s, POLLIN, 0};
        if (left <= 0 || ::poll(&pf, 1, left) <= 0) break;
        uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < ssize_t(sizeof(ip))) continue;
        size_t hl = size_t(buf[0] & 0x0f) * 4;
        if (size_t(n) < hl + kEchoHeader) continue;
        const uint8_t* icmp = buf + hl;
        if (qk::get_u8(icmp + kEchoType) != ICMP_ECHOREPLY ||
            from.sin_addr.s_addr != to.sin_addr.s_addr)
          continue;
        if (qk::get_be16(icmp + kEchoId) != id || qk::get_be16(icmp + kEchoSeq) != uint16_t(seq))
          continue;
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        std::printf("reply %ld %.3f\n", seq, ms);
        ++received;
        break;
      }
    }
    if (seq < count && interval > 0) ::usleep(useconds_t(interval) * 1000);
  }
  std::printf("sent %ld received %ld\n", count, received);
  return received > 0 ? 0 : 1;
}
