#include "platform/gs/gs_engine.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/gs/tests/gs_sim.h"

namespace qk::gs {
namespace {

using sim::Sim;

Token tok(const Sim& s, int i, uint32_t inst = 3) { return make_token(s.d[i].id.node, inst); }

void join(Sim& s, int i, const std::string& g, uint32_t inst = 3, uint16_t limit = 0) {
  Msg m;
  m.type = kMsgJoin;
  m.join = {g, tok(s, i, inst), limit, limit};
  s.send(i, m);
}

void vote(Sim& s, int i, const Notice& n, Token voter, uint8_t v,
          std::optional<std::vector<uint8_t>> state = std::nullopt,
          std::optional<std::vector<uint8_t>> message = std::nullopt, uint8_t dflt = kNoVote) {
  Msg m;
  m.type = kMsgVote;
  m.vote = {n.group, n.proposal.protocol, n.proposal.phase, voter, v, dflt, state, message};
  s.send(i, m);
}

void propose(Sim& s, int i, const std::string& g, uint8_t phases, uint16_t limit = 0,
             std::optional<std::vector<uint8_t>> message = std::nullopt) {
  Msg m;
  m.type = kMsgPropose;
  m.propose = {g, tok(s, i), kMessage, phases, kReject, limit, std::nullopt, message};
  s.send(i, m);
}

// Every phase notice is answered "approve" by each local voter.
void auto_approve(Sim& s) {
  s.on_notice = [&s](int i, const Notice& n) {
    if (n.type == kPhase)
      for (Token t : n.to) vote(s, i, n, t, kApprove);
  };
}

// From now on every phase notice is approved by each local voter, and so are the phase notices
// already waiting on daemons 0 and 1; the kinds of the proposals daemon 0 is asked to vote on
// from now on are recorded in `kinds`, in order.
void approve_all_recording(Sim& s, std::vector<uint8_t>* kinds) {
  s.on_notice = [&s, kinds](int i, const Notice& n) {
    if (n.type != kPhase) return;
    if (i == 0) kinds->push_back(n.proposal.kind);
    for (Token t : n.to) vote(s, i, n, t, kApprove);
  };
  for (int i = 0; i < 2; ++i)
    for (auto& x : std::vector<Notice>(s.d[i].notices))
      if (x.type == kPhase)
        for (Token t : x.to) vote(s, i, x, t, kApprove);
}

// Three daemons on nodes 1..3, one provider each in group "t", joined in order 1, 2, 3.
Sim three_members(uint16_t limit = 0) {
  Sim s;
  for (uint32_t n = 1; n <= 3; ++n) s.start(n, n == 1 ? -1 : 0);
  s.settle();
  auto_approve(s);
  for (int i = 0; i < 3; ++i) {
    join(s, i, "t", 3, limit);
    s.settle();
  }
  s.on_notice = nullptr;
  for (auto& d : s.d) d.notices.clear();
  return s;
}

const Notice* last_outcome(const sim::Daemon& d) {
  for (auto it = d.notices.rbegin(); it != d.notices.rend(); ++it)
    if (it->type == kApproved || it->type == kRejected) return &*it;
  return nullptr;
}
// The type of the last outcome, 0 when there was none.
uint8_t outcome(const sim::Daemon& d) {
  const Notice* n = last_outcome(d);
  return n ? n->type : 0;
}

TEST(GsEngine, JoinsInOrderWithTheSameLeaderAndOwnTokenInEveryApproval) {
  Sim s;
  for (uint32_t n = 1; n <= 3; ++n) s.start(n, n == 1 ? -1 : 0);
  s.settle();
  auto_approve(s);
  // Node 3's provider joins first: it leads, although its node number is highest.
  for (int i : {2, 0, 1}) {
    join(s, i, "t");
    s.settle();
  }
  std::vector<Token> order = {tok(s, 2), tok(s, 0), tok(s, 1)};
  for (int i = 0; i < 3; ++i) {
    const GroupRec* g = s.d[i].engine->group("t");
    ASSERT_TRUE(g);
    std::vector<Token> got;
    for (const auto& m : g->members) got.push_back(m.token);
    EXPECT_EQ(got, order);
    EXPECT_EQ(s.d[i].engine->digest(), s.d[0].engine->digest());
    // Every approved join names the recipient itself as the proposer, with the 0x20 flag.
    for (const Notice& n : s.d[i].notices) {
      if (n.type != kApproved) continue;
      ASSERT_EQ(n.to.size(), 1u);
      EXPECT_EQ(n.proposal.proposer, n.to[0]);
      EXPECT_EQ(n.proposal.flags, kFlagMembership);
      EXPECT_EQ(n.proposal.kind, kJoin);
    }
  }
  // The last joiner's approval lists every member; the joiner is the changing provider.
  const Notice* n = last_outcome(s.d[1]);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->proposal.members, order);
  EXPECT_EQ(n->proposal.changing, std::vector<Token>{tok(s, 1)});
}

// Vote outcomes of a proposal of member 0 in a group of three. Votes: one row per phase, one
// column per member; 0 = that member does not vote.
struct VoteCase {
  const char* name;
  uint8_t phases;
  std::vector<std::vector<uint8_t>> votes;
  bool time_limit_passes;
  int crash;              // member whose daemon ends after the votes of phase 1, -1 none
  uint8_t crash_default;  // the default vote it gave with its phase-1 vote
  uint8_t type;
  uint32_t summary;
  uint16_t phase;
};

TEST(GsEngine, VoteOutcomes) {
  const std::vector<VoteCase> cases = {
      {"one phase approved", kOnePhase, {{1, 1, 1}}, false, -1, 0, kApproved, 0, 1},
      {"continue in one phase approves", kOnePhase, {{2, 1, 2}}, false, -1, 0, kApproved, 0, 1},
      {"continue then approve", kNPhase, {{2, 1, 1}, {1, 1, 1}}, false, -1, 0, kApproved, 0, 2},
      {"three phases", kNPhase, {{2, 2, 1}, {1, 2, 1}, {1, 1, 1}}, false, -1, 0, kApproved, 0, 3},
      {"one reject", kNPhase, {{1, 3, 1}}, false, -1, 0, kRejected, kSumExplicitReject, 1},
      {"reject in phase 2",
       kNPhase,
       {{2, 1, 1}, {1, 1, 3}},
       false,
       -1,
       0,
       kRejected,
       kSumExplicitReject,
       2},
      {"reject beats continue",
       kNPhase,
       {{2, 3, 2}},
       false,
       -1,
       0,
       kRejected,
       kSumExplicitReject,
       1},
      {"time limit",
       kNPhase,
       {{1, 0, 0}},
       true,
       -1,
       0,
       kRejected,
       kSumDefaultReject | kSumTimeLimit,
       1},
      {"time limit in phase 2",
       kNPhase,
       {{2, 1, 1}, {1, 1, 0}},
       true,
       -1,
       0,
       kRejected,
       kSumDefaultReject | kSumTimeLimit,
       2},
      // A voter lost in phase 2 before voting: the default it gave counts.
      {"lost voter, default reject",
       kNPhase,
       {{2, 1, 1}, {1, 1, 0}},
       false,
       2,
       kNoVote,
       kRejected,
       kSumDefaultReject,
       2},
      {"lost voter, default approve",
       kNPhase,
       {{2, 1, 1}, {1, 1, 0}},
       false,
       2,
       kApprove,
       kApproved,
       0,
       2},
      // The proposer lost while the votes ask for another phase: the message cannot go on.
      {"proposer lost",
       kNPhase,
       {{2, 1, 1}, {0, 2, 1}},
       false,
       0,
       kApprove,
       kRejected,
       kSumDefaultReject,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim s = three_members(c.time_limit_passes ? 2 : 0);
    propose(s, 0, "t", c.phases, c.time_limit_passes ? 2 : 0, std::vector<uint8_t>{1});
    s.settle();
    for (size_t ph = 0; ph < c.votes.size(); ++ph) {
      for (int i = 0; i < 3; ++i) {
        if (!s.d[i].alive || !c.votes[ph][i]) continue;
        const Notice* n = nullptr;
        for (auto& x : s.d[i].notices)
          if (x.type == kPhase) n = &x;
        ASSERT_TRUE(n);
        ASSERT_EQ(n->proposal.phase, ph + 1);
        uint8_t dflt = (i == c.crash && ph == 0) ? c.crash_default : uint8_t(kNoVote);
        vote(s, i, *n, tok(s, i), c.votes[ph][i], std::nullopt, std::nullopt, dflt);
      }
      s.settle();
      if (ph == 0 && c.crash >= 0) {
        s.crash(c.crash);
        s.settle();
      }
    }
    if (c.time_limit_passes) {
      // The leader's daemon keeps the time limit.
      ASSERT_TRUE(s.fire(0, "t"));
      s.settle();
    }
    for (int i = 0; i < 3; ++i) {
      if (!s.d[i].alive) continue;
      const Notice* n = nullptr;
      for (auto& x : s.d[i].notices)
        if ((x.type == kApproved || x.type == kRejected) && x.proposal.kind == kMessage) n = &x;
      ASSERT_TRUE(n) << i;
      EXPECT_EQ(n->type, c.type) << i;
      EXPECT_EQ(n->summary, c.summary) << i;
      EXPECT_EQ(n->proposal.phase, c.phase) << i;
      EXPECT_EQ(s.d[i].engine->digest(), s.d[c.crash == 0 ? 1 : 0].engine->digest());
    }
    if (c.crash >= 0) {
      // The lost member's failure leave follows: started by group services (-1), flag 0x20.
      int i = c.crash == 0 ? 1 : 0;
      const Notice* n = nullptr;
      for (auto& x : s.d[i].notices)
        if (x.type == kPhase && x.proposal.kind == kFailureLeave) n = &x;
      ASSERT_TRUE(n);
      EXPECT_EQ(n->proposal.proposer, kNoProvider);
      EXPECT_EQ(n->proposal.flags, kFlagMembership);
      EXPECT_EQ(n->proposal.changing, std::vector<Token>{tok(s, c.crash)});
    }
  }
}

TEST(GsEngine, LaterPhasesCarryTheLastVotedStateValueAndMessage) {
  Sim s = three_members();
  propose(s, 0, "t", kNPhase, 0, std::vector<uint8_t>{0xA});
  s.settle();
  auto phase = [&](int i) {
    const Notice* n = nullptr;
    for (auto& x : s.d[i].notices)
      if (x.type == kPhase) n = &x;
    return *n;
  };
  EXPECT_EQ(phase(1).proposal.message, std::vector<uint8_t>{0xA});
  // Phase 1: the proposer continues with its next segment; member 2 offers a state value,
  // member 1 (delivered later) another: the later one goes on.
  vote(s, 0, phase(0), tok(s, 0), kContinue, std::nullopt, std::vector<uint8_t>{0xB});
  s.settle();
  vote(s, 2, phase(2), tok(s, 2), kApprove, std::vector<uint8_t>{2});
  s.settle();
  vote(s, 1, phase(1), tok(s, 1), kApprove, std::vector<uint8_t>{1});
  s.settle();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(phase(i).proposal.phase, 2);
    EXPECT_EQ(phase(i).proposal.message, std::vector<uint8_t>{0xB});
    EXPECT_EQ(phase(i).proposal.proposed_state, std::vector<uint8_t>{1});
  }
  // Phase 2 without any message: the next phase carries none; approval keeps the value.
  for (int i = 0; i < 3; ++i) vote(s, i, phase(i), tok(s, i), kApprove);
  s.settle();
  for (int i = 0; i < 3; ++i) {
    const GroupRec* g = s.d[i].engine->group("t");
    EXPECT_EQ(g->state_value, std::vector<uint8_t>{1});
    EXPECT_EQ(outcome(s.d[i]), kApproved);
  }
}

TEST(GsEngine, ProposalsCollideAndJoinsWaitTheirTurn) {
  Sim s = three_members();
  // Two proposals and a join reach the group together: the first runs, the second proposer is
  // told to try again, the join waits in the queue.
  propose(s, 0, "t", kOnePhase);
  propose(s, 1, "t", kOnePhase);
  join(s, 2, "t", 7);
  s.settle();
  auto delayed = [&](int i) {
    for (auto& x : s.d[i].notices)
      if (x.type == kDelayedError) return x.code;
    return 0;
  };
  EXPECT_EQ(delayed(0), 0);
  EXPECT_EQ(delayed(1), kBusy);
  EXPECT_EQ(delayed(2), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.d[i].engine->group("t")->queued.size(), 1u);
  // The proposer's own daemon sees the group busy before it sends, while the join waits too.
  EXPECT_EQ(s.d[1].engine->busy("t"), kBusy);
  auto_approve(s);
  for (int i = 0; i < 3; ++i)
    for (auto& x : std::vector<Notice>(s.d[i].notices))
      if (x.type == kPhase)
        for (Token t : x.to) vote(s, i, x, t, kApprove);
  s.settle();
  // The waiting join ran once the proposal ended, without being asked again.
  EXPECT_EQ(s.d[0].engine->group("t")->members.size(), 4u);
  EXPECT_EQ(s.d[2].engine->group("t")->members.back().token, tok(s, 2, 7));
  EXPECT_EQ(delayed(2), 0);
  EXPECT_EQ(s.d[1].engine->busy("t"), kOk);
  // Retried, the proposal succeeds.
  propose(s, 1, "t", kOnePhase);
  s.settle();
  EXPECT_EQ(outcome(s.d[1]), kApproved);
  EXPECT_EQ(s.d[0].engine->digest(), s.d[2].engine->digest());
}

// Daemons kept on the earlier rule send a join that meets a busy group back with the
// collision code; asked again once the group is free, it joins.
TEST(GsEngine, OnTheEarlierRuleABusyGroupSendsJoinsBack) {
  Sim s;
  s.busy_joins = BusyJoins::kSendBack;
  for (uint32_t n = 1; n <= 3; ++n) s.start(n, n == 1 ? -1 : 0);
  s.settle();
  auto_approve(s);
  join(s, 0, "t");
  s.settle();
  s.on_notice = nullptr;
  propose(s, 0, "t", kOnePhase);
  join(s, 1, "t");
  join(s, 2, "t");
  s.settle();
  for (int i : {1, 2}) {
    const Notice* n = nullptr;
    for (auto& x : s.d[i].notices)
      if (x.type == kDelayedError) n = &x;
    ASSERT_TRUE(n) << i;
    EXPECT_EQ(n->code, kJoinCollision);
    EXPECT_EQ(n->proposal.kind, kJoin);
  }
  EXPECT_TRUE(s.d[0].engine->group("t")->queued.empty());
  auto_approve(s);
  for (auto& x : std::vector<Notice>(s.d[0].notices))
    if (x.type == kPhase && x.proposal.kind == kMessage) vote(s, 0, x, tok(s, 0), kApprove);
  s.settle();
  // Asked again one after the other (two at once would meet each other).
  for (int i : {1, 2}) {
    join(s, i, "t");
    s.settle();
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.d[i].engine->group("t")->members.size(), 3u);
    EXPECT_EQ(s.d[i].engine->digest(), s.d[0].engine->digest());
  }
}

