#include "platform/keb/keb_secure.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/keb/keb.h"
#include "platform/keb/keb_packets.h"
#include "platform/sec/sec.h"

namespace keb {

int kebsendtcppkt_m(int fd, const uint8_t* pkt, size_t size, uint32_t method) {
  std::vector<uint8_t> b(TCPHDR_SIZE + size);
  qk::put_be32(b.data(), uint32_t(TCPHDR_SIZE));
  qk::put_be32(b.data() + 4, uint32_t(size));
  qk::put_be32(b.data() + 8, method);
  if (size) std::memcpy(b.data() + TCPHDR_SIZE, pkt, size);
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -9014;
    off += size_t(n);
  }
  return int(size);
}

namespace {

constexpr size_t kTokenMax = 16384;

bool read_full(int fd, uint8_t* p, size_t n, int timeout_ms) {
  size_t got = 0;
  while (got < n) {
    pollfd pf{fd, POLLIN, 0};
    int r = ::poll(&pf, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = ::read(fd, p + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += size_t(k);
  }
  return true;
}

struct Buffer {
  sec_buffer_t b{};
  ~Buffer() { sec_release_buffer(&b); }
};

}  // namespace

int kebrecvtcppkt_m(int fd, std::vector<uint8_t>& pkt, size_t max, int timeout_ms,
                    uint32_t* method) {
  uint8_t h[TCPHDR_SIZE];
  pkt.clear();
  if (!read_full(fd, h, sizeof h, timeout_ms)) return 0;
  uint32_t hl = qk::get_be32(h), len = qk::get_be32(h + 4);
  if (method) *method = qk::get_be32(h + 8);
  if (hl != TCPHDR_SIZE || len > max) return -9053;
  pkt.resize(len);
  if (len && !read_full(fd, pkt.data(), len, timeout_ms)) return 0;
  return int(len);
}

int kebsec_client_send(int fd, const std::vector<uint8_t>& pkt, int timeout_ms) {
  sec_context_t ctx = nullptr;
  if (sec_client_setup(fd, 1, &ctx) != SEC_OK) return -9054;
  struct End {
    sec_context_t c;
    ~End() { sec_end_context(c); }
  } end{ctx};
  Buffer t1;
  if (sec_client_initial_token(ctx, SEC_METHOD_HOST, &t1.b) != SEC_OK) return -9054;
  if (kebsendtcppkt_m(fd, t1.b.value, t1.b.length, KEBSEC_METHOD_HOST) < 0) return -9054;
  // Two answers of the master: the server's challenge, then its proof.
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> in;
    uint32_t m = 0;
    if (kebrecvtcppkt_m(fd, in, kTokenMax, timeout_ms, &m) <= 0) return -9054;
    // The master's refusal: a bare code (-9027: this host is not trusted there).
    if (m != KEBSEC_METHOD_HOST)
      return in.size() == 2 ? int(int16_t(qk::get_h16(in.data()))) : -9054;
    Buffer out;
    int rc = sec_client_continue(ctx, in.data(), uint32_t(in.size()), &out.b);
    if (round == 0) {
      if (rc != SEC_CONTINUE) return -9054;
      if (kebsendtcppkt_m(fd, out.b.value, out.b.length, KEBSEC_METHOD_HOST) < 0) return -9054;
    } else if (rc != SEC_OK) {
      return -9054;
    }
  }
  Buffer sig;
  struct iovec v {
    const_cast<uint8_t*>(pkt.data()), pkt.size()
  };
  if (sec_sign_message(ctx, &v, 1, &sig.b) != SEC_OK) return -9054;
  if (kebsendtcppkt_m(fd, pkt.data(), pkt.size(), KEBSEC_METHOD_HOST) < 0 ||
      kebsendtcppkt_m(fd, sig.b.value, sig.b.length, KEBSEC_METHOD_HOST) < 0)
    return -9054;
  return int(pkt.size());
}

bool kebsec_server_accept(int fd, const std::vector<uint8_t>& first, std::vector<uint8_t>& pkt,
                          std::string* identity, int timeout_ms) {
  auto refuse = [fd] {
    uint8_t code[2];
    qk::put_h16(code, uint16_t(int16_t(-9027)));
    kebsendtcppkt(fd, code, sizeof code);
    return false;
  };
  sec_token_t svc = nullptr;
  if (sec_start(SEC_START_SERVICE, &svc) != SEC_OK) return refuse();
  sec_context_t ctx = nullptr;
  struct End {
    sec_token_t s;
    sec_context_t* c;
    ~End() {
      if (*c) sec_end_context(*c);
      sec_stop(s);
    }
  } end{svc, &ctx};
  if (sec_setup_socket(svc, fd, SEC_CTX_REMOTE, &ctx) != SEC_OK) return refuse();
  Buffer t2;
  if (sec_receive_token(ctx, first.data(), uint32_t(first.size()), &t2.b) != SEC_CONTINUE)
    return refuse();
  if (kebsendtcppkt_m(fd, t2.b.value, t2.b.length, KEBSEC_METHOD_HOST) < 0) return false;
  std::vector<uint8_t> t3;
  uint32_t m = 0;
  if (kebrecvtcppkt_m(fd, t3, kTokenMax, timeout_ms, &m) <= 0 || m != KEBSEC_METHOD_HOST)
    return false;
  Buffer t4;
  // The daemon refuses credentials of a host this one does not trust.
  if (sec_receive_token(ctx, t3.data(), uint32_t(t3.size()), &t4.b) != SEC_OK) return refuse();
  if (kebsendtcppkt_m(fd, t4.b.value, t4.b.length, KEBSEC_METHOD_HOST) < 0) return false;
  char *net = nullptr, *mapped = nullptr;
  if (sec_get_client_identity(ctx, &net, &mapped) != SEC_OK || !net) {
    sec_free_identity(net);
    sec_free_identity(mapped);
    return refuse();
  }
  *identity = net;
  sec_free_identity(net);
  sec_free_identity(mapped);
  std::vector<uint8_t> sig;
  if (kebrecvtcppkt_m(fd, pkt, RECV_MAX, timeout_ms, &m) <= 0 || m != KEBSEC_METHOD_HOST ||
      kebrecvtcppkt_m(fd, sig, kTokenMax, timeout_ms, &m) <= 0 || m != KEBSEC_METHOD_HOST)
    return false;
  struct iovec v {
    pkt.data(), pkt.size()
  };
  if (sec_verify_message(ctx, &v, 1, sig.data(), uint32_t(sig.size())) != SEC_OK) return refuse();
  return true;
}

}  // namespace keb
