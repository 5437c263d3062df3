// A management domain on whole test hosts: n1 is the distinguished daemon with n1, n2 and n3
// in its managed node table, n2 and n3 have n1 as their management control point. Each host
// has its own host keys; a node takes another as a peer only with that host's public key in its
// trusted host list. A client on n1 in management scope reaches the host managers of all three,
// and a condition of n1 in management scope watches the managed nodes' sensors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/di/di_image.h"
#include "testing/cluster.h"
#include "testing/conditions.h"
#include "testing/domain_hosts.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;

// The rest of the first line of `out` that starts with `head` ("-" when there is none).
std::string output_line(const std::string& out, const std::string& head) {
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l))
    if (l.rfind(head, 0) == 0) return l.substr(head.size());
  return "-";
}

uint32_t ip_of(int k) {
  in_addr a{};
  inet_pton(AF_INET, Cluster::address(k).c_str(), &a);
  return a.s_addr;
}

class ManagementDomain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = Cluster::unavailable(); !why.empty()) GTEST_SKIP() << why;
    qk::testing::ClusterOptions o = qk::testing::domain_host_options();
    o.programs.push_back("ZOV.DMSRMd");
    o.programs.push_back("ZOV.MSNodeRMd");
    o.programs.push_back("qord_event_watch");
    o.programs.push_back("qord_group_query");
    o.programs.push_back("qord_peer_table");
    for (const char* p : {"ZOV.SensorRMd", "ZOV.ERrmd", "ZOV.AuditRMd"}) o.programs.push_back(p);
    c = std::make_unique<Cluster>(3, o);
    ASSERT_TRUE(c->ok()) << c->error();
    std::string why;
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(qk::testing::prepare_domain_host(*c, k, &why)) << why;
    for (int k = 1; k <= 3; ++k) {
      std::string t = qk::testing::read_file(c->path(k, "/var/qk/cfg/qk_node_id"));
      id[k] = std::stoull(t, nullptr, 16);
      ASSERT_NE(id[k], 0u) << "n" << k << " has no node id";
    }
  }

  dtab::Entry entry(int k) {
    dtab::Entry e;
    e.node_id = id[k];
    e.number = uint16_t(k);
    e.seq = 1;
    e.key_token = Cluster::hostname(k);
    e.name = Cluster::hostname(k);
    e.names = {Cluster::hostname(k)};
    e.addrs = {ip_of(k)};
    return e;
  }
  bool write_table(int k, const char* path, uint32_t type, const std::vector<int>& nodes) {
    dtab::Table t;
    t.type = type;
    t.seq = 1;
    for (int n : nodes) t.entries.push_back(entry(n));
    std::vector<uint8_t> img = dtab::build_image(t);
    return qk::testing::write_file(c->path(k, path), std::string(img.begin(), img.end()));
  }
  // n1 manages n1..n3; n2 and n3 are managed by n1. qord restarted to take its modes.
  void makeDomain() {
    for (int k = 2; k <= 3; ++k) ASSERT_TRUE(allowServerRoot(k));
    ASSERT_TRUE(qk::testing::write_file(c->path(1, "/var/qk/cfg/qkqor.isdd"), ""));
    ASSERT_TRUE(write_table(1, dtab::kMnPath, dtab::kTypeManagedNode, {1, 2, 3}));
    for (int k = 2; k <= 3; ++k)
      ASSERT_TRUE(write_table(k, dtab::kMcPath, dtab::kTypeMgmtCtrlPt, {1}));
    for (int k = 1; k <= 3; ++k) restartQord(k);
  }
  // Managed node k lets root of its control point (named by its node id) do what its own root
  // does.
  bool allowServerRoot(int k) {
    char n1[24];
    std::snprintf(n1, sizeof n1, "0x%016llx", static_cast<unsigned long long>(id[1]));
    return qk::testing::write_file(
        c->path(k, "/var/qk/cfg/qkqor.acls"),
        std::string("DEFAULT\n root@LOCALHOST * rw\n root@") + n1 + " * rw\n LOCALHOST * r\n");
  }
  void restartQord(int k) {
    c->on(k, {"kebhalt", "-s", "qkqor"});
    ASSERT_TRUE(c->until([&] { return !running(k); }, 20000)) << c->log(k);
    ASSERT_EQ(c->start_subsystem(k, "qkqor").status, 0) << c->log(k);
  }
  bool running(int k) {
    RunResult r = c->on(k, {"kebstatus", "-s", "qkqor"});
    return r.out.find("active") != std::string::npos &&
           r.out.find("inoperative") == std::string::npos;
  }
  void trust(int a, int b) {
    std::string why;
    ASSERT_TRUE(qk::testing::trust_host(*c, a, b, &why)) << why;
  }
  RunResult hosts(int k) {
    return c->on(k, {"showres-api", "-s", "ZOV.Host::::Name"}, 30000, {"QK_MANAGEMENT_SCOPE=3"});
  }
  static bool lists(const RunResult& r, int k) {
    return r.out.find(Cluster::hostname(k)) != std::string::npos;
  }
  // n1 and the managed nodes trust each other, the domain is made, and n1 lists every node's
  // host in management scope.
  void domainListingEveryHost() {
    for (int k = 2; k <= 3; ++k) {
      trust(1, k);
      trust(k, 1);
    }
    makeDomain();
    if (::testing::Test::HasFatalFailure()) return;
    RunResult r;
    ASSERT_TRUE(c->until(
        [&] {
          r = hosts(1);
          return r.status == 0 && lists(r, 1) && lists(r, 2) && lists(r, 3);
        },
        30000))
        << r.status << "\n"
        << r.out << r.err << c->log(1);
  }

  std::unique_ptr<Cluster> c;
  uint64_t id[4] = {};
};

