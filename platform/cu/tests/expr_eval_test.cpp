// Evaluating expressions: each operator family over every data type, the texts the system builds
// over rows it would hold, the three value forms, parameters, __NodeID, and the faults an
// evaluation must report instead of reading outside a value.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_expr.h"
#include "platform/cu/cu_node.h"
#include "platform/cu/tests/expr_fixture.h"

using namespace exprtest;

namespace {

// One variable of every data type, with a value each.
class AllTypes : public ::testing::Test {
 protected:
  // Schema and row are built in parallel: the third value of each column is the index of its value
  // in the row, so an entry added, removed or moved in one list needs the same change in the
  // other. For example, null_s is column 22 and its null pointer is the last of the 23 values.
  void SetUp() override {
    // The inner lists of sd and asd give the name, type and element index of each field. Missing
    // names element 7, though the structure built below has only elements 0 to 3, so that an
    // access past the end can be tried.
    schema.cols = {
        {"i32", QK_INT32, 0, {}},
        {"u32", QK_UINT32, 1, {}},
        {"i64", QK_INT64, 2, {}},
        {"u64", QK_UINT64, 3, {}},
        {"f32", QK_FLOAT32, 4, {}},
        {"f64", QK_FLOAT64, 5, {}},
        {"s", QK_CHAR_PTR, 6, {}},
        {"b", QK_BINARY_PTR, 7, {}},
        {"h", QK_RSRC_HANDLE_PTR, 8, {}},
        {"sd",
         QK_SD_PTR,
         9,
         {{"Count", QK_INT32, 0},
          {"Label", QK_CHAR_PTR, 1},
          {"List", QK_INT64_ARRAY, 2},
          {"Inner", QK_SD_PTR, 3},
          {"Missing", QK_INT32, 7}}},
        {"ai32", QK_INT32_ARRAY, 10, {}},
        {"au32", QK_UINT32_ARRAY, 11, {}},
        {"ai64", QK_INT64_ARRAY, 12, {}},
        {"au64", QK_UINT64_ARRAY, 13, {}},
        {"af32", QK_FLOAT32_ARRAY, 14, {}},
        {"af64", QK_FLOAT64_ARRAY, 15, {}},
        {"as", QK_CHAR_PTR_ARRAY, 16, {}},
        {"ab", QK_BINARY_PTR_ARRAY, 17, {}},
        {"ah", QK_RSRC_HANDLE_PTR_ARRAY, 18, {}},
        {"asd", QK_SD_PTR_ARRAY, 19, {{"Count", QK_INT32, 0}, {"Name", QK_CHAR_PTR, 1}}},
        {"empty", QK_UINT64_ARRAY, 20, {}},
        {"f32b", QK_FLOAT32, 21, {}},
        {"null_s", QK_CHAR_PTR, 22, {}},
    };
    // The row holds bare pointers to the strings, arrays and structures built here, so the arena
    // has to live as long as the row. Both are members of the fixture for that reason.
    Arena& a = arena;
    qk_structured_data_t* inner = a.sd({{QK_INT32, i32(42)}});
    // One handle serves both as the value of h and as the only element of ah, which is what makes
    // "h |< ah" true. Its six numbers must stay equal to those spelled in kH1.
    h1 = a.handle(0x1234, 0x0001, 1, 2, 3, 4);
    row = {
        i32(-5),
        u32(7),
        i64(-9000000000LL),
        u64(0xFFFFFFFFFFFFFFF0ULL),
        f32(1.5f),
        f64(2.25),
        ptr(a.str("eth0")),
        ptr(a.bin({0x01, 0x02})),
        ptr(h1),
        ptr(a.sd({{QK_INT32, i32(3)},
                  {QK_CHAR_PTR, ptr(a.str("x"))},
                  {QK_INT64_ARRAY, ptr(a.array(QK_INT64, {i64(1), i64(2)}))},
                  {QK_SD_PTR, ptr(inner)}})),
        ptr(a.array(QK_INT32, {i32(1), i32(2), i32(3)})),
        ptr(a.array(QK_UINT32, {u32(1), u32(5)})),
        ptr(a.array(QK_INT64, {i64(-1), i64(10000000000LL)})),
        ptr(a.array(QK_UINT64, {u64(0x1f)})),
        ptr(a.array(QK_FLOAT32, {f32(0.5f), f32(1.5f)})),
        ptr(a.array(QK_FLOAT64, {f64(2.5)})),
        ptr(a.array(QK_CHAR_PTR, {ptr(a.str("n1")), ptr(a.str("n2"))})),
        ptr(a.array(QK_BINARY_PTR, {ptr(a.bin({0xAA}))})),
        ptr(a.array(QK_RSRC_HANDLE_PTR, {ptr(h1)})),
        ptr(a.array(QK_SD_PTR, {ptr(a.sd({{QK_INT32, i32(1)}, {QK_CHAR_PTR, ptr(a.str("a"))}})),
                                ptr(a.sd({{QK_INT32, i32(2)}, {QK_CHAR_PTR, ptr(a.str("b"))}}))})),
        ptr(nullptr),
        f32(1.1f),
        ptr(nullptr),
    };
  }

  struct Case {
    const char* text;
    int want;  // 1 true, 0 false, negative: minus the error number
  };
  // Each case gets its own copy of the schema, so nothing an evaluation does to it can reach the
  // next case. A mismatch prints the expression and the loop goes on, so one run shows all the
  // failing texts.
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      Schema s = schema;
      EXPECT_EQ(eval_indexed(c.text, CU_EXPR_KIND_EVENT, &s, row), c.want) << c.text;
    }
  }

  Schema schema;
  Arena arena;
  std::vector<qk_value_t> row;
  qk_resource_handle_t* h1 = nullptr;
};

// The double quotes are part of the text, because the constant is pasted into expressions as a
// string literal. It spells the handle h1 in hexadecimal; the case with '4660 1 1 2 3 4' spells
// the same handle in decimal, 4660 being 0x1234.
const char kH1[] = "\"0x1234 0x0001 0x00000001 0x00000002 0x00000003 0x00000004\"";

