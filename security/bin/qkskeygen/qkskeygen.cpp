// qkskeygen: makes the local node's host key pair (private and public key files), prints the
// local host identifier, or lists the key generation methods. Exit status: 0, 4 usage or an
// existing key file without -f, else the library status of the failing step.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qk/path.h"
#include "security/bin/common/cmd_msg.h"
#include "security/has/has.h"
#include "security/has/qkhas_msgtbl.h"
#include "security/has/token_layout.h"

namespace {

using secbin::Catalog;

enum {
  M_USAGE = 1,
  M_METHODS_HEAD = 2,
  M_METHODS = 3,
  M_DEFAULT = 4,
  M_IDENT = 5,
  M_REQUIRED = 20,
  M_REPEATED = 21,
  M_CONFLICT = 22,
  M_INVALID = 23,
  M_METHOD = 24,
  M_EXISTS_PVT = 25,
  M_NOPERM_PVT = 27,
  M_NOSPACE_PVT = 29,
  M_PATH_PVT = 31,
  M_LOCK_PVT = 33,
  M_UNEXPECTED = 35,
  M_NOMEM = 36,
  M_NOACCESS_PUB = 38,
};

constexpr int PRIVATE = 0, PUBLIC = 1;

const Catalog* cat;

void unexpected(const char* routine, int status, const char* caller) {
  cat->print(stderr, M_UNEXPECTED, {routine, std::to_string(status), caller});
}

// The directory part of a path, for the messages about creating a file in it.
std::string dir_of(const std::string& path) {
  size_t s = path.rfind('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : path.substr(0, s);
}

void usage_error() {
  cat->print(stderr, M_USAGE);
  std::exit(SEC_S_BADARG);
}

}  // namespace

int qkskeygen_verify_method(const char* name, uint32_t* code) {
  std::string m;
  for (size_t i = 0; name[i] && i < 4096; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) return SEC_S_BADARG;
    m += char(std::tolower(c));
  }
  if (m == "rsa512")
    *code = sec_layout::kMethodRsa512;
  else if (m == "rsa1024")
    *code = sec_layout::kMethodRsa1024;
  else
    return SEC_S_BADARG;
  return 0;
}

// The message of a key file failure: the kind picks the private or the public text.
int qkskeygen_emsg(int kind, int err, int status) {
  if (status == SEC_S_ACCESS || err == EACCES || err == EPERM) return M_NOPERM_PVT + kind;
  if (err == EEXIST) return M_EXISTS_PVT + kind;
  if (err == ENOSPC) return M_NOSPACE_PVT + kind;
  if (err == ENOENT || err == ENOTDIR || err == EROFS || err == ELOOP) return M_PATH_PVT + kind;
  return M_UNEXPECTED;
}

int qkskeygen_open_keyfile(int force, int kind, const std::string& path, int* fd) {
  *fd = -1;
  const mode_t work_mode = kind == PRIVATE ? 0600 : 0644;
  const char* fn = "qkskeygen_open_keyfile";
  for (int attempt = 0; attempt < 5; ++attempt) {
    int t = sec__test_file(path.c_str());
    if (t == SEC_S_ACCESS) {
      cat->print(stderr, qkskeygen_emsg(kind, 0, SEC_S_ACCESS));
      return SEC_S_ACCESS;
    }
    bool exists = t == 0;
    if (t == SEC_S_MISSING) {
      int f = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, work_mode);
      if (f >= 0) {
        // The work mode must not depend on the umask.
        fchmod(f, work_mode);
        *fd = f;
        return 0;
      }
      int e = errno;
      if (e == EEXIST) {
        exists = true;
      } else if (e == ENOENT || e == ENOTDIR || e == EROFS || e == ELOOP || e == ENOSPC) {
        cat->print(stderr, qkskeygen_emsg(kind, e, 0), {dir_of(path)});
        return SEC_S_MISSING;
      } else if (e == EACCES) {
        cat->print(stderr, qkskeygen_emsg(kind, e, 0));
        return SEC_S_ACCESS;
      } else {
        unexpected("open", e, fn);
        return SEC_S_INTERNAL;
      }
    } else if (!exists) {
      unexpected("sec__test_file", t, fn);
      return SEC_S_INTERNAL;
    }
    if (!force) {
      cat->print(stderr, M_EXISTS_PVT + kind);
      return SEC_S_BADARG;
    }
    int rc = sec__change_file_perms(path.c_str(), int(work_mode));
    const char* routine = "sec__change_file_perms";
    if (rc == 0) {
      rc = sec__open_file(path.c_str(), 1, fd);
      routine = "sec__open_file";
    }
    if (rc == 0) return 0;
    if (rc == SEC_S_ACCESS) {
      cat->print(stderr, M_NOPERM_PVT + kind);
      return SEC_S_ACCESS;
    }
    if (rc == SEC_S_MISSING) continue;  // gone meanwhile: try to create it
    unexpected(routine, rc, fn);
    return SEC_S_INTERNAL;
  }
  // A file that keeps vanishing and coming back: no keys are written.
  unexpected("sec__test_file", SEC_S_MISSING, fn);
  return SEC_S_INTERNAL;
}

