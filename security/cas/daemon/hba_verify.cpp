// Verifying credentials: made by a host the trusted host list knows, for this client on one of
// this host's identities, with consistent copies of the source identity, and fresh.
#include <strings.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/cu/cu_error.h"
#include "security/cas/daemon/cas_trace.h"
#include "security/cas/daemon/hba.h"

namespace {

// Reasons of a version-2 search, and the code each gives (highest first).
enum : uint32_t {
  // verify_v2 collects these bits over all entries it tries, and the highest one set decides the
  // final code. One untrusted entry and one target mismatch give 0x11, so the caller gets
  // CAS_EIDENTITY.
  R_UNTRUSTED = 0x01,
  R_NOTOPEN = 0x02,
  R_VERSION = 0x04,
  R_CONTENT = 0x08,
  R_TARGET = 0x10,
};

// The recorded error and the returned code can differ: split_target records CAS_EIDENTITY but
// returns CAS_EINCONSIST.
int bad_creds(int id, int code) {
  cas_err(id, CASM_BAD_CREDS);
  return code;
}

int cred_sniff(const hba_creds_t* c) {
  if (c->magic != HBA_CREDS_MAGIC || (c->version != HBA_C_CREDS_V1 && c->version != HBA_C_CREDS_V2))
    return bad_creds(CAS_EMALFORMED, CAS_EMALFORMED);
  return CAS_OK;
}

int enc_sniff(const hba_creds_t* c, const hba_encdata_t* e) {
  if (e->magic != HBA_ENCDATA_MAGIC) return bad_creds(CAS_EIDENTITY, CAS_EMALFORMED);
  if (e->version != c->version) {
    cas__trace_hba_text("hba__verify_cred_enc_sniff",
                        c->version == HBA_C_CREDS_V1 ? "HBA_C_CREDS_V1" : "HBA_C_CREDS_V2");
    return bad_creds(CAS_EMALFORMED, CAS_EMALFORMED);
  }
  return CAS_OK;
}

// Opens the sealed encrypted data with a source key.
int get_encdata(const cas_buf_t* key, const cas_buf_t* sealed, hba_encdata_t* e) {
  // Decryption gets a private copy, so the sealed bytes stay intact for verify_v2 to try again
  // with the next entry's key.
  cas_buf_t copy{};
  if (cas_buf_copy(&copy, sealed->value, sealed->length))
    return cas_err(CAS_ENOMEM, CASM_ALLOC, "hba__verify_cred_get_encdata", int(sealed->length));
  int rc = hba__crypt_decdata(key, &copy);
  if (rc == 0) rc = hba_unmarshal_encdata(&copy, e);
  cas_buf_free(&copy);
  if (rc == 0) return CAS_OK;
  // Lack of memory keeps its own code because verify_v2 stops on it, while other failures let it
  // go on to the next entry.
  if (rc == CAS_ENOMEM) return CAS_ENOMEM;
  return bad_creds(CAS_ENOTOPEN, CAS_ENOTOPEN);
}

// Splits "user@host" (at least one byte on each side of the first "@").
int split_target(const char* t, std::string* tuser, std::string* thost) {
  // "ann@db1@x" gives user "ann" and host "db1@x"; "@db1", "ann@" and null text are refused.
  const char* at = t ? std::strchr(t, '@') : nullptr;
  if (!at || at == t || !at[1]) return bad_creds(CAS_EIDENTITY, CAS_EINCONSIST);
  tuser->assign(t, size_t(at - t));
  thost->assign(at + 1);
  return CAS_OK;
}

int get_target_v2(const hba_encdata_t* e, std::string* tuser, std::string* thost) {
  if (!e->target.list || e->target.list->count == 0 || !e->target.list->entries)
    return bad_creds(CAS_EIDENTITY, CAS_EINCONSIST);
  return split_target(e->target.list->entries[0].text, tuser, thost);
}

int targetcheck(const hba_user_t* u, const char* source, const std::string& tuser,
                const std::string& thost, uint32_t type) {
  const char* me = cas_buf_str(&u->name);
  bool ok = me && tuser.size() == std::strlen(me) && strcasecmp(tuser.c_str(), me) == 0;
  // The host must be among the identities hba__verify_cred_get_hostinfo stored in u, so that call
  // has to come first. With the loopback rule below, target "ann@localhost" can pass for source
  // "localhost" but not for source "db1".
  ok = ok && u->host.list && hba__find_host_in_list(thost.c_str(), type, u->host.list) == 0;
  // A target named by a loopback identity is this host only for a source named the same way.
  if (ok && hba__is_loopback(thost.c_str(), type))
    ok = source && std::strlen(source) == thost.size() && strcasecmp(source, thost.c_str()) == 0;
  if (!ok) {
    cas_err(CAS_EIDENTITY, CASM_ID_MISMATCH);
    return CAS_EIDENTITY;
  }
  return CAS_OK;
}

// c carries its host list outside the sealed data, e carries one inside. Both must hold the same
// texts in the same order, case included, and source must be in the sealed list, so a change to
// the outer list alone is refused.
int challenge_v2(const char* source, uint32_t type, const hba_creds_t* c, const hba_encdata_t* e) {
  const cas_hostidlist_t* a = c->host.list;
  const cas_hostidlist_t* b = e->host.list;
  bool ok = a && b && hba__find_host_in_list(source, type, b) == 0 && a->count == b->count;
  for (uint32_t i = 0; ok && i < a->count; ++i) {
    const char* x = a->entries[i].text;
    const char* y = b->entries[i].text;
    ok = x && y && std::strlen(x) == std::strlen(y) && std::strcmp(x, y) == 0;
  }
  if (!ok) return bad_creds(CAS_EINCONSIST, CAS_EINCONSIST);
  return CAS_OK;
}

// Turns "ann" and "db1" into "ann@db1". out must come in empty; a value already there is refused
// as a bad argument.
int auth_id(const char* user, const char* host, cas_buf_t* out) {
  const char* fn = "hba__verify_cred_get_auth_id";
  if (!user || !*user) return cas_err(CAS_EINTERNAL, CASM_DAEMON_BADPARM, fn, 1, 0);
  if (!host || !*host) return cas_err(CAS_EINTERNAL, CASM_DAEMON_BADPARM, fn, 2, 0);
  if (out->value) return cas_err(CAS_EINTERNAL, CASM_DAEMON_BADPARM, fn, 3, 0);
  std::string t = std::string(user) + "@" + host;
  if (cas_buf_text(out, t.c_str())) return cas_err(CAS_ENOMEM, CASM_ALLOC, fn, int(t.size() + 1));
  return CAS_OK;
}

std::string list_text(const cas_hostidlist_t* l) {
  std::string s;
  for (uint32_t i = 0; l && i < l->count; ++i) {
    if (i) s += ' ';
    if (l->entries[i].text) s += l->entries[i].text;
    // Cutting to 1021 bytes leaves room for the three dots, so the result is at most 1024 bytes
    // long.
    if (s.size() > 1024) {
      s.resize(1021);
      return s + "...";
    }
  }
  return s;
}

// Version 1 names a single source host, so the first check that fails decides the result. The
// target can be read only after that host's key has opened the sealed data.
int verify_v1(const hba_creds_t* c, hba_user_t* u, hba_encdata_t* e, std::string* thost,
              cas_buf_t* authid) {
  u->form = 2;
  if (int rc = hba__verify_cred_get_hostinfo(1, u, nullptr, 0)) return rc;
  const char* src = cas_buf_str(&c->host.text);
  cas_buf_t key{};
  if (!src || hba__crypt_get_target_id(src, &key) != 0) {
    cas_buf_free(&key);
    cas_err(CAS_EIDENTITY, CASM_NOT_TRUSTED, src ? src : "");
    return CAS_ENOTRUST;
  }
  int rc = get_encdata(&key, &c->encdata, e);
  cas_buf_free(&key);
  if (rc) return rc;
  std::string tuser;
  if ((rc = split_target(cas_buf_str(&e->target.text), &tuser, thost))) return rc;
  if ((rc = enc_sniff(c, e))) return rc;
  if ((rc = targetcheck(u, src, tuser, *thost, HBA_C_IDV_TYPE_HOSTNAME))) return rc;
  const char* ehost = cas_buf_str(&e->host.text);
  // The source name outside the seal must equal the one inside byte for byte before it becomes
  // part of the authenticated id.
  if (!ehost || !*ehost || std::strcmp(ehost, src) != 0) return bad_creds(CAS_EINCONSIST, CAS_EINCONSIST);
  if (e->timestamp != 0)
    if ((rc = hba__encdata_check_timestamp(e))) return rc;
  return auth_id(cas_buf_str(&e->user), src, authid);
}

// Tries the key of each source entry in list order. Most refusals add a reason and move on to the
// next entry. The first entry to pass the target and challenge checks ends the search, even if the
// timestamp then fails. The first entry's type is used for all of them.
int verify_v2(const hba_creds_t* c, hba_user_t* u, hba_encdata_t* e, std::string* thost,
              cas_buf_t* authid) {
  const cas_hostidlist_t* l = c->host.list;
  if (!l || l->count == 0 || !l->entries) return bad_creds(CAS_EINCONSIST, CAS_EINCONSIST);
  uint32_t type = l->entries[0].type;
  u->form = 2;
  if (int rc = hba__verify_cred_get_hostinfo(type, u, nullptr, SEC_F_NO_RESOLVE)) {
    if (rc == CAS_EINCONSIST) bad_creds(CAS_EINCONSIST, CAS_EINCONSIST);
    return rc;
  }
  uint32_t reasons = 0;
  for (uint32_t i = 0; i < l->count; ++i) {
    // Drops what the previous entry's key opened. After a success, e still holds the data that
    // passed, from which the caller takes the session key.
    hba_release_encdata(e);
    const char* text = l->entries[i].text;
    if (!text || !*text) {
      reasons |= R_CONTENT;
      bad_creds(CAS_EINCONSIST, CAS_EINCONSIST);
      continue;
    }
    cas_buf_t key{};
    int rc = hba__crypt_get_target_id(text, &key);
    if (rc == CAS_ENOTRUST) {
      reasons |= R_UNTRUSTED;
      cas__trace_hba_text(text, "Not found in trusted host list");
      continue;
    }
    if (rc) {
      cas_buf_free(&key);
      return CAS_ENOTRUST;
    }
    rc = get_encdata(&key, &c->encdata, e);
    cas_buf_free(&key);
    if (rc == CAS_ENOMEM) return rc;
    if (rc) {
      // Every host calls itself by the same loopback names, so a key found under one needn't be
      // the sender's. Failing to open with it counts as an unknown host, not as a bad seal.
      reasons |= hba__is_loopback(text, type) ? R_UNTRUSTED : R_NOTOPEN;
      cas__trace_hba_text(text, "Cannot decrypt credential data");
      continue;
    }
    std::string tuser;
    rc = get_target_v2(e, &tuser, thost);
    if (rc == CAS_EINCONSIST) {
      reasons |= R_CONTENT;
      cas__trace_hba_text(text, "Credential data content problem");
      continue;
    }
    if (rc) return rc;
    if (enc_sniff(c, e)) {
      reasons |= R_VERSION;
      cas__trace_hba_text(text, "Unsupported cedential version");
      continue;
    }
    if (targetcheck(u, text, tuser, *thost, type)) {
      reasons |= R_TARGET;
      cas__trace_hba_text(text, "Target identity mis-match");
      continue;
    }
    if (challenge_v2(text, type, c, e)) {
      reasons |= R_CONTENT;
      cas__trace_hba_text(text, "Challenge failure");
      continue;
    }
    if ((rc = hba__encdata_check_timestamp(e))) return rc;
    return auth_id(cas_buf_str(&e->user), text, authid);
  }
  hba_release_encdata(e);
  if (reasons & R_TARGET) return CAS_EIDENTITY;
  if (reasons & R_CONTENT) return CAS_EINCONSIST;
  if (reasons & R_VERSION) return CAS_EMALFORMED;
  if (reasons & R_NOTOPEN) return CAS_ENOTOPEN;
  return CAS_ENOTRUST;
}

}  // namespace

