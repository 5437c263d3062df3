// ZOV.TieBreaker on one node: the type list read from DefinableTypes, the checks of a define in
// their order (version, names, types, periods, heartbeat support, NodeInfo names), removal of
// the predefined and the active tie-breaker refused, and the predefined tie-breakers queued for
// a new domain version.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_rsrc.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/kit/tests/class_fixture.h"
#include "rm/config/peernode/peernode.h"
#include "rm/config/tiebreaker/tiebreaker.h"
#include "testing/configrm_engine.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

using namespace talm_rmf;
using class_test::noSend;
using class_test::textOf;

// Drives the tie-breaker class and its resources in one process: a test builds a one-member
// domain, fills the type list, calls an operation with a response object and checks the error ids
// and text collected there. Tests that need the tables call currentDomain before withTypes, since
// without a domain the class table is null. Tests that commit also point pTieBreakerRccp at their
// class and clear it before deleting the class. After operations on the domain, several tests
// check that verUpdUses is back at 0.
class TieBreakers : public class_test::TieBreakerFixture {
 protected:
  // A current domain of the given active version with quorum.
  void currentDomain(const char* version) {
    // A fatal assertion inside a helper returns only from that helper, so the macro is needed to
    // stop here when defining the domain failed. For the same reason, a failure in currentDomain
    // does not end the calling test.
    ASSERT_NO_FATAL_FAILURE(defineLocalDomain());
    PeerDomainRcp* d = pd->findRcpByName("dom1");
    // The handle is copied before the object is removed and deleted, so the replacement domain
    // keeps the identity of "dom1" while taking the version the test asked for.
    qk_resource_handle_t h = *d->getResourceHandle();
    pd->removeRcp(d);
    delete d;
    pCurrentDomain = new PeerDomainRcp(&h, "dom1", pd, 12347, 12348, 657, version, 0, 1);
    ASSERT_NE(make("ZOV.PeerNode"), nullptr);
    // One member lets changes be committed without sending to other nodes;
    // ChangesAreCommittedAndTheClassFollows later raises the count to 3 to see a define refused.
    engine.memberCount = [] { return 1; };
  }
  // The class made once to create its tables, DefinableTypes written, made again.
  TieBreakerRccp* withTypes(const std::vector<const char*>& names) {
    // This first object serves only to get the class table into being. The list written to it is
    // picked up by the second object, which the caller owns and deletes.
    auto* c =
        new TieBreakerRccp(const_cast<char*>("ZOV.TieBreaker"), RM_OBJECT_TYPE_DEFAULT, rmcp.get());
    std::vector<qk_structured_data_t*> sds;
    std::vector<qk_value_t> el;
    for (const char* n : names) {
      qk_structured_data_t* sd = cu_new_sd_1(2);
      sd->count = 2;
      sd->elements[0].data_type = QK_CHAR_PTR;
      sd->elements[0].value.ptr_char = const_cast<char*>(n);
      sd->elements[1].data_type = QK_CHAR_PTR;
      sds.push_back(sd);
      qk_value_t v{};
      v.ptr_sd = sd;
      el.push_back(v);
    }
    RMColumn col{"DefinableTypes", QK_SD_PTR_ARRAY, {}};
    col.value.ptr_array = RMMakeArrayImm(QK_SD_PTR_ARRAY, uint32_t(el.size()), el.data());
    c->getClassTable()->setRowValues(0, &col, 1);
    cu_free_value_1(QK_SD_PTR_ARRAY, &col.value);
    // Plain free releases just the outer structure; its first element points at the caller's
    // string, which must not be freed here.
    for (auto* s : sds) std::free(s);
    delete c;
    return new TieBreakerRccp(const_cast<char*>("ZOV.TieBreaker"), RM_OBJECT_TYPE_DEFAULT,
                              rmcp.get());
  }
  // Puts a tie-breaker in place without defineResource, so none of the define checks run and
  // nothing is committed. The row is of type Operator whatever the name, so "disk" or "Fail" made
  // here is not a SCSI or Fail tie-breaker until a test rewrites its Type.
  qk_resource_handle_t addTieBreaker(TieBreakerRccp* c, const char* name) {
    qk_resource_handle_t h;
    cu_gen_resource_handle_1(&h, 6, 1, 1, 1);
    // The last id word comes from a counter, 101 for a test's first call, so the handles made
    // within one test differ from one another.
    h.id[3] = ++serial;
    qk_value_t vh{}, vn{}, vt{};
    vh.ptr_rsrc_handle = &h;
    vn.ptr_char = const_cast<char*>(name);
    vt.ptr_char = const_cast<char*>("Operator");
    c->getResourceTable()->addRowV(3, "ResourceHandle", QK_RSRC_HANDLE_PTR, &vh, "Name",
                                   QK_CHAR_PTR, &vn, "Type", QK_CHAR_PTR, &vt);
    rm_attribute_value v[2] = {{tb::kName, QK_CHAR_PTR, {}}, {tb::kVariety, QK_UINT32, {}}};
    v[0].rm_value.ptr_char = const_cast<char*>(name);
    v[1].rm_value.val_uint32 = 1;
    c->createRCP(&h, v, 2);
    return h;
  }
  uint32_t serial = 100;
};

