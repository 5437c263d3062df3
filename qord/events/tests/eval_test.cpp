// Evaluation of a registration's expressions on the values of its instances: the event and
// rearm state machine, immediate evaluation, errors of the instance, refreshes, access, the
// protocol-16 view, Quantum attributes and the values carried by events.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/pmsg/qorp.h"
#include "qord/events/tests/fake/fake_engine.h"
#include "qord/spine/qk_qor_msgtbl.h"

namespace {

using fake::event;

constexpr uint16_t kClass = 100;
// These ids follow the order of the dynamic attribute list in SetUp. The persistent attributes
// there count from 0 on their own, so 0 means Value in a registration's expression attribute but
// Name in its list of return attributes.
enum : uint32_t { kValue = 0, kText = 1, kPulse = 2, kRatio = 3 };

// gtest builds a new fixture for each test, so each one starts with its own engine, one session
// and v, the Value instance of handle 1. A test sets v's monitor_result and state before it calls
// reg, because a registration with REG_OPT_IMMED can send its event before reg returns.
struct Eval : ::testing::Test {
  fake::engine e;
  cci_conn* s = nullptr;
  fake::var* v = nullptr;

  void SetUp() override {
    e.add_rm(1, false);
    e.add_class(kClass,
                {fake::dattr(kValue, "Value", QK_INT32, CDB_VT_STATE),
                 fake::dattr(kText, "Text", QK_CHAR_PTR, CDB_VT_STATE),
                 fake::dattr(kPulse, "Pulse", QK_NONE, CDB_VT_QUANTUM),
                 fake::dattr(kRatio, "Ratio", QK_FLOAT64, CDB_VT_QUANTITY)},
                {fake::pattr(0, "Name", QK_CHAR_PTR), fake::pattr(1, "Size", QK_UINT32)});
    s = e.session();
    v = e.variable(e.instance(e.handle(kClass, 1)), kValue);
  }

  // Registers on v and ties v to it (the start answer already came: v has data when its state
  // says so).
  ctb* reg(uint32_t id, uint32_t options, const char* expr, const char* rearm,
           fake::var* on = nullptr, std::vector<uint32_t> ret = {}) {
    // The registered attribute is read from the chosen instance, so the registration and the
    // instance tied to it agree on the attribute even when a test passes its own.
    fake::var* x = on ? on : v;
    uint32_t attr = x->def->attr_id;
    ctb* b = e.registered(s, kClass, id, options, attr, expr, rearm, ret);
    ev_var* list[1] = {&x->ev};
    void* start[1];
    reg_assgn_insts(b, list, 1, start);
    return b;
  }
};

TEST_F(Eval, ValueAboveFiveWithRearmGivesEventThenRearmEvent) {
  v->monitor_result = 0;  // monitoring runs already
  v->state = 0;
  reg(1, REG_OPT_REARM, "Value > 5", "Value < 3");
  // The rows form one sequence, as each depends on the state the row before left behind. The 7
  // satisfies Value > 5 too, yet stays silent because after the 6 only Value < 3 is being tested.
  struct Step {
    int value;
    int events;
    uint32_t flags;
  } steps[] = {
      {4, 0, 0},           // false, no immediate evaluation: nothing
      {6, 1, 0},           // true: the event, rearm armed
      {7, 0, 0},           // rearm false
      {2, 1, EVF_RE_ARM},  // rearm true: rearm event, event expression armed
      {1, 0, 0},           // event expression false
      {9, 1, 0},           // fires again
  };
  for (const Step& st : steps) {
    e.push_i(v, st.value);
    // Taking drains what was sent, so each row sees just the events of its own push.
    auto ev = e.take();
    ASSERT_EQ(int(ev.size()), st.events) << "value " << st.value;
    // Silent rows end here, since there is no first event to look at.
    if (ev.empty()) continue;
    EXPECT_EQ(ev[0].flags, st.flags) << "value " << st.value;
    EXPECT_EQ(ev[0].reg_id, 1u);
    EXPECT_EQ(ev[0].code, 0x20000030u);
    EXPECT_EQ(ev[0].error, 0u);
    ASSERT_EQ(ev[0].entries.size(), 1u);
    EXPECT_EQ(ev[0].entries[0].name, "Value");
    EXPECT_EQ(ev[0].entries[0].type, uint32_t(QK_INT32));
    EXPECT_EQ(int32_t(ev[0].entries[0].slot), st.value);
    EXPECT_EQ(ev[0].class_name, "ZOV.Test");
    EXPECT_EQ(ev[0].node_name, "nodeA");
    EXPECT_EQ(std::memcmp(&ev[0].handle, &e.handle(kClass, 1)->h, 20), 0);
  }
}

TEST_F(Eval, WithoutTheRearmOptionTheRearmEventIsNotSentButTheEventIsArmedAgain) {
  v->monitor_result = 0;
  v->state = 0;
  // The rearm expression still switches the state when its event is suppressed. The 2 has to
  // satisfy Value < 3 for this: a 4 in its place would leave the rearm expression current, and the
  // 8 would send nothing.
  reg(2, 0, "Value > 5", "Value < 3");
  e.push_i(v, 6);
  EXPECT_EQ(e.take().size(), 1u);
  e.push_i(v, 2);  // rearm true: silent
  EXPECT_TRUE(e.take().empty());
  e.push_i(v, 8);  // armed again
  auto ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].flags, 0u);
}

