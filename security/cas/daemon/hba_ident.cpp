// Client identity and host identity lists: who the client is, how the local host names itself.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cu/cu_sys.h"
#include "platform/sec/cas/cas_field.h"
#include "security/cas/daemon/cas_trace.h"
#include "security/cas/daemon/hba.h"

// Works out who the client on a local socket is and by which names or addresses this host is
// known. The user comes from the socket's peer record and the password database. The host comes
// from text the caller gives, from the system host name, or from a scan of the network interfaces
// that a hook can replace. Adding to a list or shrinking it swaps in a newly allocated array, so a
// failed allocation leaves the list as it was.
const char* const hba__local_hostnames[1] = {"localhost"};
const char* const hba__local_hostaddrs[2] = {"127.0.0.1", "::1"};
// When set, it replaces the interface scan in hba__get_localhost_idlist and receives the same
// arguments.
int (*hba__localhost_idlist_hook)(uint32_t kinds, cas_hostidlist_t* list) = nullptr;

namespace {

int badparm(const char* fn, int pos, uintptr_t value = 0) {
  return cas_err(CAS_EINTERNAL, CASM_DAEMON_BADPARM, fn, pos, int(value));
}

int check_list_args(const char* fn, const char* text, uint32_t type,
                    const cas_hostidlist_t* list) {
  if (!text) return badparm(fn, 1);
  if (type < 1 || type > 4) return badparm(fn, 2, type);
  // The list must agree with itself: entries is null exactly when count is 0. A zeroed list passes
  // as empty, but a count of 0 with an array still attached is refused.
  if (!list || (list->count > 0 && !list->entries) || (list->count == 0 && list->entries))
    return badparm(fn, 3);
  return CAS_OK;
}

int new_list(cas_hostidlist_t** out, const char* fn) {
  *out = static_cast<cas_hostidlist_t*>(std::calloc(1, sizeof(cas_hostidlist_t)));
  if (!*out) return cas_err(CAS_ENOMEM, CASM_ALLOC, fn, 8);
  return CAS_OK;
}

int system_hostname(std::string* out, const char* fn) {
  // One zeroed byte more than gethostname may fill, so a name cut at 255 bytes still ends in a
  // zero.
  char h[256] = {};
  if (gethostname(h, 255) != 0) return cas_err(CAS_ESOCKET, CASM_SOCKET, fn, errno);
  *out = h;
  return CAS_OK;
}

void trace_added(const char* text, uint32_t type, const char* family) {
  if (!cas_tr_at(CAS_TR_INFO, {8})) return;
  tr_record_strings_1(kCasTrace, CTP_HBA_TEXT, text,
                      type == HBA_C_IDV_TYPE_HOSTNAME ? "HBA_C_IDV_TYPE_HOSTNAME" : "HBA_C_IDV_TYPE_IPADDR",
                      family);
}

// kinds is a mask: 1 asks for host names, 2 for addresses, 3 for both. Findings are gathered first
// and reach the list only after the scan is complete, so a failed ioctl leaves the caller's list
// untouched.
int scan_interfaces(uint32_t kinds, cas_hostidlist_t* list) {
  const char* fn = "hba__get_localhost_idlist";
  int s;
  do s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  while (s < 0 && errno == EINTR);
  if (s < 0) return cas_err(CAS_ESOCKET, CASM_SOCKET, fn, errno);
  // Room for 64 interface records of this system's size.
  std::vector<ifreq> reqs(64);
  ifconf ifc{};
  ifc.ifc_len = int(reqs.size() * sizeof(ifreq));
  ifc.ifc_req = reqs.data();
  int rc;
  do rc = ioctl(s, SIOCGIFCONF, &ifc);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // close can change errno, so it is saved first.
    int e = errno;
    close(s);
    return cas_err(CAS_ESOCKET, CASM_SOCKET, fn, e);
  }
  std::string lo_addr, lo_name;
  struct Found {
    std::string text;
    uint32_t type;
    const char* family;
  };
  std::vector<Found> found;
  size_t n = size_t(ifc.ifc_len) / sizeof(ifreq);
  for (size_t i = 0; i < n; ++i) {
    int fam = reqs[i].ifr_addr.sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    // SIOCGIFFLAGS writes the flags into the union that also holds the address, so it gets a copy
    // and reqs[i] keeps the address read below.
    ifreq f = reqs[i];
    do rc = ioctl(s, SIOCGIFFLAGS, &f);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      int e = errno;
      close(s);
      return cas_err(CAS_ESOCKET, CASM_SOCKET, fn, e);
    }
    if (!(f.ifr_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (fam == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, &reqs[i].ifr_addr, sizeof in);
      inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      std::string name;
      if (kinds & 1) {
        hostent* h = nullptr;
        if (cu_gethostbyaddr_1(&in.sin_addr, 4, AF_INET, &h) == 0 && h && h->h_name)
          name = h->h_name;
      }
      if (f.ifr_flags & IFF_LOOPBACK) {
        // Loopback identities come last; a later loopback interface replaces an earlier one.
        lo_addr = text;
        lo_name = name;
        continue;
      }
      if (kinds & 2) found.push_back({text, HBA_C_IDV_TYPE_IPADDR, "AF_INET"});
      if ((kinds & 1) && !name.empty()) found.push_back({name, HBA_C_IDV_TYPE_HOSTNAME, "AF_INET"});
    } else if (kinds & 2) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, &reqs[i].ifr_addr, std::min(sizeof in6, sizeof reqs[i].ifr_addr));
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      found.push_back({text, HBA_C_IDV_TYPE_IPADDR, "AF_INET6"});
    }
  }
  close(s);
  if ((kinds & 1) && !lo_name.empty()) found.push_back({lo_name, HBA_C_IDV_TYPE_HOSTNAME, "loopback"});
  if ((kinds & 2) && !lo_addr.empty()) found.push_back({lo_addr, HBA_C_IDV_TYPE_IPADDR, "loopback"});
  for (const Found& f : found) {
    // One failed addition gives up the whole list, including entries it held before the scan.
    if (int rc2 = hba__add_host_to_list(f.text.c_str(), f.type, list)) {
      cas__release_hostidlist(list, 0);
      return rc2;
    }
    trace_added(f.text.c_str(), f.type, f.family);
  }
  return CAS_OK;
}

}  // namespace

