// The security library: service login, authentication methods and their reconciliation,
// security contexts on a connection, the exchange of security tokens that authenticates a
// client, the client's identity, context attributes, and the signing and verification of
// messages with a context's keys.
//
// Methods:
//   SEC_METHOD_LOCAL   a client on the same node over a Unix socket. Its identity comes from the
//                      kernel (the socket's peer credentials): "<user>@LOCALHOST", mapped
//                      identity "<user>". The two token rounds also agree on message keys
//                      (X25519, then HMAC-SHA256 keys per direction), so message protection is
//                      possible on such a context.
//   SEC_METHOD_HOST    host-based authentication, for remote (TCP) clients only: the client's
//                      authentication daemon issues credentials for the server's user at the
//                      address the client reached; the server's daemon opens them, which names
//                      the client "<user>@<client host>" (mapped identity "any_root" for
//                      the root user of a trusted host, else none), and both ends
//                      derive message keys from the credentials' session key and an X25519
//                      agreement, so message protection is possible. Offered and served only
//                      where the local authentication daemon's socket exists.
//   SEC_METHOD_NONE    no authentication: the context completes at once and the client has no
//                      identity (the daemon records it as "UNAUTHENT"); no message protection.
// A remote (TCP) context never accepts the local method.
//
// Tokens, method lists and signatures are opaque bytes to callers. Return codes are those the
// daemon's security thread expects: 0 done, 1 another token is needed from the client, 3 the
// token is for an exchange already complete (the daemon counts it as 12), 8 no common method,
// 12 not authenticated, 17 a bad argument, 15 no memory.
//
// Thread safety: a context is used by one thread at a time; the service token may be shared.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

