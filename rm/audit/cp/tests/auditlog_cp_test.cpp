// ZOV.AuditLog on the framework: defining and removing subsystems, their attributes and limits,
// the class and resource actions, and a restart that loads the subsystems again.
#include <gtest/gtest.h>

#include "rm/audit/cp/tests/audit_cp_fixture.h"

namespace {

using namespace audit_cp_test;

// Tests the ZOV.AuditLog class and its resources through the fixture's helpers, from definition
// through records and limits to removal and restart. Most tests define a subsystem, fetch its
// control point by handle, act on it, and compare both the answer and the state left in the
// object. Errors are recognised by their message number, which is the first eight characters of
// the text, such as 2639-003. Numbers, sizes and record counts are worked out from the exact steps
// before them, so adding or reordering a step changes the values expected later.
std::string prefix(const std::string& s) { return s.substr(0, 8); }

// Built with push_back and a move because an initializer list would copy the value.
std::vector<Attr> one(int id, Val v) {
  std::vector<Attr> a;
  a.push_back({id, std::move(v)});
  return a;
}

// Checks the generated bit lists against the ids written out here, so a change to the attribute
// table has to be repeated in this test. An id in neither group, such as kLogMaxSize, is optional
// at definition. For templates, id 4 must be required and not refused, and id 7 the reverse.
TEST(AuditLogCpTables, BitListsFollowTheTable) {
  for (int id = 0; id < kLogResAttrCount; ++id) {
    bool required = id == kLogName || id == kLogMessageCatalog || id == kLogMessageSet ||
                    id == kLogDescriptionId;
    bool refused = id == kLogResourceHandle || id == kLogVariety || id == kLogDescriptionText ||
                   id == kLogSubsystemId;
    EXPECT_EQ(RMTestBit(AuditLogReqdAttrList, id), required) << id;
    EXPECT_EQ(RMTestBit(AuditLogInvAttrList, id), refused) << id;
  }
  for (int id = 0; id < kTpResAttrCount; ++id) {
    EXPECT_EQ(RMTestBit(AuditLogTemplateReqdAttrList, id), id >= 2 && id <= 6) << id;
    EXPECT_EQ(RMTestBit(AuditLogTemplateInvAttrList, id), id == 0 || id == 1 || id == 7) << id;
  }
}

class AuditLogCp : public CpFixture {};

// Pins the defaults: no retention, a limit of 1 megabyte (1048576 bytes, answered as MaxSize 1)
// and a node list holding just this node. Numbers are given from 0, so Alpha gets 0 and Beta 1.
TEST_F(AuditLogCp, ADefinitionWithTheRequiredAttributesOnly) {
  qk_resource_handle_t h = subsystem("Alpha");
  AuditLogRcp* s = ssRcp(h);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->number(), 0u);
  EXPECT_EQ(s->retention(), 0);
  EXPECT_EQ(s->sizeLimit(), 1048576u);
  Values v = attrs(s, {kLogNodeIDs, kLogRetentionPeriod, kLogMaxSize, kLogSubsystemId, kLogName});
  ASSERT_EQ(v.values.size(), 5u);
  ASSERT_EQ(v.values[0].v.ptr_array->count, 1u);
  EXPECT_EQ(v.values[0].v.ptr_array->elements[0].val_uint64, node());
  EXPECT_EQ(v.values[1].v.val_uint32, 0u);
  EXPECT_EQ(v.values[2].v.val_uint32, 1u);
  EXPECT_EQ(v.values[3].v.val_uint32, 0u);
  EXPECT_STREQ(v.values[4].v.ptr_char, "Alpha");
  EXPECT_EQ(ssRcp(subsystem("Beta"))->number(), 1u);
}