// Equality is tried for scalars, arrays and handles on either side of the operator. Arrays compare
// in order and in full: {1,2,3} equals {1..3} but neither {1,2} nor {3,2,1}. The handle texts are
// joined at run time, so they sit in a list of strings and run in a loop of their own after the
// fixed cases.
TEST_F(AllTypes, Equality) {
  std::string h = kH1;
  std::vector<std::string> texts = {
      "ah == {" + h + "}",
      "h == " + h,
      "h != " + h,
      h + " == h",
      "h == '4660 1 1 2 3 4'",
      "h |< {" + h + ", '0 0 0 0 0 0'}",
  };
  // Backslashes are doubled for C++, so the expression itself sees \x01 and decodes the byte. For
  // f32b the literal has to be narrowed first: 1.1f widened to double is about 1.10000002, which
  // would not equal 1.1. A null array equals {} just as a null string equals ''.
  check({
      {"i32 == -5", 1},
      {"i32 != -5", 0},
      {"i32 == -5.0", 1},
      {"u32 == 7", 1},
      {"u32 == 0x7", 1},
      {"i64 == -9000000000", 1},
      {"u64 == 0xFFFFFFFFFFFFFFF0", 1},
      {"u64 == 18446744073709551600", 1},
      {"u64 == -16", 0},  // the unsigned value is not the signed one with its bits
      {"f32 == 1.5", 1},
      {"f32b == 1.1", 1},  // compared at single precision
      {"f64 == 2.25", 1},
      {"f64 != 2.25", 0},
      {"s == 'eth0'", 1},
      {"s == \"eth0\"", 1},
      {"s == 'eth'", 0},
      {"s != 'eth00'", 1},
      {"null_s == ''", 1},
      {"b == '\\x01\\x02'", 1},
      {"b == '\\x01'", 0},
      {"ai32 == {1,2,3}", 1},
      {"ai32 == {1..3}", 1},
      {"ai32 == {1,2}", 0},
      {"ai32 == {3,2,1}", 0},
      {"ai32 != {1,2}", 1},
      {"au32 == {1,5}", 1},
      {"ai64 == {-1, 10000000000}", 1},
      {"au64 == 0x1f", 1},  // a scalar is a one-element array
      {"au64 == {0x1f}", 1},
      {"0x1f == au64", 1},
      {"au64 == 31.0", 1},
      {"af32 == {0.5, 1.5}", 1},
      {"af64 == 2.5", 1},
      {"as == {'n1','n2'}", 1},
      {"as == {'n1'}", 0},
      {"ab == {'\\xaa'}", 1},
      {"empty == {}", 1},
      {"empty != {}", 0},
      {"asd.Count == {1,2}", 1},
      {"asd.Name == {'a','b'}", 1},
      {"i32 == u32", 0},
      {"i32 < u32", 1},
      {"u64 > i64", 1},  // compared as numbers, whatever their signedness
      {"-1 < 0xFFFFFFFFFFFFFFFF", 1},
  });
  for (const auto& t : texts) {
    Schema s = schema;
    // The expected result is taken from the text: the same handle stands on both sides, so only
    // the expression with != is false. A new text that is false for another reason would need an
    // expected value of its own.
    int want = t.find("!=") != std::string::npos ? 0 : 1;
    EXPECT_EQ(eval_indexed(t, CU_EXPR_KIND_EVENT, &s, row), want) << t;
  }
}

// The bounds sit right beside the stored values, so an operator that wrongly includes or excludes
// its limit shows up: u32 is 7 and is tried against 6 and 7. The u64 cases need an unsigned
// comparison, since 0xFFFFFFFFFFFFFFF0 read as signed would be -16 and less than
// 0x7FFFFFFFFFFFFFFF. Strings go by byte value, so 'e' (0x65) comes after 'E' (0x45).
TEST_F(AllTypes, Ordering) {
  check({
      {"i32 < 0", 1},
      {"i32 <= -5", 1},
      {"i32 > -6", 1},
      {"i32 >= -4", 0},
      {"u32 > 6", 1},
      {"u32 < 7", 0},
      {"i64 < -8999999999", 1},
      {"u64 > 0x7FFFFFFFFFFFFFFF", 1},
      {"u64 >= 18446744073709551600", 1},
      {"f32 > 1.4", 1},
      {"f32 < 1.5", 0},
      {"f64 >= 2.25", 1},
      {"f64 < 3", 1},
      {"s < 'eth1'", 1},
      {"s > 'eth'", 1},  // a prefix sorts first
      {"s >= 'eth0'", 1},
      {"s < 'ETH0'", 0},  // bytes, not letters
      {"'a' < 'b'", 1},
  });
}

// The operator ?= takes wildcard patterns and =~ takes regular expressions. Over an array, !~ is
// the negation of =~ as a whole: "as !~ '2$'" is false because n2 matches, even though n1 does
// not. A null string is matched as an empty one.
TEST_F(AllTypes, PatternMatches) {
  check({
      {"s ?= 'eth*'", 1},
      {"s ?= 'e?h[0-9]'", 1},
      {"s ?= 'e?h[!0-9]'", 0},
      {"s ?= 'x*'", 0},
      {"s ?= '*'", 1},
      {"null_s ?= '*'", 1},
      {"s ?= 'eth\\*'", 0},  // a quoted star is a star
      {"as ?= 'n*'", 1},     // any element
      {"as ?= 'x*'", 0},
      {"s =~ '^eth[0-9]+$'", 1},
      {"s =~ 'th'", 1},  // found anywhere
      {"s =~ '^th'", 0},
      {"s =~ 'eth0|wlan0'", 1},
      {"s =~ '(et)+h\\d'", 1},
      {"s !~ 'wlan'", 1},
      {"s !~ 'eth'", 0},
      {"as =~ '2$'", 1},
      {"as !~ '2$'", 0},
  });
}

