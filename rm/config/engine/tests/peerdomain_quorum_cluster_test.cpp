// Operational quorum of a domain of whole test hosts on real topology and group services: nodes
// lost one after the other, a split with a critical-resource owner on the minority side (and
// its merge back once the split heals), a split into two halves decided by the operator's or
// the failing tie-breaker, and a tie-breaker's definition committed on every member.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "rm/config/engine/tests/group_domain.h"
#include "testing/cluster.h"

namespace {

using qk::testing::Cluster;
using qk::testing::GroupDomain;
using qk::testing::read_file;
using qk::testing::RunResult;

class QuorumDomain : public GroupDomain {
 protected:
  void SetUp() override {
    GroupDomain::SetUp();
    if (c) footprint_ = c->footprint();
  }
  // The faults (stopped daemons, killed engines, a split network) leave nothing behind once
  // the hosts are gone.
  void TearDown() override {
    if (!c) return;
    c.reset();
    EXPECT_EQ(Cluster::left_behind(footprint_), "");
  }
  qk::testing::ClusterFootprint footprint_;

  // The nodes' OpStates as a listing in the domain's scope on node k shows them.
  std::string domainNodeStates(int k) {
    return c
        ->on(k, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::OpState"}, 30000,
             {"QK_MANAGEMENT_SCOPE=2"})
        .out;
  }
  // Node n's OpState seen on node k ("1" online, "2" offline).
  bool nodeStateIs(int k, int n, const std::string& state) {
    return domainNodeStates(k).find("Name::" + Cluster::hostname(n) + "::OpState::" + state) !=
           std::string::npos;
  }
  // Node n's ring engine killed; its topology daemon is held stopped first, else the process
  // controller starts a new daemon and engine before the ring has noticed the loss.
  void killRingEngine(int n) {
    ASSERT_GE(c->kill(n, "qkwyts", SIGSTOP), 1);
    ASSERT_GE(c->kill(n, "corosync", SIGKILL), 1);
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // The dead-man switch line of node k's topology services' long status.
  std::string deadManSwitch(int k) {
    std::string st = c->on(k, {"kebstatus", "-l", "-s", "qkwyts"}).out;
    size_t at = st.find("Dead-man switch:");
    return at == std::string::npos ? st : st.substr(at, st.find('\n', at) - at);
  }
  // Node n's CritRsrcActive as a client on node k sees it in the domain ("" when not listed).
  std::string critRsrcActive(int k, int n) {
    std::string out =
        c->on(k,
              {"showres-api", "-n", "-s",
               "ZOV.PeerNode::Name=='" + Cluster::hostname(n) + "'::CritRsrcActive"},
              30000, {"QK_MANAGEMENT_SCOPE=2"})
            .out;
    size_t at = out.find("CritRsrcActive::");
    return at == std::string::npos ? "" : out.substr(at + 16, out.find_first_of("\n:", at + 16) - at - 16);
  }
  std::string errlog(int k) { return read_file(c->path(k, "/var/adm/qk/errlog")); }
  std::string critLog(int k) { return read_file(c->path(k, "/var/qk/log/crit_rsrc.log")); }
  // A class action of ZOV.PeerDomain answered by node k's own manager.
  RunResult action(int k, const std::string& what) {
    return local(k, {"doaction-api", "-c", "ZOV.PeerDomain::::" + what});
  }
  // Every listed node shows the domain online with that quorum state.
  bool quorumIs(const std::vector<int>& nodes, const std::string& state) {
    for (int k : nodes)
      if (!domainIs(k, "1", state)) return false;
    return true;
  }
  // The token timeout of the domain's ring (from its communication group's tunables), as
  // node 1's topology services wrote it for the engine.
  int ringTokenMs() {
    std::string conf = read_file(c->path(1, "/var/qk/" + id_ + "/run/qkwyts/corosync.conf"));
    size_t at = conf.find("token: ");
    return at == std::string::npos ? -1 : std::atoi(conf.c_str() + at + 7);
  }
  // A lost node shows: failure detection is the token plus the consensus that follows it.
  int detectMs() { return ringTokenMs() * 22 / 10 + 1000; }
  // How long a split takes to settle: detection, then the group's membership change and the
  // evaluations and messages that follow it.
  int splitMs() { return detectMs() + 2 * ringTokenMs(); }
  // The time the manager's state query across the healed network may take (its session's
  // time-out).
  static constexpr int kStateQueryMs = 30000;
  // One try of a listing while a node's services start again.
  static constexpr int kPollMs = 5000;

  // How long after `since` node k's manager first recorded a trace line holding `what` (its
  // records carry the local time of day), in ms; -1 when there is none.
  long recordedAfter(int k, const std::string& what, std::chrono::system_clock::time_point since) {
    RunResult r = c->on(k, {"trcfmt", c->path(k, "/var/qk/IW/log/vk/ZOV.ConfigRM/trace")}, 30000);
    time_t whole = std::chrono::system_clock::to_time_t(since);
    struct tm tm {};
    localtime_r(&whole, &tm);
    long sinceMs = (tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec) * 1000L +
                   long(std::chrono::duration_cast<std::chrono::milliseconds>(
                            since - std::chrono::system_clock::from_time_t(whole))
                            .count());
    constexpr long kDayMs = 24L * 3600 * 1000;
    size_t at = 0;
    for (size_t end; at < r.out.size(); at = end + 1) {
      end = r.out.find('\n', at);
      if (end == std::string::npos) end = r.out.size();
      std::string line = r.out.substr(at, end - at);
      int h = 0, m = 0;
      double sec = 0;
      if (line.find(what) == std::string::npos ||
          std::sscanf(line.c_str(), " %d:%d:%lf", &h, &m, &sec) != 3)
        continue;
      long d = long((h * 3600.0 + m * 60.0 + sec) * 1000.0) - sinceMs;
      if (d < -kDayMs / 2) d += kDayMs;  // the day turned meanwhile
      if (d >= 0) return d;
    }
    return -1;
  }

  // GetDomainState as node k's own manager answers it (typed output, one element a field).
  struct DomainState {
    std::string raw, opState, handle, version, quorum, onlineCount, critical, lowest, nodeId;
  };
  DomainState domainStateOf(int k) {
    DomainState s;
    RunResult r =
        local(k, {"doaction-api", "-t", "-c", "ZOV.PeerDomain::::GetDomainState::QK_UINT32::0"});
    s.raw = r.out + r.err;
    std::vector<std::string> parts;
    std::string line = s.raw.substr(0, s.raw.find('\n'));
    for (size_t at = 0;;) {
      size_t next = line.find("::", at);
      parts.push_back(line.substr(at, next == std::string::npos ? next : next - at));
      if (next == std::string::npos) break;
      at = next + 2;
    }
    // Type and value pairs follow the leading delimiter: values at 2, 4, 6, ...
    std::string* fields[] = {nullptr,        &s.opState,  &s.handle, &s.version, &s.quorum,
                             &s.onlineCount, &s.critical, &s.lowest, &s.nodeId};
    for (size_t i = 0; i < 9 && 2 + 2 * i < parts.size(); ++i)
      if (fields[i]) *fields[i] = parts[2 + 2 * i];
    return s;
  }
};

// Nodes whose ring engine dies leave the host membership: one of three lost keeps the majority,
// two lost take quorum away from the one left, with its error-log record.
TEST_F(QuorumDomain, LostNodesKeepThenTakeAwayQuorum) {
  online();
  ASSERT_GT(ringTokenMs(), 0);
  size_t noQuorumBefore = count(errlog(1), "CONFIGRM_NOQUORUM_ER");
  killRingEngine(3);
  // Detection starts when the engine dies, at the end of the kill (under load the requests
  // through n3's process 1 that stop its daemon and kill its engine take a while themselves).
  // It ends when n1's manager takes the membership without n3, as its trace records it: the
  // listing that shows it takes a while of its own under load.
  auto t0 = std::chrono::steady_clock::now();
  auto w0 = std::chrono::system_clock::now();
  EXPECT_TRUE(c->until([&] { return nodeStateIs(1, 3, "2"); }, detectMs(), 100))
      << domainNodeStates(1) << allStates();
  auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  long seen = recordedAfter(1, "updateOpQuorumState: 3 defined, 2 present", w0);
  EXPECT_GE(seen, 0) << traces();
  EXPECT_LE(seen, detectMs()) << "n3 left n1's membership " << seen
                              << " ms after its engine was killed";
  std::printf("n3 left n1's membership after %ld ms, listed offline after %lld ms\n", seen,
              static_cast<long long>(took.count()));
  EXPECT_TRUE(domainIs(1, "1", "0")) << domainState(1);
  EXPECT_TRUE(nodeStateIs(1, 2, "1")) << domainNodeStates(1);

  killRingEngine(2);
  EXPECT_TRUE(c->until([&] { return domainIs(1, "1", "2"); }, splitMs(), 100)) << allStates();
  EXPECT_TRUE(c->until([&] { return nodeStateIs(1, 2, "2"); }, splitMs(), 100))
      << domainNodeStates(1);
  EXPECT_GT(count(errlog(1), "CONFIGRM_NOQUORUM_ER"), noQuorumBefore) << errlog(1);
}

// A critical-resource owner registered on n3 arms the dead-man switch; cut off from n1 and n2,
// n3 loses quorum and carries out its protection method (recorded only, the node's default),
// while n1 and n2 keep quorum. Without quorum no new owner is taken; the last owner leaving
// disarms the switch.
TEST_F(QuorumDomain, MinorityWithACriticalResourceCarriesOutItsMethod) {
  online();
  RunResult bad = action(3, "InformCritRsrc::Owner::app1::CritRsrcPresent::3");
  EXPECT_NE((bad.out + bad.err).find("2632-062"), std::string::npos) << bad.out << bad.err;
  RunResult reg = action(3, "InformCritRsrc::Owner::app1::CritRsrcPresent::1");
  ASSERT_EQ(reg.status, 0) << reg.out << reg.err;
  EXPECT_NE(reg.out.find("Result::0"), std::string::npos) << reg.out;
  EXPECT_TRUE(c->until(
      [&] { return deadManSwitch(3).find("armed (-g 10 -h 1)") != std::string::npos; }, 10000, 100))
      << deadManSwitch(3);
  EXPECT_TRUE(critLog(3).empty()) << critLog(3);
  // n3's CritRsrcActive, asked on n3 and on n1.
  EXPECT_TRUE(c->until([&] { return critRsrcActive(3, 3) == "1"; }, 10000, 100))
      << critRsrcActive(3, 3);
  EXPECT_TRUE(c->until([&] { return critRsrcActive(1, 3) == "1"; }, 10000, 100))
      << critRsrcActive(1, 3);
  EXPECT_EQ(critRsrcActive(3, 1), "0");

  ASSERT_TRUE(c->partition({{1, 2}, {3}})) << c->error();
  auto t0 = std::chrono::steady_clock::now();
  bool protectedNode = c->until(
      [&] { return critLog(3).find("method 1: reboot the operating system") != std::string::npos; },
      detectMs(), 100);
  auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_TRUE(protectedNode) << critLog(3) << allStates();
  EXPECT_LE(took.count(), detectMs()) << "the protection after " << took.count() << " ms";
  EXPECT_TRUE(c->until([&] { return domainIs(3, "1", "2"); }, splitMs(), 100)) << domainState(3);
  EXPECT_NE(errlog(3).find("CONFIGRM_REBOOTOS_ER"), std::string::npos) << errlog(3);
  EXPECT_TRUE(c->until([&] { return nodeStateIs(1, 3, "2"); }, splitMs(), 100))
      << domainNodeStates(1);
  EXPECT_TRUE(quorumIs({1, 2}, "0")) << domainState(1) << domainState(2);

  RunResult refused = action(3, "InformCritRsrc::Owner::app2::CritRsrcPresent::1");
  EXPECT_NE(refused.out.find("Result::1"), std::string::npos) << refused.out << refused.err;
  RunResult gone = action(3, "InformCritRsrc::Owner::app1::CritRsrcPresent::0");
  EXPECT_NE(gone.out.find("Result::0"), std::string::npos) << gone.out << gone.err;
  EXPECT_TRUE(
      c->until([&] { return deadManSwitch(3).find("disarmed") != std::string::npos; }, 10000, 100))
      << deadManSwitch(3);
  EXPECT_TRUE(c->until([&] { return critRsrcActive(3, 3) == "0"; }, 10000, 100))
      << critRsrcActive(3, 3);
}

// The split above, healed: the two sub-domains meet and n3's, with fewer online nodes, gives
// way. n3 records the merge, its group services end, and it comes back online in the group of
// n1 and n2 with their configuration; n1 and n2 keep their group services and quorum
// throughout and record no merge.
TEST_F(QuorumDomain, AHealedSplitMergesTheMinorityIntoTheMajority) {
  online();
  RunResult reg = action(3, "InformCritRsrc::Owner::app1::CritRsrcPresent::1");
  ASSERT_EQ(reg.status, 0) << reg.out << reg.err;
  EXPECT_NE(reg.out.find("Result::0"), std::string::npos) << reg.out;
  std::vector<pid_t> survivors = c->pids(1, "qkwygs"), survivors2 = c->pids(2, "qkwygs");
  ASSERT_EQ(survivors.size(), 1u);
  ASSERT_EQ(survivors2.size(), 1u);

  ASSERT_TRUE(c->partition({{1, 2}, {3}})) << c->error();
  EXPECT_TRUE(c->until(
      [&] { return critLog(3).find("method 1: reboot the operating system") != std::string::npos; },
      detectMs(), 100))
      << critLog(3) << allStates();
  EXPECT_TRUE(c->until([&] { return domainIs(3, "1", "2"); }, splitMs(), 100)) << domainState(3);
  EXPECT_TRUE(c->until([&] { return nodeStateIs(1, 3, "2"); }, splitMs(), 100))
      << domainNodeStates(1);
  EXPECT_TRUE(quorumIs({1, 2}, "0")) << domainState(1) << domainState(2);
  // The method carried out, n3 runs no critical resource any more (a real node would have been
  // restarted). Once the network heals, every node is in host membership again and both sides
  // regain quorum: a side still running critical resources would win the merge.
  RunResult gone = action(3, "InformCritRsrc::Owner::app1::CritRsrcPresent::0");
  EXPECT_NE(gone.out.find("Result::0"), std::string::npos) << gone.out << gone.err;

  // Both sides answer GetDomainState with their own view of the domain.
  DomainState minority = domainStateOf(3), majority = domainStateOf(1);
  EXPECT_EQ(minority.opState, "1") << minority.raw;
  EXPECT_EQ(minority.quorum, "2") << minority.raw;
  EXPECT_EQ(minority.onlineCount, "1") << minority.raw;
  EXPECT_EQ(minority.critical, "0") << minority.raw;
  EXPECT_EQ(majority.quorum, "0") << majority.raw;
  EXPECT_EQ(majority.onlineCount, "2") << majority.raw;
  EXPECT_EQ(majority.lowest, "1") << majority.raw;
  EXPECT_EQ(majority.handle, minority.handle) << majority.raw << minority.raw;

  size_t mergesBefore = count(errlog(3), "CONFIGRM_MERGE_ST");
  ASSERT_TRUE(c->heal()) << c->error();
  auto t0 = std::chrono::steady_clock::now();
  // The rings meet, group services report the two sides, n3 asks n1 for its state.
  EXPECT_TRUE(c->until([&] { return count(errlog(3), "CONFIGRM_MERGE_ST") > mergesBefore; },
                       splitMs() + kStateQueryMs, 200))
      << errlog(3) << allStates();
  // n3 is asked first; while its manager and qord start again a listing there does not answer,
  // so each try is cut short rather than spending the command's whole time-out.
  auto listsAllOnline = [&](int k) {
    std::string st = c->on(k, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::OpState"}, kPollMs,
                           {"QK_MANAGEMENT_SCOPE=2"})
                         .out;
    for (int n = 1; n <= 3; ++n)
      if (st.find("Name::" + Cluster::hostname(n) + "::OpState::1") == std::string::npos)
        return false;
    return true;
  };
  bool merged = c->until(
      [&] {
        if (!listsAllOnline(3)) return false;
        for (int k = 1; k <= 3; ++k)
          if (!allOnline(k, kProbeMs)) return false;
        return listsAllOnline(1);
      },
      60000, 500);
  auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_TRUE(merged) << allStates() << "n3 lists:\n" << domainNodeStates(3);
  EXPECT_LE(took.count(), 60000) << "n3 online in the domain again after " << took.count() << " ms";
  std::printf("n3 merged and online %lld ms after the heal\n", (long long)took.count());

  EXPECT_TRUE(quorumIs({1, 2, 3}, "0")) << allStates();
  EXPECT_EQ(domainStateOf(3).version, domainStateOf(1).version)
      << domainStateOf(3).raw << domainStateOf(1).raw;
  EXPECT_EQ(count(errlog(1), "CONFIGRM_MERGE_ST"), 0u) << errlog(1);
  EXPECT_EQ(count(errlog(2), "CONFIGRM_MERGE_ST"), 0u) << errlog(2);
  EXPECT_EQ(c->pids(1, "qkwygs"), survivors);
  EXPECT_EQ(c->pids(2, "qkwygs"), survivors2);
}

// The split healed while n3's manager is held stopped: n1 asks n3 for its state, and n3's qord
// keeps the request for a manager that does not answer. The query runs on the thread that
// answers group services' checks that n1's manager still responds; it gives up well before
// their limit, so n1 and n2 keep their managers and their group, and ask again. Let go, n3's
// manager gives way and comes back in their group.
TEST_F(QuorumDomain, AMergeQueryLeftUnansweredCostsTheSurvivorsNothing) {
  online();
  ASSERT_TRUE(c->partition({{1, 2}, {3}})) << c->error();
  EXPECT_TRUE(c->until([&] { return domainIs(3, "1", "2"); }, splitMs(), 100)) << domainState(3);
  EXPECT_TRUE(c->until([&] { return nodeStateIs(1, 3, "2"); }, splitMs(), 100))
      << domainNodeStates(1);
  std::vector<pid_t> managers = c->pids(1, "ZOV.ConfigRMd"),
                     managers2 = c->pids(2, "ZOV.ConfigRMd");
  ASSERT_EQ(managers.size(), 1u);
  ASSERT_EQ(managers2.size(), 1u);

  ASSERT_GE(c->kill(3, "ZOV.ConfigRMd", SIGSTOP), 1);
  ASSERT_TRUE(c->heal()) << c->error();
  auto w0 = std::chrono::system_clock::now();
  // n1 gives up on a query that is not answered (twice, so that the first did not just end
  // with the heal) ...
  EXPECT_TRUE(c->until(
      [&] {
        RunResult r =
            c->on(1, {"trcfmt", c->path(1, "/var/qk/IW/log/vk/ZOV.ConfigRM/trace")}, 30000);
        size_t at = r.out.find("merge: the other side's state could not be read");
        return at != std::string::npos &&
               r.out.find("merge: the other side's state could not be read", at + 1) !=
                   std::string::npos &&
               recordedAfter(1, "merge: the other side's state could not be read", w0) >= 0;
      },
      splitMs() + 2 * kStateQueryMs, 500))
      << traces();
  // ... and past the limit of group services' checks (15 s, a check every 3 s) the managers of
  // n1 and n2 are the same and still in one group.
  constexpr int kResponseLimitMs = 15000 + 3000;
  auto heldFor = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() -
                                                                 w0)
        .count();
  };
  while (heldFor() < kResponseLimitMs + 2000)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(c->pids(1, "ZOV.ConfigRMd"), managers) << traces();
  EXPECT_EQ(c->pids(2, "ZOV.ConfigRMd"), managers2) << traces();
  EXPECT_EQ(recordedAfter(1, "group services lost", w0), -1) << traces();
  EXPECT_NE(managerStatus(1).find("Providers: 2"), std::string::npos) << managerStatus(1);

