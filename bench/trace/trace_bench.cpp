// Throughput of the trace library (records per second from 1 and 8 threads) and of the trace
// report over a 16 MiB trace file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/tr/tr.h"
#include "platform/tr/tr_internal.h"
#include "testing/temp_root.h"

// Times trace recording inside this process and report formatting in a child process. main creates
// the temporary root and publishes it through g_root before the benchmarks run. Each benchmark
// then resets the library's process-wide state and sets its file and size again, so none depends
// on what an earlier one recorded.
extern char** environ;

namespace {

qk::testing::TempRoot* g_root = nullptr;

void setup_library(uint32_t size) {
  qk::tr::reset_for_tests();
  tr_set_filename_1("/var/qk/IW/log/bench/trace");
  tr_set_size_1(size);
}

// One small record (a trace point with two 32-bit values) per iteration.
void BM_RecordValues(benchmark::State& state) {
  // Threads share one library, so only thread 0 resets it; the benchmark loop's starting barrier
  // keeps the others from recording before that is done.
  if (state.thread_index() == 0) setup_library(1 << 20);
  uint32_t i = 0;
  for (auto _ : state) tr_record_values_32_1("_BEN", 7, uint32_t(state.thread_index()), i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordValues)->Threads(1)->Threads(8)->UseRealTime();

// A formatted text record per iteration.
void BM_RecordPrintf(benchmark::State& state) {
  if (state.thread_index() == 0) setup_library(1 << 20);
  int i = 0;
  for (auto _ : state) tr_record_printf_1("_BEN", "request %d from %s done\n", i++, "client");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordPrintf)->Threads(1)->Threads(8)->UseRealTime();

// The report command over a full 16 MiB ring of mixed records, output to /dev/null.
void BM_TrcfmtOver16MiB(benchmark::State& state) {
  const uint32_t size = 16u << 20;
  setup_library(size);
  std::string big(200, 'd');
  uint64_t records = 0;
  for (uint32_t i = 0; records < 600000; ++i, ++records) {
    switch (i % 4) {
      case 0:
        tr_record_values_32_1("_BEN", 1, i, i + 1);
        break;
      case 1:
        tr_record_printf_1("_BEN", "text record %u of the benchmark\n", i);
        break;
      case 2:
        // Here i % 4 is 2, so lengths run 2, 6, ... 198, averaging 100 bytes: 150000 such records
        // carry 15000000 bytes of data.
        tr_record_data_1("_BEN", 3, big.data(), size_t(i % 200));
        break;
      default:
        tr_record_strings_1("_BEN", 4, "one", "two");
        break;
    }
  }
  qk::tr::library().ring().close();
  // Must keep the name given in setup_library, here with the temporary root's directory in front.
  std::string file = g_root->dir() + "/var/qk/IW/log/bench/trace";
  std::string bin = std::string(QK_BENCH_BIN) + "/trcfmt";
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>(file.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start trcfmt");
      break;
    }
    int st;
    // Waiting inside the loop makes each iteration cover the report's whole run, from spawn to
    // exit.
    waitpid(pid, &st, 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(records));
}
// Real time is needed because the child's work is not in this process's CPU time. The fixed count
// avoids trial runs, each of which would refill the ring.
BENCHMARK(BM_TrcfmtOver16MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Cleared before any tracing, so the caller's settings reach neither the library nor the child,
  // which inherits environ.
  for (const char* v : {"QK_TR_TRACE", "QK_TR_FILENAME", "QK_TR_SIZE", "QK_TR_TRACELEVELS"})
    unsetenv(v);
  qk::testing::TempRoot root;
  g_root = &root;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qk::tr::reset_for_tests();
  return 0;
}
