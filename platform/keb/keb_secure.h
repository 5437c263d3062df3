// The secure channel of process-controller requests between hosts: before its request, a TCP
// client authenticates its host through the authentication daemons of both hosts (host-based
// authentication of the security library), and the request packet travels with a signature made
// with the keys that exchange agreed, so that a request from another host is served only from a
// host the master's trusted host list holds and cannot be altered on the way.
//
// Frames are the ordinary TCP frames (kebtcphdr) with security method 2 in the header:
//   client -> master: token 1; master -> client: token 2; client -> master: token 3;
//   master -> client: token 4 (or a bare 2-byte code: refused); client -> master: the request
//   packet, then its signature. The replies follow as ordinary frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sec/sec.h"

namespace keb {

constexpr uint32_t KEBSEC_METHOD_HOST = 2;

// Frames of the channel carry KEBSEC_METHOD_HOST in their method word (kebsendtcppkt and
// kebrecvtcppkt of keb.h write and read it).

// The client side: authenticates on the connected socket `fd` and sends `pkt` with its
// signature. The packet's size; the master's refusal code (KEB_E_HOST_UNTRUSTED: it does not trust
// this host); KEB_E_AUTH_DAEMON when this host's authentication daemon did not answer (cannot be
// reached, busy, out of time, or not the daemon); or KEB_E_HOST_UNREACHABLE when the channel could
// not be made otherwise (this host's daemon does not vouch for the master).
int kebsec_client_send(int fd, const std::vector<uint8_t>& pkt, int timeout_ms);

// The master's side, one frame at a time, so that a loop serving other requesters never waits
// on this one: start() takes the client's first token (method KEBSEC_METHOD_HOST), then step()
// takes each further frame once it has arrived whole. Answers are sent without waiting; a
// client that does not read them fails. The client's request ends up in pkt() and its network
// identity ("user@host") in identity().
class SecServerAccept {
 public:
  SecServerAccept() = default;
  SecServerAccept(const SecServerAccept&) = delete;
  SecServerAccept& operator=(const SecServerAccept&) = delete;
  ~SecServerAccept();
  // False when the client is refused (its host is not trusted, its token is bad: a refusal
  // code was sent where one can be) or the answer could not be sent.
  bool start(int fd, const std::vector<uint8_t>& first);
  // 0: another frame is wanted; 1: the request is authenticated and its signature verifies;
  // -1: refused or failed (the connection is to be closed).
  int step(int fd, const std::vector<uint8_t>& frame, uint32_t method);
  // The client's credentials were verified: it has proved who it is.
  bool proved() const { return stage_ >= 2; }
  std::vector<uint8_t>& pkt() { return pkt_; }
  const std::string& identity() const { return who_; }

 private:
  bool refuse(int fd);
  sec_token_t svc_ = nullptr;
  sec_context_t ctx_ = nullptr;
  int stage_ = 0;  // 1: the client's credentials wanted, 2: its request, 3: the signature
  std::vector<uint8_t> pkt_;
  std::string who_;
};

}  // namespace keb
