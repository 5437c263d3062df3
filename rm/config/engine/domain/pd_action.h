// What the class actions of ZOV.PeerDomain share to read their input and give their answer.
#pragma once

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_types.h"
#include "platform/rmf/core/rm_response.h"
#include "rm/config/kit/cls_kit.h"

namespace configrm::pd {

// Element `i` of the action's input is there and of type `t`.
inline bool elementIs(const qk_structured_data_t* in, unsigned i, qk_data_type_t t) {
  return in && i < in->count && in->elements[i].data_type == t;
}

// Answers the action with `e`, which is released.
inline void answerError(talm_rmf::RMActionResponse* rsp, int actionId, cu_error_t* e) {
  rsp->addError(actionId, e);
  cu_rel_error_1(e);
}

// Answers the action with the exception being handled, mapped through the daemon's map.
inline void answerMapped(talm_rmf::RMActionResponse* rsp, int actionId) {
  answerError(rsp, actionId, cls::currentError());
}

}  // namespace configrm::pd
