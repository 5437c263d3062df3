#include "rm/config/engine/remote/qk_ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/ip.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_sys.h"

namespace configrm {

namespace {
bool resolve(const char* host, struct sockaddr_in* out) {
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  if (!host) return false;
  if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return true;
  struct hostent* h = nullptr;
  if (cu_gethostbyname_1(host, &h) != 0 || !h || !h->h_addr_list || !h->h_addr_list[0] ||
      h->h_addrtype != AF_INET)
    return false;
  std::memcpy(&out->sin_addr, h->h_addr_list[0], 4);
  return true;
}

char* dotted(const struct in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return ::strdup(buf);
}
}  // namespace

uint16_t pingIdentifier() { return uint16_t(::getpid() & 0xFFFF & ~0x5); }

uint16_t in_cksum(const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  while (length > 1) {
    sum += qk::get_h16(p);
    p += 2;
    length -= 2;
  }
  if (length == 1) {
    uint16_t last = 0;
    std::memcpy(&last, p, 1);
    sum += last;
  }
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return uint16_t(~sum);
}

void buildEchoRequest(uint8_t out[kPingSize]) {
  std::memset(out, 0, kPingSize);
  out[0] = 8;
  out[1] = 0;
  qk::put_h16(out + 4, pingIdentifier());
  qk::put_h16(out + 6, 1);
  uint16_t c = in_cksum(out, kPingSize);
  std::memcpy(out + 2, &c, 2);  // the checksum is a sum of host-order words: stored as summed
}

int qk_init_ping() {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  return fd < 0 ? -2 : fd;
}

void qk_term_ping(int fd) {
  if (fd >= 0) ::close(fd);
}

void pinger(int fd, const struct sockaddr_in* to) {
  uint8_t pkt[kPingSize];
  buildEchoRequest(pkt);
  (void)::sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
}

int qk_send_ping(int fd, const char* host) {
  struct sockaddr_in to;
  if (!resolve(host, &to)) return -1;
  pinger(fd, &to);
  return 1;
}

int qk_send_grping(int fd, const char* const* hosts) {
  int n = 0;
  for (; hosts && *hosts; ++hosts)
    if (qk_send_ping(fd, *hosts) >= 1) ++n;
  return n;
}

int qk_select(int fd, struct timeval* timeout) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  struct timeval t;
  struct timeval* tp = nullptr;
  if (timeout) t = *timeout, tp = &t;
  return ::select(fd + 1, &set, nullptr, nullptr, tp);
}

char* parser(const uint8_t* d, size_t n, const struct sockaddr_in* from) {
  if (n < 1) return nullptr;
  size_t hl = size_t(d[0] & 0x0F) * 4;
  if (n < hl + 8) return nullptr;
  if (qk::get_h16(d + hl + 4) != pingIdentifier()) return nullptr;
  return dotted(from->sin_addr);
}

namespace {
// One datagram: 0 and the accepted sender's address in *out (or null), else the errno.
int readOne(int fd, char** out, struct in_addr* src, struct in_addr* dst) {
  *out = nullptr;
  uint8_t buf[4096];
  struct sockaddr_in from {};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return errno;
  *out = parser(buf, size_t(n), &from);
  if (*out && src && dst) {
    std::memcpy(src, buf + 12, 4);
    std::memcpy(dst, buf + 16, 4);
  }
  return 0;
}
}  // namespace

char* qk_receive(int fd) {
  char* out = nullptr;
  readOne(fd, &out, nullptr, nullptr);
  return out;
}

char* qk_receive_ping(int fd, struct timeval* timeout) {
  if (qk_select(fd, timeout) <= 0) return nullptr;
  return qk_receive(fd);
}

struct timeval pingDeadline(const struct timeval& now, const struct timeval* timeout) {
  struct timeval d = now;
  if (!timeout) return d;
  d.tv_sec += timeout->tv_sec;
  d.tv_usec += timeout->tv_usec;
  while (d.tv_usec >= 1000000) {
    d.tv_usec -= 1000000;
    ++d.tv_sec;
  }
  return d;
}

qk_ping_reply* qk_receive_ping_ext(int fd, struct timeval* timeout) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct timeval deadline = pingDeadline(now, timeout);
  for (;;) {
    gettimeofday(&now, nullptr);
    struct timeval left {
      deadline.tv_sec - now.tv_sec, deadline.tv_usec - now.tv_usec
    };
    if (left.tv_usec < 0) {
      left.tv_usec += 1000000;
      --left.tv_sec;
    }
    bool last = false;
    if (left.tv_sec < 0 || (left.tv_sec == 0 && left.tv_usec == 0)) {
      left = {0, 0};
      last = true;
    }
    int rc = qk_select(fd, &left);
    if (rc < 0 && errno != EINTR) return nullptr;
    if (rc > 0) {
      char* sender = nullptr;
      struct in_addr src {
      }, dst{};
      int err = readOne(fd, &sender, &src, &dst);
      if (err == EINTR) return nullptr;
      if (err == 0 && sender) {
        auto* r = static_cast<qk_ping_reply*>(std::calloc(1, sizeof(qk_ping_reply)));
        if (r) {
          std::strncpy(r->text[0], sender, 15);
          inet_ntop(AF_INET, &src, r->text[1], 16);
          inet_ntop(AF_INET, &dst, r->text[2], 16);
          r->sender = r->text[0];
          r->source = r->text[1];
          r->destination = r->text[2];
        }
        std::free(sender);
        return r;
      }
    }
    if (last) return nullptr;
  }
}

void qk_host_to_dottedip(const char* host, char* out) {
  struct sockaddr_in a;
  if (resolve(host, &a)) {
    inet_ntop(AF_INET, &a.sin_addr, out, 16);
    return;
  }
  std::strncpy(out, host ? host : "", 15);
  out[15] = 0;
}

int qk_ping(const char* host, int tries) {
  int fd = qk_init_ping();
  if (fd < 0) return fd;
  if (tries < 1) tries = 1;
  char want[16];
  qk_host_to_dottedip(host, want);
  bool answered = false;
  for (int i = 0; i < tries && !answered; ++i) {
    qk_send_ping(fd, host);
    struct timeval zero {
      0, 0
    };
    char* reply = qk_receive_ping(fd, &zero);
    if (reply) {
      if (std::strcmp(reply, want) == 0)
        answered = true;
      else
        ::sleep(1);
      std::free(reply);
    }
  }
  qk_term_ping(fd);
  return answered ? 1 : -4;
}

const char* qk_ping_any(const char* const* hosts) {
  struct Entry {
    const char* host;
    int sent;
    char dotted[16];
  };
  std::vector<Entry> list;
  for (; hosts && *hosts; ++hosts) {
    Entry e{*hosts, 0, {0}};
    qk_host_to_dottedip(*hosts, e.dotted);
    list.push_back(e);
  }
  int fd = qk_init_ping();
  const char* found = nullptr;
  for (Entry& e : list) {
    if (found) break;
    e.sent = fd >= 0 ? qk_send_ping(fd, e.host) : -2;
    if (fd < 0) continue;
    struct timeval zero {
      0, 0
    };
    char* reply = qk_receive_ping(fd, &zero);
    if (!reply) continue;
    for (Entry& x : list)
      if (x.sent > 0 && std::strcmp(x.dotted, reply) == 0) {
        found = x.host;
        break;
      }
    std::free(reply);
  }
  qk_term_ping(fd);
  return found;
}

}  // namespace configrm
