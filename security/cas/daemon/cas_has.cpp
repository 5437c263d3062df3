// Host key files and trusted host list at start-up: the key pair is checked (or made when none
// exists), the list is created when missing (or refilled when its marker file asks for it),
// the list's cache is set up, and the list's keys for the local host's names are compared with
// the local public key.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_sys.h"
#include "platform/sec/cas/cas_field.h"
#include "security/cas/daemon/cas_daemon.h"
#include "security/cas/daemon/cas_errlog.h"
#include "security/cas/daemon/cas_trace.h"
#include "security/cas/daemon/hba.h"
#include "security/has/has_file.h"
#include "security/has/has_thl.h"
#include "security/has/has_token.h"

// Decides at start-up whether the daemon may run with the host keys it finds. cas__setup_has
// drives the rest: the helpers classify the files, and a result of 1 or 41 is not an error but a
// request to create or refill. Key files come first, since the trusted host list is filled from
// the public key, then the list, then its cache, then the comparison for the local interfaces. Key
// file failures end the step with a nonzero code, while list failures are logged and passed over.
// Settings come from cas_cfg, so it must be filled beforehand.
sec_thlcache_s cas__hba_thl_cache;
// Set after sec_init_thl_cache has returned 0, so a thread that reads true here also sees the
// finished cache.
std::atomic<bool> cas__hba_thl_cache_ready{false};

