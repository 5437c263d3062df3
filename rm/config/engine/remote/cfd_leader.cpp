#include "rm/config/engine/remote/cfd_leader.h"

#include "platform/cu/cu_error.h"

namespace configrm {

LeaderActionOp::LeaderActionOp(char* nodeName, unsigned long long nodeId, const char* action,
                               qk_structured_data_t* input)
    : QORTargetInfo(nodeName, nodeId, nullptr, 0), action_(action), input_(input) {}

LeaderActionOp::~LeaderActionOp() { cu_rel_error_1(answerError_); }

void LeaderActionOp::doOperation(RMACSessionV1* session, talm_rmf::RMErrorList* errors, void*) {
  try {
    invokeDomainAction("LeaderActionOp::doOperation", session, this, action_, input_);
  } catch (...) {
    failWithCurrentError(errors);
  }
}

int LeaderActionOp::handleCallback(RMACResponseBaseV1* response) {
  const vk_class_action_rsp_2_t* r =
      static_cast<RMACClassActionResponseV1*>(response)->getClassAction();
  // The leader's refusal is the answer to hand back as it stands (its number and text), not a
  // failure to reach the leader.
  if (r->vk_error.vk_errnum != 0 && !answerError_)
    cu_pkg_error_1(&answerError_, r->vk_error.vk_errnum, r->vk_error.vk_ffdc_id, nullptr, 0, 0,
                   "%1$s", r->vk_error.vk_error_msg ? r->vk_error.vk_error_msg : "");
  setOpState(kTgtDone);
  return 0;
}

}  // namespace configrm
