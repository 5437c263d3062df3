// The HBA service's registration and the credential maker.
#include <arpa/inet.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/cu/cu_error.h"
#include "security/cas/daemon/cas_trace.h"
#include "security/cas/daemon/hba.h"

namespace {

// Trace text of a host identity. The version decides which member of the identity is read: version
// 1 holds one text, otherwise it is a list whose entries are joined with spaces.
std::string ident_text(const hba_ident_t& id, uint32_t version) {
  if (version == HBA_C_CREDS_V1) return cas_buf_str(&id.text) ? cas_buf_str(&id.text) : "[null]";
  std::string s;
  if (id.list)
    for (uint32_t i = 0; i < id.list->count; ++i) {
      if (i) s += ' ';
      s += id.list->entries[i].text ? id.list->entries[i].text : "";
      // Keeps the trace record bounded: 1021 characters plus the three dots give at most 1024.
      if (s.size() > 1024) {
        s.resize(1021);
        s += "...";
        break;
      }
    }
  return s;
}

// Gives a marshalling or encryption failure a message that names the failing routine; the code
// serves both as the status and as a message argument.
int no_creds(int code, const char* routine) {
  return cas_err(code, CASM_NO_CREDS, routine, code);
}

// The target text of the encrypted data: target user "@" target host.
std::string target_text(const hba_request_t* q) {
  std::string t = cas_buf_str(&q->tuser) ? cas_buf_str(&q->tuser) : "";
  t += '@';
  if (cas_buf_str(&q->thost)) t += cas_buf_str(&q->thost);
  return t;
}

// Fills what both versions share: magic, version, and copies of the user's host identity and name.
// The host identity must already be in u, so hba__get_creds looks it up first. The structure is
// cleared before anything can fail in the copies, so the caller can release it after a partial
// fill.
int encdata_common(const hba_request_t* q, hba_user_t* u, hba_encdata_t* e, uint32_t version,
                   const char* fn) {
  if (!q) return cas_err(CAS_EINTERNAL, CASM_DAEMON_BADPARM, fn, 1, 0);
  if (!u) return cas_err(CAS_EINTERNAL, CASM_DAEMON_BADPARM, fn, 2, 0);
  if (!e) return cas_err(CAS_EINTERNAL, CASM_DAEMON_BADPARM, fn, 3, 0);
  std::memset(e, 0, sizeof *e);
  e->magic = HBA_ENCDATA_MAGIC;
  e->version = version;
  if (int rc = hba__ident_copy(&u->host, &e->host)) return rc;
  return cas_buf_copy(&e->user, u->name.value, u->name.length);
}

int get_cred_encdata_v1(const hba_request_t* q, hba_user_t* u, hba_encdata_t* e) {
  if (int rc = encdata_common(q, u, e, HBA_C_CREDS_V1, "hba__get_cred_encdata_v1")) return rc;
  std::string t = target_text(q);
  if (cas_buf_text(&e->target.text, t.c_str()))
    return cas_err(CAS_ENOMEM, CASM_ALLOC, "hba__get_cred_encdata_v1()", int(t.size() + 1));
  return CAS_OK;
}

int get_cred_encdata_v2(const hba_request_t* q, hba_user_t* u, hba_encdata_t* e) {
  if (int rc = encdata_common(q, u, e, HBA_C_CREDS_V2, "hba__get_cred_encdata_v2")) return rc;
  auto* l = static_cast<cas_hostidlist_t*>(std::calloc(1, sizeof(cas_hostidlist_t)));
  if (!l) return cas_err(CAS_ENOMEM, CASM_ALLOC, "hba__get_cred_encdata_v2(2)", 8);
  // Attached before the entry is added, so that a failure below leaves the list reachable from the
  // encrypted data that hba__get_creds releases.
  e->target.list = l;
  std::string t = target_text(q);
  // The target is always listed as an address entry, whatever form the host has.
  if (hba__add_host_to_list(t.c_str(), HBA_C_IDV_TYPE_IPADDR, l))
    return cas_err(CAS_ENOMEM, CASM_ALLOC, "hba__get_cred_encdata_v2(1)", int(t.size() + 1));
  return CAS_OK;
}

}  // namespace

// The result is used directly as the credential version in hba__get_creds.
int hba__get_creds_isresolve(uint32_t flags) { return (flags & SEC_F_NO_RESOLVE) ? 2 : 1; }

bool hba__get_creds_isaddr(const char* target) {
  if (!target) return false;
  const char* at = std::strchr(target, '@');
  const char* h = at ? at + 1 : target;
  in_addr a4{};
  if (inet_pton(AF_INET, h, &a4) == 1) return a4.s_addr != 0;
  in6_addr a6{};
  return inet_pton(AF_INET6, h, &a6) == 1;
}

int hba__timestamp(uint32_t* seconds) {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0)
    return cas_err(CAS_EINTERNAL, CASM_DAEMON_INTERNAL, "gettimeofday", errno, "hba__timestamp");
  *seconds = uint32_t(tv.tv_sec);
  return CAS_OK;
}

