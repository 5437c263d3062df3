// The host class on the framework, with the test standing in for qord: the host's row, restarts,
// attribute values against the system, monitoring and the harvest.
#include "rm/host/hostclass/host_class.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/cu/cu_node.h"
#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/core/tests/fake_qord.h"
#include "testing/cpu_load.h"
#include "testing/temp_root.h"

namespace {

using namespace talm_rmf;
constexpr uint16_t kHostId = 20;
const RMClassEntry kList[] = {{"ZOV.Host", kHostId}, {nullptr, 0}};

struct TestShell : RMRmcp, hr_host::HostShell {
  RMSchedule sched;
  RMTree* tree;
  std::atomic<uint32_t> scopes{0};
  TestShell() : RMRmcp("ZOV.HostRM", 1, kList, 3, 1), tree(new RMTree()) {}
  ~TestShell() override {
    cleanup();
    delete tree;
  }
  RMTree* getTree() override { return tree; }
  RMRccp* createRCCP(char* n, cu_error_t** e) override {
    if (std::strcmp(n, "ZOV.Host") == 0)
      return hr_host::initHost(n, RM_OBJECT_TYPE_DEFAULT, this, this);
    return RMRmcp::createRCCP(n, e);
  }
  RMSchedule* hostScheduler() override { return &sched; }
  int convUtf8ToSys(const char* in, char** out) override { return (*out = strdup(in)) ? 0 : 15; }
  int convSysToUtf8(const char* in, char** out) override { return (*out = strdup(in)) ? 0 : 15; }
  uint32_t activeScopes() const override { return scopes; }
};

long long meminfo_total() {
  std::ifstream in("/proc/meminfo");
  std::string k;
  long long v = -1;
  while (in >> k)
    if (k == "MemTotal:") {
      in >> v;
      break;
    }
  return v;
}

struct HostClass : ::testing::Test {
  qk::testing::TempRoot root;
  std::unique_ptr<TestShell> shell;
  std::unique_ptr<fakeqord::Qord> q;
  uint32_t index = 0;

