// A client whose request went out but whose answer never came is told that the outcome is not
// known, not that the request failed: on the README's node, a subsystem start that the process
// controller does not answer before kebstart stops waiting, and a sensor definition that qord
// had handed on to the sensor manager when qord was killed (the manager may still carry it out).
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

TEST_F(UnknownOutcome, AStartTheControllerDidNotAnswerInTime) {
  ASSERT_TRUE(n.node().define("napper", "/bin/sleep", {"-a", "600"})) << n.node().log();
  // The pid the node recorded when it started the controller: a scan by name can also catch
  // a child the controller has forked and not yet replaced by its program.
  pid_t master = n.node().kebmstr_pid();
  ASSERT_GT(master, 0);
  ASSERT_TRUE(n.node().alive(master));
  // The controller holds the request unread until the client's wait is over.
  ASSERT_TRUE(n.node().kill(master, SIGSTOP));
  RunResult r = n.run({"kebstart", "-s", "napper"}, 60000, {"KEB_TIMEOUT=2"});
  ASSERT_TRUE(n.node().kill(master, SIGCONT));
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("whether the request was carried out is not known"), std::string::npos)
      << r.out << r.err;
  // Asked again, the controller answers for what it did with the first request: started it
  // (the client's return address was still there) or not; either way the subsystem now runs.
  RunResult again = n.run({"kebstart", "-s", "napper"});
  EXPECT_TRUE(again.status == 0 || again.err.find("already active") != std::string::npos)
      << again.out << again.err;
  n.run({"kebhalt", "-s", "napper"});
}

TEST_F(UnknownOutcome, ASensorDefinitionHandedOnWhenQordWasKilled) {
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
    r = n.run({"newres-api", "ZOV.Sensor::Name::late::Command::echo Int32=1"}, 60000);
  });
  // qord has handed the definition on when it waits in the manager's socket.
  bool handed = Node::poll_until([&] { return queued_for(n, sensors) > before; }, 30000);
  n.node().kill(qord, SIGKILL);
  client.join();
  n.node().kill(sensors, SIGCONT);
  ASSERT_TRUE(handed) << "the definition did not reach the manager";
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("whether the request was carried out is not known"), std::string::npos)
      << r.out << r.err;
}

}  // namespace