namespace {

// Gives the directory named in error messages: "/a/key" gives "/a", "/key" gives "/", and "key"
// without a slash gives ".".
std::string dir_of(const std::string& p) {
  size_t s = p.rfind('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : p.substr(0, s);
}

// Cuts the path so that the result has at most 4096 characters: 4092 of the path and 4 of the
// suffix.
std::string temp_name(const std::string& p) { return p.substr(0, 4092) + ".tmp"; }

// A status 4 from a routine of the step is a wrong argument: logged and reported as 23.
int arg_error(const char* caller) {
  // FEB_POS is this same position for all uses, so the caller name is what tells the failing
  // places apart in the log.
  feb_ERRID_ARG_INT_ER(FEB_POS, caller);
  return CAS_EINTERNAL;
}

// Accepts a token that was never obtained, so clean-up paths can call it without checking how far
// they got.
void release_token(sec_buffer_s** t) {
  if (*t) sec_release_host_token(t);
}

// Keys of this kind are checked but never made here: a missing file and an inaccessible one both
// end in the same record and CAS_EMISSING.
int test_ssh_keyfile(const std::string& path) {
  qk_int32_t rc = sec__test_file(path.c_str());
  if (rc == SEC_S_OK) return CAS_OK;
  if (rc == SEC_S_MISSING || rc == SEC_S_ACCESS) {
    feb_path_record(FEB_KEYF_ACC, FEB_POS, path);
    return cas_err(CAS_EMISSING, CASM_KEYF_ACC, dir_of(path).c_str());
  }
  if (rc == SEC_S_NOMEM) {
    feb_ERRID_KEYF_STAT_ER(FEB_POS, path, "sec__test_file", rc);
    return cas_err(CAS_EMISSING, CASM_KEYF_STAT);
  }
  feb_ERRID_CASD_INT_ER(FEB_POS, "cas__test_ssh_keyfiles");
  return CAS_EINTERNAL;
}

// One file of the key file test: *present set; a mode other than `mode` is only traced.
int test_one(const std::string& path, mode_t mode, bool key, uint32_t mode_tp, bool* present) {
  *present = false;
  qk_int32_t rc = sec__test_file(path.c_str());
  if (rc == SEC_S_OK) {
    *present = true;
    struct stat st {};
    // The mask drops the file type bits before the comparison. The traced value is decimal, so a
    // file with mode 0600 shows as 384.
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != mode)
      tr_record_strings_1(kCasTrace, mode_tp, path, std::to_string(st.st_mode & 07777));
    return CAS_OK;
  }
  if (rc == SEC_S_MISSING) return CAS_OK;
  // For a temporary file, problems other than an internal one count as "not present", because it
  // serves only to recognise an interrupted key creation.
  if (!key) {
    if (rc == SEC_S_INTERNAL) return arg_error("cas__test_hba_keyfiles");
    return CAS_OK;
  }
  if (rc == SEC_S_ACCESS) {
    feb_path_record(FEB_KEYF_ACC, FEB_POS, path);
    return cas_err(CAS_EMISSING, CASM_KEYF_ACC, dir_of(path).c_str());
  }
  if (rc == SEC_S_NOMEM) {
    feb_ERRID_KEYF_STAT_ER(FEB_POS, path, "sec__test_file", rc);
    return cas_err(CAS_EMISSING, CASM_KEYF_STAT);
  }
  return arg_error("cas__test_hba_keyfiles");
}

// Returns 0 for a complete pair, 1 when a new pair must be made, and an error code when half a
// pair is left that no interrupted creation explains.
int test_hba_keyfiles(const std::string& pvt, const std::string& pub, const std::string& pvt_tmp,
                      const std::string& pub_tmp) {
  bool q = false, p = false, qt = false, pt = false;
  if (int rc = test_one(pvt, 0400, true, CTP_PVTK_MODE, &q)) return rc;
  if (int rc = test_one(pub, 0444, true, CTP_PUBK_MODE, &p)) return rc;
  if (int rc = test_one(pvt_tmp, 0400, false, CTP_PVTK_MODE, &qt)) return rc;
  if (int rc = test_one(pub_tmp, 0444, false, CTP_PUBK_MODE, &pt)) return rc;
  if (q && p) return CAS_OK;
  if (!q && !p) {
    // With no final file present, leftover temporaries belong to a creation that never finished
    // and are of no use.
    unlink(pvt_tmp.c_str());
    unlink(pub_tmp.c_str());
    return 1;
  }
  // A public key without its private key is an error rather than a reason to make a new pair, so
  // the existing public key file is left untouched.
  if (p) {
    feb_path_record(FEB_KEYF_CFG, FEB_POS, pvt);
    return cas_err(CAS_EMISSING, CASM_NO_PVTKEY, pvt.c_str());
  }
  // create_init_hba_keyfiles renames the private file first. A stop between its two renames leaves
  // the private key and the public temporary, which is q true, p false, pt true.
  if (pt) {
    // A pair was being written when the daemon stopped: make a new one.
    unlink(pvt.c_str());
    unlink(pub_tmp.c_str());
    return 1;
  }
  feb_path_record(FEB_KEYF_CFG, FEB_POS, pub);
  return cas_err(CAS_EMISSING, CASM_NO_PUBKEY, pub.c_str());
}

// Turns an errno from opening or renaming a key file into a log record and an error. A nonzero
// kind means the private key, zero the public one. The errno comes as an argument because later
// calls could overwrite the global one.
int open_rename_errcheck(const char* caller, const std::string& path, int kind, int err) {
  std::string dir = dir_of(path);
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EROFS:
    case ELOOP:
      feb_path_record(kind ? FEB_KEYF_QDIR : FEB_KEYF_PDIR, FEB_POS, path);
      return cas_err(CAS_EMISSING, kind ? CASM_QDIR : CASM_PDIR, dir.c_str());
    case EACCES:
      feb_path_record(kind ? FEB_KEYF_QCREA : FEB_KEYF_PCREA, FEB_POS, path);
      return cas_err(CAS_EMISSING, kind ? CASM_QCREA : CASM_PCREA, dir.c_str());
    case ENOSPC:
      feb_path_record(kind ? FEB_KEYF_QSPC : FEB_KEYF_PSPC, FEB_POS, path);
      return cas_err(CAS_EMISSING, kind ? CASM_QSPC : CASM_PSPC, dir.c_str());
    default:
      feb_ERRID_CASD_INT_ER_full(FEB_POS, "open", err, caller);
      return cas_err(CAS_EINTERNAL, CASM_DAEMON_INTERNAL, "open", err, caller);
  }
}

int open_has_keyfile(const std::string& path, int kind, int* fd) {
  *fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, kind ? 0600 : 0644);
  if (*fd >= 0) return CAS_OK;
  if (errno == EEXIST) return 1;
  return open_rename_errcheck("cas__open_has_keyfile", path, kind, errno);
}

