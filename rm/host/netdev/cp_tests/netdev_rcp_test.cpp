// The network-device classes on the framework: harvests from the kernel's device table (a copy
// the test writes), restarts from the registry, and the statistics of a device.
#include "rm/host/netdev/netdev_rcp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "rm/host/netdev/netdev_harvest.h"
#include "rm/host/netdev/netdev_init.h"
#include "testing/temp_root.h"

namespace {

using namespace talm_rmf;

// The entry with the null name ends the table.
const RMClassEntry kClasses[] = {{"ZOV.EthernetDevice", 22},
                                 {"ZOV.TokenRingDevice", 23},
                                 {"ZOV.FDDIDevice", 24},
                                 {"ZOV.ATMDevice", 25},
                                 {nullptr, 0}};

// Host services for the classes under test: a scheduler of its own, and conversions that hand back
// an allocated copy of the text unchanged, or 15 when out of memory.
class Services : public hr_host::HostServices {
 public:
  RMSchedule sched;
  RMSchedule* hostScheduler() override { return &sched; }
  int convUtf8ToSys(const char* in, char** out) override { return (*out = strdup(in)) ? 0 : 15; }
  int convSysToUtf8(const char* in, char** out) override { return (*out = strdup(in)) ? 0 : 15; }
};

struct Rmcp : RMRmcp {
  Rmcp() : RMRmcp("ZOV.HostRM", 1, kClasses, 2, 0) {}
  ~Rmcp() override { cleanup(); }
};

// The tests read the response objects directly, so there is nothing to send.
auto noSend = [](RMResponse&, bool) {};

// Runs the device classes against a device table and a registry below a temporary root. SetUp only
// writes the table; a test calls start() to build the classes, put() to change the devices and
// refresh() to make a class look again.
class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QK_METRICS_PROC", root("/proc").c_str(), 1);
    // ETH0, et and veth9 are near misses for the Ethernet class: the prefix must match in case, be
    // complete and stand at the beginning. The bare name eth does count.
    put({"lo", "eth0", "eth1", "tr0", "ETH0", "et", "eth", "fi3", "atm7", "veth9"});
  }
  void TearDown() override {
    // The control point goes first, while the variable still points at the test's table.
    rmcp.reset();
    unsetenv("QK_METRICS_PROC");
  }
  // Writes two heading lines and one line per name, with counters that depend on the position,
  // counted from 1. The second name gets 500 + 2 = 502 received bytes, 12 received packets and 902
  // sent bytes, so a value read from the wrong line or column shows.
  void put(const std::vector<std::string>& names, int64_t rxBytes = 500) {
    std::string t = "Inter-|   Receive\n face |bytes\n";
    int i = 0;
    for (const std::string& n : names) {
      i++;
      t += "  " + n + ": " + std::to_string(rxBytes + i) + " " + std::to_string(10 + i) +
           " 1 2 0 0 0 0 " + std::to_string(900 + i) + " 20 3 4 5 0 0 0\n";
    }
    ASSERT_TRUE(qk::testing::write_file(root("/proc/net/dev"), t));
  }
  // Builds the control point and two of the four classes. Called again after rmcp.reset(), it acts
  // as a restart: the files below root are still there, and eth and tr are set to the new objects.
  void start() {
    rmcp = std::make_unique<Rmcp>();
    eth = static_cast<NetDeviceRccp*>(hr_init::initEthernetDevice(
        const_cast<char*>("ZOV.EthernetDevice"), RM_OBJECT_TYPE_DEFAULT, rmcp.get(), &services));
    tr = static_cast<NetDeviceRccp*>(hr_init::initTokenRingDevice(
        const_cast<char*>("ZOV.TokenRingDevice"), RM_OBJECT_TYPE_DEFAULT, rmcp.get(), &services));
  }
  void refresh(NetDeviceRccp* c) {
    RMSimpleResponse r(0, "", noSend);
    c->refreshConfig(&r);
    EXPECT_TRUE(r.isDone());
    EXPECT_EQ(r.error(), nullptr);
  }
  // The stored names of the class's rows.
  std::set<std::string> rows(NetDeviceRccp* c) {
    std::set<std::string> out;
    RMBaseTable* t = c->getResourceTable();
    unsigned n = t->select();
    for (unsigned r = 0; r < n; r++) {
      RMColumn col{"Name", QK_CHAR_PTR, {}};
      t->getRowValues(r, &col, 1);
      out.insert(col.value.ptr_char ? col.value.ptr_char : "(null)");
      cu_free_value_1(QK_CHAR_PTR, &col.value);
    }
    t->freeSelection();
    return out;
  }
  qk::testing::TempRoot root;
  // Declared before rmcp and so destroyed after it, because the classes were given its address.
  Services services;
  std::unique_ptr<Rmcp> rmcp;
  NetDeviceRccp* eth = nullptr;
  NetDeviceRccp* tr = nullptr;
};

