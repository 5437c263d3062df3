// A one-node domain switched on a test node with a real process controller whose topology and
// group services are stand-ins that never answer a client: the switch starts and stops the
// subsystems, cannot join its group and leaves the node as it was (domain files, qord on the
// local configuration, no use of the update object held); a refused online does the same before
// anything starts. The switch that succeeds runs with the real services on whole nodes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_subsys.h"
#include "rm/config/engine/domain/cfd_propagate.h"
#include "rm/config/engine/domain/pd_attrs.h"
#include "rm/config/engine/domain/peerdomain_config.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/domain/tests/peerdomain_fixture.h"
#include "rm/config/engine/files/cfd_files.h"
#include "testing/configrm_engine.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

using namespace talm_rmf;
using qk::testing::Node;
using namespace domain_test;

short state(const char* name) {
  ssStatus* st = nullptr;
  int n = 0;
  getSubsystemStatus({name}, &st, &n);
  short s = n == 1 ? st[0].status : -1;
  std::free(st);
  return s;
}
bool active(const char* name) { return state(name) == 1; }

class OneNodeDomain : public ::testing::Test {
 protected:
  qk_test::ConfigEngine engine;  // installed while the fixture lives
  void SetUp() override {
    ASSERT_TRUE(qk_test::install_topology_builder());
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    qk::make_dirs(root("/usr/sbin/talm/bin"), 0755);
    ASSERT_EQ(::symlink(Node::bin("catasm").c_str(), root("/usr/sbin/talm/bin/catasm").c_str()), 0);
    ASSERT_TRUE(node.start()) << node.log();
    // Stand-ins for qord, topology and group services and one other resource manager.
    for (const char* n : {"qkqor", "qkwyts", "qkwygs"})
      ASSERT_TRUE(
          node.define(n, Node::bin("testdae"), {"-a", "--log " + root(std::string("/") + n)}));
    ASSERT_TRUE(node.define("FakeRMd", Node::bin("testdae"),
                            {"-a", "--log " + root("/rm"), "-G", "talm_rm"}));
    put_local_domain_files();
    daemonStart();
    startSubsystems(nullptr, {"qkqor", "FakeRMd"});
  }
  // The daemon's control point and class, as at a daemon start (an earlier one goes first,
  // leaving the node's subsystems and files as they are, like a daemon that ended).
  void daemonStart() {
    if (pd) waitIdle();
    pd = nullptr;
    rmcp.reset();
    rmcp = control_point();
    rmcp->setGSConnectLimit(300000);
    pd = peer_domain_class(*rmcp);
    ASSERT_NE(pd, nullptr);
  }
  void TearDown() override {
    if (pd) waitIdle();
    pd = nullptr;
    rmcp.reset();
  }
  PeerDomainRcp* defineHere(const char* name) {
    qk_structured_data_t* o = cu_new_sd_1(1);
    qk_value_t a{};
    a.ptr_char = const_cast<char*>("127.0.0.1");
    o->elements[0].data_type = QK_CHAR_PTR_ARRAY;
    o->elements[0].value.ptr_array = RMMakeArrayImm(QK_CHAR_PTR_ARRAY, 1, &a);
    rm_attribute_value v{pd::kName, QK_CHAR_PTR, {}};
    v.rm_value.ptr_char = const_cast<char*>(name);
    RMDefineResourceResponse r(0, "", noSend);
    pd->defineResource(&r, o, &v, 1);
    qk_value_t ov{};
    ov.ptr_sd = o;
    cu_free_value_1(QK_SD_PTR, &ov);
    EXPECT_EQ(r.error(), nullptr) << text_of(r.error());
    return pd->findRcpByName(name);
  }
  std::string request(PeerDomainRcp* d, bool online) {
    RMSimpleResponse r(0, "", noSend);
    if (online)
      d->online(&r, nullptr, nullptr, 0);
    else
      d->offline(&r, nullptr, 0);
    EXPECT_TRUE(r.isDone());
    return text_of(r.error());
  }
  void waitIdle() {
    EXPECT_TRUE(Node::poll_until([&] { return !pd->stateChangeBusy(); }, 30000));
  }

  qk::testing::TempRoot root;
  Node node;
  std::unique_ptr<ConfigRMRmcp> rmcp;
  PeerDomainRccp* pd = nullptr;
};

