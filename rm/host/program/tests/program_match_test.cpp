// Which selections define an implicit program, and the checks of a define request.
#include "rm/host/program/program_match.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "rm/host/program/program_attrs.h"

namespace {

using namespace hr_program;

TEST(MatchSet, SelectionForms) {
  ProgramPatterns patterns;
  struct Case {
    const char* selection;
    MatchSetKind kind;
    const char* name;
    const char* filter;
  };
  // The accepted forms vary the quotes, the side of the operator and the order of the clauses, and
  // add NodeIDs or Variety clauses around them. A refused form differs from an accepted one by as
  // little as an empty text, another operator or || in place of &&.
  const Case cases[] = {
      {"ProgramName == 'sleep'", kMatchName, "sleep", ""},
      {"ProgramName==\"sleep\"", kMatchName, "sleep", ""},
      {"'sleep' == ProgramName", kMatchName, "sleep", ""},
      {"ProgramName == 'x' && Filter == 'user==\"root\"'", kMatchNameFilter, "x", "user==\"root\""},
      {"Filter == 'f' && ProgramName == 'x'", kMatchNameFilter, "x", "f"},
      {"(NodeIDs |< {5}) && (ProgramName == 'x')", kMatchName, "x", ""},
      {"(Variety |< {1}) && (ProgramName == 'x' && Filter == 'f')", kMatchNameFilter, "x", "f"},
      {"(ProgramName == 'x') && (NodeIDs |< {7}) && (Variety |< {1})", kMatchName, "x", ""},
      {"(Variety |< {1}) && (NodeIDs |< {1}) && (ProgramName == 'x' && Filter == 'f')",
       kMatchNameFilter, "x", "f"},
      // Not the class's forms: the framework's own handling.
      {"ProgramName == 'x' && Filter == ''", kMatchNone, "", ""},
      {"ProgramName == ''", kMatchNone, "", ""},
      {"ProgramName != 'x'", kMatchNone, "", ""},
      {"ProgramName ?= 'x*'", kMatchNone, "", ""},
      {"ProgramName == 'x' || Filter == 'f'", kMatchNone, "", ""},
      {"ProgramName == 'x' && ProgramName == 'y'", kMatchNone, "", ""},
      {"Name == 'x'", kMatchNone, "", ""},
      {"Origin == 0", kMatchNone, "", ""},
      {"NodeIDs |< {1}", kMatchNone, "", ""},
      {"ProgramName == {'x','y'}", kMatchNone, "", ""},
      {"ProgramName ==", kMatchNone, "", ""},
      {"", kMatchNone, "", ""},
  };
  for (const Case& c : cases) {
    // The "-" is a value no case expects, so an accepted selection whose name or filter was not
    // written fails the comparison. For a refused selection the two outputs are not checked.
    std::string name = "-", filter = "-";
    MatchFailure f;
    MatchSetKind k = patterns.classify(c.selection, &name, &filter, &f);
    EXPECT_EQ(k, c.kind) << c.selection;
    if (k != kMatchNone) {
      EXPECT_EQ(name, c.name) << c.selection;
      EXPECT_EQ(filter, c.filter) << c.selection;
    }
  }
  std::string n, f;
  MatchFailure fail;
  EXPECT_EQ(patterns.classify(nullptr, &n, &f, &fail), kMatchNone);
}

TEST(MatchSet, ImplicitNames) {
  // An empty filter leaves the Filter clause out. That matters because classify() refuses Filter
  // == '', while both texts built here are among the forms it accepts.
  EXPECT_EQ(implicitProgramName("sleep", ""), "ProgramName == 'sleep'");
  EXPECT_EQ(implicitProgramName("x", "f"), "ProgramName == 'x' && Filter == 'f'");
}

// The const_cast only fits the text to the value's char pointer. A null text is allowed and is
// used by the last case of the define checks.
talm_rmf::rm_attribute_value text(int id, const char* t) {
  talm_rmf::rm_attribute_value v{id, QK_CHAR_PTR, {}};
  v.rm_value.ptr_char = const_cast<char*>(t);
  return v;
}
talm_rmf::rm_attribute_value word(int id, uint32_t w) {
  talm_rmf::rm_attribute_value v{id, QK_UINT32, {}};
  v.rm_value.val_uint32 = w;
  return v;
}
// The value borrows the array, so the arrays must outlive all the cases and are freed only at the
// end of the test.
talm_rmf::rm_attribute_value nodes(qk_array_t* a) {
  talm_rmf::rm_attribute_value v{kNodeIDs, QK_UINT64_ARRAY, {}};
  v.rm_value.ptr_array = a;
  return v;
}

TEST(Define, Checks) {
  const uint64_t me = 0x1234;
  qk_array_t* mine = cu_new_array_1(QK_UINT64_ARRAY, 1);
  mine->elements[0].val_uint64 = me;
  qk_array_t* other = cu_new_array_1(QK_UINT64_ARRAY, 1);
  other->elements[0].val_uint64 = 99;
  // Holds the node's own id twice, so its refusal shows that the number of elements counts and not
  // only their values.
  qk_array_t* two = cu_new_array_1(QK_UINT64_ARRAY, 2);
  two->elements[0].val_uint64 = me;
  two->elements[1].val_uint64 = me;

  struct Case {
    const char* what;
    std::vector<talm_rmf::rm_attribute_value> attrs;
    uint32_t errorId;
    bool common;
    int message;
    int attrId;
  };
  // The cases also fix which fault is reported when there are several. The -1 id stands alone with
  // no Name and still gives kBadAttrId, and Variety without a ProgramName gives kNotAtDefine, so a
  // bad attribute comes before a missing one. With nothing given, Name is reported and not
  // ProgramName. An attrId of -1 means that the result names no attribute.
  const Case cases[] = {
      {"name and program", {text(kName, "n"), text(kProgramName, "p")}, 0, false, 0, -1},
      {"with filter and own node",
       {text(kName, "n"), text(kProgramName, "p"), text(kFilter, "user=='root'"), nodes(mine)},
       0,
       false,
       0,
       -1},
      {"no Name", {text(kProgramName, "p")}, 0x18006, false, hr_msg::kRequired, kName},
      {"nothing", {}, 0x18006, false, hr_msg::kRequired, kName},
      {"no ProgramName", {text(kName, "n")}, 0x18006, false, hr_msg::kRequired, kProgramName},
      {"Origin",
       {text(kName, "n"), text(kProgramName, "p"), word(kOrigin, 1)},
       0x18000,
       false,
       hr_msg::kNotAtDefine,
       kOrigin},
      {"Variety",
       {word(kVariety, 1), text(kName, "n")},
       0x18000,
       false,
       hr_msg::kNotAtDefine,
       kVariety},
      {"twice", {text(kName, "n"), text(kName, "m")}, 0x18000, false, hr_msg::kTwice, kName},
      {"id 7", {text(kName, "n"), text(7, "x")}, 0x18000, false, hr_msg::kBadAttrId, -1},
      {"id -1", {text(-1, "x")}, 0x18000, false, hr_msg::kBadAttrId, -1},
      {"wrong type", {word(kName, 3)}, 0x18005, false, hr_msg::kWrongType, kName},
      {"other node",
       {text(kName, "n"), text(kProgramName, "p"), nodes(other)},
       0x1000f,
       true,
       0,
       -1},
      {"two nodes", {text(kName, "n"), text(kProgramName, "p"), nodes(two)}, 0x1000f, true, 0, -1},
      {"null ProgramName",
       {text(kName, "n"), text(kProgramName, nullptr)},
       0x18005,
       false,
       hr_msg::kWrongType,
       kProgramName},
  };
  for (const Case& c : cases) {
    // For the case named "nothing" the count is 0 and data() may be null, so the check must not
    // read through the pointer then.
    DefineCheck r = checkDefine(c.attrs.data(), unsigned(c.attrs.size()), me);
    EXPECT_EQ(r.errorId, c.errorId) << c.what;
    EXPECT_EQ(r.common, c.common) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(r.attrId, c.attrId) << c.what;
  }
  // The second case passes four attributes, and the results beyond the error fields are checked on
  // it: both texts and the flag for a given node list.
  DefineCheck ok = checkDefine(cases[1].attrs.data(), 4, me);
  EXPECT_STREQ(ok.programName, "p");
  EXPECT_STREQ(ok.filter, "user=='root'");
  EXPECT_TRUE(ok.nodeIdsGiven);
  free(mine);
  free(other);
  free(two);
}

TEST(Define, MessagesNameTheAttribute) {
  // The text given last fills the quoted place in the message. The error id 0x18006 and the
  // message number 13 are separate: the number is what shows up as 013 in the text.
  cu_error_t* e = hr_msg::pkg(0x18006, hr_msg::kRequired, "ProgramName");
  char* text = nullptr;
  ASSERT_EQ(cu_get_errmsg_1(e, &text), 0);
  EXPECT_STREQ(text,
               "2634-013 Attribute \"ProgramName\" must be specified when a new resource is "
               "defined.\n");
  EXPECT_EQ(e->cu_error_id, 0x18006);
  EXPECT_STREQ(e->cu_msg_cat, "ZOV.HostRM.cat");
  EXPECT_EQ(e->cu_msg_num, 13);
  // The text and the package are released separately, both before the variables are used again for
  // the second message.
  cu_rel_errmsg_1(text);
  cu_rel_error_1(e);
  // This message has no place for an attribute name, so no further argument is passed.
  e = hr_msg::pkg(0x18000, hr_msg::kBadAttrId);
  ASSERT_EQ(cu_get_errmsg_1(e, &text), 0);
  EXPECT_STREQ(text, "2634-000 Attribute identifier is not valid.\n");
  cu_rel_errmsg_1(text);
  cu_rel_error_1(e);
}

}  // namespace