TEST_F(AuditLogCp, DefinitionErrors) {
  subsystem("Taken");
  // Makes a fresh valid row for each case. The cases edit it by position: 0 is the name, 1 the
  // catalog, 2 the message set, and the last entry is DescriptionId.
  auto base = [] {
    std::vector<Attr> a;
    a.push_back({kLogName, text("New")});
    a.push_back({kLogMessageCatalog, text("c.cat")});
    a.push_back({kLogMessageSet, u32(1)});
    a.push_back({kLogDescriptionId, u32(1)});
    return a;
  };
  // change turns the valid row into a faulty one. error is the start of the expected text, except
  // "2610", which stands for any error at all.
  struct Case {
    const char* what;
    std::function<void(std::vector<Attr>&)> change;
    const char* error;
  };
  std::vector<Case> cases = {
      {"SubsystemId given",
       [](auto& a) {
         a.push_back({kLogSubsystemId, u32(5)});
       },
       "2639-002 Attribute \"SubsystemId\" cannot be specified"},
      {"DescriptionText given",
       [](auto& a) {
         a.push_back({kLogDescriptionText, text("x")});
       },
       "2639-002 Attribute \"DescriptionText\""},
      {"Name twice",
       [](auto& a) {
         a.push_back({kLogName, text("Again")});
       },
       "2639-006 Attribute \"Name\" appears in request more than once."},
      {"no DescriptionId", [](auto& a) { a.pop_back(); },
       "2639-013 Attribute \"DescriptionId\" must be specified"},
      {"existing name",
       [](auto& a) {
         a[0] = {kLogName, text("Taken")};
       },
       "2639-029 Subsystem name \"Taken\" is already defined."},
      {"empty catalog",
       [](auto& a) {
         a[1] = {kLogMessageCatalog, text("")};
       },
       "2639-025"},
      {"catalog outside the catalog directory",
       [](auto& a) {
         a[1] = {kLogMessageCatalog, text("../../etc/x.cat")};
       },
       "2639-025"},
      {"name not a name",
       [](auto& a) {
         a[0] = {kLogName, text("9 lives")};
       },
       "2639-024"},
      {"wrong type",
       [](auto& a) {
         // The number is the same as in the valid row but signed; the type must match exactly and
         // is not converted.
         a[2] = {kLogMessageSet, i32(1)};
       },
       "2639-007 The value specified for attribute \"MessageSet\""},
      {"attribute 11",
       [](auto& a) {
         a.push_back({11, u32(1)});
       },
       "2639-000"},
      {"another node",
       [](auto& a) {
         a.push_back({kLogNodeIDs, numbers(QK_UINT64_ARRAY, {7})});
       },
       "2610"},
      {"two nodes",
       [this](auto& a) {
         // Both entries name the right node, yet the list is refused, since it must hold one
         // element.
         a.push_back({kLogNodeIDs, numbers(QK_UINT64_ARRAY, {int64_t(node()), int64_t(node())})});
       },
       "2610"},
  };
  for (auto& c : cases) {
    std::vector<Attr> a = base();
    c.change(a);
    std::string err;
    defineSS(std::move(a), &err);
    // Comparing from position 0 lets a case give just the message number, or more of the text
    // where the attribute name matters.
    if (std::string(c.error) == "2610")
      EXPECT_NE(err, "") << c.what;  // the framework's common error 0x1000f
    else
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.what << ": " << err;
    // A refused definition must leave no half-built subsystem in the log.
    EXPECT_EQ(logs->log().findSubsystem("New"), nullptr) << c.what;
  }
  // Nothing was left behind: the next definition takes number 1.
  EXPECT_EQ(ssRcp(subsystem("Next"))->number(), 1u);
  // Our own node alone is accepted and stored once.
  std::vector<Attr> a = base();
  a.push_back({kLogNodeIDs, numbers(QK_UINT64_ARRAY, {int64_t(node())})});
  Values v = attrs(ssRcp(defineSS(std::move(a))), {kLogNodeIDs});
  EXPECT_EQ(v.values[0].v.ptr_array->count, 1u);
}