  ASSERT_GE(c->kill(3, "ZOV.ConfigRMd", SIGCONT), 1);
  EXPECT_TRUE(c->until(
      [&] {
        for (int k = 1; k <= 3; ++k)
          if (!allOnline(k, kProbeMs)) return false;
        return true;
      },
      splitMs() + 2 * kStateQueryMs, 500))
      << allStates();
  EXPECT_EQ(c->pids(1, "ZOV.ConfigRMd"), managers) << traces();
}

// The administrator's override, set on n1, reaches every node: n3 cut off alone keeps quorum,
// and so do n1 and n2.
TEST_F(QuorumDomain, OverrideKeepsQuorumWithoutAMajority) {
  online();
  RunResult set = c->on(1, {"setres-api", "-c", "ZOV.PeerNode::OpQuorumOverride::1"}, 60000);
  ASSERT_EQ(set.status, 0) << set.out << set.err << traces();
  for (int k = 1; k <= 3; ++k) {
    RunResult shown;
    EXPECT_TRUE(c->until(
        [&] {
          shown = local(k, {"showres-api", "-c", "ZOV.PeerNode::OpQuorumOverride"});
          return shown.out == "1\n";
        },
        10000, 200))
        << "n" << k << ": " << shown.out << shown.err;
  }
  size_t noQuorumBefore = count(errlog(3), "CONFIGRM_NOQUORUM_ER");
  ASSERT_TRUE(c->partition({{1, 2}, {3}})) << c->error();
  EXPECT_TRUE(c->until([&] { return nodeStateIs(1, 3, "2"); }, splitMs(), 100))
      << domainNodeStates(1);
  // One more evaluation on n3 after the split has shown on n1.
  EXPECT_TRUE(c->until([&] { return nodeStateIs(3, 1, "2"); }, splitMs(), 100))
      << domainNodeStates(3);
  // Every node keeps quorum through the evaluations that follow the split.
  EXPECT_FALSE(c->until(
      [&] {
        return !quorumIs({1, 2, 3}, "0");
      },
      2 * ringTokenMs(), 200))
      << allStates();
  EXPECT_EQ(count(errlog(3), "CONFIGRM_NOQUORUM_ER"), noQuorumBefore) << errlog(3);
}

