// What a node start makes of the target's answers: the result code (the last record that
// carries one wins, records without one are passed over), and an error answer that fails the
// target and leaves the result as it was.
#include "rm/config/engine/domain/cfd_startnode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace configrm {
namespace {

qk_structured_data_t* code(uint32_t v) {
  qk_structured_data_t* sd = cu_new_sd_1(1);
  sd->elements[0].data_type = QK_UINT32;
  sd->elements[0].value.val_uint32 = v;
  return sd;
}
qk_structured_data_t* text(const char* v) {
  qk_structured_data_t* sd = cu_new_sd_1(1);
  sd->elements[0].data_type = QK_CHAR_PTR;
  sd->elements[0].value.ptr_char = const_cast<char*>(v);
  return sd;
}

// Hands one answer to the target as the client library would.
void answer(StartNodeOp& op, const char* action, std::vector<qk_structured_data_t*> sds,
            int32_t err) {
  RMACInvokeClassActionRequestV1 req("ZOV.PeerDomain", action, nullptr, 0, nullptr);
  op.setRequest(&req);
  vk_class_action_rsp_2_t r{};
  r.vk_error.vk_errnum = err;
  r.vk_error.vk_error_msg = const_cast<char*>(err ? "2610-412 The daemon is stopping." : "");
  r.vk_sd_count = uint32_t(sds.size());
  r.vk_sds = sds.data();
  RMACClassActionResponseV1 resp(&r);
  EXPECT_EQ(op.handleCallback(&resp), 0);
  for (qk_structured_data_t* sd : sds) std::free(sd);
}

TEST(StartNodeOp, AnswersSetTheResultOrFailTheTarget) {
  struct Case {
    const char* what;
    const char* action;
    std::vector<qk_structured_data_t*> sds;
    int32_t err;
    int32_t result;
    bool failed;
  };
  Case cases[] = {
      {"started", "StartNode", {code(0)}, 0, 0, false},
      {"busy", "StartNode", {code(1)}, 0, 1, false},
      {"already online here", "StartNode", {code(3)}, 0, 3, false},
      {"domain unknown", "StartNode", {code(4)}, 0, 4, false},
      {"the last code wins", "StartNode", {code(4), code(2)}, 0, 2, false},
      {"a record without a code is passed over", "StartNode", {code(3), text("x")}, 0, 3, false},
      {"no records", "StartNode", {}, 0, 7, false},
      {"an error answer keeps the result", "StartNode", {code(0)}, 412, 7, true},
      {"a refused configuration", "InitConfig", {}, 412, 7, true},
      {"an accepted configuration", "InitConfig", {code(0)}, 0, 7, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartNodeOp op("n2", 0x22, 2, nullptr);
    op.startResult = 7;
    op.setOpState(kTgtRunning);
    answer(op, c.action, c.sds, c.err);
    EXPECT_EQ(op.startResult, c.result);
    EXPECT_EQ(op.getOpState() == kTgtOpFailed, c.failed);
  }
}

}  // namespace
}  // namespace configrm