// Hours become microseconds and megabytes become bytes: 24 * 3600 * 1000000 = 86400000000, and
// 2047 * 1048576 = 2146435072.
TEST_F(AuditLogCp, LimitsConvertAtDefinition) {
  std::vector<Attr> a;
  a.push_back({kLogName, text("L")});
  a.push_back({kLogMessageCatalog, text("c.cat")});
  a.push_back({kLogMessageSet, u32(1)});
  a.push_back({kLogDescriptionId, u32(1)});
  a.push_back({kLogRetentionPeriod, u32(24)});
  a.push_back({kLogMaxSize, u32(2047)});
  AuditLogRcp* s = ssRcp(defineSS(std::move(a)));
  EXPECT_EQ(s->retention(), 86400000000LL);
  EXPECT_EQ(s->sizeLimit(), 2146435072u);
  // MaxSize 0 gives the largest limit, 2147483647, rather than a limit of no bytes.
  EXPECT_EQ(set(s, one(kLogMaxSize, u32(0))), std::vector<std::string>{});
  EXPECT_EQ(s->sizeLimit(), 2147483647u);
  set(s, one(kLogMaxSize, u32(2048)));
  // 2048 megabytes would be 2147483648, one more than the largest limit, so the limit still reads
  // 2147483647.
  EXPECT_EQ(s->sizeLimit(), 2147483647u);
}

TEST_F(AuditLogCp, RemovingSubsystems) {
  qk_resource_handle_t a = subsystem("A");
  qk_resource_handle_t b = subsystem("B");
  qk_resource_handle_t t = tmpl("B", 1, {});
  qk_resource_handle_t unknown = a;
  // Changes part of a real handle, which leaves it well formed but naming no resource.
  unknown.id[3] ^= 0x55;
  EXPECT_EQ(undefine(logs, {b}),
            std::vector<std::string>{
                "2639-026 The subsystem \"B\" cannot be deleted until all of its templates are "
                "deleted.\n"});
  // The refused removal must leave the subsystem in place and reachable.
  EXPECT_NE(ssRcp(b), nullptr);
  ASSERT_EQ(undefine(templates, {t}), std::vector<std::string>{""});
  // One bad handle does not stop the others: the answers come in the order of the handles, and
  // both real subsystems go.
  auto out = undefine(logs, {unknown, b, a});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(prefix(out[0]), "2639-003");
  EXPECT_EQ(out[1], "");
  EXPECT_EQ(out[2], "");
  EXPECT_EQ(logs->log().findSubsystem("B"), nullptr);
  // Numbers of removed subsystems are taken again, lowest first.
  EXPECT_EQ(ssRcp(subsystem("C"))->number(), 0u);
  EXPECT_EQ(ssRcp(subsystem("D"))->number(), 1u);
  RMEnumResourcesResponse en(0, "", noSend);
  logs->enumerateResources(&en);
  EXPECT_EQ(en.handles().size(), 2u);
}

TEST_F(AuditLogCp, ResourceAttributesAndTheirChecks) {
  qk_resource_handle_t h = subsystem("S");
  AuditLogRcp* s = ssRcp(h);
  std::vector<Attr> bad;
  // Five values give four errors: the name is read-only, the second MaxSize is a duplicate, the
  // retention has the wrong type and id 12 is unknown. The first MaxSize is accepted and so has no
  // entry.
  bad.push_back({kLogName, text("T")});
  bad.push_back({kLogMaxSize, u32(3)});
  bad.push_back({kLogMaxSize, u32(4)});
  bad.push_back({kLogRetentionPeriod, i32(1)});
  bad.push_back({12, u32(1)});
  auto out = set(s, std::move(bad));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "2639-005 Attribute \"Name\" is read-only and cannot be set.\n");
  EXPECT_EQ(out[1], "2639-006 Attribute \"MaxSize\" appears in request more than once.\n");
  EXPECT_EQ(prefix(out[2]), "2639-007");
  EXPECT_EQ(prefix(out[3]), "2639-000");
  EXPECT_EQ(s->sizeLimit(), 3u << 20);  // the first MaxSize was taken
  // Unknown ids are answered ahead of the values, so 11 and -1 take entries 0 and 1 although they
  // were asked second and last. The negative id must be refused, not used as an index.
  Values v = attrs(s, {kLogName, 11, kLogName, -1});
  ASSERT_EQ(v.ids.size(), 4u);
  EXPECT_EQ(prefix(v.errors[0]), "2639-000");
  EXPECT_EQ(prefix(v.errors[1]), "2639-000");
  EXPECT_STREQ(v.values[2].v.ptr_char, "S");
  EXPECT_STREQ(v.values[3].v.ptr_char, "S");  // asked twice, answered twice
}

