// ZOV.PeerNode on one node: the node-id map, node lists over a domain's node table, the class
// made for the local node of a defined domain, its requests, and what a committed configuration
// change does on this node.
#include "rm/config/peernode/peernode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_node.h"
#include "platform/cu/cu_rsrc.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_version.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/kit/tests/class_fixture.h"
#include "security/has/has_thl.h"
#include "security/has/has_token.h"
#include "testing/configrm_engine.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

using namespace talm_rmf;
using class_test::noSend;

// Lists the ids in entry order and reads `count` entries, not `capacity`, so comparing the result
// with a literal vector checks both the sorting and the number of entries in use.
std::vector<uint64_t> idsOf(const NodeIdMap* m) {
  std::vector<uint64_t> v;
  for (unsigned i = 0; i < m->count; ++i) v.push_back(m->entries[i].nodeId);
  return v;
}

// Works on a map built by hand, without a table or the class, so the static map functions are
// tested alone: fill it out of order to its capacity, look up, remove at both ends, then insert
// into the freed room.
TEST(NodeIdMap, SortedInsertLookupAndRemoval) {
  // Header and four entries share one zeroed block, with `entries` pointing just behind the
  // header. The block is later handed to freeNodeIdMap, so `entries` must not be a separate
  // allocation here.
  auto* map =
      static_cast<NodeIdMap*>(std::calloc(1, sizeof(NodeIdMap) + 4 * sizeof(NodeIdMapEntry)));
  map->capacity = 4;
  map->entries = reinterpret_cast<NodeIdMapEntry*>(map + 1);
  // The id has its highest bit set. A signed comparison would take it for a negative number and
  // sort it before 1, which the order check below would show.
  const uint64_t top = 0x8000000000000001ull;
  EXPECT_EQ(PeerNodeRccp::insNodeIdMapEntry(map, 5, 50, "five"), 0);
  EXPECT_EQ(PeerNodeRccp::insNodeIdMapEntry(map, top, 9, nullptr), 0);
  EXPECT_EQ(PeerNodeRccp::insNodeIdMapEntry(map, 1, 10, "one"), 0);
  EXPECT_EQ(PeerNodeRccp::insNodeIdMapEntry(map, 3, 30, "three"), 0);
  EXPECT_EQ(idsOf(map), (std::vector<uint64_t>{1, 3, 5, top})) << "unsigned order, top bit last";
  // Four entries fill the capacity of 4, so the insert is refused with -1 and the map does not
  // grow. Code that adds to a map must ask for the room beforehand.
  EXPECT_EQ(PeerNodeRccp::insNodeIdMapEntry(map, 2, 20, "two"), -1) << "full";
  EXPECT_EQ(PeerNodeRccp::lookupNodeNumber(map, 3), 30);
  EXPECT_EQ(PeerNodeRccp::lookupNodeNumber(map, top), 9);
  EXPECT_STREQ(PeerNodeRccp::lookupNodeName(map, 5), "five");
  // A null name has two meanings: the entry was stored without a name, as here, or the id is not
  // in the map, as for id 4 below. The number lookup tells them apart, giving 9 for the first and
  // -1 for the second.
  EXPECT_EQ(PeerNodeRccp::lookupNodeName(map, top), nullptr);
  EXPECT_EQ(PeerNodeRccp::lookupNodeNumber(map, 4), -1);
  EXPECT_EQ(PeerNodeRccp::lookupNodeName(map, 4), nullptr);

  PeerNodeRccp::rmNodeIdMapEntry(map, 4);
  EXPECT_EQ(map->count, 4u) << "an id not in the map changes nothing";
  // Both ends are edge cases for closing the gap: after the last entry there is nothing to move,
  // after the first one every remaining entry moves down. The name lookup that follows proves that
  // names move together with their ids.
  PeerNodeRccp::rmNodeIdMapEntry(map, top);  // the last one
  PeerNodeRccp::rmNodeIdMapEntry(map, 1);    // the first one
  EXPECT_EQ(idsOf(map), (std::vector<uint64_t>{3, 5}));
  EXPECT_STREQ(PeerNodeRccp::lookupNodeName(map, 5), "five");
  // A duplicate goes after the entries with an equal id.
  EXPECT_EQ(PeerNodeRccp::insNodeIdMapEntry(map, 3, 31, nullptr), 0);
  // With 3 and 5 in the map, the second id 3 lands between them: number 30 keeps index 0, number
  // 31 takes index 1 and id 5 moves to index 2.
  EXPECT_EQ(map->entries[0].nodeNumber, 30u);
  EXPECT_EQ(map->entries[1].nodeNumber, 31u);
  PeerNodeRccp::freeNodeIdMap(map);
  PeerNodeRccp::freeNodeIdMap(nullptr);
}

// A node row: name, number (none: empty array), id (0: empty array), version, key, names.
struct Row {
  std::string name;
  // A vector rather than a plain number, since a row with an empty array and a row with the value
  // 0 are different cases. The same holds for `id`.
  std::vector<uint32_t> number;
  std::vector<uint64_t> id;
  std::string version;
  std::string key;
  std::vector<std::string> names;
  unsigned crit = 0;
};

// Fixture for tests that need a node table. A test normally calls defineDomain, then addRow, then
// makeNodes, because the class builds its resources from the rows present when it is made; rows
// added later become resources through syncCommittedRows. The test deletes the class object
// itself.
class PeerNodes : public class_test::ClassFixture {
 protected:
  // The topology builder is installed before the base SetUp runs, and the ASSERT stops the set-up
  // here if that fails.
  void SetUp() override {
    ASSERT_TRUE(qk_test::install_topology_builder());
    ClassFixture::SetUp();
  }
  // Defines a domain on this node and makes it the current one.
  void defineDomain(const char* version = nullptr) {
    // A fatal failure inside a helper ends that helper and not its caller, so this wrapper is
    // needed to stop here before `domain` is looked up in a half-made state.
    ASSERT_NO_FATAL_FAILURE(defineLocalDomain());
    domain = pd->findRcpByName("dom1");
    ASSERT_NE(domain, nullptr);
    if (version) {
      // The domain's active version as its resource was made with.
      qk_resource_handle_t h = *domain->getResourceHandle();
      // The handle was copied by value just above, because the pointer it came from belongs to the
      // object deleted here. The old object leaves its class before the delete, so that class
      // keeps no pointer to freed memory, and the replacement keeps the same handle and name with
      // another active version.
      pd->removeRcp(domain);
      delete domain;
      domain = new PeerDomainRcp(&h, "dom1", pd, 12347, 12348, 657, version, 0, 1);
    }
    // The node class works on this global, so it must be set before makeNodes.
    // WithoutACurrentDomain shows the answers given when it is not.
    pCurrentDomain = domain;
  }
  // Writes a row straight into the node table, past the class and its checks, and returns the
  // row's handle. That allows incomplete rows and lets a test change the table behind the class's
  // back.
  qk_resource_handle_t addRow(const Row& row) {
    RMTree* tree = rmcp->getTree();
    RMBaseTable* t = PeerNodeRccp::makeResourceTable(tree);
    qk_resource_handle_t h;
    // The handle carries class id 2 and the row's first node id, or 1 for a row without an id. Two
    // rows without an id would then look alike, so the next line puts a growing serial into the
    // last word: 101 for the first row, 102 for the second.
    cu_gen_resource_handle_1(&h, 2, row.id.empty() ? 1 : row.id[0], 1, 1);
    h.id[3] = ++serial;
    std::vector<qk_value_t> num(row.number.size()), id(row.id.size()), nm(row.names.size());
    for (size_t i = 0; i < num.size(); ++i) num[i].val_uint32 = row.number[i];
    for (size_t i = 0; i < id.size(); ++i) id[i].val_uint64 = row.id[i];
    // The array elements point into the strings of `row`, which outlive this call; nothing is
    // duplicated at this step.
    for (size_t i = 0; i < nm.size(); ++i) nm[i].ptr_char = const_cast<char*>(row.names[i].c_str());
    qk_value_t vh{}, vname{}, vnum{}, vid{}, vver{}, vkey{}, vnames{}, vcrit{}, vvar{};
    vh.ptr_rsrc_handle = &h;
    vname.ptr_char = const_cast<char*>(row.name.c_str());
    // An empty vector becomes an array with 0 elements and not a null pointer, which is how a row
    // without a number is stored.
    vnum.ptr_array = RMMakeArrayImm(QK_UINT32_ARRAY, uint32_t(num.size()), num.data());
    vid.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, uint32_t(id.size()), id.data());
    vver.ptr_char = const_cast<char*>(row.version.c_str());
    vkey.ptr_binary = cu_new_binary_1(row.key.data(), uint32_t(row.key.size()));
    vnames.ptr_array = RMMakeArrayImm(QK_CHAR_PTR_ARRAY, uint32_t(nm.size()), nm.data());
    vcrit.val_uint32 = row.crit;
    vvar.val_uint32 = 1;
    // The leading 9 tells the variadic call how many name, type, value triples follow. A column
    // added here needs the count raised with it, as the compiler cannot check one against the
    // other.
    t->addRowV(9, "ResourceHandle", QK_RSRC_HANDLE_PTR, &vh, "Name", QK_CHAR_PTR, &vname,
               "NodeList", QK_UINT32_ARRAY, &vnum, "NodeIDs", QK_UINT64_ARRAY, &vid, "TALMVersion",
               QK_CHAR_PTR, &vver, "PublicKey", QK_BINARY_PTR, &vkey, "NodeNames",
               QK_CHAR_PTR_ARRAY, &vnames, "CritRsrcProtMethod", QK_UINT32, &vcrit, "Variety",
               QK_UINT32, &vvar);
    // Frees just the three arrays and the binary made above, once the row is added. Name and
    // version point into `row` and the handle is a local, so those must not be freed.
    cu_free_value_1(QK_UINT32_ARRAY, &vnum);
    cu_free_value_1(QK_UINT64_ARRAY, &vid);
    cu_free_value_1(QK_BINARY_PTR, &vkey);
    cu_free_value_1(QK_CHAR_PTR_ARRAY, &vnames);
    tree->closeTable(t);
    return h;
  }
  // Making the class also sets the global `pPeerNodeRccp`, and deleting it sets that back to null.
  // A test that wants a second object therefore deletes the first one before calling this again.
  PeerNodeRccp* makeNodes() {
    auto* c = static_cast<PeerNodeRccp*>(make("ZOV.PeerNode"));
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(pPeerNodeRccp, c);
    return c;
  }
  uint64_t localId() const { return rmcp->getNodeId(); }

  // Stays null until defineDomain runs. The fixture holds a plain pointer and does not delete the
  // object here.
  PeerDomainRcp* domain = nullptr;
  uint32_t serial = 100;
};

