// The largest cluster the harness makes: 32 hosts with their process controllers, every one
// reaching the first and the first reaching every one, a partition into halves and its heal.
// Label "scale": outside the default suite.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/cluster.h"

namespace {

using qk::testing::Cluster;

bool reaches(Cluster& c, int from, int to) { return c.ping(from, to, 0, 1000, 3); }

TEST(ClusterScale, ThirtyTwoHosts) {
  if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto t0 = std::chrono::steady_clock::now();
  qk::testing::ClusterFootprint fp;
  {
    Cluster c(Cluster::kMaxNodes, {.links = 2});
    ASSERT_TRUE(c.ok()) << c.error();
    fp = c.footprint();
    std::string miss;
    for (int k = 2; k <= c.size(); ++k) {
      if (!reaches(c, 1, k)) miss += "n1->n" + std::to_string(k) + " ";
      if (!reaches(c, k, 1)) miss += "n" + std::to_string(k) + "->n1 ";
    }
    EXPECT_EQ(miss, "");
    std::vector<int> low, high;
    for (int k = 1; k <= c.size(); ++k) (k <= 16 ? low : high).push_back(k);
    ASSERT_TRUE(c.partition({low, high})) << c.error();
    EXPECT_TRUE(reaches(c, 1, 16));
    EXPECT_FALSE(reaches(c, 1, 17));
    EXPECT_TRUE(reaches(c, 32, 17));
    ASSERT_TRUE(c.heal()) << c.error();
    EXPECT_TRUE(reaches(c, 1, 32));
  }
  EXPECT_EQ(Cluster::left_behind(fp), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(120));
}

}  // namespace
