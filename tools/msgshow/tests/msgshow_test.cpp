// msgshow: conversions, escapes and message numbers of message texts; the command line, the
// catalog look-up with its default, and the messages and exit status of each error.
#include "tools/msgshow/msgshow.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "testing/temp_root.h"
#include "tools/msgshow/tests/run_program.h"

namespace {

using Args = std::vector<std::string>;

// Calls render directly, without a catalog or a child process. The codes 2 to 5 are the ones
// msgshow_main would print as its own messages, and the expected output of a failing row is the
// part before the error.
TEST(Msgshow, Render) {
  Args ab = {"a", "b"};
  Args ten = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"};
  // The texts are C++ literals, so "\\101" is one backslash and three digits. In the octal row 101
  // gives "A" and 0102 gives "B"; in 1018 the run ends before the 8, which is not octal, and
  // leaves "A8". The octal zero row builds its result with a length of 3, because a plain literal
  // would end at the null character. "%5s" is an error here, not a field width: digits must be
  // followed by "$".
  struct {
    const char* what;
    std::string text;
    bool from_default;
    Args args;
    bool keep_ids;
    int rc;
    std::string out;
  } cases[] = {
      {"positional order", "%2$s %1$s", true, ab, true, 0, "b a"},
      {"sequential order", "%s-%s", true, ab, true, 0, "a-b"},
      {"tenth argument", "%10$s", true, ten, true, 0, "ten"},
      {"ld prints the text", "%ld|%2$ld", false, {"x7"}, true, 2, "x7|"},
      {"positional ld", "%2$ld %1$s", true, {"n", "0012"}, true, 0, "0012 n"},
      {"percent", "100%% %s", true, {"sure"}, true, 0, "100% sure"},
      {"arguments stand as they are", "[%s]", true, {"%s\\n%1$d"}, true, 0, "[%s\\n%1$d]"},
      {"sequential then positional", "%s %1$s", true, ab, true, 2, "a "},
      {"positional then sequential", "%1$s %s", true, ab, true, 2, "a "},
      {"digits without $", "x%5s", true, ab, true, 3, "x"},
      {"digits at the end", "x%12", true, ab, true, 3, "x"},
      {"argument 0", "%0$s", true, ab, true, 4, ""},
      {"beyond the arguments", "%1$s%3$s", true, ab, true, 4, "a"},
      {"sequential beyond", "%s%s%s", true, ab, true, 4, "ab"},
      {"huge argument number", "%99999999999999999999$s", true, ab, true, 4, ""},
      {"%d", "n=%d", true, {"5"}, true, 5, "n="},
      {"positional %d", "%1$d", true, {"5"}, true, 5, ""},
      {"percent at the end", "50%", true, {}, true, 5, "50"},
      {"octal in a default: every digit that follows",
       "\\101\\0102\\1018",
       true,
       {},
       true,
       0,
       "ABA8"},
      {"octal in a catalog text", "\\101", false, {}, true, 0, "\\101"},
      {"octal above 255", "\\400", true, {}, true, 0, "400"},
      {"octal zero", "a\\0b", true, {}, true, 0, std::string("a\0b", 3)},
      {"controls", "\\b\\f\\n\\r\\t\\v", true, {}, true, 0, "\b\f\n\r\t\v"},
      {"hex of two digits", "\\x41\\x4a", true, {}, true, 0, "AJ"},
      {"hex of four digits", "\\x0042", true, {}, true, 0, "B"},
      {"hex of three digits", "\\x414", true, {}, true, 0, "x414"},
      {"hex without digits", "\\xyz", true, {}, true, 0, "xyz"},
      {"other characters", "\\q\\\\\\%s", true, {"a"}, true, 0, "q\\%s"},
      {"backslash at the end", "end\\", true, {}, true, 0, "end\\"},
      {"no escapes in a catalog text", "a\\nb\\x41", false, {}, true, 0, "a\\nb\\x41"},
      {"message number left out", "2525-004 Cannot display", true, {}, false, 0, "Cannot display"},
      {"message number kept",
       "2525-004 Cannot display",
       true,
       {},
       true,
       0,
       "2525-004 Cannot display"},
      {"only the first message number",
       "x: 1234-567 \t 1234-567 y",
       true,
       {},
       false,
       0,
       "x: 1234-567 y"},
      {"after a conversion", "%1$s: 2525-000 Cannot", true, {"prog"}, false, 0, "prog: Cannot"},
      {"not a message number", "123-4567 12345-67", true, {}, false, 0, "123-4567 12345-67"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new string for each row, because render appends and would otherwise add to the previous
    // result.
    std::string out;
    EXPECT_EQ(msgshow::render(c.text, c.from_default, c.args, c.keep_ids, &out), c.rc);
    EXPECT_EQ(out, c.out);
  }
}

// A node root with the build's catalogs and a test catalog made from catalog source.
class MsgshowCommand : public ::testing::Test {
 protected:
  // Runs before each test of the fixture; a failed ASSERT here keeps the test body from running
  // without its catalog.
  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    std::string src = root("/tmp/test.msg");
    // The messages are in set 3, so a look-up in the default set 1 misses them. The four
    // backslashes of the literal are two in the file, and gencat makes them one; msgshow does not
    // read escapes in a catalog text, so "\101" is printed as it stands. Message 2 has a
    // conversion that is not supported, for the error that arises inside a catalog text.
    ASSERT_TRUE(qk::testing::write_file(src,
                                        "$set 3\n"
                                        "1 1234-567 From the catalog \\\\101 %2$s %1$s\n"
                                        "2 Bad %d here\n"));
    // gencat does not create directories. The last one is named C to match the LANG that msgshow()
    // sets.
    ASSERT_EQ(qk::make_dirs(root("/usr/lib/nls/msg/C"), 0755), 0);
    // A path with a slash is run as given, not looked up in the build's bin directory.
    auto r = tooltest::run({"/usr/bin/gencat", root("/usr/lib/nls/msg/C/test.cat"), src});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Fixes the variables that decide the result. LC_ALL and LC_MESSAGES are unset because either
  // would override LANG. With ids the variable is set to an empty value, which is enough, as the
  // program only asks whether it exists; without ids it is removed in case the test's own
  // environment has it.
  tooltest::Result msgshow(const Args& args, bool ids = false) {
    Args argv{"msgshow"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tooltest::run(argv, {{"QK_ROOT", root.dir()},
                                {"QK_MSGIDS", ids ? "" : tooltest::kUnset},
                                {"LANG", "C"},
                                {"LC_ALL", tooltest::kUnset},
                                {"LC_MESSAGES", tooltest::kUnset}});
  }
  // gtest makes a new fixture object for each test, so no test sees files left by another.
  qk::testing::TempRoot root;
};

const std::string kUsage =
    "Usage: msgshow [-s SetNumber] CatalogName MessageNumber ['default' [Argument...]]\n";

TEST_F(MsgshowCommand, Operands) {
  // With "A" and "B", message 1 prints "B A" because its conversions name argument 2 first, and
  // its number is left out. Without "-s" the default "d\x41%s" is used: the escape gives "A" and
  // the argument another, hence "dAA". The name with a path also yields the default, although from
  // the C directory it leads to the test catalog. The command's own messages keep their numbers,
  // since print_own does not pass them through render.
  struct {
    const char* what;
    Args args;
    int code;
    std::string out, err;
  } cases[] = {
      {"nothing", {}, 1, "", kUsage},
      {"one operand", {"test.cat"}, 1, "", kUsage},
      {"only a set", {"-s", "3", "test.cat"}, 1, "", kUsage},
      {"set without value", {"test.cat", "-s"}, 1, "", kUsage},
      {"set not a number", {"-s", "x", "test.cat", "1", "d"}, 1, "", kUsage},
      {"set with text after it", {"-s3x", "test.cat", "1", "d"}, 1, "", kUsage},
      {"number not a number", {"test.cat", "1.0", "d"}, 1, "", kUsage},
      {"set before the catalog",
       {"-s", "3", "test.cat", "1", "d", "A", "B"},
       0,
       "From the catalog \\101 B A",
       ""},
      {"set after the catalog",
       {"test.cat", "-s3", "1", "d", "A", "B"},
       0,
       "From the catalog \\101 B A",
       ""},
      {"set 1 by default: the default text", {"test.cat", "1", "d\\x41%s", "A"}, 0, "dAA", ""},
      {"no such catalog", {"none.cat", "7", "%2$s-%1$s\\n", "x", "y"}, 0, "y-x\n", ""},
      {"a catalog name with a path", {"../C/test.cat", "-s", "3", "1", "path"}, 0, "path", ""},
      {"a -s among the arguments is an argument",
       {"x.cat", "1", "%s %s", "-s", "4"},
       0,
       "-s 4",
       ""},
      {"no text and no default",
       {"test.cat", "-s", "3", "9"},
       1,
       "",
       "\nmsgshow: 1312-044 Missing a default message.\n"},
      {"an error in a catalog text",
       {"test.cat", "-s", "3", "2", "d", "5"},
       1,
       "Bad ",
       "\nmsgshow: 1312-043 Messages must use a supported conversion\nspecifier, either %s or "
       "%ld.\n"},
      {"mixed kinds",
       {"x.cat", "1", "%s and %2$s", "a", "b"},
       1,
       "a and ",
       "\nmsgshow: 1312-040 Either all conversion specification in the message\nmust be in the "
       "%n$ format or none of them should be in this format.\n"},
      {"missing $",
       {"x.cat", "1", "%1s", "a"},
       1,
       "",
       "\nmsgshow: 1312-041 The message is missing a $ in a conversion\nspecification of type "
       "%n$\n"},
      {"too few arguments",
       {"x.cat", "1", "%2$s", "a"},
       1,
       "",
       "\nmsgshow: 1312-042 Invalid argument index in message.  May need\nmore arguments on the "
       "command line.\n"},
  };
  // Both streams are compared in full: a usage error must leave standard output empty, while an
  // error in the middle of a text keeps the part already printed, such as "a and ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = msgshow(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(MsgshowCommand, MessageNumbers) {
  // The number stands after a conversion, not at the start of the text, so it must be found once
  // the program name has been put in.
  Args args = {"x.cat", "1", "%1$s: 2525-004 Cannot display"};
  args.push_back("wymsgshow");
  EXPECT_EQ(msgshow(args, false).out, "wymsgshow: Cannot display");
  EXPECT_EQ(msgshow(args, true).out, "wymsgshow: 2525-004 Cannot display");
  // The same switch acts on a catalog text: this number is the one missing from the output in
  // Operands. The default "d" is given too and must not be used, as the catalog has the message.
  EXPECT_EQ(msgshow({"-s", "3", "test.cat", "1", "d", "a", "b"}, true).out,
            "1234-567 From the catalog \\101 b a");
}

}  // namespace