// Three rows cover the shapes a row can have: complete, without a number and with empty texts, and
// without an id. The list keeps all three, while the map takes just the complete one.
TEST_F(PeerNodes, NodeListsAndMapOverTheNodeTable) {
  addRow({"n1", {1}, {0x11}, "2.3.1.0", "KEY1", {"n1", "n1.example"}});
  addRow({"", {}, {0x22}, "", "", {}});  // no number, empty texts and key
  addRow({"n3", {3}, {}, "2.3.0.9", "K3", {}});
  RMTree* tree = rmcp->getTree();
  // The flags choose which fields are filled, and the null last argument takes every row. The node
  // id has no flag in this set and is filled all the same.
  NodeList* l = PeerNodeRccp::getNodeList(
      kNLName | kNLNodeNumber | kNLPublicKey | kNLVersion | kNLNodeNames | kNLHandle, tree,
      nullptr);
  ASSERT_EQ(l->count, 3u);
  EXPECT_EQ(l->entries[0].nodeId, 0x11u);
  EXPECT_EQ(l->entries[0].nodeNumber, 1u);
  EXPECT_STREQ(l->entries[0].name, "n1");
  ASSERT_NE(l->entries[0].publicKey, nullptr);
  // The key is counted binary data without a closing zero, so the string must be built from both
  // pointer and length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(l->entries[0].publicKey->data),
                        l->entries[0].publicKey->length),
            "KEY1");
  EXPECT_STREQ(l->entries[0].version, "2.3.1.0");
  ASSERT_NE(l->entries[0].nodeNames, nullptr);
  EXPECT_EQ(l->entries[0].nodeNames->count, 2u);
  EXPECT_EQ(cu_get_resource_class_id_1(&l->entries[0].handle), 2);
  // Empty texts and a key of length 0 leave the fields null; an empty names array is kept.
  EXPECT_EQ(l->entries[1].name, nullptr);
  EXPECT_EQ(l->entries[1].publicKey, nullptr);
  EXPECT_EQ(l->entries[1].version, nullptr);
  ASSERT_NE(l->entries[1].nodeNames, nullptr);
  EXPECT_EQ(l->entries[1].nodeNames->count, 0u);
  // In a list a missing number reads as 0, and so does the missing id of the third row. Code that
  // uses a list must treat 0 as "none" for both.
  EXPECT_EQ(l->entries[1].nodeNumber, 0u);
  EXPECT_EQ(l->entries[2].nodeId, 0u);
  PeerNodeRccp::freeNodeList(l);

  // Here the last argument is a node id and limits the list to the matching row. The id is
  // returned even though the flags ask for the version alone, whereas the name stays null.
  l = PeerNodeRccp::getNodeList(kNLVersion, tree, uint64_t(0x22));
  ASSERT_EQ(l->count, 1u);
  EXPECT_EQ(l->entries[0].nodeId, 0x22u);
  EXPECT_EQ(l->entries[0].name, nullptr) << "not asked for";
  PeerNodeRccp::freeNodeList(l);
  l = PeerNodeRccp::getNodeList(kNLName, tree, uint64_t(0x99));
  // An unknown id gives a list with no entries rather than a null pointer, so it can be read
  // without a null check but still has to be freed.
  EXPECT_EQ(l->count, 0u);
  PeerNodeRccp::freeNodeList(l);

  // Rows lacking a number or an id are not in the map; room for more is made.
  NodeIdMap* map = nullptr;
  PeerNodeRccp::getNodeIdMap(tree, 2, &map, 1);
  ASSERT_NE(map, nullptr);
  // Capacity counts rows and not usable entries: 3 rows plus the 2 extra places asked for make 5,
  // though a single row had both number and id. Four more inserts would therefore fit.
  EXPECT_EQ(map->capacity, 5u);
  EXPECT_EQ(idsOf(map), (std::vector<uint64_t>{0x11}));
  EXPECT_STREQ(PeerNodeRccp::lookupNodeName(map, 0x11), "n1");
  PeerNodeRccp::freeNodeIdMap(map);
}

TEST_F(PeerNodes, EmptyTableGivesNoMapUnlessRoomIsAsked) {
  RMTree* tree = rmcp->getTree();
  // Creates the node table and closes it at once, so that it exists without a row when the map is
  // read.
  rmcp->getTree()->closeTable(PeerNodeRccp::makeResourceTable(tree));
  // A pointer value that is neither null nor valid: the null found afterwards must have been
  // written by getNodeIdMap and cannot be left over from the start.
  NodeIdMap* map = reinterpret_cast<NodeIdMap*>(1);
  PeerNodeRccp::getNodeIdMap(tree, 0, &map, 0);
  EXPECT_EQ(map, nullptr);
  PeerNodeRccp::getNodeIdMap(tree, 3, &map, 0);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->count, 0u);
  // No rows plus 3 places asked for give a capacity of 3, so 7, 8 and 9 fit and the fourth insert
  // is refused.
  for (uint64_t id : {7u, 8u, 9u})
    EXPECT_EQ(PeerNodeRccp::insNodeIdMapEntry(map, id, 1, nullptr), 0);
  EXPECT_EQ(PeerNodeRccp::insNodeIdMapEntry(map, 10, 1, nullptr), -1);
  PeerNodeRccp::freeNodeIdMap(map);
}

// No domain is made current here, so the class has no table to work on. Each request must still
// finish its response: the enumeration comes back empty without an error, while validate and set
// answer with error id 6.
TEST_F(PeerNodes, WithoutACurrentDomain) {
  PeerNodeRccp* c = makeNodes();
  EXPECT_EQ(c->getNodeCount(), 0u);
  EXPECT_EQ(c->getClassTable(), nullptr);
  RMEnumResourcesResponse en(0, "", noSend);
  c->enumerateResources(&en);
  EXPECT_TRUE(en.isDone());
  EXPECT_TRUE(en.handles().empty());
  EXPECT_EQ(en.error(), nullptr);
  qk_resource_handle_t h{};
  RMValidateResourceHandlesResponse val(0, "", noSend);
  c->validateResourceHandles(&val, &h, 1);
  // The error sits in the entry of the handle and not on the whole response, so there is one entry
  // for the one handle passed in.
  ASSERT_EQ(val.entries().size(), 1u);
  ASSERT_NE(val.entries()[0].error.get(), nullptr);
  EXPECT_EQ(val.entries()[0].error.get()->cu_error_id, 6);
  // Monitoring ConfigChanged still works and reports 1.
  rm_monitoring_data m{2, 0};
  RMAttributeValueResponse mon(0, "", noSend);
  c->startMonitoringClassAttrs(&mon, &m, 1);
  ASSERT_EQ(mon.entries().size(), 1u);
  EXPECT_EQ(mon.entries()[0].id, 2);
  EXPECT_EQ(mon.entries()[0].value.val_uint32, 1u);
  // A set gets 2632-012 for its first id only.
  rm_attribute_value v[2] = {{1, QK_UINT32, {}}, {5, QK_UINT32, {}}};
  RMAttributeIdResponse set(0, "", noSend);
  c->setClassAttributeValues(&set, v, 2);
  // Two ids were passed and one answer came back. A caller cannot expect an entry for every id
  // when the request as a whole is refused.
  ASSERT_EQ(set.entries().size(), 1u);
  EXPECT_EQ(set.entries()[0].id, 1);
  EXPECT_EQ(set.entries()[0].error.get()->cu_error_id, 6);
  delete c;
  // The destructor clears the global, so code that looks at `pPeerNodeRccp` afterwards finds null
  // and not a dangling pointer.
  EXPECT_EQ(pPeerNodeRccp, nullptr);
}

