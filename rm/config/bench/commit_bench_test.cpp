// The time of one committed configuration change in an online domain of 3 and of 8 test hosts:
// setres-api of CG1's Sensitivity on n1 returns once the change is committed on every member of
// the configuration group (apply, commit in a further phase, approval). Against a floor measured
// in the same run: a showres-api of the same attribute on n1 (one command's round trip through
// qord and the manager, no group). Also printed: the same change inside n1's manager, from its
// first group proposal to the commit of the last update on every member, read from the
// manager's trace (a change of a group's heartbeat values is one update: the class's change
// with the machine list built from it). Target: at most 100 ms per change on 3 hosts, judged in
// a Release build.
// Needs root (hosts in namespaces); label scale: ctest -L scale -R configrm_bench.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "testing/cluster.h"
#include "testing/domain_hosts.h"
#include "testing/temp_root.h"

using qk::testing::Cluster;
using qk::testing::RunResult;

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The times (seconds of the day) of n1's manager's records of config updates: each proposal and
// each commit on every member, in the order written.
struct UpdateTimes {
  std::vector<double> proposed, committed;
};
UpdateTimes updateTimes(Cluster& c) {
  UpdateTimes u;
  RunResult t = c.on(1, {"trcfmt", c.path(1, "/var/qk/IW/log/vk/ZOV.ConfigRM/trace")}, 30000);
  std::istringstream in(t.out);
  for (std::string line; std::getline(in, line);) {
    bool p = line.find(": proposed") != std::string::npos;
    bool m = line.find(": committed on every member") != std::string::npos;
    if ((!p && !m) || line.find("config update") == std::string::npos) continue;
    int h = 0, mi = 0;
    double sec = 0;
    if (std::sscanf(line.c_str(), " %d:%d:%lf", &h, &mi, &sec) != 3) continue;
    (p ? u.proposed : u.committed).push_back(h * 3600 + mi * 60 + sec);
  }
  return u;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// n hosts online in domain "dN"; the median times of a change as the command sees it, of the
// same change inside the manager (from its first group proposal to the last commit on every
// member; negative when n1's trace did not show it), and of the floor.
bool measure(int n, double* change, double* inside, double* floor) {
  qk::testing::ClusterOptions o = qk::testing::domain_host_options();
  for (const char* p : {"qkwyts", "qkwytsctrl", "qkwygs", "qkwygsctrl", "catasm"})
    o.programs.push_back(p);
  Cluster c(n, o);
  if (!c.ok()) return std::printf("cluster: %s\n", c.error().c_str()), false;
  std::string why, d = "d" + std::to_string(n), names;
  for (int k = 1; k <= n; ++k) {
    if (!c.install(k, qk::testing::find_program("corosync"), "/usr/sbin") ||
        !qk::testing::prepare_domain_host(c, k, &why))
      return std::printf("n%d: %s\n", k, why.c_str()), false;
    names += (k == 1 ? "n" : ",n") + std::to_string(k);
  }
  if (!qk::testing::trust_all_hosts(c, n, &why)) return std::printf("%s\n", why.c_str()), false;
  RunResult r = c.on(
      1, {"newres-api", "ZOV.PeerDomain::Name::" + d + "::::NodeNames::{" + names + "}"}, 180000);
  if (r.status != 0) return std::printf("define: %s%s\n", r.out.c_str(), r.err.c_str()), false;
  std::string sel = "ZOV.PeerDomain::Name=='" + d + "'";
  std::string handle = c.on(1, {"showres-api", "-s", sel}).out;
  handle = handle.substr(0, handle.find('\n'));
  auto start = [&](int k, int version) {
    RunResult s =
        c.on(k, {"doaction-api", "-t", "-c",
                 "ZOV.PeerDomain::::StartNode::QK_CHAR_PTR::" + d +
                     "::QK_RSRC_HANDLE_PTR::" + handle + "::QK_UINT64::" + std::to_string(version) +
                     "::QK_UINT32::0::QK_UINT32::1::QK_CHAR_PTR::" + Cluster::address(1)});
    return s.status == 0 && s.out.find("::0") != std::string::npos;
  };
  auto members = [&](int k) {
    return c.on(k, {"kebstatus", "-l", "-s", "ZOV.ConfigRM"})
               .out.find("Providers: " + std::to_string(n)) != std::string::npos;
  };
  int version = 0;
  for (int v = 1; v <= 8 && !version; ++v)
    if (start(1, v)) version = v;
  if (!version) return std::printf("StartNode refused on n1\n"), false;
  if (!c.until(
          [&] {
            return c.on(1, {"showres-api", "-n", "-s", sel + "::OpState"}).out.find("OpState::1") !=
                   std::string::npos;
          },
          60000, 250))
    return std::printf("n1 not online\n"), false;
  for (int k = 2; k <= n; ++k)
    if (!start(k, version)) return std::printf("StartNode refused on n%d\n", k), false;
  if (!c.until(
          [&] {
            for (int k = 1; k <= n; ++k)
              if (!members(k)) return false;
            return true;
          },
          60000, 250)) {
    for (int k = 1; k <= n; ++k)
      std::printf("n%d:\n%s%s\n", k, c.on(k, {"kebstatus", "-l", "-s", "ZOV.ConfigRM"}).out.c_str(),
                  c.on(k, {"showres-api", "-n", "-s", sel + "::OpState"}).out.c_str());
    return std::printf("the group did not reach %d members\n", n), false;
  }

  std::vector<double> changes, floors;
  const int runs = 11;
  UpdateTimes before = updateTimes(c);
  for (int i = 0; i < runs; ++i) {
    std::string value = std::to_string(4 + i % 2 * 2);  // 4, 6, 4, ...
    auto t0 = std::chrono::steady_clock::now();
    RunResult s =
        c.on(1, {"setres-api", "-s", "ZOV.CommunicationGroup::Name=='CG1'::Sensitivity::" + value});
    changes.push_back(seconds(t0));
    if (s.status != 0) return std::printf("setres: %s%s\n", s.out.c_str(), s.err.c_str()), false;
    t0 = std::chrono::steady_clock::now();
    c.on(1, {"showres-api", "-n", "-s", "ZOV.CommunicationGroup::Name=='CG1'::Sensitivity"});
    floors.push_back(seconds(t0));
  }
  // A change goes out as the same number of config updates each time (one: the class's change
  // with the machine list made from it).
  UpdateTimes after = updateTimes(c);
  size_t p0 = before.proposed.size(), c0 = before.committed.size();
  size_t made = after.proposed.size() - p0;
  *inside = -1;
  if (made > 0 && made % runs == 0 && after.committed.size() - c0 == made) {
    size_t k = made / runs;
    std::vector<double> spans;
    for (size_t i = 0; i < size_t(runs); ++i)
      spans.push_back(after.committed[c0 + k * i + k - 1] - after.proposed[p0 + k * i]);
    *inside = median(spans);
    std::printf("  %d hosts: %zu config update(s) per change\n", n, k);
  } else {
    std::printf("  %d hosts: n1's trace shows %zu proposals and %zu commits for %d changes\n", n,
                made, after.committed.size() - c0, runs);
  }
  *change = median(changes);
  *floor = median(floors);
  return true;
}

}  // namespace

TEST(CommitBench, OneCommittedChangeOnThreeAndEightHosts) {
  if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (qk::testing::find_program("corosync").empty()) GTEST_SKIP() << "no corosync";
  std::printf(
      "one committed configuration change (setres-api on n1, committed on every member), "
      "median of 11:\n");
  for (int n : {3, 8}) {
    double change = 0, inside = 0, floor = 0;
    ASSERT_TRUE(measure(n, &change, &inside, &floor)) << n << " hosts";
    std::printf(
        "  %d hosts: setres-api %.1f ms; a query on n1 %.1f ms (ratio %.2f); in the "
        "manager, proposal to commit on every member %.1f ms%s\n",
        n, change * 1000, floor * 1000, change / floor, inside * 1000,
        n == 3 ? "; target: at most 100 ms" : "");
  }
}
