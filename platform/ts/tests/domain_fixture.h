// A peer domain's topology services on a test cluster: every node gets the domain list, its
// node definition, the installed qkwyts and qkwytsctrl and the engine; the machine list is made
// by the real builder on n1 and copied to the nodes, as the configuration manager's update does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "testing/cluster.h"
#include "testing/temp_root.h"

namespace ts_test {

using qk::testing::Cluster;
using qk::testing::RunResult;

// Why these tests cannot run here ("" when they can): no test cluster, or no cluster engine.
inline std::string skipReason() {
  if (std::string why = Cluster::unavailable(); !why.empty()) return why;
  if (qk::testing::find_program("corosync").empty() ||
      qk::testing::find_program("corosync-cmapctl").empty())
    return "no corosync";
  return "";
}

inline const std::string kDomain = "d3";
inline const std::string kId = "5e1f00d3a1b2c3d4e5f60718293a4b5c";
constexpr int kPort = 12347;

struct TsDomain {
  Cluster& c;
  explicit TsDomain(Cluster& cluster) : c(cluster) {}

  std::string cfg(const std::string& file) const { return "/var/qk/" + kId + "/cfg/" + file; }

  // The node's files and programs.
  bool prepare(int k) {
    using qk::testing::write_file;
    return write_file(c.path(k, "/var/qk/cfg/clusters"), kId + " " + kDomain + "\n") &&
           write_file(c.path(k, cfg("nodedef.cfg")),
                      std::to_string(k) + " -------- -------- " + kId + " " + kDomain + " " +
                          std::to_string(k) + "\n") &&
           // Real-time scheduling of many engines would starve a shared machine.
           write_file(c.path(k, "/var/qk/cfg/qkwyts.local"), "sched_rr no\n") &&
           c.install(k, "qkwyts") && c.install(k, "qkwytsctrl") &&
           c.install(k, qk::testing::find_program("corosync"), "/usr/sbin");
  }

  // The machine list of nodes 1..n over `links` networks (FREQ 1, SENS sens), built on n1;
  // node `onlyFirst` has an adapter on the first network only; `moved` gives node k's adapter
  // on network l another address ((k, l) -> address).
  std::string build(int n, int links, int sens = 2, int onlyFirst = 0,
                    const std::map<std::pair<int, int>, std::string>& moved = {}) {
    using qk::testing::write_file;
    std::string topo;
    for (int l = 0; l < links; ++l) {
      std::string g = "CG" + std::to_string(l + 1);
      topo += "NETWORK_NAME " + g + "\nNETWORK_TYPE mixed\nNETWORK_FREQ 1\nNETWORK_SENS " +
              std::to_string(sens) +
              "\nNETWORK_SRC_ROUTING 1\nNETWORK_BCAST 1\nNETWORK_NIM_EXEC \nNETWORK_NIM_PAR \n";
      for (int k = 1; k <= n; ++k)
        if (l == 0 || k != onlyFirst) {
          auto m = moved.find({k, l});
          topo += "ADAPTER " + (m != moved.end() ? m->second : Cluster::address(k, l)) + " e" +
                  std::to_string(l) + " " + std::to_string(k) + " " + g + "\n";
        }
    }
    EXPECT_TRUE(write_file(c.path(1, cfg("wyts.info")),
                           "REALM CLUSTER\nENVIRONMENT cfgmgr\nPORT " + std::to_string(kPort) +
                               "\nFIXED_PRI -1\nPIN DEFAULT\nLOGFILELEN -1\n"));
    EXPECT_TRUE(write_file(c.path(1, cfg("cluster.info")),
                           "CLUSTER_NAME " + kDomain + "\nCLUSTER_ID " + kId + "\nNODE_NUMBER 1\n"));
    EXPECT_TRUE(write_file(c.path(1, cfg("topology.info")), topo));
    RunResult r = c.on(1, {c.path(1, "/usr/sbin/talm/bin/qkwyts"), "-b", "-i", cfg("wyts.info"), "-c",
                           cfg("cluster.info"), "-t", cfg("topology.info"), "-m",
                           cfg("machine.new")});
    EXPECT_EQ(r.status, 0) << r.err;
    return qk::testing::read_file(c.path(1, cfg("machine.new")));
  }

  bool installList(int k, const std::string& list) {
    return qk::testing::write_file(c.path(k, cfg("machine.lst")), list);
  }

