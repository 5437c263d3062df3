// A cluster of whole test hosts on this machine, for multi-node tests.
//
//   if (auto why = qk::testing::Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
//   qk::testing::Cluster c(3, {.links = 2, .token_ms = 1000});      // n1..n3, all started
//   ASSERT_TRUE(c.ok()) << c.error();
//   RunResult r = c.on(2, {"kebstatus", "-a"});                       // inside n2
//   c.kill(3, "qkwyts", SIGKILL);                                     // through n3's process 1
//   c.link_down(3, 1); c.link_up(3, 1);
//   c.partition({{1, 2}, {3}}); c.heal();
//   c.delay(3, 200);                                                   // needs vde; see below
//   EXPECT_TRUE(c.until([&] { return !c.ping(1, 3); }, c.detect_ms()));   // n3 cut off
//
// Node k (1..N, N from 2 to 32) is process 1 (qk_nsinit) of new pid, network, mount, UTS and
// IPC namespaces, with tmpfs on /run and /dev/shm, host name "nK", a hosts file naming n1..nN
// (by their link-0 address) bind-mounted on /etc/hosts, and lo up. Its QK_ROOT is a directory
// of its own (root(k)) holding the build's stage and /var/qk/cfg/qkwyts.local "sched_rr no"
// (no engine at real-time priority); every program run in it sees that QK_ROOT.
// Unless told otherwise each node runs its own kebmstr, a child of its process 1.
//
// The network: one holder process (also a qk_nsinit) in network and pid namespaces of its own
// holds bridges br0..br<links-1>. Node k has on link l a veth "e<l>" with address
// 198.18.<l+1>.<k>/24 (fixed MAC addresses and permanent neighbour entries, so no ARP is
// needed); its other end "s<k>l<l>" is a port of br<l>. Nothing is made in the machine's own
// network namespace and nothing is named under /run/netns: when the holders end (the Cluster
// goes, or the test dies), the kernel removes every namespace, veth and bridge.
//
// Programs in a node:
//   on(k, argv) / sh(k, line)  run inside node k, output and status captured (client commands,
//                            and the engine's tools, whose sockets exist only in the node's
//                            network namespace); spawn(k, argv) leaves one running there
//   install(k, prog) / .programs  link built programs into the node's /usr/sbin/talm/bin
//   define(k, ...) / start_subsystem(k, name)  kebmksys / kebstart inside the node
//   ping(from, to, link)     ICMP echo between nodes (qk_ping)
//   on_switch(argv)          a command in the switch's namespaces (bridges, ports, capture)
//   log(k) / logs()          what the nodes' programs wrote, for failure messages
//
// Faults:
//   kill(k, name|pid, sig)   signals processes of node k through its process 1 (namespace pids)
//   stop_node(k)/restart_node(k)  the whole host fails (everything in it ends, its links go)
//                            and boots again on the same root
//   link_down(k, l)/link_up  "ip link set e<l> down/up" inside node k; -1: every link
//   partition(sets)          moves the switch ports of each set's nodes onto bridges of their
//                            own, on every link (or one); nodes named in no set form one more
//                            set; heal() moves every port back onto br<l>
//   delay(k, ms, link, jitter) / loss(k, percent, link) / clear_impairment(k, link)
//                            a vde_switch hub and a wirefilter between two taps on node k's
//                            link (both directions: a delay of d ms adds 2d to a round trip).
//                            Needs vde-switch, vde-wirefilter and /dev/net/tun: check
//                            impairment_available() and GTEST_SKIP otherwise.
//
// Waits: until(pred, ms) polls pred until it holds or ms pass. Deadlines for membership come
// from token_ms() and detect_ms() = 2.2 x token + 1000 ms (failure detection is token plus
// consensus).
//
// Every helper returns false / a RunResult with status -1 on failure, and keeps the reason in
// error(). The thread that makes the Cluster (and calls restart_node) must live as long as the
// Cluster: the holders die with the thread that started them. Calls are safe from several
// threads.
//
// After the Cluster has gone, Cluster::left_behind(footprint) names anything it left (process,
// namespace, interface, mount, directory); footprint() is taken while it runs.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/node.h"

