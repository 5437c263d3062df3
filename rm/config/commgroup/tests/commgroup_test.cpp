// ZOV.CommunicationGroup on one node: no tables without a domain; the checks of a define (in
// request order, the reserved names, the value checks through topology services' own command);
// groups made from rows as an applied update makes them; changes answered per failing value;
// removal refused while an interface names the group; the queued rows an update commits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_rsrc.h"
#include "rm/config/commgroup/cgrecords.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/kit/tests/class_fixture.h"
#include "rm/config/netif/netif.h"
#include "testing/configrm_engine.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

using namespace talm_rmf;
using class_test::noSend;
using class_test::textOf;

// One value of a request: a number or a text, by the attribute's type.
struct V {
  int id;
  qk_data_type_t type;
  uint32_t number = 0;
  const char* text = nullptr;
};
V num(int id, uint32_t n) { return {id, QK_UINT32, n, nullptr}; }
V txt(int id, const char* t) { return {id, QK_CHAR_PTR, 0, t}; }
std::vector<rm_attribute_value> values(const std::vector<V>& vs) {
  std::vector<rm_attribute_value> out;
  for (const V& v : vs) {
    rm_attribute_value x{v.id, v.type, {}};
    if (v.type == QK_CHAR_PTR)
      x.rm_value.ptr_char = const_cast<char*>(v.text);
    else
      x.rm_value.val_uint32 = v.number;
    out.push_back(x);
  }
  return out;
}

class CommGroups : public class_test::ClassFixture {
 protected:
  void SetUp() override {
    // Topology services' value check: refuses 99 for either tunable.
    qk::make_dirs(qk::path("/usr/sbin/talm/bin"), 0755);
    put("/usr/sbin/talm/bin/qkwyts", "#!/bin/sh\ncase \"$2\" in *:99) exit 1;; esac\nexit 0\n");
    ::chmod(qk::path("/usr/sbin/talm/bin/qkwyts").c_str(), 0755);
    put("/opt/nim/run", "#!/bin/sh\n");
    ::chmod(qk::path("/opt/nim/run").c_str(), 0755);
    put("/opt/nim/plain", "");
    ::chmod(qk::path("/opt/nim/plain").c_str(), 0644);
    ClassFixture::SetUp();
  }
  // A domain defined on this node and current, with quorum over its (no) defined nodes.
  void currentDomain() {
    ASSERT_NO_FATAL_FAILURE(defineLocalDomain());
    pCurrentDomain = pd->findRcpByName("dom1");
    ASSERT_NE(make("ZOV.PeerNode"), nullptr);
    engine.memberCount = [] { return 1; };
  }
  // A group's row written and its resource made, as an applied update does on every node.
  CommunicationGroupRcp* addGroup(CommunicationGroupRccp* c, const char* name) {
    qk_resource_handle_t h;
    cu_gen_resource_handle_1(&h, 4, 1, 1, 1);
    h.id[3] = ++serial;
    qk_value_t vh{}, vn{}, vone{}, vfour{}, vvar{};
    vh.ptr_rsrc_handle = &h;
    vn.ptr_char = const_cast<char*>(name);
    vone.val_uint32 = 1;
    vfour.val_uint32 = 4;
    vvar.val_uint32 = 1;
    c->getResourceTable()->addRowV(8, "ResourceHandle", QK_RSRC_HANDLE_PTR, &vh, "Name",
                                   QK_CHAR_PTR, &vn, "Variety", QK_UINT32, &vvar, "Sensitivity",
                                   QK_UINT32, &vfour, "Period", QK_UINT32, &vone, "UseBroadcast",
                                   QK_UINT32, &vone, "UseSourceRouting", QK_UINT32, &vone,
                                   "Priority", QK_UINT32, &vone);
    std::vector<rm_attribute_value> v = values({txt(cg::kName, name), num(cg::kVariety, 1)});
    return static_cast<CommunicationGroupRcp*>(c->createRCP(&h, v.data(), unsigned(v.size())));
  }
  unsigned defineError(CommunicationGroupRccp* c, const std::vector<V>& vs, std::string* text) {
    std::vector<rm_attribute_value> v = values(vs);
    RMDefineResourceResponse r(0, "", noSend);
    c->defineResource(&r, nullptr, v.data(), unsigned(v.size()));
    EXPECT_TRUE(r.isDone());
    if (!r.error()) return 0;
    if (text) *text = textOf(r.error());
    return r.error()->cu_error_id;
  }
  uint32_t serial = 100;
};

