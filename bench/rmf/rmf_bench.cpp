// The host manager and its framework under load, in one run on one node (process controller,
// qord, the host manager started through its subsystem, the test manager):
//   - showres-api for the host, end to end (a process per call), against spawning /bin/true
//     (the floor of any command a user runs);
//   - one persistent attribute of one resource by handle through the client library: the host
//     (the framework: request queue, callback thread, the class's registry row) against the
//     same query to the test manager (which answers from memory on the protocol module alone).
// After the Google Benchmark table, one ratio line per figure against its floor or peer, the two
// timed in rounds taking turns so that both see the same machine. No target yet: the ratios are
// printed, and the run does not fail on them.
// Needs root. Run: build/bench/rmf_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/common/bench_node.h"
#include "bench/common/ratio.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "testing/testrm/rm_node.h"

namespace {

struct World {
  std::unique_ptr<qk::testing::RmNode> node;
  qk_resource_handle_t host{}, test{};
  std::vector<std::string> env;
};

World& world() {
  static World w;
  static std::once_flag once;
  std::call_once(once, [] {
    // The peer answers from memory on the protocol module alone: no record for the tests.
    w.node = qk::bench::host_manager_node("resources 4\nrecord off\n");
    vk_session_t s = nullptr;
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) std::abort();
    w.host = qk::bench::first_handle(s, "ZOV.Host");  // qord starts the host manager here
    w.test = qk::bench::first_handle(s, "ZOV.Test");
    vk_end_session_1(s);
    w.env = qk::bench::environment();
  });
  return w;
}

using qk::bench::spawn_wait;

void BM_SpawnTrue(benchmark::State& state) {
  World& w = world();
  for (auto _ : state)
    if (spawn_wait({"/bin/true"}, w.env) != 0) state.SkipWithError("/bin/true failed");
}

void BM_ShowresHost(benchmark::State& state) {
  World& w = world();
  std::vector<std::string> argv{qk::testing::Node::bin("showres-api"), "-s", "ZOV.Host::::Name"};
  for (auto _ : state)
    if (spawn_wait(argv, w.env) != 0) state.SkipWithError("showres-api failed");
}

// A local session, ended with the object (null when none could be started).
struct Session {
  vk_session_t s = nullptr;
  Session() {
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    if (vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) != 0) s = nullptr;
  }
  ~Session() {
    if (s) vk_end_session_1(s);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// One query of `attr` of the resource `h`; false when it or its answer failed.
bool query_once(vk_session_t s, const qk_resource_handle_t& h, const char* attr) {
  const char* names[] = {attr};
  vk_query_rsp_t* r = nullptr;
  if (vk_query_p_handle_bp_1(s, &r, &h, names, 1) != 0) return false;
  bool ok = r[0].vk_error.vk_errnum == 0;
  vk_free_response_1(r);
  return ok;
}

void query(benchmark::State& state, const qk_resource_handle_t& h, const char* attr) {
  Session s;
  if (!s.s) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state)
    if (!query_once(s.s, h, attr)) {
      state.SkipWithError("query failed");
      break;
    }
  state.SetItemsProcessed(state.iterations());
}

// A column of the host's registry row through the framework's shared attribute family.
void BM_QueryHostVariety(benchmark::State& state) { query(state, world().host, "Variety"); }
// The same with the host's own work first: Name brings the row up to date with the system.
void BM_QueryHostName(benchmark::State& state) { query(state, world().host, "Name"); }
// The same query to the test manager.
void BM_QueryTestManager(benchmark::State& state) { query(state, world().test, "Int32"); }

BENCHMARK(BM_SpawnTrue)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ShowresHost)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_QueryHostVariety)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_QueryHostName)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_QueryTestManager)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The ratios, each figure's rounds taking turns with its floor or peer's.
void ratios() {
  World& w = world();
  auto spawn = [&w](std::vector<std::string> argv) {
    return [&w, argv] {
      if (spawn_wait(argv, w.env) != 0) std::abort();
    };
  };
  auto [t_show, t_true] = qk::bench::paired_median_us(
      15, 20, spawn({qk::testing::Node::bin("showres-api"), "-s", "ZOV.Host::::Name"}),
      spawn({"/bin/true"}));
  qk::bench::note("showres-api, host Name (process)", t_show, "us", "/bin/true (process)", t_true);
  // Each side on a session of its own, opened before the rounds, as in the table above.
  Session a, b;
  if (!a.s || !b.s) std::abort();
  for (const char* attr : {"Variety", "Name"}) {
    auto [t_host, t_test] = qk::bench::paired_median_us(
        15, 200,
        [&] {
          if (!query_once(a.s, w.host, attr)) std::abort();
        },
        [&] {
          if (!query_once(b.s, w.test, "Int32")) std::abort();
        });
    std::string what = std::string("host ") + attr + " through the framework";
    qk::bench::note(what.c_str(), t_host, "us", "the test manager's Int32", t_test);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");
  ratios();
  benchmark::Shutdown();
  return 0;
}
