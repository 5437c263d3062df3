// Group services on three test hosts: the cluster engine in each host, qkwygs beside it, and
// test providers that join groups, vote as told and log what they are told.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/qk/path.h"
#include "platform/gs/talm_gscl.h"
#include "platform/gs/tests/gs_hosts.h"
#include "platform/gs/wy_gs.h"
#include "platform/ts/ts_adapter.h"
#include "platform/ts/ts_sock.h"

namespace {

using namespace qk::gs::testhosts;

using GsCluster = HostsTest;

TEST_F(GsCluster, JoinsVotesTimeLimitsCollisionsAndFailures) {
  // Joins in the order n2, n1, n3: the same members and leader everywhere.
  std::vector<pid_t> t(4);
  for (int k : {2, 1, 3}) {
    t[k] = probe(k, "t", "t", 1, {"-v", "21"});
    ASSERT_GT(t[k], 1) << c_->error();
    ASSERT_TRUE(c_->until([&] { return count(k, "t", "joined") == 1; }, 20000))
        << qk::testing::read_file(log_path(k, "t")) << c_->log(k);
  }
  for (int k = 1; k <= 3; ++k) {
    auto l = log(k, "t");
    std::string last;
    for (auto& x : l)
      if (x.rfind("joined", 0) == 0 || x.rfind("approved", 0) == 0) last = x;
    EXPECT_NE(last.find("members=20001,10001,30001"), std::string::npos) << last;
    // The recipient's own token stands as the proposer of each approved join.
    EXPECT_NE(last.find("proposer=" + std::to_string(k) + "0001"), std::string::npos) << last;
  }

  // A two-phase message voted continue then approve: approved in phase 2 on all.
  pid_t p = probe(1, "t2", "t", 2, {"-p", "2", "-w", "4", "-k", "1", "-v", "21"});
  ASSERT_GT(p, 1);
  ASSERT_TRUE(c_->until([&] { return count(1, "t2", "done 1") == 1; }, 10000))
      << qk::testing::read_file(log_path(1, "t2"));
  EXPECT_EQ(count(1, "t2", "done 1 approved"), 1);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(count(k, "t", "approved", {"kind=6", "phase=2"}), 1) << k;

  // One member rejects: rejected (explicitly) on all.
  probe(2, "r", "r", 3, {"-v", "3"});
  probe(3, "r", "r", 3);
  ASSERT_TRUE(c_->until([&] { return count(3, "r", "joined") == 1; }, 10000))
      << qk::testing::read_file(log_path(2, "r")) << qk::testing::read_file(log_path(3, "r"));
  probe(1, "r", "r", 3, {"-p", "1", "-w", "3", "-k", "1"});
  ASSERT_TRUE(c_->until([&] { return count(1, "r", "done 1") == 1; }, 10000));
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(count(k, "r", "rejected", {"kind=6", "summary=2"}), 1);

  // Nobody votes within a 2 s limit: rejected by the time limit within 3 s.
  probe(2, "x", "x", 4, {"-V"});
  probe(3, "x", "x", 4, {"-V"});
  ASSERT_TRUE(c_->until([&] { return count(3, "x", "joined") == 1; }, 10000));
  probe(1, "x", "x", 4, {"-p", "2", "-w", "3", "-k", "1", "-t", "2", "-V"});
  ASSERT_TRUE(c_->until([&] { return count(1, "x", "phase", {"kind=6"}) == 1; }, 10000));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c_->until([&] { return count(1, "x", "done 1") == 1; }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(count(k, "x", "rejected", {"kind=6", "summary=18"}), 1);

  // A client that sends garbage is dropped; its provider fails, nobody else is harmed.
  probe(1, "g", "t", 7, {"-G"});
  ASSERT_TRUE(c_->until([&] { return count(1, "g", "gone") == 1; }, 10000))
      << qk::testing::read_file(log_path(1, "g"));

  // 100 proposals from two nodes at once: one protocol at a time, the losers are told and
  // succeed on retry, and every node sees the same sequence.
  probe(3, "c", "c", 5);
  ASSERT_TRUE(c_->until([&] { return count(3, "c", "joined") == 1; }, 10000));
  probe(1, "c", "c", 5, {"-p", "1", "-w", "3", "-k", "50"});
  probe(2, "c", "c", 5, {"-p", "1", "-w", "3", "-k", "50"});
  ASSERT_TRUE(
      c_->until([&] { return count(1, "c", "done 50") + count(2, "c", "done 50") == 2; }, 60000))
      << qk::testing::read_file(log_path(1, "c"));
  auto sequence = [&](int k) {
    std::vector<std::string> v;
    for (const auto& l : log(k, "c"))
      if (l.rfind("approved", 0) == 0 && l.find("kind=6") != std::string::npos)
        v.push_back(l.substr(l.find("protocol=")));
    return v;
  };
  // Every node's provider logs the last approval in its own time.
  EXPECT_TRUE(c_->until(
      [&] {
        return sequence(1).size() == 100 && sequence(2).size() == 100 && sequence(3).size() == 100;
      },
      5000));
  EXPECT_EQ(sequence(1), sequence(2));
  EXPECT_EQ(sequence(1), sequence(3));

  // kill -9 of a provider: its failure leave is approved on the others within 1 s.
  ASSERT_TRUE(c_->kill(3, t[3], SIGKILL));
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c_->until(
      [&] {
        return count(1, "t", "approved", {"kind=2", "proposer=ffffffff", "changing=30001"}) == 1 &&
               count(2, "t", "approved", {"kind=2", "proposer=ffffffff", "changing=30001"}) == 1;
      },
      5000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));

  // A provider that stops answering its checks: the others hear it named as not responding,
  // then its failure leave.
  probe(2, "d", "t", 8, {"-N"});
  ASSERT_TRUE(c_->until([&] { return count(2, "d", "joined") == 1; }, 10000));
  EXPECT_TRUE(c_->until(
      [&] {
        return count(1, "t", "announce", {"summary=10", "list=20008"}) == 1 &&
               count(1, "t", "approved", {"kind=2", "changing=20008"}) == 1;
      },
      6000))
      << qk::testing::read_file(log_path(1, "t"));

  // qkwygs of n2 killed and started again: n2's providers fail on the others; the new daemon
  // learns the groups and its new provider joins behind the members.
  ASSERT_GE(c_->kill(2, "qkwygs", SIGKILL), 1);
  EXPECT_TRUE(c_->until(
      [&] {
        return count(1, "t", "approved", {"kind=2", "changing=20001"}) == 1;
      },
      5000));
  ASSERT_TRUE(h_->start_daemon(2)) << h_->error();
  probe(2, "t3", "t", 9);
  ASSERT_TRUE(c_->until([&] { return count(2, "t3", "joined") == 1; }, 10000))
      << qk::testing::read_file(log_path(2, "t3"));
  EXPECT_NE(log(2, "t3").back().find("members=10001,10002,20009"), std::string::npos)
      << log(2, "t3").back();

  // The engine of n3 killed: HostMembership subscribers hear that n3 left.
  probe(1, "h", "", 6, {"-S", "HostMembership"});
  ASSERT_TRUE(c_->until([&] { return count(1, "h", "subscription", {"summary=8"}) == 1; }, 5000));
  EXPECT_EQ(count(1, "h", "subscription", {"summary=8", "list=10000,20000,30000"}), 1);
  ASSERT_EQ(c_->kill(3, "corosync", SIGKILL), 1);
  EXPECT_TRUE(c_->until(
      [&] {
        return count(1, "h", "subscription", {"summary=4", "list=30000"}) == 1;
      },
      c_->detect_ms() + 1000));
  // n3's daemon lost its engine: it tells its clients that group services is ending.
  EXPECT_TRUE(c_->until([&] { return count(3, "c", "announce", {"summary=200"}) == 1; }, 5000))
      << qk::testing::read_file(log_path(3, "c"));

  // qkwygs stopped: its clients are told that group services is ending.
  ASSERT_GE(c_->kill(1, "qkwygs", SIGTERM), 1);
  EXPECT_TRUE(c_->until([&] { return count(1, "h", "announce", {"summary=200"}) == 1; }, 5000));
}

}  // namespace

