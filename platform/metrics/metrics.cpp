/*
 * Reads host figures from the kernel's text files and the login records into buffers the caller
 * owns, one per data group, and hands out single values from them. mt_get_datagroup clears a
 * buffer, lets the group's fill function parse its source and writes the mark last; getters reach
 * the buffer through group(), which gives null without the mark. Apart from mt_get_boottime, which
 * reads its file on each call, the getters open nothing, so values of one group come from the same
 * fetch. The init count is the only state kept here, and no fetch depends on it.
 */
#include "platform/metrics/metrics.h"

#include <fcntl.h>
#include <paths.h>
#include <unistd.h>
#include <utmpx.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/qk/path.h"

namespace {

// In-memory layouts of the four groups (the caller's buffers; never written anywhere).
constexpr uint32_t kFilled = 0x4D544447;  // "GDTM": the group was filled by a fetch

// In each group filled must stay the first member, because mt_get_datagroup writes the mark
// through a uint32_t pointer to the start of the buffer. The pad keeps the 64-bit members aligned.
struct MemGroup {
  uint32_t filled;
  uint32_t pad;
  int64_t total_kb, free_kb, avail_kb, swap_total_kb, swap_free_kb, page_size;
};
struct CpuGroup {
  uint32_t filled;
  uint32_t pad;
  mt_cpu_times times;
  int64_t pgpgin, pgpgout, pswpin, pswpout;
};
struct UserGroup {
  uint32_t filled;
  uint32_t users;
};
struct LoadGroup {
  uint32_t filled;
  uint32_t pad;
  double avg[3];
};

std::atomic<int> init_count{0};

std::string proc_file(const char* name) {
  // A variable that is set but empty counts as unset.
  const char* dir = std::getenv("QK_METRICS_PROC");
  return std::string(dir && *dir ? dir : "/proc") + "/" + name;
}

// Reads a small file of the kernel whole. False with errno on failure.
bool read_small(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the read's error is kept across it.
      int e = errno;
      close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    // Bounds the memory used: reading stops once more than 1 MiB is held, and the text so far is
    // returned as a success.
    if (out.size() > (1u << 20)) break;
  }
  close(fd);
  return true;
}

// The number after "name" at the start of a line ("MemTotal:  123 kB", "pgpgin 45"); -1 absent.
int64_t field(const std::string& text, const char* name) {
  size_t len = std::strlen(name);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // The name must be followed by a blank, tab or colon, so "MemFree" does not match a line
    // starting "MemFreeX". The length test comes first and keeps the look at that character inside
    // the line.
    if (end - pos > len && text.compare(pos, len, name) == 0 &&
        (text[pos + len] == ' ' || text[pos + len] == '\t' || text[pos + len] == ':')) {
      const char* p = text.c_str() + pos + len;
      while (*p == ':' || *p == ' ' || *p == '\t') ++p;
      return std::strtoll(p, nullptr, 10);
    }
    pos = end + 1;
  }
  return -1;
}

template <class G>
G* group(void** buffers, int index) {
  // The caller must pair G with the right index; the cast cannot check it.
  if (buffers == nullptr || buffers[index] == nullptr) return nullptr;
  G* g = static_cast<G*>(buffers[index]);
  return g->filled == kFilled ? g : nullptr;
}

int fill_memory(MemGroup* g) {
  std::string t;
  if (!read_small(proc_file("meminfo"), t)) return -1;
  g->total_kb = field(t, "MemTotal");
  g->free_kb = field(t, "MemFree");
  g->avail_kb = field(t, "MemAvailable");
  // Must run before negatives are turned into 0 below, since -1 is what shows that the line is
  // absent.
  if (g->avail_kb < 0) g->avail_kb = g->free_kb;
  g->swap_total_kb = field(t, "SwapTotal");
  g->swap_free_kb = field(t, "SwapFree");
  // Only MemTotal is required; the other figures fall back to 0.
  if (g->total_kb < 0) {
    errno = EIO;
    return -1;
  }
  for (int64_t* v : {&g->free_kb, &g->avail_kb, &g->swap_total_kb, &g->swap_free_kb})
    if (*v < 0) *v = 0;
  long ps = sysconf(_SC_PAGESIZE);
  // The page getters divide by this, so it must never be 0.
  g->page_size = ps > 0 ? ps : 4096;
  return 0;
}

