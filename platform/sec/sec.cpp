// The security library: contexts, the local method's token exchange and message keys.
//
// Token: "QKS1", u8 method, u8 step, u16 big-endian payload length, payload.
// Local method, four steps:
//   1 client -> server  the client's X25519 public key
//   2 server -> client  the server's X25519 public key, a 32-byte nonce     (server: continue)
//   3 client -> server  HMAC(confirm key, nonce || "client")               (client: continue)
//   4 server -> client  HMAC(confirm key, nonce || "server")               (server: done)
// Both ends derive prk = HMAC(salt, shared secret || client key || server key) and from it the
// confirm key and one message key per direction. Method none: the client sends step 1 with no
// payload, the server completes at once and answers nothing.
//
// Host method (remote clients), four steps:
//   1 client -> server  the client's X25519 public key
//   2 server -> client  the server's X25519 public key, a 32-byte nonce, the user the service
//                       runs as                                             (server: continue)
//   3 client -> server  u16 big-endian credentials length, the credentials the client's
//                       authentication daemon made for that user at the address the client
//                       reached, HMAC(confirm key, nonce || "client" || credentials)
//   4 server -> client  HMAC(confirm key, nonce || "server")               (server: done)
// The server's authentication daemon opens the credentials: it names the client
// ("<user>@<client host>") and gives the session key the client's daemon sealed for this host.
// Both ends then derive prk = HMAC(salt, shared secret || session key || client key || server
// key || nonce). The proof over the fresh nonce shows the client holds the session key, so
// credentials copied from another connection are refused even while they are fresh, and the
// X25519 secret keeps the message keys from anyone who later learns the session key.
//
// A signature is HMAC-SHA256 over the message counter of its direction, a label and the data;
// the second signature of a message also covers the first, so a message's two parts cannot be
// spliced from different messages, and a message cannot be replayed or reordered.
#include "platform/sec/sec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "common/qk/path.h"
#include "platform/sec/cas/cas_client.h"
#include "platform/sec/cas/cas_err.h"
#include "platform/sec/hba/sec_hba.h"
#include "platform/sec/prim/sec_prim.h"

namespace {

constexpr uint8_t kMagic[4] = {'Q', 'K', 'S', '1'};
constexpr size_t kTokHead = 8;
constexpr size_t kKey = 32;
constexpr size_t kMac = 32;
const char kSalt[] = "qk-sec-local-v1";
const char kHostSalt[] = "qk-sec-host-v1";
constexpr size_t kMaxUser = 255;

struct Keys {
  uint8_t send[kKey];
  uint8_t recv[kKey];
  uint8_t confirm[kKey];
};

}  // namespace

struct sec_service {
  uint32_t magic;
  std::atomic<int> logged_in{0};
  std::string name;
  // A key pair made ahead by sec_prepare_keys for the next serving context; each serves one.
  std::mutex spare_mu;
  bool has_spare = false;
  uint8_t spare_mine[32] = {};
  uint8_t spare_pub[32] = {};
};

struct sec_context {
  bool server = false;
  bool remote = false;
  int fd = -1;
  uint32_t method = 0;
  int step = 0;       // last step taken
  bool done = false;  // exchange complete
  bool authenticated = false;
  bool has_peer = false;
  uid_t peer_uid = 0;
  std::string user;
  bool has_user_ahead = false;  // the peer's user name, looked up while the exchange ran
  std::string user_ahead;
  std::string network_id;  // host method: the identity the authentication daemon gave
  bool has_mine = false;
  bool ahead = false;       // `mine` was made ahead and not used yet
  // A serving context's key agreement, left from its answer of the first step to the moment
  // the daemon has sent that answer (or the client's next token comes).
  bool derive_pending = false;
  bool derive_failed = false;
  uint8_t mine[kKey] = {};  // our X25519 private key
  uint8_t my_pub[kKey] = {};
  uint8_t peer_pub[kKey] = {};
  uint8_t nonce[32] = {};
  bool has_keys = false;
  Keys keys{};
  // The message keys' padded blocks, absorbed once when the keys are made.
  qk::secprim::HmacKey send_mac{}, recv_mac{};
  uint64_t send_ctr = 0, recv_ctr = 0;
  bool send_second = false, recv_second = false;  // the next signature is a message's second
  uint8_t last_send_sig1[kMac] = {};
  uint8_t last_recv_sig1[kMac] = {};
};