// A short form of an attribute for the case tables. The loops turn it into an rm_attribute_value
// and choose text or number by type; the field that does not fit the type is ignored.
struct V {
  int id;
  qk_data_type_t type;
  uint32_t number;
  const char* text;
};
V num(int id, uint32_t n) { return {id, QK_UINT32, n, nullptr}; }
V txt(int id, const char* t) { return {id, QK_CHAR_PTR, 0, t}; }

// Each row of the table breaks a rule of define and expects one error, found by its id and a piece
// of its text. A NodeInfo that names an unknown node is tried separately, because it needs an
// array value that V cannot carry.
TEST_F(TieBreakers, DefineChecks) {
  currentDomain("2.3.1.0");
  TieBreakerRccp* c = withTypes({"SCSI", "Operator", "Fail", "Custom"});
  EXPECT_EQ(c->typeCount(), 4u);
  EXPECT_EQ(c->getFuncTable("SCSI"), &tb_scsi);
  EXPECT_EQ(c->getFuncTable("Custom"), nullptr) << "listed, but no module";
  // This takes the name "Operator", so the case that defines another tie-breaker with that name
  // fails with 0x18024.
  addTieBreaker(c, "Operator");
  // "scsi" is refused although "SCSI" is listed, so type names are compared with regard to case,
  // unlike the keys in parse_scsi_info. The last case gives PreReserveWaitTime twice and also
  // leaves out Type; the expected error is the one for the duplicate, which fixes the order of the
  // two checks.
  struct Case {
    std::vector<V> v;
    int error;
    const char* inText;
  } cases[] = {
      {{txt(tb::kName, "t"), txt(tb::kType, "SCSI"), num(tb::kHeartbeatPeriod, 31)},
       0x27,
       "\"HeartbeatPeriod\" is larger than the maximum period allowed of 30 seconds"},
      {{txt(tb::kName, "t"), txt(tb::kType, "Operator"), num(tb::kHeartbeatPeriod, 5)},
       0x27,
       "2632-094"},
      {{txt(tb::kName, "t"), txt(tb::kType, "scsi")}, 0x27, "\"scsi\" does not exist"},
      {{txt(tb::kName, "t"), txt(tb::kType, "Custom")}, 0x27, "2632-093"},
      {{txt(tb::kName, "Operator"), txt(tb::kType, "Fail")}, 0x18024, "\"Operator\""},
      {{txt(tb::kName, "t")}, 0x18006, "\"Type\""},
      {{txt(tb::kName, "t"),
        txt(tb::kType, "Fail"),
        {tb::kResourceHandle, QK_RSRC_HANDLE_PTR, 0, nullptr}},
       0x10006,
       "2632-001"},
      {{txt(tb::kName, "t"), num(tb::kPreReserveWaitTime, 1), num(tb::kPreReserveWaitTime, 1)},
       0x18004,
       "PreReserveWaitTime"},
  };
  for (const Case& k : cases) {
    std::vector<rm_attribute_value> v;
    for (const V& x : k.v) {
      // The value starts out empty and stays so for a type that is neither string nor number, as
      // in the ResourceHandle case, where the attribute's presence is enough to be refused.
      rm_attribute_value a{x.id, x.type, {}};
      if (x.type == QK_CHAR_PTR)
        a.rm_value.ptr_char = const_cast<char*>(x.text);
      else if (x.type == QK_UINT32)
        a.rm_value.val_uint32 = x.number;
      v.push_back(a);
    }
    RMDefineResourceResponse r(0, "", noSend);
    c->defineResource(&r, nullptr, v.data(), unsigned(v.size()));
    EXPECT_TRUE(r.isDone());
    ASSERT_NE(r.error(), nullptr) << k.v.size();
    std::string text = textOf(r.error());
    EXPECT_EQ(r.error()->cu_error_id, k.error) << text;
    if (k.inText) {
      EXPECT_NE(text.find(k.inText), std::string::npos) << text;
    }
  }
  // The refused defines must leave no hold on the domain's version update.
  EXPECT_EQ(pCurrentDomain->verUpdUses(), 0u);

  // NodeInfo naming a node the domain does not have.
  qk_structured_data_t* sd = cu_new_sd_1(2);
  sd->count = 2;
  sd->elements[0].data_type = QK_CHAR_PTR;
  sd->elements[0].value.ptr_char = const_cast<char*>("nowhere");
  sd->elements[1].data_type = QK_CHAR_PTR;
  sd->elements[1].value.ptr_char = const_cast<char*>("HOST=1");
  qk_value_t el{};
  el.ptr_sd = sd;
  rm_attribute_value v[3] = {{tb::kName, QK_CHAR_PTR, {}},
                             {tb::kType, QK_CHAR_PTR, {}},
                             {tb::kNodeInfo, QK_SD_PTR_ARRAY, {}}};
  v[0].rm_value.ptr_char = const_cast<char*>("t");
  v[1].rm_value.ptr_char = const_cast<char*>("SCSI");
  v[2].rm_value.ptr_array = RMMakeArrayImm(QK_SD_PTR_ARRAY, 1, &el);
  // The array is still used by the define below and is released with its contents by
  // cu_free_value_1, so only the structure built here is freed at this point.
  std::free(sd);
  RMDefineResourceResponse r(0, "", noSend);
  c->defineResource(&r, nullptr, v, 3);
  ASSERT_NE(r.error(), nullptr);
  EXPECT_EQ(r.error()->cu_error_id, 0x27);
  EXPECT_NE(textOf(r.error()).find("\"nowhere\""), std::string::npos) << textOf(r.error());
  cu_free_value_1(QK_SD_PTR_ARRAY, &v[2].rm_value);
  delete c;
}

