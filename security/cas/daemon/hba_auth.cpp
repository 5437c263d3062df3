// The three HBA request handlers ('acqc', 'auth', 'acqa') and their replies.
#include <cstring>
#include <string>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_time.h"
#include "security/cas/daemon/cas_trace.h"
#include "security/cas/daemon/hba.h"

namespace {

// Zeroing leaves every pointer null, so a handler can release or fail with a reply that was never
// filled.
void reply_init(hba_reply_t* r) {
  std::memset(r, 0, sizeof *r);
  r->magic = HBA_REPLY_MAGIC;
  r->version = 1;
}

// Success: return code 0 marshalled into the reply slot; a marshalling failure becomes the
// error reply with 23.
void reply_ok(hba_reply_t* r, const char* handler, cas_buf_t* out, cas_xdata_t* hdr) {
  r->rc = 0;
  int rc = hba_marshal_reply(r, out);
  if (rc) {
    // Sets the error package first, because the error reply built next takes its text from the
    // current package.
    cas_err(CAS_EINTERNAL, CASM_DAEMON_INTERNAL, "hba_marshal_reply", rc, handler);
    hba__reply_construct_error_handle(r, CAS_EINTERNAL, __FILE__, handler, __LINE__, out);
    hdr->rc = CAS_EINTERNAL;
    return;
  }
  hdr->rc = 0;
}

// The code travels twice: inside the marshalled reply and in the header. If even the error reply
// cannot be marshalled, the header carries that failure instead.
void reply_error(hba_reply_t* r, int code, const char* handler, int line, cas_buf_t* out,
                 cas_xdata_t* hdr) {
  int rc = hba__reply_construct_error_handle(r, code, __FILE__, handler, line, out);
  hdr->rc = uint32_t(rc ? rc : code);
}

std::string authid_text(const hba_reply_t* r) {
  const char* s = cas_buf_str(&r->authid);
  return s ? s : "[null]";
}

void trace_verified(const char* handler, uint32_t version, const hba_reply_t* r, const char* thost) {
  cas__trace_hba_text(handler, "version " + std::to_string(version) + " identity " +
                                   authid_text(r) + " target host " + thost + ": " +
                                   (r->skey.value ? "Credential supports possible data integrity "
                                                    "and data privacy"
                                                  : "Data integrity and data privacy not possible "
                                                    "with this credential"));
}

// The request of the mutual credentials: for the verified peer, without a session key, of the
// version of the peer's credentials.
int get_mutual_request(const hba_reply_t* verified, uint32_t version, hba_request_t* q) {
  std::memset(q, 0, sizeof *q);
  q->magic = HBA_REQUEST_MAGIC;
  q->version = 1;
  if (version == HBA_C_CREDS_V1) q->flags = SEC_F_NO_SESSION_KEY;
  if (version == HBA_C_CREDS_V2) q->flags = SEC_F_NO_SESSION_KEY | SEC_F_NO_RESOLVE;
  const char* id = cas_buf_str(&verified->authid);
  const char* at = id ? std::strchr(id, '@') : nullptr;
  // An identity without "@" is refused, as is a user part over 127 or a host part over 1023
  // characters. "root@node7" has its "@" at offset 4 and splits into user "root" and host "node7".
  if (!at || size_t(at - id) > 127 || std::strlen(at + 1) > 1023)
    return cas_err(CAS_EINTERNAL, CASM_DAEMON_INTERNAL, "hba__get_mutual_request", 1,
                   "hba_authenticate_acquire");
  std::string user(id, size_t(at - id));
  if (int rc = cas_buf_text(&q->tuser, user.c_str())) return rc;
  return cas_buf_text(&q->thost, at + 1);
}

bool has_creds(const hba_request_t* q) { return q->creds.value && q->creds.length >= 1; }

// Copies form, user id and name but not the host identity, which hba__get_creds determines itself
// for the copy.
int user_copy(const hba_user_t* from, hba_user_t* to) {
  std::memset(to, 0, sizeof *to);
  to->form = from->form;
  to->uid = from->uid;
  return cas_buf_copy(&to->name, from->name.value, from->name.length);
}

}  // namespace

// Turns any reply, however far it was filled, into an error reply in out. On return r is all zero,
// its magic included, so it needs reply_init before another use, while a later release finds
// nothing left to free.
int hba__reply_construct_error_handle(hba_reply_t* r, int code, const char* file,
                                      const char* function, int line, cas_buf_t* out) {
  r->rc = code;
  cu_rel_error_1(r->error);
  r->error = nullptr;
  // The package is fetched before the marshalling below, which could leave one of its own.
  cu_get_error_1(&r->error);
  if (cas_tr_err())
    tr_record_strings_1(kCasTrace, CTP_HBA_FAIL, function, std::to_string(line), file,
                        cas__error_text());
  // The session key, credentials and identity are dropped before marshalling, so that a failure
  // after they were obtained does not send them to the client.
  cas__safe_free(r->skey.value, r->skey.length);
  r->skey = {};
  cas_buf_free(&r->creds);
  cas_buf_free(&r->authid);
  // Discards output of an earlier marshalling attempt, as when reply_ok fails and comes here.
  cas_buf_free(out);
  int rc = hba_marshal_reply(r, out);
  cu_rel_error_1(r->error);
  r->error = nullptr;
  std::memset(r, 0, sizeof *r);
  if (rc)
    return cas_err(CAS_EINTERNAL, CASM_DAEMON_INTERNAL, "hba__reply_marshall", rc,
                   "hba__reply_construct_error_handle");
  return CAS_OK;
}

