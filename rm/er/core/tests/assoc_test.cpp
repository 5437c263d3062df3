// ZOV.Association: definitions with their checks, changes that move the reference on the
// condition's registration, removal with a condition or a response, the class action that
// switches active flags, start-up registration, and the propagation of a condition's events.
#include <set>

#include "platform/cu/cu_rsrc.h"
#include "rm/er/core/tests/er_fixture.h"

namespace {

using namespace ertest;
using Answers = std::vector<std::pair<int, std::string>>;

struct Associations : Manager {
  qk_resource_handle_t c1, c2, r1, r2;
  void SetUp() override {
    Manager::SetUp();
    c1 = condition("c1");
    c2 = condition("c2");
    r1 = response("r1");
    r2 = response("r2");
  }
  int refs(const qk_resource_handle_t& c) { return cond(c)->assocCount; }
  // The class action setActiveFlags: the results (1 and a handle each) and the error.
  std::vector<qk_resource_handle_t> setActive(qk_structured_data_t* in, int action = 0,
                                              std::string* err = nullptr) {
    RMActionResponse r(0, "", noSend);
    as->invokeClassAction(&r, action, in);
    EXPECT_TRUE(r.isDone());
    std::vector<qk_resource_handle_t> out;
    std::string e = "none";
    for (auto& x : r.entries()) {
      if (x.error.get()) e = code(x.error.get());
      if (x.result) {
        EXPECT_EQ(x.result->count, 2u);
        EXPECT_EQ(x.result->elements[0].value.val_int32, 1);
        out.push_back(*x.result->elements[1].value.ptr_rsrc_handle);
      }
    }
    if (err) *err = e;
    return out;
  }
  qk_structured_data_t* input(qk_data_type_t t0, qk_array_t* a0, qk_data_type_t t1, qk_array_t* a1,
                              uint32_t count = 2) {
    qk_structured_data_t* sd = cu_new_sd_1(count);
    if (count > 0) sd->elements[0].data_type = t0, sd->elements[0].value.ptr_array = a0;
    if (count > 1) sd->elements[1].data_type = t1, sd->elements[1].value.ptr_array = a1;
    inputs.emplace_back(sd, &std::free);
    return sd;
  }
  std::vector<std::unique_ptr<qk_structured_data_t, void (*)(void*)>> inputs;
};

TEST_F(Associations, DefinitionsAndTheirChecks) {
  qk_resource_handle_t a = association(c1, r1, 1);
  EXPECT_EQ(refs(c1), 1) << "an active association takes one reference";
  EXPECT_EQ(assoc(a)->registered, 1);
  uint32_t variety = 0, active = 9;
  column(as, a, "Variety", QK_UINT32, &variety);
  column(as, a, "ActiveFlag", QK_UINT32, &active);
  EXPECT_EQ(variety, 1u);
  EXPECT_EQ(active, 1u);

  qk_resource_handle_t b = association(c1, r2);  // without ActiveFlag: inactive
  EXPECT_EQ(refs(c1), 1);
  column(as, b, "ActiveFlag", QK_UINT32, &active);
  EXPECT_EQ(active, 0u) << "the column's default";

  qk_resource_handle_t nowhere = c1;
  nowhere.id[3] ^= 0xff;
  uint64_t other = rmcp->getNodeId() + 1;
  struct Case {
    const char* what;
    std::vector<rm_attribute_value> v;
    const char* code;
    uint32_t id;
  } cases[] = {
      {"same pair", {handleValue(4, &c1), handleValue(5, &r1)}, "2636-059", 0x202},
      {"no response", {handleValue(4, &c2)}, "2636-013", 0x18006},
      {"variety", {u32(2, 1), handleValue(4, &c2), handleValue(5, &r1)}, "2636-002", 0x18000},
      {"flag 2", {handleValue(4, &c2), handleValue(5, &r1), u32(3, 2)}, "2636-058", 0x1000f},
      {"no condition", {handleValue(4, &nowhere), handleValue(5, &r1)}, "2636-051", 0x1000f},
      {"no response there", {handleValue(4, &c2), handleValue(5, &nowhere)}, "2636-052", 0x1000f},
      {"other node",
       {handleValue(4, &c2), handleValue(5, &r1),
        arrayValue(6, QK_UINT64_ARRAY, vals.u64s({other}))},
       "2636-071",
       0x1000f},
      {"twice", {handleValue(4, &c2), handleValue(4, &c2)}, "2636-006", 0x18004},
      {"bad id", {u32(7, 1)}, "2636-000", 0x18000},
  };
  for (auto& c : cases) {
    std::string err;
    uint32_t eid = 0;
    define(as, c.v, &err, &eid);
    EXPECT_EQ(err, c.code) << c.what;
    EXPECT_EQ(eid, c.id) << c.what;
  }
  // The text of the missing attribute names it.
  RMDefineResourceResponse r(0, "", noSend);
  rm_attribute_value only = handleValue(4, &c2);
  as->defineResource(&r, nullptr, &only, 1);
  ASSERT_NE(r.error(), nullptr);
  ASSERT_GE(r.error()->cu_arg_cnt, 1u);
  EXPECT_STREQ(r.error()->cu_args[0].cu_arg_value.cu_arg_char_str, "EventResponseHandle");
  EXPECT_EQ(enumerate(as).size(), 2u);
  // A name is free text: not checked, not unique.
  define(as, {text(1, "  same  "), handleValue(4, &c2), handleValue(5, &r1)});
  define(as, {text(1, "  same  "), handleValue(4, &c2), handleValue(5, &r2)});
}

TEST_F(Associations, ChangesMoveTheReferenceAndAreAllOrNothing) {
  qk_resource_handle_t a = association(c1, r1, 1);
  RMRcp* rcp = as->findRcpByHandle(&a);
  // A name alone does not touch the registration.
  EXPECT_TRUE(set(rcp, {text(1, "renamed")}).empty());
  EXPECT_EQ(refs(c1), 1);
  // Moving to another condition: the new one first, then the old one gives back.
  EXPECT_TRUE(set(rcp, {handleValue(4, &c2)}).empty());
  EXPECT_EQ(refs(c1), 0);
  EXPECT_EQ(refs(c2), 1);
  // Inactive: the reference goes back.
  EXPECT_TRUE(set(rcp, {u32(3, 0)}).empty());
  EXPECT_EQ(refs(c2), 0);
  EXPECT_EQ(assoc(a)->registered, 0);
  // Active again together with a new condition: exactly one reference, on the new one.
  EXPECT_TRUE(set(rcp, {u32(3, 1), handleValue(4, &c1)}).empty());
  EXPECT_EQ(refs(c1), 1);
  EXPECT_EQ(refs(c2), 0);
  // The pair it already has.
  EXPECT_EQ(set(rcp, {handleValue(4, &c1)}), (Answers{{4, "2636-059"}}));
  // A bad value fails the whole request: the name is not stored either.
  EXPECT_EQ(set(rcp, {text(1, "kept?"), u32(3, 3)}), (Answers{{3, "2636-058"}}));
  EXPECT_EQ(column(as, a, "Name", QK_CHAR_PTR), "renamed");
  EXPECT_EQ(set(rcp, {handleValue(0, &a), arrayValue(6, QK_UINT64_ARRAY, vals.u64s({1}))}),
            (Answers{{0, "2636-005"}, {6, "2636-005"}}));
  qk_resource_handle_t nowhere = r1;
  nowhere.id[2] ^= 1;
  EXPECT_EQ(set(rcp, {handleValue(5, &nowhere)}), (Answers{{5, "2636-052"}}));
  EXPECT_EQ(refs(c1), 1);
}

TEST_F(Associations, RemovalWithTheResponseGivesTheReferenceBackWithTheConditionNot) {
  qk_resource_handle_t a1 = association(c1, r1, 1);
  qk_resource_handle_t a2 = association(c2, r1, 1);
  qk_resource_handle_t a3 = association(c2, r2, 1);
  EXPECT_EQ(refs(c2), 2);
  EXPECT_EQ(undefine(er, {r1}), (std::vector<std::string>{"none"}));
  EXPECT_EQ(as->findRcpByHandle(&a1), nullptr);
  EXPECT_EQ(as->findRcpByHandle(&a2), nullptr);
  EXPECT_EQ(refs(c1), 0);
  EXPECT_EQ(refs(c2), 1);
  EXPECT_EQ(undefine(cd, {c2}), (std::vector<std::string>{"none"}));
  EXPECT_EQ(as->findRcpByHandle(&a3), nullptr);
  EXPECT_TRUE(enumerate(as).empty());
  // Undefine of the association itself gives its reference back.
  qk_resource_handle_t a4 = association(c1, r2, 1);
  EXPECT_EQ(refs(c1), 1);
  qk_resource_handle_t unknown = a4;
  unknown.id[0] ^= 1;
  EXPECT_EQ(undefine(as, {a4, unknown}), (std::vector<std::string>{"none", "2636-003"}));
  EXPECT_EQ(refs(c1), 0);
  // Reading a removed association's attributes.
  EXPECT_EQ(as->findRcpByHandle(&a4), nullptr);
}

TEST_F(Associations, SetActiveFlagsAndItsRefusals) {
  qk_resource_handle_t a = association(c1, r1, 0), b = association(c2, r1, 1);
  EXPECT_EQ(refs(c2), 1);
  qk_resource_handle_t notOne = c1;
  std::string err;
  auto res = setActive(input(QK_RSRC_HANDLE_PTR_ARRAY, vals.handles({a, notOne, b}), QK_INT32_ARRAY,
                             vals.i32s({1, 1, 1})),
                       0, &err);
  EXPECT_EQ(err, "none");
  ASSERT_EQ(res.size(), 1u);
  EXPECT_TRUE(cu_rsrcs_are_same_1(&res[0], &notOne));
  EXPECT_EQ(refs(c1), 1);
  EXPECT_EQ(refs(c2), 1) << "a flag equal to the current one changes nothing";
  uint32_t active = 0;
  column(as, a, "ActiveFlag", QK_UINT32, &active);
  EXPECT_EQ(active, 1u);
  setActive(
      input(QK_RSRC_HANDLE_PTR_ARRAY, vals.handles({a, b}), QK_INT32_ARRAY, vals.i32s({0, 0})));
  EXPECT_EQ(refs(c1), 0);
  EXPECT_EQ(refs(c2), 0);
  EXPECT_TRUE(
      setActive(input(QK_RSRC_HANDLE_PTR_ARRAY, vals.handles({}), QK_INT32_ARRAY, vals.i32s({})), 0,
                &err)
          .empty());
  EXPECT_EQ(err, "none");

  struct Case {
    const char* what;
    qk_structured_data_t* in;
    int action;
    const char* code;
  } cases[] = {
      {"one element", input(QK_RSRC_HANDLE_PTR_ARRAY, vals.handles({a}), QK_NONE, nullptr, 1), 0,
       "2636-065"},
      {"no input", nullptr, 0, "2636-065"},
      {"lengths",
       input(QK_RSRC_HANDLE_PTR_ARRAY, vals.handles({a}), QK_INT32_ARRAY, vals.i32s({1, 1})), 0,
       "2636-065"},
      {"unsigned flags",
       input(QK_RSRC_HANDLE_PTR_ARRAY, vals.handles({a}), QK_UINT32_ARRAY, vals.u32s({1})), 0,
       "2636-066"},
      {"action 1", nullptr, 1, "2636-064"},
  };
  for (auto& c : cases) {
    setActive(c.in, c.action, &err);
    EXPECT_EQ(err, c.code) << c.what;
  }
  EXPECT_EQ(refs(c1), 0);
}

// The start without qord is a start whose local session is refused: the condition class has
// no session (status 2), no audit writer and no dispatch thread, and still has every active
// association take its reference; each of those registrations tried the session again, in
// vain, so none is registered.
TEST_F(Associations, ActiveAssociationsTakeTheirReferencesAgainAtStart) {
  association(c1, r1, 1);
  association(c2, r1, 0);
  association(c2, r2, 1);
  restart();
  EXPECT_EQ(cd->getSessStatus(ER_SCOPE_LOCAL), 2);
  EXPECT_EQ(cd->getSessHndl(ER_SCOPE_LOCAL), nullptr);
  EXPECT_EQ(cd->getSessStatus(ER_SCOPE_PEER), 0) << "never started";
  EXPECT_EQ(cd->getSessStatus(ER_SCOPE_MGMT), 0) << "never started";
  EXPECT_EQ(cd->auditLog().session(), nullptr) << "no audit definitions without a session";
  EXPECT_EQ(cd->sessEventCBCompleted(ER_SCOPE_LOCAL), 0) << "no dispatch call has run";
  EXPECT_EQ(refs(c1), 1);
  EXPECT_EQ(refs(c2), 1);
  EXPECT_EQ(cond(c1)->registeredFlag, 0);
  EXPECT_EQ(cond(c2)->registeredFlag, 0);
  EXPECT_EQ(enumerate(as).size(), 3u);
}

TEST_F(Associations, AnEventReachesEveryActiveAssociationsResponse) {
  qk_resource_handle_t t1 = response(
      "t1",
      vals.actions({Values::act("a", "echo $ERRM_ER_NAME $ERRM_COND_NAME $ERRM_VALUE", 1, 1)}));
  qk_resource_handle_t t2 =
      response("t2", vals.actions({Values::act("a", "echo $ERRM_ER_NAME", 1, 1)}));
  qk_resource_handle_t t3 =
      response("t3", vals.actions({Values::act("a", "echo $ERRM_ER_NAME", 1, 1)}));
  association(c1, t1, 1);
  association(c1, t2, 1);
  qk_resource_handle_t off = association(c1, t3, 1);
  EXPECT_TRUE(set(as->findRcpByHandle(&off), {u32(3, 0)}).empty());
  association(c2, t3, 1);  // another condition's
  EventBuilder ev(42);
  cond_event_process(cond(c1), ev.name("res0").get());
  ASSERT_TRUE(waitRecords(4));
  settle();
  std::set<std::string> outs;
  for (auto& d : sink.completions()) outs.insert(d.out);
  EXPECT_EQ(outs, (std::set<std::string>{"t1 c1 42\n", "t2\n"}));
}

// Flags other than 0 and 1 are answered as not done and change neither the stored flag nor the
// condition's references; a later switch off gives back exactly the reference that was taken.
TEST_F(Associations, SetActiveFlagsTakesOnlyZeroAndOne) {
  qk_resource_handle_t off = association(c1, r1, 0), on = association(c2, r1, 1);
  for (int32_t bad : {2, -1}) {
    SCOPED_TRACE(bad);
    auto res = setActive(input(QK_RSRC_HANDLE_PTR_ARRAY, vals.handles({off, on}), QK_INT32_ARRAY,
                               vals.i32s({bad, bad})));
    ASSERT_EQ(res.size(), 2u);
    EXPECT_TRUE(cu_rsrcs_are_same_1(&res[0], &off));
    EXPECT_TRUE(cu_rsrcs_are_same_1(&res[1], &on));
    EXPECT_EQ(refs(c1), 0);
    EXPECT_EQ(refs(c2), 1);
    uint32_t a = 9, b = 9;
    column(as, off, "ActiveFlag", QK_UINT32, &a);
    column(as, on, "ActiveFlag", QK_UINT32, &b);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
  }
  setActive(input(QK_RSRC_HANDLE_PTR_ARRAY, vals.handles({on}), QK_INT32_ARRAY, vals.i32s({0})));
  EXPECT_EQ(refs(c2), 0);
}

}  // namespace
