// Node bit maps, registration node slots, class node maps, range lists, the node-id table,
// peer message anchors and selection strings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qord/spine/qord_env.h"
#include "qord/spine/qord_nodes.h"
#include "qord/spine/qord_up_port.h"
#include "qord/spine/tests/spine_test_util.h"

namespace {

// Exercises the structures that record sets of nodes, the lookup from node id to node, the
// per-peer message anchors and the builder of selection strings. Node sets come in several forms,
// a growing bit map, a single node held inline and a sorted list of ranges, and much of the
// checking is about the moment one form turns into another or disappears. Callers pass the address
// of their pointer, since an operation may allocate, replace or free what it points to. Impossible
// requests end in a qord_exited exception, while an absent node is an ordinary result.
TEST(NodeMap, GrowsAndFreesItselfWhenEmpty) {
  SpineEnv env;
  node_list_map* m = nullptr;
  EXPECT_EQ(add_node_to_nlm(&m, 5), 1);
  EXPECT_EQ(m->nwords, 1u);
  EXPECT_EQ(add_node_to_nlm(&m, 5), 0);
  EXPECT_EQ(add_node_to_nlm(&m, 100), 1);
  // The words hold 32 nodes each: node 100 falls in word 3, so the map grows from one word to
  // four.
  EXPECT_EQ(m->nwords, 4u);
  EXPECT_EQ(m->nset, 2u);
  EXPECT_EQ(check_node_in_nlm(m, 100), 1);
  EXPECT_EQ(check_node_in_nlm(m, 99), 0);
  // Node 5000 lies beyond the four words; the check must treat it as absent without reading past
  // the map.
  EXPECT_EQ(check_node_in_nlm(m, 5000), 0);
  EXPECT_EQ(first_node_in_nlm(m), 5);
  EXPECT_EQ(last_node_in_nlm(m), 100);
  remove_node_from_nlm(&m, 77);  // absent: nothing changes
  EXPECT_EQ(m->nset, 2u);
  remove_node_from_nlm(&m, 5);
  remove_node_from_nlm(&m, 100);
  // Removing the last node frees the map and clears the caller's pointer, so a null pointer is the
  // form of the empty set.
  EXPECT_EQ(m, nullptr);
}

TEST(RegistrationSlots, InlineNodeBecomesAMapWithTheSecondNode) {
  SpineEnv env;
  reg_node_slots r{};
  EXPECT_EQ(add_node_to_reg_nlm(&r, 3, 1), 1);
  // A set bit means that the slot holds its single node inline, with no map allocated. Bit 0
  // stands for the slot of kind 1 and bit 1 for that of kind 2.
  EXPECT_EQ(r.inline_bits, 0x1u);
  EXPECT_EQ(add_node_to_reg_nlm(&r, 3, 1), 0);
  EXPECT_EQ(add_node_to_reg_nlm(&r, 9, 2), 1) << "another kind uses the second slot";
  EXPECT_EQ(r.inline_bits, 0x3u);
  EXPECT_EQ(add_node_to_reg_nlm(&r, 40, 1), 1);
  // Node 40 is the second node of kind 1, so nodes 3 and 40 both move to a map and bit 0 is
  // cleared. Node 9 stays inline in the other slot.
  EXPECT_EQ(r.inline_bits, 0x2u);
  ASSERT_NE(r.map[0], nullptr);
  EXPECT_EQ(check_node_in_reg_nlm(&r, 3, 1), 1);
  EXPECT_EQ(check_node_in_reg_nlm(&r, 40, 1), 1);
  // Node 9 is known under kind 2 only; a check for one kind must not see the other slot.
  EXPECT_EQ(check_node_in_reg_nlm(&r, 9, 1), 0);
  remove_node_from_reg_nlm(&r, 9, 7);
  EXPECT_EQ(r.inline_bits, 0u) << "the inline node left: the slot is empty";
  remove_node_from_reg_nlm(&r, 3, 1);
  remove_node_from_reg_nlm(&r, 40, 1);
  EXPECT_EQ(r.map[0], nullptr);
  add_node_to_reg_nlm(&r, 1, 1);
  add_node_to_reg_nlm(&r, 2, 1);
  // Frees a map that still has nodes in it, unlike the removals above, which empty it first.
  free_reg_nlms(&r);
  EXPECT_EQ(r.map[0], nullptr);
  EXPECT_THROW(add_node_to_reg_nlm(nullptr, 1, 1), qord_exited);
}

// A class database of three classes; class 1 has no record.
node_list_map* maps[3][2];
int hi_class() { return 2; }
// A null result stands for a class without a record. The index is not checked here, so callers
// must hold the class to hi_class() first; class 3 would reach past the array.
node_list_map** class_map(int c, int sel) { return c == 1 ? nullptr : &maps[c][sel]; }
bool active40(uint32_t n) { return n == 40; }
bool none_active(uint32_t) { return false; }

TEST(ClassMaps, OneClassAllClassesAndTheFirstActiveNode) {
  SpineEnv env;
  // Static because the connection outlives this statement. It starts from the unconnected port and
  // replaces just the two entries that the class functions need.
  static const spine_up_port classes = [] {
    spine_up_port p = spine_unconnected_up();
    p.highest_class_id = hi_class;
    p.class_map = class_map;
    return p;
  }();
  spine_connect_up(&classes);
  // Going over all classes passes by class 1 quietly, although naming class 1 directly further
  // down is an error. Afterwards map 1 of classes 0 and 2 holds node 70.
  add_node_to_class_nlm(1, ALL_CLASSES, 70);
  add_node_to_class_nlm(1, 0, 2);
  add_node_to_class_nlm(1, 0, 40);
  EXPECT_EQ(check_node_in_nlm(maps[2][1], 70), 1);
  // Map 1 of class 0 now holds 2, 40 and 70. Node 2 is the lowest but is not active, so the search
  // goes on to 40.
  EXPECT_EQ(find_first_node_in_map_DD(0, active40), 40);
  EXPECT_EQ(find_first_node_in_map_DD(0, none_active), 70) << "no flagged node: the highest";
  EXPECT_THROW(add_node_to_class_nlm(0, 1, 5), qord_exited) << "no class record";
  EXPECT_THROW(add_node_to_class_nlm(0, 3, 5), qord_exited) << "above the highest class id";
  // The maps are globals, so the nodes are taken out again; the last removal also frees each map,
  // which the null checks confirm.
  remove_node_from_class_nlm(1, ALL_CLASSES, 70);
  remove_node_from_class_nlm(1, 0, 2);
  remove_node_from_class_nlm(1, 0, 40);
  EXPECT_EQ(maps[0][1], nullptr);
  EXPECT_EQ(maps[2][1], nullptr);
  EXPECT_THROW(find_first_node_in_map_DD(2, active40), qord_exited) << "map 1 of class 2 empty";
  spine_connect_up(nullptr);
}

std::vector<node_range> R(std::initializer_list<node_range> l) { return l; }

// The count is not set here, so it has to come from the allocation. An empty vector gives a real
// list with count 0, not a null pointer, and the caller frees the result.
node_range_list* L(const std::vector<node_range>& v) {
  node_range_list* l = alloc_node_range_list(uint32_t(v.size()));
  for (size_t i = 0; i < v.size(); ++i) l->r[i] = v[i];
  return l;
}

// Keeps a null list ("none") apart from a list without ranges ("empty"), as the two mean different
// things to the functions under test. A single node prints as a range such as 3-3.
std::string S(const node_range_list* l) {
  if (!l) return "none";
  std::string s;
  for (uint32_t i = 0; i < l->count; ++i)
    s += (i ? "," : "") + std::to_string(l->r[i].first) + "-" + std::to_string(l->r[i].last);
  return s.empty() ? "empty" : s;
}

TEST(RangeLists, RemoveOneNode) {
  SpineEnv env;
  struct {
    std::vector<node_range> list;
    uint32_t node;
    int result;
    std::string after;  // "inline N" for the inline form
  } cases[] = {
      {R({{1, 9}}), 5, 1, "1-4,6-9"},         {R({{3, 3}, {7, 9}}), 3, 1, "7-9"},
      {R({{8, 9}}), 8, 1, "inline 9"},        {R({{8, 9}}), 9, 1, "inline 8"},
      {R({{2, 4}, {8, 9}}), 6, 0, "2-4,8-9"}, {R({{2, 4}}), 12, 0, "2-4"},
      {R({{2, 4}, {6, 6}}), 2, 1, "3-4,6-6"}, {R({{5, 5}}), 5, 1, "empty"},
  };
  for (auto& c : cases) {
    uint32_t flags = 0;
    uint16_t node = 0;
    node_range_list* l = L(c.list);
    // The spec holds addresses because a removal can change the form: taking 5 out of 1-9 needs a
    // second range, and taking 8 out of 8-9 leaves one node, which moves to the inline field and
    // sets the flag.
    node_spec spec{&flags, &node, &l};
    EXPECT_EQ(remove_node_from_node_list(spec, c.node), c.result) << c.after;
    std::string got = (flags & CTB_F_INLINE_NODE) ? "inline " + std::to_string(node) : S(l);
    // Removing the only node gives "empty" and not "none": the list survives with no ranges.
    EXPECT_EQ(got, c.after);
    free_node_range_list(l);
  }
  // Inline form: the same node leaves an empty list, another changes nothing; no list: -1.
  uint32_t flags = CTB_F_INLINE_NODE;
  uint16_t node = 4;
  node_range_list* l = nullptr;
  node_spec spec{&flags, &node, &l};
  EXPECT_EQ(remove_node_from_node_list(spec, 5), 0);
  EXPECT_EQ(remove_node_from_node_list(spec, 4), 1);
  EXPECT_FALSE(flags & CTB_F_INLINE_NODE);
  // The inline form had no list, so the removal allocated an empty one, which now belongs to the
  // caller.
  EXPECT_EQ(S(l), "empty");
  free_node_range_list(l);
  // The old pointer is dangling after the free. With no list and no inline flag there is nothing
  // to search, which is reported as -1, not 0.
  l = nullptr;
  EXPECT_EQ(remove_node_from_node_list(spec, 4), -1);
}

TEST(RangeLists, DifferenceOfOldAndNew) {
  SpineEnv env;
  struct {
    std::vector<node_range> old_list;
    bool old_inline;
    std::vector<node_range> new_list;
    std::string old_only, new_only;
  } cases[] = {
      {R({{1, 5}}), false, R({{1, 5}}), "none", "none"},
      {R({{1, 5}}), false, R({{3, 8}}), "1-2", "6-8"},
      {R({{1, 2}, {5, 9}}), false, R({{2, 6}}), "1-1,7-9", "3-4"},
      {R({{4, 4}}), true, R({{1, 10}}), "none", "1-3,5-10"},
      {R({{1, 3}}), false, R({{1, 2}, {3, 3}}), "none", "none"},  // same nodes, other ranges
      {R({{1, 10}}), false, R({}), "1-10", "none"},
  };
  for (auto& c : cases) {
    uint32_t flags = c.old_inline ? CTB_F_INLINE_NODE : 0;
    uint16_t node = c.old_inline ? c.old_list[0].first : 0;
    // In the inline form the old list is null and the one node is read from the node field.
    node_range_list* l = c.old_inline ? nullptr : L(c.old_list);
    node_spec spec{&flags, &node, &l};
    node_range_list* nl = L(c.new_list);
    node_range_list *a, *b;
    // Both results are always set, to null where that side has nothing of its own. For 1-2,5-9
    // against 2-6 the old side keeps 1 and 7-9 and the new side 3-4. The inputs stay with the
    // caller, so all four lists are freed below.
    get_diff_node_lists(spec, nl, &a, &b);
    EXPECT_EQ(S(a), c.old_only);
    EXPECT_EQ(S(b), c.new_only);
    free_node_range_list(a);
    free_node_range_list(b);
    free_node_range_list(nl);
    free_node_range_list(l);
  }
}

TEST(NodeIdTable, BucketsByBits3To12AndMatchesTheDomain) {
  SpineEnv env;
  EXPECT_EQ(nid_bucket(0x0000000000001FF8ull), 1023u);
  EXPECT_EQ(nid_bucket(0xFFFFFFFF00000007ull), 0u) << "high word and low 3 bits do not count";
  // 0x2008 shifted right by 3 is 0x401, and its low ten bits give 1; bit 13 does not count.
  EXPECT_EQ(nid_bucket(0x2008ull), 1u);
  const char* names[] = {"nodeA", nullptr};
  // All three share bucket 1. Entries a and c even have the same id and differ only in the domain,
  // so a lookup must compare both.
  nid_entry a{0x1000000000002008ull, nullptr, 1, 7, 0, 1, nullptr, names};
  nid_entry b{0x2000000000002008ull, nullptr, 1, 8, 0, 3, "nodeB", nullptr};  // same bucket
  nid_entry c{0x1000000000002008ull, nullptr, 2, 9, 0, 2, nullptr, nullptr};  // other domain
  EXPECT_EQ(get_nodeID_info_from_ID(1, a.node_id), nullptr);
  nid_hash_add(&a);
  nid_hash_add(&b);
  nid_hash_add(&c);
  EXPECT_EQ(get_nodeID_info_from_ID(1, a.node_id), &a);
  EXPECT_EQ(get_nodeID_info_from_ID(2, a.node_id), &c);
  EXPECT_EQ(get_node_num_from_ID(1, b.node_id), 8);
  // 65535 is the answer for an id that the given domain does not know.
  EXPECT_EQ(get_node_num_from_ID(3, b.node_id), 65535);
  EXPECT_STREQ(nid_entry_name(&a), "nodeA");
  EXPECT_STREQ(nid_entry_name(&b), "nodeB");
  EXPECT_STREQ(nid_entry_name(&c), "Unknown_Node_Name");
  // Takes one entry out of a shared chain; the others in the bucket must stay reachable.
  nid_hash_remove(&b);
  EXPECT_EQ(get_nodeID_info_from_ID(1, b.node_id), nullptr);
  EXPECT_EQ(get_nodeID_info_from_ID(1, a.node_id), &a);
  // The table links the entries themselves and these live on the stack, so they must be out before
  // the test returns.
  nid_hash_remove(&a);
  nid_hash_remove(&c);
}

TEST(PeerAnchors, CreatedOnFirstUseAndBounded) {
  SpineEnv env;
  // A capacity of 10 for domain 2 admits node numbers 0 to 9, which is why 9 works and 10 exits
  // below.
  pma_set_capacity(2, 10);
  peer_msg_anchor* a = get_pma(2, 4);
  EXPECT_EQ(get_pma(2, 4), a);
  EXPECT_EQ(a->node_number, 4);
  EXPECT_EQ(a->domain_index, 2);
  peer_msg_anchor* b = get_pma(2, 9);
  // The newest anchor is at the head of the domain's list.
  EXPECT_EQ(pma_list(2), b);
  EXPECT_THROW(get_pma(2, 10), qord_exited);
  // 65535 is also what a failed node-id lookup returns, so an unchecked lookup result ends here
  // and never creates an anchor.
  EXPECT_THROW(get_pma(2, 65535), qord_exited);
  free_pma(a);
  EXPECT_NE(get_pma(2, 4), nullptr);
  free_pma(get_pma(2, 4));
  free_pma(b);
  EXPECT_EQ(pma_list(2), nullptr);
}

// Changes no letter case; the "X:" prefix just marks in the output that the expansion was called.
// The result is allocated with strdup.
char* upper_expand(const char* s, void*) {
  std::string r = std::string("X:") + s;
  return strdup(r.c_str());
}

TEST(SelectStrings, PrefixVarietiesAndSelection) {
  SpineEnv env;
  // The node number appears as {3} in the expected strings, and the node id as 16 lower-case hex
  // digits with leading zeros.
  node_number_SR = 3;
  node_ID = 0x00000000ABCDEF01ull;
  static const spine_up_port expand = [] {
    spine_up_port p = spine_unconnected_up();
    p.select_expand = upper_expand;
    return p;
  }();
  spine_connect_up(&expand);
  struct {
    const char* node_attr;
    uint32_t type;
    int domain;
    const char* select;
    uint32_t expr;
    // Bit n stands for variety n+1, up to the highest: 0xD7 has bits 0, 1, 2, 4, 6 and 7, giving
    // 1..3,5,7,8. A run of three is shortened with dots, a run of two is listed. 0xF00 covers only
    // varieties 9 to 12, so with 8 as the highest the whole part is dropped.
    uint64_t varieties;
    int highest;
    std::string want;
  } cases[] = {
      {nullptr, 0, -1, "Name == 'x'", 0, 0, 0, "(Name == 'x')"},
      {nullptr, 0, -1, "A>1", 0, 0xD7, 8, "(Variety |< {1..3,5,7,8}) && (A>1)"},
      {nullptr, 0, -1, "A>1", 0, 0x5, 8, "(Variety |< {1,3}) && (A>1)"},
      {nullptr, 0, -1, "A>1", 0, 0x3, 2, "(Variety |< {1,2}) && (A>1)"},
      {nullptr, 0, -1, "A>1", 0, 0xF00, 8, "(A>1)"},  // no variety up to the highest
      {"NodeNumber", 3, 0, "A>1", 0, 0, 0, "(NodeNumber |< {3}) && (A>1)"},
      {"NodeIDs", 16, 1, "A>1", 0, 0, 0, "(NodeIDs |< {__NodeID}) && (A>1)"},
      {"NodeIDs", 16, 2, "A>1", 0, 0, 0, "(NodeIDs |< {0x00000000abcdef01}) && (A>1)"},
      {"NodeNumber", 3, 0, nullptr, 0, 0, 0, "(NodeNumber |< {3})"},
      {"NodeNumber", 3, 0, "", 0, 0, 0, "(NodeNumber |< {3})"},
      {nullptr, 0, -1, "N=='a'", EXPR_ID_NODE_NAMES, 0, 0, "(X:N=='a')"},
  };
  for (auto& c : cases) {
    char* s = alloc_select_str_buf(c.node_attr, c.type, c.domain, c.select, c.expr, nullptr,
                                   c.varieties, c.highest);
    EXPECT_EQ(std::string(s), c.want);
    // The string is malloc storage owned by the caller.
    free(s);
  }
  // With neither a node attribute nor a selection there is nothing to build, and the call exits
  // instead of returning an empty string.
  EXPECT_THROW(alloc_select_str_buf(nullptr, 0, -1, nullptr, 0, nullptr, 0, 0), qord_exited);
  EXPECT_THROW(alloc_select_str_buf("N", 3, 0, nullptr, 0, nullptr, 1, 4), qord_exited)
      << "no selection with a variety part";
  // The port is a process global, so it is disconnected for the tests that follow.
  spine_connect_up(nullptr);
}

}  // namespace
