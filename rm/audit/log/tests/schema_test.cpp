// Subsystems and templates: the field list shared by templates, the checks of a field
// definition, the field map and field set, the insert count of format texts, the subsystem
// index and the unit conversions.
#include <gtest/gtest.h>

#include "rm/audit/log/audit_errors.h"
#include "rm/audit/log/audit_log.h"
#include "rm/audit/log/audit_schema.h"
#include "rm/audit/log/tests/audit_fixture.h"

namespace {

using namespace audit;
using namespace audit_test;

// 2047 is the last size whose byte count fits a signed 32-bit integer: 2047 * 1048576 =
// 2146435072, while 2048 would give 2147483648. From there on the result is held at 2147483647,
// and 0 gives that same ceiling instead of zero bytes.
TEST(AuditSchema, Conversions) {
  struct {
    uint32_t mb, bytes;
  } sizes[] = {{0, 2147483647u},
               {1, 1048576u},
               {2047, 2146435072u},
               {2048, 2147483647u},
               {0xFFFFFFFFu, 2147483647u}};
  for (auto c : sizes) EXPECT_EQ(sizeLimitBytes(c.mb), c.bytes) << c.mb;
  EXPECT_EQ(retentionMicros(1), 3600000000LL);
  EXPECT_EQ(retentionMicros(24), 86400000000LL);
  // 2562047788 hours make 9223372036800000000 microseconds, 54775807 short of INT64_MAX. One more
  // hour adds 3600000000 and would overflow, so the next value saturates instead of wrapping to a
  // negative time.
  EXPECT_EQ(retentionMicros(2562047788u), 2562047788LL * 3600000000LL);
  EXPECT_EQ(retentionMicros(2562047789u), INT64_MAX);  // would not fit: nothing expires
}

TEST(AuditSchema, CommonFieldsComeFirst) {
  // No template is registered here, so the five fields come from the subsystem alone. Their
  // indexes 0 to 4 are fixed points that the field map and the match-name tests below rely on.
  Subsystem s("S", 0, "c.cat", 1, 1, 0, 100);
  ASSERT_EQ(s.fieldCount(), 5u);
  const char* names[] = {"Time", "Subsystem", "SequenceNumber", "Category", "TemplateId"};
  qk_data_type_t types[] = {QK_INT64, QK_CHAR_PTR, QK_INT64, QK_UINT32, QK_UINT32};
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s.findField(names[i]), i);
    EXPECT_EQ(s.fieldType(i), types[i]);
  }
  EXPECT_EQ(s.findField("time"), kNoField);  // exact names, case counts
  // Capacity is the number of entries allocated, not used: 8 entries with 5 filled. Field maps are
  // sized by it.
  EXPECT_EQ(s.fieldCapacity(), 8u);
}

TEST(AuditSchema, TemplatesShareAFieldOfTheSameCharacteristics) {
  Subsystem s("S", 0, "c.cat", 1, 1, 0, 100);
  Val a = fieldDefs({{"Host", QK_CHAR_PTR}, {"Code", QK_INT32}});
  Val b = fieldDefs({{"Code", QK_INT32}, {"Extra", QK_UINT64}});
  // Host takes entry 5, the first after the common ones. The second template defines Code with the
  // same type, so it adds a use to the existing entry rather than a second entry of that name.
  Template t1(&s, 1, 1, "x", 0, a.v.ptr_array);
  Template t2(&s, 2, 1, "x", 0, b.v.ptr_array);
  uint32_t code = s.findField("Code");
  EXPECT_EQ(s.field(code).uses, 2u);
  // fieldIndex turns a position within the template into an index within the subsystem: Code is
  // second in t1 and first in t2, yet both lead to one entry.
  EXPECT_EQ(t1.fieldIndex(1), code);
  EXPECT_EQ(t2.fieldIndex(0), code);
  // Releasing takes one use from each field of the template, and an entry goes when its uses reach
  // zero. Code falls from 2 to 1 and stays; Host falls from 1 to 0 and is freed.
  t1.releaseFields();
  EXPECT_EQ(s.findField("Code"), code);  // kept by the second template
  EXPECT_EQ(s.findField("Host"), kNoField);
  // The freed entry is taken by the next new field.
  Val c = fieldDefs({{"New", QK_FLOAT64}});
  Template t3(&s, 3, 1, "x", 0, c.v.ptr_array);
  EXPECT_EQ(s.findField("New"), 5u);
  // New still sits in entry 5 after this call, so the count cannot return to 5 until t3 has
  // released it too.
  t2.releaseFields();
  t3.releaseFields();
  EXPECT_EQ(s.fieldCount(), 5u);  // trailing free entries drop from the count
}