int qkskeygen_open_and_lock_kfiles(int force, const std::string& pvt, const std::string& pub,
                                   int* pvt_fd, int* pub_fd) {
  if (int rc = qkskeygen_open_keyfile(force, PRIVATE, pvt, pvt_fd)) return rc;
  if (int rc = qkskeygen_open_keyfile(force, PUBLIC, pub, pub_fd)) {
    sec__close_file(pvt_fd);
    sec__change_file_perms(pvt.c_str(), 0400);
    return rc;
  }
  const char* fn = "qkskeygen_open_and_lock_kfiles";
  int rc = sec__writelock_file(*pvt_fd, fn);
  int which = PRIVATE;
  if (rc == 0) {
    rc = sec__writelock_file(*pub_fd, fn);
    which = PUBLIC;
    if (rc) sec__unlock_file(*pvt_fd, fn);
  }
  if (rc) {
    sec__close_file(pvt_fd);
    sec__close_file(pub_fd);
    sec__change_file_perms(pvt.c_str(), 0400);
    sec__change_file_perms(pub.c_str(), 0444);
    if (rc == SEC_S_LOCKED)
      cat->print(stderr, M_LOCK_PVT + which);
    else
      unexpected("sec__writelock_file", rc, fn);
  }
  return rc;
}

int qkskeygen_gen_private_public_keys(uint32_t code, sec_buffer_s** pvt, sec_buffer_s** pub) {
  int rc = sec_generate_rsa_localhost_token(code, pvt, pub);
  if (rc == 0) return 0;
  if (rc == SEC_S_NOMEM) {
    cat->print(stderr, M_NOMEM);
    return SEC_S_NOMEM;
  }
  if (rc == SEC_S_BADARG)
    unexpected("qkskeygen_verify_method", int(code), "qkskeygen_gen_private_public_keys");
  else
    unexpected("sec_generate_rsa_localhost_token", rc, "qkskeygen_gen_private_public_keys");
  return SEC_S_INTERNAL;
}

int qkskeygen_make_hostid_keys(int force, const std::string& method, const std::string& pvt,
                               const std::string& pub) {
  uint32_t code = 0;
  if (qkskeygen_verify_method(method.c_str(), &code) != 0) {
    cat->print(stderr, M_METHOD, {method});
    return SEC_S_BADARG;
  }
  sec_buffer_s* pvttok = nullptr;
  sec_buffer_s* pubtok = nullptr;
  if (int rc = qkskeygen_gen_private_public_keys(code, &pvttok, &pubtok)) return rc;
  int pvt_fd = -1, pub_fd = -1;
  int rc = qkskeygen_open_and_lock_kfiles(force, pvt, pub, &pvt_fd, &pub_fd);
  if (rc == 0) {
    // Both files are replaced together (each written whole beside the old one, then renamed),
    // so a failure part-way never leaves a new private key beside an old public one, nor the
    // tail of an older, longer key in the file. The locks held meanwhile keep other key
    // generations out.
    setenv("QKSEC_TESTING_PVTK_FILE", pvt.c_str(), 1);
    setenv("QKSEC_TESTING_PUBK_FILE", pub.c_str(), 1);
    rc = sec_store_localhost_keys(pvttok, pubtok);
    const char* fn = "qkskeygen_make_hostid_keys";
    sec__unlock_file(pvt_fd, fn);
    sec__unlock_file(pub_fd, fn);
    sec__close_file(&pvt_fd);
    sec__close_file(&pub_fd);
    sec__change_file_perms(pvt.c_str(), 0400);
    sec__change_file_perms(pub.c_str(), 0444);
    if (rc == SEC_S_MISSING) {
      cat->print(stderr, M_NOSPACE_PVT, {pvt});
    } else if (rc == SEC_S_ACCESS) {
      cat->print(stderr, M_NOPERM_PVT);
    } else if (rc) {
      unexpected("sec__record_hostid_token", rc, fn);
      rc = SEC_S_INTERNAL;
    }
  }
  sec_release_host_token(&pvttok);
  sec_release_host_token(&pubtok);
  return rc;
}

