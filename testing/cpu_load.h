// Load on the processors as a test may make it: the processors the test may run on are those
// of its affinity mask (a run limited with taskset, or a CI slot, has fewer than the machine),
// while machine-wide figures such as the user-time share add up every online processor. A
// threshold on such a figure is a fraction of the share the test can reach, since other work
// on a shared machine takes its part of the processors too.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace qk::testing {

// Processors this process may run on (its affinity mask); at least 1.
int usable_processors();
// Processors the kernel has online; at least 1.
int online_processors();
// The share, in percent, of all online processors' time that the usable ones make up.
double reachable_share();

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