TEST_F(ManagementDomain, HostsOfEveryManagedNodeAndANodeThatStops) {
  domainListingEveryHost();
  if (HasFatalFailure()) return;
  RunResult r;

  // A registration in management scope: each node's first evaluation (false) comes back as one
  // event, and each names the node it happened on, not the server whose registration it is.
  std::string out = c->path(1, "/var/qk/IW/log/watch.out");
  std::string stop = c->path(1, "/var/qk/IW/log/watch.stop");
  ASSERT_GT(
      c->spawn(1, {"qord_event_watch", "-m", "ZOV.Host", "", "PctRealMemFree < 0", "", out, stop}),
      1)
      << c->error();
  std::string w;
  // One first evaluation named after node k (an earlier "no value yet" error event may come).
  auto from = [&](int k) {
    std::string e = "event " + Cluster::hostname(k) + " 0x6 0 ";
    size_t at = w.find(e);
    return at != std::string::npos && w.find(e, at + 1) == std::string::npos;
  };
  EXPECT_TRUE(c->until(
      [&] {
        w = qk::testing::read_file(out);
        return from(1) && from(2) && from(3);
      },
      20000))
      << w << c->log(1);
  ASSERT_TRUE(qk::testing::write_file(stop, ""));
  EXPECT_TRUE(c->until(
      [&] { return qk::testing::read_file(out).find("unregistered") != std::string::npos; }, 10000))
      << qk::testing::read_file(out);

  // n3's daemon stops: n1 answers for n1 and n2 and names n3 as not there.
  c->on(3, {"kebhalt", "-s", "qkqor"});
  ASSERT_TRUE(c->until(
      [&] {
        r = hosts(1);
        return (r.out + r.err).find("2610-425") != std::string::npos;
      },
      30000))
      << r.out << r.err;
  EXPECT_NE(r.err.find("n3"), std::string::npos) << r.err;
  EXPECT_TRUE(lists(r, 1) && lists(r, 2)) << r.out;
  EXPECT_FALSE(lists(r, 3)) << r.out;
  // So does one group of the definitions, an enumeration and a select query: it ends, its
  // enumeration names n3 as not there (0x40007), its query names n3 as a node its selection
  // could not be looked for on (0x40018), and the query answers for the hosts of n1 and n2 that
  // the enumeration found.
  RunResult g = c->on(1, {"qord_group_query", "dm", "ZOV.Host", "", "Name"}, 20000);
  ASSERT_EQ(g.status, 0) << g.out << g.err << c->log(1);
  std::string enumerated = output_line(g.out, "handles 3");
  EXPECT_EQ(std::count(enumerated.begin(), enumerated.end(), ' '), 2) << g.out;
  EXPECT_EQ(output_line(g.out, "handles 4"), enumerated) << g.out;
  EXPECT_NE(output_line(g.out, "cmd 3 ").find("262151"), std::string::npos) << g.out;
  EXPECT_NE(output_line(g.out, "cmd 4 ").find("262168"), std::string::npos) << g.out;

  ASSERT_EQ(c->start_subsystem(3, "qkqor").status, 0) << c->log(3);
  EXPECT_TRUE(c->until(
      [&] {
        r = hosts(1);
        return r.status == 0 && lists(r, 3);
      },
      30000))
      << r.out << r.err;
}