// Handler for credentials without a peer's credentials as input. Each step runs only while rc is
// 0, and the comma expression belongs to the same condition, so line keeps the place of the last
// step that ran and the error trace points to the failing one. The releases at the end are common
// to success and failure.
void hba_acquire_creds(cas_request_t* ctx, const cas_buf_t* in, cas_buf_t* out, cas_xdata_t* hdr) {
  const char* h = "hba_acquire_creds";
  hba_reply_t reply;
  reply_init(&reply);
  hba_request_t q{};
  hba_user_t u{};
  cas_buf_t key{};
  int rc = hba__crypt_get_local_id(1, &key);
  int line = __LINE__;
  if (rc == 0) rc = hba__get_qkcasd_client_user(ctx->socket, &u), line = __LINE__;
  if (rc == 0) rc = hba__request_create(in, &q), line = __LINE__;
  // The null host name makes the credentials carry the local host's own identity.
  if (rc == 0) rc = hba__get_creds(&q, &u, &key, nullptr, &reply), line = __LINE__;
  if (rc == 0)
    reply_ok(&reply, h, out, hdr);
  else
    reply_error(&reply, rc, h, line, out, hdr);
  cas_buf_free(&key);
  hba_release_request(&q);
  hba__user_delete(&u);
  hba_release_reply(&reply);
}

void hba_authenticate(cas_request_t* ctx, const cas_buf_t* in, cas_buf_t* out, cas_xdata_t* hdr) {
  const char* h = "hba_authenticate";
  hba_reply_t reply;
  reply_init(&reply);
  hba_request_t q{};
  hba_user_t u{};
  // hba__verify_creds requires this buffer to be zeroed.
  char thost[1024] = {};
  uint32_t version = 0;
  int rc = hba__get_qkcasd_client_user(ctx->socket, &u);
  int line = __LINE__;
  if (rc == 0) rc = hba__request_create(in, &q), line = __LINE__;
  if (rc == 0 && !has_creds(&q)) {
    // An empty credential buffer is turned down here with its own message, before the verifier is
    // called.
    cas_err(CAS_EINTERNAL, CASM_BAD_CREDS);
    rc = CAS_EINTERNAL, line = __LINE__;
  }
  if (rc == 0) rc = hba__verify_creds(&q, &u, thost, &version, &reply), line = __LINE__;
  if (rc == 0) {
    trace_verified(h, version, &reply, thost);
    reply_ok(&reply, h, out, hdr);
  } else {
    reply_error(&reply, rc, h, line, out, hdr);
  }
  hba_release_request(&q);
  hba__user_delete(&u);
  hba_release_reply(&reply);
}

// Verifies the peer's credentials and then makes credentials back to that peer. The first reply
// collects what verification yields, the second what is sent; only the second is ever marshalled.
void hba_authenticate_acquire(cas_request_t* ctx, const cas_buf_t* in, cas_buf_t* out,
                              cas_xdata_t* hdr) {
  const char* h = "hba_authenticate_acquire";
  hba_reply_t first, second;
  reply_init(&first);
  reply_init(&second);
  hba_request_t q{}, mutual{};
  hba_user_t u{}, u2{};
  cas_buf_t key{};
  char thost[1024] = {};
  uint32_t version = 0;
  int rc = hba__crypt_get_local_id(1, &key);
  int line = __LINE__;
  if (rc == 0) rc = hba__get_qkcasd_client_user(ctx->socket, &u), line = __LINE__;
  // The copy is made before verification receives u as a modifiable argument, so the credential
  // maker starts from the plain client user.
  if (rc == 0) rc = user_copy(&u, &u2), line = __LINE__;
  if (rc == 0) rc = hba__request_create(in, &q), line = __LINE__;
  if (rc == 0 && !has_creds(&q)) {
    cas_err(CAS_EINTERNAL, CASM_BAD_CREDS);
    rc = CAS_EINTERNAL, line = __LINE__;
  }
  if (rc == 0) rc = hba__verify_creds(&q, &u, thost, &version, &first), line = __LINE__;
  if (rc == 0) {
    trace_verified(h, version, &first, thost);
    rc = get_mutual_request(&first, version, &mutual), line = __LINE__;
  }
  // The host name by which the peer addressed this host becomes the host identity in the mutual
  // credentials.
  if (rc == 0) rc = hba__get_creds(&mutual, &u2, &key, thost, &second), line = __LINE__;
  if (rc == 0) {
    // The session key comes from the peer's credentials, since the mutual request asks for none.
    // Key and identity move to the second reply, and clearing them in the first prevents a double
    // free when both are released.
    second.skey = first.skey;
    first.skey = {};
    second.authid = first.authid;
    first.authid = {};
    reply_ok(&second, h, out, hdr);
    cas__trace_hba_text(h, "mutual credentials for " + authid_text(&second));
  } else {
    // A failure after the verification hands out neither the session key nor credentials.
    reply_error(&second, rc, h, line, out, hdr);
  }
  cas_buf_free(&key);
  hba_release_request(&q);
  hba_release_request(&mutual);
  hba__user_delete(&u);
  hba__user_delete(&u2);
  hba_release_reply(&first);
  hba_release_reply(&second);
}