// Walks through one class object in order: values at the start, lookups, enumeration, reads, a
// refused set, then offline, online and reset. The last part depends on the state left by the
// calls before it, so its steps cannot be reordered.
TEST_F(PeerNodes, LocalNodeOfADefinedDomain) {
  defineDomain("2.3.1.0");
  qk_resource_handle_t local =
      addRow({"here", {1}, {localId()}, cu_get_version_1(), "K", {"here"}, 2});
  addRow({"there", {2}, {0x1234}, "2.3.1.0", "K2", {"there"}});
  PeerNodeRccp* c = makeNodes();
  EXPECT_EQ(c->getNodeCount(), 2u);
  EXPECT_FALSE(c->versionUpdateDue()) << "the installed version is the row's";
  EXPECT_STREQ(c->getCommittedVersion(), "2.3.1.0") << "the domain's active version";
  // Each part of the version takes one byte, the first part highest: 2, 3, 1, 0 become 0x02, 0x03,
  // 0x01, 0x00. Compared as numbers, versions then sort part by part, as long as no part exceeds
  // 255.
  EXPECT_EQ(c->getCommittedVersionNum(), 0x02030100u);
  EXPECT_STREQ(c->getOpQuorumTieBreaker(), "Operator");
  EXPECT_EQ(c->getCritRsrcProtMethod(), 1u);
  PeerNodeRcp* here = c->findRcpByNodeId(localId());
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(c->findRcpByNodeNumber(1), here);
  EXPECT_EQ(c->findRcpByName("here"), here);
  EXPECT_EQ(c->findRcpByName("Here"), nullptr) << "case-sensitive";
  EXPECT_TRUE(here->isLocalNode());
  EXPECT_EQ(here->getOpState(), pn::kOffline);
  // The node's own setting comes from its row, where addRow stored 2, and is separate from the
  // class setting of 1 checked above.
  EXPECT_EQ(here->getCritRsrcProtMethod(), 2u);

  RMEnumResourcesResponse all(0, "", noSend);
  c->enumerateResources(&all);
  EXPECT_EQ(all.handles().size(), 2u);
  RMEnumResourcesResponse sel(0, "", noSend);
  // The selection is an expression over column names, with text in double quotes inside the
  // string, hence the escapes.
  c->enumerateSelectResources(&sel, const_cast<char*>("Name == \"here\""));
  ASSERT_EQ(sel.handles().size(), 1u);
  EXPECT_TRUE(cu_rsrcs_are_same_1(&sel.handles()[0], &local));

  // Reads: class attributes once each, resource attributes by the row.
  int cids[] = {pn::kOpQuorumTieBreaker, pn::kOpQuorumTieBreaker, 8};
  // The second tie-breaker id is answered with 0x18004 as given twice and id 8 with 0x10006 as
  // unknown. The value comes last although its id was asked for first, so answers must be matched
  // by id and not by position.
  RMAttributeValueResponse ca(0, "", noSend);
  c->getClassAttributeValues(&ca, cids, 3);
  ASSERT_EQ(ca.entries().size(), 3u);
  // Errors are answered as met, the values read in one call after them.
  ASSERT_NE(ca.entries()[0].error.get(), nullptr);
  EXPECT_EQ(ca.entries()[0].error.get()->cu_error_id, 0x18004u);
  ASSERT_NE(ca.entries()[1].error.get(), nullptr);
  EXPECT_EQ(ca.entries()[1].error.get()->cu_error_id, 0x10006u);
  EXPECT_STREQ(ca.entries()[2].value.ptr_char, "Operator");
  int rids[] = {pn::kName, pn::kNodeList, 12};
  RMAttributeValueResponse ra(0, "", noSend);
  here->getAttributeValues(&ra, rids, 3);
  ASSERT_EQ(ra.entries().size(), 3u);
  // The same order holds for a resource: id 12 was asked for last, but its error is entry 0 and
  // moves the name and the node number to entries 1 and 2.
  EXPECT_EQ(ra.entries()[0].error.get()->cu_error_id, 0x10006);
  EXPECT_STREQ(ra.entries()[1].value.ptr_char, "here");
  EXPECT_EQ(ra.entries()[2].value.ptr_array->elements[0].val_uint32, 1u);

  // Without group services there is no quorum: a set is refused for its first id.
  rm_attribute_value v{pn::kCritRsrcProtMethod, QK_UINT32, {}};
  v.rm_value.val_uint32 = 3;
  RMAttributeIdResponse set(0, "", noSend);
  here->setAttributeValues(&set, &v, 1);
  ASSERT_EQ(set.entries().size(), 1u);
  EXPECT_EQ(set.entries()[0].error.get()->cu_error_id, 0x21);

  // Offline, online and reset of the local node.
  RMSimpleResponse off(0, "", noSend);
  here->offline(&off, nullptr, 0);
  EXPECT_TRUE(off.isDone());
  EXPECT_EQ(off.error(), nullptr) << "an offline node has nothing to stop";
  // A target of 0 means that the request is handled on this node. Any other result is the id of
  // the node to send it to.
  EXPECT_EQ(here->getTargetNodeId(RM_RSRC_OP_ONLINE), 0u);
  EXPECT_EQ(here->stopMessage(), "1-here");
  // The state is forced through the setter, as no group exists here that could bring the node
  // online. It makes the following online request fail because there is nothing left to start.
  here->setOpState(pn::kOnline);
  RMSimpleResponse on(0, "", noSend);
  here->online(&on, nullptr, nullptr, 0);
  ASSERT_NE(on.error(), nullptr);
  EXPECT_EQ(on.error()->cu_error_id, 13) << "2632-020: already online";
  RMSimpleResponse rs(0, "", noSend);
  // Unlike online, reset does not refuse because of the current state: it succeeds on a node
  // marked online and leaves it offline.
  here->reset(&rs, nullptr);
  EXPECT_EQ(rs.error(), nullptr);
  EXPECT_EQ(here->getOpState(), pn::kOffline);
  delete c;
}

// The row of this node holds a version other than the installed one, and that difference is what
// makes the update due. In the test before, the row held the installed version and nothing was
// due.
TEST_F(PeerNodes, AnotherInstalledVersionMakesTheUpdateDue) {
  defineDomain("2.3.1.0");
  addRow({"here", {1}, {localId()}, "0.0.0.1", "K", {"here"}});
  PeerNodeRccp* c = makeNodes();
  EXPECT_TRUE(c->versionUpdateDue());
  delete c;
}

// UpdateTALMVersion: its input, quorum and action checks, an unknown node, and a known node's
// record committed (the local node's recorded version and the mixed versions follow it).
TEST_F(PeerNodes, UpdateTALMVersionChecksItsInputAndRecordsTheVersion) {
  defineDomain("2.4.0.0");
  // The class on the domain's configuration (its one node, this one, at the installed version).
  rmcp->useDomainTree(domain->domainId());
  PeerNodeRccp* c = makeNodes();
  ASSERT_NE(c->findRcpByNodeId(localId()), nullptr);
  ASSERT_FALSE(c->versionUpdateDue());
  std::vector<unsigned> mixed;
  // Records each value handed to the hook. The list shows both that the call was made and, for the
  // unknown node, that it was not.
  engine.hooks.setMixedVersions = [&](unsigned v) { mixed.push_back(v); };
  // The error of one call ("" when none).
  auto call = [&](int action, std::vector<qk_sd_element_t> in, bool withInput = true) {
    // At least one element is allocated even for an empty input, and `count` is then set to the
    // true number. That yields a valid structure with count 0, which is a different case from the
    // null input chosen by `withInput`.
    qk_structured_data_t* sd = cu_new_sd_1(unsigned(in.size() ? in.size() : 1));
    sd->count = unsigned(in.size());
    for (size_t i = 0; i < in.size(); ++i) sd->elements[i] = in[i];
    RMActionResponse r(0, "", noSend);
    c->invokeClassAction(&r, action, withInput ? sd : nullptr);
    // A plain free releases just the structure: the numbers lie inside it and the texts are
    // literals of the test, which must not be freed.
    std::free(sd);
    EXPECT_TRUE(r.isDone());
    std::string said;
    for (const auto& e : r.entries()) {
      if (!e.error.get()) continue;
      char* text = nullptr;
      // The text is allocated by this call and given back by cu_rel_errmsg_1 two lines on, after
      // it was copied into `said`.
      cu_get_errmsg_1(e.error.get(), &text);
      said += text ? text : "";
      cu_rel_errmsg_1(text);
      // An error without a text would leave the string empty and so look like success; the error
      // number takes its place.
      if (said.empty()) said = "error " + std::to_string(e.error.get()->cu_error_id);
    }
    return said;
  };
  auto u64 = [](uint64_t v) {
    qk_sd_element_t e{};
    e.data_type = QK_UINT64;
    e.value.val_uint64 = v;
    return e;
  };
  auto u32 = [](uint32_t v) {
    qk_sd_element_t e{};
    e.data_type = QK_UINT32;
    e.value.val_uint32 = v;
    return e;
  };
  auto text = [](const char* v) {
    qk_sd_element_t e{};
    e.data_type = QK_CHAR_PTR;
    e.value.ptr_char = const_cast<char*>(v);
    return e;
  };
  // One member is enough for quorum on this one-node domain. Set first, it ensures that the
  // refusals below come from the input checks and not from the quorum check.
  engine.memberCount = [] { return 1; };
  struct Case {
    const char* what;
    std::vector<qk_sd_element_t> in;
  } refused[] = {
      {"one element", {u64(localId())}},
      {"a 32-bit node id", {u32(1), text("2.4.0.1")}},
      {"an empty version", {u64(localId()), text("")}},
      {"no version text", {u64(localId()), text(nullptr)}},
      {"no elements", {}},
  };
  for (const Case& k : refused)
    EXPECT_NE(call(0, k.in).find("2632-010"), std::string::npos) << k.what;
  EXPECT_NE(call(0, {}, false).find("2632-010"), std::string::npos) << "no input";
  // The test requires just some error here and not a certain message, since an unknown action is
  // not refused with the input error used above.
  EXPECT_NE(call(1, {u64(localId()), text("2.4.0.1")}), "") << "action 1 does not exist";

  engine.memberCount = [] { return -1; };
  EXPECT_NE(call(0, {u64(localId()), text("2.4.0.1")}).find("2632-072"), std::string::npos);

  engine.memberCount = [] { return 1; };
  // A node that is not in the domain is no error for the caller, but nothing is recorded: the
  // local version stays empty and the mixed-version hook is not called.
  EXPECT_EQ(call(0, {u64(localId() + 1), text("2.4.0.1")}), "") << "an unknown node";
  EXPECT_EQ(c->getLocalVersion(), "");
  EXPECT_TRUE(mixed.empty());
  EXPECT_EQ(call(0, {u64(localId()), text("2.4.0.1")}), "");
  EXPECT_EQ(c->getLocalVersion(), "2.4.0.1");
  EXPECT_EQ(mixed, std::vector<unsigned>{1u}) << "2.4.0.1 differs from the active 2.4.0.0";
  // Reads the row again from the tree, so the check covers the committed record itself and not
  // just the value cached in the class object.
  NodeList* list = PeerNodeRccp::getNodeList(kNLVersion, rmcp->getTree(), localId());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count, 1u);
  EXPECT_STREQ(list->entries[0].version, "2.4.0.1");
  PeerNodeRccp::freeNodeList(list);
  delete c;
}

