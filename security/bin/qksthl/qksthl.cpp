// qksthl: lists and edits the local node's trusted host list: adds or replaces one host's
// entry, removes one, or seeds the list with every name and address of this node under its
// own public key. Exit status: that of the last step run (library statuses, SEC_S_BADARG for
// usage, secbin::kExitIfQuery).
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_sys.h"
#include "security/bin/common/cmd_msg.h"
#include "security/has/has.h"
#include "security/has/qkhas_msgtbl.h"
#include "security/has/token_layout.h"

namespace {

using secbin::Catalog;

enum {
  M_TOKEN = 6,
  M_LIST_HEAD = 8,
  M_REMOVED_HOST = 9,
  M_NOPERM = 39,
  M_UNEXPECTED = 42,
  M_LOCK = 43,
  M_NOMEM = 44,
  M_ACCESS = 45,
  M_REQUIRED = 46,
  M_REPEATED = 47,
  M_NOT_FOUND = 48,
  M_CONFLICT = 49,
  M_MISSING = 50,
  M_METHOD = 51,
  M_INVALID = 53,
  M_NO_LOCAL_TOKEN = 61,
  M_NO_SOCKET = 63,
  M_IFQUERY = 64,
  M_CREATED = 65,
  M_REMOVED_FILE = 66,
  M_ODDHEX = 67,
  M_NOSPACE = 68,
  M_USAGE = 69,
};

const Catalog* cat;
std::string thl_path;

void unexpected(const char* routine, int status, const char* caller) {
  cat->print(stderr, M_UNEXPECTED, {routine, std::to_string(status), caller});
}

void usage_error() {
  cat->print(stderr, M_USAGE);
  std::exit(SEC_S_BADARG);
}

}  // namespace

int qksthl_verify_method(const char* name, uint32_t* code) {
  std::string m;
  for (size_t i = 0; name[i] && i < 4096; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) return SEC_S_BADARG;
    m += char(std::tolower(c));
  }
  if (m == "rsa512") {
    *code = sec_layout::kMethodRsa512;
    return 0;
  }
  if (m == "rsa1024") {
    *code = sec_layout::kMethodRsa1024;
    return 0;
  }
  return SEC_S_BADARG;
}

int qksthl_create_thl(const char* path) {
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    switch (errno) {
      case EEXIST:
        return 0;
      case ENOENT:
      case EACCES:
      case ENOTDIR:
      case ENOSPC:
      case EROFS:
      case ELOOP:
        return SEC_S_MISSING;
      default:
        return SEC_S_INTERNAL;
    }
  }
  close(fd);
  return sec__change_file_perms(path, 0444);
}

// Reports a library status of a list change with the messages every change shares.
static void report_change_failure(int* rc, const char* routine) {
  if (*rc == SEC_S_NOMEM || *rc == SEC_S_CODESET) {
    cat->print(stderr, M_NOMEM);
  } else if (*rc == SEC_S_ACCESS) {
    cat->print(stderr, M_NOPERM);
  } else if (*rc == SEC_S_LOCKED) {
    cat->print(stderr, M_LOCK);
  } else {
    if (*rc == SEC_S_BADARG) *rc = SEC_S_INTERNAL;
    unexpected(routine, *rc, "qksthl_add_host");
  }
}

int qksthl_add_host(const char* host, const sec_buffer_s* token, const char* idtext,
                    uint32_t method, const char* path) {
  sec_buffer_s* made = nullptr;
  if (!token) {
    int rc = sec_set_host_token(idtext, method, &made);
    if (rc == SEC_S_NOMEM) {
      cat->print(stderr, M_NOMEM);
      return SEC_S_NOMEM;
    }
    if (rc == SEC_S_ODDHEX) {
      cat->print(stderr, M_ODDHEX, {idtext});
      return SEC_S_ODDHEX;
    }
    if (rc) {
      unexpected("sec_set_host_token", rc, "qksthl_add_host");
      return rc;
    }
    token = made;
  }
  bool created = false;
  int rc = sec_delete_host_token(host);
  bool go_on = rc == 0 || rc == SEC_S_NOHOST;
  if (rc == SEC_S_MISSING) {
    int t = sec__test_file(path);
    if (t == SEC_S_MISSING) {
      rc = qksthl_create_thl(path);
      if (rc == 0) {
        cat->print(stdout, M_CREATED, {path});
        created = true;
        go_on = true;
      } else if (rc == SEC_S_MISSING) {
        cat->print(stderr, M_ACCESS, {path});
      } else {
        unexpected("qksthl_create_thl", rc, "qksthl_add_host");
      }
    } else {
      cat->print(stderr, M_ACCESS, {path});
      rc = SEC_S_MISSING;
    }
  } else if (!go_on) {
    report_change_failure(&rc, "sec_delete_host_token");
  }
  if (go_on) {
    rc = sec_store_host_token(host, token);
    if (rc == SEC_S_MISSING)
      cat->print(stderr, M_NOSPACE, {path});
    else if (rc)
      report_change_failure(&rc, "sec_store_host_token");
    if (rc && created && unlink(path) == 0) cat->print(stdout, M_REMOVED_FILE, {path});
  }
  sec_release_host_token(&made);
  return rc;
}

