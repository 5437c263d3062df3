// For the benchmarks written with Google Benchmark: after the usual table, one line per declared
// pair with the ratio of a figure to its floor or peer from the same run and the target.
//   int main(int argc, char** argv) {
//     return qk::bench::run_with_ratios(argc, argv, {{"BM_A*", "BM_Floor*", 2.0, "real_time"}});
//   }
// A pair names each run by a shell pattern of its run name (fnmatch); `figure` is "real_time"
// (lower is better, the target a ceiling) or "items_per_second" (higher is better, the target a
// floor). A pair with no peer holds an absolute floor as its target (a rate the figure must reach).
#pragma once

#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/common/ratio.h"

namespace qk::bench {

struct Pair {
  std::string what, against;
  double target;
  std::string figure = "real_time";
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      Got g;
      g.real_us = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond  ? 1000.0
                                             : r.time_unit == benchmark::kNanosecond ? 0.001
                                             : r.time_unit == benchmark::kSecond     ? 1e6
                                                                                     : 1.0);
      auto it = r.counters.find("items_per_second");
      g.items = it != r.counters.end() ? double(it->second) : 0;
      got_[r.benchmark_name()] = g;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct Got {
    double real_us = 0, items = 0;
  };
  const Got* find(const std::string& pattern) const {
    for (const auto& [name, g] : got_)
      if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return &g;
    return nullptr;
  }

 private:
  std::map<std::string, Got> got_;
};

inline int run_with_ratios(int argc, char** argv, const std::vector<Pair>& pairs) {
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n");
  bool ok = true;
  for (const Pair& p : pairs) {
    const RatioReporter::Got* a = rep.find(p.what);
    if (a && p.against.empty()) {
      ok &= report(p.what.c_str(), a->items, "/s", "the required rate", p.target, 1.0, false);
      continue;
    }
    const RatioReporter::Got* b = rep.find(p.against);
    if (!a || !b) continue;
    if (p.figure == "items_per_second")
      ok &= report(p.what.c_str(), a->items, "/s", p.against.c_str(), b->items, p.target, false);
    else
      ok &= report(p.what.c_str(), a->real_us, "us", p.against.c_str(), b->real_us, p.target);
  }
  benchmark::Shutdown();
  return ok ? 0 : 1;
}

}  // namespace qk::bench
