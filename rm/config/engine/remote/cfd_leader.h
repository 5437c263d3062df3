// A class action of the peer-domain class carried out on the group leader: the node that got
// the request asks the leader's manager through the leader's qord and hands its answer back.
#pragma once

#include <cstdint>

#include "platform/cu/cu_types.h"
#include "platform/rmac/rmac.h"
#include "rm/config/engine/remote/cfd_parallel.h"

namespace configrm {

// The bit of an action's Options word that marks a request already sent on to the leader: the
// node that takes it carries it out even when it no longer leads, so that a request never
// travels in a circle while the group changes its leader.
constexpr uint32_t kTakenToLeader = 0x80000000u;

class LeaderActionOp : public RMACClassActionCallbackV1, public QORTargetInfo {
 public:
  // `input` is borrowed for the operation's run.
  LeaderActionOp(char* nodeName, unsigned long long nodeId, const char* action,
                 qk_structured_data_t* input);
  ~LeaderActionOp() override;
  void doOperation(RMACSessionV1* session, talm_rmf::RMErrorList* errors, void* arg) override;
  int handleCallback(RMACResponseBaseV1* response) override;

  // The leader's answer when it reports an error (owned by the operation), else null.
  const cu_error_t* answerError() const { return answerError_; }

 private:
  const char* action_;
  qk_structured_data_t* input_;
  cu_error_t* answerError_ = nullptr;
};

}  // namespace configrm