  // Nodes 1..n prepared, each given the machine list of nodes 1..listed (default n) over
  // `links` networks and qkwyts defined to its process controller on the domain's port. The
  // list, or "" with the failure added to the test.
  std::string define(int n, int links, int listed = 0) {
    for (int k = 1; k <= n; ++k)
      if (!prepare(k)) {
        ADD_FAILURE() << "n" << k << " not prepared: " << c.error();
        return "";
      }
    std::string list = build(listed ? listed : n, links);
    for (int k = 1; k <= n; ++k) {
      if (!installList(k, list)) {
        ADD_FAILURE() << "n" << k << ": no machine list";
        return "";
      }
      RunResult r = ctrl(k, {"-a", "-p", std::to_string(kPort)});
      if (r.status != 0) {
        ADD_FAILURE() << "n" << k << ": qkwytsctrl -a: " << r.err;
        return "";
      }
    }
    return list;
  }

  // qkwyts started on nodes 1..n; false (with the failure added) at the first that fails.
  bool startAll(int n) {
    for (int k = 1; k <= n; ++k) {
      RunResult r = start(k);
      if (r.status != 0) {
        ADD_FAILURE() << "n" << k << ": start: " << r.out << r.err << c.log(k);
        return false;
      }
    }
    return true;
  }

  RunResult ctrl(int k, const std::vector<std::string>& args) {
    std::vector<std::string> argv{c.path(k, "/usr/sbin/talm/bin/qkwytsctrl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return c.on(k, argv, 30000, {"QK_CLUSTER_NAME=" + kDomain});
  }

  // As the configuration manager starts it.
  RunResult start(int k) {
    return c.on(k, {"kebstart", "-I", "-s", "qkwyts", "-a", "-m " + cfg("machine.lst") + " -M \"\"",
                    "-e", "QK_CLUSTER_NAME=" + kDomain});
  }

  // Node numbers that node k's engine lists as joined members ({} when it does not answer).
  std::vector<int> members(int k) {
    RunResult r = c.on(k, {"corosync-cmapctl", "-b", "runtime.members"}, 5000);
    std::vector<int> out;
    const std::string key = "runtime.members.", tail = ".status (str) = joined";
    for (size_t p = 0; (p = r.out.find(key, p)) != std::string::npos; p += key.size()) {
      size_t dot = r.out.find('.', p + key.size());
      if (dot == std::string::npos) break;
      if (r.out.compare(dot, tail.size(), tail) == 0)
        out.push_back(std::atoi(r.out.c_str() + p + key.size()));
    }
    std::sort(out.begin(), out.end());  // the tool lists keys in text order: 1, 10, 11, ..., 2
    return out;
  }
  bool sees(int k, std::vector<int> want) { return members(k) == want; }

  // Milliseconds from wall-clock time `sinceMs` (ms of the local day) to the first line of node
  // k's engine log at or after it that holds `needle`; -1 when there is none. The engine
  // stamps its lines to the millisecond, so this is the engine's own moment of the event.
  int64_t loggedAfter(int k, const std::string& needle, int64_t sinceMs) {
    std::string log = qk::testing::read_file(c.path(k, "/var/qk/" + kId + "/log/qkwyts/corosync.log"));
    size_t at = 0;
    while (at < log.size()) {
      size_t nl = log.find('\n', at);
      std::string line = log.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? log.size() : nl + 1;
      int h, m, sec, ms;
      char mon[8];
      int day;
      if (line.find(needle) == std::string::npos ||
          std::sscanf(line.c_str(), "%7s %d %d:%d:%d.%d", mon, &day, &h, &m, &sec, &ms) != 6)
        continue;
      int64_t t = ((int64_t(h) * 60 + m) * 60 + sec) * 1000 + ms;
      int64_t d = t - sinceMs;
      if (d < -43200000) d += 86400000;  // past midnight
      if (d >= 0) return d;
    }
    return -1;
  }
  static int64_t dayMs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    localtime_r(&ts.tv_sec, &t);
    return ((int64_t(t.tm_hour) * 60 + t.tm_min) * 60 + t.tm_sec) * 1000 + ts.tv_nsec / 1000000;
  }

  pid_t pidOf(int k, const std::string& name) {
    std::vector<pid_t> p = c.pids(k, name);
    return p.size() == 1 ? p[0] : -1;
  }
};

}  // namespace ts_test