TEST_F(CommGroups, WithoutADomainNothingButAnswers) {
  auto* c = static_cast<CommunicationGroupRccp*>(make("ZOV.CommunicationGroup"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(pCommunicationGroupRccp, c);
  EXPECT_EQ(c->getClassTable(), nullptr);
  EXPECT_EQ(c->getResourceTable(), nullptr);
  RMEnumResourcesResponse en(0, "", noSend);
  c->enumerateResources(&en);
  EXPECT_TRUE(en.isDone());
  EXPECT_TRUE(en.handles().empty());
  qk_resource_handle_t h{};
  RMValidateResourceHandlesResponse va(0, "", noSend);
  c->validateResourceHandles(&va, &h, 1);
  ASSERT_EQ(va.entries().size(), 1u);
  EXPECT_EQ(va.entries()[0].error.get()->cu_error_id, 6u);
  EXPECT_EQ(defineError(c, {txt(cg::kName, "Net1")}, nullptr), 6u);
  delete c;
  EXPECT_EQ(pCommunicationGroupRccp, nullptr);
}

TEST_F(CommGroups, DefineChecksInRequestOrder) {
  currentDomain();
  auto* c = static_cast<CommunicationGroupRccp*>(make("ZOV.CommunicationGroup"));
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->getResourceTable(), nullptr);
  addGroup(c, "Existing");
  struct Case {
    std::vector<V> v;
    unsigned error;
    const char* inText;  // a part of the message, or null
  } cases[] = {
      {{txt(cg::kName, "CG12")}, 2, "2632-101"},
      {{txt(cg::kName, "CG")}, 2, "2632-101"},
      {{txt(cg::kName, "Existing")}, 0x18024, "\"Existing\""},
      {{txt(cg::kName, "N"), num(cg::kPeriod, 2), num(cg::kPeriod, 3)}, 0x18004, "Period"},
      {{txt(cg::kName, "N"), num(cg::kVariety, 1)}, 0x10006, "2632-001"},
      {{num(cg::kPeriod, 2)}, 0x18006, "\"Name\""},
      {{txt(cg::kName, "N"), num(cg::kUseBroadcast, 2)}, 0x1000f, "\"UseBroadcast\""},
      {{txt(cg::kName, "N"), num(cg::kSensitivity, 99)}, 0x1000f, "\"Sensitivity\""},
      {{txt(cg::kName, "N"), num(cg::kPeriod, 99)}, 0x1000f, "\"Period\""},
      {{txt(cg::kName, "N"), txt(cg::kNIMPathName, "")}, 0x1000f, "2632-037"},
      {{txt(cg::kName, "N"), txt(cg::kNIMPathName, "/opt/nim/none")}, 0x1000f, "2632-037"},
      {{txt(cg::kName, "N"), txt(cg::kNIMPathName, "/opt/nim/plain")}, 0x1000f, "2632-038"},
      {{txt(cg::kName, "N"), num(cg::kPriority, 1)}, 0x10014, nullptr},  // a number as text
      {{num(12, 1)}, 0x10006, nullptr},
      // The first failure decides: the reserved name before the bad switch.
      {{txt(cg::kName, "CG7"), num(cg::kUseBroadcast, 5)}, 2, "2632-101"},
  };
  cases[12].v[1].type = QK_CHAR_PTR;
  for (const Case& k : cases) {
    std::string text;
    EXPECT_EQ(defineError(c, k.v, &text), k.error) << k.v[0].id << " " << text;
    if (k.inText) {
      EXPECT_NE(text.find(k.inText), std::string::npos) << text;
    }
  }
  // Names that are not the engine's own, and values that pass, are committed to the domain
  // (here a domain of this one node) with the values given; no change stays queued in the
  // domain's update.
  for (const char* name : {"CG12a", "cg12", "Net1"}) {
    EXPECT_EQ(defineError(c,
                          {txt(cg::kName, name), num(cg::kSensitivity, 8),
                           txt(cg::kNIMPathName, "/opt/nim/run"), num(cg::kUseSourceRouting, 0)},
                          nullptr),
              0u)
        << name;
    CGInfo* row = nullptr;
    std::string sel = std::string("Name==\"") + name + "\"";
    CommunicationGroupRccp::getCGInfo(&row, pCurrentDomain->getVerUpd()->getTree(), sel.c_str());
    pCurrentDomain->relVerUpd();
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->Sensitivity, 8u);
    EXPECT_EQ(row->UseSourceRouting, 0u);
    EXPECT_STREQ(row->NIMPathName, "/opt/nim/run");
    CommunicationGroupRccp::freeCGInfo(row);
  }
  RMVerUpd* u = pCurrentDomain->getVerUpd();
  EXPECT_EQ(u->queuedChanges(), 0u);
  pCurrentDomain->relVerUpd();
  EXPECT_EQ(pCurrentDomain->verUpdUses(), 0u);
  delete c;
}

