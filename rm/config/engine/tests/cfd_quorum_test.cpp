// Quorum from the defined and counted nodes: majorities, ties and the two-node rule.
#include "rm/config/engine/cfd_quorum.h"

#include <gtest/gtest.h>

namespace configrm {
namespace {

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

}  // namespace
}  // namespace configrm
