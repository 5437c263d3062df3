// The listing of the local interfaces, its comparison, and the subnet of an address.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/rmf/base/cexception.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/netif/netif.h"

namespace configrm {

using namespace talm_rmf;

namespace {
// Writes the address as text; out must have room for 46 bytes, enough for the longest IPv6 form.
// Any other family leaves an empty string.
void addrText(const struct sockaddr* sa, char* out) {
  out[0] = '\0';
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, out, 46);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, out, 46);
}
}  // namespace

void NetworkInterfaceRccp::getNetIfList(NetIfList** out, cu_error_t**) {
  // The caller owns the list and frees it with freeNetIfList. On failure everything gathered so
  // far is released and *out stays null.
  const char* fn = "NetworkInterfaceRccp::getNetIfList";
  *out = nullptr;
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) throw RMOperError(fn, __LINE__, __FILE__, "socket", errno);
  char* buf = nullptr;
  NetIfList* list = nullptr;
  try {
    // SIOCGIFCONF cuts its answer to the buffer without reporting it, so the buffer grows until
    // two calls give the same length. With 40-byte entries, 100 interfaces give 3200, 3520, 3840,
    // then 4000 and again 4000, which ends the loop. No interfaces at all match lastLen's 0 at
    // once.
    size_t size = 3200;
    int lastLen = 0;
    bool succeeded = false;
    struct ifconf ifc;
    for (;;) {
      buf = static_cast<char*>(std::malloc(size));
      if (!buf) throw RMOperError(fn, __LINE__, __FILE__, "malloc", 0);
      ifc.ifc_len = int(size);
      ifc.ifc_buf = buf;
      if (::ioctl(s, SIOCGIFCONF, &ifc) < 0) {
        // EINVAL is taken as a buffer that is too small, but only until a call has succeeded;
        // after that it is a real error.
        if (errno != EINVAL || succeeded) throw RMOperError(fn, __LINE__, __FILE__, "ioctl", errno);
      } else {
        succeeded = true;
        if (ifc.ifc_len == lastLen) break;
        lastLen = ifc.ifc_len;
      }
      std::free(buf);
      buf = nullptr;
      size += 320;
    }
    for (int off = 0; off + int(sizeof(struct ifreq)) <= ifc.ifc_len;
         off += int(sizeof(struct ifreq))) {
      auto* req = reinterpret_cast<struct ifreq*>(buf + off);
      int family = req->ifr_addr.sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      // ifr_name need not be terminated when it fills its field; the extra zero byte ends it.
      char name[IFNAMSIZ + 1] = {0};
      std::memcpy(name, req->ifr_name, IFNAMSIZ);
      // Names with a colon are alias addresses of an interface that has its own entry.
      if (std::strchr(name, ':')) continue;
      size_t len = std::strlen(name) + 1;
      // The name lives in the same block, right behind the record, and is freed with it.
      auto* r = static_cast<NetIfList*>(std::calloc(1, sizeof(NetIfList) + len));
      if (!r) throw RMOperError(fn, __LINE__, __FILE__, "malloc", 0);
      r->name = reinterpret_cast<char*>(r + 1);
      std::memcpy(r->name, name, len);
      r->family = uint32_t(family);
      r->next = list;
      // Linked in before the queries below, so that the catch block frees this record too if one
      // fails.
      list = r;
      struct ifreq q;
      std::memset(&q, 0, sizeof q);
      std::memcpy(q.ifr_name, req->ifr_name, IFNAMSIZ);
      if (::ioctl(s, SIOCGIFFLAGS, &q) < 0)
        throw RMOperError(fn, __LINE__, __FILE__, "ioctl", errno);
      // The flags are needed first, since they decide whether a destination address is asked for.
      r->flags = int32_t(int16_t(q.ifr_flags));
      addrText(&req->ifr_addr, r->address);
      // Flags and addresses share one union, so the earlier result is cleared before the next
      // query; ifr_name lies outside it and still selects the interface.
      std::memset(&q.ifr_ifru, 0, sizeof q.ifr_ifru);
      if (::ioctl(s, SIOCGIFNETMASK, &q) < 0)
        throw RMOperError(fn, __LINE__, __FILE__, "ioctl(SIOCGIFNETMASK)", errno);
      // addrText picks the format by family, so the mask is given that of the address.
      q.ifr_netmask.sa_family = sa_family_t(family);
      addrText(&q.ifr_netmask, r->netmask);
      if (r->flags & kIffPointToPoint) {
        std::memset(&q.ifr_ifru, 0, sizeof q.ifr_ifru);
        if (::ioctl(s, SIOCGIFDSTADDR, &q) < 0)
          throw RMOperError(fn, __LINE__, __FILE__, "ioctl(SIOCGIFDSTADDR)", errno);
        addrText(&q.ifr_dstaddr, r->dstAddress);
      }
      SwitchAdapterInfo info{};
      get_switch_adapter_info(r->deviceName, &info);
      r->adapterType = info.deviceSubType;
      r->adapterId = info.logicalId;
      r->adapterNetworkId = info.networkId;
    }
  } catch (...) {
    freeNetIfList(list);
    std::free(buf);
    ::close(s);
    throw;
  }
  std::free(buf);
  ::close(s);
  *out = list;
}