TEST_F(TieBreakers, OlderDomainVersionRefused) {
  currentDomain("2.3.0.9");
  TieBreakerRccp* c = withTypes({"Operator"});
  rm_attribute_value v[2] = {{tb::kName, QK_CHAR_PTR, {}}, {tb::kType, QK_CHAR_PTR, {}}};
  v[0].rm_value.ptr_char = const_cast<char*>("t");
  v[1].rm_value.ptr_char = const_cast<char*>("Operator");
  RMDefineResourceResponse r(0, "", noSend);
  c->defineResource(&r, nullptr, v, 2);
  ASSERT_NE(r.error(), nullptr);
  EXPECT_EQ(r.error()->cu_error_id, 0x20);
  EXPECT_NE(textOf(r.error()).find("requires TALM version 2.3.0.10 but only version 2.3.0.9"),
            std::string::npos)
      << textOf(r.error());
  // Nothing is predefined for such a version; above it, two tie-breakers and two class changes.
  // The update takes its class ids and node number from the daemon's manager.
  pRmcp = rmcp.get();
  RMVerUpd* u = pCurrentDomain->getVerUpd();
  TieBreakerRccp::createPredefined(u, 0x02030009);
  EXPECT_EQ(u->queuedChanges(), 0u);
  TieBreakerRccp::createPredefined(u, 0x0203000a);
  EXPECT_EQ(u->queuedChanges(), 4u);
  // The queued changes were only to be counted, so they are dropped before the hold taken by
  // getVerUpd is given back.
  u->clearUpdates();
  pCurrentDomain->relVerUpd();
  delete c;
}

