// The configuration group's own records: the state values of the join protocol and the
// provider's node-state table (what the votes and the node states are computed from).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rm/config/engine/cfd_gs.h"

namespace configrm {
namespace {

TEST(GroupStateValue, FormsAndTheirVersions) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int version;
    unsigned long long value;
  };
  const Case cases[] = {
      {"too short", {1, 2, 3, 4, 5, 6, 7}, -1, 0},
      {"8 bytes: the value itself", {0, 0, 0, 0, 0, 0, 1, 2}, 1, 0x102},
      {"version word 2, value after it", {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 9}, 2, 9},
      {"another version word gives no value", {0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 9}, 3, 0},
  };
  for (const Case& c : cases) {
    unsigned long long v = 77;
    EXPECT_EQ(unpackState(c.bytes.data(), unsigned(c.bytes.size()), &v), c.version) << c.what;
    EXPECT_EQ(v, c.value) << c.what;
  }
  uint8_t b[8];
  int length = 0;
  packState(0x0102030405060708ull, b, &length);
  EXPECT_EQ(length, 8);
  unsigned long long back = 0;
  EXPECT_EQ(unpackState(b, 8, &back), 1);
  EXPECT_EQ(back, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 1) << "most significant byte first";
}

TEST(GroupNodeStates, TableGrowsOnDemandAndAJoinKeepsOnlyHostBits) {
  ConfigRMController controller(nullptr);
  ConfigRMProvider p("ZOV.ConfigRM", 0, &controller);
  // Outside the table: no member, no host, no critical resources, qord connected.
  EXPECT_EQ(p.testMembership(5), 0);
  EXPECT_EQ(p.testHostMembership(5), 0);
  EXPECT_EQ(p.testCritRsrcActive(5), 0);
  EXPECT_EQ(p.testQORConnected(5), 1);
  EXPECT_EQ(p.testMembership(-1), 0);

  p.setMembership(5);
  for (int n = 0; n <= 13; ++n) EXPECT_EQ(p.nodeState(n), n == 5 ? kNodeMember : 0) << n;
  p.setHostMembership(13);  // inside the grown table: no growth, entry 13 in range
  EXPECT_EQ(p.testHostMembership(13), 1);
  p.setHostMembership(5);
  EXPECT_EQ(p.hostMemberCount(), 2u);

  p.unsetMembership(5);
  EXPECT_EQ(p.nodeState(5), kNodeHost) << "a departure keeps the host bit";
  p.setMembership(5);
  p.keepOnlyHostBits();
  EXPECT_EQ(p.nodeState(5), kNodeHost);
  EXPECT_EQ(p.nodeState(13), kNodeHost);
  p.unsetHostMembership(13);
  EXPECT_EQ(p.hostMemberCount(), 1u);
  p.unsetMembership(200);  // outside: left alone
  EXPECT_EQ(p.testAnyCritRsrcActiveAmongAll(), 0);
}

}  // namespace
}  // namespace configrm
