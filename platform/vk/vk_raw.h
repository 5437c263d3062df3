// The client library's transport, for the library's own calls and for tests that need to send
// what a correct client never would: framed messages as given, and the responses as read.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/vk/vk.h"

namespace vk_raw {

// The session's descriptor (-1 when none).
int fd(vk_session_t s);
// Whether the session holds input already read from the descriptor (a poll of it does not show
// that input).
bool has_input(vk_session_t s);
// vk_wait_events_1 for a descriptor just seen readable: reads at once, without a wait of its own
// (0 and nothing done when another thread took the input first).
int take_events(vk_session_t s);
// The sequence number the next message will carry; `take` consumes it.
uint32_t next_seq(vk_session_t s, bool take);
// Sends one framed message as it is (signature blocks in front when the session is protected).
int send(vk_session_t s, const uint8_t* msg, uint32_t len);
// Reads one response message (signatures verified, header checked). VK_ECONNLOST when the
// daemon closed the connection, VK_ETIMEDOUT after timeout_ms.
int recv(vk_session_t s, std::vector<uint8_t>* msg, int timeout_ms);
// True when the daemon has closed the connection (waits up to timeout_ms for it).
bool closed_by_peer(vk_session_t s, int timeout_ms);

// A request message around records: header (version byte, sequence number, flags) and offsets.
std::vector<uint8_t> frame(const std::vector<std::vector<uint8_t>>& records, uint8_t version,
                           uint32_t seq, uint16_t flags);

}  // namespace vk_raw
