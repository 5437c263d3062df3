// Selections over typed rows: operators, wildcards, arrays, structured-data fields, bound
// parameters, and the errors of selections that do not fit the table.
#include <set>

#include "platform/sr/tests/sr_fixture.h"

namespace {

using namespace srtest;

// Runs selection strings over rows with known values and compares the keys that come back. One
// fixture fills four rows with strings, numbers, handles, arrays and structured data; the other
// fills five rows with integers at and near the ends of their ranges. In each, a keys helper runs
// the selection, collects K from the result table and closes it, so most cases are just a
// selection, its parameters and the expected keys. Those keys follow from the exact values given
// in SetUp, so changing a row means working through the cases again. The deletion tests use the
// same helpers to see which rows are left.
class SelectTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    t = create("/t", {{"K", QK_INT32, SR_QUAL_PK},
                      {"Name", QK_CHAR_PTR},
                      {"Count", QK_UINT32},
                      {"Big", QK_UINT64},
                      {"Ratio", QK_FLOAT64},
                      {"Handle", QK_RSRC_HANDLE_PTR},
                      {"Tags", QK_CHAR_PTR_ARRAY},
                      {"Nums", QK_INT32_ARRAY},
                      {"Info",
                       QK_SD_PTR,
                       SR_QUAL_ST,
                       sr_zero_value(),
                       {{QK_INT32, "Level"}, {QK_CHAR_PTR, "Note"}}}});
    add(1, "alpha", 1, 10, 0.25, {"red"}, {1, 2}, 1, "low");
    // Big has all 64 bits set, which a signed reading would turn into -1.
    add(2, "beta", 4, 0xffffffffffffffffull, 0.75, {"red", "blue"}, {1, 2, 3}, 2, "mid");
    // The empty Tags serve the "Tags == {}" case, and the comma in the note serves the '*,*'
    // pattern.
    add(3, "alps", 7, 0, 1.5, {}, {9}, 2, "a,b");
    // The name holds a real star, so the quoted pattern 'b\\*' must find this row and not "beta".
    add(4, "b*", 10, 5, -1, {"green"}, {}, 3, "");
  }
  // The key is also the last number of Handle, so row 2 can be found by a handle ending in
  // 0x00000002.
  void add(int k, const char* name, uint32_t count, uint64_t big, double ratio,
           std::vector<const char*> tags, std::vector<int> nums, int level, const char* note) {
    std::vector<Val> tv, nv;
    for (auto s : tags) tv.push_back(str(s));
    for (int n : nums) nv.push_back(i32(n));
    ASSERT_EQ(0, add_row(t, {{"K", i32(k)},
                             {"Name", str(name)},
                             {"Count", u32(count)},
                             {"Big", u64(big)},
                             {"Ratio", f64(ratio)},
                             {"Handle", rh(1, 0xffff, 0, 0, 0, uint32_t(k))},
                             {"Tags", arr(QK_CHAR_PTR_ARRAY, tv)},
                             {"Nums", arr(QK_INT32_ARRAY, nv)},
                             {"Info", sd({i32(level), str(note)})}}))
        << current_error_text();
  }
  // The keys of the rows a selection matches, or the error code.
  std::set<int> keys(const char* sel, const std::vector<sr_param_t>& params, int* rc) {
    // The result is a table with a handle of its own. It is closed below and not recorded in
    // tables.
    sr_table_handle r = 0;
    std::set<int> out;
    const char* names[] = {"K"};
    *rc = sr_select_p(t, names, 1, &r, sel, params.data(), uint32_t(params.size()));
    // An empty set can mean no match or a failure, so callers tell them apart by rc.
    if (*rc) return out;
    sr_table_metadata_t* md = nullptr;
    EXPECT_EQ(0, sr_get_table_metadata(r, 1, &md));
    for (uint32_t i = 0; md && i < md->row_count; ++i) {
      qk_value_t v = sr_zero_value();
      // The index counts rows of the result r, not of t.
      EXPECT_EQ(0, sr_get_field_by_index(r, i, "K", &v));
      out.insert(v.val_int32);
    }
    sr_free_table_metadata(md);
    sr_close_table(r);
    return out;
  }
  sr_table_handle t = 0;
};

