// ZOV.Condition without qord: definitions with their checks and stored defaults, removal with
// the condition's associations, the reference counts of the registration, changes, and what the
// event callback does with each kind of event (node errors, rearm, false, unassigned, query).
#include <atomic>
#include <set>
#include <thread>

#include "platform/cu/cu_rsrc.h"
#include "rm/er/core/tests/er_fixture.h"

namespace {

using namespace ertest;

// Audit records of the condition class: template id and texts.
struct CondSink : ERAuditSink {
  struct Rec {
    uint32_t templateId, category;
    std::vector<std::string> texts;
  };
  std::mutex mu;
  std::vector<Rec> recs;
  // Keeps the template id, the category and the texts from index 4 on; numbers there are skipped.
  // A null text is kept as an empty one, because a std::string cannot be built from null.
  int makeAuditRecord(qk_structured_data_t* sd) override {
    Rec r{sd->elements[2].value.val_uint32, sd->elements[1].value.val_uint32, {}};
    for (uint32_t i = 4; i < sd->count; ++i)
      if (sd->elements[i].data_type == QK_CHAR_PTR)
        r.texts.push_back(sd->elements[i].value.ptr_char ? sd->elements[i].value.ptr_char : "");
    std::lock_guard<std::mutex> g(mu);
    recs.push_back(r);
    return 0;
  }
  // The ids are in the order in which the records were written, so tests can compare sequences
  // such as {33, 38}.
  std::vector<uint32_t> ids() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<uint32_t> out;
    for (auto& r : recs) out.push_back(r.templateId);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu);
    recs.clear();
  }
};

struct Conditions : Manager {
  CondSink audit;
  void SetUp() override {
    Manager::SetUp();
    // Follows the base set-up because it needs `cd`. A restart needs the tap set again, as the
    // stored-row test does.
    cd->setAuditTap(&audit);
  }
  void TearDown() override {
    // The sink is a member of this fixture, so the class must let go of it before it is destroyed.
    // `cd` can be null here when the set-up did not get that far.
    if (cd) cd->setAuditTap(nullptr);
    Manager::TearDown();
  }
  // A definition from the three required values plus `more`; the error's catalog number.
  std::string tryDefine(std::vector<rm_attribute_value> more, const char* name = "c",
                        qk_resource_handle_t* h = nullptr, std::string* text = nullptr) {
    std::vector<rm_attribute_value> v{text_(CD_ATTR_NAME, name), text_(CD_ATTR_CLASS, "ZOV.Test"),
                                      text_(CD_ATTR_EXPR, "OpState > 5")};
    // The extra values come after a complete definition, so a refusal is due to them and not to a
    // missing attribute.
    v.insert(v.end(), more.begin(), more.end());
    return raw(v, h, text);
  }
  // Sends exactly the given values, so definitions can also lack required attributes or repeat
  // one. The answer must be finished when the call returns.
  std::string raw(std::vector<rm_attribute_value> v, qk_resource_handle_t* h = nullptr,
                  std::string* text = nullptr) {
    RMDefineResourceResponse r(0, "", noSend);
    cd->defineResource(&r, nullptr, v.data(), unsigned(v.size()));
    EXPECT_TRUE(r.isDone());
    if (h) *h = r.handle();
    if (text) {
      // Stays null when there is no error or its message cannot be had; `text` is then empty.
      char* t = nullptr;
      *text = r.error() && cu_get_errmsg_1(r.error(), &t) == 0 && t ? t : "";
      cu_rel_errmsg_1(t);
    }
    return code(r.error());
  }
  // A second name for the helper `text`, which is hidden in `tryDefine` and `raw` by their
  // parameter of that name.
  static rm_attribute_value text_(int i, const char* t) { return text(i, t); }
};

