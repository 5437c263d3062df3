// Compiling expressions: the texts the system builds, malformed forms with their error numbers
// and positions, the limits, and what the name callback sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_expr.h"
#include "platform/cu/tests/expr_fixture.h"

using namespace exprtest;

namespace {

// One text to compile and the outcome expected of it. A row tests only whether the text is
// accepted; the names, operators and constants found in it are counted in a later test.
struct TextCase {
  const char* text;
  // The CU_EXPR_KIND_ value to compile under, or -1 for a text that must be refused with
  // CU_EXPR_ESYNTAX. The marker shares the field with real kinds, so it has to stay negative for
  // the test to tell the two apart.
  int kind;
};

// Selection strings and expressions as the commands, managers and qord write them (with the
// printf formats filled in).
const TextCase kSystemTexts[] = {
    {"NodeIDs|<0x1f", CU_EXPR_KIND_FILTER},
    {"NodeIDs |< 0x1f", CU_EXPR_KIND_FILTER},
    {"NodeIDs |< {0x1f}", CU_EXPR_KIND_FILTER},
    {"NodeIDs=={0x1f}", CU_EXPR_KIND_FILTER},
    {"NodeIDs==0x000000000000001f", CU_EXPR_KIND_FILTER},
    {"UniversalId==0x8000000000000001", CU_EXPR_KIND_FILTER},
    {"ResourceHandle == \"0x1234 0x1 0x1 0x2 0x3 0x4\"", CU_EXPR_KIND_FILTER},
    {"Name == \"grp1\"", CU_EXPR_KIND_FILTER},
    {"Name==\"grp1\"", CU_EXPR_KIND_FILTER},
    {"CommGroup==\"grp1\"", CU_EXPR_KIND_FILTER},
    {"CommGroup == \"grp1\" && NodeIDs |< 0x1f", CU_EXPR_KIND_FILTER},
    {"ResourceHandle == $RH", CU_EXPR_KIND_FILTER},
    {"Name==$S", CU_EXPR_KIND_FILTER},
    {"ConditionHandle==$RH && EventResponseHandle==$RH", CU_EXPR_KIND_FILTER},
    {"(ConditionHandle == $RH) && (ActiveFlag == 1)", CU_EXPR_KIND_FILTER},
    {"ConditionHandle == $RH", CU_EXPR_KIND_FILTER},
    {"EventResponseHandle == $RH", CU_EXPR_KIND_FILTER},
    {"(NodeList |< {3}) && (Name == 'x')", CU_EXPR_KIND_SELECT},
    {"(NodeIDs |< {__NodeID}) && (Name == 'x')", CU_EXPR_KIND_SELECT},
    {"(NodeIDs |< {0x000000000000001f}) && (Name == 'x')", CU_EXPR_KIND_SELECT},
    {"(Variety |< {1..3,5,7,8}) && (Name == 'x')", CU_EXPR_KIND_SELECT},
    {"(NodeIDs |< {__NodeID}) && (Variety |< {1,2,}) && (Name == 'x')", -1},  // trailing comma
    {"(NodeIDs |< {0x1f}) && (Variety |< {1,2})", CU_EXPR_KIND_SELECT},
    {"NodeNameList |< {\"n1\",\"n2\"}&&(Name == 'x')", CU_EXPR_KIND_SELECT},
    {"NodeNameList |< {\"n1\"}", CU_EXPR_KIND_SELECT},
    {"Name == 'ERRM'", CU_EXPR_KIND_SELECT},
    {"Name=='ERRM'&&NodeNameList|<{'n1','n2'}", CU_EXPR_KIND_SELECT},
    {"Subsystem == \"ERRM\" && TemplateId == 3", CU_EXPR_KIND_SELECT},
    {"Name=='x'", CU_EXPR_KIND_SELECT},
    {"NodeList|<{1}", CU_EXPR_KIND_SELECT},
    {"NodeNameList|<{\"n1\"}", CU_EXPR_KIND_SELECT},
    {"(Name=='x')&&(NodeList|<{1})", CU_EXPR_KIND_SELECT},
    {"(Name=='x')&&(NodeNameList|<{\"n1\"})", CU_EXPR_KIND_SELECT},
    {"Hostname == \"ms1\" && ManagerType == \"KVOR\"", CU_EXPR_KIND_FILTER},
    {"Hostname==\"ms1\"", CU_EXPR_KIND_FILTER},
    {"Hostname?=\"*\"", CU_EXPR_KIND_FILTER},
    {"ProgramName == ' '", CU_EXPR_KIND_FILTER},
    {"ProgramName == ' ' && Filter == ' '", CU_EXPR_KIND_FILTER},
    {"(NodeIDs |< {1}) && (ProgramName == ' ')", CU_EXPR_KIND_FILTER},
    {"(NodeIDs |< {1}) && (ProgramName == ' ' && Filter == ' ')", CU_EXPR_KIND_FILTER},
    {"(Variety |< {1}) && (ProgramName == ' ')", CU_EXPR_KIND_FILTER},
    {"(Variety |< {1}) && (ProgramName == ' ' && Filter == ' ')", CU_EXPR_KIND_FILTER},
    {"(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == ' ')", CU_EXPR_KIND_FILTER},
    {"(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == ' ' && Filter == ' ')",
     CU_EXPR_KIND_FILTER},
    {"ProgramName == 'httpd' && Filter == 'user == \\'root\\''", CU_EXPR_KIND_FILTER},
    {"Time > 0x0005f5e0ff3b3000", CU_EXPR_KIND_MATCH},
    {"Time >= 0x0005f5e0ff3b3000 && Time < 0x0005f5e100000000 && TemplateId == 3",
     CU_EXPR_KIND_MATCH},
    {"Count > 3", CU_EXPR_KIND_FILTER},
    {"State == 1 || State == 2", CU_EXPR_KIND_FILTER},
    {"!(Name ?= 'tmp*') && Name =~ '^[a-z]+[0-9]*$'", CU_EXPR_KIND_FILTER},
    {"Sd.A > 2 && SdList.Count |< {1..3}", CU_EXPR_KIND_SELECT},
};

// Runs the table against the resource schema. Accepted rows check the return code alone, so a text
// that compiles but means something else would still pass here.
TEST(ExprCompile, TheSystemsTextsCompile) {
  for (const auto& c : kSystemTexts) {
    // A new Schema for each text keeps the names recorded during one compile out of the next.
    Schema s = resource_schema();
    // The -1 marker is not passed to the compiler. Such a row is compiled as a selection, so
    // "{1,2,}" is refused for its trailing comma and not for a bad kind.
    Compiled e(c.text, c.kind < 0 ? CU_EXPR_KIND_SELECT : c.kind, &s);
    if (c.kind < 0) {
      EXPECT_EQ(e.rc, CU_EXPR_ESYNTAX) << c.text;
    } else {
      EXPECT_EQ(e.rc, 0) << c.text << " at " << e.err.position;
    }
  }
}

TEST(ExprCompile, EventExpressionsCompile) {
  const char* texts[] = {
      "PowerStatus!=PowerStatus@P",
      "ConfigChanged",
      "Value > 5",
      "Value@P < 10 && Value >= 10",
      "Value@R - Value@PR > 100",
      "Value@RP == 0",
      "Processes.CurPidCount > Processes.PrevPidCount",
      "Processes@P.CurPidCount != Processes.CurPidCount",
      "Processes.ChangeList |< {1234}",
      "PercentUsed > 90.5",
      "(Value - Value@P) * 100 / (Value@P + 1) > 10",
      "OpState != 1 && OpState@P == 1",
  };
  for (const char* t : texts) {
    // Both event kinds have to accept the same texts, so a change that allows a form in only one
    // of them fails here.
    for (int kind : {CU_EXPR_KIND_EVENT, CU_EXPR_KIND_EVENT_QOR}) {
      Schema s = event_schema();
      Compiled e(t, kind, &s);
      EXPECT_EQ(e.rc, 0) << t << " at " << e.err.position;
    }
  }
}

// A malformed text with the exact error expected from it. The position is part of the contract,
// because messages quote it to the user.
struct ErrorCase {
  const char* text;
  int kind;
  int code;
  // Zero-based offset into the text. When the text ends too early it is the text's length: "Name
  // ==" has 7 characters and fails at 7, and three blanks fail at 3.
  int position;
};

// The position depends on the kind of error. Bad strings, numbers, handles and patterns point at
// their first character, so "Name == 'x" gives 8, the opening quote. Operand errors point at the
// operator: "Name == 5" gives 5. Range errors point at the "..": in "Count |< {3..1}" that is 11.
// A bad suffix points at the "@". The number limits are tried one step outside 64 bits, with
// 18446744073709551616 above and -9223372036854775809 below.
const ErrorCase kErrors[] = {
    {"", CU_EXPR_KIND_SELECT, CU_EXPR_ESYNTAX, 0},
    {"   ", CU_EXPR_KIND_SELECT, CU_EXPR_ESYNTAX, 3},
    {"Name ==", CU_EXPR_KIND_SELECT, CU_EXPR_ESYNTAX, 7},
    {"== 1", CU_EXPR_KIND_SELECT, CU_EXPR_ESYNTAX, 0},
    {"(Count == 1", CU_EXPR_KIND_SELECT, CU_EXPR_ESYNTAX, 11},
    {"Count == 1)", CU_EXPR_KIND_SELECT, CU_EXPR_ESYNTAX, 10},
    {"Count == 1 == 2", CU_EXPR_KIND_SELECT, CU_EXPR_ESYNTAX, 11},
    {"Count == 1 && && Count == 2", CU_EXPR_KIND_SELECT, CU_EXPR_ESYNTAX, 14},
    {"Count |< {1,}", CU_EXPR_KIND_SELECT, CU_EXPR_ESYNTAX, 12},
    {"Count |< {1 2}", CU_EXPR_KIND_SELECT, CU_EXPR_ESYNTAX, 12},
    {"Count |< {1..}", CU_EXPR_KIND_SELECT, CU_EXPR_ESYNTAX, 13},
    {"Sd. == 1", CU_EXPR_KIND_SELECT, CU_EXPR_ESYNTAX, 4},
    {"Name = 'x'", CU_EXPR_KIND_SELECT, CU_EXPR_ECHAR, 5},
    {"Count == 1 # x", CU_EXPR_KIND_SELECT, CU_EXPR_ECHAR, 11},
    {"Count == 1 | 2", CU_EXPR_KIND_SELECT, CU_EXPR_ECHAR, 11},
    {"$ == 1", CU_EXPR_KIND_SELECT, CU_EXPR_ECHAR, 0},
    {"Count@P > 1", CU_EXPR_KIND_SELECT, CU_EXPR_ECHAR, 5},  // no suffixes in selections
    {"Count == 1 \xc3\xa9", CU_EXPR_KIND_SELECT, CU_EXPR_ECHAR, 11},
    {"Name == 'x", CU_EXPR_KIND_SELECT, CU_EXPR_ESTRING, 8},
    {"Name == \"x\\\"", CU_EXPR_KIND_SELECT, CU_EXPR_ESTRING, 8},
    {"Name == 'a\\x00b'", CU_EXPR_KIND_SELECT, CU_EXPR_ESTRING, 8},
    {"Count == 12abc", CU_EXPR_KIND_SELECT, CU_EXPR_ENUMBER, 9},
    {"Count == 0x", CU_EXPR_KIND_SELECT, CU_EXPR_ENUMBER, 9},
    {"Count == 0x1g", CU_EXPR_KIND_SELECT, CU_EXPR_ENUMBER, 9},
    {"Count == 0x10000000000000000", CU_EXPR_KIND_SELECT, CU_EXPR_ENUMBER, 9},
    {"Count == 18446744073709551616", CU_EXPR_KIND_SELECT, CU_EXPR_ENUMBER, 9},
    {"Count == -9223372036854775809", CU_EXPR_KIND_SELECT, CU_EXPR_ENUMBER, 9},
    {"Count |< {-18446744073709551615}", CU_EXPR_KIND_SELECT, CU_EXPR_ENUMBER, 10},
    {"Count == 1e999", CU_EXPR_KIND_SELECT, CU_EXPR_ENUMBER, 9},
    {"Count == 1.5.2", CU_EXPR_KIND_SELECT, CU_EXPR_ENUMBER, 9},
    {"Bogus == 1", CU_EXPR_KIND_SELECT, CU_EXPR_ENAME, 0},
    {"Count == 1 && Bogus == 2", CU_EXPR_KIND_SELECT, CU_EXPR_ENAME, 14},
    {"Sd.Bogus == 1", CU_EXPR_KIND_SELECT, CU_EXPR_ENAME, 3},
    {"Name == 5", CU_EXPR_KIND_SELECT, CU_EXPR_EOPERAND, 5},
    {"Name < {1}", CU_EXPR_KIND_SELECT, CU_EXPR_EOPERAND, 5},
    {"Count + 'a' > 1", CU_EXPR_KIND_SELECT, CU_EXPR_EOPERAND, 6},
    {"NodeIDs < 5", CU_EXPR_KIND_SELECT, CU_EXPR_EOPERAND, 8},
    {"Count ?= 'x'", CU_EXPR_KIND_SELECT, CU_EXPR_EOPERAND, 6},
    {"Name ?= {'x'}", CU_EXPR_KIND_SELECT, CU_EXPR_EOPERAND, 5},
    {"(Count == 1) == 1", CU_EXPR_KIND_SELECT, CU_EXPR_EOPERAND, 13},
    {"Sd == 1", CU_EXPR_KIND_SELECT, CU_EXPR_EOPERAND, 3},
    {"-Name == 'x'", CU_EXPR_KIND_SELECT, CU_EXPR_EOPERAND, 0},
    {"ResourceHandle < 'x'", CU_EXPR_KIND_SELECT, CU_EXPR_EOPERAND, 15},
    {"Value@X > 1", CU_EXPR_KIND_EVENT_QOR, CU_EXPR_ESUFFIX, 5},
    {"Value@ > 1", CU_EXPR_KIND_EVENT_QOR, CU_EXPR_ESUFFIX, 5},
    {"Value@PP > 1", CU_EXPR_KIND_EVENT_QOR, CU_EXPR_ESUFFIX, 5},
    {"Value@PRP > 1", CU_EXPR_KIND_EVENT_QOR, CU_EXPR_ESUFFIX, 5},
    {"Count.X == 1", CU_EXPR_KIND_SELECT, CU_EXPR_EFIELD, 6},
    {"SdList.List |< {1}", CU_EXPR_KIND_SELECT, CU_EXPR_EFIELD, 7},
    {"Stream == 'x'", CU_EXPR_KIND_SELECT, CU_EXPR_ETYPE, 0},
    {"Count |< {3..1}", CU_EXPR_KIND_SELECT, CU_EXPR_ERANGE, 11},
    {"Count |< {1.5..3}", CU_EXPR_KIND_SELECT, CU_EXPR_ERANGE, 13},
    {"Count |< {1, 'a'}", CU_EXPR_KIND_SELECT, CU_EXPR_EARRAY, 13},
    {"Count |< {'a', __NodeID}", CU_EXPR_KIND_SELECT, CU_EXPR_EARRAY, 15},
    {"Count |< {$P}", CU_EXPR_KIND_SELECT, CU_EXPR_EARRAY, 10},
    {"Count |< {1, Count}", CU_EXPR_KIND_SELECT, CU_EXPR_EARRAY, 13},
    {"ResourceHandle == 'nonsense'", CU_EXPR_KIND_SELECT, CU_EXPR_EHANDLE, 18},
    {"ResourceHandle == '0x10000 0 0 0 0 0'", CU_EXPR_KIND_SELECT, CU_EXPR_EHANDLE, 18},
    {"ResourceHandle == '1 2 3 4 5'", CU_EXPR_KIND_SELECT, CU_EXPR_EHANDLE, 18},
    {"ResourceHandle |< {'1 2 3 4 5 6', 'x'}", CU_EXPR_KIND_SELECT, CU_EXPR_EHANDLE, 34},
    {"Name =~ 'a(b'", CU_EXPR_KIND_SELECT, CU_EXPR_EPATTERN, 8},
    {"Name =~ '*a'", CU_EXPR_KIND_SELECT, CU_EXPR_EPATTERN, 8},
    {"Name !~ '[a-'", CU_EXPR_KIND_SELECT, CU_EXPR_EPATTERN, 8},
};

// Checks the number in both places it is reported, the return code and the error record, and that
// a failed compile hands back no expression.
TEST(ExprCompile, MalformedFormsGiveTheirNumberAndPosition) {
  for (const auto& c : kErrors) {
    Schema s = resource_schema();
    // The kind also selects the schema. The CU_EXPR_KIND_EVENT_QOR rows are the suffix cases, and
    // they use Value, an event attribute. A new row of that kind must use names from the event
    // schema, or it may fail on the name first.
    if (c.kind == CU_EXPR_KIND_EVENT_QOR) s = event_schema();
    Compiled e(c.text, c.kind, &s);
    EXPECT_EQ(e.rc, c.code) << c.text;
    EXPECT_EQ(e.err.code, c.code) << c.text;
    EXPECT_EQ(e.err.position, c.position) << c.text;
    EXPECT_EQ(e.e, nullptr) << c.text;
  }
}

// Covers calls that are wrong whatever the expression says: no text, no place for the result, an
// unknown kind, no callback, and handles that did not come from the compiler.
TEST(ExprCompile, ArgumentsAreChecked) {
  // Starts as a non-null junk pointer, so the null check after the first call proves that the
  // compiler cleared it on failure.
  cu_expr_t* e = reinterpret_cast<cu_expr_t*>(1);
  Schema s = resource_schema();
  EXPECT_EQ(cu_comp_expr_1(nullptr, 1, Schema::cb, &s, &e), CU_EXPR_EINVAL);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(cu_comp_expr_1("Count == 1", 1, Schema::cb, &s, nullptr), CU_EXPR_EINVAL);
  // The text is good and 5 is not a known kind, so the kind alone causes the refusal.
  EXPECT_EQ(cu_comp_expr_1("Count == 1", 5, Schema::cb, &s, &e), CU_EXPR_EINVAL);
  // Without a callback no name can be resolved.
  EXPECT_EQ(cu_comp_expr_1("Count == 1", 1, nullptr, nullptr, &e), CU_EXPR_ENAME);
  // With constants on both sides there is no name to resolve, so a missing callback does no harm.
  EXPECT_EQ(cu_comp_expr_1("1 == 1", 1, nullptr, nullptr, &e), 0);
  cu_free_expr_1(e);
  // Something that is not a compiled expression is refused, not read as one.
  alignas(8) unsigned char junk[256] = {};
  // The buffer is aligned to 8 and 256 bytes long, so that looking at it as an expression header
  // stays inside valid memory.
  EXPECT_EQ(cu_free_expr_1(reinterpret_cast<cu_expr_t*>(junk)), CU_EXPR_EBADEXPR);
  cu_expr_props_t props;
  EXPECT_EQ(cu_get_expr_props_1(reinterpret_cast<cu_expr_t*>(junk), &props), CU_EXPR_EBADEXPR);
  // Freeing null succeeds, so cleanup code can call it after a failed compile without a test of
  // its own.
  EXPECT_EQ(cu_free_expr_1(nullptr), 0);
}

// Each text is well formed apart from its size or depth, so the limit is the only reason to refuse
// it. They are built in code because they run from thousands of characters to a million.
TEST(ExprCompile, LimitsRefuseHugeAndDeepTexts) {
  Schema s = resource_schema();
  struct Case {
    std::string text;
    int code;
    // Offset of the first character or token over the limit, or -2 where only the error number is
    // checked.
    int position;
  };
  std::string mb(1 << 20, ' ');
  // "Count == 1" is exactly the 10 characters it replaces, so the text keeps its length of 1048576
  // and is a valid expression followed by blanks.
  mb.replace(0, 10, "Count == 1");
  // Parentheses at offsets 0 to CU_EXPR_MAX_NESTING - 1 are within the limit, so the first one too
  // many sits at offset CU_EXPR_MAX_NESTING.
  std::string parens = std::string(10000, '(') + "Count == 1" + std::string(10000, ')');
  std::string nots = std::string(10000, '!') + "Count";
  // The prefix "Count == " takes 9 characters, which is why the expected offset is 9 +
  // CU_EXPR_MAX_NESTING.
  std::string minus = "Count == " + std::string(10000, '-') + "1";
  std::string sum = "Count";
  // A chain of additions has no parentheses, yet it deepens the expression with each term, so 1000
  // of them reach the depth limit too.
  for (int i = 0; i < 1000; ++i) sum += " + Count";
  sum += " > 0";
  std::string items = "Count |< {";
  // Gives 70001 items in one array, counting the last "1" added after the loop. That last item
  // also avoids a trailing comma, which would be a syntax error instead.
  for (int i = 0; i < 70000; ++i) items += "1,";
  items += "1}";
  const Case cases[] = {
      {mb, CU_EXPR_ELIMIT, CU_EXPR_MAX_TEXT},
      {parens, CU_EXPR_EDEPTH, CU_EXPR_MAX_NESTING},
      {nots, CU_EXPR_EDEPTH, CU_EXPR_MAX_NESTING},
      {minus, CU_EXPR_EDEPTH, 9 + CU_EXPR_MAX_NESTING},
      {sum, CU_EXPR_EDEPTH, -2},  // somewhere along the chain
      {items, CU_EXPR_ELIMIT, -2},
  };
  for (const auto& c : cases) {
    Compiled e(c.text, CU_EXPR_KIND_SELECT, &s);
    // Only the first 40 characters go into a failure message, since one of these texts is a
    // megabyte long.
    EXPECT_EQ(e.rc, c.code) << c.text.substr(0, 40);
    if (c.position != -2) {
      EXPECT_EQ(e.err.position, c.position) << c.text.substr(0, 40);
    }
  }
  // Nesting just inside the limit is fine.
  std::string ok =
      std::string(CU_EXPR_MAX_NESTING, '(') + "Count == 1" + std::string(CU_EXPR_MAX_NESTING, ')');
  // Exactly CU_EXPR_MAX_NESTING pairs must compile. Together with the refusal at that offset
  // above, this fixes the limit to the single level.
  Compiled e(ok, CU_EXPR_KIND_SELECT, &s);
  EXPECT_EQ(e.rc, 0);
}

// Long "&&" and "||" chains must not count towards the depth limit the way the sum of 1000
// additions does. They are also executed, to show that the flattened form still gives the right
// answer.
TEST(ExprCompile, LongChainsOfAndStayShallow) {
  // A selection of many terms is one node with a list, however it is grouped.
  Schema s = resource_schema();
  std::string flat = "Count == 0";
  // Makes 5000 terms: "Count == 0" and then "Count != 1" up to "Count != 4999". All of them hold
  // when Count is 0.
  for (int i = 1; i < 5000; ++i) flat += " && Count != " + std::to_string(i);
  std::string grouped = "Count == 0";
  // Wraps the text in one more pair of parentheses per round, 149 in the end. That count must stay
  // within CU_EXPR_MAX_NESTING, or the text is refused for its parentheses.
  for (int i = 1; i < 150; ++i) grouped = "(" + grouped + " || Count == " + std::to_string(i) + ")";
  for (const std::string& t : {flat, grouped}) {
    Compiled e(t, CU_EXPR_KIND_SELECT, &s);
    ASSERT_EQ(e.rc, 0);
    // All 18 values are 0, so Count reads 0 whichever slot it uses, and both texts come out true.
    std::vector<qk_value_t> row(18, i32(0));
    // Starts at -1, so an execution that returns success without storing a result is noticed.
    int result = -1;
    ASSERT_EQ(cu_exec_expr_1(e.e, CU_EXEC_INDEXED, row.data(), 18, &result), 0);
    EXPECT_EQ(result, 1);
  }
}

// The callback gets a name with its suffix attached, while a field arrives as a separate call that
// carries its parent's id. Callbacks depend on the order, because a field can be looked up only
// after its parent.
TEST(ExprCompile, TheCallbackSeesEveryNameInTextOrder) {
  Schema s = event_schema();
  Compiled e("Processes@P.CurPidCount > 0 || Value@PR == Value", CU_EXPR_KIND_EVENT_QOR, &s);
  ASSERT_EQ(e.rc, 0);
  ASSERT_EQ(s.seen.size(), 4u);
  EXPECT_EQ(s.seen[0].name, "Processes@P");
  // "Processes@P" is 9 characters and a 2-character suffix, so the reported length covers the
  // suffix.
  EXPECT_EQ(s.seen[0].length, 11u);
  EXPECT_EQ(s.seen[0].parent, CU_EXPR_NO_PARENT);
  EXPECT_EQ(s.seen[1].name, "CurPidCount");
  EXPECT_EQ(s.seen[1].parent, 3u);  // the id of Processes
  EXPECT_EQ(s.seen[2].name, "Value@PR");
  EXPECT_EQ(s.seen[3].name, "Value");

  // A name written twice reaches the callback twice, so a callback can refuse repeats.
  Schema r = resource_schema();
  Compiled twice("ProgramName == 'a' || ProgramName == 'b'", CU_EXPR_KIND_FILTER, &r);
  EXPECT_EQ(r.seen.size(), 2u);
}

// The compiler reports a refused name as CU_EXPR_ENAME whatever the callback returned, and keeps
// the callback's own number in callback_result so the caller can tell the reasons apart.
TEST(ExprCompile, ARefusedNameStopsTheCompileAndKeepsTheCallbacksNumber) {
  Schema s = resource_schema();
  s.refuse_with = 4;  // qord: the attribute is not selectable
  // Count resolves even with refuse_with set, Bogus is refused at offset 14, and Other is not
  // reached. That leaves two recorded names.
  Compiled e("Count == 1 && Bogus == 2 && Other == 3", CU_EXPR_KIND_SELECT, &s);
  EXPECT_EQ(e.rc, CU_EXPR_ENAME);
  EXPECT_EQ(e.err.callback_result, 4);
  EXPECT_EQ(e.err.position, 14);
  EXPECT_EQ(s.seen.size(), 2u);  // nothing after the refused name
  // -1, as the managers' callbacks refuse.
  s.refuse_with = -1;
  Compiled f("Bogus", CU_EXPR_KIND_EVENT, &s);
  EXPECT_EQ(f.err.callback_result, -1);
}

// Names count each use, while variables count distinct attributes: "Value != Value@P" has 2 names
// but 1 variable. In the "&&" case the 6 operators are ">", "<", "==", "!" and both "&&". A whole
// array is one constant, so "{1..3, 5}" adds 1, and "$S" counts as a parameter.
TEST(ExprCompile, PropsCountNamesOperatorsAndConstants) {
  struct Case {
    const char* text;
    cu_expr_props_t want;
  };
  const Case cases[] = {
      {"ConfigChanged", {1, 0, 0, 0, 1}},
      {"Value > 5", {1, 1, 1, 0, 1}},
      {"Value > -5", {1, 1, 1, 0, 1}},  // a signed constant stays one constant
      {"Value != Value@P", {2, 1, 0, 0, 1}},
      {"Value > 1 && Value < 9 && !(Value == 5)", {3, 6, 3, 0, 1}},
      {"(Value - Value@P) * 2 > 10", {2, 3, 2, 0, 1}},
      {"Value |< {1..3, 5} || PowerStatus == $S", {2, 3, 1, 1, 2}},
  };
  for (const auto& c : cases) {
    Schema s = event_schema();
    Compiled e(c.text, CU_EXPR_KIND_EVENT_QOR, &s);
    ASSERT_EQ(e.rc, 0) << c.text;
    cu_expr_props_t p{};
    ASSERT_EQ(cu_get_expr_props_1(e.e, &p), 0);
    EXPECT_EQ(p.names, c.want.names) << c.text;
    EXPECT_EQ(p.operators, c.want.operators) << c.text;
    EXPECT_EQ(p.constants, c.want.constants) << c.text;
    EXPECT_EQ(p.parameters, c.want.parameters) << c.text;
    EXPECT_EQ(p.variables, c.want.variables) << c.text;
  }
}

// Globals, because the memory functions are plain function pointers with no argument through which
// a counter could be passed.
int g_allocs = 0, g_frees = 0;
void* count_alloc(size_t n) {
  ++g_allocs;
  return malloc(n);
}
void count_free(void* p) {
  ++g_frees;
  free(p);
}
// Not counted, so a block that grows during a call does not change the totals the test compares.
void* count_realloc(void* p, size_t n) { return realloc(p, n); }

// Follows two blocks, the expression and its expanded text, from the caller's allocator to the
// caller's free function.
TEST(ExprCompile, TheCallersMemoryFunctionsHoldTheExpression) {
  cu_expr_mem_t mem{count_alloc, count_free, count_realloc};
  Schema s = resource_schema();
  cu_expr_t* e = nullptr;
  // The counters keep their values after the test, so they are reset to let it run more than once
  // in a process.
  g_allocs = g_frees = 0;
  ASSERT_EQ(cu_comp_expr_1("Name == 'x' && NodeIDs |< {1..3}", 1, Schema::cb, &s, &e, &mem), 0);
  EXPECT_EQ(g_allocs, 1);  // one block
  char* text = nullptr;
  ASSERT_EQ(
      cu_expand_expr_1(e, CU_EXPR_NO_VARIABLE, nullptr, nullptr, nullptr, nullptr, &text, &mem), 0);
  EXPECT_EQ(g_allocs, 2);
  mem.free(text);
  // Freed with the function it was made with, whatever the caller passes.
  EXPECT_EQ(cu_free_expr_1(e, 1, nullptr), 0);
  // One free for the text and one for the expression, matching the two allocations. The second is
  // counted although the call passed no memory functions.
  EXPECT_EQ(g_frees, 2);
}

// Callers that see only a return code can still fetch a readable message from the thread's current
// error.
TEST(ExprCompile, AFailureLeavesTheCurrentErrorPackage) {
  Schema s = resource_schema();
  Compiled e("Count == 1 && Bogus == 2", CU_EXPR_KIND_SELECT, &s);
  ASSERT_EQ(e.rc, CU_EXPR_ENAME);
  cu_error_t* err = nullptr;
  ASSERT_EQ(cu_get_error_1(&err), 0);
  EXPECT_EQ(err->cu_error_id, CU_EXPR_ENAME);
  char* text = nullptr;
  ASSERT_EQ(cu_get_errmsg_1(err, &text), 0);
  std::string msg = text;
  EXPECT_NE(msg.find("cu_comp_expr_1"), std::string::npos) << msg;
  // The message counts characters from 1 and the error record from 0, so offset 14 is printed as
  // 15.
  EXPECT_NE(msg.find("character 15"), std::string::npos) << msg;
  EXPECT_NE(msg.find("Bogus"), std::string::npos) << msg;
  cu_rel_errmsg_1(text);
  cu_rel_error_1(err);

  // A later success clears the expression error.
  Compiled ok("Count == 1", CU_EXPR_KIND_SELECT, &s);
  EXPECT_EQ(ok.err.code, 0);
}

}  // namespace

