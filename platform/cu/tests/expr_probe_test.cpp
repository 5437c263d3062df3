// Probing an expression for the values of one variable, comparing the forms of two expressions,
// and writing an expression back as text (with qord's translation of node names).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/cu/cu_expr.h"
#include "platform/cu/tests/expr_fixture.h"

using namespace exprtest;

namespace {

// A probe result as text: "c" when complemented, then the type and the entries.
std::string show(const cu_probe_result_t* r) {
  // A leading tilde marks a complemented set, whose entries are the values left out: "~14:2,3"
  // reads as everything but 2 to 3, and "~14:" with no entries as no restriction at all.
  std::string s = r->complement ? "~" : "";
  // The type goes in as its enumerator number, so the expected strings in the table depend on the
  // numeric values of the QK_ constants.
  s += std::to_string(int(r->data_type)) + ":";
  for (uint32_t i = 0; i < r->count; ++i) {
    if (i) s += ",";
    const qk_value_t& v = r->values[i];
    // The array type of the result decides which member of the value union holds the entry. A type
    // without a case prints "?", so that no member is read on a guess.
    switch (r->data_type) {
      case QK_INT32_ARRAY:
        s += std::to_string(v.val_int32);
        break;
      case QK_UINT32_ARRAY:
        s += std::to_string(v.val_uint32);
        break;
      case QK_INT64_ARRAY:
        s += std::to_string(v.val_int64);
        break;
      case QK_UINT64_ARRAY:
        s += std::to_string(v.val_uint64);
        break;
      case QK_FLOAT64_ARRAY:
        // std::to_string writes a double with six decimals, so an entry of 1.5 has to be expected
        // as 1.500000.
        s += std::to_string(v.val_float64);
        break;
      case QK_CHAR_PTR_ARRAY:
        s += v.ptr_char;
        break;
      case QK_RSRC_HANDLE_PTR_ARRAY:
        // A handle is reduced to its last id word: '1 2 3 4 5 6' fills header, field1 and id[0] to
        // id[3] in that order, and shows as 6.
        s += std::to_string(v.ptr_rsrc_handle->id[3]);
        break;
      default:
        s += "?";
        break;
    }
  }
  return s;
}

// One row of the table. The variable is the id that Schema::cb hands out for a name, so 5 selects
// NodeList in resource_schema, wherever it stands in the text.
struct ProbeCase {
  const char* text;
  uint32_t variable;
  int form;
  const char* want;  // show() of the result, or "E<n>" for an error
};

// With CU_PROBE_BOUNDS the entries are pairs of lowest and highest value, so {1..3,5} gives
// 1,3,5,5. With CU_PROBE_VALUES they are single values: Count > 1 && Count < 5 && Count != 3 gives
// 2,4. A conjunction intersects (1..3 with 2..9 leaves 2,3) and a disjunction unites, without
// joining neighbours: {1,2} or {2,3} stays 1,1,2,2,3,3. A disjunction with a term on another
// variable lifts the restriction, since that term alone can make the whole true.
TEST(ExprProbe, ValueSetsOfOneVariable) {
  // Fixes what __NodeID stands for, so the row with {__NodeID} can expect 31 (0x1f) whatever id
  // the node's file holds.
  cu_set_expr_node_id_1(0x1f);
  // Types: 14 QK_UINT32_ARRAY, 16 QK_UINT64_ARRAY, 19 QK_CHAR_PTR_ARRAY, 13 QK_INT32_ARRAY.
  const ProbeCase cases[] = {
      // qord's locator attributes (bounds).
      {"NodeList |< {1..3,5}", 5, CU_PROBE_BOUNDS, "14:1,3,5,5"},
      {"Name == 'x' && NodeList |< {1}", 5, CU_PROBE_BOUNDS, "14:1,1"},
      {"NodeList |< {1} || Name == 'x'", 5, CU_PROBE_BOUNDS, "~14:"},  // any node can match
      {"!(NodeList |< {2..3})", 5, CU_PROBE_BOUNDS, "~14:2,3"},
      {"NodeList >< {2..3}", 5, CU_PROBE_BOUNDS, "~14:2,3"},
      {"NodeList == {1,2}", 5, CU_PROBE_BOUNDS, "14:1,1,2,2"},
      {"NodeList &< {1..4}", 5, CU_PROBE_BOUNDS, "14:1,4"},
      {"NodeList |< {1..3} && NodeList |< {2..9}", 5, CU_PROBE_BOUNDS, "14:2,3"},
      {"NodeList |< {1,2} || NodeList |< {2,3}", 5, CU_PROBE_BOUNDS, "14:1,1,2,2,3,3"},
      {"NodeList |< {-3..2, 5000000000}", 5, CU_PROBE_BOUNDS, "14:0,2"},  // cut to the type
      {"NodeIDs |< {0x1f, 0x20}", 3, CU_PROBE_BOUNDS, "16:31,31,32,32"},
      {"NodeIDs=={0x1f}", 3, CU_PROBE_BOUNDS, "16:31,31"},
      {"NodeIDs |< {__NodeID}", 3, CU_PROBE_BOUNDS, "16:31,31"},
      {"NodeNameList |< {'n2','n1'}", 4, CU_PROBE_BOUNDS, "19:n1,n1,n2,n2"},
      {"NodeNameList |< {'n2','n1'}", 4, CU_PROBE_VALUES, "19:n1,n2"},
      {"Hostname?=\"*\"", 10, CU_PROBE_VALUES, "~19:"},
      {"Hostname ?= 'ms1'", 10, CU_PROBE_VALUES, "19:ms1"},  // no wildcard: equality
      // Scalars.
      {"Variety > 3", 2, CU_PROBE_BOUNDS, "14:4,4294967295"},
      {"3 < Variety", 2, CU_PROBE_BOUNDS, "14:4,4294967295"},
      {"Variety != 3", 2, CU_PROBE_BOUNDS, "~14:3,3"},
      {"Variety == {1,2}", 2, CU_PROBE_BOUNDS, "14:"},  // one value is never two
      {"Variety", 2, CU_PROBE_BOUNDS, "14:1,4294967295"},
      {"!Variety", 2, CU_PROBE_BOUNDS, "14:0,0"},
      {"Count > 2.5", 17, CU_PROBE_BOUNDS, "13:3,2147483647"},
      {"Count <= -2.5", 17, CU_PROBE_BOUNDS, "13:-2147483648,-3"},
      {"Count == 1.5", 17, CU_PROBE_BOUNDS, "13:"},
      {"Count + 1 > 2", 17, CU_PROBE_BOUNDS, "~13:"},  // arithmetic is not seen through
      {"Count > 1 && Count < 5 && Count != 3", 17, CU_PROBE_VALUES, "13:2,4"},
      {"ResourceHandle == '1 2 3 4 5 6'", 1, CU_PROBE_VALUES, "21:6"},
      // The program class's match sets.
      {"ProgramName == ' '", 12, CU_PROBE_VALUES, "19: "},
      {"(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == 'httpd' && Filter == 'f')", 13,
       CU_PROBE_VALUES, "19:f"},
      {"(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == 'httpd' && Filter == 'f')", 12,
       CU_PROBE_VALUES, "19:httpd"},
      {"ProgramName == 'b' || ProgramName == 'a'", 12, CU_PROBE_VALUES, "19:a,b"},
      {"ProgramName != 'a'", 12, CU_PROBE_VALUES, "~19:a"},
      {"ProgramName == Filter", 12, CU_PROBE_VALUES, "~19:"},
      {"Name == 'x'", 12, CU_PROBE_VALUES, "~0:"},  // not named: not restricted
      // Faults.
      {"NodeList |< {1..100000}", 5, CU_PROBE_VALUES, "E24"},
      {"Sd", 20, CU_PROBE_VALUES, "E10"},
  };
  // A probe works on a compiled expression, so each row first compiles its text. ASSERT stops at a
  // row that does not compile, because its e.e would make the probe's answer meaningless.
  for (const auto& c : cases) {
    Schema s = resource_schema();
    Compiled e(c.text, CU_EXPR_KIND_SELECT, &s);
    ASSERT_EQ(e.rc, 0) << c.text;
    // Starts as null because the free below also runs for the rows that expect an error; if the
    // probe leaves it untouched, free does nothing.
    cu_probe_result_t* r = nullptr;
    int rc = cu_probe_expr_1(e.e, c.form, c.variable, &r);
    // show dereferences the result, so it runs only on success. An error code becomes text, such
    // as E24, and both outcomes then compare against the same column.
    std::string got = rc == 0 ? show(r) : "E" + std::to_string(rc);
    EXPECT_EQ(got, c.want) << c.text << " variable " << c.variable;
    free(r);
  }
  // Pairs with the set call at the top, so that the id 0x1f does not carry over into the tests
  // that follow.
  cu_clear_expr_node_id_1();
}

TEST(ExprProbe, ArgumentsAreChecked) {
  Schema s = resource_schema();
  Compiled e("Count == 1", CU_EXPR_KIND_SELECT, &s);
  cu_probe_result_t* r = nullptr;
  // Id 17 is Count, which the expression names, so in each call the null argument alone decides
  // the code: first a usable expression with nowhere to put the result, then a place for the
  // result but no expression.
  EXPECT_EQ(cu_probe_expr_1(e.e, 1, 17, nullptr), CU_EXPR_EINVAL);
  EXPECT_EQ(cu_probe_expr_1(nullptr, 1, 17, &r), CU_EXPR_EBADEXPR);
  EXPECT_EQ(r, nullptr);
}

// Two expressions are the same when their operators and variables match. The order of the terms of
// && does not count, nor which side of a comparison the constant is on: 1 < Count matches Count >
// 5, because swapping the sides turns < into >. The operands of a subtraction do keep their order.
// A scalar and a set are different forms even around the same number, and $P does not pass for a
// constant.
TEST(ExprSame, FormsCompareWhateverTheirConstants) {
  struct Case {
    const char* a;
    const char* b;
    int same;
  };
  const Case cases[] = {
      {"ProgramName == 'httpd'", "ProgramName == ' '", 1},
      {"ProgramName == 'x' && Filter == 'f'", "ProgramName == ' ' && Filter == ' '", 1},
      // qord writes the node clause first and the varieties second; the pattern the other way.
      {"(NodeIDs |< {0x1f}) && (Variety |< {1..3,5}) && (ProgramName == 'x')",
       "(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == ' ')", 1},
      {"(NodeIDs |< {__NodeID}) && (Variety |< {1}) && (ProgramName == 'x' && Filter == 'y')",
       "(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == ' ' && Filter == ' ')", 1},
      {"'x' == ProgramName", "ProgramName == ' '", 1},
      {"1 < Count", "Count > 5", 1},
      {"ProgramName == 'x' && Filter == 'f'", "ProgramName == ' '", 0},
      {"ProgramName != 'x'", "ProgramName == ' '", 0},
      {"ProgramName == $P", "ProgramName == ' '", 0},
      {"ProgramName == 'a' || ProgramName == 'b'", "ProgramName == ' '", 0},
      {"ProgramName == 'a' || Filter == 'b'", "ProgramName == ' ' && Filter == ' '", 0},
      {"Variety |< 1", "Variety |< {1}", 0},
      {"Count + 1 > 2", "Count - 1 > 2", 0},
      {"Count - 1 > 2", "1 - Count > 2", 0},
  };
  for (const auto& c : cases) {
    Schema s = resource_schema();
    // Both texts are compiled against one schema, so a name that occurs in both resolves to the
    // same variable id.
    Compiled a(c.a, CU_EXPR_KIND_FILTER, &s);
    Compiled b(c.b, CU_EXPR_KIND_FILTER, &s);
    ASSERT_EQ(a.rc, 0) << c.a;
    ASSERT_EQ(b.rc, 0) << c.b;
    // Neither of the two answers, so a call that returns 0 without storing a result still fails
    // the comparison.
    int same = -1;
    ASSERT_EQ(cu_same_expr_1(a.e, b.e, 0, &same), 0);
    EXPECT_EQ(same, c.same) << c.a << " / " << c.b;
  }
  Schema s = event_schema();
  Compiled v("Value > 1", CU_EXPR_KIND_EVENT, &s);
  // Schema::cb cuts a name at the '@', so Value and Value@P get the same id and type. Only the
  // part after the '@' tells these two expressions apart, and a comparison by id alone would take
  // them for the same.
  Compiled p("Value@P > 1", CU_EXPR_KIND_EVENT, &s);
  Compiled cur("Processes.CurPidCount > 1", CU_EXPR_KIND_EVENT, &s);
  // Both field expressions share the parent Processes, id 3, and differ only in the field id: 0
  // for CurPidCount, 1 for PrevPidCount.
  Compiled prev("Processes.PrevPidCount > 1", CU_EXPR_KIND_EVENT, &s);
  int same = -1;
  ASSERT_EQ(cu_same_expr_1(v.e, p.e, 0, &same), 0);
  EXPECT_EQ(same, 0);  // another view of the variable
  ASSERT_EQ(cu_same_expr_1(cur.e, prev.e, 0, &same), 0);
  EXPECT_EQ(same, 0);  // another field
  EXPECT_EQ(cu_same_expr_1(v.e, nullptr, 0, &same), CU_EXPR_EBADEXPR);
}

// Folds each outcome into one string: the expanded text, or "compile" or "expand" with the error
// code. A failure then shows up in the caller's EXPECT_EQ with its code, and the loop over the
// cases goes on.
std::string expand(const char* text, int kind, Schema* s, cu_expand_name_cb_t name_cb = nullptr,
                   void* data = nullptr) {
  Compiled e(text, kind, s);
  if (e.rc != 0) return "compile " + std::to_string(e.rc);
  char* out = nullptr;
  // No variable is selected for translation, and the callers here leave name_cb null, so the names
  // come out as the expression was compiled with them.
  int rc = cu_expand_expr_1(e.e, CU_EXPR_NO_VARIABLE, name_cb, nullptr, nullptr, data, &out);
  if (rc != 0) return "expand " + std::to_string(rc);
  // Copied first, because the text belongs to the caller and has to be released with free.
  std::string r = out;
  free(out);
  return r;
}

// Parentheses survive only where dropping them would change the meaning: (Count * 2) + 1 loses
// them, while Count - (Count - 1) keeps them. Strings come back in double quotes, hexadecimal
// integers stay hexadecimal, 1.5e3 becomes 1500.0, and a resource handle is written as six padded
// hexadecimal words.
TEST(ExprExpand, TextsComeBackInOneForm) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The C++ literals add a layer of escapes. The pattern reaches the compiler as 'a\.b' and comes
  // back as "a\\.b", with the backslash doubled. 18446744073709551615 is the largest unsigned
  // 64-bit value, so it would turn negative if it went through a signed integer on the way.
  const Case cases[] = {
      {"(Variety |< {1..3,5,7,8}) && (Name == 'x')", "Variety |< {1..3,5,7,8} && Name == \"x\""},
      {"NodeIDs=={0x1f}", "NodeIDs == {0x1f}"},
      {"Count - (Count - 1) > -0x10", "Count - (Count - 1) > -0x10"},
      {"(Count * 2) + 1 == 3 || !(Name ?= 'a*')", "Count * 2 + 1 == 3 || !Name ?= \"a*\""},
      {"(Count == 1 || Count == 2) && State == 3", "(Count == 1 || Count == 2) && State == 3"},
      {"Name == 'say \"hi\"\\n' && Hostname =~ 'a\\.b'",
       "Name == \"say \\\"hi\\\"\\n\" && Hostname =~ \"a\\\\.b\""},
      {"ResourceHandle == '0x12 1 2 3 4 5'",
       "ResourceHandle == \"0x0012 0x0001 0x00000002 0x00000003 0x00000004 0x00000005\""},
      {"Time > 1.5e3 && ConditionHandle == $RH", "Time > 1500.0 && ConditionHandle == $RH"},
      {"NodeIDs |< {__NodeID} && Sd.A == 18446744073709551615",
       "NodeIDs |< {__NodeID} && Sd.A == 18446744073709551615"},
  };
  for (const auto& c : cases) {
    Schema s = resource_schema();
    EXPECT_EQ(expand(c.text, CU_EXPR_KIND_SELECT, &s), c.want) << c.text;
  }
  // The letters after '@' come back in a fixed order, so @RP turns into @PR. On a field the suffix
  // stays with the variable, ahead of the dot.
  Schema e = event_schema();
  EXPECT_EQ(
      expand("Value@RP - Value@P > 0 && Processes@P.CurPidCount == 1", CU_EXPR_KIND_EVENT, &e),
      "Value@PR - Value@P > 0 && Processes@P.CurPidCount == 1");
}

