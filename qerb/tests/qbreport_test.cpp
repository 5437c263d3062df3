// qbreport: following incident chains through stacks, the error log and the system log, on
// this node and through the remote shell, and its exit-code table.
#include <string>
#include <vector>

#include "platform/qerb/qerb.h"
#include "qerb/tests/harness.h"

namespace {

using namespace qerb;
using namespace qerb::testing;

// Fixture for reading qbreport's output: the helpers pull out which identifiers were reported, how
// often a separator appears and how a report must end. Tests plant linked records, start from one
// identifier and compare the order in which the chain was followed.
class Qbreport : public QerbNode {
 protected:
  static size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // The search moves on by one character, so overlapping matches count. A line of 75 equal signs
    // counts once for a needle of 75, but a line of 76 would count twice, which makes the count a
    // check of the width too.
    for (size_t p = 0; (p = hay.find(needle, p)) != std::string::npos; ++p) ++n;
    return n;
  }
  // The identifiers whose reports were printed, in order.
  static std::vector<std::string> reported(const std::string& out) {
    std::vector<std::string> v;
    const std::string tag = "qbreport Status: Information for ";
    // The 42 characters after the tag are the identifier itself.
    for (size_t p = 0; (p = out.find(tag, p)) != std::string::npos; ++p)
      v.push_back(out.substr(p + tag.size(), 42));
    return v;
  }
  // The closing text names the identifier the user asked about, not the last one reached in the
  // chain.
  static std::string end_of(const std::string& eid) {
    return "qbreport Status: End of report for Quick Error Record Base\n\t Failure Identifier " +
           eid + "\n";
  }
};

TEST_F(Qbreport, FollowsAStackChainToItsFirstCause) {
  ASSERT_TRUE(qk::testing::write_file(stack_dir() + "/chain", ""));
  // The differing last arguments keep the identifiers apart. They are all made before the stack is
  // written because the records refer to each other.
  std::string a = stack_eid("chain", false, 1), b = stack_eid("chain", false, 2),
              c = stack_eid("chain", false, 3);
  write_stack("chain", {rec(a, "", "root cause"), rec(b, a, "middle"), rec(c, b, "symptom")});
  Result r = run({"qbreport", c});
  ASSERT_EQ(r.code, 0) << r.err;
  // The second argument of rec names the cause, so starting at c the report goes to b and then to
  // a, which names none.
  EXPECT_EQ(reported(r.out), (std::vector<std::string>{c, b, a}));
  EXPECT_TRUE(contains(r.out, " proc             symptom\n"));
  EXPECT_TRUE(contains(r.out, " proc             root cause\n"));
  EXPECT_EQ(count(r.out, std::string(75, '=')), 3u);  // between reports and before the end
  // The size is compared first because the subtraction in the next part is unsigned and would wrap
  // round on a shorter output.
  EXPECT_TRUE(r.out.size() > end_of(c).size() &&
              r.out.compare(r.out.size() - end_of(c).size(), std::string::npos, end_of(c)) == 0)
      << r.out;

  r = run({"qbreport", "-a", b});
  ASSERT_EQ(r.code, 0);
  // Starting in the middle leads to causes only; c, which names b, is not reported.
  EXPECT_EQ(reported(r.out), (std::vector<std::string>{b, a}));
  EXPECT_TRUE(contains(r.out, "Associated QERB Error Identifier:\n\t " + a));
  EXPECT_TRUE(contains(r.out, "\nDetails:\ndetail of middle\n"));
}

TEST_F(Qbreport, ALoopingChainEndsAtTheRepeat) {
  ASSERT_TRUE(qk::testing::write_file(stack_dir() + "/loop", ""));
  std::string a = stack_eid("loop", false, 1), b = stack_eid("loop", false, 2);
  // Each record names the other as its cause, so without a check for identifiers already seen the
  // report would never end.
  write_stack("loop", {rec(a, b, "one"), rec(b, a, "two")});
  Result r = run({"qbreport", a});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(reported(r.out), (std::vector<std::string>{a, b}));
  // Two separators with just an empty line between them: the place of a third report stays empty,
  // and the closing text follows.
  EXPECT_TRUE(
      contains(r.out, std::string(75, '=') + "\n\n" + std::string(75, '=') + "\n" + end_of(a)))
      << r.out;
}