// The timed update of the local node's record: due 5 s after the class is made when the record
// differs; without a majority it only tries again later; below an active version of 2.3.0.0 it
// records the installed version directly and schedules nothing more.
TEST_F(PeerNodes, TheTimedVersionUpdate) {
  defineDomain("2.2.1.10");
  rmcp->useDomainTree(domain->domainId());
  // The node was upgraded after its domain was defined.
  ASSERT_EQ(cu_set_version_1("2.4.0.3"), 0);
  struct Restore {
    // Runs on every way out of the test, including the early return of a failed ASSERT, so the
    // version set above does not stay in force for the tests that follow.
    ~Restore() { cu_set_version_1(nullptr); }
  } restore;
  PeerNodeRccp* c = makeNodes();
  ASSERT_TRUE(c->versionUpdateDue());
  EXPECT_TRUE(c->versionUpdPending());

  engine.memberCount = [] { return -1; };
  // Called directly in place of waiting for the timer. With no majority the record must stay as it
  // is and a new try must be pending.
  c->doVersionUpd();
  EXPECT_TRUE(c->versionUpdPending()) << "tried again 10 s later";
  EXPECT_EQ(c->getLocalVersion(), "");

  engine.memberCount = [] { return 1; };
  c->doVersionUpd();
  EXPECT_FALSE(c->versionUpdPending());
  EXPECT_EQ(c->getLocalVersion(), "2.4.0.3");
  EXPECT_EQ(c->isVersionCompat(cvtVersionToNumeric("2.2.1.10")), 1);
  EXPECT_EQ(c->isVersionCompat(cvtVersionToNumeric("2.2.1.9")), 0);
  delete c;

  // The record now is the installed version: the class made again schedules nothing.
  PeerNodeRccp* again = makeNodes();
  EXPECT_FALSE(again->versionUpdateDue());
  EXPECT_FALSE(again->versionUpdPending());
  delete again;
}

// The values of one request are taken together or not at all. Each case gives the values sent and
// the exact answers in order, the id at fault first and then the ids that were dropped because of
// it.
TEST_F(PeerNodes, SetValueChecksAreAllOrNothing) {
  defineDomain("2.3.1.0");
  addRow({"here", {1}, {localId()}, cu_get_version_1(), "K", {"here"}});
  PeerNodeRccp* c = makeNodes();
  engine.memberCount = [] { return 1; };  // this node alone: a majority
  // Makes "disk" the one tie-breaker that exists, so index 0 of `tb` is refused and index 1
  // passes.
  engine.hooks.tieBreakerExists = [](const char* n) { return std::strcmp(n, "disk") == 0; };
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint32_t>> values;  // id, value (7: tie-breaker name index)
    std::vector<std::pair<int, int>> answers;      // id, error id
  };
  const char* tb[] = {"nosuch", "disk"};
  // In the first case 5 gets a good value but 6 gets 7, which is refused with 0x27; 5 is then
  // answered with 0x18026 because it was not applied. When 5 is given twice, it appears both as
  // the repeated id and as the dropped one.
  std::vector<Case> cases = {
      {"second fails: the first names it", {{5, 1}, {6, 7}}, {{6, 0x27}, {5, 0x18026}}},
      {"read-only", {{1, 3}}, {{1, 0x10005}}},
      {"later good value", {{6, 0}, {5, 1}}, {{6, 0x27}, {5, 0x18026}}},
      {"twice", {{5, 0}, {5, 1}}, {{5, 0x18004}, {5, 0x18026}}},
      {"bad id", {{9, 0}}, {{9, 0x10006}}},
      {"unknown tie-breaker", {{7, 0}}, {{7, 0x27}}},
      // Values that pass are committed (this node is the group): no answer entries.
      {"all pass", {{5, 1}, {7, 1}}, {}},
  };
  for (const Case& k : cases) {
    std::vector<rm_attribute_value> v;
    for (auto [id, val] : k.values) {
      // The id decides the type: id 7 takes a text, so its number is an index into `tb`, and the
      // others take the number as it stands.
      rm_attribute_value x{id, id == 7 ? QK_CHAR_PTR : QK_UINT32, {}};
      if (id == 7)
        x.rm_value.ptr_char = const_cast<char*>(tb[val]);
      else
        x.rm_value.val_uint32 = val;
      v.push_back(x);
    }
    RMAttributeIdResponse r(0, "", noSend);
    c->setClassAttributeValues(&r, v.data(), unsigned(v.size()));
    EXPECT_TRUE(r.isDone()) << k.what;
    // The count is compared first, both because the loop below indexes the entries by it and
    // because success shows as no entry at all. An unexpected extra answer would otherwise go
    // unseen.
    ASSERT_EQ(r.entries().size(), k.answers.size()) << k.what;
    for (size_t i = 0; i < k.answers.size(); ++i) {
      EXPECT_EQ(r.entries()[i].id, k.answers[i].first) << k.what;
      ASSERT_NE(r.entries()[i].error.get(), nullptr) << k.what;
      EXPECT_EQ(int(r.entries()[i].error.get()->cu_error_id), k.answers[i].second) << k.what;
    }
  }
  delete c;
}

TEST_F(PeerNodes, OldActiveVersionRefusesTheNewSettings) {
  defineDomain("2.3.0.9");
  addRow({"here", {1}, {localId()}, cu_get_version_1(), "K", {"here"}});
  PeerNodeRccp* c = makeNodes();
  engine.memberCount = [] { return 1; };
  rm_attribute_value v{pn::kClassCritRsrcProtMethod, QK_UINT32, {}};
  v.rm_value.val_uint32 = 2;
  RMAttributeIdResponse r(0, "", noSend);
  c->setClassAttributeValues(&r, &v, 1);
  ASSERT_EQ(r.entries().size(), 1u);
  EXPECT_EQ(r.entries()[0].error.get()->cu_error_id, 0x20u);
  char* text = nullptr;
  cu_get_errmsg_1(r.entries()[0].error.get(), &text);
  EXPECT_NE(std::string(text ? text : "").find("2.3.0.10 but only version 2.3.0.9"),
            std::string::npos)
      << text;
  cu_rel_errmsg_1(text);
  // Every node in the host membership is online under that version.
  PeerNodeRcp* here = c->findRcpByNodeId(localId());
  // State 0x08 means host membership without group membership. Under this old version it already
  // counts as online, while OpStateFromTheGroup shows the same state giving pending online under
  // 2.3.1.0.
  engine.nodeState = [](unsigned) { return 0x08; };
  here->updateOpState();
  EXPECT_EQ(here->getOpState(), pn::kOnline);
  delete c;
}

// The operational state depends on the group's state bits and also on the state before, so the
// steps run in a fixed order on the same node object.
TEST_F(PeerNodes, OpStateFromTheGroup) {
  defineDomain("2.3.1.0");
  addRow({"there", {2}, {0x1234}, "2.3.1.0", "K2", {"there"}});
  PeerNodeRccp* c = makeNodes();
  PeerNodeRcp* n = c->findRcpByNodeNumber(2);
  ASSERT_NE(n, nullptr);
  rm_monitoring_data m{pn::kOpState, 0};
  RMAttributeValueResponse mon(0, "", noSend);
  n->startMonitoringResourceAttrs(&mon, &m, 1);
  // Starting to monitor answers at once with the current value, before any change has happened.
  ASSERT_EQ(mon.entries().size(), 1u);
  EXPECT_EQ(mon.entries()[0].value.val_uint32, pn::kOffline);
  int state = 0;
  // The hook reads `state` by reference, so each step changes the answer by assigning the
  // variable. Other node numbers always get 0, which keeps the test on node 2.
  engine.nodeState = [&](unsigned number) { return number == 2 ? state : 0; };
  struct Step {
    int state;
    unsigned expect;
  };
  // In the host membership but not in the group: pending online, once online pending offline;
  // out of the host membership: offline. A member whose qord is not connected is pending.
  for (Step s : std::vector<Step>{{0x08, pn::kPendingOnline},
                                  {0x08, pn::kPendingOnline},
                                  {0x09, pn::kOnline},
                                  {0x08, pn::kPendingOffline},
                                  {0x00, pn::kOffline},
                                  {0x0d, pn::kPendingOnline}}) {
    state = s.state;
    // The step list holds 0x08 three times with two results: pending online as long as the node
    // was not yet online, pending offline once it was. Moving a step would therefore change what
    // the later ones must give.
    n->updateOpState();
    EXPECT_EQ(n->getOpState(), s.expect) << std::hex << s.state;
  }
  engine.nodeState = [](unsigned) { return -1; };
  // The node was pending online after the last step, so this shows a real change: without a group
  // provider it goes to offline and does not keep its old state.
  n->updateOpState();
  EXPECT_EQ(n->getOpState(), pn::kOffline) << "no group provider";
  EXPECT_EQ(n->isAvailable(), 0);
  delete c;
}

TEST_F(PeerNodes, ConfigurationRequestsGoToTheGroupLeader) {
  defineDomain("2.3.1.0");
  addRow({"here", {1}, {localId()}, cu_get_version_1(), "K", {"here"}});
  addRow({"there", {2}, {0x1234}, "2.3.1.0", "K2", {"there"}});
  PeerNodeRccp* c = makeNodes();
  PeerNodeRcp* there = c->findRcpByNodeNumber(2);
  ASSERT_NE(there, nullptr);
  int leader = 2;
  // The group knows its leader by node number, while getTargetNodeId returns a node id. Leader 2
  // must therefore be looked up in the class and comes out as 0x1234.
  engine.leaderNumber = [&] { return leader; };
  EXPECT_EQ(c->getTargetNodeId(RM_CLASS_OP_SET_ATTRS), 0x1234u);
  // Nodes are added and removed where the request arrives.
  EXPECT_EQ(c->getTargetNodeId(RM_CLASS_OP_DEFINE), 0u);
  EXPECT_EQ(c->getTargetNodeId(RM_CLASS_OP_UNDEFINE), 0u);
  EXPECT_EQ(c->getTargetNodeId(RM_CLASS_OP_GET_ATTRS), 0u);
  EXPECT_EQ(there->getTargetNodeId(RM_RSRC_OP_SET_ATTRS), 0x1234u);
  // Start and stop go to the node itself while it is available.
  engine.nodeState = [](unsigned) { return 0x09; };  // member, host membership
  EXPECT_EQ(there->getTargetNodeId(RM_RSRC_OP_ONLINE), 0x1234u);
  engine.nodeState = [](unsigned) { return 0x0d; };  // its qord is not connected
  EXPECT_EQ(there->getTargetNodeId(RM_RSRC_OP_ONLINE), 0u);
  leader = 1;  // this node leads
  // The leader does not send the request to itself, so the target is 0. A leader number without a
  // node in the class gives 0 as well, and the request then stays here.
  EXPECT_EQ(c->getTargetNodeId(RM_CLASS_OP_SET_ATTRS), 0u);
  leader = 7;  // no such node
  EXPECT_EQ(c->getTargetNodeId(RM_CLASS_OP_SET_ATTRS), 0u);
  delete c;
}