// Builds the credentials in stages chained through rc: host identity, data to be encrypted,
// timestamp, optional session key, marshalling, RSA transform, and marshalling of the whole. After
// a failure the later stages are skipped and control falls to the common release at the end. The
// reply is changed only once the last marshalling has succeeded. The look-ups also overwrite the
// form and host identity of u.
int hba__get_creds(const hba_request_t* q, hba_user_t* u, const cas_buf_t* pvtkey,
                   const char* hostname, hba_reply_t* reply) {
  const char* fn = "hba__get_creds";
  hba_creds_t cr{};
  hba_encdata_t ed{};
  hba_skey_t sk{};
  cas_buf_t sealed{}, tkey{};
  int rc = 0;
  int version = hba__get_creds_isresolve(q->flags);
  const char* thost = cas_buf_str(&q->thost);
  cr.magic = HBA_CREDS_MAGIC;
  if (version == HBA_C_CREDS_V1) {
    cas__trace_hba_text(fn, "HBA_C_CREDS_V1: SEC_F_NO_RESOLVE not set");
    u->form = 1;
    rc = hba__get_qkcasd_client_hostname_v1(u, hostname);
    cr.version = HBA_C_CREDS_V1;
    cr.idtype = 0;
    if (rc == 0) rc = hba__ident_copy(&u->host, &cr.host);
    if (rc == 0) rc = get_cred_encdata_v1(q, u, &ed);
  } else {
    // The form of the target host selects the form of the client's own identity: an address target
    // gets addresses, a name target gets unresolved names.
    bool addr = hba__get_creds_isaddr(thost);
    cas__trace_hba_text(fn, addr ? "HBA_C_CREDS_V2: SEC_F_NO_RESOLVE set and\n\ttarget host in IP "
                                   "address format"
                                 : "HBA_C_CREDS_V2: SEC_F_NO_RESOLVE set BUT\n\ttarget host NOT IP "
                                   "address <- WARNING");
    u->form = 2;
    rc = addr ? hba__get_qkcasd_client_ipaddr_v2(u, hostname)
              : hba__get_qkcasd_client_hostname_v2(u, hostname, SEC_F_NO_RESOLVE);
    cr.version = HBA_C_CREDS_V2;
    cr.idtype = addr ? HBA_C_IDV_TYPE_IPADDR : HBA_C_IDV_TYPE_HOSTNAME;
    if (rc == 0) rc = hba__ident_copy(&u->host, &cr.host);
    if (rc == 0) rc = get_cred_encdata_v2(q, u, &ed);
  }
  // Taken after the host look-ups, so that time spent in them does not count towards the age of
  // the credentials.
  if (rc == 0) rc = hba__timestamp(&ed.timestamp);
  bool keyed = false;
  if (rc == 0 && !(q->flags & SEC_F_NO_SESSION_KEY)) {
    // A target this host does not know gets credentials without a session key.
    if (hba__crypt_get_target_id(thost, &tkey) == 0 && hba__skey_create_new(&sk) == 0 &&
        hba__skey_encrypt(&tkey, &sk, &ed.skey_type, &ed.skey) == 0) {
      keyed = true;
    } else {
      // Removes a key that was created but could not be encrypted, so the credentials never carry
      // a type or a partial key that the reply does not match.
      cas__safe_free(sk.value, sk.length);
      sk = {};
      ed.skey_type = 0;
      cas_buf_free(&ed.skey);
    }
    // A failed key step is no failure of the request, so its error package must not remain current
    // for the caller.
    cu_clear_error_1();
  }
  if (rc == 0) {
    int r = hba_marshal_encdata(&ed, &sealed);
    if (r) rc = no_creds(r, "hba_marshal_encdata");
  }
  if (rc == 0) {
    // The transform replaces the contents of sealed with the encrypted blocks, which are longer
    // than the marshalled data.
    int r = hba__crypt_encdata(pvtkey, &sealed);
    if (r) rc = no_creds(r, "hba__crypt_encdata");
  }
  if (rc == 0) {
    cr.encdata = sealed;
    // The buffer now belongs to cr; emptying sealed keeps the release at the end from freeing it
    // twice.
    sealed = {};
    std::string info = "version " + std::to_string(cr.version) + " client " +
                       ident_text(cr.host, cr.version) + " target " + target_text(q) + ": " +
                       (keyed ? "Credential supports possible data integrity and data privacy"
                              : "Data integrity and data privacy not possible with this credential");
    cas__trace_hba_text(fn, info);
    cas_buf_t out{};
    int r = hba_marshal_creds(&cr, &out);
    if (r) {
      rc = no_creds(r, "hba_marshal_creds");
    } else {
      cas_buf_free(&reply->creds);
      reply->creds = out;
      if (keyed) {
        cas__safe_free(reply->skey.value, reply->skey.length);
        reply->skey = sk;
        // The key moves to the reply without a copy, so the local one is emptied before the common
        // release.
        sk = {};
      }
    }
  }
  cas__safe_free(sk.value, sk.length);
  cas_buf_free(&sealed);
  cas_buf_free(&tkey);
  hba_release_creds(&cr);
  hba_release_encdata(&ed);
  if (rc) cas__trace_hba_fail(fn, __LINE__, rc);
  return rc;
}

int cas__register_hba() {
  // Static because the service description only points to this array; the 3 below must match its
  // number of pairs.
  static cas_reqpair_t pairs[] = {{HBA_REQ_ACQUIRE, hba_acquire_creds},
                                  {HBA_REQ_AUTH, hba_authenticate},
                                  {HBA_REQ_ACQAUTH, hba_authenticate_acquire}};
  cas_service_t d{CAS_SERVICE_HBA, 0, 3, pairs};
  int rc = cas__register_service(&d);
  if (rc)
    cas__trace_hba_fail("cas__register_hba", __LINE__, rc);
  else
    cas__trace_hba_text("cas__register_hba", "HBA service registered");
  return rc;
}