TEST_F(TieBreakers, RemovalOfPredefinedAndActiveRefused) {
  currentDomain("2.3.1.0");
  rmcp->useDomainTree(pCurrentDomain->domainId());  // as online makes it: commits land here
  TieBreakerRccp* c = withTypes({"Operator", "Fail"});
  pTieBreakerRccp = c;  // the engine's commit makes the class follow the rows
  qk_resource_handle_t hs[4] = {
      addTieBreaker(c, "Operator"), addTieBreaker(c, "Fail"), addTieBreaker(c, "disk"), {}};
  // A copy of the handle of "disk" with another last word. addTieBreaker has handed out 101 to 103
  // here, so 9999 belongs to no tie-breaker and has to be answered with 0x10008.
  hs[3] = hs[2];
  hs[3].id[3] = 9999;
  RMUndefineResourcesResponse r(0, "", noSend);
  c->undefineResources(&r, nullptr, hs, 4);
  EXPECT_TRUE(r.isDone());
  // Answers do not keep the order of the request. The refused handles come first, so the unknown
  // one, asked for last, is entry 2, and "disk", asked for third, is entry 3 because it is
  // answered after the commit.
  ASSERT_EQ(r.entries().size(), 4u);
  EXPECT_EQ(r.entries()[0].error.get()->cu_error_id, 0x27);
  EXPECT_NE(textOf(r.entries()[0].error.get()).find("\"Operator\""), std::string::npos);
  EXPECT_NE(textOf(r.entries()[1].error.get()).find("2632-091"), std::string::npos);
  EXPECT_EQ(r.entries()[2].error.get()->cu_error_id, 0x10008);
  // The one that passed is committed: answered without an error, and the class has it no more.
  EXPECT_EQ(std::memcmp(&r.entries()[3].handle, &hs[2], sizeof hs[2]), 0);
  EXPECT_EQ(r.entries()[3].error.get(), nullptr) << textOf(r.entries()[3].error.get());
  EXPECT_EQ(c->findRcpByName("disk"), nullptr);
  EXPECT_NE(c->findRcpByName("Operator"), nullptr);
  EXPECT_EQ(pCurrentDomain->verUpdUses(), 0u);

  // Class attributes are read-only; the type list too.
  rm_attribute_value v{tb::kDefinableTypes, QK_SD_PTR_ARRAY, {}};
  RMAttributeIdResponse s(0, "", noSend);
  // Even a caller that passes a single read-only attribute gets an entry for it with its own
  // error, here 0x10005.
  c->setClassAttributeValues(&s, &v, 1);
  ASSERT_EQ(s.entries().size(), 1u);
  EXPECT_EQ(s.entries()[0].error.get()->cu_error_id, 0x10005);
  // Cleared before the delete so that the global does not point at a destroyed class.
  pTieBreakerRccp = nullptr;
  delete c;
}

