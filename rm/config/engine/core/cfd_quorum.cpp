#include "rm/config/engine/core/cfd_quorum.h"

#include <cstring>

namespace configrm {

namespace {
// The OpQuorumState values (as the domain resource keeps them).
constexpr unsigned kHas = 0, kPending = 1, kNo = 2;
}  // namespace

int haveQuorumCounts(unsigned n, unsigned m, int flag) {
  if (m >= n / 2 + 1) return 1;
  return n == 2 && flag != 0 && m == 1 ? 1 : 0;
}

int membershipStateCounts(unsigned n, unsigned m) {
  if (m >= n / 2 + 1) return 1;
  return 2 * m == n ? 0 : -1;
}

QuorumCount countQuorum(unsigned n, unsigned m) {
  // In 64 bits: twice a count near the top of its range must not wrap into a tie.
  unsigned long long twice = 2ull * m;
  if (twice > n) return QuorumCount::Majority;
  if (twice < n) return QuorumCount::Minority;
  return QuorumCount::Tie;
}

unsigned tieOutcome(int result, const char* type, bool critRsrcAnywhere, bool* retry) {
  if (retry) *retry = false;
  if (result == 1) return kHas;
  bool operatorOrFail =
      type && (std::strcmp(type, "Operator") == 0 || std::strcmp(type, "Fail") == 0);
  if (operatorOrFail) return result == 2 ? kNo : kPending;
  if (critRsrcAnywhere) return kNo;
  if (retry) *retry = true;
  return kPending;
}

int computeReEvalTimeInterval(long long post, long long heartbeat) {
  long long s = post + 2 * heartbeat + 3;
  return s <= 0 ? 5 : s > 3600 ? 3600 : int(s);
}

}  // namespace configrm
