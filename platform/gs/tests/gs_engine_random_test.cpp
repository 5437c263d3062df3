// Seeded random schedules through the simulated process group: joins, proposals, votes of
// every kind, goodbyes, provider failures, time limits, daemon crashes and restarts,
// partitions and heals, and messages that reach the group after a change they were made
// before. Afterwards the group is healed, every outstanding vote approved, any second side
// dissolved (as domain control would), and every daemon must hold the same members, order,
// state values and protocols, and every join a running daemon asked for must have had its
// outcome.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <tuple>

#include "platform/gs/tests/gs_sim.h"

namespace qk::gs {
namespace {

using sim::Sim;

struct Stats {
  long approved = 0, rejected = 0, delayed = 0, multi_side = 0, dissolves = 0, crashes = 0,
       partitions = 0, failures = 0, steps = 0, time_limits = 0;
};

struct Pending {
  int daemon;
  std::string group;
  uint32_t protocol;
  uint16_t phase;
  Token voter;
};

class Schedule {
 public:
  Schedule(uint64_t seed, Stats& st) : rng_(seed), st_(st) {}

  void run() {
    int nodes = 3 + int(pick(3));
    nodes_ = nodes;
    s_.keep_notices = false;
    s_.on_notice = [this](int i, const Notice& n) {
      if (n.type == kPhase)
        for (Token t : n.to) {
          pending_.push_back({i, n.group, n.proposal.protocol, n.proposal.phase, t});
          // Most clients answer at once (their vote joins the daemon's outbox now).
          if (!finishing_ && chance(700)) vote_one(false, pending_.size() - 1);
        }
      if (n.type == kApproved) ++st_.approved;
      if (n.type == kRejected) ++st_.rejected;
      if (n.type == kRejected && (n.summary & kSumTimeLimit)) ++st_.time_limits;
      if (n.type == kDelayedError) ++st_.delayed;
      // The outcome of a join its provider asked for: an approval naming it as the one
      // joining, a rejection told to it, or a delayed error.
      if (n.proposal.kind == kJoin && n.type != kPhase)
        for (Token t : n.to) {
          bool own = n.type == kApproved ? n.proposal.changing == std::vector<Token>{t}
                                         : n.proposal.proposer == t;
          auto it = asked_.find({i, t, n.group});
          if (own && it != asked_.end() && --it->second == 0) asked_.erase(it);
        }
    };
    for (int n = 1; n <= nodes; ++n) s_.start(uint32_t(n), (n == 1 || pick(6) == 0) ? -1 : 0);
    if (chance(800)) s_.settle();  // mostly start from a formed group
    int steps = 60 + int(pick(140));
    for (int k = 0; k < steps; ++k) step();
    st_.steps += steps;
    finish();
  }

  std::string failure;

 private:
  uint64_t pick(uint64_t n) { return n ? rng_() % n : 0; }
  bool chance(int per_mille) { return int(pick(1000)) < per_mille; }

  std::vector<int> alive() const {
    std::vector<int> v;
    for (size_t i = 0; i < s_.d.size(); ++i)
      if (s_.d[i].alive) v.push_back(int(i));
    return v;
  }
  int any_alive() {
    auto v = alive();
    return v[pick(v.size())];
  }
  // A component with members (-1: none).
  int any_comp() {
    std::vector<int> v;
    for (size_t c = 0; c < s_.comps.size(); ++c)
      if (!s_.comps[c].members.empty()) v.push_back(int(c));
    return v.empty() ? -1 : v[pick(v.size())];
  }
  std::string group_name() { return "g" + std::to_string(pick(3)); }
  std::optional<std::vector<uint8_t>> some_bytes(int per_mille) {
    if (!chance(per_mille)) return std::nullopt;
    std::vector<uint8_t> b(1 + pick(12));
    for (auto& x : b) x = uint8_t(rng_());
    return b;
  }

  // A provider of daemon i that is in a group (mostly), with its group.
  std::pair<std::string, Token> some_member(int i) {
    std::vector<std::pair<std::string, Token>> v;
    for (const auto& g : s_.d[i].engine->group_names())
      for (const auto& m : s_.d[i].engine->group(g)->members)
        if (m.daemon == s_.d[i].id && !m.failed) v.emplace_back(g, m.token);
    if (v.empty() || chance(100))
      return {group_name(), make_token(s_.d[i].id.node, uint32_t(pick(3)))};
    return v[pick(v.size())];
  }

