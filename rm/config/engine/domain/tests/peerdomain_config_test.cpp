// A domain's replicated configuration on one node: the counted uses of its update object, a
// domain installed from another node's configuration image (InitConfig), and the changes served
// to a node that lags (GetConfigDeltas).
#include "rm/config/engine/domain/peerdomain_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_rsrc.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/domain/cfd_propagate.h"
#include "rm/config/engine/domain/pd_attrs.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/domain/tests/peerdomain_fixture.h"
#include "rm/config/engine/files/cfd_files.h"
#include "testing/configrm_engine.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

using namespace talm_rmf;
using namespace domain_test;

const RMPersAttrDefs kNodeRows[] = {
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0, 0x2, 0},
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0, 0x2, 0},
    {"TALMVersion", QK_CHAR_PTR, nullptr, "", 1, 0, 0x2, 0},
};

struct Buf {
  void* p = nullptr;
  unsigned n = 0;
  ~Buf() { std::free(p); }
};

class DomainConfig : public ::testing::Test {
 protected:
  qk_test::ConfigEngine engine;  // installed while the fixture lives
  void SetUp() override {
    ASSERT_TRUE(qk_test::install_topology_builder());
    put_local_domain_files();
    start();
    ASSERT_EQ(rmcp->makeResourceHandles(1, 0, 1, 1, &domain), 0);
    id = domainIdOf(&domain);
  }
  void TearDown() override { stop(); }
  void stop() {
    pd = nullptr;
    rmcp.reset();
  }
  void start() {
    stop();
    rmcp = control_point();
    pd = peer_domain_class(*rmcp);
    ASSERT_NE(pd, nullptr);
  }
  // The configuration another node holds: two PeerNode rows and machine.lst, committed once.
  void sourceImage(Buf* out, uint32_t nodes = 2, const std::vector<std::string>& versions = {}) {
    std::filesystem::remove_all(qk::path("/var/qk/sourcenode"));
    RMVerUpd src(domain_objects, kDomainObjectCount, nullptr, "sourcenode", nullptr);
    src.getTree()->closeTable(RMCreateResourceTable(src.getTree(), "/ZOV/PeerNode/Resources",
                                                    kNodeRows, 3, "ResourceHandle", nullptr, 1));
    for (uint32_t i = 1; i <= nodes; ++i) {
      qk_resource_handle_t h;
      rmcp->makeResourceHandles(2, 0, 1, 1, &h);
      std::string name = "node" + std::to_string(i);
      std::string version = i <= versions.size() ? versions[i - 1] : "";
      qk_value_t v{}, ver{};
      v.ptr_char = name.data();
      ver.ptr_char = version.data();
      RMColumn c[] = {{"Name", QK_CHAR_PTR, v}, {"TALMVersion", QK_CHAR_PTR, ver}};
      src.addResource(3, &h, c, 2, nullptr);
    }
    qk::make_dirs(qk::path("/var/qk/sourcenode/cfg"), 0775);
    std::string lst = qk::path("/var/qk/sourcenode/machine.src");
    std::ofstream machines(lst);
    for (uint32_t i = 1; i <= nodes; ++i) machines << i << " node" << i << "\n";
    machines.close();
    src.replaceFile(6, lst.c_str(), nullptr);
    Buf set;
    src.getUpdates(&set.p, &set.n);
    src.applyUpdates(set.p, set.n);
    src.commitUpdates(set.p, set.n);
    src.bldChanges(nullptr, 0, &out->p, &out->n);
  }
  std::unique_ptr<RMActionResponse> action(int which, Input& in) {
    auto r = std::make_unique<RMActionResponse>(0, "", noSend);
    pd->invokeClassAction(r.get(), which, in.sd);
    EXPECT_TRUE(r->isDone());
    return r;
  }
  std::unique_ptr<Input> initInput(const char* name, const Buf& config) {
    auto in = std::make_unique<Input>(10);
    in->text(name).rh(domain).u32(4).text("1.2.0.0").u32(0).u32(12347).u32(12348).u32(12349);
    in->binary(config.p, config.n);
    return in;
  }
  static std::vector<std::string> nodeNames(RMTree* tree) {
    std::vector<std::string> out;
    RMBaseTable* t = tree->openServerTable("/ZOV/PeerNode/Resources", 1);
    for (unsigned i = 0, n = t->getRowCount(); i < n; ++i) {
      qk_value_t v;
      t->getRowValuesV(i, 1, "Name", &v);
      out.push_back(v.ptr_char);
      cu_free_value_1(QK_CHAR_PTR, &v);
    }
    tree->closeTable(t);
    return out;
  }

