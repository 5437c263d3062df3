// Events through qord: the latency from a manager's value change to the client's callback, and
// the events per second that 1000 registrations bring, beside a bare round trip over a Unix
// socket pair in the same run (the floor of any local exchange).
//
// The manager is the event tests' own (qord_events_rm); a change is one line written to its
// control FIFO, so the measured path is: FIFO -> manager -> notification -> qord (evaluation,
// event record) -> client session -> the dispatch thread's callback. Needs root (a test node in
// its own namespaces). Run: build/bench/events_bench
//
// Counters: median_us and p99_us over 10000 changes (BM_ChangeToCallback); items_per_second =
// events per second (BM_EventsPerSecond*). After the table, the ratio lines: the time per event
// of a chain of changes (each told by the callback of the one before) against the round trip,
// rounds taking turns, with one registration and with 1000, each quiet and with seven busy loops
// of the lowest priority on the bench's processors (min / median / max of five runs; run it
// pinned to seven processors, e.g. `taskset -c 4-10`); the same system calls across three
// processes with no processing between them against the round trip, quiet and loaded (no target:
// what the hand-offs alone take); the time per event of one change that reaches 1000
// registrations against that of 1000 changes reaching one registration each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_node.h"
#include "bench/common/floors.h"
#include "bench/common/load.h"
#include "bench/common/ratio.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_events.h"
#include "testing/testrm/rm_node.h"

namespace {

using clk = std::chrono::steady_clock;
using qk::testing::Node;

constexpr int kResources = 1000;

struct World {
  std::unique_ptr<qk::testing::RmNode> node;
  std::vector<qk_resource_handle_t> handles;
  int fifo = -1;
};

World& world() {
  static World w;
  static std::once_flag once;
  std::call_once(once, [] {
    w.node = qk::bench::make_node();
    w.node->write_mdef("MkDirs");
    std::string link = w.node->path("/usr/sbin/talm/bin/ZOV.TestRMd");
    std::filesystem::remove(link);
    std::filesystem::create_symlink(Node::bin("qord_events_rm"), link);
    pid_t p = w.node->node().spawn(
        {Node::bin("qord_events_rm"), "--resources", std::to_string(kResources)});
    if (p < 0 || !Node::poll_until([&] { return w.node->manager_locked(); }, 15000)) std::abort();
    if (w.node->start_qord() <= 0) std::abort();
    vk_session_t s = nullptr;
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) std::abort();
    vk_enum_rsrc_rsp_t* r = nullptr;
    uint32_t n = 0;
    if (vk_enumerate_resources_bp_1(s, &r, &n, "ZOV.Test", nullptr) != 0) std::abort();
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t k = 0; k < r[i].vk_rsrc_count; ++k) w.handles.push_back(r[i].vk_rsrc_hndls[k]);
    vk_free_response_1(r);
    vk_end_session_1(s);
    if (w.handles.size() != size_t(kResources)) std::abort();
    w.fifo =
        ::open(w.node->path("/var/qk/IW/run/vk/ZOV.TestRM/control").c_str(), O_WRONLY | O_CLOEXEC);
    if (w.fifo < 0) std::abort();
  });
  return w;
}

void tell(const std::string& line) {
  std::string l = line + "\n";
  if (write(world().fifo, l.data(), l.size()) != ssize_t(l.size())) std::abort();
}

