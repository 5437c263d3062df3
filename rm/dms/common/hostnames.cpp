/*
 * Answers questions about host names and IPv4 addresses through the system resolver, and compares
 * value lists. The two fetch functions build their answer in one zeroed block and store it in the
 * caller's pointer only once it is complete, while the conversion functions copy the resolver's
 * text into a new string or the caller's buffer. Public functions that do a look-up pass their
 * result code through one trace helper on the way out.
 */
#include "rm/dms/common/hostnames.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/cu/cu_sys.h"
#include "platform/tr/tr.h"
#include "rm/dms/common/kvor_trace.h"

namespace {

static_assert(offsetof(qk_array_t, elements) + sizeof(qk_value_t) <= KVOR_COMMON::kResultTextOffset,
              "the element must lie before the text");
// The text area ends at 32 + 100 + 1 = 133 of the 234 bytes.
static_assert(KVOR_COMMON::kResultTextOffset + KVOR_COMMON::kMaxHostname + 1 <=
                  KVOR_COMMON::kResultArraySize,
              "the text must fit the block");
static_assert(INET_ADDRSTRLEN == KVOR_COMMON::kMaxDotted + 1 &&
                  KVOR_COMMON::kMaxDotted <= KVOR_COMMON::kMaxHostname,
              "a dotted address fits the text");

constexpr int kLookupTries = 10;
constexpr in_port_t kProbePort = 9;  // any fixed port: the datagram connect sends nothing

// Taken only by fetchConnectivityNames, which calls ip2hostname while holding it. The mutex is not
// recursive, so ip2hostname must not lock it too.
std::mutex resolver_lock;

// Hands rc back unchanged, so a return statement can trace and return in one step.
int traced(int rc, const char* call, const char* what) {
  if (KVOR_COMMON::TRACE_ENABLED)
    tr_record_fmt_string_1(KVOR_COMMON::TRACE_COMP_ID, uint32_t(-1), "%s(%s) rc=%d", call,
                           what ? what : "(null)", rc);
  return rc;
}

// A zero-filled result block with its one element pointing at the text area.
qk_array_t* new_result() {
  // The zero fill matters later: it terminates names copied with strncpy and leaves an empty text
  // when no name is found.
  void* block = std::calloc(1, KVOR_COMMON::kResultArraySize);
  if (!block) return nullptr;
  qk_array_t* a = static_cast<qk_array_t*>(block);
  a->element_type = QK_CHAR_PTR;
  a->elements[0].ptr_char = static_cast<char*>(block) + KVOR_COMMON::kResultTextOffset;
  return a;
}

// The first IPv4 address of a name: 0 and the address, else the result code of
// fetchConnectivityNames (2 an error, 3 no address).
int lookup_ipv4(const char* name, in_addr* addr) {
  int rc = -1;
  // Every failure is retried at once, even an unknown name, and only the last try's code decides
  // between 2 and 3.
  for (int i = 0; i < kLookupTries; ++i) {
    hostent* h = nullptr;
    rc = cu_gethostbyname_1(name, &h);
    if (rc == 0 && h && h->h_addrtype == AF_INET && h->h_length == 4 && h->h_addr_list &&
        h->h_addr_list[0]) {
      std::memcpy(addr, h->h_addr_list[0], 4);
      return 0;
    }
  }
  // An answer without an address for the name is not an error of the look-up.
  return (rc == 0 || rc == HOST_NOT_FOUND || rc == NO_DATA) ? 3 : 2;
}

// The returned text belongs to the resolver's entry, not to the caller, so both users copy it
// straight away.
const char* reverse_lookup(const char* ip) {
  in_addr addr{};
  if (!ip || inet_pton(AF_INET, ip, &addr) != 1) return nullptr;
  hostent* h = nullptr;
  if (cu_gethostbyaddr_1(&addr, 4, AF_INET, &h) != 0 || !h || !h->h_name) return nullptr;
  return h->h_name;
}

// Makes a single try, unlike lookup_ipv4.
bool forward_lookup(const char* host, char dotted[INET_ADDRSTRLEN]) {
  if (!host) return false;
  hostent* h = nullptr;
  if (cu_gethostbyname_1(host, &h) != 0 || !h || h->h_addrtype != AF_INET || !h->h_addr_list ||
      !h->h_addr_list[0])
    return false;
  return inet_ntop(AF_INET, h->h_addr_list[0], dotted, INET_ADDRSTRLEN) != nullptr;
}

bool texts_equal(const char* a, const char* b, bool ignore_case) {
  if (!a || !b) return a == b;
  return ignore_case ? strcasecmp(a, b) == 0 : std::strcmp(a, b) == 0;
}

}  // namespace

void strtolower(char* text) {
  if (!text) return;
  // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
  // behaviour is undefined.
  for (; *text; ++text) *text = char(std::tolower(static_cast<unsigned char>(*text)));
}

