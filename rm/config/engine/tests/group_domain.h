// A domain of whole test hosts on real topology and group services: the hosts, their trust, a
// defined domain "d3" of all of them, and the waits and views the domain's tests share.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/cluster.h"
#include "testing/domain_hosts.h"
#include "testing/temp_root.h"

namespace qk::testing {

inline ClusterOptions group_domain_options() {
  ClusterOptions o = domain_host_options();
  for (const char* p : {"qkwyts", "qkwytsctrl", "qkwygs", "qkwygsctrl", "catasm"})
    o.programs.push_back(p);
  return o;
}

class GroupDomain : public ::testing::Test {
 protected:
  virtual ClusterOptions clusterOptions() const { return group_domain_options(); }
  // How many hosts there are; all of them trust each other.
  virtual int hosts() const { return 3; }
  // How many of them (n1 up) the domain is defined on.
  virtual int domainHosts() const { return hosts(); }
  // The installed version host k runs from its start ("": the built-in one).
  virtual std::string installedVersion(int) const { return ""; }
  // Called when the hosts are ready and trust each other, before the domain is defined.
  virtual void beforeDefine() {}
  void SetUp() override {
    if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (find_program("corosync").empty()) GTEST_SKIP() << "no corosync";
    n_ = domainHosts();
    const int all = hosts();
    c = std::make_unique<Cluster>(all, clusterOptions());
    ASSERT_TRUE(c->ok()) << c->error();
    for (int k = 1; k <= all; ++k) {
      ASSERT_TRUE(c->install(k, find_program("corosync"), "/usr/sbin"));
      if (std::string v = installedVersion(k); !v.empty()) {
        ASSERT_TRUE(write_file(c->path(k, "/var/qk/cfg/test_version"), v));
      }
    }
    // The hosts are made ready, then told of each other, side by side: one after the other,
    // eight hosts took most of a minute.
    std::vector<std::string> why(size_t(all) + 1);
    eachHost(all, [&](int k) {
      if (!prepare_domain_host(*c, k, &why[size_t(k)]) && why[size_t(k)].empty())
        why[size_t(k)] = "not ready";
    });
    for (int k = 1; k <= all; ++k) ASSERT_TRUE(why[size_t(k)].empty()) << why[size_t(k)];
    eachHost(all, [&](int a) {
      for (int b = 1; b <= all; ++b)
        if (a != b && !trust_host(*c, a, b, &why[size_t(a)])) {
          if (why[size_t(a)].empty()) why[size_t(a)] = "no trust of n" + std::to_string(b);
          return;
        }
    });
    for (int k = 1; k <= all; ++k) ASSERT_TRUE(why[size_t(k)].empty()) << why[size_t(k)];
    beforeDefine();
    if (HasFatalFailure()) return;
    std::string names;
    for (int k = 1; k <= n_; ++k) {
      if (k > 1) names += ',';
      names += Cluster::hostname(k);
    }
    RunResult r =
        c->on(1, {"newres-api", "ZOV.PeerDomain::Name::d3::::NodeNames::{" + names + "}"}, 120000);
    ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(1);
    std::istringstream list(read_file(c->path(1, "/var/qk/cfg/clusters")));
    for (std::string id, name; list >> id >> name;)
      if (name == "d3") id_ = id;
    ASSERT_FALSE(id_.empty());
    for (int k = 1; k <= n_; ++k)
      ASSERT_FALSE(read_file(c->path(k, cfg("machine.lst"))).empty()) << "n" << k;
    handle_ = resourceHandle(1);
    ASSERT_FALSE(handle_.empty());
  }

  std::string cfg(const std::string& file) const { return "/var/qk/" + id_ + "/cfg/" + file; }

  int nodeNumber(int k) {
    std::istringstream in(read_file(c->path(k, cfg("nodedef.cfg"))));
    int n = -1;
    in >> n;
    return n;
  }

  std::string resourceHandle(int k) {
    RunResult r = c->on(k, {"showres-api", "-s", "ZOV.PeerDomain::Name=='d3'"});
    return r.out.substr(0, r.out.find('\n'));
  }

