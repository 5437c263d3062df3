// Subsystem control through a real process controller: status of a group without the daemon's
// own subsystem, start and stop that return once the state is reached, refresh, and the pid
// read from a status text.
#include "rm/config/engine/core/cfd_subsys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/rmf/core/rm_error.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

using qk::testing::Node;

std::vector<ssStatus> status(const std::vector<std::string>& names) {
  ssStatus* st = nullptr;
  int n = 0;
  getSubsystemStatus(names, &st, &n);
  std::vector<ssStatus> out(st, st + n);
  std::free(st);
  return out;
}

TEST(ConfigRMSubsystems, PidFromStatusText) {
  struct Case {
    const char* text;
    int pid;
  } cases[] = {{"grp 1234 active", 1234}, {"a b 77", 77}, {"a b c", 0}, {"", 0}, {"a 12x 5", 5}};
  for (const Case& c : cases) EXPECT_EQ(pidFromStatusText(c.text), c.pid) << c.text;
}

TEST(ConfigRMSubsystems, StatusStartRefreshStop) {
  qk::testing::TempRoot root;
  Node node;
  ASSERT_TRUE(node.start()) << node.log();
  for (const char* n : {"g1", "g2", "ZOV.ConfigRM"})
    ASSERT_TRUE(node.define(n, Node::bin("testdae"),
                            {"-a", "--log " + root(std::string("/") + n + ".log"), "-G", "grp"}));
  auto before = status({"grp"});
  ASSERT_EQ(before.size(), 2u) << "the daemon's own subsystem is left out";
  for (const ssStatus& s : before) {
    EXPECT_NE(std::string(s.name), "ZOV.ConfigRM");
    EXPECT_TRUE(s.status == 2 || s.status == 11) << s.status;
  }
  startSubsystems({"grp"});
  for (const ssStatus& s : status({"grp"})) {
    EXPECT_EQ(s.status, 1) << s.name;
    EXPECT_GT(s.pid, 0) << s.name;
  }
  EXPECT_EQ(status({"ZOV.ConfigRM"}).size(), 0u);
  EXPECT_EQ(qk::testing::read_file(root("/ZOV.ConfigRM.log")), "")
      << "a start of the group never starts the daemon's own subsystem";
  refreshSubsystems({"g1"});
  EXPECT_TRUE(Node::poll_until([&] {
    return qk::testing::read_file(root("/g1.log")).find("refresh") != std::string::npos;
  }));
  // The outcome is the final reply's, after any informational ones: done, the daemon's error
  // reply, a code the daemon does not know.
  struct Req {
    int code, status;
  } reqs[] = {{300, 0}, {301, -1}, {783, -9129}};
  for (const Req& q : reqs) {
    int rc = 7;
    sendReqSubsystem("g2", q.code, "some text", &rc);
    EXPECT_EQ(rc, q.status) << q.code;
  }
  stopSubsystems({"grp"});
  for (const ssStatus& s : status({"grp"}))
    EXPECT_TRUE(s.status == 2 || s.status == 11) << s.status;
  stopSubsystems({"g1"});  // already inactive: returns at once
  try {
    refreshSubsystems({"g1"});
    FAIL() << "a refresh of a stopped subsystem";
  } catch (const talm_rmf::RMOperError& e) {
    EXPECT_STREQ(e.getFailingCall(), "kebsrqt_r");
  }
  // A name the process controller does not know: nothing to wait for.
  EXPECT_TRUE(status({"no-such-subsystem"}).empty());
  stopSubsystems({"no-such-subsystem"});
  startSubsystems({"no-such-subsystem"});
}

}  // namespace
}  // namespace configrm
