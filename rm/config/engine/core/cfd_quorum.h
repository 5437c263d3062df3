// Quorum arithmetic of a domain from N (its defined nodes) and M (the members counted), and the
// decisions the domain's quorum evaluation takes from them: the forms that the group-services
// wrappers (haveQuorum, getMembershipState) apply once the provider and the ZOV.PeerNode class
// give their counts, how a tie-breaker's answer decides a tie, and when a tie is tried again.
#pragma once

namespace configrm {

// 1 when M >= N/2 + 1 (integer division), or when N is 2, `flag` is not 0 and M is 1; else 0.
int haveQuorumCounts(unsigned definedNodes, unsigned members, int flag);
// 1 when M >= N/2 + 1, 0 when 2M equals N (a tie), -1 otherwise.
int membershipStateCounts(unsigned definedNodes, unsigned members);

// Where the present nodes stand against the defined ones (2M against N).
enum class QuorumCount { Majority, Minority, Tie };
QuorumCount countQuorum(unsigned definedNodes, unsigned present);

// The outcome of a tie from the leader's reservation: HAS_QUORUM or NO_QUORUM (to be broadcast
// to the half), or PENDING_QUORUM when the tie stays undecided. `result` is what the
// tie-breaker's reserve answered (1 granted, 2 denied, 3 pending, anything else unexpected; a
// reservation that threw counts as 2); `type` its Type. "Operator" and "Fail" decide only on a
// denial; any other type takes quorum away without a grant when critical resources are active
// anywhere in the half, else leaves the tie for a later attempt (*retry set).
unsigned tieOutcome(int result, const char* type, bool critRsrcAnywhere, bool* retry);

// Seconds until a tie is tried again: PostReserveWaitTime + 2 x HeartbeatPeriod + 3, or 5 when
// that is not positive.
int computeReEvalTimeInterval(long long postReserveWaitTime, long long heartbeatPeriod);

}  // namespace configrm
