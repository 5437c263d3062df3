// wymsgshow: the checks of its operands and messages, the map file and its lines, the words of
// a default text, and the arguments that reach msgshow unchanged.
#include "tools/wymsgshow/wymsgshow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/qk/path.h"
#include "testing/temp_root.h"
#include "tools/msgshow/tests/run_program.h"

namespace {

using Args = std::vector<std::string>;

// The default text is split by shell-like quoting but nothing is expanded: $HOME, `id` and * come
// back unchanged. Inside double quotes a backslash disappears before a quote or a dollar sign and
// stays before q. Adjacent quoted and plain pieces form one word, and '' is an empty word, not
// none.
TEST(Wymsgshow, Words) {
  struct {
    std::string text;
    bool ok;
    Args words;
  } cases[] = {
      {"\"%1$s: 2525-100 Hello.\\n\"", true, {"%1$s: 2525-100 Hello.\\n"}},
      {"'It'\\''s' \"a \\\"b\\\" \\$x \\q\"", true, {"It's", "a \"b\" $x \\q"}},
      {"plain  words\tand\\ blank", true, {"plain", "words", "and blank"}},
      {"$HOME `id` *", true, {"$HOME", "`id`", "*"}},
      {"''", true, {""}},
      {"a\"b\"'c'", true, {"abc"}},
      {"'open", false, {}},
      {"\"open", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Args words;
    EXPECT_EQ(wymsgshow::split_words(c.text, &words), c.ok);
    // For an unclosed quote just the failure is checked; what words holds then is left open.
    if (c.ok) {
      EXPECT_EQ(words, c.words);
    }
  }
}

// Blanks and tabs separate the first three fields in any number, while the rest of the line is the
// text, with its trailing blanks kept. A line with nothing after the set number is refused, even
// when blanks follow it.
TEST(Wymsgshow, MapLines) {
  struct {
    std::string line;
    bool ok;
    const char *name, *number, *set, *text;
  } cases[] = {
      {"NAME 12 3 'the text'  ", true, "NAME", "12", "3", "'the text'  "},
      {"\t NAME\t12  3\t\tx y", true, "NAME", "12", "3", "x y"},
      {"NAME 12 3", false, "", "", "", ""},
      {"NAME 12 3   ", false, "", "", "", ""},
      {"", false, "", "", "", ""},
      {"   ", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    wymsgshow::MapLine m;
    ASSERT_EQ(wymsgshow::parse_map_line(c.line, &m), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.number, c.number);
    EXPECT_EQ(m.set, c.set);
    EXPECT_EQ(m.default_text, c.text);
  }
}

// A node root with the catalogs, msgshow in its installed place and a message map.
class WymsgshowCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    ASSERT_EQ(qk::make_dirs(root("/usr/bin"), 0755), 0);
    ASSERT_EQ(
        symlink((qk::testing::bin_dir() + "/msgshow").c_str(), root("/usr/bin/msgshow").c_str()),
        0);
    // The catalog holds one message, number 1 of set 3. FROM_CAT in the map below points to it;
    // the other names point to messages it lacks, so their default texts are used.
    std::string src = root("/tmp/test.msg");
    ASSERT_TRUE(qk::testing::write_file(src, "$set 3\n1 Catalog text for %1$s\n"));
    ASSERT_EQ(qk::make_dirs(root("/usr/lib/nls/msg/C"), 0755), 0);
    auto r = tooltest::run({"/usr/bin/gencat", root("/usr/lib/nls/msg/C/test.cat"), src});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(qk::testing::write_file(root("/usr/sbin/talm/msgmaps/test.myset.map"),
                                        "HELLO 1 1 \"%1$s: 2525-100 Hello %2$s.\\n\"\n"
                                        "FROM_CAT 1 3 'unused default'\n"
                                        "QUOTED 2 1 'It'\\''s [%1$s]'\n"
                                        "TWO_WORDS 3 1 '%1$s+%2$s' first\n"
                                        "OPEN 4 1 'no end\n"
                                        "BROKEN 5 1\n"
                                        "AFTER 6 1 'never reached'\n"));
  }
  // Runs the command inside the temporary root. LANG is C because the catalog was installed in
  // that language's directory, and LC_ALL is unset because it would override LANG.
  tooltest::Result wymsgshow(const Args& args,
                             std::vector<std::pair<std::string, std::string>> env = {}) {
    Args argv{"wymsgshow"};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back({"QK_ROOT", root.dir()});
    env.push_back({"LANG", "C"});
    env.push_back({"LC_ALL", tooltest::kUnset});
    return tooltest::run(argv, env);
  }
  qk::testing::TempRoot root;
};

TEST_F(WymsgshowCommand, Errors) {
  std::string p = qk::testing::bin_dir() + "/wymsgshow";
  // Each case completes the message number with its last two digits, so the expected text also
  // tells which check refused the operands.
  std::string pre = p + ": 2525-0";
  // The names are built to be refused for their length alone: 64 characters for the set, 61 + 3 =
  // 64 for the catalog and 256 for the message. The catalog name keeps a dot so that the check of
  // its form is not what fails.
  std::string set64(64, 's'), cat64(61, 'c'), name256(256, 'n');
  cat64 += ".ca";
  struct {
    const char* what;
    Args args;
    std::string err;
  } cases[] = {
      {"no operands", {}, pre + "00 Cannot display message from script: missing arguments (0).\n"},
      {"two operands",
       {"myset", "test.cat"},
       pre + "00 Cannot display message from script: missing arguments (2).\n"},
      {"set name too long",
       {set64, "test.cat", "HELLO"},
       pre + "01 Cannot display message from script: set name too long (" + set64 + ").\n"},
      {"catalog name too long",
       {"myset", cat64, "HELLO"},
       pre + "02 Cannot display message from script: catalog name too long (" + cat64 + ").\n"},
      {"message name too long",
       {"myset", "test.cat", name256},
       pre + "03 Cannot display message from script: message name too long (" + name256 + ").\n"},
      {"catalog name without a dot",
       {"myset", "testcat", "HELLO"},
       pre + "04 Cannot display message from script: improperly formed catalog name (testcat).\n"},
      {"catalog name with a directory",
       {"myset", "../x/test.cat", "HELLO"},
       pre + "04 Cannot display message from script: improperly formed catalog name "
             "(../x/test.cat).\n"},
      {"no map file",
       {"other", "test.cat", "HELLO"},
       pre + "05 Cannot display message from script: cannot open message map file "
             "/usr/sbin/talm/msgmaps/test.other.map.\n"},
      {"set name with a directory",
       {"x/../myset", "test.cat", "HELLO"},
       pre + "05 Cannot display message from script: cannot open message map file "
             "/usr/sbin/talm/msgmaps/test.x/../myset.map.\n"},
      {"malformed line before the name",
       {"myset", "test.cat", "AFTER"},
       pre + "06 Cannot display message from script: error in message map file "
             "/usr/sbin/talm/msgmaps/test.myset.map at line 6.\n"},
      {"unterminated quote on the line of the name",
       {"myset", "test.cat", "OPEN"},
       pre + "06 Cannot display message from script: error in message map file "
             "/usr/sbin/talm/msgmaps/test.myset.map at line 5.\n"},
      {"unknown name",
       {"myset", "test.cat", "hello"},
       pre + "06 Cannot display message from script: error in message map file "
             "/usr/sbin/talm/msgmaps/test.myset.map at line 6.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = wymsgshow(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Without the malformed lines the search reaches the end of the file.
  ASSERT_TRUE(
      qk::testing::write_file(root("/usr/sbin/talm/msgmaps/test.myset.map"), "HELLO 1 1 'x'\n"));
  // With a well-formed map the same name gives message 07, not 06: a name that is not found
  // differs from a map that cannot be read.
  auto r = wymsgshow({"myset", "test.cat", "hello"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            pre + "07 Cannot display message from script: cannot find message name hello.\n");
  // A message map in the directory MSGMAPPATH names, and msgshow missing from its place.
  ASSERT_TRUE(qk::testing::write_file(root("/maps/test.myset.map"), "X 1 1 'x'\n"));
  // The link must go before the run, so that the map is found and the failure comes from starting
  // msgshow.
  unlink(root("/usr/bin/msgshow").c_str());
  r = wymsgshow({"myset", "test.cat", "X"}, {{"MSGMAPPATH", root("/maps")}});
  EXPECT_EQ(r.code, 1);
  // Compares just the beginning, because the text after the colon is the reason for the failure
  // and is not fixed here.
  EXPECT_EQ(r.err.rfind(p + ": cannot run /usr/bin/msgshow: ", 0), 0u) << r.err;
}

TEST_F(WymsgshowCommand, MessagesThroughMsgshow) {
  // Holds quotes, a variable, a command substitution, two blanks in a row, a backslash and a
  // percent sign, each of which would change if a shell or a second round of formatting handled
  // the argument.
  std::string tricky = "it's \"quoted\" $HOME `id` a  b\\n %s";
  struct {
    const char* what;
    Args args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string out, err;
  } cases[] = {
      {"default text, message number left out",
       {"myset", "test.cat", "HELLO", "prog", "world"},
       {{"QK_MSGIDS", tooltest::kUnset}},
       "prog: Hello world.\n",
       ""},
      {"message numbers asked for",
       {"myset", "test.cat", "HELLO", "prog", "world"},
       {{"QK_MSGIDS", "1"}},
       "prog: 2525-100 Hello world.\n",
       ""},
      {"the catalog's text",
       {"myset", "test.cat", "FROM_CAT", "me"},
       {},
       "Catalog text for me",
       ""},
      {"an argument reaches msgshow as it is",
       {"myset", "test.cat", "QUOTED", tricky},
       {},
       "It's [" + tricky + "]",
       ""},
      {"words of the default before the caller's arguments",
       {"myset", "test.cat", "TWO_WORDS", "second"},
       {},
       "first+second",
       ""},
      {"msgshow's own failure still ends with 0",
       {"myset", "test.cat", "HELLO", "only"},
       {{"QK_MSGIDS", tooltest::kUnset}},
       "only: Hello ",
       "\nmsgshow: 1312-042 Invalid argument index in message.  May need\nmore arguments on the "
       "command line.\n"},
  };
  // The exit status is 0 in every case, including the one where msgshow complains about a missing
  // argument. That case expects the part printed before the failure on standard output and
  // msgshow's own message on standard error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = wymsgshow(c.args, c.env);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