// One unordered group of the definitions, an enumeration and a select query in management scope
// (what a lister that checks names and shows values asks in one wait): every command is
// answered and the group ends, and the query answers for exactly the resources the enumeration
// of the same selection finds, on the server and on the managed nodes alike. A selection that
// leaves out the server's own host takes its resources from the managed nodes alone; one that
// matches nothing still ends.
TEST_F(ManagementDomain, AGroupOfDefinitionsEnumerationAndQueryEnds) {
  domainListingEveryHost();
  if (HasFatalFailure()) return;
  RunResult r;
  struct Case {
    std::string selection, names;
    size_t found;  // resources the enumeration finds
  };
  const std::string n1 = Cluster::hostname(1);
  for (const Case& t : std::vector<Case>{{"", "Name", 3},
                                         {"Name != '" + n1 + "'", "Name,NodeNameList", 2},
                                         {"Name == 'none'", "Name", 0},
                                         {"", "-", 3}}) {
    const std::string what = t.selection + " / " + t.names;
    r = c->on(1, {"qord_group_query", "dm", "ZOV.Host", t.selection, t.names}, 20000);
    ASSERT_EQ(r.status, 0) << what << "\n" << r.out << r.err << c->log(1);
    EXPECT_NE(r.out.find("done 0\n"), std::string::npos) << what << "\n" << r.out;
    std::string enumerated = output_line(r.out, "handles 3");
    EXPECT_EQ(size_t(std::count(enumerated.begin(), enumerated.end(), ' ')), t.found)
        << what << "\n"
        << r.out;
    if (t.names != "-") {
      EXPECT_EQ(output_line(r.out, "handles 4"), enumerated) << what << "\n" << r.out;
      // Each resource's answer has no error.
      if (t.found > 0) {
        std::string errors = output_line(r.out, "cmd 4 ");
        EXPECT_EQ(errors.substr(errors.find(' ') + 1).find_first_not_of("0,"), std::string::npos)
            << what << "\n"
            << r.out;
      }
    } else {
      EXPECT_EQ(r.out.find("cmd 4 "), std::string::npos) << r.out;
    }
  }
}

TEST_F(ManagementDomain, AManagedNodeWithoutATrustedKeyIsNotTakenAsOne) {
  // n1 trusts n2 only; n3 trusts n1 but n1 never talks to it.
  trust(1, 2);
  trust(2, 1);
  trust(3, 1);
  makeDomain();
  RunResult r;
  ASSERT_TRUE(c->until(
      [&] {
        r = hosts(1);
        return lists(r, 2) && (r.out + r.err).find("2610-425") != std::string::npos;
      },
      30000))
      << r.out << r.err << c->log(1);
  EXPECT_FALSE(lists(r, 3)) << r.out;

  // Once n1 trusts n3's key, n3 is taken without restarting anything.
  trust(1, 3);
  EXPECT_TRUE(c->until(
      [&] {
        r = hosts(1);
        return r.status == 0 && lists(r, 3);
      },
      30000))
      << r.out << r.err;
}