// The three operators differ in what they ask of the two sides: |< wants at least one common
// element, >< wants none, and &< wants every left element to be on the right. An empty left side
// therefore gives 0, 1 and 1. A range holds whole numbers only, so 2.5 is not in {2..3}. A scalar
// on either side counts as a set of one.
TEST_F(AllTypes, SetOperators) {
  check({
      {"u32 |< {1..10}", 1},
      {"u32 |< {1..3,5}", 0},
      {"u32 >< {1..3,5}", 1},
      {"i32 |< {-10..-1}", 1},
      {"u64 |< {0xFFFFFFFFFFFFFFF0..0xFFFFFFFFFFFFFFFF}", 1},
      {"au32 |< {5}", 1},
      {"au32 |< 5", 1},
      {"5 |< au32", 1},
      {"au64 |< 0x1f", 1},
      {"ai64 |< {10000000000}", 1},
      {"af32 |< {1.5}", 1},
      {"af64 |< {2..3}", 0},
      {"af64 >< {2..3}", 1},
      {"as |< {'n2','n3'}", 1},
      {"as >< {'n3'}", 1},
      {"as &< {'n1','n2','n3'}", 1},
      {"as &< {'n1'}", 0},
      {"ai32 &< {1..5}", 1},
      {"ai32 &< {1,2}", 0},
      {"ab |< {'\\xaa'}", 1},
      {"s |< {'lo', 'eth0'}", 1},
      {"h |< ah", 1},
      {"empty |< {1}", 0},
      {"empty >< {1}", 1},
      {"empty &< {1}", 1},
      {"asd.Count |< {2}", 1},
      {"asd.Name &< {'a','b','c'}", 1},
      {"sd.List |< {2}", 1},
      {"{0..0xFFFFFFFFFFFFFFFF} |< u64", 1},  // ranges are tested by their bounds
      {"u32 |< {0..0xFFFFFFFFFFFFFFFF}", 1},
  });
}

// Results must be exact or an error, never wrapped. i32 - u32 is -12 even though one side is
// unsigned, and the remainder keeps the sign of the left side: -5 % 3 is -2. Adding 15 to u64 just
// reaches the 64-bit maximum and passes, while u64 + u64 does not fit and gives an overflow error.
// The divisor u32 - 7 is zero only at run time, and a floating-point zero divisor is an error too,
// not infinity.
TEST_F(AllTypes, Arithmetic) {
  check({
      {"i32 + 10 == 5", 1},
      {"u32 * 2 == 14", 1},
      {"i64 / 1000000000 == -9", 1},
      {"u32 % 4 == 3", 1},
      {"i32 % 3 == -2", 1},
      {"f64 * 2 == 4.5", 1},
      {"f32 + f64 == 3.75", 1},
      {"i32 - u32 == -12", 1},
      {"-i32 == 5", 1},
      {"(u32 + 1) * 2 > 15", 1},
      {"u32 + 1 * 2 == 9", 1},  // * before +
      {"u32 - 3 - 2 == 2", 1},  // left to right
      {"u64 + 15 == 0xFFFFFFFFFFFFFFFF", 1},
      {"f64 / 0.5 == 4.5", 1},
      {"sd.Count * 2 == 6", 1},
      {"i32 / (u32 - 7) == 1", -CU_EXPR_EDIVZERO},
      {"i32 % (u32 - 7) == 1", -CU_EXPR_EDIVZERO},
      {"f64 / (f64 - 2.25) == 1", -CU_EXPR_EDIVZERO},
      {"u64 + u64 > 0", -CU_EXPR_EOVERFLOW},
      {"i64 * i64 > 0", -CU_EXPR_EOVERFLOW},
      {"-u64 < 0", -CU_EXPR_EOVERFLOW},
      {"u64 * 0 == 0", 1},
  });
}

// An operand standing alone counts as true when it is a non-zero number, a non-empty string or
// array, or a structure or handle that is present. In the last two cases the right side would
// divide by u32 - 7, which is 0, so a result of 1 or 0 instead of the division error proves that
// it was skipped.
TEST_F(AllTypes, LogicAndTruth) {
  check({
      {"i32 == -5 && u32 == 7", 1},
      {"i32 == 0 || u32 == 7", 1},
      {"i32 == 0 || u32 == 8", 0},
      {"!(i32 == 0)", 1},
      {"!i32 == 0", 1},  // ! takes the whole comparison
      {"!!s", 1},
      {"s", 1},
      {"null_s", 0},
      {"empty", 0},
      {"ai32", 1},
      {"sd", 1},
      {"h", 1},
      {"f64 - 2.25", 0},
      // The right side is not evaluated once the left decides.
      {"i32 == -5 || i32 / (u32 - 7) == 1", 1},
      {"i32 == 0 && i32 / (u32 - 7) == 1", 0},
  });
}

// A field of a single structure yields that element, while a field of an array of structures
// yields one value per structure: asd.Count acts as {1,2}. That is why it can stand on the left of
// a set operator.
TEST_F(AllTypes, StructuredDataFields) {
  check({
      {"sd.Count == 3", 1},
      {"sd.Label == 'x'", 1},
      {"sd.List == {1,2}", 1},
      {"asd.Count |< {1}", 1},
      {"sd.Missing == 1", -CU_EXPR_ENOVALUE},  // element 7 of a 4-element structure
  });
}

// Name callback for the compiler, used because the schema's columns describe fields only one level
// deep. The parent argument is the number of the enclosing variable, here 0 for outer and 1 for
// inner. The second value written to out is an index into the row for a top-level name and into
// the enclosing structure for a field.
int nested_cb(void*, char* name, unsigned, unsigned parent, cu_validate_data_t* out) {
  std::string n = name;
  if (parent == CU_EXPR_NO_PARENT && n == "outer") {
    *out = {QK_SD_PTR, 0};
  } else if (parent == 0 && n == "inner") {
    *out = {QK_SD_PTR, 1};  // element 1 of outer
  } else if (parent == 1 && n == "n") {
    *out = {QK_INT32, 0};  // element 0 of inner
  } else {
    // A non-zero return rejects the name. The parent is checked along with the name, so inner or n
    // is accepted only directly below its own structure.
    return 1;
  }
  return 0;
}

