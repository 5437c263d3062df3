// ZOV.AuditLogTemplate on the framework: the checks of a definition, the fields templates share,
// removal with the template's records, the attributes in the client's language, and the reload
// of the stored templates at start-up.
#include <gtest/gtest.h>

#include "rm/audit/cp/tests/audit_cp_fixture.h"

namespace {

using namespace audit_cp_test;

// The first eight characters are the message number, as in "2639-003", so a check made through
// this does not depend on the message's wording.
std::string prefix(const std::string& s) { return s.substr(0, 8); }

// Each test starts with two empty subsystems: A, whose handle is kept for the record actions, and
// B, for checks that span subsystems.
class TemplateCp : public CpFixture {
 protected:
  void SetUp() override {
    CpFixture::SetUp();
    a = subsystem("A");
    subsystem("B");
  }
  qk_resource_handle_t a{};
};

TEST_F(TemplateCp, DefinitionChecks) {
  // Template 1 is there to be collided with: its id by the "same id" case, and its INT32 field
  // "Shared" by the case that gives that name another type.
  tmpl("A", 1, {{"Shared", QK_INT32}});
  // One way to spoil a good definition. `change` edits the attribute list in place, and `error` is
  // the text the message must begin with; an empty `error` accepts any message that is not empty.
  struct Case {
    const char* what;
    std::function<void(std::vector<Attr>&)> change;
    const char* error;
  };
  // The changes address the attributes by position in the list of templateAttrs: 0 is the id, 1
  // the subsystem, 2 the field definitions, 4 the format text, which is also the last. Reordering
  // that list would make the cases spoil the wrong attribute.
  std::vector<Case> cases = {
      {"id beyond 65535",
       [](auto& t) {
         t[0] = {kTpTemplateId, u32(65536)};
       },
       "2639-027 The specified template id is larger than the maximum of 65535."},
      {"same id in the same subsystem",
       [](auto& t) {
         t[0] = {kTpTemplateId, u32(1)};
       },
       "2639-028 The specified template id is already defined."},
      {"unknown subsystem",
       [](auto& t) {
         t[1] = {kTpSubsystem, text("Z")};
       },
       "2639-019 Unknown subsystem name \"Z\" specified in template definition."},
      {"format of spaces only",
       [](auto& t) {
         t[4] = {kTpFormatMessageText, text("   ")};
       },
       "2639-040"},
      {"format missing", [](auto& t) { t.pop_back(); }, "2639-013 Attribute \"FormatMessageText\""},
      {"format mixing its inserts",
       [](auto& t) {
         t[4] = {kTpFormatMessageText, text("%1$s and %s")};
       },
       "2639-041"},
      {"InsertCount given",
       [](auto& t) {
         t.push_back({kTpInsertCount, u32(1)});
       },
       "2639-002 Attribute \"InsertCount\""},
      {"Subsystem twice",
       [](auto& t) {
         // The second value equals the first, so what is refused is the repetition itself and not
         // a contradiction.
         t.push_back({kTpSubsystem, text("A")});
       },
       "2639-006"},
      {"wrong type",
       [](auto& t) {
         t[0] = {kTpTemplateId, i32(2)};
       },
       "2639-007"},
      {"another node",
       [](auto& t) {
         t.push_back({kTpNodeIDs, numbers(QK_UINT64_ARRAY, {9})});
       },
       ""},
      {"six elements in a definition",
       [](auto& t) {
         t[2] = {kTpFieldDefinitions, fieldDefs({{"X", QK_INT32}})};
         // The definition is built whole and then shortened in place, which leaves the element's
         // memory as it was; the end of the loop puts the count back.
         t[2].v.v.ptr_array->elements[0].ptr_sd->count = 6;
       },
       "2639-017"},
      {"properties 2",
       [](auto& t) {
         t[2] = {kTpFieldDefinitions, fieldDefs({{"P", QK_INT32, 2}})};
       },
       "2639-022 The properties for field \"P\" are not valid."},
      {"empty name of the third",
       [](auto& t) {
         // The message counts fields from 0, so the third definition is reported as field 2.
         t[2] = {kTpFieldDefinitions,
                 fieldDefs({{"X", QK_INT32}, {"Y", QK_INT32}, {"", QK_INT32}})};
       },
       "2639-020 The name of a template field 2 is either empty"},
      {"a shared name of another type",
       [](auto& t) {
         // "First" is valid and stands before the conflicting "Shared". It may already be
         // registered when the conflict is found, which is what the findField check in the loop is
         // there to catch.
         t[2] = {kTpFieldDefinitions, fieldDefs({{"First", QK_INT32}, {"Shared", QK_UINT64}})};
       },
       "2639-023 Field name \"Shared\" has characteristics"},
  };
  audit::Subsystem* s = logs->log().findSubsystem("A");
  // Taken after template 1 was defined, so "Shared" is included and every refusal must bring the
  // count back to this value.
  uint32_t fields = s->fieldCount();
  for (auto& c : cases) {
    // Each case gets a fresh list that differs from a valid template 2 only by its own change, so
    // an error can be put down to that change.
    std::vector<Attr> t = templateAttrs("A", 2, {{"F", QK_INT32}});
    c.change(t);
    std::string err;
    defineTP(t, &err);
    if (*c.error)
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.what << ": " << err;
    else
      EXPECT_NE(err, "") << c.what;
    // Nothing of a refused template stays: no template 2, no field it registered.
    EXPECT_EQ(s->templateAt(2), nullptr) << c.what;
    EXPECT_EQ(s->fieldCount(), fields) << c.what;
    EXPECT_EQ(s->findField("First"), audit::kNoField) << c.what;
    // The case is recognised by its text, so this string and the one in the table must stay equal.
    // The count returns to 7 before t goes out of scope, so that cleanup sees the array as it was
    // built.
    if (std::string(c.what) == "six elements in a definition")
      t[2].v.v.ptr_array->elements[0].ptr_sd->count = 7;
  }
}

TEST_F(TemplateCp, WhatADefinitionKeeps) {
  // 65535 is the largest id accepted, the neighbour of the 65536 refused above. The leading spaces
  // separate the two forms of the text checked below.
  qk_resource_handle_t h = tmpl("A", 65535, {}, "   no inserts");
  AuditLogTemplateRcp* t = tpRcp(h);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->insertCount(), 0u);
  // The text used for formatting loses its leading spaces, while the attribute read further down
  // still returns them.
  EXPECT_EQ(t->formatText(), "no inserts");
  EXPECT_EQ(t->recordDescription().size(), 6u);
  Values v = attrs(t, {kTpInsertCount, kTpFormatMessageText, kTpNodeIDs, kTpSubsystem});
  EXPECT_EQ(v.values[0].v.val_uint32, 0u);
  EXPECT_STREQ(v.values[1].v.ptr_char, "   no inserts");  // as given, spaces included
  EXPECT_EQ(v.values[2].v.ptr_array->count, 1u);
  EXPECT_EQ(v.values[2].v.ptr_array->elements[0].val_uint64, node());
  EXPECT_STREQ(v.values[3].v.ptr_char, "A");
  // The same id in another subsystem is no conflict; our node alone is accepted.
  std::vector<Attr> other = templateAttrs("B", 65535, {}, "%2$s %1$s");
  // A node list is accepted when it names just this node; the list holding 9 was refused in the
  // checks above.
  other.push_back({kTpNodeIDs, numbers(QK_UINT64_ARRAY, {int64_t(node())})});
  // The template has no fields, yet its format counts two inserts: the count comes from the text
  // and not from the field definitions.
  EXPECT_EQ(tpRcp(defineTP(std::move(other)))->insertCount(), 2u);
}