namespace {

constexpr uint32_t kServiceMagic = 0x53455256;

// HMAC-SHA256 over gathered pieces.
bool hmac(const uint8_t* key, size_t key_len, const struct iovec* iov, int n, uint8_t out[kMac]) {
  qk::secprim::hmac_sha256(key, key_len, iov, n, out);
  return true;
}

bool hmac1(const uint8_t* key, size_t key_len, const void* a, size_t alen, const void* b,
           size_t blen, uint8_t out[kMac]) {
  struct iovec v[2] = {{const_cast<void*>(a), alen}, {const_cast<void*>(b), blen}};
  return hmac(key, key_len, v, 2, out);
}

bool keygen(sec_context* c) {
  // A pair made ahead (given to a serving context at set-up, or made by a client while it
  // waited) serves this one exchange.
  if (c->ahead) {
    c->ahead = false;
    return true;
  }
  if (!qk::secprim::random_bytes(c->mine, kKey)) return false;
  qk::secprim::x25519_base(c->my_pub, c->mine);
  c->has_mine = true;
  return true;
}

// Derives the three keys from our private key and the peer's public key. The host method also
// mixes in the session key of the credentials and the server's nonce.
bool derive(sec_context* c, const uint8_t* session_key = nullptr, size_t session_key_len = 0) {
  if (!c->has_mine) return false;
  uint8_t shared[kKey];
  // An all-zero secret (a peer key of small order) is refused.
  bool ok = qk::secprim::x25519(shared, c->mine, c->peer_pub);
  if (!ok) {
    qk::secprim::wipe(shared, sizeof shared);
    return false;
  }
  const uint8_t* client_pub = c->server ? c->peer_pub : c->my_pub;
  const uint8_t* server_pub = c->server ? c->my_pub : c->peer_pub;
  uint8_t prk[kMac];
  if (session_key) {
    struct iovec v[5] = {{shared, kKey},
                         {const_cast<uint8_t*>(session_key), session_key_len},
                         {const_cast<uint8_t*>(client_pub), kKey},
                         {const_cast<uint8_t*>(server_pub), kKey},
                         {c->nonce, sizeof c->nonce}};
    ok = hmac(reinterpret_cast<const uint8_t*>(kHostSalt), sizeof kHostSalt - 1, v, 5, prk);
  } else {
    struct iovec v[3] = {{shared, kKey},
                         {const_cast<uint8_t*>(client_pub), kKey},
                         {const_cast<uint8_t*>(server_pub), kKey}};
    ok = hmac(reinterpret_cast<const uint8_t*>(kSalt), sizeof kSalt - 1, v, 3, prk);
  }
  uint8_t c2s[kMac], s2c[kMac];
  ok = ok && hmac1(prk, kMac, "c2s", 3, nullptr, 0, c2s) &&
       hmac1(prk, kMac, "s2c", 3, nullptr, 0, s2c) &&
       hmac1(prk, kMac, "confirm", 7, nullptr, 0, c->keys.confirm);
  if (ok) {
    std::memcpy(c->keys.send, c->server ? s2c : c2s, kKey);
    std::memcpy(c->keys.recv, c->server ? c2s : s2c, kKey);
    qk::secprim::hmac_sha256_key(&c->send_mac, c->keys.send, kKey);
    qk::secprim::hmac_sha256_key(&c->recv_mac, c->keys.recv, kKey);
  }
  qk::secprim::wipe(shared, sizeof shared);
  qk::secprim::wipe(prk, sizeof prk);
  qk::secprim::wipe(c2s, sizeof c2s);
  qk::secprim::wipe(s2c, sizeof s2c);
  return ok;
}

int give(sec_buffer_t* out, const std::vector<uint8_t>& bytes) {
  out->length = 0;
  out->value = nullptr;
  if (bytes.empty()) return SEC_OK;
  out->value = static_cast<uint8_t*>(std::malloc(bytes.size()));
  if (!out->value) return SEC_ENOMEM;
  std::memcpy(out->value, bytes.data(), bytes.size());
  out->length = uint32_t(bytes.size());
  return SEC_OK;
}

std::vector<uint8_t> token(uint32_t method, int step, const uint8_t* payload, size_t n) {
  std::vector<uint8_t> t(kTokHead + n);
  std::memcpy(t.data(), kMagic, 4);
  t[4] = uint8_t(method);
  t[5] = uint8_t(step);
  qk::put_be16(t.data() + 6, uint16_t(n));
  if (n) std::memcpy(t.data() + kTokHead, payload, n);
  return t;
}

// Reads a token's head; false for one that does not read.
bool parse_token(const void* p, uint32_t len, uint32_t* method, int* step, const uint8_t** payload,
                 size_t* n) {
  if (!p || len < kTokHead) return false;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  if (std::memcmp(b, kMagic, 4) != 0) return false;
  *method = b[4];
  *step = b[5];
  *n = qk::get_be16(b + 6);
  if (*n != len - kTokHead) return false;
  *payload = b + kTokHead;
  return true;
}

std::string user_name(uid_t uid) {
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(4096);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name &&
      res->pw_name[0])
    return res->pw_name;
  return std::to_string(unsigned(uid));
}

