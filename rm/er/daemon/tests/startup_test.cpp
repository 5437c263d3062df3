// ZOV.ERrmd's start on a root without the class database: the start-up failure is told on
// standard error in one line with the exception's text and code, and the daemon ends with a
// failure status instead of serving requests.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

TEST(Startup, AFailedStartIsToldOnStandardErrorAndEndsTheDaemon) {
  qk::testing::TempRoot root;
  qk::testing::RunResult r = qk::testing::run_program({qk::testing::bin_dir() + "/ZOV.ERrmd"},
                                                      20000, {"QK_ROOT=" + root.dir()});
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("Cannot start resource manager ZOV\\.ERRM due to exception [^\n]+, see "
                        "trace fileerror code = -?[0-9]+\n")))
      << r.err;
}

}  // namespace
