// Device listing with retries, the prefix rule and the batches of undefined handles.
#include "rm/host/netdev/netdev_harvest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/rmf/base/cexception.h"

namespace {

using namespace hr_netdev;

// A library whose device list the test sets, and which can grow between calls.
struct FakeLib {
  std::vector<std::string> devices;
  // Entry i replaces `devices` at list call i, after the count was taken, which imitates links
  // appearing between the two calls.
  std::vector<std::vector<std::string>> growth;  // lists that appear at successive list calls
  // A value other than 0 makes the matching call fail with that result.
  int countResult = 0, listResult = 0;
  int listCalls = 0;
  // The room offered at each list call, noted before a set failure returns.
  std::vector<int> rooms;
};
FakeLib* gLib = nullptr;

struct Rec {
  char name[16];
  uint64_t handle;
};
int fCount(int* n) {
  if (gLib->countResult) return gLib->countResult;
  *n = int(gLib->devices.size());
  return 0;
}
int fSize() { return int(sizeof(Rec)); }
// Writes at most `room` records but reports the full number of devices, so the caller can tell
// that its buffer was too small.
int fList(void* buf, int room, int* n) {
  gLib->rooms.push_back(room);
  if (gLib->listResult) return gLib->listResult;
  if (size_t(gLib->listCalls) < gLib->growth.size()) gLib->devices = gLib->growth[gLib->listCalls];
  gLib->listCalls++;
  auto* r = static_cast<Rec*>(buf);
  for (int i = 0; i < int(gLib->devices.size()) && i < room; i++) {
    snprintf(r[i].name, sizeof r[i].name, "%s", gLib->devices[i].c_str());
    // Handles start at 1, because 0 means a device without a handle.
    r[i].handle = uint64_t(i + 1);
  }
  *n = int(gLib->devices.size());
  return 0;
}
const char* fName(const void* buf, int i) { return static_cast<const Rec*>(buf)[i].name; }
uint64_t fHandle(const void* buf, int i) { return static_cast<const Rec*>(buf)[i].handle; }
const DeviceLister kFake = {fCount, fSize, fList, fName, fHandle};

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    gLib = &lib;
    setDeviceLister(&kFake);
  }
  void TearDown() override {
    // The fake is taken out before gLib is cleared, since its functions dereference gLib
    // unchecked.
    setDeviceLister(nullptr);
    gLib = nullptr;
  }
  FakeLib lib;
};

TEST_F(Listing, OneCallWhenTheListFits) {
  lib.devices = {"lo", "eth0", "eth1"};
  std::vector<ListedDevice> d = listDevices();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[1].name, "eth0");
  EXPECT_EQ(d[1].handle, 2u);
  // Room is the counted devices plus five spare: 3 + 5 = 8.
  EXPECT_EQ(lib.rooms, (std::vector<int>{8}));
}

TEST_F(Listing, RepeatsWhenDevicesAppearBeyondTheSpareRoom) {
  lib.devices = {"a"};
  std::vector<std::string> many;
  for (int i = 0; i < 9; i++) many.push_back("eth" + std::to_string(i));
  // Both list calls see nine devices, while the count before them saw one.
  lib.growth = {many, many};
  std::vector<ListedDevice> d = listDevices();
  EXPECT_EQ(d.size(), 9u);
  // The first room is 1 + 5 = 6, too small for nine devices, so the second call gets 9 + 5 = 14.
  EXPECT_EQ(lib.rooms, (std::vector<int>{6, 14}));
  EXPECT_EQ(d[8].name, "eth8");
}

TEST_F(Listing, FailuresOfTheLibraryThrow) {
  lib.devices = {"eth0"};
  lib.countResult = 5;
  EXPECT_THROW(listDevices(), talm_base::CException);
  // The count must succeed again, or the list call would not be reached.
  lib.countResult = 0;
  lib.listResult = 7;
  try {
    listDevices();
    FAIL();
  } catch (const talm_base::CException& e) {
    // The exception carries the library's own result, and its text names the call that failed.
    EXPECT_EQ(e.getErrorCode(), 7);
    EXPECT_STREQ(e.getText(), "get_nddstats");
  }
}

// The prefix must match from the first byte and in the same case; a name equal to the prefix
// matches, a shorter one does not.
TEST(Prefix, BytesAndCase) {
  struct Case {
    const char* name;
    const char* prefix;
    bool match;
  };
  const Case cases[] = {
      {"eth0", "eth", true},  {"eth", "eth", true},    {"et", "eth", false},
      {"ETH0", "eth", false}, {"tr0", "tr", true},     {"fi1", "fi", true},
      {"atm0", "atm", true},  {"veth1", "eth", false}, {"", "eth", false},
  };
  for (const Case& c : cases) EXPECT_EQ(prefixMatches(c.name, c.prefix), c.match) << c.name;
}

TEST(Batch, SeventeenHandlesInTwoAnnouncements) {
  std::vector<std::vector<uint32_t>> calls;
  UndefinedBatch b([&](const qk_resource_handle_t* h, unsigned n) {
    std::vector<uint32_t> ids;
    for (unsigned i = 0; i < n; i++) ids.push_back(h[i].id[3]);
    calls.push_back(ids);
  });
  // Seventeen is one more than a batch holds: ids 0 to 15 go out during the adds, and 16 waits for
  // finish().
  for (uint32_t i = 0; i < 17; i++) {
    qk_resource_handle_t h{};
    h.id[3] = i;
    b.add(h);
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].size(), 16u);
  EXPECT_EQ(calls[0][15], 15u);
  b.finish();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], (std::vector<uint32_t>{16}));
  // With nothing waiting, finish() makes no call, so an empty announcement is not sent.
  b.finish();
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
