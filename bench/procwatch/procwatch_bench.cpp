// The process-table watch against `ps -e`: both read the whole table of /proc, the watch also
// matches every process to the monitored programs (2000 of them run the watched command).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rm/host/program/procwatch.h"

// Times one pass of the process watch and one run of `ps -e` over the same crowded process table,
// so that the two wall-clock figures can be compared. The benchmarks share one crowd of sleeping
// processes, started on first use and killed at exit. A watch benchmark registers one program with
// its own watch, then repeats the check and sends the changes when there are some.
extern char** environ;

namespace {

constexpr int kProcesses = 2000;

// 2000 processes of a copy of sleep under a name of their own, for the whole run.
class Crowd {
 public:
  Crowd() {
    char tmpl[] = "/tmp/pwbench.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/pwbench";
    {
      // This scope closes the copy before the forks: Linux refuses to exec a file still open for
      // writing (ETXTBSY).
      std::ifstream in("/bin/sleep", std::ios::binary);
      std::ofstream out(path_, std::ios::binary);
      out << in.rdbuf();
    }
    chmod(path_.c_str(), 0755);
    for (int i = 0; i < kProcesses; i++) {
      pid_t p = fork();
      if (p == 0) {
        execl(path_.c_str(), "pwbench", "600", nullptr);
        _exit(127);
      }
      // A failed fork gives -1, which must stay out of the list: kill(-1, SIGKILL) in the
      // destructor would hit every process the caller may signal.
      if (p > 0) pids_.push_back(p);
    }
    // Until all have exec'd (their command name is the program's).
    for (int tries = 0; tries < 1000; tries++) {
      cu_proc_info_t* t = nullptr;
      int n = cu_get_procs_1(&t), named = 0;
      for (int i = 0; i < n; i++) named += std::string(t[i].comm) == "pwbench";
      free(t);
      if (named >= kProcesses) break;
      // At most 1000 pauses of 10 ms, so about 10 s plus the scans.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Crowd() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    // Reaped in a second loop, so that the processes die side by side.
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

 private:
  std::string dir_, path_;
  std::vector<pid_t> pids_;
};

Crowd& crowd() {
  static Crowd c;
  return c;
}

class Host : public ProcWatchHost {
 public:
  std::recursive_mutex m;
  void lockWatch() override { m.lock(); }
  void unlockWatch() override { m.unlock(); }
  void armTimers() override {}
};

class Program : public WatchedProgram {
 public:
  Program(const char* name, const char* filter) { setWatch(name, filter); }
  int reports = 0;

 protected:
  void reportProcesses() override {
    reports++;
    reported();
  }
};

void watchPass(benchmark::State& state, const char* filter) {
  crowd();
  Host host;
  ProcWatch watch(&host);
  Program p("pwbench", filter);
  watch.beginMonitoring(&p);
  for (auto _ : state) {
    int changes = watch.checkNewProcs(1);
    if (changes) watch.sendChanges();
    benchmark::DoNotOptimize(changes);
  }
  state.counters["watched"] = double(p.pidCount());
  // Ended while p still exists: p, declared last, is destroyed before the watch.
  watch.endMonitoring(&p);
}

void BM_WatchPass(benchmark::State& state) { watchPass(state, nullptr); }
void BM_WatchPassFilterUser(benchmark::State& state) { watchPass(state, "user == 'root'"); }

void BM_PsE(benchmark::State& state) {
  crowd();
  char* argv[] = {const_cast<char*>("ps"), const_cast<char*>("-e"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "ps", &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("ps cannot be run");
      break;
    }
    int status;
    // Puts the whole run of ps into the iteration, and leaves no zombie to lengthen the table for
    // the next.
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

BENCHMARK(BM_WatchPass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WatchPassFilterUser)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time, because the work of ps is done in a child, outside this process's own CPU time.
BENCHMARK(BM_PsE)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