TEST(GsEngine, FailuresGoBeforeQueuedGoodbyesAndJoinsAndTheLeaverGetsNoVote) {
  Sim s = three_members();
  propose(s, 0, "t", kOnePhase);
  s.settle();
  // While the proposal runs, a second provider of node 1 joins, member 1 says goodbye and
  // member 2's provider fails, in that order.
  join(s, 0, "t", 7);
  s.settle();
  Msg m;
  m.type = kMsgLeave;
  m.leave = {"t", tok(s, 1)};
  s.send(1, m);
  s.settle();
  m = {};
  m.type = kMsgFailed;
  m.failed.providers = {tok(s, 2)};
  s.send(2, m);
  s.settle();
  std::vector<uint8_t> kinds;
  // The failed voter of the running proposal counts with the protocol's default (reject).
  approve_all_recording(s, &kinds);
  s.settle();
  EXPECT_EQ(kinds, (std::vector<uint8_t>{kFailureLeave, kGoodbye, kJoin}));
  // The leaver was not asked to vote on its own goodbye, but is told it is out.
  for (auto& x : s.d[1].notices) {
    if (x.type == kPhase) {
      EXPECT_NE(x.proposal.kind, kGoodbye);
    }
  }
  ASSERT_TRUE(last_outcome(s.d[1]));
  EXPECT_EQ(last_outcome(s.d[1])->proposal.kind, kGoodbye);
  for (int i = 0; i < 3; ++i) {
    const GroupRec* g = s.d[i].engine->group("t");
    ASSERT_EQ(g->members.size(), 2u);
    EXPECT_EQ(g->members[0].token, tok(s, 0));
    EXPECT_EQ(g->members[1].token, tok(s, 0, 7));
  }
}

