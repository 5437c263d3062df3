// The README's "Forming a peer domain", run as it stands on three test hosts: each host starts
// its node with run.sh (the shared set-up scripts/node.sh) inside its own namespaces, and every
// marked block of the section runs verbatim, in order, on the hosts its marker names. Between
// the blocks the test checks what the section says a user sees: every node online everywhere,
// a change seen on all, quorum, a node stopped by run.sh leaving nothing behind and coming
// back, the domain offline everywhere and removed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/cluster.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;

constexpr int kHosts = 3;

// One marked block: its step name, where it runs ("every node", "n1", ...) and its commands.
struct Block {
  std::string step, where, script;
};

// The marked blocks of the README's section, in order. A marker "<!-- domain-procedure STEP on
// WHERE -->" heads the first indented block after it (the commands; an example of output
// follows after a blank line and is not run); "<!-- domain-procedure end -->" ends them.
std::vector<Block> procedure(const std::string& readme, std::string* why) {
  std::vector<Block> out;
  size_t at = readme.find("\n## Forming a peer domain\n");
  if (at == std::string::npos) {
    *why = "no section \"Forming a peer domain\"";
    return {};
  }
  size_t end = readme.find("\n## ", at + 1);
  std::istringstream in(readme.substr(at, end == std::string::npos ? end : end - at));
  const std::string mark = "<!-- domain-procedure ";
  std::string line;
  Block* open = nullptr;
  bool in_code = false, ended = false;
  while (std::getline(in, line)) {
    if (line.rfind(mark, 0) == 0) {
      std::string body = line.substr(mark.size());
      body = body.substr(0, body.rfind(" -->"));
      if (body == "end") {
        ended = true;
        break;
      }
      size_t on = body.find(" on ");
      if (on == std::string::npos) {
        *why = "marker without \" on \": " + line;
        return {};
      }
      out.push_back({body.substr(0, on), body.substr(on + 4), ""});
      open = &out.back();
      in_code = false;
      continue;
    }
    if (!open) continue;
    if (line.rfind("    ", 0) == 0) {
      in_code = true;
      open->script += line.substr(4) + "\n";
    } else if (in_code || !line.empty()) {
      // The first indented block is over (or prose came first: nothing to run).
      if (in_code) open = nullptr;
    }
  }
  if (!ended) *why = "no end marker";
  for (const Block& b : out)
    if (b.script.empty()) *why = "marker \"" + b.step + "\" heads no commands";
  return ended ? out : std::vector<Block>{};
}

const Block* find(const std::vector<Block>& blocks, const std::string& step) {
  for (const Block& b : blocks)
    if (b.step == step) return &b;
  return nullptr;
}

// Processes of the machine whose QK_ROOT is `root`, but for the test host's own.
std::vector<std::string> processes_of(const std::string& root) {
  std::vector<std::string> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string p = e->d_name;
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = qk::testing::read_file("/proc/" + p + "/environ");
    std::string want = "QK_ROOT=" + root;
    bool mine = false;
    for (size_t at = 0; at < env.size();) {
      size_t z = env.find('\0', at);
      if (z == std::string::npos) z = env.size();
      if (env.compare(at, z - at, want) == 0) mine = true;
      at = z + 1;
    }
    if (!mine) continue;
    std::string comm = qk::testing::read_file("/proc/" + p + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // The test host itself: its process 1 and the holder of its namespaces.
    if (comm == "qk_nsinit" || comm == "unshare") continue;
    out.push_back(p + " " + comm);
  }
  closedir(d);
  return out;
}

