// The cost of one single-attribute query through qord to a resource manager: a persistent
// attribute of one resource by handle (client library -> qord -> the test manager -> qord ->
// client), on one session and on 16 sessions at once, measured in the same run as a bare round
// trip over a Unix socket pair between two threads (the floor of any local request/answer).
// Needs root (a test node in its own pid namespace). Run: build/bench/engine_bench
//
// Counters: items_per_second = round trips per second (all sessions together); latency_us =
// the mean time of one round trip as each session sees it.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "bench/common/bench_node.h"
#include "bench/common/gb_ratio.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "testing/testrm/rm_node.h"

namespace {

using clk = std::chrono::steady_clock;

struct World {
  std::unique_ptr<qk::testing::RmNode> node;
  qk_resource_handle_t handle{};
};

// The one node of the run: the test manager with a few resources, qord, one resource's handle.
World& world() {
  static World w;
  static std::once_flag once;
  std::call_once(once, [] {
    w.node = qk::bench::make_node();
    w.node->write_mdef("MkDirs");
    // The record of what the manager received is for the tests to read: a benchmark keeps none.
    w.node->write_script("resources 4\nrecord off\n");
    if (w.node->start_manager() <= 0 || w.node->start_qord() <= 0) std::abort();
    vk_session_t s = nullptr;
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) std::abort();
    w.handle = qk::bench::first_handle(s, "ZOV.Test");
    vk_end_session_1(s);
  });
  return w;
}

void BM_SocketPairRoundTrip(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  std::thread echo([fd = sv[1]] {
    char buf[128];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      if (write(fd, buf, size_t(n)) != n) return;
    }
  });
  char msg[112] = {};
  char back[112];
  double total = 0;
  for (auto _ : state) {
    auto t0 = clk::now();
    if (write(sv[0], msg, sizeof msg) != ssize_t(sizeof msg)) std::abort();
    size_t got = 0;
    while (got < sizeof back) {
      ssize_t n = read(sv[0], back + got, sizeof back - got);
      if (n <= 0) std::abort();
      got += size_t(n);
    }
    total += std::chrono::duration<double, std::micro>(clk::now() - t0).count();
  }
  close(sv[0]);
  echo.join();
  close(sv[1]);
  state.SetItemsProcessed(state.iterations());
  state.counters["latency_us"] =
      benchmark::Counter(state.iterations() ? total / double(state.iterations()) : 0);
}

// Two bare round trips in a row, as a query makes them: the client's message to a relay thread,
// which passes it to an echo thread and the echo back (the floor of a request that a daemon
// passes to a manager).
void BM_TwoHopRoundTrip(benchmark::State& state) {
  int a[2], b[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b) != 0)
    std::abort();
  auto pump = [](int in, int out, int back_in, int back_out) {
    char buf[128];
    for (;;) {
      ssize_t n = read(in, buf, sizeof buf);
      if (n <= 0) return;
      if (write(out, buf, size_t(n)) != n) return;
      if (back_in < 0) continue;
      size_t got = 0;
      while (got < size_t(n)) {
        ssize_t k = read(back_in, buf + got, size_t(n) - got);
        if (k <= 0) return;
        got += size_t(k);
      }
      if (write(back_out, buf, size_t(n)) != n) return;
    }
  };
  // relay: a[1] -> b[0], then b[0]'s answer -> a[1]; echo on b[1].
  std::thread relay(pump, a[1], b[0], b[0], a[1]);
  std::thread echo(pump, b[1], b[1], -1, -1);
  char msg[112] = {};
  char back[112];
  for (auto _ : state) {
    if (write(a[0], msg, sizeof msg) != ssize_t(sizeof msg)) std::abort();
    size_t got = 0;
    while (got < sizeof back) {
      ssize_t n = read(a[0], back + got, sizeof back - got);
      if (n <= 0) std::abort();
      got += size_t(n);
    }
  }
  close(a[0]);
  relay.join();
  close(b[0]);
  echo.join();
  close(a[1]);
  close(b[1]);
  state.SetItemsProcessed(state.iterations());
}

// One session per thread; each iteration is one query of one attribute of one resource.
void BM_QueryOneAttributeThroughQord(benchmark::State& state) {
  World& w = world();
  vk_session_t s = nullptr;
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) {
    state.SkipWithError("no session");
    return;
  }
  const char* names[] = {"Int32"};
  double total = 0;
  for (auto _ : state) {
    auto t0 = clk::now();
    vk_query_rsp_t* r = nullptr;
    if (vk_query_p_handle_bp_1(s, &r, &w.handle, names, 1) != 0 || r[0].vk_error.vk_errnum != 0) {
      state.SkipWithError("query failed");
      break;
    }
    vk_free_response_1(r);
    total += std::chrono::duration<double, std::micro>(clk::now() - t0).count();
  }
  vk_end_session_1(s);
  state.SetItemsProcessed(state.iterations());
  state.counters["latency_us"] = benchmark::Counter(
      state.iterations() ? total / double(state.iterations()) : 0, benchmark::Counter::kAvgThreads);
}

}  // namespace