void NetworkInterfaceRccp::freeNetIfList(NetIfList* list) {
  while (list) {
    NetIfList* next = list->next;
    std::free(list->deviceName);
    std::free(list);
    list = next;
  }
}

// Frees a single record with its name, but neither its deviceName nor the records after it.
void NetworkInterfaceRccp::freeNetIfBlock(NetIfList* record) { std::free(record); }

// Returns 0 when both lists describe the same interfaces, in whatever order, and 1 otherwise. Two
// empty lists are equal. The counts are compared first, because the search runs only from a to b
// and would miss an extra entry in b.
int NetworkInterfaceRccp::cmpNetIfList(NetIfList* a, NetIfList* b) {
  unsigned na = 0, nb = 0;
  for (NetIfList* x = a; x; x = x->next) ++na;
  for (NetIfList* x = b; x; x = x->next) ++nb;
  if (na != nb) return 1;
  for (NetIfList* x = a; x; x = x->next) {
    NetIfList* y = b;
    while (y && std::strcmp(y->name, x->name) != 0) y = y->next;
    if (!y) return 1;
    if (x->family != y->family || x->flags != y->flags || std::strcmp(x->address, y->address) ||
        std::strcmp(x->netmask, y->netmask) || std::strcmp(x->dstAddress, y->dstAddress) ||
        x->adapterType != y->adapterType || x->adapterId != y->adapterId ||
        x->adapterNetworkId != y->adapterNetworkId)
      return 1;
  }
  return 0;
}

// ANDs address and mask: an address byte 77 under a mask byte 240 gives 64. A colon marks IPv6.
// Returns 0, or -2 for an unreadable IPv6 address and -1 for other failures, with out left empty.
// out needs 46 bytes.
int NetworkInterfaceRccp::computeSubnetId(const char* address, const char* mask, char* out) {
  out[0] = '\0';
  if (!address || !mask) return -1;
  if (std::strchr(address, ':')) {
    struct in6_addr a, m;
    if (inet_pton(AF_INET6, address, &a) != 1) return -2;
    if (inet_pton(AF_INET6, mask, &m) != 1) return -1;
    for (int i = 0; i < 16; ++i) a.s6_addr[i] &= m.s6_addr[i];
    if (!inet_ntop(AF_INET6, &a, out, 46)) {
      out[0] = '\0';
      return -1;
    }
    return 0;
  }
  struct in_addr a, m;
  if (inet_aton(address, &a) == 0) return -1;
  if (inet_aton(mask, &m) == 0) return -1;
  // Both values are in network byte order, so they combine without conversion.
  a.s_addr &= m.s_addr;
  if (!inet_ntop(AF_INET, &a, out, 46)) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

unsigned netIfVariety(const NetIfList* e) {
  // Tested first, so a point-to-point interface is 2 even if it is a switch too. This value makes
  // the destination address count in domainChanges and updateNetIfInfo.
  if (e->flags & kIffPointToPoint) return 2;
  if (isTremalvineCodeActivated() && is_tremv_switch(e->name)) return 3;
  return 1;
}

bool netIfUpAndRunning(const NetIfList* e) {
  // Stricter than the harvest's heartbeat bit, which looks at kIffUp alone.
  return (e->flags & kIffUp) && (e->flags & kIffRunning);
}

}  // namespace configrm
