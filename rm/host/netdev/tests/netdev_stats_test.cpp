// The statistics values of a device resource from the kernel's device table.
#include "rm/host/netdev/netdev_stats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/metrics/mt_netdev.h"
#include "testing/temp_root.h"

namespace {

using namespace hr_netdev;

// Runs the real metrics library on a device table written under a temporary root. SetUp takes the
// device's handle from the listing, as buildStatValues accepts only a handle and not a name.
class Stats : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QK_METRICS_PROC", root("/proc").c_str(), 1);
    put("  eth7: 1000 10 1 2 0 0 0 0 2000 20 3 4 5 0 0 0\n");
    int n = 0;
    std::vector<uint8_t> buf(size_t(4 * mt_get_nddstat_size()));
    ASSERT_EQ(mt_get_nddstats(buf.data(), 4, &n), 0);
    ASSERT_EQ(n, 1);
    handle = mt_get_nddstat_handle(buf.data(), 0);
  }
  void TearDown() override { unsetenv("QK_METRICS_PROC"); }
  void put(const std::string& body) {
    // The two lines in front stand for the table's header lines.
    ASSERT_TRUE(qk::testing::write_file(root("/proc/net/dev"), "h1\nh2\n" + body));
  }
  static void monitor(uint8_t* bits, std::initializer_list<int> ids) {
    // Id 15 sets bit 7 of bits[1], the layout that buildStatValues tests.
    for (int id : ids) bits[id / 8] |= uint8_t(1 << (id % 8));
  }
  std::vector<talm_rmf::rm_attribute_value> build(std::vector<int> ids, const uint8_t* bits,
                                                  uint64_t h) {
    // Full room for every attribute; the vector is then cut to the number returned.
    std::vector<talm_rmf::rm_attribute_value> out(kDynResCount);
    unsigned n = buildStatValues(ids.data(), unsigned(ids.size()), bits, h, 0, out.data());
    out.resize(n);
    return out;
  }
  qk::testing::TempRoot root;
  uint64_t handle = 0;
};

TEST_F(Stats, EveryFigureFromItsColumn) {
  uint8_t bits[3] = {};
  std::vector<int> all;
  for (int id = 0; id < kDynResCount; id++) all.push_back(id);
  for (int id : all) monitor(bits, {id});
  auto v = build(all, bits, handle);
  ASSERT_EQ(v.size(), 19u);
  // The receive columns give 1000 bytes, 10 packets, 1 error and 2 drops, the transmit columns
  // 2000, 20, 3, 4 and 5 overflows. Ids 3 and 4 therefore read 4 and 3: transmit drops come before
  // transmit errors. Ids 10 to 18 repeat ids 1 to 9.
  const int64_t want[19] = {0, 1, 2, 4, 3, 5,    1000, 10,   2000, 20,
                            1, 2, 4, 3, 5, 1000, 10,   2000, 20};
  for (int id = 0; id < 19; id++) {
    EXPECT_EQ(v[id].rm_attribute_id, id);
    if (id == 0) {
      EXPECT_EQ(v[id].rm_data_type, QK_UINT32);
      EXPECT_EQ(v[id].rm_value.val_uint32, 0u);
    } else {
      EXPECT_EQ(v[id].rm_data_type, QK_INT64);
      EXPECT_EQ(v[id].rm_value.val_int64, want[id]) << dynResAttrs[id].name;
    }
  }
}

TEST_F(Stats, OnlyMonitoredIdsOnceEach) {
  uint8_t bits[3] = {};
  monitor(bits, {6, 15});  // RecByteRate, RecBytes
  // Only the first 15 and the first 6 survive: 7 is not monitored, 19 and -1 are out of range, and
  // the rest are repeats. The order asked for is kept.
  auto v = build({15, 6, 15, 7, 19, -1, 6}, bits, handle);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].rm_attribute_id, 15);
  EXPECT_EQ(v[1].rm_attribute_id, 6);
  EXPECT_EQ(v[0].rm_value.val_int64, v[1].rm_value.val_int64);
  EXPECT_TRUE(build({7, 8}, bits, handle).empty());
}

TEST_F(Stats, NoRecordLeavesOnlyConfigChanged) {
  uint8_t bits[3] = {};
  monitor(bits, {0, 1, 18});
  struct Case {
    const char* what;
    uint64_t handle;
    size_t values;
  };
  // The table changes after SetUp took the handle, so the handle is not 0 but its device can no
  // longer be found.
  put("  other: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");  // the device went
  const Case cases[] = {{"not yet harvested", 0, 1}, {"device gone", handle, 1}};
  for (const Case& c : cases) {
    auto v = build({18, 0, 1}, bits, c.handle);
    ASSERT_EQ(v.size(), c.values) << c.what;
    EXPECT_EQ(v[0].rm_attribute_id, 0) << c.what;
  }
  // Without ConfigChanged among the monitored ids nothing is left to report, so the result is
  // empty.
  uint8_t figuresOnly[3] = {};
  monitor(figuresOnly, {1});
  EXPECT_TRUE(build({1}, figuresOnly, handle).empty());
}

}  // namespace