// One compiled expression is run over two rows, which shows that the path is followed afresh for
// each run. In the first row it goes from row[0] to element 1, the inner structure, and then to
// its element 0, which is 42.
TEST(ExprStructuredData, FieldsOfFieldsAreReadLevelByLevel) {
  Arena a;
  qk_structured_data_t* inner = a.sd({{QK_INT32, i32(42)}});
  std::vector<qk_value_t> row = {
      ptr(a.sd({{QK_CHAR_PTR, ptr(a.str("x"))}, {QK_SD_PTR, ptr(inner)}}))};
  cu_expr_t* e = nullptr;
  ASSERT_EQ(cu_comp_expr_1("outer.inner.n == 42", CU_EXPR_KIND_SELECT, nested_cb, nullptr, &e), 0);
  // The start value -1 is neither true nor false, so a run that reports success without storing a
  // result would fail the check below.
  int result = -1;
  EXPECT_EQ(cu_exec_expr_1(e, CU_EXEC_INDEXED, row.data(), 1, &result), 0);
  EXPECT_EQ(result, 1);
  // A null inner structure has no elements.
  row[0] = ptr(a.sd({{QK_CHAR_PTR, ptr(a.str("x"))}, {QK_SD_PTR, ptr(nullptr)}}));
  EXPECT_EQ(cu_exec_expr_1(e, CU_EXEC_INDEXED, row.data(), 1, &result), CU_EXPR_ENOVALUE);
  cu_free_expr_1(e);
}

// Slots 10 and 9 are overwritten so that the data no longer agrees with the declared types of ai32
// and sd.Count. Googletest builds a new fixture for each test, so these changes do not reach the
// others. The type is checked even against an empty set, where no element would be needed to
// decide.
TEST_F(AllTypes, ValuesAreReadOnlyWithinTheirTypes) {
  // An array whose element type is not the declared one is refused, not misread.
  row[10] = ptr(arena.array(QK_CHAR_PTR, {ptr(arena.str("1"))}));
  // A structured element of another type than the callback said.
  row[9] = ptr(arena.sd({{QK_CHAR_PTR, ptr(arena.str("3"))}}));
  check({
      {"ai32 |< {1}", -CU_EXPR_ETYPE},
      {"sd.Count == 3", -CU_EXPR_ETYPE},
      {"ai32 == {}", -CU_EXPR_ETYPE},
  });
  // Fewer values than the expression names.
  Schema s = schema;
  // null_s has index 22, so it needs a row of at least 23 values. Passing a count of 22 makes 21
  // the last valid index, and the evaluation has to report the value as absent even though the
  // vector still holds one there.
  Compiled c("null_s == ''", CU_EXPR_KIND_EVENT, &s);
  int result = -1;
  EXPECT_EQ(cu_exec_expr_1(c.e, CU_EXEC_INDEXED, row.data(), 22, &result), CU_EXPR_ENOVALUE);
  cu_expr_error_info_t info;
  // The details of the failure are fetched by a separate call, so they are read before the next
  // evaluation can fail in turn. Position 0 is where null_s starts in the text.
  cu_get_expr_error_1(&info);
  EXPECT_EQ(info.position, 0);
  // A null row must be refused whatever count comes with it: 30 would cover index 22 if the count
  // alone were checked.
  EXPECT_EQ(cu_exec_expr_1(c.e, CU_EXEC_INDEXED, nullptr, 30, &result), CU_EXPR_ENOVALUE);
}

