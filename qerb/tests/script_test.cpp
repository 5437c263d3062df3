// The script side: a script sources qbinit, records incidents with qbpushstk from nested
// calls, tests its environment, prints identifiers; and the exit-code tables of qbinit,
// qbinitmsg, qbteststk, qbdispfid, qbpushstk and qbcheck.
#include <string>
#include <vector>

#include "qerb/tests/harness.h"

namespace {

using namespace qerb;
using namespace qerb::testing;

class Scripts : public QerbNode {};

// The lines of `out` that start with `prefix`, without it.
std::vector<std::string> tagged(const std::string& out, const std::string& prefix) {
  // A prefix counts only at the start of `out` or right after a newline, so "low=" in the middle
  // of a line is not taken. On a last line without a newline, `e` is npos; the length passed to
  // substr is then huge, and substr cuts it to the rest of the text.
  std::vector<std::string> v;
  size_t p = 0;
  while ((p = out.find(prefix, p)) != std::string::npos) {
    if (p == 0 || out[p - 1] == '\n') {
      size_t e = out.find('\n', p);
      v.push_back(out.substr(p + prefix.size(), e - p - prefix.size()));
    }
    // One step past the match is needed because find would otherwise return the same place again
    // and the loop would not end.
    ++p;
  }
  return v;
}

// A plain assignment such as fid=$(...) leaves the exit code of the command inside it in $?, so
// each echo prints the code of qbpushstk. `fid` is not local: the value set in low() is still
// there when middle() passes it to -a. The child gets it as $1 and assigns its own copy, so
// qbdispfid at the end still prints the identifier from middle().
TEST_F(Scripts, NestedCallsRecordAChainThatQbstkrptReports) {
  Result r = run_script(R"(
. qbinit -sc
echo "init=$?"
qbteststk -q; echo "test=$?"
echo "stack=$QERBSTACK"
low() {
  fid=$(qbpushstk -r disk -l TALM -s low.sh -v 1.1 -p 10 -d "sector 7 unreadable" "Read failure")
  echo "low=$? $fid"
}
middle() {
  low
  fid=$(qbpushstk -a "$fid" -r fs -l TALM -s mid.sh -v 1.2 -p 20 -d "mount lost" \
        -c qerbtest.cat -m 1 -n 2 -o /data,ro 'File system %1$s is now %2$s')
  echo "mid=$? $fid"
}
middle
# A child process of the script records to the same stack.
bash -c 'fid=$(qbpushstk -a "$1" -r child -l TALM -s child.sh -v 2 -p 3 -d x "Child gives up"); echo "child=$? $fid"' _ "$fid"
qbdispfid "$fid"; echo "disp=$?"
)");
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_TRUE(contains(r.out, "qbinit: QERB Environment successfully established.\n"));
  EXPECT_EQ(tagged(r.out, "init="), std::vector<std::string>{"0"});
  EXPECT_EQ(tagged(r.out, "test="), std::vector<std::string>{"0"});
  // The zero and the blank belong to the prefix, so a qbpushstk that fails prints a line that does
  // not match, and the size checks below stop the test before element 0 is read.
  auto low = tagged(r.out, "low=0 "), mid = tagged(r.out, "mid=0 "),
       child = tagged(r.out, "child=0 ");
  ASSERT_EQ(low.size(), 1u) << r.out << r.err;
  ASSERT_EQ(mid.size(), 1u) << r.out << r.err;
  ASSERT_EQ(child.size(), 1u) << r.out << r.err;
  EXPECT_EQ(low[0].size(), 42u);
  std::string stack = tagged(r.out, "stack=")[0];
  // rfind with position 0 looks at the start alone, which makes this a test for a prefix.
  EXPECT_EQ(stack.rfind(stack_dir() + "/test-script.sh.", 0), 0u) << stack;
  EXPECT_TRUE(contains(r.out, mid[0] + "\ndisp=0") || contains(r.out, mid[0] + "\n")) << r.out;

  // The -s option is given the bare file name, so the directory and its slash are cut off.
  std::string name = stack.substr(stack_dir().size() + 1);
  // By file, brief: the chain in order of cause; the description formatted with its inserts.
  Result rep = run({"qbstkrpt", "-s", name});
  ASSERT_EQ(rep.code, 0) << rep.err;
  size_t a = rep.out.find("Read failure"), b = rep.out.find("File system /data is now ro"),
         c = rep.out.find("Child gives up");
  // These checks must come before the comparisons: npos is the largest size_t, so a missing later
  // text would pass EXPECT_LT.
  ASSERT_NE(a, std::string::npos) << rep.out;
  ASSERT_NE(b, std::string::npos) << rep.out;
  ASSERT_NE(c, std::string::npos) << rep.out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_TRUE(contains(rep.out, " disk             Read failure\n")) << rep.out;

  // By identifier, full: the middle record names the low one.
  rep = run({"qbstkrpt", "-a", "-i", "-f", mid[0]});
  ASSERT_EQ(rep.code, 0) << rep.err;
  // This identifier got into the middle record through -a "$fid", which held the result of low()
  // at that moment.
  EXPECT_TRUE(contains(rep.out, "Associated QERB Error Identifier:\n\t " + low[0] + "\n"));
  EXPECT_TRUE(contains(rep.out, "\t File Name: mid.sh\n"));
  EXPECT_TRUE(contains(rep.out, "\nDetails:\nmount lost\n"));

  // By process: the script's two records, then the child's.
  rep = run({"qbstkrpt", "-p", "-f", low[0]});
  ASSERT_EQ(rep.code, 0) << rep.err;
  EXPECT_LT(rep.out.find("File system"), rep.out.find("Child gives up"));
  rep = run({"qbstkrpt", "-a", "-p", "-f", child[0]});
  EXPECT_EQ(rep.code, 0);
  auto pids = tagged(rep.out, "\t Process Identifier: ");
  ASSERT_EQ(pids.size(), 3u);
  // The two records were written by separate qbpushstk runs in separate command substitutions, yet
  // both must carry the same process identifier. The record from the bash -c child must differ,
  // and its parent must be that shared one.
  EXPECT_EQ(pids[0], pids[1]);
  EXPECT_NE(pids[1], pids[2]);
  auto parents = tagged(rep.out, "\t Parent Process Identifier: ");
  EXPECT_EQ(parents[2], pids[0]);  // the child's parent is the script
}

TEST_F(Scripts, QbinitExitCodes) {
  // Each case is a shell line, the status it must leave in $?, and a piece of text it must print.
  // Where a line sources qbinit twice, the status is that of the second run.
  struct Case {
    const char* script;
    int code;
    const char* text;
  } cases[] = {
      {". qbinit -s x", 12, "2615-502 qbinit Error: Unknown option specified - 'sx'."},
      {". qbinit -z", 12, "Unknown option specified - '-z'"},
      {". qbinit -l -l", 26, "2615-501 qbinit Error: The 'l' option was specified more"},
      {". qbinit -p a -p b", 99,
       "2615-513 qbinit Error: An unexpected failure occurred in the\n\t "
       "routine qbinitstk:main()."},
      {". qbinit -t c", 11, "qbinit: Usage information:"},
      {". qbinit -h", 2, "qbinit: Usage information:"},
      {". qbinit -si", 15, "2615-506"},
      {". qbinit -sc; . qbinit -sc", 14, "2615-507"},
      {"QERBSDISABLE=1; export QERBSDISABLE; . qbinit -sc", 42, "2615-514"},
      {"QERBADDR=broken; export QERBADDR; . qbinit -sc", 17, "2615-508"},
      {". qbinit -l", 0, "successfully established"},
      {"bash qbinit_path", 1,
       "2615-505 qbinit Error: This command is being executed in its\n"
       "\t own shell."},
  };
  for (const auto& c : cases) {
    std::string s = c.script;
    // The table is built from literals, so this entry stands in for the full path of qbinit, which
    // is put in here. It is the one case that runs qbinit in a shell of its own instead of
    // sourcing it.
    if (s == "bash qbinit_path") s = "bash " + qk::testing::bin_dir() + "/qbinit";
    Result r = run_script(s + "\necho \"rc=$?\"\n");
    std::vector<std::string> rc = tagged(r.out, "rc=");
    // A sourced file shares the shell of the script. If qbinit left by exit instead of return, the
    // echo would not run and there would be no "rc=" line.
    ASSERT_EQ(rc.size(), 1u) << c.script << r.out << r.err;
    EXPECT_EQ(rc[0], std::to_string(c.code)) << c.script << r.out << r.err;
    // Both streams are searched together, so a case does not fix which of them carries its text.
    EXPECT_TRUE(contains(r.err + r.out, c.text)) << c.script << r.out << r.err;
    // Of the codes in the table, 14, 15, 17 and 42 get past this condition; usage and option
    // errors, help, success, 1 and 99 are left out.
    if (c.code > 2 && c.code != 11 && c.code != 26 && c.code != 12 && c.code != 99) {
      EXPECT_TRUE(contains(r.out, "qbinit: Unable to establish an QERB Environment")) << c.script;
    }
  }
  // No stack wanted: the environment exists, but qbteststk finds no stack.
  Result r = run_script(". qbinit\nqbteststk -q; echo \"t=$?\"; echo \"addr=$QERBADDR\"");
  EXPECT_EQ(tagged(r.out, "t="), std::vector<std::string>{"15"});
  // An address of 25 characters fits the identifier length of 42: a leading digit and fields of 6,
  // 6 and 4 come to 17, and 17 + 25 = 42.
  EXPECT_EQ(tagged(r.out, "addr=")[0].size(), 25u);
}

TEST_F(Scripts, QbinitmsgQbteststkQbdispfidExitCodes) {
  // Any well-formed identifier.
  std::string good = std::string("6") + b64_field(77, 6) + b64_field(1700000000, 6) +
                     b64_field(0, 4) + local_addr_;
  // These commands run directly, not from a script that sourced qbinit, so the environment holds
  // what `env` adds. That is why a plain qbteststk expects 15, while a malformed QERBADDR turns
  // the same call into 17.
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> env;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {{"qbinitmsg", "3"}, {}, 0, "2615-505 qbinit Error: This command is being executed", ""},
      {{"qbinitmsg", "1"}, {}, 0, "qbinit: Usage information:", ""},
      {{"qbinitmsg", "2"}, {}, 0, "qbinit sets up", ""},
      {{"qbinitmsg", "4"}, {}, 3, "", ""},
      {{"qbinitmsg", "1x"}, {}, 2, "", ""},
      {{"qbinitmsg"}, {}, 1, "", ""},
      {{"qbinitmsg", "1", "2"}, {}, 1, "", ""},
      {{"qbteststk", "-q"}, {}, 15, "", ""},
      {{"qbteststk"}, {}, 15, "qbteststk: This process has not established", ""},
      {{"qbteststk", "-q", "-h"}, {}, 11, "qbteststk: Error detected.", "2615-551"},
      {{"qbteststk", "-z"}, {}, 12, "qbteststk: Error detected.", "2615-552"},
      {{"qbteststk", "-h"}, {}, 2, "qbteststk: Usage information:", ""},
      {{"qbteststk"}, {{"QERBADDR", "bad"}}, 17, "qbteststk: Error detected.", "2615-553"},
      {{"qbdispfid"}, {}, 10, "", "2615-651"},
      {{"qbdispfid", "-z", good}, {}, 12, "", "2615-652"},
      {{"qbdispfid", "-h"}, {}, 2, "qbdispfid: Usage Information:", ""},
      {{"qbdispfid", "not-an-identifier"}, {}, 27, "", "2615-653"},
      {{"qbdispfid", "-q", "not-an-identifier"}, {}, 27, "", ""},
      {{"qbdispfid", good}, {}, 0, "", ""},
  };
  for (const auto& c : cases) {
    Result r = run(c.argv, c.env);
    std::string what = ::testing::PrintToString(c.argv);
    EXPECT_EQ(r.code, c.code) << what << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.out)) << what << r.out;
    EXPECT_TRUE(contains(r.err, c.err)) << what << r.err;
    // An empty expected text is found in any output and proves nothing by itself, so for these
    // cases stderr must really be empty.
    if (std::string(c.err).empty() && c.code != 10) {
      EXPECT_EQ(r.err, "") << what;
    }
  }
  // In the table this call has an empty `out`, which matches anything; here the whole output is
  // compared.
  EXPECT_EQ(run({"qbdispfid", good}).out, good + "\n");
}

