// The node of the shared set-up serves every class of its class database: a request for the
// resources of each class is answered by the class's manager (resources, none, or the class's
// own refusal of an enumeration), never with "manager not available"; two nodes at once, each
// made a management server by its manager, each keep their qord (the messaging port is each
// node's own); and build/bin holds the system's programs only, the test helpers being apart.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/whole_node.h"

namespace {

using qk::testing::RunResult;

std::vector<std::string> names_in(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(n.substr(0, n.size() - suffix.size()));
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string file_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The answer to an enumeration of class c came from the class's manager: resources (their
// handles), none, or a class that is not enumerated this way.
void expect_answered(const std::string& c, const RunResult& r) {
  std::string all = r.out + r.err;
  EXPECT_FALSE(r.timed_out) << c;
  EXPECT_EQ(all.find("2610-415"), std::string::npos) << c << ": " << all;
  EXPECT_EQ(all.find("no answer from the daemon"), std::string::npos) << c << ": " << all;
  bool answered = all.find("0x") == 0 ||
                  all.find("2612-023 No resources found") != std::string::npos ||
                  all.find("2610-353") != std::string::npos;
  EXPECT_TRUE(answered) << c << ": " << all;
}

// How often the node's process controller started qord.
int qord_starts(const qk::testing::WholeNode& n) {
  std::istringstream audit(file_text(n.path("/var/adm/keb.audit")));
  int count = 0;
  for (std::string line; std::getline(audit, line);)
    if (line.find(" KEB_Start ") != std::string::npos && line.size() >= 6 &&
        line.compare(line.size() - 6, 6, " qkqor") == 0)
      ++count;
  return count;
}

TEST(WholeNode, EveryClassOfTheClassDatabaseIsServed) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  qk::testing::WholeNode n;
  ASSERT_TRUE(n.start()) << n.why();
  std::vector<std::string> classes = names_in(n.path("/usr/sbin/talm/cfg/rmdefs"), ".cdef");
  ASSERT_GE(classes.size(), 20u);
  for (const std::string& c : classes) {
    expect_answered(c, n.run({"showres-api", "-s", c + "::"}, 90000));
  }
  // The host is there, with its name.
  RunResult h = n.run({"showres-api", "-n", "-s", "ZOV.Host::::Name::OSName"});
  EXPECT_EQ(h.status, 0) << h.err;
  EXPECT_NE(h.out.find("::Linux"), std::string::npos) << h.out;
  EXPECT_EQ(qord_starts(n), 1);
}

// The management-domain manager, started for its class, makes qord a management server, and
// qord binds the messaging port of its services file. Two nodes at once (or a node beside one
// the machine runs) each bind it in their own network: a port taken by the other node's qord
// would be an internal error that ends qord, again at each start.
TEST(WholeNode, TwoNodesAtOnceEachKeepTheirQordAsManagementServer) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  qk::testing::WholeNode a, b;
  ASSERT_TRUE(a.start()) << a.why();
  ASSERT_TRUE(b.start()) << b.why();
  // The messaging port, as the local address of /proc/net/udp shows it.
  std::string local;
  std::istringstream services(file_text(a.path("/etc/services")));
  for (std::string name, port; services >> name >> port;)
    if (name == "qor" && port.size() > 4 && port.compare(port.size() - 4, 4, "/udp") == 0) {
      char hex[16];
      std::snprintf(hex, sizeof hex, ":%04X ", unsigned(std::stoul(port)));
      local = hex;
    }
  ASSERT_FALSE(local.empty()) << "no qor/udp in the services file";
  for (qk::testing::WholeNode* n : {&a, &b}) {
    expect_answered("ZOV.DmsCtrl", n->run({"showres-api", "-s", "ZOV.DmsCtrl::"}, 90000));
    // The port is bound once qord has the manager's tables: as long as the enumeration's own
    // wait at most.
    EXPECT_TRUE(qk::testing::Node::poll_until(
        [&] {
          RunResult u = n->node().exec({"cat", "/proc/net/udp"});
          return u.out.find(local) != std::string::npos;
        },
        90000))
        << "qord of " << n->root() << " has no messaging socket";
  }
  for (qk::testing::WholeNode* n : {&a, &b}) {
    RunResult h = n->run({"showres-api", "-n", "-s", "ZOV.Host::::OSName"});
    EXPECT_EQ(h.status, 0) << n->root() << ": " << h.out << h.err;
    EXPECT_EQ(qord_starts(*n), 1) << n->root();
    std::string errlog = file_text(n->path("/var/adm/qk/errlog"));
    EXPECT_EQ(errlog.find("QORD_2610_101_ER"), std::string::npos) << errlog;
  }
}

TEST(WholeNode, BuildBinHoldsOnlyTheSystemsPrograms) {
  std::vector<std::string> bin, helpers;
  for (const std::string& dir : {qk::testing::bin_dir(), qk::testing::testbin_dir()}) {
    std::vector<std::string>& out = dir == qk::testing::bin_dir() ? bin : helpers;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      closedir(d);
    }
  }
  ASSERT_FALSE(bin.empty());
  for (const char* h : {"qk_nsinit", "testdae", "srtest-writer", "tr_test_writer", "ZOV.TestRMd",
                        "qord_events_rm", "qord_matchset_rm", "qord_client_daemon",
                        "qk_testmech.so"}) {
    EXPECT_EQ(std::count(bin.begin(), bin.end(), h), 0) << h << " is in build/bin";
    EXPECT_EQ(std::count(helpers.begin(), helpers.end(), h), 1) << h << " is not in build/testbin";
  }
  for (const std::string& h : helpers)
    EXPECT_EQ(std::count(bin.begin(), bin.end(), h), 0) << h << " is in build/bin too";
}

}  // namespace