// The system's selection strings over rows of the tables they select from.
TEST(ExprSystemTexts, SelectTheRowsTheirCallersMean) {
  Arena a;
  qk_resource_handle_t* rh = a.handle(0x1234, 0x1, 1, 2, 3, 4);
  qk_resource_handle_t* other = a.handle(0x1234, 0x1, 1, 2, 3, 5);
  // Every slot starts as a zero and the ones the expressions use are then filled by index. The
  // indexes must agree with the columns of resource_schema(); the names beside the values tell
  // which is which.
  std::vector<qk_value_t> row(23, u64(0));
  row[0] = ptr(a.str("grp1"));                             // Name
  row[1] = ptr(rh);                                        // ResourceHandle
  row[2] = u32(5);                                         // Variety
  row[3] = ptr(a.array(QK_UINT64, {u64(0x1f)}));           // NodeIDs
  row[4] = ptr(a.array(QK_CHAR_PTR, {ptr(a.str("n1"))}));  // NodeNameList
  row[5] = ptr(a.array(QK_UINT32, {u32(3)}));              // NodeList
  row[6] = ptr(a.str("grp1"));                             // CommGroup
  row[7] = u32(1);                                         // ActiveFlag
  row[8] = ptr(rh);                                        // ConditionHandle
  row[9] = ptr(other);                                     // EventResponseHandle
  row[10] = ptr(a.str("ms1"));                             // Hostname
  row[11] = ptr(a.str("KVOR"));                            // ManagerType
  row[12] = ptr(a.str("httpd"));                           // ProgramName
  row[13] = ptr(a.str(""));                                // Filter
  row[14] = ptr(a.str("ERRM"));                            // Subsystem
  row[15] = u32(3);                                        // TemplateId
  row[16] = i64(0x0005f5e0ff3b3001LL);                     // Time
  row[17] = i32(4);                                        // Count
  row[18] = u64(0x8000000000000001ULL);                    // UniversalId
  row[19] = u32(2);                                        // State

  // Parameters are taken by position, not by name: the first $RH in a text reads entry 0 and the
  // second reads entry 1. So "ConditionHandle==$RH && EventResponseHandle==$RH" compares with rh
  // and then with other and is true, while "EventResponseHandle == $RH" alone gets rh and is
  // false.
  cu_expr_param_t rh_params[2] = {};
  rh_params[0].data_type = QK_RSRC_HANDLE_PTR;
  rh_params[0].value.ptr_rsrc_handle = rh;
  rh_params[1].data_type = QK_RSRC_HANDLE_PTR;
  rh_params[1].value.ptr_rsrc_handle = other;
  // The members are the parameters and their count, then the data area and its length, then the
  // field map and its count. The last four are needed only for records, as in Record::eval below,
  // and stay null here.
  cu_exec_ext_t two_handles{rh_params, 2, nullptr, 0, nullptr, 0};
  cu_expr_param_t name_param{};
  name_param.data_type = QK_CHAR_PTR;
  name_param.value.ptr_char = a.str("grp1");
  cu_exec_ext_t one_name{&name_param, 1, nullptr, 0, nullptr, 0};

  // Setting the id to 0x1f, the single element of NodeIDs, gives {__NodeID} a known value that
  // does not depend on the machine running the test.
  cu_set_expr_node_id_1(0x1f);
  struct Case {
    const char* text;
    const cu_exec_ext_t* ext;
    int want;
  };
  // Several numbers are chosen at a boundary. The stored Time is exactly one above
  // 0x0005f5e0ff3b3000, so > and >= must both hold and < must fail. UniversalId has its top bit
  // set, so it matches only if the literal is read as unsigned. Variety is 5, which is listed in
  // one set and left out of the other.
  const Case cases[] = {
      {"NodeIDs|<0x1f", nullptr, 1},
      {"NodeIDs|<0x20", nullptr, 0},
      {"NodeIDs |< {0x1f}", nullptr, 1},
      {"NodeIDs=={0x1f}", nullptr, 1},
      {"NodeIDs==0x000000000000001f", nullptr, 1},
      {"NodeIDs==0x0000000000000020", nullptr, 0},
      {"UniversalId==0x8000000000000001", nullptr, 1},
      {"ResourceHandle == \"0x1234 0x1 0x1 0x2 0x3 0x4\"", nullptr, 1},
      {"ResourceHandle == \"0x1234 0x1 0x1 0x2 0x3 0x5\"", nullptr, 0},
      {"CommGroup == \"grp1\" && NodeIDs |< 0x1f", nullptr, 1},
      {"Name==\"grp1\"", nullptr, 1},
      {"ResourceHandle == $RH", &two_handles, 1},
      {"ConditionHandle==$RH && EventResponseHandle==$RH", &two_handles, 1},
      {"ConditionHandle==$RH && EventResponseHandle==$RH", nullptr, -CU_EXPR_EPARAM},
      {"(ConditionHandle == $RH) && (ActiveFlag == 1)", &two_handles, 1},
      {"EventResponseHandle == $RH", &two_handles, 0},
      {"Name==$S", &one_name, 1},
      {"Name==$S", &two_handles, 0},  // the name is read as a handle, and is none
      {"(NodeList |< {3}) && (Name == 'grp1')", nullptr, 1},
      {"(NodeIDs |< {__NodeID}) && (Name == 'grp1')", nullptr, 1},
      {"(Variety |< {1..3,5,7,8}) && (Name == 'grp1')", nullptr, 1},
      {"(Variety |< {1..3,7,8}) && (Name == 'grp1')", nullptr, 0},
      {"NodeNameList |< {\"n1\",\"n2\"}&&(Name == 'grp1')", nullptr, 1},
      {"Name=='grp1'&&NodeNameList|<{'n2','n3'}", nullptr, 0},
      {"Subsystem == \"ERRM\" && TemplateId == 3", nullptr, 1},
      {"Time > 0x0005f5e0ff3b3000", nullptr, 1},
      {"Time >= 0x0005f5e0ff3b3000 && Time < 0x0005f5e100000000", nullptr, 1},
      {"Time < 0x0005f5e0ff3b3000", nullptr, 0},
      {"Hostname == \"ms1\" && ManagerType == \"KVOR\"", nullptr, 1},
      {"Hostname?=\"*\"", nullptr, 1},
      {"ProgramName == 'httpd' && Filter == ''", nullptr, 1},
      {"Count > 3", nullptr, 1},
      {"State == 1 || State == 2", nullptr, 1},
  };
  for (const auto& c : cases) {
    Schema s = resource_schema();
    EXPECT_EQ(eval_indexed(c.text, CU_EXPR_KIND_FILTER, &s, row, c.ext), c.want) << c.text;
  }
  // The id would otherwise stay set for the tests that follow in the same process. The loop above
  // uses EXPECT, which does not leave the function, so this line is reached even when a case
  // fails.
  cu_clear_expr_node_id_1();
}

// The three steps follow the order in which __NodeID finds its value: the node's own id when none
// is set, no value when that cannot be read, and the set id before either. The first clear is
// needed so that an id left by earlier code cannot stand in for the node's.
TEST(ExprNodeId, WithoutAProcessIdTheNodesIdIsRead) {
  cu_clear_expr_node_id_1();
  uint64_t id = 0;
  ASSERT_EQ(cu_get_node_id_1(&id), 0);
  Arena a;
  std::vector<qk_value_t> row(4, u64(0));
  row[3] = ptr(a.array(QK_UINT64, {u64(id)}));
  Schema s = resource_schema();
  EXPECT_EQ(eval_indexed("NodeIDs |< {__NodeID}", CU_EXPR_KIND_SELECT, &s, row), 1);
  // A node whose id cannot be read: __NodeID has no value.
  const char* saved = getenv("QK_ROOT");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  // /dev/null is not a directory, so no path below it can be opened and the node's id cannot be
  // read. The variable is put back before the result is checked.
  setenv("QK_ROOT", "/dev/null", 1);
  Schema t = resource_schema();
  int got = eval_indexed("NodeIDs |< {__NodeID}", CU_EXPR_KIND_SELECT, &t, row);
  setenv("QK_ROOT", keep.c_str(), 1);
  EXPECT_EQ(got, -CU_EXPR_ENOVALUE);
  // The id the process sets comes first.
  cu_set_expr_node_id_1(id + 1);
  Schema u = resource_schema();
  EXPECT_EQ(eval_indexed("NodeIDs |< {__NodeID}", CU_EXPR_KIND_SELECT, &u, row), 0);
  cu_clear_expr_node_id_1();
}