// Many providers ask to join at once, each from its own daemon, in a seeded order of sending,
// delivery and voting: every one ends as a member, in the order the group delivered the
// requests, with the same state on every daemon, and none is sent back to try again.
TEST(GsEngine, ManyJoinsAtOnceAllEndAsMembersInDeliveryOrder) {
  struct Case {
    int daemons;
    uint64_t seed;
  };
  for (const Case& c : std::vector<Case>{{8, 1}, {8, 2}, {32, 3}, {32, 4}, {32, 5}}) {
    SCOPED_TRACE("daemons " + std::to_string(c.daemons) + " seed " + std::to_string(c.seed));
    Sim s;
    for (int n = 1; n <= c.daemons; ++n) s.start(uint32_t(n), n == 1 ? -1 : 0);
    s.settle();
    std::mt19937_64 rng(c.seed);
    // Votes are answered late, in random order; the first joiner gives the group its value.
    std::vector<std::pair<int, Notice>> pending;
    s.on_notice = [&](int i, const Notice& n) {
      if (n.type == kPhase) pending.emplace_back(i, n);
    };
    for (int i = 0; i < c.daemons; ++i) join(s, i, "d", 3, 180);
    std::vector<Token> delivered;  // join requests in the order the group delivered them
    for (;;) {
      std::vector<int> ready;
      for (int i = 0; i < c.daemons; ++i)
        if (!s.d[i].outbox.empty()) ready.push_back(i);
      bool can_deliver = !s.comps[0].queue.empty();
      if (ready.empty() && !can_deliver && pending.empty()) break;
      uint64_t w = rng() % 3;
      if (w == 0 && !ready.empty()) {
        s.hand_over(ready[rng() % ready.size()]);
      } else if (w == 1 && can_deliver) {
        Msg m;
        if (decode(s.comps[0].queue.front().second, m) && m.type == kMsgJoin)
          delivered.push_back(m.join.provider);
        s.deliver_one(0);
      } else if (!pending.empty()) {
        size_t k = rng() % pending.size();
        auto [i, n] = pending[k];
        pending.erase(pending.begin() + long(k));
        std::optional<std::vector<uint8_t>> value;
        if (!n.proposal.current_state) value = std::vector<uint8_t>{uint8_t(i)};
        for (Token t : n.to) vote(s, i, n, t, kApprove, value);
      }
    }
    ASSERT_EQ(delivered.size(), size_t(c.daemons));
    for (int i = 0; i < c.daemons; ++i) {
      const GroupRec* g = s.d[i].engine->group("d");
      ASSERT_TRUE(g);
      std::vector<Token> order;
      for (const auto& m : g->members) order.push_back(m.token);
      EXPECT_EQ(order, delivered) << i;
      EXPECT_TRUE(g->queued.empty());
      EXPECT_FALSE(g->active);
      EXPECT_EQ(s.d[i].engine->digest(), s.d[0].engine->digest()) << i;
      // Each joiner heard exactly one outcome of its own join, an approval, and no error.
      int approvals = 0;
      for (const Notice& n : s.d[i].notices) {
        EXPECT_NE(n.type, kDelayedError);
        EXPECT_NE(n.type, kRejected);
        if (n.type == kApproved && n.proposal.changing == std::vector<Token>{tok(s, i)})
          ++approvals;
      }
      EXPECT_EQ(approvals, 1) << i;
    }
    // The first joiner's value is the group's.
    uint8_t first = uint8_t(token_node(delivered[0]) - 1);
    EXPECT_EQ(s.d[0].engine->group("d")->state_value, std::vector<uint8_t>{first});
  }
}

