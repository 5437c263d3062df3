// Match sets followed by the framework, with the test standing in for qord on a toy class's
// manager: resources that come into a selection or leave it, by definition, undefinition, a
// change of their values or a row the manager writes itself, are reported to qord as joined or
// left, each for the set that follows it, and nothing after the set is stopped.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_link.h"
#include "platform/rmf/core/tests/fake_qord.h"
#include "platform/rmf/core/tests/toy_commands.h"
#include "testing/temp_root.h"

namespace {

using namespace talm_rmf;
using fakeqord::i32;
using fakeqord::str;
using fakeqord::Val;

constexpr uint16_t kToyId = 101;

const uint32_t kOne = 1;
const RMPersAttrDefs kPersClass[] = {
    {"Variety", QK_UINT32, nullptr, &kOne, 1, 0x20, 0x2, 0},
};
const RMPersAttrDefs kPersRes[] = {
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 0x2, 0},  // 0
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x07, 0x2, 0},                   // 1
    {"Variety", QK_UINT32, nullptr, &kOne, 1, 0x32, 0x2, 0},                    // 2
    {"Count", QK_INT32, nullptr, nullptr, 0, 0x09, 0x2, 0},                     // 3
};
const RMDynAttrDefs kDynRes[] = {
    {"ConfigChanged", QK_UINT32, nullptr, RM_VT_STATE, 0, 0x2, 0},
};
const uint8_t kInvalid[] = {0x01};   // ResourceHandle
const uint8_t kRequired[] = {0x02};  // Name
const RMClassDef kToyDef = {"ZOV.Toy", 2,        kInvalid, kRequired, nullptr, kPersClass,
                            1,         kPersRes, 4,        nullptr,   0,       kDynRes,
                            1,         nullptr,  0,        nullptr,   0};
const RMClassEntry kClasses[] = {{"ZOV.Toy", kToyId}, {nullptr, 0}};

struct ToyRccp : RMRccp {
  explicit ToyRccp(RMRmcp* m) : RMRccp(&kToyDef, m, 0) {}
};

struct ToyRmcp : RMRmcp {
  ToyRmcp() : RMRmcp("ZOV.ToyMsRM", 1, kClasses, 9, 1) {}
  ~ToyRmcp() override { cleanup(); }
  RMRccp* createRCCP(char* name, cu_error_t** err) override {
    if (std::strcmp(name, "ZOV.Toy") == 0) return new ToyRccp(this);
    return RMRmcp::createRCCP(name, err);
  }
};

// One reported change: the resource, the set (its two words) and the change (0 left, 1 joined).
struct Change {
  qk_resource_handle_t handle{};
  uint32_t id1 = 0, id2 = 0, change = 9;
  bool none = true;
};

struct MatchSets : ::testing::Test {
  qk::testing::TempRoot root;
  std::unique_ptr<ToyRmcp> rmcp;
  std::unique_ptr<fakeqord::Qord> q;

  void SetUp() override {
    rmcp = std::make_unique<ToyRmcp>();
    pthread_t t;
    ASSERT_EQ(rmcp->start(&t), 0);
    q = std::make_unique<fakeqord::Qord>("ZOV.ToyMsRM");
    ASSERT_TRUE(q->connect());
    ASSERT_EQ(q->notification(rmp::kNtfRmSegmentId).code(), rmp::kNtfRmSegmentId);
    uint16_t ids[] = {kToyId};
    q->manager_command(rmp::cmd_bind_class(ids));
    ASSERT_EQ(q->response(0).code(), rmp::kCmdBindClass);
  }
  void TearDown() override {
    q.reset();
    rmcp.reset();
  }
  qk_resource_handle_t define(const char* name, int32_t count) {
    uint32_t err = 1;
    qk_resource_handle_t h = fakeqord::define(*q, kToyId, {str(1, name), i32(3, count)}, &err);
    EXPECT_EQ(err, 0u) << name;
    return h;
  }
  uint32_t bind(const qk_resource_handle_t& h) {
    return fakeqord::bound_index(fakeqord::bind(*q, kToyId, h, 5));
  }
  void setCount(const qk_resource_handle_t& h, int32_t count) {
    uint32_t idx = bind(h);
    ASSERT_NE(idx, 0u);
    q->response(q->command(kToyId, idx, fakeqord::values_record(rmp::kCmdSetPattr, {i32(3, count)})));
  }
  // Starts set {id1, id2}; returns how many resources its start answer names.
  uint32_t start(uint32_t id1, uint32_t id2, const std::string& selection) {
    fakeqord::Message m = q->response(q->command(kToyId, 0, rmp::cmd_match_on(id1, id2, 2, selection)));
    EXPECT_EQ(m.code(), rmp::kCmdMatchSetOn);
    return m.u32(rmp::kEnumRspCount);
  }
  // The next match-set change reported (none when nothing comes within the time).
  Change next(int timeout_ms = 10000) {
    fakeqord::Message m = q->notification(rmp::kNtfMatchSet, timeout_ms);
    Change c;
    if (m.bytes.empty()) return c;
    EXPECT_EQ(m.u32(rmp::kMsNtfCount), 1u);
    c.none = false;
    c.handle = rmp::get_handle(m.bytes.data() + rmp::kMsNtfHandle);
    c.id1 = m.u32(rmp::kMsNtfEntries);
    c.id2 = m.u32(rmp::kMsNtfEntries + 4);
    c.change = m.u32(rmp::kMsNtfEntries + 8);
    return c;
  }
};