// Program filters over one process's four values.
TEST(ExprSystemTexts, ProgramFilters) {
  Schema s;
  s.cols = {{"ruser", QK_CHAR_PTR, 0, {}},
            {"user", QK_CHAR_PTR, 1, {}},
            {"args", QK_CHAR_PTR_ARRAY, 2, {}},
            {"exec", QK_INT32, 3, {}}};
  Arena a;
  std::vector<qk_value_t> proc = {
      ptr(a.str("db2inst")), ptr(a.str("root")),
      ptr(a.array(QK_CHAR_PTR, {ptr(a.str("httpd")), ptr(a.str("-d")), ptr(a.str("/srv"))})),
      i32(1)};
  struct Case {
    const char* text;
    int want;
  };
  const Case cases[] = {
      {"user == 'root' && exec == 1", 1},
      {"args |< {'-d'}", 1},
      {"args |< {'-X'}", 0},
      {"ruser ?= 'db*'", 1},
      {"user != 'root' || args ?= '/s*'", 1},
  };
  for (const auto& c : cases) {
    Schema t = s;
    EXPECT_EQ(eval_indexed(c.text, CU_EXPR_KIND_FILTER, &t, proc), c.want) << c.text;
  }
  // args not fetched yet: a null array is empty.
  proc[2] = ptr(nullptr);
  // With a null array there is nothing in common with {'-d'}, so the filter is simply false and no
  // error is raised.
  Schema t = s;
  EXPECT_EQ(eval_indexed("args |< {'-d'}", CU_EXPR_KIND_FILTER, &t, proc), 0);
}

// Event expressions over a variable's four views.
TEST(ExprViews, SuffixesReadThePreviousAndRawValues) {
  struct Case {
    const char* text;
    std::vector<qk_value_t> views;
    int want;
  };
  const Case cases[] = {
      {"PowerStatus!=PowerStatus@P", {u32(1), u32(0)}, 1},
      {"PowerStatus!=PowerStatus@P", {u32(1), u32(1)}, 0},
      {"PowerStatus@R == 9 && PowerStatus@PR == 4", {u32(1), u32(0), u32(9), u32(4)}, 1},
      {"PowerStatus@RP == 4", {u32(1), u32(0), u32(9), u32(4)}, 1},
      {"PowerStatus@PR == 4", {u32(1), u32(0)}, -CU_EXPR_ENOVALUE},  // not given
      {"PowerStatus > 5", {u32(6)}, 1},
      {"PowerStatus", {u32(0)}, 0},  // a quantum alone: true when non-zero
  };
  for (const auto& c : cases) {
    Schema s = event_schema();
    Compiled e(c.text, CU_EXPR_KIND_EVENT_QOR, &s);
    ASSERT_EQ(e.rc, 0) << c.text;
    int result = -1;
    int rc = cu_exec_expr_1(e.e, CU_EXEC_VIEWS, c.views.data(), uint32_t(c.views.size()), &result);
    // Result and error are folded into one number, as in the cases' expected values: 1 or 0 from a
    // run that succeeded, otherwise the negated error number.
    EXPECT_EQ(rc == 0 ? result : -rc, c.want) << c.text;
  }
  // The views form is for expressions of one variable.
  Schema s = event_schema();
  // With two variables there would be no telling which one the views belong to, so the run is
  // refused with the form error. An unknown form number, 99 here, gets the same answer.
  Compiled two("Value > PowerStatus", CU_EXPR_KIND_EVENT_QOR, &s);
  qk_value_t v[1] = {u32(1)};
  int result = -1;
  EXPECT_EQ(cu_exec_expr_1(two.e, CU_EXEC_VIEWS, v, 1, &result), CU_EXPR_EFORM);
  EXPECT_EQ(cu_exec_expr_1(two.e, 99, v, 1, &result), CU_EXPR_EFORM);
}

TEST(ExprViews, StructuredDataOfProcesses) {
  Arena a;
  // Builds one view of the structure: the current count, the previous count, an empty list and the
  // list of changes. The changes go in element 3, which is where ChangeList is read from, so {11}
  // is found there.
  auto procs = [&](int cur, int prev, std::vector<int64_t> changes) {
    std::vector<qk_value_t> ch;
    for (int64_t c : changes) ch.push_back(i64(c));
    return ptr(a.sd({{QK_INT32, i32(cur)},
                     {QK_INT32, i32(prev)},
                     {QK_INT64_ARRAY, ptr(a.array(QK_INT64, {}))},
                     {QK_INT64_ARRAY, ptr(a.array(QK_INT64, ch))}}));
  };
  qk_value_t views[2] = {procs(3, 0, {10, 11, 12}), procs(0, 0, {})};
  struct Case {
    const char* text;
    int want;
  };
  const Case cases[] = {
      {"Processes.CurPidCount > Processes.PrevPidCount", 1},
      {"Processes.CurPidCount != Processes@P.CurPidCount", 1},
      {"Processes.ChangeList |< {11}", 1},
      {"Processes.CurPidCount == 0", 0},
  };
  for (const auto& c : cases) {
    Schema s = event_schema();
    Compiled e(c.text, CU_EXPR_KIND_EVENT_QOR, &s);
    ASSERT_EQ(e.rc, 0) << c.text;
    int result = -1;
    ASSERT_EQ(cu_exec_expr_1(e.e, CU_EXEC_VIEWS, views, 2, &result), 0) << c.text;
    EXPECT_EQ(result, c.want) << c.text;
  }
}