TEST_F(Eval, WithoutARearmExpressionEveryTrueResultSends) {
  v->monitor_result = 0;
  v->state = 0;
  // With no rearm expression there is no second state to wait in, so 6, 7 and 8 each send and only
  // the 1 does not, which gives three.
  reg(3, 0, "Value > 5", nullptr);
  int sent = 0;
  for (int x : {6, 7, 1, 8}) {
    e.push_i(v, x);
    sent += int(e.take().size());
  }
  EXPECT_EQ(sent, 3);
}

TEST_F(Eval, ImmediateEvaluationOfAFalseExpressionSendsOneEventThenFalseIsSilent) {
  v->monitor_result = 0;
  v->state = 0;
  qk_value_t x{};
  x.val_int32 = 1;
  // Storing sets the value without evaluating it. It comes before reg so that the immediate
  // evaluation has data to work on.
  e.store(v, x);
  reg(4, REG_OPT_IMMED | REG_OPT_REARM, "Value > 5", "Value < 3");
  auto ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].flags, EVF_EXPR_FALSE | EVF_IMMED_EVAL);
  // The 2 tells the two states apart: if the rearm expression were current, 2 < 3 would send a
  // rearm event. Silence shows that the false immediate result left the event expression current.
  e.push_i(v, 2);
  EXPECT_TRUE(e.take().empty());
  e.push_i(v, 10);
  ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].flags, 0u);
}

TEST_F(Eval, ImmediateEvaluationWaitsForTheFirstValueOfAnInstanceWithoutData) {
  v->monitor_result = 1;  // a start is outstanding
  v->state = EVX_VS_NOT_MONITORED;
  reg(5, REG_OPT_IMMED, "Value > 5", nullptr);
  EXPECT_TRUE(e.take().empty());
  // The request for an immediate evaluation is kept until data arrives. Without it the 3 would be
  // silent, as 3 > 5 is false.
  e.push_i(v, 3);  // the first value: evaluated as immediate
  auto ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].flags, EVF_EXPR_FALSE | EVF_IMMED_EVAL);
}

TEST_F(Eval, ManagerAwayGivesOneErrorAndTheNextValueIsARefresh) {
  v->monitor_result = 0;
  v->state = 0;
  reg(6, REG_OPT_REARM, "Value > 5", "Value < 3");
  e.push_i(v, 7);
  ASSERT_EQ(e.take().size(), 1u);  // rearm now current
  // The state changes while the rearm expression is current, and the error event still carries no
  // rearm flag.
  v->state = EVX_VS_RM_AWAY;
  v->ev.chained = 0;
  evgen_eval(&v->ev, -1, 0);
  auto ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error, 0x40004u);
  EXPECT_EQ(ev[0].flags, 0u);
  EXPECT_EQ(ev[0].message, "msg " + std::to_string(QMSG_2610_403));
  ASSERT_EQ(ev[0].entries.size(), 1u);
  EXPECT_EQ(ev[0].entries[0].type, uint32_t(QK_NONE)) << "no value with an error";
  // The manager is back: a value that satisfies nothing still reports the refresh, and the
  // error re-armed the event expression.
  e.push_i(v, 4);
  ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].flags, EVF_REFRESH | EVF_EXPR_FALSE);
  e.push_i(v, 8);
  ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].flags, 0u);
}