// Null text and other types count as not loopback. Case is ignored, so "LOCALHOST" matches as a
// host name, though not as an address.
bool hba__is_loopback(const char* text, uint32_t type) {
  if (!text) return false;
  if (type == HBA_C_IDV_TYPE_HOSTNAME) {
    for (const char* l : hba__local_hostnames)
      if (strcasecmp(text, l) == 0) return true;
  } else if (type == HBA_C_IDV_TYPE_IPADDR) {
    for (const char* l : hba__local_hostaddrs)
      if (strcasecmp(text, l) == 0) return true;
  }
  return false;
}

// On success the caller owns *name; on failure it is null. The name is duplicated because
// getpwuid_r points pw_name into buf, which is gone after the return.
int qk__get_username(uid_t uid, char** name) {
  *name = nullptr;
  long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (sz <= 0) sz = 16384;
  std::vector<char> buf;
  passwd pw{};
  passwd* res = nullptr;
  int rc;
  // A buffer the system found too small grows, up to a limit.
  for (;;) {
    buf.assign(size_t(sz), 0);
    rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    // Doubling from 16384 reaches 1048576, which still passes this test, so the last try uses
    // 2097152 bytes. ERANGE even then ends in the no-identity error below.
    if (rc != ERANGE || sz > (1 << 20)) break;
    sz *= 2;
  }
  if (rc == ENOMEM) return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
  // An unknown uid gives rc 0 with a null res, so rc alone doesn't show that an entry was found.
  if (rc != 0 || !res || !res->pw_name || !*res->pw_name)
    return cas_err(CAS_ENOUSER, CASM_NO_IDENTITY);
  *name = strdup(res->pw_name);
  if (!*name) return cas_err(CAS_ENOMEM, CASM_NOMEM, __FILE__, __LINE__);
  return CAS_OK;
}

