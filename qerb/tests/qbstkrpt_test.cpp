// qbstkrpt: its exit-code table, the four views and the two levels of detail.
#include <string>
#include <vector>

#include "qerb/tests/harness.h"

namespace {

using namespace qerb;
using namespace qerb::testing;

class Qbstkrpt : public QerbNode {
 protected:
  // A stack of five records: A; B caused by A; C; D caused by B; E caused by A.
  void SetUp() override {
    QerbNode::SetUp();
    ASSERT_TRUE(qk::testing::write_file(stack_dir() + "/s1", ""));
    for (int i = 0; i < 5; ++i) ids.push_back(stack_eid("s1", false, i + 1));
    write_stack("s1", {rec(ids[0], "", "alpha", 100, 1), rec(ids[1], ids[0], "bravo", 200, 1),
                       rec(ids[2], "", "charlie", 100, 1), rec(ids[3], ids[1], "delta", 300, 200),
                       rec(ids[4], ids[0], "echo", 200, 1)});
  }
  // The descriptions in the order the brief lines show them.
  static std::vector<std::string> order(const std::string& out) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (true) {
      size_t best = std::string::npos;
      std::string found;
      for (const char* w : {"alpha", "bravo", "charlie", "delta", "echo"}) {
        size_t p = out.find(std::string(" ") + w + "\n", pos);
        if (p < best) {
          best = p;
          found = w;
        }
      }
      if (best == std::string::npos) break;
      words.push_back(found);
      pos = best + 1;
    }
    return words;
  }
  std::vector<std::string> ids;
};

TEST_F(Qbstkrpt, ExitCodes) {
  std::string eid_remote = stack_eid("s1", true);
  std::string templ_eid = std::string("6") + b64_field(77, 6) + b64_field(1700000000, 6) +
                          b64_field(0, 4) + local_addr_;
  std::string later = "G" + ids[0].substr(1);
  ASSERT_TRUE(qk::testing::write_file(stack_dir() + "/gone", ""));
  std::string gone = stack_eid("gone");
  ::unlink((stack_dir() + "/gone").c_str());
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;  // expected in standard error (or standard output for help)
  } cases[] = {
      {{}, 10, "2615-703"},
      {{"-z", "-s", "s1"}, 12, "2615-705 qbstkrpt Error: Unknown option specified - 'z'"},
      {{"-p", "-p", "-s", "s1"}, 26, "2615-704 qbstkrpt Error: The 'p' option"},
      {{"-p", "-p", "-z", "-s", "s1"}, 12, "2615-704"},
      {{"-h"}, 2, "qbstkrpt: Usage information:"},
      {{"-a"},
       10,
       "2615-716 qbstkrpt Error: This command requires that either the\n\t '-f' "
       "option or the '-s' option"},
      {{"-f", ids[0], "-s", "s1"}, 26, "Both the 'f' and 's' options"},
      {{"-d", "-r", "-s", "s1"}, 26, "Both the 'd' and 'r' options"},
      {{"-d", "-p", "-s", "s1"}, 26, "Both the 'd' and 'p' options"},
      {{"-p", "-r", "-s", "s1"}, 26, "Both the 'p' and 'r' options"},
      {{"-d", "-i", "-f", ids[0]}, 26, "Both the 'd' and 'i' options"},
      {{"-i", "-s", "s1"}, 10, "The 'i' option was specified to this\n\t command without the 'f'"},
      {{"-s", "nosuch"}, 20, "2615-712"},
      {{"-s", stack_dir()}, 20, "2615-721"},
      {{"-f", ids[0].substr(0, 41)}, 27, "2615-710"},
      {{"-f", eid_remote}, 43, "2615-717"},
      {{"-f", later}, 11, "2615-708"},
      {{"-f", templ_eid}, 27, "2615-710"},
      {{"-f", "8AB...." + templ_eid.substr(7)}, 27, "2615-710"},  // an unreadable selector
      {{"-f", gone}, 20, "2615-715"},
      {{"-s", "s1"}, 0, ""},
      {{"-f", ids[3]}, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"qbstkrpt"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result r = run(argv);
    std::string all = r.err + r.out;
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args) << all;
    EXPECT_TRUE(contains(all, c.text)) << ::testing::PrintToString(c.args) << all;
  }
}