namespace qk::testing {

struct ClusterOptions {
  int links = 1;           // 1..8
  int token_ms = 1000;     // the ring's token timeout the tests' deadlines derive from
  bool kebmstr = true;     // start each node's process controller
  bool keb_setup = false;  // define the node's daemons (keb-node-setup) once kebmstr answers
  // Built programs (names in bin_dir() or testbin_dir(), or paths) linked into every node's
  // /usr/sbin/talm/bin, where start commands name them.
  std::vector<std::string> programs = {};
  int start_timeout_ms = 60000;
  // Also the test stage ($QK_BUILD/stage-test: the test classes and managers' definitions).
  bool test_stage = false;
  // "NAME=value" entries every program of every node sees (QK_ROOT is the node's own).
  std::vector<std::string> env = {};
};

// What a Cluster made, to check afterwards that all of it is gone.
struct ClusterFootprint {
  std::vector<std::string> namespaces;       // "net:[4026532xxx]" as /proc/*/ns/* read
  std::vector<pid_t> holders;                // unshare processes (test's pid namespace)
  std::vector<std::string> interfaces;       // names the switch and the nodes use
  std::vector<std::string> host_interfaces;  // the test's own network namespace's, at start
  std::string dir;  // the nodes' roots; every process of the cluster has it in QK_ROOT
};

class Cluster {
 public:
  static constexpr int kMaxNodes = 32;
  static constexpr int kMaxLinks = 8;

  // Why a cluster cannot run here ("" when it can): root, unshare and ip,
  // namespaces, bridges and veths allowed.
  static std::string unavailable();