// A join that waits while another protocol runs and can no longer run as asked is dropped on
// every daemon alike; the provider is told where it still hears, and the joins behind it run.
TEST(GsEngine, AWaitingJoinThatCannotRunIsDroppedAndTheOthersGoOn) {
  enum What { kProviderFails, kDaemonCrashes, kLeaves, kJoinsTwice, kCutOff };
  struct Case {
    const char* name;
    What what;
    bool member;   // the dropped joiner's provider is a member at the end
    uint8_t told;  // the notice its provider gets (0: none)
    int32_t code;  // delayed error code / rejection summary
  };
  const std::vector<Case> cases = {
      {"its provider fails", kProviderFails, false, 0, 0},
      {"its daemon ends", kDaemonCrashes, false, 0, 0},
      {"it leaves while waiting", kLeaves, false, kRejected, int32_t(kSumExplicitReject)},
      {"it asks again while waiting", kJoinsTwice, true, kDelayedError, kAlreadyMember},
      {"its daemon is cut off", kCutOff, false, 0, 0},
  };
  auto run = [](const Case& c) {
    Sim s = three_members();
    int a = s.start(4, 0), b = s.start(5, 0);
    s.settle();
    propose(s, 0, "t", kOnePhase);  // keeps the group busy
    s.settle();
    join(s, a, "t");
    join(s, b, "t");
    s.settle();
    for (auto& d : s.d) d.notices.clear();
    Msg m;
    switch (c.what) {
      case kProviderFails:
        m.type = kMsgFailed;
        m.failed.providers = {tok(s, a)};
        s.send(a, m);
        break;
      case kDaemonCrashes:
        s.crash(a);
        break;
      case kLeaves:
        m.type = kMsgLeave;
        m.leave = {"t", tok(s, a)};
        s.send(a, m);
        break;
      case kJoinsTwice:
        join(s, a, "t");
        break;
      case kCutOff:
        s.partition(0, {a});
        break;
    }
    s.settle();
    // The proposal ends; every protocol after it is approved as it comes.
    auto_approve(s);
    for (int i = 0; i < 3; ++i) {
      const GroupRec* g = s.d[i].engine->group("t");
      ASSERT_TRUE(g && g->active && g->active->kind == kMessage);
      Notice phase;
      phase.group = "t";
      phase.proposal.protocol = g->active->id;
      phase.proposal.phase = g->active->phase;
      vote(s, i, phase, tok(s, i), kApprove);
    }
    s.settle();
    for (int i : {0, 1, 2, b}) {
      const GroupRec* g = s.d[i].engine->group("t");
      ASSERT_TRUE(g);
      std::vector<Token> order;
      for (const auto& mem : g->members) order.push_back(mem.token);
      std::vector<Token> want = {tok(s, 0), tok(s, 1), tok(s, 2)};
      if (c.member) want.push_back(tok(s, a));
      want.push_back(tok(s, b));
      EXPECT_EQ(order, want) << i;
      EXPECT_TRUE(g->queued.empty()) << i;
      EXPECT_EQ(s.d[i].engine->digest(), s.d[0].engine->digest()) << i;
    }
    if (c.what == kCutOff) {
      // On its own side the join is not lost: it runs there.
      // (Its phase came while the part settled, before votes were automatic.)
      for (const Notice& x : std::vector<Notice>(s.d[a].notices))
        if (x.type == kPhase)
          for (Token t : x.to) vote(s, a, x, t, kApprove);
      s.settle();
      const GroupRec* g = s.d[a].engine->group("t");
      ASSERT_TRUE(g);
      EXPECT_FALSE(g->active);
      ASSERT_EQ(g->members.size(), 1u);
      EXPECT_EQ(g->members[0].token, tok(s, a));
      return;
    }
    if (c.what == kDaemonCrashes) return;
    std::vector<const Notice*> heard;
    for (const Notice& x : s.d[a].notices)
      if (x.proposal.kind == kJoin && x.type != kPhase && x.proposal.proposer == tok(s, a) &&
          std::find(x.to.begin(), x.to.end(), tok(s, a)) != x.to.end() &&
          !(x.type == kApproved && c.member))
        heard.push_back(&x);
    if (!c.told) {
      EXPECT_TRUE(heard.empty());
      return;
    }
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0]->type, c.told);
    EXPECT_EQ(c.told == kDelayedError ? heard[0]->code : int32_t(heard[0]->summary), c.code);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A provider whose record is still there while its failure leave waits may join again: the
