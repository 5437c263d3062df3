// A class registration of a client on n1 in the peer domain of three test hosts: when n3's qord
// is killed and started again, the registration reaches n3 again, and n2, which has held it all
// along, is not sent a second copy; the client's unregistration then ends it on both.
#include "qord/peer/pci/tests/peer_events_hosts.h"

namespace {

using qk::qord_peer_test::PeerEvents;
using qk::testing::RunResult;

TEST_F(PeerEvents, AClassRegistrationGoesOnlyToTheNodeThatRejoined) {
  ASSERT_NE(group_of_three(), "") << c_->logs();
  Listing l;
  ASSERT_TRUE(
      c_->until([&] { return (l = list(1)).resources == 9 && l.errors.empty(); }, 60000, 500))
      << l.raw << c_->logs();
  const std::string st = c_->path(1, "/var/qk/IW/log/classreg.status");
  const std::string stop = c_->path(1, "/var/qk/IW/log/classreg.stop");
  ASSERT_GT(c_->spawn(1, {"qord_class_reg", "ZOV.Test", "ClassLoad > 5", st, stop}), 1)
      << c_->error();
  std::string text;
  ASSERT_TRUE(c_->until(
      [&] { return (text = qk::testing::read_file(st)).rfind("registered", 0) == 0; }, 20000))
      << text << c_->log(1);
  ASSERT_TRUE(c_->until([&] { return held(2).first == 1 && held(3).first == 1; }, 15000))
      << "n2 " << held(2).first << ", n3 " << held(3).first << c_->logs();

  // n3's qord goes and comes back: the registration is extended to it again.
  ASSERT_EQ(c_->kill(3, "qord", SIGKILL), 1);
  ASSERT_TRUE(c_->until([&] { return !reaches(1, 3); }, 10000)) << c_->logs();
  // n1 makes one message for each node it sends something to (a send-message block each).
  const long made = counter(1, "smb's created");
  ASSERT_GE(made, 0);
  ASSERT_EQ(c_->start_subsystem(3, "qkqor").status, 0) << c_->log(3);
  ASSERT_TRUE(c_->until([&] { return reaches(1, 3); }, 30000, 20)) << c_->logs();
  EXPECT_TRUE(c_->until([&] { return held(3).first == 1; }, 15000))
      << "n3 holds " << held(3).first << c_->logs();
  // The registration went to n3 alone, in one message, made when n3 joined; n2 still holds
  // its one.
  EXPECT_EQ(counter(1, "smb's created") - made, 1);
  EXPECT_EQ(held(2).first, 1) << c_->logs();

  ASSERT_TRUE(qk::testing::write_file(stop, ""));
  EXPECT_TRUE(c_->until(
      [&] { return (text = qk::testing::read_file(st)) == "unregistered\n"; }, 20000))
      << text << c_->log(1);
  for (int k = 2; k <= 3; ++k)
    EXPECT_TRUE(c_->until([&] { return held(k).first == 0; }, 10000))
        << "n" << k << " holds " << held(k).first << " (registered "
        << counter(k, "Events regstrd") << ", unregistered " << counter(k, "Events unregstrd")
        << ")";
}

}  // namespace