namespace {

// What the C calls delivered, for the checks below.
struct Seen {
  std::vector<std::tuple<int32_t, int32_t, uint32_t, uint32_t, std::vector<uint32_t>,
                         std::vector<uint32_t>, std::vector<uint32_t>, std::string>>
      v;  // type, kind, proposer, flags, members, changing, second, proposed state
  int checks = 0;
  wy_gs_token_t token = 0;
} g_seen;

std::vector<uint32_t> ids(const wy_gs_membership_t& m) {
  return std::vector<uint32_t>(m.providers, m.providers + m.count);
}
void record(const void* p) {
  auto* n = static_cast<const wy_gs_n_phase_notification_t*>(p);
  const wy_gs_proposal_t* q = n->proposal;
  g_seen.v.emplace_back(n->type, n->protocol, q->proposer, q->flags, ids(q->members),
                        ids(q->changing), ids(q->second),
                        std::string(static_cast<const char*>(q->proposed_state.value),
                                    size_t(q->proposed_state.length)));
}
void nphase(const void* p) {
  record(p);
  auto* n = static_cast<const wy_gs_n_phase_notification_t*>(p);
  // The first member proposes the group's state value; the others keep it.
  static char first[] = "first-member-state";
  wy_gs_state_value_t sv{int32_t(sizeof first - 1), first};
  bool own_first =
      n->protocol == 1 && n->proposal->current_state.length == 0 && n->proposal->members.count == 0;
  wy_gs_vote(g_seen.token, 1, own_first ? &sv : nullptr, nullptr, n->protocol == 2 ? 1 : 0);
}
int responsive() {
  ++g_seen.checks;
  return 1;
}

}  // namespace

