// ZOV.TALMParameters on one node: its default values in a domain's registry, the checks of a
// change (all or nothing), and the tuning file's exact lines.
#include "rm/config/commgroup/talmparams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/kit/tests/class_fixture.h"
#include "testing/configrm_engine.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

using namespace talm_rmf;
using class_test::noSend;

// The comparison is byte for byte, so the uneven spacing before the equals signs is part of the
// format. The initializers follow member order: -1 is TSLogSize, 7 TSFixedPriority, and so on to
// -30 for GSMaxDirSize; negative values are written as they stand.
TEST(TALMParamsFile, ExactLines) {
  EXPECT_EQ(formatTALMParamsFile({-1, 7, 5, 200, -30}),
            "TSLogSize  = -1\nTSFixedPriority   = 7\nTSPinnedRegions   = 5\nGSLogSize = 200\n"
            "GSMaxDirSize  = -30\n");
}

class TALMParams : public class_test::ClassFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qk_test::install_topology_builder());
    ClassFixture::SetUp();
  }
  // Tests that need a domain call this before they make the class. Without it the class has no
  // table and refuses changes, as the next test expects.
  void defineDomain() {
    ASSERT_NO_FATAL_FAILURE(defineLocalDomain());
    pCurrentDomain = pd->findRcpByName("dom1");
  }
};