int hba__get_qkcasd_client_user(int sock, hba_user_t* user) {
  const char* fn = "hba__get_qkcasd_client_user";
  if (!user) return badparm(fn, 1);
  sockaddr_un a{};
  socklen_t len = sizeof a;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return cas_err(CAS_ESOCKET, CASM_SOCKET, fn, errno);
  // An unbound peer reports only its family, so len stops at the start of sun_path; a zero first
  // byte marks an abstract name. Both are refused, so the client must have bound its socket to a
  // path.
  if (a.sun_family != AF_UNIX || len <= socklen_t(offsetof(sockaddr_un, sun_path)) ||
      a.sun_path[0] == 0)
    return cas_err(CAS_ESOCKET, CASM_SOCKET, fn, 0);
  // The user is the kernel's record of who connected, not the owner of a file the client
  // names: a client could replace its socket file by a link to another user's file.
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || clen != sizeof cred)
    return cas_err(CAS_ESOCKET, CASM_SOCKET, fn, errno);
  user->uid = int32_t(cred.uid);
  char* name = nullptr;
  if (int rc = qk__get_username(cred.uid, &name)) return rc;
  // The earlier name is freed only now, so a failed lookup leaves it in place.
  cas_buf_free(&user->name);
  user->name.value = reinterpret_cast<uint8_t*>(name);
  user->name.length = uint32_t(std::strlen(name) + 1);
  return CAS_OK;
}

// Stores the resolver's h_name as plain text, looked up from the given name or else the system's.
// A name that doesn't resolve is an error, and the user's earlier host is then kept.
int hba__get_qkcasd_client_hostname_v1(hba_user_t* user, const char* hostname) {
  const char* fn = "hba__get_qkcasd_client_hostname_v1";
  if (!user) return badparm(fn, 1);
  std::string name;
  if (hostname && *hostname)
    name = std::string(hostname).substr(0, 255);
  else if (int rc = system_hostname(&name, fn))
    return rc;
  hostent* h = nullptr;
  if (cu_gethostbyname_1(name.c_str(), &h) != 0 || !h || !h->h_name || !*h->h_name)
    return cas_err(CAS_ERESOLVE, CASM_HOSTNAME);
  hba__ident_free(&user->host);
  return cas_buf_text(&user->host.text, h->h_name);
}

// With SEC_F_NO_RESOLVE the list gets a single host name, the given one or the system's, without a
// lookup. Without the flag, hostname is ignored and hba__get_localhost_idlist supplies the names,
// possibly several or none.
int hba__get_qkcasd_client_hostname_v2(hba_user_t* user, const char* hostname, uint32_t flags) {
  const char* fn = "hba__get_qkcasd_client_hostname_v2";
  if (!user) return badparm(fn, 1);
  cas_hostidlist_t* l = nullptr;
  if (int rc = new_list(&l, fn)) return rc;
  int rc = 0;
  if (flags & SEC_F_NO_RESOLVE) {
    std::string name;
    if (hostname && *hostname)
      name = std::string(hostname).substr(0, 255);
    else
      rc = system_hostname(&name, fn);
    if (rc == 0) rc = hba__add_host_to_list(name.c_str(), HBA_C_IDV_TYPE_HOSTNAME, l);
  } else {
    rc = hba__get_localhost_idlist(1, l);
  }
  if (rc) {
    // The new list belongs to this function until it is stored in user->host, so a failure
    // releases it and keeps the user's earlier host.
    cas__release_hostidlist(l, 1);
    return rc;
  }
  hba__ident_free(&user->host);
  user->host.list = l;
  return CAS_OK;
}

int hba__get_qkcasd_client_ipaddr_v2(hba_user_t* user, const char* address) {
  const char* fn = "hba__get_qkcasd_client_ipaddr_v2";
  if (!user) return badparm(fn, 1);
  cas_hostidlist_t* l = nullptr;
  if (int rc = new_list(&l, fn)) return rc;
  // A given address is stored as written, without parsing.
  int rc = address && *address ? hba__add_host_to_list(address, HBA_C_IDV_TYPE_IPADDR, l)
                               : hba__get_localhost_idlist(2, l);
  if (rc) {
    cas__release_hostidlist(l, 1);
    return rc;
  }
  hba__ident_free(&user->host);
  user->host.list = l;
  return CAS_OK;
}

