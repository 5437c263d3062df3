// Quorum from the defined and counted nodes: majorities, ties and the two-node rule.
#include "rm/config/engine/core/cfd_quorum.h"

#include <gtest/gtest.h>

namespace configrm {
namespace {

// In each row n is the defined nodes, m the counted ones and flag the two-node rule. The rule
// matters only for one of two: {2,1} has quorum with it and none without, while the state stays 0,
// a tie. {3,1} and {6,3} stay without quorum although the flag is set.
TEST(ConfigRMQuorum, MajorityTieAndTwoNodes) {
  struct Case {
    unsigned n, m;
    int flag, quorum, state;
  } cases[] = {
      {5, 3, 0, 1, 1},  {5, 2, 0, 0, -1}, {4, 2, 0, 0, 0},  {4, 3, 0, 1, 1},
      {2, 1, 0, 0, 0},  {2, 1, 1, 1, 0},  {3, 1, 1, 0, -1}, {1, 1, 0, 1, 1},
      {1, 0, 0, 0, -1}, {0, 0, 0, 0, 0},  {6, 4, 0, 1, 1},  {6, 3, 1, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(haveQuorumCounts(c.n, c.m, c.flag), c.quorum) << c.n << " " << c.m << " " << c.flag;
    EXPECT_EQ(membershipStateCounts(c.n, c.m), c.state) << c.n << " " << c.m;
  }
}

// In 32 bits, twice 0x80000000 is 0, which would look like a minority of 0xFFFFFFFF nodes. The
// comparison has to be made in a wider type or without doubling.
TEST(ConfigRMQuorum, CountsAgainstDefinedNodes) {
  struct Case {
    unsigned n, m;
    QuorumCount want;
  } cases[] = {
      {4, 3, QuorumCount::Majority},
      {4, 1, QuorumCount::Minority},
      {4, 2, QuorumCount::Tie},
      {0, 0, QuorumCount::Tie},
      {3, 2, QuorumCount::Majority},
      {3, 1, QuorumCount::Minority},
      // Twice the count must not wrap around into a tie or a minority.
      {0xFFFFFFFEu, 0x7FFFFFFFu, QuorumCount::Tie},
      {0xFFFFFFFFu, 0x80000000u, QuorumCount::Majority},
  };
  for (const Case& c : cases) EXPECT_EQ(countQuorum(c.n, c.m), c.want) << c.n << " " << c.m;
}

// The type is compared with regard to case: "operator" is handled like "SCSI" and like no type at
// all, where result 2 means outcome 1 with a retry. For "Operator" and "Fail" the same result
// gives outcome 2 and no retry.
TEST(ConfigRMQuorum, TieDecidedByTheReservation) {
  struct Case {
    int result;
    const char* type;
    bool crit;
    unsigned outcome;
    bool retry;
  } cases[] = {
      {1, "Operator", false, 0, false}, {3, "Operator", false, 1, false},
      {2, "Operator", true, 2, false},  {3, "Operator", true, 1, false},
      {2, "Fail", false, 2, false},     {7, "Fail", false, 1, false},
      {1, "SCSI", false, 0, false},     {2, "SCSI", false, 1, true},
      {3, "SCSI", true, 2, false},      {2, "operator", false, 1, true},
      {2, nullptr, false, 1, true},
  };
  for (const Case& c : cases) {
    // Starting with the opposite of the expected value makes a call that never sets retry fail.
    bool retry = !c.retry;
    EXPECT_EQ(tieOutcome(c.result, c.type, c.crit, &retry), c.outcome)
        << c.result << " " << (c.type ? c.type : "(null)") << " " << c.crit;
    EXPECT_EQ(retry, c.retry) << c.result << " " << (c.type ? c.type : "(null)");
  }
}

// The rows fit first + 2 * second + 3: 10 + 10 + 3 is 23. A result of 0 or less, such as -3 + 0 +
// 3 or -20 + 2 + 3, is replaced by 5.
TEST(ConfigRMQuorum, ReEvaluationInterval) {
  EXPECT_EQ(computeReEvalTimeInterval(0, 0), 3);
  EXPECT_EQ(computeReEvalTimeInterval(10, 5), 23);
  EXPECT_EQ(computeReEvalTimeInterval(-3, 0), 5) << "a sum of 0 is not positive";
  EXPECT_EQ(computeReEvalTimeInterval(-20, 1), 5);
}

}  // namespace
}  // namespace configrm