// Shows that a change is judged attribute by attribute: the response has one entry for each
// refused attribute, and one that passes its own check gets none. In the first case Type is
// acceptable and unanswered, while the heartbeat is measured against the stored type Operator and
// not against the SCSI given beside it.
TEST_F(TieBreakers, ChangesCheckedAgainstTheStoredType) {
  currentDomain("2.3.1.0");
  TieBreakerRccp* c = withTypes({"SCSI", "Operator", "Fail"});
  addTieBreaker(c, "other");
  addTieBreaker(c, "op");  // of type Operator, which cannot heartbeat
  TieBreakerRcp* t = c->findRcpByName("op");
  ASSERT_NE(t, nullptr);
  struct Case {
    const char* what;
    std::vector<V> v;
    // Pairs of attribute id and error id in the order the entries are expected. The second case
    // expects two, so checking goes on after the first refusal, where a define reports a single
    // error.
    std::vector<std::pair<int, int>> answers;
  } cases[] = {
      {"heartbeat on the stored type, even with a new type",
       {txt(tb::kType, "SCSI"), num(tb::kHeartbeatPeriod, 5)},
       {{tb::kHeartbeatPeriod, 0x27}}},
      {"name taken, bad period",
       {txt(tb::kName, "other"), num(tb::kReleaseRetryPeriod, 31)},
       {{tb::kName, 0x18024}, {tb::kReleaseRetryPeriod, 0x27}}},
      {"read-only", {num(tb::kVariety, 1)}, {{tb::kVariety, 0x10005}}},
  };
  for (const Case& k : cases) {
    std::vector<rm_attribute_value> v;
    for (const V& x : k.v) {
      rm_attribute_value a{x.id, x.type, {}};
      if (x.type == QK_CHAR_PTR)
        a.rm_value.ptr_char = const_cast<char*>(x.text);
      else
        a.rm_value.val_uint32 = x.number;
      v.push_back(a);
    }
    RMAttributeIdResponse r(0, "", noSend);
    t->setAttributeValues(&r, v.data(), unsigned(v.size()));
    EXPECT_TRUE(r.isDone()) << k.what;
    // The sizes must agree before the loop below indexes the entries by the expected answers.
    ASSERT_EQ(r.entries().size(), k.answers.size()) << k.what;
    for (size_t i = 0; i < k.answers.size(); ++i) {
      EXPECT_EQ(r.entries()[i].id, k.answers[i].first) << k.what;
      ASSERT_NE(r.entries()[i].error.get(), nullptr) << k.what;
      EXPECT_EQ(r.entries()[i].error.get()->cu_error_id, k.answers[i].second) << k.what;
    }
  }
  // Nothing was written to the row.
  int ids[] = {tb::kDeviceInfo};
  RMAttributeValueResponse got(0, "", noSend);
  t->getAttributeValues(&got, ids, 1);
  ASSERT_EQ(got.entries().size(), 1u);
  EXPECT_EQ(got.entries()[0].value.ptr_char, nullptr);
  EXPECT_EQ(pCurrentDomain->verUpdUses(), 0u);
  delete c;
}

