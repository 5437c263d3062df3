// What the floor needs of the client side above it: signing a protected session's message and
// closing a session. Declared here, where it is called; the client side implements it
// (qord/client/base_port.cpp), so that the floor includes nothing of the client.
//
// Main thread only.
#pragma once

#include <cstdint>

struct cci_conn;
struct qord_xcb;

// Signs a completed message of a session with message protection: false when it could not be
// signed (the message is then dropped).
bool mcpx_sign_message(cci_conn* s, qord_xcb* msg);
// Closes the session lcid/unique if it still exists (a client that stopped reading its answers).
void mcpx_close_session(uint16_t lcid, uint32_t unique);