int qksthl_delete_host(const char* host, const char* path) {
  int rc = sec_delete_host_token(host);
  switch (rc) {
    case 0:
      cat->print(stdout, M_REMOVED_HOST, {host});
      break;
    case SEC_S_NOHOST:
      cat->print(stderr, M_NOT_FOUND, {host});
      break;
    case SEC_S_MISSING:
      cat->print(stderr, M_ACCESS, {path});
      break;
    case SEC_S_NOMEM:
    case SEC_S_CODESET:
      cat->print(stderr, M_NOMEM);
      break;
    case SEC_S_ACCESS:
      cat->print(stderr, M_NOPERM);
      break;
    case SEC_S_LOCKED:
      cat->print(stderr, M_LOCK);
      break;
    default:
      if (rc == SEC_S_BADARG) rc = SEC_S_INTERNAL;
      unexpected("sec_delete_host_token", rc, "qksthl_delete_host");
  }
  return rc;
}

int qksthl_populate(const char* path) {
  sec_buffer_s* token = nullptr;
  int rc = sec_get_localhost_token(2, &token);
  if (rc == SEC_S_ACCESS || rc == SEC_S_MISSING) {
    cat->print(stderr, M_NO_LOCAL_TOKEN);
    return rc;
  }
  if (rc) {
    unexpected("sec_get_localhost_token", rc, "qksthl_populate");
    return rc;
  }
  int s;
  do s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  while (s < 0 && errno == EINTR);
  if (s < 0) {
    cat->print(stderr, M_NO_SOCKET);
    sec_release_host_token(&token);
    return secbin::kExitIfQuery;
  }
  // Room for 64 interface records.
  std::vector<ifreq> reqs(64);
  ifconf ifc{};
  ifc.ifc_len = int(reqs.size() * sizeof(ifreq));
  ifc.ifc_req = reqs.data();
  int r;
  do r = ioctl(s, SIOCGIFCONF, &ifc);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    int e = errno;
    close(s);
    cat->print(stderr, M_IFQUERY, {std::to_string(e)});
    sec_release_host_token(&token);
    return secbin::kExitIfQuery;
  }
  rc = 0;
  size_t n = size_t(ifc.ifc_len) / sizeof(ifreq);
  for (size_t i = 0; i < n && rc == 0; ++i) {
    int fam = reqs[i].ifr_addr.sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    ifreq f = reqs[i];
    do r = ioctl(s, SIOCGIFFLAGS, &f);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (errno == EADDRNOTAVAIL) continue;
      int e = errno;
      cat->print(stderr, M_IFQUERY, {std::to_string(e)});
      rc = secbin::kExitIfQuery;
      break;
    }
    if (!(f.ifr_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (fam == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, &reqs[i].ifr_addr, sizeof in);
      inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      rc = qksthl_add_host(text, token, nullptr, 0, path);
      hostent* h = nullptr;
      if (rc == 0 && cu_gethostbyaddr_1(&in.sin_addr, 4, AF_INET, &h) == 0 && h && h->h_name &&
          *h->h_name)
        rc = qksthl_add_host(h->h_name, token, nullptr, 0, path);
    } else {
      sockaddr_in6 in6{};
      std::memcpy(&in6, &reqs[i].ifr_addr, std::min(sizeof in6, sizeof reqs[i].ifr_addr));
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      rc = qksthl_add_host(text, token, nullptr, 0, path);
    }
  }
  close(s);
  sec_release_host_token(&token);
  return rc;
}

int qksthl_print_host_token(const sec_thlist_s* entry) {
  size_t len = std::strlen(entry->stl_hostname) + 1, outlen = 0;
  char* name = nullptr;
  int rc = sec__conv_utf8_to_str(entry->stl_hostname, &len, &name, &outlen);
  if (rc == SEC_S_NOMEM || rc == SEC_S_CODESET) {
    cat->print(stderr, M_NOMEM);
    return SEC_S_NOMEM;
  }
  if (rc) {
    unexpected("sec__conv_utf8_to_str", rc, "qksthl_print_host_token");
    return rc;
  }
  char* hex = nullptr;
  char* method = nullptr;
  rc = sec_print_host_token(entry->stl_id, &hex, &method);
  if (rc == SEC_S_NOMEM) {
    cat->print(stderr, M_NOMEM);
  } else if (rc) {
    if (rc == SEC_S_BADARG) rc = SEC_S_INTERNAL;
    unexpected("sec_print_host_token", rc, "qksthl_print_host_token");
  } else {
    cat->print(stdout, M_TOKEN, {name, method, hex});
  }
  std::free(name);
  std::free(hex);
  std::free(method);
  return rc;
}