// Calls the applied and committed callbacks by hand and records in `calls` which hooks they reach
// and in which order. Applied callbacks fill the change list, while committed ones lead to quorum,
// version and protection updates. `calls` is cleared between parts so that each comparison covers
// one change.
TEST_F(PeerNodes, CommittedChanges) {
  defineDomain("2.3.1.0");
  addRow({"here", {1}, {localId()}, cu_get_version_1(), "K", {"here"}});
  PeerNodeRccp* c = makeNodes();
  std::vector<std::string> calls;
  engine.hooks.setMixedVersions = [&](unsigned v) {
    calls.push_back("mixed " + std::to_string(v));
  };
  engine.hooks.updateOpQuorumState = [&] { calls.push_back("quorum"); };
  engine.hooks.updateCritRsrcProtection = [&] { calls.push_back("protection"); };
  engine.hooks.updMixedVersions = [&] { calls.push_back("updmixed"); };
  engine.hooks.tieBreakerExists = [](const char* n) { return n && *n; };
  engine.hooks.tieBreakerActivate = [&](const char* n) { calls.push_back(std::string("on ") + n); };
  engine.hooks.tieBreakerDeactivate = [&](const char* n) {
    calls.push_back(std::string("off ") + n);
  };
  engine.hooks.prepNewTALMVerLcl = [&](unsigned v) {
    calls.push_back("prep " + std::to_string(v));
  };
  engine.hooks.setTALMActiveVersion = [&](const char* v) {
    calls.push_back(std::string("active ") + v);
  };
  engine.hooks.sendCompleteToGroupServices = [&](const char* v) {
    calls.push_back(std::string("complete ") + v);
  };

  // Two nodes added, one removed: the list counts them; no name changes.
  qk_value_t names[2];
  names[0].ptr_char = const_cast<char*>("a");
  names[1].ptr_char = const_cast<char*>("");
  // One array with a name and an empty text, and one without elements: the first must keep both
  // places in the change entry, the second must leave the entry's `names` null.
  qk_array_t* nn = RMMakeArrayImm(QK_CHAR_PTR_ARRAY, 2, names);
  qk_array_t* none = RMMakeArrayImm(QK_CHAR_PTR_ARRAY, 0, nullptr);
  // With two arguments the second one is the single value and not a count: the array holds the
  // number 5, as the change entry confirms below. The four-argument attribute list is reused with
  // it for both added nodes.
  qk_array_t* num = RMMakeArrayImm(QK_UINT32_ARRAY, 5);
  qk_array_t* id = RMMakeArrayImm(QK_UINT64_ARRAY, 0x5555);
  rm_attribute_value add[4] = {{pn::kNodeNames, QK_CHAR_PTR_ARRAY, {}},
                               {pn::kNodeList, QK_UINT32_ARRAY, {}},
                               {pn::kNodeIDs, QK_UINT64_ARRAY, {}},
                               {pn::kTALMVersion, QK_CHAR_PTR, {}}};
  add[0].rm_value.ptr_array = nn;
  add[1].rm_value.ptr_array = num;
  add[2].rm_value.ptr_array = id;
  add[3].rm_value.ptr_char = const_cast<char*>("2.3.0.10");
  qk_resource_handle_t h{};
  c->newResourceApplied(&h, add, 4, nullptr);
  add[0].rm_value.ptr_array = none;
  c->newResourceApplied(&h, add, 4, nullptr);
  qk_resource_handle_t gone;
  // A removal passes nothing but the handle, so the change entry can hold the node id 0x7777 taken
  // from it, while its node number stays 0.
  cu_gen_resource_handle_1(&gone, 2, 0x7777, 3, 1);
  c->delResourceApplied(&gone, nullptr);
  const NodeChgList* l = c->getNodeChgList();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->adds, 2u);
  EXPECT_EQ(l->removes, 1u);
  EXPECT_EQ(l->changes, 0u);
  ASSERT_EQ(l->entries[0].nameCount, 2u);
  EXPECT_STREQ(l->entries[0].names[0], "a");
  EXPECT_STREQ(l->entries[0].names[1], "") << "empty names are kept in change entries";
  EXPECT_EQ(l->entries[0].nodeNumber, 5u);
  EXPECT_EQ(l->entries[1].names, nullptr);
  EXPECT_EQ(l->entries[2].nodeId, 0x7777u);
  EXPECT_EQ(l->entries[2].nodeNumber, 0u);
  c->chgQORDomainDefn(DI_TABLE_CHANGE);  // nothing to hand on
  c->freeNodeChgList();
  EXPECT_EQ(c->getNodeChgList(), nullptr);
  // The 17th entry is the first that does not fit into 16, so it forces the second doubling; with
  // 16 entries the capacity would still be 16.
  for (int i = 0; i < 17; ++i) c->delResourceApplied(&gone, nullptr);
  EXPECT_EQ(c->getNodeChgList()->capacity, 32u) << "8, 16, then 32 entries";
  c->freeNodeChgList();

  // A new node of another version makes the domain mixed and quorum is evaluated again.
  c->newResourceCommitted(&h, add, 4, nullptr);
  EXPECT_EQ(c->getNodeCount(), 2u);
  c->delResourceCommitted(&gone, nullptr);
  EXPECT_EQ(c->getNodeCount(), 1u);
  EXPECT_EQ(calls, (std::vector<std::string>{"mixed 1", "quorum", "quorum"}));
  calls.clear();

  // Class changes: the same override triggers nothing; the tie-breaker switch activates the new
  // one when applied and leaves the old one at commit; a version change starts and ends.
  auto u32 = [](int id, uint32_t v) {
    rm_attribute_value x{id, QK_UINT32, {}};
    x.rm_value.val_uint32 = v;
    return x;
  };
  // 0 is the value the class already has. The callback compares it with the present value and does
  // nothing when they are equal, so a repeated commit has no side effects.
  rm_attribute_value same = u32(pn::kOpQuorumOverride, 0);
  c->chgClassCommitted(&same, 1, nullptr);
  EXPECT_TRUE(calls.empty());
  rm_attribute_value tbv{pn::kOpQuorumTieBreaker, QK_CHAR_PTR, {}};
  tbv.rm_value.ptr_char = const_cast<char*>("disk");
  c->chgClassApplied(&tbv, 1, nullptr);
  c->chgClassCommitted(&tbv, 1, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"on disk", "off Operator"}));
  EXPECT_STREQ(c->getOpQuorumTieBreaker(), "disk");
  calls.clear();
  rm_attribute_value crit = u32(pn::kClassCritRsrcProtMethod, 4);
  c->chgClassCommitted(&crit, 1, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"quorum", "protection"}));
  calls.clear();
  rm_attribute_value start[2] = {{pn::kCommittedTALMVersion, QK_CHAR_PTR, {}},
                                 u32(pn::kActiveVersionChanging, 3)};
  start[0].rm_value.ptr_char = const_cast<char*>("2.3.1.5");
  c->chgClassCommitted(start, 2, nullptr);
  rm_attribute_value again = u32(pn::kActiveVersionChanging, 7);
  c->chgClassCommitted(&again, 1, nullptr);  // non-zero to non-zero: nothing
  rm_attribute_value end = u32(pn::kActiveVersionChanging, 0);
  c->chgClassCommitted(&end, 1, nullptr);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"prep " + std::to_string(0x02030105), "active 2.3.1.5"}))
      << "from 2.3.1.0 no completion is sent to group services";

  // The local node's committed version is recorded; another node's is not.
  PeerNodeRcp* here = c->findRcpByNodeId(localId());
  rm_attribute_value ver{pn::kTALMVersion, QK_CHAR_PTR, {}};
  ver.rm_value.ptr_char = const_cast<char*>("9.9.9.9");
  here->chgResourceCommitted(&ver, 1, nullptr);
  EXPECT_EQ(c->getLocalVersion(), "9.9.9.9");
  rm_attribute_value nm{pn::kNodeNames, QK_CHAR_PTR_ARRAY, {}};
  nm.rm_value.ptr_array = nn;
  here->chgResourceApplied(&nm, 1, nullptr);
  EXPECT_EQ(c->getNodeChgList()->changes, 1u);
  EXPECT_EQ(c->getNodeChgList()->entries[0].nodeId, localId());
  c->freeNodeChgList();
  // Each array is paired with its type, since freeing needs to know whether the elements are texts
  // with memory of their own or plain numbers. They are freed last because the callbacks above use
  // them up to the end.
  std::pair<qk_array_t*, qk_data_type_t> arrays[] = {{nn, QK_CHAR_PTR_ARRAY},
                                                     {none, QK_CHAR_PTR_ARRAY},
                                                     {num, QK_UINT32_ARRAY},
                                                     {id, QK_UINT64_ARRAY}};
  for (auto [a, type] : arrays) {
    qk_value_t v{};
    v.ptr_array = a;
    cu_free_value_1(type, &v);
  }
  delete c;
}

