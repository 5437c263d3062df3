// Error-log records from the template table, default-log lines with catalog texts, and the
// switch of the default log at 262144 bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/qerb/errlog_line.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/tests/spine_test_util.h"

namespace {

// Checks the error-log template table, the records that logging calls leave behind, the message
// catalog and the size-triggered change of the default log file. Tests that log something judge
// the result from outside, by parsing the error-log file back into records or by looking at file
// sizes on disk. Lines that do not parse are dropped here without a failure, so an exact record
// count matters where one is asserted. The default-log tests point the process's own standard
// error at a file, which their fixture has to undo after each test.
std::vector<qb::ErrlogRecord> all_records() {
  std::vector<qb::ErrlogRecord> out;
  std::string text = qk::testing::read_file(qk::path("/var/adm/qk/errlog"));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    qb::ErrlogRecord r;
    if (qb::parse_errlog_line(std::string_view(text).substr(pos, end - pos), &r)) out.push_back(r);
    pos = end + 1;
  }
  return out;
}

TEST(Templates, TheTableFixesNamesNumbersAndDetailSizes) {
  struct {
    int row;
    const char* name;
    uint32_t msg;
    int detail_len;
  } cases[] = {{QORD_INFO_0_ST, "QORD_INFO_0_ST", 1, 0},
               {QORD_INFO_1_ST, "QORD_INFO_1_ST", 5, 4},
               {QORD_2610_101_ER, "QORD_2610_101_ER", 31, 88},
               {QORD_2610_103_ER, "QORD_2610_103_ER", 42, 20},
               {QORD_2610_107_ER, "QORD_2610_107_ER", 56, 96},
               {QORD_2610_117_ER, "QORD_2610_117_ER", 96, 16},
               {QORD_2610_118_ER, "QORD_2610_118_ER", 101, 0}};
  for (auto& c : cases) {
    // The row constants index the table directly, so a row inserted or moved without its constant
    // shows up here as the wrong label.
    EXPECT_STREQ(qb_errtbl_qord[c.row].error_label, c.name);
    EXPECT_EQ(qb_errtbl_qord[c.row].desc_msg_number, c.msg) << c.name;
    EXPECT_EQ(qord_errlog_detail_len(c.row), c.detail_len) << c.name;
    EXPECT_LE(qord_errlog_detail_len(c.row), QB_MAX_DETAIL);
  }
}

TEST(Templates, RecordsCarryTheDetailFieldsCutToTheirSizes) {
  SpineEnv env;
  // The version 9.9 expected in the first record comes from this local, so it must be in scope
  // where QORD_POS is used.
  static const char qord_src_version[] = "9.9";
  log_syscall_err(QORD_POS, "a_very_long_system_call_name", 13);
  log_error(QORD_2610_108_ER, QORD_POS, 2, "/var/qk/IW/log/vk/default");
  // log_assert does not return; under test the exit surfaces as qord_exited. Its record must
  // already be written by then, since the count of three below includes it.
  EXPECT_THROW(log_assert(QORD_POS, 0x12, 0x34, nullptr), qord_exited);
  auto recs = all_records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].label, "QORD_2610_103_ER");
  EXPECT_EQ(recs[0].resource, "QORdaemon");
  EXPECT_EQ(recs[0].product, "TALM");
  EXPECT_EQ(recs[0].file, "log_test.cpp");
  EXPECT_EQ(recs[0].version, "9.9");
  EXPECT_NE(recs[0].details.find("13"), std::string::npos) << recs[0].details;
  // The two searches pin the cut from both sides: of the 28 characters passed in, the 15th is
  // still present and the 16th, a "t", is gone.
  EXPECT_NE(recs[0].details.find("a_very_long_sys"), std::string::npos);
  EXPECT_EQ(recs[0].details.find("a_very_long_syst"), std::string::npos) << "cut to 15";
  EXPECT_EQ(recs[1].label, "QORD_2610_108_ER");
  EXPECT_NE(recs[1].details.find("/var/qk/IW/log/vk/default"), std::string::npos);
  EXPECT_EQ(recs[2].label, "QORD_2610_101_ER");
  EXPECT_NE(recs[2].details.find("0x00000012"), std::string::npos) << recs[2].details;
  EXPECT_NE(recs[2].details.find("no data"), std::string::npos);
}

TEST(Catalog, BadNumbersAndDefaults) {
  EXPECT_STREQ(cat_msg(0), "Bad message id for message set qord_set");
  EXPECT_STREQ(cat_msg(188), "Bad message id for message set qord_set");
  EXPECT_STREQ(cat_msg(-1), "Bad message id for message set qord_set");
  EXPECT_STREQ(cat_msg(QMSG_TRACE_FLAGS), "Trace flags set:");
  EXPECT_STREQ(cat_msg(QMSG_2610_350), "2610-350 The specified resource handle is incorrect.\n");
  char buf[64];
  // The result is the length of the formatted text without its terminator: 36 characters for this
  // message with a two-digit number.
  EXPECT_EQ(cat_get_infomsg(buf, sizeof buf, QMSG_HIGHEST_FD, 17), 36);
  EXPECT_STREQ(buf, "Highest file descriptor in use is 17");
  // A size of 10 leaves room for nine characters and the terminating null.
  cat_get_infomsg(buf, 10, QMSG_HIGHEST_FD, 17);
  EXPECT_STREQ(buf, "Highest f") << "cut and terminated";
}

