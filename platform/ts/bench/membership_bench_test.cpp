// Ring formation and failure detection through topology services, against the engine alone
// in the same run and on the same hosts: time from starting every node's qkwyts (kebstart) to
// full membership, and from kill -9 of one engine to the ring without it, for 3, 8 and 32
// nodes. The peer figures start the engine directly with the configuration qkwyts writes, so
// the ratio is what the daemon and the process controller add. Label "scale": not in CI.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ts/tests/domain_fixture.h"
#include "platform/ts/ts_conf.h"
#include "platform/ts/ts_mlist.h"

namespace {

using namespace ts_test;
using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

struct Figures {
  int64_t ring = -1, drop = -1;
};

class MembershipBench : public ::testing::TestWithParam<int> {};

TEST_P(MembershipBench, RingAndDropAgainstTheEngineAlone) {
  if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (qk::testing::find_program("corosync").empty()) GTEST_SKIP() << "no corosync";
  const int n = GetParam();
  Cluster c(n, {.links = 1, .token_ms = 1000, .start_timeout_ms = 120000});
  ASSERT_TRUE(c.ok()) << c.error();
  TsDomain d(c);
  for (int k = 1; k <= n; ++k) ASSERT_TRUE(d.prepare(k)) << c.error();
  std::string list = d.build(n, 1);
  ts::MachineList ml;
  std::string error;
  ASSERT_TRUE(ts::parseMachineList(list, ml, error)) << error;
  std::vector<int> all;
  for (int k = 1; k <= n; ++k) all.push_back(k);
  auto full = [&] { return d.sees(1, all) && d.sees(n, all); };
  const int ringDeadline = 30000 + n * 1000;

  // The engine alone, with the configuration qkwyts would write.
  Figures alone;
  {
    for (int k = 1; k <= n; ++k) {
      ts::ConfPaths p{c.path(k, "/var/qk/" + kId + "/log/qkwyts/corosync.log"),
                      c.path(k, "/var/qk/" + kId + "/run/qkwyts/state")};
      ASSERT_TRUE(qk::testing::write_file(p.stateDir + "/.made", ""));
      ASSERT_TRUE(qk::testing::write_file(p.logFile, ""));
      ts::LocalSettings local;
      local.schedRr = 0;
      ASSERT_TRUE(qk::testing::write_file(
          c.path(k, "/bench/corosync.conf"),
          ts::formatCorosyncConf(ml, k, Cluster::hostname(k), p, local)));
    }
    auto t0 = Clock::now();
    for (int k = 1; k <= n; ++k)
      ASSERT_GT(c.spawn(k, {"corosync", "-f", "-c", c.path(k, "/bench/corosync.conf")}), 0);
    ASSERT_TRUE(c.until(full, ringDeadline)) << "engine alone: n1 sees " << d.members(1).size() << ", n" << n << " sees " << d.members(n).size();
    alone.ring = msSince(t0);
    int64_t at = TsDomain::dayMs();
    ASSERT_EQ(c.kill(n, "corosync", SIGKILL), 1);
    std::vector<int> rest(all.begin(), all.end() - 1);
    ASSERT_TRUE(c.until([&] { return d.sees(1, rest); }, c.detect_ms() + 5000));
    alone.drop = d.loggedAfter(1, "Members left: " + std::to_string(n), at);
    for (int k = 1; k < n; ++k) c.kill(k, "corosync", SIGKILL);
    ASSERT_TRUE(c.until(
        [&] {
          for (int k = 1; k <= n; ++k)
            if (!c.pids(k, "corosync").empty()) return false;
          return true;
        },
        10000));
  }

  // Through qkwyts, started by each node's process controller.
  Figures through;
  {
    for (int k = 1; k <= n; ++k) {
      ASSERT_TRUE(d.installList(k, list));
      ASSERT_EQ(d.ctrl(k, {"-a", "-p", std::to_string(kPort)}).status, 0);
    }
    ASSERT_EQ(c.on(n, {"kebchsys", "-s", "qkwyts", "-O"}).status, 0);
    auto t0 = Clock::now();
    for (int k = 1; k <= n; ++k) ASSERT_EQ(d.start(k).status, 0) << c.log(k);
    ASSERT_TRUE(c.until(full, ringDeadline)) << "qkwyts: n1 sees " << d.members(1).size() << ", n" << n << " sees " << d.members(n).size();
    through.ring = msSince(t0);
    int64_t at = TsDomain::dayMs();
    ASSERT_EQ(c.kill(n, "corosync", SIGKILL), 1);
    std::vector<int> rest(all.begin(), all.end() - 1);
    ASSERT_TRUE(c.until([&] { return d.sees(1, rest); }, c.detect_ms() + 5000));
    through.drop = d.loggedAfter(1, "Members left: " + std::to_string(n), at);
  }
  std::printf(
      "%2d nodes: full ring %6lld ms via qkwyts, %6lld ms engine alone (ratio %.2f); "
      "kill-to-drop %5lld ms via qkwyts, %5lld ms engine alone (ratio %.2f; token %d ms)\n",
      n, (long long)through.ring, (long long)alone.ring,
      alone.ring > 0 ? double(through.ring) / double(alone.ring) : 0.0, (long long)through.drop,
      (long long)alone.drop, alone.drop > 0 ? double(through.drop) / double(alone.drop) : 0.0,
      c.token_ms());
}

INSTANTIATE_TEST_SUITE_P(Sizes, MembershipBench, ::testing::Values(3, 8, 32));

}  // namespace