// Needs the gencat tool on the machine, which compiles the message source into the catalog under
// de_DE.
TEST_F(AuditLogCp, TheDescriptionIsAnsweredInTheClientsLanguage) {
  // A subsystem catalog with the description in German and in the default language.
  std::string src = root("/cat.msg");
  ASSERT_TRUE(qk::testing::write_file(src, "$quote \"\n$set 1\n1 \"Beschreibung\"\n"));
  ASSERT_EQ(qk::make_dirs(root("/usr/lib/nls/msg/de_DE"), 0755), 0);
  ASSERT_EQ(std::system(("gencat " + root("/usr/lib/nls/msg/de_DE/sub.cat") + " " + src).c_str()),
            0);
  std::vector<Attr> a;
  a.push_back({kLogName, text("S")});
  a.push_back({kLogMessageCatalog, text("sub.cat")});
  a.push_back({kLogMessageSet, u32(1)});
  a.push_back({kLogDescriptionId, u32(1)});
  AuditLogRcp* s = ssRcp(defineSS(std::move(a)));
  // DescriptionText is refused in a definition, so the test writes the column directly. A text
  // unlike the catalog's shows which source answered. The temporary vector and Val live until the
  // end of this full expression, so the pointers are valid throughout the call.
  logs->resourceTable()->setValuesByKey(
      s->getResourceHandle(),
      std::vector<RMColumn>{{"DescriptionText", QK_CHAR_PTR, text("stored").v}}.data(), 1);
  // The catalog directory is de_DE while the client's locale is de_DE.UTF-8, so the lookup must
  // also find a catalog stored without the codeset.
  EXPECT_STREQ(attrs(s, {kLogDescriptionText}, localeBlock("de_DE.UTF-8")).values[0].v.ptr_char,
               "Beschreibung");
  // No catalog is found for this client, so the stored column is the answer.
  EXPECT_STREQ(attrs(s, {kLogDescriptionText}, localeBlock("C")).values[0].v.ptr_char, "stored");
}