class QuorumDomainOfFour : public QuorumDomain {
 protected:
  int hosts() const override { return 4; }
};

// Split into two halves, neither side has a majority: with the operator's tie-breaker both
// wait; the operator grants n1's half the tie, and only that half gets quorum.
TEST_F(QuorumDomainOfFour, OperatorDecidesATie) {
  online();
  ASSERT_TRUE(c->partition({{1, 2}, {3, 4}})) << c->error();
  EXPECT_TRUE(c->until([&] { return quorumIs({1, 2, 3, 4}, "1"); }, splitMs(), 100)) << allStates();
  EXPECT_NE(errlog(1).find("CONFIGRM_PENDINGQUORUM_ER"), std::string::npos) << errlog(1);

  RunResult wrong = action(1, "ResolveOpQuorumTie::Ownership::2");
  EXPECT_NE((wrong.out + wrong.err).find("2632-085"), std::string::npos) << wrong.out << wrong.err;
  RunResult grant = action(1, "ResolveOpQuorumTie::Ownership::1");
  EXPECT_EQ(grant.status, 0) << grant.out << grant.err;
  EXPECT_TRUE(c->until([&] { return quorumIs({1, 2}, "0"); }, 10000, 100)) << allStates();
  EXPECT_TRUE(quorumIs({3, 4}, "1")) << domainState(3) << domainState(4);
  // The other half is told it lost.
  RunResult deny = action(4, "ResolveOpQuorumTie::Ownership::0");
  EXPECT_EQ(deny.status, 0) << deny.out << deny.err;
  EXPECT_TRUE(c->until([&] { return quorumIs({3, 4}, "2"); }, 10000, 100)) << allStates();
  EXPECT_TRUE(quorumIs({1, 2}, "0")) << domainState(1) << domainState(2);

  // The decision holds at the next evaluation: n2's manager ends and its process controller
  // starts it again; it leaves and joins the group of n1's half, each evaluating quorum again.
  // n1 keeps its half's quorum, and n2, which starts knowing nothing of the decision, is told
  // by the leader.
  auto w0 = std::chrono::system_clock::now();
  std::vector<pid_t> before = c->pids(2, "ZOV.ConfigRMd");
  ASSERT_EQ(c->kill(2, "ZOV.ConfigRMd", SIGKILL), 1);
  EXPECT_TRUE(c->until(
      [&] {
        std::vector<pid_t> now = c->pids(2, "ZOV.ConfigRMd");
        return !now.empty() && now != before &&
               managerStatus(1).find("Providers: 2") != std::string::npos &&
               recordedAfter(1, "tie: decided 0 kept", w0) >= 0;
      },
      splitMs() + 30000, 250))
      << allStates();
  EXPECT_TRUE(c->until([&] { return quorumIs({1, 2}, "0"); }, 10000, 100)) << allStates();
  EXPECT_TRUE(quorumIs({3, 4}, "2")) << domainState(3) << domainState(4);
}

