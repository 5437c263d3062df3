// The security thread, the client identity record and message protection.
#include "qord/client/dsec.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/pmsg/qorp.h"
#include "qord/base/mcp.h"
#include "qord/client/cci.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_env.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.5";

sec_token_t server_token;
const char* const ident_unauthenticated = "UNAUTHENT";

// ---- identity records ---------------------------------------------------------------------------

uint8_t* ident_make(const char* network, const char* mapped) {
  std::string net = network ? network : ident_unauthenticated;
  uint32_t host = 0;
  size_t at = net.find('@');
  if (at != std::string::npos) {
    if (net.compare(at + 1, std::string::npos, "LOCALHOST") == 0)
      net = net.substr(0, at + 1) + str_node_ID;
    host = uint32_t(at + 1);
  }
  uint32_t n = uint32_t(net.size()) + 1;
  uint32_t mapped_off = 0;
  if (mapped) {
    mapped_off = n;
    n += uint32_t(std::strlen(mapped)) + 1;
  }
  uint32_t size = (IDENT_HEAD + n + 7) & ~7u;
  auto* r = static_cast<uint8_t*>(qord_malloc_clear(size));
  qk::put_h32(r, size);
  qk::put_h32(r + 4, IDENT_NETWORK);
  qk::put_h32(r + 8, host);
  qk::put_h32(r + 12, mapped_off);
  qk::put_h32(r + 16, n);
  std::memcpy(r + IDENT_HEAD, net.c_str(), net.size() + 1);
  if (mapped) std::memcpy(r + IDENT_HEAD + mapped_off, mapped, std::strlen(mapped) + 1);
  return r;
}

uint32_t ident_type(const uint8_t* r) { return r ? qk::get_h32(r + 4) : 0; }
const char* ident_network(const uint8_t* r) {
  return r ? reinterpret_cast<const char*>(r + IDENT_HEAD) : nullptr;
}
const char* ident_host(const uint8_t* r) {
  if (!r || qk::get_h32(r + 8) == 0) return nullptr;
  return reinterpret_cast<const char*>(r + IDENT_HEAD + qk::get_h32(r + 8));
}
const char* ident_mapped(const uint8_t* r) {
  if (!r || qk::get_h32(r + 12) == 0) return nullptr;
  return reinterpret_cast<const char*>(r + IDENT_HEAD + qk::get_h32(r + 12));
}

// ---- the queues ---------------------------------------------------------------------------------

