// Shared processors for the benchmarks of local exchanges: low-priority busy loops on the
// benchmark's own processors, started and ended by the benchmark itself as its children, and a
// figure's ratio to its floor over several runs, each run taking turns between the two.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qk::bench {

// How many busy loops a loaded run has: as many as the processors such a run is pinned to.
constexpr int kBusyLoops = 7;

// `n` child processes at the lowest priority, each spinning on one processor of this process's
// set in turn, until the object ends (it kills and reaps those children and no other process).
class BusyLoops {
 public:
  explicit BusyLoops(int n = kBusyLoops) {
    cpu_set_t mine;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof mine, &mine) == 0)
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine)) cpus.push_back(c);
    pid_t parent = getpid();
    for (int i = 0; i < n; ++i) {
      pid_t p = fork();
      if (p < 0) break;
      if (p == 0) {
        // Only system calls here: the benchmark has threads, and the child has only this one.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        // Lowest priority against every other program, not only within this session: where the
        // kernel groups processes by session, a session's own nice values weigh only within it,
        // and its group competes with every other session's on equal terms. So each loop has a
        // session of its own, whose group is set to the lowest priority too.
        setsid();
        int g = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
        if (g >= 0) {
          ssize_t w = write(g, "19", 2);  // where the kernel lacks such groups, none is needed
          (void)w;
          close(g);
        }
        setpriority(PRIO_PROCESS, 0, 19);
        if (!cpus.empty()) {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpus[size_t(i) % cpus.size()], &one);
          sched_setaffinity(0, sizeof one, &one);
        }
        for (;;) __asm__ volatile("");
      }
      children_.push_back(p);
    }
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  ~BusyLoops() {
    for (pid_t p : children_) kill(p, SIGKILL);
    for (pid_t p : children_) waitpid(p, nullptr, 0);
  }

 private:
  std::vector<pid_t> children_;
};

// The ratios of `runs` runs of `run` (each giving a figure and its floor, their rounds taking
// turns), quiet and then with the busy loops, one line each with min / median / max; the
// target is judged on the median. A negative target prints the line without one. Returns
// whether every judged median met its target.
inline bool report_runs(const char* what, const char* against, double target_quiet,
                        double target_loaded, int runs,
                        const std::function<std::pair<double, double>()>& run) {
  bool ok = true;
  for (int loaded = 0; loaded < 2; ++loaded) {
    std::vector<double> ratio, value, base;
    {
      std::unique_ptr<BusyLoops> loops;
      if (loaded) loops = std::make_unique<BusyLoops>();
      for (int i = 0; i < runs; ++i) {
        auto [v, b] = run();
        value.push_back(v);
        base.push_back(b);
        ratio.push_back(b > 0 ? v / b : 0);
      }
    }
    for (auto* v : {&ratio, &value, &base}) std::sort(v->begin(), v->end());
    size_t m = ratio.size() / 2;
    double target = loaded ? target_loaded : target_quiet;
    bool met = target < 0 || ratio[m] <= target;
    ok &= met;
    std::printf(
        "%s, %s: %.1f / %.1f / %.1f us vs %s %.1f / %.1f / %.1f us  ratio %.2f / %.2f / "
        "%.2f (min / median / max of %d runs)",
        what, loaded ? "7 busy loops" : "quiet", value.front(), value[m], value.back(), against,
        base.front(), base[m], base.back(), ratio.front(), ratio[m], ratio.back(), runs);
    if (target < 0)
      std::printf("  (no target)\n");
    else
      std::printf("  (target median <= %.2f) %s\n", target, met ? "ok" : "MISSED");
    std::fflush(stdout);
  }
  return ok;
}

}  // namespace qk::bench
