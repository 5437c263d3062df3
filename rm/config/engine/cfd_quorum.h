// Quorum arithmetic of a domain from N (its defined nodes) and M (the members counted): the
// forms that the group-services wrappers (haveQuorum, getMembershipState) apply once the
// provider and the ZOV.PeerNode class give their counts.
#pragma once

namespace configrm {

// 1 when M >= N/2 + 1 (integer division), or when N is 2, `flag` is not 0 and M is 1; else 0.
int haveQuorumCounts(unsigned definedNodes, unsigned members, int flag);
// 1 when M >= N/2 + 1, 0 when 2M equals N (a tie), -1 otherwise.
int membershipStateCounts(unsigned definedNodes, unsigned members);

}  // namespace configrm
