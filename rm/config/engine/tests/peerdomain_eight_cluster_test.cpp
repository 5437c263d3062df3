// A domain of many whole test hosts brought online with one request: onres-api on n1 starts
// every node, and the time from the request until every node lists every node Online is
// printed and held to a limit. Eight hosts run in CI; thirty-two run under the label "scale"
// (the same test body, another host count).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rm/config/engine/tests/group_domain.h"
#include "testing/cluster.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;

struct Size {
  int hosts;
  int limit_ms;  // request to every node listing every node Online
};

class ManyHosts : public qk::testing::GroupDomain, public ::testing::WithParamInterface<Size> {
 protected:
  int hosts() const override { return GetParam().hosts; }
  void SetUp() override {
    auto t0 = std::chrono::steady_clock::now();
    GroupDomain::SetUp();
    std::printf("%d hosts: set up in %lld ms\n", hosts(),
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - t0)
                    .count());
  }

  // Node k lists every node of the domain Online in the domain's scope (its qord reaching every
  // other node's); what it listed last is kept for a failing wait's message.
  bool listsAllOnline(int k) {
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = c->on(k, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::OpState"}, 30000,
                        {"QK_MANAGEMENT_SCOPE=2"});
    std::lock_guard<std::mutex> l(mu_);
    last_[k] = r.out + r.err;
    if (std::chrono::steady_clock::now() - t0 > slowest_) {
      slowest_ = std::chrono::steady_clock::now() - t0;
      slowestOn_ = k;
      slowestFrom_ = t0;
    }
    for (int n = 1; n <= n_; ++n)
      if (r.out.find("Name::" + Cluster::hostname(n) + "::OpState::1") == std::string::npos)
        return false;
    return true;
  }
  // A trace file of node k as text.
  std::string formattedTrace(int k, const std::string& file) {
    RunResult r = c->on(k, {"trcfmt", c->path(k, file)}, 30000);
    return r.out + r.err;
  }
  std::mutex mu_;
  std::map<int, std::string> last_;
  std::chrono::steady_clock::duration slowest_{};  // the longest listing: its node, its start
  int slowestOn_ = 0;
  std::chrono::steady_clock::time_point slowestFrom_{};
};

TEST_P(ManyHosts, OnlineFromOneNodeWithinItsTime) {
  const int limit = GetParam().limit_ms;
  // Every node's classes are asked for while the nodes still stand alone, as a user would list
  // them before going online: once online, each lists the domain's nodes, not its stand-alone
  // rows.
  for (int k = 1; k <= n_; ++k) EXPECT_FALSE(listsAllOnline(k)) << last_[k];
  slowest_ = {};  // only the listings of the online are timed
  auto t0 = std::chrono::steady_clock::now();
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
  };
  RunResult on = c->on(1, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 120000);
  long long answered = ms();
  ASSERT_EQ(on.status, 0) << on.out << on.err << traces();
  // Each node is watched from a thread of its own, so that one node's slow listing does not
  // delay the time taken of another; a node that once listed everyone is not asked again.
  std::vector<long long> at(n_ + 1, -1);
  {
    std::vector<std::thread> watchers;
    for (int k = 1; k <= n_; ++k)
      watchers.emplace_back([&, k] {
        if (c->until([&] { return listsAllOnline(k); }, limit * 3, 250)) at[k] = ms();
      });
    for (std::thread& t : watchers) t.join();
  }
  bool up = true;
  std::string when;  // each node's time
  for (int k = 1; k <= n_; ++k) {
    up = up && at[k] >= 0;
    when += " n" + std::to_string(k) + ":" + (at[k] >= 0 ? std::to_string(at[k]) : "-");
  }
  long long all = up ? *std::max_element(at.begin(), at.end()) : ms();
  std::printf(
      "%d hosts: onres-api answered after %lld ms; every node lists n1..n%d Online after "
      "%lld ms (limit %d ms); by node (ms):%s; the slowest listing took %lld ms (n%d, from "
      "%lld ms)\n",
      n_, answered, n_, all, limit, when.c_str(),
      (long long)std::chrono::duration_cast<std::chrono::milliseconds>(slowest_).count(),
      slowestOn_,
      (long long)std::chrono::duration_cast<std::chrono::milliseconds>(slowestFrom_ - t0).count());
  RecordProperty("hosts", n_);
  RecordProperty("answered_ms", std::to_string(answered));
  RecordProperty("online_ms", std::to_string(all));
  ASSERT_TRUE(up) << [&] {
    std::string s;
    for (int k = 1; k <= n_; ++k)
      if (at[k] < 0) s += "n" + std::to_string(k) + " listed:\n" + last_[k];
    return s + allStates();
  }();
  EXPECT_LE(all, limit);
  // Every node's manager is in the one group of all nodes, with quorum, and lists itself Online
  // in its own scope.
  for (int k = 1; k <= n_; ++k) {
    EXPECT_TRUE(allOnline(k)) << "n" << k << ":\n" << managerStatus(k) << nodeStates(k);
    EXPECT_TRUE(domainIs(k, "1", "0")) << "n" << k << ": " << domainState(k);
  }
  // The managers' joins of the domain's group, all made at about the same time, waited their
  // turn in group services: none was sent back to be made again, and no node's qord had its
  // peer-group join sent back either.
  for (int k = 1; k <= n_; ++k) {
    std::string manager = formattedTrace(k, "/var/qk/IW/log/vk/ZOV.ConfigRM/trace");
    EXPECT_NE(manager.find("joinGroup: rc 0 after 0 repeated attempts"), std::string::npos)
        << "n" << k << ":\n"
        << manager.substr(manager.size() > 6000 ? manager.size() - 6000 : 0);
    EXPECT_EQ(formattedTrace(k, "/var/qk/IW/log/vk/trace").find("gsi: join collided"),
              std::string::npos)
        << "n" << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Eight, ManyHosts, ::testing::Values(Size{8, 15000}),
                         [](const auto& p) { return std::to_string(p.param.hosts) + "Hosts"; });
INSTANTIATE_TEST_SUITE_P(ThirtyTwo, ManyHosts, ::testing::Values(Size{32, 30000}),
                         [](const auto& p) { return std::to_string(p.param.hosts) + "Hosts"; });

}  // namespace