  qk::testing::TempRoot root;
  std::unique_ptr<ConfigRMRmcp> rmcp;
  PeerDomainRccp* pd = nullptr;
  qk_resource_handle_t domain{};
  std::string id;
};

TEST_F(DomainConfig, InitConfigInstallsTheDomainAndDeltasServeIt) {
  Buf image;
  sourceImage(&image);
  auto in = initInput("joined", image);
  auto r = action(pd::InitConfig, *in);
  ASSERT_TRUE(r->entries().empty()) << text_of(r->entries()[0].error.get());

  auto* d = pd->findRcpByName("joined");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->getTSPort(), 12347u);
  EXPECT_EQ(d->getQORPort(), 12349u);
  EXPECT_STREQ(d->getTALMActiveVersion(), "1.2.0.0");
  EXPECT_EQ(get(kDomainFile), kIW + " IW\n" + id + " joined\n");
  EXPECT_EQ(get("/var/qk/" + id + "/cfg/nodedef.cfg"), "4 -------- -------- " + id + " joined 4\n");
  EXPECT_EQ(get("/var/qk/" + id + "/cfg/machine.lst"), "1 node1\n2 node2\n");
  EXPECT_TRUE(exists(kAutoStartFile));
  EXPECT_EQ(d->getConfigVersion(), 1u);
  EXPECT_EQ(d->verUpdUses(), 0u) << "the installing object is not kept";
  {
    RMVerUpd* u = d->getVerUpd();
    EXPECT_EQ(nodeNames(u->getTree()), (std::vector<std::string>{"node1", "node2"}));
    d->relVerUpd();
  }

  // A node that knows nothing of the domain gets all of it back.
  qk::make_dirs(qk::path("/var/qk/lagging/cfg"), 0775);
  RMVerUpd empty(domain_objects, kDomainObjectCount, nullptr, "lagging", nullptr);
  Buf have;
  empty.getVersions(&have.p, &have.n);
  Input ask(4);
  ask.text("joined").rh(domain).binary(have.p, have.n);
  auto deltas = action(pd::GetConfigDeltas, ask);
  ASSERT_EQ(deltas->entries().size(), 1u);
  const qk_structured_data_t* out = deltas->entries()[0].result;
  ASSERT_NE(out, nullptr) << text_of(deltas->entries()[0].error.get());
  ASSERT_EQ(out->count, 1u);
  ASSERT_EQ(out->elements[0].data_type, QK_BINARY_PTR);
  const qk_binary_t* got = out->elements[0].value.ptr_binary;
  empty.applyUpdates(got->data, got->length);
  empty.commitUpdates(got->data, got->length);
  EXPECT_EQ(nodeNames(empty.getTree()), (std::vector<std::string>{"node1", "node2"}));
  EXPECT_EQ(empty.getCommittedVersion(), 1u);
  EXPECT_EQ(d->verUpdUses(), 0u);

  // The installed domain is a resource after a restart too.
  start();
  ASSERT_NE(pd->findRcpByName("joined"), nullptr);
  EXPECT_EQ(pd->findRcpByName("joined")->getConfigVersion(), 1u);
}