namespace {

enum : uint32_t { REQ_ENABLE = 0, REQ_RECONCILE = 1, REQ_AUTH = 2, REQ_NAME = 3, REQ_KEYS = 4 };
enum : uint32_t { ANS_ENABLED = 16, ANS_RECONCILED = 17, ANS_AUTHENTICATED = 18, ANS_NAMED = 19 };

struct sec_request {
  sec_request* next;
  uint32_t kind;
  uint16_t lcid;
  uint32_t unique;
  uint16_t version;
  sec_context_t ctx;
  uint32_t code, id;
  int fd;
  bool remote;
  uid_t uid;  // REQ_NAME: the local peer whose user is looked up
  std::vector<uint8_t> data;
};

struct sec_answer {
  sec_answer* next;
  uint32_t kind;
  uint16_t lcid;
  uint32_t unique;
  sec_context_t ctx;  // the context to keep (null: ended or none)
  uint32_t code, id;
  std::string network, mapped;
  bool has_network = false, has_mapped = false;
  uint32_t error = 0;
  int rc = 0;
  std::string function;
  std::vector<uint8_t> data;
  bool final_answer = true;
  uid_t uid = 0;  // ANS_NAMED: the peer the name in `mapped` is of
};

struct {
  sec_request* head = nullptr;
  sec_request* tail = nullptr;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond;
} srcb;

struct {
  sec_answer* head = nullptr;
  sec_answer* tail = nullptr;
  int pipe[2] = {-1, -1};
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  uint32_t counter = 0;
} spcb;

uint32_t queued_total;

[[noreturn]] void syscall_fail(const char* call, int err) {
  log_syscall_err(QORD_POS, call, err);
  qord_exit(1);
}

void lock(pthread_mutex_t* m) {
  int r = pthread_mutex_lock(m);
  if (r != 0) syscall_fail("pthread_mutex_lock", r);
}
void unlock(pthread_mutex_t* m) {
  int r = pthread_mutex_unlock(m);
  if (r != 0) syscall_fail("pthread_mutex_unlock", r);
}

void queue_request(sec_request* q) {
  lock(&srcb.mutex);
  q->next = nullptr;
  bool was_empty = srcb.head == nullptr;
  if (srcb.tail)
    srcb.tail->next = q;
  else
    srcb.head = q;
  srcb.tail = q;
  daemon_cntrs[DC_SEC_ENQ_REQ]++;
  queued_total++;
  if (was_empty) {
    daemon_cntrs[DC_SEC_WAKE_SEC]++;
    int r = pthread_cond_signal(&srcb.cond);
    if (r != 0) syscall_fail("pthread_cond_signal", r);
  }
  unlock(&srcb.mutex);
}

void queue_answer(sec_answer* a) {
  lock(&spcb.mutex);
  a->next = nullptr;
  bool was_empty = spcb.head == nullptr;
  if (spcb.tail)
    spcb.tail->next = a;
  else
    spcb.head = a;
  spcb.tail = a;
  daemon_cntrs[DC_SEC_ENQ_RSP]++;
  if (was_empty) {
    uint32_t word = spcb.counter++;
    ssize_t n = write(spcb.pipe[1], &word, sizeof word);
    if (n != ssize_t(sizeof word)) log_assert(QORD_POS, uint32_t(n), uint32_t(errno), "dsec pipe");
    daemon_cntrs[DC_SEC_WAKE_MAIN]++;
  }
  unlock(&spcb.mutex);
}

sec_answer* answer_for(const sec_request* q, uint32_t kind) {
  auto* a = new sec_answer{};
  a->kind = kind;
  a->lcid = q->lcid;
  a->unique = q->unique;
  a->code = q->code;
  a->id = q->id;
  return a;
}

void take_buffer(sec_answer* a, sec_buffer_t* b) {
  if (b->value && b->length) a->data.assign(b->value, b->value + b->length);
  int rc = sec_release_buffer(b);
  QORD_ASSERT(rc == 0, uint32_t(rc), 0, "sec_release_buffer");
}

// Security-library failures that concern one client are that client's error answers; only a
// failure of the daemon's own service is an internal error.
void fail_answer(sec_answer* a, const char* function, int rc) {
  a->error = qorp::kErrSecFunction;
  a->rc = rc;
  a->function = function;
}

void renew() {
  int rc = sec_renew_identity(server_token, 300);
  QORD_ASSERT(rc == 0, uint32_t(rc), 0, "sec_renew_identity");
}

// The key pair of the next connection's first step, made while no client waits for it. Failing
// only costs that connection the time to make its own.
void prepare_keys() { (void)sec_prepare_keys(server_token); }

void do_enable(sec_request* q) {
  QORD_ASSERT(server_token == nullptr, 0, 0, "security already enabled");
  int rc = sec_start(SEC_START_SERVICE, &server_token);
  QORD_ASSERT(rc == 0, uint32_t(rc), 0, "sec_start");
  rc = sec_login_as_service(server_token, "qkqor");
  QORD_ASSERT(rc == 0, uint32_t(rc), 0, "sec_login_as_service");
  prepare_keys();
  queue_answer(answer_for(q, ANS_ENABLED));
}

sec_answer* do_reconcile(sec_request* q) {
  renew();
  sec_answer* a = answer_for(q, ANS_RECONCILED);
  sec_buffer_t out{};
  int rc = sec_reconcile_auth_methods(server_token, q->data.data(), uint32_t(q->data.size()), &out);
  if (rc == 0)
    take_buffer(a, &out);
  else
    fail_answer(a, "sec_reconcile_auth_methods", rc);
  return a;
}

sec_answer* do_auth(sec_request* q) {
  renew();
  sec_answer* a = answer_for(q, ANS_AUTHENTICATED);
  sec_context_t ctx = q->ctx;
  int rc = 0;
  if (!ctx) {
    rc = sec_setup_socket(server_token, q->fd, q->remote ? SEC_CTX_REMOTE : SEC_CTX_LOCAL, &ctx);
    if (rc != 0) {
      fail_answer(a, "sec_setup_socket", rc);
      return a;
    }
  }
  sec_buffer_t out{};
  rc = sec_receive_token(ctx, q->data.data(), uint32_t(q->data.size()), &out);
  if (rc == SEC_ALREADY) rc = SEC_NOT_AUTHENTICATED;
  take_buffer(a, &out);
  if (rc == 0) {
    char* net = nullptr;
    char* mapped = nullptr;
    int irc = sec_get_client_identity(ctx, &net, &mapped);
    if (irc == 0 && net) {
      a->network = net;
      a->has_network = true;
      if (mapped) {
        a->mapped = mapped;
        a->has_mapped = true;
      }
    } else if (irc == SEC_NOT_AUTHENTICATED && !net && !mapped) {
      a->network = ident_unauthenticated;
      a->has_network = true;
    } else {
      fail_answer(a, "sec_get_client_identity", irc);
    }
    sec_free_identity(net);
    sec_free_identity(mapped);
  } else if (rc == SEC_NOT_AUTHENTICATED) {
    a->error = qorp::kErrAuthFailed;
    a->rc = rc;
  } else if (rc != SEC_CONTINUE) {
    fail_answer(a, "sec_receive_token", rc);
  }
  a->final_answer = rc != SEC_CONTINUE;
  bool keep =
      a->error == 0 && (rc == SEC_CONTINUE || (rc == 0 && q->version >= qorp::kVersionProtection));
  a->ctx = keep ? ctx : nullptr;
  if (!keep) {
    int erc = sec_end_context(ctx);
    QORD_ASSERT(erc == 0, uint32_t(erc), 0, "sec_end_context");
  }
  return a;
}

void* dsec_dispatch(void*) {
  for (;;) {
    lock(&srcb.mutex);
    while (!srcb.head) {
      int r = pthread_cond_wait(&srcb.cond, &srcb.mutex);
      if (r != 0) syscall_fail("pthread_cond_wait", r);
    }
    sec_request* q = srcb.head;
    srcb.head = q->next;
    if (!srcb.head) srcb.tail = nullptr;
    daemon_cntrs[DC_SEC_DEQ_REQ]++;
    unlock(&srcb.mutex);
    switch (q->kind) {
      case REQ_ENABLE:
        do_enable(q);
        break;
      case REQ_RECONCILE:
        queue_answer(do_reconcile(q));
        break;
      case REQ_KEYS:
        prepare_keys();  // answers nothing
        break;
      case REQ_NAME: {
        sec_answer* a = answer_for(q, ANS_NAMED);
        a->uid = q->uid;
        if (char* name = sec_user_name(q->uid)) {
          a->mapped = name;
          a->has_mapped = true;
          sec_free_identity(name);
        }
        queue_answer(a);
        break;
      }
      default: {
        bool first = q->ctx == nullptr;
        queue_answer(do_auth(q));
        if (first) prepare_keys();
        break;
      }
    }
    delete q;
  }
  return nullptr;
}

sec_request* request_for(cci_conn* c, uint32_t kind, uint32_t code, uint32_t id, uint32_t len,
                         const uint8_t* data) {
  auto* q = new sec_request{};
  q->kind = kind;
  q->lcid = c->lcid;
  q->unique = c->unique;
  q->version = c->version;
  // The request carries the connection's context; the answer hands it back, or the thread ends
  // it, so exactly one side owns it at any time.
  if (kind == REQ_AUTH) {
    q->ctx = c->sec_ctx;
    c->sec_ctx = nullptr;
  }
  q->code = code;
  q->id = id;
  q->fd = c->fd;
  q->remote = (c->flags & CCI_F_REMOTE) != 0;
  if (data && len) q->data.assign(data, data + len);
  return q;
}

// Set on the main thread once the security thread has answered that the service is enabled
// (the answer's queue orders the service token's making before any use of it here).
bool service_enabled = false;

// The steps that never wait are taken on the main thread: the method reconciliation (a look at
// which daemons run on this node) and the first token of a local connection (a key agreement;
// on a Unix socket only the local method, which names its user at the last step, or none is
// served). Handing them to the security thread cost two thread wake-ups each, most of a local
// session's set-up. Every step that may wait for a name service or the authentication daemon
// stays on the thread, and a step never overtakes one of the same connection still there.
// The later steps of a local connection never wait either once the thread has looked up the
// peer's user (asked for right after the first step, while the client works out its keys).
bool serve_here(const cci_conn* c, const sec_request* q) {
  if (!service_enabled || q->remote || c->sec_outstanding != 1) return false;
  return q->kind == REQ_RECONCILE ||
         (q->kind == REQ_AUTH && (q->ctx == nullptr || c->sec_peer_named));
}

void deliver(sec_answer* a);

// Serves a request here or hands it to the security thread.
// Connections whose key agreement waits until their answers have been written.
std::vector<std::pair<uint16_t, uint32_t>> exchanges_to_complete;

void submit(cci_conn* c, sec_request* q) {
  if (!serve_here(c, q)) return queue_request(q);
  const uint16_t lcid = q->lcid;
  const uint32_t unique = q->unique;
  bool first = q->kind == REQ_AUTH && q->ctx == nullptr;
  sec_answer* a = q->kind == REQ_RECONCILE ? do_reconcile(q) : do_auth(q);
  uid_t uid = 0;
  if (first) c->sec_peer_named = false;
  if (first && a->error == 0 && !a->final_answer && a->ctx && sec_local_peer(a->ctx, &uid) == 0) {
    // Queued before the answer goes: a next step that comes before the name waits behind it.
    sec_request* n = new sec_request{};
    n->kind = REQ_NAME;
    n->lcid = q->lcid;
    n->unique = q->unique;
    n->uid = uid;
    c->sec_outstanding++;
    queue_request(n);
  }
  delete q;
  deliver(a);
  if (first) {
    // The next connection's key pair is made on the thread; this one's key agreement once its
    // answer has gone (dsec_responses_sent), while the client works out its own keys.
    sec_request* k = new sec_request{};
    k->kind = REQ_KEYS;
    queue_request(k);
    if (cci_find_conn(lcid, unique)) exchanges_to_complete.push_back({lcid, unique});
  }
}

// An answer to the connection it is for (gone or closing: dropped with any context it carries).
void deliver(sec_answer* a) {
  if (a->kind == ANS_ENABLED) {
    service_enabled = true;
    delete a;
    return;
  }
  cci_conn* c = cci_find_conn(a->lcid, a->unique);
  if (!c || (c->flags & CCI_F_CLOSING)) {
    // Its connection went away meanwhile: the answer and any context it carries go too.
    daemon_cntrs[DC_SEC_MISSED_RSPS]++;
    QTRC(TRC_SEC, "sec: answer for a closed connection %d dropped\n", int(a->lcid));
    if (a->ctx) sec_end_context(a->ctx);
    delete a;
    return;
  }
  if (c->sec_outstanding) c->sec_outstanding--;
  if (a->kind == ANS_NAMED) {
    // Only a context still at the connection, for the same peer, takes the name; one the
    // thread holds meanwhile looks the user up itself.
    if (a->has_mapped && c->sec_ctx &&
        sec_name_local_peer(c->sec_ctx, a->uid, a->mapped.c_str()) == 0)
      c->sec_peer_named = true;
    delete a;
    return;
  }
  uint8_t* detail = nullptr;
  if (a->error == qorp::kErrSecFunction)
    detail = mcp_make_ced(c->locale_name, QMSG_2610_371, "si", a->function.c_str(), a->rc);
  if (a->kind == ANS_AUTHENTICATED && a->error == 0) {
    if (a->final_answer) {
      std::free(c->identity);
      c->identity = ident_make(a->network.c_str(), a->has_mapped ? a->mapped.c_str() : nullptr);
    }
  }
  if (a->kind == ANS_AUTHENTICATED && a->ctx) {
    if (a->error == 0) {
      if (c->sec_ctx) sec_end_context(c->sec_ctx);
      c->sec_ctx = a->ctx;
    } else {
      sec_end_context(a->ctx);
    }
  }
  cci_queue_session_response(c, a->code, a->id, a->data.data(), uint32_t(a->data.size()),
                             a->final_answer, a->error, detail);
  delete a;
}

}  // namespace

