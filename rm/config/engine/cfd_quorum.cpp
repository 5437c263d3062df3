/*
 * Majority tests that differ on an exact half.
 */
#include "rm/config/engine/cfd_quorum.h"

namespace configrm {

int haveQuorumCounts(unsigned n, unsigned m, int flag) {
  if (m >= n / 2 + 1) return 1;
  return n == 2 && flag != 0 && m == 1 ? 1 : 0;
}

int membershipStateCounts(unsigned n, unsigned m) {
  if (m >= n / 2 + 1) return 1;
  // 0 of 0 also counts as a tie.
  return 2 * m == n ? 0 : -1;
}

}  // namespace configrm
