// Looking for a peer's next message for a moment before a loop sleeps.
//
// A loop that has just answered often hears from the same peer again at once: a client's
// commands, and a daemon's requests to a manager, come one after another with little work
// between. Falling asleep and being woken again costs about as much as such a short wait, and
// the peer waits through both; looking again and again without sleeping for that long saves it,
// but spends processor time when nothing comes. So a loop looks only while the waits after its
// answers have mostly been that short, and learns it from those waits themselves.
#pragma once

#include <cstdint>

namespace qk {

// How long a loop looks before it sleeps.
constexpr int64_t kFollowLookNs = 50 * 1000;

// A saturating count of the recent waits after an answer that something ended within
// kFollowLookNs: the loop looks while it stands at kOn or more, so a run of messages that follow
// their answers at once turns looking on after kOn of them, and when they stop, at most
// kMax - kOn + 1 looks find nothing before the loop sleeps at once again.
class FollowGate {
 public:
  static constexpr int kOn = 2, kMax = 4;
  bool look() const { return score_ >= kOn; }
  // A wait after an answer has ended: `soon`, within kFollowLookNs of its start.
  void waited(bool soon);

 private:
  int score_ = 0;
};

// CLOCK_MONOTONIC in nanoseconds: the real clock (a look must end even where tests replace a
// program's own clock).
int64_t mono_ns();

// Whether this process may run on more than one processor: on one, the peer could not go on
// while the loop looked. Worked out once.
bool may_look();

}  // namespace qk