TEST_F(CommGroups, GroupsFromRowsAndTheirChanges) {
  currentDomain();
  auto* c = static_cast<CommunicationGroupRccp*>(make("ZOV.CommunicationGroup"));
  ASSERT_NE(c, nullptr);
  addGroup(c, "Net1");
  addGroup(c, "Net2");
  delete c;
  // A new class control point (as after an online) makes one resource per row.
  c = static_cast<CommunicationGroupRccp*>(make("ZOV.CommunicationGroup"));
  ASSERT_NE(c, nullptr);
  CommunicationGroupRcp* g = c->findRcpByName("Net2");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(c->findRcpByName("Net"), nullptr);

  int ids[] = {cg::kName, cg::kSensitivity};
  RMAttributeValueResponse got(0, "", noSend);
  g->getAttributeValues(&got, ids, 2);
  ASSERT_EQ(got.entries().size(), 2u);
  EXPECT_STREQ(got.entries()[0].value.ptr_char, "Net2");
  EXPECT_EQ(got.entries()[1].value.val_uint32, 4u);

  rm_monitoring_data mon{cg::kConfigChanged, 0};
  RMAttributeValueResponse dyn(0, "", noSend);
  g->startMonitoringResourceAttrs(&dyn, &mon, 1);
  ASSERT_EQ(dyn.entries().size(), 1u);
  EXPECT_EQ(dyn.entries()[0].value.val_uint32, 0u);

  struct Case {
    const char* what;
    std::vector<V> v;
    std::vector<std::pair<int, unsigned>> answers;
  } cases[] = {
      {"name", {txt(cg::kName, "Other")}, {{cg::kName, 0x10005}}},
      {"second fails",
       {num(cg::kUseBroadcast, 0), num(cg::kUseSourceRouting, 5)},
       {{cg::kUseSourceRouting, 0x1000f}}},
      {"twice", {num(cg::kPriority, 2), num(cg::kPriority, 3)}, {{cg::kPriority, 0x18004}}},
      {"bad id and bad path",
       {num(10, 0), txt(cg::kNIMPathName, "/opt/nim/plain")},
       {{10, 0x10006}, {cg::kNIMPathName, 0x1000f}}},
      // A blank path clears the program without a check; what passes goes to the send.
      {"blank path", {num(cg::kPeriod, 3), txt(cg::kNIMPathName, "  ")}, {{cg::kPeriod, 0x10001}}},
      {"empty path", {txt(cg::kNIMPathName, "")}, {{cg::kNIMPathName, 0x10001}}},
  };
  // A group of two members: a change that passes needs the group proposal, which fails here.
  engine.memberCount = [] { return 2; };
  for (const Case& k : cases) {
    std::vector<rm_attribute_value> v = values(k.v);
    RMAttributeIdResponse r(0, "", noSend);
    g->setAttributeValues(&r, v.data(), unsigned(v.size()));
    EXPECT_TRUE(r.isDone()) << k.what;
    ASSERT_EQ(r.entries().size(), k.answers.size()) << k.what;
    for (size_t i = 0; i < k.answers.size(); ++i) {
      EXPECT_EQ(r.entries()[i].id, k.answers[i].first) << k.what;
      ASSERT_NE(r.entries()[i].error.get(), nullptr) << k.what;
      EXPECT_EQ(r.entries()[i].error.get()->cu_error_id, k.answers[i].second) << k.what;
    }
  }
  // Nothing was written to the group's row.
  CGInfo* row = nullptr;
  CommunicationGroupRccp::getCGInfo(&row, rmcp->getTree(), "Name==\"Net2\"");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->UseBroadcast, 1u);
  EXPECT_EQ(row->Period, 1u);
  CommunicationGroupRccp::freeCGInfo(row);
  EXPECT_EQ(pCurrentDomain->verUpdUses(), 0u);

  // Without quorum only the first id is answered.
  engine.memberCount = [] { return -1; };
  std::vector<rm_attribute_value> v = values({num(cg::kPeriod, 2), num(cg::kPriority, 2)});
  RMAttributeIdResponse nq(0, "", noSend);
  g->setAttributeValues(&nq, v.data(), 2);
  ASSERT_EQ(nq.entries().size(), 1u);
  EXPECT_EQ(nq.entries()[0].id, cg::kPeriod);
  EXPECT_EQ(nq.entries()[0].error.get()->cu_error_id, 0x21u);
  delete c;
}