// A domain removed from this node (RemoveConfig) and given to it again at a lower version, as
// an online for another node's older configuration does, while the manager still keeps the
// tree the domain used when it was online here: the new configuration and its version are what
// the domain and the tree show, not the removed ones.
TEST_F(DomainConfig, ADomainGivenAgainAfterRemovalShowsTheNewConfiguration) {
  Buf image;
  sourceImage(&image);
  ASSERT_TRUE(action(pd::InitConfig, *initInput("joined", image))->entries().empty());
  {
    // A change here raises this node's version above the image's.
    PeerDomainRcp* d = pd->findRcpByName("joined");
    RMVerUpd* u = d->getVerUpd();
    qk_resource_handle_t h;
    rmcp->makeResourceHandles(2, 0, 1, 1, &h);
    qk_value_t v{};
    v.ptr_char = const_cast<char*>("local");
    RMColumn c[] = {{"Name", QK_CHAR_PTR, v}};
    u->addResource(3, &h, c, 1, nullptr);
    Buf set;
    u->getUpdates(&set.p, &set.n);
    u->applyUpdates(set.p, set.n);
    u->commitUpdates(set.p, set.n);
    d->relVerUpd();
    ASSERT_EQ(d->getConfigVersion(), 2u);
  }
  rmcp->useDomainTree(id);
  rmcp->useDomainTree(kIW);

  Input remove(2);
  remove.text("joined").rh(domain);
  auto removed = action(pd::RemoveConfig, remove);
  ASSERT_EQ(removed->entries().size(), 1u);
  ASSERT_NE(removed->entries()[0].result, nullptr);
  Buf older;
  sourceImage(&older, 3);
  auto again = action(pd::InitConfig, *initInput("joined", older));
  ASSERT_TRUE(again->entries().empty()) << text_of(again->entries()[0].error.get());

  PeerDomainRcp* d = pd->findRcpByName("joined");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->getConfigVersion(), 1u);
  RMVerUpd* u = d->getVerUpd();
  EXPECT_EQ(nodeNames(u->getTree()), (std::vector<std::string>{"node1", "node2", "node3"}));
  d->relVerUpd();
  rmcp->useDomainTree(id);
  EXPECT_EQ(nodeNames(rmcp->getTree()), (std::vector<std::string>{"node1", "node2", "node3"}));
  rmcp->useDomainTree(kIW);
}

TEST_F(DomainConfig, RefusedOrFailedInitConfigLeavesNothing) {
  Buf image;
  sourceImage(&image);
  std::string list = get(kDomainFile);
  std::vector<uint8_t> damaged(static_cast<uint8_t*>(image.p),
                               static_cast<uint8_t*>(image.p) + image.n - 1);
  Buf cut;
  cut.p = std::malloc(damaged.size());
  std::memcpy(cut.p, damaged.data(), damaged.size());
  cut.n = unsigned(damaged.size());
  struct Case {
    const char* what;
    std::unique_ptr<Input> in;
    int id;
    const char* prefix;
  };
  std::vector<Case> cases;
  cases.push_back({"damaged configuration", initInput("bad", cut), -1, nullptr});
  {
    auto in = initInput("tenth", image);
    in->u32(0);
    cases.push_back({"ten elements", std::move(in), 4, "2632-010"});
  }
  {
    auto in = std::make_unique<Input>(10);
    in->text("short").rh(domain).u32(1);
    cases.push_back({"three elements", std::move(in), 4, "2632-010"});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = action(pd::InitConfig, *c.in);
    ASSERT_EQ(r->entries().size(), 1u);
    const cu_error_t* e = r->entries()[0].error.get();
    ASSERT_NE(e, nullptr);
    if (c.id >= 0) {
      EXPECT_EQ(e->cu_error_id, c.id);
    }
    if (c.prefix) {
      EXPECT_EQ(text_of(e).rfind(c.prefix, 0), 0u) << text_of(e);
    }
    EXPECT_TRUE(pd->findRcpByHandle(&domain) == nullptr);
    EXPECT_FALSE(exists("/var/qk/" + id));
    EXPECT_FALSE(exists("/var/qk/bad"));
    EXPECT_EQ(get(kDomainFile), list);
  }

  // A name already defined here: refused, the defined domain untouched.
  auto first = action(pd::InitConfig, *initInput("joined", image));
  ASSERT_TRUE(first->entries().empty());
  qk_resource_handle_t other;
  rmcp->makeResourceHandles(1, 0, 1, 1, &other);
  auto in = initInput("joined", image);
  in->handle = other;
  auto r = action(pd::InitConfig, *in);
  ASSERT_EQ(r->entries().size(), 1u);
  EXPECT_EQ(text_of(r->entries()[0].error.get()),
            "2632-006 Domain name \"joined\" is already defined.\n");
  EXPECT_FALSE(exists("/var/qk/" + domainIdOf(&other)));
  EXPECT_EQ(pd->findRcpByName("joined")->getConfigVersion(), 1u);
}