TEST_F(Scripts, QbpushstkExitCodesAndArguments) {
  std::string dfile = qk::path("/tmp/detail.txt");
  // The file must exist so that the cases with both -d and -f fail for the double detail data (26)
  // and not for an unreadable file (32).
  ASSERT_TRUE(qk::testing::write_file(dfile, "detail file\n"));
  // This is a complete set of options apart from detail data and message, so each case differs in
  // one point. Leaving all of it out gives 28; adding back just -r gives 29.
  std::string full = "-r res -l TALM -s f.sh -v 1 -p 9 ";
  struct Case {
    std::string args;
    int code;
    const char* err;
  } cases[] = {
      {full + "-d text -f " + dfile + " msg", 26, "2615-803"},
      {full + "-q -d text -f " + dfile + " msg", 26, ""},
      {full + "-q -q msg", 12, "2615-802 qbpushstk Error: The -q option has been specified more"},
      {full + "-z msg", 12, "2615-801"},
      {full + "-d text", 30, "2615-815"},
      {"-d text msg", 28, "2615-814"},
      {"-r res -d text msg", 29, "2615-804"},
      {full + "msg", 35, "2615-821"},
      {full + "-f /no/such/file msg", 32, "2615-819"},
      {full + "-c my.cat -d text msg", 31, "2615-816"},
      {full + "-d text msg", 0, ""},
      {"-h", 2, ""},
  };
  for (const auto& c : cases) {
    // The output of qbpushstk is caught in `id` and echoed behind its status, while its errors go
    // straight to r.err. The output of qbinit is dropped so that it does not mix with the "rc="
    // line.
    Result r = run_script(". qbinit -sc >/dev/null\nid=$(qbpushstk " + c.args +
                          ")\necho \"rc=$? id=$id\"\n");
    auto rc = tagged(r.out, "rc=");
    ASSERT_EQ(rc.size(), 1u) << c.args << r.out << r.err;
    EXPECT_EQ(rc[0].substr(0, rc[0].find(' ')), std::to_string(c.code)) << c.args << r.err;
    EXPECT_TRUE(contains(r.err, c.err)) << c.args << r.err;
    // The identifier is printed whenever a record was written, whatever the exit code.
    if (c.code != 12 && c.code != 2) {
      // What follows the tag is the code, the 4 characters " id=" and an identifier of 42. For
      // code 26 that is 2 + 4 + 42 = 48.
      EXPECT_EQ(rc[0].size(), std::to_string(c.code).size() + 4 + 42) << c.args << rc[0];
    } else {
      // No identifier was made here; `id` holds the error or usage text, and the echo brings it
      // into r.out.
      EXPECT_TRUE(contains(r.out, c.code == 12 ? "qbpushstk: Error detected." : "Usage")) << c.args;
    }
  }
  // No environment at all.
  Result r = run({"qbpushstk", "-r", "x", "msg"});
  EXPECT_EQ(r.code, 15);
  EXPECT_TRUE(contains(r.err, "2615-805"));
  EXPECT_EQ(r.out, "");

  // Description arguments: three words give three, forty values give the first 32.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += (i ? "," : "") + std::string("v") + std::to_string(i);
  // The descriptions stand in single quotes because the shell would otherwise replace the $s in
  // %1$s with a variable.
  r = run_script(
      ". qbinit -sc >/dev/null\n"
      "a=$(qbpushstk " +
      full +
      "-d t -o one,two,three 'A %1$s %2$s %3$s')\n"
      "b=$(qbpushstk " +
      full + "-d t -o " + forty +
      " 'B %32$s %33$s end')\n"
      "qbstkrpt -f \"$a\" -d\n");
  EXPECT_TRUE(contains(r.out, " A one two three\n")) << r.out << r.err;
  // The values count from v0, so the 32nd is v31. The 33rd was dropped and formats as nothing,
  // which leaves two blanks before "end".
  EXPECT_TRUE(contains(r.out, " B v31  end\n")) << r.out;
}