// Changes that pass their checks are committed to the domain (here the group is this node
// alone), and the class follows the committed rows: a define makes the tie-breaker, a change of
// Name renames it, a removal takes it away. With other members in the group this stand-alone
// engine cannot send, and the change is refused whole.
TEST_F(TieBreakers, ChangesAreCommittedAndTheClassFollows) {
  currentDomain("2.3.1.0");
  rmcp->useDomainTree(pCurrentDomain->domainId());
  TieBreakerRccp* c = withTypes({"SCSI", "Operator", "Fail"});
  pTieBreakerRccp = c;
  // Returns the error id, or 0 on success, and writes the new handle only on success, so a refused
  // define leaves the caller's handle as it was.
  auto define = [&](const std::vector<V>& values, qk_resource_handle_t* h) {
    std::vector<rm_attribute_value> v;
    for (const V& x : values) {
      rm_attribute_value a{x.id, x.type, {}};
      if (x.type == QK_CHAR_PTR)
        a.rm_value.ptr_char = const_cast<char*>(x.text);
      else
        a.rm_value.val_uint32 = x.number;
      v.push_back(a);
    }
    RMDefineResourceResponse r(0, "", noSend);
    c->defineResource(&r, nullptr, v.data(), unsigned(v.size()));
    EXPECT_TRUE(r.isDone());
    if (h && !r.error()) *h = r.handle();
    return r.error() ? r.error()->cu_error_id : 0;
  };
  auto deviceInfo = [&](const char* name) {
    TieBreakerRcp* t = c->findRcpByName(name);
    // "(none)" keeps a missing tie-breaker apart from one without device information, which reads
    // as an empty string.
    if (!t) return std::string("(none)");
    int ids[] = {tb::kDeviceInfo};
    RMAttributeValueResponse got(0, "", noSend);
    t->getAttributeValues(&got, ids, 1);
    const char* v = got.entries().size() == 1 ? got.entries()[0].value.ptr_char : nullptr;
    return std::string(v ? v : "");
  };
  // HeartbeatPeriod 30 for "disk" is the largest value accepted; DefineChecks has 31 refused.
  struct Case {
    const char* name;
    std::vector<V> values;
    const char* deviceInfo;
  } cases[] = {
      {"op",
       {txt(tb::kName, "op"), txt(tb::kType, "Operator"), num(tb::kPostReserveWaitTime, 30)},
       ""},
      {"disk",
       {txt(tb::kName, "disk"), txt(tb::kType, "SCSI"), num(tb::kHeartbeatPeriod, 30),
        txt(tb::kDeviceInfo, "HOST=0 CHAN=0 ID=1 LUN=0")},
       "HOST=0 CHAN=0 ID=1 LUN=0"},
  };
  qk_resource_handle_t disk{};
  for (const Case& k : cases) {
    qk_resource_handle_t h{};
    EXPECT_EQ(define(k.values, &h), 0) << k.name;
    TieBreakerRcp* t = c->findRcpByName(k.name);
    ASSERT_NE(t, nullptr) << k.name;
    // The handle in the response must be that of the tie-breaker now found by name, which shows
    // the class was updated from the committed row before define returned.
    EXPECT_EQ(std::memcmp(t->getResourceHandle(), &h, sizeof h), 0) << k.name;
    EXPECT_EQ(deviceInfo(k.name), k.deviceInfo) << k.name;
    // Ends up as the handle of the last case, which the rename and removal below rely on, so
    // "disk" has to stay last in the table.
    disk = h;
  }
  // A change of Name and DeviceInfo.
  rm_attribute_value chg[2] = {{tb::kName, QK_CHAR_PTR, {}}, {tb::kDeviceInfo, QK_CHAR_PTR, {}}};
  chg[0].rm_value.ptr_char = const_cast<char*>("disk2");
  chg[1].rm_value.ptr_char = const_cast<char*>("HOST=1");
  {
    RMAttributeIdResponse r(0, "", noSend);
    c->findRcpByName("disk")->setAttributeValues(&r, chg, 2);
    EXPECT_TRUE(r.isDone());
    for (const auto& e : r.entries()) EXPECT_EQ(e.error.get(), nullptr) << textOf(e.error.get());
  }
  EXPECT_EQ(c->findRcpByName("disk"), nullptr);
  ASSERT_NE(c->findRcpByName("disk2"), nullptr);
  // A rename keeps the resource: the new name leads to the same handle, and the old name finds
  // nothing.
  EXPECT_EQ(std::memcmp(c->findRcpByName("disk2")->getResourceHandle(), &disk, sizeof disk), 0);
  EXPECT_EQ(deviceInfo("disk2"), "HOST=1");
  // Removal.
  {
    RMUndefineResourcesResponse r(0, "", noSend);
    c->undefineResources(&r, nullptr, &disk, 1);
    ASSERT_EQ(r.entries().size(), 1u);
    EXPECT_EQ(r.entries()[0].error.get(), nullptr) << textOf(r.entries()[0].error.get());
  }
  EXPECT_EQ(c->findRcpByName("disk2"), nullptr);
  EXPECT_NE(c->findRcpByName("op"), nullptr);
  // Other members: this engine cannot send; nothing is committed.
  engine.memberCount = [] { return 3; };
  // The refused define must leave no trace, neither a tie-breaker named "late" nor a hold on the
  // version update.
  EXPECT_EQ(define({txt(tb::kName, "late"), txt(tb::kType, "Operator")}, nullptr), 0x10001);
  EXPECT_EQ(c->findRcpByName("late"), nullptr);
  EXPECT_EQ(pCurrentDomain->verUpdUses(), 0u);
  pTieBreakerRccp = nullptr;
  delete c;
}