// The host method needs this side's authentication daemon; without its socket the method is
// not offered or served, and remote clients stay unauthenticated as before.
bool host_method_available() {
  struct stat st {};
  return stat(qk::path(CAS_SERVER_SOCKET).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The address the client reached the server at, as text ("127.0.0.1", "::1"); a v4 address
// seen through an IPv6 socket is named as v4, as the server's daemon lists it.
bool peer_address(int fd, std::string* out) {
  struct sockaddr_storage sa {};
  socklen_t len = sizeof sa;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return false;
  } else if (sa.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      if (!inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, text, sizeof text)) return false;
    } else if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) {
      return false;
    }
  } else {
    return false;
  }
  *out = text;
  return true;
}

// A user name as the server announces it: printable, no blanks or at signs.
bool plain_user(const uint8_t* p, size_t n) {
  if (n == 0 || n > kMaxUser) return false;
  for (size_t i = 0; i < n; ++i)
    if (p[i] <= ' ' || p[i] >= 0x7f || p[i] == '@') return false;
  return true;
}

bool host_proof(sec_context* c, const char* side, const uint8_t* creds, size_t creds_len,
                uint8_t out[kMac]) {
  struct iovec v[3] = {{c->nonce, sizeof c->nonce},
                       {const_cast<char*>(side), std::strlen(side)},
                       {const_cast<uint8_t*>(creds), creds_len}};
  return hmac(c->keys.confirm, kKey, v, creds ? 3 : 2, out);
}

// The server's steps of the host method.
int host_receive(sec_context* c, int step, const uint8_t* payload, size_t n, sec_buffer_t* out) {
  if (!c->remote) return SEC_NOT_AUTHENTICATED;
  if (step == 1 && c->step == 0) {
    if (n != kKey) return SEC_EINVAL;
    c->method = SEC_METHOD_HOST;
    std::memcpy(c->peer_pub, payload, kKey);
    if (!keygen(c) || !qk::secprim::random_bytes(c->nonce, sizeof c->nonce))
      return SEC_NOT_AUTHENTICATED;
    std::string me = user_name(geteuid());
    std::vector<uint8_t> body(c->my_pub, c->my_pub + kKey);
    body.insert(body.end(), c->nonce, c->nonce + sizeof c->nonce);
    body.insert(body.end(), me.begin(), me.end());
    c->step = 2;
    return give(out, token(SEC_METHOD_HOST, 2, body.data(), body.size())) == SEC_OK ? SEC_CONTINUE
                                                                                    : SEC_ENOMEM;
  }
  if (step == 3 && c->step == 2) {
    if (n < 2 + kMac) return SEC_EINVAL;
    size_t clen = qk::get_be16(payload);
    if (clen == 0 || 2 + clen + kMac != n) return SEC_EINVAL;
    const uint8_t* creds = payload + 2;
    // Once the daemon has been asked, the step is spent whatever it answers: a client gets one
    // try per exchange.
    c->step = 3;
    char* id = nullptr;
    sec_buffer_t key{};
    int rc = sec_hba_authenticate(creds, uint32_t(clen), 0, &id, &key);
    bool ok =
        rc == 0 && id && std::strchr(id, '@') && key.length > 0 && derive(c, key.value, key.length);
    sec_release_buffer(&key);
    uint8_t want[kMac];
    ok = ok && host_proof(c, "client", creds, clen, want) &&
         qk::secprim::equal(want, payload + 2 + clen, kMac);
    uint8_t proof[kMac];
    ok = ok && host_proof(c, "server", nullptr, 0, proof);
    if (!ok) {
      sec_free_identity(id);
      qk::secprim::wipe(&c->keys, sizeof c->keys);
      qk::secprim::wipe(&c->send_mac, sizeof c->send_mac);
      qk::secprim::wipe(&c->recv_mac, sizeof c->recv_mac);
      return SEC_NOT_AUTHENTICATED;
    }
    c->network_id = id;
    sec_free_identity(id);
    c->step = 4;
    c->done = true;
    c->authenticated = true;
    c->has_keys = true;
    return give(out, token(SEC_METHOD_HOST, 4, proof, kMac));
  }
  return SEC_NOT_AUTHENTICATED;
}

