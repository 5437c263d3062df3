// The daemon's end for a restart by the process controller: the online autostart marker goes,
// the record of the given template is written (none for -1), and the process ends with status 0
// without touching anything else (group services are stopped only when asked).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/qerb/errlog_line.h"
#include "rm/config/engine/cfd_gs.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/files/cfd_files.h"
#include "testing/temp_root.h"

namespace configrm {
namespace {

std::vector<std::string> recordLabels() {
  std::vector<std::string> out;
  std::ifstream f(qk::path("/var/adm/qk/errlog"));
  std::string line;
  while (std::getline(f, line)) {
    qb::ErrlogRecord r;
    if (qb::parse_errlog_line(line, &r)) out.push_back(r.label);
  }
  return out;
}

TEST(ExitAndRestart, EndsWithStatusZeroAfterItsRecord) {
  // The child works in this test's root (a re-run child would make a root of its own).
  ::testing::FLAGS_gtest_death_test_style = "fast";
  struct Case {
    int logTemplate;
    std::vector<std::string> records;
  } cases[] = {
      {-1, {}},
      {CONFIGRM_EXIT_COMMIT_ER, {"CONFIGRM_EXIT_COMMIT_ER"}},
  };
  for (const Case& c : cases) {
    qk::testing::TempRoot root;
    ASSERT_EQ(qk::make_dirs(qk::path("/var/qk/cfg"), 0755), 0);
    enableOnlineAutoStart();
    ASSERT_EQ(::access(qk::path(kOnlineAutoStartFile).c_str(), F_OK), 0);
    EXPECT_EXIT(exitAndRestart(c.logTemplate, 1, nullptr, 0, false), ::testing::ExitedWithCode(0),
                "")
        << c.logTemplate;
    EXPECT_NE(::access(qk::path(kOnlineAutoStartFile).c_str(), F_OK), 0) << c.logTemplate;
    EXPECT_EQ(recordLabels(), c.records) << c.logTemplate;
  }
}

}  // namespace
}  // namespace configrm
