// Group services on three test hosts: the cluster engine in each host, qkwygs beside it, and
// test providers that join groups, vote as told and log what they are told.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/cluster.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Cluster;

constexpr const char* kDomainId = "gsdomain3";

std::string engine_config(Cluster& c, int k) {
  std::string s =
      "totem {\n version: 2\n cluster_name: gsdomain3\n transport: knet\n ip_version: ipv4\n"
      " token: " + std::to_string(c.token_ms()) + "\n token_coefficient: 0\n"
      " crypto_cipher: none\n crypto_hash: none\n";
  for (int l = 0; l < c.links(); ++l)
    s += " interface {\n  linknumber: " + std::to_string(l) + "\n  mcastport: " +
         std::to_string(5405 + l) + "\n }\n";
  s += "}\nnodelist {\n";
  for (int j = 1; j <= c.size(); ++j) {
    s += " node {\n  nodeid: " + std::to_string(j) + "\n  name: " + Cluster::hostname(j) + "\n";
    for (int l = 0; l < c.links(); ++l)
      s += "  ring" + std::to_string(l) + "_addr: " + Cluster::address(j, l) + "\n";
    s += " }\n";
  }
  s += "}\nlogging {\n to_syslog: no\n to_stderr: no\n to_logfile: yes\n logfile: " +
       c.path(k, "/var/log/corosync/corosync.log") + "\n}\n"
       "system {\n state_dir: " + c.path(k, "/var/lib/corosync") +
       "\n sched_rr: no\n move_to_root_cgroup: no\n}\n";
  return s;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

class GsCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (qk::testing::find_program("corosync").empty()) GTEST_SKIP() << "no corosync";
    c_ = std::make_unique<Cluster>(3, qk::testing::ClusterOptions{.links = 1, .token_ms = 1000,
                                                                  .kebmstr = false});
    ASSERT_TRUE(c_->ok()) << c_->error();
    for (int k = 1; k <= 3; ++k) {
      ASSERT_TRUE(qk::testing::write_file(c_->path(k, "/etc/corosync/corosync.conf"),
                                          engine_config(*c_, k)));
      ASSERT_TRUE(qk::testing::write_file(c_->path(k, "/var/lib/corosync/.made"), ""));
      ASSERT_TRUE(qk::testing::write_file(c_->path(k, "/var/log/corosync/.made"), ""));
      ASSERT_TRUE(qk::testing::write_file(c_->path(k, "/var/qk/cfg/clusters"),
                                          std::string(kDomainId) + " d3\n"));
      ASSERT_TRUE(qk::testing::write_file(
          c_->path(k, std::string("/var/qk/") + kDomainId + "/cfg/nodedef.cfg"),
          std::to_string(k) + "\n"));
      ASSERT_GT(c_->spawn(k, {"corosync", "-f", "-c", c_->path(k, "/etc/corosync/corosync.conf")}),
                1)
          << c_->error();
    }
    // The ring first, so that the daemons meet in one configuration before any provider
    // joins (daemons that establish groups apart are separate sides, as after a partition).
    auto joined = [&](int k) {
      auto r = c_->on(k, {"corosync-cmapctl", "-b", "runtime.members"}, 5000);
      int n = 0;
      for (size_t p = 0; (p = r.out.find(".status (str) = joined", p)) != std::string::npos; ++p)
        ++n;
      return n;
    };
    ASSERT_TRUE(c_->until([&] { return joined(1) == 3 && joined(2) == 3 && joined(3) == 3; },
                          20000));
    for (int k = 1; k <= 3; ++k) start_daemon(k);
    ::usleep(500000);
  }

  void start_daemon(int k) {
    ASSERT_GT(c_->spawn(k, {"qkwygs"}, {"QK_CLUSTER_NAME=d3"}), 1) << c_->error();
    ASSERT_TRUE(c_->until([&] { return !qk::testing::read_file(sock(k)).empty() ||
                                       ::access(sock(k).c_str(), F_OK) == 0; },
                          15000))
        << c_->log(k) << c_->on(k, {"qkwygs"}, 5000, {"QK_CLUSTER_NAME=d3", "DAE_DEBUG=1"}).err
        << qk::testing::read_file(c_->path(k, "/var/log/corosync/corosync.log"));
  }

  std::string sock(int k) {
    return c_->path(k, std::string("/var/qk/") + kDomainId + "/soc/qkwygs/server_socket");
  }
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

  std::unique_ptr<Cluster> c_;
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