int fill_cpu(CpuGroup* g) {
  std::string t;
  if (!read_small(proc_file("stat"), t)) return -1;
  // "cpu  user nice system idle iowait irq softirq steal ..."
  if (t.compare(0, 4, "cpu ") != 0) {
    errno = EIO;
    return -1;
  }
  // Zeroed so that columns a shorter line lacks count as 0.
  long long v[8] = {};
  int n = std::sscanf(t.c_str() + 4, "%lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2],
                      &v[3], &v[4], &v[5], &v[6], &v[7]);
  // Idle is the fourth column, so fewer than four numbers are of no use.
  if (n < 4) {
    errno = EIO;
    return -1;
  }
  // For "cpu  100 5 30 800 20 3 2 1" this gives idle 800, user 100 + 5 = 105, kernel 30 + 3 + 2 +
  // 1 = 36 and wait 20.
  g->times.idle = v[3];
  g->times.user = v[0] + v[1];
  g->times.kernel = v[2] + v[5] + v[6] + v[7];
  g->times.wait = v[4];
  std::string vm;
  // The paging counts are optional: without vmstat they keep the zeros from mt_get_datagroup and
  // the group still counts as filled.
  if (read_small(proc_file("vmstat"), vm)) {
    g->pgpgin = field(vm, "pgpgin");
    g->pgpgout = field(vm, "pgpgout");
    g->pswpin = field(vm, "pswpin");
    g->pswpout = field(vm, "pswpout");
  }
  for (int64_t* x : {&g->pgpgin, &g->pgpgout, &g->pswpin, &g->pswpout})
    if (*x < 0) *x = 0;
  return 0;
}

int fill_users(UserGroup* g) {
  std::string path = qk::path(_PATH_UTMP);
  // The login records are read without the library's global cursor (utmpxname is not
  // thread-safe): the file is a plain array of records.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  g->users = 0;
  if (fd < 0) {
    if (errno == ENOENT) return 0;  // no login records: nobody is logged in
    return -1;
  }
  struct utmpx u;
  for (;;) {
    ssize_t n = read(fd, &u, sizeof u);
    if (n < 0 && errno == EINTR) continue;
    // End of file gives 0 and a cut-off last record gives fewer bytes than a record; both end the
    // count.
    if (n != ssize_t(sizeof u)) break;
    if (u.ut_type == USER_PROCESS && u.ut_user[0] != 0) ++g->users;
  }
  close(fd);
  return 0;
}

