// Conditions in a peer domain's scope across whole test hosts on real topology and group
// services: a condition of n1 whose selection names a sensor fires for the sensor of that name
// on n2 that existed when its monitoring started, and for one defined later on n3 with the
// commands; the response's command on n1 names each, and names n3's again after n3's qord was
// lost and came back. Conditions of a node's own scope and of the domain's go on through the
// domain going offline and coming online again.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "rm/config/engine/tests/group_domain.h"
#include "testing/conditions.h"

namespace {

using qk::testing::Cluster;
using qk::testing::RunResult;

class ConditionInDomain : public qk::testing::GroupDomain {
 protected:
  qk::testing::ClusterOptions clusterOptions() const override {
    qk::testing::ClusterOptions o = qk::testing::group_domain_options();
    for (const char* p : {"ZOV.SensorRMd", "ZOV.ERrmd", "ZOV.AuditRMd"}) o.programs.push_back(p);
    return o;
  }
  std::string auditOf(int k) { return qk::testing::audit_of(*c, k); }
  // The value node k's sensor "level" last reported.
  std::string sensorValue(int k = 1) {
    std::string out =
        c->on(k, {"showres-api", "-n", "-s", "ZOV.Sensor::Name=='level'::Int32"}, 30000,
              {"QK_MANAGEMENT_SCOPE=1"})
            .out;
    size_t at = out.find("Int32::");
    return at == std::string::npos ? out : out.substr(at + 7, out.find_first_of("\n:", at + 7) - at - 7);
  }
};

TEST_F(ConditionInDomain, ASensorDefinedLaterOnAnotherNodeIsWatched) {
  online();
  if (HasFatalFailure()) return;
  const std::string fired = c->root(1) + "/fired";
  for (int k : {2}) {
    RunResult s = c->on(k, {"newres-api", "ZOV.Sensor::Name::late::Command::echo Int32=4" +
                                              std::to_string(k) + "::RefreshInterval::10"});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
  }
  qk::testing::Watch w{.condition = "clate",
                       .expression = "Int32 > 10",
                       .selection = "Name == \"late\"",
                       .scope = 2,
                       .line = "$ERRM_RSRC_NAME is $ERRM_VALUE",
                       .file = fired};
  ASSERT_EQ(qk::testing::define_watch(*c, 1, w), "");
  ASSERT_TRUE(qk::testing::monitoring_started(*c, 1, "clate")) << auditOf(1);

  // n2's sensor existed when the monitoring started.
  EXPECT_TRUE(c->until(
      [&] { return qk::testing::read_file(fired).find("late is 42") != std::string::npos; },
      60000, 500))
      << qk::testing::read_file(fired) << auditOf(1);

  // n3's, defined now on n3, is watched from its first value on (a refresh interval and the
  // commands' own time bound the wait).
  RunResult s = c->on(3, {"newres-api", "ZOV.Sensor::Name::late::Command::echo "
                                        "Int32=43::RefreshInterval::10"});
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_TRUE(c->until(
      [&] { return qk::testing::read_file(fired).find("late is 43") != std::string::npos; },
      60000, 500))
      << qk::testing::read_file(fired) << auditOf(1)
      << c->on(1, {"showres-api", "-n", "-s", "ZOV.Condition::Name=='clate'::MonitorStatus"}).out;

  // n3's qord goes and comes back: the condition watches n3's sensor again once n3 has rejoined
  // the domain, and fires for its value anew.
  auto firings = [&](const std::string& line) {
    std::string f = qk::testing::read_file(fired);
    size_t n = 0;
    for (size_t at = f.find(line); at != std::string::npos; at = f.find(line, at + 1)) ++n;
    return n;
  };
  const size_t before = firings("late is 43");
  ASSERT_EQ(c->kill(3, "qord", SIGKILL), 1);
  c->start_subsystem(3, "qkqor");  // unless its process controller started it again already
  EXPECT_TRUE(c->until([&] { return firings("late is 43") > before; }, 90000, 500))
      << qk::testing::read_file(fired) << auditOf(1);
}

// A condition of n1's own scope keeps watching n1's sensor while the domain comes online and
// goes offline: each change of the cluster configuration ends the manager's session with qord,
// and the manager registers its conditions again on a new one.
TEST_F(ConditionInDomain, ALocalConditionGoesOnThroughOnlineAndOffline) {
  const std::string fired = c->root(1) + "/fired";
  // The sensor prints what its file holds (it runs as root, so the file may stay in n1's root).
  const std::string level = c->root(1) + "/level";
  auto value = [&](int v) {
    ASSERT_TRUE(qk::testing::write_file(level, "Int32=" + std::to_string(v) + "\n"));
  };
  auto fires = [&](int v) {
    return c->until(
        [&] {
          return qk::testing::read_file(fired).find("level is " + std::to_string(v)) !=
                 std::string::npos;
        },
        90000, 500);
  };
  value(42);
  RunResult r = c->on(1, {"newres-api", "ZOV.Sensor::Name::level::Command::cat " + level +
                                            "::UserName::root::RefreshInterval::10"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  qk::testing::Watch w{.condition = "high",
                       .expression = "Int32 > 10",
                       .rearm = "Int32 < 10",
                       .selection = "Name == \"level\"",
                       .line = "$ERRM_RSRC_NAME is $ERRM_VALUE",
                       .file = fired};
  ASSERT_EQ(qk::testing::define_watch(*c, 1, w), "");
  EXPECT_TRUE(fires(42)) << qk::testing::read_file(fired) << auditOf(1);

  // Online: rearmed and fired again on the new session.
  online();
  if (HasFatalFailure()) return;
  value(5);
  ASSERT_TRUE(c->until([&] { return sensorValue() == "5"; }, 60000, 500)) << sensorValue();
  value(44);
  EXPECT_TRUE(fires(44)) << qk::testing::read_file(fired) << auditOf(1);

  // Offline: the same.
  offlineFrom(1);
  if (HasFatalFailure()) return;
  value(5);
  ASSERT_TRUE(c->until([&] { return sensorValue() == "5"; }, 60000, 500)) << sensorValue();
  value(45);
  EXPECT_TRUE(fires(45)) << qk::testing::read_file(fired) << auditOf(1);
}

// A condition of the domain's scope on n1, over a sensor n2 defines after the condition runs,
// keeps watching it while the domain goes offline and comes online again under it: the
// condition's session with qord ends with the domain and a new one starts when it is back, and
// the response's command on n1 names n2's sensor for a value it reports after that.
TEST_F(ConditionInDomain, ADomainConditionGoesOnThroughOfflineAndOnline) {
  online();
  if (HasFatalFailure()) return;
  const std::string fired = c->root(1) + "/fired";
  const std::string level = c->root(2) + "/level";
  auto value = [&](int v) {
    ASSERT_TRUE(qk::testing::write_file(level, "Int32=" + std::to_string(v) + "\n"));
  };
  auto fires = [&](int v) {
    return c->until(
        [&] {
          return qk::testing::read_file(fired).find("level on n2 is " + std::to_string(v)) !=
                 std::string::npos;
        },
        90000, 500);
  };
  qk::testing::Watch w{.condition = "cdom",
                       .expression = "Int32 > 10",
                       .rearm = "Int32 < 10",
                       .selection = "Name == \"level\"",
                       .scope = 2,
                       .line = "$ERRM_RSRC_NAME on $ERRM_NODE_NAME is $ERRM_VALUE",
                       .file = fired};
  ASSERT_EQ(qk::testing::define_watch(*c, 1, w), "");
  ASSERT_TRUE(qk::testing::monitoring_started(*c, 1, "cdom")) << auditOf(1);
  value(42);
  RunResult r = c->on(2, {"newres-api", "ZOV.Sensor::Name::level::Command::cat " + level +
                                            "::UserName::root::RefreshInterval::10"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fires(42)) << qk::testing::read_file(fired) << auditOf(1);

  offlineFrom(1);
  if (HasFatalFailure()) return;
  RunResult on = c->on(1, {"onres-api", "-s", "ZOV.PeerDomain::Name=='d3'"}, 90000);
  ASSERT_EQ(on.status, 0) << on.out << on.err << traces();
  ASSERT_TRUE(c->until([&] { return everyNodeOnline(); }, 30000, 250)) << allStates();
  value(5);
  ASSERT_TRUE(c->until([&] { return sensorValue(2) == "5"; }, 60000, 500)) << sensorValue(2);
  value(46);
  EXPECT_TRUE(fires(46)) << qk::testing::read_file(fired) << auditOf(1)
                         << c->on(1, {"showres-api", "-n", "-s",
                                      "ZOV.Condition::Name=='cdom'::MonitorStatus"})
                                .out;
}

}  // namespace