  Cluster(int n, ClusterOptions options = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  bool ok() const { return ok_; }
  std::string error() const;
  int size() const { return int(nodes_.size()); }
  int links() const { return opt_.links; }

  Node& node(int k) { return *nodes_.at(size_t(k - 1)); }
  // Node k's path root (QK_ROOT inside it) and a path under it.
  std::string root(int k) const;
  std::string path(int k, const std::string& abs) const { return root(k) + abs; }
  // A configuration of the cluster engine for node k of a ring over every node and link:
  // knet, the cluster's token with no coefficient, no crypto, one link per network, node ids
  // 1..N with their addresses, logging and state under the node's root. `to_stderr` also
  // sends the engine's log to its standard error (the node's log).
  std::string engine_config(int k, const std::string& cluster_name, bool to_stderr = false) const;
  // "198.18.<link+1>.<k>" and "n<k>".
  static std::string address(int k, int link = 0);
  static std::string hostname(int k);
  // The output of node k's process 1 and what it spawned (kebmstr, spawn()).
  std::string log(int k) const;
  // Every node's log, each headed by its name (for a failing test's message).
  std::string logs() const;

  // Runs argv inside node k (all its namespaces, its QK_ROOT) and waits at most timeout_ms.
  // A name without "/" is a built program when bin_dir() has one, else found on PATH.
  RunResult on(int k, const std::vector<std::string>& argv, int timeout_ms = 30000,
               const std::vector<std::string>& env = {}, const std::string& input = "");
  // Whether node `from` gets an ICMP echo reply from node `to`'s address on `link`, asking up
  // to `tries` times, each waiting at most timeout_ms.
  bool ping(int from, int to, int link = 0, int timeout_ms = 1000, int tries = 1);
  // Runs argv inside the switch's namespaces (to look at its bridges and ports, or capture
  // traffic there); a name without "/" as on().
  RunResult on_switch(const std::vector<std::string>& argv, int timeout_ms = 30000);
  // "/bin/sh -c line" inside node k.
  RunResult sh(int k, const std::string& line, int timeout_ms = 30000);
  // Starts argv inside node k as a child of its process 1 (in a session of its own), output to
  // log(k). Its namespace pid, or -1.
  pid_t spawn(int k, const std::vector<std::string>& argv,
              const std::vector<std::string>& env = {});
  // Namespace pids of node k's processes named `name` (command name or program base name).
  std::vector<pid_t> pids(int k, const std::string& name);
  // Signals every process of node k named `name`; how many were signalled.
  int kill(int k, const std::string& name, int sig = SIGKILL);
  // Signals a namespace pid of node k.
  bool kill(int k, pid_t pid, int sig = SIGKILL);
  bool alive(int k, pid_t pid);
  // Waits for a child of node k's process 1 (spawn(), kebmstr): its wait status, -1 on time-out.
  int wait_exit(int k, pid_t pid, int timeout_ms);
  pid_t kebmstr_pid(int k) const { return nodes_.at(size_t(k - 1))->kebmstr_pid(); }

  // Links a built program (or a path) into node k's `dir` (default /usr/sbin/talm/bin);
  // k = 0: every node.
  bool install(int k, const std::string& program, const std::string& dir = "/usr/sbin/talm/bin");
  // kebmksys -s name -p path -u uid plus `more`, inside node k (k = 0: every node).
  bool define(int k, const std::string& name, const std::string& path,
              const std::vector<std::string>& more = {}, int uid = 0);
  // kebstart -s name inside node k (k = 0: every node, up to the first that fails).
  RunResult start_subsystem(int k, const std::string& name);

  // A host that fails and comes back: stop_node(k) ends every process of node k (its process
  // controller, daemons, engine) at once and its links with its network namespace;
  // restart_node(k) starts it again as at the start (the same root, so what its programs
  // stored stays, like a disk; the same addresses and set of a partition; no impairment).
  // Call restart_node from the thread that made the Cluster.
  bool stop_node(int k);
  bool restart_node(int k);
  // Whether node k's namespaces exist (not stopped).
  bool running(int k) const;

  // Link faults; link -1: every link.
  bool link_down(int k, int link = -1);
  bool link_up(int k, int link = -1);
  // Splits the network: each set gets bridges of its own (on `link`, -1: every link).
  bool partition(const std::vector<std::vector<int>>& sets, int link = -1);
  bool heal();

  static bool impairment_available();
  bool delay(int k, int ms, int link = -1, int jitter_ms = 0);
  bool loss(int k, int percent, int link = -1);
  bool clear_impairment(int k, int link = -1);

  int token_ms() const { return opt_.token_ms; }
  int detect_ms() const { return opt_.token_ms * 22 / 10 + 1000; }

  // Polls pred every every_ms until it holds (true) or deadline_ms have passed (false).
  template <class P>
  bool until(P pred, int deadline_ms, int every_ms = 50) const;

  ClusterFootprint footprint() const;
  // "" when nothing of the footprint is left; else what is.
  static std::string left_behind(const ClusterFootprint& f);

 private:
  struct Impairment;
  bool start(int n);
  void record(int k);           // node k's namespaces into the footprint
  std::string plug(int k);      // the switch's script for node k's veths
  std::string bring_up(int k);  // addresses, kebmstr; "" or what failed
  bool fail(const std::string& why) const;
  bool valid(int k, int link) const;
  // Runs "ip -batch -" with `script` in the switch's network namespace.
  // tolerate: go on past failing lines, and do not count them as an error.
  bool switch_ip(const std::string& script, bool tolerate = false);
  bool node_ip(int k, const std::string& script);
  std::string port(int k, int link) const;  // the device on the set's bridge
  std::string bridge(int set, int link) const;
  std::string neighbours(int k, int link) const;
  bool impair(int k, int link, const std::string& filter);
  bool unimpair(int k, int link);
  std::vector<int> links_of(int link) const;

  ClusterOptions opt_;
  std::string dir_;
  std::unique_ptr<Node> switch_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::vector<int>> set_of_;    // [k-1][l]: the set whose bridge holds the port
  std::vector<std::vector<bool>> bridges_;  // [set][l] made
  std::vector<std::vector<std::unique_ptr<Impairment>>> impaired_;  // [k-1][l]
  ClusterFootprint footprint_;
  bool ok_ = false;
  mutable std::mutex mu_;      // error_
  mutable std::mutex net_mu_;  // the switch's state: set_of_, bridges_, impaired_, footprint_
  mutable std::string error_;
};

template <class P>
bool Cluster::until(P pred, int deadline_ms, int every_ms) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
}

}  // namespace qk::testing