// The client's answer to the server's step 2: credentials for the server's user at the address
// this connection reached, and the proof.
int host_client_step3(sec_context* c, const uint8_t* payload, size_t n, sec_buffer_t* out) {
  if (n <= kKey + sizeof c->nonce || !plain_user(payload + 2 * kKey, n - 2 * kKey))
    return SEC_EINVAL;
  std::memcpy(c->peer_pub, payload, kKey);
  std::memcpy(c->nonce, payload + kKey, sizeof c->nonce);
  std::string user(reinterpret_cast<const char*>(payload) + 2 * kKey, n - 2 * kKey);
  std::string host;
  if (!peer_address(c->fd, &host)) return SEC_NOT_AUTHENTICATED;
  sec_buffer_t creds{}, key{};
  int rc = sec_hba_get_credentials(user.c_str(), host.c_str(), SEC_HBA_NO_RESOLVE, &creds, &key);
  // The daemon that could not be reached, did not answer in time or was busy says nothing of
  // the server: the caller is told so.
  if (rc == CAS_ESOCKET || rc == CAS_ETIMEOUT || rc == CAS_EBUSY) {
    sec_release_buffer(&creds);
    sec_release_buffer(&key);
    return SEC_NO_DAEMON;
  }
  // Without a session key this host does not trust the server's: nothing to prove with.
  bool ok = rc == 0 && creds.length > 0 && key.length > 0 &&
            2 + size_t(creds.length) + kMac <= 0xFFFF && derive(c, key.value, key.length);
  sec_release_buffer(&key);
  uint8_t proof[kMac];
  ok = ok && host_proof(c, "client", creds.value, creds.length, proof);
  if (!ok) {
    sec_release_buffer(&creds);
    return SEC_NOT_AUTHENTICATED;
  }
  std::vector<uint8_t> body(2);
  qk::put_be16(body.data(), uint16_t(creds.length));
  body.insert(body.end(), creds.value, creds.value + creds.length);
  body.insert(body.end(), proof, proof + kMac);
  sec_release_buffer(&creds);
  c->step = 3;
  return give(out, token(SEC_METHOD_HOST, 3, body.data(), body.size())) == SEC_OK ? SEC_CONTINUE
                                                                                  : SEC_ENOMEM;
}

}  // namespace

