// How a propagation reads the nodes' PropagateConfig answers into its table and when its goal
// is met.
#include "rm/config/engine/domain/cfd_propagate.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "testing/error_text.h"

namespace configrm {
namespace {

using qk::testing::text_of;

// Answer records built element by element.
struct Answer {
  std::vector<qk_structured_data_t*> sds;
  std::vector<std::string> texts;
  vk_class_action_rsp_2_t r{};
  ~Answer() {
    for (auto* sd : sds) std::free(sd);
  }
  Answer& version(uint64_t node, uint64_t v) {
    qk_structured_data_t* sd = cu_new_sd_1(3);
    sd->elements[0].data_type = QK_UINT32;
    sd->elements[0].value.val_uint32 = 1;
    sd->elements[1].data_type = QK_UINT64;
    sd->elements[1].value.val_uint64 = node;
    sd->elements[2].data_type = QK_UINT64;
    sd->elements[2].value.val_uint64 = v;
    sds.push_back(sd);
    return *this;
  }
  Answer& node(uint64_t id, uint64_t v, uint32_t flags, std::vector<const char*> addrs,
               int countDelta = 0) {
    qk_structured_data_t* sd = cu_new_sd_1(5 + unsigned(addrs.size()));
    auto* el = sd->elements;
    el[0].data_type = QK_UINT32;
    el[0].value.val_uint32 = 2;
    el[1].data_type = QK_UINT64;
    el[1].value.val_uint64 = id;
    el[2].data_type = QK_UINT64;
    el[2].value.val_uint64 = v;
    el[3].data_type = QK_UINT32;
    el[3].value.val_uint32 = flags;
    el[4].data_type = QK_UINT32;
    el[4].value.val_uint32 = uint32_t(int(addrs.size()) + countDelta);
    for (size_t i = 0; i < addrs.size(); ++i) {
      el[5 + i].data_type = QK_CHAR_PTR;
      el[5 + i].value.ptr_char = const_cast<char*>(addrs[i]);
    }
    sds.push_back(sd);
    return *this;
  }
  const vk_class_action_rsp_2_t* rsp(int32_t errnum = 0, const char* text = nullptr) {
    r.vk_error.vk_errnum = errnum;
    r.vk_error.vk_error_msg = const_cast<char*>(text);
    r.vk_sd_count = uint32_t(sds.size());
    r.vk_sds = sds.data();
    return &r;
  }
};

class PropagationTable : public ::testing::Test {
 protected:
  Propagation p{nullptr, 1};
  // Node 1 is this node at version 5; nodes 2 and 3 not known yet.
  void SetUp() override {
    p.setParms(kModeMajority, 120);
    add(1, 5, kPropDone, "n1", {"198.18.0.1"});
    add(2, 0, kPropRunning, "n2", {"198.18.0.2"});
    add(3, 0, kPropToContact, "n3", {"198.18.0.3", "198.18.1.3"});
    p.setLocalEntry(&p.table().front());
  }
  PropagTableEntry* add(uint64_t id, uint64_t v, uint16_t state, const char* name,
                        std::vector<std::string> addrs) {
    PropagTableEntry e;
    e.nodeId = id;
    e.version = v;
    e.propState = state;
    e.name = name;
    e.addrs = std::move(addrs);
    p.table().push_back(e);
    return &p.table().back();
  }
  PropagTableEntry* entry(uint64_t id) {
    for (auto& e : p.table())
      if (e.nodeId == id) return &e;
    return nullptr;
  }
};

// A node holding a newer version raises the target, and the records that follow in its answer
// bring back the nodes they name, with their addresses; a node no one knew is added.
TEST_F(PropagationTable, ANewerAnswerRaisesTheVersionAndTheRecordsRenewTheNodes) {
  Answer a;
  a.version(2, 7)
      .node(2, 7, kPropOnline, {"198.18.0.2"})
      .node(1, 0, 0, {"198.18.0.1"})
      .node(4, 0, 0, {"198.18.0.4"});
  p.handleAnswer(entry(2), a.rsp());
  EXPECT_EQ(p.version(), 7u);
  EXPECT_EQ(p.getErrorCount(), 0u);
  EXPECT_EQ(entry(2)->version, 7u);
  EXPECT_EQ(entry(2)->flags, kPropOnline);
  EXPECT_EQ(entry(2)->propState, kPropFinished);
  EXPECT_EQ(entry(1)->version, 5u) << "a known version is kept";
  EXPECT_EQ(entry(1)->flags & kPropStale, 0);
  EXPECT_NE(entry(3)->flags & kPropStale, 0) << "not named by the newer node: out for now";
  ASSERT_NE(entry(4), nullptr);
  EXPECT_EQ(p.table().front().nodeId, 4u);
  EXPECT_EQ(entry(4)->addrs, (std::vector<std::string>{"198.18.0.4"}));

  // A node level with the target changes no stale bit of nodes it does not name.
  Answer b;
  b.version(3, 7).node(3, 7, 0, {"198.18.1.3"});
  p.handleAnswer(entry(3), b.rsp());
  EXPECT_EQ(entry(3)->flags & kPropStale, 0);
  EXPECT_EQ(entry(3)->version, 7u);
  EXPECT_EQ(entry(3)->addrs, (std::vector<std::string>{"198.18.0.3", "198.18.1.3"}))
      << "addresses are replaced only with a raised version";
}

// Error answers and malformed records: which are reported, under which node, and how the
// node's entry ends.
TEST_F(PropagationTable, ErrorAnswersAndMalformedRecords) {
  struct Case {
    const char* what;
    int32_t errnum;
    bool malformed;
    uint64_t version;
    uint16_t state;
    const char* message;  // the prefix of the one error filed under "n3", or null for none
  };
  const Case cases[] = {
      {"the node does not know the domain", 6, false, kVersionNoDomain, kPropFinished, nullptr},
      {"asked to try again later", 0x4000a, false, 0, kPropRetry, nullptr},
      {"any other error", 17, false, 0, kPropFinished, "2632-024"},
      {"a record whose count is wrong", 0, true, 0, kPropFinished, "2632-025"},
  };
  const uint64_t target = p.version();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PropagTableEntry* e = entry(3);
    e->version = 0;
    e->propState = kPropRunning;
    p.clear();
    Answer a;
    if (c.malformed) a.node(3, 9, 0, {"198.18.0.3"}, 1);
    p.handleAnswer(e, a.rsp(c.errnum, "2610-999 refused"));
    EXPECT_EQ(e->version, c.version);
    EXPECT_EQ(e->propState, c.state);
    if (!c.message) {
      EXPECT_EQ(p.getErrorCount(), 0u);
      continue;
    }
    ASSERT_EQ(p.getErrorCount(), 1u);
    const char* who = nullptr;
    std::string text = text_of(p.getError(0, &who));
    EXPECT_STREQ(who, "n3");
    EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;
  }
  EXPECT_EQ(p.version(), target) << "no answer above raised the target";
}

// The goal of each mode over the table.
TEST_F(PropagationTable, GoalOfEachMode) {
  struct Case {
    const char* what;
    unsigned mode;
    std::vector<uint64_t> others;  // versions of nodes 2 and 3 (fewer: node 3 is stale)
    std::vector<uint16_t> states;  // their states
    uint32_t onlineFlags;          // flags of node 2
    long elapsed;
    bool finished, succeeded;
  };
  const uint16_t D = kPropDone, C = kPropToContact;
  const Case cases[] = {
      {"majority: two of three known", kModeMajority, {7, 0}, {D, C}, 0, 0, true, true},
      {"majority: only this node known", kModeMajority, {0, 0}, {C, C}, 0, 0, false, false},
      {"two nodes: the other not heard yet", kModeMajority, {0}, {C}, 0, 1, false, false},
      {"two nodes: waited two seconds", kModeMajority, {0}, {C}, 0, 2, true, true},
      {"all: one node left", kModeAll, {7, 0}, {D, C}, 0, 0, false, false},
      {"all: a node without the domain counts",
       kModeAll,
       {7, kVersionNoDomain},
       {D, D},
       0,
       0,
       true,
       true},
      {"local: every node dealt with", kModeLocal, {0, 0}, {D, D}, 0, 0, true, true},
      {"local: an online node at another version",
       kModeLocal,
       {7, 0},
       {D, D},
       kPropOnline,
       0,
       true,
       false},
      {"every node dealt with, goal missed", kModeAll, {0, 0}, {D, D}, 0, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p.setParms(c.mode, 120);
    entry(2)->version = c.others[0];
    entry(2)->propState = c.states[0];
    entry(2)->flags = uint16_t(c.onlineFlags);
    entry(3)->flags = c.others.size() > 1 ? 0 : kPropStale;
    if (c.others.size() > 1) {
      entry(3)->version = c.others[1];
      entry(3)->propState = c.states[1];
    }
    bool finished = false;
    p.evaluate(c.elapsed, &finished);
    EXPECT_EQ(finished, c.finished);
    EXPECT_EQ(p.succeeded(), c.succeeded);
  }
}

// Which nodes of a finished propagation hold a newer configuration than the one the domain
// starts with: only those dealt with, not stale, with a known version above it.
TEST(NewerNodes, OnlyDealtWithFreshEntriesWithAKnownHigherVersion) {
  const uint64_t committed = 7;
  struct Case {
    const char* what;
    uint16_t state, flags;
    uint64_t version;
    bool newer;
  };
  const Case cases[] = {
      {"higher", kPropDone, 0, 8, true},
      {"the same", kPropDone, 0, 7, false},
      {"lower", kPropDone, 0, 3, false},
      {"not known", kPropDone, 0, 0, false},
      {"without the domain", kPropDone, 0, kVersionNoDomain, false},
      {"above the no-domain mark, compared unsigned", kPropDone, 0, kVersionNoDomain + 1, true},
      {"stale", kPropDone, kPropStale, 9, false},
      {"online and higher", kPropDone, kPropOnline, 9, true},
      {"still to retry", kPropRetry, 0, 9, false},
      {"finished but not done", kPropFinished, 0, 9, false},
  };
  std::list<PropagTableEntry> table;
  for (const Case& c : cases) {
    PropagTableEntry e;
    e.nodeId = table.size() + 1;
    e.propState = c.state;
    e.flags = c.flags;
    e.version = c.version;
    e.name = c.what;
    table.push_back(e);
  }
  std::vector<const PropagTableEntry*> found = newerNodes(table, committed);
  std::vector<std::string> names, want;
  for (const PropagTableEntry* e : found) names.push_back(e->name);
  for (const Case& c : cases)
    if (c.newer) want.push_back(c.what);
  EXPECT_EQ(names, want);
  EXPECT_TRUE(newerNodes(table, ~0ull).empty());
}

}  // namespace
}  // namespace configrm