TEST_F(DomainConfig, GetConfigDeltasRefusals) {
  uint8_t junk[] = {1, 2, 3};
  Input unknown(4);
  unknown.text("x").rh(domain).binary(junk, 3);
  Input extra(4);
  extra.text("x").rh(domain).binary(junk, 3).u32(1);
  auto a = action(pd::GetConfigDeltas, unknown);
  auto b = action(pd::GetConfigDeltas, extra);
  EXPECT_EQ(text_of(a->entries().at(0).error.get()).rfind("2632-023", 0), 0u);
  EXPECT_EQ(text_of(b->entries().at(0).error.get()).rfind("2632-010", 0), 0u);

  Buf image;
  sourceImage(&image);
  ASSERT_TRUE(action(pd::InitConfig, *initInput("joined", image))->entries().empty());
  auto* d = pd->findRcpByName("joined");
  Input damaged(4);
  damaged.text("joined").rh(domain).binary(junk, 3);
  auto c = action(pd::GetConfigDeltas, damaged);
  ASSERT_EQ(c->entries().size(), 1u);
  EXPECT_NE(c->entries()[0].error.get(), nullptr) << "damaged versions are an error, not 'all'";
  EXPECT_EQ(d->verUpdUses(), 0u) << "the use is given back on the error path";
}

