// Three test hosts of one peer domain whose managers serve a class that any node may serve. n1's
// manager, once asked to watch resource r0, says that n2 serves r0 now: a registration of n1's
// client that watched r0 on n1 stops watching there and goes to n2.
#include "qord/peer/pci/tests/redirect_hosts.h"

namespace {

using qk::qord_peer_test::Redirect;
using qk::testing::RunResult;

class MovedToN2 : public Redirect {
 protected:
  MovedToN2() { extra_[1] = "moved_ntf 4020 " + hex_id(2) + "\n"; }
};

TEST_F(MovedToN2, ARegistrationFollowsAResourceItsManagerSaysMoved) {
  wait_for_group();
  const std::string st = c_->path(1, "/var/qk/IW/log/classreg.status");
  const std::string stop = c_->path(1, "/var/qk/IW/log/classreg.stop");
  size_t n2_starts = received(2, "0x4020");
  ASSERT_GT(c_->spawn(1, {"qord_class_reg", "ZOV.TestGlobal", "OpState >= 0", st, stop,
                          "Name == 'r0'"}),
            1)
      << c_->error();
  std::string text;
  ASSERT_TRUE(c_->until(
      [&] { return (text = qk::testing::read_file(st)).rfind("registered", 0) == 0; }, 20000))
      << text << c_->log(1);
  // n1 watched r0 for the registration until its manager named n2; then it stops watching and
  // n2's manager is asked to watch r0.
  ASSERT_TRUE(c_->until([&] { return received(1, "0x4020") >= 1; }, 15000)) << c_->logs();
  EXPECT_TRUE(c_->until([&] { return received(1, "0x4021") >= 1; }, 15000)) << c_->logs();
  EXPECT_TRUE(c_->until([&] { return received(2, "0x4020") > n2_starts; }, 15000))
      << c_->logs();
  EXPECT_EQ(received(3, "0x4020"), 0u);

  // The registration is answered by n2 from now on; n1's own queries of r0 still answer.
  RunResult r = query(1, "Name::OpState");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("r0::"), std::string::npos) << r.out << r.err;

  // The client's unregistration ends the watch on n2 too.
  size_t n2_stops = received(2, "0x4021");
  ASSERT_TRUE(qk::testing::write_file(stop, ""));
  EXPECT_TRUE(c_->until(
      [&] { return (text = qk::testing::read_file(st)) == "unregistered\n"; }, 20000))
      << text << c_->log(1);
  EXPECT_TRUE(c_->until([&] { return received(2, "0x4021") > n2_stops; }, 15000))
      << c_->logs();
}

}  // namespace