TEST_F(Eval, InstanceStatesMapToTheirErrors) {
  struct Case {
    uint16_t rh_flags, ri_flags, state;
    uint32_t error;
  } cases[] = {
      {EVX_RH_INVALID, 0, 0, qorp::kErrRsrcNotDefined},
      {0, 0, EVX_VS_SHM_GONE, qorp::kErrShmDamaged},
      {0, 0, EVX_VS_UNSUPPORTED, qorp::kErrDAttrNotSupported},
      {0, 0, EVX_VS_RM_AWAY, qorp::kErrRsrcStale},
      {0, 0, EVX_VS_NOT_MONITORED, qorp::kErrMonitorNotStarted},
      {0, 0, EVX_VS_BY_NOTIFY, qorp::kErrMonitorNoData},
      {0, EVX_RI_REDIRECTED, 0,
       qorp::kErrNotOnNode},  // suspended: a local client hears "not available"
  };
  uint32_t id = 10;
  for (const Case& c : cases) {
    // Each row gets a resource of its own, with id serving as both handle and registration number,
    // so no state carries over from one row to the next.
    fake::var* x = e.variable(e.instance(e.handle(kClass, id)), kValue);
    x->monitor_result = 0;
    x->state = c.state;
    x->inst->rec->flags = c.rh_flags;
    x->inst->flags = c.ri_flags;
    reg(id, 0, "Value > 5", nullptr, x);
    x->ev.chained = 0;
    evgen_eval(&x->ev, -1, 0);
    auto ev = e.take();
    // Registering may already have sent something, so the row asks for at least one event and
    // checks the last.
    ASSERT_FALSE(ev.empty()) << std::hex << c.error;
    EXPECT_EQ(ev.back().error, c.error);
    ++id;
  }
}

TEST_F(Eval, AValueByNotificationIsNoErrorOnceOneHasArrived) {
  v->monitor_result = 0;
  v->state = EVX_VS_BY_NOTIFY;
  reg(30, REG_OPT_IMMED, "Value > 5", nullptr);
  auto ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error, 0x40019u) << "monitoring started, no value yet";
  qk_value_t x{};
  x.val_int32 = 9;
  e.store(v, x);  // the first notification: the state keeps saying "by notification"
  evgen_eval(&v->ev, -1, 0);
  ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error, 0u);
  EXPECT_EQ(ev[0].flags, EVF_IMMED_EVAL) << "the immediate evaluation waited for the value";
}

TEST_F(Eval, UndefinedResourceTravelsAsUnassignWithItsValue) {
  v->monitor_result = 0;
  v->state = 0;
  reg(20, 0, "Value > 5", nullptr);
  qk_value_t x{};
  // The 1 fails Value > 5 on purpose: the event then comes from the undefined resource and not
  // from the expression.
  x.val_int32 = 1;
  e.store(v, x);
  v->inst->rec->flags = EVX_RH_UNDEFINED;
  evgen_eval(&v->ev, -1, 0);
  auto ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error, 0u) << "later protocols learn of it through the unassign flags";
  EXPECT_EQ(ev[0].flags, EVF_UNASSIGN | EVF_UNASSIGN_UNDEF | EVF_EXPR_FALSE);
  EXPECT_EQ(int32_t(ev[0].entries[0].slot), 1);
}

TEST_F(Eval, ProtocolSixteenSeesNoHighFlagsNoNodeNameAndTheUndefinedError) {
  cci_conn* old = e.session(false, 16);
  // reg registers on s, so the older session has to replace it first.
  s = old;
  v->monitor_result = 0;
  v->state = 0;
  ctb* b = reg(21, 0, "Value > 5", nullptr);
  EXPECT_EQ(b->version, 16);
  v->inst->rec->flags = EVX_RH_UNDEFINED;
  evgen_eval(&v->ev, -1, 0);
  auto ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, 0x20000006u);
  EXPECT_EQ(ev[0].error, 0x40002u);
  // The inverted mask is 0xFC0, so bits 6 to 11 must be clear; the next check wants bit 5 set.
  EXPECT_EQ(ev[0].flags & ~0xFFFFF03Fu, 0u);
  EXPECT_EQ(ev[0].flags & 0x20u, 0x20u);
  EXPECT_EQ(ev[0].node_name, "");
}