TEST_F(Qbreport, FollowsAcrossTheErrorLogAndTheSystemLog) {
  ::setenv("QERBADDR", local_addr_.c_str(), 1);
  ::setenv("QERBPNAME", "tester", 1);
  // G: a generic record (system log); E: a template record caused by G; S: a stack record
  // caused by E.
  qb_eid_t g, e;
  // Template 0 makes this a generic record. It has to be logged first, since the next call passes
  // g as the associated identifier.
  ASSERT_TRUE(qb_recorded_1(qb_log_error_1(g, nullptr, "gres", "TALM", "g.c", "1", 1, 0, QERB_ERROR,
                                           0, nullptr, 0, nullptr, "generic text")));
  ASSERT_TRUE(qb_recorded_1(qb_log_error_1(e, g, "eres", "TALM", "e.c", "1", 2, 0, QERB_ERROR,
                                           0x1234, nullptr, 0, nullptr, "template text")));
  ::unsetenv("QERBADDR");
  ::unsetenv("QERBPNAME");
  ASSERT_TRUE(qk::testing::write_file(stack_dir() + "/mixed", ""));
  std::string s = stack_eid("mixed", false, 1);
  // The chain now crosses three kinds of storage: stack, then error log, then system log.
  write_stack("mixed", {rec(s, e, "stack symptom")});

  Result r = run({"qbreport", s});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(reported(r.out), (std::vector<std::string>{s, e, g})) << r.out;
  // The error-log entry in summary form, the system-log entry as one line.
  EXPECT_TRUE(contains(r.out, "00001234 ")) << r.out;
  EXPECT_TRUE(contains(r.out, "template text"));
  EXPECT_TRUE(contains(r.out, " gres             generic text\n")) << r.out;

  r = run({"qbreport", "-a", e});
  ASSERT_EQ(r.code, 0) << r.err;
  // The label shows the template number in decimal, 0x1234 being 4660, while the summary form
  // above shows it in hexadecimal.
  EXPECT_TRUE(contains(r.out, "LABEL:          TEMPLATE_4660\n")) << r.out;
  // The identifier of E is followed by that of G as its reference code, which is the link the
  // report follows.
  EXPECT_TRUE(contains(r.out, "ERROR ID\n" + std::string(e) + "\nREFERENCE CODE\n" + g));
  EXPECT_TRUE(contains(r.out, "\tReference ID: \n"));  // G names no further incident
  EXPECT_TRUE(contains(r.out, end_of(e)));

  // A syslog configuration that sends the selector elsewhere: that file is read.
  std::string conf = qk::path("/etc/syslog.conf");
  // The first line matches errors but excludes the user facility, so the second one applies. The
  // minus sign before its path is a syslog flag and must not be taken as part of the file name.
  ASSERT_TRUE(qk::testing::write_file(conf,
                                      "*.err;user.none\t/var/log/other\n"
                                      "user.info\t-/var/log/user.log\n"));
  ASSERT_TRUE(qk::testing::write_file(
      qk::path("/var/log/user.log"),
      "Nov 14 22:13:20 node1 gres[77]: QERB " + std::string(g) + " - gres: from syslog\n"));
  r = run({"qbreport", g});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  // The planted line says from syslog where the logged record said generic text, so the output
  // proves which file was read.
  EXPECT_TRUE(contains(r.out, "Nov 14 22:13:20 gres             from syslog\n")) << r.out;
}

