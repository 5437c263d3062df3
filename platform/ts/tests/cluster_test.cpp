// Topology services on rings of test hosts: qkwyts defined by qkwytsctrl and started by the
// process controller on each node, as the configuration manager does it, with the engine's
// own tools run inside the nodes to see the ring.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ts/tests/domain_fixture.h"
#include "platform/ts/ts_adapter.h"
#include "platform/ts/ts_sock.h"

namespace {

using namespace ts_test;
using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A client of a node's adapter-status socket.
struct AdapterClient {
  int fd = -1;
  ts::Decoder d;
  ts::Hello hello;
  std::map<std::pair<int, int>, bool> state;  // (link, node) -> up
  ~AdapterClient() {
    if (fd >= 0) ::close(fd);
  }
  bool open(const std::string& path) {
    fd = ts::connectUnix(path);
    return fd >= 0;
  }
  // Reads what is there within ms; false when the stream broke or ended.
  bool pump(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    uint8_t buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    d.feed(buf, size_t(n));
    ts::Frame f;
    int r;
    while ((r = d.next(f)) == 1) {
      if (f.type == ts::kHello) hello = f.hello;
      if (f.type == ts::kSnapshot) state.clear();
      for (const ts::AdapterState& e : f.entries) state[{e.link, int(e.node)}] = e.up;
    }
    return r == 0;
  }
  template <class P>
  bool until(P pred, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (Clock::now() >= end || !pump(50)) return pred();
    }
    return true;
  }
};