BENCHMARK(BM_SocketPairRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_TwoHopRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_QueryOneAttributeThroughQord)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

namespace {

// The two-hop floor as one call: a relay thread and an echo thread over two socket pairs.
// With `processes`, the relay and the echo are child processes instead, as the query's daemon
// and manager are.
struct TwoHop {
  int a[2] = {-1, -1}, b[2] = {-1, -1};
  std::thread relay, echo;
  pid_t children[2] = {-1, -1};
  explicit TwoHop(bool processes = false) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b) != 0)
      std::abort();
    if (!processes) {
      relay = std::thread([this] { pump(a[1], b[0], b[0], a[1]); });
      echo = std::thread([this] { pump(b[1], b[1], -1, -1); });
      return;
    }
    // Each child keeps only its own ends, so that it ends when the parent closes its side.
    if ((children[0] = fork()) == 0) {
      close(a[0]);
      close(b[1]);
      pump(a[1], b[0], b[0], a[1]);
      _exit(0);
    }
    if ((children[1] = fork()) == 0) {
      close(a[0]);
      close(a[1]);
      close(b[0]);
      pump(b[1], b[1], -1, -1);
      _exit(0);
    }
    if (children[0] < 0 || children[1] < 0) std::abort();
    close(a[1]);
    close(b[0]);
    close(b[1]);
    a[1] = b[0] = b[1] = -1;
  }
  static void pump(int in, int out, int back_in, int back_out) {
    char buf[128];
    for (;;) {
      ssize_t n = read(in, buf, sizeof buf);
      if (n <= 0) return;
      if (write(out, buf, size_t(n)) != n) return;
      if (back_in < 0) continue;
      size_t got = 0;
      while (got < size_t(n)) {
        ssize_t k = read(back_in, buf + got, size_t(n) - got);
        if (k <= 0) return;
        got += size_t(k);
      }
      if (write(back_out, buf, size_t(n)) != n) return;
    }
  }
  void once() {
    char msg[112] = {};
    if (write(a[0], msg, sizeof msg) != ssize_t(sizeof msg)) std::abort();
    size_t got = 0;
    while (got < sizeof msg) {
      ssize_t n = read(a[0], msg + got, sizeof msg - got);
      if (n <= 0) std::abort();
      got += size_t(n);
    }
  }
  ~TwoHop() {
    close(a[0]);
    if (relay.joinable()) relay.join();
    if (b[0] >= 0) close(b[0]);
    if (echo.joinable()) echo.join();
    if (a[1] >= 0) close(a[1]);
    if (b[1] >= 0) close(b[1]);
    for (pid_t c : children)
      if (c > 0) waitpid(c, nullptr, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rc = qk::bench::run_with_ratios(
      argc, argv, {{"BM_QueryOneAttributeThroughQord/*threads:16", "", 30000, "items_per_second"}});
  // The single query beside its floor, rounds taking turns: the table's runs follow each other,
  // and this machine's speed drifts between them.
  World& w = world();
  vk_session_t s = nullptr;
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) std::abort();
  const char* names[] = {"Int32"};
  auto one_query = [&] {
    vk_query_rsp_t* r = nullptr;
    if (vk_query_p_handle_bp_1(s, &r, &w.handle, names, 1) != 0 || r[0].vk_error.vk_errnum != 0)
      std::abort();
    vk_free_response_1(r);
  };
  double query = 0, two_hop = 0, q2 = 0, across = 0;
  {
    TwoHop floor;
    std::tie(query, two_hop) =
        qk::bench::paired_median_us(15, 2000, one_query, [&] { floor.once(); });
  }
  {
    // The same floor crossing three processes, as the query does: for comparison only.
    TwoHop floor(true);
    std::tie(q2, across) = qk::bench::paired_median_us(15, 2000, one_query, [&] { floor.once(); });
  }
  vk_end_session_1(s);
  bool ok = qk::bench::report("one attribute through qord, one session", query, "us",
                              "two bare round trips in a row", two_hop, 1.3);
  qk::bench::note("the same query", q2, "us", "the same across three processes", across);
  return rc == 0 && ok ? 0 : 1;
}