TEST_F(PeerNodes, DomainDefinitionTableSkipsIncompleteRowsAndTakesEightNames) {
  defineDomain("2.3.1.0");
  RMTree* tree = rmcp->getTree();
  tree->closeTable(PeerNodeRccp::makeResourceTable(tree));
  // The table exists but is empty, so 0 is returned; the 1 at the end comes from the single
  // complete row.
  EXPECT_EQ(PeerNodeRccp::setQORDomainDefn(tree), 0) << "no rows: no table";
  std::vector<std::string> ten;
  // Two names more than a node may have in the definition table. The row must still be accepted,
  // as the return value shows.
  for (int i = 0; i < 10; ++i) ten.push_back("n" + std::to_string(i));
  addRow({"n", {1}, {0x11}, "2.3.1.0", "K", ten});
  addRow({"x", {}, {0x22}, "2.3.1.0", "K", {"x"}});
  // qord does not run here: the peer-domain table takes effect at its next start.
  EXPECT_EQ(PeerNodeRccp::setQORDomainDefn(tree), 1);
}

}  // namespace
}  // namespace configrm

namespace configrm {
namespace {

// Node numbers for new nodes: the search starts after the last one assigned (over again from 1
// once the counters meet at the end of a 512 block), skips numbers in use, never assigns 2047
// itself, and refuses a given number in use.
TEST(NodeNumbers, AssignedFromTheSearchPosition) {
  // `max` and `last` are the counters before the call and the two After fields those expected
  // afterwards. In `asked` a 0 requests a free number and any other value is a given number;
  // `given` is the same list once it is filled in.
  struct Case {
    const char* what;
    std::vector<unsigned> taken;
    unsigned max, last;
    std::vector<unsigned> asked;
    bool ok;
    std::vector<unsigned> given;
    unsigned maxAfter, lastAfter;
  };
  // With 1, 2, 4 and 5 in use and last 3, the search skips 4 and 5 and gives 6 and 7, so both
  // counters end at 7. Given numbers do not raise them: asking for 9 and 0 with last 1 gives 9 and
  // 2, and both counters become 2. If every number is given, `last` still moves to the start of
  // the search, here from 1 to 2.
  const Case cases[] = {
      {"one after the last", {1, 2, 3}, 3, 3, {0}, true, {4}, 4, 4},
      {"numbers in use are skipped", {1, 2, 4, 5}, 3, 3, {0, 0}, true, {6, 7}, 7, 7},
      {"the search starts over at 1", {}, 511, 511, {0}, true, {1}, 511, 1},
      {"unless the counters differ", {}, 600, 511, {0}, true, {512}, 600, 512},
      {"2045 and 2046 in use", {2045, 2046}, 2046, 2044, {0}, false, {}, 0, 0},
      {"2047 may still be given", {2045, 2046}, 2046, 2044, {2047}, true, {2047}, 2046, 2045},
      {"a given number in use", {7}, 7, 7, {7}, false, {}, 0, 0},
      {"given and assigned", {1}, 1, 1, {9, 0}, true, {9, 2}, 2, 2},
      {"all given: the counters keep the start", {1}, 1, 1, {5}, true, {5}, 1, 2},
  };
  for (const Case& c : cases) {
    // Indexed by the node number itself, so 2048 places cover 0 to 2047.
    std::vector<bool> taken(2048, false);
    for (unsigned t : c.taken) taken[t] = true;
    unsigned max = c.max, last = c.last;
    std::vector<unsigned> numbers = c.asked;
    ASSERT_EQ(PeerNodeRccp::assignNodeNumbers(taken, &max, &last, numbers), c.ok) << c.what;
    // After a refusal the counters and the list are not looked at, so the After values of those
    // cases are mere fillers.
    if (!c.ok) continue;
    EXPECT_EQ(numbers, c.given) << c.what;
    EXPECT_EQ(max, c.maxAfter) << c.what;
    EXPECT_EQ(last, c.lastAfter) << c.what;
  }
}

// What an add request names is checked before any host is asked: the engine is reached only
// with a request that passes, and with the hosts and numbers it gives.
TEST_F(PeerNodes, AddRequestIsCheckedBeforeAnyHostIsAsked) {
  defineDomain("2.3.1.0");
  addRow({"here", {1}, {localId()}, cu_get_version_1(), "K", {"here"}});
  PeerNodeRccp* c = makeNodes();
  std::vector<cls::Engine::NewNode> asked;
  // 9 is not an accepted force value, so it shows whether the engine was reached and wrote its
  // own.
  unsigned askedForce = 9;
  // An engine that asks no host: addNodes stores what it gets through pointers to the test's
  // variables and hands back a made-up handle. An empty `asked` after a request then proves that
  // the check refused it beforehand.
  struct Recording : qk_test::ConfigEngine {
    std::vector<cls::Engine::NewNode>* asked;
    unsigned* force;
    void addNodes(const std::vector<NewNode>& nodes, unsigned f, const char*,
                  qk_resource_handle_t* first, cu_error_t** warning) override {
      *asked = nodes;
      *force = f;
      *first = qk_resource_handle_t{};
      first->id[3] = 77;
      *warning = nullptr;
    }
  };
  auto recording = std::make_unique<Recording>();  // installed instead of the fixture's
  Recording& rec = *recording;
  rec.asked = &asked;
  rec.force = &askedForce;
  rec.memberCount = [] { return 1; };
  // Both helpers return an allocated array that the caller frees. The texts array is built from
  // literals, which live for the whole program.
  auto u32s = [](std::vector<unsigned> v) {
    std::vector<qk_value_t> e(v.size());
    for (size_t i = 0; i < v.size(); ++i) e[i].val_uint32 = v[i];
    return RMMakeArrayImm(QK_UINT32_ARRAY, uint32_t(e.size()), e.data());
  };
  auto texts = [](std::vector<const char*> v) {
    std::vector<qk_value_t> e(v.size());
    for (size_t i = 0; i < v.size(); ++i) e[i].ptr_char = const_cast<char*>(v[i]);
    return RMMakeArrayImm(QK_CHAR_PTR_ARRAY, uint32_t(e.size()), e.data());
  };
  struct Case {
    const char* what;
    std::vector<unsigned> nodeList;  // the first host's NodeList; empty: not given
    bool withName;
    int extraAttr;                 // another attribute id given, -1 none
    // The types also set how many options are sent, so a case can leave out the later ones or put
    // a wrong type in first place.
    std::vector<int> optionTypes;  // the options' element types (names, numbers, force)
    std::vector<const char*> further;
    std::vector<unsigned> numbers;
    unsigned force;
    uint32_t errorId;  // 0: reaches the engine
    int msg;
  };
  // The message number tells refusals with the same error id apart: under 0x1E, 64 is a bad force
  // value, 65 a number list of another length than the names, and 66 a number that is repeated or
  // out of range. An empty number list is allowed, so the force 2 case gets past that check to the
  // one it tests.
  const Case cases[] = {
      {"just a name", {}, true, -1, {}, {}, {}, 0, 0, 0},
      {"no name", {}, false, -1, {}, {}, {}, 0, 0x18006, 5},
      {"NodeList of 0", {0}, true, -1, {}, {}, {}, 0, 0x22, 73},
      {"NodeList of 2048", {2048}, true, -1, {}, {}, {}, 0, 0x22, 73},
      {"NodeList of two", {3, 4}, true, -1, {}, {}, {}, 0, 0x22, 73},
      {"a read-only attribute", {}, true, pn::kNodeIDs, {}, {}, {}, 0, 0x10006, 1},
      {"names not texts", {}, true, -1, {QK_UINT32}, {}, {}, 0, 2, 41},
      {"equal numbers",
       {},
       true,
       -1,
       {QK_CHAR_PTR_ARRAY, QK_UINT32_ARRAY},
       {"a", "b"},
       {5, 5},
       0,
       0x1E,
       66},
      {"two zeros count as equal",
       {},
       true,
       -1,
       {QK_CHAR_PTR_ARRAY, QK_UINT32_ARRAY},
       {"a", "b"},
       {0, 0},
       0,
       0x1E,
       66},
      {"a number above 2047",
       {},
       true,
       -1,
       {QK_CHAR_PTR_ARRAY, QK_UINT32_ARRAY},
       {"a"},
       {2048},
       0,
       0x1E,
       66},
      {"the first host's number again",
       {5},
       true,
       -1,
       {QK_CHAR_PTR_ARRAY, QK_UINT32_ARRAY},
       {"a"},
       {5},
       0,
       0x1E,
       66},
      {"fewer numbers than names",
       {},
       true,
       -1,
       {QK_CHAR_PTR_ARRAY, QK_UINT32_ARRAY},
       {"a", "b"},
       {5},
       0,
       0x1E,
       65},
      {"force 2",
       {},
       true,
       -1,
       {QK_CHAR_PTR_ARRAY, QK_UINT32_ARRAY, QK_UINT32},
       {"a"},
       {},
       2,
       0x1E,
       64},
      {"further hosts with numbers and force",
       {4},
       true,
       -1,
       {QK_CHAR_PTR_ARRAY, QK_UINT32_ARRAY, QK_UINT32},
       {"a", "b"},
       {6, 0},
       1,
       0,
       0},
  };
  for (const Case& k : cases) {
    std::vector<rm_attribute_value> v;
    if (k.withName) {
      rm_attribute_value n{pn::kName, QK_CHAR_PTR, {}};
      n.rm_value.ptr_char = const_cast<char*>("n9");
      v.push_back(n);
    }
    // Starts as null so that the free at the end of the loop can run in every case; freeing null
    // does nothing.
    qk_array_t* list = nullptr;
    if (!k.nodeList.empty()) {
      list = u32s(k.nodeList);
      rm_attribute_value n{pn::kNodeList, QK_UINT32_ARRAY, {}};
      n.rm_value.ptr_array = list;
      v.push_back(n);
    }
    qk_array_t* ids = nullptr;
    if (k.extraAttr == pn::kNodeIDs) {
      qk_value_t one{};
      one.val_uint64 = 5;
      ids = RMMakeArrayImm(QK_UINT64_ARRAY, 1, &one);
      rm_attribute_value n{pn::kNodeIDs, QK_UINT64_ARRAY, {}};
      n.rm_value.ptr_array = ids;
      v.push_back(n);
    }
    qk_structured_data_t* sd = nullptr;
    if (!k.optionTypes.empty()) {
      sd = cu_new_sd_1(unsigned(k.optionTypes.size()));
      sd->count = uint32_t(k.optionTypes.size());
      for (size_t i = 0; i < k.optionTypes.size(); ++i) {
        sd->elements[i].data_type = qk_data_type_t(k.optionTypes[i]);
        if (k.optionTypes[i] == QK_CHAR_PTR_ARRAY)
          sd->elements[i].value.ptr_array = texts(k.further);
        if (k.optionTypes[i] == QK_UINT32_ARRAY) sd->elements[i].value.ptr_array = u32s(k.numbers);
        if (k.optionTypes[i] == QK_UINT32) sd->elements[i].value.val_uint32 = k.force;
      }
    }
    asked.clear();
    RMDefineResourceResponse r(0, "", noSend);
    c->defineResource(&r, sd, v.data(), unsigned(v.size()));
    if (k.errorId) {
      ASSERT_NE(r.error(), nullptr) << k.what;
      EXPECT_EQ(uint32_t(r.error()->cu_error_id), k.errorId) << k.what;
      EXPECT_EQ(r.error()->cu_msg_num, k.msg) << k.what;
      EXPECT_TRUE(asked.empty()) << k.what << ": no host is asked";
    } else {
      EXPECT_EQ(r.error(), nullptr) << k.what;
      // The first host comes from the attributes and the further ones from the options, so further
      // host i is found at index 1 + i. A number that was not given arrives as 0, which leaves the
      // choice to the engine.
      ASSERT_EQ(asked.size(), 1 + k.further.size()) << k.what;
      EXPECT_EQ(asked[0].host, "n9");
      EXPECT_EQ(asked[0].number, k.nodeList.empty() ? 0u : k.nodeList[0]) << k.what;
      for (size_t i = 0; i < k.further.size(); ++i) {
        EXPECT_EQ(asked[1 + i].host, k.further[i]) << k.what;
        EXPECT_EQ(asked[1 + i].number, k.numbers.empty() ? 0u : k.numbers[i]) << k.what;
      }
      EXPECT_EQ(askedForce, k.force) << k.what;
    }
    // The number arrays hold their values inside the one block, so a plain free is enough. The
    // options below contain arrays of their own and are released by type instead.
    std::free(list);
    std::free(ids);
    if (sd) {
      qk_value_t sv{};
      sv.ptr_sd = sd;
      cu_free_value_1(QK_SD_PTR, &sv);
    }
  }
  // Without quorum no host is asked either.
  rec.memberCount = [] { return 0; };
  rm_attribute_value n{pn::kName, QK_CHAR_PTR, {}};
  n.rm_value.ptr_char = const_cast<char*>("n9");
  // Emptied first, since the last case of the loop reached the engine and left its hosts here,
  // which would hide the result of this check.
  asked.clear();
  RMDefineResourceResponse r(0, "", noSend);
  c->defineResource(&r, nullptr, &n, 1);
  ASSERT_NE(r.error(), nullptr);
  EXPECT_EQ(r.error()->cu_error_id, 0x21);
  EXPECT_TRUE(asked.empty());
  delete c;
  // The recording engine goes after the class that used it, and the fixture's engine is then
  // installed again, so the tear-down does not meet a pointer to the destroyed one.
  recording.reset();
  cls::installEngine(&engine);
}

}  // namespace
}  // namespace configrm

