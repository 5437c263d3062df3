// A domain of whole test hosts split by the network and healed: a node cut off alone, an even
// split whose tie the operator decides, a node away while a change is committed. After the heal
// the time until every node lists every node online is taken beside the time the cluster engine's
// own ring needs to form again over the same hosts, both watched side by side on every node.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rm/config/engine/tests/group_domain.h"
#include "testing/cluster.h"

namespace qk::testing {

class SplitHealDomain : public GroupDomain {
 protected:
  // What one heal took, in seconds from the heal of the network (or from whatever moment a
  // watch counts from): until every node's engine lists every node joined, and until every
  // node lists every node online (negative: not within the deadline).
  struct Heal {
    double ring = -1, domain = -1;
    double firstDomain = -1;  // the first node whole
    int lastNode = 0;         // the node whole last (or one never whole)
    std::string lacking;      // what that node still lacked at its last look, when never whole
  };

  // The token timeout of the domain's ring, as node 1's topology services wrote it for the
  // engine.
  int ringTokenMs() {
    std::string conf = read_file(c->path(1, "/var/qk/" + id_ + "/run/qkwyts/corosync.conf"));
    size_t at = conf.find("token: ");
    return at == std::string::npos ? c->token_ms() : std::atoi(conf.c_str() + at + 7);
  }
  // A lost node shows after the token and the consensus that follows it.
  int detectMs() { return ringTokenMs() * 22 / 10 + 1000; }
  // How long a split takes to settle: detection, then the group's membership change and the
  // evaluations and messages that follow it.
  int splitMs() { return detectMs() + 2 * ringTokenMs(); }
  // How long the domain may take to be whole after a heal: the rings meet (a detection at
  // most), then the side that gives way learns it, dissolves and its nodes join the surviving
  // group (a detection more): two detections, and never more than 10 s.
  int healMs() { return std::min(10000, 2 * detectMs()); }

  // The nodes' OpStates as a listing in the domain's scope on node k shows them.
  std::string domainNodeStates(int k, int timeoutMs = 30000) {
    return c
        ->on(k, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::OpState"}, timeoutMs,
             {"QK_MANAGEMENT_SCOPE=2"})
        .out;
  }
  bool nodeStateIs(int k, int n, const std::string& state) {
    return domainNodeStates(k).find("Name::" + Cluster::hostname(n) + "::OpState::" + state) !=
           std::string::npos;
  }
  bool quorumIs(const std::vector<int>& nodes, const std::string& state) {
    for (int k : nodes)
      if (!domainIs(k, "1", state)) return false;
    return true;
  }
  // Node k is whole: its manager is in the group of every node and lists its own node online,
  // the domain is online with quorum there, and a listing in the domain's scope on it names
  // every node online. Each command is cut short: a node whose services start again may hold
  // a request until its manager is back, and a watch blocked on it would see nothing more.
  // `lacking`, when given, names the first of these that did not hold.
  bool wholeOn(int k, std::string* lacking = nullptr) {
    auto lacks = [&](std::string what) {
      if (lacking) *lacking = std::move(what);
      return false;
    };
    std::string st = c->on(k, {"kebstatus", "-l", "-s", "ZOV.ConfigRM"}, kPollMs).out;
    if (st.find("Providers: " + std::to_string(n_)) == std::string::npos)
      return lacks("providers in the manager's group");
    for (int n = 1; n <= n_; ++n)
      if (st.find("      " + std::to_string(nodeNumber(n)) + "/0\n") == std::string::npos)
        return lacks("n" + std::to_string(n) + " in the manager's group");
    std::string domain =
        c->on(k, {"showres-api", "-n", "-s", "ZOV.PeerDomain::Name=='d3'::OpState::OpQuorumState"},
              kPollMs)
            .out;
    if (domain.find("OpState::1::OpQuorumState::0") == std::string::npos)
      return lacks("the domain online with quorum");
    std::string all = domainNodeStates(k, kPollMs);
    for (int n = 1; n <= n_; ++n)
      if (all.find("Name::" + Cluster::hostname(n) + "::OpState::1") == std::string::npos)
        return lacks("n" + std::to_string(n) + " online in the domain's scope");
    return true;
  }
  bool whole() {
    for (int k = 1; k <= n_; ++k)
      if (!wholeOn(k)) return false;
    return true;
  }

  // The numbers 1..n_ split into {first..last}.
  static std::vector<int> range(int first, int last) {
    std::vector<int> v;
    for (int k = first; k <= last; ++k) v.push_back(k);
    return v;
  }
  std::vector<int> everyNode() const { return range(1, n_); }

  // Splits the network into `sets` and waits until every node sees its side alone: each side's
  // engines list only its own nodes, and node `watch`'s manager lists node `away` offline.
  void split(const std::vector<std::vector<int>>& sets, int watch, int away) {
    ASSERT_TRUE(c->partition(sets)) << c->error();
    int limit = std::max(splitMs(), healMs());
    for (const std::vector<int>& side : sets)
      for (int k : side)
        ASSERT_TRUE(c->until([&] { return ringJoined(k) == int(side.size()); }, limit, 200))
            << "n" << k << "'s ring lists " << ringJoined(k);
    ASSERT_TRUE(c->until([&] { return nodeStateIs(watch, away, "2"); }, limit, 200))
        << domainNodeStates(watch) << allStates();
  }