TEST_F(SelectTest, Matches) {
  // Named variables, not temporaries: the parameters below take the raw values, whose pointers
  // must stay valid until the loop has run.
  Val h3 = rh(1, 0xffff, 0, 0, 0, 3), c4 = u32(4), nm = str("alpha"), lim = u32(5);
  Val red = arr(QK_CHAR_PTR_ARRAY, {str("red")});
  sr_param_t ph3{QK_RSRC_HANDLE_PTR, 0, h3.v}, pc4{QK_UINT32, 0, c4.v}, pnm{QK_CHAR_PTR, 0, nm.v},
      plim{QK_UINT32, 0, lim.v}, pred{QK_CHAR_PTR_ARRAY, 0, red.v};
  struct Case {
    // Null and the empty string both select every row.
    const char* sel;
    // Parameters carry no name and are matched by position: {pnm, plim} gives $N the name "alpha"
    // and $Max the number 5.
    std::vector<sr_param_t> params;
    // For the array operators, with Nums {1,2}, {1,2,3}, {9} and {}: |< needs one element in the
    // set, so {2..9} gives rows 1, 2 and 3. &< needs all of them there, which also holds for the
    // empty row 4. >< needs none, so {1} gives rows 3 and 4.
    std::set<int> want;
  } cases[] = {
      {nullptr, {}, {1, 2, 3, 4}},
      {"", {}, {1, 2, 3, 4}},
      {"Count > 3", {}, {2, 3, 4}},
      {"Count > 3 && Ratio < 1", {}, {2, 4}},
      {"!(Count > 3) || K == 4", {}, {1, 4}},
      {"Name ?= 'al*'", {}, {1, 3}},
      {"Name ?= '?eta'", {}, {2}},
      {"Name ?= '[ab]l*'", {}, {1, 3}},
      {"Name ?= 'b\\*'", {}, {4}},  // the star quoted: only the name "b*"
      {"Name =~ '^a.p'", {}, {1, 3}},
      {"Big == 0xffffffffffffffff", {}, {2}},
      {"Ratio >= 0.75", {}, {2, 3}},
      {"Handle == '0x0001 0xffff 0x00000000 0x00000000 0x00000000 0x00000002'", {}, {2}},
      {"Handle == $RH", {ph3}, {3}},
      {"Count == $C", {pc4}, {2}},
      {"Name == $N || Count > $Max", {pnm, plim}, {1, 3, 4}},
      {"Tags |< {'red'}", {}, {1, 2}},
      {"Tags |< $T", {pred}, {1, 2}},
      {"Tags == {}", {}, {3}},
      {"Nums == {1,2}", {}, {1}},
      {"Nums &< {1,2,3}", {}, {1, 2, 4}},
      {"Nums >< {1}", {}, {3, 4}},
      {"Nums |< {2..9}", {}, {1, 2, 3}},
      {"Info.Level == 2", {}, {2, 3}},
      {"Info.Note ?= '*,*'", {}, {3}},
      {"Count % 2 == 0 && Count / 2 > 1", {}, {2, 4}},
  };
  for (auto& c : cases) {
    int rc;
    auto got = keys(c.sel, c.params, &rc);
    EXPECT_EQ(0, rc) << (c.sel ? c.sel : "(null)") << ": " << current_error_text();
    EXPECT_EQ(c.want, got) << (c.sel ? c.sel : "(null)");
  }
}

// Unknown names give SR_ENOCOLUMN, malformed text or an unbound parameter SR_ESELECTION, and
// operands of the wrong type SR_ETYPE. K - K is zero in each row, so that case fails on the
// division although its syntax is good. The last case must succeed, even though no row is named
// "x".
TEST_F(SelectTest, SelectionsThatDoNotFit) {
  Val s = str("x"), n = u32(1);
  sr_param_t ps{QK_CHAR_PTR, 0, s.v}, pn{QK_UINT32, 0, n.v};
  struct Case {
    const char* sel;
    std::vector<sr_param_t> params;
    int rc;
  } cases[] = {
      {"Nope == 1", {}, SR_ENOCOLUMN},
      {"Info.Nope == 1", {}, SR_ENOCOLUMN},
      {"Name.Part == 1", {}, SR_ENOCOLUMN},
      {"__RowID == 1", {}, SR_ENOCOLUMN},
      {"Count >", {}, SR_ESELECTION},
      {"Count == 'abc", {}, SR_ESELECTION},
      {"Name > 3", {}, SR_ETYPE},
      {"Count == $C", {}, SR_ESELECTION},  // the parameter is not bound
      {"Count == $C", {ps}, SR_ETYPE},     // bound with a string
      {"Count / (K - K) == 1", {}, SR_ESELECTION},
      {"Name == $A && Count == $B", {ps, pn}, 0},
  };
  for (auto& c : cases) {
    int rc;
    // The keys are dropped; only the code counts here.
    keys(c.sel, c.params, &rc);
    EXPECT_EQ(c.rc, rc) << c.sel;
    if (c.rc) {
      EXPECT_EQ(c.rc, current_error_id()) << c.sel;
      // The message has to carry this prefix even though the helper calls sr_select_p.
      EXPECT_NE(std::string::npos, current_error_text().find("sr_select:")) << c.sel;
    }
  }
  // Here the unknown name is in the list of columns to return, not in the selection.
  const char* bad[] = {"Nope"};
  sr_table_handle r = 0;
  EXPECT_EQ(SR_ENOCOLUMN, sr_select(t, bad, 1, &r, nullptr));
}

