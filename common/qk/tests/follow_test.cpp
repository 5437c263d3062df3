#include "common/qk/follow.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string rep(char c, int n) { return std::string(size_t(n), c); }

// Feeds the waits of `waits` to a new gate, "s" for one that ended within the look's length,
// "l" for one that lasted longer, "x" for one whose look lost its processor; returns, for each
// wait, whether the loop looked before it ("L") or slept at once (".").
std::string looks_of(const std::string& waits) {
  qk::FollowGate g;
  std::string looks;
  for (char w : waits) {
    looks += g.look() ? 'L' : '.';
    g.waited(w == 's'   ? qk::FollowWait::kSoon
             : w == 'l' ? qk::FollowWait::kLate
                        : qk::FollowWait::kLost);
  }
  return looks;
}

// The loop looks only once two waits in a row ended soon; after a look that found nothing or lost
// its processor it sleeps at once for 8 waits, twice as long after each further one, and a look
// that pays halves that again.
TEST(FollowGate, LooksWhileLooksPayAndBacksOffWhenTheyDoNot) {
  const int h = qk::FollowGate::kHoldFirst;
  struct {
    std::string waits, looks;
  } cases[] = {
      {"ssssss", "..LLLL"},
      {"sssssllllll", "..LLLL....."},
      {"llllll", "......"},
      {"slslsl", "......"},
      {"ssllssl", "..L...."},
      // A look that found nothing: h waits asleep, then looking again since they ended soon.
      {"ssl" + rep('s', h + 1), "..L" + rep('.', h) + "L"},
      // The same for a look that lost its processor.
      {"ssx" + rep('s', h + 1), "..L" + rep('.', h) + "L"},
      // Waits that end late while held leave it off afterwards.
      {"ssx" + rep('l', h) + "ss", "..L" + rep('.', h) + ".."},
      // Lost again at the next look: twice as long.
      {"ssx" + rep('s', h) + "x" + rep('s', 2 * h) + "s",
       "..L" + rep('.', h) + "L" + rep('.', 2 * h) + "L"},
      // A look that pays halves the next hold.
      {"ssx" + rep('s', h) + "x" + rep('s', 2 * h) + "sx" + rep('s', 2 * h) + "s",
       "..L" + rep('.', h) + "L" + rep('.', 2 * h) + "LL" + rep('.', 2 * h) + "L"},
  };
  for (auto& c : cases) EXPECT_EQ(looks_of(c.waits), c.looks) << c.waits;
}

// Where every look loses its processor (a loaded machine) and the waits still end soon, the loop
// looks about once in kHoldMax waits: about as often as a loop that always sleeps at once.
TEST(FollowGate, OnALoadedMachineLooksAboutOnceInTheLongestHold) {
  qk::FollowGate g;
  const int waits = 100 * qk::FollowGate::kHoldMax;
  int looks = 0;
  for (int i = 0; i < waits; ++i) {
    bool looked = g.look();
    looks += looked;
    g.waited(looked ? qk::FollowWait::kLost : qk::FollowWait::kSoon);
  }
  EXPECT_LE(looks, 100 + 10);  // the holds' doubling up to kHoldMax (7 steps), then one per hold
  EXPECT_GE(looks, 100);
}

}  // namespace