TEST(ExprExpand, TheTextCompilesAgainToTheSameExpression) {
  // These texts strain the writer: && inside || without parentheses, a run of minus signs that
  // must not merge, redundant nesting, escaped backslashes and a field of a list.
  const char* texts[] = {
      "(NodeIDs |< {0x1f}) && (Variety |< {1..3,5}) && (ProgramName == 'x')",
      "!(Count > 1) || -Count == 2 && Name != 'a\\\\b'",
      "Count - - -3 == 6",
      "((((Count))))+1 == (2)",
      "Name =~ '^[a-z]+\\d?$' || Name !~ 'x' || Name ?= '\\*'",
      "Sd.A % 3 == 1 && SdList.Name &< {'a', 'b'}",
  };
  for (const char* t : texts) {
    Schema s = resource_schema();
    std::string once = expand(t, CU_EXPR_KIND_SELECT, &s);
    Compiled a(t, CU_EXPR_KIND_SELECT, &s);
    Compiled b(once, CU_EXPR_KIND_SELECT, &s);
    ASSERT_EQ(b.rc, 0) << once;
    int same = -1;
    // This comparison ignores constants, as the cases of ExprSame show, so it covers only
    // operators and variables. Constants are covered as text by the last check, which expands the
    // written form again and expects no change.
    ASSERT_EQ(cu_same_expr_1(a.e, b.e, 0, &same), 0);
    EXPECT_EQ(same, 1) << t << " -> " << once;
    EXPECT_EQ(expand(once.c_str(), CU_EXPR_KIND_SELECT, &s), once);  // a fixed point
  }
}