extern "C" {

int sec_start(uint32_t, sec_token_t* token) {
  if (!token) return SEC_EINVAL;
  auto* s = new (std::nothrow) sec_service;
  if (!s) return SEC_ENOMEM;
  s->magic = kServiceMagic;
  *token = s;
  return SEC_OK;
}

int sec_stop(sec_token_t token) {
  if (!token || token->magic != kServiceMagic) return SEC_EINVAL;
  token->magic = 0;
  qk::secprim::wipe(token->spare_mine, sizeof token->spare_mine);
  delete token;
  return SEC_OK;
}

int sec_login_as_service(sec_token_t token, const char* service) {
  if (!token || token->magic != kServiceMagic || !service || !service[0]) return SEC_EINVAL;
  token->name = service;
  token->logged_in = 1;
  return SEC_OK;
}

int sec_renew_identity(sec_token_t token, int seconds) {
  if (!token || token->magic != kServiceMagic || !token->logged_in || seconds <= 0)
    return SEC_EINVAL;
  return SEC_OK;
}

int sec_reconcile_auth_methods(sec_token_t token, const void* methods, uint32_t length,
                               sec_buffer_t* out) {
  if (!token || token->magic != kServiceMagic || !out) return SEC_EINVAL;
  out->length = 0;
  out->value = nullptr;
  if (!methods || length < 4 || length % 4 != 0) return SEC_NO_METHOD;
  const uint8_t* p = static_cast<const uint8_t*>(methods);
  uint32_t n = qk::get_be32(p);
  if (n == 0 || n > (length - 4) / 4) return SEC_NO_METHOD;
  std::vector<uint32_t> ok;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t m = qk::get_be32(p + 4 + 4 * i);
    bool served = m == SEC_METHOD_LOCAL || m == SEC_METHOD_NONE ||
                  (m == SEC_METHOD_HOST && host_method_available());
    bool dup = false;
    for (uint32_t x : ok) dup = dup || x == m;
    if (served && !dup) ok.push_back(m);
  }
  if (ok.empty()) return SEC_NO_METHOD;
  qk::Writer w;
  w.be32(uint32_t(ok.size()));
  for (uint32_t m : ok) w.be32(m);
  return give(out, w.buffer());
}

int sec_setup_socket(sec_token_t token, int fd, uint32_t type, sec_context_t* ctx) {
  if (!token || token->magic != kServiceMagic || !ctx || fd < 0 ||
      (type != SEC_CTX_LOCAL && type != SEC_CTX_REMOTE))
    return SEC_EINVAL;
  auto* c = new (std::nothrow) sec_context;
  if (!c) return SEC_ENOMEM;
  c->server = true;
  c->remote = type == SEC_CTX_REMOTE;
  c->fd = fd;
  if (!c->remote) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
      c->has_peer = true;
      c->peer_uid = cred.uid;
    }
  }
  {
    std::lock_guard<std::mutex> g(token->spare_mu);
    if (token->has_spare) {
      std::memcpy(c->mine, token->spare_mine, kKey);
      std::memcpy(c->my_pub, token->spare_pub, kKey);
      c->has_mine = true;
      c->ahead = true;
      token->has_spare = false;
      qk::secprim::wipe(token->spare_mine, sizeof token->spare_mine);
    }
  }
  *ctx = c;
  return SEC_OK;
}

int sec_prepare_keys(sec_token_t token) {
  if (!token || token->magic != kServiceMagic) return SEC_EINVAL;
  {
    std::lock_guard<std::mutex> g(token->spare_mu);
    if (token->has_spare) return SEC_OK;
  }
  // Made outside the lock: a context set up meanwhile makes its own.
  uint8_t mine[kKey], pub[kKey];
  if (!qk::secprim::random_bytes(mine, kKey)) return SEC_ENOMEM;
  qk::secprim::x25519_base(pub, mine);
  std::lock_guard<std::mutex> g(token->spare_mu);
  if (!token->has_spare) {
    std::memcpy(token->spare_mine, mine, kKey);
    std::memcpy(token->spare_pub, pub, kKey);
    token->has_spare = true;
  }
  qk::secprim::wipe(mine, sizeof mine);
  return SEC_OK;
}

