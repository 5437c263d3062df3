// evlogger: argument checks and their messages, entries written through the logging library
// (information entries, error entries with their error-log records), library errors as exit
// codes, where the field values start, and the text function that removes escapes.
#include "tools/evlogger/evlogger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/evlog/evlog_line.h"
#include "platform/qerb/errlog_line.h"
#include "testing/temp_root.h"
#include "tools/msgshow/tests/run_program.h"

namespace {

using Args = std::vector<std::string>;

// Reads the log back in file order through the library's own parser. A line that does not parse is
// reported and still added, so the size equals the number of lines. The check is EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::vector<evlog::Entry> entries() {
  std::vector<evlog::Entry> out;
  std::istringstream in(qk::testing::read_file(evlog::log_path()));
  std::string line;
  while (std::getline(in, line)) {
    evlog::Entry e;
    EXPECT_TRUE(evlog::parse_line(line, &e)) << line;
    out.push_back(e);
  }
  return out;
}

// The ten options of an information entry, the message type first.
Args info(const std::string& type = "-t4") {
  // Each option carries its value in the same word, so without() can take one out by its letter
  // and the number of words equals the number of options.
  return {type,   "-MHost %1$s is %2$s", "-I12",   "-S1",          "-CZOV.DMSRM.cat", "-s1.14",
          "-n88", "-fsetup.sh",          "-c_DMD", "-lkvor.server"};
}

// The name has no slash, so run() resolves it in the build's bin directory. QK_ROOT points the
// child at the test's own root; the rest of the environment is inherited.
tooltest::Result evlogger(const Args& args, const std::string& root) {
  Args argv{"evlogger"};
  argv.insert(argv.end(), args.begin(), args.end());
  return tooltest::run(argv, {{"QK_ROOT", root}});
}

