// The audit-record commands without a daemon: the rewriting of date and time specifications,
// the check of a record, and the exact layout of the table and the long form.
#include <gtest/gtest.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cli/vk/audrec/audrec_core.h"

namespace {

using namespace audrec;

class Audrec : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    setlocale(LC_ALL, "C");
  }
  // 2024-03-15 10:42:37 (a Friday), or the same day in another month.
  static std::tm at(int month = 2) {
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = month;
    t.tm_mday = 15;
    t.tm_hour = 10;
    t.tm_min = 42;
    t.tm_sec = 37;
    return t;
  }
  static std::string micros(int y, int mo, int d, int h, int mi) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016llx",
                  static_cast<unsigned long long>(int64_t(timegm(&t)) * 1000000));
    return buf;
  }
};

TEST_F(Audrec, SelectionsWithDatesAndTimes) {
  struct Case {
    const char* in;
    int month;  // of "now"
    int status;
    std::string out;
    const char* error;
  };
  std::vector<Case> cases = {
      {"Category == 1", 2, 0, "Category == 1", ""},
      {"Time > #0101", 2, 0, "Time > " + micros(2024, 1, 1, 0, 0), ""},
      {"Time > #-01", 2, 0, "Time > " + micros(2024, 2, 15, 10, 42), ""},
      {"Time > #-01", 0, 5, "", "2639-104"},  // no month before January
      {"Time > #-000000000001", 2, 0, "Time > " + micros(2023, 3, 15, 10, 42), ""},
      {"#010100002024", 2, 0, micros(2024, 1, 1, 0, 0), ""},
      {"#12312359", 2, 0, micros(2024, 12, 31, 23, 59), ""},
      {"#0230 < Time", 2, 0, micros(2024, 3, 1, 0, 0) + " < Time", ""},  // as mktime counts
      {"#12 || #0101", 2, 0, micros(2024, 12, 1, 0, 0) + " || " + micros(2024, 1, 1, 0, 0), ""},
      {"#123", 2, 5, "", "2639-102"},
      {"Time > #", 2, 5, "", "2639-102"},
      {"#1234567890", 2, 5, "", "2639-102"},
      {"#1301", 2, 5, "", "2639-104"},
      {"#0132", 2, 5, "", "2639-104"},
      {"#01012460", 2, 5, "", "2639-104"},
      {"#010100001899", 2, 5, "", "2639-104"},
      {"Text == \"#0101\"", 2, 0, "Text == \"#0101\"", ""},
      {"Text == \\\"#0101", 2, 0, "Text == \\\"" + micros(2024, 1, 1, 0, 0), ""},
      {"Text == \\\\\"#0101\"", 2, 0, "Text == \\\\\"#0101\"", ""},
      {"Text == \"a\\\"#01\"", 2, 0, "Text == \"a\\\"#01\"", ""},
      {"", 2, 5, "", ""},
      {"   ", 2, 5, "", ""},
  };
  for (const Case& c : cases) {
    std::string out, err;
    int st = rewriteSelection("showlogrec", c.in, at(c.month), &out, &err);
    EXPECT_EQ(st, c.status) << c.in;
    if (c.status == 0) {
      EXPECT_EQ(out, c.out) << c.in;
    }
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.in << ": " << err;
    if (*c.error) {
      EXPECT_NE(err.find("showlogrec:"), std::string::npos);
    }
  }
}

TEST_F(Audrec, NamesAreQuotedForSelections) {
  EXPECT_EQ(quoted("plain"), "plain");
  EXPECT_EQ(quoted("it's"), "it\\'s");
  EXPECT_EQ(quoted("a\\b"), "a\\\\b");
}