int sec_receive_token(sec_context_t c, const void* tok, uint32_t length, sec_buffer_t* out) {
  if (!c || !c->server || !out) return SEC_EINVAL;
  out->length = 0;
  out->value = nullptr;
  if (c->done) return SEC_ALREADY;
  uint32_t method;
  int step;
  const uint8_t* payload;
  size_t n;
  if (!parse_token(tok, length, &method, &step, &payload, &n)) return SEC_EINVAL;
  if (c->method != 0 && method != c->method) return SEC_NOT_AUTHENTICATED;
  if (method == SEC_METHOD_NONE) {
    if (step != 1 || n != 0) return SEC_EINVAL;
    c->method = method;
    c->done = true;
    return SEC_OK;
  }
  if (method == SEC_METHOD_HOST) return host_receive(c, step, payload, n, out);
  if (method != SEC_METHOD_LOCAL) return SEC_NOT_AUTHENTICATED;
  // The local method is the kernel's word about a Unix socket peer; over TCP it means nothing.
  if (c->remote || !c->has_peer) return SEC_NOT_AUTHENTICATED;
  if (step == 1 && c->step == 0) {
    if (n != kKey) return SEC_EINVAL;
    c->method = method;
    std::memcpy(c->peer_pub, payload, kKey);
    // The answer needs only our key and the nonce; the agreement follows once it has gone,
    // while the client works out its own.
    if (!keygen(c) || !qk::secprim::random_bytes(c->nonce, sizeof c->nonce))
      return SEC_NOT_AUTHENTICATED;
    c->derive_pending = true;
    uint8_t body[kKey + sizeof c->nonce];
    std::memcpy(body, c->my_pub, kKey);
    std::memcpy(body + kKey, c->nonce, sizeof c->nonce);
    c->step = 2;
    return give(out, token(method, 2, body, sizeof body)) == SEC_OK ? SEC_CONTINUE : SEC_ENOMEM;
  }
  if (step == 3 && c->step == 2) {
    // A peer key of small order fails here: the client is refused at its proof.
    sec_complete_exchange(c);
    if (c->derive_failed) return SEC_NOT_AUTHENTICATED;
    uint8_t want[kMac];
    if (n != kMac || !hmac1(c->keys.confirm, kKey, c->nonce, sizeof c->nonce, "client", 6, want))
      return SEC_NOT_AUTHENTICATED;
    if (!qk::secprim::equal(want, payload, kMac)) return SEC_NOT_AUTHENTICATED;
    uint8_t proof[kMac];
    if (!hmac1(c->keys.confirm, kKey, c->nonce, sizeof c->nonce, "server", 6, proof))
      return SEC_NOT_AUTHENTICATED;
    c->step = 4;
    c->done = true;
    c->authenticated = true;
    c->has_keys = true;
    c->user = c->has_user_ahead ? c->user_ahead : user_name(c->peer_uid);
    return give(out, token(method, 4, proof, kMac));
  }
  return SEC_NOT_AUTHENTICATED;
}

int sec_get_client_identity(sec_context_t c, char** network_id, char** mapped_id) {
  if (!c || !network_id || !mapped_id) return SEC_EINVAL;
  *network_id = nullptr;
  *mapped_id = nullptr;
  if (!c->authenticated) return SEC_NOT_AUTHENTICATED;
  if (c->method == SEC_METHOD_HOST) {
    // A remote identity has no local user mapped to it, except the root user of a host this
    // node trusts, who is "any_root" (the identity the peer-domain access entries name).
    *network_id = strdup(c->network_id.c_str());
    if (!*network_id) return SEC_ENOMEM;
    if (c->network_id.rfind("root@", 0) == 0) {
      *mapped_id = strdup("any_root");
      if (!*mapped_id) {
        std::free(*network_id);
        *network_id = nullptr;
        return SEC_ENOMEM;
      }
    }
    return SEC_OK;
  }
  std::string net = c->user + "@LOCALHOST";
  *network_id = strdup(net.c_str());
  *mapped_id = strdup(c->user.c_str());
  if (!*network_id || !*mapped_id) {
    std::free(*network_id);
    std::free(*mapped_id);
    *network_id = *mapped_id = nullptr;
    return SEC_ENOMEM;
  }
  return SEC_OK;
}

void sec_free_identity(char* id) { std::free(id); }

int sec_local_peer(sec_context_t c, uid_t* uid) {
  if (!c || !uid || !c->server || c->remote || !c->has_peer) return SEC_EINVAL;
  *uid = c->peer_uid;
  return SEC_OK;
}

char* sec_user_name(uid_t uid) { return strdup(user_name(uid).c_str()); }

int sec_name_local_peer(sec_context_t c, uid_t uid, const char* name) {
  if (!c || !name || !c->server || c->remote || !c->has_peer || c->peer_uid != uid || c->done)
    return SEC_EINVAL;
  c->user_ahead = name;
  c->has_user_ahead = true;
  return SEC_OK;
}

int sec_client_methods(sec_buffer_t* out) {
  if (!out) return SEC_EINVAL;
  qk::Writer w;
  w.be32(2);
  w.be32(SEC_METHOD_LOCAL);
  w.be32(SEC_METHOD_NONE);
  return give(out, w.buffer());
}

int sec_client_context_methods(sec_context_t c, sec_buffer_t* out) {
  if (!c || c->server || !out) return SEC_EINVAL;
  if (!c->remote) return sec_client_methods(out);
  qk::Writer w;
  bool host = host_method_available();
  w.be32(host ? 2 : 1);
  if (host) w.be32(SEC_METHOD_HOST);
  w.be32(SEC_METHOD_NONE);
  return give(out, w.buffer());
}

