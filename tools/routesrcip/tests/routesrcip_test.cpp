// routesrcip: usage, the source address on the loopback, names that do not resolve, and in a
// network namespace of its own with two links the address of the link towards each target.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/temp_root.h"
#include "tools/msgshow/tests/run_program.h"

namespace {

using Args = std::vector<std::string>;

// args leaves out the program name, and out is the whole expected standard output, so its final
// line end counts too.
struct Case {
  const char* what;
  Args args;
  int code;
  std::string out;
};

// The checks are EXPECT, so one failing row does not hide the rows after it.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Args argv{"routesrcip"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = tooltest::run(argv);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    // Failures are reported on standard output too: even a run that exits with 2 or 3 must leave
    // this empty.
    EXPECT_EQ(r.err, "");
  }
}

TEST(Routesrcip, UsageAndLoopback) {
  // The usage names the program by its full path, although run_cases passes the bare name.
  std::string usage =
      "Print source IP addresses that would be used to connect to a remote host.\nusage: " +
      qk::testing::bin_dir() +
      "/routesrcip <target>\ntarget can be a hostname or an IP address.\nprints:\n\tIP address "
      "that would be used to connect to the target host.\nreturns:\n\t0 - success\n\t1 - bad "
      "parameters passed\n\t2 - no such host found\n\t3 - socket/connect error\n\t4 - memory "
      "allocation error\n\t5 - internal error - bad api call\n\t6 - internal error - unexpected "
      "return code from function\n";
  run_cases({
      {"no target", {}, 1, usage},
      {"two targets", {"127.0.0.1", "127.0.0.2"}, 1, usage},
      {"dotted address", {"127.0.0.1"}, 0, "127.0.0.1\n"},
      {"another loopback address", {"127.3.2.1"}, 0, "127.0.0.1\n"},
      {"a name", {"localhost"}, 0, "127.0.0.1\n"},
      {"a name that does not resolve", {"no-such-host.invalid"}, 2, "no such host found\n"},
      {"an empty name", {""}, 2, "no such host found\n"},
  });
}

std::string ip_command() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

TEST(Routesrcip, TwoLinksInANetworkNamespace) {
  std::string ip = ip_command();
  if (ip.empty()) GTEST_SKIP() << "no ip command";
  // A thread of its own enters the new namespace; what it starts is in it too, the rest of
  // the test program stays where it was.
  bool skipped = false;
  std::thread t([&] {
    // unshare fails without the needed privilege. GTEST_SKIP here would return from the lambda
    // only, so the flag carries the result to the test body, which reads it after join().
    if (unshare(CLONE_NEWNET) != 0) {
      skipped = true;
      return;
    }
    // A new namespace starts with its loopback down, hence the first command. v0 and v1 are the
    // two ends of one veth pair, and neither has a carrier until both are up.
    std::vector<Args> setup = {
        {ip, "link", "set", "lo", "up"},
        {ip, "link", "add", "v0", "type", "veth", "peer", "name", "v1"},
        {ip, "addr", "add", "10.1.0.1/24", "dev", "v0"},
        {ip, "addr", "add", "10.2.0.1/24", "dev", "v1"},
        {ip, "link", "set", "v0", "up"},
        {ip, "link", "set", "v1", "up"},
    };
    for (const auto& cmd : setup) {
      auto r = tooltest::run(cmd);
      ASSERT_EQ(r.code, 0) << cmd[2] << " " << cmd[3] << ": " << r.err;
    }
    run_cases({
        {"first link", {"10.1.0.77"}, 0, "10.1.0.1\n"},
        {"second link", {"10.2.0.9"}, 0, "10.2.0.1\n"},
        {"an address of this host", {"10.2.0.1"}, 0, "10.2.0.1\n"},
        {"the loopback", {"localhost"}, 0, "127.0.0.1\n"},
        {"no route", {"192.0.2.1"}, 3, "socket/connect error\n"},
    });
    auto r = tooltest::run({ip, "route", "add", "default", "via", "10.2.0.254"});
    ASSERT_EQ(r.code, 0) << r.err;
    run_cases({{"through the default route", {"192.0.2.1"}, 0, "10.2.0.1\n"}});
  });
  t.join();
  if (skipped) GTEST_SKIP() << "no network namespaces here";
}

}  // namespace