// Another node's change set is taken whole or not at all: a damaged one, or one that cannot be
// written completely, leaves this node's tables and files as they were, and the refusal is filed
// under the node that sent it; an intact one replaces them.
TEST_F(DomainConfig, ChangesFromAnotherNodeAreTakenWholeOrRefusedWhole) {
  Buf image;
  sourceImage(&image);
  ASSERT_TRUE(action(pd::InitConfig, *initInput("joined", image))->entries().empty());
  auto* d = pd->findRcpByName("joined");
  ASSERT_NE(d, nullptr);
  const std::string lst = "/var/qk/" + id + "/cfg/machine.lst";
  const std::string before = get(lst);
  Buf newer;
  sourceImage(&newer, 3);
  const auto* bytes = static_cast<const uint8_t*>(newer.p);
  const std::vector<uint8_t> good(bytes, bytes + newer.n);
  auto names = [&] {
    RMVerUpd* u = d->getVerUpd();
    auto n = nodeNames(u->getTree());
    d->relVerUpd();
    return n;
  };
  // One GetConfigDeltas answer of node "n9" carrying `set` (or an error answer).
  auto answer = [&](const std::vector<uint8_t>* set, int32_t errnum, RMErrorList* errors) {
    qk_structured_data_t* sd = cu_new_sd_1(1);
    qk_binary_t* bin = set ? cu_new_binary_1(set->data(), unsigned(set->size())) : nullptr;
    sd->elements[0].data_type = set ? QK_BINARY_PTR : QK_UINT32;
    if (set) sd->elements[0].value.ptr_binary = bin;
    vk_class_action_rsp_2_t r{};
    char text[] = "2632-023 the domain is not known";
    r.vk_error.vk_errnum = errnum;
    r.vk_error.vk_error_msg = errnum ? text : nullptr;
    r.vk_sd_count = errnum ? 0 : 1;
    r.vk_sds = &sd;
    UpdateConfigOp op("n9", 9, d);
    op.applyAnswer(&r, errors);
    std::free(bin);
    std::free(sd);
    return op.updateResult;
  };

  struct Case {
    const char* what;
    std::vector<uint8_t> set;
    bool blockFile;  // machine.lst cannot be replaced
  };
  std::vector<Case> cases = {
      {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), false},
      {"another magic", good, false},
      {"trailing bytes", good, false},
      {"a file that cannot be written after the tables", good, true},
  };
  cases[1].set[0] ^= 0xff;
  cases[2].set.push_back(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string blocker = qk::path(lst + ".verupd");
    if (c.blockFile) std::filesystem::create_directory(blocker);
    RMErrorList errors;
    EXPECT_EQ(answer(&c.set, 0, &errors), 2);
    ASSERT_EQ(errors.getErrorCount(), 1u);
    const char* who = nullptr;
    errors.getError(0, &who);
    EXPECT_STREQ(who, "n9");
    EXPECT_EQ(names(), (std::vector<std::string>{"node1", "node2"}));
    EXPECT_EQ(get(lst), before);
    EXPECT_EQ(d->getConfigVersion(), 1u);
    EXPECT_EQ(d->verUpdUses(), 0u);
    if (c.blockFile) std::filesystem::remove(blocker);
  }

  // An error answer: no usable answer, nothing changed.
  RMErrorList refused;
  EXPECT_EQ(answer(nullptr, 6, &refused), 3);
  EXPECT_EQ(refused.getErrorCount(), 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{"node1", "node2"}));

  RMErrorList none;
  EXPECT_EQ(answer(&good, 0, &none), 1);
  EXPECT_EQ(none.getErrorCount(), 0u);
  EXPECT_EQ(names(), (std::vector<std::string>{"node1", "node2", "node3"}));
  EXPECT_EQ(get(lst), "1 node1\n2 node2\n3 node3\n");
  EXPECT_EQ(d->verUpdUses(), 0u);
}

// Quorum from the domain's defined nodes with this node the only one present.
TEST_F(DomainConfig, OperationalQuorumOfThisNodeAlone) {
  struct Case {
    uint32_t nodes;
    unsigned state;
  } cases[] = {{1, HAS_QUORUM}, {2, PENDING_QUORUM}, {3, NO_QUORUM}, {4, NO_QUORUM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodes);
    Buf image;
    sourceImage(&image, c.nodes);
    ASSERT_EQ(rmcp->makeResourceHandles(1, 0, 1, 1, &domain), 0);
    std::string name = "q" + std::to_string(c.nodes);
    ASSERT_TRUE(action(pd::InitConfig, *initInput(name.c_str(), image))->entries().empty());
    auto* d = pd->findRcpByName(name.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->definedNodeCount(), c.nodes);
    d->updateOpQuorumState();
    EXPECT_EQ(d->getOpQuorumState(), c.state);
    EXPECT_EQ(d->verUpdUses(), 0u);
  }
}

// A tie decided for this half (the leader's message) stays decided when quorum is evaluated
// again while the tie lasts; offline, a changed tie-breaker or an operator's decision (which
// cancel the pending re-evaluation) make it undecided again.
TEST_F(DomainConfig, ADecidedTieStaysDecided) {
  Buf image;
  sourceImage(&image, 2);
  ASSERT_EQ(rmcp->makeResourceHandles(1, 0, 1, 1, &domain), 0);
  ASSERT_TRUE(action(pd::InitConfig, *initInput("tie", image))->entries().empty());
  auto* d = pd->findRcpByName("tie");
  ASSERT_NE(d, nullptr);
  d->updateOpQuorumState();
  ASSERT_EQ(d->getOpQuorumState(), PENDING_QUORUM);
  for (unsigned decided : {HAS_QUORUM, NO_QUORUM}) {
    SCOPED_TRACE(decided);
    d->setDecidedTieState(decided);
    for (int i = 0; i < 3; ++i) {
      d->updateOpQuorumState();
      EXPECT_EQ(d->getOpQuorumState(), decided);
    }
    d->unschedReEvalOpQuorumState();
    d->updateOpQuorumState();
    EXPECT_EQ(d->getOpQuorumState(), PENDING_QUORUM);
  }
  // A pending state from the message decides nothing.
  d->setDecidedTieState(PENDING_QUORUM);
  d->updateOpQuorumState();
  EXPECT_EQ(d->getOpQuorumState(), PENDING_QUORUM);
  EXPECT_EQ(d->verUpdUses(), 0u);
}

