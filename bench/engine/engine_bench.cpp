// The cost of one single-attribute query through qord to a resource manager: a persistent
// attribute of one resource by handle (client library -> qord -> the test manager -> qord ->
// client), on one session and on 16 sessions at once, measured in the same run as a bare round
// trip over a Unix socket pair between two threads (the floor of any local request/answer).
// After the table, the ratio lines: the single query against two round trips in a row across
// processes, rounds taking turns, quiet and with seven busy loops of the lowest priority on the
// bench's processors (min / median / max of five runs; run it pinned to seven processors, e.g.
// `taskset -c 4-10`). Needs root (a test node in its own pid namespace).
// Run: build/bench/engine_bench
//
// Counters: items_per_second = round trips per second (all sessions together); latency_us =
// the mean time of one round trip as each session sees it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "bench/common/bench_node.h"
#include "bench/common/floors.h"
#include "bench/common/gb_ratio.h"
#include "bench/common/load.h"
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
  qk::bench::EchoPair echo(112);
  double total = 0;
  for (auto _ : state) {
    auto t0 = clk::now();
    echo.once();
    total += std::chrono::duration<double, std::micro>(clk::now() - t0).count();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["latency_us"] =
      benchmark::Counter(state.iterations() ? total / double(state.iterations()) : 0);
}

// Two bare round trips in a row, as a query makes them: the client's message to a relay thread,
// which passes it to an echo thread and the echo back (the floor of a request that a daemon
// passes to a manager).
void BM_TwoHopRoundTrip(benchmark::State& state) {
  qk::bench::TwoHop floor;
  for (auto _ : state) floor.once();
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
  // Judged against the floor whose relay and echo are processes, as qord and the manager are;
  // quiet, and with busy loops on the same processors.
  bool ok = qk::bench::report_runs("one attribute through qord, one session",
                                   "two round trips across processes", 1.3, -1, 5, [&] {
                                     qk::bench::TwoHop floor(true);
                                     return qk::bench::paired_median_us(15, 1000, one_query,
                                                                        [&] { floor.once(); });
                                   });
  double query = 0, two_hop = 0;
  {
    // The same floor with threads in one process: for comparison only.
    qk::bench::TwoHop floor;
    std::tie(query, two_hop) =
        qk::bench::paired_median_us(15, 1000, one_query, [&] { floor.once(); });
  }
  vk_end_session_1(s);
  qk::bench::note("the same query", query, "us", "two round trips in threads", two_hop);
  return rc == 0 && ok ? 0 : 1;
}