// Twelve providers, four on each node, ask to join one group while a message protocol runs
// there (nobody votes on it; its 3 s limit ends it): the joins wait in the group's queue, so
// each is approved once without being sent back, and every node ends with the same members
// in the same order.
TEST_F(GsCluster, JoinsThatArriveTogetherWaitTheirTurn) {
  ASSERT_GT(probe(1, "q0", "q", 10, {"-p", "1", "-w", "1", "-k", "1", "-t", "3", "-V"}), 1);
  ASSERT_TRUE(c_->until([&] { return count(1, "q0", "phase", {"kind=6"}) == 1; }, 10000))
      << qk::testing::read_file(log_path(1, "q0"));
  std::vector<std::pair<int, std::string>> probes;
  for (int i = 11; i <= 14; ++i)
    for (int k = 1; k <= 3; ++k) {
      std::string name = "q" + std::to_string(i);
      ASSERT_GT(probe(k, name, "q", i), 1) << c_->error();
      probes.emplace_back(k, name);
    }
  auto members = [&](int k, const std::string& name) {
    std::string last;
    for (const auto& l : log(k, name))
      if (l.rfind("joined", 0) == 0 || l.rfind("approved", 0) == 0)
        last = l.substr(l.find("members="));
    return last.substr(0, last.find(' '));
  };
  ASSERT_TRUE(c_->until(
      [&] {
        for (const auto& [k, name] : probes) {
          std::string m = members(k, name);
          if (count(k, name, "joined") != 1 || std::count(m.begin(), m.end(), ',') != 12)
            return false;
        }
        return true;
      },
      30000))
      << qk::testing::read_file(log_path(1, "q11")) << c_->log(1);
  // The message protocol ran to its limit first.
  EXPECT_EQ(count(1, "q0", "done 1 rejected"), 1) << qk::testing::read_file(log_path(1, "q0"));
  const std::string all = members(1, "q11");
  for (const auto& [k, name] : probes) {
    EXPECT_EQ(count(k, name, "delayed"), 0) << "n" << k << " " << name << "\n"
                                            << qk::testing::read_file(log_path(k, name));
    EXPECT_EQ(members(k, name), all) << "n" << k << " " << name;
  }
}