// Audit records: 8-byte slots, a field map, and data addressed by offsets from the file's start.
class Record : public ::testing::Test {
 protected:
  // Lays out one record by hand. Eight slots of 8 bytes start at 84, so the data begins at 84 + 64
  // = 148. The text takes 148 to 157, the string array starts at 160 and the int32 array at 192.
  // Slots 5, 6 and 7 hold these positions counted from the start of the file, while the cells of
  // the string array hold offsets counted from the array itself.
  void SetUp() override {
    file.assign(512, 0);
    // A record at offset 64: slots from 84, data after 5 + 3 slots.
    size_t slots = 84;
    uint8_t* p = file.data();
    qk::put_le64(p + slots + 0, uint64_t(1700000000000000LL));  // Time
    qk::put_le32(p + slots + 8, 7);                             // subsystem number
    qk::put_le64(p + slots + 16, 99);                           // SequenceNumber
    qk::put_le32(p + slots + 24, 1);                            // Category
    qk::put_le32(p + slots + 32, 3);                            // TemplateId
    size_t data = slots + 8 * 8;
    // Field 0 of the template: a text.
    qk::put_le32(p + slots + 40, uint32_t(data));
    // The ten bytes include the terminating zero, which a reader needs to find the end of the
    // text.
    memcpy(p + data, "disk full", 10);
    // Field 1: a string array {"a", "bc"}: count, reserved, cells with offsets from its start.
    size_t arr = data + 12;
    qk::put_le32(p + slots + 48, uint32_t(arr));
    qk::put_le32(p + arr, 2);
    qk::put_le32(p + arr + 8, 24);
    qk::put_le32(p + arr + 16, 26);
    // The offsets 24 and 26 written above point at the two strings here: "a" with its zero takes
    // two bytes, so "bc" starts at 26. The count of 5 includes the last zero.
    memcpy(p + arr + 24, "a\0bc\0", 5);
    // Field 2: an int32 array {5, -6}.
    size_t ia = arr + 32;
    qk::put_le32(p + slots + 56, uint32_t(ia));
    qk::put_le32(p + ia, 2);
    qk::put_le32(p + ia + 8, 5);
    qk::put_le32(p + ia + 16, uint32_t(-6));
    // The map is indexed by the column numbers of the schema below, and each entry gives a slot
    // number. An entry with slot -1 supplies a constant instead, so Subsystem reads as "ERRM" and
    // the number 7 in slot 1 is never compared.
    map = {{0, nullptr}, {-1, "ERRM"}, {2, nullptr}, {3, nullptr},
           {4, nullptr}, {5, nullptr}, {6, nullptr}, {7, nullptr}};
    schema.cols = {{"Time", QK_INT64, 0, {}},           {"Subsystem", QK_CHAR_PTR, 1, {}},
                   {"SequenceNumber", QK_INT64, 2, {}}, {"Category", QK_UINT32, 3, {}},
                   {"TemplateId", QK_UINT32, 4, {}},    {"Text", QK_CHAR_PTR, 5, {}},
                   {"Names", QK_CHAR_PTR_ARRAY, 6, {}}, {"Codes", QK_INT32_ARRAY, 7, {}}};
    // This points into the vector's buffer, so the file must not be resized after this line. The
    // tests change its bytes in place.
    slot0 = p + slots;
  }
  // Compiles and runs a text against the record. Compile errors are moved below -1000 so that they
  // cannot be mistaken for evaluation errors. A length_limit of 0 means the whole file; another
  // value makes the evaluator believe that the file ends there.
  int eval(const char* text, size_t length_limit = 0) {
    Schema s = schema;
    Compiled c(text, CU_EXPR_KIND_MATCH, &s);
    if (c.rc != 0) return -1000 - c.rc;
    cu_exec_ext_t ext{nullptr,     0,
                      file.data(), length_limit ? length_limit : file.size(),
                      map.data(),  uint32_t(map.size())};
    int result = -1;
    // The slots and the file are passed separately: slot0 with its count of 8 bounds the slot
    // numbers, while the data area and length in ext bound the offsets found in them.
    int rc = cu_exec_expr_1(c.e, CU_EXEC_RECORD, slot0, 8, &result, &ext);
    return rc == 0 ? result : -rc;
  }
  std::vector<uint8_t> file;
  std::vector<cu_expr_field_map_entry_t> map;
  Schema schema;
  const uint8_t* slot0 = nullptr;
};

TEST_F(Record, FieldsAreReadThroughTheFieldMap) {
  struct Case {
    const char* text;
    int want;
  };
  // The Time bound is exactly one less than the stored 1700000000000000, so the comparison must
  // use all its digits. The Codes cases need the stored 32 bits read as signed to find -6.
  const Case cases[] = {
      {"Time > 0x00060a24181e3fff && SequenceNumber == 99", 1},
      {"Subsystem == 'ERRM' && TemplateId == 3", 1},  // the subsystem is the map's constant
      {"Category != 0", 1},
      {"Text ?= 'disk*'", 1},
      {"Names == {'a','bc'}", 1},
      {"Names |< {'bc'}", 1},
      {"Codes == {5,-6}", 1},
      {"Codes |< {-6}", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.text), c.want) << c.text;
}

// The steps damage one record further and further, so their order matters: each expression reads a
// field that the earlier steps have not made unusable for its own purpose. With a limit of 150
// only the first two bytes of the text at 148 are inside, and its end is not.
TEST_F(Record, OffsetsOutsideTheFileAreRefused) {
  // The text runs past the end of the area the caller allows.
  EXPECT_EQ(eval("Text == 'disk full'", 150), -CU_EXPR_ENOVALUE);
  // An offset beyond the file.
  qk::put_le32(file.data() + 84 + 40, 100000);
  EXPECT_EQ(eval("Text == 'x'"), -CU_EXPR_ENOVALUE);
  // An array count that would run past the end.
  qk::put_le32(file.data() + 84 + 56 + 0, 400);
  // At 8 bytes a cell, this count asks for 2 GiB from an array that starts at 400 in a 512-byte
  // file. The count has to be checked against the space left before any cell is read.
  qk::put_le32(file.data() + 400, 0x10000000);
  EXPECT_EQ(eval("Codes |< {1}"), -CU_EXPR_ENOVALUE);
  // A field the map does not hold, and a slot beyond those given.
  map.resize(7);
  EXPECT_EQ(eval("Codes |< {1}"), -CU_EXPR_ENOVALUE);
  // The map entry for Names exists but points to slot 12, while eval passes a count of 8, so only
  // slots 0 to 7 may be read.
  map[6].slot = 12;
  EXPECT_EQ(eval("Names |< {'a'}"), -CU_EXPR_ENOVALUE);
}