// Checks the configured method before asking for keys. On success the caller owns both tokens and
// must release them.
int gen_keys(sec_buffer_s** pvt, sec_buffer_s** pub) {
  uint32_t m = cas_cfg.key_method;
  if (m != sec_layout::kMethodRsa512 && m != sec_layout::kMethodRsa1024) {
    cas_err(CAS_EINVAL, CASM_KEYGEN_METHOD, int(m));
    return arg_error("cas__hba_gen_keys");
  }
  qk_int32_t rc = sec_generate_rsa_localhost_token(m, pvt, pub);
  if (rc == SEC_S_OK) return CAS_OK;
  if (rc == SEC_S_BADARG) return arg_error("cas__hba_gen_keys");
  if (rc == SEC_S_NOMEM)
    feb_ERRID_HID_MEM_ERR(FEB_POS, "cas__hba_gen_keys");
  else
    feb_ERRID_CASD_INT_ER(FEB_POS, "cas__hba_gen_keys");
  return rc;
}

int record_key(const sec_buffer_s* tok, const std::string& path, int fd, int kind) {
  qk_int32_t rc = sec__record_hostid_token(tok, path.c_str(), fd);
  if (rc == SEC_S_OK) return CAS_OK;
  // This status from the writer is reported as lack of space in the file system, with the record
  // chosen by kind.
  if (rc == SEC_S_MISSING) {
    feb_path_record(kind ? FEB_KEYF_QSPC : FEB_KEYF_PSPC, FEB_POS, path);
    return cas_err(CAS_EMISSING, kind ? CASM_QSPC : CASM_PSPC, dir_of(path).c_str());
  }
  feb_ERRID_CASD_INT_ER(FEB_POS, "cas__record_hba_keys");
  return rc;
}

// Writes both keys under temporary names and renames them once both are complete, so a final name
// never holds a half-written key. Each step runs only while rc is 0, and the releases, unlocks and
// closes below run in either case.
int create_init_hba_keyfiles(const std::string& pvt, const std::string& pub) {
  std::string qt = temp_name(pvt), pt = temp_name(pub);
  unlink(qt.c_str());
  unlink(pt.c_str());
  if (cas_tr_info()) tr_record_strings_1(kCasTrace, CTP_NEW_KEYS, pvt, pub);
  sec_buffer_s *ptok = nullptr, *utok = nullptr;
  if (int rc = gen_keys(&ptok, &utok)) {
    tr_record_values_32_1(kCasTrace, CTP_GEN_FAILED, uint32_t(rc));
    return rc;
  }
  int qfd = -1, pfd = -1;
  bool qlock = false, plock = false;
  int rc = open_has_keyfile(qt, 1, &qfd);
  if (rc == 0) rc = open_has_keyfile(pt, 0, &pfd);
  if (rc == 0) {
    qk_int32_t l = sec__writelock_file(qfd, "cas__create_init_hba_keyfiles");
    if (l == SEC_S_LOCKED) feb_path_record(FEB_KEYF_QLCK, FEB_POS, qt);
    if (l == SEC_S_INTERNAL) feb_ERRID_CASD_INT_ER(FEB_POS, "cas__create_init_hba_keyfiles");
    // Remembered apart from rc, because a later step may fail while this lock is held and must
    // still be released.
    qlock = l == 0;
    rc = l;
  }
  if (rc == 0) {
    qk_int32_t l = sec__writelock_file(pfd, "cas__create_init_hba_keyfiles");
    if (l == SEC_S_LOCKED) feb_path_record(FEB_KEYF_PLCK, FEB_POS, pt);
    if (l == SEC_S_INTERNAL) feb_ERRID_CASD_INT_ER(FEB_POS, "cas__create_init_hba_keyfiles");
    plock = l == 0;
    rc = l;
  }
  if (rc == 0) rc = record_key(ptok, qt, qfd, 1);
  if (rc == 0) rc = record_key(utok, pt, pfd, 0);
  release_token(&ptok);
  release_token(&utok);
  if (qlock) sec__unlock_file(qfd, "cas__create_init_hba_keyfiles");
  if (plock) sec__unlock_file(pfd, "cas__create_init_hba_keyfiles");
  if (qfd >= 0) close(qfd);
  if (pfd >= 0) close(pfd);
  if (rc != 0) {
    // With neither final name left, the next start takes the "no pair" branch of
    // test_hba_keyfiles, which clears the temporaries and asks for a new pair.
    unlink(pvt.c_str());
    unlink(pub.c_str());
    return rc;
  }
  chmod(qt.c_str(), 0400);
  chmod(pt.c_str(), 0444);
  // The private file must go first: test_hba_keyfiles recognises an interruption by a private key
  // beside a public temporary. Each errno is saved at once, before the next call can change it.
  int e1 = rename(qt.c_str(), pvt.c_str()) == 0 ? 0 : errno;
  int e2 = rename(pt.c_str(), pub.c_str()) == 0 ? 0 : errno;
  int r1 = e1 ? open_rename_errcheck("cas__rename_has_keyfile", pvt, 1, e1) : 0;
  int r2 = e2 ? open_rename_errcheck("cas__rename_has_keyfile", pub, 0, e2) : 0;
  if (r1 || r2) {
    // One failed rename would leave keys that do not form a pair, so all four names go. If both
    // failed, both are logged and the private key's error is returned.
    for (const std::string& p : {qt, pt, pvt, pub}) unlink(p.c_str());
    return r1 ? r1 : r2;
  }
  return CAS_OK;
}