using Names = std::set<std::string>;

TEST_F(Devices, HarvestSortsDevicesByPrefix) {
  start();
  EXPECT_EQ(rows(eth), (Names{"eth", "eth0", "eth1"}));
  EXPECT_EQ(rows(tr), (Names{"tr0"}));
  EXPECT_EQ(eth->getRcpCount(), 3u);
  NetDeviceRcp* d = eth->findRcpByName("eth0");
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->deviceHandle(), 0u);
  EXPECT_EQ(d->mark(), 0);
  RMColumn c[2] = {{"Variety", QK_UINT32, {}}, {"NodeIDs", QK_UINT64_ARRAY, {}}};
  eth->getResourceTable()->getValuesByKey(d->getResourceHandle(), c, 2);
  EXPECT_EQ(c[0].value.val_uint32, 1u);
  ASSERT_EQ(c[1].value.ptr_array->count, 1u);
  EXPECT_EQ(c[1].value.ptr_array->elements[0].val_uint64, rmcp->getNodeId());
  cu_free_value_1(QK_UINT64_ARRAY, &c[1].value);
}

TEST_F(Devices, RefreshAddsAndRemoves) {
  start();
  // Copied by value, since the refresh could replace the object it comes from.
  qk_resource_handle_t eth0 = *eth->findRcpByName("eth0")->getResourceHandle();
  refresh(eth);  // the same devices: nothing changes
  EXPECT_EQ(rows(eth), (Names{"eth", "eth0", "eth1"}));
  EXPECT_TRUE(cu_rsrcs_are_same_1(&eth0, eth->findRcpByName("eth0")->getResourceHandle()));

  put({"eth0", "eth2", "eth2"});  // eth and eth1 gone, eth2 new (listed twice)
  refresh(eth);
  EXPECT_EQ(rows(eth), (Names{"eth0", "eth2"}));
  // The count matters next to the names: a second resource for the repeated eth2 would vanish in a
  // set.
  EXPECT_EQ(eth->getRcpCount(), 2u);
  EXPECT_EQ(eth->findRcpByName("eth1"), nullptr);
  // The other classes only change at their own refresh.
  EXPECT_EQ(rows(tr), (Names{"tr0"}));
  refresh(tr);
  EXPECT_TRUE(rows(tr).empty());
}

TEST_F(Devices, FailedListingKeepsTheResources) {
  start();
  unlink(root("/proc/net/dev").c_str());
  // refresh() also expects a null error, so a failed listing neither removes resources nor fails
  // the request.
  refresh(eth);
  EXPECT_EQ(rows(eth), (Names{"eth", "eth0", "eth1"}));
  EXPECT_EQ(eth->getRcpCount(), 3u);
  // A table the library cannot read is a failed listing too.
  ASSERT_TRUE(qk::testing::write_file(root("/proc/net/dev"), "h\nh\n eth0: 1 2\n"));
  refresh(eth);
  EXPECT_EQ(eth->getRcpCount(), 3u);
  // Once a listing succeeds again, devices that are not in it do go.
  put({"eth1"});
  refresh(eth);
  EXPECT_EQ(rows(eth), (Names{"eth1"}));
}

TEST_F(Devices, RestartKeepsHandlesOfDevicesThatStayed) {
  start();
  qk_resource_handle_t eth1 = *eth->findRcpByName("eth1")->getResourceHandle();
  // Ends the first control point and leaves its stored rows, where the next one has to find eth1
  // with its old handle.
  rmcp.reset();
  put({"eth1", "eth5"});
  start();
  EXPECT_EQ(rows(eth), (Names{"eth1", "eth5"}));
  EXPECT_TRUE(cu_rsrcs_are_same_1(&eth1, eth->findRcpByName("eth1")->getResourceHandle()));
  EXPECT_NE(eth->findRcpByName("eth1")->deviceHandle(), 0u);
}