TEST_F(GsCluster, TheCCallsJoinVoteAndHearFailures) {
  // This process is a client of n1's daemon.
  ::setenv("QK_ROOT", c_->root(1).c_str(), 1);
  ::setenv("QK_CLUSTER_NAME", "d3", 1);
  int fd = -1;
  wy_gs_responsiveness_t resp{1, 1, 2};
  ASSERT_EQ(wy_gs_setup(12, 7, &fd, 0, &resp, 0, responsive, nullptr, nullptr), WY_GS_OK);
  EXPECT_GE(fd, 0);
  wy_gs_join_request_t req{};
  req.instance = 3;
  req.group_name = "qor_peers";
  req.nphase_cb = nphase;
  req.approve_cb = record;
  req.reject_cb = record;
  ASSERT_EQ(wy_gs_join(&g_seen.token, &req), WY_GS_OK);
  auto pump_until = [&](auto pred, int ms) {
    return c_->until(
        [&] {
          EXPECT_EQ(wy_gs_dispatch(0), WY_GS_OK);
          return pred();
        },
        ms, 10);
  };
  auto approved = [&](int32_t kind) {
    for (auto& x : g_seen.v)
      if (std::get<0>(x) == WY_GS_APPROVED && std::get<1>(x) == kind) return &x;
    return static_cast<decltype(&g_seen.v[0])>(nullptr);
  };
  ASSERT_TRUE(pump_until([&] { return approved(1) != nullptr; }, 10000));
  // Its own join: the proposer is its own token, the first member's state value kept.
  EXPECT_EQ(std::get<2>(*approved(1)), 0x10003u);
  EXPECT_EQ(std::get<4>(*approved(1)), std::vector<uint32_t>{0x10003});
  EXPECT_EQ(std::get<7>(*approved(1)), "first-member-state");
  g_seen.v.clear();

  // Another daemon's provider joins: this member votes, and its approval again names this
  // member's own token as the proposer, the joiner as the changing provider.
  pid_t other = probe(2, "q", "qor_peers", 3);
  ASSERT_TRUE(pump_until([&] { return approved(1) != nullptr; }, 10000));
  EXPECT_EQ(std::get<2>(*approved(1)), 0x10003u);
  EXPECT_EQ(std::get<3>(*approved(1)) & WY_GS_MEMBERSHIP_PROTOCOL, 0x20u);
  EXPECT_EQ(std::get<5>(*approved(1)), std::vector<uint32_t>{0x20003});
  EXPECT_EQ(std::get<4>(*approved(1)), (std::vector<uint32_t>{0x10003, 0x20003}));
  g_seen.v.clear();

  // Its process killed: a failure leave started by group services, both lists naming it.
  ASSERT_TRUE(c_->kill(2, other, SIGKILL));
  ASSERT_TRUE(pump_until([&] { return approved(2) != nullptr; }, 5000));
  EXPECT_EQ(std::get<2>(*approved(2)), 0xFFFFFFFFu);
  EXPECT_EQ(std::get<3>(*approved(2)) & WY_GS_MEMBERSHIP_PROTOCOL, 0x20u);
  EXPECT_EQ(std::get<5>(*approved(2)), std::vector<uint32_t>{0x20003});
  EXPECT_EQ(std::get<6>(*approved(2)), std::vector<uint32_t>{0x20003});
  // The daemon checked this client's responsiveness through the callback.
  ASSERT_TRUE(pump_until([&] { return g_seen.checks > 0; }, 3000));
  wy_gs_quit();
  EXPECT_EQ(wy_gs_dispatch(0), WY_GS_ENDED);
}

// Adapter membership from topology services' adapter status (served here by a stand-in on
// n1's topology-services socket, in that service's own protocol): one adapter of n3 going
// down is told as that address leaving; host membership does not change.
TEST_F(GsCluster, AdapterMembershipFollowsTheAdapterStatus) {
  std::string path = c_->path(1, "/var/qk/gsdomain/soc/qkwyts/server_socket");
  ASSERT_EQ(qk::make_parent_dirs(path, 0700), 0);
  std::string error;
  int lfd = ts::listenUnix(path, error);
  ASSERT_GE(lfd, 0) << error;
  auto addr = [](int k, int link) {
    return (198u << 24) | (18u << 16) | (uint32_t(link + 1) << 8) | uint32_t(k);
  };
  std::vector<ts::AdapterState> all;
  for (int k = 1; k <= 3; ++k) all.push_back({addr(k, 0), uint32_t(k), 0, true});
  all.push_back({addr(3, 1), 3, 1, true});
  probe(1, "a", "", 10, {"-S", "allAdapterMembership"});
  probe(1, "ah", "", 11, {"-S", "HostMembership"});
  // The daemon connects within a second or so.
  int cfd = -1;
  ASSERT_TRUE(c_->until([&] { return (cfd = ::accept(lfd, nullptr, nullptr)) >= 0; }, 5000));
  auto put = [&](const std::vector<uint8_t>& b) {
    ASSERT_EQ(::write(cfd, b.data(), b.size()), ssize_t(b.size()));
  };
  put(ts::encodeHello({ts::kVersion, 2, 1}));
  put(ts::encodeAdapters(ts::kSnapshot, all));
  EXPECT_TRUE(c_->until(
      [&] {
        return count(1, "a", "subscription",
                     {"summary=8", "list=c6120101,c6120102,c6120103,c6120203"}) == 1;
      },
      5000))
      << qk::testing::read_file(log_path(1, "a"));
  put(ts::encodeAdapters(ts::kChange, {{addr(3, 1), 3, 1, false}}));
  EXPECT_TRUE(c_->until(
      [&] {
        return count(1, "a", "subscription", {"summary=4", "list=c6120203"}) == 1;
      },
      3000))
      << qk::testing::read_file(log_path(1, "a"));
  ::usleep(300000);
  EXPECT_EQ(count(1, "a", "subscription"), 2);
  EXPECT_EQ(count(1, "ah", "subscription"), 1);  // the full list only
  ::close(cfd);
  ::close(lfd);
}