// qord's expansion: node names in the selection become node ids, and the pseudo attribute's
// name becomes the attribute that holds the ids.
struct Domain {
  // The names that translate_value can resolve. Any other name, such as 'zz', finds no id.
  std::map<std::string, uint64_t> ids{{"n1", 0x11}, {"n2", 0x12}};
  int translations = 0;
  int frees = 0;
  int fail = 0;
};

// Uses the ids of resource_schema: 0 is Name, and 4 is NodeNameList, which is given another name
// here. The texts returned are literals, so nobody has to free them. A null return means that the
// name is unknown and makes the expansion fail with CU_EXPR_ENAME.
const char* map_id_to_name(void*, uint32_t id, uint32_t parent) {
  if (parent != CU_EXPR_NO_PARENT) return nullptr;
  switch (id) {
    case 0:
      return "Name";
    case 4:
      return "NodeIDs";  // the node-name pseudo attribute
    default:
      return nullptr;
  }
}

// Builds the replacement for a constant that stands against the selected variable. The array it
// allocates goes back through free_value, and the two counters in Domain show whether the calls
// balance.
int translate_value(void* data, uint32_t id, qk_data_type_t type, const qk_value_t* value,
                    qk_data_type_t* out_type, qk_value_t* out_value) {
  auto* d = static_cast<Domain*>(data);
  if (d->fail) return -1;
  // Only constants next to variable 4 may arrive here; the 'x' that is compared with Name must be
  // left alone.
  EXPECT_EQ(id, 4u);
  std::vector<uint64_t> found;
  auto add = [&](const char* name) {
    auto it = d->ids.find(name);
    if (it != d->ids.end()) found.push_back(it->second);
  };
  // A single name and a list both become an array, which is why NodeNameList == 'n2' expands to
  // NodeIDs == {0x12}, with braces.
  if (type == QK_CHAR_PTR) {
    add(value->ptr_char);
  } else if (type == QK_CHAR_PTR_ARRAY) {
    for (uint32_t i = 0; i < value->ptr_array->count; ++i)
      add(value->ptr_array->elements[i].ptr_char);
  } else {
    ADD_FAILURE() << "type " << type;
    return -1;
  }
  // All ones can stand for no node because cu_get_node_id_1 refuses a file that holds this id.
  if (found.empty()) found.push_back(~uint64_t(0));  // no node matches
  // Eight bytes for each 64-bit id after the array header, taken from malloc because free_value
  // returns it with free.
  auto* a = static_cast<qk_array_t*>(malloc(sizeof(qk_array_t) + found.size() * 8));
  a->element_type = QK_UINT64;
  a->count = uint32_t(found.size());
  for (size_t i = 0; i < found.size(); ++i) a->elements[i].val_uint64 = found[i];
  *out_type = QK_UINT64_ARRAY;
  out_value->ptr_array = a;
  ++d->translations;
  return 1;
}

