// Device listing and statistics from the kernel's device table.
#include "platform/metrics/mt_netdev.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/temp_root.h"

namespace {

// Checks the network device calls against a made-up kernel table, then against the running
// system's own. FakeDev redirects the library to a temporary tree through an environment variable,
// and put() replaces the whole table there. list() fetches records into a raw buffer and copies
// out names and handles, which the tests compare or pass on to mt_get_nddstat. A FakeDev has to
// exist before the first library call of a test that wants the made-up table.
const char kHead[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

struct FakeDev {
  qk::testing::TempRoot root;
  // The variable is process-wide, so the redirection lasts exactly as long as the object; root is
  // constructed before this body runs and still exists when the destructor unsets the variable.
  FakeDev() { setenv("QK_METRICS_PROC", root("/proc").c_str(), 1); }
  ~FakeDev() { unsetenv("QK_METRICS_PROC"); }
  void put(const std::string& body) {
    // A fatal assertion needs a function returning void, and a failure here leaves only put(), not
    // the calling test.
    ASSERT_TRUE(qk::testing::write_file(root("/proc/net/dev"), kHead + body));
  }
};

struct Listed {
  std::string name;
  uint64_t handle;
};
std::vector<Listed> list(int room, int* count) {
  // At least one record is allocated so that data() is not null even when room is 0.
  std::vector<uint8_t> buf(size_t(room > 0 ? room : 1) * size_t(mt_get_nddstat_size()));
  EXPECT_EQ(mt_get_nddstats(buf.data(), room, count), 0);
  std::vector<Listed> out;
  // Both bounds are needed: count reports the devices that exist, which may exceed the records
  // that fitted.
  for (int i = 0; i < *count && i < room; i++)
    out.push_back({mt_get_nddstat_name(buf.data(), i), mt_get_nddstat_handle(buf.data(), i)});
  return out;
}

TEST(NetDev, ListsTheDevicesInFileOrder) {
  FakeDev f;
  f.put(
      "    lo:  100 2 0 0 0 0 0 0  100 2 0 0 0 0 0 0\n"
      "hrt-eth9: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
      "  tr0: 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n");
  int n = 0;
  ASSERT_EQ(mt_get_num_nddstats(&n), 0);
  EXPECT_EQ(n, 3);
  std::vector<Listed> l = list(8, &n);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].name, "lo");
  EXPECT_EQ(l[1].name, "hrt-eth9");
  EXPECT_EQ(l[2].name, "tr0");
  // A name the kernel knows has its interface index; others a stable hash, never 0.
  EXPECT_EQ(l[0].handle, uint64_t(if_nametoindex("lo")));
  EXPECT_NE(l[1].handle, 0u);
  // The top bit marks a hashed handle, so it cannot equal an interface index, which is far
  // smaller.
  EXPECT_TRUE(l[1].handle >> 63);
  EXPECT_NE(l[1].handle, l[2].handle);
  // A second, separate listing must give the same handle, since callers keep it between calls.
  EXPECT_EQ(list(8, &n)[2].handle, l[2].handle);

  // Room for fewer: the count says how many there are.
  std::vector<Listed> one = list(1, &n);
  EXPECT_EQ(n, 3);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "lo");
}

TEST(NetDev, CountersOfOneDevice) {
  FakeDev f;
  f.put(
      "  tr0: 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n"
      "  big: 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  int n = 0;
  std::vector<Listed> l = list(4, &n);
  ASSERT_EQ(l.size(), 2u);
  std::vector<uint8_t> rec(static_cast<size_t>(mt_get_nddstat_size()));
  ASSERT_EQ(mt_get_nddstat(rec.data(), l[0].handle), 0);
  struct Case {
    const char* what;
    int64_t (*get)(const void*);
    int64_t want;
  };
  // The sixteen columns hold 5 to 20, eight for receive and then eight for transmit, so a wrong
  // column shows as a wrong number: transmit bytes is the ninth, 13, and the transmit fifo column
  // is 17.
  const Case cases[] = {
      {"ibytes", mt_get_nddstat_ibytes, 5},
      {"ipackets", mt_get_nddstat_ipackets, 6},
      {"ierrors", mt_get_nddstat_ierrors, 7},
      {"ipackets_drop", mt_get_nddstat_ipackets_drop, 8},
      {"obytes", mt_get_nddstat_obytes, 13},
      {"opackets", mt_get_nddstat_opackets, 14},
      {"oerrors", mt_get_nddstat_oerrors, 15},
      {"opackets_drop", mt_get_nddstat_opackets_drop, 16},
      {"xmitque_ovf", mt_get_nddstat_xmitque_ovf, 17},
  };
  for (const Case& c : cases) EXPECT_EQ(c.get(rec.data()), c.want) << c.what;
  // A 64-bit counter passes unchanged.
  ASSERT_EQ(mt_get_nddstat(rec.data(), l[1].handle), 0);
  // The getter returns a signed value, -1 here; the cast back recovers 2^64 - 1.
  EXPECT_EQ(uint64_t(mt_get_nddstat_ibytes(rec.data())), 18446744073709551615ull);

  // Gone: no device has the handle any more.
  f.put("  other: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  EXPECT_EQ(mt_get_nddstat(rec.data(), l[0].handle), ENODEV);
  EXPECT_EQ(mt_get_nddstat(rec.data(), 0), EINVAL);
}

TEST(NetDev, UnreadableTables) {
  FakeDev f;
  int n = 7;
  EXPECT_EQ(mt_get_num_nddstats(&n), ENOENT);
  // A failed call leaves the caller's count alone, hence the odd starting value 7.
  EXPECT_EQ(n, 7);
  f.put("  eth0: 1 2 3\n");
  EXPECT_EQ(mt_get_num_nddstats(&n), EIO);
  f.put("");
  EXPECT_EQ(mt_get_num_nddstats(&n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(mt_get_num_nddstats(nullptr), EINVAL);
  EXPECT_EQ(mt_get_nddstats(nullptr, 1, &n), EINVAL);
}

TEST(NetDev, TheRealTableHasLoopback) {
  int n = 0;
  ASSERT_EQ(mt_get_num_nddstats(&n), 0);
  // Five spare records allow for devices that appear between the two calls.
  std::vector<Listed> l = list(n + 5, &n);
  bool lo = false;
  for (const Listed& d : l) lo = lo || (d.name == "lo" && d.handle == if_nametoindex("lo"));
  EXPECT_TRUE(lo);
}

}  // namespace