// No clock is read: a matcher that backtracked without limit would show itself by not finishing.
// The text is 20000 letters a, so patterns that end in b can fail only after all the ways to split
// the text have been ruled out.
TEST(ExprPatterns, RunInTimeBoundedByTheirLengths) {
  // Patterns that make backtracking matchers take exponential time.
  Schema s;
  s.cols = {{"s", QK_CHAR_PTR, 0, {}}};
  Arena a;
  std::vector<qk_value_t> row = {ptr(a.str(std::string(20000, 'a')))};
  struct Case {
    const char* text;
    int want;
  };
  const Case cases[] = {
      {"s =~ '(a*)*b'", 0},          {"s =~ '(a|aa)+$'", 1},
      {"s =~ '^(a?){30}a{30}$'", 0},  // braces are ordinary characters here
      {"s ?= '*a*a*a*a*a*a*b'", 0},  {"s ?= '*a*a*a*a*a*a'", 1},
  };
  for (const auto& c : cases) {
    Schema t = s;
    EXPECT_EQ(eval_indexed(c.text, CU_EXPR_KIND_FILTER, &t, row), c.want) << c.text;
  }
}

// Ranges of up to 2^64 numbers cannot be walked one by one, so these cases finish only if bounds
// are compared. Equality still follows order: {0..9, 10..max} joins up to {0..max}, but moving 10
// to the end makes it unequal. For &< one gap is enough to fail: without 6 on the right, {1..max}
// is not covered, and {5..8} fails because the array has no 8.
TEST(ExprEvalErrors, HugeRangesAreTakenByTheirBounds) {
  Schema s;
  s.cols = {{"a", QK_UINT64_ARRAY, 0, {}}};
  Arena ar;
  std::vector<qk_value_t> row = {ptr(ar.array(QK_UINT64, {u64(5), u64(6), u64(7)}))};
  struct Case {
    const char* text;
    int want;
  };
  const Case cases[] = {
      {"{0..0xFFFFFFFFFFFFFFFF} == {0..0xFFFFFFFFFFFFFFFF}", 1},
      {"{0..0xFFFFFFFFFFFFFFFF} == {0..9, 10..0xFFFFFFFFFFFFFFFF}", 1},
      {"{0..0xFFFFFFFFFFFFFFFF} == {0..9, 11..0xFFFFFFFFFFFFFFFF, 10}", 0},
      {"{1..0xFFFFFFFFFFFFFFFF} |< {0}", 0},
      {"{1..0xFFFFFFFFFFFFFFFF} |< {0, 2.0}", 1},
      {"{1..0xFFFFFFFFFFFFFFFF} >< {'x'}", -1000 - CU_EXPR_EOPERAND},  // refused at compile
      {"{1..0xFFFFFFFFFFFFFFFF} &< {0..5, 6, 7..0xFFFFFFFFFFFFFFFF}", 1},
      {"{1..0xFFFFFFFFFFFFFFFF} &< {0..5, 7..0xFFFFFFFFFFFFFFFF}", 0},
      {"{5..7} &< a", 1},
      {"{5..8} &< a", 0},
      {"{0..0xFFFFFFFFFFFFFFFF} &< a", 0},
      {"a &< {5..7}", 1},
  };
  for (const auto& c : cases) {
    Schema t = s;
    EXPECT_EQ(eval_indexed(c.text, CU_EXPR_KIND_FILTER, &t, row), c.want) << c.text;
  }
}

// The limit must end in an error, not in a false result, since the arrays were not compared to the
// end. The second expression uses the same large array but needs at most 3000 comparisons, and
// 2999 is its last element, so size alone is not refused.
TEST(ExprEvalErrors, WorkOverHugeArraysIsBounded) {
  // Two arrays of 3000 elements with nothing in common take 9 million comparisons: more than
  // one evaluation may do.
  Schema s;
  s.cols = {{"a", QK_UINT64_ARRAY, 0, {}}, {"b", QK_UINT64_ARRAY, 1, {}}};
  Arena ar;
  std::vector<qk_value_t> x, y;
  for (int i = 0; i < 3000; ++i) {
    x.push_back(u64(i));
    y.push_back(u64(i + 100000));
  }
  std::vector<qk_value_t> row = {ptr(ar.array(QK_UINT64, x)), ptr(ar.array(QK_UINT64, y))};
  EXPECT_EQ(eval_indexed("a |< b", CU_EXPR_KIND_FILTER, &s, row), -CU_EXPR_ELIMIT);
  Schema t = s;
  EXPECT_EQ(eval_indexed("a |< {2999}", CU_EXPR_KIND_FILTER, &t, row), 1);
}

// With a = 4 the left side is false, so the division is reached, and b = 0 makes it fail. Position
// 12 is the offset of the / in the text, counted from 0, and not the start of the expression or of
// the right side.
TEST(ExprEvalErrors, TheFaultsPositionNamesTheOperator) {
  Schema s;
  s.cols = {{"a", QK_INT32, 0, {}}, {"b", QK_INT32, 1, {}}};
  Compiled c("a == 1 || a / b > 2", CU_EXPR_KIND_FILTER, &s);
  ASSERT_EQ(c.rc, 0);
  qk_value_t row[2] = {i32(4), i32(0)};
  int result = -1;
  EXPECT_EQ(cu_exec_expr_1(c.e, CU_EXEC_INDEXED, row, 2, &result), CU_EXPR_EDIVZERO);
  cu_expr_error_info_t info;
  cu_get_expr_error_1(&info);
  EXPECT_EQ(info.code, CU_EXPR_EDIVZERO);
  EXPECT_EQ(info.position, 12);
  // A missing place for the result and a missing expression are told apart by their error numbers,
  // and both are reported before anything is read through the null pointer.
  EXPECT_EQ(cu_exec_expr_1(c.e, CU_EXEC_INDEXED, row, 2, nullptr), CU_EXPR_EINVAL);
  EXPECT_EQ(cu_exec_expr_1(nullptr, CU_EXEC_INDEXED, row, 2, &result), CU_EXPR_EBADEXPR);
}

}  // namespace
