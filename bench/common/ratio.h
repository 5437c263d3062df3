// What every benchmark under bench/ reports: a figure beside the floor or peer it is judged
// against, both measured in the same run, and their ratio with its target. Medians of several
// rounds, so that one disturbed round on a shared machine does not decide the figure.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

namespace qk::bench {

// The median over `rounds` of the mean time of `reps` calls of f, in microseconds.
template <class F>
double median_us(int rounds, int reps, F&& f) {
  std::vector<double> r;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < reps; ++k) f();
    auto t1 = std::chrono::steady_clock::now();
    r.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / reps);
  }
  std::sort(r.begin(), r.end());
  return r[r.size() / 2];
}

// The medians of f and of its peer g (as median_us), their rounds taking turns: on a shared
// machine whose speed drifts from one second to the next, a figure and its peer then see the same
// conditions.
template <class F, class G>
std::pair<double, double> paired_median_us(int rounds, int reps, F&& f, G&& g) {
  std::vector<double> a, b;
  auto round = [reps](auto& fn) {
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < reps; ++k) fn();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / reps;
  };
  for (int i = 0; i < rounds; ++i) {
    b.push_back(round(g));
    a.push_back(round(f));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

// Prints one line and returns whether the ratio meets the target (a ceiling when `at_most`,
// else a floor).
inline bool report(const char* what, double value, const char* unit, const char* against,
                   double base, double target, bool at_most = true) {
  double ratio = base > 0 ? value / base : 0;
  bool ok = at_most ? ratio <= target : ratio >= target;
  std::printf("%-44s %10.1f %s  vs %-28s %10.1f %s  ratio %6.2f  (target %s %.2f) %s\n", what,
              value, unit, against, base, unit, ratio, at_most ? "<=" : ">=", target,
              ok ? "ok" : "MISSED");
  std::fflush(stdout);
  return ok;
}

// As report, for a figure that has no target yet: the same line with the ratio alone.
inline void note(const char* what, double value, const char* unit, const char* against,
                 double base) {
  double ratio = base > 0 ? value / base : 0;
  std::printf("%-44s %10.1f %s  vs %-28s %10.1f %s  ratio %6.2f  (no target)\n", what, value, unit,
              against, base, unit, ratio);
  std::fflush(stdout);
}

}  // namespace qk::bench