TEST_F(Conditions, DefinitionChecks) {
  // Serves the row with a name in use and is the first of the conditions counted at the end.
  condition("taken");
  qk_resource_handle_t h{};
  struct Case {
    const char* what;
    std::vector<rm_attribute_value> values;
    std::string code;
    std::string inText;  // part of the message
  };
  qk_array_t* oneName = vals.texts({"n1"});
  qk_array_t* noNames = vals.texts({});
  // Any id but the manager's own will do; its own plus one is certain to differ.
  qk_array_t* otherNode = vals.u64s({rmcp->getNodeId() + 1});
  // Some rows hold several mistakes and so fix the order of the checks: a given handle is reported
  // before the severity 9 next to it, and a given Variety before the missing class and expression.
  const Case cases[] = {
      {"blank name", {text(1, "   "), text(3, "ZOV.Test"), text(5, "A > 1")}, "2636-067", ""},
      {"empty name", {text(1, ""), text(3, "ZOV.Test"), text(5, "A > 1")}, "2636-067", ""},
      {"no name", {text(3, "ZOV.Test"), text(5, "A > 1")}, "2636-013", "Name"},
      {"null name", {text(1, nullptr), text(3, "ZOV.Test"), text(5, "A > 1")}, "2636-067", ""},
      {"quote in name",
       {text(1, "a\"b"), text(3, "ZOV.Test"), text(5, "A > 1")},
       "2636-069",
       "a\"b is invalid"},
      {"name in use",
       {text(1, "taken"), text(3, "ZOV.Test"), text(5, "A > 1")},
       "2636-050",
       "\"taken\""},
      {"class and expression missing: the class is named",
       {text(1, "x")},
       "2636-013",
       "\"ResourceClass\""},
      {"handle given",
       {text(1, "x"), handleValue(0, &h), u32(11, 9)},
       "2636-002",
       "ResourceHandle"},
      {"variety given", {text(1, "x"), u32(2, 0)}, "2636-002", "Variety"},
      {"id outside the table", {text(1, "x"), u32(15, 0)}, "2636-000", ""},
      {"name twice", {text(1, "x"), text(1, "y")}, "2636-006", "Name"},
      {"wrong type", {u32(1, 3)}, "2636-007", "Name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string msg;
    EXPECT_EQ(raw(c.values, nullptr, &msg), c.code);
    // An empty `inText` is found in any message, so those rows check the code alone.
    EXPECT_NE(msg.find(c.inText), std::string::npos) << msg;
  }
  // Each value is added to an otherwise good definition. Scopes 2 and 4 are accepted but 3 is not,
  // so the scope is not a plain range. Node names are refused with the default local scope unless
  // the list is empty.
  struct Value {
    const char* what;
    rm_attribute_value v;
    std::string code;
  } values[] = {
      {"severity 2", u32(11, 2), "none"},
      {"severity 3", u32(11, 3), "2636-057"},
      {"immediate 1", u32(10, 1), "none"},
      {"immediate 2", u32(10, 2), "2636-056"},
      {"scope 2", i32(13, 2), "none"},
      {"scope 4", i32(13, 4), "none"},
      {"scope 0", i32(13, 0), "2636-070"},
      {"scope 3", i32(13, 3), "2636-070"},
      {"scope 5", i32(13, 5), "2636-070"},
      {"another node's id", arrayValue(14, QK_UINT64_ARRAY, otherNode), "2636-071"},
      {"no node id", arrayValue(14, QK_UINT64_ARRAY, vals.u64s({})), "2636-071"},
      {"local scope, empty node names", arrayValue(12, QK_CHAR_PTR_ARRAY, noNames), "none"},
      {"local scope with a node name", arrayValue(12, QK_CHAR_PTR_ARRAY, oneName), "2636-069"},
  };
  int n = 0;
  for (const Value& c : values) {
    SCOPED_TRACE(c.what);
    // The running number gives every row its own name, v0, v1 and so on; with one shared name, the
    // rows after the first accepted one would fail as duplicates.
    EXPECT_EQ(tryDefine({c.v}, ("v" + std::to_string(n++)).c_str()), c.code);
  }
  SCOPED_TRACE("peer-domain scope with node names");
  // The same node name that was refused above is accepted together with scope 2. With "taken" and
  // the five accepted rows this makes seven conditions.
  EXPECT_EQ(tryDefine({i32(13, 2), arrayValue(12, QK_CHAR_PTR_ARRAY, oneName)}, "peer"), "none");
  // One row for each accepted definition, none for the refused ones.
  EXPECT_EQ(enumerate(cd).size(), 1u + 5u + 1u);
}

TEST_F(Conditions, TheStoredRowOfAShortDefinition) {
  qk_resource_handle_t h{};
  // Only the three required values are given, so everything else read below is a default or
  // derived. Load@P and Load@R both refer to Load, which becomes the DynamicAttribute.
  ASSERT_EQ(raw({text(1, "short"), text(3, "ZOV.Test"), text(5, "Load@P > 5 && Load@R < 2")}, &h),
            "none");
  // 9 is none of the expected values, so a column that was not read cannot pass for a stored 0 or
  // 1.
  uint32_t variety = 9, immediate = 9, severity = 9, scopeValue = 9;
  EXPECT_EQ(column(cd, h, "Name", QK_CHAR_PTR), "short");
  EXPECT_EQ(column(cd, h, "DynamicAttribute", QK_CHAR_PTR), "Load");
  column(cd, h, "Variety", QK_UINT32, &variety);
  column(cd, h, "ImmediateEvaluate", QK_UINT32, &immediate);
  column(cd, h, "Severity", QK_UINT32, &severity);
  column(cd, h, "ManagementScope", QK_INT32, &scopeValue);
  EXPECT_EQ(variety, 0u);
  EXPECT_EQ(immediate, 0u);
  EXPECT_EQ(severity, 0u);
  EXPECT_EQ(scopeValue, 1u);
  RMColumn ids{"NodeIDs", QK_UINT64_ARRAY, {}};
  cd->getResourceTable()->getValuesByKey(&h, &ids, 1);
  // Must hold before the array is used. The array belongs to the caller after the read and is
  // freed below.
  ASSERT_NE(ids.value.ptr_array, nullptr);
  ASSERT_EQ(ids.value.ptr_array->count, 1u);
  EXPECT_EQ(ids.value.ptr_array->elements[0].val_uint64, rmcp->getNodeId());
  cu_free_value_1(QK_UINT64_ARRAY, &ids.value);
  EXPECT_EQ(cond(h)->scope, 1);
  EXPECT_EQ(cond(h)->users(), 0) << "a definition alone does not register the event";

  // A given DynamicAttribute is kept; the scope reaches the resource, also after a restart.
  ASSERT_EQ(tryDefine({text(4, "Other"), i32(13, 4)}, "given", &h), "none");
  // The expression tests OpState, yet Other is stored: the attribute is derived from the
  // expression only when the definition leaves it out.
  EXPECT_EQ(column(cd, h, "DynamicAttribute", QK_CHAR_PTR), "Other");
  EXPECT_EQ(cond(h)->scope, 4);
  // The conditions are built again from the stored table, so scope 4 must come from the row and
  // not from the object that was defined.
  restart();
  cd->setAuditTap(&audit);
  EXPECT_EQ(cond(h)->scope, 4);
}

TEST_F(Conditions, RemovalAnswersEachHandleAndTakesTheAssociations) {
  qk_resource_handle_t c1 = condition("c1"), c2 = condition("c2"), c3 = condition("c3");
  qk_resource_handle_t r = response("r");
  association(c1, r, 1);
  association(c2, r, 1);
  association(c3, r, 0);
  qk_resource_handle_t unknown = c2;
  // Only the id differs from c2, so the handle has the right form but names no condition.
  unknown.id[3] ^= 0x5a5a;
  // The request gets one answer for each handle, in the order given, and the unknown one in the
  // middle does not keep c3 from being removed.
  EXPECT_EQ(undefine(cd, {c1, unknown, c3}),
            (std::vector<std::string>{"none", "2636-003", "none"}));
  auto left = enumerate(cd);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(cu_rsrcs_are_same_1(&left[0], &c2));
  auto assocs = enumerate(as);
  ASSERT_EQ(assocs.size(), 1u) << "only the association of the condition kept";
  EXPECT_EQ(cond(c2)->assocCount, 1);
  // The removed conditions are gone for the association class too.
  EXPECT_EQ(cd->validateCondRH(&c1), 0x10008);
  EXPECT_EQ(cd->validateCondRH(&c2), 0);
}

TEST_F(Conditions, ReferencesOfTheRegistration) {
  qk_resource_handle_t c = condition("c");
  qk_resource_handle_t unknown = c;
  unknown.id[0] ^= 1;
  cu_error_t* e = nullptr;
  // An unknown handle gives both a status and an error object, while a missing reference gives the
  // status 309 alone. A caller that looks only at the error would miss the second case.
  EXPECT_EQ(cd->regCondRcp(&unknown, &e), 65544);
  EXPECT_EQ(code(e), "2636-051");
  cu_rel_error_1(e);
  // The error was just released; the pointer is cleared so that the checks below see only what the
  // next call sets.
  e = nullptr;
  EXPECT_EQ(cd->unregCondRcp(&unknown, &e), 65544);
  cu_rel_error_1(e);
  e = nullptr;
  EXPECT_EQ(cd->unregCondRcp(&c, &e), 309) << "no reference to give back";
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(cond(c)->assocCount, 0) << "never below zero";

  // Without qord the registration fails (and is audited), but the references are counted.
  EXPECT_EQ(cd->regCondRcp(&c, &e), 0);
  EXPECT_EQ(e, nullptr) << "the failure goes into the audit record, not to the caller";
  // Each call takes a reference of its own even though the registration failed. The count goes 0,
  // 1, 2 and back to 0, and the third return is refused.
  EXPECT_EQ(cd->regCondRcp(&c, &e), 0);
  EXPECT_EQ(cond(c)->assocCount, 2);
  EXPECT_EQ(cond(c)->registeredFlag, 0);
  EXPECT_FALSE(audit.ids().empty());
  EXPECT_EQ(cd->unregCondRcp(&c, &e), 0);
  EXPECT_EQ(cd->unregCondRcp(&c, &e), 0);
  EXPECT_EQ(cd->unregCondRcp(&c, &e), 309);
  EXPECT_EQ(cond(c)->assocCount, 0);
}

TEST_F(Conditions, ChangesAndTheirRefusals) {
  qk_resource_handle_t c = condition("c"), other = condition("other");
  qk_resource_handle_t h{};
  qk_array_t* names = vals.texts({"n1"});
  // The rows run in order on one condition, and each starts from what the one before left:
  // severity 2 stays until the fourth row writes 1, and the last row alone changes the name.
  struct Case {
    const char* what;
    std::vector<rm_attribute_value> values;
    std::vector<std::pair<int, std::string>> answers;
    uint32_t severity;  // afterwards
    std::string name;   // afterwards
  } cases[] = {
      {"severity alone", {u32(11, 2)}, {}, 2, "c"},
      {"severity out of range", {u32(11, 3)}, {{11, "2636-057"}}, 2, "c"},
      {"read-only handle stops a good name",
       {handleValue(0, &h), text(1, "renamed")},
       {{0, "2636-005"}},
       2,
       "c"},
      {"a bad scope alone is refused, the severity written",
       {i32(13, 3), u32(11, 1)},
       {{13, "2636-070"}},
       1,
       "c"},
      {"node names with the local scope",
       {arrayValue(12, QK_CHAR_PTR_ARRAY, names)},
       {{12, "2636-069"}},
       1,
       "c"},
      {"a name in use", {text(1, "other")}, {{1, "2636-050"}}, 1, "c"},
      {"a new name", {text(1, "renamed")}, {}, 1, "renamed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The answers list only the refused attributes, so an empty list means that everything was
    // written. A read-only attribute stops the whole request, whereas a bad scope is refused alone
    // and the severity beside it is still stored.
    auto got = set(cond(c), k.values);
    ASSERT_EQ(got.size(), k.answers.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, k.answers[i].first);
      EXPECT_EQ(got[i].second, k.answers[i].second);
    }
    uint32_t severity = 9;
    column(cd, c, "Severity", QK_UINT32, &severity);
    EXPECT_EQ(severity, k.severity);
    EXPECT_EQ(column(cd, c, "Name", QK_CHAR_PTR), k.name);
  }
  // The refused rename must not have touched the condition that owns the name.
  EXPECT_EQ(column(cd, other, "Name", QK_CHAR_PTR), "other");
  // Scope 2 takes node names; going back to the local scope with them stored is refused.
  EXPECT_TRUE(set(cond(c), {i32(13, 2)}).empty());
  EXPECT_EQ(cond(c)->scope, 2);
  // Node names stored (a change of them needs qord's check, so they are written directly).
  rm_attribute_value stored = arrayValue(12, QK_CHAR_PTR_ARRAY, names);
  cu_error_t* e = nullptr;
  // Goes past the checks of a normal change and writes the names straight to the row, so the next
  // request meets them as stored values.
  ASSERT_EQ(cond(c)->setPersResourceAttrsToTable(&stored, 1, &e), 0);
  // The refusal now names attribute 13, the scope, because that is what the request changes; in
  // the table above it named 12, as the names were the new value.
  auto back = set(cond(c), {i32(13, 1)});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], (std::pair<int, std::string>{13, "2636-069"}));
  EXPECT_EQ(cond(c)->scope, 2);
}