class ReadmeDomain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    blocks = procedure(qk::testing::read_file(qk::testing::source_dir() + "/README.md"), &why);
    ASSERT_TRUE(why.empty()) << why;
    const char* b = std::getenv("QK_BUILD");
    ASSERT_NE(b, nullptr) << "QK_BUILD names the build";
    build = b;
    // The hosts start their nodes themselves, as a user does on a machine.
    qk::testing::ClusterOptions o;
    o.kebmstr = false;
    c = std::make_unique<Cluster>(kHosts, o);
    ASSERT_TRUE(c->ok()) << c->error();
  }
  void TearDown() override {
    if (!c) return;
    for (int k = 1; k <= kHosts; ++k)
      if (c->running(k))
        c->on(k, {"/bin/bash", qk::testing::source_dir() + "/run.sh", "stop"}, 120000, env(k));
  }

  // What a user's shell holds on host k after the README's export line (run.sh's node under
  // this host's root, with the test build).
  std::vector<std::string> env(int k) const {
    return {"QK_SKIP_BUILD=1", "QK_BUILD_DIR=" + build, "QK_NODE_ROOT=" + c->root(k),
            "QK_ROOT=" + c->root(k), "PATH=" + build + "/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  }
  // A script run in the top of the source tree on host k.
  RunResult run(int k, const std::string& script, int ms = 180000) {
    return c->on(k, {"/bin/bash", "-e", "-c", "cd '" + qk::testing::source_dir() + "'\n" + script},
                 ms, env(k));
  }
  // The hosts a block runs on.
  std::vector<int> hosts_of(const Block& b) const {
    if (b.where.rfind("every node", 0) == 0) {
      std::vector<int> all;
      for (int k = 1; k <= kHosts; ++k) all.push_back(k);
      return all;
    }
    for (int k = 1; k <= kHosts; ++k)
      if (b.where == Cluster::hostname(k)) return {k};
    return {};
  }
  // Runs step `step` on its hosts (at once on each); each host's result.
  std::vector<RunResult> step(const std::string& name, int ms = 180000) {
    const Block* b = find(blocks, name);
    EXPECT_NE(b, nullptr) << "no step " << name << " in the README";
    std::vector<RunResult> results(kHosts + 1);
    if (!b) return results;
    std::vector<int> hosts = hosts_of(*b);
    EXPECT_FALSE(hosts.empty()) << name << ": no host \"" << b->where << "\"";
    std::vector<std::thread> threads;
    for (int k : hosts)
      threads.emplace_back([&, k] { results[size_t(k)] = run(k, b->script, ms); });
    for (std::thread& t : threads) t.join();
    return results;
  }
  void expect_ran(const std::string& name, const std::vector<RunResult>& r) {
    const Block* b = find(blocks, name);
    if (!b) return;
    for (int k : hosts_of(*b))
      EXPECT_EQ(r[size_t(k)].status, 0)
          << name << " on n" << k << ":\n"
          << b->script << r[size_t(k)].out << r[size_t(k)].err << c->log(k);
  }
  // Runs a step until every host it runs on passes `ok`, or the deadline passes.
  bool step_until(const std::string& name, const std::function<bool(int, const RunResult&)>& ok,
                  int deadline_ms, std::string* last) {
    const Block* b = find(blocks, name);
    if (!b) return false;
    return c->until(
        [&] {
          std::vector<RunResult> r = step(name, 60000);
          last->clear();
          bool all = true;
          for (int k : hosts_of(*b)) {
            *last += "n" + std::to_string(k) + ":\n" + r[size_t(k)].out + r[size_t(k)].err;
            if (!ok(k, r[size_t(k)])) all = false;
          }
          return all;
        },
        deadline_ms, 500);
  }
  static bool lists(const std::string& out, int n, const std::string& state) {
    return out.find("Name::" + Cluster::hostname(n) + "::OpState::" + state) != std::string::npos;
  }
  std::string errlogs() {
    std::string s;
    for (int k = 1; k <= kHosts; ++k)
      s += "n" + std::to_string(k) + " errlog:\n" +
           qk::testing::read_file(c->path(k, "/var/adm/qk/errlog"));
    return s;
  }

  std::vector<Block> blocks;
  std::string build;
  std::unique_ptr<Cluster> c;
};

TEST_F(ReadmeDomain, TheSectionRunsAsWrittenOnThreeHosts) {
  // Deadlines from the ring: membership settles within the failure-detection time; forming a
  // domain takes a ring and a group over it plus each manager's start, allowed ten of those.
  const int ring = c->detect_ms();
  const int online_ms = 15 * ring;

  expect_ran("prepare", step("prepare"));
  ASSERT_FALSE(HasFailure());

  // Each host's key, trusted on every other host with the commands it printed.
  std::vector<RunResult> keys = step("key");
  for (int k = 1; k <= kHosts; ++k) {
    ASSERT_EQ(keys[size_t(k)].status, 0) << keys[size_t(k)].err;
    const std::string& printed = keys[size_t(k)].out;
    EXPECT_NE(printed.find("qksthl -a -n " + Cluster::hostname(k) + " -m "), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("qksthl -a -n " + Cluster::address(k) + " -m "), std::string::npos)
        << printed;
    for (int other = 1; other <= kHosts; ++other) {
      if (other == k) continue;
      RunResult t = run(other, printed);
      ASSERT_EQ(t.status, 0) << "n" << other << " trusting n" << k << ": " << t.out << t.err;
    }
  }

  std::vector<RunResult> defined = step("define");
  expect_ran("define", defined);
  ASSERT_FALSE(HasFailure()) << errlogs();
  expect_ran("online", step("online"));

  // Every host lists every node online, and its status shows the domain's services and engine.
  std::string last;
  auto all_online = [&](int, const RunResult& r) {
    for (int n = 1; n <= kHosts; ++n)
      if (!lists(r.out, n, "1")) return false;
    return true;
  };
  ASSERT_TRUE(step_until("list", all_online, online_ms, &last)) << last << errlogs();
  for (const char* shown : {"peer domain d3", " qkwyts ", " qkwygs ", "cluster engine /"})
    EXPECT_NE(last.find(shown), std::string::npos) << shown << " in\n" << last;
  EXPECT_EQ(last.find("cluster engine inoperative"), std::string::npos) << last;

  ASSERT_TRUE(step_until(
      "quorum",
      [](int, const RunResult& r) {
        return r.out.find("OpState::1::OpQuorumState::0") != std::string::npos &&
               r.out.find("Operator") != std::string::npos;
      },
      online_ms, &last))
      << last;
  // A change on one host, seen on every host (a commit reaches every member within a round of
  // the ring's messages), and undone the same way.
  auto shows = [](const std::string& value) {
    return [value](int, const RunResult& r) { return r.out == value + "\n"; };
  };
  expect_ran("change", step("change"));
  EXPECT_TRUE(step_until("seen", shows("Fail"), 2 * ring, &last)) << last;
  expect_ran("undo", step("undo"));
  EXPECT_TRUE(step_until("seen", shows("Operator"), 2 * ring, &last)) << last;

  // run.sh stop on a host of the online domain leaves none of its processes, the cluster
  // engine included, even when its topology services hangs and so cannot end the engine
  // itself; the others lose it within the ring's detection time and keep quorum.
  ASSERT_FALSE(c->pids(3, "corosync").empty()) << "no engine on n3";
  ASSERT_EQ(c->kill(3, "qkwyts", SIGSTOP), 1);
  RunResult stopped =
      c->on(3, {"/bin/bash", qk::testing::source_dir() + "/run.sh", "stop"}, 120000, env(3));
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  std::vector<std::string> left;
  EXPECT_TRUE(c->until([&] { return (left = processes_of(c->root(3))).empty(); }, 5000, 100))
      << testing::PrintToString(left);
  for (int k : {1, 2}) EXPECT_FALSE(c->pids(k, "corosync").empty()) << "n" << k << "'s engine";
  EXPECT_TRUE(c->until(
      [&] {
        RunResult r = c->on(1, {"showres-api", "-n", "-s", "ZOV.PeerNode::::Name::OpState"}, 30000,
                            {"QK_MANAGEMENT_SCOPE=2"});
        RunResult q =
            c->on(1, {"showres-api", "-n", "-s", "ZOV.PeerDomain::Name=='d3'::OpQuorumState"});
        return lists(r.out, 3, "2") && q.out.find("OpQuorumState::0") != std::string::npos;
      },
      4 * ring, 250))
      << "n3 still listed online, or n1 without quorum";

  // Started again as the section says: back online by itself.
  expect_ran("restart", step("restart"));
  ASSERT_TRUE(step_until("list", all_online, online_ms, &last)) << last << errlogs();

  // Offline from n3: every host sees the domain offline.
  expect_ran("offline", step("offline"));
  EXPECT_TRUE(c->until(
      [&] {
        for (int k = 1; k <= kHosts; ++k) {
          RunResult r =
              c->on(k, {"showres-api", "-n", "-s", "ZOV.PeerDomain::Name=='d3'::OpState"});
          if (r.out.find("OpState::2") == std::string::npos) return false;
        }
        return true;
      },
      5 * ring, 250))
      << errlogs();

  std::vector<RunResult> removed = step("remove");
  expect_ran("remove", removed);
  // Gone from every node's domain list.
  EXPECT_TRUE(c->until(
      [&] {
        for (int k = 1; k <= kHosts; ++k)
          if (qk::testing::read_file(c->path(k, "/var/qk/cfg/clusters")).find(" d3") !=
              std::string::npos)
            return false;
        return true;
      },
      5 * ring, 250))
      << [&] {
           std::string lists;
           for (int k = 1; k <= kHosts; ++k)
             lists += "n" + std::to_string(k) +
                      " domains: " + qk::testing::read_file(c->path(k, "/var/qk/cfg/clusters"));
           return lists;
         }();

  // run.sh stop of a node outside a domain leaves nothing either.
  for (int k = 1; k <= kHosts; ++k) {
    RunResult r =
        c->on(k, {"/bin/bash", qk::testing::source_dir() + "/run.sh", "stop"}, 120000, env(k));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(c->until([&] { return (left = processes_of(c->root(k))).empty(); }, 5000, 100))
        << "n" << k << ": " << testing::PrintToString(left);
  }
}

}  // namespace
