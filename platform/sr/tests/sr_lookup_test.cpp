// Look-ups by key on a handle kept open while the store changes under it: a look-up with
// nothing changed since the last call reads the row in one statement, so each case here first
// reads through the handle (priming that path), then changes the store (by the registry's
// commands, in processes of their own, or through this process in a batch), then reads again.
#include <cmath>

#include "platform/sr/tests/sr_fixture.h"
#include "testing/node.h"

namespace {

using namespace srtest;

class LookupTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    ASSERT_EQ(0, sr_create_directory(tree, "/L", 1, 1));
    t = create("/L/T", {{"K", QK_INT32, SR_QUAL_PK}, {"Name", QK_CHAR_PTR}, {"Count", QK_UINT32}});
    for (int k = 1; k <= 3; ++k)
      ASSERT_EQ(0, add_row(t, {{"K", i32(k)},
                               {"Name", str(("n" + std::to_string(k)).c_str())},
                               {"Count", u32(uint32_t(10 * k))}}));
  }

  // A registry command in a process of its own; its exit status.
  static int run(std::vector<std::string> argv) {
    qk::testing::RunResult r = qk::testing::run_program(
        argv, 30000, {"QK_SR_CURRENT_DIRECTORY=", "QK_SR_FS_HOME=", "LC_ALL=C"});
    EXPECT_EQ(0, r.status) << argv[0] << ": " << r.err;
    return r.status;
  }

  // Name and Count of row k as "Name/Count", or "error <code>".
  std::string get(sr_table_handle h, int k) {
    const char* names[] = {"Name", "Count"};
    qk_value_t v[2] = {sr_zero_value(), sr_zero_value()};
    qk_data_type_t types[2] = {};
    int rc = sr_get_fields_by_key(h, i32(k).v, QK_INT32, names, 2, v, types);
    if (rc) return "error " + std::to_string(rc);
    EXPECT_EQ(QK_CHAR_PTR, types[0]);
    EXPECT_EQ(QK_UINT32, types[1]);
    std::string out = std::string(v[0].ptr_char ? v[0].ptr_char : "(null)") + "/" +
                      std::to_string(v[1].val_uint32);
    cu_free_value_1(QK_CHAR_PTR, &v[0]);
    return out;
  }

  sr_table_handle t = 0;
};

const std::string kNoKey = "error " + std::to_string(SR_EKEYNOTFOUND);
const std::string kNoTable = "error " + std::to_string(SR_ENOTABLE);

