// qord's join of the peer group while the group is busy: a test provider joined the group
// first and holds it with a message protocol that nobody votes on (its time limit is 10
// seconds). Group services lets the daemons' joins wait in the group's queue: each daemon
// joins at its first attempt once the protocol has ended. Group services that sends such joins
// back (daemons of the earlier build) gives each daemon a delayed error; the daemon asks again
// 15 seconds later and joins. Either way the group then holds the three daemons.
#include <chrono>

#include "qord/peer/pci/tests/peer_group_hosts.h"

namespace {

using qk::qord_peer_test::PeerGroup;

class BusyPeerGroup : public PeerGroup {
 protected:
  void before_daemons() override {
    probe_log_ = c_->path(1, "/var/qk/probe.log");
    ASSERT_GT(
        c_->spawn(1, {"qk_gsprobe", "-s", gs_sock(1), "-l", probe_log_, "-g", "qor_peers", "-n",
                      "1",          "-i", "5",        "-V", "-p",       "2",  "-w",        "1",
                      "-k",         "1",  "-t",       "10", "-T",       "110"}),
        1)
        << c_->error();
    ASSERT_TRUE(c_->until(
        [&] { return qk::testing::read_file(probe_log_).find("phase") != std::string::npos; },
        15000))
        << qk::testing::read_file(probe_log_) << c_->logs();
  }
  std::string daemon_logs() {
    std::string s = c_->logs();
    for (int k = 1; k <= 3; ++k)
      s += "--- qord n" + std::to_string(k) + " ---\n" +
           qk::testing::read_file(c_->path(k, "/var/qk/IW/log/vk/default"));
    return s;
  }
  std::string probe_log_;
};

TEST_F(BusyPeerGroup, JoinsWaitForTheProtocolAndAreMadeOnce) {
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_NE(group_of_three(60000), "") << state_line(1) << "\n"
                                       << qk::testing::read_file(probe_log_) << daemon_logs();
  // In well before a retry 15 seconds after the probe's 10-second protocol could have let them.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_NE(qk::testing::read_file(probe_log_).find("done 1 rejected"), std::string::npos)
      << qk::testing::read_file(probe_log_);
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ(counter(k, "GS join attempts"), 1) << "n" << k << "\n" << daemon_logs();
  Listing l;
  EXPECT_TRUE(
      c_->until([&] { return (l = list(1)).resources == 9 && l.errors.empty(); }, 30000, 500))
      << l.raw << c_->logs();
}

class SendBackPeerGroup : public BusyPeerGroup {
 protected:
  bool join_collisions() const override { return true; }
};

TEST_F(SendBackPeerGroup, JoinsThatCollideAreMadeAgain) {
  // Each daemon may meet the others' joins too, and ask again each time.
  ASSERT_NE(group_of_three(100000), "") << state_line(1) << "\n"
                                        << qk::testing::read_file(probe_log_) << daemon_logs();
  // The probe's protocol ended by its time limit before the daemons were let in.
  EXPECT_NE(qk::testing::read_file(probe_log_).find("done 1 rejected"), std::string::npos)
      << qk::testing::read_file(probe_log_);
  for (int k = 1; k <= 2; ++k)
    EXPECT_GE(counter(k, "GS join attempts"), 2) << "n" << k << " joined at its first attempt";
  Listing l;
  EXPECT_TRUE(
      c_->until([&] { return (l = list(1)).resources == 9 && l.errors.empty(); }, 30000, 500))
      << l.raw << c_->logs();
}

}  // namespace