// A selection may compare Category with the names the listing prints.
TEST_F(Audrec, CategoryNamesInASelection) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Category=='Info'", "Category==0"},
      {"Category == \"Error\"", "Category == 1"},
      {"Category != 'info' && Subsystem == 'ERRM'", "Category != 0 && Subsystem == 'ERRM'"},
      {"Subsystem=='x' || Category=='ERROR'", "Subsystem=='x' || Category==1"},
      // Numbers, other names and texts inside strings stay as they are.
      {"Category==0", "Category==0"},
      {"Category=='Warning'", "Category=='Warning'"},
      {"MyCategory=='Info'", "MyCategory=='Info'"},
      {"Message=='Category==\\'Info\\''", "Message=='Category==\\'Info\\''"},
      {"Message==\"Category=='Info'\"", "Message==\"Category=='Info'\""},
  };
  for (const Case& c : cases) EXPECT_EQ(categoryNamesAsNumbers(c.in), c.out) << c.in;
  // Done with the rest of the rewriting.
  std::tm now{};
  now.tm_year = 126;
  now.tm_mon = 5;
  now.tm_mday = 15;
  std::string out, err;
  ASSERT_EQ(rewriteSelection("showlogrec", "Category=='Error'", now, &out, &err), 0);
  EXPECT_EQ(out, "Category==1");
}

TEST_F(Audrec, RecordsThatCannotBeShown) {
  auto sd = [](std::vector<qk_data_type_t> types) {
    qk_structured_data_t* r = cu_new_sd_1(uint32_t(types.size()));
    for (size_t i = 0; i < types.size(); ++i) {
      r->elements[i].data_type = types[i];
      if (types[i] == QK_CHAR_PTR) r->elements[i].value.ptr_char = strdup("x");
    }
    return r;
  };
  std::vector<qk_data_type_t> good = {QK_INT64,  QK_CHAR_PTR, QK_INT64,
                                      QK_UINT32, QK_UINT32,   QK_CHAR_PTR};
  struct Case {
    std::vector<qk_data_type_t> types;
    bool valid;
  } cases[] = {
      {good, true},
      {{QK_INT64, QK_CHAR_PTR, QK_INT64, QK_UINT32, QK_UINT32}, false},
      {{QK_INT64, QK_CHAR_PTR, QK_UINT64, QK_UINT32, QK_UINT32, QK_CHAR_PTR}, false},
      {{QK_INT64, QK_CHAR_PTR, QK_INT64, QK_UINT32, QK_UINT32, QK_CHAR_PTR, QK_INT32}, true},
  };
  for (auto& c : cases) {
    qk_value_t v{};
    v.ptr_sd = sd(c.types);
    EXPECT_EQ(recordValid(v.ptr_sd), c.valid);
    cu_free_value_1(QK_SD_PTR, &v);
  }
  qk_value_t v{};
  v.ptr_sd = sd(good);
  std::free(v.ptr_sd->elements[5].value.ptr_char);
  v.ptr_sd->elements[5].value.ptr_char = nullptr;  // no message text
  EXPECT_FALSE(recordValid(v.ptr_sd));
  cu_free_value_1(QK_SD_PTR, &v);
}

// A record as GetRecords gives it, with the inserts and fields after the six.
struct Rec {
  qk_value_t v{};
  Rec(int64_t time, const char* ss, int64_t seq, uint32_t cat, uint32_t tid,
      std::vector<const char*> extra = {}) {
    v.ptr_sd = cu_new_sd_1(uint32_t(6 + extra.size()));
    qk_sd_element_t* e = v.ptr_sd->elements;
    e[0] = {QK_INT64, 0, {}};
    e[0].value.val_int64 = time;
    e[1].data_type = QK_CHAR_PTR;
    e[1].value.ptr_char = strdup(ss);
    e[2].data_type = QK_INT64;
    e[2].value.val_int64 = seq;
    e[3].data_type = QK_UINT32;
    e[3].value.val_uint32 = cat;
    e[4].data_type = QK_UINT32;
    e[4].value.val_uint32 = tid;
    e[5].data_type = QK_CHAR_PTR;
    e[5].value.ptr_char = strdup("unused");
    for (size_t i = 0; i < extra.size(); ++i) {
      e[6 + i].data_type = QK_CHAR_PTR;
      e[6 + i].value.ptr_char = strdup(extra[i]);
    }
  }
  ~Rec() { cu_free_value_1(QK_SD_PTR, &v); }
};

