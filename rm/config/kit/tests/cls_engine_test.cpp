// The classes' one connection to the engine: refused loudly while none is installed, and the
// group answers the classes derive from it.
#include "rm/config/kit/cls_engine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/rmf/core/rm_error.h"
#include "rm/config/kit/cls_kit.h"
#include "testing/configrm_engine.h"

using namespace configrm;

TEST(ClassEngine, MissingEngineIsNamedAndRefusedAtUse) {
  cls::installEngine(nullptr);
  ASSERT_NE(cls::missingEngine(), nullptr);
  EXPECT_STREQ(cls::missingEngine(), "cls::Engine");
  // A class asking for quorum or the leader without an engine gets an error, not a silent
  // "no quorum".
  try {
    cls::haveQuorum(0);
    FAIL() << "answered without an engine";
  } catch (const talm_rmf::RMOperError& e) {
    EXPECT_EQ(e.getErrno(), ENXIO);
    EXPECT_STREQ(e.getFailingCall(), "configuration engine");
  }
  EXPECT_THROW(cls::leaderNodeId(), talm_rmf::RMOperError);
  {
    qk_test::ConfigEngine engine;
    EXPECT_EQ(cls::missingEngine(), nullptr);
    EXPECT_EQ(&cls::engine(), &engine);
  }
  EXPECT_NE(cls::missingEngine(), nullptr);
}

// Quorum from the group's members over the domain's defined nodes, as the installed engine
// reports them.
struct CountedEngine : qk_test::ConfigEngine {
  int defined = -1;
  int definedNodeCount() override { return defined; }
  uint64_t nodeIdOfNumber(unsigned n) override { return n == 0 ? 0 : 0x100 + n; }
  uint64_t localNodeId() override { return 0x101; }
};

TEST(ClassEngine, QuorumAndLeaderFromTheGroup) {
  CountedEngine engine;
  struct Case {
    int defined;
    int members;
    int flag;
    bool quorum;
  } cases[] = {
      {3, -1, 0, false},  // no group
      {-1, 1, 0, false},  // no node class
      {0, 1, 0, true},    // a domain without defined nodes: any member is a majority
      {3, 1, 0, false},  {3, 2, 0, true}, {3, 3, 0, true},
      {2, 1, 0, false},  {2, 1, 1, true},  // two nodes: one is enough only with the flag
      {4, 2, 1, false},  {4, 3, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.defined << " defined, " << c.members << " members, flag " << c.flag);
    engine.defined = c.defined;
    int m = c.members;
    engine.memberCount = [m] { return m; };
    EXPECT_EQ(cls::haveQuorum(c.flag), c.quorum);
  }
  // The leader: another node's id, 0 when it is this node or there is none.
  int leader = 2;
  engine.leaderNumber = [&] { return leader; };
  EXPECT_EQ(cls::leaderNodeId(), 0x102u);
  leader = 1;
  EXPECT_EQ(cls::leaderNodeId(), 0u);
  leader = -1;
  EXPECT_EQ(cls::leaderNodeId(), 0u);
}