TEST_F(Devices, StatisticsOfADevice) {
  start();
  NetDeviceRcp* d = eth->findRcpByName("eth0");  // second line of the table
  ASSERT_NE(d, nullptr);
  RMAttributeValueResponse r(0, "", noSend);
  rm_monitoring_data mon[4] = {{15, 5}, {6, 5}, {0, 0}, {19, 5}};
  d->startMonitoringResourceAttrs(&r, mon, 4);
  ASSERT_TRUE(r.isDone());
  ASSERT_EQ(r.entries().size(), 4u);
  std::map<int, int64_t> got;
  int errors = 0;
  // Results are sorted by id into a map, so the test does not depend on the order of the entries.
  // Id 19 is the one that must come back as an error.
  for (const RMValueCopy& e : r.entries()) {
    if (e.error.get()) {
      EXPECT_EQ(e.id, 19);
      EXPECT_EQ(e.error.get()->cu_error_id, 0x18000);
      errors++;
      continue;
    }
    // Counters come in two integer types; both are widened to 64 bits to be compared alike.
    got[e.id] = e.type == QK_INT64 ? e.value.val_int64 : int64_t(e.value.val_uint32);
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(got[15], 502);  // RecBytes
  EXPECT_EQ(got[6], 502);   // RecByteRate: the same count
  EXPECT_EQ(got[0], 0);     // ConfigChanged
  EXPECT_TRUE(eth->getMonitor()->isRegistered(d, 15));
  EXPECT_TRUE(eth->getMonitor()->isRegistered(d, 6));
  // ConfigChanged gets a value in the response, but the monitor keeps no registration for it.
  EXPECT_FALSE(eth->getMonitor()->isRegistered(d, 0));

  RMAttributeIdResponse s(0, "", noSend);
  // Three different cases: 15 is being monitored, 7 is accepted but was never started, and 20 is
  // refused.
  int off[3] = {15, 7, 20};
  d->stopMonitoringResourceAttrs(&s, off, 3);
  ASSERT_EQ(s.entries().size(), 3u);
  EXPECT_EQ(s.entries()[0].error.get(), nullptr);
  EXPECT_EQ(s.entries()[1].error.get(), nullptr);  // not monitored: no error
  EXPECT_EQ(s.entries()[2].error.get()->cu_error_id, 0x18000);
  EXPECT_FALSE(eth->getMonitor()->isRegistered(d, 15));
  EXPECT_TRUE(eth->getMonitor()->isRegistered(d, 6));
  // A device that went: the harvest removes it and its registration.
  put({"eth1"});
  refresh(eth);
  // Id 6 of eth0 was still registered before the refresh, so zero shows that removing the device
  // dropped it.
  EXPECT_EQ(eth->getMonitor()->registrationCount(), 0u);
}

TEST_F(Devices, AttributesAreReadOnly) {
  start();
  NetDeviceRcp* d = eth->findRcpByName("eth0");
  RMAttributeIdResponse r(0, "", noSend);
  // The two ids fail differently: 0 is refused with 0x10005, while 9 gets 0x18000, the code that
  // ids 19 and 20 get in the statistics test.
  rm_attribute_value v[2] = {{0, QK_CHAR_PTR, {}}, {9, QK_UINT32, {}}};
  v[0].rm_value.ptr_char = const_cast<char*>("x");
  d->setAttributeValues(&r, v, 2);
  ASSERT_EQ(r.entries().size(), 2u);
  EXPECT_EQ(r.entries()[0].error.get()->cu_error_id, 0x10005);
  EXPECT_EQ(r.entries()[0].error.get()->cu_msg_num, 5);
  EXPECT_EQ(r.entries()[1].error.get()->cu_error_id, 0x18000);
  RMAttributeIdResponse c(0, "", noSend);
  // Passes a count of 1, so only the first value is tried on the class.
  eth->setClassAttributeValues(&c, v, 1);
  EXPECT_EQ(c.entries()[0].error.get()->cu_error_id, 0x10005);
}

}  // namespace