// join waits behind the failure leave instead of being refused as a duplicate.
TEST(GsEngine, AFailedMembersProviderJoinsAgainBehindItsFailureLeave) {
  Sim s = three_members();
  propose(s, 0, "t", kOnePhase);
  s.settle();
  Msg m;
  m.type = kMsgFailed;
  m.failed.providers = {tok(s, 2)};
  s.send(2, m);
  join(s, 2, "t");
  s.settle();
  std::vector<uint8_t> kinds;
  approve_all_recording(s, &kinds);
  s.settle();
  EXPECT_EQ(kinds, (std::vector<uint8_t>{kFailureLeave, kJoin}));
  for (const Notice& x : s.d[2].notices) EXPECT_NE(x.type, kDelayedError);
  for (int i = 0; i < 3; ++i) {
    const GroupRec* g = s.d[i].engine->group("t");
    ASSERT_EQ(g->members.size(), 3u);
    EXPECT_EQ(g->members.back().token, tok(s, 2));
    EXPECT_FALSE(g->members.back().failed);
    EXPECT_EQ(s.d[i].engine->digest(), s.d[0].engine->digest());
  }
}

// A daemon names its provider failed, a state exchange starts, the failure reaches the group
// during the exchange (dropped by every engine, to go again), and the provider then asks to
// join again before the exchange ends. The join must not overtake the failure sent again: it
// would meet a live member and be refused, and the failure would then remove the provider.
// Also when a further change starts the exchange again while the join waits.
TEST(GsEngine, AJoinMadeDuringAnExchangeStaysBehindTheFailureSentAgain) {
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "exchange started again" : "one exchange");
    Sim s = three_members();
    auto_approve(s);
    Msg m;
    m.type = kMsgFailed;
    m.failed.providers = {tok(s, 2)};
    s.send(2, m);
    std::vector<int> others{0, 1, s.start(4, 0)};
    ASSERT_TRUE(s.d[2].engine->syncing());
    ASSERT_TRUE(s.hand_over(2));  // the failure
    ASSERT_TRUE(s.hand_over(2));  // daemon 2's state
    join(s, 2, "t");
    if (restarted) {
      others.push_back(s.start(5, 0));
      ASSERT_TRUE(s.hand_over(2));  // daemon 2's state for the new exchange
    }
    for (int i : others)
      while (s.hand_over(i)) {
      }
    s.drain(0);
    for (size_t i = 0; i < s.d.size(); ++i) EXPECT_FALSE(s.d[i].engine->syncing());
    // Whatever daemon 2 made since the exchange began now follows what it sends again.
    s.settle();
    for (const Notice& x : s.d[2].notices) EXPECT_NE(x.type, kDelayedError);
    EXPECT_EQ(outcome(s.d[2]), kApproved);
    for (size_t i = 0; i < s.d.size(); ++i) {
      const GroupRec* g = s.d[i].engine->group("t");
      ASSERT_NE(g, nullptr);
      ASSERT_EQ(g->members.size(), 3u);
      EXPECT_EQ(g->members.back().token, tok(s, 2));
      EXPECT_FALSE(g->members.back().failed);
      EXPECT_FALSE(g->active);
      EXPECT_EQ(s.d[i].engine->digest(), s.d[0].engine->digest());
    }
  }
}