// The node ends as it was: offline, its files naming the local configuration, qord running on
// it, topology and group services stopped.
void expectOfflineAsBefore(PeerDomainRcp* d) {
  EXPECT_EQ(d->getOpState(), kOpOffline);
  EXPECT_EQ(pCurrentDomain, nullptr);
  EXPECT_EQ(get(kCurDomainFile), kIW + "\n");
  EXPECT_EQ(get(kDefDomainFile), kIW + "\n");
  EXPECT_FALSE(exists(kOnlineAutoStartFile));
  EXPECT_FALSE(active("qkwyts"));
  EXPECT_FALSE(active("qkwygs"));
  EXPECT_TRUE(active("qkqor")) << "qord runs on the local configuration";
  EXPECT_EQ(d->verUpdUses(), 0u);
  const char* env = std::getenv("QK_CLUSTER_NAME");
  EXPECT_TRUE(env == nullptr || *env == 0);
}

TEST_F(OneNodeDomain, GroupServicesThatNeverAnswerLeaveTheNodeOffline) {
  PeerDomainRcp* d = defineHere("solo");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(request(d, true), "") << "answered once the switch is handed over";
  waitIdle();
  expectOfflineAsBefore(d);
  EXPECT_TRUE(std::ifstream(root("/qkwygs")).good()) << "group services was started";

  // The switch can be tried again, and ends the same way.
  EXPECT_EQ(request(d, true), "");
  waitIdle();
  expectOfflineAsBefore(d);
  // Offline of a domain that is offline: nothing to do.
  EXPECT_EQ(request(d, false), "");
  EXPECT_FALSE(pd->stateChangeBusy());
}

// The daemon starting on a node whose default domain is this one tries the switch again; a
// domain that is not the default stays offline.
TEST_F(OneNodeDomain, StartUpRecovery) {
  PeerDomainRcp* d = defineHere("solo");
  ASSERT_NE(d, nullptr);
  std::string id = d->domainId();
  daemonStart();
  d = pd->findRcpByName("solo");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->getOpState(), kOpOffline);
  EXPECT_FALSE(pd->stateChangeBusy()) << "not the default domain: left alone";

  // Default domain this one, current the local configuration (the daemon ended mid-switch).
  put(kDefDomainFile, id + "\n");
  daemonStart();
  d = pd->findRcpByName("solo");
  // The start-up propagation of a one-node domain finds this node's configuration the newest
  // and hands the switch on.
  d->getPropagation()->waitCompletion();
  waitIdle();
  expectOfflineAsBefore(d);
}

// A domain whose active version is newer than the installed one is refused before anything of
// the node changes, and the node ends offline with its local files.
TEST_F(OneNodeDomain, NewerActiveVersionIsRefused) {
  qk_resource_handle_t h;
  ASSERT_EQ(rmcp->makeResourceHandles(1, 0, 1, 1, &h), 0);
  void* image = nullptr;
  unsigned length = 0;
  {
    RMVerUpd src(domain_objects, kDomainObjectCount, nullptr, "src", nullptr);
    src.bldChanges(nullptr, 0, &image, &length);
  }
  qk_structured_data_t* in = cu_new_sd_1(9);
  const char* texts[] = {"newer", "99.0.0.0"};
  in->elements[0].data_type = QK_CHAR_PTR;
  in->elements[0].value.ptr_char = const_cast<char*>(texts[0]);
  in->elements[1].data_type = QK_RSRC_HANDLE_PTR;
  in->elements[1].value.ptr_rsrc_handle = &h;
  in->elements[3].data_type = QK_CHAR_PTR;
  in->elements[3].value.ptr_char = const_cast<char*>(texts[1]);
  for (int i : {2, 4, 5, 6, 7}) in->elements[i].data_type = QK_UINT32;
  in->elements[5].value.val_uint32 = 12347;
  in->elements[6].value.val_uint32 = 12348;
  in->elements[7].value.val_uint32 = 12349;
  qk_binary_t* bin = cu_new_binary_1(image, length);
  std::free(image);
  in->elements[8].data_type = QK_BINARY_PTR;
  in->elements[8].value.ptr_binary = bin;
  RMActionResponse r(0, "", noSend);
  pd->invokeClassAction(&r, pd::InitConfig, in);
  std::free(bin);
  std::free(in);
  ASSERT_TRUE(r.entries().empty()) << text_of(r.entries()[0].error.get());
  PeerDomainRcp* d = pd->findRcpByName("newer");
  ASSERT_NE(d, nullptr);

  EXPECT_EQ(request(d, true), "") << "answered once the switch is handed over";
  waitIdle();
  EXPECT_EQ(d->getOpState(), kOpOffline);
  EXPECT_EQ(pCurrentDomain, nullptr);
  EXPECT_EQ(get(kCurDomainFile), kIW + "\n");
  EXPECT_EQ(get(kDefDomainFile), kIW + "\n");
  EXPECT_FALSE(active("qkwyts")) << "topology services never started";
  EXPECT_EQ(d->verUpdUses(), 0u);
}

}  // namespace
}  // namespace configrm