TEST_F(TemplateCp, FieldsAreSharedAndRemovalTakesTheRecords) {
  // "Code" is defined by both templates with the same type and so becomes one field with two uses;
  // "Host" belongs to template 1 alone.
  qk_resource_handle_t t1 = tmpl("A", 1, {{"Code", QK_INT32}, {"Host", QK_CHAR_PTR}});
  qk_resource_handle_t t2 = tmpl("A", 2, {{"Code", QK_INT32}});
  audit::Subsystem* s = logs->log().findSubsystem("A");
  EXPECT_EQ(s->field(s->findField("Code")).uses, 2u);
  // Each pass adds one record per template, which makes six in all, with the values in the order
  // of the template's definitions.
  for (int i = 0; i < 3; ++i) {
    std::vector<Val> f1;
    f1.push_back(i32(i));
    f1.push_back(text("h"));
    ASSERT_TRUE(action(a, kActAddRecord, record(i, 1, std::move(f1))).errors.empty());
    std::vector<Val> f2;
    f2.push_back(i32(i));
    ASSERT_TRUE(action(a, kActAddRecord, record(i, 2, std::move(f2))).errors.empty());
  }
  qk_resource_handle_t unknown = t1;
  // One flipped bit gives a handle that matches no template. Passing it along with a good one
  // shows that each handle gets its own answer, in the order given, and that a bad one does not
  // stop the other.
  unknown.id[2] ^= 1;
  auto out = undefine(templates, {t1, unknown});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "");
  EXPECT_EQ(prefix(out[1]), "2639-003");
  // The last use of "Host" went with template 1, so the field is gone, whereas "Code" only drops
  // from two uses to one.
  EXPECT_EQ(s->findField("Host"), audit::kNoField);
  EXPECT_EQ(s->field(s->findField("Code")).uses, 1u);
  Answer left = action(a, kActGetRecords, getInput(""));
  // Of the six records the three of template 1 were removed with it; element 4 of each remaining
  // one is its template id.
  ASSERT_EQ(left.results.size(), 3u);
  for (auto& r : left.results) EXPECT_EQ(r.v.ptr_sd->elements[4].value.val_uint32, 2u);
  // The id is free again.
  tmpl("A", 1, {{"Other", QK_UINT64}});
  (void)t2;
}

