// Start-to-running and respawn time of a trivial subsystem under kebmstr, measured in the same
// run as the time a small process (bench/small_spawner, built with this benchmark) takes to fork
// and exec the same program when asked over a pipe (a respawn beside a direct one, pair by
// pair). The request and its answer are part of that figure, as a request to kebmstr is of its. Needs root (a test node in its
// own pid namespace). Run: QK_BIN=build/bin build/bench/keb_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/gb_ratio.h"
#include "bench/common/ratio.h"
#include "platform/keb/keb.h"
#include "testing/node.h"

namespace {

using clk = std::chrono::steady_clock;

std::string program() { return qk::testing::Node::bin("testdae"); }

// The one node of the run.
qk::testing::Node& node() {
  static std::unique_ptr<qk::testing::TempRoot> root;
  static std::unique_ptr<qk::testing::Node> n;
  if (!n) {
    root = std::make_unique<qk::testing::TempRoot>();
    n = std::make_unique<qk::testing::Node>();
    if (!n->start()) std::abort();
    // A signal-contact subsystem that runs once, and one that is respawned.
    n->define("once", program(), {"-a", "--plain", "-O", "-S", "-n", "9", "-f", "9"});
    n->define("again", program(), {"-a", "--plain", "-R", "-w", "0", "-S", "-n", "9", "-f", "9"});
  }
  return *n;
}

// The pid of the active instance of `name`, or 0; `state` gets the status of its row.
int active_pid(const char* name, int* state = nullptr) {
  uint8_t buf[1024];
  int len = sizeof buf, cont = keb::CONT_NEW, pid = 0;
  do {
    len = sizeof buf;
    if (keb::kebstat("", name, 0, &len, buf, &cont) != 0) break;
    keb::Hdr h;
    std::vector<keb::StatCode> rows;
    keb::decode_statrep(buf, size_t(len), h, rows);
    for (const auto& r : rows) {
      if (r.objtype != keb::OBJ_SUBSYS) continue;
      if (state) *state = r.status;
      if (r.status == keb::S_ACTIVE) pid = std::atoi(r.objtext.c_str() + 17);
    }
  } while (cont != keb::CONT_END);
  return pid;
}

// The small process that forks and execs the program on request; its pid and its two pipes.
struct Spawner {
  pid_t pid = 0;
  int req = -1, rsp = -1;
};

Spawner& spawner() {
  static Spawner sp;
  if (sp.pid) return sp;
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) std::abort();
  std::string prog = program();
  pid_t p = ::fork();
  if (p == 0) {
    // The request pipe is its descriptor 3, the answers go out on 4 (moved out of the way
    // first: either end may already sit on 3 or 4).
    int a = ::fcntl(to[0], F_DUPFD, 10), b = ::fcntl(from[1], F_DUPFD, 10);
    if (a < 0 || b < 0 || ::dup2(a, 3) != 3 || ::dup2(b, 4) != 4) ::_exit(127);
    ::close(a);
    ::close(b);
    char* argv[] = {const_cast<char*>(SMALL_SPAWNER), prog.data(), const_cast<char*>("--plain"),
                    nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  sp = Spawner{p, to[1], from[0]};
  return sp;
}

// One request to the small process: 's' start, 'r' kill, reap and start again, 'x' kill and
// reap. The answer is the pid it started (or stopped).
pid_t ask(char what) {
  Spawner& sp = spawner();
  pid_t pid = -1;
  if (::write(sp.req, &what, 1) != 1 || ::read(sp.rsp, &pid, sizeof pid) != ssize_t(sizeof pid))
    std::abort();
  return pid;
}

void BM_ForkExec(benchmark::State& state) {
  spawner();
  for (auto _ : state) {
    auto t0 = clk::now();
    pid_t p = ask('s');
    auto t1 = clk::now();
    if (p <= 0) std::abort();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ask('x');
  }
}
BENCHMARK(BM_ForkExec)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// For comparison only: the same fork + exec from this (large) benchmark process itself.
void BM_ForkExecHere(benchmark::State& state) {
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    auto t0 = clk::now();
    pid_t p = ::fork();
    if (p == 0) {
      std::string prog = program();
      char* argv[] = {prog.data(), const_cast<char*>("--plain"), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) > 0) {
    }
    auto t1 = clk::now();
    ::close(fds[0]);
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}
BENCHMARK(BM_ForkExecHere)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_KebStart(benchmark::State& state) {
  node();
  for (auto _ : state) {
    auto t0 = clk::now();
    int pid = keb::kebstrt("", "once", "", "", 0, 0);
    auto t1 = clk::now();
    if (pid <= 0) {
      state.SkipWithError(("start failed: " + std::to_string(pid)).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    uint8_t rep[keb::KR_SIZE];
    int len = sizeof rep;
    keb::kebstop("", "once", 0, keb::STOP_NORMAL, &len, rep, 0);
    for (int st = 0; active_pid("once", &st), st != keb::S_INOPERATIVE;) ::usleep(500);
  }
}
BENCHMARK(BM_KebStart)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// What signalling a process inside the node costs the respawn measurement above.
void BM_NodeControlRoundTrip(benchmark::State& state) {
  qk::testing::Node& n = node();
  for (auto _ : state) benchmark::DoNotOptimize(n.alive(1));
}
BENCHMARK(BM_NodeControlRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The cost of one status poll in the respawn measurement.
void BM_StatusPoll(benchmark::State& state) {
  node();
  for (auto _ : state) benchmark::DoNotOptimize(active_pid("again"));
}
BENCHMARK(BM_StatusPoll)->Unit(benchmark::kMicrosecond)->Iterations(200);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Respawn after SIGKILL: each respawn through kebmstr (the kill, then status polls until a new
// instance is active) is followed by a direct one (kill, wait, fork + exec again), so that the
// two see the same load on a shared machine; the medians of the pairs are compared.
bool respawn_pair(int pairs) {
  qk::testing::Node& n = node();
  if (keb::kebstrt("", "again", "", "", 0, 0) <= 0) {
    std::printf("respawn: the subsystem did not start\n");
    return false;
  }
  std::vector<double> through, direct;
  ask('s');
  int restarts = 0;
  for (int i = 0; i < pairs; ++i) {
    // At most two restarts fall in one window of the respawn limit (here one second).
    if (++restarts > 2) {
      auto next = std::chrono::system_clock::now() + std::chrono::milliseconds(1100);
      while (std::chrono::system_clock::now() < next) ::usleep(10000);
      restarts = 1;
    }
    // Each timed part starts once the programs started before it have settled.
    ::usleep(20000);
    int old = active_pid("again");
    auto t0 = clk::now();
    n.kill(old, SIGKILL);
    auto deadline = t0 + std::chrono::seconds(10);
    int now = 0;
    while ((now = active_pid("again")) == 0 || now == old) {
      if (clk::now() > deadline) {
        std::printf("respawn: no new instance within 10 s\n");
        return false;
      }
    }
    through.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
    ::usleep(20000);
    t0 = clk::now();
    ask('r');
    direct.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
  }
  ask('x');
  uint8_t rep[keb::KR_SIZE];
  int len = sizeof rep;
  keb::kebstop("", "again", 0, keb::STOP_NORMAL, &len, rep, 0);
  return qk::bench::report("respawn through kebmstr after SIGKILL", median(through), "us",
                           "kill, wait, fork + exec (small process)", median(direct), 2.0);
}

// Start through kebmstr against a start by the small process, in turns (one of each per pair),
// so that both see the same load on a shared machine; the medians of the pairs are compared.
bool start_pair(int pairs) {
  node();
  std::vector<double> through, direct;
  for (int i = 0; i < pairs; ++i) {
    auto t0 = clk::now();
    int pid = keb::kebstrt("", "once", "", "", 0, 0);
    through.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
    if (pid <= 0) {
      std::printf("start: failed with %d\n", pid);
      return false;
    }
    uint8_t rep[keb::KR_SIZE];
    int len = sizeof rep;
    keb::kebstop("", "once", 0, keb::STOP_NORMAL, &len, rep, 0);
    for (int st = 0; active_pid("once", &st), st != keb::S_INOPERATIVE;) ::usleep(500);
    t0 = clk::now();
    if (ask('s') <= 0) std::abort();
    direct.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
    ask('x');
  }
  return qk::bench::report("start through kebmstr, in turns", median(through), "us",
                           "fork + exec (small process)", median(direct), 2.0);
}

}  // namespace

int main(int argc, char** argv) {
  // The programs sit in build/bin beside build/bench.
  if (!std::getenv("QK_BIN")) {
    char self[1024] = {};
    ssize_t k = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string s(self, size_t(k > 0 ? k : 0));
    s = s.substr(0, s.rfind('/'));
    ::setenv("QK_BIN", (s.substr(0, s.rfind('/')) + "/bin").c_str(), 1);
  }
  int rc = qk::bench::run_with_ratios(argc, argv, {{"BM_KebStart*", "BM_ForkExec/*", 2.0}});
  bool start_ok = start_pair(100);
  bool respawn_ok = respawn_pair(30);
  return rc == 0 && start_ok && respawn_ok ? 0 : 1;
}
