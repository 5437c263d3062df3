// A client whose request went out but whose answer never came is told that the outcome is not
// known, not that the request failed: on the README's node, a subsystem start that the process
// controller takes only after kebstart has stopped waiting, and a sensor definition that the
// sensor manager carries out after qord, which handed it on, was killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/whole_node.h"

namespace {

using qk::testing::Node;
using qk::testing::RunResult;
using qk::testing::WholeNode;

// Bytes waiting to be read on the sockets of namespace pid `pid`, as the node's kernel lists
// its Unix sockets (`ss -x -p`: Recv-Q is the second column).
long queued_for(WholeNode& n, pid_t pid) {
  RunResult r = n.node().exec({"ss", "-x", "-p", "-n"});
  std::istringstream in(r.out);
  long total = 0;
  const std::string mine = "pid=" + std::to_string(pid) + ",";
  for (std::string line; std::getline(in, line);) {
    if (line.find(mine) == std::string::npos) continue;
    std::istringstream f(line);
    std::string netid, state;
    long recvq = 0;
    if (f >> netid >> state >> recvq) total += recvq;
  }
  return total;
}

class UnknownOutcome : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    ASSERT_TRUE(n.start()) << n.why();
  }
  pid_t one(const std::string& name) {
    std::vector<pid_t> p = n.node().pids(name);
    return p.size() == 1 ? p[0] : -1;
  }
  WholeNode n;
};

TEST_F(UnknownOutcome, AStartTheControllerTookAfterTheClientStoppedWaiting) {
  ASSERT_TRUE(n.node().define("napper", "/bin/sleep", {"-a", "600"})) << n.node().log();
  pid_t master = one("kebmstr");
  ASSERT_GT(master, 0);
  // The controller holds the request unread until the client's wait is over.
  ASSERT_TRUE(n.node().kill(master, SIGSTOP));
  RunResult r = n.run({"kebstart", "-s", "napper"}, 60000, {"KEB_TIMEOUT=2"});
  ASSERT_TRUE(n.node().kill(master, SIGCONT));
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("whether the request was carried out is not known"), std::string::npos)
      << r.out << r.err;
  // It was carried out all the same.
  EXPECT_TRUE(Node::poll_until(
      [&] {
        RunResult s = n.run({"kebstatus", "-s", "napper"});
        return s.out.find("active") != std::string::npos &&
               s.out.find("inoperative") == std::string::npos;
      },
      30000))
      << n.run({"kebstatus", "-s", "napper"}).out;
  n.run({"kebhalt", "-s", "napper"});
}

TEST_F(UnknownOutcome, ASensorDefinedAfterQordWasKilledWithTheRequestHandedOn) {
  RunResult first = n.run({"showres-api", "-s", "ZOV.Sensor::"}, 120000);
  ASSERT_NE(first.status, 1) << first.out << first.err;
  pid_t sensors = one("ZOV.SensorRMd");
  pid_t qord = one("qord");
  ASSERT_GT(sensors, 0);
  ASSERT_GT(qord, 0);
  ASSERT_TRUE(n.node().kill(sensors, SIGSTOP));
  long before = queued_for(n, sensors);
  RunResult r;
  std::thread client([&] {
    r = n.run({"newres-api", "ZOV.Sensor::Name::late::Command::echo Int32=1"}, 120000);
  });
  // qord has handed the definition on when it waits in the manager's socket.
  bool handed = Node::poll_until([&] { return queued_for(n, sensors) > before; }, 60000);
  n.node().kill(qord, SIGKILL);
  client.join();
  n.node().kill(sensors, SIGCONT);
  ASSERT_TRUE(handed) << "the definition did not reach the manager";
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("whether the request was carried out is not known"), std::string::npos)
      << r.out << r.err;
  // Once qord is back (the process controller starts it again), the sensor is there.
  EXPECT_TRUE(Node::poll_until(
      [&] {
        RunResult s = n.run({"showres-api", "-n", "-s", "ZOV.Sensor::Name=='late'::Name"}, 30000);
        return s.out.find("Name::late") != std::string::npos;
      },
      120000))
      << n.run({"showres-api", "-n", "-s", "ZOV.Sensor::Name=='late'::Name"}).err;
}

}  // namespace