// Three nodes: the ring forms within 5 s of the starts; an engine killed on n3 is dropped
// within 2.2 x token + 0.5 s and takes its qkwyts with it (the controller starts it again);
// a normal stop of n2's qkwyts is a clean leave, seen within 1 s.
TEST(TopologyServices, RingOfThreeJoinsDropsAKilledEngineAndSeesALeave) {
  if (std::string why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  Cluster c(3, {.links = 2, .token_ms = 1000});
  ASSERT_TRUE(c.ok()) << c.error();
  TsDomain d(c);
  std::string list = d.define(3, 2);
  ASSERT_NE(list.find("NETWORK 1 "), std::string::npos) << list;
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ(qk::testing::read_file(c.path(k, d.cfg("qkwyts.cfg"))), "PORT 12347\n");
  // A respawned daemon would bring a new engine back before the ring noticed the loss of the
  // old one, so n3's first instance runs without respawn.
  ASSERT_EQ(c.on(3, {"kebchsys", "-s", "qkwyts", "-O"}).status, 0);
  auto t0 = Clock::now();
  ASSERT_TRUE(d.startAll(3));
  ASSERT_TRUE(c.until([&] { return d.sees(1, {1, 2, 3}); }, 5000 - int(msSince(t0))))
      << "n1 sees " << d.members(1).size() << "\n"
      << c.log(1);
  std::printf("ring of 3 formed %lld ms after the first start\n", (long long)msSince(t0));

  // The engine's files lie under the domain's directories of the node's root.
  std::string conf = qk::testing::read_file(c.path(1, "/var/qk/" + kId + "/run/qkwyts/corosync.conf"));
  EXPECT_NE(conf.find("\tnodeid: 3\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\ttoken: 1000\n"), std::string::npos) << conf;
  EXPECT_NE(qk::testing::read_file(c.path(1, "/var/qk/" + kId + "/log/qkwyts/corosync.log")), "");

  // kill -9 of n3's engine (n3's qkwyts runs without respawn, see above).
  pid_t q3 = d.pidOf(3, "qkwyts");
  ASSERT_GT(q3, 0);
  int64_t killedAt = TsDomain::dayMs();
  ASSERT_EQ(c.kill(3, "corosync", SIGKILL), 1);
  EXPECT_TRUE(c.until([&] { return d.sees(1, {1, 2}); }, c.detect_ms() + 1000, 20))
      << "n1 still sees " << d.members(1).size();
  int64_t dropped = d.loggedAfter(1, "Members left: 3", killedAt);
  EXPECT_GE(dropped, 0) << "n1's engine logged no new ring without n3";
  EXPECT_LE(dropped, c.token_ms() * 22 / 10 + 500);
  std::printf("n1's engine formed a ring without n3 %lld ms after the kill\n", (long long)dropped);
  EXPECT_TRUE(c.until([&] { return d.pidOf(3, "qkwyts") < 0; }, 2000))
      << "n3's qkwyts did not end";
  // With respawn (as qkwytsctrl defines it) the controller starts a new daemon and engine.
  ASSERT_EQ(c.on(3, {"kebchsys", "-s", "qkwyts", "-R"}).status, 0);
  ASSERT_EQ(d.start(3).status, 0);
  ASSERT_TRUE(c.until([&] { return d.sees(1, {1, 2, 3}); }, 10000)) << c.log(3);
  q3 = d.pidOf(3, "qkwyts");
  ASSERT_EQ(c.kill(3, "corosync", SIGKILL), 1);
  EXPECT_TRUE(c.until([&] { pid_t p = d.pidOf(3, "qkwyts"); return p > 0 && p != q3; }, 5000))
      << "no new qkwyts on n3";
  // (An engine back within the detection time shows as joined and left in one new ring.)
  EXPECT_TRUE(c.until(
      [&] { return d.sees(1, {1, 2, 3}) && d.sees(2, {1, 2, 3}) && d.sees(3, {1, 2, 3}); },
      15000))
      << c.log(3);
  qk::testing::sleep_ms(1000);  // let the new engine's links settle before the next change

  // A normal stop of n2's qkwyts.
  int64_t haltAt = TsDomain::dayMs();
  RunResult r = c.on(2, {"kebhalt", "-s", "qkwyts"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(c.until([&] { return d.sees(1, {1, 3}); }, c.detect_ms(), 20))
      << "n1 sees " << d.members(1).size();
  int64_t left = d.loggedAfter(1, "Members left: 2", haltAt);
  EXPECT_GE(left, 0) << "n1's engine logged no ring without n2";
  EXPECT_LE(left, 1000);
  std::printf("n1's engine formed a ring without n2 %lld ms after kebhalt\n", (long long)left);
  EXPECT_TRUE(c.until([&] { return d.pidOf(2, "corosync") < 0 && d.pidOf(2, "qkwyts") < 0; },
                      5000))
      << "n2's engine or daemon still runs";

  // n2 back; then a partition {n1, n2} | {n3} and its heal.
  ASSERT_EQ(d.start(2).status, 0);
  ASSERT_TRUE(c.until([&] { return d.sees(1, {1, 2, 3}); }, 10000));
  ASSERT_TRUE(c.partition({{1, 2}, {3}})) << c.error();
  EXPECT_TRUE(c.until([&] { return d.sees(1, {1, 2}) && d.sees(3, {3}); }, c.detect_ms() + 2000))
      << "n1 sees " << d.members(1).size() << ", n3 " << d.members(3).size();
  ASSERT_TRUE(c.heal()) << c.error();
  EXPECT_TRUE(c.until([&] { return d.sees(1, {1, 2, 3}) && d.sees(3, {1, 2, 3}); },
                      c.detect_ms() + 5000));
}

// Four nodes, three in the list at first: the dead-man switch requests, adapter status on the
// socket following a link going down and up, a fourth node added by refresh without restarting
// the running engines, a token change by refresh, and the definition removed again.
TEST(TopologyServices, RefreshGrowsTheRingArmsTheSwitchAndReportsAdapters) {
  if (std::string why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  Cluster c(4, {.links = 2, .token_ms = 1000, .programs = {"qk_subsysreq"}});
  ASSERT_TRUE(c.ok()) << c.error();
  TsDomain d(c);
  ASSERT_NE(d.define(4, 2, 3), "");
  ASSERT_TRUE(d.startAll(3));
  ASSERT_TRUE(c.until([&] { return d.sees(1, {1, 2, 3}); }, 10000)) << c.log(1);

  // Requests 556 and 557 as the configuration manager sends them.
  auto longStatus = [&](int k) { return c.on(k, {"kebstatus", "-l", "-s", "qkwyts"}).out; };
  EXPECT_NE(longStatus(1).find("disarmed"), std::string::npos) << longStatus(1);
  RunResult r = c.on(1, {c.path(1, "/usr/sbin/talm/bin/qk_subsysreq"), "qkwyts", "556", "-g 10 -h 1"});
  EXPECT_EQ(r.out, "status 0\n") << r.err;
  EXPECT_NE(longStatus(1).find("armed (-g 10 -h 1)"), std::string::npos) << longStatus(1);
  for (const char* bad : {"-g 10", "-g x -h 1", "-h 9 -g 10", "-g 10 -h 1 -x 2"}) {
    r = c.on(1, {c.path(1, "/usr/sbin/talm/bin/qk_subsysreq"), "qkwyts", "556", bad});
    EXPECT_NE(r.status, 0) << bad << ": " << r.out;
  }
  EXPECT_NE(longStatus(1).find("armed (-g 10 -h 1)"), std::string::npos)
      << "a refused request leaves the switch as it was";
  r = c.on(1, {c.path(1, "/usr/sbin/talm/bin/qk_subsysreq"), "qkwyts", "557"});
  EXPECT_EQ(r.out, "status 0\n") << r.err;
  EXPECT_NE(longStatus(1).find("disarmed"), std::string::npos) << longStatus(1);

  // Adapter status on n1's socket: every listed adapter up, then n3's second link down and up.
  AdapterClient a;
  ASSERT_TRUE(a.open(c.path(1, "/var/qk/" + kId + "/soc/qkwyts/server_socket")));
  auto all = [&](bool up, int n) {
    if (int(a.state.size()) != 2 * n) return false;
    for (auto& [k, v] : a.state)
      if (v != up) return false;
    return true;
  };
  EXPECT_TRUE(a.until([&] { return all(true, 3); }, 5000)) << a.state.size();
  EXPECT_EQ(a.hello.node, 1u);
  EXPECT_EQ(a.hello.links, 2);
  int64_t downAt = TsDomain::dayMs();
  ASSERT_TRUE(c.link_down(3, 1)) << c.error();
  auto tDown = Clock::now();
  // Links that came up seconds ago are judged with a longer timeout (the engine starts at ten
  // times the configured one and lowers it step by step), so the bound here is the ring's.
  EXPECT_TRUE(a.until([&] { return !a.state[std::make_pair(1, 3)]; }, c.detect_ms() + 1000));
  std::printf("n3's second adapter reported down %lld ms after its link went down (the engine "
              "saw it after %lld ms)\n",
              (long long)msSince(tDown), (long long)d.loggedAfter(1, "host: 3 link: 1 is down", downAt));
  EXPECT_TRUE((a.state[{0, 3}])) << "only that adapter";
  EXPECT_TRUE(d.sees(1, {1, 2, 3})) << "one link down is no host failure";
  ASSERT_TRUE(c.link_up(3, 1)) << c.error();
  EXPECT_TRUE(a.until([&] { return a.state[std::make_pair(1, 3)]; }, c.detect_ms() + 3000));

  // n4 joins by refresh; the running engines stay. n4 has no adapter on the second network:
  // the same link count everywhere, with a placeholder there that is never reported.
  std::vector<pid_t> engines;
  for (int k = 1; k <= 3; ++k) engines.push_back(d.pidOf(k, "corosync"));
  std::string list4 = d.build(4, 2, 2, 4);
  for (int k = 1; k <= 4; ++k) ASSERT_TRUE(d.installList(k, list4));
  for (int k = 1; k <= 3; ++k) {
    r = c.on(k, {"refresh", "-s", "qkwyts"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  ASSERT_EQ(d.start(4).status, 0);
  EXPECT_TRUE(c.until([&] { return d.sees(1, {1, 2, 3, 4}); }, 10000)) << c.log(4);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(d.pidOf(k, "corosync"), engines[size_t(k - 1)]) << k;
  EXPECT_TRUE(a.until([&] { return a.state.size() == 7 && a.state[std::make_pair(0, 4)]; }, 5000))
      << "a new snapshot with n4's one adapter";
  EXPECT_EQ(a.state.count({1, 4}), 0u) << "no adapter for the placeholder";
  std::string conf4 = qk::testing::read_file(c.path(4, "/var/qk/" + kId + "/run/qkwyts/corosync.conf"));
  EXPECT_NE(conf4.find("\t\tnodeid: 4\n\t\tname: n4\n\t\tring0_addr: 198.18.1.4\n"
                       "\t\tring1_addr: 127.2.0.4\n"),
            std::string::npos)
      << conf4;

  // A refresh that leaves the machine list as it was (a committed change that did not touch
  // the topology) reloads nothing; the change after it still reaches the running engines.
  for (int k = 1; k <= 4; ++k) {
    EXPECT_EQ(c.on(k, {"refresh", "-s", "qkwyts"}).status, 0);
    EXPECT_TRUE(c.until(
        [&] {
          return c.on(k, {"kebstatus", "-l", "-s", "qkwyts"}).out.find("unchanged") !=
                 std::string::npos;
        },
        3000))
        << k << ": " << c.on(k, {"kebstatus", "-l", "-s", "qkwyts"}).out;
  }

  // n3's second adapter moves to another address of its network (the interface's address
  // changed): a refresh on every node takes it into the running engines, which keep running,
  // and every node reaches n3 on that link at the new address. The token change below moves
  // it back the same way.
  const std::string movedTo = "198.18.2.103";
  r = c.on(3, {"ip", "addr", "add", movedTo + "/24", "dev", "e1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string moved = d.build(4, 2, 2, 4, {{{3, 1}, movedTo}});
  ASSERT_NE(moved.find(movedTo), std::string::npos) << moved;
  for (int k = 1; k <= 4; ++k) ASSERT_TRUE(d.installList(k, moved));
  for (int k = 1; k <= 4; ++k) {
    r = c.on(k, {"refresh", "-s", "qkwyts"});
    EXPECT_EQ(r.status, 0) << k << ": " << r.out << r.err;
    EXPECT_EQ(longStatus(k).find("failed"), std::string::npos) << k << ": " << longStatus(k);
  }
  auto ring1At = [&](int k, const std::string& address) {
    return c.on(k, {"corosync-cmapctl", "-b", "nodelist.node"})
               .out.find("ring1_addr (str) = " + address) != std::string::npos;
  };
  for (int k = 1; k <= 4; ++k)
    EXPECT_TRUE(c.until([&] { return ring1At(k, movedTo); }, 3000))
        << k << ": " << c.on(k, {"corosync-cmapctl", "-b", "nodelist.node"}).out;
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(d.pidOf(k, "corosync"), engines[size_t(k - 1)]) << k;
  EXPECT_TRUE(c.until(
      [&] {
        std::string s = c.on(1, {"corosync-cfgtool", "-s"}).out;
        size_t l1 = s.find("LINK ID 1");
        return l1 != std::string::npos &&
               s.find("nodeid:          3:\tconnected", l1) != std::string::npos;
      },
      c.detect_ms() + 5000))
      << c.on(1, {"corosync-cfgtool", "-s"}).out;
  EXPECT_TRUE(d.sees(1, {1, 2, 3, 4}));

  // A new token timeout (sensitivity 4: 2000 ms) by refresh on every node.
  std::string slow = d.build(4, 2, 4, 4);
  for (int k = 1; k <= 4; ++k) ASSERT_TRUE(d.installList(k, slow));
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(c.on(k, {"refresh", "-s", "qkwyts"}).status, 0);
  EXPECT_TRUE(c.until(
      [&] {
        return c.on(2, {"corosync-cmapctl", "-g", "runtime.config.totem.token"}).out.find("= 2000") !=
               std::string::npos;
      },
      3000));
  for (int k = 1; k <= 4; ++k)
    EXPECT_TRUE(c.until([&] { return ring1At(k, Cluster::address(3, 1)); }, 3000))
        << k << ": " << c.on(k, {"corosync-cmapctl", "-b", "nodelist.node"}).out;
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(d.pidOf(k, "corosync"), engines[size_t(k - 1)]) << k;

  // A machine list of another domain is refused on refresh; the ring goes on.
  std::string other = slow;
  other.replace(other.find(kId), kId.size(), "ffff");
  ASSERT_TRUE(d.installList(4, other));
  r = c.on(4, {"refresh", "-s", "qkwyts"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(longStatus(4).find("belongs to domain ffff"), std::string::npos) << longStatus(4);

  // Offline: stop, then remove the definition and the port record.
  EXPECT_EQ(c.on(4, {"kebhalt", "-s", "qkwyts"}).status, 0);
  EXPECT_TRUE(c.until([&] { return d.sees(1, {1, 2, 3}); }, 3000));
  // n4 removed from the list: the others reload a node list of three, engines unchanged.
  std::string back = d.build(3, 2, 4);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(d.installList(k, back));
    EXPECT_EQ(c.on(k, {"refresh", "-s", "qkwyts"}).status, 0);
  }
  auto listed = [&](int k) {
    std::string out = c.on(k, {"corosync-cmapctl", "-b", "nodelist.node"}).out;
    int n = 0;
    for (size_t p = 0; (p = out.find(".nodeid (u32)", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  EXPECT_TRUE(c.until([&] { return listed(1) == 3 && listed(3) == 3; }, 3000)) << listed(1);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(d.pidOf(k, "corosync"), engines[size_t(k - 1)]) << k;
  EXPECT_TRUE(a.until([&] { return a.state.size() == 6; }, 3000)) << "n4's adapter forgotten";

  r = d.ctrl(4, {"-d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(c.on(4, {"kebstatus", "-S", "-s", "qkwyts"}).status, 0) << "definition removed";
  EXPECT_EQ(::access(c.path(4, d.cfg("qkwyts.cfg")).c_str(), F_OK), -1);
  EXPECT_EQ(d.ctrl(4, {"-d"}).status, 0) << "removing twice is fine";
}

// Eight nodes on one network form one ring; a refresh that adds a second network gives each
// running engine the new link in a reload, and one that takes it away again drops it the same
// way: the ring stays, with the engines it had.
TEST(TopologyServices, EightNodesFormOneRingAndTakeASecondNetworkWithoutARestart) {
  if (std::string why = skipReason(); !why.empty()) GTEST_SKIP() << why;
  Cluster c(8, {.links = 2, .token_ms = 1000});
  ASSERT_TRUE(c.ok()) << c.error();
  TsDomain d(c);
  ASSERT_NE(d.define(8, 1), "");
  auto t0 = Clock::now();
  ASSERT_TRUE(d.startAll(8));
  std::vector<int> all{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(c.until([&] { return d.sees(1, all) && d.sees(8, all); }, 20000))
      << "n1 sees " << d.members(1).size() << ", n8 " << d.members(8).size();
  std::printf("ring of 8 formed %lld ms after the first start\n", (long long)msSince(t0));

  pid_t before = d.pidOf(1, "corosync");
  std::string two = d.build(8, 2);
  for (int k = 1; k <= 8; ++k) ASSERT_TRUE(d.installList(k, two));
  for (int k = 1; k <= 8; ++k) EXPECT_EQ(c.on(k, {"refresh", "-s", "qkwyts"}).status, 0) << k;
  // The new link comes up once both ends of it have reloaded and a ping round passed.
  auto hasLink1 = [&](int k) {
    return c.on(k, {"corosync-cfgtool", "-s"}).out.find("LINK ID 1") != std::string::npos;
  };
  EXPECT_TRUE(c.until([&] { return d.sees(1, all) && d.sees(8, all) && hasLink1(1); },
                      2 * c.detect_ms()))
      << c.on(1, {"corosync-cfgtool", "-s"}).out << "n1 sees " << d.members(1).size() << ", n8 "
      << d.members(8).size();
  EXPECT_EQ(d.pidOf(1, "corosync"), before) << "the running engine takes the new link";
  EXPECT_NE(c.on(1, {"kebstatus", "-l", "-s", "qkwyts"}).out.find("reloaded"), std::string::npos)
      << c.on(1, {"kebstatus", "-l", "-s", "qkwyts"}).out;

  std::string one = d.build(8, 1);
  for (int k = 1; k <= 8; ++k) ASSERT_TRUE(d.installList(k, one));
  for (int k = 1; k <= 8; ++k) EXPECT_EQ(c.on(k, {"refresh", "-s", "qkwyts"}).status, 0) << k;
  EXPECT_TRUE(c.until([&] { return !hasLink1(1) && !hasLink1(8); }, c.detect_ms()))
      << c.on(1, {"corosync-cfgtool", "-s"}).out;
  EXPECT_TRUE(d.sees(1, all) && d.sees(8, all))
      << "n1 sees " << d.members(1).size() << ", n8 " << d.members(8).size();
  EXPECT_EQ(d.pidOf(1, "corosync"), before) << "the running engine gives the link up";

  // SIGTERM to a daemon (as a controller that ends sends it) stops its engine cleanly too;
  // n8's daemon is started again without respawn first, so nothing brings it back.
  ASSERT_EQ(c.on(8, {"kebhalt", "-s", "qkwyts"}).status, 0);
  ASSERT_EQ(c.on(8, {"kebchsys", "-s", "qkwyts", "-O"}).status, 0);
  ASSERT_TRUE(c.until([&] { return c.pids(8, "qkwyts").empty(); }, 5000));
  ASSERT_EQ(d.start(8).status, 0);
  ASSERT_TRUE(c.until([&] { return d.sees(1, all); }, 8 * c.detect_ms()))
      << "n1 sees " << d.members(1).size();
  ASSERT_EQ(c.kill(8, "qkwyts", SIGTERM), 1);
  EXPECT_TRUE(c.until([&] { return d.sees(1, {1, 2, 3, 4, 5, 6, 7}); }, c.detect_ms()));
  EXPECT_TRUE(c.until(
      [&] { return c.pids(8, "corosync").empty() && c.pids(8, "qkwyts").empty(); }, 5000));
}

}  // namespace