// A session whose callbacks count events and stamp the last one.
struct Listener {
  vk_session_t s = nullptr;
  std::thread dispatch;
  std::atomic<uint64_t> events{0};
  std::atomic<int64_t> last_ns{0};
  // A chain of changes of resource 0's OpState: each callback tells the next change until
  // `chain_left` runs out, then wakes the thread waiting in chain(), which sleeps meanwhile.
  std::atomic<int> chain_left{0};
  uint32_t chain_value = 1;
  std::mutex chain_m;
  std::condition_variable chain_cv;
  bool chain_done = false;
  static void cb(vk_session_t, vk_event_2_t* e, void* arg) {
    auto* l = static_cast<Listener*>(arg);
    l->last_ns.store(clk::now().time_since_epoch().count(), std::memory_order_relaxed);
    l->events.fetch_add(1, std::memory_order_release);
    vk_free_response_1(e);
    if (l->chain_left.load(std::memory_order_relaxed) <= 0) return;
    if (l->chain_left.fetch_sub(1, std::memory_order_acq_rel) > 1) {
      l->tell_change();
      return;
    }
    std::lock_guard<std::mutex> g(l->chain_m);
    l->chain_done = true;
    l->chain_cv.notify_one();
  }
  void tell_change() {
    chain_value = chain_value == 1 ? 2 : 1;
    tell("set 0 OpState " + std::to_string(chain_value));
  }
  // Runs a chain of n changes, each told when the event of the one before has come.
  void chain(int n) {
    {
      std::lock_guard<std::mutex> g(chain_m);
      chain_done = false;
    }
    chain_left.store(n, std::memory_order_release);
    tell_change();
    std::unique_lock<std::mutex> g(chain_m);
    if (!chain_cv.wait_for(g, std::chrono::seconds(20), [&] { return chain_done; })) std::abort();
  }
  bool open() {
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) return false;
    return true;
  }
  bool reg(const qk_resource_handle_t& h, const char* expr) {
    vk_reg_event_rsp_t* r = nullptr;
    int rc = vk_reg_event_handle_bp_2(s, &r, 0, &h, nullptr, 0, expr, nullptr, cb, this);
    bool ok = rc == 0 && r && r[0].vk_error.vk_errnum == 0;
    vk_free_response_1(r);
    return ok;
  }
  void run() {
    dispatch = std::thread([this] { vk_dispatch_1(s, VK_DISPATCH_BLOCK); });
  }
  bool wait_for(uint64_t n, int timeout_ms = 20000) {
    auto until = clk::now() + std::chrono::milliseconds(timeout_ms);
    while (events.load(std::memory_order_acquire) < n)
      if (clk::now() > until) return false;
    return true;
  }
  ~Listener() {
    if (s) vk_end_session_1(s);
    if (dispatch.joinable()) dispatch.join();
  }
};

