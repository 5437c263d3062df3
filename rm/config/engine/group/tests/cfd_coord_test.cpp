// How one class's answer to a coordination request turns into accept, reject or the error the
// stopped request fails with.
#include "rm/config/engine/group/cfd_coord.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using configrm::coordinationAnswer;

// One answer of a class and the outcome expected from it. Fields for elements beyond the row's
// count are not used.
struct Case {
  const char* what;
  int elements;          // -1: no value at all
  qk_data_type_t type0;  // of element 0
  uint32_t code;
  const char* text;  // element 1 when not null
  int32_t answerError;
  uint32_t accepted;
  // A value of -1 means that an error must be held but its number is not compared.
  int message;  // of the error, 0: none held
};

TEST(ConfigCoordination, AnswersBecomeAcceptRejectOrTheErrorToReport) {
  const Case cases[] = {
      {"no value accepts", -1, QK_NONE, 0, nullptr, 0, 1, 0},
      {"1 accepts", 1, QK_UINT32, 1, nullptr, 0, 1, 0},
      {"0 without a text rejects quietly", 1, QK_UINT32, 0, nullptr, 0, 0, 0},
      {"0 with a text names the class", 2, QK_UINT32, 0, "jobs are running", 0, 0, 54},
      {"another code is invalid", 1, QK_UINT32, 7, nullptr, 0, 0, 55},
      {"a value without elements is invalid", 0, QK_NONE, 0, nullptr, 0, 0, 55},
      {"element 0 of another type is invalid", 1, QK_INT32, 1, nullptr, 0, 0, 55},
      {"an error answer rejects with that error", 1, QK_UINT32, 1, nullptr, 0x1000d, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Elements -1 gives a null pointer, the case of an answer without structured data; otherwise
    // the block is released with free.
    std::unique_ptr<qk_structured_data_t, void (*)(void*)> sd(
        c.elements >= 0 ? cu_new_sd_1(uint32_t(c.elements)) : nullptr, std::free);
    if (c.elements >= 1) {
      sd->elements[0].data_type = c.type0;
      // The code is stored as val_uint32 even in the QK_INT32 row, so that row differs from the
      // accepting one by its type tag alone.
      sd->elements[0].value.val_uint32 = c.code;
    }
    if (c.elements >= 2) {
      sd->elements[1].data_type = QK_CHAR_PTR;
      sd->elements[1].value.ptr_char = const_cast<char*>(c.text);
    }
    // Each row passes an answer record with a text; only a nonzero error number makes it a
    // failure.
    vk_errnum_t answer{c.answerError, const_cast<char*>("the action failed"), nullptr};
    cu_error_t* e = nullptr;
    EXPECT_EQ(coordinationAnswer("ZOV.Sample", &answer, sd.get(), &e), c.accepted);
    if (c.message == 0) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    if (c.message > 0) {
      EXPECT_EQ(e->cu_msg_num, c.message);
      EXPECT_EQ(e->cu_error_id, 25);
    }
    if (c.message == 54) {
      ASSERT_EQ(e->cu_arg_cnt, 2u);
      EXPECT_STREQ(e->cu_args[0].cu_arg_value.cu_arg_char_str, "ZOV.Sample");
      EXPECT_STREQ(e->cu_args[1].cu_arg_value.cu_arg_char_str, "jobs are running");
    }
    if (c.message == 55) {
      ASSERT_EQ(e->cu_arg_cnt, 1u);
      // The argument is the invalid code itself, 7 in that row, or -1 when the answer held no code
      // of the right type.
      EXPECT_EQ(e->cu_args[0].cu_arg_value.cu_arg_int, c.code == 7 ? 7 : -1);
    }
    // The error made by coordinationAnswer belongs to the caller, so the test releases it.
    cu_rel_error_1(e);
  }
}

// The row with flags 3 shows that the All action wins when a class has both. Flags 1 with 0x8000
// is asked only when extended is 1, while 0x2000 is asked even when it is 0. Flags 0 is not asked,
// whatever the properties.
TEST(ConfigCoordination, OnlyTheAllActionIsAskedOfEveryMember) {
  using configrm::ClassWithAction;
  using configrm::coordinationActionFor;
  const struct {
    uint32_t flags, properties;
    unsigned extended;
    const char* asked;  // null: not asked
  } cases[] = {
      {2, 0x8000, 0, "configCoordinationAll"},
      {3, 0x2000, 1, "configCoordinationAll"},
      {1, 0x8000, 0, nullptr},
      {1, 0x8000, 1, "configCoordination"},
      {1, 0x2000, 0, "configCoordination"},
      {0, 0x2000, 1, nullptr},
  };
  for (const auto& c : cases) {
    ClassWithAction entry{c.flags, c.properties, "ZOV.Sample"};
    const char* got = coordinationActionFor(entry, c.extended);
    SCOPED_TRACE(std::to_string(c.flags) + "/" + std::to_string(c.properties) + "/" +
                 std::to_string(c.extended));
    if (c.asked)
      EXPECT_STREQ(got, c.asked);
    else
      EXPECT_EQ(got, nullptr);
  }
}

}  // namespace