extern "C" {

enum {
  SEC_OK = 0,
  SEC_CONTINUE = 1,
  SEC_ALREADY = 3,
  SEC_NO_METHOD = 8,
  SEC_NOT_AUTHENTICATED = 12,
  SEC_ENOMEM = 15,
  SEC_EINVAL = 17,
  SEC_EVERIFY = 20,
  SEC_NO_DAEMON = 21,  // this side's authentication daemon did not answer, or is not the daemon
};

enum : uint32_t { SEC_METHOD_LOCAL = 1, SEC_METHOD_HOST = 2, SEC_METHOD_NONE = 3 };

// Context set-up types.
constexpr uint32_t SEC_CTX_LOCAL = 0x11000000;   // a client on a Unix socket
constexpr uint32_t SEC_CTX_REMOTE = 0x12000000;  // a client on TCP
// Bit of context attribute 2: message protection is possible.
constexpr uint32_t SEC_ATTR_PROTECTION = 2;
constexpr uint32_t SEC_ATTR_PROTECT_OK = 0x100000;
// Start flag of the daemon's services.
constexpr uint32_t SEC_START_SERVICE = 0x40;

typedef struct sec_service* sec_token_t;
typedef struct sec_context* sec_context_t;

// Bytes the library hands out; release with sec_release_buffer.
typedef struct sec_buffer {
  uint32_t length;
  uint8_t* value;
} sec_buffer_t;

// ---- the serving side (the daemon) ----------------------------------------------------------
// Starts the security services; *token is the service token (never 0 on success).
int sec_start(uint32_t flags, sec_token_t* token);
// Ends the security services of a token (a daemon's never end; tests end theirs).
int sec_stop(sec_token_t token);
// Logs the service in under its name ("qkqor"). SEC_EINVAL for an empty name.
int sec_login_as_service(sec_token_t token, const char* service);
// Renews the service's identity for `seconds` more.
int sec_renew_identity(sec_token_t token, int seconds);
// Intersects the client's method list with the methods this side serves, in the client's order
// of preference. 0 with the list in *out, or SEC_NO_METHOD (also for a list that does not read).
int sec_reconcile_auth_methods(sec_token_t token, const void* methods, uint32_t length,
                               sec_buffer_t* out);
// A new serving context for the connection's descriptor (SEC_CTX_LOCAL or SEC_CTX_REMOTE). The
// local type takes the peer's credentials from the kernel now.
int sec_setup_socket(sec_token_t token, int fd, uint32_t type, sec_context_t* ctx);
// Makes ahead the key pair the next serving context of the token takes when it is set up
// (nothing when one is waiting), so that a client's first token costs one key agreement, not
// a key generation too. Each pair serves one context. A daemon calls it when it has a moment.
// 0, SEC_EINVAL for a token that is not one, SEC_ENOMEM when no random bytes could be had.
int sec_prepare_keys(sec_token_t token);
// Takes one token of the client; *out (possibly empty) goes back to the client. 0 when the
// exchange is complete, 1 when the client must send another token, 3 when the exchange was
// already complete, 12 when the client could not be authenticated, 17 for a token that does
// not read.
int sec_receive_token(sec_context_t ctx, const void* token, uint32_t length, sec_buffer_t* out);
// The client's identities (new texts, free with sec_free_identity). 0 with a network identity
// (and a mapped identity, or null); 12 when the client has no identity (both null).
int sec_get_client_identity(sec_context_t ctx, char** network_id, char** mapped_id);
void sec_free_identity(char* id);
// The uid the kernel gave for the peer of a local serving context: 0, or SEC_EINVAL for any
// other context.
int sec_local_peer(sec_context_t ctx, uid_t* uid);
// The user name a local identity carries for `uid` (its number when it has no name); may wait
// for a name service. A new text (free with sec_free_identity), null when out of memory.
char* sec_user_name(uid_t uid);
// Gives a local serving context the name of its peer's user looked up ahead (sec_user_name of
// the uid sec_local_peer gave), so that completing the exchange does not look it up. SEC_EINVAL
// for another uid, another kind of context or a completed exchange.
int sec_name_local_peer(sec_context_t ctx, uid_t uid, const char* name);

// ---- the client side ---------------------------------------------------------------------------
// The method list a client offers (local first, then none).
int sec_client_methods(sec_buffer_t* out);
// The method list a client context offers: a local context as sec_client_methods; a remote one
// the host method first (when this side's authentication daemon runs), then none.
int sec_client_context_methods(sec_context_t ctx, sec_buffer_t* out);
// The first method of a (reconciled) list that this side can use, or 0 when none.
uint32_t sec_first_method(const void* methods, uint32_t length);
// A new client context on a connected descriptor; `remote` for TCP.
int sec_client_setup(int fd, int remote, sec_context_t* ctx);
// Works out what a serving context's exchange needs before the client's next token (the key
// agreement of the local method, which its first answer does not need): a daemon calls it
// once that answer has gone, so that the agreement runs while the client works out its own.
// The next token does it otherwise. 0, SEC_NOT_AUTHENTICATED for a peer key that gives no
// secret (the next token is then refused), SEC_EINVAL for no context.
int sec_complete_exchange(sec_context_t ctx);
// Makes the context's key pair now, for its first token to take (a client calls it while it
// waits for the daemon anyway). 0, SEC_EINVAL for a serving or started context, SEC_ENOMEM
// when no random bytes could be had.
int sec_client_prepare_keys(sec_context_t ctx);
// The client's first token for `method`.
int sec_client_initial_token(sec_context_t ctx, uint32_t method, sec_buffer_t* out);
// Takes the server's token; 0 when the exchange is complete (out is then empty), 1 when *out
// must be sent as the next token; 12 when the server's proof fails or (host method) no
// credentials with a session key for the server could be had from the local daemon;
// SEC_NO_DAEMON (host method) when the local daemon could not be reached, did not answer in
// time, was busy, or its socket is served by another user than the daemon's.
int sec_client_continue(sec_context_t ctx, const void* token, uint32_t length, sec_buffer_t* out);
// 1 when the token the client last made (first or continued) is its final one: the server's next
// token completes the exchange or fails it, so a client may send what follows the exchange
// with it. 0 otherwise (and for a serving or null context).
int sec_client_token_is_last(sec_context_t ctx);

// ---- both sides ---------------------------------------------------------------------------------
// Attribute `attr` of a context (SEC_ATTR_PROTECTION: SEC_ATTR_PROTECT_OK when the exchange
// agreed message keys).
int sec_get_ctx_attribute(sec_context_t ctx, int attr, uint32_t* value);
// Signs the gathered buffers with the context's sending key: a signature of 32 bytes in *sig.
// SEC_EINVAL when the context has no keys.
int sec_sign_message(sec_context_t ctx, const struct iovec* iov, int count, sec_buffer_t* sig);
// Verifies a signature of the gathered buffers with the receiving key (constant-time).
// 0, or SEC_EVERIFY.
int sec_verify_message(sec_context_t ctx, const struct iovec* iov, int count, const void* sig,
                       uint32_t length);
// Ends a context (null is ignored) and wipes its keys.
int sec_end_context(sec_context_t ctx);
// Releases a buffer (wiping it) and empties it.
int sec_release_buffer(sec_buffer_t* buf);

}  // extern "C"