namespace KVOR_COMMON {

int fetchConnectivityNames(const char* target, qk_array_t** result, uint64_t options) {
  // Checked before the pointers, so options of 16 with a null target give 1, not 2; 15 still
  // passes.
  if (options >= 16) return traced(1, "fetchConnectivityNames", target);
  if (!target || !result) return traced(2, "fetchConnectivityNames", target);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kProbePort);
  // inet_pton takes only the full four-part form, so a short one such as "10.1" goes to the
  // look-up as a name.
  if (inet_pton(AF_INET, target, &to.sin_addr) != 1) {
    if (int rc = lookup_ipv4(target, &to.sin_addr))
      return traced(rc, "fetchConnectivityNames", target);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return traced(4, "fetchConnectivityNames", target);
  int rc = 0;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting makes the kernel choose a route and with it the source address, which getsockname
  // then reads; before this step the socket has no specific local address.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    rc = 5;
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
             local.sin_family != AF_INET) {
    rc = 6;
  } else if (qk_array_t* a = new_result()) {
    {
      std::lock_guard<std::mutex> g(resolver_lock);
      char dotted[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &local.sin_addr, dotted, sizeof dotted);
      // The return code is ignored on purpose of the result: an address without a name leaves the
      // zeroed text empty and the call still returns 0.
      if (options & kReturnHostname)
        ip2hostname(dotted, a->elements[0].ptr_char, kMaxHostname);
      else
        // At most kMaxDotted characters and the terminator (the block holds a host name).
        std::memcpy(a->elements[0].ptr_char, dotted, std::strlen(dotted) + 1);
    }
    a->count = 1;
    *result = a;
  } else {
    rc = 7;
  }
  ::close(fd);
  return traced(rc, "fetchConnectivityNames", target);
}

int fetchLocalHostPrimaryHostnames(qk_array_t** result, uint64_t options) {
  if (options & kNotSupported) return traced(666, "fetchLocalHostPrimaryHostnames", "");
  // The extra zero byte ends the name even if gethostname fills all 100 bytes without a
  // terminator.
  char name[kMaxHostname + 1] = {};
  // A null result shares code 1 with an unreadable host name.
  if (::gethostname(name, kMaxHostname) != 0 || !result)
    return traced(1, "fetchLocalHostPrimaryHostnames", "");
  hostent* h = nullptr;
  if (cu_gethostbyname_1(name, &h) != 0 || !h || !h->h_name)
    return traced(2, "fetchLocalHostPrimaryHostnames", name);
  qk_array_t* a = new_result();
  if (!a) return traced(3, "fetchLocalHostPrimaryHostnames", name);
  // Copies at most 100 characters; a longer name is cut and ended by the block's zero fill.
  std::strncpy(a->elements[0].ptr_char, h->h_name, kMaxHostname);
  a->count = 1;
  *result = a;
  return traced(0, "fetchLocalHostPrimaryHostnames", name);
}

int ip2hostname(const char* ip, char** name) {
  const char* found = reverse_lookup(ip);
  char* copy = found ? strdup(found) : nullptr;
  // Running out of memory for the copy also gives 1, and *name is not written in either case.
  if (!copy || !name) {
    std::free(copy);
    return traced(1, "ip2hostname", ip);
  }
  *name = copy;
  return traced(0, "ip2hostname", ip);
}

int ip2hostname(const char* ip, char* buf, size_t size) {
  const char* found = reverse_lookup(ip);
  if (!found || !buf) return traced(1, "ip2hostname", ip);
  // strncpy also zeroes the rest of the buffer up to size, so size must not exceed the real room
  // even for a short name.
  std::strncpy(buf, found, size);
  return traced(0, "ip2hostname", ip);
}

int hostname2ip(const char* host, char** ip) {
  char dotted[INET_ADDRSTRLEN] = {};
  if (ip && forward_lookup(host, dotted)) {
    // Since the result is 0 even when the look-up or the copy fails, a caller can tell only by
    // setting *ip to null beforehand.
    if (char* copy = strdup(dotted)) *ip = copy;
  }
  return traced(0, "hostname2ip", host);
}

int hostname2ip(const char* host, char* buf, size_t size) {
  char dotted[INET_ADDRSTRLEN] = {};
  if (buf && forward_lookup(host, dotted)) std::strncpy(buf, dotted, size);
  return traced(0, "hostname2ip", host);
}

// The caller's type selects the union member to compare, and the array's own element_type is not
// consulted, so the two must agree.
int isElementOf(qk_value_t value, const qk_array_t* array, qk_data_type_t type, uint64_t options) {
  if (!array) return 0;
  for (uint32_t i = 0; i < array->count; ++i) {
    const qk_value_t& e = array->elements[i];
    bool equal = false;
    switch (type) {
      case QK_INT32:
      case QK_UINT32:
        // Signed and unsigned values share this test because equal bits mean equal values within
        // either type.
        equal = e.val_uint32 == value.val_uint32;
        break;
      case QK_INT64:
      case QK_UINT64:
        equal = e.val_uint64 == value.val_uint64;
        break;
      case QK_FLOAT32:
        equal = e.val_float32 == value.val_float32;
        break;
      case QK_FLOAT64:
        equal = e.val_float64 == value.val_float64;
        break;
      case QK_CHAR_PTR:
        equal = texts_equal(e.ptr_char, value.ptr_char, (options & kIgnoreCase) != 0);
        break;
      default:
        return 0;
    }
    if (equal) return 1;
  }
  return 0;
}

// Tests containment in one direction: {1, 1} against {1, 2, 3} gives 1, the reverse gives 0. A
// null second array gives 0 unless the first is null or empty.
int areEqual(const qk_array_t* first, const qk_array_t* second, qk_data_type_t type,
             uint64_t options) {
  if (!first) return 1;
  for (uint32_t i = 0; i < first->count; ++i)
    if (!isElementOf(first->elements[i], second, type, options)) return 0;
  return 1;
}

}  // namespace KVOR_COMMON
