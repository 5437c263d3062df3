// The time to define a peer domain from a host outside it over 8 test hosts, against the same
// over 2 hosts, measured in one run on one cluster: the define harvests the keys and data of
// every named host and places the configuration on each, with one session per host running in
// parallel, so 8 hosts should cost little more than 2. Needs root (hosts in namespaces).
// Run: QK_BUILD=build QK_BIN=build/bin build/bench/harvest_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/cluster.h"
#include "testing/domain_hosts.h"

using qk::testing::Cluster;

int main() {
  if (std::string why = Cluster::unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  const int hosts = 9;  // n1 defines; n2..n9 are named
  Cluster c(hosts, qk::testing::domain_host_options());
  if (!c.ok()) {
    std::printf("cluster: %s\n", c.error().c_str());
    return 1;
  }
  std::string why;
  if (!qk::testing::prepare_domain_hosts(c, hosts, &why) ||
      !qk::testing::trust_all_hosts(c, hosts, &why)) {
    std::printf("%s\n", why.c_str());
    return 1;
  }
  int serial = 0;
  auto define = [&](int count) {
    std::string names;
    for (int k = 2; k < 2 + count; ++k) names += (names.empty() ? "n" : ",n") + std::to_string(k);
    std::string op = "ZOV.PeerDomain::Name::b" + std::to_string(++serial) +
                     "::::NodeNames::{" + names + "}";
    auto t0 = std::chrono::steady_clock::now();
    qk::testing::RunResult r = c.on(1, {"newres-api", op}, 180000);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r.status != 0) {
      std::printf("define over %d hosts failed: %s%s\n", count, r.out.c_str(), r.err.c_str());
      return -1.0;
    }
    return s;
  };
  std::vector<double> two, eight;
  for (int round = 0; round < 3; ++round) {
    double a = define(2), b = define(8);
    if (a < 0 || b < 0) return 1;
    two.push_back(a);
    eight.push_back(b);
  }
  std::sort(two.begin(), two.end());
  std::sort(eight.begin(), eight.end());
  double m2 = two[1], m8 = eight[1];
  std::printf("define from outside the domain, median of 3:\n");
  std::printf("  over 2 hosts: %.3f s\n  over 8 hosts: %.3f s\n", m2, m8);
  std::printf("  8 hosts cost %.3f s more than 2 (ratio %.2f; target: at most 2 s more)\n",
              m8 - m2, m8 / m2);
  return 0;
}
