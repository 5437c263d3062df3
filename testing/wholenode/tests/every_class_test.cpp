// The node of the shared set-up serves every class of its class database: a request for the
// resources of each class is answered by the class's manager (resources, none, or the class's
// own refusal of an enumeration), never with "manager not available"; and build/bin holds the
// system's programs only, the test helpers being apart.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

TEST(WholeNode, EveryClassOfTheClassDatabaseIsServed) {
  ASSERT_EQ(geteuid(), 0u) << "needs root";
  qk::testing::WholeNode n;
  ASSERT_TRUE(n.start()) << n.why();
  std::vector<std::string> classes = names_in(n.path("/usr/sbin/talm/cfg/rmdefs"), ".cdef");
  ASSERT_GE(classes.size(), 20u);
  for (const std::string& c : classes) {
    RunResult r = n.run({"showres-api", "-s", c + "::"}, 90000);
    std::string all = r.out + r.err;
    EXPECT_FALSE(r.timed_out) << c;
    EXPECT_EQ(all.find("2610-415"), std::string::npos) << c << ": " << all;
    EXPECT_EQ(all.find("no answer from the daemon"), std::string::npos) << c << ": " << all;
    // Resources (their handles), none, or a class that is not enumerated this way.
    bool answered = all.find("0x") == 0 || all.find("2612-023 No resources found") != std::string::npos ||
                    all.find("2610-353") != std::string::npos;
    EXPECT_TRUE(answered) << c << ": " << all;
  }
  // The host is there, with its name.
  RunResult h = n.run({"showres-api", "-n", "-s", "ZOV.Host::::Name::OSName"});
  EXPECT_EQ(h.status, 0) << h.err;
  EXPECT_NE(h.out.find("::Linux"), std::string::npos) << h.out;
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