TEST_F(TALMParams, WithoutADomainOnlyTheFirstIdIsAnswered) {
  auto* c = static_cast<TALMParametersRccp*>(make("ZOV.TALMParameters"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->getClassTable(), nullptr);
  // Both values are zero, and the refusal comes from the missing domain. It ends the answer at
  // once: one entry for kTSLogSize with error 6, and none for kGSLogSize.
  rm_attribute_value v[2] = {{tp::kTSLogSize, QK_INT32, {}}, {tp::kGSLogSize, QK_INT32, {}}};
  RMAttributeIdResponse r(0, "", noSend);
  c->setClassAttributeValues(&r, v, 2);
  ASSERT_EQ(r.entries().size(), 1u);
  EXPECT_EQ(r.entries()[0].id, tp::kTSLogSize);
  EXPECT_EQ(r.entries()[0].error.get()->cu_error_id, 6u);
  // The destructor must also clear the global pointer, or later code could reach a deleted class
  // object.
  delete c;
  EXPECT_EQ(pTALMParametersRccp, nullptr);
}

TEST_F(TALMParams, DefaultsAndChecks) {
  defineDomain();
  auto* c = static_cast<TALMParametersRccp*>(make("ZOV.TALMParameters"));
  ASSERT_NE(c, nullptr);
  TALMParamsInfo info{};
  TALMParametersRccp::getTALMParamsInfo(&info, rmcp->getTree());
  EXPECT_EQ(info.TSLogSize, -1);
  EXPECT_EQ(info.TSFixedPriority, -1);
  EXPECT_EQ(info.TSPinnedRegions, 0u);
  EXPECT_EQ(info.GSLogSize, -1);
  EXPECT_EQ(info.GSMaxDirSize, -1);

  RMAttributeIdResponse nq(0, "", noSend);
  // ZOV.PeerNode is not made yet, so quorum cannot be established, and even the harmless value 0
  // is refused, with 0x21.
  rm_attribute_value one{tp::kTSPinnedRegions, QK_UINT32, {}};
  c->setClassAttributeValues(&nq, &one, 1);
  ASSERT_EQ(nq.entries().size(), 1u);
  EXPECT_EQ(nq.entries()[0].error.get()->cu_error_id, 0x21u) << "no group: no quorum";

  // Quorum counts the domain's nodes through the node class.
  ASSERT_NE(make("ZOV.PeerNode"), nullptr);
  engine.memberCount = [] { return 1; };
  int rebuilds = 0;
  // The hook holds a reference to the local counter, so it must be replaced or cleared before this
  // test returns; both happen further down.
  engine.hooks.topologyChanged = [&] { ++rebuilds; };
  struct Case {
    const char* what;
    std::vector<std::pair<int, int64_t>> values;
    // Entries come in the order the refusals are made, not in request order. With TSLogSize 5 and
    // TSPinnedRegions 9, the 9 fails its check and is answered first with 0x1000f; the 5 then gets
    // 0x18026, because nothing of a refused request is applied. Where GSLogSize is given twice,
    // the second occurrence gets 0x18004 and the first 0x18026.
    std::vector<std::pair<int, unsigned>> answers;  // id, error id, in answer order
  } cases[] = {
      {"pinned 8", {{tp::kTSPinnedRegions, 8}}, {{tp::kTSPinnedRegions, 0x1000f}}},
      {"log size then pinned 9",
       {{tp::kTSLogSize, 5}, {tp::kTSPinnedRegions, 9}},
       {{tp::kTSPinnedRegions, 0x1000f}, {tp::kTSLogSize, 0x18026}}},
      {"twice",
       {{tp::kGSLogSize, 1}, {tp::kGSLogSize, 2}},
       {{tp::kGSLogSize, 0x18004}, {tp::kGSLogSize, 0x18026}}},
      {"variety", {{tp::kVariety, 1}}, {{tp::kVariety, 0x10005}}},
      {"after a failure",
       {{9, 0}, {tp::kGSMaxDirSize, -5}},
       {{9, 0x10006}, {tp::kGSMaxDirSize, 0x18026}}},
      // Values that pass are committed at once: the group is this node alone.
      {"pinned 7 and a negative size", {{tp::kTSPinnedRegions, 7}, {tp::kGSMaxDirSize, -5}}, {}},
  };
  // The cases run in order on the same domain and only the last one passes, so the rebuild count
  // and the committed values checked below belong to it alone.
  for (const Case& k : cases) {
    std::vector<rm_attribute_value> v;
    for (auto [id, val] : k.values) {
      rm_attribute_value x{
          id, id == tp::kTSPinnedRegions || id == tp::kVariety ? QK_UINT32 : QK_INT32, {}};
      if (x.rm_data_type == QK_UINT32)
        x.rm_value.val_uint32 = uint32_t(val);
      else
        x.rm_value.val_int32 = int32_t(val);
      v.push_back(x);
    }
    RMAttributeIdResponse r(0, "", noSend);
    c->setClassAttributeValues(&r, v.data(), unsigned(v.size()));
    EXPECT_TRUE(r.isDone()) << k.what;
    // The accepted request yields no entries, so the last case expects an empty list. The size is
    // asserted before the loop indexes into it.
    ASSERT_EQ(r.entries().size(), k.answers.size()) << k.what;
    for (size_t i = 0; i < k.answers.size(); ++i) {
      EXPECT_EQ(r.entries()[i].id, k.answers[i].first) << k.what;
      ASSERT_NE(r.entries()[i].error.get(), nullptr) << k.what;
      EXPECT_EQ(r.entries()[i].error.get()->cu_error_id, k.answers[i].second) << k.what;
    }
  }
  EXPECT_EQ(rebuilds, 1) << "the committed change alone rebuilds the machine list";
  // The committed values are the domain's.
  {
    // getVerUpd and relVerUpd form a pair, as do mountTree and unmountTree, and the read sits
    // inside both. The values land in info, so they can be checked after the release.
    RMVerUpd* u = pCurrentDomain->getVerUpd();
    RMTree* tree = u->getTree();
    tree->mountTree();
    TALMParamsInfo info{};
    TALMParametersRccp::getTALMParamsInfo(&info, tree);
    tree->unmountTree();
    pCurrentDomain->relVerUpd();
    EXPECT_EQ(info.TSPinnedRegions, 7u);
    EXPECT_EQ(info.GSMaxDirSize, -5);
  }
  // The message of a bad pinned-regions value names the attribute.
  rm_attribute_value bad{tp::kTSPinnedRegions, QK_UINT32, {}};
  bad.rm_value.val_uint32 = 8;
  RMAttributeIdResponse r(0, "", noSend);
  c->setClassAttributeValues(&r, &bad, 1);
  char* text = nullptr;
  // The library hands out the message text, and cu_rel_errmsg_1 gives it back. The search includes
  // the quotation marks, so the bare attribute name would not match.
  cu_get_errmsg_1(r.entries()[0].error.get(), &text);
  EXPECT_NE(std::string(text ? text : "").find("\"TSPinnedRegions\""), std::string::npos) << text;
  cu_rel_errmsg_1(text);
  // Nothing changed, and no new tuning file is left behind.
  TALMParametersRccp::getTALMParamsInfo(&info, rmcp->getTree());
  // The values were read from rmcp->getTree(), not from the domain's tree used above, so the
  // default 0 is expected although the domain has 7 committed.
  EXPECT_EQ(info.TSPinnedRegions, 0u);
  std::string id = domainIdOf(pCurrentDomain->getResourceHandle());
  std::ifstream left(qk::path("/var/qk/" + id + "/cfg/talmparams.new"));
  EXPECT_FALSE(left.good());
  // A change whose machine list cannot be built is refused, and none of it is committed.
  engine.hooks.topologyChanged = [] {
    throw talm_rmf::RMOperError("test", __LINE__, __FILE__, "qkwyts", EIO);
  };
  {
    rm_attribute_value x{tp::kTSLogSize, QK_INT32, {}};
    x.rm_value.val_int32 = 3;
    RMAttributeIdResponse r(0, "", noSend);
    c->setClassAttributeValues(&r, &x, 1);
    EXPECT_TRUE(r.isDone());
    ASSERT_EQ(r.entries().size(), 1u);
    EXPECT_NE(r.entries()[0].error.get(), nullptr);
    RMVerUpd* u = pCurrentDomain->getVerUpd();
    u->getTree()->mountTree();
    TALMParamsInfo now{};
    TALMParametersRccp::getTALMParamsInfo(&now, u->getTree());
    u->getTree()->unmountTree();
    pCurrentDomain->relVerUpd();
    // This is still the default: neither the 5 refused in the table of cases nor this 3 has
    // reached the domain.
    EXPECT_EQ(now.TSLogSize, -1) << "the refused change is not committed";
  }
  engine.hooks.topologyChanged = nullptr;
  delete c;
}

// A change that passes is one update of the domain: the class row, the tuning file and the
// machine list made from the new values (not from the committed ones) reach the next version
// together.
TEST_F(TALMParams, AChangeCommitsWithTheMachineListMadeFromIt) {
  defineDomain();
  auto* c = static_cast<TALMParametersRccp*>(make("ZOV.TALMParameters"));
  ASSERT_NE(c, nullptr);
  ASSERT_NE(make("ZOV.PeerNode"), nullptr);
  engine.memberCount = [] { return 1; };
  // Each call takes and releases the version object, so it is not held while the class applies the
  // change.
  auto committed = [&] {
    RMVerUpd* u = pCurrentDomain->getVerUpd();
    uint64_t v = u->getCommittedVersion();
    pCurrentDomain->relVerUpd();
    return v;
  };
  std::string list =
      qk::path("/var/qk/" + domainIdOf(pCurrentDomain->getResourceHandle()) + "/cfg/machine.lst");
  auto read = [&] {
    std::ifstream in(list);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // The list exists before the change and carries the default TSLogSize of -1 as LOGFILELEN, so
  // the 5000 found later must come from this change.
  EXPECT_NE(read().find("LOGFILELEN -1\n"), std::string::npos) << read();
  uint64_t before = committed();
  rm_attribute_value x[2] = {{tp::kTSLogSize, QK_INT32, {}}, {tp::kTSPinnedRegions, QK_UINT32, {}}};
  x[0].rm_value.val_int32 = 5000;
  x[1].rm_value.val_uint32 = 3;
  RMAttributeIdResponse r(0, "", noSend);
  c->setClassAttributeValues(&r, x, 2);
  EXPECT_TRUE(r.isDone());
  for (const auto& e : r.entries()) EXPECT_EQ(e.error.get(), nullptr) << e.id;
  EXPECT_EQ(committed(), before + 1) << "one update";
  std::string now = read();
  EXPECT_NE(now.find("LOGFILELEN 5000\n"), std::string::npos) << now;
  EXPECT_NE(now.find("PIN TEXT DATA\n"), std::string::npos) << now;
  delete c;
}

}  // namespace
}  // namespace configrm
