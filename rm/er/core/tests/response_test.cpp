// ZOV.EventResponse: definitions and their checks, the checks of actions, changes and removal,
// and the choice of the actions that run for an event (event type, the resource-undefined rule
// and the time windows).
#include <ctime>

#include "rm/er/core/tests/er_fixture.h"

namespace {

using namespace ertest;
using Action = Values::Action;

// Drives the response class at three levels. Definitions, changes and removals go through the
// manager and are judged by the error code and by what the table or the enumeration holds
// afterwards. Action arrays are also handed straight to ValidateActions, and events are queued so
// that commands run and their completion records can be read from the sink. The type adds nothing
// to Manager; it gives these tests their own suite name. The choice of actions by time is tested
// without it, through erActionApplies and fixed times.
struct Responses : Manager {};

TEST_F(Responses, ANameAloneStoresTheHandleTheNameAndTheLocalNode) {
  qk_resource_handle_t h = response("r1");
  ASSERT_NE(er->findRcpByHandle(&h), nullptr);
  EXPECT_EQ(column(er, h, "Name", QK_CHAR_PTR), "r1");
  RMColumn n{"NodeIDs", QK_UINT64_ARRAY, {}};
  er->getResourceTable()->getValuesByKey(&h, &n, 1);
  // Must stop the test on failure, since the next lines read through this pointer.
  ASSERT_NE(n.value.ptr_array, nullptr);
  ASSERT_EQ(n.value.ptr_array->count, 1u);
  EXPECT_EQ(n.value.ptr_array->elements[0].val_uint64, rmcp->getNodeId());
  // The array that getValuesByKey put into the column is released by the caller, after the last
  // read of its elements.
  cu_free_value_1(QK_UINT64_ARRAY, &n.value);
  EXPECT_EQ(enumerate(er).size(), 1u);
  // After the restart the response has to be found under the handle given before it, so the handle
  // must come from the stored row and not be made anew.
  restart();
  EXPECT_EQ(enumerate(er).size(), 1u);
  EXPECT_NE(er->findRcpByHandle(&h), nullptr) << "stored responses come back at start";
}

TEST_F(Responses, RefusedDefinitionsStoreNothing) {
  // Makes the name "taken" a duplicate for one of the rows below, and is the one response the
  // final count may find.
  response("taken");
  // Differs from the local node's id by construction, whatever that id is.
  uint64_t other = rmcp->getNodeId() + 1;
  struct Case {
    const char* what;
    std::vector<rm_attribute_value> v;
    const char* code;
    uint32_t id;
  } cases[] = {
      {"bad id", {text(ER_ATTR_NAME, "x"), text(7, "y")}, "2636-000", 0x18000},
      {"twice", {text(ER_ATTR_NAME, "x"), text(ER_ATTR_NAME, "y")}, "2636-006", 0x18000},
      {"type", {u32(ER_ATTR_NAME, 1)}, "2636-007", 0x18005},
      {"variety", {text(ER_ATTR_NAME, "x"), u32(ER_ATTR_VARIETY, 1)}, "2636-002", 0x18000},
      {"no name",
       {arrayValue(ER_ATTR_ACTIONS, QK_SD_PTR_ARRAY, vals.actions(std::vector<Action>{}))},
       "2636-013",
       0x18006},
      {"blanks", {text(ER_ATTR_NAME, "   ")}, "2636-068", 0x18000},
      {"empty", {text(ER_ATTR_NAME, "")}, "2636-068", 0x18000},
      {"quote", {text(ER_ATTR_NAME, "a\"b")}, "2636-069", 0x18000},
      {"taken", {text(ER_ATTR_NAME, "taken")}, "2636-017", 0x18000},
      {"other node",
       {text(ER_ATTR_NAME, "x"), arrayValue(ER_ATTR_NODEIDS, QK_UINT64_ARRAY, vals.u64s({other}))},
       "2636-071",
       0x1000f},
      {"no node",
       {text(ER_ATTR_NAME, "x"), arrayValue(ER_ATTR_NODEIDS, QK_UINT64_ARRAY, vals.u64s({}))},
       "2636-071",
       0x1000f},
      {"bad action",
       {text(ER_ATTR_NAME, "x"),
        arrayValue(ER_ATTR_ACTIONS, QK_SD_PTR_ARRAY, vals.actions({Values::act("a", "true", 4)}))},
       "2636-027",
       0x18000},
  };
  for (auto& c : cases) {
    std::string err;
    // Fresh for each row, so that a code or id left by the previous row cannot pass for this one's
    // answer.
    uint32_t eid = 0;
    define(er, c.v, &err, &eid);
    EXPECT_EQ(err, c.code) << c.what;
    EXPECT_EQ(eid, c.id) << c.what;
  }
  // A row that was refused but still left something behind would raise this above the 1 that
  // stands for "taken".
  EXPECT_EQ(enumerate(er).size(), 1u);
}

// An action array without elements and one holding a single structure without fields are both
// accepted, although ValidateActions answers 2636-018 to an empty list and 2636-020 to a structure
// with too few fields. The paths for defining and changing a response therefore have to recognise
// these two forms before they check actions.
TEST_F(Responses, EmptyActionsAreStoredUnchecked) {
  qk_structured_data_t* none = cu_new_sd_1(0);
  qk_array_t* one = vals.actions(std::vector<qk_structured_data_t*>{none});
  qk_array_t* zero = vals.actions(std::vector<Action>{});
  qk_resource_handle_t a = response("a", one);
  qk_resource_handle_t b = response("b", zero);
  // Each response gets the other one's form, so the change is tried in both directions: one empty
  // structure to no elements, and back.
  EXPECT_TRUE(
      set(er->findRcpByHandle(&a), {arrayValue(ER_ATTR_ACTIONS, QK_SD_PTR_ARRAY, zero)}).empty());
  EXPECT_TRUE(
      set(er->findRcpByHandle(&b), {arrayValue(ER_ATTR_ACTIONS, QK_SD_PTR_ARRAY, one)}).empty());
}

TEST_F(Responses, ActionChecksStopAtTheFirstFailure) {
  // Gives the message code and, if the error's first argument is an integer, that integer too. It
  // is the position of the failing action, counted from 0: "2636-026 1" means the second action
  // has a value out of range.
  auto check = [&](std::vector<Action> as) {
    cu_error_t* e = nullptr;
    rm_attribute_value v = arrayValue(ER_ATTR_ACTIONS, QK_SD_PTR_ARRAY, vals.actions(as));
    // The return value is 0 even for refused actions; the verdict comes back through the error
    // pointer alone, so a caller that looks only at the return value would miss it.
    EXPECT_EQ(er->ValidateActions(v, "test", &e), 0);
    std::string out = code(e);
    if (e && e->cu_arg_cnt > 0 && e->cu_args[0].cu_arg_type == CU_ERROR_ARG_INT)
      out += " " + std::to_string(e->cu_args[0].cu_arg_value.cu_arg_int);
    // Released only after the code and the argument have been copied into the string.
    cu_rel_error_1(e);
    return out;
  };
  Action ok;
  // Copies the valid action and changes the copy, so a row differs from a passing action just in
  // the fields its lambda sets.
  auto with = [&](auto change) {
    Action a = ok;
    change(a);
    return a;
  };
  // Needs its own name: two actions of one response that share a name are refused with 2636-023.
  Action b = with([](Action& a) { a.name = "b"; });
  // Some rows break two rules at once to pin the order of the checks. The repeated name with event
  // type 9 must give the name's code 2636-023, not the 2636-027 of a bad event type.
  struct Case {
    const char* what;
    std::vector<Action> actions;
    const char* want;
  } cases[] = {
      {"good", {ok, b}, "none"},
      {"none at all", {}, "2636-018"},
      {"same name, later field also wrong",
       {ok, with([](Action& a) { a.eventType = 9; })},
       "2636-023"},
      {"week day 127",
       {with([](Action& a) { a.weekDay = {127}, a.start = {0}, a.end = {0}; })},
       "none"},
      {"week day 128",
       {with([](Action& a) { a.weekDay = {128}, a.start = {0}, a.end = {0}; })},
       "2636-026 0"},
      {"second action 86401",
       {ok,
        with([](Action& a) { a.name = "b", a.weekDay = {0}, a.start = {86401}, a.end = {86401}; })},
       "2636-026 1"},
      {"86400 both",
       {with([](Action& a) { a.weekDay = {0}, a.start = {86400}, a.end = {86400}; })},
       "none"},
      {"end 86401",
       {with([](Action& a) { a.weekDay = {0}, a.start = {0}, a.end = {86401}; })},
       "2636-026 0"},
      {"empty window",
       {with([](Action& a) { a.weekDay = {0}, a.start = {3600}, a.end = {3600}; })},
       "none"},
      {"end before start",
       {with([](Action& a) { a.weekDay = {0}, a.start = {3600}, a.end = {3599}; })},
       "2636-028 0"},
      {"week days longer",
       {with([](Action& a) {
         // Two week days against one start time: the arrays of a window must have equal lengths,
         // and this pair has a code of its own, 2636-024.
         a.weekDay = {0, 0}, a.start = {0}, a.end = {0};
       })},
       "2636-024 0"},
      {"end longer, range-checked first",
       {with([](Action& a) {
         // The lengths differ here too (one start, two ends), but 99999 is above 86400 and the
         // range is checked first, so 2636-026 wins over 2636-025.
         a.weekDay = {0}, a.start = {0}, a.end = {0, 99999};
       })},
       "2636-026 0"},
      {"end longer",
       {with([](Action& a) {
         // Same lengths as the row before, but 0 and 5 are both in range, so the mismatch itself
         // is reported.
         a.weekDay = {0}, a.start = {0}, a.end = {0, 5};
       })},
       "2636-025 0"},
      {"event type 0", {with([](Action& a) { a.eventType = 0; })}, "2636-027 0"},
      {"event type 4", {with([](Action& a) { a.eventType = 4; })}, "2636-027 0"},
      {"event type 3", {with([](Action& a) { a.eventType = 3; })}, "none"},
      {"check 2", {with([](Action& a) { a.check = 2; })}, "2636-027 0"},
      {"stdout 2", {with([](Action& a) { a.stdoutFlag = 2; })}, "2636-027 0"},
      {"undef -5", {with([](Action& a) { a.undefRes = -5; })}, "none"},
  };
  for (auto& c : cases) EXPECT_EQ(check(c.actions), c.want) << c.what;

  // Fields of the wrong number or type.
  auto raw = [&](qk_structured_data_t* sd) {
    cu_error_t* e = nullptr;
    rm_attribute_value v = arrayValue(ER_ATTR_ACTIONS, QK_SD_PTR_ARRAY, vals.actions({sd}));
    er->ValidateActions(v, "test", &e);
    std::string out = code(e);
    if (e && e->cu_arg_cnt > 1 && e->cu_args[1].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
      out += std::string(" ") + e->cu_args[1].cu_arg_value.cu_arg_char_str;
    cu_rel_error_1(e);
    return out;
  };
  // An action has exactly eleven fields: ten are too few (2636-020) and twelve too many
  // (2636-019), with a separate code for each.
  qk_structured_data_t* few = cu_new_sd_1(10);
  EXPECT_EQ(raw(few), "2636-020");
  qk_structured_data_t* many = cu_new_sd_1(12);
  EXPECT_EQ(raw(many), "2636-019");
  // In the order of the structure's elements, because one index picks both the element to spoil
  // and the name expected in the error. A new or moved field must change this list and the loop's
  // bound.
  const char* names[] = {"ActionName",      "WeekDay",   "StartTime",       "EndTime",
                         "Command",         "EventType", "CheckReturnCode", "ReturnCode",
                         "StandardOutFlag", "EnvList",   "UndefResFlag"};
  for (int field = 0; field < 11; ++field) {
    // A new valid action each round, so exactly one field is wrong at a time.
    qk_structured_data_t* sd = vals.action(ok);
    // A wrong type of a value held in place (a pointer field's value is freed first).
    cu_free_value_1(sd->elements[field].data_type, &sd->elements[field].value);
    // Comes after the free, which needs the old type to know whether the value points to memory.
    // No field is of type QK_INT64, so this is wrong for all eleven.
    sd->elements[field].data_type = QK_INT64;
    EXPECT_EQ(raw(sd), std::string("2636-021 ") + names[field]) << field;
  }
}

TEST_F(Responses, ChangesAreCheckedValueByValueAndThosePassingAreStored) {
  qk_resource_handle_t h = response("r1");
  response("r2");
  RMRcp* rcp = er->findRcpByHandle(&h);
  // A response's own current name counts as taken as well, so setting it again is an error and not
  // a silent success.
  EXPECT_EQ(set(rcp, {text(ER_ATTR_NAME, "r1")}),
            (std::vector<std::pair<int, std::string>>{{ER_ATTR_NAME, "2636-017"}}));
  EXPECT_EQ(set(rcp, {text(ER_ATTR_NAME, "r2")}),
            (std::vector<std::pair<int, std::string>>{{ER_ATTR_NAME, "2636-017"}}));
  // Six values in one request, of which only "renamed" passes. The answer lists failures alone, so
  // five entries are expected. The second name is refused as a repeat, while the first one stands;
  // in a definition a repeated attribute refuses the whole.
  auto r = set(
      rcp, {u32(ER_ATTR_VARIETY, 2), arrayValue(ER_ATTR_NODEIDS, QK_UINT64_ARRAY, vals.u64s({1})),
            handleValue(ER_ATTR_HANDLE, &h), u32(9, 1), text(ER_ATTR_NAME, "renamed"),
            text(ER_ATTR_NAME, "again")});
  EXPECT_EQ(r, (std::vector<std::pair<int, std::string>>{{ER_ATTR_VARIETY, "2636-005"},
                                                         {ER_ATTR_NODEIDS, "2636-005"},
                                                         {ER_ATTR_HANDLE, "2636-005"},
                                                         {9, "2636-000"},
                                                         {ER_ATTR_NAME, "2636-006"}}));
  EXPECT_EQ(column(er, h, "Name", QK_CHAR_PTR), "renamed");

  // Class attributes are read-only; the class table is not written.
  RMAttributeIdResponse c(0, "", noSend);
  rm_attribute_value v = u32(0, 5);
  er->setClassAttributeValues(&c, &v, 1);
  ASSERT_EQ(c.entries().size(), 1u);
  EXPECT_EQ(code(c.entries()[0].error.get()), "2636-005");
}

// The one dynamic attribute (id 0) of a response and of an association: answered only while
// monitored, once however often a request names it, and never for another id.
TEST_F(Responses, TheDynamicAttributeIsAnsweredOnceAndOnlyWhileMonitored) {
  qk_resource_handle_t r = response("r1");
  qk_resource_handle_t a = association(condition("c1"), r, 0);
  // Both classes must behave alike here, so the same steps run on a response and on an
  // association.
  for (RMRcp* rcp : {er->findRcpByHandle(&r), as->findRcpByHandle(&a)}) {
    ASSERT_NE(rcp, nullptr);
    // Id 1 is there to be ignored, and the doubled 0 to be answered once.
    int ids[] = {1, 0, 0};
    RMAttributeValueResponse unmonitored(0, "", noSend);
    rcp->reportDynAttributeValues(ids, 3, &unmonitored);
    EXPECT_TRUE(unmonitored.entries().empty());
    rm_monitoring_data m{0, 0};
    RMAttributeValueResponse started(0, "", noSend);
    // Starting to monitor already answers with the present value, before anything is asked for.
    rcp->startMonitoringResourceAttrs(&started, &m, 1);
    ASSERT_EQ(started.entries().size(), 1u);
    EXPECT_EQ(started.entries()[0].id, 0);
    EXPECT_EQ(started.entries()[0].value.val_uint32, 0u) << "nothing changed since";
    RMAttributeValueResponse asked(0, "", noSend);
    // The same ids that gave no entry before monitoring now give one.
    rcp->reportDynAttributeValues(ids, 3, &asked);
    ASSERT_EQ(asked.entries().size(), 1u);
    EXPECT_EQ(asked.entries()[0].id, 0);
  }
}

TEST_F(Responses, UndefineAnswersEachHandleAndRemovesTheAssociationsNamingIt) {
  qk_resource_handle_t r1 = response("r1"), r2 = response("r2");
  qk_resource_handle_t c = condition("c1");
  qk_resource_handle_t a1 = association(c, r1, 1), a2 = association(c, r2, 1);
  ASSERT_EQ(cond(c)->assocCount, 2);
  qk_resource_handle_t unknown = r1;
  // One flipped bit in a copy of r1 gives a well-formed handle that names no response.
  unknown.id[3] ^= 1;
  // Answers stand in the order of the handles, and the unknown one does not keep r1 from being
  // removed.
  EXPECT_EQ(undefine(er, {r1, unknown}), (std::vector<std::string>{"none", "2636-003"}));
  EXPECT_EQ(er->findRcpByHandle(&r1), nullptr);
  EXPECT_EQ(as->findRcpByHandle(&a1), nullptr) << "its association went with it";
  EXPECT_NE(as->findRcpByHandle(&a2), nullptr);
  EXPECT_EQ(cond(c)->assocCount, 1) << "the active association gave its reference back";
  EXPECT_EQ(enumerate(as).size(), 1u);
}

TEST(ActionChoice, EventTypeUndefinedResourcesAndTimeWindows) {
  // Windows are compared with local time, so the zone is fixed before any case runs. In a zone one
  // hour ahead, 16:59:59 UTC would be 17:59:59 and fall outside the 8 to 17 window.
  setenv("TZ", "UTC", 1);
  tzset();
  Values vals;
  // 2023-11-13 is a Monday; 2023-11-18 a Saturday (UTC).
  auto at = [](int mday, int h, int m, int s) {
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so 123 and 10 mean November 2023.
    tm.tm_year = 123, tm.tm_mon = 10, tm.tm_mday = mday, tm.tm_hour = h, tm.tm_min = m;
    tm.tm_sec = s;
    return timegm(&tm);
  };
  const uint32_t H = 3600;
  // Event type 3 accepts both events and rearms, which leaves the time alone to decide these rows.
  auto window = [](std::vector<uint32_t> wd, std::vector<uint32_t> s, std::vector<uint32_t> e) {
    Action a;
    a.weekDay = wd, a.start = s, a.end = e, a.eventType = 3;
    return a;
  };
  // The rules behind the window rows: the start belongs to a window and the end does not, so 8 to
  // 17 holds 16:59:59 but not 17:00. 0 to 0 means the whole day, while any other equal pair, such
  // as 3600 to 3600, matches nothing. Week days are bits with Sunday lowest: 0x3e is Monday to
  // Friday, 0x40 Saturday, and 0 means any day. A span over midnight takes two windows, 22:00 to
  // 86400 and 0 to 6:00; one match is enough.
  struct Case {
    const char* what;
    Action action;
    uint32_t flags;
    time_t when;
    bool runs;
  } cases[] = {
      {"events only, an event", Values::act("a", "x", 1), 0, at(13, 12, 0, 0), true},
      {"events only, a rearm", Values::act("a", "x", 1), VK_EVENT_RE_ARM, at(13, 12, 0, 0), false},
      {"rearms only, an event", Values::act("a", "x", 2), 0, at(13, 12, 0, 0), false},
      {"rearms only, a rearm", Values::act("a", "x", 2), VK_EVENT_RE_ARM, at(13, 12, 0, 0), true},
      {"both, a rearm", Values::act("a", "x", 3), VK_EVENT_RE_ARM, at(13, 12, 0, 0), true},
      {"undefined resource, flag 0", Values::act("a", "x", 3), VK_EVENT_UNASSIGN_UNDEF,
       at(13, 12, 0, 0), false},
      {"undefined resource, flag set", Values::act("a", "x", 3, 0, 1), VK_EVENT_UNASSIGN_UNDEF,
       at(13, 12, 0, 0), true},
      {"0 to 0: any time", window({0}, {0}, {0}), 0, at(13, 23, 59, 59), true},
      {"0 to 86400: any time", window({0}, {0}, {86400}), 0, at(13, 0, 0, 0), true},
      {"08:00 in 8-17", window({0}, {8 * H}, {17 * H}), 0, at(13, 8, 0, 0), true},
      {"16:59:59 in 8-17", window({0}, {8 * H}, {17 * H}), 0, at(13, 16, 59, 59), true},
      {"17:00 not in 8-17", window({0}, {8 * H}, {17 * H}), 0, at(13, 17, 0, 0), false},
      {"07:59:59 not in 8-17", window({0}, {8 * H}, {17 * H}), 0, at(13, 7, 59, 59), false},
      {"an empty window never", window({0}, {H}, {H}), 0, at(13, 1, 0, 0), false},
      {"over midnight, late", window({0, 0}, {22 * H, 0}, {86400, 6 * H}), 0, at(13, 23, 0, 0),
       true},
      {"over midnight, early", window({0, 0}, {22 * H, 0}, {86400, 6 * H}), 0, at(14, 5, 0, 0),
       true},
      {"over midnight, noon", window({0, 0}, {22 * H, 0}, {86400, 6 * H}), 0, at(14, 12, 0, 0),
       false},
      {"Monday to Friday on Monday", window({0x3e}, {0}, {0}), 0, at(13, 12, 0, 0), true},
      {"Monday to Friday on Saturday", window({0x3e}, {0}, {0}), 0, at(18, 12, 0, 0), false},
      {"Saturday only on Saturday", window({0x40}, {0}, {0}), 0, at(18, 12, 0, 0), true},
      {"second window matches", window({0x40, 0x02}, {0, 10 * H}, {0, 11 * H}), 0,
       at(13, 10, 30, 0), true},
  };
  for (auto& c : cases) {
    qk_structured_data_t* sd = vals.action(c.action);
    EXPECT_EQ(erActionApplies(sd, c.flags, c.when), c.runs) << c.what;
    // The free call takes a value and not a bare pointer, so the structure is wrapped in one
    // first.
    qk_value_t v{};
    v.ptr_sd = sd;
    cu_free_value_1(QK_SD_PTR, &v);
  }
}

// An event for a response as the association side builds it.
Event* eventFor(const qk_resource_handle_t& response, uint32_t flags, time_t when,
                ERMsgSource* msgs) {
  // Made-up handles: these tests define no such condition or resource, so what runs depends on the
  // response's handle, the flags and the time.
  qk_resource_handle_t c{0x400a, 0xffff, {1, 1, 1, 1}}, r{0x4064, 0xffff, {2, 2, 2, 2}};
  timeval t{when, 0};
  qk_value_t v{};
  v.val_uint32 = 9;
  return new Event(&c, "cond1", "alpha", nullptr, 1, &r, "r0", nullptr, "ZOV.Test", &t, flags,
                   "OpState > 5", nullptr, "OpState", QK_UINT32, &v, &response, msgs);
}

TEST_F(Responses, QueuedEventsRunTheMatchingActionsInOrder) {
  qk_resource_handle_t h = response(
      "resp",
      vals.actions({Values::act("1", "echo one", 1, 1), Values::act("2", "echo two", 1, 0),
                    Values::act("3", "echo three", 2, 1), Values::act("4", "echo four", 1, 1)}));
  // Flags of 0 mean an event and not a rearm, so the three actions of event type 1 run and "echo
  // three", of type 2, is left out.
  er->QueueEvent(eventFor(h, 0, 1700000000, rmcp.get()));
  // Three commands with two records each; three of the six are the completions counted below.
  ASSERT_TRUE(waitRecords(6));
  settle();
  auto done = sink.completions();
  ASSERT_EQ(done.size(), 3u);
  // Keyed by command, so the checks do not depend on the order in which the commands finish.
  std::map<std::string, std::string> out;
  for (auto& d : done) {
    out[d.command] = d.out;
    EXPECT_EQ(d.response, "resp");
  }
  EXPECT_EQ(out["echo one"], "one\n");
  EXPECT_EQ(out["echo two"], "") << "standard output kept only with StandardOutFlag 1";
  EXPECT_EQ(out["echo four"], "four\n");
  // Uses count, because indexing the map would insert an empty entry for the missing command.
  EXPECT_EQ(out.count("echo three"), 0u);
}

TEST_F(Responses, EventsOfAResponseWithoutActionsOrGoneAreDropped) {
  qk_resource_handle_t none = response("none");
  qk_resource_handle_t gone = response("gone", vals.actions({Values::act("a", "true")}));
  // Done before the event is queued, so its response handle no longer names anything by then.
  undefine(er, {gone});
  er->QueueEvent(eventFor(none, 0, 1700000000, rmcp.get()));
  er->QueueEvent(eventFor(gone, 0, 1700000000, rmcp.get()));
  // No record is expected that could be waited for, so the count is read only after things have
  // settled.
  settle();
  EXPECT_EQ(sink.size(), 0u);
}

}  // namespace
