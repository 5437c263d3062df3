// The group engine runs inside the cluster's hosts: one ring of three over two links, its tools
// reached only inside each host (their sockets are per network namespace), its files only under
// the host's root, and the harness's partition seen as a membership change.
#include <gtest/gtest.h>

#include <string>

#include "testing/cluster.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;

std::string config(Cluster& c, int k) { return c.engine_config(k, "qkharness", true); }

// Members node k's ring lists as joined.
int joined(Cluster& c, int k) {
  RunResult r = c.on(k, {"corosync-cmapctl", "-b", "runtime.members"}, 5000);
  int n = 0;
  for (size_t p = 0; (p = r.out.find(".status (str) = joined", p)) != std::string::npos; ++p) ++n;
  return n;
}

TEST(ClusterCorosync, RingOfThreeFollowsPartitionAndHeal) {
  if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (qk::testing::find_program("corosync").empty() ||
      qk::testing::find_program("corosync-cmapctl").empty())
    GTEST_SKIP() << "no corosync";
  Cluster c(3, {.links = 2, .token_ms = 1000, .kebmstr = false});
  ASSERT_TRUE(c.ok()) << c.error();
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(qk::testing::write_file(c.path(k, "/etc/corosync/corosync.conf"), config(c, k)));
    ASSERT_TRUE(qk::testing::write_file(c.path(k, "/var/lib/corosync/.made"), ""));
    ASSERT_TRUE(qk::testing::write_file(c.path(k, "/var/log/corosync/.made"), ""));
    ASSERT_GT(c.spawn(k, {"corosync", "-f", "-c", c.path(k, "/etc/corosync/corosync.conf")}), 1)
        << c.error();
  }
  auto all_see = [&](int n) {
    for (int k = 1; k <= 3; ++k)
      if (joined(c, k) != n) return false;
    return true;
  };
  ASSERT_TRUE(c.until([&] { return all_see(3); }, 15000)) << c.log(1);
  // Each host's engine writes under its own root.
  for (int k = 1; k <= 3; ++k)
    EXPECT_NE(qk::testing::read_file(c.path(k, "/var/log/corosync/corosync.log")), "");

  ASSERT_TRUE(c.partition({{1, 2}, {3}})) << c.error();
  EXPECT_TRUE(c.until([&] { return joined(c, 1) == 2 && joined(c, 3) == 1; }, c.detect_ms() + 2000))
      << "n1 sees " << joined(c, 1) << ", n3 sees " << joined(c, 3);
  ASSERT_TRUE(c.heal()) << c.error();
  EXPECT_TRUE(c.until([&] { return all_see(3); }, c.detect_ms() + 5000));

  // A killed engine is dropped by the others.
  EXPECT_EQ(c.kill(3, "corosync", SIGKILL), 1);
  EXPECT_TRUE(c.until([&] { return joined(c, 1) == 2; }, c.detect_ms() + 2000));
}

}  // namespace
