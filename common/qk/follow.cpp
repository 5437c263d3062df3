/*
 * Turns the outcome of each wait after an answer into the choice to look or sleep before the next
 * one.
 */
#include "common/qk/follow.h"

#include <sched.h>
#include <time.h>

#include <algorithm>

namespace qk {

void FollowGate::waited(FollowWait how) {
  bool soon = how == FollowWait::kSoon;
  // Nothing has changed yet, so look() still tells whether the loop looked before the wait that
  // just ended.
  if (look() && !soon) {
    score_ = 0;
    hold_ = next_hold_;
    next_hold_ = std::min(next_hold_ * 2, kHoldMax);
    return;
  }
  if (look()) next_hold_ = std::max(next_hold_ / 2, kHoldFirst);
  if (hold_ > 0) --hold_;
  score_ = soon ? std::min(score_ + 1, kMax) : std::max(score_ - 1, 0);
}

int64_t mono_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000ll + t.tv_nsec;
}

bool may_look() {
  static const bool several = [] {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
  }();
  return several;
}

}  // namespace qk