#include "rm/config/engine/remote/cfd_harvest.h"
#include "rm/config/engine/remote/cfd_nodes.h"
#include "rm/config/engine/remote/cfd_parallel.h"

namespace configrm {
namespace {

// The targets of the nodes that are not group members: every row whose number no member has,
// named after the node (its first further name when it has no name of its own), marked as
// holding the configuration.
TEST_F(PeerNodes, NodesOutsideTheGroupAsTargets) {
  addRow({"n1", {1}, {0x11}, "2.3.1.0", "K1", {"n1"}});
  addRow({"n2", {2}, {0x22}, "2.3.1.0", "K2", {"n2"}});
  // Without a name of its own this node must appear under its first further name, as "n3.alias" in
  // the expected lists.
  addRow({"", {3}, {0x33}, "2.3.1.0", "K3", {"n3.alias"}});
  addRow({"nonumber", {}, {0x44}, "2.3.1.0", "K4", {}});
  // n2's one interface; the others have none.
  {
    RMTree* tree = rmcp->getTree();
    RMBaseTable* t =
        RMCreateResourceTable(tree, "/ZOV/NetworkInterface/Resources", ni::persResAttrs,
                              ni::kPersResCount, "ResourceHandle", nullptr, 0);
    qk_resource_handle_t h;
    cu_gen_resource_handle_1(&h, 3, 0x22, 1, 1);
    qk_value_t one{};
    // The interface belongs to n2 through this NodeIDs value. It must equal the id in n2's row, or
    // n2 would come out without an address.
    one.val_uint64 = 0x22;
    qk_value_t vh{}, vname{}, vid{}, vaddr{};
    vh.ptr_rsrc_handle = &h;
    vname.ptr_char = const_cast<char*>("eth0");
    vid.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, 1, &one);
    vaddr.ptr_char = const_cast<char*>("198.18.0.2");
    t->addRowV(4, "ResourceHandle", QK_RSRC_HANDLE_PTR, &vh, "Name", QK_CHAR_PTR, &vname, "NodeIDs",
               QK_UINT64_ARRAY, &vid, "IPAddress", QK_CHAR_PTR, &vaddr);
    cu_free_value_1(QK_UINT64_ARRAY, &vid);
    tree->closeTable(t);
  }
  struct Case {
    const char* what;
    std::vector<wy_gs_provider_t> members;
    std::vector<std::string> names;
  };
  // A member's node number is in the upper 16 bits and its instance in the lower ones: (3u << 16)
  // | 7 is node 3, instance 7. A member value of 0 is node number 0, which equals what a row
  // without a number reads as, so that row is left out.
  const Case cases[] = {
      {"no members: every node", {}, {"n1", "n2", "n3.alias", "nonumber"}},
      {"members 1 and 3 (any instance)", {1u << 16, (3u << 16) | 7}, {"n2", "nonumber"}},
      {"a member numbered 0 hides the node without a number", {0}, {"n1", "n2", "n3.alias"}},
  };
  for (const Case& k : cases) {
    QORTargetVector* out = nullptr;
    // The vector is made by the call and belongs to the test, which deletes it after reading. The
    // names are copied out first.
    getNodeInfo(&out, rmcp->getTree(), nullptr, k.members.data(), unsigned(k.members.size()));
    ASSERT_NE(out, nullptr) << k.what;
    std::vector<std::string> names;
    for (int i = 0; i < out->numTargets(); ++i) {
      auto* h = static_cast<HarvestInfo*>(out->getTargetByIndex(unsigned(i)));
      names.push_back(h->getName());
      EXPECT_EQ(h->configured, 1u) << k.what;
      // The rows with a number follow the pattern id = 0x11 * number, so number 2 must give 0x22.
      // The one row without a number has 0x44 and needs its own branch.
      EXPECT_EQ(h->getNodeId(), h->nodeNumber == 0 ? 0x44u : 0x11u * h->nodeNumber) << k.what;
      if (h->getNodeId() == 0x22) {
        ASSERT_EQ(h->getNumIpAddrs(), 1u) << k.what;
        EXPECT_STREQ(h->getIpAddr(0), "198.18.0.2");
      } else {
        EXPECT_EQ(h->getNumIpAddrs(), 0u) << k.what << " " << h->getName();
      }
    }
    // The order of the targets is not part of what is tested, so the names are sorted. The
    // expected lists must be written sorted as well: "n3.alias" comes before "nonumber" because
    // digits sort before letters.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, k.names) << k.what;
    delete out;
  }
}

}  // namespace
}  // namespace configrm

namespace configrm {
namespace {

// After a committed update the class follows the committed rows: a row added elsewhere becomes
// a resource, a removed one leaves, and the cached node-number counters are the committed ones.
TEST_F(PeerNodes, CommittedRowsAndClassValuesAreFollowed) {
  defineDomain("2.3.1.0");
  addRow({"here", {1}, {localId()}, cu_get_version_1(), "K", {"here"}});
  qk_resource_handle_t there = addRow({"there", {2}, {0x1234}, "2.3.1.0", "K2", {"there"}});
  RMTree* tree = rmcp->getTree();
  tree->closeTable(RMCreateResourceTable(tree, "/ZOV/NetworkInterface/Resources", ni::persResAttrs,
                                         ni::kPersResCount, "ResourceHandle", nullptr, 0));
  PeerNodeRccp* c = makeNodes();
  int quorum = 0;
  engine.hooks.updateOpQuorumState = [&] { ++quorum; };
  engine.hooks.updMixedVersions = [] {};
  // A first call with unchanged rows sets the baseline: it must not evaluate quorum, so that the
  // count after the second call stems from the changes made in between.
  c->syncCommittedRows();
  EXPECT_EQ(c->getNodeCount(), 2u);
  EXPECT_EQ(quorum, 0) << "nothing changed, nothing evaluated";

  addRow({"new", {3}, {0x3333}, "2.3.1.0", "K3", {"new"}});
  // The row is removed in the table alone, and the class still has its resource object for node
  // 0x1234. Closing that gap is the work of syncCommittedRows.
  c->getResourceTable()->deleteRows("ResourceHandle == $RH", &there);
  RMColumn counters[2] = {{"MaxNodeNumAllocated", QK_UINT32, {}},
                          {"LastNodeNumAssigned", QK_UINT32, {}}};
  counters[0].value.val_uint32 = 3;
  counters[1].value.val_uint32 = 3;
  // The selection is needed before setRowValues, which addresses a row by its index in it, and is
  // freed afterwards. Writing the counters here leaves the values cached in the class out of date
  // until the next sync.
  c->getClassTable()->select();
  c->getClassTable()->setRowValues(0, counters, 2);
  c->getClassTable()->freeSelection();
  c->syncCommittedRows();
  // One node came and one went, so the count alone proves nothing; the lookups by node id below
  // show which nodes are there.
  EXPECT_EQ(c->getNodeCount(), 2u);
  PeerNodeRcp* added = c->findRcpByNodeId(0x3333);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->getNodeNumber(), 3u);
  EXPECT_STREQ(added->getName(), "new");
  EXPECT_EQ(c->findRcpByNodeId(0x1234), nullptr);
  EXPECT_EQ(c->getNodeChgList(), nullptr) << "handed to qord's table and freed";
  EXPECT_EQ(c->getMaxNodeNumAllocated(), 3u);
  EXPECT_EQ(c->getLastNodeNumAssigned(), 3u);
  // At least one evaluation is required and not an exact number, since an added and a removed node
  // may each cause one.
  EXPECT_GE(quorum, 1);
  delete c;
}

}  // namespace
}  // namespace configrm

