#include "platform/keb/keb_secure.h"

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

namespace {

constexpr size_t kTokenMax = 16384;

struct Buffer {
  sec_buffer_t b{};
  ~Buffer() { sec_release_buffer(&b); }
};

}  // namespace

int kebsec_client_send(int fd, const std::vector<uint8_t>& pkt, int timeout_ms) {
  sec_context_t ctx = nullptr;
  if (sec_client_setup(fd, 1, &ctx) != SEC_OK) return -9054;
  struct End {
    sec_context_t c;
    ~End() { sec_end_context(c); }
  } end{ctx};
  Buffer t1;
  if (sec_client_initial_token(ctx, SEC_METHOD_HOST, &t1.b) != SEC_OK) return -9054;
  if (kebsendtcppkt(fd, t1.b.value, t1.b.length, 0, KEBSEC_METHOD_HOST) < 0) return -9054;
  // Two answers of the master: the server's challenge, then its proof.
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> in;
    uint32_t m = 0;
    if (kebrecvtcppkt(fd, in, kTokenMax, timeout_ms, &m) <= 0) return -9054;
    // The master's refusal: a bare code (-9027: this host is not trusted there).
    if (m != KEBSEC_METHOD_HOST)
      return in.size() == 2 ? int(int16_t(qk::get_h16(in.data()))) : -9054;
    Buffer out;
    int rc = sec_client_continue(ctx, in.data(), uint32_t(in.size()), &out.b);
    if (round == 0) {
      if (rc != SEC_CONTINUE) return -9054;
      if (kebsendtcppkt(fd, out.b.value, out.b.length, 0, KEBSEC_METHOD_HOST) < 0) return -9054;
    } else if (rc != SEC_OK) {
      return -9054;
    }
  }
  Buffer sig;
  struct iovec v {
    const_cast<uint8_t*>(pkt.data()), pkt.size()
  };
  if (sec_sign_message(ctx, &v, 1, &sig.b) != SEC_OK) return -9054;
  if (kebsendtcppkt(fd, pkt.data(), pkt.size(), 0, KEBSEC_METHOD_HOST) < 0 ||
      kebsendtcppkt(fd, sig.b.value, sig.b.length, 0, KEBSEC_METHOD_HOST) < 0)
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
  if (kebsendtcppkt(fd, t2.b.value, t2.b.length, 0, KEBSEC_METHOD_HOST) < 0) return false;
  std::vector<uint8_t> t3;
  uint32_t m = 0;
  if (kebrecvtcppkt(fd, t3, kTokenMax, timeout_ms, &m) <= 0 || m != KEBSEC_METHOD_HOST)
    return false;
  Buffer t4;
  // The daemon refuses credentials of a host this one does not trust.
  if (sec_receive_token(ctx, t3.data(), uint32_t(t3.size()), &t4.b) != SEC_OK) return refuse();
  if (kebsendtcppkt(fd, t4.b.value, t4.b.length, 0, KEBSEC_METHOD_HOST) < 0) return false;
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
  if (kebrecvtcppkt(fd, pkt, RECV_MAX, timeout_ms, &m) <= 0 || m != KEBSEC_METHOD_HOST ||
      kebrecvtcppkt(fd, sig, kTokenMax, timeout_ms, &m) <= 0 || m != KEBSEC_METHOD_HOST)
    return false;
  struct iovec v {
    pkt.data(), pkt.size()
  };
  if (sec_verify_message(ctx, &v, 1, sig.data(), uint32_t(sig.size())) != SEC_OK) return refuse();
  return true;
}

}  // namespace keb