  RunResult startNode(int k, unsigned long long version) {
    return c->on(k,
                 {"doaction-api", "-t", "-c",
                  "ZOV.PeerDomain::::StartNode::QK_CHAR_PTR::d3::QK_RSRC_HANDLE_PTR::" + handle_ +
                      "::QK_UINT64::" + std::to_string(version) +
                      "::QK_UINT32::0::QK_UINT32::1::QK_CHAR_PTR::" + Cluster::address(1)},
                 30000);
  }

  // A command answered by node k's own managers alone (the domain's resources as that node's
  // configuration manager knows them).
  RunResult local(int k, const std::vector<std::string>& argv) {
    return c->on(k, argv, 30000, {"QK_MANAGEMENT_SCOPE=1"});
  }

  // "Name::n1::OpState::1" lines: each node's name and OpState as node k lists them.
  std::string nodeStates(int k, int timeout_ms = 30000) {
    return c->on(k, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::OpState"}, timeout_ms).out;
  }
  bool nodeOnline(int k, int n, int timeout_ms = 30000) {
    return nodeStates(k, timeout_ms).find("Name::" + Cluster::hostname(n) + "::OpState::1") !=
           std::string::npos;
  }
  // The manager's long status on node k: its group's providers, one line each.
  std::string managerStatus(int k, int timeout_ms = 30000) {
    return c->on(k, {"kebstatus", "-l", "-s", "ZOV.ConfigRM"}, timeout_ms).out;
  }
  // One try of a status command inside a poll. A manager that ends (to start again, as a side
  // that gives way in a merge does) while its process controller asks it for its status never
  // answers, and the command would wait out its whole 30 s, the poll's window with it.
  static constexpr int kProbeMs = 5000;
  std::string qordStatus(int k) { return c->on(k, {"kebstatus", "-l", "-s", "qkqor"}).out; }
  // Node k's manager is in a group of all three nodes, led by n1, and shows its own node
  // online.
  bool allOnline(int k, int timeout_ms = 30000) {
    std::string st = managerStatus(k, timeout_ms);
    if (st.find("Providers: " + std::to_string(n_)) == std::string::npos) return false;
    for (int n = 1; n <= n_; ++n)
      if (st.find("      " + std::to_string(nodeNumber(n)) + "/0\n") == std::string::npos)
        return false;
    return nodeOnline(k, k, timeout_ms);
  }
  // Members node k's ring engine lists as joined.
  int ringJoined(int k) {
    RunResult r = c->on(k, {"corosync-cmapctl", "-b", "runtime.members"}, 5000);
    int n = 0;
    for (size_t p = 0; (p = r.out.find(".status (str) = joined", p)) != std::string::npos; ++p) ++n;
    return n;
  }
  // The communication groups node k lists in the domain's scope, "CG1 CG2", in listing order.
  std::string groupNames(int k) {
    std::istringstream in(c->on(k, {"showres-api", "-n", "-s", "ZOV.CommunicationGroup::::Name"},
                                30000, {"QK_MANAGEMENT_SCOPE=2"})
                              .out);
    std::string names;
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find("Name::");
      if (at == std::string::npos) continue;
      std::string name = line.substr(at + 6, line.find_first_of(":\n", at + 6) - at - 6);
      names += (names.empty() ? "" : " ") + name;
    }
    return names;
  }
  std::string domainState(int k, int timeout_ms = 30000) {
    return c
        ->on(k, {"showres-api", "-n", "-s", "ZOV.PeerDomain::Name=='d3'::OpState::OpQuorumState"},
             timeout_ms)
        .out;
  }
  bool domainIs(int k, const std::string& opState, const std::string& quorum = "",
                int timeout_ms = 30000) {
    std::string want = "OpState::" + opState + "::";
    if (!quorum.empty()) want += "OpQuorumState::" + quorum;
    return domainState(k, timeout_ms).find(want) != std::string::npos;
  }

