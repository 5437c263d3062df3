// A domain of three whole test hosts online heals itself whatever dies on one of them: each
// daemon of the node's stack killed in turn (the ring's engine, topology services, group
// services, qord, the configuration manager, the process controller) and the whole host, each
// on a fresh domain, and every node lists every node online again within a few ring time-outs,
// all of them agreeing; once more with a configuration change made on another node while the
// daemon is down, which the healed node then holds too.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "rm/config/engine/tests/group_domain.h"
#include "testing/cluster.h"

namespace {

using qk::testing::Cluster;
using qk::testing::GroupDomain;
using qk::testing::RunResult;

constexpr int kVictim = 2;  // not the group's leader: the change is made on the leader, n1
const char kWholeNode[] = "node";

struct Fault {
  const char* what;  // a daemon's process name, or kWholeNode
  bool change;       // a configuration change is made while it is down
};

void PrintTo(const Fault& f, std::ostream* os) {
  *os << f.what << (f.change ? " with a change" : "");
}

std::string faultName(const ::testing::TestParamInfo<Fault>& p) {
  std::string n;
  for (const char* s = p.param.what; *s; ++s) n += std::isalnum(uint8_t(*s)) ? *s : '_';
  return n + (p.param.change ? "_with_change" : "");
}

class HealDomain : public GroupDomain, public ::testing::WithParamInterface<Fault> {
 protected:
  // How long the domain may take to be whole again: the ring notices the loss and forms again,
  // and the daemons that went are started again and join; when the node's ring engine itself
  // starts again (its own end, topology services' end, the host's), the new engine is let into
  // the running ring. Two detections of the domain's ring, and never more than 10 s.
  int healMs() {
    std::string conf =
        qk::testing::read_file(c->path(1, "/var/qk/" + id_ + "/run/qkwyts/corosync.conf"));
    size_t at = conf.find("token: ");
    int token = at == std::string::npos ? c->token_ms() : std::atoi(conf.c_str() + at + 7);
    return std::min(10000, 2 * (token * 22 / 10 + 1000));
  }