TEST_F(Scripts, QbcheckExitCodes) {
  Result r = run({"qbcheck"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "qbcheck Status: All tests completed.\n");
  // The variable is set to an empty string: its presence disables the environment, not its value.
  r = run({"qbcheck"}, {{"QERBSDISABLE", ""}});
  EXPECT_EQ(r.code, 42);
  EXPECT_TRUE(contains(r.out, "expressly disabled"));
  EXPECT_TRUE(contains(r.out, "All checks completed"));
  EXPECT_EQ(run({"qbcheck", "-q"}, {{"QERBSDISABLE", ""}}).out, "");
  EXPECT_EQ(run({"qbcheck", "-z"}).code, 12);
  EXPECT_EQ(run({"qbcheck", "-h"}).code, 2);
  // The later finding (the stack directory) decides the status.
  ASSERT_EQ(::rmdir(dump_dir().c_str()), 0);
  r = run({"qbcheck"});
  EXPECT_EQ(r.code, 32);
  EXPECT_TRUE(contains(r.out, "QERB dump directory\n\t\t " + dump_dir() + "\n\t does not exist"));
  // The steps build on each other: the dump directory stays missing from here on, and the status
  // still has to change from 32 to 19. The directory must go first, since a file cannot be created
  // under its name; rmdir works only while it is empty.
  ASSERT_EQ(::rmdir(stack_dir().c_str()), 0);
  ASSERT_TRUE(qk::testing::write_file(stack_dir(), "a file where the directory belongs"));
  r = run({"qbcheck"});
  EXPECT_EQ(r.code, 19);
  EXPECT_TRUE(contains(r.out, "QERB Error Stack directory\n\t\t " + stack_dir()));
}

}  // namespace