// Whether node k's process 1 has ended by itself (as a reboot inside its pid namespace ends it):
// its holder has ended and is left for the harness to reap. `signal` gets the signal that ended
// the holder, which passes on the one that ended process 1 (0 for an exit).
bool hostEnded(Cluster& c, int k, int* signal = nullptr) {
  siginfo_t si{};
  pid_t holder = c.node(k).holder_pid();
  if (holder <= 0) return false;
  if (::waitid(P_PID, id_t(holder), &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid != holder)
    return false;
  if (signal) *signal = si.si_code == CLD_EXITED ? 0 : si.si_status;
  return true;
}

// Node k's protection set to act inside its own pid namespace. The setting is written only for
// a node whose processes are outside the machine's initial pid namespace and outside this
// test's.
void actInOwnPidNamespace(Cluster& c, int k) {
  RunResult ns = c.on(k, {"stat", "-L", "-c", "%i", "/proc/self/ns/pid"});
  ASSERT_EQ(ns.status, 0) << ns.out << ns.err;
  ASSERT_NE(std::strtoull(ns.out.c_str(), nullptr, 10), 0xEFFFFFFCull) << ns.out;
  struct stat own {};
  ASSERT_EQ(::stat("/proc/self/ns/pid", &own), 0);
  ASSERT_NE(std::strtoull(ns.out.c_str(), nullptr, 10), static_cast<unsigned long long>(own.st_ino));
  ASSERT_TRUE(
      qk::testing::write_file(c.path(k, "/var/qk/cfg/crit_rsrc.local"), "act in-pid-namespace\n"));
}

// n4, set to act when it runs in a pid namespace of its own (one the harness made), holds a
// critical resource and is cut off alone: it loses quorum and its method ends the host, its
// whole pid namespace and nothing else, the way the kernel ends a pid namespace for that
// reboot(2) command (a restart by SIGHUP, a halt by SIGINT); n1 to n3 keep quorum and go on.
struct StopCase {
  int method;
  int signal;
  const char* line;
  const char* record;
};

class MinorityNodeStops : public QuorumDomainOfFour,
                          public ::testing::WithParamInterface<StopCase> {};

TEST_P(MinorityNodeStops, ByItsMethodWhenItHoldsACriticalResource) {
  const StopCase& m = GetParam();
  actInOwnPidNamespace(*c, 4);
  if (HasFatalFailure()) return;
  online();
  RunResult method = c->on(
      1, {"setres-api", "-c", "ZOV.PeerNode::CritRsrcProtMethod::" + std::to_string(m.method)},
      60000);
  ASSERT_EQ(method.status, 0) << method.out << method.err;
  ASSERT_TRUE(c->until(
      [&] {
        return local(4, {"showres-api", "-c", "ZOV.PeerNode::CritRsrcProtMethod"}).out ==
               std::to_string(m.method) + "\n";
      },
      10000, 200));
  RunResult reg = action(4, "InformCritRsrc::Owner::app1::CritRsrcPresent::1");
  ASSERT_EQ(reg.status, 0) << reg.out << reg.err;
  EXPECT_NE(reg.out.find("Result::0"), std::string::npos) << reg.out;
  EXPECT_TRUE(c->until(
      [&] {
        return deadManSwitch(4).find("armed (-g 10 -h " + std::to_string(m.method) + ")") !=
               std::string::npos;
      },
      10000, 100))
      << deadManSwitch(4);
  ASSERT_FALSE(hostEnded(*c, 4));

  ASSERT_TRUE(c->partition({{1, 2, 3}, {4}})) << c->error();
  auto t0 = std::chrono::steady_clock::now();
  int signal = -1;
  // The method runs once n4 has found itself alone without quorum (a split's settling time);
  // a halt first writes the disks out, which takes what the machine's other writes make it
  // take: twice that time.
  bool ended = c->until([&] { return hostEnded(*c, 4, &signal); }, 2 * splitMs(), 50);
  auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_TRUE(ended) << critLog(4) << c->log(4);
  std::printf("n4 ended %lld ms after the split\n", static_cast<long long>(took.count()));
  EXPECT_EQ(signal, m.signal);
  EXPECT_NE(critLog(4).find(m.line), std::string::npos) << critLog(4);
  EXPECT_NE(errlog(4).find(m.record), std::string::npos) << errlog(4);

  // The others: n4 offline, quorum kept through the evaluations that follow.
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(c->until([&] { return nodeStateIs(k, 4, "2"); }, splitMs(), 100))
        << "n" << k << ": " << domainNodeStates(k);
  EXPECT_TRUE(quorumIs({1, 2, 3}, "0")) << domainState(1) << domainState(2) << domainState(3);
  EXPECT_FALSE(c->until([&] { return !quorumIs({1, 2, 3}, "0"); }, 2 * ringTokenMs(), 200))
      << domainState(1) << domainState(2) << domainState(3);
  // The domain goes on: a change is committed by the three.
  const std::string next = m.method == 2 ? "3" : "2";
  RunResult set =
      c->on(1, {"setres-api", "-c", "ZOV.PeerNode::CritRsrcProtMethod::" + next}, 60000);
  EXPECT_EQ(set.status, 0) << set.out << set.err;
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(c->until(
        [&] {
          return local(k, {"showres-api", "-c", "ZOV.PeerNode::CritRsrcProtMethod"}).out ==
                 next + "\n";
        },
        10000, 200))
        << "n" << k;
}

INSTANTIATE_TEST_SUITE_P(
    Methods, MinorityNodeStops,
    ::testing::Values(StopCase{1, SIGHUP, "method 1: reboot the operating system (carried out)",
                               "CONFIGRM_REBOOTOS_ER"},
                      StopCase{4, SIGINT, "method 4: halt the operating system (carried out)",
                               "CONFIGRM_HALTOS_ER"}),
    [](const ::testing::TestParamInfo<StopCase>& i) {
      return "Method" + std::to_string(i.param.method);
    });

// The same split with the recycle method: n4 goes offline, which stops its resource managers
// and drops its owners, and comes online again in its part of the domain (new topology
// services, no critical resource, no quorum alone); the host goes on, and so do n1 to n3.
TEST_F(QuorumDomainOfFour, MinorityNodeWithACriticalResourceRecyclesItsClusterSoftware) {
  actInOwnPidNamespace(*c, 4);
  if (HasFatalFailure()) return;
  online();
  RunResult set = c->on(1, {"setres-api", "-c", "ZOV.PeerNode::CritRsrcProtMethod::6"}, 60000);
  ASSERT_EQ(set.status, 0) << set.out << set.err;
  ASSERT_TRUE(c->until(
      [&] {
        return local(4, {"showres-api", "-c", "ZOV.PeerNode::CritRsrcProtMethod"}).out == "6\n";
      },
      10000, 200));
  RunResult reg = action(4, "InformCritRsrc::Owner::app1::CritRsrcPresent::1");
  ASSERT_EQ(reg.status, 0) << reg.out << reg.err;
  EXPECT_NE(reg.out.find("Result::0"), std::string::npos) << reg.out;
  EXPECT_TRUE(c->until(
      [&] { return deadManSwitch(4).find("armed (-g 10 -h 5)") != std::string::npos; }, 10000, 100))
      << deadManSwitch(4);
  EXPECT_TRUE(c->until([&] { return critRsrcActive(4, 4) == "1"; }, 10000, 100));
  std::vector<pid_t> ts = c->pids(4, "qkwyts");
  ASSERT_EQ(ts.size(), 1u);

  ASSERT_TRUE(c->partition({{1, 2, 3}, {4}})) << c->error();
  EXPECT_TRUE(c->until(
      [&] {
        return critLog(4).find("method 6: recycle the cluster software (carried out)") !=
               std::string::npos;
      },
      detectMs(), 100))
      << critLog(4) << allStates();
  EXPECT_NE(errlog(4).find("CONFIGRM_EXITCS_ER"), std::string::npos) << errlog(4);
  // Back online after an offline and an online of its own, each bounded by its services'
  // stop and start: new topology services, no owner left, no quorum alone.
  bool back = c->until(
      [&] {
        std::vector<pid_t> now = c->pids(4, "qkwyts");
        return now.size() == 1 && now[0] != ts[0] && domainIs(4, "1", "2");
      },
      splitMs() + 90000, 500);
  EXPECT_TRUE(back) << allStates();
  EXPECT_TRUE(c->until([&] { return critRsrcActive(4, 4) == "0"; }, 10000, 200))
      << critRsrcActive(4, 4);
  EXPECT_EQ(deadManSwitch(4).find("armed (-g"), std::string::npos) << deadManSwitch(4);
  EXPECT_FALSE(hostEnded(*c, 4));
  // Once back, with no owner, it does not recycle again through the evaluations that follow
  // (the loss itself may be recorded by each path that sees it).
  size_t recycles = count(critLog(4), "method 6");
  EXPECT_FALSE(
      c->until([&] { return count(critLog(4), "method 6") != recycles; }, 2 * ringTokenMs(), 200))
      << critLog(4);

  EXPECT_TRUE(c->until([&] { return nodeStateIs(1, 4, "2"); }, splitMs(), 100))
      << domainNodeStates(1);
  EXPECT_TRUE(quorumIs({1, 2, 3}, "0")) << domainState(1) << domainState(2) << domainState(3);
}

// A tie-breaker defined on one node and changed on another is committed on every member. With
// the failing tie-breaker active a tie takes quorum away from both halves.
TEST_F(QuorumDomainOfFour, FailingTieBreakerDeniesBothHalves) {
  online();
  RunResult made = c->on(1, {"newres-api", "ZOV.TieBreaker::Name::t1::Type::Fail"}, 60000);
  ASSERT_EQ(made.status, 0) << made.out << made.err << traces();
  RunResult changed =
      c->on(2, {"setres-api", "-s", "ZOV.TieBreaker::Name=='t1'::ReleaseRetryPeriod::7"}, 60000,
            {"QK_MANAGEMENT_SCOPE=2"});
  ASSERT_EQ(changed.status, 0) << changed.out << changed.err << traces();
  for (int k = 1; k <= 4; ++k) {
    RunResult shown = local(
        k, {"showres-api", "-n", "-s", "ZOV.TieBreaker::Name=='t1'::Type::ReleaseRetryPeriod"});
    EXPECT_TRUE(shown.out.find("Type::Fail") != std::string::npos &&
                shown.out.find("ReleaseRetryPeriod::7") != std::string::npos)
        << "n" << k << ": " << shown.out << shown.err;
  }
  RunResult set = c->on(1, {"setres-api", "-c", "ZOV.PeerNode::OpQuorumTieBreaker::Fail"}, 60000);
  ASSERT_EQ(set.status, 0) << set.out << set.err << traces();
  for (int k = 1; k <= 4; ++k) {
    RunResult shown;
    EXPECT_TRUE(c->until(
        [&] {
          shown = local(k, {"showres-api", "-c", "ZOV.PeerNode::OpQuorumTieBreaker"});
          return shown.out == "Fail\n";
        },
        10000, 200))
        << "n" << k << ": " << shown.out << shown.err;
  }
  ASSERT_TRUE(c->partition({{1, 2}, {3, 4}})) << c->error();
  EXPECT_TRUE(c->until([&] { return quorumIs({1, 2, 3, 4}, "2"); }, splitMs(), 100)) << allStates();
  // The operator decides only ties of its own tie-breaker.
  RunResult grant = action(1, "ResolveOpQuorumTie::Ownership::1");
  EXPECT_NE((grant.out + grant.err).find("2632-086"), std::string::npos) << grant.out << grant.err;
}

}  // namespace