int hba__encdata_check_timestamp(const hba_encdata_t* e) {
  uint32_t ttl = cas_cfg.hcred_ttl;
  // A ttl of 0 turns the age check off.
  if (ttl == 0) return CAS_OK;
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0)
    return cas_err(CAS_EINTERNAL, CASM_DAEMON_INTERNAL, "gettimeofday", errno,
                   "hba__encdata_check_timestamp");
  // Signed 64-bit values let the difference go negative. Its size is what counts, so a stamp too
  // far ahead of this clock expires too: with a ttl of 60, a gap of 60 seconds either way passes
  // and 61 doesn't.
  int64_t age = int64_t(e->timestamp) - int64_t(tv.tv_sec);
  if (age < 0) age = -age;
  if (age > int64_t(ttl)) {
    time_t t = time_t(e->timestamp);
    char buf[64] = {};
    ctime_r(&t, buf);
    cas__trace_hba_text("hba__encdata_check_timestamp",
                        std::string("expired: ") + buf + " ttl " + std::to_string(ttl));
    return cas_err(CAS_EEXPIRED, CASM_EXPIRED);
  }
  return CAS_OK;
}

// *version is set as soon as the outer record passes cred_sniff, even if verification then fails.
// thost and reply change only on success, while u may already be changed when an error is
// returned.
int hba__verify_creds(const hba_request_t* q, hba_user_t* u, char thost[1024], uint32_t* version,
                      hba_reply_t* reply) {
  const char* fn = "hba__verify_creds";
  hba_creds_t c{};
  int rc = hba_unmarshal_creds(&q->creds, &c);
  if (rc) return rc == CAS_ENOMEM ? CAS_ENOMEM : CAS_EINTERNAL;
  if ((rc = cred_sniff(&c))) {
    hba_release_creds(&c);
    return rc;
  }
  *version = c.version;
  hba_encdata_t e{};
  std::string target_host;
  cas_buf_t authid{};
  rc = c.version == HBA_C_CREDS_V1 ? verify_v1(&c, u, &e, &target_host, &authid)
                                   : verify_v2(&c, u, &e, &target_host, &authid);
  hba_skey_t key{};
  if (rc == 0 && !(q->flags & SEC_F_NO_SESSION_KEY) && e.skey.value && e.skey.length > 0) {
    int k = hba__skey_extract(1, &e.skey, &key);
    if (k) rc = k == CAS_ENOMEM ? CAS_ENOMEM : bad_creds(CAS_ENOTOPEN, CAS_ENOTOPEN);
    key.type = e.skey_type;
  }
  if (rc == 0) {
    std::memset(thost, 0, 1024);
    // At most 1023 bytes go into the zeroed buffer, so a longer name is cut but still terminated.
    std::memcpy(thost, target_host.data(), std::min<size_t>(target_host.size(), 1023));
    cas__safe_free(reply->skey.value, reply->skey.length);
    // The key and the id now belong to the reply, and clearing the locals keeps the frees below
    // from releasing them. When no session key was extracted, the reply's earlier one gives way to
    // an empty one.
    reply->skey = key;
    key = {};
    cas_buf_free(&reply->authid);
    reply->authid = authid;
    authid = {};
  } else {
    std::string id = c.version == HBA_C_CREDS_V1 ? (cas_buf_str(&c.host.text) ? cas_buf_str(&c.host.text) : "")
                                                 : list_text(c.host.list);
    cas__trace_hba_text(fn, "credentials of " + id + " refused");
    cas__trace_hba_fail(fn, __LINE__, rc);
  }
  cas__safe_free(key.value, key.length);
  cas_buf_free(&authid);
  hba_release_encdata(&e);
  hba_release_creds(&c);
  return rc;
}
