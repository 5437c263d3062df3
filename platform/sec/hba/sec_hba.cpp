// Host-based authentication through the local authentication daemon.
#include "platform/sec/hba/sec_hba.h"

#include <cstdlib>
#include <cstring>

#include "platform/sec/cas/cas_client.h"
#include "platform/sec/cas/hba_records.h"

namespace {

// Copies a reply field into memory the caller will own, since the reply is released before the
// entry points return. An empty field gives an empty buffer and 0, so a reply without a session
// key still succeeds.
int take(cas_buf_t* from, sec_buffer_t* to) {
  to->length = 0;
  to->value = nullptr;
  if (!from->value || from->length == 0) return 0;
  to->value = static_cast<uint8_t*>(std::malloc(from->length));
  if (!to->value) return SEC_ENOMEM;
  std::memcpy(to->value, from->value, from->length);
  to->length = from->length;
  return 0;
}

// One request to the daemon; the reply's record in *reply (release it).
int call(uint32_t code, const hba_request_t* q, hba_reply_t* reply) {
  *reply = hba_reply_t{};
  cas_buf_t data{};
  int rc = hba_marshal_request(q, &data);
  if (rc) return rc;
  cas_xdata_t x{};
  rc = cas_client_call(CAS_SERVICE_HBA, code, &data, 1, &x);
  cas_buf_free(&data);
  if (rc) return rc;
  // Two codes can refuse a request: x.rc arrives with the transport's answer, and the reply record
  // carries its own. The record is decoded only when x.rc is 0, and its rc counts only when
  // decoding worked.
  if (x.rc != 0) {
    rc = int(x.rc);
  } else {
    cas_buf_t in{x.datalen, x.data};
    rc = hba_unmarshal_reply(&in, reply);
    if (rc == 0 && reply->rc != 0) rc = reply->rc;
  }
  // Must follow the unmarshalling, because in points straight into x.data.
  cas__release_xdata(&x);
  return rc;
}

}  // namespace

extern "C" int sec_hba_get_credentials(const char* target_user, const char* target_host,
                                       uint32_t flags, sec_buffer_t* creds,
                                       sec_buffer_t* session_key) {
  if (!target_user || !*target_user || !target_host || !*target_host || !creds || !session_key)
    return SEC_EINVAL;
  *creds = sec_buffer_t{};
  *session_key = sec_buffer_t{};
  hba_request_t q{};
  q.magic = HBA_REQUEST_MAGIC;
  q.version = 1;
  q.flags = flags;
  if (cas_buf_text(&q.tuser, target_user) || cas_buf_text(&q.thost, target_host)) {
    hba_release_request(&q);
    return SEC_ENOMEM;
  }
  hba_reply_t r{};
  int rc = call(HBA_REQ_ACQUIRE, &q, &r);
  hba_release_request(&q);
  if (rc == 0) rc = take(&r.creds, creds);
  if (rc == 0) {
    // A view of the session key in the type take() accepts; r still holds the bytes.
    cas_buf_t key{r.skey.length, r.skey.value};
    rc = take(&key, session_key);
  }
  // When copying the key fails, the credentials are already filled in. Both are released, so a
  // failure hands back neither.
  if (rc) {
    sec_release_buffer(creds);
    sec_release_buffer(session_key);
  }
  hba_release_reply(&r);
  return rc;
}

extern "C" int sec_hba_authenticate(const void* creds, uint32_t length, uint32_t flags,
                                    char** identity, sec_buffer_t* session_key) {
  if (!creds || length == 0 || !identity || !session_key) return SEC_EINVAL;
  *identity = nullptr;
  *session_key = sec_buffer_t{};
  hba_request_t q{};
  q.magic = HBA_REQUEST_MAGIC;
  q.version = 1;
  q.flags = flags;
  if (cas_buf_copy(&q.creds, creds, length)) return SEC_ENOMEM;
  hba_reply_t r{};
  int rc = call(HBA_REQ_AUTH, &q, &r);
  hba_release_request(&q);
  // id is taken from r, so it is duplicated before r is released. A success that names no identity
  // becomes SEC_NOT_AUTHENTICATED.
  const char* id = rc == 0 ? cas_buf_str(&r.authid) : nullptr;
  if (rc == 0 && !id) rc = SEC_NOT_AUTHENTICATED;
  if (rc == 0) {
    *identity = strdup(id);
    if (!*identity) rc = SEC_ENOMEM;
  }
  if (rc == 0) {
    cas_buf_t key{r.skey.length, r.skey.value};
    rc = take(&key, session_key);
  }
  if (rc) {
    std::free(*identity);
    *identity = nullptr;
    sec_release_buffer(session_key);
  }
  hba_release_reply(&r);
  return rc;
}
