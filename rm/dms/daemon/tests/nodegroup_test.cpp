// ZOV.NodeGroup on the framework: the checks of a definition, expanded member lists through
// group entries and select strings, the member actions, how changes of managed nodes reach the
// groups, removal of groups named by others, and the node-group table handed to qord.
#include <unistd.h>

#include "rm/dms/daemon/tests/dms_fixture.h"

namespace dms_test {
namespace {

// Requests go through the class object itself, so a test sees the same error texts a client gets.
// The helpers that set up groups record a failure and let the test go on.
class NodeGroups : public Dms {
 protected:
  // Defines a group; the error text ("" when defined).
  std::string group(Values& v, qk_resource_handle_t* h = nullptr) {
    // An empty text stands for success here, since define gives a null error for an accepted
    // definition. Comparing with "" therefore prints the real message when a definition fails
    // unexpectedly.
    return text_of(define(ng, v, h));
  }
  // For groups that must be accepted. ValidateNodes is sent even when it is 0, so the case of an
  // absent attribute needs the overload above. After a failure the zeroed handle comes back and
  // the expectation names the group.
  qk_resource_handle_t group(const std::string& name, const std::vector<std::string>& members,
                             uint32_t validate = 0) {
    Values v;
    v.text(ng::kName, name).u32(ng::kValidateNodes, validate).texts_(ng::kMemberList, members);
    qk_resource_handle_t h{};
    EXPECT_EQ(group(v, &h), "") << name;
    return h;
  }
  // The caller owns the array that getExpMemList gives, so the names are copied out before it is
  // freed.
  std::vector<std::string> expanded(const std::string& name) {
    qk_value_t v = ng->getExpMemList(name.c_str());
    std::vector<std::string> out = strings(v.ptr_array);
    cu_free_value_1(QK_CHAR_PTR_ARRAY, &v);
    return out;
  }
  // Reads the list as it was given, with its "+group" entries, where expanded() reads the resolved
  // names. The strings are copied while the response r still holds them.
  std::vector<std::string> members(const qk_resource_handle_t& h) {
    auto r = get(ng, h, {ng::kMemberList});
    return strings(entry(*r, ng::kMemberList)->value.ptr_array);
  }
  // Runs a member action; the error text ("" for none).
  std::string action(const qk_resource_handle_t& h, int a, const std::vector<std::string>& names,
                     std::vector<std::string>* out = nullptr) {
    // Values serves only as the owner of the string array, so attribute id 0 has no meaning here.
    // It must outlive invokeAction, because the structured data below borrows its pointer.
    Values v;
    v.texts_(0, names);
    // Room for a header of 8 bytes and one element of 16. A second element would need 16 bytes
    // more.
    std::vector<uint8_t> block(8 + 16);
    auto* sd = reinterpret_cast<qk_structured_data_t*>(block.data());
    sd->count = 1;
    sd->elements[0].data_type = QK_CHAR_PTR_ARRAY;
    sd->elements[0].value = v.v[0].rm_value;
    RMActionResponse r(0, "", noSend);
    // As the tests below use them, action 0 lists the members and takes no input, 1 adds the names
    // and 2 removes them.
    ng->findRcpByHandle(&h)->invokeAction(&r, a, a == 0 ? nullptr : sd);
    EXPECT_TRUE(r.isDone());
    std::string err;
    // With several entries the last error and the last result win. An entry without elements
    // leaves *out as it was.
    for (auto& e : r.entries()) {
      if (e.error.get()) err = text_of(e.error.get());
      if (e.result && out && e.result->count > 0)
        *out = strings(e.result->elements[0].value.ptr_array);
    }
    return err;
  }
};

// Each case breaks one rule and expects the exact text, including the double blanks of some
// messages.
TEST_F(NodeGroups, DefinitionChecks) {
  // The cases lean on this setting: h1 is the one managed node, "plain" exists without validation
  // and "checked" exists with it.
  node("h1");
  group("plain", {"x"});
  group("checked", {"h1"}, 1);
  struct Case {
    const char* what;
    std::function<void(Values&)> fill;
    std::string error;
  } cases[] = {
      {"no Name", [](Values& v) { v.texts_(ng::kMemberList, {"a"}); },
       "2655-005 Attribute \"Name\" must be specified when defining a new resource.\n"},
      {"ExpMemberList given",
       [](Values& v) { v.text(ng::kName, "g").texts_(ng::kExpMemberList, {"a"}); },
       "2655-001 Attribute \"ExpMemberList\" cannot be specified when defining a new "
       "resource.\n"},
      {"MemberList twice",
       [](Values& v) {
         // Each call appends another value, so the request really carries the attribute twice.
         v.text(ng::kName, "g").texts_(ng::kMemberList, {"a"}).texts_(ng::kMemberList, {"b"});
       },
       "2655-002 Attribute MemberList appears in request more than once.\n"},
      {"name taken", [](Values& v) { v.text(ng::kName, "plain"); },
       "2655-013 A node group with name plain already exists.\n"},
      {"ValidateNodes 2", [](Values& v) { v.text(ng::kName, "g").u32(ng::kValidateNodes, 2); },
       "2655-014 ValidateNodes attribute value should be 1 or 0.\n"},
      {"duplicate members",
       [](Values& v) {
         // The repeated name is not next to its twin, so a check of neighbours alone would miss
         // it.
         v.text(ng::kName, "g").texts_(ng::kMemberList, {"a", "b", "a"});
       },
       "2655-015  Duplicate member names in list.\n"},
      {"bad select string", [](Values& v) { v.text(ng::kName, "g").text(ng::kSelectStr, "(("); },
       "2655-016  The select string specified for the node group could not be validated. "
       "Please check the select string syntax.\n"},
      {"both lists",
       [](Values& v) {
         // ValidateNodes is left out on purpose: a 0 here could bring up the 2655-053 refusal of
         // the next case instead.
         v.text(ng::kName, "g").texts_(ng::kMemberList, {"a"}).text(ng::kSelectStr, "*");
       },
       "2655-017  Both MemberList and SelectStr attributes cannot be specified for the same "
       "node group.\n"},
      {"select string, ValidateNodes 0",
       [](Values& v) {
         v.text(ng::kName, "g").u32(ng::kValidateNodes, 0).text(ng::kSelectStr, "*");
       },
       "2655-053 The SelectStr attribute can be specified for a node group only if the "
       "ValidateNodes attribute is set to 1.\n"},
      {"unknown node, validated",
       [](Values& v) {
         // h1 is known and passes, so the message has to name h9, the entry that really fails.
         v.text(ng::kName, "g").u32(ng::kValidateNodes, 1).texts_(ng::kMemberList, {"h1", "h9"});
       },
       "2655-022  The member name h9 specified as part of the MemberList is not a valid node.\n"},
      {"unknown group",
       [](Values& v) { v.text(ng::kName, "g").texts_(ng::kMemberList, {"+nogroup"}); },
       "2655-056  The member name nogroup specified as part of the MemberList is not a valid "
       "node group.\n"},
      {"unvalidated group in a validated one",
       [](Values& v) {
         // "plain" exists, so the check for unknown groups passes and the refusal comes from its
         // missing ValidateNodes.
         v.text(ng::kName, "g").u32(ng::kValidateNodes, 1).texts_(ng::kMemberList, {"+plain"});
       },
       "2655-024  The ValidateNodes attribute is not set for node group plain, so it cannot be "
       "added as a member of the node group for which the ValidateNodes attribute is set.\n"},
      {"itself", [](Values& v) { v.text(ng::kName, "g").texts_(ng::kMemberList, {"+g"}); },
       "2655-056  The member name g specified as part of the MemberList is not a valid node "
       "group.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Values v;
    c.fill(v);
    EXPECT_EQ(group(v), c.error);
  }
  // A refused definition must leave no resource behind, so just "plain" and "checked" are counted.
  EXPECT_EQ(ng->getRcpCount(), 2u);

  // Accepted: unknown hosts when not validated, a validated group in a validated one, an empty
  // list beside a select string, a select string without ValidateNodes (which becomes 1).
  group("loose", {"nohost", "+checked"});
  group("strict", {"+checked"}, 1);
  Values sel;
  sel.text(ng::kName, "sel").texts_(ng::kMemberList, {}).text(ng::kSelectStr, "*");
  qk_resource_handle_t h{};
  ASSERT_EQ(group(sel, &h), "");
  EXPECT_EQ(entry(*get(ng, h, {ng::kValidateNodes}), ng::kValidateNodes)->value.val_uint32, 1u);
  EXPECT_EQ(expanded("sel"), (std::vector<std::string>{"h1"}));
}

// Names are matched as they stand: quotes and selection words in a name select nothing else.
TEST_F(NodeGroups, NamesAreMatchedLiterally) {
  // Put unescaped between quotes, this name would turn a selection into Name == "q" || Name != "",
  // which holds for any group with a name.
  const std::string odd = "q\" || Name != \"";
  group(odd, {"n"});
  group("second", {"m"});
  EXPECT_EQ(expanded(odd), (std::vector<std::string>{"n"}));
  EXPECT_EQ(expanded("second"), (std::vector<std::string>{"m"}));
  cu_error_t* e = nullptr;
  // "q" is the part before the embedded quote. Finding it would mean that the name had been cut
  // there.
  EXPECT_EQ(ng->ngExist("q", &e), 0);
  EXPECT_EQ(ng->ngExist(odd.c_str(), &e), 1);
  EXPECT_EQ(e, nullptr);
}

TEST_F(NodeGroups, ExpandedListsFollowGroupsAndNodes) {
  Values blade;
  blade.text(mn::kHostname, "b1").text(mn::kHWType, "blade");
  ASSERT_EQ(define(mn, blade), nullptr);
  node("n1");
  Values sel;
  sel.text(ng::kName, "blades").text(ng::kSelectStr, "HWType == \"blade\"");
  ASSERT_EQ(group(sel), "");
  // "x" is no managed node, which is accepted because this group is not validated.
  qk_resource_handle_t a = group("a", {"n1", "x"});
  group("top", {"+a", "+blades", "n1", "y"});
  EXPECT_EQ(expanded("blades"), (std::vector<std::string>{"b1"}));
  // Traced: top's own n1 and y come first, then "a" adds x (its n1 is already there), then
  // "blades" adds b1.
  EXPECT_EQ(expanded("top"), (std::vector<std::string>{"n1", "y", "x", "b1"}))
      << "own entries first, then the reached groups' in order, each name once";

  // A member action on "a" reaches "top" at once.
  EXPECT_EQ(action(a, 1, {"z"}), "");
  EXPECT_EQ(members(a), (std::vector<std::string>{"n1", "x", "z"}));
  EXPECT_EQ(expanded("top"), (std::vector<std::string>{"n1", "y", "x", "z", "b1"}));
  // After this "a" holds n1 and z, which is why wantTop below no longer has x.
  EXPECT_EQ(action(a, 2, {"x"}), "");
  std::vector<std::string> got;
  EXPECT_EQ(action(a, 0, {}, &got), "");
  EXPECT_EQ(got, (std::vector<std::string>{"n1", "z"}));

  // A new blade joins the select-string group shortly after it is defined.
  Values b2;
  b2.text(mn::kHostname, "b2").text(mn::kHWType, "blade");
  ASSERT_EQ(define(mn, b2), nullptr);
  std::vector<std::string> want{"b1", "b2"}, wantTop{"n1", "y", "z", "b1", "b2"};
  // The recomputation runs on another thread, so the test polls up to 300 times at 10 ms, about 3
  // seconds. Both lists are awaited, as "blades" may be ready before "top".
  for (int i = 0; i < 300 && (expanded("blades") != want || expanded("top") != wantTop); ++i)
    usleep(10000);
  EXPECT_EQ(expanded("blades"), want);
  EXPECT_EQ(expanded("top"), wantTop) << "groups that hold the select-string group follow";

  // The lists survive a restart.
  start();
  EXPECT_EQ(expanded("top"), (std::vector<std::string>{"n1", "y", "z", "b1", "b2"}));
}

TEST_F(NodeGroups, CyclesAreRefused) {
  qk_resource_handle_t a = group("a", {"n"});
  group("b", {"+a"});
  group("c", {"+b"});
  // c leads to b and b leads to a, so adding c to a would close the ring a, c, b, a.
  EXPECT_EQ(action(a, 1, {"+c"}),
            "2655-023  The node group c cannot be added as a  member of the node group because "
            "it leads to cyclic dependency between the node groups.\n");
  EXPECT_EQ(members(a), (std::vector<std::string>{"n"}));
}

TEST_F(NodeGroups, NodeChangesReachValidatedGroups) {
  qk_resource_handle_t n1 = node("n1");
  node("n2");
  qk_resource_handle_t v = group("v", {"n1", "n2"}, 1);
  // The same members without validation: the counterpart that shows which groups a node change may
  // touch.
  qk_resource_handle_t l = group("l", {"n1", "n2"}, 0);
  Values rename;
  rename.text(mn::kHostname, "n1new");
  RMAttributeIdResponse r(0, "", noSend);
  mn->findRcpByHandle(&n1)->setAttributeValues(&r, rename.v.data(), 1);
  ASSERT_FALSE(r.entries().empty());
  for (auto& e : r.entries()) EXPECT_EQ(e.error.get(), nullptr) << text_of(e.error.get());
  // The new name takes the place of the old one, so the order of the list is kept.
  EXPECT_EQ(members(v), (std::vector<std::string>{"n1new", "n2"}));
  EXPECT_EQ(expanded("v"), (std::vector<std::string>{"n1new", "n2"}));
  EXPECT_EQ(members(l), (std::vector<std::string>{"n1", "n2"})) << "not validated: kept";

  RMUndefineResourcesResponse u(0, "", noSend);
  mn->undefineResources(&u, nullptr, &n1, 1);
  EXPECT_EQ(members(v), (std::vector<std::string>{"n2"}));
  EXPECT_EQ(expanded("v"), (std::vector<std::string>{"n2"}));
}

TEST_F(NodeGroups, RemovalAndTheQordTable) {
  DiRecorder di;
  qk_resource_handle_t a = group("a", {"n1", "n2"});
  qk_resource_handle_t b = group("b", {"+a"});
  qk_resource_handle_t c = group("c", {"n3"});
  ASSERT_EQ(di.ops.size(), 3u);
  EXPECT_EQ(di.ops[1].name, "b");
  // The table carries resolved names: the member list of b is "+a", yet qord gets n1 and n2.
  EXPECT_EQ(di.ops[1].list, (std::vector<std::string>{"n1", "n2"}));

  // The order matters: a is tried while b still names it and is refused, then b goes. The request
  // does not come back to a, so one group remains.
  qk_resource_handle_t hs[] = {c, a, b};
  RMUndefineResourcesResponse r(0, "", noSend);
  ng->undefineResources(&r, nullptr, hs, 3);
  ASSERT_EQ(r.entries().size(), 3u);
  EXPECT_EQ(r.entries()[0].error.get(), nullptr);
  EXPECT_EQ(text_of(r.entries()[1].error.get()),
            "2655-019  The node group cannot be removed because it is a member of another node "
            "group.\n");
  EXPECT_EQ(r.entries()[2].error.get(), nullptr);
  EXPECT_EQ(ng->getRcpCount(), 1u);
  std::vector<std::string> all = di.summary();
  // The refused removal of a hands nothing over, so the entries for c and b are the last two.
  std::vector<std::string> tail(all.end() - 2, all.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"4:0:c", "4:0:b"}));

  // The complete table of a start holds every group with its list.
  di.ops.clear();
  start();
  ASSERT_FALSE(di.ops.empty());
  // The table may hold other groups too, so the entry is looked for by name and not by position.
  bool found = false;
  for (auto& o : di.ops)
    if (o.op == DI_TABLE_COMPLETE && o.name == "a") {
      found = true;
      EXPECT_EQ(o.list, (std::vector<std::string>{"n1", "n2"}));
    }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace dms_test
