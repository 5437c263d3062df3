// A domain of whole test hosts stopped and started again as an administrator does after
// maintenance: every host stopped, then all started at once or one after another, or one host
// stopped and started again while the others run. Each host starts as a booted one does: its
// process controller, then its authentication daemon and qord, which start the managers; the
// configuration manager brings the domain back by itself. The time until every node lists every
// node online is taken from the last start, beside the time the cluster engine's own ring needs
// to form over the same hosts, both watched side by side on every node. Every node's error log
// is read afterwards for records the starts left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/qerb/errlog_line.h"
#include "rm/config/engine/tests/split_heal.h"
#include "testing/cluster.h"

namespace qk::testing {

class ColdStartDomain : public SplitHealDomain {
 protected:
  // What a start took, in seconds from the last host's start (see SplitHealDomain::Heal).
  using Start = Heal;

  // How long the domain may take to be whole after the last start: the ring forms (a
  // detection), a manager that starts into the domain waits at most one detection for the
  // nodes of its domain before its services go on alone, and a node whose part formed apart
  // anyway is dissolved and joins the other part (a detection more), besides the node's own
  // daemons starting; four detections in all.
  int startMs() { return 4 * detectMs(); }

  // Host k boots: its namespaces and process controller, then the daemons a node's start
  // brings up (the authentication daemon, and qord taking remote clients, which starts the
  // managers). Call from the
  // test's own thread (the cluster's hosts live with it).
  void bootNamespace(int k) { ASSERT_TRUE(c->restart_node(k)) << c->error(); }
  void bootDaemons(int k, std::string* why) {
    // As a node prepared for a peer domain starts: qord takes clients from other hosts (the
    // node's definitions are made again at its start, without that).
    RunResult ch = c->on(k, {"kebchsys", "-s", "qkqor", "-a", "-r"});
    if (ch.status != 0 && why->empty()) *why = Cluster::hostname(k) + ": kebchsys: " + ch.err;
    // The node's start starts qord at once (kebstart -I), the authentication daemon after the
    // command's usual pause.
    for (const char* s : {"qkcas", "qkqor"}) {
      RunResult r = std::string(s) == "qkqor" ? c->on(k, {"kebstart", "-I", "-s", s})
                                              : c->start_subsystem(k, s);
      if (r.status != 0 && why->empty())
        *why = Cluster::hostname(k) + ": " + s + ": " + r.out + r.err + c->log(k);
    }
  }
  void boot(int k) {
    bootNamespace(k);
    if (::testing::Test::HasFatalFailure()) return;
    std::string why;
    bootDaemons(k, &why);
    ASSERT_TRUE(why.empty()) << why;
  }

  // The records of node k's error log from line `from` on (labels), and the line count now.
  std::vector<std::string> records(int k, size_t from = 0, size_t* count = nullptr) {
    std::istringstream in(read_file(c->path(k, qb::kErrlogPath)));
    std::vector<std::string> out;
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      qb::ErrlogRecord r;
      if (!qb::parse_errlog_line(line, &r)) continue;
      if (n++ >= from) out.push_back(r.label + (r.text.empty() ? "" : " (" + r.text + ")"));
    }
    if (count) *count = n;
    return out;
  }
  // Every node's error-log length now, to read only what comes after.
  std::vector<size_t> errlogMarks() {
    std::vector<size_t> m(size_t(n_) + 1, 0);
    for (int k = 1; k <= n_; ++k) records(k, 0, &m[size_t(k)]);
    return m;
  }
  // Records written since `marks` whose label holds one of `labels` (or, for "Internal
  // error", whose text does), each named by its node.
  std::string recordsSince(const std::vector<size_t>& marks,
                           const std::vector<std::string>& labels) {
    std::string s;
    for (int k = 1; k <= n_; ++k)
      for (const std::string& r : records(k, marks[size_t(k)]))
        for (const std::string& l : labels)
          if (r.find(l) != std::string::npos) {
            s += Cluster::hostname(k) + ": " + r + "\n";
            break;
          }
    return s;
  }
  size_t countSince(const std::vector<size_t>& marks, const std::string& label) {
    size_t n = 0;
    for (int k = 1; k <= n_; ++k)
      for (const std::string& r : records(k, marks[size_t(k)]))
        n += r.rfind(label, 0) == 0;
    return n;
  }

  // Records that no start of a node may leave: internal errors of any daemon. (A part that
  // formed apart all the same, the ring being slower than the manager's wait, is dissolved:
  // its managers record that group services ended, CONFIGRM_EXIT_GS_ER, as they must; the
  // tests count those dissolves.)
  static std::vector<std::string> internalErrors() { return {"QORD_2610_101_ER", "Internal error"}; }