  void start() {
    shell = std::make_unique<TestShell>();
    pthread_t t;
    ASSERT_EQ(shell->start(&t), 0);
    q = std::make_unique<fakeqord::Qord>("ZOV.HostRM");
    ASSERT_TRUE(q->connect());
    q->notification(rmp::kNtfRmSegmentId);
    uint16_t ids[] = {kHostId};
    q->manager_command(rmp::cmd_bind_class(ids));
    fakeqord::Message m = q->response(0);
    ASSERT_EQ(fakeqord::entry_error(m, rmp::kBindClsRspEntries, rmp::kBindClsRspEntrySize,
                                    rmp::kBindClsRspErr, 0),
              0u);
    fakeqord::Message en = q->response(q->command(kHostId, 0, rmp::cmd_enumerate("")));
    ASSERT_EQ(en.u32(rmp::kEnumRspCount), 1u);
    handle = rmp::get_handle(en.bytes.data() + rmp::kEnumRspHandles);
    uint32_t ref = 1;
    fakeqord::Message b = q->response(
        q->command(kHostId, 0, rmp::cmd_bind_rsrc(std::span(&handle, 1), std::span(&ref, 1))));
    index = b.u32(rmp::kBindRsRspEntries + rmp::kBindRsRspIndex);
    ASSERT_NE(index, 0u);
  }
  void stop() {
    q.reset();
    shell.reset();
  }
  void TearDown() override { stop(); }
  std::vector<fakeqord::Entry> get(std::vector<uint32_t> ids) {
    return fakeqord::value_entries(
        q->response(q->command(kHostId, index, rmp::cmd_ids(rmp::kCmdGetPattr, ids))));
  }
  hr_host::HostRcp* rcp() {
    return static_cast<hr_host::HostRccp*>(shell->findRccpById(kHostId))->host();
  }
  qk_resource_handle_t handle{};
};

TEST_F(HostClass, TheHostsRowAgreesWithTheSystemAndSurvivesRestarts) {
  ASSERT_TRUE(qk::testing::write_file(root("/etc/debian_version"), "12.5\n"));
  start();
  auto v = get({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  ASSERT_EQ(v.size(), 11u);
  struct utsname u;
  uname(&u);
  char host[256];
  gethostname(host, sizeof host);
  uint64_t node = 0;
  cu_get_node_id_1(&node);
  for (auto& e : v) EXPECT_EQ(e.error, 0u) << e.id;
  EXPECT_STREQ(v[0].value.ptr_char, host);
  EXPECT_TRUE(cu_rsrcs_are_same_1(v[1].value.ptr_rsrc_handle, &handle));
  EXPECT_EQ(v[2].value.val_uint32, 2u);
  ASSERT_EQ(v[3].value.ptr_array->count, 1u);
  EXPECT_EQ(v[3].value.ptr_array->elements[0].val_uint64, node);
  EXPECT_EQ(v[4].value.val_uint32, uint32_t(sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_EQ(v[5].value.val_int64, meminfo_total());
  EXPECT_STREQ(v[6].value.ptr_char, u.sysname);
  EXPECT_STREQ(v[7].value.ptr_char, u.release);
  EXPECT_STREQ(v[8].value.ptr_char, "Debian");
  EXPECT_STREQ(v[9].value.ptr_char, "12.5");
  EXPECT_STREQ(v[10].value.ptr_char, u.machine);
  EXPECT_EQ(cu_rsrc_is_fixed_1(&handle), 1);
  for (auto& e : v) cu_free_value_1(qk_data_type_t(e.type), &e.value);
  qk_resource_handle_t first = handle;
  stop();
  // A restart keeps the row and its handle; a refresh after a changed release file updates it.
  ASSERT_TRUE(qk::testing::write_file(root("/etc/debian_version"), "12.6\n"));
  start();
  EXPECT_TRUE(cu_rsrcs_are_same_1(&first, &handle));
  auto d = get({9});
  EXPECT_STREQ(d[0].value.ptr_char, "12.6") << "the constructor brings the row up to date";
  cu_free_value_1(QK_CHAR_PTR, &d[0].value);
  fakeqord::Message en = q->response(q->command(kHostId, 0, rmp::cmd_enumerate("")));
  EXPECT_EQ(en.u32(rmp::kEnumRspCount), 1u) << "one host, not two";
}

TEST_F(HostClass, MonitoringVarietiesScopesAndLoad) {
  start();
  rmp::MonitorStart ms[] = {{1, 33}, {1, 9}, {1, 52}, {1, 53}};
  auto m =
      fakeqord::value_entries(q->response(q->command(kHostId, index, rmp::cmd_monitor_on(ms))));
  std::map<uint32_t, fakeqord::Entry> by;
  for (auto& e : m) by[e.id] = e;
  EXPECT_EQ(by[33].error, RM_ERR_VARIETY) << "KMemNumMbuf has no value on this host";
  EXPECT_EQ(by[53].error, RM_ERR_BAD_ATTR);
  EXPECT_EQ(by[52].value.val_uint32, 1u);
  EXPECT_EQ(by[9].error, 0u);
  // A management-scope notice: bits 3 give 7.
  shell->scopes = 3;
  int id = hr_host::kActiveMgtScopes;
  rcp()->reportDynAttributeValues(&id, 1, nullptr);
  fakeqord::Message m52 = q->wait_for([](const fakeqord::Message& x) {
    if (x.kind() != rmp::kKindNotify || x.code() != rmp::kNtfDattrChanged) return false;
    for (auto& e : fakeqord::notified_values(x))
      if (e.id == 52) return true;
    return false;
  });
  auto n = fakeqord::notified_values(m52);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].value.val_uint32, 7u);

  // The user time follows the machine's load: spin every processor this test may use for a
  // while. The figure is machine-wide, so the bar is a part of the share those processors
  // make up (other work on the machine takes some of theirs).
  const double want = 0.25 * qk::testing::reachable_share();
  qk::testing::CpuLoad load;
  double busy = 0;
  for (int i = 0; i < 4 && busy < want; ++i) {
    auto s = fakeqord::notified_values(q->notification(rmp::kNtfDattrChanged, 3000));
    for (auto& e : s)
      if (e.id == 9) busy = std::max(busy, e.value.val_float64);
  }
  load.stop();
  EXPECT_GT(busy, want) << "PctTotalTimeUser under load, " << qk::testing::usable_processors()
                        << " of " << qk::testing::online_processors() << " processors loaded";
}

TEST_F(HostClass, HarvestChainAndTheNewHostName) {
  if (unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "needs a UTS namespace";
  start();
  // The page counters' sampling stands on the scheduler from the resource's start.
  unsigned standing = shell->sched.pendingCount();
  uint32_t pn[] = {0};
  auto on = fakeqord::value_entries(
      q->response(q->command(kHostId, index, rmp::cmd_ids(rmp::kCmdPattrNotifyOn, pn))));
  ASSERT_EQ(on.size(), 1u);
  cu_free_value_1(QK_CHAR_PTR, &on[0].value);
  rmp::MonitorStart ms[] = {{0, 0}};
  q->response(q->command(kHostId, index, rmp::cmd_monitor_on(ms)));
  q->response(q->command(kHostId, index, rmp::cmd_monitor_on(ms)));
  EXPECT_TRUE(rcp()->harvestPending());
  EXPECT_LE(shell->sched.pendingCount(), standing + 1) << "one chain";
  ASSERT_EQ(sethostname("qk-renamed", 10), 0);
  rcp()->updateConfig(0);  // what the next harvest run does
  auto pv = fakeqord::notified_values(q->notification(rmp::kNtfPattrChanged));
  ASSERT_EQ(pv.size(), 1u);
  EXPECT_STREQ(pv[0].value.ptr_char, "qk-renamed");
  cu_free_value_1(QK_CHAR_PTR, &pv[0].value);
  auto dv = fakeqord::notified_values(q->notification(rmp::kNtfDattrChanged));
  ASSERT_EQ(dv.size(), 1u);
  EXPECT_EQ(dv[0].value.val_uint32, 1u);
  EXPECT_EQ(rcp()->pendingConfigChanged(), 0u) << "the report took the pending value";
  auto n = get({0});
  EXPECT_STREQ(n[0].value.ptr_char, "qk-renamed");
  cu_free_value_1(QK_CHAR_PTR, &n[0].value);
  // A query between harvests sees a rename at once and reports it; the one after it, with
  // nothing changed, answers the same.
  ASSERT_EQ(sethostname("qk-again", 8), 0);
  n = get({0});
  EXPECT_STREQ(n[0].value.ptr_char, "qk-again");
  cu_free_value_1(QK_CHAR_PTR, &n[0].value);
  pv = fakeqord::notified_values(q->notification(rmp::kNtfPattrChanged));
  ASSERT_EQ(pv.size(), 1u);
  EXPECT_STREQ(pv[0].value.ptr_char, "qk-again");
  cu_free_value_1(QK_CHAR_PTR, &pv[0].value);
  n = get({0});
  EXPECT_STREQ(n[0].value.ptr_char, "qk-again");
  cu_free_value_1(QK_CHAR_PTR, &n[0].value);
  uint32_t off[] = {0};
  q->response(q->command(kHostId, index, rmp::cmd_monitor_off(off)));
  EXPECT_FALSE(rcp()->harvestPending());
  EXPECT_EQ(shell->sched.pendingCount(), standing);
}

}  // namespace