TEST_F(CommGroups, RemovalRefusedWhileAnInterfaceNamesTheGroup) {
  currentDomain();
  auto* ni = static_cast<NetworkInterfaceRccp*>(make("ZOV.NetworkInterface"));
  ASSERT_NE(ni, nullptr);
  auto* c = static_cast<CommunicationGroupRccp*>(make("ZOV.CommunicationGroup"));
  ASSERT_NE(c, nullptr);
  qk_resource_handle_t used = *addGroup(c, "Used")->getResourceHandle();
  qk_resource_handle_t free1 = *addGroup(c, "Free")->getResourceHandle();
  qk_resource_handle_t ifh;
  cu_gen_resource_handle_1(&ifh, 3, 1, 1, 1);
  ifh.id[3] = 77;
  qk_value_t vh{}, vn{}, vg{};
  vh.ptr_rsrc_handle = &ifh;
  vn.ptr_char = const_cast<char*>("eth9");
  vg.ptr_char = const_cast<char*>("Used");
  ni->getResourceTable()->addRowV(3, "ResourceHandle", QK_RSRC_HANDLE_PTR, &vh, "Name", QK_CHAR_PTR,
                                  &vn, "CommGroup", QK_CHAR_PTR, &vg);
  qk_resource_handle_t bogus = free1;
  bogus.id[3] = 9999;
  qk_resource_handle_t hs[3] = {used, bogus, free1};
  RMUndefineResourcesResponse r(0, "", noSend);
  c->undefineResources(&r, nullptr, hs, 3);
  EXPECT_TRUE(r.isDone());
  ASSERT_EQ(r.entries().size(), 3u);
  ASSERT_NE(r.entries()[0].error.get(), nullptr);
  EXPECT_EQ(r.entries()[0].error.get()->cu_error_id, 17u);
  EXPECT_NE(textOf(r.entries()[0].error.get()).find("\"Used\""), std::string::npos);
  EXPECT_EQ(r.entries()[1].error.get()->cu_error_id, 0x10008u);
  // The group no interface names was removed, and the commit answers it.
  EXPECT_EQ(std::memcmp(&r.entries()[2].handle, &free1, sizeof free1), 0);
  EXPECT_EQ(r.entries()[2].error.get(), nullptr);
  EXPECT_EQ(pCurrentDomain->verUpdUses(), 0u);
  delete c;
  delete ni;
}

