#include "testing/cpu_load.h"

#include <sched.h>
#include <unistd.h>

#include <cstdint>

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