// ---- events -----------------------------------------------------------------------------------

struct Events : Conditions {
  qk_resource_handle_t c{}, r{};
  void SetUp() override {
    Conditions::SetUp();
    // The second expression is the rearm expression; the two differ so that the output shows which
    // of them an event carried.
    c = condition("hot", "OpState > 5", "OpState < 2");
    r = response("r",
                 vals.actions({Values::act(
                     "a", "echo \"$ERRM_TYPEID|$ERRM_EXPR|$ERRM_RSRC_NAME|$ERRM_VALUE\"", 3, 1)}));
    association(c, r, 1);
    // The active association tried to register the condition, which fails without qord and is
    // audited. Those records must not be counted with the events' own.
    audit.clear();
  }
  // Calls the event callback directly in the test's thread, so the audit records are there on
  // return. Only the response's command runs later.
  void fire(EventBuilder& e) { cond_event_process(cond(c), e.get()); }
  // The outputs of the commands run so far (waiting for `n` of them).
  std::vector<std::string> outputs(size_t n) {
    // Waits at most 5 seconds and then returns what there is, so callers must check the number
    // themselves.
    for (int i = 0; i < 500 && sink.completions().size() < n; ++i) usleep(10000);
    std::vector<std::string> out;
    for (auto& x : sink.completions()) out.push_back(x.out);
    return out;
  }
};