int hba__get_localhost_idlist(uint32_t kinds, cas_hostidlist_t* list) {
  if (!list) return badparm("hba__get_localhost_idlist", 2);
  if (hba__localhost_idlist_hook) return hba__localhost_idlist_hook(kinds, list);
  return scan_interfaces(kinds, list);
}

// For HBA_C_IDV_TYPE_IPADDR the hostname argument is taken as address text and flags has no
// effect. Other types leave user unchanged.
int hba__verify_cred_get_hostinfo(uint32_t type, hba_user_t* user, const char* hostname,
                                  uint32_t flags) {
  if (type == HBA_C_IDV_TYPE_HOSTNAME) return hba__get_qkcasd_client_hostname_v2(user, hostname, flags);
  if (type == HBA_C_IDV_TYPE_IPADDR) return hba__get_qkcasd_client_ipaddr_v2(user, hostname);
  return CAS_EINCONSIST;
}

// Type and text must both match, ignoring case. An empty list is no argument error: the loop finds
// nothing and the answer is CAS_ENOTRUST.
int hba__find_host_in_list(const char* text, uint32_t type, const cas_hostidlist_t* list) {
  if (int rc = check_list_args("hba__find_host_in_list", text, type, list)) return rc;
  for (uint32_t i = 0; i < list->count; ++i) {
    const cas_hostid_t& e = list->entries[i];
    if (e.text && e.type == type && strcasecmp(e.text, text) == 0) return CAS_OK;
  }
  return CAS_ENOTRUST;
}

int hba__add_host_to_list(const char* text, uint32_t type, cas_hostidlist_t* list) {
  const char* fn = "hba__add_host_to_list";
  if (int rc = check_list_args(fn, text, type, list)) return rc;
  size_t len = std::strlen(text) + 1;
  char* copy = strdup(text);
  if (!copy) return cas_err(CAS_ENOMEM, CASM_ALLOC, fn, int(len));
  auto* a = static_cast<cas_hostid_t*>(std::calloc(list->count + 1, sizeof(cas_hostid_t)));
  if (!a) {
    std::free(copy);
    return cas_err(CAS_ENOMEM, CASM_ALLOC, fn, int((list->count + 1) * sizeof(cas_hostid_t)));
  }
  // The entries are copied with their text pointers, so the strings now belong to the new array
  // and only the old array itself is freed below.
  if (list->count) std::memcpy(a, list->entries, list->count * sizeof(cas_hostid_t));
  a[list->count] = {type, uint32_t(len), copy};
  cas__safe_free(list->entries, list->count * sizeof(cas_hostid_t));
  list->entries = a;
  list->count++;
  return CAS_OK;
}

// Removes the first match only, so a duplicate further on stays.
int hba__del_host_from_list(const char* text, uint32_t type, cas_hostidlist_t* list) {
  const char* fn = "hba__del_host_from_list";
  if (int rc = check_list_args(fn, text, type, list)) return rc;
  uint32_t i = 0;
  while (i < list->count && !(list->entries[i].text && list->entries[i].type == type &&
                              strcasecmp(list->entries[i].text, text) == 0))
    ++i;
  if (i == list->count) return CAS_ENOTRUST;
  // The last entry goes through the release because check_list_args wants a null entries pointer
  // once count is 0.
  if (list->count == 1) {
    cas__release_hostidlist(list, 0);
    return CAS_OK;
  }
  auto* a = static_cast<cas_hostid_t*>(std::calloc(list->count - 1, sizeof(cas_hostid_t)));
  if (!a)
    return cas_err(CAS_ENOMEM, CASM_ALLOC, fn, int((list->count - 1) * sizeof(cas_hostid_t)));
  char* gone = list->entries[i].text;
  // Removing index 1 of 3 copies index 0 to 0 and index 2 to 1. The skipped text is in neither
  // array afterwards, so it is freed separately.
  for (uint32_t k = 0, o = 0; k < list->count; ++k)
    if (k != i) a[o++] = list->entries[k];
  cas__safe_free(gone, std::strlen(gone) + 1);
  cas__safe_free(list->entries, list->count * sizeof(cas_hostid_t));
  list->entries = a;
  list->count--;
  return CAS_OK;
}
