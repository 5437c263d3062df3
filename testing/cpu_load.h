// Load on the processors as a test may make it: the processors the test may run on are those
// of its affinity mask (a run limited with taskset, or a CI slot, has fewer than the machine),
// while machine-wide figures such as the user-time share add up every online processor. A
// threshold on such a figure is a fraction of the share the test can reach, since other work
// on a shared machine takes its part of the processors too.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace qk::testing {

// Processors this process may run on (its affinity mask); at least 1.
int usable_processors();
// Processors the kernel has online; at least 1.
int online_processors();
// The share, in percent, of all online processors' time that the usable ones make up.
double reachable_share();

// The machine's processor time as the kernel counts it in /proc/stat ("cpu" line, clock
// ticks): the user part (user and nice) and all of it.
struct CpuTicks {
  int64_t user = 0;
  int64_t total = 0;
};
CpuTicks kernel_cpu_ticks();

// The range a user-time share (percent) measured by someone else must lie in when the window
// it covers starts between `start_lo` and `start_hi` and ends between `end_lo` and `end_hi`
// (readings taken around the moments it may have sampled): the window holds at least the inner
// one (start_hi to end_lo) and at most the outer one (start_lo to end_hi).
struct ShareRange {
  double lo = 0;
  double hi = 100;
};
ShareRange user_share_range(const CpuTicks& start_lo, const CpuTicks& start_hi,
                            const CpuTicks& end_lo, const CpuTicks& end_hi);

// One busy thread on each usable processor from construction to stop() or destruction.
class CpuLoad {
 public:
  CpuLoad();
  ~CpuLoad() { stop(); }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;
  void stop();

 private:
  std::atomic<bool> spin_{true};
  std::vector<std::thread> threads_;
};

}  // namespace qk::testing