// The rows a queued define and change become once the domain's update commits them.
TEST_F(CommGroups, QueuedRecordsCommitAsRows) {
  currentDomain();
  // The domain's first configuration holds its own automatic group: only Net1's row is read.
  const char* kNet1 = "Name==\"Net1\"";
  RMVerUpd* u = pCurrentDomain->getVerUpd();
  RMTree* tree = u->getTree();
  tree->mountTree();
  tree->closeTable(RMCreateResourceTable(tree, "/ZOV/CommunicationGroup/Resources",
                                         cg::persResAttrs, cg::kPersResCount, "ResourceHandle",
                                         nullptr, 1));
  tree->unmountTree();
  auto commit = [&] {
    void* data = nullptr;
    unsigned len = 0;
    u->getUpdates(&data, &len);
    u->applyUpdates(data, len);
    u->commitUpdates(data, len);
    u->clearUpdates();
    std::free(data);
  };
  uint16_t classId = rmcp->getResourceClassId("ZOV.CommunicationGroup");
  CGInfo* add =
      CommunicationGroupRccp::allocCGInfo("Net1", 1, nullptr, 6, 2, 0, 1, "/opt/nim/run", "-x", 3);
  CommunicationGroupRccp::updateCGInfo(add, u, rmcp.get(), classId);
  EXPECT_EQ(cu_get_resource_class_id_1(&add->ResourceHandle), classId) << "a new handle";
  commit();
  CGInfo* row = nullptr;
  CommunicationGroupRccp::getCGInfo(&row, tree, kNet1);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->next, nullptr);
  EXPECT_STREQ(row->Name, "Net1");
  EXPECT_EQ(std::memcmp(&row->ResourceHandle, &add->ResourceHandle, sizeof row->ResourceHandle), 0);
  EXPECT_EQ(row->Sensitivity, 6u);
  EXPECT_EQ(row->Period, 2u);
  EXPECT_EQ(row->UseBroadcast, 0u);
  EXPECT_EQ(row->UseSourceRouting, 1u);
  EXPECT_STREQ(row->NIMPathName, "/opt/nim/run");
  EXPECT_STREQ(row->NIMParameters, "-x");
  EXPECT_EQ(row->Priority, 3u);
  CommunicationGroupRccp::freeCGInfo(row);

  // A change rewrites the values; a delete removes the row; state 0 queues nothing.
  CGInfo* chg = CommunicationGroupRccp::allocCGInfo("Net1", 4, &add->ResourceHandle, 9, 2, 1, 1,
                                                    nullptr, nullptr, 5);
  CommunicationGroupRccp::updateCGInfo(chg, u, rmcp.get(), classId);
  commit();
  CommunicationGroupRccp::getCGInfo(&row, tree, kNet1);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Sensitivity, 9u);
  EXPECT_EQ(row->Priority, 5u);
  CommunicationGroupRccp::freeCGInfo(row);
  chg->changeState = 0;
  CommunicationGroupRccp::updateCGInfo(chg, u, rmcp.get(), classId);
  EXPECT_EQ(u->queuedChanges(), 0u);
  chg->changeState = 2;
  CommunicationGroupRccp::updateCGInfo(chg, u, rmcp.get(), classId);
  commit();
  CommunicationGroupRccp::getCGInfo(&row, tree, kNet1);
  EXPECT_EQ(row, nullptr);
  CommunicationGroupRccp::freeCGInfo(add);
  CommunicationGroupRccp::freeCGInfo(chg);
  pCurrentDomain->relVerUpd();
}

}  // namespace
}  // namespace configrm