TEST(GsEngine, DaemonsJoiningLearnTheStateEvenMidProtocol) {
  Sim s = three_members();
  propose(s, 0, "t", kNPhase);
  s.settle();
  // Daemon 0's vote is made now but reaches the group only after the new daemon is there:
  // dropped during the exchange and sent again.
  const Notice* n = nullptr;
  for (auto& x : s.d[0].notices)
    if (x.type == kPhase) n = &x;
  Notice copy = *n;
  vote(s, 0, copy, tok(s, 0), kApprove);
  int j = s.start(4, 0);
  s.settle();
  EXPECT_FALSE(s.d[j].engine->syncing());
  EXPECT_EQ(s.d[j].engine->digest(), s.d[0].engine->digest());
  EXPECT_EQ(s.d[j].engine->epoch(), s.d[0].engine->epoch());
  for (int i = 1; i < 3; ++i) vote(s, i, copy, tok(s, i), kApprove);
  s.settle();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(s.d[i]), kApproved);
  EXPECT_EQ(s.d[j].engine->digest(), s.d[0].engine->digest());
  // The newcomer's provider joins behind the others.
  auto_approve(s);
  join(s, j, "t");
  s.settle();
  EXPECT_EQ(s.d[0].engine->group("t")->members.back().token, tok(s, j));
  EXPECT_EQ(s.d[j].engine->digest(), s.d[1].engine->digest());
}

