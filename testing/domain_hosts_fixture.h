// The fixtures of the tests that define peer domains across whole test hosts (made ready by
// testing/domain_hosts.h): the hosts, their keys and their trust, and the views these tests
// read the outcome through.
//
//   class MyHosts : public qk::testing::DomainHosts {
//     void SetUp() override {
//       DomainHosts::SetUp();
//       if (IsSkipped()) return;
//       make(3);
//       if (HasFatalFailure()) return;
//       trustAll();
//     }
//   };
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "testing/cluster.h"
#include "testing/domain_hosts.h"
#include "testing/temp_root.h"

namespace qk::testing {

class DomainHosts : public ::testing::Test {
 protected:
  // Skips where the machine cannot run test hosts.
  void SetUp() override {
    if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  // A cluster of `hosts` hosts, each made ready; `more_names` (lines of the hosts' shared name
  // list) is added to that list first. The hosts trust no one yet.
  void make(int hosts, const std::string& more_names = "") {
    hosts_ = hosts;
    c = std::make_unique<Cluster>(hosts, domain_host_options());
    ASSERT_TRUE(c->ok()) << c->error();
    if (!more_names.empty()) std::ofstream(c->root(1) + "/../hosts", std::ios::app) << more_names;
    std::string why;
    ASSERT_TRUE(prepare_domain_hosts(*c, hosts, &why)) << why;
  }
  // Each host trusts every other.
  void trustAll() {
    std::string why;
    ASSERT_TRUE(trust_all_hosts(*c, hosts_, &why)) << why;
  }
  std::string get(int k, const std::string& path) { return read_file(c->path(k, path)); }
  RunResult show(int k, const std::string& what) {
    return c->on(k, {"showres-api", "-s", what}, 30000);
  }
  // Host k holds `domain` offline.
  bool holds(int k, const std::string& domain) {
    RunResult r = show(k, "ZOV.PeerDomain::::Name::OpState");
    return r.status == 0 && r.out.find(domain + "::2") != std::string::npos;
  }

  std::unique_ptr<Cluster> c;
  int hosts_ = 0;
};

// Three hosts that trust no one until a test says so, and a fourth name, n9, that nothing
// answers for.
class DomainAcrossNodes : public DomainHosts {
 protected:
  void SetUp() override {
    DomainHosts::SetUp();
    if (IsSkipped()) return;
    make(3, "198.18.1.9\tn9\n");
  }
};

}  // namespace qk::testing