uint32_t dsec_requests_queued() { return queued_total; }

void dsec_responses_sent() {
  if (exchanges_to_complete.empty()) return;
  std::vector<std::pair<uint16_t, uint32_t>> now;
  now.swap(exchanges_to_complete);
  for (auto [lcid, unique] : now) {
    // A context the thread holds meanwhile completes there, at the client's next token.
    cci_conn* c = cci_find_conn(lcid, unique);
    if (c && !(c->flags & CCI_F_CLOSING) && c->sec_ctx) (void)sec_complete_exchange(c->sec_ctx);
  }
}

void make_sec_thread() {
  if (pipe(spcb.pipe) != 0) syscall_fail("pipe", errno);
  QORD_ASSERT(spcb.pipe[0] < QORD_MAX_FDS, spcb.pipe[0], spcb.pipe[1], "security pipe descriptor");
  for (int fd : spcb.pipe) fcntl(fd, F_SETFD, FD_CLOEXEC);
  int fl = fcntl(spcb.pipe[0], F_GETFL);
  if (fl < 0 || fcntl(spcb.pipe[0], F_SETFL, fl | O_NONBLOCK) != 0) syscall_fail("fcntl", errno);
  add_read_select(spcb.pipe[0], 0, dsec_get_response);
  int r = pthread_cond_init(&srcb.cond, nullptr);
  if (r != 0) syscall_fail("pthread_cond_init", r);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = 102400;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' instrumentation needs far more stack than the thread's own work.
  stack = 4 << 20;
#endif
  if (stack < size_t(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  // The thread must never take the daemon's signals.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  r = pthread_create(&t, &attr, dsec_dispatch, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (r != 0) syscall_fail("pthread_create", r);
  qord_flags |= QF_SEC_THREAD;
}

void dsec_enable_security() {
  if (!(qord_flags & QF_SEC_THREAD)) make_sec_thread();
  auto* q = new sec_request{};
  q->kind = REQ_ENABLE;
  queue_request(q);
}

void dsec_reconcile_methods(cci_conn* c, uint32_t code, uint32_t id, uint32_t len,
                            const uint8_t* data) {
  QORD_ASSERT(qord_flags & QF_SEC_THREAD, 0, 0, "security thread not running");
  daemon_cntrs[DC_SEC_REC_METHODS]++;
  c->sec_outstanding++;
  submit(c, request_for(c, REQ_RECONCILE, code, id, len, data));
}

void dsec_auth(cci_conn* c, uint32_t code, uint32_t id, uint32_t len, const uint8_t* data) {
  QORD_ASSERT(qord_flags & QF_SEC_THREAD, 0, 0, "security thread not running");
  daemon_cntrs[DC_SEC_AUTHENT]++;
  c->sec_outstanding++;
  submit(c, request_for(c, REQ_AUTH, code, id, len, data));
}

void dsec_get_response(uintptr_t) {
  char buf[256];
  for (;;) {
    ssize_t n = read(spcb.pipe[0], buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    log_assert(QORD_POS, uint32_t(n), uint32_t(errno), "dsec_get_response: pipe");
  }
  for (;;) {
    lock(&spcb.mutex);
    sec_answer* a = spcb.head;
    if (a) {
      spcb.head = a->next;
      if (!spcb.head) spcb.tail = nullptr;
      daemon_cntrs[DC_SEC_DEQ_RSP]++;
    }
    unlock(&spcb.mutex);
    if (!a) break;
    deliver(a);
  }
  mcp_complete_response_queue();
}

void dsec_free_context(cci_conn* c) {
  c->sec_peer_named = false;
  if (!c->sec_ctx) return;
  int rc = sec_end_context(c->sec_ctx);
  QORD_ASSERT(rc == 0, uint32_t(rc), 0, "sec_end_context");
  c->sec_ctx = nullptr;
}

uint32_t dsec_check_protect(cci_conn* c, uint8_t** detail) {
  uint32_t value = 0;
  int rc =
      c->sec_ctx ? sec_get_ctx_attribute(c->sec_ctx, int(SEC_ATTR_PROTECTION), &value) : SEC_EINVAL;
  if (rc != 0) {
    *detail = mcp_make_ced(c->locale_name, QMSG_2610_371, "si", "sec_get_ctx_attribute", rc);
    return qorp::kErrSecFunction;
  }
  if (value & SEC_ATTR_PROTECT_OK) c->flags |= CCI_F_PROTECT_OK;
  return 0;
}

bool dsec_sign_message(cci_conn* c, qord_xcb* x) {
  sec_buffer_t s1{}, s2{};
  struct iovec h = {x->slots[1].buf, qorp::kHdrMin};
  int rc = sec_sign_message(c->sec_ctx, &h, 1, &s1);
  // The second signature covers what follows the header, as the reader verifies it.
  std::vector<struct iovec> body;
  for (unsigned i = 2; i < x->slots_used; ++i)
    if (x->slots[i].len) body.push_back({x->slots[i].buf, x->slots[i].len});
  if (rc == 0) rc = sec_sign_message(c->sec_ctx, body.data(), int(body.size()), &s2);
  if (rc != 0 || s1.length > qorp::kSigMax || s2.length > qorp::kSigMax) {
    // A context that cannot sign is this connection's fault, not the daemon's.
    sec_release_buffer(&s1);
    sec_release_buffer(&s2);
    QTRC(TRC_SEC, "sec: signing failed on connection %d (%d)\n", int(c->lcid), rc);
    cci_mark_closing(c);
    return false;
  }
  uint32_t len = 8 + s1.length + s2.length;
  auto* b = static_cast<uint8_t*>(qord_malloc(len));
  b[0] = qorp::kSigMarker;
  qk::put_be16(b + 1, uint16_t(s1.length));
  b[3] = qorp::kSig1Tag;
  std::memcpy(b + 4, s1.value, s1.length);
  b[4 + s1.length] = qorp::kSigMarker;
  qk::put_be16(b + 5 + s1.length, uint16_t(s2.length));
  b[7 + s1.length] = qorp::kSig2Tag;
  std::memcpy(b + 8 + s1.length, s2.value, s2.length);
  sec_release_buffer(&s1);
  sec_release_buffer(&s2);
  x->slots[0].buf = b;
  x->slots[0].owned_size = len;
  x->slots[0].len = len;
  x->total_len += len;
  return true;
}

int dsec_verify_message(cci_conn* c, int part, const uint8_t* data, uint32_t len) {
  if (!c->sec_ctx || !c->sigbuf) return -1;
  const uint8_t* sig = part == 0 ? c->sigbuf + 4 : c->sigbuf + 8 + c->sig_len1;
  uint32_t slen = part == 0 ? c->sig_len1 : c->sig_len2;
  struct iovec v = {const_cast<uint8_t*>(data), len};
  return sec_verify_message(c->sec_ctx, &v, 1, sig, slen) == 0 ? 0 : -1;
}