std::string pad(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

TEST_F(Audrec, TheTableLayout) {
  const std::string now = "03/15/24 10:42:37";  // "%x %X" in the C locale
  int64_t t = 1710499357LL * 1000000 + 123;     // 2024-03-15 10:42:37 UTC
  Rec r(t, "Alpha", 5, 0, 7);
  Rec e(t, "AVeryLongSubsystem", 6, 1, 12);
  Options o;
  {
    // Time as wide as the time now, Subsystem at least 8, Category as its heading; each
    // column but the last padded to its width and one space.
    Layout l(o, defaultColumns(o, false), now);
    std::string head =
        pad("Time", 18) + pad("Subsystem", 10) + pad("Category", 9) + "Description\n";
    EXPECT_EQ(l.headingLine(), head);
    EXPECT_EQ(l.tabular(r.v.ptr_sd, "first line\nsecond", ""),
              head + now + " " + "    Alpha" + " " + "Info    " + " " + "first line" + " \n" +
                  std::string(37, ' ') + "second\n");
    EXPECT_EQ(l.tabular(e.v.ptr_sd, "x", ""), now + " AVeryLong Error    x \n");
  }
  o.star = true;
  o.headings = false;
  {
    Layout l(o, defaultColumns(o, false), now);
    EXPECT_EQ(
        l.tabular(r.v.ptr_sd, "m\nn", ""),
        now + "     Alpha Info     007 0x0000000000000005 m \n" + std::string(60, ' ') + "n\n");
  }
  // Message not last: cut or padded to 80. The node column is as wide as the longest -n name
  // and one, and grows with the first record's node name.
  Options d;
  d.nodes = {"n1", "longer"};
  Layout l(d, {kNodeName, kMessage, kTemplateId}, now);
  EXPECT_EQ(l.tabular(r.v.ptr_sd, std::string(90, 'a'), "nodename9"),
            pad("Node Name", 11) + pad("Description", 81) + "Id\n" + "nodename9  " +
                std::string(80, 'a') + " 007 \n");
  EXPECT_EQ(l.tabular(r.v.ptr_sd, "b", "averyveryverylongnode"),
            "averyvery  " + pad("b", 80) + " 007 \n");
}

TEST_F(Audrec, TheLongForm) {
  const std::string now = "03/15/24 10:42:37";
  int64_t t = 1710499357LL * 1000000 + 123;
  Rec r(t, "Alpha", 5, 1, 7, {"ins", "out\ntwo", "err"});
  Options o;
  o.longForm = true;
  o.star = true;
  TemplateInfo ti;
  ti.inserts = 1;
  ti.fields = {{QK_CHAR_PTR, "Standard Output", 15},
               {QK_INT32, "Code", 4},
               {QK_CHAR_PTR, "Standard Error", 14}};
  ti.widest = 15;
  Layout l(o, defaultColumns(o, false), now);
  // Labels as wide as the widest heading or field label and one.
  auto line = [](const std::string& label, const std::string& value) {
    return pad(label, 16) + "= " + value + "\n";
  };
  std::string indent(16, ' ');
  EXPECT_EQ(l.longForm(r.v.ptr_sd, "said\nmore", "", ti),
            line("Time", now + " 000123") + line("Subsystem", "Alpha") + line("Category", "Error") +
                line("Id", "007") + line("Sequence Number", "0x0000000000000005") +
                line("Description", "said\n" + indent + "more") +
                line("Standard Output", "out\n" + indent + "two") + line("Standard Error", "") +
                "\n");
}

}  // namespace