TEST_F(Qbreport, ExitCodes) {
  ASSERT_TRUE(qk::testing::write_file(stack_dir() + "/s", ""));
  std::string a = stack_eid("s", false, 1);
  // The parts add up to 1 + 6 + 6 + 4 = 17 characters, so the tail from position 17 lines up and
  // the length stays right. What makes it invalid is the content of the fields, not the length.
  std::string dangling = std::string(1, a[0]) + a.substr(1, 6) + "......" + "...." +
                         a.substr(17);  // seconds 0: not a valid identifier
  std::string b = stack_eid("s", false, 2);
  std::string remote_b = stack_eid("s", true, 3);
  write_stack("s", {rec(a, dangling, "names a bad one"), rec(b, remote_b, "names a remote one")});
  ASSERT_TRUE(qk::testing::write_file(stack_dir() + "/gone", ""));
  // The identifier is taken while the file exists; the file is then removed, so the identifier is
  // well formed but leads nowhere.
  std::string gone = stack_eid("gone");
  ::unlink((stack_dir() + "/gone").c_str());
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;
    const char* out;
  } cases[] = {
      {{}, 10, "2615-852", "qbreport: Usage Information:"},
      {{"-a"}, 10, "2615-852", ""},
      {{"-z", a}, 12, "2615-851 qbreport Error: Unknown option specified - 'z'.", ""},
      {{"-h"}, 2, "", "qbreport: Usage Information:"},
      {{a.substr(0, 41)}, 27, "2615-852", ""},
      {{"G" + a.substr(1)}, 11, "2615-853", ""},
      {{gone}, 20, "2615-854", ""},
      {{remote_b}, 27, "2615-856", ""},
      // Later in the chain a failure only ends the report.
      {{a}, 0, "", "qbreport Status: Cannot obtain any information for"},
      {{b},
       0,
       "",
       "was generated on a node using the following Internet address:\n\t\t "
       "192.0.2.77"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"qbreport"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result r = run(argv);
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.code, c.code) << what << r.err << r.out;
    EXPECT_TRUE(contains(r.err, c.err)) << what << r.err;
    EXPECT_TRUE(contains(r.out, c.out)) << what << r.out;
  }
  // Asked for directly, an unreachable node is an error and its address goes to standard error.
  // Met later in a chain, as in the row for b, the address goes to standard output and the exit
  // code is 0.
  EXPECT_TRUE(contains(run({"qbreport", remote_b}).err, "\t\t 192.0.2.77\n"));
}

TEST_F(Qbreport, RemoteNodesGetQuotedWordsThroughTheRemoteShell) {
  // The "remote" node is this one: the remote shell records its words, then runs them with
  // a shell (as the remote side does), with the installed paths under this node's root.
  std::string args_file = qk::path("/rsh.args");
  // host and ping succeed at once, so the remote address passes for a known node that answers.
  fake("/usr/bin/host", "exit 0\n");
  fake("/usr/sbin/ping", "exit 0\n");
  // shift drops the first argument, and the rest are saved one to a line. They are then joined
  // with spaces and parsed again by sh, so a word keeps its boundaries only if it carries its own
  // quotes. The sed step matches paths by their opening quote.
  fake("/usr/bin/rsh", "shift\nprintf '%s\\n' \"$@\" >> " + args_file +
                           "\ncmd=$(printf '%s ' \"$@\" | sed \"s#'/usr/#'$QK_ROOT/usr/#g\")\n"
                           "exec sh -c \"$cmd\"\n");
  ::setenv("QERBADDR", remote_addr_.c_str(), 1);
  qb_eid_t e;
  // With QERBADDR set to the remote address, the identifier names that node while the record lands
  // in the log here, where the fake shell will find it.
  ASSERT_TRUE(qb_recorded_1(qb_log_error_1(e, nullptr, "rres", "TALM", "r.c", "1", 2, 0, QERB_ERROR,
                                           0xBEEF, nullptr, 0, nullptr, "it's a remote text")));
  ::unsetenv("QERBADDR");
  std::string pwned = qk::path("/pwned");
  // The quote in this value would close a plainly quoted word, and the touch command would then
  // run.
  Result r = run({"qbreport", e}, {{"LANG", "C.UTF-8'; touch " + pwned + "; '"}});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(reported(r.out), std::vector<std::string>{e});
  EXPECT_TRUE(contains(r.out, "it's a remote text")) << r.out;
  std::string words = qk::testing::read_file(args_file);
  // The template number goes out as lower-case hexadecimal without a prefix: 0xBEEF becomes beef.
  EXPECT_TRUE(contains(words, "LC_ALL='C'\n'/usr/bin/logrevue'\n'-a'\n'-j'\n'beef'\n'-s'\n"))
      << words;
  // The user's locale value arrives as one quoted word, nothing of it run.
  EXPECT_TRUE(contains(words, "LANG='C.UTF-8'\\''; touch " + pwned + "; '\\'''\n")) << words;
  struct stat st {};
  // stat must fail: the file would exist if the touch command in LANG had been run.
  EXPECT_NE(::stat(pwned.c_str(), &st), 0);
}

}  // namespace