TEST_F(SelectTest, DeleteRows) {
  // A deletion refuses null and empty selections, which in a select mean every row.
  EXPECT_EQ(SR_ENULL, sr_delete_rows(t, nullptr));
  EXPECT_EQ(SR_ENULL, sr_delete_rows(t, ""));
  // sr_delete_rows reports a selection without a match as an error, while sr_delete_rows_p below
  // returns 0 and a count of 0.
  EXPECT_EQ(SR_ENOMATCH, sr_delete_rows(t, "Count > 100"));
  EXPECT_EQ(SR_ENOMATCH, current_error_id());
  EXPECT_EQ(SR_ENOCOLUMN, sr_delete_rows(t, "Nope > 1"));
  // Starts at 99 so that the 0 checked below must have been written by the call.
  uint32_t n = 99;
  EXPECT_EQ(0, sr_delete_rows_p(t, "Count > 100", nullptr, 0, &n));
  EXPECT_EQ(0u, n);
  Val h = rh(1, 0xffff, 0, 0, 0, 2);
  sr_param_t p{QK_RSRC_HANDLE_PTR, 0, h.v};
  ASSERT_EQ(0, sr_delete_rows_p(t, "Handle == $RH", &p, 1, &n));
  EXPECT_EQ(1u, n);
  // Takes "alpha" and "alps", rows 1 and 3. Row 2 went by its handle, so only row 4 is left.
  ASSERT_EQ(0, sr_delete_rows(t, "Name ?= 'al*'"));
  int rc;
  EXPECT_EQ((std::set<int>{4}), keys(nullptr, {}, &rc));
}

// Selections on integer columns at the ends of their ranges, through a view and a deletion as
// well: the result is the expression's, whatever part of it the store can check by itself.
class IntegerSelectTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    t = create("/n", {{"K", QK_INT32, SR_QUAL_PK},
                      {"I32", QK_INT32},
                      {"U32", QK_UINT32},
                      {"I64", QK_INT64},
                      {"U64", QK_UINT64}});
    // Entry k goes into the row with K = k + 1, so rows 1 and 5 hold the two ends. The minimum is
    // written as a subtraction because 2147483648 does not fit an int before the minus sign
    // applies.
    const int32_t i32s[] = {-2147483647 - 1, -1, 0, 5, 2147483647};
    // The third and fourth values lie on either side of the 32-bit sign bit.
    const uint32_t u32s[] = {0, 1, 0x7fffffffu, 0x80000000u, 0xffffffffu};
    const int64_t i64s[] = {-9223372036854775807LL - 1, -1, 0, 1LL << 40, 9223372036854775807LL};
    // Rows 4 and 5 have the top bit set; compared as signed numbers they would be negative and
    // drop out of "U64 > 1".
    const uint64_t u64s[] = {0, 1, 0x7fffffffffffffffull, 0x8000000000000000ull,
                             0xffffffffffffffffull};
    for (int k = 0; k < 5; ++k)
      ASSERT_EQ(0, add_row(t, {{"K", i32(k + 1)},
                               {"I32", i32(i32s[k])},
                               {"U32", u32(u32s[k])},
                               {"I64", i64(i64s[k])},
                               {"U64", u64(u64s[k])}}))
          << current_error_text();
  }
  // Takes the table to read, so the same check runs on a view and on the table under it. A failed
  // selection is reported here, not returned.
  std::set<int> keys(sr_table_handle from, const char* sel, const std::vector<sr_param_t>& params) {
    sr_table_handle r = 0;
    std::set<int> out;
    const char* names[] = {"K"};
    EXPECT_EQ(0, sr_select_p(from, names, 1, &r, sel, params.data(), uint32_t(params.size())))
        << sel << ": " << current_error_text();
    for (uint32_t i = 0;; ++i) {
      qk_value_t v = sr_zero_value();
      // Reads until an index fails, which normally is the one past the last row. Another read
      // error would end the loop too and show up as missing keys.
      if (sr_get_field_by_index(r, i, "K", &v) != 0) break;
      out.insert(v.val_int32);
    }
    sr_close_table(r);
    return out;
  }
  sr_table_handle t = 0;
};