// Returns 1 when the list is missing, 41 when it exists together with its ".cir" marker, 0 when it
// can be used as it is, and other values for errors. An empty list or an unexpected mode is only
// traced.
int test_has_thlfile(const std::string& path) {
  qk_int32_t rc = sec__test_file(path.c_str());
  if (rc == SEC_S_MISSING) return 1;
  if (rc == SEC_S_ACCESS) {
    feb_path_record(FEB_THL_ACC, FEB_POS, path);
    return cas_err(CAS_EMISSING, CASM_THL_ACC, dir_of(path).c_str());
  }
  if (rc == SEC_S_INTERNAL) {
    feb_ERRID_CASD_INT_ER(FEB_POS, "cas__test_has_thlfile");
    return CAS_EINTERNAL;
  }
  if (rc) return rc;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (st.st_size == 0) tr_record_strings_1(kCasTrace, CTP_THL_EMPTY, path);
    if ((st.st_mode & 07777) != 0444)
      tr_record_strings_1(kCasTrace, CTP_THL_MODE, path, std::to_string(st.st_mode & 07777));
  }
  std::string marker = path + ".cir";
  rc = sec__test_file(marker.c_str());
  if (rc == SEC_S_OK) {
    tr_record_strings_1(kCasTrace, CTP_MARKER, marker);
    return 41;
  }
  if (rc == SEC_S_MISSING) return CAS_OK;
  if (rc == SEC_S_ACCESS) {
    feb_path_record(FEB_THL_ACC, FEB_POS, path);
    return cas_err(CAS_EMISSING, CASM_THL_ACC, dir_of(path).c_str());
  }
  feb_ERRID_CASD_INT_ER(FEB_POS, "cas__test_has_thlfile_recov");
  return CAS_EINTERNAL;
}

// Logs a failure to read the local public key (list creation and key comparison).
int local_pubkey_error(qk_int32_t rc) {
  // The status chooses the record and is returned unchanged, except that SEC_S_BADARG becomes
  // CAS_EINTERNAL; a failure therefore stays nonzero for the caller.
  const std::string& pub = cas_cfg.public_key;
  switch (rc) {
    case SEC_S_NOMEM:
      feb_ERRID_KEYF_STAT_ER(FEB_POS, pub, "sec_get_localhost_token", rc);
      break;
    case SEC_S_ACCESS:
      feb_path_record(FEB_KEYF_ACC, FEB_POS, pub);
      break;
    case SEC_S_MISSING:
      feb_path_record(FEB_KEYF_CFG, FEB_POS, pub);
      break;
    case SEC_S_CODESET:
      feb_ERRID_I18N_MEM_ERR(FEB_POS, "sec_get_localhost_token");
      break;
    case SEC_S_LOCKED:
      feb_path_record(FEB_KEYF_PLCK, FEB_POS, pub);
      break;
    case SEC_S_BADARG:
      return arg_error("cas__create_init_hba_thlfile");
    default:
      feb_ERRID_CASD_INT_ER(FEB_POS, "sec_get_localhost_token");
      break;
  }
  return rc;
}

// Gathers one entry per non-empty local identity, all with the same public key, and writes them in
// a single call. The first failure stops the gathering and nothing is written. Without a usable
// identity the list stays null and the result is still 0.
int record_hba_thl_entry(const sec_buffer_s* pubtok) {
  cas_hostidlist_t ids{};
  int rc = hba__get_localhost_idlist(3, &ids);
  sec_thlist_s* list = nullptr;
  for (uint32_t i = 0; rc == 0 && i < ids.count; ++i) {
    const char* t = ids.entries[i].text;
    if (t && *t) rc = sec_add_host_token_to_list(t, pubtok, &list);
  }
  if (rc == 0 && list) rc = sec_rec_thl_list(list);
  if (list) sec_release_thl_list(list);
  cas__release_hostidlist(&ids, 0);
  if (rc) tr_record_strings_1(kCasTrace, CTP_THL_ENTRIES, std::to_string(rc), cas__error_text());
  return rc;
}