#define EXPECT_CHANGE(c, h, set2, kind)                                 \
  do {                                                                  \
    Change got_ = (c);                                                  \
    ASSERT_FALSE(got_.none) << "no change reported";                    \
    EXPECT_TRUE(cu_rsrcs_are_same_1(&got_.handle, &(h)));               \
    EXPECT_EQ(got_.id1, 7u);                                            \
    EXPECT_EQ(got_.id2, (set2));                                        \
    EXPECT_EQ(got_.change, (kind));                                     \
  } while (0)

TEST_F(MatchSets, ResourcesJoinAndLeaveAsTheyAreDefinedChangedAndUndefined) {
  qk_resource_handle_t old = define("old", 9);
  ASSERT_EQ(start(7, 1, "Name =~ '^late' && Count > 2"), 0u);

  // A definition outside the selection is not reported: the first change is the next one's.
  qk_resource_handle_t a = define("late-a", 1);
  qk_resource_handle_t b = define("late-b", 5);
  EXPECT_CHANGE(next(), b, 1u, 1u);

  // Values that bring a resource in, and take one out.
  setCount(a, 7);
  EXPECT_CHANGE(next(), a, 1u, 1u);
  setCount(b, 0);
  EXPECT_CHANGE(next(), b, 1u, 0u);
  // A change that keeps it in reports nothing: the undefinition is the next change.
  setCount(a, 8);
  q->response(q->command(kToyId, 0, fakeqord::undefine_record(a)));
  EXPECT_CHANGE(next(), a, 1u, 0u);

  // A row the manager writes itself, without any request, is found by the watcher's look at
  // the class's table.
  RMRccp* rccp = rmcp->findRccpById(kToyId);
  qk_resource_handle_t own{};
  ASSERT_EQ(rccp->makeResourceHandles(rmcp->getNodeNumber(), 1, 1, &own), 0);
  qk_value_t hv, nv, cv{};
  hv.ptr_rsrc_handle = &own;
  nv.ptr_char = const_cast<char*>("late-own");
  cv.val_int32 = 4;
  rccp->getResourceTable()->addRowV(3, "ResourceHandle", QK_RSRC_HANDLE_PTR, &hv, "Name",
                                    QK_CHAR_PTR, &nv, "Count", QK_INT32, &cv);
  EXPECT_CHANGE(next(int(RMMatchSets::kPollMs) * 10), own, 1u, 1u);

  // Once stopped, a set hears nothing more; another set goes on with its own.
  fakeqord::Message off = q->response(q->command(kToyId, 0, rmp::cmd_match_off(7, 1)));
  EXPECT_EQ(off.code(), rmp::kCmdMatchSetOff);
  ASSERT_EQ(start(7, 2, "Name == 'zeta'"), 0u);
  define("late-c", 6);
  qk_resource_handle_t z = define("zeta", 0);
  EXPECT_CHANGE(next(), z, 2u, 1u);
  (void)old;
}

TEST_F(MatchSets, AStartAnswersWithTheMembersAndABadSelectionFollowsNothing) {
  define("m1", 1);
  define("m2", 2);
  define("x", 3);
  EXPECT_EQ(start(7, 3, "Name =~ '^m'"), 2u);
  // A selection the class cannot evaluate is refused at the start, and nothing follows it.
  fakeqord::Message bad =
      q->response(q->command(kToyId, 0, rmp::cmd_match_on(7, 4, 2, "Name ==== ")));
  EXPECT_NE(bad.u32(rmp::kEnumRspErr), 0u);
  EXPECT_EQ(rmcp->link().matchSets().count(rmcp->findRccpById(kToyId)), 1u);
  qk_resource_handle_t m3 = define("m3", 0);
  EXPECT_CHANGE(next(), m3, 3u, 1u);
}

}  // namespace
