// A domain of four whole test hosts heals from a split network within three detections of its
// ring: a node cut off alone comes back, an even split whose tie the operator decided becomes
// one domain again, and a node that was away while a change was committed comes back holding
// it. Every node then lists every node online, all of them agreeing.
#include <gtest/gtest.h>

#include <cstdio>

#include "rm/config/engine/tests/split_heal.h"

namespace {

class SplitHealOfFour : public qk::testing::SplitHealDomain {
 protected:
  int hosts() const override { return 4; }

  // What a listing in the domain's scope shows on each node.
  std::string domainListings() {
    std::string s;
    for (int k = 1; k <= n_; ++k) {
      qk::testing::RunResult r =
          c->on(k, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::OpState"}, kPollMs,
                {"QK_MANAGEMENT_SCOPE=2"});
      s += "n" + std::to_string(k) + " in the domain's scope (" + std::to_string(r.status) +
           "):\n" + r.out + r.err + "domain " + domainState(k);
    }
    return s;
  }

  void expectHealed(const char* what, const Heal& h) {
    std::printf(
        "[ heal ] %s: ring formed after %.2f s, every node online on every node after "
        "%.2f s (limit %.1f s)\n",
        what, h.ring, h.domain, healMs() / 1000.0);
    EXPECT_GE(h.ring, 0) << what << ": the ring did not form again";
    EXPECT_GE(h.domain, 0) << what << ": not whole within " << healMs() << " ms (n" << h.lastNode
                           << " lacked " << h.lacking << ")\n"
                           << domainListings() << allStates();
    // Whole means for good: a detection later nothing has fallen apart again.
    if (h.domain >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(detectMs()));
      EXPECT_TRUE(whole()) << allStates();
    }
  }
};

TEST_F(SplitHealOfFour, CutOffNodeComesBack) {
  online();
  if (HasFatalFailure()) return;
  Heal h = cutOffNodeBack(healMs());
  if (HasFatalFailure()) return;
  expectHealed("n4 cut off, back", h);
}

TEST_F(SplitHealOfFour, EvenSplitDecidedByTheOperatorBecomesOne) {
  online();
  if (HasFatalFailure()) return;
  Heal h = evenSplitDecided(healMs());
  if (HasFatalFailure()) return;
  expectHealed("2/2 split decided by the operator, healed", h);
}

TEST_F(SplitHealOfFour, NodeAwayDuringAChangeGetsIt) {
  online();
  if (HasFatalFailure()) return;
  Heal h = awayDuringChange(healMs());
  if (HasFatalFailure()) return;
  expectHealed("n4 away during a change, back", h);
}

}  // namespace