TEST_F(TemplateCp, AttributesAreReadOnlyAndFieldTextsLocalized) {
  std::string src = root("/cat.msg");
  // The catalog holds messages 10 and 11 only. The numbers 12 and 13 used by "Bare" are left out
  // on purpose, to see what a missing message gives.
  ASSERT_TRUE(qk::testing::write_file(
      src, "$quote \"\n$set 1\n10 \"Rechner\"\n11 \"Der Rechner des Ereignisses\"\n"));
  ASSERT_EQ(qk::make_dirs(root("/usr/lib/nls/msg/de_DE"), 0755), 0);
  // The catalog is compiled by the system's gencat, so the test needs that command on the path.
  ASSERT_EQ(std::system(("gencat " + root("/usr/lib/nls/msg/de_DE/sub.cat") + " " + src).c_str()),
            0);
  subsystem("L", "sub.cat");
  FieldDef host{"Host", QK_CHAR_PTR, 0, 10, 11, "Host name", "The host of the event"};
  // With neither a catalog message nor a default text, both texts must come back as empty strings;
  // a null would break the std::string built from them below.
  FieldDef bare{"Bare", QK_INT32, 0, 12, 13, nullptr, nullptr};
  AuditLogTemplateRcp* t = tpRcp(tmpl("L", 1, {host, bare}));
  // Collects elements 3 and 5 of every definition, the display name and the description, copying
  // them into strings while v still holds the answer.
  auto texts = [&](const std::string& locale) {
    Values v = attrs(t, {kTpFieldDefinitions}, locale);
    std::vector<std::string> out;
    const qk_array_t* d = v.values[0].v.ptr_array;
    for (uint32_t k = 0; k < d->count; ++k) {
      out.push_back(d->elements[k].ptr_sd->elements[3].value.ptr_char);
      out.push_back(d->elements[k].ptr_sd->elements[5].value.ptr_char);
    }
    return out;
  };
  EXPECT_EQ(texts(localeBlock("de_DE.UTF-8")),
            (std::vector<std::string>{"Rechner", "Der Rechner des Ereignisses", "", ""}));
  EXPECT_EQ(texts(localeBlock("C")),
            (std::vector<std::string>{"Host name", "The host of the event", "", ""}));
  // An id asked for twice is answered twice, and the unknown id 9 is answered first although it
  // was asked for last.
  Values twice = attrs(t, {kTpFieldDefinitions, kTpFieldDefinitions, 9});
  ASSERT_EQ(twice.ids.size(), 3u);
  EXPECT_EQ(twice.ids[0], 9);
  EXPECT_EQ(prefix(twice.errors[0]), "2639-000");
  EXPECT_EQ(twice.values[1].v.ptr_array->count, 2u);
  EXPECT_EQ(twice.values[2].v.ptr_array->count, 2u);
  std::vector<Attr> change;
  change.push_back({kTpTemplateId, u32(5)});
  change.push_back({kTpTemplateId, u32(6)});
  change.push_back({9, u32(1)});
  // Here the answers keep the order of the request, and the repeated id gets the same read-only
  // message both times.
  auto out = set(t, std::move(change));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "2639-005 Attribute \"TemplateId\" is read-only and cannot be set.\n");
  EXPECT_EQ(out[1], out[0]);
  EXPECT_EQ(prefix(out[2]), "2639-000");
  // The ids member merely carries the monitored values out of the lambda, one for each entry of
  // the response.
  Values cc = [&] {
    RMAttributeValueResponse r(0, "", noSend);
    rm_monitoring_data m{0, 0};
    t->startMonitoringResourceAttrs(&r, &m, 1);
    Values v;
    for (const auto& e : r.entries()) v.ids.push_back(int(e.value.val_uint32));
    return v;
  }();
  EXPECT_EQ(cc.ids, std::vector<int>{0});  // ConfigChanged of a template reads 0
}

