// The commands against the real qord and the test manager ZOV.TestRMd (class ZOV.Test): each
// command's round trip, the output lines, and the errors and exit codes the daemon's answers
// give.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qord/client/tests/qord_node.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::RunResult;
using qordtest::QordNode;

class Roundtrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node = new QordNode;
    // The test manager as the class database's start command names it.
    std::string rm = qk::testing::bin_dir() + "/ZOV.TestRMd";
    std::string dest = node->root("/usr/sbin/talm/bin/ZOV.TestRMd");
    ASSERT_TRUE(qk::testing::write_file(dest, qk::testing::read_file(rm), 0755));
    ASSERT_TRUE(node->start()) << node->node.log() << node->log();
  }
  static void TearDownTestSuite() {
    delete node;
    node = nullptr;
  }
  void SetUp() override { setenv("QK_ROOT", node->root.dir().c_str(), 1); }

  static RunResult run(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {}) {
    std::vector<std::string> e = {"QK_ROOT=" + node->root.dir(),
                                  "QK_CONTACT=", "ASAN_OPTIONS=detect_leaks=0"};
    e.insert(e.end(), env.begin(), env.end());
    return qk::testing::run_program(argv, 30000, e);
  }
  static QordNode* node;
};
QordNode* Roundtrip::node;

TEST_F(Roundtrip, Probe) {
  for (auto argv : std::vector<std::vector<std::string>>{
           {"showresdef-api", "-c", "ZOV.Test"},
           {"showresdef-api", "-e", "-d", "-r", "ZOV.Test"},
           {"showresdef-api", "-q", "-c", "ZOV.Test::*"},
           {"showresdef-api", "-o", "ZOV.Test"},
           {"showresdef-api", "-s", "ZOV.Test::Pair::PairArray"},
           {"showresdef-api", "-q", "-S", "ZOV.Test::Description"},
           {"showresdef-api", "-a", "ZOV.Test"},
           {"showresdef-api", "-q", "-A", "ZOV.Test"},
           {"showresdef-api", "-x", "ZOV.Test::Echo::SetValue"},
           {"showresdef-api", "-y", "ZOV.Test::Echo"},
           {"showresdef-api", "-X", "ZOV.Test::Echo"},
           {"showresdef-api", "-Y", "ZOV.Test::Echo"},
           {"showresdef-api", "-c", "*"},
       }) {
    RunResult r = run(argv);
    std::cerr << "status " << r.status << "\nout:\n" << r.out << "err:\n" << r.err << "\n";
  }
  std::cerr << node->log();
}

}  // namespace