  void step() {
    int w = int(pick(1000));
    if (w < 220) {  // a daemon hands a message to the group
      std::vector<int> v;
      for (int i : alive())
        if (!s_.d[i].outbox.empty()) v.push_back(i);
      if (!v.empty()) s_.hand_over(v[pick(v.size())]);
    } else if (w < 440) {  // the group delivers one message of a component
      std::vector<int> v;
      for (size_t c = 0; c < s_.comps.size(); ++c)
        if (!s_.comps[c].queue.empty()) v.push_back(int(c));
      if (v.empty()) return;
      int c = v[pick(v.size())];
      s_.deliver_one(c);
      if (chance(50)) check_component(c);
    } else if (w < 500) {
      int i = any_alive();
      Msg m;
      m.type = kMsgJoin;
      m.join = {group_name(), make_token(s_.d[i].id.node, uint32_t(pick(3))), uint16_t(pick(3)),
                uint16_t(pick(3))};
      s_.send(i, m);
      ++asked_[{i, m.join.provider, m.join.group}];
    } else if (w < 590) {
      int i = any_alive();
      auto [g, t] = some_member(i);
      Msg m;
      m.type = kMsgPropose;
      m.propose = {g,
                   t,
                   uint8_t(chance(300) ? kStateChange : kMessage),
                   uint8_t(chance(500) ? kNPhase : kOnePhase),
                   uint8_t(1 + pick(3)),
                   uint16_t(chance(400) ? 1 + pick(3) : 0),
                   some_bytes(300),
                   some_bytes(500)};
      s_.send(i, m);
    } else if (w < 840) {
      vote_one(false);
    } else if (w < 855) {
      int i = any_alive();
      auto [g, t] = some_member(i);
      Msg m;
      m.type = kMsgLeave;
      m.leave = {g, t};
      s_.send(i, m);
    } else if (w < 870) {
      int i = any_alive();
      Msg m;
      m.type = kMsgFailed;
      m.failed.providers = {some_member(i).second};
      m.failed.not_responding = chance(500);
      s_.send(i, m);
      // A failed provider hears nothing more of the joins it asked for before; a join it asks
      // for afterwards must be answered (its failure goes to the group first).
      Token t = m.failed.providers[0];
      std::erase_if(asked_, [&](const auto& a) {
        return std::get<0>(a.first) == i && std::get<1>(a.first) == t;
      });
      ++st_.failures;
    } else if (w < 900) {
      vote_one(false);
    } else if (w < 930) {
      if (!chance(400)) return;  // time limits pass now and then
      std::vector<int> armed;
      for (int i : alive())
        if (!s_.d[i].arms.empty()) armed.push_back(i);
      if (!armed.empty()) {
        int i = armed[pick(armed.size())];
        auto it = s_.d[i].arms.begin();
        std::advance(it, pick(s_.d[i].arms.size()));
        s_.fire(i, it->first);
      }
    } else if (w < 942) {
      if (alive().size() > 1) {
        s_.crash(any_alive());
        ++st_.crashes;
      }
    } else if (w < 956) {
      restart_one(any_comp());
    } else if (w < 966) {
      int c = any_comp();
      if (c >= 0 && s_.comps[c].members.size() > 1) {
        std::set<int> part;
        for (int m : s_.comps[c].members)
          if (chance(500)) part.insert(m);
        s_.partition(c, part);
        ++st_.partitions;
      }
    } else {
      int a = any_comp(), b = any_comp();
      if (a >= 0 && b >= 0) s_.heal(a, b);
    }
  }

  void restart_one(int comp) {
    for (int n = 1; n <= nodes_; ++n) {
      bool up = false;
      for (auto& d : s_.d)
        if (d.alive && d.id.node == uint32_t(n)) up = true;
      if (up) continue;
      if (comp < 0 || s_.comps[comp].members.empty()) comp = -1;
      s_.start(uint32_t(n), comp);
      return;
    }
  }

  void vote_one(bool approve_all, size_t k = SIZE_MAX) {
    if (pending_.empty()) return;
    if (k == SIZE_MAX) k = approve_all ? 0 : pick(pending_.size());
    Pending p = std::move(pending_[k]);
    pending_.erase(pending_.begin() + long(k));
    if (!s_.d[p.daemon].alive) return;
    uint8_t v = kApprove;
    if (!approve_all) {
      int r = int(pick(100));
      if (r < 5) {  // this voter answers late
        pending_.push_back(std::move(p));
        return;
      }
      if (r < 20 && p.phase < 4)
        v = kContinue;
      else if (r < 27)
        v = kReject;
    }
    Msg m;
    m.type = kMsgVote;
    m.vote = {p.group,
              p.protocol,
              p.phase,
              p.voter,
              v,
              uint8_t(pick(4)),
              approve_all ? std::nullopt : some_bytes(200),
              approve_all ? std::nullopt : some_bytes(200)};
    s_.send(p.daemon, m);
  }

  // Daemons of one component on one side, none exchanging state, have processed the same
  // inputs and must agree.
  void check_component(int c) {
    std::map<uint64_t, std::vector<uint8_t>> seen;
    for (int m : s_.comps[c].members) {
      const Engine& e = *s_.d[m].engine;
      if (e.syncing() || !e.established()) continue;
      auto dg = e.digest();
      auto [it, fresh] = seen.emplace(e.epoch(), dg);
      if (!fresh && it->second != dg && failure.empty()) failure = "component diverged mid-run";
    }
  }

  bool quiet() const {
    for (const auto& d : s_.d)
      if (d.alive && !d.outbox.empty()) return false;
    for (const auto& c : s_.comps)
      if (!c.queue.empty()) return false;
    return pending_.empty();
  }