TEST_F(AuditLogCp, RecordsThroughTheActions) {
  qk_resource_handle_t h = subsystem("S");
  tmpl("S", 1, {{"Host", QK_CHAR_PTR}, {"Code", QK_INT32}}, "%1$s said %2$d");
  // Record i has time 1000 + i, Host by parity, Code i, and category 1 when i is divisible by 3.
  // These very old times survive because the default retention of 0 sets no age limit.
  for (int i = 0; i < 25; ++i) {
    std::vector<Val> f;
    f.push_back(text(i % 2 ? "odd" : "even"));
    f.push_back(i32(i));
    Answer add = action(h, kActAddRecord, record(1000 + i, 1, std::move(f), i % 3 == 0));
    ASSERT_TRUE(add.errors.empty()) << add.errors[0];
    EXPECT_TRUE(add.results.empty());
  }
  Answer all = action(h, kActGetRecords, getInput("Host == 'odd'", 0));
  // The odd values from 1 to 23 make twelve matches; ten go out in the one partial answer and two
  // in the last.
  ASSERT_EQ(all.results.size(), 12u);
  EXPECT_EQ(all.flushes, 1);  // every ten results go out
  const qk_structured_data_t* r = all.results[0].v.ptr_sd;
  ASSERT_EQ(r->count, 8u);  // six common elements and the two inserts
  // The first match is record i = 1, hence time 1001 here and Code 1 in element 7.
  EXPECT_EQ(r->elements[0].value.val_int64, 1001);
  EXPECT_STREQ(r->elements[1].value.ptr_char, "S");
  EXPECT_STREQ(r->elements[5].value.ptr_char, "%1$s said %2$d");
  EXPECT_STREQ(r->elements[6].value.ptr_char, "odd");
  EXPECT_EQ(r->elements[7].value.val_int32, 1);

  // The class form knows the common fields only.
  Answer cls = classAction(kActGetRecords, getInput("Category == 1 && Time < 1010"));
  // Times below 1010 leave i from 0 to 9, of which 0, 3, 6 and 9 have category 1.
  EXPECT_EQ(cls.results.size(), 4u);
  // Host is a field of one template, so across the class the expression itself is an error, not a
  // search without matches.
  Answer refused = classAction(kActGetRecords, getInput("Host == 'odd'"));
  EXPECT_TRUE(refused.results.empty());
  EXPECT_EQ(refused.errors.size(), 1u);

  Answer del = action(h, kActDeleteRecords, deleteInput("Code >= 20"));
  ASSERT_EQ(del.results.size(), 1u);
  // Codes 20 to 24 are deleted, which leaves the 20 records checked below.
  EXPECT_EQ(del.results[0].v.ptr_sd->elements[0].value.val_uint32, 5u);
  // A blank expression deletes nothing, and the answer still carries a count of 0.
  Answer none = classAction(kActDeleteRecords, deleteInput("  "));
  EXPECT_EQ(none.results[0].v.ptr_sd->elements[0].value.val_uint32, 0u);
  EXPECT_EQ(ssRcp(h)->recordCount, 20u);

  Answer bad = action(h, 3, getInput(""));
  ASSERT_EQ(bad.errors.size(), 1u);
  EXPECT_EQ(bad.errors[0],
            "2639-016 Action identifier 3 is not valid for class \"ZOV.AuditLog\".\n");
  Answer badClass = classAction(2, getInput(""));
  EXPECT_EQ(badClass.errors[0],
            "2639-016 Action identifier 2 is not valid for class \"ZOV.AuditLog\".\n");
  // The subsystem has template 1 only, so a record for template 4 is refused.
  Answer wrong = action(h, kActAddRecord, record(1, 4, {}));
  EXPECT_EQ(prefix(wrong.errors[0]), "2639-032");
}

TEST_F(AuditLogCp, LimitsChangedLaterPruneAtOnce) {
  qk_resource_handle_t h = subsystem("S");
  tmpl("S", 1, {{"Blob", QK_BINARY_PTR}});
  AuditLogRcp* s = ssRcp(h);
  int64_t now = audit::nowMicros();
  for (int i = 0; i < 40; ++i) {
    std::vector<Val> f;
    // Forty records of 30000 bytes need at least 1200000 bytes, more than the default limit of
    // 1048576. At most 34 fit, so the oldest are dropped while adding.
    f.push_back(binary(std::string(30000, 'x')));
    // Record i is 40 - i hours old: the first is 40 hours old and the last 1 hour.
    ASSERT_TRUE(
        action(h, kActAddRecord, record(now - int64_t(40 - i) * 3600000000LL, 1, std::move(f)))
            .errors.empty());
  }
  // The default limit of one megabyte kept the newest records only.
  EXPECT_LT(s->recordCount, 40u);
  EXPECT_LE(s->usedBytes, 1048576u);
  uint32_t before = s->recordCount;
  EXPECT_TRUE(set(s, one(kLogMaxSize, u32(2))).empty());  // raising deletes nothing
  EXPECT_EQ(s->recordCount, before);
  // A retention of 10 hours removes what is older at once; a longer one nothing more.
  EXPECT_TRUE(set(s, one(kLogRetentionPeriod, u32(10))).empty());
  // Records aged 1 to 9 hours remain. The one stamped exactly 10 hours before now has passed the
  // limit by the time it is set.
  EXPECT_EQ(s->recordCount, 9u);
  EXPECT_TRUE(set(s, one(kLogRetentionPeriod, u32(20))).empty());
  EXPECT_EQ(s->recordCount, 9u);
  EXPECT_TRUE(set(s, one(kLogRetentionPeriod, u32(3))).empty());
  // By the same rule, the record of 3 hours has just expired and those of 1 and 2 hours stay.
  EXPECT_EQ(s->recordCount, 2u);
  EXPECT_EQ(attrs(s, {kLogRetentionPeriod}).values[0].v.val_uint32, 3u);
  // The class's GetRecords prunes every subsystem first.
  s->setRetention(1);
  EXPECT_TRUE(classAction(kActGetRecords, getInput("")).results.empty());
}

