// Three whole test hosts for a management domain made by its own programs: n1 runs the domain
// manager, and each node that asks n1 to manage it (a ZOV.ManagementServer resource naming n1)
// exchanges its public key with n1's. Nothing is trusted by hand.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/cluster.h"
#include "testing/domain_hosts.h"
#include "testing/temp_root.h"

namespace msnode_test {

using qk::testing::Cluster;
using qk::testing::RunResult;

class ManagedNodes : public ::testing::Test {
 protected:
  virtual int hostCount() const { return 3; }
  void SetUp() override {
    if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    qk::testing::ClusterOptions o = qk::testing::domain_host_options();
    o.programs.push_back("ZOV.DMSRMd");
    o.programs.push_back("ZOV.MSNodeRMd");
    o.programs.push_back("trcfmt");
    c = std::make_unique<Cluster>(hostCount(), o);
    ASSERT_TRUE(c->ok()) << c->error();
    std::string why;
    for (int k = 1; k <= hostCount(); ++k)
      ASSERT_TRUE(qk::testing::prepare_domain_host(*c, k, &why)) << why;
    for (int k = 1; k <= hostCount(); ++k) {
      std::string t = qk::testing::read_file(c->path(k, "/var/qk/cfg/qk_node_id"));
      id[k] = std::stoull(t, nullptr, 16);
      ASSERT_NE(id[k], 0u);
    }
  }

  RunResult on1(const std::vector<std::string>& argv) { return c->on(1, argv, 60000); }
  // n1 expects node k and lets it ask to be managed.
  void expect(int k) {
    RunResult r = on1({"newres-api", "ZOV.ManagedNode::Hostname::" + Cluster::hostname(k) +
                                         "::AllowManageRequest::1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(1);
  }
  RunResult askToBeManaged(int k) {
    return c->on(k, {"newres-api", "ZOV.ManagementServer::Hostname::n1"}, 60000);
  }
  // n1's view of its managed nodes: "host::Mode::Status::UniversalId::AllowManageRequest".
  std::string nodes() {
    return on1({"showres-api", "-s",
                "ZOV.ManagedNode::::Hostname::Mode::Status::UniversalId::AllowManageRequest"})
        .out;
  }
  std::string row(int k, const std::string& status) {
    return Cluster::hostname(k) + "::Managed::" + status + "::" + std::to_string(id[k]) + "::0";
  }
  bool holdsKey(int a, int b) {
    std::vector<std::string> kb = qk::testing::host_key(*c, b);
    RunResult r = c->on(a, {"qksthl", "-l"});
    return kb.size() == 2 && r.out.find(kb[1]) != std::string::npos;
  }
  RunResult hosts() {
    return c->on(1, {"showres-api", "-s", "ZOV.Host::::Name"}, 30000, {"QK_MANAGEMENT_SCOPE=3"});
  }
  static bool lists(const RunResult& r, int k) {
    return r.out.find(Cluster::hostname(k)) != std::string::npos;
  }
  bool qordRuns(int k) {
    RunResult r = c->on(k, {"kebstatus", "-s", "qkqor"});
    return r.out.find("active") != std::string::npos &&
           r.out.find("inoperative") == std::string::npos;
  }

  // The traces of the domain manager, the node manager and qord on n1 and n2, without the
  // routing lines: what a failure message needs to show where an exchange stopped.
  std::string traces() {
    std::string out;
    for (int k = 1; k <= 2; ++k) {
      RunResult f = c->on(k, {"find", c->path(k, "/var/qk/IW/log"), "-name", "trace*"});
      out += f.out;
      std::istringstream in(f.out);
      std::string file;
      while (std::getline(in, file))
        if (file.find("DMSRM") != std::string::npos || file.find("MSNode") != std::string::npos ||
            file.find("/vk/") != std::string::npos) {
          RunResult t = c->on(k, {"trcfmt", file});
          out += "== " + file + "\n";
          std::istringstream lines(t.out);
          std::string line;
          while (std::getline(lines, line))
            if (line.find("rtg: block") == std::string::npos &&
                line.find("cci: ") == std::string::npos && line.find("Delay") == std::string::npos)
              out += line + "\n";
        }
    }
    return out;
  }
  // The domain manager's trace lines on n1 that match `pattern` (a regular expression).
  std::vector<std::string> managerTrace(const std::string& pattern) {
    std::vector<std::string> hits;
    RunResult f = c->on(1, {"find", c->path(1, "/var/qk/IW/log"), "-name", "trace*"});
    std::istringstream files(f.out);
    std::regex re(pattern);
    for (std::string file; std::getline(files, file);) {
      if (file.find("DMSRM") == std::string::npos) continue;
      std::istringstream lines(c->on(1, {"trcfmt", file}).out);
      for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, re)) hits.push_back(line);
    }
    return hits;
  }
  std::unique_ptr<Cluster> c;
  uint64_t id[4] = {};
};

// n1 the server, n2 its managed node, alive on n1 (Status 1), with a short heartbeat.
class ServerAndManagedNode : public ManagedNodes {
 protected:
  int hostCount() const override { return 2; }
  void SetUp() override {
    ManagedNodes::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RunResult t = on1({"setres-api", "-s", "ZOV.DmsCtrl::::Frequency::1::Sensitivity::3"});
    ASSERT_EQ(t.status, 0) << t.out << t.err;
    expect(2);
    RunResult r = askToBeManaged(2);
    ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(1) << c->log(2);
    ASSERT_TRUE(
        c->until([&] { return (n = nodes()).find(row(2, "1")) != std::string::npos; }, 45000))
        << n << traces();
  }
  std::string n;
};

}  // namespace msnode_test