// Runs `fn` with standard error on the default log, putting the test's own back afterwards.
class DefaultLog : public ::testing::Test {
 protected:
  // The duplicate is taken before any test calls log_open_default, because that call moves
  // descriptor 2 to the log file and the original target would otherwise be lost.
  void SetUp() override {
    saved_ = dup(STDERR_FILENO);
    ASSERT_EQ(qk::make_dirs(qk::path("/var/qk/IW/log/vk"), 0755), 0);
  }
  void TearDown() override {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  static off_t size_of(const std::string& p) {
    struct stat st {};
    // A missing file gives -1, which keeps it apart from an existing empty file with size 0.
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }
  static void fill_stderr(size_t n) {
    std::string block(4096, 'x');
    while (n > 0) {
      // The last block may be short: 262143 bytes go out as 63 full blocks of 4096 and one of
      // 4095. A failed ASSERT here returns only from this helper, not from the calling test.
      size_t k = n < block.size() ? n : block.size();
      ASSERT_EQ(write(STDERR_FILENO, block.data(), k), ssize_t(k));
      n -= k;
    }
  }
  SpineEnv env;
  int saved_ = -1;
};

TEST_F(DefaultLog, SwitchesAtExactly262144Bytes) {
  std::string def = qk::path("/var/qk/IW/log/vk/default");
  log_open_default();
  struct stat st {};
  ASSERT_EQ(stat(def.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  fill_stderr(262143);
  log_test_default();
  EXPECT_EQ(size_of(def), 262143) << "one byte short: no switch";
  EXPECT_EQ(size_of(def + ".last"), -1);
  // This byte brings the file to exactly 262144, so the limit itself already triggers the switch.
  fill_stderr(1);
  log_test_default();
  EXPECT_EQ(size_of(def + ".last"), 262144) << "the old text is the previous generation";
  EXPECT_EQ(size_of(def + ".new"), -1);
  static const char qord_src_version[] = "1";
  log_err(LOG_TO_STDERR, QORD_POS, QMSG_HIGHEST_FD, 3);
  std::string now = qk::testing::read_file(def);
  // Position 0 proves that the line opens the fresh file, with nothing carried over or written
  // ahead of it by the switch.
  EXPECT_EQ(now.rfind("log_test.cpp/", 0), 0u) << now;
  EXPECT_NE(now.find("/1  Highest file descriptor in use is 3"), std::string::npos) << now;
  bool switched = false;
  for (auto& r : all_records())
    if (r.label == "QORD_INFO_2_ST" &&
        r.details.find("/var/qk/IW/log/vk/default") != std::string::npos)
      switched = true;
  EXPECT_TRUE(switched);
  // A second switch keeps only two generations.
  fill_stderr(262144);
  log_test_default();
  // The file had grown to the earlier line plus 262144 bytes, and all of it becomes ".last",
  // replacing the first generation of exactly 262144.
  EXPECT_EQ(size_of(def + ".last"), off_t(now.size()) + 262144);
  EXPECT_EQ(size_of(def), 0);
}

TEST_F(DefaultLog, SwitchCompletesWhenTheLastOneStoppedHalfway) {
  std::string def = qk::path("/var/qk/IW/log/vk/default");
  log_open_default();
  fill_stderr(262144);
  // The previous switch renamed the file and stopped: standard error is the ".last" file.
  ASSERT_EQ(rename(def.c_str(), (def + ".last").c_str()), 0);
  // An open descriptor follows a renamed file, so standard error now writes to ".last" and no
  // default file exists. The call must create one without renaming again, or the full ".last"
  // would be lost.
  log_test_default();
  EXPECT_EQ(size_of(def + ".last"), 262144);
  EXPECT_EQ(size_of(def), 0);
  ASSERT_EQ(write(STDERR_FILENO, "n", 1), 1);
  EXPECT_EQ(size_of(def), 1) << "new lines go to the file under the default name";
}

TEST_F(DefaultLog, StandardErrorThatIsNeitherGenerationIsAnInternalError) {
  std::string def = qk::path("/var/qk/IW/log/vk/default");
  log_open_default();
  fill_stderr(262144);
  // Standard error keeps the unlinked file open, while the name now belongs to a different file
  // and no ".last" exists. The descriptor therefore matches neither generation, and the call
  // exits.
  ASSERT_EQ(unlink(def.c_str()), 0);
  ASSERT_EQ(qk::testing::write_file(def, "other", 0644), true);
  EXPECT_THROW(log_test_default(), qord_exited);
}

}  // namespace
