// A management server that runs on a hardware console: n1's package query (a stand-in in n1's
// own root) names the console's package, so the domain manager takes the nodes' power status
// from the console's partition lists; the console's programs are small scripts there too (no
// real console here). What decides whether a managed node stays:
//   - a node whose heartbeat is lost while its partition is off leaves the domain; one whose
//     partition is on stays, with Status 0;
//   - a change of a node's HWModel gives it a new partition key: its PowerStatus reads 1 until
//     the console's next refresh and is reported at once;
//   - on the console a node that removes its resource for this server is removed from the
//     domain (elsewhere it falls back to pre-managed).
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "rm/dms/msnode/tests/msnode_hosts.h"
#include "testing/node.h"

namespace {

using qk::testing::RunResult;

class ConsoleServer : public msnode_test::ManagedNodes {
 protected:
  void SetUp() override {
    ManagedNodes::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The package query answers for the console's package.
    ASSERT_TRUE(c->install(1, qk::testing::testbin_dir() + "/rpm", "/usr/bin")) << c->error();
    ASSERT_TRUE(
        qk::testing::write_file(c->path(1, "/etc/qk_test_packages"), "ZOVtolma.cimprovider\n"));
    RunResult q = c->on(1, {c->path(1, "/usr/bin/rpm"), "-q", "ZOVtolma.cimprovider"});
    ASSERT_EQ(q.status, 0) << q.out << q.err;
    // The console's own listing program: its presence says this is the console.
    ASSERT_TRUE(qk::testing::write_file(c->path(1, "/opt/tolma/bin/lstolma"), "#!/bin/sh\n", 0755));
    // The status command answers slowly (so that a starting manager hears from its nodes before
    // the first partition status), then leaves the console's lists in /tmp.
    ASSERT_TRUE(qk::testing::write_file(
        c->path(1, "/opt/kvor/bin/getcimstatus"),
        "#!/bin/sh\nsleep 5\ncp \"$QK_ROOT\"/console/*.txt \"$QK_ROOT\"/tmp/\n", 0755));
    std::filesystem::create_directories(c->path(1, "/tmp"));
    // Every partition is known to the console; none is active.
    partitions("P2*M*S2\nP3*M*S3\n", "");
  }
  void partitions(const std::string& known, const std::string& active) {
    ASSERT_TRUE(qk::testing::write_file(c->path(1, "/console/ptnlist.txt"), known));
    ASSERT_TRUE(qk::testing::write_file(c->path(1, "/console/actptnlist.txt"), active));
  }
  // n1 expects node k with its partition.
  void expectWithPartition(int k) {
    std::string n = std::to_string(k);
    RunResult r = on1({"newres-api", "ZOV.ManagedNode::Hostname::n" + n +
                                         "::AllowManageRequest::1::HWModel::M::HWSerialNum::S" + n +
                                         "::PartitionID::P" + n});
    ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(1);
  }
  // n1's view: "host::Status::PowerStatus" lines.
  std::string states() {
    return on1({"showres-api", "-s", "ZOV.ManagedNode::::Hostname::Status::PowerStatus"}).out;
  }
  bool holds(const std::string& line) {
    return (shown = states()).find(line + "\n") != std::string::npos;
  }
  std::string shown;
};

TEST_F(ConsoleServer, PartitionsHeartbeatsAndServerResourcesDecideWhichNodesStay) {
  RunResult t = on1({"setres-api", "-s", "ZOV.DmsCtrl::::Frequency::1::Sensitivity::3"});
  ASSERT_EQ(t.status, 0) << t.out << t.err;
  for (int k = 2; k <= 3; ++k) {
    expectWithPartition(k);
    RunResult r = askToBeManaged(k);
    ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(1) << c->log(k);
  }
  // A partition entered with its node counts as on until the console says otherwise (off the
  // console PowerStatus would read 127 here). Both nodes report: the domain manager, refused its
  // registration at its start (no node was configured then), registered once it accepted n2.
  for (int k = 2; k <= 3; ++k)
    ASSERT_TRUE(c->until([&] { return holds("n" + std::to_string(k) + "::1::1"); }, 45000))
        << shown << traces();

  // The manager starts again and reads the console's partition status: both partitions are
  // off; both nodes are alive (its registration at its start hears from them), so both stay.
  // (The next query starts it, when qord has not done so already.)
  std::vector<pid_t> before = c->pids(1, "ZOV.DMSRMd");
  ASSERT_EQ(before.size(), 1u);
  RunResult h = c->on(1, {"kebhalt", "-s", "ZOV.DMSRM"});
  ASSERT_EQ(h.status, 0) << h.out << h.err;
  ASSERT_TRUE(c->until([&] { return !c->alive(1, before[0]); }, 20000)) << c->log(1);
  for (int k = 2; k <= 3; ++k)
    ASSERT_TRUE(c->until([&] { return holds("n" + std::to_string(k) + "::1::0"); }, 45000))
        << shown << traces();

  // n3's HWModel changes: its partition has a new key, reads on, and the change is reported to
  // a watcher of PowerStatus at once.
  const std::string out = c->path(1, "/var/qk/IW/log/power.events"),
                    stop = c->path(1, "/var/qk/IW/log/power.stop");
  ASSERT_GT(c->spawn(1, {"qord_event_watch", "-l", "ZOV.ManagedNode", "",
                         "PowerStatus!=PowerStatus@P", "", out, stop}),
            0);
  ASSERT_TRUE(c->until(
      [&] { return qk::testing::read_file(out).find("registered") != std::string::npos; }, 20000))
      << qk::testing::read_file(out) << c->log(1);
  RunResult m = on1({"setres-api", "-s", "ZOV.ManagedNode::Hostname=='n3'::HWModel::M2"});
  ASSERT_EQ(m.status, 0) << m.out << m.err;
  EXPECT_TRUE(c->until([&] { return holds("n3::1::1"); }, 5000)) << shown;
  // "event <node> <flags> 0 <resource> <PowerStatus> <ns>": only n3's PowerStatus changes.
  const std::regex on("event [^ ]+ 0x[0-9a-f]+ 0 [0-9]+ 1 ");
  EXPECT_TRUE(c->until([&] { return std::regex_search(qk::testing::read_file(out), on); }, 5000))
      << qk::testing::read_file(out);
  qk::testing::write_file(stop, "");
  EXPECT_TRUE(holds("n2::1::0")) << shown << "n2's partition is still off";

  // Both nodes' qords stop: n2, alive no more with its partition off, leaves the domain; n3,
  // whose partition is on, stays with Status 0.
  for (int k = 2; k <= 3; ++k) c->on(k, {"kebhalt", "-s", "qkqor"});
  EXPECT_TRUE(
      c->until([&] { return holds("n3::0::1") && shown.find("n2::") == std::string::npos; }, 30000))
      << shown << traces();

  // n3 back, alive again; then n3 removes its resource for n1: on the console the server removes
  // the node from its domain.
  ASSERT_EQ(c->start_subsystem(3, "qkqor").status, 0) << c->log(3);
  ASSERT_TRUE(c->until([&] { return holds("n3::1::1"); }, 45000)) << shown << traces();
  RunResult u = c->on(3, {"delres-api", "-s", "ZOV.ManagementServer::Hostname == 'n1'"});
  ASSERT_EQ(u.status, 0) << u.out << u.err << c->log(3);
  EXPECT_TRUE(c->until([&] { return (shown = states()).find("n3::") == std::string::npos; }, 15000))
      << shown << traces();
}

}  // namespace