// MixedVersions: some node with an installed version text other than the one given; nodes
// without a text do not count.
TEST_F(DomainConfig, MixedAndActiveVersions) {
  struct Case {
    std::vector<std::string> nodes;
    const char* text;
    int mixed;
  } cases[] = {
      {{"1.2.0.0", "1.2.0.0"}, "1.2.0.0", 0}, {{"1.2.0.0", "1.3.0.0"}, "1.2.0.0", 1},
      {{"1.2.0.0", ""}, "1.2.0.0", 0},        {{"1.2.0.0", "1.2.0.0"}, "1.2.0.1", 1},
      {{"1.2.0.0", "1.3.0.0"}, nullptr, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    Buf image;
    sourceImage(&image, uint32_t(c.nodes.size()), c.nodes);
    ASSERT_EQ(rmcp->makeResourceHandles(1, 0, 1, 1, &domain), 0);
    std::string name = "v" + std::to_string(i++);
    ASSERT_TRUE(action(pd::InitConfig, *initInput(name.c_str(), image))->entries().empty());
    auto* d = pd->findRcpByName(name.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(evalMixedVersions(c.text, d), c.mixed);
    EXPECT_EQ(d->verUpdUses(), 0u);
  }
  // The active version and MixedVersions go into the domain's row and survive a restart.
  auto* d = pd->findRcpByName("v1");  // nodes 1.2.0.0 and 1.3.0.0, active 1.2.0.0
  updMixedVersions(d);
  EXPECT_EQ(d->getMixedVersions(), 1u);
  d->setTALMActiveVersion("1.3.0.0");
  EXPECT_EQ(d->getActiveVersionNum(), 0x01030000u);
  EXPECT_EQ(d->getMixedVersions(), 1u) << "node 1 still runs 1.2.0.0";
  start();
  d = pd->findRcpByName("v1");
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->getTALMActiveVersion(), "1.3.0.0");
  EXPECT_EQ(d->getMixedVersions(), 1u);
}

// Uses are counted: one object while any use is out, deleted with the last.
TEST_F(DomainConfig, UpdateObjectUses) {
  Buf image;
  sourceImage(&image);
  ASSERT_TRUE(action(pd::InitConfig, *initInput("joined", image))->entries().empty());
  auto* d = pd->findRcpByName("joined");
  d->relVerUpd();  // none out: nothing happens
  EXPECT_EQ(d->verUpdUses(), 0u);
  RMVerUpd* a = d->getVerUpd();
  RMVerUpd* b = d->getVerUpd();
  EXPECT_EQ(a, b);
  EXPECT_EQ(d->verUpdUses(), 2u);
  EXPECT_TRUE(a->getTree()->isMounted());
  d->relVerUpd();
  EXPECT_TRUE(a->getTree()->isMounted()) << "one use still out";
  EXPECT_EQ(d->getConfigVersion(), 1u);
  EXPECT_EQ(d->verUpdUses(), 1u);
  d->relVerUpd();
  EXPECT_EQ(d->verUpdUses(), 0u);
  // Uses still out when the resource goes are given back (checked by the sanitizers).
  d->getVerUpd();
  start();
}

}  // namespace
}  // namespace configrm