void free_value(void* data, qk_data_type_t type, qk_value_t* value) {
  // The type is the one that translate_value stored, not that of the constant in the expression,
  // so this checks that the replacement is what comes back.
  EXPECT_EQ(type, QK_UINT64_ARRAY);
  free(value->ptr_array);
  ++static_cast<Domain*>(data)->frees;
}

TEST(ExprExpand, NodeNamesAreTranslatedToNodeIds) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"NodeNameList |< {'n1','n2'} && Name == 'x'", "NodeIDs |< {0x11,0x12} && Name == \"x\""},
      {"NodeNameList == 'n2'", "NodeIDs == {0x12}"},
      {"{'zz'} |< NodeNameList", "{0xffffffffffffffff} |< NodeIDs"},
  };
  for (const auto& c : cases) {
    Schema s = resource_schema();
    Compiled e(c.text, CU_EXPR_KIND_SELECT, &s);
    ASSERT_EQ(e.rc, 0) << c.text;
    // A new Domain for each row, so that both counters start at zero.
    Domain d;
    char* out = nullptr;
    // The 4 selects NodeNameList as the variable whose constants are translated.
    ASSERT_EQ(cu_expand_expr_1(e.e, 4, map_id_to_name, translate_value, free_value, &d, &out), 0)
        << c.text;
    EXPECT_EQ(std::string(out), c.want);
    // A list is handed over whole: {'n1','n2'} takes one call with two elements, not two calls.
    EXPECT_EQ(d.translations, 1);
    EXPECT_EQ(d.frees, 1);
    free(out);
  }
  Schema s = resource_schema();
  // Count has id 17, for which map_id_to_name returns null, so this expansion fails on a name even
  // though its node names can be translated.
  Compiled e("NodeNameList |< {'n1'} && Count == 1", CU_EXPR_KIND_SELECT, &s);
  Domain d;
  char* out = nullptr;
  // A name the callback does not know, and a translation that fails, fail the expansion.
  EXPECT_EQ(cu_expand_expr_1(e.e, 4, map_id_to_name, translate_value, free_value, &d, &out),
            CU_EXPR_ENAME);
  EXPECT_EQ(out, nullptr);
  // Names nothing but NodeNameList, so the name lookup succeeds and the failing translation is the
  // only cause left for the error.
  Compiled f("NodeNameList |< {'n1'}", CU_EXPR_KIND_SELECT, &s);
  d.fail = 1;
  EXPECT_EQ(cu_expand_expr_1(f.e, 4, map_id_to_name, translate_value, free_value, &d, &out),
            CU_EXPR_EINVAL);
}

}  // namespace
