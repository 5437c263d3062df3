// Commands that scripts and daemons run also answer -h the way the other commands do: their
// usage on standard output, exit 0, and nothing else done (no map read, no host looked up, no
// daemon started, no message printed instead).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

TEST(HelpOption, PrintsTheUsageAndDoesNothingElse) {
  // A private root: a command that went on after -h finds nothing of the machine's.
  qk::testing::TempRoot root;
  struct Case {
    const char* command;
    const char* usage;  // the start of standard output
  } cases[] = {
      {"catasm", "Usage: catasm [ClassIdMapFile]\n"},
      {"wymsgshow", "Usage: wymsgshow SetName CatalogName MessageName [Argument...]\n"},
      {"routesrcip",
       "Print source IP addresses that would be used to connect to a remote host.\nusage: "},
      {"qkstrtcasd", "Usage: qkstrtcasd [-f value] [-l levels] [-s value] [-t] [-v]\n"},
      {"qbinitmsg", "Usage: qbinitmsg 1 | 2 | 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    qk::testing::RunResult r = qk::testing::run_program({c.command, "-h"}, 30000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// The client commands' -h: the synopsis, then a line for every flag the command takes, saying
// what it does (the flag written as "-x" with a blank or the line's end after it).
TEST(HelpOption, EveryFlagOfTheClientCommandsIsExplained) {
  qk::testing::TempRoot root;
  struct Case {
    const char* command;
    const char* flags;     // the command's option letters
    const char* synopsis;  // the start of standard output
  } cases[] = {
      {"showres-api", "acdDehiIkmnopqrstvTV",
       "Usage: To list information about a set of resources.\n"},
      {"showresdef-api", "aAcdDehIkoqrsSxXyY",
       "Usage: To list definition of a resource or resource class.\n"},
      {"doaction-api", "bcDehiIknorstTV",
       "Usage: To run actions against one or more resources or resource classes.\n"},
      {"newres-api", "DehIkmTV", "Usage: To create one or more resources.\n"},
      {"setres-api", "cDehiIkorsTV", "Usage: To change the attributes of one or more resources"},
      {"delres-api", "DehiIkorsTV", "Usage: To delete one or more resources.\n"},
      {"onres-api", "DehiIkorstTV", "Usage: To start or bring online one or more resources.\n"},
      {"offres-api", "DehiIkorstTVz", "Usage: To stop or bring offline one or more resources.\n"},
      {"clearres-api", "DehiIkorstTV", "Usage: To reset one or more resources"},
      {"reloadres-api", "cDehIkTV", "Usage: To refresh the configuration of one or more"},
      {"showlogrec", "ahnsSxl", "Usage: showlogrec [-h] \n"},
      {"droplogrec", "ahnsSV", "Usage: droplogrec [-h] \n"},
      {"regls-api", "DhRTV", "Usage: To list directory contents. \n"},
      {"regmkdir-api", "hpTV", "Usage: To create directory. \n"},
      {"regrmdir-api", "hRTV", "Usage: To delete directory. \n"},
      {"regrmtbl-api", "hTV", "Usage: To remove SR table. \n"},
      {"regmktbl-api", "hITV", "Usage: To create table in System Registry.\n"},
      {"regmkcol-api", "hITV", "Usage: To add new columns to existing System Registry Table.\n"},
      {"reglstbl-api", "DhImnTVs", "Usage: To list table data based on a selection criteria.\n"},
      {"reglstbldef-api", "DhIpMTV", "Usage: To list table definition.\n"},
      {"regmkrow-api", "hITV", "Usage: To add a new row to an existing SR Table. \n"},
      {"regrmrow-api", "IhTVs", "Usage: To remove rows from SR table satisfying given selection"},
      {"regchfld-api", "IhTVks", "Usage: To update fields in a SR Table. \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    qk::testing::RunResult r =
        qk::testing::run_program({c.command, "-h"}, 30000, {"QK_ROOT=" + root.dir(), "LC_ALL=C"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.synopsis, 0), 0u) << r.out;
    // What follows the synopsis (it ends where the first line that explains begins).
    size_t at = r.out.find("\n  -");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string help = r.out.substr(r.out.rfind('\n', at - 1) + 1);
    for (const char* f = c.flags; *f; ++f)
      EXPECT_TRUE(std::regex_search(help, std::regex(std::string("(^|\\s)-") + *f + "(\\s|$)")))
          << "-" << *f << " not explained:\n"
          << help;
  }
  // The action name has its place in doaction-api's text, and newres-api's operand its form.
  qk::testing::RunResult d = qk::testing::run_program({"doaction-api", "-h"}, 30000);
  EXPECT_NE(d.out.find("-c Class::NodeNames::Action[::Name::Value]..."), std::string::npos)
      << d.out;
  EXPECT_NE(d.out.find("ZOV.PeerDomain::::ResolveOpQuorumTie::Ownership::1"), std::string::npos);
  qk::testing::RunResult n = qk::testing::run_program({"newres-api", "-h"}, 30000);
  EXPECT_NE(n.out.find("ClassName::AttrName::AttrValue[::AttrName::AttrValue]..."),
            std::string::npos)
      << n.out;
}

}  // namespace