  // Watches every node at once from now, each on a thread of its own: the first time its
  // engine lists every node joined, and the first time it is whole and `also(k)` holds, in
  // seconds from `t0`. The figures are the last node's; a node not there within `deadlineMs`
  // leaves that figure negative.
  template <class Also>
  Heal watchWhole(std::chrono::steady_clock::time_point t0, int deadlineMs, Also also) {
    Heal h;
    auto since = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    std::vector<double> ring(size_t(n_) + 1, -1), domain(size_t(n_) + 1, -1);
    std::vector<std::string> lacking(size_t(n_) + 1);
    eachHost(n_, [&](int k) {
      c->until(
          [&] {
            if (ring[size_t(k)] < 0 && ringJoined(k) == n_) ring[size_t(k)] = since();
            if (domain[size_t(k)] < 0) {
              if (!wholeOn(k, &lacking[size_t(k)])) return false;
              if (!also(k)) {
                lacking[size_t(k)] = "what the watch also asks";
                return false;
              }
              domain[size_t(k)] = since();
            }
            return ring[size_t(k)] >= 0 && domain[size_t(k)] >= 0;
          },
          deadlineMs, 100);
    });
    for (int k = 1; k <= n_; ++k) {
      double d = domain[size_t(k)];
      if (d >= 0 && (h.firstDomain < 0 || d < h.firstDomain)) h.firstDomain = d;
      double lastSoFar = h.lastNode ? domain[size_t(h.lastNode)] : 0;
      if (!h.lastNode || (lastSoFar >= 0 && (d < 0 || d > lastSoFar))) h.lastNode = k;
    }
    if (h.lastNode && domain[size_t(h.lastNode)] < 0) h.lacking = lacking[size_t(h.lastNode)];
    auto last = [](const std::vector<double>& v) {
      double m = 0;
      for (size_t k = 1; k < v.size(); ++k) {
        if (v[k] < 0) return -1.0;
        m = std::max(m, v[k]);
      }
      return m;
    };
    h.ring = last(ring);
    h.domain = last(domain);
    return h;
  }
  Heal watchWhole(std::chrono::steady_clock::time_point t0, int deadlineMs) {
    return watchWhole(t0, deadlineMs, [](int) { return true; });
  }

  // Heals the network and watches every node from then on (watchWhole).
  template <class Also>
  Heal healAndWatch(int deadlineMs, Also also) {
    EXPECT_TRUE(c->heal()) << c->error();
    return watchWhole(std::chrono::steady_clock::now(), deadlineMs, also);
  }
  Heal healAndWatch(int deadlineMs) {
    return healAndWatch(deadlineMs, [](int) { return true; });
  }

  // The last node cut off alone, then back.
  Heal cutOffNodeBack(int deadlineMs) {
    split({range(1, n_ - 1), {n_}}, 1, n_);
    if (::testing::Test::HasFatalFailure()) return {};
    EXPECT_TRUE(c->until([&] { return domainIs(n_, "1", "2"); }, splitMs(), 200))
        << domainState(n_);
    return healAndWatch(deadlineMs);
  }

  // Two halves; the operator grants the tie to n1's half and denies it to the other.
  Heal evenSplitDecided(int deadlineMs) {
    const int half = n_ / 2;
    split({range(1, half), range(half + 1, n_)}, 1, n_);
    if (::testing::Test::HasFatalFailure()) return {};
    EXPECT_TRUE(c->until([&] { return quorumIs(everyNode(), "1"); }, splitMs(), 200))
        << allStates();
    RunResult grant =
        local(1, {"doaction-api", "-c", "ZOV.PeerDomain::::ResolveOpQuorumTie::Ownership::1"});
    EXPECT_EQ(grant.status, 0) << grant.out << grant.err;
    RunResult deny =
        local(n_, {"doaction-api", "-c", "ZOV.PeerDomain::::ResolveOpQuorumTie::Ownership::0"});
    EXPECT_EQ(deny.status, 0) << deny.out << deny.err;
    EXPECT_TRUE(c->until([&] { return quorumIs(range(1, half), "0"); }, splitMs(), 200))
        << allStates();
    EXPECT_TRUE(c->until([&] { return quorumIs(range(half + 1, n_), "2"); }, splitMs(), 200))
        << allStates();
    return healAndWatch(deadlineMs);
  }

  // The last node cut off while n1 commits a change of the domain; back, it holds the change.
  Heal awayDuringChange(int deadlineMs) {
    split({range(1, n_ - 1), {n_}}, 1, n_);
    if (::testing::Test::HasFatalFailure()) return {};
    const std::string before =
        local(1, {"showres-api", "-c", "ZOV.PeerNode::CritRsrcProtMethod"}).out;
    const std::string want = before == "2\n" ? "3" : "2";
    RunResult set =
        c->on(1, {"setres-api", "-c", "ZOV.PeerNode::CritRsrcProtMethod::" + want}, 60000);
    EXPECT_EQ(set.status, 0) << set.out << set.err << traces();
    auto holds = [&](int k) {
      return c->on(k, {"showres-api", "-c", "ZOV.PeerNode::CritRsrcProtMethod"}, kPollMs,
                   {"QK_MANAGEMENT_SCOPE=1"})
                 .out == want + "\n";
    };
    for (int k = 1; k < n_; ++k) EXPECT_TRUE(holds(k)) << "n" << k;
    EXPECT_FALSE(holds(n_));
    return healAndWatch(deadlineMs, holds);
  }

  // One try of a command while a node's services start again.
  static constexpr int kPollMs = 2000;
};

}  // namespace qk::testing