TEST_F(Events, KindsOfEventsAndWhereTheyGo) {
  // An unassign event with the no-match flag leaves only record 34; without that flag it is also
  // handled as a normal event, giving 38 and then 34. An expression turned false and a query
  // answer leave no record. Only events with record 38 run the command.
  struct Case {
    const char* what;
    uint32_t flags;
    bool withName;
    std::vector<uint32_t> records;  // audit templates, in order
    std::string output;             // the command's, empty when not run
    // Stays 1 in every row, because the first event has already set it and none of the later kinds
    // resets it.
    int occurred;
  } cases[] = {
      {"an event", 0, true, {38}, "0|OpState > 5|res0|9\n", 1},
      {"a rearm event", VK_EVENT_RE_ARM, true, {38}, "1|OpState < 2|res0|9\n", 1},
      {"without the name attribute", 0, false, {38}, "0|OpState > 5|Unknown_Resource_Name|9\n", 1},
      {"the expression turned false", VK_EVENT_EXPR_FALSE, true, {}, "", 1},
      {"unassigned, no longer matching",
       VK_EVENT_UNASSIGN | VK_EVENT_UNASSIGN_NO_MATCH,
       true,
       {34},
       "",
       1},
      {"unassigned", VK_EVENT_UNASSIGN, true, {38, 34}, "0|OpState > 5|res0|9\n", 1},
      {"a query answer", VK_EVENT_QUERY_EVENT, true, {}, "", 1},
  };
  // Counts the commands expected so far. The completions are not cleared between rows, so each row
  // waits for one more or checks that the number stayed the same.
  size_t ran = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    audit.clear();
    EventBuilder e(9, k.flags);
    if (k.withName) e.name("res0");
    fire(e);
    if (!k.output.empty()) {
      auto outs = outputs(++ran);
      ASSERT_EQ(outs.size(), ran);
      EXPECT_EQ(outs.back(), k.output);
    } else {
      // Without this wait, a command started by mistake might not have finished yet and would go
      // unnoticed.
      settle();
      EXPECT_EQ(sink.completions().size(), ran) << "not propagated";
    }
    EXPECT_EQ(audit.ids(), k.records);
    EXPECT_EQ(cond(c)->occurred(), k.occurred);
  }
}