void BM_SocketPairRoundTrip(benchmark::State& state) {
  // About the size of one event record.
  qk::bench::EchoPair echo(160);
  std::vector<double> lat;
  for (auto _ : state) {
    auto t0 = clk::now();
    echo.once();
    lat.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
  }
  std::sort(lat.begin(), lat.end());
  state.SetItemsProcessed(state.iterations());
  if (!lat.empty()) {
    state.counters["median_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
}

// One registration; each change of the attribute satisfies the expression and gives one event.
void BM_ChangeToCallback(benchmark::State& state) {
  World& w = world();
  Listener l;
  if (!l.open() || !l.reg(w.handles[0], "OpState > 0")) {
    state.SkipWithError("registration failed");
    return;
  }
  l.run();
  std::vector<double> lat;
  lat.reserve(size_t(state.max_iterations));
  uint32_t value = 1;
  for (auto _ : state) {
    uint64_t before = l.events.load(std::memory_order_acquire);
    value = value == 1 ? 2 : 1;
    int64_t t0 = clk::now().time_since_epoch().count();
    tell("set 0 OpState " + std::to_string(value));
    if (!l.wait_for(before + 1)) {
      state.SkipWithError("no event");
      break;
    }
    lat.push_back(double(l.last_ns.load(std::memory_order_relaxed) - t0) / 1000.0);
  }
  std::sort(lat.begin(), lat.end());
  state.SetItemsProcessed(state.iterations());
  if (!lat.empty()) {
    state.counters["median_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
}

// 1000 registrations, one per resource; one change of every resource (1000 notifications in one
// stream) per iteration, timed until the 1000th callback.
void BM_EventsPerSecond1000Resources(benchmark::State& state) {
  World& w = world();
  Listener l;
  if (!l.open()) {
    state.SkipWithError("no session");
    return;
  }
  for (const auto& h : w.handles)
    if (!l.reg(h, "OpState > 0")) {
      state.SkipWithError("registration failed");
      return;
    }
  l.run();
  uint32_t value = 1;
  for (auto _ : state) {
    uint64_t before = l.events.load(std::memory_order_acquire);
    value = value == 1 ? 2 : 1;
    tell("setall OpState " + std::to_string(value));
    if (!l.wait_for(before + w.handles.size())) {
      state.SkipWithError("events missing");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(w.handles.size()));
}

// 1000 registrations on one attribute of one resource; one change gives 1000 events.
void BM_EventsPerSecond1000OnOneAttribute(benchmark::State& state) {
  World& w = world();
  Listener l;
  if (!l.open()) {
    state.SkipWithError("no session");
    return;
  }
  for (int i = 0; i < 1000; ++i)
    if (!l.reg(w.handles[1], "OpState > 0")) {
      state.SkipWithError("registration failed");
      return;
    }
  l.run();
  uint32_t value = 1;
  for (auto _ : state) {
    uint64_t before = l.events.load(std::memory_order_acquire);
    value = value == 1 ? 2 : 1;
    tell("set 1 OpState " + std::to_string(value));
    if (!l.wait_for(before + 1000)) {
      state.SkipWithError("events missing");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}

}  // namespace

BENCHMARK(BM_SocketPairRoundTrip)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangeToCallback)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventsPerSecond1000Resources)
    ->Iterations(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsPerSecond1000OnOneAttribute)
    ->Iterations(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

namespace {

// The time per event while `l` gets `per_change` events from each line told, the median of
// rounds of `changes` lines.
double per_event_us(Listener& l, const std::string& what, uint64_t per_change, int changes) {
  uint32_t value = 1;
  return qk::bench::median_us(9, changes,
                              [&] {
                                uint64_t before = l.events.load(std::memory_order_acquire);
                                value = value == 1 ? 2 : 1;
                                tell(what + std::to_string(value));
                                if (!l.wait_for(before + per_change)) std::abort();
                              }) /
         double(per_change);
}

// The event path's system calls with no processing between them, across the same three
// parties: this thread writes a change's line to a FIFO (as the callback does), a child process
// reads it and writes a notification to a socket (the manager's thread), a second child waits on
// an epoll set, reads the notification and writes an event record with writev (qord), and this
// thread waits in poll and reads the record (the client's dispatch thread). What the event takes
// over this is the three programs' own processing; what this takes over the round trip is the
// third hand-off.
class BareEventChain {
 public:
  BareEventChain() {
    if (pipe2(fifo_, O_CLOEXEC) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mq_) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, qc_) != 0)
      std::abort();
    // Each child keeps only its own ends, so that each ends when the one before it closes.
    // Only system calls in the children: the benchmark has threads.
    if ((children_[0] = fork()) == 0) {
      close(fifo_[1]);
      close(mq_[1]);
      close(qc_[0]);
      close(qc_[1]);
      char line[256];
      char note[72] = {};
      while (read(fifo_[0], line, sizeof line) > 0)
        if (write(mq_[0], note, sizeof note) != ssize_t(sizeof note)) break;
      _exit(0);
    }
    if ((children_[1] = fork()) == 0) {
      close(fifo_[0]);
      close(fifo_[1]);
      close(mq_[0]);
      close(qc_[1]);
      setsid();  // qord runs in a session of its own (its master's), the manager in the bench's
      int ep = epoll_create1(EPOLL_CLOEXEC);
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.fd = mq_[1];
      if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, mq_[1], &e) != 0) _exit(1);
      static char in[65536];
      static char rec[kRecord];
      for (;;) {
        epoll_event got[4];
        if (epoll_wait(ep, got, 4, -1) <= 0) continue;
        if (read(mq_[1], in, sizeof in) <= 0) break;
        iovec v[3] = {{rec, 32}, {rec + 32, kRecord - 64}, {rec + kRecord - 32, 32}};
        if (writev(qc_[0], v, 3) != ssize_t(kRecord)) break;
      }
      _exit(0);
    }
    if (children_[0] < 0 || children_[1] < 0) std::abort();
    for (int* fd : {&fifo_[0], &mq_[0], &mq_[1], &qc_[0]}) {
      close(*fd);
      *fd = -1;
    }
  }
  void once() {
    static const char line[] = "set 0 OpState 1\n";
    if (write(fifo_[1], line, sizeof line - 1) != ssize_t(sizeof line - 1)) std::abort();
    char rec[kRecord];
    size_t got = 0;
    while (got < kRecord) {
      pollfd p{qc_[1], POLLIN, 0};
      if (poll(&p, 1, 200) < 0) std::abort();
      ssize_t n = recv(qc_[1], rec + got, kRecord - got, 0);
      if (n <= 0) std::abort();
      got += size_t(n);
    }
  }
  BareEventChain(const BareEventChain&) = delete;
  BareEventChain& operator=(const BareEventChain&) = delete;
  ~BareEventChain() {
    close(fifo_[1]);
    for (pid_t c : children_)
      if (c > 0) waitpid(c, nullptr, 0);
    close(qc_[1]);
  }

 private:
  static constexpr size_t kRecord = 256;  // about the size of one event record
  int fifo_[2] = {-1, -1}, mq_[2] = {-1, -1}, qc_[2] = {-1, -1};
  pid_t children_[2] = {-1, -1};
};

// The medians of the time per item of rounds of `reps` items of f and of g, their rounds taking
// turns; each call does a whole round.
template <class F, class G>
std::pair<double, double> paired_rounds_us(int rounds, int reps, F&& f, G&& g) {
  std::vector<double> a, b;
  auto time = [reps](auto& fn) {
    auto t0 = clk::now();
    fn(reps);
    return std::chrono::duration<double, std::micro>(clk::now() - t0).count() / reps;
  };
  for (int i = 0; i < rounds; ++i) {
    b.push_back(time(g));
    a.push_back(time(f));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n");
  World& w = world();
  bool ok = true;
  {
    // The latency of one event beside the round trip, rounds taking turns; with one
    // registration, then with 1000 in the session (one per resource, the change on the first),
    // each quiet and with busy loops on the same processors.
    for (int regs : {1, kResources}) {
      Listener l;
      if (!l.open()) std::abort();
      for (int i = 0; i < regs; ++i)
        if (!l.reg(w.handles[size_t(i)], "OpState > 0")) std::abort();
      l.run();
      std::string what = "a manager's change to the client's callback, " + std::to_string(regs) +
                         (regs == 1 ? " registration" : " registrations");
      // Each round of changes is one chain, its thread asleep meanwhile: a thread of the bench
      // that looked for the event without sleeping would be one more busy loop, and at normal
      // priority.
      ok &= qk::bench::report_runs(what.c_str(), "a socket-pair round trip", 2.5, 2.5, 5, [&] {
        qk::bench::EchoPair echo(160);
        return paired_rounds_us(
            15, 400, [&](int n) { l.chain(n); },
            [&](int n) {
              for (int i = 0; i < n; ++i) echo.once();
            });
      });
    }
  }
  {
    // The same system calls across the same three parties, with no processing (no target): the
    // share of the event's time that is the hand-offs themselves.
    qk::bench::report_runs("the event path's system calls alone, 3 processes",
                           "a socket-pair round trip", -1, -1, 5, [&] {
                             BareEventChain bare;
                             qk::bench::EchoPair echo(160);
                             return paired_rounds_us(
                                 15, 400,
                                 [&](int n) {
                                   for (int i = 0; i < n; ++i) bare.once();
                                 },
                                 [&](int n) {
                                   for (int i = 0; i < n; ++i) echo.once();
                                 });
                           });
  }
  {
    // One change that reaches 1000 registrations costs no more per event than 1000 changes
    // that reach one registration each.
    double spread = 0, apart = 0;
    {
      Listener l;
      if (!l.open()) std::abort();
      for (int i = 0; i < 1000; ++i)
        if (!l.reg(w.handles[1], "OpState > 0")) std::abort();
      l.run();
      spread = per_event_us(l, "set 1 OpState ", 1000, 20);
    }
    {
      Listener l;
      if (!l.open()) std::abort();
      for (const auto& h : w.handles)
        if (!l.reg(h, "OpState > 0")) std::abort();
      l.run();
      apart = per_event_us(l, "setall OpState ", w.handles.size(), 20);
    }
    ok &= qk::bench::report("per event, one change to 1000 registrations", spread, "us",
                            "1000 changes, 1 each", apart, 1.0);
  }
  return ok ? 0 : 1;
}