TEST(GsEngine, HealedSidesAreReportedAndADissolveEndsOneSide) {
  Sim s = three_members();
  auto_approve(s);
  s.partition(0, {2});
  s.settle();
  // Both sides go on by themselves: the lone side loses members 1 and 2, the other member 3.
  for (int i : {0, 2}) EXPECT_EQ(s.d[i].engine->group("t")->members.size(), i == 0 ? 2u : 1u);
  EXPECT_NE(s.d[0].engine->epoch(), s.d[2].engine->epoch());
  s.heal(0, 1);
  s.settle();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.d[i].engine->side_count(), 2u);
    EXPECT_FALSE(s.d[i].engine->syncing());
  }
  // The lowest node of each side is told the other side's lowest node; node 2 is not.
  auto control = [&](int i) {
    std::vector<uint32_t> v;
    for (auto& x : s.d[i].notices)
      if (x.type == kDomainControl) v.push_back(x.list.at(0));
    return v;
  };
  EXPECT_EQ(control(0), std::vector<uint32_t>{3});
  EXPECT_EQ(control(1), std::vector<uint32_t>{});
  EXPECT_EQ(control(2), std::vector<uint32_t>{1});
  // The daemon repeats them while the sides last: the same report from the engine.
  ASSERT_EQ(s.d[0].engine->domain_control().size(), 1u);
  EXPECT_EQ(s.d[0].engine->domain_control()[0].list, (std::vector<uint32_t>{3, 1}));
  EXPECT_TRUE(s.d[1].engine->domain_control().empty());
  // A proposal on one side stays on that side.
  for (auto& d : s.d) d.notices.clear();
  propose(s, 2, "t", kOnePhase);
  s.settle();
  EXPECT_EQ(outcome(s.d[2]), kApproved);
  EXPECT_EQ(last_outcome(s.d[0]), nullptr);
  // Node 3's side gives way: only its daemon ends; a restarted one joins the other side.
  Msg m;
  m.type = kMsgDissolve;
  s.send(2, m);
  s.settle();
  EXPECT_TRUE(s.d[2].ended);
  EXPECT_FALSE(s.d[0].ended || s.d[1].ended);
  s.crash(2);
  int j = s.start(3, 0);
  s.settle();
  EXPECT_EQ(s.d[j].engine->side_count(), 1u);
  EXPECT_TRUE(s.d[0].engine->domain_control().empty());
  EXPECT_EQ(s.d[j].engine->digest(), s.d[0].engine->digest());
  EXPECT_EQ(s.d[0].engine->group("t")->members.size(), 2u);
}