  // The configuration managers' traces, for a failing test's message.
  std::string traces() {
    std::string s;
    for (int k = 1; k <= n_; ++k) {
      RunResult r = c->on(k, {"trcfmt", c->path(k, "/var/qk/IW/log/vk/ZOV.ConfigRM/trace")}, 30000);
      std::string t = r.out + r.err;
      if (t.size() > 6000) t = t.substr(t.size() - 6000);
      s += "--- n" + std::to_string(k) + " trace ---\n" + t;
    }
    return s;
  }

  // Every node's own view of the domain, for a failing wait's message.
  std::string allStates() {
    std::string s;
    for (int k = 1; k <= n_; ++k)
      s += Cluster::hostname(k) + ":\n" + nodeStates(k) +
           local(k, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::OpState"}).out +
           domainState(k) + managerStatus(k);
    return s + traces();
  }

  // Brings the domain online on every node through StartNode and waits for the group.
  void online() {
    unsigned long long version = 0;
    for (unsigned long long v = 1; v <= 8 && version == 0; ++v) {
      RunResult r = startNode(1, v);
      if (r.status == 0 &&
          (r.out.find("::0") != std::string::npos || r.out.find("ResultCode") != std::string::npos))
        version = v;
    }
    ASSERT_NE(version, 0u) << "no StartNode accepted on n1: " << startNode(1, 1).out
                           << startNode(1, 1).err;
    // n1 forms the group first; the others then join it.
    ASSERT_TRUE(c->until([&] { return domainIs(1, "1"); }, 30000, 250))
        << domainState(1) << c->log(1);
    for (int k = 2; k <= n_; ++k) {
      RunResult r = startNode(k, version);
      ASSERT_EQ(r.status, 0) << "n" << k << ": " << r.out << r.err;
    }
    bool up = c->until([&] { return everyNodeOnline(); }, 15000, 250);
    ASSERT_TRUE(up) << [&] {
      std::string s;
      for (int k = 1; k <= n_; ++k)
        s += Cluster::hostname(k) + ":\n" + nodeStates(k) + domainState(k) + managerStatus(k) +
             qordStatus(k);
      return s + traces();
    }();
  }

  // Every node's qord reaches the others: a listing in the domain's scope on any node names all
  // three online.
  void expectEveryNodeListsAllOnline() {
    for (int k = 1; k <= n_; ++k) {
      RunResult all;
      EXPECT_TRUE(c->until(
          [&] {
            all = c->on(k, {"showres-api", "-s", "ZOV.PeerNode::::Name::OpState"}, 30000,
                        {"QK_MANAGEMENT_SCOPE=2"});
            for (int n = 1; n <= n_; ++n)
              if (all.out.find(Cluster::hostname(n) + "::1") == std::string::npos) return false;
            return true;
          },
          15000, 250))
          << "n" << k << ": " << all.out << all.err << qordStatus(k);
    }
  }

  // Every node of the domain is in the whole group, lists itself online and the domain online
  // with quorum.
  bool everyNodeOnline() {
    for (int k = 1; k <= n_; ++k)
      if (!allOnline(k, kProbeMs) || !domainIs(k, "1", "0", kProbeMs)) return false;
    return true;
  }
  // Offline asked on node k stops the domain on every node within 10 s.
  void offlineFrom(int k) {
    RunResult off = c->on(k, {"offres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 60000);
    ASSERT_EQ(off.status, 0) << off.out << off.err << traces();
    EXPECT_TRUE(c->until(
        [&] {
          for (int n = 1; n <= n_; ++n)
            if (!domainIs(n, "2")) return false;
          return true;
        },
        10000, 250))
        << [&] {
             std::string s;
             for (int n = 1; n <= n_; ++n) s += domainState(n);
             return s + traces();
           }();
  }

  std::unique_ptr<Cluster> c;
  int n_ = 3;
  std::string id_, handle_;

  // `f(k)` for hosts 1..n, each on a thread of its own; returns when all are done.
  template <class F>
  static void eachHost(int n, F f) {
    std::vector<std::thread> t;
    for (int k = 1; k <= n; ++k) t.emplace_back([&f, k] { f(k); });
    for (std::thread& x : t) x.join();
  }
};

}  // namespace qk::testing