int qksthl_display_thl(const char* path) {
  sec_thlist_s* list = nullptr;
  int rc = sec_get_thl_list(&list);
  if (rc) {
    if (rc == SEC_S_ACCESS) {
      cat->print(stderr, M_NOPERM);
    } else if (rc == SEC_S_MISSING) {
      cat->print(stderr, M_ACCESS, {path});
    } else if (rc == SEC_S_LOCKED) {
      cat->print(stderr, M_LOCK);
    } else {
      if (rc == SEC_S_BADARG) rc = SEC_S_INTERNAL;
      unexpected("sec_get_thl_list", rc, "qksthl_display_thl");
    }
    return rc;
  }
  cat->print(stdout, M_LIST_HEAD);
  for (const sec_thlist_s* e = list; e && rc == 0; e = e->stl_next) rc = qksthl_print_host_token(e);
  sec_release_thl_list(list);
  return rc;
}

int main(int argc, char** argv) {
  Catalog catalog("qkhas.cat", &cu_msgset_qkhas_msg);
  cat = &catalog;
  if (argc < 2) {
    cat->print(stderr, M_REQUIRED);
    usage_error();
  }
  int a = 0, d = 0, l = 0, s = 0, nf = 0, nn = 0, nm = 0, np = 0, errors = 0;
  std::string file, host, method, idtext;
  auto value_ok = [&](const char* v) {
    if (!v || !*v || v[0] == '-') {
      cat->print(stderr, M_INVALID);
      ++errors;
      return false;
    }
    return true;
  };
  auto repeated = [&](int* count, const char* opt) {
    if (++*count > 1) {
      cat->print(stderr, M_REPEATED, {opt});
      ++errors;
      return true;
    }
    return false;
  };
  int c;
  while ((c = getopt(argc, argv, "adf:hln:m:p:s")) != -1) {
    switch (c) {
      case 'a':
        repeated(&a, "-a");
        break;
      case 'd':
        repeated(&d, "-d");
        break;
      case 'l':
        repeated(&l, "-l");
        break;
      case 's':
        repeated(&s, "-s");
        break;
      case 'h':
        cat->print(stdout, M_USAGE);
        return 0;
      case 'f':
        if (!repeated(&nf, "-f") && value_ok(optarg)) file = secbin::cut_value(optarg);
        break;
      case 'n':
        if (!repeated(&nn, "-n") && value_ok(optarg)) host = secbin::cut_value(optarg);
        break;
      case 'm':
        if (!repeated(&nm, "-m") && value_ok(optarg)) method = secbin::cut_value(optarg);
        break;
      case 'p':
        if (!repeated(&np, "-p")) idtext = optarg;
        break;
      default:
        cat->print(stderr, M_INVALID);
        ++errors;
    }
  }
  if (errors) usage_error();
  if (!a && !d && !l && !s) {
    cat->print(stderr, M_REQUIRED);
    usage_error();
  }
  const std::pair<std::pair<int, int>, std::pair<const char*, const char*>> conflicts[] = {
      {{a, d}, {"-a", "-d"}}, {{d, s}, {"-d", "-s"}}, {{a, s}, {"-a", "-s"}}};
  for (const auto& [flags, names] : conflicts) {
    if (flags.first && flags.second) {
      cat->print(stderr, M_CONFLICT, {names.first, names.second});
      usage_error();
    }
  }
  const struct {
    bool missing;
    const char* what;
    const char* needed_by;
  } needs[] = {{d && host.empty(), "-n", "-d"},
               {a && host.empty(), "-n", "-a"},
               {a && method.empty(), "-m", "-a"},
               {a && idtext.empty(), "-p", "-a"}};
  for (const auto& n : needs) {
    if (n.missing) {
      cat->print(stderr, M_MISSING, {n.what, n.needed_by});
      usage_error();
    }
  }
  uint32_t code = 0;
  if (a && qksthl_verify_method(method.c_str(), &code) != 0) {
    cat->print(stderr, M_METHOD, {method});
    usage_error();
  }
  if (file.empty()) {
    thl_path = qk::path("/var/qk/cfg/qk_has.thl");
    // The library's own testing variable would otherwise pick another file than the one
    // this command reports.
    if (const char* t = std::getenv("QKSEC_TESTING_THL_FILE"); t && *t) thl_path = t;
  } else {
    thl_path = file;
    if (setenv("QKSEC_TESTING_THL_FILE", file.c_str(), 1) != 0) {
      cat->print(stderr, M_NOMEM);
      return SEC_S_NOMEM;
    }
  }
  int rc = 0;
  if (a)
    rc = qksthl_add_host(host.c_str(), nullptr, idtext.c_str(), code, thl_path.c_str());
  else if (d)
    rc = qksthl_delete_host(host.c_str(), thl_path.c_str());
  else if (s)
    rc = qksthl_populate(thl_path.c_str());
  if (l && rc == 0) rc = qksthl_display_thl(thl_path.c_str());
  return rc;
}
