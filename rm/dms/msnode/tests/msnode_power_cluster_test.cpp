// The power status the domain manager shows for a managed node follows the server's hardware
// control of that node (the stand-in class ZOV.NodeHwCtrl: there is no hardware console here).
#include "rm/dms/msnode/tests/msnode_hosts.h"

namespace {

using msnode_test::ManagedNodes;
using qk::testing::RunResult;

TEST_F(ManagedNodes, PowerStatusFollowsTheHardwareControl) {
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
  ASSERT_TRUE(c->until([&] { return (p = power()) == "n2::1"; }, 50000))
      << p << traces();
  RunResult s = on1({"setres-api", "-s", "ZOV.NodeHwCtrl::Hostname=='n2'::PowerSetting::0"});
  ASSERT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_TRUE(c->until([&] { return (p = power()) == "n2::0"; }, 10000))
      << p;
}

}  // namespace
