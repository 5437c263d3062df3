// The domain manager on n1 writes a change of its managed-node table to the registry
// RegSyncDelay seconds after it, and a run of changes once, RegSyncDelay seconds after the last;
// read by another process as a restarted manager would.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rm/dms/msnode/tests/msnode_hosts.h"

namespace {

using msnode_test::ServerAndManagedNode;
using Clock = std::chrono::steady_clock;
using qk::testing::RunResult;

class RegSync : public ServerAndManagedNode {
 protected:
  // What n1's registry holds for n2 (another process reading the store, as after a restart).
  std::string stored() {
    RunResult r =
        on1({"reglstbl-api", "-s", "/ZOV/ManagedNode/Resources::Hostname=='n2'::UserComment"});
    std::string v = r.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == ':')) v.pop_back();
    return v;
  }
  RunResult comment(const std::string& text) {
    return on1({"setres-api", "-s", "ZOV.ManagedNode::Hostname=='n2'::UserComment::" + text});
  }
};

TEST_F(RegSync, AChangeReachesTheRegistryRegSyncDelaySecondsAfterIt) {
  RunResult d = on1({"setres-api", "-s", "ZOV.DmsCtrl::::RegSyncDelay::6"});
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // an earlier write-back has gone
  const std::string before = stored();
  ASSERT_EQ(before.find("one"), std::string::npos) << before;

  Clock::time_point start = Clock::now();
  RunResult r = comment("one");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Clock::time_point applied = Clock::now();  // the write-back is due 6 s from between the two
  std::this_thread::sleep_until(applied + std::chrono::seconds(3));
  std::string v = stored();
  ASSERT_LT(Clock::now(), start + std::chrono::milliseconds(5500))
      << "the registry was read too late to tell";
  EXPECT_EQ(v, before) << "written back before RegSyncDelay had passed\n"
                       << ::testing::PrintToString(managerTrace("Delay Value|TableSync"));
  std::string w;
  EXPECT_TRUE(c->until([&] { return (w = stored()).find("one") != std::string::npos; }, 10000))
      << w;
  EXPECT_GE(Clock::now(), start + std::chrono::seconds(6)) << "written back too soon";
  EXPECT_LT(Clock::now(), applied + std::chrono::seconds(12)) << "written back too late";
}

// The second change looks its node up by a selection, as every change does: neither that
// lookup nor the change writes the first one back. The registry goes from the old comment
// straight to the second, RegSyncDelay seconds after the second change.
TEST_F(RegSync, TwoChangesWithinRegSyncDelayReachTheRegistryOnceAfterTheSecond) {
  RunResult d = on1({"setres-api", "-s", "ZOV.DmsCtrl::::RegSyncDelay::6"});
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // an earlier write-back has gone
  const std::string before = stored();
  ASSERT_EQ(before.find("first"), std::string::npos) << before;

  Clock::time_point first = Clock::now();
  RunResult r = comment("first");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::this_thread::sleep_until(first + std::chrono::seconds(3));
  Clock::time_point second = Clock::now();
  r = comment("second");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Clock::time_point applied = Clock::now();
  ASSERT_LT(applied, first + std::chrono::milliseconds(5500))
      << "the second change came too late to fall within the first one's delay";

  // Every value the registry shows until the second arrives, read by a process of its own each.
  std::vector<std::string> seen;
  Clock::time_point arrived{};
  while (Clock::now() < applied + std::chrono::seconds(14)) {
    std::string v = stored();
    if (seen.empty() || seen.back() != v) seen.push_back(v);
    if (v.find("second") != std::string::npos) {
      arrived = Clock::now();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), before);
  EXPECT_EQ(seen.size(), 2u) << "the registry must go straight from the old comment to the "
                                "second\n"
                             << ::testing::PrintToString(seen)
                             << ::testing::PrintToString(managerTrace("Delay Value|TableSync"));
  ASSERT_NE(arrived, Clock::time_point{}) << "never written back";
  EXPECT_GE(arrived, second + std::chrono::seconds(6)) << "written back before the second's delay";
  EXPECT_LT(arrived, applied + std::chrono::seconds(12)) << "written back too late";
}

}  // namespace