// NodeInfo is kept with node ids and read back with node names, without nodes that are gone.
TEST_F(TieBreakers, NodeInfoByNodeIdInTheRow) {
  currentDomain("2.3.1.0");
  {
    // The node's row is written straight into the table, giving name "n1" the node id 0x11. Both
    // directions of the NodeInfo conversion depend on this pair.
    RMTree* tree = rmcp->getTree();
    RMBaseTable* t = PeerNodeRccp::makeResourceTable(tree);
    qk_resource_handle_t h;
    cu_gen_resource_handle_1(&h, 2, 0x11, 1, 1);
    qk_value_t vh{}, vn{}, vid{}, vnum{}, one{};
    one.val_uint32 = 1;
    vh.ptr_rsrc_handle = &h;
    vn.ptr_char = const_cast<char*>("n1");
    vid.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, uint64_t(0x11));
    vnum.ptr_array = RMMakeArrayImm(QK_UINT32_ARRAY, 1, &one);
    t->addRowV(5, "ResourceHandle", QK_RSRC_HANDLE_PTR, &vh, "Name", QK_CHAR_PTR, &vn, "NodeIDs",
               QK_UINT64_ARRAY, &vid, "NodeList", QK_UINT32_ARRAY, &vnum, "Variety", QK_UINT32,
               &one);
    cu_free_value_1(QK_UINT64_ARRAY, &vid);
    cu_free_value_1(QK_UINT32_ARRAY, &vnum);
    tree->closeTable(t);
  }
  // The class made by currentDomain came before the row was written, so it is made again to take
  // up "n1".
  delete pPeerNodeRccp;
  ASSERT_NE(make("ZOV.PeerNode"), nullptr);
  ASSERT_NE(pPeerNodeRccp->findRcpByName("n1"), nullptr);

  // Builds one NodeInfo element, a node given by name or by id followed by its device text. The
  // strings are borrowed, so the caller releases the result with plain free.
  auto element = [](qk_data_type_t t, qk_value_t node, const char* info) {
    qk_structured_data_t* sd = cu_new_sd_1(2);
    sd->count = 2;
    sd->elements[0].data_type = t;
    sd->elements[0].value = node;
    sd->elements[1].data_type = QK_CHAR_PTR;
    sd->elements[1].value.ptr_char = const_cast<char*>(info);
    qk_value_t v{};
    v.ptr_sd = sd;
    return v;
  };
  qk_value_t name{};
  name.ptr_char = const_cast<char*>("n1");
  qk_value_t in[1] = {element(QK_CHAR_PTR, name, "HOST=1")};
  qk_array_t* given = RMMakeArrayImm(QK_SD_PTR_ARRAY, 1, in);
  std::free(in[0].ptr_sd);
  // Conversion for storing: "n1" becomes the number 0x11, its data type changes to QK_UINT64, and
  // the device text is carried over unchanged.
  qk_array_t* stored = TieBreakerRccp::cvtNodeInfoToInt(given);
  ASSERT_EQ(stored->count, 1u);
  EXPECT_EQ(stored->elements[0].ptr_sd->elements[0].data_type, QK_UINT64);
  EXPECT_EQ(stored->elements[0].ptr_sd->elements[0].value.val_uint64, 0x11u);
  EXPECT_STREQ(stored->elements[0].ptr_sd->elements[1].value.ptr_char, "HOST=1");

  // A row holding that node and one that left the domain.
  qk_value_t id{}, gone{};
  id.val_uint64 = 0x11;
  gone.val_uint64 = 0x99;
  // The departed node 0x99 stands first on purpose: after it is dropped, "n1" has to move up to
  // element 0 of an array whose count is 1.
  qk_value_t two[2] = {element(QK_UINT64, gone, "old"), element(QK_UINT64, id, "HOST=1")};
  qk_value_t row{};
  row.ptr_array = RMMakeArrayImm(QK_SD_PTR_ARRAY, 2, two);
  std::free(two[0].ptr_sd);
  std::free(two[1].ptr_sd);
  TieBreakerRccp* c = withTypes({"SCSI"});
  qk_resource_handle_t h = addTieBreaker(c, "disk");
  qk_value_t key{};
  key.ptr_rsrc_handle = &h;
  // The row is changed after the tie-breaker object was made, so the value read below has to come
  // from the table and not from the object's creation.
  c->getResourceTable()->setValueByKey(key, QK_RSRC_HANDLE_PTR, "NodeInfo", QK_SD_PTR_ARRAY, row);
  int ids[] = {tb::kNodeInfo};
  RMAttributeValueResponse got(0, "", noSend);
  c->findRcpByName("disk")->getAttributeValues(&got, ids, 1);
  ASSERT_EQ(got.entries().size(), 1u);
  const qk_array_t* a = got.entries()[0].value.ptr_array;
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->count, 1u);
  EXPECT_STREQ(a->elements[0].ptr_sd->elements[0].value.ptr_char, "n1");
  EXPECT_STREQ(a->elements[0].ptr_sd->elements[1].value.ptr_char, "HOST=1");
  // row, given and stored are separate arrays, and each is released once. The array read through a
  // belongs to the response and is not freed here.
  cu_free_value_1(QK_SD_PTR_ARRAY, &row);
  qk_value_t f{};
  f.ptr_array = given;
  cu_free_value_1(QK_SD_PTR_ARRAY, &f);
  f.ptr_array = stored;
  cu_free_value_1(QK_SD_PTR_ARRAY, &f);
  delete c;
}