TEST_F(LookupTest, ChangesByAnotherProcessAreSeenByTheNextLookUp) {
  struct Step {
    const char* what;
    std::vector<std::string> command;
    int key;
    std::string before, after;
  };
  const Step steps[] = {
      {"a field changed",
       {"regchfld-api", "-k", "/L/T::K::1::::Name::renamed"},
       1,
       "n1/10",
       "renamed/10"},
      {"the same field again",
       {"regchfld-api", "-k", "/L/T::K::1::::Name::again::Count::7"},
       1,
       "renamed/10",
       "again/7"},
      {"a row removed", {"regrmrow-api", "-s", "/L/T::K == 2"}, 2, "n2/20", kNoKey},
      {"a row added under a key not found before",
       {"regmkrow-api", "/L/T::K::9::Name::new"},
       9,
       kNoKey,
       "new/0"},
      {"the removed key given again",
       {"regmkrow-api", "/L/T::K::2::Name::back::Count::5"},
       2,
       kNoKey,
       "back/5"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Twice: the second read finds nothing changed since the first.
    ASSERT_EQ(s.before, get(t, s.key));
    ASSERT_EQ(s.before, get(t, s.key));
    ASSERT_EQ(0, run(s.command));
    EXPECT_EQ(s.after, get(t, s.key));
    EXPECT_EQ(s.after, get(t, s.key));
    EXPECT_EQ("n3/30", get(t, 3));
  }
}

TEST_F(LookupTest, ChangesThroughAnotherHandleOfThisProcessAreSeen) {
  sr_table_handle other = open("/L/T");
  EXPECT_EQ("n1/10", get(t, 1));
  EXPECT_EQ("n1/10", get(t, 1));
  ASSERT_EQ(0, set_by_key(other, i32(1), {{"Count", u32(11)}}));
  EXPECT_EQ("n1/11", get(t, 1));
  // A batch of the other handle, committed: seen once it is.
  ASSERT_EQ(0, sr_begin_changes(other));
  ASSERT_EQ(0, set_by_key(other, i32(1), {{"Count", u32(12)}}));
  ASSERT_EQ(0, sr_commit_changes(other));
  EXPECT_EQ("n1/12", get(t, 1));
  // Inside a batch this thread holds, a look-up sees the batch's own changes.
  ASSERT_EQ(0, sr_begin_changes(other));
  ASSERT_EQ(0, set_by_key(other, i32(1), {{"Count", u32(13)}}));
  EXPECT_EQ("n1/13", get(t, 1));
  ASSERT_EQ(0, sr_abort_changes(other));
  EXPECT_EQ("n1/12", get(t, 1));
}

TEST_F(LookupTest, LookUpAfterTheTableChangedShape) {
  EXPECT_EQ("n2/20", get(t, 2));
  EXPECT_EQ("n2/20", get(t, 2));
  // A column added by another process: the handle reads it, and the others where they were.
  ASSERT_EQ(0, run({"regmkcol-api", "/L/T::col::Zone::type::int64::def::-5"}));
  const char* three[] = {"Zone", "Name", SR_ROWID_COLUMN};
  qk_value_t v[3] = {sr_zero_value(), sr_zero_value(), sr_zero_value()};
  ASSERT_EQ(0, sr_get_fields_by_key(t, i32(2).v, QK_INT32, three, 3, v, nullptr))
      << current_error_text();
  EXPECT_EQ(-5, v[0].val_int64);
  EXPECT_STREQ("n2", v[1].ptr_char);
  EXPECT_NE(0u, v[2].val_uint64);
  cu_free_value_1(QK_CHAR_PTR, &v[1]);
  EXPECT_EQ("n2/20", get(t, 2));

  // A column added in a batch of this process that is then given up: afterwards the handle
  // knows the table as it is again.
  EXPECT_EQ("n2/20", get(t, 2));
  ASSERT_EQ(0, sr_begin_changes(t));
  Defs gone({{"Gone", QK_UINT32, SR_QUAL_ST, u32(4).v}});
  ASSERT_EQ(0, sr_add_columns(t, gone.data(), gone.size()));
  const char* g[] = {"Gone"};
  qk_value_t gv = sr_zero_value();
  ASSERT_EQ(0, sr_get_fields_by_key(t, i32(2).v, QK_INT32, g, 1, &gv, nullptr));
  EXPECT_EQ(4u, gv.val_uint32);
  ASSERT_EQ(0, sr_abort_changes(t));
  EXPECT_EQ(SR_ENOCOLUMN, sr_get_fields_by_key(t, i32(2).v, QK_INT32, g, 1, &gv, nullptr));
  EXPECT_EQ(SR_ENOCOLUMN, sr_get_fields_by_key(t, i32(2).v, QK_INT32, g, 1, &gv, nullptr));
  EXPECT_EQ("n2/20", get(t, 2));

  // The table removed by another process and made again with other columns at its path: the
  // handle names the table that was removed.
  EXPECT_EQ("n2/20", get(t, 2));
  ASSERT_EQ(0, run({"regrmtbl-api", "/L/T"}));
  EXPECT_EQ(kNoTable, get(t, 2));
  ASSERT_EQ(0, run({"regmktbl-api",
                    "/L/T::col::Count::type::uint32::col::K::type::int32::qual::pk::col::Name::"
                    "type::char_ptr"}));
  ASSERT_EQ(0, run({"regmkrow-api", "/L/T::K::2::Name::remade::Count::3"}));
  EXPECT_EQ(kNoTable, get(t, 2));
  sr_table_handle remade = open("/L/T");
  EXPECT_EQ("remade/3", get(remade, 2));
  EXPECT_EQ("remade/3", get(remade, 2));
}

TEST_F(LookupTest, ViewWithAFilterSeesRowsLeaveAndEnterIt) {
  const char* cols[] = {"Name", "Count"};
  sr_table_handle view = 0;
  ASSERT_EQ(0, sr_open_view(tree, "/L/T", SR_MODE_READ, cols, 2, "Count >= 20", nullptr, 0, &view))
      << current_error_text();
  tables.push_back(view);
  EXPECT_EQ(kNoKey, get(view, 1));
  EXPECT_EQ("n2/20", get(view, 2));
  EXPECT_EQ("n2/20", get(view, 2));
  ASSERT_EQ(0, run({"regchfld-api", "-k", "/L/T::K::2::::Count::1"}));
  EXPECT_EQ(kNoKey, get(view, 2));
  ASSERT_EQ(0, run({"regchfld-api", "-k", "/L/T::K::1::::Count::25"}));
  EXPECT_EQ("n1/25", get(view, 1));
  // A column the view does not show is refused on either path.
  const char* k[] = {"K"};
  qk_value_t v = sr_zero_value();
  EXPECT_EQ(SR_ENOCOLUMN, sr_get_fields_by_key(view, i32(1).v, QK_INT32, k, 1, &v, nullptr));
  EXPECT_EQ(SR_ENOCOLUMN, sr_get_fields_by_key(view, i32(1).v, QK_INT32, k, 1, &v, nullptr));
}

// Values of every kind, asked for in any order, some more than once, each ask after another: a
// look-up in one statement gives what the full path (a look-up inside a batch) gives.
TEST_F(LookupTest, FieldsReadAloneMatchTheWholeRow) {
  sr_table_handle w =
      create("/L/W", {{"Key", QK_CHAR_PTR, SR_QUAL_PK},
                      {"F", QK_FLOAT64},
                      {"B", QK_BINARY_PTR},
                      {"A", QK_INT64_ARRAY},
                      {"H", QK_RSRC_HANDLE_PTR},
                      {"S", QK_SD_PTR, SR_QUAL_ST, sr_zero_value(), {{QK_UINT32, "x"}}},
                      {"N", QK_INT32}});
  ASSERT_EQ(0, add_row(w, {{"Key", str("a")},
                           {"F", f64(-0.0)},
                           {"B", bin(std::string("\0\1\2", 3))},
                           {"A", arr(QK_INT64_ARRAY, {i64(-1), i64(1LL << 40)})},
                           {"H", rh(1, 2, 3, 4, 5, 6)},
                           {"S", sd({u32(9)})},
                           {"N", i32(-7)}}));
  ASSERT_EQ(0, add_row(w, {{"Key", str("b")}, {"F", f64(std::nan(""))}}));
  const std::vector<std::vector<const char*>> asks = {
      {"N"},
      {"S", "F", "Key"},
      {"S", "F", "N"},  // as many fields as the last ask, and the first ones the same
      {"A", "A", SR_ROWID_COLUMN, "B"},
      {SR_ROWID_COLUMN},
      {"H", "N", "S", "B", "A", "F", "Key"},
      {},
  };
  for (const char* key : {"a", "b"}) {
    for (const auto& names : asks) {
      SCOPED_TRACE(std::string(key) + ", " + std::to_string(names.size()) + " fields");
      const uint32_t n = uint32_t(names.size());
      std::vector<qk_value_t> quick(n + 1, sr_zero_value()), full(n + 1, sr_zero_value());
      std::vector<qk_data_type_t> tq(n + 1), tf(n + 1);
      Val k = str(key);
      // The first read after the batch below takes the full path; the next ones do not.
      for (int again = 0; again < 2; ++again) {
        ASSERT_EQ(
            0, sr_get_fields_by_key(w, k.v, QK_CHAR_PTR, names.data(), n, quick.data(), tq.data()));
        for (uint32_t i = 0; i < n; ++i) cu_free_value_1(tq[i], &quick[i]);
      }
      ASSERT_EQ(
          0, sr_get_fields_by_key(w, k.v, QK_CHAR_PTR, names.data(), n, quick.data(), tq.data()));
      ASSERT_EQ(0, sr_begin_changes(w));
      ASSERT_EQ(0,
                sr_get_fields_by_key(w, k.v, QK_CHAR_PTR, names.data(), n, full.data(), tf.data()));
      ASSERT_EQ(0, sr_abort_changes(w));
      for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(tf[i], tq[i]) << names[i];
        EXPECT_TRUE(cu_values_equal_1(tf[i], &full[i], &quick[i]) ||
                    (tf[i] == QK_FLOAT64 && std::isnan(full[i].val_float64) &&
                     std::isnan(quick[i].val_float64)))
            << names[i];
        if (tf[i] == QK_FLOAT64) {
          EXPECT_EQ(std::signbit(full[i].val_float64), std::signbit(quick[i].val_float64));
        }
        cu_free_value_1(tq[i], &quick[i]);
        cu_free_value_1(tf[i], &full[i]);
      }
    }
  }
  // Errors are those of the full path.
  const char* bad[] = {"N", "Nope"};
  qk_value_t v[2] = {sr_zero_value(), sr_zero_value()};
  Val a = str("a");
  EXPECT_EQ(SR_ENOCOLUMN, sr_get_fields_by_key(w, a.v, QK_CHAR_PTR, bad, 2, v, nullptr));
  EXPECT_EQ(SR_ETYPE, sr_get_fields_by_key(w, i32(1).v, QK_INT32, bad, 1, v, nullptr));
  EXPECT_EQ(SR_ENULL, sr_get_fields_by_key(w, a.v, QK_CHAR_PTR, nullptr, 1, v, nullptr));
  EXPECT_EQ(SR_ENULL,
            sr_get_fields_by_key(w, null_of(QK_CHAR_PTR).v, QK_CHAR_PTR, bad, 1, v, nullptr));
  Val z = str("z");
  EXPECT_EQ(SR_EKEYNOTFOUND, sr_get_fields_by_key(w, z.v, QK_CHAR_PTR, bad, 1, v, nullptr));
  EXPECT_EQ(SR_EKEYNOTFOUND, sr_get_fields_by_key(w, z.v, QK_CHAR_PTR, bad, 1, v, nullptr));
}

}  // namespace