// Mode 0 creates the file and must not find one; mode 1 refills and accepts an existing file,
// which is opened without truncation.
int create_init_hba_thlfile(const std::string& path, int mode) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (mode == 0 ? O_EXCL : 0), 0644);
  if (fd < 0) {
    int e = errno;
    int rc;
    // The file appeared after test_has_thlfile found it missing; it is left as it is, without a
    // record.
    if (e == EEXIST && mode == 0) return 1;
    std::string dir = dir_of(path);
    if (e == ENOENT || e == ENOTDIR || e == EROFS || e == ELOOP) {
      feb_path_record(FEB_THL_DIR, FEB_POS, path);
      rc = cas_err(CAS_EMISSING, CASM_THL_DIR, dir.c_str());
    } else if (e == EACCES) {
      feb_path_record(FEB_THL_CREAT, FEB_POS, path);
      rc = cas_err(CAS_EMISSING, CASM_THL_CREA, dir.c_str());
    } else if (e == ENOSPC) {
      feb_path_record(FEB_THL_SPC, FEB_POS, path);
      rc = cas_err(CAS_EMISSING, CASM_THL_SPC, dir.c_str());
    } else {
      feb_ERRID_CASD_INT_ER_full(FEB_POS, "open", e, "cas__open_has_thlfile");
      rc = cas_err(CAS_EINTERNAL, CASM_DAEMON_INTERNAL, "open", e, "cas__open_has_thlfile");
    }
    tr_record_strings_1(kCasTrace, CTP_THL_CREATE_FAILED, path, std::to_string(rc));
    return rc;
  }
  // The open served to create the file and to classify errors; the entries are written later
  // through sec_rec_thl_list, not through this descriptor.
  close(fd);
  chmod(path.c_str(), 0444);
  sec_buffer_s* pub = nullptr;
  qk_int32_t rc = sec_get_localhost_token(SEC_TOKEN_PUBLIC, &pub);
  if (rc) rc = local_pubkey_error(rc);
  if (rc == 0) rc = record_hba_thl_entry(pub);
  release_token(&pub);
  // A list created here is removed on failure, so the next start finds it missing and tries again.
  // A refilled list existed before and is kept.
  if (rc && mode == 0) unlink(path.c_str());
  return rc;
}

void test_thlfile_key(const char* name) {
  sec_buffer_s *local = nullptr, *listed = nullptr;
  qk_int32_t rc = sec_get_localhost_token(SEC_TOKEN_PUBLIC, &local);
  if (rc) {
    local_pubkey_error(rc);
    return;
  }
  // A name without an entry is only traced. The lengths are compared before the bytes, so memcmp
  // never reads past the shorter key. A difference is logged but does not stop the start.
  rc = sec_get_host_token(name, &listed);
  if (rc) {
    tr_record_strings_1(kCasTrace, CTP_NO_THL_ENTRY, name);
  } else if (listed->length != local->length ||
             std::memcmp(listed->value, local->value, size_t(local->length)) != 0) {
    feb_ERRID_THL_KEY_ER(FEB_POS, cas_cfg.thl, cas_cfg.public_key);
    cas_err(0, CASM_THL_KEY, cas_cfg.public_key.c_str(), cas_cfg.thl.c_str());
    tr_record_strings_1(kCasTrace, CTP_THL_KEY_MISMATCH, name);
  }
  release_token(&local);
  release_token(&listed);
}