  void settle_all() {
    for (int round = 0; round < 200; ++round) {
      s_.settle();
      if (chance(300))  // time limits may pass before the last votes come
        for (size_t i = 0; i < s_.d.size(); ++i)
          if (s_.d[i].alive)
            while (!s_.d[i].arms.empty()) s_.fire(int(i), s_.d[i].arms.begin()->first);
      while (!pending_.empty()) vote_one(true);
      s_.settle();
      for (size_t i = 0; i < s_.d.size(); ++i)
        if (s_.d[i].alive)
          while (!s_.d[i].arms.empty()) s_.fire(int(i), s_.d[i].arms.begin()->first);
      s_.settle();
      if (quiet()) return;
    }
    failure = "never settled";
  }

  void finish() {
    finishing_ = true;
    // Heal everything into one component.
    for (;;) {
      std::vector<int> live;
      for (size_t c = 0; c < s_.comps.size(); ++c)
        if (!s_.comps[c].members.empty()) live.push_back(int(c));
      if (live.size() <= 1) break;
      s_.heal(live[0], live[1]);
    }
    for (int round = 0; round < 10; ++round) {
      settle_all();
      if (!failure.empty()) return;
      auto v = alive();
      if (s_.d[v[0]].engine->side_count() <= 1) break;
      ++st_.multi_side;
      // Domain control: every side but the lowest epoch's gives way.
      uint64_t keep = UINT64_MAX;
      for (int i : v) keep = std::min(keep, s_.d[i].engine->epoch());
      for (int i : v) {
        if (s_.d[i].engine->epoch() == keep) continue;
        Msg m;
        m.type = kMsgDissolve;
        s_.send(i, m);
        ++st_.dissolves;
        break;
      }
      settle_all();
      int comp = s_.d[v[0]].comp;
      for (int i : v)
        if (s_.d[i].ended) {
          s_.crash(i);
          restart_one(comp);
        }
    }
    settle_all();
    auto v = alive();
    const Engine& ref = *s_.d[v[0]].engine;
    for (int i : v) {
      const Engine& e = *s_.d[i].engine;
      if (e.syncing())
        failure = "still syncing";
      else if (e.side_count() != 1)
        failure = "more than one side";
      else if (e.epoch() != ref.epoch())
        failure = "epochs differ";
      else if (e.digest() != ref.digest())
        failure = "states differ";
      if (!failure.empty()) return;
    }
    // No provider of a daemon still running waits for ever for the outcome of its join, across
    // partitions, heals and state exchanges alike.
    for (const auto& [who, n] : asked_) {
      auto [daemon, provider, group] = who;
      if (s_.d[daemon].alive && !s_.d[daemon].ended) {
        failure = "a join was never answered";
        return;
      }
    }
  }

  Sim s_;
  std::mt19937_64 rng_;
  Stats& st_;
  int nodes_ = 3;
  std::vector<Pending> pending_;
  // Joins asked and not yet answered (daemon, provider, group).
  std::map<std::tuple<int, Token, std::string>, int> asked_;
  bool finishing_ = false;
};

TEST(GsEngineRandom, TenThousandSchedulesEndIdentical) {
  constexpr uint64_t kSchedules = 10000;
  constexpr unsigned kThreads = 4;  // schedules are independent: run them side by side
  auto t0 = std::chrono::steady_clock::now();
  std::vector<Stats> stats(kThreads);
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t seed = 1 + t; seed <= kSchedules; seed += kThreads) {
        Schedule sch(seed, stats[t]);
        sch.run();
        if (!sch.failure.empty())
          failures[t].push_back("seed " + std::to_string(seed) + ": " + sch.failure);
      }
    });
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Stats st;
  for (const auto& x : stats) {
    st.approved += x.approved;
    st.rejected += x.rejected;
    st.delayed += x.delayed;
    st.multi_side += x.multi_side;
    st.dissolves += x.dissolves;
    st.crashes += x.crashes;
    st.partitions += x.partitions;
    st.failures += x.failures;
    st.steps += x.steps;
    st.time_limits += x.time_limits;
  }
  size_t shown = 0;
  for (const auto& v : failures)
    for (const auto& f : v)
      if (shown++ < 10) ADD_FAILURE() << f;
  if (shown) ADD_FAILURE() << shown << " of " << kSchedules << " schedules failed";
  std::printf(
      "schedules: %.1f s; steps %ld, approved %ld, rejected %ld, delayed errors %ld, provider "
      "failures %ld, crashes %ld, partitions %ld, healed into several sides %ld, dissolves %ld, "
      "time limits %ld\n",
      secs, st.steps, st.approved, st.rejected, st.delayed, st.failures, st.crashes, st.partitions,
      st.multi_side, st.dissolves, st.time_limits);
  // The schedules must actually reach the paths they are for.
  EXPECT_GT(st.approved, 10000);
  EXPECT_GT(st.rejected, 1000);
  EXPECT_GT(st.delayed, 1000);
  EXPECT_GT(st.time_limits, 1000);
  EXPECT_GT(st.multi_side, 100);
  EXPECT_GT(st.crashes, 1000);
}

}  // namespace
}  // namespace qk::gs