TEST(AuditSchema, FieldDefinitionChecks) {
  // Each case: a valid first definition, then the faulty one; after the failure neither may
  // remain registered, and the field another template uses keeps its single use.
  struct Case {
    const char* what;
    Val defs;
    // Compared as a prefix of the error text, so a case may give just the message code or also the
    // start of its wording.
    const char* message;
  };
  Val sixElements = fieldDefs({{"First", QK_INT32}, {"A", QK_INT32}});
  sixElements.v.ptr_array->elements[1].ptr_sd->count = 6;  // the seventh is left allocated
  Val badType = fieldDefs({{"First", QK_INT32}, {"A", QK_INT32}});
  // The element is expected to be QK_UINT32. A signed type of the same width is refused as well,
  // so the types must match exactly.
  badType.v.ptr_array->elements[1].ptr_sd->elements[2].data_type = QK_INT32;
  // The message numbers definitions from zero, which is why the third one is reported as field 2.
  Case cases[] = {
      {"six elements", std::move(sixElements), "2639-017"},
      {"element of the wrong type", std::move(badType), "2639-018"},
      {"empty name of the third", fieldDefs({{"First", QK_INT32}, {"B", QK_INT32}, {"", QK_INT32}}),
       "2639-020 The name of a template field 2 "},
      {"structured data", fieldDefs({{"First", QK_INT32}, {"A", QK_SD_PTR}}),
       "2639-021 The data type of field \"A\""},
      {"no type", fieldDefs({{"First", QK_INT32}, {"A", QK_NONE}}), "2639-021"},
      {"type 23", fieldDefs({{"First", QK_INT32}, {"A", qk_data_type_t(23)}}), "2639-021"},
      {"properties 2", fieldDefs({{"First", QK_INT32}, {"P", QK_INT32, 2}}),
       "2639-022 The properties for field \"P\""},
      {"conflicting type", fieldDefs({{"First", QK_INT32}, {"Shared", QK_INT64}}),
       "2639-023 Field name \"Shared\""},
      {"conflicting message id", fieldDefs({{"First", QK_INT32}, {"Shared", QK_INT32, 0, 5}}),
       "2639-023"},
  };
  for (auto& c : cases) {
    Subsystem s("S", 0, "c.cat", 1, 1, 0, 100);
    Val existing = fieldDefs({{"Shared", QK_INT32}});
    // This template registers Shared as a QK_INT32 without a message id, which is what the last
    // two cases conflict with. A new subsystem per case keeps one failure from affecting the next.
    Template keep(&s, 1, 1, "x", 0, existing.v.ptr_array);
    uint32_t before = s.fieldCount();
    try {
      // When a constructor throws, the object's destructor does not run, so the constructor itself
      // has to give back the fields it registered before it met the faulty one.
      Template t(&s, 2, 1, "x", 0, c.defs.v.ptr_array);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const talm_base::CErrorException& e) {
      char* text = nullptr;
      ASSERT_EQ(cu_get_errmsg_1(e.getError(), &text), 0);
      // rfind with position 0 can match only at the start of the text, which makes it a prefix
      // test.
      EXPECT_EQ(std::string(text).rfind(c.message, 0), 0u) << c.what << ": " << text;
      cu_rel_errmsg_1(text);
      EXPECT_EQ(std::string(e.getError()->cu_msg_cat), "ZOV.AuditRM.cat");
    }
    EXPECT_EQ(s.fieldCount(), before) << c.what;
    EXPECT_EQ(s.findField("First"), kNoField) << c.what;
    // The count would be 2 if a refused definition had still been counted as a use, and 0 if the
    // clean-up had also released the use held by the first template.
    EXPECT_EQ(s.field(s.findField("Shared")).uses, 1u) << c.what;
    if (c.defs.v.ptr_array->elements[1].ptr_sd->count == 6)
      c.defs.v.ptr_array->elements[1].ptr_sd->count = 7;  // so that all of it is freed
  }
}

