// qkwygsctrl as the configuration manager runs it: -a defines the subsystem and records the
// port, -d removes both, and usage or domain errors change nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/keb/kebdb.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::read_file;
using qk::testing::run_program;
using qk::testing::TempRoot;
using qk::testing::write_file;

// The subsystem's definition: its program path, or "" when there is none.
std::string defined() {
  if (keb::keb_ovra_init() != 0) return "?";
  std::string path;
  if (keb::opensubsys() == 0) {
    keb::KEBsubsys e{};
    if (keb::readclass(1, "qkwygs", &e) > 0) path = e.path;
    keb::closeclass();
  }
  keb::keb_ovra_terminate();
  return path;
}

TEST(GsCtrl, DefinesAndRemovesTheSubsystem) {
  TempRoot root;
  ASSERT_TRUE(write_file(root("/var/qk/cfg/clusters"), "dom1 d1\n"));
  ASSERT_TRUE(write_file(root("/usr/sbin/talm/bin/qkwygs"), "#!/bin/sh\n", 0755));
  const std::string port = root("/var/qk/dom1/cfg/qkwygs.cfg");
  std::vector<std::string> env = {"QK_CLUSTER_NAME=d1"};

  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    int status;
  };
  // Refused before anything changes.
  const std::vector<Case> refused = {
      {{"qkwygsctrl"}, env, 2},
      {{"qkwygsctrl", "-a"}, env, 2},
      {{"qkwygsctrl", "-a", "-p", "0"}, env, 2},
      {{"qkwygsctrl", "-a", "-p", "65536"}, env, 2},
      {{"qkwygsctrl", "-a", "-p", "12x"}, env, 2},
      {{"qkwygsctrl", "-a", "-d"}, env, 2},
      {{"qkwygsctrl", "-d", "-p", "5"}, env, 2},
      {{"qkwygsctrl", "-a", "-p", "12347"}, {}, 1},
      {{"qkwygsctrl", "-a", "-p", "12347"}, {"QK_CLUSTER_NAME=nosuch"}, 1},
  };
  for (const auto& c : refused) {
    auto r = run_program(c.argv, 30000, c.env);
    EXPECT_EQ(r.status, c.status) << c.argv.size() << " " << r.err;
    EXPECT_EQ(defined(), "");
    EXPECT_EQ(::access(port.c_str(), F_OK), -1);
  }

  auto r = run_program({"qkwygsctrl", "-a", "-p", "12347"}, 30000, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(defined(), root("/usr/sbin/talm/bin/qkwygs"));
  EXPECT_EQ(read_file(port), "PORT 12347\n");
  // Again, with another port: replaced, not doubled.
  r = run_program({"qkwygsctrl", "-a", "-p", "12348"}, 30000, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(port), "PORT 12348\n");

  r = run_program({"qkwygsctrl", "-d"}, 30000, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(defined(), "");
  EXPECT_EQ(::access(port.c_str(), F_OK), -1);
  // Removing what is not there succeeds.
  EXPECT_EQ(run_program({"qkwygsctrl", "-d"}, 30000, env).status, 0);
}

}  // namespace
