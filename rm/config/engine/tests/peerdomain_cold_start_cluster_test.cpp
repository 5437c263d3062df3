// A domain of three whole test hosts comes back by itself after every host was stopped (all
// started again at once, or one after another) and after one host was stopped and started
// again: every node lists every node online within a few of the ring's time-outs of the last
// start, and no node's error log holds an internal error from the way there; an online of every
// node together, or of one node into a running domain, writes no loss of quorum. No part forms
// apart on the way (none is dissolved). While a node is down, a listing in the domain's scope
// on the others names it offline without waiting for it.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "rm/config/engine/tests/cold_start.h"

namespace {

using qk::testing::Cluster;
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
  ASSERT_TRUE(c->stop_node(3)) << c->error();
  for (int k = 1; k <= 2; ++k)
    ASSERT_TRUE(c->until([&] { return nodeStateIs(k, 3, "2"); }, splitMs(), 200))
        << domainNodeStates(k) << allStates();
  // While n3 is down, a listing in the domain's scope on n1 and on n2 names n3 offline and the
  // others online, and does not wait for n3: the group told them that n3 left, so qord takes
  // the listing's part for n3 back at once instead of after the redirect delay (its trace names
  // the delay each take-back was given).
  for (int k = 1; k <= 2; ++k) {
    DownListing d = listingWhileDown(k, 3);
    std::cout << "[ cold ] listing on n" << k << " with n3 down: " << d.scoped * 1000
              << " ms in the domain's scope, " << d.alone * 1000 << " ms from its manager alone\n";
    EXPECT_NE(d.states.find("Name::" + Cluster::hostname(3) + "::OpState::2"), std::string::npos)
        << d.states;
    for (int n = 1; n <= 2; ++n)
      EXPECT_NE(d.states.find("Name::" + Cluster::hostname(n) + "::OpState::1"), std::string::npos)
          << d.states;
    EXPECT_FALSE(d.takeBacks.empty()) << "n" << k << ": no part of a listing went to n3";
    for (const std::string& l : d.takeBacks)
      EXPECT_NE(l.find("take-back in 0.0 s"), std::string::npos) << "n" << k << ": " << l;
  }

  boot(3);
  if (HasFatalFailure()) return;
  Start s = watchWhole(std::chrono::steady_clock::now(), startMs());
  expectWhole(s, "one node back");
  expectOneGroup(marks);
  EXPECT_EQ(recordsSince(marks, internalErrors()), "");
  EXPECT_EQ(recordsSince(marks, {"CONFIGRM_NOQUORUM_ER"}), "");
}

}  // namespace
