// Commands that scripts and daemons run also answer -h the way the other commands do: their
// usage on standard output, exit 0, and nothing else done (no map read, no host looked up, no
// daemon started, no message printed instead).
#include <gtest/gtest.h>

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

}  // namespace