int qkskeygen_print_host_token(const std::string& pub) {
  if (setenv("QKSEC_TESTING_PUBK_FILE", pub.c_str(), 1) != 0) {
    cat->print(stderr, M_NOMEM);
    return SEC_S_NOMEM;
  }
  char* hex = nullptr;
  char* method = nullptr;
  int rc = sec_print_localhost_token(&hex, &method);
  switch (rc) {
    case 0:
      cat->print(stdout, M_IDENT, {hex, method});
      break;
    case SEC_S_NOMEM:
      cat->print(stderr, M_NOMEM);
      break;
    case SEC_S_ACCESS:
      cat->print(stderr, M_NOPERM_PVT + PUBLIC);
      break;
    case SEC_S_MISSING:
      cat->print(stderr, M_NOACCESS_PUB, {pub});
      break;
    case SEC_S_LOCKED:
      cat->print(stderr, M_LOCK_PVT + PUBLIC);
      break;
    default:
      if (rc == SEC_S_BADARG) rc = SEC_S_INTERNAL;
      unexpected("sec_print_localhost_token", rc, "qkskeygen_print_host_token");
  }
  std::free(hex);
  std::free(method);
  return rc;
}

int main(int argc, char** argv) {
  Catalog catalog("qkhas.cat", &cu_msgset_qkhas_msg);
  cat = &catalog;
  if (argc < 2) {
    cat->print(stderr, M_REQUIRED);
    usage_error();
  }
  int d = 0, f = 0, i = 0, n = 0, nm = 0, np = 0, nq = 0, errors = 0;
  std::string method, pub, pvt;
  auto repeated = [&](int* count, const char* opt) {
    if (++*count > 1) {
      cat->print(stderr, M_REPEATED, {opt});
      ++errors;
      return true;
    }
    return false;
  };
  int c;
  while ((c = getopt(argc, argv, "dfhim:np:q:")) != -1) {
    switch (c) {
      case 'd':
        repeated(&d, "-d");
        break;
      case 'f':
        repeated(&f, "-f");
        break;
      case 'i':
        repeated(&i, "-i");
        break;
      case 'n':
        repeated(&n, "-n");
        break;
      case 'h':
        cat->print(stdout, M_USAGE);
        return 0;
      case 'm':
        if (!repeated(&nm, "-m")) method = secbin::cut_value(optarg);
        break;
      case 'p':
        if (!repeated(&np, "-p")) pub = secbin::cut_value(optarg);
        break;
      case 'q':
        if (!repeated(&nq, "-q")) pvt = secbin::cut_value(optarg);
        break;
      default:
        cat->print(stderr, M_INVALID);
        ++errors;
    }
  }
  if (errors) usage_error();
  if (!i && !n && !d) {
    cat->print(stderr, M_REQUIRED);
    usage_error();
  }
  const struct {
    bool both;
    const char *first, *second;
  } conflicts[] = {{i && n, "-i", "-n"}, {i && d, "-d", "-i"}, {n && d, "-d", "-n"}};
  for (const auto& k : conflicts) {
    if (k.both) {
      cat->print(stderr, M_CONFLICT, {k.first, k.second});
      usage_error();
    }
  }
  if (method.empty()) method = "rsa1024";
  if (pvt.empty()) pvt = qk::path("/var/qk/cfg/qk_has.qkf");
  if (pub.empty()) pub = qk::path("/var/qk/cfg/qk_has.pkf");
  if (i) {
    cat->print(stdout, M_METHODS_HEAD);
    cat->print(stdout, M_METHODS);
    cat->print(stdout, M_DEFAULT, {"rsa1024"});
    return 0;
  }
  if (n) return qkskeygen_make_hostid_keys(f, method, pvt, pub);
  return qkskeygen_print_host_token(pub);
}
