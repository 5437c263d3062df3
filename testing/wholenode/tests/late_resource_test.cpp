// On the README's node (run.sh with the test build and a private root), a condition whose
// selection names a sensor that does not exist yet watches that sensor as soon as the commands
// define it: the response's command runs for the sensor's first value, and again for a sensor
// of that name defined after the first was removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_root.h"
#include "testing/wholenode/tests/run_sh.h"

namespace {

using qk::testing::RunResult;

struct LateNode {
  qk::testing::TempRoot root;
  readme::StopAtEnd stop{root.dir()};
  RunResult run(const std::vector<std::string>& argv, int timeout_ms = 60000) {
    return qk::testing::run_program(
        argv, timeout_ms,
        {"QK_ROOT=" + root.dir(), "PATH=" + qk::testing::bin_dir() + ":" + std::getenv("PATH")});
  }
  // The first resource handle a selection names.
  std::string handle(const std::string& what) {
    RunResult r = run({"showres-api", "-s", what});
    return r.out.substr(0, r.out.find('\n'));
  }
  template <class P>
  bool until(P pred, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return pred();
  }
};

TEST(LateResource, AConditionWatchesASensorDefinedAfterItsMonitoringStarted) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  LateNode n;
  RunResult up = readme::run_sh(n.root.dir());
  ASSERT_EQ(up.status, 0) << up.out << up.err;

  // The sensor counts its own runs in a file the account it runs as may write: the value of
  // its n-th run is 100 + n. The file is in a directory of its own, not in sticky /tmp itself,
  // where another account may not write a file it does not own.
  const std::string dir = "/tmp/qk-late-" + std::to_string(getpid());
  const std::string count = dir + "/count";
  mkdir(dir.c_str(), 0777);
  chmod(dir.c_str(), 0777);
  struct Gone {
    std::string d, f;
    ~Gone() {
      unlink(f.c_str());
      rmdir(d.c_str());
    }
  } gone{dir, count};
  auto reset_count = [&] {
    ASSERT_TRUE(qk::testing::write_file(count, "0\n"));
    chmod(count.c_str(), 0666);
  };
  reset_count();
  const std::string sensor_cmd = "n=$(($(cat " + count + ")+1)); echo $n > " + count +
                                 "; echo Int32=$((100+n))";
  const std::string fired = n.root.dir() + "/fired";

  RunResult r = n.run({"newres-api",
                       "ZOV.EventResponse::Name::tell::Actions::{[tell,{127},{0},{86400},echo "
                       "$ERRM_RSRC_NAME is $ERRM_VALUE >> " +
                           fired + ",1,0,0,0,{},0]}"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = n.run({"newres-api",
             "ZOV.Condition::Name::clate::ResourceClass::ZOV.Sensor::EventExpression::Int32 > "
             "10::SelectionString::Name == \"late\""});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = n.run({"newres-api", "ZOV.Association::ConditionHandle::" +
                               n.handle("ZOV.Condition::Name=='clate'") + "::EventResponseHandle::" +
                               n.handle("ZOV.EventResponse::Name=='tell'") + "::ActiveFlag::1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Its monitoring runs before the sensor exists.
  ASSERT_TRUE(n.until(
      [&] {
        return n.run({"showlogrec", "-S", "ERRM"})
                   .out.find("Monitoring of condition clate is started successfully") !=
               std::string::npos;
      },
      60000))
      << n.run({"showlogrec", "-S", "ERRM"}).out;
  ASSERT_EQ(n.run({"showres-api", "-s", "ZOV.Sensor::Name=='late'"}).out.find("0x"),
            std::string::npos);

  // The sensor, defined now, is watched from its first value on: the response runs for the
  // value of its first run. Its runs come every refresh interval once watched, so a few
  // intervals and the commands' own time bound the wait.
  const int refresh = 10;
  r = n.run({"newres-api", "ZOV.Sensor::Name::late::Command::" + sensor_cmd +
                               "::RefreshInterval::" + std::to_string(refresh)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(n.until([&] { return !qk::testing::read_file(fired).empty(); }, 6 * refresh * 1000))
      << "runs: " << qk::testing::read_file(count) << n.run({"showlogrec", "-S", "ERRM"}).out;
  EXPECT_EQ(qk::testing::read_file(fired).substr(0, qk::testing::read_file(fired).find('\n')),
            "late is 101");

  // Removed and defined again: the new sensor of that name is watched as well.
  r = n.run({"delres-api", "-s", "ZOV.Sensor::Name=='late'"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(qk::testing::write_file(fired, ""));
  reset_count();
  r = n.run({"newres-api", "ZOV.Sensor::Name::late::Command::" + sensor_cmd +
                               "::RefreshInterval::" + std::to_string(refresh)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(n.until([&] { return !qk::testing::read_file(fired).empty(); }, 6 * refresh * 1000))
      << "runs: " << qk::testing::read_file(count) << n.run({"showlogrec", "-S", "ERRM"}).out;
  EXPECT_EQ(qk::testing::read_file(fired).substr(0, qk::testing::read_file(fired).find('\n')),
            "late is 101");
}

}  // namespace