TEST_F(TemplateCp, StoredTemplatesAreRebuiltAtStart) {
  // Property 1 is valid, unlike the 2 refused above, and marks field 0 as a message. The format
  // has three inserts but uses only the numbers 1 and 2, so the count after the restart must be 2.
  tmpl("A", 3, {{"Code", QK_INT32, 1}, {"Host", QK_CHAR_PTR}}, "%2$s %1$s %1$s");
  tmpl("B", 4, {});
  restart();
  audit::Subsystem* s = logs->log().findSubsystem("A");
  ASSERT_NE(s->templateAt(3), nullptr);
  EXPECT_EQ(s->templateAt(3)->insertCount(), 2u);
  EXPECT_TRUE(s->templateAt(3)->fieldIsMessage(0));
  EXPECT_NE(logs->log().findSubsystem("B")->templateAt(4), nullptr);
  RMEnumResourcesResponse en(0, "", noSend);
  templates->enumerateResources(&en);
  EXPECT_EQ(en.handles().size(), 2u);

  // A stored template whose subsystem is gone ends the start.
  stop();
  {
    RMTree tree;
    RMBaseTable* t = tree.openServerTable("/ZOV/AuditLogTemplate/Resources");
    // The column is filled from the value held by gone, so gone has to live until setRowValues has
    // run.
    Val gone = text("Gone");
    RMColumn c{"Subsystem", QK_CHAR_PTR, gone.v};
    ASSERT_EQ(t->select("TemplateId == 4"), 1u);
    t->setRowValues(0, &c, 1);
    t->freeSelection();
    tree.closeTable(t);
  }
  // The classes are built by hand here because the template class is expected to throw from its
  // constructor. The log class comes first, since the stored templates are looked up in its
  // subsystems.
  rmcp = std::make_unique<Rmcp>();
  logs = new AuditLogRccp("ZOV.AuditLog", RM_OBJECT_TYPE_DEFAULT, rmcp.get());
  try {
    new AuditLogTemplateRccp("ZOV.AuditLogTemplate", RM_OBJECT_TYPE_DEFAULT, rmcp.get());
    ADD_FAILURE() << "started";
  } catch (const talm_base::CErrorException& e) {
    EXPECT_EQ(textOf(e.getError()),
              "2639-019 Unknown subsystem name \"Gone\" specified in template definition.\n");
  }
  // What was built before the failure is taken out of its subsystem again.
  EXPECT_EQ(logs->log().findSubsystem("A")->templateAt(3), nullptr);
  // Five is the count without any template, so "Code" and "Host" must have left together with
  // template 3.
  EXPECT_EQ(logs->log().findSubsystem("A")->fieldCount(), 5u);
}

}  // namespace