// The message of a refused name names it and, for qord's selection callback, says what was
// wrong with it; numbered like every other expression message.
TEST(ExprCompile, ARefusedNameIsNamedWithWhatIsWrongWithIt) {
  // Numbers 1 to 4 get their own wording only under CU_EXPR_KIND_SELECT. Any new number falls back
  // to the general 2613-009 message, as the rows for 7 and for the filter's -1 show.
  struct Case {
    int kind, refuse_with;
    const char* want;
  } cases[] = {
      {CU_EXPR_KIND_SELECT, 1,
       "cu_comp_expr_1: 2613-101 The selection names \"Bogus\" at character 15, which is not a "
       "persistent attribute of the resource class.\n"},
      {CU_EXPR_KIND_SELECT, 2,
       "cu_comp_expr_1: 2613-102 The selection names the field \"Bogus\" at character 15 after "
       "an attribute that is not structured data.\n"},
      {CU_EXPR_KIND_SELECT, 3,
       "cu_comp_expr_1: 2613-103 The selection names \"Bogus\" at character 15, which is not a "
       "field of the attribute's structured data.\n"},
      {CU_EXPR_KIND_SELECT, 4,
       "cu_comp_expr_1: 2613-104 The selection names the attribute \"Bogus\" at character 15, "
       "which cannot be used to select resources.\n"},
      // Other callbacks' numbers mean other things: the name alone.
      {CU_EXPR_KIND_SELECT, 7,
       "cu_comp_expr_1: 2613-009 The name at character 15 of the expression is not one that "
       "this expression can use: \"Bogus\".\n"},
      {CU_EXPR_KIND_FILTER, -1,
       "cu_comp_expr_1: 2613-009 The name at character 15 of the expression is not one that "
       "this expression can use: \"Bogus\".\n"},
  };
  for (const Case& c : cases) {
    Schema s = resource_schema();
    // Sets the number the schema's callback returns for Bogus. Count still resolves, so each row
    // fails at the same character.
    s.refuse_with = c.refuse_with;
    Compiled e("Count == 1 && Bogus == 2", c.kind, &s);
    ASSERT_EQ(e.rc, CU_EXPR_ENAME);
    EXPECT_EQ(e.err.callback_result, c.refuse_with);
    cu_error_t* err = nullptr;
    ASSERT_EQ(cu_get_error_1(&err), 0);
    char* text = nullptr;
    ASSERT_EQ(cu_get_errmsg_1(err, &text), 0);
    // Compares the whole message, with its function prefix, number and final newline, so a change
    // of wording in the default texts has to be made here too.
    EXPECT_STREQ(text, c.want) << c.refuse_with;
    cu_rel_errmsg_1(text);
    cu_rel_error_1(err);
  }
}
