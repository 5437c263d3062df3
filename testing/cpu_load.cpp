#include "testing/cpu_load.h"

#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace qk::testing {

int usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

int online_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? int(n) : 1;
}

double reachable_share() {
  double share = 100.0 * usable_processors() / online_processors();
  return share > 100.0 ? 100.0 : share;
}

CpuTicks kernel_cpu_ticks() {
  std::ifstream in("/proc/stat");
  std::string line;
  std::getline(in, line);
  long long v[8] = {};
  CpuTicks t;
  if (std::sscanf(line.c_str(), "cpu %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2],
                  &v[3], &v[4], &v[5], &v[6], &v[7]) < 4)
    return t;
  t.user = v[0] + v[1];
  for (long long x : v) t.total += x;
  return t;
}

ShareRange user_share_range(const CpuTicks& start_lo, const CpuTicks& start_hi,
                            const CpuTicks& end_lo, const CpuTicks& end_hi) {
  // The user and the other ticks of the window each lie between those of the inner and of the
  // outer window; the share is lowest with the fewest user and the most other ticks.
  double u_in = double(end_lo.user - start_hi.user), u_out = double(end_hi.user - start_lo.user);
  double o_in = double((end_lo.total - end_lo.user) - (start_hi.total - start_hi.user));
  double o_out = double((end_hi.total - end_hi.user) - (start_lo.total - start_lo.user));
  if (u_in < 0) u_in = 0;
  if (o_in < 0) o_in = 0;
  ShareRange r;
  if (u_in + o_out > 0) r.lo = 100.0 * u_in / (u_in + o_out);
  if (u_out + o_in > 0) r.hi = 100.0 * u_out / (u_out + o_in);
  return r;
}

CpuLoad::CpuLoad() {
  for (int i = 0, n = usable_processors(); i < n; ++i)
    threads_.emplace_back([this] {
      volatile uint64_t x = 0;
      while (spin_.load(std::memory_order_relaxed)) x = x + 1;
    });
}

void CpuLoad::stop() {
  spin_ = false;
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace qk::testing
