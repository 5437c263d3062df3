// How long a split domain takes to be whole again once the network heals, on 4 and on 32 test
// hosts: a node cut off alone and back, then an even split whose tie the operator decided. Each
// figure is the time from the heal until every node lists every node online, against the time
// the cluster engine's own ring needs to list every node joined on every node in the same heal
// (the floor: nothing of the domain can be whole before its ring is). Printed as the figure, the
// floor, their ratio and the target for the figure (at most 10 s on 4 hosts, 20 s on 32), then
// the time of the first node whole and which node was last.
// Needs root (hosts in namespaces); label scale: ctest -L scale -R heal_bench.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "rm/config/engine/tests/split_heal.h"

namespace {

class HealBench : public qk::testing::SplitHealDomain, public ::testing::WithParamInterface<int> {
 protected:
  int hosts() const override { return GetParam(); }
  double targetS() const { return hosts() <= 4 ? 10 : 20; }
  // Watched for a while past the target, so that a missed one still prints its figure.
  int watchMs() const { return int(targetS() * 1000) * 4; }

  bool report(const char* what, const Heal& h) {
    bool ok = h.domain >= 0 && h.domain <= targetS();
    std::printf("heal %2d hosts, %-34s %7.2f s  ring %6.2f s  ratio %6.2f  target <= %.0f s %s\n",
                hosts(), what, h.domain, h.ring, h.ring > 0 ? h.domain / h.ring : 0.0, targetS(),
                ok ? "ok" : "MISSED");
    // Where the spread lies: the first node whole, and the last one (or what it still lacked).
    if (h.domain >= 0)
      std::printf("        first node whole %6.2f s, last n%d\n", h.firstDomain, h.lastNode);
    else
      std::printf("        first node whole %6.2f s, n%d never, lacking %s\n", h.firstDomain,
                  h.lastNode, h.lacking.c_str());
    std::fflush(stdout);
    return ok;
  }
};

TEST_P(HealBench, SplitsHealed) {
  auto t0 = std::chrono::steady_clock::now();
  online();
  if (HasFatalFailure()) return;
  std::printf("%d hosts online in %.1f s\n", hosts(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  Heal cut = cutOffNodeBack(watchMs());
  if (HasFatalFailure()) return;
  EXPECT_TRUE(report("cut-off node back:", cut)) << allStates();
  // The next split starts from a whole domain.
  ASSERT_TRUE(c->until([&] { return whole(); }, watchMs(), 500)) << allStates();
  Heal even = evenSplitDecided(watchMs());
  if (HasFatalFailure()) return;
  EXPECT_TRUE(report("even split decided, healed:", even)) << allStates();
}

INSTANTIATE_TEST_SUITE_P(Hosts, HealBench, ::testing::Values(4, 32),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::to_string(p.param);
                         });

}  // namespace
