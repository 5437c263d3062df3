// The message-table generator: what it accepts, what it refuses, and that the catalog it makes
// input for gives back exactly the texts of the compiled table.

#include <gtest/gtest.h>
#include <nl_types.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "testing/temp_root.h"

namespace {

using qk::testing::read_file;
using qk::testing::TempRoot;
using qk::testing::write_file;

// The generator is located through QK_BUILD, so these tests need that variable to name the build
// directory.
std::string tool() {
  const char* b = std::getenv("QK_BUILD");
  return b ? std::string(b) + "/gen-tools/cu_msgtbl" : "";
}

// Runs the generator on one source; returns its exit status.
int run(const TempRoot& root, const std::string& source, const std::string& catalog = "t.cat") {
  std::string d = root.dir();
  // A source that could not be written gives -1, which neither test accepts, so a broken setup
  // cannot pass for a refusal.
  if (!write_file(d + "/t.msg", source)) return -1;
  std::string cmd = "'" + tool() + "' '" + catalog + "' '" + d + "/t.gencat' '" + d + "/t.msg' '" +
                    d + "/t_msgtbl.h' '" + d + "/t_msgtbl.cpp' 'x/t_msgtbl.h' 2>/dev/null";
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code. A generator killed by a signal gives -1
  // here, so a crash is not counted as the refusal that is expected as 1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(MessageTableTool, RefusesMalformedSources) {
  const char* bad[] = {
      "1 \"before any set\"\n",
      "$set 1 s\n0 \"message 0 is reserved\"\n",
      "$set 1 s\n1 \"a\"\n1 \"twice\"\n",
      "$set 1 s\n1 \"unterminated\n",
      "$set 1 s\n1 \"bad escape \\q\"\n",
      "$set 1 s\n1 no_text_here\n",
      "$set 1 s\n1 N \"a\"\n2 N \"name twice\"\n",
      "$set 1 s\n1 \"a\"\n$set 1 t\n1 \"set number twice\"\n",
      "$set 1 s\n1 \"a\"\n$set 2 s\n1 \"set name twice\"\n",
      "$set 0 s\n1 \"set 0\"\n",
      "$set 1 not-an-identifier\n1 \"a\"\n",
      "$set 1 s\n  \"continuation without a message\"\n",
      "$set 1 s\n  1 \"indented message\"\n",
  };
  TempRoot root;
  for (const char* src : bad) EXPECT_EQ(1, run(root, src)) << src;
  // The source is well formed this time, so the catalog name with a path in it is the only thing
  // left to refuse.
  EXPECT_EQ(1, run(root, "$set 1 s\n1 \"a\"\n", "../t.cat"));
}

TEST(MessageTableTool, TablesAndCatalogAgree) {
  TempRoot root;
  ASSERT_EQ(0, run(root,
                   "# comment\n"
                   "$set 4 tool_set\n"
                   "1 FIRST \"one %1$s\\n\"\n"
                   "3 \"three: tab\\there, quote \\\" back\\\\slash, \"\n"
                   "    \"continued \\001 octal\"\n"
                   "5 \"%% and $ and trailing blanks  \"\n"));
  std::string h = read_file(root.dir() + "/t_msgtbl.h");
  std::string c = read_file(root.dir() + "/t_msgtbl.cpp");
  // The highest message number is 5 and the table is indexed by number, so it has 6 slots. The
  // unused numbers 2 and 4 still take up theirs.
  EXPECT_NE(h.find("extern const char* const cu_mesgtbl_tool_set[6];"), std::string::npos) << h;
  EXPECT_NE(h.find("FIRST = 1,"), std::string::npos) << h;
  EXPECT_NE(h.find("cu_mesgcnt_tool_set = 6;"), std::string::npos) << h;
  EXPECT_NE(c.find("#include \"x/t_msgtbl.h\""), std::string::npos);
  EXPECT_NE(c.find("/* 2 */ \"Reserved: DO NOT USE!\""), std::string::npos) << "a gap";
  EXPECT_NE(c.find("\"Bad message id for message set tool_set\""), std::string::npos);
  EXPECT_NE(c.find("{\"t.cat\", 4, \"tool_set\", 6,"), std::string::npos) << c;

  std::string cat = root.dir() + "/t.cat";
  // Compiles the generator's catalog source with the system's gencat, so the texts are checked as
  // a program would get them through catgets.
  std::string cmd = "gencat '" + cat + "' '" + root.dir() + "/t.gencat'";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  // A name with a slash is opened as a path, so NLSPATH plays no part.
  nl_catd cd = catopen(cat.c_str(), 0);
  ASSERT_NE(cd, (nl_catd)-1);
  EXPECT_STREQ(catgets(cd, 4, 1, "-"), "one %1$s\n");
  EXPECT_STREQ(catgets(cd, 4, 3, "-"),
               "three: tab\there, quote \" back\\slash, continued \001 octal");
  EXPECT_STREQ(catgets(cd, 4, 5, "-"), "%% and $ and trailing blanks  ");
  // catgets returns its last argument when a message is missing. The "-" therefore shows that
  // number 2, though filled in the compiled table, was left out of the catalog.
  EXPECT_STREQ(catgets(cd, 4, 2, "-"), "-") << "a gap is not in the catalog";
  catclose(cd);
}

}  // namespace