TEST_F(Qbstkrpt, ViewsOrderTheRecords) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> order;
  } cases[] = {
      // Related incidents: each record directly after the one it names.
      {{"-s", "s1"}, {"alpha", "echo", "bravo", "delta", "charlie"}},
      {{"-r", "-f", ids[2]}, {"alpha", "echo", "bravo", "delta", "charlie"}},
      // By process, in the order each process was first seen.
      {{"-p", "-s", "s1"}, {"alpha", "charlie", "bravo", "echo", "delta"}},
      // All records oldest first.
      {{"-d", "-s", qk::path("/var/adm/qerb/stacks/s1")},
       {"alpha", "bravo", "charlie", "delta", "echo"}},
      // One identifier only; -i wins over -p.
      {{"-i", "-f", ids[3]}, {"delta"}},
      {{"-p", "-i", "-f", ids[1]}, {"bravo"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"qbstkrpt"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result r = run(argv);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("TIMESTAMP    PROCESS          DESCRIPTION\n", 0), 0u) << r.out;
    EXPECT_EQ(order(r.out), c.order) << ::testing::PrintToString(c.args) << r.out;
  }
}

TEST_F(Qbstkrpt, BriefAndFullRecords) {
  ::setenv("TZ", "UTC", 1);
  Result r = run({"qbstkrpt", "-i", "-f", ids[1]}, {{"TZ", "UTC"}});
  ASSERT_EQ(r.code, 0);
  // 2023-11-14 22:13:20 UTC: month, day, hour, minute, year; then process and description.
  EXPECT_EQ(r.out,
            "TIMESTAMP    PROCESS          DESCRIPTION\n"
            "111422132023 proc             bravo\n");

  r = run({"qbstkrpt", "-a", "-i", "-f", ids[1]}, {{"TZ", "UTC"}});
  ASSERT_EQ(r.code, 0);
  const std::string want = "QERB Error Identifier:\n\t " + ids[1] +
                           "\nAssociated QERB Error Identifier:\n\t " + ids[0] +
                           "\n\nRecording Process Information:\n\t Timestamp: ";
  EXPECT_EQ(r.out.rfind(want, 0), 0u) << r.out;
  for (const char* line :
       {"\t Process Name: proc\n", "\t Process Identifier: 200\n",
        "\t Parent Process Identifier: 1\n", "\t Process Thread Identifier: 200\n\n",
        "Detecting File Information:\n\t File Name: script.sh\n", "\t File Version Code: 1.2\n",
        "\t Product Package: TALM\n", "\t Location Within the File: 42\n\n",
        "Description:\nbravo\n", "\nDetails:\ndetail of bravo\n"})
    EXPECT_TRUE(contains(r.out, line)) << line << r.out;

  // A record without an associated identifier shows the heading with an empty value; with
  // -a -d every record is followed by the separator line.
  r = run({"qbstkrpt", "-a", "-d", "-s", "s1"});
  ASSERT_EQ(r.code, 0);
  EXPECT_TRUE(contains(r.out, "Associated QERB Error Identifier:\n\t \n\n"));
  size_t seps = 0;
  for (size_t p = 0; (p = r.out.find(std::string(60, '-'), p)) != std::string::npos; ++p) ++seps;
  EXPECT_EQ(seps, 5u);

  // A narrow terminal cuts the description at the width less 30 columns.
  r = run({"qbstkrpt", "-i", "-f", ids[2]}, {{"COLUMNS", "33"}});
  EXPECT_TRUE(contains(r.out, " cha\n")) << r.out;
}

TEST_F(Qbstkrpt, EmptyCorruptAndParentMismatch) {
  write_stack("empty", {});
  Result r = run({"qbstkrpt", "-s", "empty"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "TIMESTAMP    PROCESS          DESCRIPTION\n");
  r = run({"qbstkrpt", "-a", "-s", "empty"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");

  // Process 1234 with two parents: the process view fails, the relation view shows both.
  ASSERT_TRUE(qk::testing::write_file(stack_dir() + "/mix", ""));
  std::string x = stack_eid("mix", false, 1), y = stack_eid("mix", false, 2);
  write_stack("mix", {rec(x, "", "first", 1234, 1), rec(y, "", "second", 1234, 567)});
  r = run({"qbstkrpt", "-p", "-s", "mix"});
  EXPECT_EQ(r.code, 24);
  EXPECT_TRUE(contains(r.err, "2615-719"));
  r = run({"qbstkrpt", "-r", "-s", "mix"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(order(r.out).size(), 0u);  // not the fixture's words
  EXPECT_TRUE(contains(r.out, " first\n") && contains(r.out, " second\n"));

  // A damaged header: reported as corrupt, nothing else printed.
  std::string bad(16384, '\0');
  bad[0] = 3;
  ASSERT_TRUE(qk::testing::write_file(stack_dir() + "/bad", bad));
  r = run({"qbstkrpt", "-s", "bad"});
  EXPECT_EQ(r.code, 24);
  EXPECT_EQ(r.out, "");
}

}  // namespace