// Drops each word that starts with the prefix, and case counts: "-s" removes "-s1.14" but keeps
// "-S1". A field with that start would go too, so the tests call this before plus() adds fields.
Args without(Args a, const std::string& prefix) {
  std::erase_if(a, [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  return a;
}
Args plus(Args a, const Args& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST(Evlogger, ArgumentErrors) {
  qk::testing::TempRoot root;
  std::string cmd = qk::testing::bin_dir() + "/evlogger";
  // The message quotes argv[0], which run() has replaced by the full path; hence the path in the
  // expected text.
  std::string missing = "Missing some parameter : try " + cmd + " -h for usage\n";
  Args errlog = plus(info("-t1"), {"-A7", "-D/tmp/d"});
  // The word count is checked before the single options, so rows that expect a named parameter put
  // "f1" in place of the removed option. Without "-l", nine words give the general message;
  // without "-M" but with "f1" there are ten again and defaultMessage is named. Type 1 needs
  // twelve words, with "-A" and "-D". The row that lacks both "-f" and "-S" shows that the set is
  // checked before the file.
  struct {
    const char* what;
    Args args;
    std::string out;
  } cases[] = {
      {"nothing", {}, "-666 is not a valid message type\n"},
      {"type 1 with the options of type 4", info("-t1"), missing},
      {"type 2 with the options of type 4", info("-t2"), missing},
      {"type 4 one word short", without(info(), "-l"), missing},
      {"type 3", info("-t3"), "3 is not a valid message type\n"},
      {"type 5", plus(info("-t5"), {"-A1", "-Dx"}), "5 is not a valid message type\n"},
      {"type 0 from text", info("-tfour"), "0 is not a valid message type\n"},
      {"no default", plus(without(info(), "-M"), {"f1"}), "Missing parameter defaultMessage\n"},
      {"no number", plus(without(info(), "-I"), {"f1"}), "Missing parameter messageID\n"},
      {"no set", plus(without(info(), "-S"), {"f1"}), "Missing parameter messageSet\n"},
      {"no catalog", plus(without(info(), "-C"), {"f1"}), "Missing parameter messageCat\n"},
      {"no line", plus(without(info(), "-n"), {"f1"}), "Missing parameter lineNum\n"},
      {"no sccs", plus(without(info(), "-s"), {"f1"}), "Missing parameter sccsID\n"},
      {"no package", plus(without(info(), "-l"), {"f1"}), "Missing parameter pkgID\n"},
      {"no component", plus(without(info(), "-c"), {"f1"}), "Missing parameter componentID\n"},
      {"no file", plus(without(info(), "-f"), {"f1"}), "Missing parameter fileName\n"},
      {"first missing wins", plus(without(without(info(), "-f"), "-S"), {"f1", "f2"}),
       "Missing parameter messageSet\n"},
      {"no template", plus(without(errlog, "-A"), {"f1"}), "Missing parameter ORNEXTemplateID\n"},
      {"no detail file", plus(without(errlog, "-D"), {"f1"}),
       "Missing parameter DetailedDataFile\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = evlogger(c.args, root.dir());
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // The whole loop used one root, so this single check shows that none of the rejected command
  // lines wrote an entry.
  EXPECT_TRUE(entries().empty());

  // "-h" wins over the parameters still missing: "-I3" without it would be an argument error, yet
  // the status here is 0.
  auto h = evlogger({"-I3", "-h"}, root.dir());
  EXPECT_EQ(h.code, 0);
  // rfind with position 0 can match only at the start, so this compares the beginning of the usage
  // text and leaves the option list open.
  EXPECT_EQ(h.out.rfind("\nLog an entry using EVLOG C API\n\nusage: " + cmd +
                            " -MISCmsnftci[AD] [fields]\n\t-M default message\n",
                        0),
            0u)
      << h.out;
  EXPECT_NE(h.out.find("\to 200: invalid arguments\n\nPrints: \n\to Nothing on success\n"),
            std::string::npos);
}

TEST(Evlogger, AnInformationEntryIsWritten) {
  qk::testing::TempRoot root;
  // The second field holds a percent sign, which must come out as plain text, and the third has no
  // conversion in the message, which is no error.
  auto r = evlogger(plus(info(), {"node1", "50% busy", "unused"}), root.dir());
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  auto es = entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].text, "Host node1 is 50% busy");
  EXPECT_EQ(es[0].component, "_DMD");
  EXPECT_EQ(es[0].package, "kvor.server");
  EXPECT_EQ(es[0].catalog, "ZOV.DMSRM.cat");
  EXPECT_EQ(es[0].set, 1);
  EXPECT_EQ(es[0].number, 12);
  EXPECT_EQ(es[0].type, 4);
  EXPECT_EQ(es[0].file, "setup.sh");
  EXPECT_EQ(es[0].line, 88);
  EXPECT_EQ(es[0].sccs, "1.14");
  // Only the name and the bracket are compared; what follows the bracket is left open.
  EXPECT_EQ(es[0].process.rfind("evlogger[", 0), 0u);
  // The library's trace went to the command's own trace file.
  struct stat st {};
  EXPECT_EQ(stat(root("/var/log/kvor/evlogger.trc").c_str(), &st), 0);
}

TEST(Evlogger, WhereTheFieldsStart) {
  qk::testing::TempRoot root;
  // Where an option and its value are two words, nine options come first, then "-t", "4" and "x".
  // Ten options were read, so the fields start at the eleventh word, "4", and the message becomes
  // "Host 4 is x". Rows with code 17 leave the text empty because it is compared only after
  // success.
  struct {
    const char* what;
    Args args;
    int code;
    std::string text;
  } cases[] = {
      {"no fields: the inserts are null", info(), 0, "Host (null) is (null)"},
      {"nine fields are passed",
       plus(without(info(), "-M"), {"-M%1$s..%9$s", "1", "2", "3", "4", "5", "6", "7", "8", "9"}),
       0, "1..9"},
      {"a tenth is not",
       plus(without(info(), "-M"), {"-M%10$s", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}),
       17, ""},
      // -t and its value as two words: the first field is counted from the options read, so
      // the last option's value is read as a field.
      {"an option value in its own word", plus(without(info(), "-t"), {"-t", "4", "x"}), 0,
       "Host 4 is x"},
      {"an unknown letter is a word but not an option", plus(info(), {"-x", "a", "b"}), 0,
       "Host -x is a"},
      {"a number for a text field", plus(without(info(), "-M"), {"-M%1$d", "5"}), 17, ""},
  };
  // The rows share one log, so this counts the entries expected so far: a success must add exactly
  // one, a failure none.
  size_t written = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = evlogger(c.args, root.dir());
    EXPECT_EQ(r.code, c.code) << r.out;
    auto es = entries();
    if (c.code == 0) {
      EXPECT_EQ(r.out, "");
      // This must stop the test on a mismatch, because back() on an empty vector is undefined.
      ASSERT_EQ(es.size(), written + 1);
      EXPECT_EQ(es.back().text, c.text);
      ++written;
    } else {
      EXPECT_EQ(r.out,
                "2653-017 The default message of message 12 is missing or does not fit its "
                "field values.\n");
      EXPECT_EQ(es.size(), written);
    }
  }
}

TEST(Evlogger, ErrorEntriesAndLibraryErrors) {
  qk::testing::TempRoot root;
  ASSERT_EQ(qk::make_dirs(root("/var/adm/qerb/dumps"), 0755), 0);
  std::string detail = root("/tmp/detail");
  // The first run needs a detail file that exists; the last row of the table names one that does
  // not and gets code 13.
  ASSERT_TRUE(qk::testing::write_file(detail, "d"));
  auto error_entry = [&](const std::string& templ, const std::string& file) {
    return plus(info("-t1"), {templ, file, "n1", "down"});
  };
  // 4660 is 0x1234: the log entry shows it as eight hexadecimal digits, the error-log record holds
  // it as a number.
  Args error = error_entry("-A4660", "-D" + detail);
  auto r = evlogger(error, root.dir());
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  auto es = entries();
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].type, 1);
  EXPECT_EQ(es[0].templ, "0x00001234");
  std::string errlog = qk::testing::read_file(qb::errlog_path());
  qb::ErrlogRecord rec;
  // Only the first line of the error log is parsed. If it had no newline, find() would return npos
  // and substr() would take the whole text.
  ASSERT_TRUE(qb::parse_errlog_line(errlog.substr(0, errlog.find('\n')), &rec)) << errlog;
  // The same eid in both places ties the log entry to its error-log record.
  EXPECT_EQ(rec.eid, es[0].eid);
  EXPECT_EQ(rec.text, "Host n1 is down");
  EXPECT_EQ(rec.templ, 0x1234u);

  // The exit code is also the last part of the message number: code 6 comes with 2653-006, code 15
  // with 2653-015.
  struct {
    const char* what;
    Args args;
    int code;
    std::string out;
  } cases[] = {
      {"component with a blank", plus(without(info(), "-c"), {"-ca b"}), 6,
       "2653-006 The component identifier a b is not valid.\n"},
      {"catalog path", plus(without(info(), "-C"), {"-C../x.cat"}), 3,
       "2653-003 The message catalog name ../x.cat is not valid.\n"},
      {"set 0", plus(without(info(), "-S"), {"-S0"}), 4,
       "2653-004 The message set 0 is not valid.\n"},
      {"number 0", plus(without(info(), "-I"), {"-I0"}), 5,
       "2653-005 The message number 0 is not valid.\n"},
      {"negative template", error_entry("-A-2", "-D" + detail), 15,
       "2653-015 The error-log template identifier -2 is not valid.\n"},
      {"missing detail file", error_entry("-A1", "-D" + root("/nope")), 13,
       "2653-013 The detailed-data file " + root("/nope") +
           " cannot be read: No such file or directory.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = evlogger(c.args, root.dir());
    EXPECT_EQ(res.code, c.code);
    EXPECT_EQ(res.out, c.out);
  }
  // The one entry is that of the successful run above; the failing rows added nothing.
  EXPECT_EQ(entries().size(), 1u);
}

TEST(Evlogger, Unmash) {
  // For three backslashes and a dollar sign, the dollar pass removes the third backslash and the
  // backslash pass then joins the other two, which leaves one backslash and the dollar sign.
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {R"(say \"hi\")", R"(say "hi")"},
      {R"(it\'s \$HOME)", R"(it's $HOME)"},
      {R"(a\\b)", R"(a\b)"},
      // The passes run in order: the quote pass takes the second backslash, the backslash pass
      // then finds none before another backslash.
      {R"(\\")", R"(\")"},
      {R"(\\\$)", R"(\$)"},
      {R"(\x)", R"(\x)"},
      {"end\\", "end\\"},
  };
  // The row is taken by value because unmash changes its argument in place; the trace keeps the
  // text as it was before.
  for (auto c : cases) {
    SCOPED_TRACE(c.in);
    evlogger::unmash(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

}  // namespace
