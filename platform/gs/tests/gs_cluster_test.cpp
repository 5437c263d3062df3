// Group services on three test hosts: the cluster engine in each host, qkwygs beside it, and
// test providers that join groups, vote as told and log what they are told.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/gs/tests/gs_hosts.h"

namespace {

using namespace qk::gs::testhosts;

class GsCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = unavailable(); !why.empty()) GTEST_SKIP() << why;
    h_ = std::make_unique<Hosts>(3);
    ASSERT_TRUE(h_->ok()) << h_->error();
    c_ = &h_->cluster();
  }

  std::string sock(int k) { return h_->sock(k); }

  std::string log_path(int k, const std::string& name) {
    return c_->path(k, "/var/qk/" + name + ".log");
  }
  std::vector<std::string> log(int k, const std::string& name) {
    return lines(qk::testing::read_file(log_path(k, name)));
  }
  // Lines of a probe's log that begin with `prefix` and hold every one of `parts`.
  int count(int k, const std::string& name, const std::string& prefix,
            const std::vector<std::string>& parts = {}) {
    int n = 0;
    for (const auto& l : log(k, name)) {
      if (l.rfind(prefix, 0) != 0) continue;
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }
  // A provider on node k logging to `name`; its instance number (one provider per instance
  // on a node) is `instance`.
  pid_t probe(int k, const std::string& name, const std::string& group, int instance,
              std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"qk_gsprobe", "-s", sock(k), "-l", log_path(k, name), "-n",
                                  std::to_string(k), "-i", std::to_string(instance), "-T", "110"};
    if (!group.empty()) {
      a.push_back("-g");
      a.push_back(group);
    }
    a.insert(a.end(), more.begin(), more.end());
    return c_->spawn(k, a);
  }

  std::unique_ptr<Hosts> h_;
  Cluster* c_ = nullptr;
};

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
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ(count(k, "t", "approved", {"kind=6", "phase=2"}), 1) << k;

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
  ASSERT_TRUE(c_->until([&] { return count(1, "c", "done 50") + count(2, "c", "done 50") == 2; },
                        60000))
      << qk::testing::read_file(log_path(1, "c"));
  auto sequence = [&](int k) {
    std::vector<std::string> v;
    for (const auto& l : log(k, "c"))
      if (l.rfind("approved", 0) == 0 && l.find("kind=6") != std::string::npos)
        v.push_back(l.substr(l.find("protocol=")));
    return v;
  };
  EXPECT_EQ(sequence(1).size(), 100u);
  EXPECT_EQ(sequence(1), sequence(2));
  EXPECT_EQ(sequence(1), sequence(3));

  // kill -9 of a provider: its failure leave is approved on the others within 1 s.
  ASSERT_TRUE(c_->kill(3, t[3], SIGKILL));
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c_->until(
      [&] {
        return count(1, "t", "approved", {"kind=2", "proposer=ffffffff", "changing=30001"}) ==
                   1 &&
               count(2, "t", "approved", {"kind=2", "proposer=ffffffff", "changing=30001"}) == 1;
      },
      5000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));

  // The engine of n3 killed: HostMembership subscribers hear that n3 left.
  probe(1, "h", "", 6, {"-S", "HostMembership"});
  ASSERT_TRUE(c_->until([&] { return count(1, "h", "subscription", {"summary=8"}) == 1; }, 5000));
  EXPECT_EQ(count(1, "h", "subscription", {"summary=8", "list=10000,20000,30000"}), 1);
  ASSERT_EQ(c_->kill(3, "corosync", SIGKILL), 1);
  EXPECT_TRUE(c_->until(
      [&] { return count(1, "h", "subscription", {"summary=4", "list=30000"}) == 1; },
      c_->detect_ms() + 1000));
}

}  // namespace
