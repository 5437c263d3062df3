// ZOV.NetworkInterface on a node in no domain, in a network namespace of its own: the class
// harvests the interfaces into resources at once, and a refresh brings them in line with the
// system after interfaces change, come up or go.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_rsrc.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/files/cfd_files.h"
#include "rm/config/netif/netif.h"
#include "testing/configrm_engine.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

using namespace talm_rmf;

const RMClassEntry kClasses[] = {{"ZOV.PeerDomain", 1},
                                 {"ZOV.PeerNode", 2},
                                 {"ZOV.NetworkInterface", 3},
                                 {"ZOV.CommunicationGroup", 4},
                                 {"ZOV.TALMParameters", 5},
                                 {"ZOV.TieBreaker", 6},
                                 {nullptr, 0}};
// Swallows the response instead of sending it. The tests keep the response object on the stack and
// read its entries or error directly after the call returns.
auto noSend = [](RMResponse&, bool) {};

// Runs a program without a shell and waits for it. The result is its exit status, 127 when it
// could not be started, or 128 when it did not exit normally, for example when a signal killed it.
int run(std::vector<std::string> argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Built in the child from its own copy of argv; the pointers refer to those strings, which
    // stay alive until execv replaces the process.
    std::vector<char*> a;
    for (std::string& s : argv) a.push_back(s.data());
    // execv finds the end of the argument array by this null.
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}
// Puts the program path in front of the arguments. Zero means success, so calls can be chained
// with || and the chain stops at the first one that fails.
int ip(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/ip");
  return run(args);
}
// Replaces the file's contents. The stream is a temporary, destroyed at the end of the statement,
// so the bytes are flushed and the file closed before the caller goes on. The directory must exist
// already.
void put(const char* path, const std::string& bytes) {
  std::ofstream(qk::path(path), std::ios::binary) << bytes;
}

// Fetches one attribute. When no entry comes back it records a test failure and returns
// 0xdeadbeef, which the comparisons that use it do not expect.
uint32_t u32(NetworkInterfaceRcp* r, int id) {
  RMAttributeValueResponse a(0, "", noSend);
  r->getAttributeValues(&a, &id, 1);
  EXPECT_EQ(a.entries().size(), 1u);
  return a.entries().empty() ? 0xdeadbeef : a.entries()[0].value.val_uint32;
}
// A missing entry and a null text both come back as "", so a caller comparing with a real address
// fails in either case.
std::string text(NetworkInterfaceRcp* r, int id) {
  RMAttributeValueResponse a(0, "", noSend);
  r->getAttributeValues(&a, &id, 1);
  return a.entries().empty() || !a.entries()[0].value.ptr_char ? "" : a.entries()[0].value.ptr_char;
}
// The stored word, flag bits included.
uint32_t storedHeartbeat(const char* name) {
  // Goes through the class's own tree with no selection, so it reads every stored row from the
  // table the class holds open and bypasses the attribute interface, which masks the word.
  NetIfInfo* l = nullptr;
  NetworkInterfaceRccp::getNetIfInfo(&l, pNetworkInterfaceRccp->getRmcp()->getTree(), nullptr);
  // Stays as it is when no row has the name; the test uses this value further down to show that a
  // row is gone.
  uint32_t v = 0xdeadbeef;
  for (NetIfInfo* i = l; i; i = i->next)
    if (std::strcmp(i->Name, name) == 0) v = i->HeartbeatActive;
  NetworkInterfaceRccp::freeNetIfInfo(l);
  return v;
}