  // Node k's manager is in a group that holds every node's provider and lists its own node
  // online, and a listing in the domain's scope on node k names every node online.
  bool wholeOn(int k) {
    if (!allOnline(k)) return false;
    RunResult all = c->on(k, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::OpState"}, 30000,
                          {"QK_MANAGEMENT_SCOPE=2"});
    for (int n = 1; n <= n_; ++n)
      if (all.out.find("Name::" + Cluster::hostname(n) + "::OpState::1") == std::string::npos)
        return false;
    return true;
  }
  bool whole() {
    for (int k = 1; k <= n_; ++k)
      if (!wholeOn(k) || !domainIs(k, "1", "0")) return false;
    return true;
  }
  std::string sensitivity(int k) {
    std::string out =
        local(k, {"showres-api", "-n", "-s", "ZOV.CommunicationGroup::Name=='CG1'::Sensitivity"})
            .out;
    return out.substr(0, out.find('\n'));
  }
  // The victim's daemons as they are now (for a failing wait's message).
  std::string victimStatus() {
    std::string log = c->log(kVictim);
    if (log.size() > 8000) log = log.substr(log.size() - 8000);
    return c->on(kVictim, {"kebstatus", "-a"}).out + qordStatus(kVictim) + "--- n" +
           std::to_string(kVictim) + " log ---\n" + log;
  }
};

TEST_P(HealDomain, EveryNodeListsEveryNodeOnlineAgainAndAllAgree) {
  const Fault f = GetParam();
  online();
  if (HasFatalFailure()) return;
  expectEveryNodeListsAllOnline();
  const std::string before = sensitivity(1);
  ASSERT_NE(before.find("Sensitivity::"), std::string::npos) << before;
  const std::string value = before == "Sensitivity::7" ? "6" : "7";
  const std::string want = "Sensitivity::" + value;

  auto t0 = std::chrono::steady_clock::now();
  bool wholeNode = std::string(f.what) == kWholeNode;
  if (wholeNode) {
    ASSERT_TRUE(c->stop_node(kVictim)) << c->error();
  } else {
    pid_t keb = c->kebmstr_pid(kVictim);
    ASSERT_GT(c->kill(kVictim, f.what, SIGKILL), 0) << f.what << "\n" << victimStatus();
    if (std::string(f.what) == "kebmstr") {
      // The node's supervisor starts the process controller again once it has ended.
      ASSERT_NE(c->wait_exit(kVictim, keb, 10000), -1);
      ASSERT_GE(c->node(kVictim).start_kebmstr(), 0) << c->log(kVictim);
    }
  }
  if (f.change) {
    // Made on the leader at once, while the daemon is gone (or the node down): the members that
    // are there commit it, and the victim gets it when it is back. A change whose protocol the
    // loss cuts short is refused as not applied (2632-111), aborted on every member, and is
    // made again by the administrator, as here, once the group has settled: the loss is taken
    // in within the domain's heal time (thrice that here, for a loaded machine).
    const auto settled =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * healMs());
    RunResult set;
    for (int attempt = 1;; ++attempt) {
      set = c->on(1, {"setres-api", "-s", "ZOV.CommunicationGroup::Name=='CG1'::" + want}, 60000);
      bool cut = (set.out + set.err).find("2632-111") != std::string::npos;
      if (set.status == 0 || !cut) break;
      if (attempt > 1 && std::chrono::steady_clock::now() > settled) break;
      std::cout << "[ heal ] change refused as cut short (attempt " << attempt
                << "), made again\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(c->token_ms()));
    }
    ASSERT_EQ(set.status, 0) << set.out << set.err << allStates();
  }
  if (wholeNode) {
    // The host boots again: its process controller comes up on the same root and starts the
    // node's daemons as at the start, and topology services, started for the domain the
    // node stored, runs the node's ring engine. How long the daemons take to start is the
    // machine's (a loaded one takes seconds), not the ring's: the domain's time counts from
    // the engine's start.
    ASSERT_TRUE(c->restart_node(kVictim)) << c->error();
    auto boot = std::chrono::steady_clock::now();
    ASSERT_EQ(c->start_subsystem(kVictim, "qkcas").status, 0) << c->log(kVictim);
    ASSERT_EQ(c->start_subsystem(kVictim, "qkqor").status, 0) << c->log(kVictim);
    ASSERT_TRUE(c->until([&] { return !c->pids(kVictim, "corosync").empty(); }, 120000, 20))
        << "no ring engine started\n" << victimStatus();
    t0 = std::chrono::steady_clock::now();
    std::cout << "[ heal ] n" << kVictim << ": its ring engine started "
              << std::chrono::duration<double>(t0 - boot).count() << " s after the boot\n";
  }

  // The loss is seen first (a member without the victim, or the victim without its group),
  // unless nothing of the domain noticed it within a detection (a process controller's end).
  const int deadline = healMs();
  c->until([&] { return !whole(); }, c->detect_ms(), 100);
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  bool healed =
      c->until([&] { return whole(); }, std::max(0, deadline - int(elapsed() * 1000)), 100);
  double took = elapsed();
  EXPECT_TRUE(healed) << f.what << ": not whole within " << deadline << " ms\n"
                      << allStates() << victimStatus();
  std::cout << "[ heal ] " << f.what << (f.change ? " (change meanwhile)" : "") << " on n"
            << kVictim << ": every node online on every node after " << took << " s\n";
  if (f.change) {
    for (int k = 1; k <= n_; ++k) EXPECT_EQ(sensitivity(k), want) << "n" << k;
  }
  // Whole means for good: a while later nothing has fallen apart again.
  if (healed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(c->detect_ms()));
    EXPECT_TRUE(whole()) << allStates();
  }
}

INSTANTIATE_TEST_SUITE_P(Kill, HealDomain,
                         ::testing::Values(Fault{"corosync", false}, Fault{"qkwyts", false},
                                           Fault{"qkwygs", false}, Fault{"qord", false},
                                           Fault{"ZOV.ConfigRMd", false}, Fault{"kebmstr", false},
                                           Fault{kWholeNode, false}, Fault{"corosync", true},
                                           Fault{"qkwyts", true}, Fault{"qkwygs", true},
                                           Fault{"qord", true}, Fault{"ZOV.ConfigRMd", true},
                                           Fault{"kebmstr", true}, Fault{kWholeNode, true}),
                         faultName);

}  // namespace
