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

namespace keb {

constexpr uint32_t KEBSEC_METHOD_HOST = 2;

// Frames of the channel carry KEBSEC_METHOD_HOST in their method word (kebsendtcppkt and
// kebrecvtcppkt of keb.h write and read it).

// The client side: authenticates on the connected socket `fd` and sends `pkt` with its
// signature. The packet's size; the master's refusal code (-9027: it does not trust this host);
// or -9054 when the channel could not be made (this host's daemon cannot vouch for the master).
int kebsec_client_send(int fd, const std::vector<uint8_t>& pkt, int timeout_ms);

// The master's side, after it read `first` (a frame of method 2) on connection `fd`: completes
// the exchange and reads the signed request into `pkt`. True with the client's network
// identity ("user@host") in *identity; false when the client did not authenticate, its host is
// not trusted, or the signature does not verify (a refusal code was sent where one can be).
bool kebsec_server_accept(int fd, const std::vector<uint8_t>& first, std::vector<uint8_t>& pkt,
                          std::string* identity, int timeout_ms);

}  // namespace keb
