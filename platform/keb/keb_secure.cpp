/*
 * Carries out both ends of the host authentication that precedes a request over TCP. The client
 * runs it as one blocking call: two rounds of tokens, then the packet and its signature. The
 * master runs it as a small state machine in stage_, where start() answers the first token and
 * three step() calls take the credentials, the packet and the signature. A refusal is a 2-byte
 * frame sent without the channel's method, which is how the client tells it from a token.
 */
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

// Gives the library's output buffer back on each return path; a copy would release the same memory
// twice.
struct Buffer {
  sec_buffer_t b{};
  ~Buffer() { sec_release_buffer(&b); }
};

}  // namespace

int kebsec_client_send(int fd, const std::vector<uint8_t>& pkt, int timeout_ms) {
  sec_context_t ctx = nullptr;
  if (sec_client_setup(fd, 1, &ctx) != SEC_OK) return KEB_E_HOST_UNREACHABLE;
  // Declared before the token buffers, so on return they are released first and the context is
  // ended last.
  struct End {
    sec_context_t c;
    ~End() { sec_end_context(c); }
  } end{ctx};
  Buffer t1;
  if (sec_client_initial_token(ctx, SEC_METHOD_HOST, &t1.b) != SEC_OK)
    return KEB_E_HOST_UNREACHABLE;
  if (kebsendtcppkt(fd, t1.b.value, t1.b.length, 0, KEBSEC_METHOD_HOST) < 0)
    return KEB_E_HOST_UNREACHABLE;
  // Two answers of the master: the server's challenge, then its proof.
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> in;
    uint32_t m = 0;
    if (kebrecvtcppkt(fd, in, kTokenMax, timeout_ms, &m) <= 0) return KEB_E_HOST_UNREACHABLE;
    // The master's refusal: a bare code (KEB_E_HOST_UNTRUSTED: this host is not trusted there).
    if (m != KEBSEC_METHOD_HOST)
      return in.size() == 2 ? int(int16_t(qk::get_h16(in.data()))) : KEB_E_HOST_UNREACHABLE;
    Buffer out;
    int rc = sec_client_continue(ctx, in.data(), uint32_t(in.size()), &out.b);
    // The challenge must leave more to do and yields credentials to send; the proof must finish
    // the exchange.
    if (round == 0) {
      if (rc == SEC_NO_DAEMON) return KEB_E_AUTH_DAEMON;
      if (rc != SEC_CONTINUE) return KEB_E_HOST_UNREACHABLE;
      if (kebsendtcppkt(fd, out.b.value, out.b.length, 0, KEBSEC_METHOD_HOST) < 0)
        return KEB_E_HOST_UNREACHABLE;
    } else if (rc != SEC_OK) {
      return KEB_E_HOST_UNREACHABLE;
    }
  }
  Buffer sig;
  struct iovec v {
    const_cast<uint8_t*>(pkt.data()), pkt.size()
  };
  if (sec_sign_message(ctx, &v, 1, &sig.b) != SEC_OK) return KEB_E_HOST_UNREACHABLE;
  // step() stores the packet's frame and checks the next one against it, so the packet has to go
  // before the signature.
  if (kebsendtcppkt(fd, pkt.data(), pkt.size(), 0, KEBSEC_METHOD_HOST) < 0 ||
      kebsendtcppkt(fd, sig.b.value, sig.b.length, 0, KEBSEC_METHOD_HOST) < 0)
    return KEB_E_HOST_UNREACHABLE;
  return int(pkt.size());
}

SecServerAccept::~SecServerAccept() {
  // The context was set up on the service handle, so it ends first; after a failed start() either
  // may still be null.
  if (ctx_) sec_end_context(ctx_);
  if (svc_) sec_stop(svc_);
}

bool SecServerAccept::refuse(int fd) {
  uint8_t code[2];
  qk::put_h16(code, uint16_t(int16_t(KEB_E_HOST_UNTRUSTED)));
  kebsendtcppkt(fd, code, sizeof code, MSG_DONTWAIT);
  return false;
}

bool SecServerAccept::start(int fd, const std::vector<uint8_t>& first) {
  if (stage_ != 0) return false;
  if (sec_start(SEC_START_SERVICE, &svc_) != SEC_OK) return refuse(fd);
  if (sec_setup_socket(svc_, fd, SEC_CTX_REMOTE, &ctx_) != SEC_OK) return refuse(fd);
  Buffer t2;
  if (sec_receive_token(ctx_, first.data(), uint32_t(first.size()), &t2.b) != SEC_CONTINUE)
    return refuse(fd);
  if (kebsendtcppkt(fd, t2.b.value, t2.b.length, MSG_DONTWAIT, KEBSEC_METHOD_HOST) < 0)
    return false;
  // Set only once the answer is out: after a failed start() stage_ stays 0 and step() returns -1.
  stage_ = 1;
  return true;
}

int SecServerAccept::step(int fd, const std::vector<uint8_t>& frame, uint32_t method) {
  if (method != KEBSEC_METHOD_HOST) return -1;
  switch (stage_) {
    case 1: {
      if (frame.size() > kTokenMax) return -1;
      Buffer t4;
      // The daemon refuses credentials of a host this one does not trust.
      if (sec_receive_token(ctx_, frame.data(), uint32_t(frame.size()), &t4.b) != SEC_OK) {
        refuse(fd);
        return -1;
      }
      if (kebsendtcppkt(fd, t4.b.value, t4.b.length, MSG_DONTWAIT, KEBSEC_METHOD_HOST) < 0)
        return -1;
      char *net = nullptr, *mapped = nullptr;
      bool known = sec_get_client_identity(ctx_, &net, &mapped) == SEC_OK && net;
      // who_ takes its own copy, because the library's strings are freed just below.
      if (known) who_ = net;
      sec_free_identity(net);
      sec_free_identity(mapped);
      if (!known) {
        refuse(fd);
        return -1;
      }
      stage_ = 2;
      return 0;
    }
    case 2:
      // Not verified yet: pkt() may be acted on only after step() has returned 1 for the
      // signature.
      pkt_ = frame;
      stage_ = 3;
      return 0;
    case 3: {
      if (frame.size() > kTokenMax) return -1;
      struct iovec v {
        pkt_.data(), pkt_.size()
      };
      if (sec_verify_message(ctx_, &v, 1, frame.data(), uint32_t(frame.size())) != SEC_OK) {
        refuse(fd);
        return -1;
      }
      stage_ = 4;
      return 1;
    }
    default:
      return -1;
  }
}

}  // namespace keb