int fill_load(LoadGroup* g) {
  std::string t;
  if (!read_small(proc_file("loadavg"), t)) return -1;
  // The task counts and last pid that follow the averages are ignored.
  if (std::sscanf(t.c_str(), "%lf %lf %lf", &g->avg[0], &g->avg[1], &g->avg[2]) != 3) {
    errno = EIO;
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int mt_init(void) {
  ++init_count;
  return 0;
}

int mt_term(void) {
  // A surplus call leaves the count at 0.
  if (init_count > 0) --init_count;
  return 0;
}

int64_t mt_get_boottime(void) {
  std::string t;
  if (!read_small(proc_file("stat"), t)) return 0;
  // An absent line gives -1, which is turned into the 0 that stands for unknown.
  int64_t b = field(t, "btime");
  return b > 0 ? b : 0;
}

int mt_get_datagroup_size(int group) {
  switch (group) {
    case MT_DG_MEMORY:
      return int(sizeof(MemGroup));
    case MT_DG_CPU:
      return int(sizeof(CpuGroup));
    case MT_DG_USERS:
      return int(sizeof(UserGroup));
    case MT_DG_LOAD:
      return int(sizeof(LoadGroup));
    default:
      return 0;
  }
}

int mt_get_datagroup(int group, void** buffers) {
  // The range is tested before buffers[group] is touched, and it also ensures that the size used
  // below is not 0.
  if (group < 0 || group >= MT_NUM_DATAGROUPS || buffers == nullptr || buffers[group] == nullptr) {
    errno = EINVAL;
    return -1;
  }
  void* b = buffers[group];
  // Clears the old mark and values, so a failed second fetch cannot leave figures of the first one
  // visible.
  std::memset(b, 0, size_t(mt_get_datagroup_size(group)));
  int rc = -1;
  switch (group) {
    case MT_DG_MEMORY:
      rc = fill_memory(static_cast<MemGroup*>(b));
      break;
    case MT_DG_CPU:
      rc = fill_cpu(static_cast<CpuGroup*>(b));
      break;
    case MT_DG_USERS:
      rc = fill_users(static_cast<UserGroup*>(b));
      break;
    case MT_DG_LOAD:
      rc = fill_load(static_cast<LoadGroup*>(b));
      break;
  }
  *static_cast<uint32_t*>(b) = rc == 0 ? kFilled : 0;
  return rc;
}

int64_t mt_get_total_ram(void** b) {
  auto* g = group<MemGroup>(b, 0);
  return g ? g->total_kb : 0;
}
int64_t mt_get_total_swap(void** b) {
  auto* g = group<MemGroup>(b, 0);
  return g ? g->swap_total_kb : 0;
}
int64_t mt_get_free_swap(void** b) {
  auto* g = group<MemGroup>(b, 0);
  return g ? g->swap_free_kb : 0;
}
int64_t mt_get_total_pages(void** b) {
  auto* g = group<MemGroup>(b, 0);
  // 16000000 KiB with pages of 4096 bytes gives 16000000 * 1024 / 4096 = 4000000 pages.
  return g ? g->total_kb * 1024 / g->page_size : 0;
}
int64_t mt_get_free_pages(void** b) {
  auto* g = group<MemGroup>(b, 0);
  // Uses the available memory, not free_kb.
  return g ? g->avail_kb * 1024 / g->page_size : 0;
}
int mt_get_total_cputimes(void** b, mt_cpu_times* times) {
  auto* g = group<CpuGroup>(b, 1);
  // With a null times nothing can be zeroed, so this is tested before the group.
  if (times == nullptr) return -1;
  if (g == nullptr) {
    *times = mt_cpu_times{};
    return -1;
  }
  *times = g->times;
  return 0;
}
int64_t mt_get_pagein_count(void** b) {
  auto* g = group<CpuGroup>(b, 1);
  return g ? g->pgpgin : 0;
}
int64_t mt_get_pageout_count(void** b) {
  auto* g = group<CpuGroup>(b, 1);
  return g ? g->pgpgout : 0;
}
int64_t mt_get_pgsp_pagein_count(void** b) {
  auto* g = group<CpuGroup>(b, 1);
  return g ? g->pswpin : 0;
}
int64_t mt_get_pgsp_pageout_count(void** b) {
  auto* g = group<CpuGroup>(b, 1);
  return g ? g->pswpout : 0;
}
uint32_t mt_get_num_users(void** b) {
  auto* g = group<UserGroup>(b, 2);
  return g ? g->users : 0;
}
double mt_get_load_avg_1(void** b) {
  auto* g = group<LoadGroup>(b, 3);
  return g ? g->avg[0] : 0.0;
}
double mt_get_load_avg_5(void** b) {
  auto* g = group<LoadGroup>(b, 3);
  return g ? g->avg[1] : 0.0;
}
double mt_get_load_avg_15(void** b) {
  auto* g = group<LoadGroup>(b, 3);
  return g ? g->avg[2] : 0.0;
}

}  // extern "C"