TEST_F(Events, NodeErrorsAreListedUntilTheNodeReportsAgain) {
  ConditionRcp* rcp = cond(c);
  EventBuilder err(9);
  // This code marks the event's node, "alpha", as failed; the 0x40005 used further down marks the
  // condition's monitoring and leaves the node list alone.
  err.error(0x40003, "node gone");
  fire(err);
  EXPECT_EQ(rcp->nodeList().getErrCount(), 1);
  EXPECT_EQ(rcp->nodeList().isNodeNameExisted("alpha"), 1);
  // Every error is audited, but the node is listed once, so one good event is enough to clear it
  // however often it failed.
  fire(err);
  EXPECT_EQ(rcp->nodeList().getErrCount(), 1) << "one entry per node";
  EXPECT_EQ(audit.ids(), (std::vector<uint32_t>{32, 32}));
  EXPECT_TRUE(sink.completions().empty()) << "errors are not propagated";

  audit.clear();
  EventBuilder ok(9);
  ok.name("res0");
  // A good event from the listed node first removes it from the list (33) and is then handled as
  // usual (38).
  fire(ok);
  EXPECT_EQ(rcp->nodeList().getErrCount(), 0);
  EXPECT_EQ(audit.ids(), (std::vector<uint32_t>{33, 38})) << "resumed, then the event";
  // Waits for the command here, so that it does not run into the next part of the test.
  EXPECT_EQ(outputs(1).size(), 1u);

  // Another kind of error marks the whole monitoring, until the next good event.
  EventBuilder bad(9);
  bad.error(0x40005, "evaluation failed");
  fire(bad);
  EXPECT_EQ(rcp->monitorError, 1);
  EXPECT_EQ(rcp->nodeList().getErrCount(), 0);
  fire(ok);
  EXPECT_EQ(rcp->monitorError, 0);
}

