// Two sub-domains of one domain that meet again after a split: which one survives. Group
// services reports the meeting to one node of each side; that node asks a node of the other
// side for its domain state (the GetDomainState class action) and compares the two by a fixed
// order: quorum, configuration version, active critical resources, online nodes, lowest
// online node number. The side that gives way is dissolved and its nodes come back online in
// the other one.
#pragma once

#include <cstdint>
#include <string>

#include "platform/cu/cu_types.h"
#include "rm/config/engine/remote/cfd_parallel.h"

namespace configrm {

// One sub-domain as GetDomainState reports it.
struct SubDomainState {
  uint32_t opState = 2;  // the domain's OpState; 2 (Offline) when no domain is current
  qk_resource_handle_t handle{};
  uint64_t configVersion = 0;
  uint32_t quorum = 0;        // OpQuorumState
  uint32_t onlineCount = 0;   // nodes Online or Stuck Online
  uint32_t critical = 0;      // 1 when any node has critical resources active
  uint32_t lowestOnline = 0;  // lowest node number among the online nodes (0: none)
  uint64_t nodeId = 0;        // the answering node
};

// Online for the merge: Online, Pending Online or Stuck Online.
bool mergeOnline(unsigned opState);

// A node of this sub-domain, by its OpState as this node sees it: in this side's group (Online
// or Stuck Online). A node of the other side is Pending Online here (present in the host
// membership, not in the group).
bool inThisSubDomain(unsigned nodeOpState);

// The answer value: 2 elements {0, OpState}, 9 when the state is online for the merge (the
// handle element points into `st`, which must outlive the value). Null when out of memory; the
// caller frees it with free().
qk_structured_data_t* buildDomainStateValue(const SubDomainState& st);

// Takes one answer value into *st: a value with at least 2 elements, elements 0 and 1 UINT32
// and element 0 zero, gives the state; with all 9 elements of their types (and an online
// state) the details too. Returns 0 for a value not used, 1 for the state alone, 2 with the
// details.
int readDomainStateValue(const qk_structured_data_t* sd, SubDomainState* st);

// The decision once the other side answered: 1 this side survives, -1 it gives way.
// `answererOnlineHere`: the answering node is online in this sub-domain (only asked on the
// address path, where the node asked was found by an address).
int decideMerge(const SubDomainState& ours, const SubDomainState& theirs, bool answererOnlineHere);

// A node whose side gives way notes it (domain id) before its group services are dissolved;
// the restarted daemon takes the note once: true when it names `domainId` (the note is gone
// afterwards either way). Such a node starts group services again on its running ring rather
// than starting the ring over alone, where a side of its own would form again.
void noteMergeDissolve(const std::string& domainId);
bool takeMergeDissolve(const std::string& domainId);

// GetDomainState of one node of the other sub-domain.
class GetDomainStateOp : public RMACClassActionCallbackV1, public QORTargetInfo {
 public:
  GetDomainStateOp(char* nodeName, unsigned long long nodeId, char** addresses, int nAddresses);
  ~GetDomainStateOp() override;
  void doOperation(RMACSessionV1* session, talm_rmf::RMErrorList* errors, void* arg) override;
  int handleCallback(RMACResponseBaseV1* response) override;

  int32_t result = 0;        // 0 once an answer was read
  uint32_t detailsFlag = 0;  // 1 once elements 2 to 8 were taken
  SubDomainState remote;     // OpState 2 until an answer arrives

 private:
  talm_rmf::RMErrorList* errors_ = nullptr;
};

}  // namespace configrm