uint32_t sec_first_method(const void* methods, uint32_t length) {
  if (!methods || length < 4) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(methods);
  uint32_t n = qk::get_be32(p);
  if (n > (length - 4) / 4) return 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t m = qk::get_be32(p + 4 + 4 * i);
    if (m == SEC_METHOD_LOCAL || m == SEC_METHOD_HOST || m == SEC_METHOD_NONE) return m;
  }
  return 0;
}

int sec_client_setup(int fd, int remote, sec_context_t* ctx) {
  if (!ctx || fd < 0) return SEC_EINVAL;
  auto* c = new (std::nothrow) sec_context;
  if (!c) return SEC_ENOMEM;
  c->server = false;
  c->remote = remote != 0;
  c->fd = fd;
  *ctx = c;
  return SEC_OK;
}

int sec_complete_exchange(sec_context_t c) {
  if (!c) return SEC_EINVAL;
  if (!c->derive_pending) return SEC_OK;
  c->derive_pending = false;
  c->derive_failed = !derive(c);
  return c->derive_failed ? SEC_NOT_AUTHENTICATED : SEC_OK;
}

int sec_client_prepare_keys(sec_context_t c) {
  if (!c || c->server || c->step != 0) return SEC_EINVAL;
  if (c->ahead) return SEC_OK;
  if (!keygen(c)) return SEC_ENOMEM;
  c->ahead = true;
  return SEC_OK;
}

int sec_client_initial_token(sec_context_t c, uint32_t method, sec_buffer_t* out) {
  if (!c || c->server || !out || c->step != 0) return SEC_EINVAL;
  out->length = 0;
  out->value = nullptr;
  if (method == SEC_METHOD_NONE) {
    c->method = method;
    c->step = 1;
    return give(out, token(method, 1, nullptr, 0));
  }
  if (method == SEC_METHOD_HOST) {
    if (!c->remote) return SEC_EINVAL;
  } else if (method != SEC_METHOD_LOCAL || c->remote) {
    return SEC_EINVAL;
  }
  c->method = method;
  if (!keygen(c)) return SEC_ENOMEM;
  c->step = 1;
  return give(out, token(method, 1, c->my_pub, kKey));
}

int sec_client_continue(sec_context_t c, const void* tok, uint32_t length, sec_buffer_t* out) {
  if (!c || c->server || !out) return SEC_EINVAL;
  out->length = 0;
  out->value = nullptr;
  if (c->method == SEC_METHOD_NONE) {
    // The server completes the unauthenticated exchange without a token.
    if (length != 0) return SEC_EINVAL;
    c->done = true;
    return SEC_OK;
  }
  uint32_t method;
  int step;
  const uint8_t* payload;
  size_t n;
  if (!parse_token(tok, length, &method, &step, &payload, &n) || method != c->method)
    return SEC_EINVAL;
  if (method == SEC_METHOD_HOST && step == 2 && c->step == 1)
    return host_client_step3(c, payload, n, out);
  if (method == SEC_METHOD_LOCAL && step == 2 && c->step == 1 && n == kKey + sizeof c->nonce) {
    std::memcpy(c->peer_pub, payload, kKey);
    std::memcpy(c->nonce, payload + kKey, sizeof c->nonce);
    if (!derive(c)) return SEC_NOT_AUTHENTICATED;
    uint8_t proof[kMac];
    if (!hmac1(c->keys.confirm, kKey, c->nonce, sizeof c->nonce, "client", 6, proof))
      return SEC_NOT_AUTHENTICATED;
    c->step = 3;
    return give(out, token(method, 3, proof, kMac)) == SEC_OK ? SEC_CONTINUE : SEC_ENOMEM;
  }
  if (step == 4 && c->step == 3 && n == kMac) {
    uint8_t want[kMac];
    bool made = c->method == SEC_METHOD_HOST
                    ? host_proof(c, "server", nullptr, 0, want)
                    : hmac1(c->keys.confirm, kKey, c->nonce, sizeof c->nonce, "server", 6, want);
    if (!made || !qk::secprim::equal(want, payload, kMac)) return SEC_NOT_AUTHENTICATED;
    c->step = 4;
    c->done = true;
    c->has_keys = true;
    return SEC_OK;
  }
  return SEC_NOT_AUTHENTICATED;
}

