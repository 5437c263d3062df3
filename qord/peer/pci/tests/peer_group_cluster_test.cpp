// Three test hosts of one peer domain, each with its cluster engine, group services, its
// process controller, qord and the test manager: the qord daemons form their peer group on
// group services and talk over the peer-messaging layer on the hosts' own addresses, taken
// from the domain's node file. The long status shows the group with the same leader on every
// host (n3's daemon starts before its group services and joins once that answers); when qord
// on n3 is killed the group's failure leave makes n3 unreachable at once, so a client on n1
// gets n1's and n2's resources and an error naming n3; qord started again on n3 rejoins and
// its resources come back.
#include <regex>

#include "qord/peer/pci/tests/peer_group_hosts.h"

namespace {

using qk::qord_peer_test::PeerGroup;
using qk::testing::RunResult;

TEST_F(PeerGroup, MembershipDecidesReachabilityOfPeers) {
  // The three daemons are one group: every host shows the same group state, the one its first
  // member (the leader, one of the three) set.
  std::string first = group_of_three();
  ASSERT_NE(first, "") << state_line(1) << "\n"
                       << state_line(2) << "\n"
                       << state_line(3) << "\n"
                       << c_->logs();
  EXPECT_GE(counter(3, "GS init attempts"), 2) << "n3's daemon did not have to ask again";
  EXPECT_EQ(counter(1, "GS init attempts"), 1);
  std::smatch leader;
  EXPECT_TRUE(std::regex_search(
      first, leader,
      std::regex("^Peer group state: version 1, last requested change 1, change argument 0, "
                 "flags 0x00000000, PINST node 000[123], CDB version ")))
      << first;
  // The long status keeps its own lines: no list of the group's members.
  for (int k = 1; k <= 3; ++k) {
    RunResult st = c_->on(k, {"kebstatus", "-l", "-s", "qkqor"});
    EXPECT_EQ(st.out.find("Peer group members"), std::string::npos) << "n" << k << ":\n" << st.out;
  }

  // n1's 2 resources, n2's 3 and n3's 4.
  Listing l;
  ASSERT_TRUE(
      c_->until([&] { return (l = list(1)).resources == 9 && l.errors.empty(); }, 30000, 500))
      << l.raw << c_->logs();

  ASSERT_EQ(c_->kill(3, "qord", SIGKILL), 1);
  auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(c_->until(
      [&] {
        l = list(1);
        return l.resources == 5 && l.errors.find("2610-425") != std::string::npos &&
               l.errors.find("n3") != std::string::npos;
      },
      10000, 100))
      << l.raw << c_->logs();
  auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(took, std::chrono::milliseconds(2000))
      << "n3 unreachable after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  ASSERT_EQ(c_->start_subsystem(3, "qkqor").status, 0) << c_->log(3);
  ASSERT_TRUE(
      c_->until([&] { return (l = list(1)).resources == 9 && l.errors.empty(); }, 60000, 500))
      << l.raw << c_->logs();
  EXPECT_TRUE(reaches(1, 3));
}

// A member of the peer group that stops answering group services' responsiveness checks is
// announced as not responding: the other daemons log it and treat its node as lost. Here the
// member on n3 is a test provider that joined the peer group after n3's qord had gone.
TEST_F(PeerGroup, AMemberThatStopsRespondingIsLost) {
  ASSERT_NE(group_of_three(), "") << c_->logs();
  ASSERT_EQ(c_->kill(3, "qord", SIGKILL), 1);
  Listing l;
  ASSERT_TRUE(c_->until([&] { return (l = list(1)).resources == 5; }, 10000, 100))
      << l.raw << c_->logs();

  std::string probe_log = c_->path(3, "/var/qk/probe.log");
  ASSERT_GT(c_->spawn(3, {"qk_gsprobe", "-s", gs_sock(3), "-l", probe_log, "-g", "qor_peers", "-n",
                          "3", "-i", "3", "-N", "-T", "60"}),
            1)
      << c_->error();
  // The daemons of n1 and n2 approve its join: n3 is a member again.
  ASSERT_TRUE(c_->until(
      [&] { return qk::testing::read_file(probe_log).find("joined") != std::string::npos; }, 15000))
      << qk::testing::read_file(probe_log) << c_->logs();
  const std::string want =
      "2610-219 The peer daemon on node n3 is not responding to Group Services.";
  for (int k = 1; k <= 2; ++k) {
    std::string log = c_->path(k, "/var/qk/IW/log/vk/default");
    EXPECT_TRUE(c_->until(
        [&] { return qk::testing::read_file(log).find(want) != std::string::npos; }, 15000))
        << "n" << k << ":\n"
        << qk::testing::read_file(log);
    EXPECT_TRUE(c_->until([&] { return !reaches(k, 3); }, 5000)) << list(k).raw;
  }
  // n3 is lost again for commands: they fail for it at once instead of waiting on it.
  ASSERT_TRUE(c_->until(
      [&] {
        l = list(1);
        return l.resources == 5 && l.errors.find("2610-425") != std::string::npos;
      },
      10000, 200))
      << l.raw << c_->logs();
}

// A client of n1 registers a class event in the peer domain: n2's and n3's managers are asked
// to watch the class for it, and the client's unregistration stops the watching on n2 and n3.
TEST_F(PeerGroup, AClientsRegistrationReachesEveryHostAndEndsEverywhere) {
  Listing l;
  ASSERT_TRUE(
      c_->until([&] { return (l = list(1)).resources == 9 && l.errors.empty(); }, 60000, 500))
      << l.raw << c_->logs();
  // Both files in n1's own tree, named as the helper sees them (the tree is shared).
  const std::string st = c_->path(1, "/var/qk/IW/log/classreg.status");
  const std::string stop = c_->path(1, "/var/qk/IW/log/classreg.stop");
  ASSERT_GT(c_->spawn(1, {"qord_class_reg", "ZOV.Test", "ClassLoad > 5", st, stop}), 1)
      << c_->error();
  std::string text;
  ASSERT_TRUE(c_->until(
      [&] { return (text = qk::testing::read_file(st)).rfind("registered", 0) == 0; },
      20000))
      << text << c_->log(1);
  ASSERT_TRUE(c_->until([&] { return received(2, "0x4020") && received(3, "0x4020"); }, 15000))
      << c_->logs();

  size_t stops2 = received(2, "0x4021"), stops3 = received(3, "0x4021");
  ASSERT_TRUE(qk::testing::write_file(stop, ""));
  ASSERT_TRUE(c_->until(
      [&] { return (text = qk::testing::read_file(st)) == "unregistered\n"; }, 20000))
      << text << c_->log(1);
  EXPECT_TRUE(c_->until(
      [&] { return received(2, "0x4021") > stops2 && received(3, "0x4021") > stops3; }, 15000))
      << c_->logs();
}

}  // namespace
