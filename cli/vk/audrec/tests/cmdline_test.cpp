// showlogrec and droplogrec from the command line, before they reach qord: usage, options,
// operands, selections, and the exit status of each; and a node without a daemon.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/vk/audrec/audrec_msgtbl.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::run_program;
using qk::testing::RunResult;

const std::string kShowUsage =
    "Usage: showlogrec [-h] \n"
    "       showlogrec [-a | -n node_name[,node_name]...][-l][-S subsystem_name]"
    "[-s selection_string][-x] [FieldName ...]\n";
const std::string kDropUsage =
    "Usage: droplogrec [-h] \n"
    "       droplogrec [-a | -n node_name[,node_name]...][-S subsystem_name] -s "
    "selection_string [-V]\n";
// -h: the usage, then what each flag does and (showlogrec) the fields with their types.
const std::string kShowHelp = kShowUsage + cu_mesgtbl_AuditCmd_set[AUDCMD_HELP_SHOW];
const std::string kDropHelp = kDropUsage + cu_mesgtbl_AuditCmd_set[AUDCMD_HELP_DROP];
const std::string kFields =
    " The common field names are: Time, Subsystem, SequenceNumber, Category, TemplateId, "
    "Message, NodeName.\n";

struct Case {
  std::vector<std::string> argv;
  int status;
  std::string out, err;
};

class Cmdline : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qk::testing::install_stage(root.dir())); }
  RunResult run(std::vector<std::string> argv) {
    argv[0] = qk::testing::bin_dir() + "/" + argv[0];
    return run_program(argv, 20000, {"QK_ROOT=" + root.dir(), "LC_ALL=C"});
  }
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string what;
      for (const auto& a : c.argv) what += a + " ";
      RunResult r = run(c.argv);
      EXPECT_EQ(r.status, c.status) << what;
      EXPECT_EQ(r.out, c.out) << what;
      EXPECT_EQ(r.err, c.err) << what;
    }
  }
  qk::testing::TempRoot root;
};

TEST_F(Cmdline, Showlogrec) {
  check({
      {{"showlogrec", "-h"}, 0, kShowHelp, ""},
      {{"showlogrec", "-V"}, 3, kShowUsage, ""},
      {{"showlogrec", "-s"}, 3, kShowUsage, ""},
      {{"showlogrec", "Bogus"},
       5,
       kShowUsage,
       "2639-106 showlogrec: Bogus is not a valid operand.  It must be one of the common field "
       "names." +
           kFields},
      {{"showlogrec", "Time", "*"},
       5,
       kShowUsage,
       "2639-106 showlogrec: * is not a valid operand.  It must be one of the common field "
       "names." +
           kFields},
      {{"showlogrec", "-a", "-n", "n1"},
       5,
       kShowUsage,
       "2639-109 showlogrec: The -a and -n flags cannot be used together.\n"},
      {{"showlogrec", "-s", "Time > #123"},
       5,
       "",
       "2639-102 showlogrec: The date and time specification must be an even number of decimal "
       "characters.\n"},
      {{"showlogrec", "-s", "Time > #1399"},
       5,
       "",
       "2639-104 showlogrec: The specified absolute or relative time is not valid.\n"},
      {{"showlogrec", "-s", "  "}, 5, "", ""},
  });
}

TEST_F(Cmdline, Droplogrec) {
  check({
      {{"droplogrec", "-h"}, 0, kDropHelp, ""},
      {{"droplogrec"}, 5, kDropUsage, ""},
      {{"droplogrec", "-V"}, 5, kDropUsage, ""},
      {{"droplogrec", "-x", "-s", "x"}, 3, kDropUsage, ""},
      {{"droplogrec", "-a", "-n", "a,b", "-s", "x"},
       5,
       kDropUsage,
       "2639-109 droplogrec: The -a and -n flags cannot be used together.\n"},
      {{"droplogrec", "-s", "#0"},
       5,
       "",
       "2639-102 droplogrec: The date and time specification must be an even number of decimal "
       "characters.\n"},
  });
}

TEST_F(Cmdline, AnotherNameAndNoDaemon) {
  RunResult other = run({"audrec"});
  EXPECT_EQ(other.status, 3);
  EXPECT_EQ(other.err, kShowUsage + kDropUsage);
  RunResult none = run({"showlogrec"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  // One line, naming the socket it tried under the root.
  EXPECT_EQ(none.err,
            "2639-100 showlogrec: The following error was detected when issuing the QOR API "
            "function vk_start_session: The daemon's socket " +
                root.dir() +
                "/var/qk/IW/soc/vk/clsrv could not be reached: No such file or directory.\n");
}

}  // namespace
