// The host-based authentication service of qkcasd: client identity, host identity lists, key
// look-ups and RSA/DES cryptography, the credential maker and verifier, and the three request
// handlers. Every routine returns 0 or a status of platform/sec/cas/cas_err.h and leaves an
// error package of "qkcas.cat"; buffers that held keys or credential bytes are zeroed before
// they are freed.
#pragma once

#include <cstdint>

#include "platform/sec/cas/hba_records.h"
#include "security/cas/daemon/cas_daemon.h"

// ---- client identity (hba_ident.cpp) ------------------------------------------------------------

// The user of the client connected on a Unix socket: the peer must be bound to a path (else 10,
// 2651-006); its user id is the kernel's record of the connecting process (SO_PEERCRED); the
// name from the account database (no entry: 15, 2651-022).
int hba__get_qkcasd_client_user(int socket, hba_user_t* user);
// The login name of a user id as a new text (free()). 0, 6 or 15.
int qk__get_username(uid_t uid, char** name);
// Version-1 host identity: the resolved canonical name of `hostname` (or of the system's host
// name when null or empty) as the user's text. 0; 10; 32 (2651-128); 6.
int hba__get_qkcasd_client_hostname_v1(hba_user_t* user, const char* hostname);
// Version-2 host names: with SEC_F_NO_RESOLVE one entry (the given or the system's host name,
// unresolved), else the interface names. The list becomes the user's host identity.
int hba__get_qkcasd_client_hostname_v2(hba_user_t* user, const char* hostname, uint32_t flags);
// Version-2 addresses: the given address alone, else every interface address.
int hba__get_qkcasd_client_ipaddr_v2(hba_user_t* user, const char* address);
// Appends the local host's interface identities (kinds bit 1 names, bit 2 addresses): IPv4
// addresses and their names in interface order, the loopback name and address last.
int hba__get_localhost_idlist(uint32_t kinds, cas_hostidlist_t* list);
// Type 1: hostname_v2(user, hostname, flags); type 2: ipaddr_v2(user, hostname); else 13.
int hba__verify_cred_get_hostinfo(uint32_t type, hba_user_t* user, const char* hostname,
                                  uint32_t flags);
// List operations (types 1 to 4; texts compared ignoring case). find: 0 or 16 (no package).
int hba__find_host_in_list(const char* text, uint32_t type, const cas_hostidlist_t* list);
int hba__add_host_to_list(const char* text, uint32_t type, cas_hostidlist_t* list);
int hba__del_host_from_list(const char* text, uint32_t type, cas_hostidlist_t* list);

// Loopback identities.
extern const char* const hba__local_hostnames[1];
extern const char* const hba__local_hostaddrs[2];
// True when `text` equals a loopback identity of the type (ignoring case).
bool hba__is_loopback(const char* text, uint32_t type);

// Replaces hba__get_localhost_idlist (tests in one process: a host's identities as another
// host would have them). Null restores the interface scan.
extern int (*hba__localhost_idlist_hook)(uint32_t kinds, cas_hostidlist_t* list);

// ---- cryptography (hba_crypt.cpp) ---------------------------------------------------------------

// The public key the local trusted host list holds for a host: a new key blob in *out.
int hba__crypt_get_target_id(const char* host, cas_buf_t* out);
// The local key: kind 1 private, 2 public.
int hba__crypt_get_local_id(int kind, cas_buf_t* out);
// RSA block transform of a buffer in place (blocks of n bytes: 0x00, n-2 payload bytes, 0xFF).
int hba__crypt_encdata(const cas_buf_t* key, cas_buf_t* data);
int hba__crypt_decdata(const cas_buf_t* key, cas_buf_t* data);
// A new DES session key (odd parity, not weak).
int hba__skey_create_new(hba_skey_t* key);
// The session key encrypted for the target into a new buffer.
int hba__skey_encrypt(const cas_buf_t* target_key, const hba_skey_t* skey, uint32_t* type,
                      cas_buf_t* out);
// Recovers a session key with the local key of `kind`: the first 8 payload bytes.
int hba__skey_extract(int kind, const cas_buf_t* encrypted, hba_skey_t* out);
void cas__des_fix_key_parity(uint8_t key[8]);
int cas__des_check_key_parity(const uint8_t key[8]);
int cas__des_is_weak_key(const uint8_t key[8]);
// Set once the first trusted-host-list look-up failure has written its error-log record.
extern std::atomic<bool> cas__hba_thl_cache_errlog_thresh;

// ---- credentials (hba_acquire.cpp, hba_verify.cpp) ----------------------------------------------

// Makes credentials for the request into reply->creds (and reply->skey when a session key was
// made). `hostname`, when given and not empty, replaces the local host's own identity.
int hba__get_creds(const hba_request_t* request, hba_user_t* user, const cas_buf_t* pvtkey,
                   const char* hostname, hba_reply_t* reply);
// 2 when SEC_F_NO_RESOLVE is set, else 1.
int hba__get_creds_isresolve(uint32_t flags);
// True when the text after the first "@" (or the whole text) is an IPv4 address other than
// 0.0.0.0 or an IPv6 address.
bool hba__get_creds_isaddr(const char* target);
int hba__timestamp(uint32_t* seconds);

// Verifies the request's credentials for the local client `user`. 0 with the version, the
// target host part in thost (1024 bytes, zeroed by the caller), the session key and the
// authenticated identity in the reply; else a code (6, 9, 12, 13, 16, 23, 31, 33).
int hba__verify_creds(const hba_request_t* request, hba_user_t* user, char thost[1024],
                      uint32_t* version, hba_reply_t* reply);
// The age check alone (for tests): 0, 23 or 33.
int hba__encdata_check_timestamp(const hba_encdata_t* encdata);

// ---- handlers (hba_auth.cpp) ---------------------------------------------------------------------

void hba_acquire_creds(cas_request_t* request, const cas_buf_t* in, cas_buf_t* out,
                       cas_xdata_t* reply);
void hba_authenticate(cas_request_t* request, const cas_buf_t* in, cas_buf_t* out,
                      cas_xdata_t* reply);
void hba_authenticate_acquire(cas_request_t* request, const cas_buf_t* in, cas_buf_t* out,
                              cas_xdata_t* reply);
// Error reply: return code, a copy of the thread's error package, no key, no credentials.
int hba__reply_construct_error_handle(hba_reply_t* reply, int code, const char* file,
                                      const char* function, int line, cas_buf_t* out);