TEST(GsEngine, RequestsForOtherDaemonsProvidersAreIgnored) {
  Sim s = three_members();
  auto before = s.d[0].engine->digest();
  // Daemon 1 joins a provider of node 3, says goodbye for node 1's, fails node 3's.
  Msg m;
  m.type = kMsgJoin;
  m.join = {"t", make_token(3, 9), 0, 0};
  s.send(1, m);
  m = {};
  m.type = kMsgLeave;
  m.leave = {"t", tok(s, 0)};
  s.send(1, m);
  m = {};
  m.type = kMsgFailed;
  m.failed.providers = {tok(s, 2)};
  s.send(1, m);
  s.settle();
  EXPECT_EQ(s.d[0].engine->digest(), before);
  // A vote for another daemon's provider does not count.
  propose(s, 0, "t", kOnePhase);
  s.settle();
  const Notice* n = nullptr;
  for (auto& x : s.d[1].notices)
    if (x.type == kPhase) n = &x;
  Notice copy = *n;
  vote(s, 1, copy, tok(s, 2), kReject);
  vote(s, 0, copy, tok(s, 0), kApprove);
  vote(s, 1, copy, tok(s, 1), kApprove);
  s.settle();
  EXPECT_EQ(last_outcome(s.d[0]), nullptr);
  vote(s, 2, copy, tok(s, 2), kApprove);
  s.settle();
  EXPECT_EQ(outcome(s.d[0]), kApproved);
  // Garbage from a peer changes nothing.
  std::vector<uint8_t> junk = {0x47, 0x53, 1, kMsgVote, 0xFF, 0xFF};
  s.comps[0].queue.emplace_back(1, junk);
  s.settle();
  EXPECT_EQ(s.d[0].engine->digest(), s.d[2].engine->digest());
}

}  // namespace
}  // namespace qk::gs

namespace qk::gs {
namespace {

// A side's state must fit the state exchange every daemon accepts: joins past the bounds are
// refused, and a new daemon still learns everything.
TEST(GsEngine, SidesStayWithinWhatTheStateExchangeCarries) {
  Sim s;
  s.start(1);
  s.settle();
  auto_approve(s);
  for (size_t k = 0; k <= kSideGroups; ++k) {
    Msg m;
    m.type = kMsgJoin;
    m.join = {"g" + std::to_string(k), make_token(1, 1), 0, 0};
    s.send(0, m);
    s.settle();
  }
  EXPECT_EQ(s.d[0].engine->group_names().size(), kSideGroups);
  const Notice& last = s.d[0].notices.back();
  EXPECT_EQ(last.type, kDelayedError);
  EXPECT_EQ(last.code, kBadRequest);
  int j = s.start(2, 0);
  s.settle();
  EXPECT_FALSE(s.d[j].engine->syncing());
  EXPECT_EQ(s.d[j].engine->digest(), s.d[0].engine->digest());
}

}  // namespace
}  // namespace qk::gs