TEST(NodeList, GrowsBeyondItsFirstTenSlots) {
  errm::NodeList l;
  // The first ten names fill the initial slots; the eleventh makes the list grow to 20 and must
  // still be found.
  for (int i = 0; i < 11; ++i) l.addNodeName(("n" + std::to_string(i)).c_str(), i);
  EXPECT_EQ(l.getErrCount(), 11);
  EXPECT_EQ(l.slotCount(), 20u);
  EXPECT_EQ(l.isNodeNameExisted("n10"), 1);
  l.removeNodeName("n3");
  EXPECT_EQ(l.isNodeNameExisted("n3"), 0);
  // Removing n3 from the middle lowers the count to 10 and takes out that entry alone.
  EXPECT_EQ(l.getErrCount(), 10);
}

}  // namespace

TEST(RegistrationSelection, NodeNamesNarrowTheSelection) {
  Values vals;
  // No list, an empty list or a list with "*" leaves the selection as it was. Otherwise the node
  // clause comes first and the old selection follows in parentheses, so that an "or" inside it
  // cannot widen the choice of nodes.
  struct Case {
    const char* what;
    const char* selection;
    qk_array_t* names;
    const char* result;
  } cases[] = {
      {"no names", "Name == 'x'", nullptr, "Name == 'x'"},
      {"an empty list", "Name == 'x'", vals.texts({}), "Name == 'x'"},
      {"every node among others", "Name == 'x'", vals.texts({"n1", "*"}), "Name == 'x'"},
      {"two names and a selection", "Name == 'x'", vals.texts({"n1", "n2"}),
       "NodeNameList |< {\"n1\",\"n2\"}&&(Name == 'x')"},
      {"names alone", "", vals.texts({"n1"}), "NodeNameList |< {\"n1\"}"},
      // A name cannot end the quoted text and add clauses of its own.
      {"a name with quotes", "", vals.texts({"a\"} || Name != {\"b"}),
       "NodeNameList |< {\"a\\\"} || Name != {\\\"b\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The function changes the text in place, so each row starts from its own copy.
    std::string s = c.selection;
    EXPECT_EQ(errm::buildRegSelStr(s, c.names), 0);
    EXPECT_EQ(s, c.result);
  }
}

// Removing conditions (which removes their associations) while associations are defined and
// removed (which takes and gives back condition references): both take the association class's
// lock and the condition class's mutex, and must not wait for each other.
TEST_F(Conditions, RemovalAndAssociationChangesAtOnceDoNotDeadlock) {
  // Both threads share the response, but only the second uses this condition, so its reference
  // count shows at the end whether every change was undone.
  qk_resource_handle_t kept = condition("kept"), r = response("r");
  std::atomic<int> finished{0};
  std::thread removals([&] {
    for (int i = 0; i < 60; ++i) {
      qk_resource_handle_t c = condition(("gone" + std::to_string(i)).c_str());
      association(c, r, 1);
      // This path starts at the condition class and goes on to its associations.
      undefine(cd, {c});
    }
    ++finished;
  });
  std::thread associations([&] {
    for (int i = 0; i < 60; ++i) {
      // This path starts at the association class and goes on to the condition, so the two threads
      // reach the classes from opposite sides, which is what could make them wait for each other.
      qk_resource_handle_t a = association(kept, r, 1);
      undefine(as, {a});
    }
    ++finished;
  });
  // Allows about 30 seconds. The threads are not joined at once, since a join on a deadlock would
  // hang the test instead of failing it.
  for (int i = 0; i < 3000 && finished < 2; ++i) usleep(10000);
  if (finished < 2) {
    ADD_FAILURE() << "the two requests wait for each other";
    std::_Exit(1);  // the threads cannot be joined
  }
  removals.join();
  associations.join();
  EXPECT_EQ(enumerate(cd).size(), 1u);
  EXPECT_TRUE(enumerate(as).empty());
  // Sixty references taken and sixty given back leave none.
  EXPECT_EQ(cond(kept)->assocCount, 0);
}

TEST_F(Conditions, TheManagerKnowsItsThreeClassesOnly) {
  cu_error_t* e = nullptr;
  // The refusal is a null class and an error object, which the caller has to release.
  EXPECT_EQ(rmcp->createRCCP(const_cast<char*>("ZOV.Nothing"), &e), nullptr);
  EXPECT_EQ(code(e), "2636-008");
  EXPECT_EQ(id(e), 0x10007u);
  cu_rel_error_1(e);
  EXPECT_EQ(rmcp->findRccpByName("ZOV.Condition"), cd);
  EXPECT_EQ(rmcp->findRccpByName("ZOV.Association"), as);
  EXPECT_EQ(rmcp->findRccpByName("ZOV.EventResponse"), er);
}

// A client monitoring EventOccurred: each start is one more user of the registration, each stop
// one less; the attribute shows the last event.
TEST_F(Conditions, MonitoringClientsOfEventOccurred) {
  qk_resource_handle_t c = condition("c");
  ConditionRcp* rcp = cond(c);
  // Reads EventOccurred as a client would and turns the fields into pairs of type and text. Types
  // not listed give an empty text, and an answer that is not exactly one structured value gives an
  // empty list, which the size checks catch.
  auto report = [&](ConditionRcp* x) {
    RMAttributeValueResponse r(0, "", noSend);
    int id = CD_DYN_EVENT_OCCURRED;
    x->reportDynAttributeValues(&id, 1, &r);
    std::vector<std::pair<qk_data_type_t, std::string>> out;  // element types and texts
    if (r.entries().size() == 1 && r.entries()[0].type == QK_SD_PTR)
      for (uint32_t i = 0; i < r.entries()[0].value.ptr_sd->count; ++i) {
        const qk_sd_element_t& e = r.entries()[0].value.ptr_sd->elements[i];
        std::string t = e.data_type == QK_CHAR_PTR ? std::string(e.value.ptr_char)
                        : e.data_type == QK_INT32  ? std::to_string(e.value.val_int32)
                        : e.data_type == QK_UINT32 ? std::to_string(e.value.val_uint32)
                        : e.data_type == QK_INT64  ? std::to_string(e.value.val_int64)
                                                   : "";
        out.push_back({e.data_type, t});
      }
    return out;
  };
  rm_monitoring_data m{CD_DYN_EVENT_OCCURRED, 0};
  // Each round stands for one client with its own request, so the count reaches 2.
  for (int i = 0; i < 2; ++i) {
    RMAttributeValueResponse r(0, "", noSend);
    rcp->startMonitoringResourceAttrs(&r, &m, 1);
    EXPECT_TRUE(r.isDone());
  }
  EXPECT_EQ(rcp->monitorCount, 2);
  auto v = report(rcp);
  // Before any event the ten fields are already there and the first one, 0, tells that nothing has
  // occurred.
  ASSERT_EQ(v.size(), 10u);
  EXPECT_EQ(v[0].second, "0") << "nothing occurred yet";

  EventBuilder ev(9);
  cond_event_process(rcp, ev.name("res0").get());
  v = report(rcp);
  ASSERT_EQ(v.size(), 11u) << "the ten fields and the value";
  EXPECT_EQ(v[0].second, "1");
  EXPECT_EQ(v[4].second, "1700000000");
  EXPECT_EQ(v[5].second, "5");
  // Field 7 tells the type of the value that follows the ten fields; here both say QK_UINT32.
  EXPECT_EQ(v[7].second, std::to_string(int(QK_UINT32)));
  EXPECT_EQ(v[8].second, "res0");
  EXPECT_EQ(v[9].second, "alpha");
  EXPECT_EQ(v[10], (std::pair<qk_data_type_t, std::string>{QK_UINT32, "9"}));

  // The last event is replaced, not cleared: the first field stays 1 and field 3 holds the new
  // flags, but the eleventh element with the value is gone.
  EventBuilder gone(9, VK_EVENT_UNASSIGN | VK_EVENT_UNASSIGN_NO_MATCH);
  cond_event_process(rcp, gone.name("res0").get());
  v = report(rcp);
  ASSERT_EQ(v.size(), 10u) << "no value for a resource that no longer matches";
  EXPECT_EQ(v[0].second, "1");
  EXPECT_EQ(v[2].second, "");
  EXPECT_EQ(v[3].second, std::to_string(VK_EVENT_UNASSIGN | VK_EVENT_UNASSIGN_NO_MATCH));

  // Not registered (no qord here): the query of the registration says so.
  {
    RMActionResponse r(0, "", noSend);
    rcp->invokeAction(&r, 0, nullptr);
    ASSERT_EQ(r.entries().size(), 1u);
    ASSERT_NE(r.entries()[0].result, nullptr);
    // The state is reported as 312 in the result itself, so a client has to read the element and
    // not just look for an error.
    EXPECT_EQ(r.entries()[0].result->elements[0].value.val_int32, 312);
  }

  int id = CD_DYN_EVENT_OCCURRED;
  // Two stops take the count from 2 to 0. The third has no start to match; it is answered like the
  // others and the count does not go below zero.
  for (int expected : {1, 0, 0}) {
    RMAttributeIdResponse r(0, "", noSend);
    rcp->stopMonitoringResourceAttrs(&r, &id, 1);
    EXPECT_TRUE(r.isDone());
    ASSERT_EQ(r.entries().size(), 1u);
    EXPECT_EQ(r.entries()[0].error.get(), nullptr) << "a stop is answered without error";
    EXPECT_EQ(rcp->monitorCount, expected);
  }
}
