// The audit log on a real file: a new log, adding records with their checks, the time order of
// the chain, retrieval with match expressions, deletion with its notifications, retention and
// size limits, and a restart that finds the log as it was left.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rm/audit/log/audit_log.h"
#include "rm/audit/log/tests/audit_fixture.h"

namespace {

using namespace audit;
using namespace audit_test;

// Runs the audit log against a real file with two subsystems, Alpha and Beta, whose templates
// share ids and field names on purpose. Tests add records through addA and addB, which give an
// empty string on success and the message text on refusal, and then look at the chain through the
// fixture's helpers. Sequence numbers follow the order of adding while the chain follows time, so
// lists of sequence numbers show both which records are left and how they are linked. Several
// tests reopen the file to show that the state in memory can be built again from it.
class AuditLogTest : public LogFixture {
 protected:
  // Subsystems and templates are defined before the log is opened, and the base class must have
  // set up its part before that. If the open does not give a new log, the assertion fails and the
  // test body is not run.
  void SetUp() override {
    LogFixture::SetUp();
    a = subsystem("Alpha");
    b = subsystem("Beta");
    tmpl(a, 1, {{"Host", QK_CHAR_PTR}, {"Code", QK_INT32}}, 1, "%1$s failed");
    tmpl(a, 2, {{"Code", QK_INT32}});
    tmpl(a, 3, {});
    // Beta has a template 1 as well: ids are unique only within a subsystem, and several tests
    // depend on the two being kept apart.
    tmpl(b, 1, {{"Size", QK_UINT64}});
    ASSERT_EQ(open(), Prepared::kNew);
  }
  std::string addA(int64_t time, const char* host = "h", int32_t code = 0) {
    std::vector<Val> f;
    f.push_back(text(host));
    f.push_back(i32(code));
    return add(a, time, 1, std::move(f));
  }
  std::string addB(int64_t time, uint64_t size = 1) {
    std::vector<Val> f;
    f.push_back(u64(size));
    return add(b, time, 1, std::move(f));
  }
  uint32_t a = 0, b = 0;
};

TEST_F(AuditLogTest, ANewLogHasAnEmptyHeader) {
  // The guard is held while the header and the chain are read; false is passed for reading, true
  // where a test changes the log.
  AuditLog::Guard g(*log, false);
  // The header is read at plain byte offsets, so a change of the layout on disk fails here even if
  // the code stays consistent with itself.
  const uint8_t* h = static_cast<const uint8_t*>(log->map()->getHeader());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h), 4), "AUD2");
  EXPECT_EQ(qk::get_le64(h + 4), 0u);
  EXPECT_EQ(qk::get_le32(h + 12), 0u);
  EXPECT_EQ(qk::get_le32(h + 16), 0u);
  EXPECT_TRUE(log->chainLocked().empty());
}