// Walks the IPv4 addresses of the local interfaces and checks the list entry of the host name
// found for each. Only socket and ioctl failures make it fail; addresses without a name are
// skipped.
int check_host() {
  int s;
  do s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  while (s < 0 && errno == EINTR);
  if (s < 0) {
    int e = errno;
    cas__log_failure(FEB_POS, "cas__check_host: socket failed, errno " + std::to_string(e));
    return cas_err(CAS_ESOCKET, CASM_DAEMON_INTERNAL, "socket", e, "cas__check_host");
  }
  // Room for 64 interface records of this system's size.
  std::vector<ifreq> reqs(64);
  ifconf ifc{};
  // The length goes in as the room available and comes back as the bytes filled. With 40-byte
  // records, as on 64-bit Linux, 2560 goes in, and 120 coming back means 3 interfaces.
  ifc.ifc_len = int(reqs.size() * sizeof(ifreq));
  ifc.ifc_req = reqs.data();
  int rc;
  do rc = ioctl(s, SIOCGIFCONF, &ifc);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int e = errno;
    close(s);
    cas__log_failure(FEB_POS, "cas__check_host: ioctl(1) failed, errno " + std::to_string(e));
    return cas_err(CAS_ESOCKET, CASM_DAEMON_INTERNAL, "ioctl(1)", e, "cas__check_host");
  }
  size_t n = size_t(ifc.ifc_len) / sizeof(ifreq);
  for (size_t i = 0; i < n; ++i) {
    // The request works on a copy because the flags and the address share a union in ifreq; asking
    // on reqs[i] itself would overwrite the address read below.
    ifreq f = reqs[i];
    do rc = ioctl(s, SIOCGIFFLAGS, &f);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      // An interface that has no address any more is passed over; other errors end the whole
      // check.
      if (errno == EADDRNOTAVAIL) continue;
      // Saved before close and the logging, which may change errno.
      int e = errno;
      close(s);
      cas__log_failure(FEB_POS, "cas__check_host: ioctl(2) failed, errno " + std::to_string(e));
      return cas_err(CAS_ESOCKET, CASM_DAEMON_INTERNAL, "ioctl(2)", e, "cas__check_host");
    }
    if (reqs[i].ifr_addr.sa_family != AF_INET) continue;
    sockaddr_in in{};
    std::memcpy(&in, &reqs[i].ifr_addr, sizeof in);
    hostent* h = nullptr;
    if (cu_gethostbyaddr_1(&in.sin_addr, 4, AF_INET, &h) == 0 && h && h->h_name && *h->h_name)
      test_thlfile_key(h->h_name);
  }
  close(s);
  // Failed name lookups and key mismatches may have left an error behind, though the check itself
  // succeeded.
  cu_clear_error_1();
  return CAS_OK;
}

}  // namespace

// Returns 0 when the daemon may go on; cas_main ends the process on any other value. With ssh keys
// the two files are merely tested, and the list, its cache and the host check are skipped.
int cas__setup_has() {
  const cas_settings& s = cas_cfg;
  if (s.hba_using_ssh_keys) {
    if (int rc = test_ssh_keyfile(s.private_key)) return rc;
    return test_ssh_keyfile(s.public_key);
  }
  int rc = test_hba_keyfiles(s.private_key, s.public_key, temp_name(s.private_key),
                             temp_name(s.public_key));
  if (rc == 1) rc = create_init_hba_keyfiles(s.private_key, s.public_key);
  if (rc) return rc == CAS_EINVAL ? arg_error("cas__setup_has") : rc;
  // Problems with the list are reported through their records; the daemon starts anyway.
  int t = test_has_thlfile(s.thl);
  if (t == 1)
    create_init_hba_thlfile(s.thl, 0);
  else if (t == 41)
    create_init_hba_thlfile(s.thl, 1);
  // The marker goes whether or not the refill succeeded, so one marker asks for one attempt.
  std::string marker = s.thl + ".cir";
  if (unlink(marker.c_str()) == 0) tr_record_strings_1(kCasTrace, CTP_MARKER_REMOVED, marker);
  // Comes after the list has been created or refilled. On failure the ready flag stays false and
  // start-up continues.
  qk_int32_t c = sec_init_thl_cache(&cas__hba_thl_cache);
  if (c == 0) {
    cas__hba_thl_cache_ready = true;
  } else if (c == SEC_S_NOMEM) {
    feb_ERRID_THL_MEM_ER(FEB_POS);
  } else if (c == SEC_S_ACCESS || c == SEC_S_MISSING) {
    feb_path_record(FEB_THL_ACC, FEB_POS, s.thl);
  } else {
    feb_ERRID_CASD_INT_ER(FEB_POS, "cas__setup_has");
  }
  // Drops errors left by the tolerated list problems, so that they are not taken for the outcome
  // of this step.
  cu_clear_error_1();
  // Unlike the list problems above, a failure here is returned and stops the start.
  return check_host();
}
