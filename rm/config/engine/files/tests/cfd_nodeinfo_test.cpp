// The node identity file: the exact text of each node's block, one block per node under the
// domain with the highest version, and the file replaced whole or not at all.
#include "rm/config/engine/files/cfd_nodeinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/qk/path.h"
#include "platform/rmf/core/rm_error.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

std::string get(const char* path) {
  std::ifstream f(qk::path(path), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ConfigRMNodeInfo, BlocksAndTheirOrder) {
  NodeInfoNode alpha{0xA1, {"alpha"}, {"10.0.0.1", "10.1.0.1"}};
  NodeInfoNode bare{0xB2, {}, {}};
  NodeInfoNode skipped{0, {"zero"}, {"10.9.9.9"}};
  std::vector<NodeInfoDomain> domains = {
      {"d1", 3, {alpha}},
      {"d3", 1, {alpha, bare}},
      {"d2", 7, {alpha, skipped}},
  };
  EXPECT_EQ(formatSecNodeFile(domains, 0x77),
            "NODE:\n    NAME:  alpha 0x00000000000000a1\n"
            "    ADDRESS: 10.0.0.1 10.1.0.1 0x00000000000000a1\n"
            "    CLUSTER: d2 d1 d3\n\n"
            "NODE:\n    NAME:  0x00000000000000b2\n"
            "    ADDRESS: 0x00000000000000b2\n"
            "    CLUSTER: d3\n\n");
  EXPECT_EQ(formatSecNodeFile({{"d", 1, {alpha}}}, 0xA1),
            "NODE:\n    NAME: LOCALHOST  alpha 0x00000000000000a1\n"
            "    ADDRESS: 10.0.0.1 10.1.0.1 0x00000000000000a1\n"
            "    CLUSTER: d\n\n");
  EXPECT_EQ(formatSecNodeFile({}, 1), "");
}

TEST(ConfigRMNodeInfo, ReplacedWholeOrNotAtAll) {
  qk::testing::TempRoot root;
  qk::make_dirs(qk::path("/var/qk/cfg"), 0755);
  writeSecNodeFile("NODE:\n    NAME:  a 0x0000000000000001\n");
  EXPECT_EQ(get("/var/qk/cfg/qksec.nodeinfo"), "NODE:\n    NAME:  a 0x0000000000000001\n");
  writeSecNodeFile("");
  EXPECT_EQ(get("/var/qk/cfg/qksec.nodeinfo"), "") << "no domains: an empty file";
  writeSecNodeFile("old\n");
  // The temporary file's name is taken by a directory: nothing changes.
  ASSERT_EQ(::mkdir(qk::path("/var/qk/cfg/qksec.nodeinfo.tmp").c_str(), 0755), 0);
  try {
    writeSecNodeFile("new\n");
    FAIL();
  } catch (const talm_rmf::RMOperError& e) {
    EXPECT_STREQ(e.getFailingCall(), "fopen");
  }
  EXPECT_EQ(get("/var/qk/cfg/qksec.nodeinfo"), "old\n");
}

}  // namespace
}  // namespace configrm