TEST_F(AuditLogTest, RecordsAreCheckedAgainstTheirTemplate) {
  auto with = [&](std::vector<Val> in) {
    Val sd = sdOf(std::move(in));
    return messageOf(log->addRecord(ss(a), sd.v.ptr_sd));
  };
  // Builds the four elements that come before the template's own fields. Any type other than
  // uint32 for the last one stores an int32 there, which gives the wrong-type case.
  auto common = [](qk_data_type_t last = QK_UINT32, uint32_t tid = 1) {
    std::vector<Val> in;
    in.push_back(i64(1));
    in.push_back(u32(0));
    in.push_back(u32(tid));
    in.push_back(last == QK_UINT32 ? u32(0) : i32(0));
    return in;
  };
  struct Case {
    const char* what;
    std::vector<Val> in;
    const char* message;
  };
  std::vector<Case> cases;
  {
    std::vector<Val> three = common();
    three.pop_back();
    cases.push_back({"three elements", std::move(three), "2639-030"});
  }
  {
    // Four common elements and three fields make 7, while template 1 takes 6.
    std::vector<Val> more = common();
    more.push_back(text("h"));
    more.push_back(i32(1));
    more.push_back(i32(2));
    cases.push_back({"a field too many", std::move(more), "2639-030"});
  }
  {
    std::vector<Val> in = common(QK_INT32);
    in.push_back(text("h"));
    in.push_back(i32(1));
    cases.push_back({"SourceNode as int32", std::move(in), "2639-031"});
  }
  {
    // No fields are added: without a template there is no field count to compare with, so the id
    // has to be reported first.
    std::vector<Val> in = common(QK_UINT32, 9);
    cases.push_back({"unknown template", std::move(in),
                     "2639-032 Template id 9 of subsystem \"Alpha\" is not defined."});
  }
  {
    std::vector<Val> in = common();
    in.push_back(text("h"));
    // The message counts elements from 0 with the four common ones included, so the second field,
    // Code, is field 5.
    in.push_back(u32(1));
    cases.push_back({"field of the wrong type", std::move(in),
                     "2639-033 Wrong data type in record field 5 of template id 1 for subsystem "
                     "\"Alpha\"."});
  }
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the expected text.
  for (auto& c : cases) EXPECT_EQ(with(std::move(c.in)).rfind(c.message, 0), 0u) << c.what;
  EXPECT_EQ(with({}).rfind("2639-030", 0), 0u);
  EXPECT_EQ(messageOf(log->addRecord(ss(a), nullptr)).rfind("2639-030", 0), 0u);

  // A refused record consumes no sequence number.
  EXPECT_EQ(addA(10), "");
  EXPECT_EQ(addB(11), "");
  EXPECT_EQ(seqs(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(log->lastSequence(), 2u);
}

TEST_F(AuditLogTest, TheChainIsInTimeOrderAndEqualTimesKeepTheirArrival) {
  EXPECT_EQ(addA(50, "first"), "");
  EXPECT_EQ(addB(20), "");
  EXPECT_EQ(addA(50, "second"), "");
  EXPECT_EQ(addA(10, "earliest"), "");
  EXPECT_EQ(addB(50), "");
  EXPECT_EQ(chainTimes(), (std::vector<int64_t>{10, 20, 50, 50, 50}));
  // The fourth record added is the earliest and comes first; the three of time 50 stay in the
  // order 1, 3, 5 in which they came.
  EXPECT_EQ(seqs(), (std::vector<int64_t>{4, 2, 1, 3, 5}));
  EXPECT_EQ(log->recordCount(), 5u);
  EXPECT_EQ(ss(a)->recordCount, 3u);
  EXPECT_EQ(ss(b)->recordCount, 2u);
  // The oldest time has to follow a record that arrives late but belongs at the front.
  EXPECT_EQ(log->indexEntry(a).oldest, 10);

  // A restart finds the same chain, counts and bytes.
  uint64_t bytesA = ss(a)->usedBytes;
  // kChecked means that the file passed the start-up check as it was, with no rebuild.
  EXPECT_EQ(reopen(), Prepared::kChecked);
  EXPECT_EQ(chainTimes(), (std::vector<int64_t>{10, 20, 50, 50, 50}));
  EXPECT_EQ(log->recordCount(), 5u);
  EXPECT_EQ(ss(a)->recordCount, 3u);
  EXPECT_EQ(ss(a)->usedBytes, bytesA);
  EXPECT_EQ(log->indexEntry(b).oldest, 20);
  EXPECT_EQ(log->lastSequence(), 5u);
}

TEST_F(AuditLogTest, RecordsReadBackWithTheirFields) {
  uint32_t c = subsystem("Gamma");
  tmpl(c, 7,
       {{"T", QK_CHAR_PTR},
        {"B", QK_BINARY_PTR},
        {"H", QK_RSRC_HANDLE_PTR},
        {"F", QK_FLOAT32},
        {"A", QK_INT64_ARRAY},
        {"S", QK_CHAR_PTR_ARRAY},
        {"X", QK_BINARY_PTR_ARRAY},
        {"R", QK_RSRC_HANDLE_PTR_ARRAY}},
       2, "%1$s");
  std::vector<Val> f;
  f.push_back(text("text"));
  f.push_back(binary("bin"));
  f.push_back(handle(3));
  f.push_back(f32(0.5f));
  f.push_back(numbers(QK_INT64_ARRAY, {-1, 2}));
  f.push_back(texts({"x", nullptr, "zz"}));
  f.push_back(binaries({"", "qq"}));
  f.push_back(handles({8, 9}));
  ASSERT_EQ(add(c, 123456789, 7, std::move(f), 1), "");
  std::vector<Val> g;
  // The subsystem's field table has its own fields from index 5 on, so T is 5 and R is 12. The
  // float lies in its slot and has no absent form; its entry only holds the place until the next
  // line sets it.
  for (int k = 0; k < 8; ++k) g.push_back(nullOf(k == 3 ? QK_FLOAT32 : ss(c)->fieldType(5 + k)));
  g[3] = f32(1);
  ASSERT_EQ(add(c, 123456790, 7, std::move(g)), "");

  // The last argument asks for detail, which adds the template's fields to the six leading
  // elements: 6 + 8 = 14.
  std::vector<Val> all = get(ss(c), "", 1);
  ASSERT_EQ(all.size(), 2u);
  // Points into the list of results, which has to stay alive as long as r is used.
  const qk_structured_data_t* r = all[0].v.ptr_sd;
  ASSERT_EQ(r->count, 14u);
  EXPECT_EQ(r->elements[0].value.val_int64, 123456789);
  EXPECT_STREQ(r->elements[1].value.ptr_char, "Gamma");
  EXPECT_EQ(r->elements[2].value.val_int64, 1);
  EXPECT_EQ(r->elements[3].value.val_uint32, 1u);
  EXPECT_EQ(r->elements[4].value.val_uint32, 7u);
  EXPECT_STREQ(r->elements[5].value.ptr_char, "%1$s");  // no catalog: the stored format text
  EXPECT_STREQ(r->elements[6].value.ptr_char, "text");
  EXPECT_EQ(r->elements[7].value.ptr_binary->length, 3u);
  qk_resource_handle_t h3 = handleOf(3);
  EXPECT_EQ(std::memcmp(r->elements[8].value.ptr_rsrc_handle, &h3, 20), 0);
  EXPECT_EQ(r->elements[9].value.val_float32, 0.5f);
  EXPECT_EQ(r->elements[10].value.ptr_array->elements[0].val_int64, -1);
  EXPECT_STREQ(r->elements[11].value.ptr_array->elements[1].ptr_char, "");
  EXPECT_STREQ(r->elements[11].value.ptr_array->elements[2].ptr_char, "zz");
  EXPECT_EQ(r->elements[12].value.ptr_array->elements[1].ptr_binary->length, 2u);
  qk_resource_handle_t h9 = handleOf(9);
  EXPECT_EQ(std::memcmp(r->elements[13].value.ptr_array->elements[1].ptr_rsrc_handle, &h9, 20), 0);
  // Absent values: the empty text, zero counts.
  const qk_structured_data_t* e = all[1].v.ptr_sd;
  EXPECT_STREQ(e->elements[6].value.ptr_char, "");
  EXPECT_EQ(e->elements[7].value.ptr_binary->length, 0u);
  for (int k = 10; k < 14; ++k) EXPECT_EQ(e->elements[k].value.ptr_array->count, 0u) << k;

  // Without detail only the inserts come: 6 + InsertCount elements.
  std::vector<Val> brief = get(ss(c), "", 0);
  ASSERT_EQ(brief.size(), 2u);
  // The template was defined with 2 inserts, so 6 + 2 elements come, T and B being the last.
  EXPECT_EQ(brief[0].v.ptr_sd->count, 8u);
}

// The records are 1 (Alpha, template 1), 2 (Beta, template 1), 3 (Alpha, template 2) and 4 (Alpha,
// template 3, no fields). The class form knows only the fields that all records have; the form for
// a subsystem also knows the fields of its templates.
TEST_F(AuditLogTest, MatchExpressionsOfTheClassAndOfASubsystem) {
  ASSERT_EQ(addA(100, "web", 5), "");
  ASSERT_EQ(addB(200, 70), "");
  std::vector<Val> f;
  f.push_back(i32(5));
  ASSERT_EQ(add(a, 300, 2, std::move(f)), "");
  ASSERT_EQ(add(a, 400, 3, {}), "");
  struct Case {
    const char* match;
    bool classForm;
    std::vector<int64_t> seqs;
    const char* error;
  } cases[] = {
      {"", true, {1, 2, 3, 4}, ""},
      {"    ", true, {1, 2, 3, 4}, ""},
      {"Time >= 200", true, {2, 3, 4}, ""},
      {"Subsystem == 'Beta'", true, {2}, ""},
      {"TemplateId == 1 && SequenceNumber > 1", true, {2}, ""},
      {"Category != 0", true, {}, ""},
      {"Code == 5", true, {}, "2610"},  // a template field is not known to the class
      {"Time ==", true, {}, "2610"},
      {"Code == 5", false, {1, 3}, ""},   // both templates that carry Code
      {"Host == 'web'", false, {1}, ""},  // the records without Host do not match
      // A record whose template lacks a named field does not match, whatever the rest says.
      {"Host ?= 'w*' || TemplateId == 3", false, {1}, ""},
      {"Subsystem == 'Alpha' && Time < 350", false, {1, 3}, ""},
      {"Size > 1", false, {}, "2610"},  // Beta's field
      {"Host[0] == 'x'", false, {}, "2610"},
  };
  for (auto& c : cases) {
    std::string err;
    std::vector<int64_t> got;
    // A null subsystem selects the class form. Element 2 of a returned record is its sequence
    // number.
    for (auto& r : get(c.classForm ? nullptr : ss(a), c.match, 0, &err))
      got.push_back(r.v.ptr_sd->elements[2].value.val_int64);
    if (*c.error) {
      EXPECT_NE(err, "") << c.match;
    } else {
      EXPECT_EQ(err, "") << c.match;
      EXPECT_EQ(got, c.seqs) << c.match;
    }
  }
}

TEST_F(AuditLogTest, RetrievalIsFlushedEveryTenRecords) {
  for (int i = 0; i < 25; ++i) ASSERT_EQ(addB(i), "");
  int flushes = 0;
  EXPECT_EQ(get(nullptr, "", 0, nullptr, &flushes).size(), 25u);
  // Flushes come after records 10 and 20; the last 5 are delivered without one of their own.
  EXPECT_EQ(flushes, 2);
}

TEST_F(AuditLogTest, RetrievalChecksItsParameters) {
  auto call = [&](std::vector<Val> in) {
    Val sd = sdOf(std::move(in));
    // The sink does nothing, since these calls are refused before there is a record to deliver.
    RecordSink sink{[](const qk_structured_data_t*) {}, [] {}};
    return messageOf(log->getRecords(nullptr, sd.v.ptr_sd, 0, "C", sink));
  };
  std::vector<Val> one;
  one.push_back(text(""));
  EXPECT_EQ(call(std::move(one)).rfind("2639-035", 0), 0u);
  std::vector<Val> types;
  types.push_back(u32(0));
  types.push_back(u32(0));
  EXPECT_EQ(call(std::move(types)).rfind("2639-036", 0), 0u);
  std::vector<Val> detail;
  detail.push_back(text(""));
  // Detail is a switch that takes 0 or 1, so 2 is the first value out of range.
  detail.push_back(u32(2));
  EXPECT_EQ(call(std::move(detail)).rfind("2639-037", 0), 0u);
  auto del = [&](std::vector<Val> in) {
    Val sd = sdOf(std::move(in));
    // Starts at 7 so that the check below shows the count being set to 0 on a refused call, not
    // merely left alone.
    uint32_t n = 7;
    std::string m = messageOf(log->deleteRecords(nullptr, sd.v.ptr_sd, &n));
    EXPECT_EQ(n, 0u);
    return m;
  };
  EXPECT_EQ(del({}).rfind("2639-038", 0), 0u);
  std::vector<Val> notText;
  notText.push_back(u32(1));
  EXPECT_EQ(del(std::move(notText)).rfind("2639-039", 0), 0u);
}

TEST_F(AuditLogTest, DeletionReportsRangesOfSequenceNumbers) {
  // Every fourth record goes to Beta, which leaves gaps at 4, 8 and 12 in Alpha's numbers. Times
  // equal sequence numbers here.
  for (int i = 1; i <= 12; ++i) ASSERT_EQ(i % 4 == 0 ? addB(i) : addA(i), "") << i;
  ss(a)->monitored = true;
  // Alpha holds 1 2 3 5 6 7 9 10 11; deleting 7 9 10 and 11 gives the ranges 7-7, 9-11.
  EXPECT_EQ(del(ss(a), "SequenceNumber >= 7"), 4u);
  ASSERT_EQ(ss(a)->removed.size(), 1u);
  // The list is flat, a first and a last number for each range. Number 8 is Beta's, so 7 stands
  // alone as 7, 7 while 9 to 11 join into one range.
  EXPECT_EQ(ss(a)->removed[0], (std::vector<int64_t>{7, 7, 9, 11}));
  EXPECT_EQ(ss(a)->recordCount, 5u);
  // Spaces only delete nothing; the class form deletes across subsystems.
  EXPECT_EQ(del(nullptr, "   "), 0u);
  // Takes 1, 2 and 3 from Alpha and 4 from Beta in a single call.
  EXPECT_EQ(del(nullptr, "Time <= 4"), 4u);
  EXPECT_EQ(seqs(), (std::vector<int64_t>{5, 6, 8, 12}));
  EXPECT_EQ(log->indexEntry(a).oldest, 5);
  EXPECT_EQ(reopen(), Prepared::kChecked);
  EXPECT_EQ(seqs(), (std::vector<int64_t>{5, 6, 8, 12}));
}

TEST_F(AuditLogTest, ManyRangesGoOutInSeveralNotifications) {
  // Alpha gets the odd numbers, so no two of its records are neighbours and each one forms a range
  // of its own.
  for (int i = 1; i <= 600; ++i) ASSERT_EQ(i % 2 ? addA(i) : addB(i), "");
  ss(a)->monitored = true;
  EXPECT_EQ(del(nullptr, "Subsystem == 'Alpha'"), 300u);
  ASSERT_EQ(ss(a)->removed.size(), 2u);
  // 300 ranges are 600 numbers. The first notification carries 512 of them, or 256 ranges, and the
  // second the other 88, so a pair is not split between the two.
  EXPECT_EQ(ss(a)->removed[0].size(), 512u);
  EXPECT_EQ(ss(a)->removed[1].size(), 88u);
  EXPECT_EQ(ss(a)->removed[1].back(), 599);
}

TEST_F(AuditLogTest, RetentionDeletesRecordsAtOrBeforeTheThreshold) {
  // Taken once, so that the ages of the records are exact relative to each other however long the
  // test runs.
  int64_t now = nowMicros();
  ASSERT_EQ(addA(now - retentionMicros(3)), "");
  ASSERT_EQ(addA(now - retentionMicros(2)), "");
  ASSERT_EQ(addA(now), "");
  // By far the oldest record, but Beta is given no retention, so it must outlast the pruning of
  // Alpha.
  ASSERT_EQ(addB(0), "");
  // With no retention nothing expires, pruned or not.
  log->pruneByTime(kAllSubsystems);
  EXPECT_EQ(log->recordCount(), 4u);
  // Shortening from "for ever" prunes at once; lengthening prunes nothing.
  log->setRetention(ss(a), retentionMicros(2) + 60000000);
  EXPECT_EQ(seqs(ss(a)), (std::vector<int64_t>{2, 3}));
  log->setRetention(ss(a), retentionMicros(5));
  EXPECT_EQ(seqs(ss(a)), (std::vector<int64_t>{2, 3}));
  ss(a)->setRetention(retentionMicros(1));  // stored without pruning: the next add prunes
  ASSERT_EQ(addA(now), "");
  // Record 2, two periods old, goes with this add; 3 and the new 5 are current.
  EXPECT_EQ(seqs(ss(a)), (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(seqs(ss(b)), (std::vector<int64_t>{4}));  // another subsystem's old record stays
}

TEST_F(AuditLogTest, SizeLimitsTrimTheOldestRecords) {
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(addA(i), "");
  ASSERT_EQ(addB(100), "");
  // The six records have the same host and code and therefore the same size, so a sixth of the
  // total is one record.
  uint64_t one = ss(a)->usedBytes / 6;
  // A lower limit below the bytes in use deletes the oldest at once; a higher one nothing.
  log->setSizeLimit(ss(a), uint32_t(one * 4));
  EXPECT_EQ(seqs(ss(a)), (std::vector<int64_t>{3, 4, 5, 6}));
  log->setSizeLimit(ss(a), uint32_t(one * 10));
  EXPECT_EQ(ss(a)->recordCount, 4u);
  // By size with one byte: exactly the oldest.
  {
    // deleteSSRecordsBySize works under a guard that the caller holds for changes. The block ends
    // it before seqs() reads the chain again.
    AuditLog::Guard g(*log, true);
    // Records are deleted whole, so even one byte asked for costs a full record, here number 3.
    log->deleteSSRecordsBySize(a, 1);
  }
  EXPECT_EQ(seqs(ss(a)), (std::vector<int64_t>{4, 5, 6}));
  // A record as large as the limit passes and pushes the older ones out; one byte more is
  // refused before anything is deleted.
  ss(a)->setSizeLimit(uint32_t(kMinRecord + 16 + 4));  // two slots, "abc" in 4 bytes
  EXPECT_EQ(addA(200, "abc"), "");
  // The new record fills the limit alone, so 4, 5 and 6 all have to go.
  EXPECT_EQ(seqs(ss(a)), (std::vector<int64_t>{8}));
  // "abcd" and its zero byte are 5 bytes, stored as 8, which puts the record 4 bytes over the
  // limit.
  EXPECT_EQ(addA(300, "abcd").rfind("2639-034", 0), 0u);
  EXPECT_EQ(seqs(ss(a)), (std::vector<int64_t>{8}));
  EXPECT_EQ(seqs(ss(b)), (std::vector<int64_t>{7}));
}

TEST_F(AuditLogTest, RemovingATemplateRemovesItsRecordsOnly) {
  ASSERT_EQ(addA(1), "");
  std::vector<Val> f;
  f.push_back(i32(2));
  ASSERT_EQ(add(a, 2, 2, std::move(f)), "");
  ASSERT_EQ(addB(3), "");
  // A template is removed through its object, which is found by subsystem and id, so Beta's
  // template 1 is not touched.
  Template* t = ss(a)->templateAt(1);
  log->removeTemplate(t);
  EXPECT_EQ(ss(a)->templateAt(1), nullptr);
  EXPECT_EQ(ss(a)->findField("Host"), kNoField);
  EXPECT_NE(ss(a)->findField("Code"), kNoField);  // template 2 still uses it
  // Record 2 belongs to Alpha's template 2 and record 3 to Beta's template 1; only record 1 used
  // the removed template.
  EXPECT_EQ(seqs(), (std::vector<int64_t>{2, 3}));
}

}  // namespace