// The domain manager on n1 makes its qord the distinguished daemon and hands it the managed node
// table from the definitions (their addresses from the host names, their names as key tokens).
// The nodes ask n1 to manage them (a ZOV.ManagementServer resource naming n1), which exchanges
// the hosts' keys and gives each node its control point table: nothing is trusted by hand.
TEST_F(ManagementDomain, ManagedNodesDefinedOnTheServerAreReachedInManagementScope) {
  for (int k = 1; k <= 3; ++k) {
    RunResult r = c->on(1,
                        {"newres-api", "ZOV.ManagedNode::Hostname::" + Cluster::hostname(k) +
                                           "::AllowManageRequest::1"},
                        60000);
    ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(1);
  }
  for (int k = 1; k <= 3; ++k) {
    RunResult r = c->on(k, {"newres-api", "ZOV.ManagementServer::Hostname::n1"}, 60000);
    ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(1) << c->log(k);
  }
  // Each is managed; its Status is 127 until its first report reaches n1, 1 after it.
  RunResult m = c->on(1, {"showres-api", "-s", "ZOV.ManagedNode::::Hostname::Mode::Status"});
  for (int k = 1; k <= 3; ++k) {
    const std::string managed = Cluster::hostname(k) + "::Managed::";
    EXPECT_TRUE(m.out.find(managed + "127") != std::string::npos ||
                m.out.find(managed + "1") != std::string::npos)
        << m.out;
  }
  RunResult r;
  EXPECT_TRUE(c->until(
      [&] {
        r = hosts(1);
        return r.status == 0 && lists(r, 1) && lists(r, 2) && lists(r, 3);
      },
      60000))
      << r.out << r.err << c->log(1);

  // n3 removed: it leaves the messaging and the classes' nodes; n1 and n2 still answer.
  RunResult d = c->on(1, {"delres-api", "-s", "ZOV.ManagedNode::Hostname == 'n3'"}, 60000);
  ASSERT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_TRUE(c->until(
      [&] {
        r = hosts(1);
        return r.status == 0 && lists(r, 1) && lists(r, 2) && !lists(r, 3);
      },
      30000))
      << r.out << r.err;
  EXPECT_EQ(r.err.find("2610-425"), std::string::npos) << r.err;
}

