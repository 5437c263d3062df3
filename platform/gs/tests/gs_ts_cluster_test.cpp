// Group services over the real topology services: three hosts of one domain on two networks,
// each running qkwyts (which runs the cluster engine) as the configuration manager starts it,
// and qkwygs beside it. Adapter membership follows what the engine sees on the wire, not a
// socket fed by the test.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ts/tests/domain_fixture.h"
#include "testing/cluster.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Cluster;
using ts_test::kDomain;
using ts_test::kId;
using ts_test::skipReason;
using ts_test::TsDomain;

uint32_t address(int k, int link) {
  return (198u << 24) | (18u << 16) | (uint32_t(link + 1) << 8) | uint32_t(k);
}
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}
std::string hex(uint32_t a) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", a);
  return b;
}

TEST(GroupServicesOnTopology, AdapterMembershipFollowsALinkOfTheRing) {
  if (std::string why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  Cluster c(3, {.links = 2, .token_ms = 1000});
  ASSERT_TRUE(c.ok()) << c.error();
  TsDomain d(c);
  ASSERT_NE(d.define(3, 2), "");
  ASSERT_TRUE(d.startAll(3));
  ASSERT_TRUE(c.until([&] { return d.sees(1, {1, 2, 3}) && d.sees(3, {1, 2, 3}); },
                      c.detect_ms() + 10000))
      << c.log(1);

  // Group services on n1 only: the subscriptions are answered from n1's view.
  std::string gsSock = c.path(1, "/var/qk/" + kId + "/soc/qkwygs/server_socket");
  ASSERT_GT(c.spawn(1, {"qkwygs"}, {"QK_CLUSTER_NAME=" + kDomain}),
            1)
      << c.error();
  ASSERT_TRUE(c.until([&] { return ::access(gsSock.c_str(), F_OK) == 0; }, 15000)) << c.log(1);

  auto logPath = [&](const std::string& name) { return c.path(1, "/var/qk/" + name + ".log"); };
  auto subscriptions = [&](const std::string& name, const std::vector<std::string>& parts) {
    int n = 0;
    for (const auto& l : lines(qk::testing::read_file(logPath(name)))) {
      if (l.rfind("subscription", 0) != 0) continue;
      bool all = true;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  };
  auto probe = [&](const std::string& name, int instance, const std::string& subscription) {
    return c.spawn(1, {"qk_gsprobe", "-s", gsSock, "-l", logPath(name), "-n", "1", "-i",
                       std::to_string(instance), "-T", "110", "-S", subscription});
  };
  ASSERT_GT(probe("a", 10, "allAdapterMembership"), 1) << c.error();
  ASSERT_GT(probe("h", 11, "HostMembership"), 1) << c.error();

  // What a subscriber holds after its notices: a full list replaces, joined adds, left removes.
  auto held = [&](const std::string& name) {
    std::set<std::string> v;
    for (const auto& l : lines(qk::testing::read_file(logPath(name)))) {
      if (l.rfind("subscription", 0) != 0) continue;
      size_t at = l.find(" list=");
      std::set<std::string> these;
      std::istringstream in(at == std::string::npos ? "" : l.substr(at + 6));
      for (std::string a; std::getline(in, a, ',');)
        if (a != "-") these.insert(a);
      if (l.find("summary=8") != std::string::npos) v = these;
      if (l.find("summary=2") != std::string::npos) v.insert(these.begin(), these.end());
      if (l.find("summary=4") != std::string::npos)
        for (const auto& a : these) v.erase(a);
    }
    return v;
  };
  std::set<std::string> every;
  for (int link = 0; link < 2; ++link)
    for (int k = 1; k <= 3; ++k) every.insert(hex(address(k, link)));
  // The engine reports a node's links as they come up, so the set may arrive in parts.
  EXPECT_TRUE(c.until([&] { return held("a") == every; }, c.detect_ms() + 10000))
      << qk::testing::read_file(logPath("a"));
  EXPECT_TRUE(c.until([&] { return held("h").size() == 3; }, c.detect_ms() + 10000))
      << qk::testing::read_file(logPath("h"));
  int hostNotices = subscriptions("h", {});

  // n3's second link goes down: that address leaves, nothing else, and host membership holds.
  std::string n3second = hex(address(3, 1));
  std::set<std::string> without = every;
  without.erase(n3second);
  ASSERT_TRUE(c.link_down(3, 1)) << c.error();
  EXPECT_TRUE(c.until([&] { return held("a") == without; }, c.detect_ms() + 3000))
      << qk::testing::read_file(logPath("a"));
  EXPECT_EQ(subscriptions("a", {"summary=4", "list=" + n3second}), 1)
      << qk::testing::read_file(logPath("a"));
  ASSERT_TRUE(c.link_up(3, 1)) << c.error();
  EXPECT_TRUE(c.until([&] { return held("a") == every; }, c.detect_ms() + 5000))
      << qk::testing::read_file(logPath("a"));
  EXPECT_EQ(subscriptions("h", {}), hostNotices)
      << "a link is no host: " << qk::testing::read_file(logPath("h"));
}

}  // namespace