TEST_F(Eval, QuantumSendsForEveryNonZeroReportAndReadsZeroAfterwards) {
  fake::var* q = e.variable(v->inst, kPulse);
  q->monitor_result = 0;
  q->state = 0;
  ctb* b = reg(22, 0, "Pulse", nullptr, q);
  // Naming just the Quantum leaves no expression to evaluate, and the reported value itself
  // decides. Of 1, 0, 5 and 1 three are non-zero, and the last 1 counts although that value was
  // reported before.
  EXPECT_EQ(reg_of(b)->expr, nullptr);
  int sent = 0;
  for (uint64_t x : {1ull, 0ull, 5ull, 1ull}) {
    qk_value_t val{};
    val.val_uint64 = x;
    e.push(q, val);
    EXPECT_EQ(q->value.val_uint64, 0u);
    sent += int(e.take().size());
  }
  EXPECT_EQ(sent, 3);
}

TEST_F(Eval, AnEvaluationFailureIsAnEventErrorNotALogEntry) {
  fake::var* r = e.variable(v->inst, kRatio);
  r->monitor_result = 0;
  r->state = 0;
  reg(23, REG_OPT_REARM, "Ratio / 0 > 1", nullptr, r);
  e.push_i(r, 4);
  auto ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error, 0x40005u);
  EXPECT_EQ(ev[0].message, "msg " + std::to_string(QMSG_2610_404));
}

TEST_F(Eval, AccessDeniedIsReportedOnceAndTheResourceLeavesTheRegistration) {
  v->monitor_result = 0;
  v->state = 0;
  v->inst->denied = true;
  ctb* b = reg(24, 0, "Value > 5", nullptr);
  // The resource is put on the registration's own list by handle, so that the denial has something
  // to remove. The removal shows up as a recorded punreg call of kind 1 with one handle.
  reg_add_refresh_event_rsrc_list(b, &v->inst->rec->h, 1, 0, 0, 0);
  e.push_i(v, 9);
  auto ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error, 0x40010u);
  bool punreg = false;
  for (auto& c : e.calls)
    if (c.what == "punreg" && c.kind == 1 && c.handles.size() == 1) punreg = true;
  EXPECT_TRUE(punreg);
  e.push_i(v, 10);
  EXPECT_TRUE(e.take().empty()) << "an inactive predicate stays silent";
}

TEST_F(Eval, StringValuesAndReturnAttributesTravelInTheDataArea) {
  fake::var* t = e.variable(v->inst, kText);
  t->monitor_result = 0;
  t->state = 0;
  qk_value_t name{};
  name.ptr_char = strdup("disk0");
  v->inst->cache[0] = {QK_CHAR_PTR, name};
  // The pattern matches "abc". A return attribute that is not cached does not stop the event: it
  // is left out and flagged, so the entries are the value and Name.
  reg(25, 0, "Text ?= 'ab*'", nullptr, t, {0, 1});  // Size (1) is not cached
  qk_value_t x{};
  x.ptr_char = strdup("abc");
  e.push(t, x);
  auto ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].flags, EVF_MISSING_PATTR);
  ASSERT_EQ(ev[0].entries.size(), 2u);
  EXPECT_EQ(ev[0].entries[0].text, "abc");
  EXPECT_EQ(ev[0].entries[1].name, "Name");
  EXPECT_EQ(ev[0].entries[1].text, "disk0");
}

TEST_F(Eval, PreviousAndRawViewsReachTheExpression) {
  v->monitor_result = 0;
  v->state = 0;
  // The differences are 12 - 5 = 7, which is silent, and 30 - 12 = 18, which passes the limit of
  // 10. The first push has no earlier sample and sends nothing.
  reg(26, 0, "Value - Value@P > 10", nullptr);
  e.push_i(v, 5);
  e.push_i(v, 12);  // +7
  EXPECT_TRUE(e.take().empty());
  e.push_i(v, 30);  // +18
  EXPECT_EQ(e.take().size(), 1u);
}

TEST_F(Eval, OnlyTheNamedRegistrationIsEvaluatedAndEachRegistrationKeepsItsOwnState) {
  v->monitor_result = 0;
  v->state = 0;
  reg(27, 0, "Value > 5", "Value < 3");
  ctb* b2 = reg(28, 0, "Value > 100", nullptr);
  e.push_i(v, 200);
  auto ev = e.take();
  ASSERT_EQ(ev.size(), 2u);
  e.push_i(v, 150);  // 27 waits for its rearm; 28 fires again
  ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].reg_id, 28u);
  qk_value_t x{};
  x.val_int32 = 300;
  // The value is stored and not pushed, so the only evaluation is the explicit one below, which
  // names the second registration by its tracking index where other tests pass -1.
  e.store(v, x);
  evgen_eval(&v->ev, int32_t(b2->trk_index), 0);
  ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].reg_id, 28u);
}

}  // namespace
