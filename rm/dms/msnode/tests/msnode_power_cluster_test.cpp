// The power status the domain manager shows for a managed node follows the server's hardware
// control of that node (the stand-in class ZOV.NodeHwCtrl: there is no hardware console here).
#include "rm/dms/msnode/tests/msnode_hosts.h"

namespace {

using qk::testing::RunResult;

class ServerAndNode : public msnode_test::ManagedNodes {
 protected:
  int hostCount() const override { return 2; }
};

TEST_F(ServerAndNode, PowerStatusFollowsTheHardwareControl) {
  expect(2);
  RunResult r = askToBeManaged(2);
  ASSERT_EQ(r.status, 0) << r.out << r.err << c->log(2);
  auto power = [&] {
    std::string out =
        on1({"showres-api", "-s", "ZOV.ManagedNode::Hostname=='n2'::Hostname::PowerStatus"}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ':')) out.pop_back();
    return out;
  };
  EXPECT_EQ(power(), "n2::127");
  RunResult d = on1({"newres-api", "ZOV.NodeHwCtrl::Hostname::n2::PowerSetting::1"});
  ASSERT_EQ(d.status, 0) << d.out << d.err << c->log(1);
  // The domain manager registers for power changes 15 s after its start (again 30 s later when
  // that failed).
  std::string p;
  ASSERT_TRUE(c->until([&] { return (p = power()) == "n2::1"; }, 50000)) << p << traces();
  RunResult s = on1({"setres-api", "-s", "ZOV.NodeHwCtrl::Hostname=='n2'::PowerSetting::0"});
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_TRUE(c->until([&] { return (p = power()) == "n2::0"; }, 10000)) << p;

  // n1's qord starts again: the domain manager's session for power events is lost, its
  // callback thread ends, and the registration is made again 30 s later.
  c->on(1, {"kebhalt", "-s", "qkqor"});
  ASSERT_TRUE(c->until([&] { return !qordRuns(1); }, 20000)) << c->log(1);
  ASSERT_EQ(c->start_subsystem(1, "qkqor").status, 0) << c->log(1);
  RunResult b;
  ASSERT_TRUE(c->until(
      [&] {
        b = on1({"setres-api", "-s", "ZOV.NodeHwCtrl::Hostname=='n2'::PowerSetting::1"});
        return b.status == 0;
      },
      20000))
      << b.out << b.err;
  EXPECT_TRUE(c->until([&] { return (p = power()) == "n2::1"; }, 40000)) << p << traces();
}

}  // namespace
