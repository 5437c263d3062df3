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

// A look two of whose clock readings in a row lie further apart than this lost its processor in
// between (one look round is a system call of a microsecond or so): the processors are shared
// (busy programs of lower priority count too), and the look takes a processor that the peer it
// waits for, or another program, could run on. The clock shows it at no cost; counting the
// thread's involuntary switches would take two system calls per look.
constexpr int64_t kFollowGapNs = 10 * 1000;

// How one wait after an answer went.
enum class FollowWait {
  kSoon,  // something ended it within kFollowLookNs of its start (and no look lost its processor)
  kLate,  // it lasted longer: when the loop looked, the look found nothing
  kLost,  // the loop looked and lost its processor while it did
};

// Whether to look before the next wait, learnt from the waits after answers. A saturating count
// of the recent waits that ended soon: the loop looks while it stands at kOn or more, so a run of
// messages that follow their answers at once turns looking on after kOn of them.
//
// A look pays only when it finds the message: one that finds nothing has spent its whole length
// on the processor, and one that lost its processor took it from others where the processors are
// shared (busy programs of lower priority count too), perhaps from the very peer it waited for.
// After either the loop sleeps at once for a while (kHoldFirst waits, twice as many after each
// further look that did not pay, up to kHoldMax), then looks again if the waits have still ended
// soon; each look that pays halves that hold again. On a loaded machine the loop thus looks about
// once in kHoldMax waits, about as a loop that always sleeps at once.
class FollowGate {
 public:
  static constexpr int kOn = 2, kMax = 4;
  static constexpr int kHoldFirst = 8, kHoldMax = 1024;
  bool look() const { return hold_ == 0 && score_ >= kOn; }
  // A wait after an answer has ended as `how`.
  void waited(FollowWait how);

 private:
  int score_ = 0;
  int hold_ = 0;  // waits left in which the loop sleeps at once
  int next_hold_ = kHoldFirst;
};

// CLOCK_MONOTONIC in nanoseconds: the real clock (a look must end even where tests replace a
// program's own clock).
int64_t mono_ns();

// Whether this process may run on more than one processor: on one, the peer could not go on
// while the loop looked. Worked out once.
bool may_look();

}  // namespace qk