namespace configrm {
namespace {

// A removal takes offline nodes only: a handle of no node and an online node are answered on
// their own, the offline ones go to the engine together and share its answer; bad options
// refuse every handle.
TEST_F(PeerNodes, RemovalTakesOfflineNodesOnly) {
  defineDomain("2.3.1.0");
  addRow({"here", {1}, {localId()}, cu_get_version_1(), "K", {"here"}});
  qk_resource_handle_t up = addRow({"up", {2}, {0x22}, "2.3.1.0", "K2", {"up"}});
  qk_resource_handle_t down = addRow({"down", {3}, {0x33}, "2.3.1.0", "K3", {"down"}});
  qk_resource_handle_t gone = addRow({"gone", {4}, {0x44}, "2.3.1.0", "K4", {"gone"}});
  PeerNodeRccp* c = makeNodes();
  // Keeps the handles and the force value it was given and, with `fail` set, raises the
  // no-majority error after recording them. The failing case can therefore still check what was
  // passed in.
  struct Recording : qk_test::ConfigEngine {
    std::vector<qk_resource_handle_t> asked;
    unsigned force = 9;
    bool fail = false;
    void removeNodes(const std::vector<qk_resource_handle_t>& h, unsigned f) override {
      asked = h;
      force = f;
      if (fail) CFDException("removeNodes", __LINE__, __FILE__, CFD_E_NO_MAJORITY, CFDMSG_2632_072);
    }
  };
  auto rec = std::make_unique<Recording>();
  rec->nodeState = [](unsigned n) { return n == 2 ? 0x09 : 0; };  // node 2 online
  // The class keeps the state it last worked out, so it must be updated after the hook is set.
  // Without this call node 2 would still count as offline and be passed to the engine.
  c->findRcpByNodeNumber(2)->updateOpState();
  qk_resource_handle_t none;
  // Class id 2 makes it a node handle, but no row has it, which is the case of a handle without a
  // node.
  cu_gen_resource_handle_1(&none, 2, 0x99, 9, 1);
  qk_resource_handle_t handles[4] = {none, up, down, gone};
  auto u32 = [](std::vector<std::pair<int, uint32_t>> e) {
    qk_structured_data_t* sd = cu_new_sd_1(unsigned(e.size()));
    sd->count = uint32_t(e.size());
    for (size_t i = 0; i < e.size(); ++i) {
      sd->elements[i].data_type = qk_data_type_t(e[i].first);
      sd->elements[i].value.val_uint32 = e[i].second;
    }
    return sd;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<int, uint32_t>> options;  // empty: none
    bool fail;
    std::vector<int> answers;  // error id per handle (0: removed)
    unsigned force;            // as the engine got it; 9: not asked
  };
  // The answers follow the order of `handles`: unknown 0x10008, online 0x10, then the two offline
  // nodes. Bad options are found before the nodes are looked at, so even the unknown handle gets
  // 0x1E in those cases.
  const Case cases[] = {
      {"no options", {}, false, {0x10008, 0x10, 0, 0}, 0},
      {"force", {{QK_UINT32, 1}}, false, {0x10008, 0x10, 0, 0}, 1},
      {"the engine's error goes to every accepted node", {}, true, {0x10008, 0x10, 0x21, 0x21}, 0},
      {"force 2", {{QK_UINT32, 2}}, false, {0x1E, 0x1E, 0x1E, 0x1E}, 9},
      {"force of another type", {{QK_INT32, 1}}, false, {0x1E, 0x1E, 0x1E, 0x1E}, 9},
      {"two options", {{QK_UINT32, 1}, {QK_UINT32, 1}}, false, {0x1E, 0x1E, 0x1E, 0x1E}, 9},
  };
  for (const Case& k : cases) {
    rec->asked.clear();
    rec->force = 9;
    rec->fail = k.fail;
    qk_structured_data_t* sd = k.options.empty() ? nullptr : u32(k.options);
    RMUndefineResourcesResponse r(0, "", noSend);
    c->undefineResources(&r, sd, handles, 4);
    std::free(sd);
    EXPECT_TRUE(r.isDone()) << k.what;
    ASSERT_EQ(r.entries().size(), 4u) << k.what;
    for (size_t i = 0; i < 4; ++i) {
      bool found = false;
      // Finds each answer by its handle, because the refused nodes and those answered by the
      // engine need not come back in the order of the request.
      for (const auto& e : r.entries())
        if (cu_rsrcs_are_same_1(&e.handle, &handles[i])) {
          found = true;
          EXPECT_EQ(e.error.get() ? int(e.error.get()->cu_error_id) : 0, k.answers[i])
              << k.what << " handle " << i;
        }
      EXPECT_TRUE(found) << k.what << " handle " << i;
    }
    EXPECT_EQ(rec->force, k.force) << k.what;
    // The 9 set before each call doubles as the mark for "not asked". Where the engine was asked,
    // it must have received exactly the two offline nodes in one call.
    EXPECT_EQ(rec->asked.size(), k.force == 9 ? 0u : 2u) << k.what;
  }
  delete c;
  rec.reset();
  cls::installEngine(&engine);
}

}  // namespace
}  // namespace configrm

namespace configrm {
namespace {

// A known node whose names or key a committed update changed: the new names go to qord's node
// table (the change list is handed on and freed) and the trusted host list holds the node's key
// under its first name, the new key once that changed. The first look at the rows only records
// them.
TEST_F(PeerNodes, CommittedNamesAndKeyOfAKnownNodeAreFollowed) {
  defineDomain("2.3.1.0");
  std::string keys[2];
  for (std::string& k : keys) {
    sec_buffer_s *pvt = nullptr, *pub = nullptr;
    ASSERT_EQ(sec_generate_rsa_localhost_token(0x2001, &pvt, &pub), 0);
    // The key is binary and may hold zero bytes, so it is copied with its length. The copy is
    // needed as both tokens are released right after.
    k.assign(static_cast<const char*>(pub->value), size_t(pub->length));
    sec_release_host_token(&pvt);
    sec_release_host_token(&pub);
  }
  // The list exists (as on a node that was prepared).
  qk::make_dirs(qk::path("/var/qk/cfg"), 0755);
  std::ofstream(qk::path("/var/qk/cfg/qk_has.thl")).close();
  // The buffer borrows the memory of `keys[0]` and is not released here. The stored entry gives
  // the list some content under a host name that the checks below do not use.
  sec_buffer_s seed{qk_int32_t(keys[0].size()), keys[0].data()};
  ASSERT_EQ(sec_store_host_token("seed", &seed), 0);
  // Gives an empty string when the host is not listed, so one comparison covers both a missing
  // entry and a wrong key.
  auto trusted = [](const char* host) {
    sec_buffer_s* got = nullptr;
    if (sec_get_host_token(host, &got) != 0) return std::string();
    std::string k(static_cast<const char*>(got->value), size_t(got->length));
    sec_release_host_token(&got);
    return k;
  };
  addRow({"here", {1}, {localId()}, cu_get_version_1(), keys[0], {"here"}});
  qk_resource_handle_t there = addRow({"there", {2}, {0x1234}, "2.3.1.0", keys[0], {"there"}});
  RMTree* tree = rmcp->getTree();
  tree->closeTable(RMCreateResourceTable(tree, "/ZOV/NetworkInterface/Resources", ni::persResAttrs,
                                         ni::kPersResCount, "ResourceHandle", nullptr, 0));
  PeerNodeRccp* c = makeNodes();
  engine.hooks.updateOpQuorumState = [] {};
  engine.hooks.updMixedVersions = [] {};
  // The first sync only takes note of the present names and keys. Without it the later call would
  // have nothing to compare with and could not see the change.
  c->syncCommittedRows();
  EXPECT_EQ(trusted("there"), "") << "nothing changed: the list is not touched";

  qk_value_t names[2]{};
  // The new first name is "renamed", and the old name moves to second place. The entry in the list
  // must follow the first one, so the old name appears nowhere in it.
  names[0].ptr_char = const_cast<char*>("renamed");
  names[1].ptr_char = const_cast<char*>("there");
  qk_array_t* renamed = RMMakeArrayImm(QK_CHAR_PTR_ARRAY, 2, names);
  RMColumn col{"NodeNames", QK_CHAR_PTR_ARRAY, {}};
  col.value.ptr_array = renamed;
  c->getResourceTable()->setValuesByKey(&there, &col, 1);
  qk_value_t v{};
  v.ptr_array = renamed;
  // The array can go once it is written to the row; it is freed by type because its elements are
  // texts.
  cu_free_value_1(QK_CHAR_PTR_ARRAY, &v);
  c->syncCommittedRows();
  EXPECT_EQ(trusted("renamed"), keys[0]);
  EXPECT_EQ(c->getNodeChgList(), nullptr) << "handed to qord's table and freed";

  qk_binary_t* key = cu_new_binary_1(keys[1].data(), uint32_t(keys[1].size()));
  col = {"PublicKey", QK_BINARY_PTR, {}};
  col.value.ptr_binary = key;
  c->getResourceTable()->setValuesByKey(&there, &col, 1);
  std::free(key);
  // The name stays and the key changes this time, so the entry for "renamed" must be replaced by
  // the second key and not be kept as already present.
  c->syncCommittedRows();
  EXPECT_EQ(trusted("renamed"), keys[1]);
  EXPECT_EQ(trusted("there"), "") << "only the first name is listed";
  delete c;
}

}  // namespace
}  // namespace configrm
