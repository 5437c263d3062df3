// Starting another node of a domain: the StartNode class action of ZOV.PeerDomain on that node's
// qord, and when the node does not know the domain yet, its whole configuration given first
// with InitConfig and the start asked once more. One target per node in a parallel operation.
#pragma once

#include <cstdint>

#include "rm/config/engine/remote/cfd_parallel.h"

namespace configrm {

class PeerDomainRcp;

class StartNodeOp : public RMACClassActionCallbackV1, public QORTargetInfo {
 public:
  // `nodeNumber` is the target's number in the domain, sent with InitConfig.
  StartNodeOp(const char* name, uint64_t nodeId, unsigned nodeNumber, PeerDomainRcp* domain);

  // `input` is the StartNode input (name, handle, version, first index, count, addresses),
  // owned by the caller. Asks StartNode; on answer 4 sends InitConfig once and asks again.
  // Every failure is filed in `errors` under the target's name (2632-050 online in another
  // domain, 2632-023 still without the domain, 2632-024 an error answer, the session's error
  // when there was no answer) and leaves the target in state 5; otherwise state 4. Throws
  // nothing. Any answer code other than 2 and 4 counts as done.
  void doOperation(RMACSessionV1* session, talm_rmf::RMErrorList* errors, void* input) override;
  // One answer: StartNode's result code (the last record carrying one) or its error, filed
  // with the target failed; an InitConfig refusal is filed the same way. Returns 0.
  int handleCallback(RMACResponseBaseV1* answer) override;

  // The last StartNode answer: 0 starting, 1 busy, 2 online in another domain, 3 online in this
  // one, 4 the domain is unknown there.
  int32_t startResult = 0;

 private:
  // Submits one request and throws what failed without an answer.
  void submit(RMACSessionV1* session, RMACInvokeClassActionRequestV1* req);
  talm_rmf::RMErrorList* errorList_ = nullptr;
  PeerDomainRcp* peerDomain_;
  unsigned nodeNumber_;
  bool answered_ = false;
};

// The StartNode input this node sends to the others: the domain's name and handle, `version`,
// first index 0 and this node's own addresses from `interfaces` (at most 11, pointing into those
// records, which must outlive the input). Throws RMOperError when it cannot be allocated.
class StartNodeInput {
 public:
  StartNodeInput(const PeerDomainRcp& domain, uint64_t version, NetIfInfo** interfaces,
                 uint64_t self);
  ~StartNodeInput();
  StartNodeInput(const StartNodeInput&) = delete;
  StartNodeInput& operator=(const StartNodeInput&) = delete;

  qk_structured_data_t* get() const { return in_; }
  // How many of this node's addresses it carries.
  unsigned addresses() const { return count_; }

 private:
  qk_resource_handle_t handle_;
  qk_structured_data_t* in_ = nullptr;
  unsigned count_ = 0;
};

}  // namespace configrm
