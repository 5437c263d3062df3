// The domain manager on n1 keeps its hold on its managed node across the life of its own qord:
// the management-domain session lost with qord ends its callback thread and is set up again
// 20 s later, after which the node's events reach the manager again.
#include <chrono>

#include "rm/dms/msnode/tests/msnode_hosts.h"

namespace {

using msnode_test::ServerAndManagedNode;
using Clock = std::chrono::steady_clock;
using qk::testing::RunResult;

TEST_F(ServerAndManagedNode, ALostManagementSessionIsSetUpAgainAfterTwentySeconds) {
  // (The local session's thread, LocalQORCBThread, is another.)
  const std::string setUp = "ConfigChanged registered", ended = "\\bQORCBThread: vk_dispatch rc";
  size_t setUps = managerTrace(setUp).size();
  ASSERT_GE(setUps, 1u) << traces();
  const size_t endedBefore = managerTrace(ended).size();

  // n1's qord stops and starts again: the session's callback thread ends with the session.
  c->on(1, {"kebhalt", "-s", "qkqor"});
  ASSERT_TRUE(c->until([&] { return !qordRuns(1) && c->pids(1, "qord").empty(); }, 30000))
      << c->log(1);
  ASSERT_TRUE(c->until([&] { return managerTrace(ended).size() > endedBefore; }, 10000))
      << traces();
  Clock::time_point lost = Clock::now();
  ASSERT_EQ(c->start_subsystem(1, "qkqor").status, 0) << c->log(1);

  // The whole set-up runs again 20 s after the loss (not before), and holds.
  ASSERT_TRUE(c->until([&] { return managerTrace(setUp).size() > setUps; }, 45000)) << traces();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lost);
  EXPECT_GE(after.count(), 18000) << "set up again too soon";
  EXPECT_EQ(managerTrace(ended).size(), endedBefore + 1)
      << "the new session's thread runs on" << traces();

  // Events reach the manager on the new session: n2's qord stops, its Status goes to 0; back,
  // to 1.
  c->on(2, {"kebhalt", "-s", "qkqor"});
  EXPECT_TRUE(c->until([&] { return (n = nodes()).find(row(2, "0")) != std::string::npos; }, 20000))
      << n << traces();
  ASSERT_EQ(c->start_subsystem(2, "qkqor").status, 0) << c->log(2);
  EXPECT_TRUE(c->until([&] { return (n = nodes()).find(row(2, "1")) != std::string::npos; }, 30000))
      << n << traces();
}

}  // namespace