// A condition of n1 in the management domain's scope, defined with a response and an association
// by the commands, watches a sensor that managed node n3 defines later with its own commands: the
// response's command on n1 names n3's sensor, its value, and whether it was an event (0) or a
// rearm event (1).
class ManagementCondition : public ManagementDomain {
 protected:
  void SetUp() override {
    ManagementDomain::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fired = c->root(1) + "/fired";
    level = c->root(3) + "/level";
  }
  void setLevel(int v) {
    ASSERT_TRUE(qk::testing::write_file(level, "Int32=" + std::to_string(v) + "\n"));
  }
  // The response ran for an event (type 0) or rearm event (type 1) of n3's sensor at value v.
  bool ran(int type, int v) {
    const std::string line = std::to_string(type) + " level on " + Cluster::hostname(3) + " is " +
                             std::to_string(v) + "\n";
    return c->until([&] { return qk::testing::read_file(fired).find(line) != std::string::npos; },
                    90000, 500);
  }
  bool fires(int v) { return ran(0, v); }
  bool rearms(int v) { return ran(1, v); }
  std::string audit() { return qk::testing::audit_of(*c, 1); }
  std::string why() {
    return qk::testing::read_file(fired) + audit() + c->log(1) +
           c->on(1, {"showres-api", "-n", "-s", "ZOV.Condition::Name=='cdm'::MonitorStatus"}).out;
  }
  // The domain, the response, condition and association on n1, then n3's sensor, first at 42.
  void watchLevelOnN3() {
    domainListingEveryHost();
    if (HasFatalFailure()) return;
    qk::testing::Watch w{.condition = "cdm",
                         .expression = "Int32 > 10",
                         .rearm = "Int32 < 10",
                         .selection = "Name == \"level\"",
                         .scope = 4,
                         .line = "$ERRM_TYPEID $ERRM_RSRC_NAME on $ERRM_NODE_NAME is $ERRM_VALUE",
                         .file = fired,
                         .events = 3};
    ASSERT_EQ(qk::testing::define_watch(*c, 1, w), "");
    ASSERT_TRUE(qk::testing::monitoring_started(*c, 1, "cdm")) << audit();
    setLevel(42);
    if (HasFatalFailure()) return;
    RunResult r = c->on(3, {"newres-api", "ZOV.Sensor::Name::level::Command::cat " + level +
                                              "::UserName::root::RefreshInterval::10"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(fires(42)) << why();
  }
  // n3's own sensor reports `v` (its qord answers in its own scope).
  bool reports(int v) {
    return c->until(
        [&] {
          return c->on(3, {"showres-api", "-n", "-s", "ZOV.Sensor::Name=='level'::Int32"}, 30000,
                       {"QK_MANAGEMENT_SCOPE=1"})
                     .out.find("Int32::" + std::to_string(v)) != std::string::npos;
        },
        60000, 500);
  }

  std::string fired, level;
};

// n3's qord stops, n1 finds it gone, and it comes back: the condition's registration reaches n3
// again.
TEST_F(ManagementCondition, AConditionWatchesASensorAManagedNodeDefinesLater) {
  watchLevelOnN3();
  if (HasFatalFailure()) return;
  c->on(3, {"kebhalt", "-s", "qkqor"});
  ASSERT_TRUE(c->until([&] { return !running(3); }, 20000)) << c->log(3);
  ASSERT_TRUE(c->until(
      [&] {
        RunResult h = hosts(1);
        return (h.out + h.err).find("2610-425") != std::string::npos;
      },
      30000));
  setLevel(5);
  ASSERT_EQ(c->start_subsystem(3, "qkqor").status, 0) << c->log(3);
  ASSERT_TRUE(c->until(
      [&] {
        RunResult h = hosts(1);
        return h.status == 0 && lists(h, 3);
      },
      30000));
  ASSERT_TRUE(reports(5)) << c->log(3);
  setLevel(46);
  EXPECT_TRUE(fires(46)) << why();
}

// n3's qord is replaced long before n1 could find it silent (n1 is told, as the domain manager
// tells it, to count a node lost only after a minute without a word from it): stopped and
// started again, then killed and started again by n3's process controller. Each time the
// condition, rearmed by a low value the old qord reported, fires for a value the new one reports.
TEST_F(ManagementCondition, AManagedNodeWhoseQordRestartsQuicklyIsWatchedAgain) {
  watchLevelOnN3();
  if (HasFatalFailure()) return;
  RunResult t = c->on(1, {"qord_peer_table", "hb", "1", "60"});
  ASSERT_EQ(t.status, 0) << t.out << t.err;

  struct Restart {
    const char* how;
    int low, high;
  };
  for (const Restart& r : {Restart{"kebhalt and kebstart", 5, 46},
                           Restart{"killed and started by the process controller", 6, 47}}) {
    SCOPED_TRACE(r.how);
    setLevel(r.low);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rearms(r.low)) << why();
    std::vector<pid_t> before = c->pids(3, "qord");
    ASSERT_EQ(before.size(), 1u);
    if (r.low == 5) {
      c->on(3, {"kebhalt", "-s", "qkqor"});
      ASSERT_TRUE(c->until([&] { return !running(3); }, 20000)) << c->log(3);
      ASSERT_EQ(c->start_subsystem(3, "qkqor").status, 0) << c->log(3);
    } else {
      ASSERT_EQ(c->kill(3, "qord", SIGKILL), 1);
    }
    ASSERT_TRUE(c->until(
        [&] {
          std::vector<pid_t> now = c->pids(3, "qord");
          return now.size() == 1 && now != before && running(3);
        },
        60000, 200))
        << c->log(3);
    ASSERT_TRUE(reports(r.low)) << c->log(3);
    setLevel(r.high);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(fires(r.high)) << why();
  }
}

}  // namespace
