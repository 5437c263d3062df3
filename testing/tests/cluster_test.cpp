// The cluster harness as the multi-node tests use it: whole hosts in namespaces of their own,
// reachable over the switch's links, faults that cut exactly what they name, and nothing left
// behind afterwards.
#include "testing/cluster.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_root.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;

#define SKIP_WITHOUT_CLUSTER()                                                       \
  do {                                                                               \
    if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// One request, 400 ms: enough to show a cut link (a reply never comes late by that much on a
// working one, since no ARP is needed).
bool reaches(Cluster& c, int from, int to, int link) { return c.ping(from, to, link, 400); }

// Up to three requests of a second each, for a link that should work on a loaded machine.
bool reaches_patiently(Cluster& c, int from, int to, int link) {
  return c.ping(from, to, link, 1000, 3);
}

// Every pair and link whose reachability differs from want(from, to, link); "" when none.
template <class W>
std::string unexpected(Cluster& c, W want) {
  std::string out;
  for (int a = 1; a <= c.size(); ++a)
    for (int b = 1; b <= c.size(); ++b)
      for (int l = 0; l < c.links(); ++l) {
        if (a == b) continue;
        bool w = want(a, b, l);
        if ((w ? reaches_patiently(c, a, b, l) : reaches(c, a, b, l)) != w)
          out += "n" + std::to_string(a) + "->n" + std::to_string(b) + " link " +
                 std::to_string(l) + (w ? " unreachable; " : " reachable; ");
      }
  return out;
}

double rtt_ms(Cluster& c, int from, int to, int link) {
  RunResult r =
      c.on(from, {"qk_ping", "-c", "3", "-i", "50", "-W", "2000", Cluster::address(to, link)});
  double best = -1;
  size_t pos = 0;
  while ((pos = r.out.find("reply ", pos)) != std::string::npos) {
    long seq = 0;
    double ms = 0;
    if (std::sscanf(r.out.c_str() + pos, "reply %ld %lf", &seq, &ms) == 2 &&
        (best < 0 || ms < best))
      best = ms;
    ++pos;
  }
  return best;
}

// Three hosts on two links: each is a host of its own, faults cut exactly what they name and
// heal, and once the cluster is gone nothing of it is left.
TEST(Cluster, ThreeHostsFaultsAndNothingLeftBehind) {
  SKIP_WITHOUT_CLUSTER();
  auto t0 = std::chrono::steady_clock::now();
  qk::testing::ClusterFootprint fp;
  {
    Cluster c(
        3,
        {.links = 2, .token_ms = 1000, .programs = {"testdae"}, .env = {"QK_HARNESS_MARK=given"}});
    ASSERT_TRUE(c.ok()) << c.error();
    fp = c.footprint();
    // The check below sees the cluster while it runs.
    std::string running = Cluster::left_behind(fp);
    EXPECT_NE(running.find("process"), std::string::npos) << running;
    EXPECT_NE(running.find("directory"), std::string::npos) << running;

    for (int k = 1; k <= 3; ++k) {
      SCOPED_TRACE("n" + std::to_string(k));
      RunResult r = c.sh(k,
                         "hostname; echo \"$QK_ROOT\" $QK_HARNESS_MARK; cat /etc/hosts; "
                         "awk '$2 == \"/run\" || $2 == \"/dev/shm\" {print $2, $3}' /proc/mounts");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.substr(0, r.out.find('\n')), Cluster::hostname(k));
      EXPECT_NE(r.out.find(c.root(k) + " given\n"), std::string::npos) << r.out;
      for (int j = 1; j <= 3; ++j)
        EXPECT_NE(r.out.find(Cluster::address(j) + "\t" + Cluster::hostname(j) + "\n"),
                  std::string::npos)
            << r.out;
      EXPECT_NE(r.out.find("/run tmpfs"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("/dev/shm tmpfs"), std::string::npos) << r.out;
      EXPECT_EQ(qk::testing::read_file(c.path(k, "/var/qk/cfg/qkwyts.local")), "sched_rr no\n");
      // Its own process controller, as a child of its process 1.
      RunResult s = c.on(k, {"kebstatus", "-a"});
      EXPECT_EQ(s.status, 0) << s.err;
      EXPECT_EQ(c.pids(k, "kebmstr"), std::vector<pid_t>{c.kebmstr_pid(k)});
    }
    // A subsystem defined and started in n2 runs there only; n2's process 1 finds and signals
    // it by name.
    ASSERT_TRUE(c.define(2, "tdae", c.path(2, "/usr/sbin/talm/bin/testdae"), {"-a", "--plain"}))
        << c.error();
    RunResult st = c.start_subsystem(2, "tdae");
    EXPECT_NE(c.start_subsystem(0, "tdae").status, 0) << "n1 has no such subsystem";
    ASSERT_EQ(st.status, 0) << st.out << st.err;
    ASSERT_TRUE(c.until([&] { return c.pids(2, "testdae").size() == 1; }, 5000));
    pid_t dae = c.pids(2, "testdae").at(0);
    EXPECT_TRUE(c.pids(1, "testdae").empty());
    EXPECT_EQ(c.kill(2, "testdae", SIGKILL), 1);
    EXPECT_TRUE(c.until([&] { return !c.alive(2, dae); }, 5000));
    // The test's own network namespace holds none of the cluster's interfaces.
    for (const auto& i : fp.interfaces)
      EXPECT_NE(::access(("/sys/class/net/" + i).c_str(), F_OK), 0) << i;

    struct Phase {
      const char* what;
      std::function<bool()> act;
      std::function<bool(int, int, int)> want;
    };
    auto all = [](int, int, int) { return true; };
    auto split = [](int a, int b, int) { return (a == 3) == (b == 3); };
    auto link1_of_3 = [](int a, int b, int l) { return l != 1 || (a != 3 && b != 3); };
    std::vector<Phase> phases = {
        {"start", [] { return true; }, all},
        {"partition {1,2}|{3}",
         [&] {
           return c.partition({{1, 2}, {3}});
         },
         split},
        {"heal", [&] { return c.heal(); }, all},
        {"n3 link 1 down", [&] { return c.link_down(3, 1); }, link1_of_3},
        {"n3 link 1 up", [&] { return c.link_up(3, 1); }, all},
        {"three sets, the last of the nodes named in none",
         [&] {
           return c.partition({{1}, {2}});
         },
         [](int, int, int) { return false; }},
        {"heal three sets", [&] { return c.heal(); }, all},
        {"partition of link 0 only", [&] { return c.partition({{3}}, 0); },
         [](int a, int b, int l) { return l != 0 || (a == 3) == (b == 3); }},
        {"heal again", [&] { return c.heal(); }, all},
    };
    for (const auto& p : phases) {
      SCOPED_TRACE(p.what);
      ASSERT_TRUE(p.act()) << c.error();
      EXPECT_EQ(unexpected(c, p.want), "");
      if (std::string(p.what) == "partition {1,2}|{3}") {
        // The switch holds the split: n3's ports on bridges of their own.
        RunResult br = c.on_switch({"ip", "-o", "link", "show", "master", "br0"});
        EXPECT_NE(br.out.find("s1l0@"), std::string::npos) << br.out << br.err;
        EXPECT_NE(br.out.find("s2l0@"), std::string::npos) << br.out;
        EXPECT_EQ(br.out.find("s3l0@"), std::string::npos) << br.out;
      }
    }
  }
  EXPECT_EQ(Cluster::left_behind(fp), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

// Commands inside a node: output and status captured apart, input fed, a command that outlives
// its time killed with everything it started; processes found and signalled by name only in
// their own node.
TEST(Cluster, CommandsAndProcessesStayInTheirNode) {
  SKIP_WITHOUT_CLUSTER();
  Cluster c(2, {.kebmstr = false});
  ASSERT_TRUE(c.ok()) << c.error();

  struct Case {
    std::vector<std::string> argv;
    std::string input;
    int timeout_ms;
    int status;
    std::string out, err;
    bool timed_out;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, "", 5000, 3, "out\n", "err\n", false},
      {{"/bin/cat"}, "fed\nlines\n", 5000, 0, "fed\nlines\n", "", false},
      {{"/bin/sh", "-c", "kill -9 $$"}, "", 5000, 128 + 9, "", "", false},
      {{"/bin/sh", "-c", "echo before; sleep 60 & sleep 60"},
       "",
       300,
       128 + 9,
       "before\n",
       "",
       true},
      {{"no-such-program-here"}, "", 5000, -1, "", "no program no-such-program-here", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.argv[0] + " " + (k.argv.size() > 2 ? k.argv[2] : ""));
    auto t = std::chrono::steady_clock::now();
    RunResult r = c.on(1, k.argv, k.timeout_ms, {}, k.input);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(r.timed_out, k.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(5));
  }
  // The timed-out command's background sleep went with its session.
  EXPECT_TRUE(c.pids(1, "sleep").empty());
  // A program a command leaves running goes on writing to the command's output unharmed, and
  // the command's answer does not wait for it.
  auto t = std::chrono::steady_clock::now();
  RunResult bg = c.sh(1,
                      "(sleep 2; echo later; echo later >&2; echo done > \"$QK_ROOT/bg\") &"
                      " echo now");
  EXPECT_EQ(bg.out, "now\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::milliseconds(1500));
  EXPECT_TRUE(c.until([&] { return qk::testing::read_file(c.path(1, "/bg")) == "done\n"; }, 5000));
  // A program gets argv[0] as written (programs name themselves by it in messages).
  EXPECT_EQ(c.on(1, {"sh", "-c", "tr '\\0' ' ' < /proc/$$/cmdline"}).out.substr(0, 6), "sh -c ");
  // Environment entries reach the command.
  EXPECT_EQ(c.on(1, {"/bin/sh", "-c", "echo $X"}, 5000, {"X=given"}).out, "given\n");

  pid_t p = c.spawn(2, {"sleep", "300"});
  ASSERT_GT(p, 1) << c.error();
  EXPECT_EQ(c.pids(2, "sleep"), std::vector<pid_t>{p});
  EXPECT_TRUE(c.pids(1, "sleep").empty()) << "node 1 sees node 2's processes";
  EXPECT_TRUE(c.alive(2, p));
  EXPECT_EQ(c.kill(1, "sleep", SIGKILL), 0);
  EXPECT_TRUE(c.alive(2, p));
  EXPECT_EQ(c.kill(2, "sleep", SIGKILL), 1);
  int st = c.wait_exit(2, p, 5000);
  ASSERT_GE(st, 0);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  // Process 1 never signals itself, all processes, or its own group.
  for (pid_t bad : {1, 0, -1}) EXPECT_FALSE(c.kill(1, bad, SIGKILL)) << bad;
  EXPECT_EQ(c.on(1, {"/bin/true"}).status, 0);
}

// A host that fails ends with everything in it and drops off the network; booted again on the
// same root it keeps what was stored there, gets a new process controller, and comes back into
// the set of the partition it was in.
TEST(Cluster, AHostFailsAndBootsAgain) {
  SKIP_WITHOUT_CLUSTER();
  Cluster c(3, {.links = 2});
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_EQ(c.sh(3, "echo kept > \"$QK_ROOT/stored\"").status, 0);
  ASSERT_TRUE(c.stop_node(3)) << c.error();
  EXPECT_FALSE(c.running(3));
  EXPECT_NE(c.on(3, {"/bin/true"}).status, 0);
  EXPECT_FALSE(reaches(c, 1, 3, 0));
  EXPECT_FALSE(reaches(c, 1, 3, 1));
  // Faults elsewhere go on while it is down.
  ASSERT_TRUE(c.partition({{1, 2}, {3}})) << c.error();
  EXPECT_TRUE(reaches_patiently(c, 1, 2, 0));

  ASSERT_TRUE(c.restart_node(3)) << c.error();
  EXPECT_TRUE(c.running(3));
  EXPECT_EQ(c.sh(3, "hostname; cat \"$QK_ROOT/stored\"").out, "n3\nkept\n");
  EXPECT_EQ(c.on(3, {"kebstatus", "-a"}).status, 0);
  EXPECT_GT(c.kebmstr_pid(3), 0);
  EXPECT_EQ(unexpected(c, [](int a, int b, int) { return (a == 3) == (b == 3); }), "");
  ASSERT_TRUE(c.heal()) << c.error();
  EXPECT_EQ(unexpected(c, [](int, int, int) { return true; }), "");
}

// What the harness cannot do is refused with a reason, and leaves the network as it was.
TEST(Cluster, RefusesWhatItCannotDo) {
  SKIP_WITHOUT_CLUSTER();
  for (auto [n, links] : {std::pair{1, 1}, {33, 1}, {2, 0}, {2, 9}}) {
    Cluster bad(n, {.links = links, .kebmstr = false});
    EXPECT_FALSE(bad.ok()) << n << " nodes, " << links << " links";
    EXPECT_NE(bad.error(), "");
  }
  Cluster c(2, {.links = 1, .kebmstr = false});
  ASSERT_TRUE(c.ok()) << c.error();
  struct Case {
    const char* what;
    std::function<bool()> act;
  };
  const Case cases[] = {
      {"a node in two sets",
       [&] {
         return c.partition({{1}, {1, 2}});
       }},
      {"no such node in a set",
       [&] {
         return c.partition({{1}, {3}});
       }},
      {"node 0 in a set", [&] { return c.partition({{0}}); }},
      {"no such link to partition", [&] { return c.partition({{1}}, 1); }},
      {"no such link to take down", [&] { return c.link_down(1, 1); }},
      {"no such node to take down", [&] { return c.link_down(3, 0); }},
      {"a negative delay", [&] { return c.delay(1, -5); }},
      {"a loss over 100 percent", [&] { return c.loss(1, 101); }},
      {"no such node to stop", [&] { return c.stop_node(0); }},
      {"no such node to run on", [&] { return c.on(3, {"/bin/true"}).status == 0; }},
      {"no such node to install into", [&] { return c.install(3, "/bin/true"); }},
      {"no such program to install", [&] { return c.install(1, "no-such-program-here"); }},
  };
  for (const auto& k : cases) EXPECT_FALSE(k.act()) << k.what;
  EXPECT_NE(c.error(), "");
  EXPECT_TRUE(reaches_patiently(c, 1, 2, 0));
  EXPECT_TRUE(reaches_patiently(c, 2, 1, 0));
}

// Eight hosts come up in the default suite, each with its daemons defined: every one reaches
// the first and the first every one.
TEST(Cluster, EightHostsReachEachOther) {
  SKIP_WITHOUT_CLUSTER();
  auto t0 = std::chrono::steady_clock::now();
  Cluster c(8, {.links = 1, .keb_setup = true, .test_stage = true});
  ASSERT_TRUE(c.ok()) << c.error();
  for (int k = 1; k <= 8; ++k) {
    EXPECT_EQ(c.on(k, {"hostname"}).out, Cluster::hostname(k) + "\n");
    EXPECT_EQ(::access(c.path(k, "/usr/sbin/talm/cfg/rmdefs/ZOV.TestRM.mdef").c_str(), F_OK), 0);
    // Each node's own daemons are defined in its own process controller.
    RunResult r = c.on(k, {"kebstatus", "-s", "qkqor"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  std::string miss;
  for (int k = 2; k <= 8; ++k) {
    if (!reaches_patiently(c, 1, k, 0)) miss += "n1->n" + std::to_string(k) + " ";
    if (!reaches_patiently(c, k, 1, 0)) miss += "n" + std::to_string(k) + "->n1 ";
  }
  EXPECT_EQ(miss, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

// Delay and loss on one node's link, through a hub and a filter between two taps; a partition
// still moves the delayed node's port, and clearing gives the plain link back.
TEST(Cluster, DelayAndLossOnOneLink) {
  SKIP_WITHOUT_CLUSTER();
  if (!Cluster::impairment_available()) GTEST_SKIP() << "no vde_switch, wirefilter or tun";
  qk::testing::ClusterFootprint fp;
  {
    Cluster c(3, {.links = 2, .kebmstr = false});
    ASSERT_TRUE(c.ok()) << c.error();
    double plain = rtt_ms(c, 1, 3, 0);
    ASSERT_GE(plain, 0);

    ASSERT_TRUE(c.delay(3, 100, 0)) << c.error();
    ASSERT_TRUE(c.until([&] { return reaches(c, 1, 3, 0); }, 5000)) << c.log(3);
    double slow = rtt_ms(c, 1, 3, 0);
    // Both directions: one alone would give about 100 ms (the filter keeps time to a ms or so).
    EXPECT_GE(slow, 180.0) << "a delay works in both directions";
    EXPECT_LT(slow, 1500.0);
    EXPECT_LT(rtt_ms(c, 1, 3, 1), 100.0) << "the other link is not delayed";
    EXPECT_LT(rtt_ms(c, 1, 2, 0), 100.0) << "other nodes are not delayed";

    ASSERT_TRUE(c.partition({{1, 2}, {3}})) << c.error();
    EXPECT_FALSE(reaches(c, 1, 3, 0));
    ASSERT_TRUE(c.heal()) << c.error();
    EXPECT_TRUE(c.until([&] { return reaches(c, 1, 3, 0); }, 5000));

    ASSERT_TRUE(c.loss(3, 100, 0)) << c.error();
    EXPECT_FALSE(reaches(c, 1, 3, 0));
    EXPECT_TRUE(reaches_patiently(c, 1, 3, 1));

    ASSERT_TRUE(c.clear_impairment(3)) << c.error();
    EXPECT_TRUE(c.until([&] { return reaches(c, 1, 3, 0); }, 5000));
    double back = rtt_ms(c, 1, 3, 0);
    EXPECT_GE(back, 0);
    EXPECT_LT(back, 100.0);
    // A filter left in place goes with the cluster too.
    ASSERT_TRUE(c.delay(2, 10, 1)) << c.error();
    fp = c.footprint();
  }
  EXPECT_EQ(Cluster::left_behind(fp), "");
}

}  // namespace
