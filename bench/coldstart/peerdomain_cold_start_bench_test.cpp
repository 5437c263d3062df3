// How long a domain takes to be whole again after its hosts were stopped, on 3, 8 and 32 test
// hosts: every host stopped and all started at once, every host stopped and started one after
// another, and one host stopped and started again. Each figure is the time from the last start
// until every node lists every node online, against the time the cluster engine's own ring
// needs to list every node joined on every node in the same start (the floor: nothing of the
// domain can be whole before its ring is). Printed as the figure, the floor, their ratio and
// the target for the figure (every node: at most 10 s on 3 hosts, 20 s on 32; one node: 5 s),
// then the first node whole, which node was last, the parts dissolved on the way and the
// internal-error records every node's error log gained. While the one host is down, a listing
// in the domain's scope on another is timed against the same listing from that node's manager
// alone (target 50 ms).
// Needs root (hosts in namespaces); label scale: ctest -L scale -R coldstart_bench.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "rm/config/engine/tests/cold_start.h"

namespace {

class ColdStartBench : public qk::testing::ColdStartDomain,
                       public ::testing::WithParamInterface<int> {
 protected:
  int hosts() const override { return GetParam(); }
  double allTargetS() const { return hosts() <= 3 ? 10 : hosts() <= 8 ? 15 : 20; }
  // Watched for a while past the target, so that a missed one still prints its figure.
  int watchMs(double target) const { return int(target * 1000) * 4; }

  void report(const char* what, const Start& s, double target, const std::vector<size_t>& marks) {
    bool ok = s.domain >= 0 && s.domain <= target;
    std::printf("start %2d hosts, %-28s %7.2f s  ring %6.2f s  ratio %6.2f  target <= %.0f s %s\n",
                hosts(), what, s.domain, s.ring, s.ring > 0 ? s.domain / s.ring : 0.0, target,
                ok ? "met" : "missed");
    if (s.domain >= 0)
      std::printf("        first node whole %6.2f s, last n%d", s.firstDomain, s.lastNode);
    else
      std::printf("        first node whole %6.2f s, n%d never, lacking %s", s.firstDomain,
                  s.lastNode, s.lacking.c_str());
    std::string internal = recordsSince(marks, internalErrors());
    size_t lines = 0;
    for (char ch : internal) lines += ch == '\n';
    std::printf("; parts dissolved %zu, internal errors %zu, no-quorum records %zu\n",
                countSince(marks, "CONFIGRM_MERGE_ST"), lines,
                countSince(marks, "CONFIGRM_NOQUORUM_ER"));
    if (!internal.empty()) std::printf("%s", internal.c_str());
    std::fflush(stdout);
  }
};

TEST_P(ColdStartBench, StoppedAndStarted) {
  auto t0 = std::chrono::steady_clock::now();
  online();
  if (HasFatalFailure()) return;
  std::printf("%d hosts online in %.1f s\n", hosts(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  auto marks = errlogMarks();
  Start once = allAtOnce(watchMs(allTargetS()));
  if (HasFatalFailure()) return;
  report("all at once:", once, allTargetS(), marks);
  // A figure is printed, not judged; a domain that never became whole is a fault.
  EXPECT_GE(once.domain, 0) << allStates();
  ASSERT_TRUE(c->until([&] { return whole(); }, watchMs(allTargetS()), 500)) << allStates();

  marks = errlogMarks();
  Start one = oneNodeBack(2, watchMs(5), [&] {
    // The listing in the domain's scope while n2 is down, against the same listing from n1's
    // own manager alone (the floor: it asks no other node); target 50 ms.
    DownListing d = listingWhileDown(1, 2);
    size_t waited = 0;
    for (const std::string& l : d.takeBacks)
      waited += l.find("take-back in 0.0 s") == std::string::npos;
    std::printf(
        "listing %2d hosts, one node down:        %7.1f ms  alone %5.1f ms  ratio %6.2f  "
        "target <= 50 ms %s; parts taken back %zu, after the redirect delay %zu\n",
        hosts(), d.scoped * 1000, d.alone * 1000, d.alone > 0 ? d.scoped / d.alone : 0.0,
        d.scoped <= 0.05 ? "met" : "missed", d.takeBacks.size(), waited);
  });
  if (HasFatalFailure()) return;
  report("one node back:", one, 5, marks);
  EXPECT_GE(one.domain, 0) << allStates();
  ASSERT_TRUE(c->until([&] { return whole(); }, watchMs(allTargetS()), 500)) << allStates();

  marks = errlogMarks();
  Start after = oneAfterAnother(watchMs(allTargetS()));
  if (HasFatalFailure()) return;
  report("one after another:", after, allTargetS(), marks);
  EXPECT_GE(after.domain, 0) << allStates();
}

INSTANTIATE_TEST_SUITE_P(Hosts, ColdStartBench, ::testing::Values(3, 8, 32),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::to_string(p.param);
                         });

}  // namespace
