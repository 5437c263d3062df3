// The domain manager on n1 writes a change of its managed-node table to the registry
// RegSyncDelay seconds after it, read by another process as a restarted manager would.
#include <chrono>
#include <thread>

#include "rm/dms/msnode/tests/msnode_hosts.h"

namespace {

using msnode_test::ServerAndManagedNode;
using Clock = std::chrono::steady_clock;
using qk::testing::RunResult;

TEST_F(ServerAndManagedNode, AChangeReachesTheRegistryRegSyncDelaySecondsAfterIt) {
  // What n1's registry holds for n2 (another process reading the store, as after a restart).
  auto stored = [&] {
    RunResult r =
        on1({"reglstbl-api", "-s", "/ZOV/ManagedNode/Resources::Hostname=='n2'::UserComment"});
    std::string v = r.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == ':')) v.pop_back();
    return v;
  };
  RunResult d = on1({"setres-api", "-s", "ZOV.DmsCtrl::::RegSyncDelay::6"});
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  std::this_thread::sleep_for(std::chrono::seconds(2));  // an earlier write-back has gone
  const std::string before = stored();
  ASSERT_EQ(before.find("one"), std::string::npos) << before;

  Clock::time_point start = Clock::now();
  RunResult r = on1({"setres-api", "-s", "ZOV.ManagedNode::Hostname=='n2'::UserComment::one"});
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

}  // namespace