// Activation takes the row's device values; Operator and Fail never hold a reservation; a SCSI
// tie-breaker without a complete address stays inactive and sends nothing.
TEST_F(TieBreakers, ActivateAndReserve) {
  // find_scsi_sg_name passes its device names through qk::path as well, so its 128 probes stay
  // inside the test root and do not reach disks of the machine.
  qk::make_dirs(qk::path("/dev"), 0755);  // no /dev/sg* in the root
  currentDomain("2.3.1.0");
  TieBreakerRccp* c = withTypes({"SCSI", "Operator", "Fail"});
  // Type and DeviceInfo are rewritten after addTieBreaker, so activation has to take them from the
  // row as it now stands.
  auto add = [&](const char* name, const char* type, const char* device) {
    qk_resource_handle_t h = addTieBreaker(c, name);
    qk_value_t key{}, t{}, d{};
    key.ptr_rsrc_handle = &h;
    t.ptr_char = const_cast<char*>(type);
    d.ptr_char = const_cast<char*>(device);
    c->getResourceTable()->setValueByKey(key, QK_RSRC_HANDLE_PTR, "Type", QK_CHAR_PTR, t);
    c->getResourceTable()->setValueByKey(key, QK_RSRC_HANDLE_PTR, "DeviceInfo", QK_CHAR_PTR, d);
    return c->findRcpByName(name);
  };
  // "disk" activates although no device matches, because scsi_init accepts a complete address and
  // leaves the search to scsi_reserve, which then denies. "half" lacks CHAN and LUN, so scsi_init
  // refuses it with message 2632-106, and a reserve on the inactive tie-breaker is denied too.
  struct Case {
    const char* name;
    const char* type;
    const char* device;
    bool activates;
    int reserve;
  } cases[] = {
      {"op", "Operator", "", true, kTbPending},
      {"fail", "Fail", "", true, kTbDenied},
      {"disk", "SCSI", "HOST=0 CHAN=0 ID=4 LUN=0", true, kTbDenied},  // no such device
      {"half", "SCSI", "HOST=0 ID=4", false, kTbDenied},
  };
  for (const Case& k : cases) {
    TieBreakerRcp* t = add(k.name, k.type, k.device);
    ASSERT_NE(t, nullptr);
    if (k.activates) {
      EXPECT_NO_THROW(t->activate()) << k.name;
    } else {
      try {
        t->activate();
        // Reached only when activate returns normally, which would mean that an incomplete address
        // was accepted.
        ADD_FAILURE() << k.name;
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("2632-106"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(t->isActive(), k.activates) << k.name;
    EXPECT_EQ(t->reserve(), k.reserve) << k.name;
    // A pending answer must not count as held any more than a denied one.
    EXPECT_FALSE(t->isReserved()) << k.name;
    t->release();
    EXPECT_FALSE(t->isReserved()) << k.name;
    // Runs for "half" as well, so deactivating a tie-breaker that never became active must not
    // throw.
    EXPECT_NO_THROW(t->deactivate()) << k.name;
    EXPECT_FALSE(t->isActive()) << k.name;
  }
  delete c;
}

// Without a domain the class can still be made and deleted, but it has no class table, and a
// request to monitor a class attribute is answered with error 6.
TEST_F(TieBreakers, WithoutADomain) {
  auto* c =
      new TieBreakerRccp(const_cast<char*>("ZOV.TieBreaker"), RM_OBJECT_TYPE_DEFAULT, rmcp.get());
  EXPECT_EQ(c->getClassTable(), nullptr);
  EXPECT_EQ(pTieBreakerRccp, nullptr) << "the engine sets it, not the class";
  rm_monitoring_data m{2, 0};
  RMAttributeValueResponse r(0, "", noSend);
  c->startMonitoringClassAttrs(&r, &m, 1);
  ASSERT_EQ(r.entries().size(), 1u);
  EXPECT_EQ(r.entries()[0].error.get()->cu_error_id, 6);
  delete c;
}

}  // namespace
}  // namespace configrm