TEST(AuditSchema, ErrorIdsOfTheExceptions) {
  // Error ids are coarser than message numbers: a bad type and a bad property both carry id 5, and
  // messages 17 and 18 tell them apart.
  struct {
    uint32_t id;
    int number;
    talm_base::CErrorException e;
  } cases[] = {
      {1, 13, InvFieldDefCnt("f", 1, "x")},
      {2, 14, InvFieldDefType("f", 1, "x")},
      {8, 15, NonExistentSubsystem("f", 1, "x", "S")},
      {4, 16, InvFieldName("f", 1, "x", 3)},
      {5, 17, InvFieldType("f", 1, "x", "F")},
      {5, 18, InvFieldProp("f", 1, "x", "F")},
      {7, 19, InvFieldDef("f", 1, "x", "F")},
  };
  for (auto& c : cases) {
    EXPECT_EQ(uint32_t(c.e.getError()->cu_error_id), c.id);
    EXPECT_EQ(c.e.getError()->cu_msg_num, c.number);
    EXPECT_EQ(c.e.getError()->cu_msg_set, 1);
  }
}

TEST(AuditSchema, RecordDescriptionAndFieldMap) {
  Subsystem s("Sub", 0, "c.cat", 1, 1, 0, 100);
  Val defs = fieldDefs({{"Msg", QK_UINT32, 1}, {"Num", QK_INT32}, {"Txt", QK_CHAR_PTR, 1}});
  Template t(&s, 4, 1, "x", 0, defs.v.ptr_array);
  // Six types precede the template's own: the five common fields and one more text. Msg is
  // declared QK_UINT32 but described as QK_CHAR_PTR, because property 1 makes it a message field.
  std::vector<qk_data_type_t> want = {QK_INT64,    QK_CHAR_PTR, QK_INT64, QK_UINT32,  QK_UINT32,
                                      QK_CHAR_PTR, QK_CHAR_PTR, QK_INT32, QK_CHAR_PTR};
  EXPECT_EQ(t.recordDescription(), want);
  EXPECT_TRUE(t.fieldIsMessage(0));
  EXPECT_FALSE(t.fieldIsMessage(2));  // a text is a text whatever its properties
  ASSERT_EQ(t.fieldMapSize(), s.fieldCapacity());
  // The map is indexed by subsystem field, and slot is the place of the value. Subsystem has slot
  // -1 since its value is a constant. Template fields start at slot 5, so Txt, the third, has 5 +
  // 2 = 7, although it stands at 8 in the record description.
  const cu_expr_field_map_entry_t* m = t.fieldMap();
  EXPECT_EQ(m[0].slot, 0);
  EXPECT_EQ(m[1].slot, -1);
  EXPECT_STREQ(m[1].constant, "Sub");
  EXPECT_EQ(m[2].slot, 2);
  EXPECT_EQ(m[3].slot, 3);
  EXPECT_EQ(m[4].slot, 4);
  EXPECT_EQ(m[s.findField("Msg")].slot, 5);
  EXPECT_EQ(m[s.findField("Txt")].slot, 7);
  // A template with no fields: the common ones only.
  Template none(&s, 5, 1, "x", 0, nullptr);
  EXPECT_EQ(none.recordDescription().size(), 6u);
  EXPECT_EQ(none.fieldCount(), 0u);
  t.releaseFields();
}

TEST(AuditSchema, CheckFieldCompat) {
  Subsystem s("S", 0, "c.cat", 1, 1, 0, 100);
  Val a = fieldDefs({{"A", QK_INT32}});
  Val b = fieldDefs({{"B", QK_INT32}});
  Template ta(&s, 1, 1, "x", 0, a.v.ptr_array);
  Template tb(&s, 2, 1, "x", 0, b.v.ptr_array);
  uint32_t fa = s.findField("A"), fb = s.findField("B");
  uint8_t none[2] = {0, 0};
  // A field set is a bit mask with bit i for field i. A has index 5 and B index 6, so the sets are
  // 0x20, 0x21 with Time, and 0x40. The second byte is there for the case that passes one bit more
  // than the map's 8 entries.
  uint8_t onlyA[2] = {uint8_t(1u << fa), 0};
  uint8_t aAndTime[2] = {uint8_t(1u << fa | 1u), 0};
  uint8_t onlyB[2] = {uint8_t(1u << fb), 0};
  struct {
    const uint8_t* set;
    uint32_t count;
    int forA, forB;
  } cases[] = {
      {none, 3, 1, 1},       {none, ta.fieldMapSize() + 1, 0, 0},
      {onlyA, fa + 1, 1, 0}, {aAndTime, fa + 1, 1, 0},
      {onlyB, fb + 1, 0, 1},
  };
  for (auto c : cases) {
    // A set suits a template when each field in it is common or belongs to the template, so the
    // empty set suits both. A count beyond the field map is refused even with no bit set.
    EXPECT_EQ(ta.checkFieldCompat(c.set, c.count), c.forA);
    EXPECT_EQ(tb.checkFieldCompat(c.set, c.count), c.forB);
  }
  ta.releaseFields();
  tb.releaseFields();
}

