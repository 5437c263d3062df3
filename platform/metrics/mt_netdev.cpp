/*
 * Turns the kernel's table of network devices into fixed-size records and serves them through a C
 * interface that passes records as untyped memory. Counting, listing and looking up a device each
 * go through listAll, which reads and parses the file afresh, so two calls may see different
 * devices. The handle links them: a caller takes it from a listing and gives it to mt_get_nddstat
 * for current counts. The accessors only look into a record already filled and check neither
 * pointer nor index.
 */
#include "platform/metrics/mt_netdev.h"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The kernel's 16 columns: receive bytes packets errs drop fifo frame compressed multicast,
// transmit bytes packets errs drop fifo colls carrier compressed.
enum {
  kRxBytes = 0,
  kRxPackets = 1,
  kRxErrs = 2,
  kRxDrop = 3,
  kTxBytes = 8,
  kTxPackets = 9,
  kTxErrs = 10,
  kTxDrop = 11,
  kTxFifo = 12,
  kColumns = 16
};

// Holds no pointers, so records can be copied with memcpy into the caller's memory. That memory
// must be aligned for 64-bit members, since the accessors read it in place.
struct NddStat {
  char name[32];
  uint64_t handle;
  int64_t counts[kColumns];
};

std::string devFile() {
  const char* dir = std::getenv("QK_METRICS_PROC");
  return std::string(dir && *dir ? dir : "/proc") + "/net/dev";
}

int readFile(std::string* out) {
  int fd = open(devFile().c_str(), O_RDONLY | O_CLOEXEC);
  // Callers take 0 for success, so a failed open must never return it.
  if (fd < 0) return errno ? errno : EIO;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return e;
    }
    if (n == 0) break;
    out->append(buf, size_t(n));
  }
  close(fd);
  return 0;
}

uint64_t handleOf(const char* name) {
  unsigned idx = if_nametoindex(name);
  if (idx != 0) return idx;
  uint64_t h = 1469598103934665603ull;
  for (const char* p = name; *p; p++) h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
  // Interface indexes fit in 32 bits, so the top bit keeps hashes apart from them. It also keeps
  // the result from being 0, which mt_get_nddstat refuses as a handle.
  return h | (1ull << 63);
}

// Every device line of the file, in its order.
int listAll(std::vector<NddStat>* out) {
  std::string text;
  if (int r = readFile(&text)) return r;
  out->clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two heading lines
    size_t b = line.find_first_not_of(" \t");
    if (b >= colon) continue;
    std::string name = line.substr(b, colon - b);
    // A name needs room for its terminator: 31 characters fit, and a longer one makes the device
    // be left out rather than listed under a cut name.
    if (name.find('|') != std::string::npos || name.size() >= sizeof(NddStat::name)) continue;
    NddStat s;
    // Also supplies the terminator, as the memcpy below copies the name without one.
    memset(&s, 0, sizeof s);
    memcpy(s.name, name.data(), name.size());
    const char* p = line.c_str() + colon + 1;
    int got = 0;
    for (; got < kColumns; got++) {
      char* e = nullptr;
      // strtoull reports overflow only through errno, so an older value must not linger.
      errno = 0;
      unsigned long long v = strtoull(p, &e, 10);
      if (e == p || errno) break;
      s.counts[got] = int64_t(v);
      p = e;
    }
    // One row with fewer than 16 numbers fails the whole call. As line is a separate copy, a short
    // row cannot borrow numbers from the next device.
    if (got != kColumns) return EIO;
    s.handle = handleOf(s.name);
    out->push_back(s);
  }
  return 0;
}

const NddStat* rec(const void* record) { return static_cast<const NddStat*>(record); }

}  // namespace

extern "C" {

int mt_get_num_nddstats(int* count) {
  if (!count) return EINVAL;
  std::vector<NddStat> all;
  if (int r = listAll(&all)) return r;
  *count = int(all.size());
  return 0;
}

int mt_get_nddstat_size(void) { return int(sizeof(NddStat)); }

int mt_get_nddstats(void* buffer, int room, int* count) {
  if (!buffer || room < 0 || !count) return EINVAL;
  std::vector<NddStat> all;
  if (int r = listAll(&all)) return r;
  // With three devices and room for one, one record is copied and *count becomes 3, which tells
  // the caller to retry with a larger buffer.
  size_t n = all.size() < size_t(room) ? all.size() : size_t(room);
  if (n) memcpy(buffer, all.data(), n * sizeof(NddStat));
  *count = int(all.size());
  return 0;
}

const char* mt_get_nddstat_name(const void* buffer, int i) {
  return static_cast<const NddStat*>(buffer)[i].name;
}

uint64_t mt_get_nddstat_handle(const void* buffer, int i) {
  return static_cast<const NddStat*>(buffer)[i].handle;
}

int mt_get_nddstat(void* record, uint64_t handle) {
  if (!record || handle == 0) return EINVAL;
  std::vector<NddStat> all;
  if (int r = listAll(&all)) return r;
  // The record is written only on a match; after ENODEV or a read error it holds what it held
  // before.
  for (const NddStat& s : all) {
    if (s.handle == handle) {
      memcpy(record, &s, sizeof s);
      return 0;
    }
  }
  return ENODEV;
}

int64_t mt_get_nddstat_ierrors(const void* r) { return rec(r)->counts[kRxErrs]; }
int64_t mt_get_nddstat_ipackets_drop(const void* r) { return rec(r)->counts[kRxDrop]; }
int64_t mt_get_nddstat_opackets_drop(const void* r) { return rec(r)->counts[kTxDrop]; }
int64_t mt_get_nddstat_oerrors(const void* r) { return rec(r)->counts[kTxErrs]; }
int64_t mt_get_nddstat_xmitque_ovf(const void* r) { return rec(r)->counts[kTxFifo]; }
int64_t mt_get_nddstat_ibytes(const void* r) { return rec(r)->counts[kRxBytes]; }
int64_t mt_get_nddstat_ipackets(const void* r) { return rec(r)->counts[kRxPackets]; }
int64_t mt_get_nddstat_obytes(const void* r) { return rec(r)->counts[kTxBytes]; }
int64_t mt_get_nddstat_opackets(const void* r) { return rec(r)->counts[kTxPackets]; }

}  // extern "C"