TEST(NetworkInterfaceClass, LocalModeHarvest) {
  qk::testing::TempRoot root;
  qk::make_dirs(qk::path("/var/qk/cfg"), 0755);
  // The line holds an id followed by a name, and the two files after it repeat the id alone. The
  // name is what getClusterName is expected to give back later.
  put(kDomainFile, "IWID000000 IW\n");
  put(kDefDomainFile, "IWID000000\n");
  put(kCurDomainFile, "IWID000000\n");
  std::string failure;
  // unshare moves just the calling thread into the new namespace, so the setup, the engine and the
  // checks run on this one thread, and the ip programs forked from it inherit the namespace. A
  // failed ASSERT returns from the lambda only, so join below is still reached.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare";
      return;
    }
    // The starting state: a veth pair with an address on both ends but only va brought up. lo is
    // given an address and brought up as well, so its absence from the resources later cannot be
    // put down to its being idle.
    if (ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"}) ||
        ip({"addr", "add", "192.168.3.17/24", "dev", "va"}) ||
        ip({"addr", "add", "10.1.2.3/16", "dev", "vb"}) || ip({"link", "set", "va", "up"}) ||
        ip({"addr", "add", "127.0.0.1/8", "dev", "lo"}) || ip({"link", "set", "lo", "up"})) {
      failure = "ip";
      return;
    }
    // Declared before rmcp so that it is destroyed after it, also when a failed ASSERT leaves the
    // lambda early.
    qk_test::ConfigEngine engine;
    auto rmcp = std::make_unique<ConfigRMRmcp>("ZOV.ConfigRM", 1, kClasses, 9);
    cu_error_t* e = nullptr;
    std::string pdName = "ZOV.PeerDomain", niName = "ZOV.NetworkInterface";
    ASSERT_NE(rmcp->createRCCP(pdName.data(), &e), nullptr);
    auto* c = static_cast<NetworkInterfaceRccp*>(rmcp->createRCCP(niName.data(), &e));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pNetworkInterfaceRccp, c);
    EXPECT_TRUE(c->harvestPending()) << "the next harvest is scheduled";
    EXPECT_STREQ(rmcp->getClusterName(), "IW");

    // va is up but its peer is down (no carrier): not running. vb is down.
    EXPECT_EQ(c->findRcpByName("lo"), nullptr) << "the loopback gets no resource";
    NetworkInterfaceRcp* va = c->findRcpByName("va");
    NetworkInterfaceRcp* vb = c->findRcpByIpAddr("10.1.2.3");
    ASSERT_NE(va, nullptr);
    ASSERT_NE(vb, nullptr);
    EXPECT_STREQ(vb->getName(), "vb");
    EXPECT_EQ(va->getOpState(), 2u);
    EXPECT_EQ(vb->getOpState(), 2u);
    EXPECT_EQ(u32(va, ni::kVariety), 1u);
    EXPECT_EQ(text(va, ni::kSubnet), "192.168.3.0");
    // va is up without carrier and has no down mark, although its OpState is 2 like that of vb.
    // The mark follows the up flag; OpState also depends on the interface running.
    EXPECT_EQ(storedHeartbeat("va"), 0u);
    EXPECT_EQ(storedHeartbeat("vb"), kHbDown) << "the down mark is kept in the row";
    EXPECT_EQ(u32(vb, ni::kHeartbeatActive), 0u) << "clients see the low 16 bits only";
    RMAttributeValueResponse nodes(0, "", noSend);
    int nid = ni::kNodeIDs;
    va->getAttributeValues(&nodes, &nid, 1);
    ASSERT_EQ(nodes.entries().size(), 1u);
    EXPECT_EQ(nodes.entries()[0].value.ptr_array->elements[0].val_uint64, rmcp->getNodeId());
    // An attribute that does not apply still gets an entry, with an error in place of a value, so
    // the entry count is checked before the error is looked at.
    int dst = ni::kDstAddress;
    RMAttributeValueResponse nodst(0, "", noSend);
    va->getAttributeValues(&nodst, &dst, 1);
    ASSERT_EQ(nodst.entries().size(), 1u);
    ASSERT_NE(nodst.entries()[0].error.get(), nullptr);
    EXPECT_EQ(nodst.entries()[0].error.get()->cu_error_id, 0x10015u) << "point-to-point only";

    // Monitoring ConfigChanged and notification of SubnetMask on va.
    rm_monitoring_data m[2] = {{ni::kOpState, 0}, {ni::kConfigChanged, 0}};
    // Entries come back in the order asked, so index 1 is ConfigChanged. It starts at 0, which
    // gives the later check of bit 0 a known baseline.
    RMAttributeValueResponse mon(0, "", noSend);
    va->startMonitoringResourceAttrs(&mon, m, 2);
    ASSERT_EQ(mon.entries().size(), 2u);
    EXPECT_EQ(mon.entries()[1].value.val_uint32, 0u);
    // Copied by value because the handle is needed after the resource itself has been removed.
    const qk_resource_handle_t vaHandle = *va->getResourceHandle();

    // vb comes up (both ends running) and va's netmask changes.
    ASSERT_EQ(ip({"link", "set", "vb", "up"}), 0);
    ASSERT_EQ(ip({"addr", "del", "192.168.3.17/24", "dev", "va"}), 0);
    ASSERT_EQ(ip({"addr", "add", "192.168.3.17/16", "dev", "va"}), 0);
    // Up to 100 refreshes with 20 ms between them, about two seconds. If the state is still not
    // reached the loop simply ends and the checks below report it.
    for (int i = 0; i < 100; ++i) {  // carrier comes a moment later
      RMSimpleResponse r(0, "", noSend);
      c->refreshConfig(&r);
      EXPECT_EQ(r.error(), nullptr);
      if (c->findRcpByName("va")->getOpState() == 1 && c->findRcpByName("vb")->getOpState() == 1)
        break;
      ::usleep(20000);
    }
    // Looked up again so that the checks use what the class holds after the refreshes, not
    // pointers taken before them.
    va = c->findRcpByName("va");
    vb = c->findRcpByName("vb");
    EXPECT_TRUE(cu_rsrcs_are_same_1(va->getResourceHandle(), &vaHandle)) << "same resource";
    EXPECT_EQ(va->getOpState(), 1u);
    EXPECT_EQ(vb->getOpState(), 1u);
    EXPECT_EQ(text(va, ni::kSubnetMask), "255.255.0.0");
    EXPECT_EQ(text(va, ni::kSubnet), "192.168.0.0");
    EXPECT_EQ(va->getConfigChanged() & 1u, 1u);
    EXPECT_EQ(storedHeartbeat("vb"), 0u) << "the down mark went";
    EXPECT_GE(c->harvestCount(), 1u);

    // The pair goes: both resources and rows go.
    ASSERT_EQ(ip({"link", "del", "va"}), 0);
    RMSimpleResponse r(0, "", noSend);
    c->refreshConfig(&r);
    RMEnumResourcesResponse en(0, "", noSend);
    c->enumerateResources(&en);
    EXPECT_TRUE(en.handles().empty());
    EXPECT_EQ(storedHeartbeat("va"), 0xdeadbeefu) << "no row left";
    RMValidateResourceHandlesResponse val(0, "", noSend);
    // The handle saved earlier now names nothing. The call itself still answers with one entry,
    // and that entry carries the error.
    c->validateResourceHandles(&val, const_cast<qk_resource_handle_t*>(&vaHandle), 1);
    ASSERT_EQ(val.entries().size(), 1u);
    ASSERT_NE(val.entries()[0].error.get(), nullptr);
    EXPECT_EQ(val.entries()[0].error.get()->cu_error_id, 0x10008u);

    // Changes need a domain.
    rm_attribute_value hb{ni::kHeartbeatActive, QK_UINT32, {}};
    RMAttributeIdResponse set(0, "", noSend);
    // vc needs an address to be harvested but is left down; the point here is just to have a
    // resource whose attribute can be set.
    ASSERT_EQ(ip({"link", "add", "vc", "type", "veth", "peer", "name", "vd"}), 0);
    ASSERT_EQ(ip({"addr", "add", "10.7.7.7/24", "dev", "vc"}), 0);
    RMSimpleResponse r2(0, "", noSend);
    c->refreshConfig(&r2);
    NetworkInterfaceRcp* vc = c->findRcpByName("vc");
    ASSERT_NE(vc, nullptr);
    vc->setAttributeValues(&set, &hb, 1);
    ASSERT_EQ(set.entries().size(), 1u);
    EXPECT_EQ(set.entries()[0].error.get()->cu_error_id, 6u) << "2632-012";
    // Destroying the control point must also clear the global class pointer. getNetIfInfo tests
    // that pointer before using the class's table, so a stale value would lead it to a destroyed
    // object.
    rmcp.reset();
    EXPECT_EQ(pNetworkInterfaceRccp, nullptr);
  });
  // After the join, failure can be read without a race. It names a setup step that did not work;
  // the checks inside the thread report on their own.
  t.join();
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace configrm