  void stopAll() {
    for (int k = 1; k <= n_; ++k) ASSERT_TRUE(c->stop_node(k)) << c->error();
  }

  // Every host stopped, then all booted at once: their namespaces one after the other (each
  // takes a moment), then their daemons side by side.
  Start allAtOnce(int deadlineMs) {
    stopAll();
    if (::testing::Test::HasFatalFailure()) return {};
    for (int k = 1; k <= n_; ++k) {
      bootNamespace(k);
      if (::testing::Test::HasFatalFailure()) return {};
    }
    std::vector<std::string> why(size_t(n_) + 1);
    eachHost(n_, [&](int k) { bootDaemons(k, &why[size_t(k)]); });
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 1; k <= n_; ++k) EXPECT_TRUE(why[size_t(k)].empty()) << why[size_t(k)];
    return watchWhole(t0, deadlineMs);
  }

  // Every host stopped, then booted one after the other, each a ring's token after the one
  // before it had its daemons started.
  Start oneAfterAnother(int deadlineMs) {
    stopAll();
    if (::testing::Test::HasFatalFailure()) return {};
    for (int k = 1; k <= n_; ++k) {
      if (k > 1) std::this_thread::sleep_for(std::chrono::milliseconds(ringTokenMs()));
      boot(k);
      if (::testing::Test::HasFatalFailure()) return {};
    }
    return watchWhole(std::chrono::steady_clock::now(), deadlineMs);
  }

  // A listing in the domain's scope on node k while node `down` is stopped: the nodes' states it
  // gave, its time (the better of five) beside that of the same listing from k's own manager
  // alone (which asks no other node), and the lines qord's trace on k gained meanwhile that
  // take a command's part for `down` back, each naming the delay it was given.
  struct DownListing {
    std::string states;
    double scoped = 0, alone = 0;
    std::vector<std::string> takeBacks;
  };
  std::vector<std::string> takeBackLines(int k, int down) {
    RunResult r = c->on(k, {"trcfmt", c->path(k, "/var/qk/IW/log/vk/trace")}, 30000);
    std::istringstream in(r.out);
    std::string lost = "node " + std::to_string(nodeNumber(down)) + " lost, take-back in ";
    std::vector<std::string> v;
    for (std::string line; std::getline(in, line);)
      if (line.find(lost) != std::string::npos) v.push_back(line);
    return v;
  }
  DownListing listingWhileDown(int k, int down) {
    DownListing d;
    std::vector<std::string> before = takeBackLines(k, down);
    auto best = [&](auto f) {
      double b = 1e9;
      for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        b = std::min(b,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
      return b;
    };
    d.scoped = best([&] { d.states = domainNodeStates(k); });
    d.alone = best([&] { local(k, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::OpState"}); });
    for (const std::string& l : takeBackLines(k, down))
      if (std::find(before.begin(), before.end(), l) == before.end()) d.takeBacks.push_back(l);
    return d;
  }

  // Host k stopped while the others run, and booted again once they list it offline;
  // `whileDown` runs in between.
  template <typename F>
  Start oneNodeBack(int k, int deadlineMs, F whileDown) {
    EXPECT_TRUE(c->stop_node(k)) << c->error();
    int other = k == 1 ? 2 : 1;
    EXPECT_TRUE(c->until([&] { return nodeStateIs(other, k, "2"); }, splitMs(), 200))
        << domainNodeStates(other) << allStates();
    whileDown();
    boot(k);
    if (::testing::Test::HasFatalFailure()) return {};
    return watchWhole(std::chrono::steady_clock::now(), deadlineMs);
  }

  // Every node's daemons and the tail of what they wrote, for a failing wait's message.
  std::string nodeLogs() {
    std::string s;
    for (int k = 1; k <= n_; ++k) {
      std::string log = c->log(k);
      if (log.size() > 4000) log = log.substr(log.size() - 4000);
      s += "--- " + Cluster::hostname(k) + " ---\n" + c->on(k, {"kebstatus", "-a"}, kPollMs).out +
           c->sh(k,
                 "for p in /proc/[0-9]*; do tr '\\0' ' ' < $p/cmdline 2>/dev/null; echo; done | "
                 "grep . ; cat /proc/net/tcp | head -20",
                 kPollMs)
               .out +
           log;
    }
    return s;
  }

  static std::string figures(const Start& s) {
    std::ostringstream o;
    o << "every node whole after " << s.domain << " s (first " << s.firstDomain
      << " s), the engine's ring whole after " << s.ring << " s";
    return o.str();
  }
};

}  // namespace qk::testing