TEST(AuditSchema, CountInserts) {
  // For numbered inserts the result is the highest number, not how many there are: "only %3$s"
  // gives 3. A star takes an argument of its own, so "%*d" gives 2, and "%%" takes none. Mixing
  // numbered and plain inserts, or a malformed one, gives -1.
  struct {
    const char* text;
    int count;
  } cases[] = {
      {"%1$s and %2$s", 2},
      {"only %3$s", 3},
      {"%s then %d", 2},
      {"%*d", 2},
      {"100%% sure %%", 0},
      {"no inserts", 0},
      {"%1$s and %s", -1},
      {"%s and %1$s", -1},
      {"%q", -1},
      {"ends in %", -1},
      {"%1$", -1},
      {"%-08.3lld", 1},
      {"%2$*1$d", 2},
      {"%.*f", 2},
      {"%hhx %Lf %lu", 3},
      {"%3$t on %4$s", 4},
      {"%99999999999$s", -1},
      {"", 0},
  };
  for (auto c : cases) EXPECT_EQ(countInserts(c.text), c.count) << c.text;
}

TEST(AuditSchema, SubsystemIndexGrowth) {
  AuditLog log("/nonexistent/auditlog");
  EXPECT_EQ(log.indexSize(), 16u);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(log.allocSSIndexEntry(), i);
  // The index grows in steps of 16, so the seventeenth allocation takes it from 16 to 32 entries.
  EXPECT_EQ(log.allocSSIndexEntry(), 16u);
  EXPECT_EQ(log.indexSize(), 32u);
  log.freeSSIndexEntry(3);
  EXPECT_EQ(log.allocSSIndexEntry(), 3u);  // numbers of removed subsystems are reused

  AuditLog other("/nonexistent/auditlog");
  Subsystem s("S", 40, "c.cat", 1, 1, 0, 100);
  // Setting an entry past the end grows the index to the next multiple of 16 that holds it, here
  // 48. The gaps read as null, and so does a number beyond the size.
  other.setSSIndexEntry(40, &s);
  EXPECT_EQ(other.indexSize(), 48u);
  EXPECT_EQ(other.subsystemAt(40), &s);
  EXPECT_EQ(other.subsystemAt(39), nullptr);
  EXPECT_EQ(other.subsystemAt(1000), nullptr);
  EXPECT_EQ(other.findSubsystem("S"), &s);
  EXPECT_EQ(other.findSubsystem("s"), nullptr);
}

TEST(AuditSchema, MatchNamesResolve) {
  cu_validate_data_t out{};
  char tid[] = "TemplateId", bogus[] = "Host", time[] = "Time";
  EXPECT_EQ(resolveFieldNameGbl(nullptr, tid, 10, CU_EXPR_NO_PARENT, &out), 0);
  EXPECT_EQ(out.data_type, QK_UINT32);
  // The id is the index of the common field, as in CommonFieldsComeFirst. Host belongs to
  // templates, so it does not resolve without a subsystem.
  EXPECT_EQ(out.id, 4u);
  EXPECT_EQ(resolveFieldNameGbl(nullptr, bogus, 4, CU_EXPR_NO_PARENT, &out), -1);
  EXPECT_EQ(resolveFieldNameGbl(nullptr, time, 4, 0, &out), -1);  // a field of a field
}

TEST(AuditSchema, MessagesComeFromTheSubsystemCatalogOrTheDefault) {
  qk::testing::TempRoot root;
  ASSERT_TRUE(qk::testing::install_stage(root.dir()));
  // The manager's own catalog serves as a subsystem catalog here: set 1, message 4.
  Subsystem s("S", 0, "ZOV.AuditRM.cat", 1, 1, 0, 100);
  bool found = false;
  EXPECT_EQ(s.getMessage(0, "C", 4, "default", &found),
            "2639-003 The Resource Handle specified does not exist.\n");
  EXPECT_TRUE(found);
  // The returned text alone does not say where it came from; found tells a catalog message from
  // the default. A number too large for a signed int and a catalog that does not exist fall back
  // in the same way.
  EXPECT_EQ(s.getMessage(0, "C", 2, "default", &found), "default");  // not in the catalog
  EXPECT_FALSE(found);
  EXPECT_EQ(s.getMessage(0, "C", 0xFFFFFFF0u, "big", &found), "big");
  Subsystem missing("M", 0, "none.cat", 1, 1, 0, 100);
  EXPECT_EQ(missing.getMessage(1, "de_DE.UTF-8", 4, "stored", &found), "stored");
  EXPECT_FALSE(found);
}

}  // namespace
