// The security thread of qord and message protection.
//
// The calls of the security library that can block (service login, method reconciliation,
// authentication) run on one thread; the main thread queues requests, the thread queues
// answers and wakes the loop through a pipe, and the loop applies each answer to its connection
// when that connection (same index and unique number) still exists. Signing and verification
// run on the main thread.
#pragma once

#include <cstdint>

#include "platform/sec/sec.h"
#include "qord/spine/qord_xcb.h"

struct cci_conn;

// Client identity record:
//   u32 size (20 + n rounded up to 8), u32 type 1, u32 offset of the host part in the text area
//   (0: no at sign), u32 offset of the mapped identity (0: none), u32 n, then the text area: the
//   network identity and its NUL (LOCALHOST as host part replaced by the node id text), then
//   the mapped identity and its NUL.
constexpr uint32_t IDENT_HEAD = 20;
constexpr uint32_t IDENT_NETWORK = 1;
// A new record (qord_malloc); `mapped` may be null.
uint8_t* ident_make(const char* network, const char* mapped);
const char* ident_network(const uint8_t* rec);
const char* ident_host(const uint8_t* rec);    // null when the identity has no at sign
const char* ident_mapped(const uint8_t* rec);  // null when none
uint32_t ident_type(const uint8_t* rec);
// The identity of a client without one.
extern const char* const ident_unauthenticated;  // "UNAUTHENT"

// Starts the thread (answer pipe, handler, flag 0x80000); failures end the daemon.
void make_sec_thread();
// Queues the enable request (starting the thread first when needed).
void dsec_enable_security();
void dsec_reconcile_methods(cci_conn* c, uint32_t code, uint32_t id, uint32_t len,
                            const uint8_t* data);
void dsec_auth(cci_conn* c, uint32_t code, uint32_t id, uint32_t len, const uint8_t* data);
// The answer pipe's read handler.
void dsec_get_response(uintptr_t);
// Ends a connection's context (none: nothing).
void dsec_free_context(cci_conn* c);
// Whether the context allows protection (sets CCI_F_PROTECT_OK): 0, or 0x70001 with *detail.
uint32_t dsec_check_protect(cci_conn* c, uint8_t** detail);
// Signs a completed response (slot 1 the header, slots 2.. the elements) into slot 0. A failing
// signature closes the connection after marking it closing; returns false then.
bool dsec_sign_message(cci_conn* c, qord_xcb* x);
// part 0: the first signature against the 32 header bytes; part 1: the second against the rest.
// 0 good, -1 failed.
int dsec_verify_message(cci_conn* c, int part, const uint8_t* data, uint32_t len);

// The daemon's service token (0 until the enable request ran).
extern sec_token_t server_token;
// Pending requests, for tests: how many have been queued and answered.
uint32_t dsec_requests_queued();
// After a pass has written its responses: the key agreements of connections whose first
// answer has just gone.
void dsec_responses_sent();