TEST_F(AuditLogCp, ARestartLoadsTheSubsystemsWithTheirNumbers) {
  qk_resource_handle_t a = subsystem("A");
  qk_resource_handle_t b = subsystem("B");
  ASSERT_EQ(undefine(logs, {a}), std::vector<std::string>{""});
  std::vector<Attr> limits = one(kLogRetentionPeriod, u32(5));
  limits.push_back({kLogMaxSize, u32(7)});
  EXPECT_TRUE(set(ssRcp(b), std::move(limits)).empty());
  tmpl("B", 3, {{"F", QK_UINT32}});
  std::vector<Val> f;
  f.push_back(u32(9));
  // The record carries the current time, since the retention of 5 hours would prune an old one.
  ASSERT_TRUE(action(b, kActAddRecord, record(audit::nowMicros(), 3, std::move(f))).errors.empty());
  restart();
  // Looked up again by handle, as the pointer from before the restart is no longer usable.
  AuditLogRcp* s = ssRcp(b);
  ASSERT_NE(s, nullptr);
  // B keeps number 1 although A, which had 0, is gone; loading must not renumber.
  EXPECT_EQ(s->number(), 1u);
  EXPECT_EQ(s->retention(), audit::retentionMicros(5));
  EXPECT_EQ(s->sizeLimit(), 7u << 20);
  EXPECT_EQ(s->recordCount, 1u);
  EXPECT_EQ(logs->log().findSubsystem("A"), nullptr);
  // The match on F works only if template 3 was rebuilt with its field definitions.
  Answer got = action(b, kActGetRecords, getInput("F == 9"));
  EXPECT_EQ(got.results.size(), 1u);
  // The free number 0 goes to the next subsystem.
  EXPECT_EQ(ssRcp(subsystem("C"))->number(), 0u);
}

TEST_F(AuditLogCp, ClassAttributesAndHandles) {
  RMAttributeValueResponse r(0, "", noSend);
  // Id 0 is asked twice and id 3 is unknown, so the three entries are one value and two errors.
  int ids[] = {0, 0, 3};
  logs->getClassAttributeValues(&r, ids, 3);
  ASSERT_EQ(r.entries().size(), 3u);
  EXPECT_EQ(r.entries()[2].error.get(), nullptr);  // the value comes after the errors
  EXPECT_EQ(r.entries()[2].value.val_uint32, 1u);
  EXPECT_EQ(textOf(r.entries()[0].error.get()),
            "2639-006 Attribute \"Variety\" appears in request more than once.\n");
  EXPECT_EQ(prefix(textOf(r.entries()[1].error.get())), "2639-000");
  RMAttributeIdResponse s(0, "", noSend);
  // The value is left empty because the attribute is refused as read-only.
  rm_attribute_value v{0, QK_UINT32, {}};
  logs->setClassAttributeValues(&s, &v, 1);
  ASSERT_EQ(s.entries().size(), 1u);
  EXPECT_EQ(textOf(s.entries()[0].error.get()),
            "2639-005 Attribute \"Variety\" is read-only and cannot be set.\n");
  // The second handle is all zero and names no resource. Unlike setting attributes, validation
  // gives an entry for the good handle too, with a null error.
  qk_resource_handle_t h[2] = {subsystem("A"), {}};
  RMValidateResourceHandlesResponse val(0, "", noSend);
  logs->validateResourceHandles(&val, h, 2);
  ASSERT_EQ(val.entries().size(), 2u);
  EXPECT_EQ(val.entries()[0].error.get(), nullptr);
  EXPECT_EQ(prefix(textOf(val.entries()[1].error.get())), "2639-003");
}

}  // namespace