int sec_client_token_is_last(sec_context_t c) {
  // The unauthenticated exchange ends at the server's answer to the first token; the others
  // with the client's proof (step 3) and the server's answer to it (step 4).
  if (!c || c->server || c->done) return 0;
  return c->step == (c->method == SEC_METHOD_NONE ? 1 : 3) ? 1 : 0;
}

int sec_get_ctx_attribute(sec_context_t c, int attr, uint32_t* value) {
  if (!c || !value || attr != int(SEC_ATTR_PROTECTION)) return SEC_EINVAL;
  *value = c->has_keys ? SEC_ATTR_PROTECT_OK : 0;
  return SEC_OK;
}

// The first signature of a message covers {counter, "1", data}; the second {counter, "2", the
// first signature, data}, after which the direction's counter moves on.
static bool signature(const qk::secprim::HmacKey& key, uint64_t ctr, const uint8_t* first,
                      const struct iovec* iov, int count, uint8_t out[kMac]) {
  // A message's pieces are few: they go on the stack unless there are very many.
  constexpr int kOnStack = 16;
  struct iovec local[kOnStack];
  std::vector<struct iovec> many;
  struct iovec* v = local;
  if (count + 2 > kOnStack) {
    many.resize(size_t(count) + 2);
    v = many.data();
  }
  int n = 0;
  uint8_t head[9];
  qk::put_be64(head, ctr);
  head[8] = first ? '2' : '1';
  v[n++] = {head, sizeof head};
  if (first) v[n++] = {const_cast<uint8_t*>(first), kMac};
  for (int i = 0; i < count; ++i) v[n++] = iov[i];
  qk::secprim::hmac_sha256_keyed(key, v, n, out);
  return true;
}

// The signing side keeps track of which half of a message comes next.
int sec_sign_message(sec_context_t c, const struct iovec* iov, int count, sec_buffer_t* sig) {
  if (!c || !sig || count < 0 || (count > 0 && !iov) || !c->has_keys) return SEC_EINVAL;
  uint8_t mac[kMac];
  bool second = c->send_second;
  if (!signature(c->send_mac, c->send_ctr, second ? c->last_send_sig1 : nullptr, iov, count, mac))
    return SEC_ENOMEM;
  if (second)
    c->send_ctr++;
  else
    std::memcpy(c->last_send_sig1, mac, kMac);
  c->send_second = !second;
  return give(sig, std::vector<uint8_t>(mac, mac + kMac));
}

int sec_verify_message(sec_context_t c, const struct iovec* iov, int count, const void* sig,
                       uint32_t length) {
  if (!c || !sig || count < 0 || (count > 0 && !iov) || !c->has_keys) return SEC_EINVAL;
  if (length != kMac) return SEC_EVERIFY;
  bool second = c->recv_second;
  uint8_t mac[kMac];
  if (!signature(c->recv_mac, c->recv_ctr, second ? c->last_recv_sig1 : nullptr, iov, count, mac))
    return SEC_EVERIFY;
  if (!qk::secprim::equal(mac, sig, kMac)) return SEC_EVERIFY;
  if (second)
    c->recv_ctr++;
  else
    std::memcpy(c->last_recv_sig1, mac, kMac);
  c->recv_second = !second;
  return SEC_OK;
}

int sec_end_context(sec_context_t c) {
  if (!c) return SEC_OK;
  qk::secprim::wipe(c->mine, sizeof c->mine);
  qk::secprim::wipe(&c->keys, sizeof c->keys);
  qk::secprim::wipe(&c->send_mac, sizeof c->send_mac);
  qk::secprim::wipe(&c->recv_mac, sizeof c->recv_mac);
  qk::secprim::wipe(c->nonce, sizeof c->nonce);
  delete c;
  return SEC_OK;
}

int sec_release_buffer(sec_buffer_t* buf) {
  if (!buf) return SEC_EINVAL;
  if (buf->value) {
    qk::secprim::wipe(buf->value, buf->length);
    std::free(buf->value);
  }
  buf->value = nullptr;
  buf->length = 0;
  return SEC_OK;
}

}  // extern "C"