TEST_F(IntegerSelectTest, EveryIntegerTypeAtItsEnds) {
  Val five = i32(5);
  sr_param_t p5{QK_INT32, 0, five.v};
  struct Case {
    const char* sel;
    std::vector<sr_param_t> params;
    // Ranges include both ends: {0..1, 0xfffffffffffffff0..0xffffffffffffffff} finds 0, 1 and the
    // maximum, rows 1, 2 and 5. "I32 == 5 && I64 == 0" finds nothing, as the 5 is in row 4 and the
    // 0 in row 3.
    std::set<int> want;
  } cases[] = {
      {"I32 < 0", {}, {1, 2}},
      {"I32 != 0", {}, {1, 2, 4, 5}},
      {"!(I32 < 0)", {}, {3, 4, 5}},
      {"I32 |< {-1, 5}", {}, {2, 4}},
      {"I32 >= -1 && I32 <= 5", {}, {2, 3, 4}},
      {"I32 == -2147483648 || I32 == 2147483647", {}, {1, 5}},
      {"I32 == $P", {p5}, {4}},
      {"I32 > 100 && I32 < 50", {}, {}},
      {"I32 == 5 && I64 == 0", {}, {}},
      {"I32 == 0 || U32 == 0x80000000", {}, {3, 4}},
      // More separate values than the store is given as ranges.
      {"I32 |< {-1,1,3,5,7,9,11,13,15,17,19,21,23,25,27,29,31,33,35,37,39}", {}, {2, 4}},
      {"U32 > 0x7fffffff", {}, {4, 5}},
      {"U32 <= 1", {}, {1, 2}},
      {"I64 < 0 || I64 > 1000", {}, {1, 2, 4, 5}},
      {"I64 == 9223372036854775807", {}, {5}},
      // Unsigned 64-bit values on both sides of 2^63.
      {"U64 > 1", {}, {3, 4, 5}},
      {"U64 >= 0x8000000000000000", {}, {4, 5}},
      {"U64 < 0x8000000000000000 && U64 > 0", {}, {2, 3}},
      {"U64 == 1 || U64 == 0xffffffffffffffff", {}, {2, 5}},
      {"U64 != 1", {}, {1, 3, 4, 5}},
      {"U64 |< {0..1, 0xfffffffffffffff0..0xffffffffffffffff}", {}, {1, 2, 5}},
      {"K + 0 == 3 && U32 < 5", {}, {}},
  };
  for (auto& c : cases) EXPECT_EQ(c.want, keys(t, c.sel, c.params)) << c.sel;
}

TEST_F(IntegerSelectTest, ViewFilterSelectionAndDeletionTogether) {
  sr_table_handle v = 0;
  // With no column list the view shows the table's columns, K among them. The filter keeps rows 3,
  // 4 and 5, where I32 is 0, 5 and the maximum.
  ASSERT_EQ(0, sr_open_view(tree, "/n", SR_MODE_CHANGE, nullptr, 0, "I32 >= 0", nullptr, 0, &v));
  tables.push_back(v);
  EXPECT_EQ((std::set<int>{3, 4, 5}), keys(v, "", {}));
  // Rows 1, 2 and 3 of the table satisfy this, but only row 3 also passes the view's filter.
  EXPECT_EQ((std::set<int>{3}), keys(v, "U32 < 0x80000000", {}));
  EXPECT_EQ(3u, rows(v));
  uint32_t n = 0;
  // Row 2 matches the deletion but not the view: it stays.
  ASSERT_EQ(0, sr_delete_rows_p(v, "I64 == -1 || I64 == 0", nullptr, 0, &n));
  // I64 is -1 in row 2 and 0 in row 3; only row 3 is in the view.
  EXPECT_EQ(1u, n);
  // Asked of the table itself, since the view could not show that row 2 is still there.
  EXPECT_EQ((std::set<int>{1, 2, 4, 5}), keys(t, "", {}));
}

}  // namespace
