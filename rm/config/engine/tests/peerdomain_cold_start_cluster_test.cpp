// A domain of three whole test hosts comes back by itself after every host was stopped (all
// started again at once, or one after another) and after one host was stopped and started
// again: every node lists every node online within a few of the ring's time-outs of the last
// start, and no node's error log holds an internal error from the way there; an online of every
// node together, or of one node into a running domain, writes no loss of quorum. No part forms
// apart on the way (none is dissolved).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "rm/config/engine/tests/cold_start.h"

namespace {

using qk::testing::ColdStartDomain;
using qk::testing::RunResult;

class ColdStart : public ColdStartDomain {
 protected:
  void SetUp() override {
    ColdStartDomain::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    online();
    if (HasFatalFailure()) return;
    expectEveryNodeListsAllOnline();
  }
  // Nodes that start within the ring's detection time of each other, or into a running domain,
  // form one group: no part formed apart to be dissolved.
  void expectOneGroup(const std::vector<size_t>& marks) {
    size_t dissolved = countSince(marks, "CONFIGRM_MERGE_ST");
    std::cout << "[ cold ] dissolved parts: " << dissolved << "\n";
    EXPECT_EQ(dissolved, 0u) << recordsSince(marks, {"CONFIGRM_MERGE_ST", "CONFIGRM_EXIT_GS_ER"});
  }
  void expectWhole(const Start& s, const char* what) {
    std::cout << "[ cold ] " << what << ": " << figures(s) << "\n";
    EXPECT_GE(s.domain, 0) << what << ": n" << s.lastNode << " not whole within " << startMs()
                           << " ms, lacking " << s.lacking << "\n"
                           << allStates() << nodeLogs();
  }
};

TEST_F(ColdStart, EveryNodeStoppedThenStartedAtOnce) {
  auto marks = errlogMarks();
  Start s = allAtOnce(startMs());
  if (HasFatalFailure()) return;
  expectWhole(s, "all at once");
  expectOneGroup(marks);
  EXPECT_EQ(recordsSince(marks, internalErrors()), "");
  // Every node came online together: none was ever short of a majority.
  EXPECT_EQ(recordsSince(marks, {"CONFIGRM_NOQUORUM_ER"}), "");
}

TEST_F(ColdStart, EveryNodeStoppedThenStartedOneAfterAnother) {
  auto marks = errlogMarks();
  Start s = oneAfterAnother(startMs());
  if (HasFatalFailure()) return;
  expectWhole(s, "one after another");
  expectOneGroup(marks);
  EXPECT_EQ(recordsSince(marks, internalErrors()), "");
}

TEST_F(ColdStart, OneNodeStoppedAndStartedAgain) {
  auto marks = errlogMarks();
  // While n3 is down, a listing in the domain's scope on n1 names it offline; its time beside
  // that of n1's own manager alone is printed (each the better of several).
  ASSERT_TRUE(c->stop_node(3)) << c->error();
  ASSERT_TRUE(c->until([&] { return nodeStateIs(1, 3, "2"); }, splitMs(), 200))
      << domainNodeStates(1) << allStates();
  auto best = [&](auto f) {
    double b = 1e9;
    for (int i = 0; i < 5; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      f();
      b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return b;
  };
  double scoped = best([&] { domainNodeStates(1); });
  double alone = best([&] {
    local(1, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::OpState"});
  });
  std::cout << "[ cold ] listing with n3 down: " << scoped * 1000 << " ms in the domain's scope, "
            << alone * 1000 << " ms from n1's manager alone\n";

  boot(3);
  if (HasFatalFailure()) return;
  Start s = watch(std::chrono::steady_clock::now(), startMs());
  expectWhole(s, "one node back");
  expectOneGroup(marks);
  EXPECT_EQ(recordsSince(marks, internalErrors()), "");
  EXPECT_EQ(recordsSince(marks, {"CONFIGRM_NOQUORUM_ER"}), "");
}

}  // namespace
