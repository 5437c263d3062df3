// The command lines of the ten commands: usage texts, flags, operand errors and exit codes.
// No daemon runs here: a command line that reads well goes on to open a session, which fails
// with the no-session ERROR line, and that is what those cases check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/vk/lib/vkcli_msgtbl.h"
#include "common/qk/path.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

// Spelled out here so that a change to the shipped synopsis fails the tests; the comparison is
// exact, down to blanks and newlines. Being listed does not mean a flag is accepted: -T and -V
// stand in this text, yet the table below expects both to be refused.
const char kShowresSynopsis[] =
    "Usage: To list information about a set of resources.\n"
    "  showres-api [-a<AttrName>[::<AttrName>]...]... [-c][-D<OutDelimiter>]\n"
    "             [-e][-h][-i][-I<InDelimiter>][-k][-m][-n][-p][-q][-t][-v][-T][-V]\n"
    "             [-c <ClassName>[::<AttrName>]...]...\n"
    "             [-o <ClassName>[::<Resource Name>[::<NodeName>[::<AttrName>]...]]]...\n"
    "             [-r <ResourceHandle>[::<AttrName>]...]...\n"
    "             [-s <ClassName>[::<SelectionString>[::<AttrName>]...]]...\n";
const char kNewresSynopsis[] =
    "Usage: To create one or more resources.\n"
    "  newres-api [-D<OutDelimiter>][-e][-h][-I<InDelimiter>][-k][-m][-T][-V]\n"
    "             [ClassName[::<AttrName>::<AttrValue]...[::[::<ArgName>::<ArgValue>]...]]...\n";
const char kSetresSynopsis[] =
    "Usage: To change the attributes of one or more resources or resource classes.\n"
    "  setres-api [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V]\n"
    "             [-c <ClassName>[::<AttrName>::<Value>]...]...\n"
    "             [-o <ClassName>[::<Resource Name>[::<NodeName>[::<AttrName>::<Value>]...]]]...\n"
    "             [-r <ResourceHandle>[::<AttrName>::<Value>]...]...\n"
    "             [-s <ClassName>[::<SelectionString>[::<AttrName>::<Value>]...]]...\n";
const char kDelresSynopsis[] =
    "Usage: To delete one or more resources.\n"
    "  delres-api [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V]\n"
    "             [-o <ClassName>[::<Resource "
    "Name>[::<NodeName>[::<ArgName>::<ArgValue>]...]]]]...\n"
    "             [-r <ResourceHandle>[::<ArgName>::<ArgValue>]...]...\n"
    "             [-s <ClassName>[::<SelectionString>[::<ArgName>::<ArgValue>]...]]...\n";
const char kDoactionSynopsis[] =
    "Usage: To run actions against one or more resources or resource classes.\n"
    "  doaction-api [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-t][-T][-V]\n"
    "             [-c <ClassName>[::<NodeNames>[::<FieldName|(Type)>::<Value>]...]]...\n"
    "             [-o <ClassName>[::<Resource "
    "Name>[::<NodeName>[::<FieldName|(Type)>::<Value>]...]]]...\n"
    "             [-r <ResourceHandle>[::<FieldName|(Type)>::<Value>]...]...\n"
    "             [-s <ClassName>[::<SelectionString>[::<FieldName|(Type)>::<Value>]...]]...\n";
const char kOnresSynopsis[] =
    "Usage: To start or bring online one or more resources.\n"
    "  onres-api [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V]\n"
    "                [-o <ClassName>[::<Resource "
    "Name>[::<NodeName>[::<NodeList>[::<ArgName>::<Value>]...]]]]...\n"
    "                [-r <ResourceHandle>[::<NodeList>[::<ArgName>::<Value>]...]]...\n"
    "                [-s "
    "<ClassName>[::<SelectionString>[::<NodeList>[::<ArgName>::<Value>]...]]]...\n";
const char kOffresSynopsis[] =
    "Usage: To stop or bring offline one or more resources.\n"
    "  offres-api [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V][-z]\n"
    "               [-o <ClassName>[::<Resource Name>[::<NodeName>[::<ArgName>::<Value>]...]]]...\n"
    "               [-r <ResourceHandle>[::<ArgName>::<Value>]...]...\n"
    "               [-s <ClassName>[::<SelectionString>[::<ArgName>::<Value>]...]]...\n";
const char kClearresSynopsis[] =
    "Usage: To reset one or more resources which will take it out of the Failed-Offline state.\n"
    "  clearres-api [-D<OutDelimiter>][-e][-h][-i][-I<InDelimiter>][-k][-T][-V]\n"
    "                [-o <ClassName>[::<Resource "
    "Name>[::<NodeName>[::<ArgName>::<Value>]...]]]...\n"
    "                [-r <ResourceHandle>[::<ArgName>::<Value>]...]...\n"
    "                [-s <ClassName>[::<SelectionString>[::<ArgName>::<Value>]...]]...\n";
const char kReloadresSynopsis[] =
    "Usage: To refresh the configuration of one or more resource classes.\n"
    "  reloadres-api [-D<OutDelimiter>][-e][-h][-I<InDelimiter>][-k][-T][-V][-c <ClassName>]...\n";
// The -d flag is not in this text, but the Showresdef table passes it and expects it to be
// accepted.
const char kShowresdefSynopsis[] =
    "Usage: To list definition of a resource or resource class.\n"
    "  showresdef-api [-D OutDelimiter][-e][-h][-I InDelimiter][-k][-q]\n"
    "             [-c *|ResourceClass[::AttributeName[::AttributeName]...]]...\n"
    "             [-r ResourceClass[::AttributeName[::AttributeName]...]]...\n"
    "             [-s ResourceClass::SDRsrcAttrName[::SDRsrcAttrName]...]...\n"
    "             [-S ResourceClass::SDClsAttrName[::SDClsAttrName]...]...\n"
    "             [-a ResourceClass[::RsrcActionName[::RsrcActionName]...]]...\n"
    "             [-A ResourceClass[::ClsActionName[::ClsActionName]...]]...\n"
    "             [-x ResourceClass::RsrcActionName[::RsrcActionName]...]...\n"
    "             [-X ResourceClass::ClsActionName[::ClsActionName]...]...\n"
    "             [-y ResourceClass::RsrcActionName[::RsrcActionName]...]...\n"
    "             [-Y ResourceClass::ClsActionName[::ClsActionName]...]...\n"
    "             [-o ResourceClass[::define|undefine|online|offline|reset\n"
    "                              [::define|undefine|online|offline|reset]...]]...\n";

// The usage: the synopsis as it stands, then what each flag does (message 2 of the set).
const std::string kShowresUsage = std::string(kShowresSynopsis) + cu_mesgtbl_showres_set[2];
// The flag descriptions come from the same message table the library header declares, so rewording
// them needs no change here, unlike rewording a synopsis.
const std::string kNewresUsage = std::string(kNewresSynopsis) + cu_mesgtbl_newres_set[2];
const std::string kSetresUsage = std::string(kSetresSynopsis) + cu_mesgtbl_setres_set[2];
const std::string kDelresUsage = std::string(kDelresSynopsis) + cu_mesgtbl_delres_set[2];
const std::string kDoactionUsage = std::string(kDoactionSynopsis) + cu_mesgtbl_doaction_set[2];
const std::string kOnresUsage = std::string(kOnresSynopsis) + cu_mesgtbl_onres_set[2];
const std::string kOffresUsage = std::string(kOffresSynopsis) + cu_mesgtbl_offres_set[2];
const std::string kClearresUsage = std::string(kClearresSynopsis) + cu_mesgtbl_clearres_set[2];
const std::string kReloadresUsage = std::string(kReloadresSynopsis) + cu_mesgtbl_reloadres_set[2];
const std::string kShowresdefUsage =
    std::string(kShowresdefSynopsis) + cu_mesgtbl_showresdef_set[2];

// Expected standard output when the command prints nothing there.
const char* const kNone = "";

// Table rows fill the fields by position, so a field added anywhere but at the end would shift the
// existing rows. In the tables, status 3 goes with a refused flag, 4 with an operand that is not
// recognized, and 5 with other bad input or a session that cannot be opened.
struct Case {
  std::vector<std::string> argv;
  int status;
  std::string out;  // exact
  std::string err;  // exact; a text beginning with "~" only has to be contained
};

// Like the other message helpers that take a program name, returns a complete line with its
// newline, so expected texts can be joined with +. The same message is expected for an unknown
// flag and for a known one whose argument is missing, such as a lone "-s".
std::string flag(const std::string& prog, const std::string& f) {
  return prog + ": 2612-001 Not a recognized flag: " + f + ".\n";
}
// Takes the operand as typed, with its delimiters: "::x::y" is reported whole, not just the part
// that is wrong.
std::string operand(const std::string& prog, const std::string& o) {
  return prog + ": 2612-002 Not a recognized operand: " + o + ".\n";
}
// The blank before the newline that follows the sample handle, and the one after "instead of:",
// belong to the expected text; an editor that trims them breaks the handle cases.
std::string handle_fmt(const std::string& prog, const std::string& t) {
  return prog +
         ": 2612-004 A resource handle must be entered using the following format:\n"
         "\"0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000\" \ninstead of: \n\"" +
         t + "\".\n";
}
// The no-session line names the socket the command tried.
std::string no_socket() {
  // Worked out on each call, inside a running test, when the fixture's root member already exists.
  // A namespace constant would be computed before any fixture is built.
  return "The daemon's socket " + qk::path("/var/qk/IW/soc/vk/clsrv") +
         " could not be reached: No such file or directory.";
}
// Holds for the default output delimiter only. The fields are ERROR, an empty one, 5, the function
// name, 2 and the message, which is why "::::" follows ERROR. Cases that pass -D spell the line
// out with their own delimiter: "ERROR,,5," for a comma and "ERROR::5:" for a colon.
std::string no_session(const std::string& prog) {
  return "ERROR::::5::vk_start_session::2::" + prog +
         ": 2612-022 A session could not be established with the QOR daemon on "
         "\"local_node\". " +
         no_socket() + "\n";
}

class Cmdline : public ::testing::Test {
 protected:
  // Runs the rows in order and uses EXPECT rather than ASSERT, so one failing row does not hide
  // the results of the rest.
  void run_table(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto r = qk::testing::run_program(c.argv, 20000, {"QK_CONTACT="});
      std::string what;
      // Brackets keep the argument borders visible in a failure message: [showres-api][-r][1 2 3]
      // shows that the handle was passed as one argument.
      for (const auto& a : c.argv) what += "[" + a + "]";
      EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
      EXPECT_EQ(r.out, c.out) << what;
      // An empty err takes the exact branch, so such a row demands that nothing at all is written
      // to stderr.
      if (!c.err.empty() && c.err[0] == '~') {
        EXPECT_NE(r.err.find(c.err.substr(1)), std::string::npos) << what << "\n" << r.err;
      } else {
        EXPECT_EQ(r.err, c.err) << what;
      }
    }
  }
  // GoogleTest builds a new fixture for each TEST_F, so every test gets its own root, while the
  // rows of its tables share it.
  qk::testing::TempRoot root;
};

// Pins which problem wins. A refused flag gives status 3 and the usage even after a good operand,
// as in "-c ZOV.Test -T", and no session is tried. A stray word such as "extra" gives status 4
// without the usage, and the good -s operand before it is not run either.
TEST_F(Cmdline, Showres) {
  const std::string p = "showres-api";
  // Usage goes to stdout and messages to stderr, so both columns are filled when a command line is
  // refused with its usage. "ZOV.Test" alone is no valid -s operand, but "ZOV.Test::" is: the
  // selection string may be empty, its delimiter may not be left out. When a good operand precedes
  // a bad one, the bad one's message comes first, then the session error, and the usage is not
  // printed.
  run_table({
      {{p}, 0, kShowresUsage, ""},
      {{p, "-h"}, 0, kShowresUsage, ""},
      {{p, "-h", "-s", "ZOV.Test::"}, 0, kShowresUsage, ""},
      {{p, "-T"}, 3, kShowresUsage, flag(p, "T")},
      {{p, "-V", "-s", "ZOV.Test::"}, 3, kShowresUsage, flag(p, "V")},
      {{p, "-Z"}, 3, kShowresUsage, flag(p, "Z")},
      {{p, "-s"}, 3, kShowresUsage, flag(p, "s")},
      {{p, "-s", "ZOV.Test::", "extra"}, 4, kNone, operand(p, "extra")},
      {{p, "-o", "::x::y"}, 4, kShowresUsage, operand(p, "::x::y")},
      {{p, "-s", "ZOV.Test"}, 4, kShowresUsage, operand(p, "ZOV.Test")},
      {{p, "-r", "1 2 3"}, 5, kShowresUsage, handle_fmt(p, "1 2 3")},
      {{p, "-a", "*x"},
       5,
       kShowresUsage,
       p + ": 2612-034 Syntax of wildcard (*x) in attribute list is not valid. \n"},
      {{p, "-c", "ZOV.Test::*p12z"},
       5,
       kShowresUsage,
       p + ": 2612-034 Syntax of wildcard (*p12z) in attribute list is not valid. \n"},
      {{p, "-v", "-s", "ZOV.Test::"}, 5, kNone, no_session(p)},
      {{p, "-D", ",", "-s", "ZOV.Test::"},
       5,
       kNone,
       "ERROR,,5,vk_start_session,2," + p +
           ": 2612-022 A session could not be established with the QOR daemon on "
           "\"local_node\". " +
           no_socket() + "\n"},
      // The operands before a failing one are still processed.
      {{p, "-s", "ZOV.Test::", "-r", "1 2"}, 5, kNone, handle_fmt(p, "1 2") + no_session(p)},
      {{p, "-c", "ZOV.Test", "-T"}, 3, kShowresUsage, flag(p, "T")},
  });
}

// Here a bad operand is only dropped: in the row with two -r operands the first lacks its action
// name, yet the second is still read and leads on to the session. The usage appears only when no
// operand is left to run.
TEST_F(Cmdline, Doaction) {
  const std::string p = "doaction-api";
  // Six numbers make a handle, and they need not be padded to full width; the Showres table shows
  // "1 2 3" being refused for having too few.
  const std::string h = "0x0064 0xffff 1 2 3 4";
  // The parts are taken by position. In "ZOV.Test::::Echo" the node list is empty and Echo is the
  // action; in "ZOV.Test::r1::n1::Echo::Text::x" the class, resource and node come first, then the
  // action, then the pair Text and x. In "a,,b" the element after the first comma is empty, and
  // the message quotes the rest from there, ",b".
  run_table({
      {{p}, 0, kDoactionUsage, ""},
      {{p, "-T"}, 3, kDoactionUsage, flag(p, "T")},
      {{p, "-m", "-r", h + "::Echo"}, 3, kDoactionUsage, flag(p, "m")},
      {{p, "-r", h}, 5, kDoactionUsage, p + ": 2612-016 An action name must be entered.\n"},
      // Dropped operands do not stop the reading.
      {{p, "-r", h, "-r", h + "::Echo"},
       5,
       kNone,
       p + ": 2612-016 An action name must be entered.\n" + no_session(p)},
      {{p, "-c", "ZOV.Test::a,,b::Echo"},
       5,
       kDoactionUsage,
       "ERROR::::5::::0::" + p + ": 2612-362 The array value \",b\" does not have valid syntax.\n"},
      {{p, "-s", "ZOV.Test::::Echo::Text"},
       5,
       kDoactionUsage,
       p + ": 2612-036 An attribute name was specified without a value in operand "
           "\"Text\".\n"},
      {{p, "-b", "-e", "-n", "-t", "-i", "-k", "-c", "ZOV.Test::::Echo"}, 5, kNone, no_session(p)},
      {{p, "-o", "ZOV.Test::r1::n1::Echo::Text::x"}, 5, kNone, no_session(p)},
      {{p, "x"}, 4, kNone, operand(p, "x")},
  });
}

// Flags are checked per command: -i, which showres-api lists and doaction-api accepts, is refused
// here with status 3.
TEST_F(Cmdline, Showresdef) {
  const std::string p = "showresdef-api";
  // The last row sets several flags at once to show that they are accepted together and that -D
  // also changes the delimiter of the ERROR line. The wildcard row fails while reading, so it
  // prints the usage and no session error.
  run_table({
      {{p}, 0, kShowresdefUsage, ""},
      {{p, "-h", "-c", "*"}, 0, kShowresdefUsage, ""},
      {{p, "-T"}, 3, kShowresdefUsage, flag(p, "T")},
      {{p, "-i", "-c", "*"}, 3, kShowresdefUsage, flag(p, "i")},
      {{p, "-c"}, 3, kShowresdefUsage, flag(p, "c")},
      {{p, "-r", "ZOV.Test::*q"},
       5,
       kShowresdefUsage,
       p + ": 2612-034 Syntax of wildcard (*q) in attribute list is not valid. \n"},
      {{p, "-c", "*", "x"}, 4, kNone, operand(p, "x")},
      {{p, "-d", "-e", "-q", "-k", "-D", ":", "-c", "*"},
       5,
       kNone,
       "ERROR::5:vk_start_session:2:" + p +
           ": 2612-022 A session could not be established with the QOR daemon on "
           "\"local_node\". " +
           no_socket() + "\n"},
  });
  // The eleven options that take an operand are tried one by one with the same text. N need not
  // exist, since names are looked up only after the session opens; for the same reason -o accepts
  // it here, though it is none of the five command words.
  for (const char* o : {"-a", "-A", "-c", "-o", "-r", "-s", "-S", "-x", "-X", "-y", "-Y"}) {
    run_table({{{p, o, "ZOV.Test::N"}, 5, kNone, no_session(p)}});
  }
}

// The three commands share one table for what they have in common; a second table holds what sets
// them apart. There "a,,b" is a bad node list for onres-api, while "nodeA, nodeB" with a blank
// after the comma gets through to the session.
TEST_F(Cmdline, OnOffClear) {
  const std::string h = "0x0064 0xffff 1 2 3 4";
  // The usage travels with the name so that the shared rows can compare against the right text for
  // each command.
  struct Prog {
    std::string name;
    std::string usage;
  } progs[] = {
      {"onres-api", kOnresUsage}, {"offres-api", kOffresUsage}, {"clearres-api", kClearresUsage}};
  for (const auto& pr : progs) {
    const std::string& p = pr.name;
    // The last row reads differently by command. After the empty selection string, onres-api
    // expects a node list, so Force fills that place and 1 is left as a name without a value. The
    // other two take Force and 1 as an argument pair and go on to the session.
    run_table({
        {{p}, 0, pr.usage, ""},
        {{p, "-h"}, 0, pr.usage, ""},
        {{p, "-V"}, 3, pr.usage, flag(p, "V")},
        {{p, "-c", "ZOV.Test"}, 3, pr.usage, flag(p, "c")},
        {{p, "-r", "bad"}, 5, pr.usage, handle_fmt(p, "bad")},
        {{p, "-o", "::r1"}, 4, pr.usage, operand(p, "::r1")},
        {{p, "-e", "-i", "-k", "-t", "-r", h}, 5, kNone, no_session(p)},
        {{p, "-s", "ZOV.Test::::Force::1"},
         5,
         p == "onres-api" ? pr.usage : kNone,
         p == "onres-api" ? p + ": 2612-036 An attribute name was specified without a value in "
                                "operand \"1\".\n"
                          : no_session(p)},
    });
  }
  // -z is offres-api's alone.
  run_table({
      {{"offres-api", "-z", "-r", h}, 5, kNone, no_session("offres-api")},
      {{"onres-api", "-z", "-r", h}, 3, kOnresUsage, flag("onres-api", "z")},
      {{"onres-api", "-r", h + "::a,,b"},
       5,
       kOnresUsage,
       "ERROR::::5::::0::onres-api: 2612-362 The array value \",b\" does not have valid "
       "syntax.\n"},
      {{"onres-api", "-r", h + "::nodeA, nodeB::Force::1"}, 5, kNone, no_session("onres-api")},
  });
}

// Attribute and argument lists have to come in pairs, but may be absent: "-c ZOV.Test" for
// setres-api and a selection string alone for delres-api both get as far as the session.
TEST_F(Cmdline, SetresDelres) {
  const std::string h = "0x0064 0xffff 1 2 3 4";
  // Messages quote the whole list and not just the odd name: "Limit::1::Other" is reported
  // although only Other lacks a value. In the handle row "::::x" leaves "::x" after the first
  // delimiter, so the attribute name is empty and message 2612-035 is expected instead of
  // 2612-036. A stray "x" ahead of a good -r operand gives status 4 with no session error.
  run_table({
      {{"setres-api"}, 0, kSetresUsage, ""},
      {{"setres-api", "-T"}, 3, kSetresUsage, flag("setres-api", "T")},
      {{"setres-api", "-c", "ZOV.Test::Limit::1::Other"},
       5,
       kSetresUsage,
       "setres-api: 2612-036 An attribute name was specified without a value in operand "
       "\"Limit::1::Other\".\n"},
      {{"setres-api", "-r", h + "::::x"},
       5,
       kSetresUsage,
       "setres-api: 2612-035 A zero length attribute name was detected in operand \"::x\".\n"},
      {{"setres-api", "-c", "ZOV.Test"}, 5, kNone, no_session("setres-api")},
      {{"setres-api", "-r", h + "::Int32::5"}, 5, kNone, no_session("setres-api")},
      {{"delres-api"}, 0, kDelresUsage, ""},
      {{"delres-api", "-c", "ZOV.Test"}, 3, kDelresUsage, flag("delres-api", "c")},
      {{"delres-api", "-s", "ZOV.Test::Name=='a'::Force"},
       5,
       kDelresUsage,
       "delres-api: 2612-036 An attribute name was specified without a value in operand "
       "\"Force\".\n"},
      {{"delres-api", "-s", "ZOV.Test::Name=='a'"}, 5, kNone, no_session("delres-api")},
      {{"delres-api", "x", "-r", h}, 4, kNone, operand("delres-api", "x")},
  });
}

// newres-api takes its operands without a flag, and a bad one gives its message without the usage,
// unlike a bad operand behind a flag in the other tests.
TEST_F(Cmdline, NewresReloadres) {
  // An empty name ends the attribute pairs and starts the options: in "Name::a::::Opt" the pair
  // Name and a is complete, then Opt lacks its value and gets message 2612-038. "::Name::a" alone
  // gives status 4, but "::x" after a good operand ends with 5, because the good operand still
  // leads to the session, which fails.
  run_table({
      {{"newres-api"}, 0, kNewresUsage, ""},
      {{"newres-api", "-h", "ZOV.Test::Name::a"}, 0, kNewresUsage, ""},
      {{"newres-api", "-i", "ZOV.Test::Name::a"}, 3, kNewresUsage, flag("newres-api", "i")},
      {{"newres-api", "::Name::a"}, 4, kNone, operand("newres-api", "::Name::a")},
      {{"newres-api", "ZOV.Test::Name"},
       5,
       kNone,
       "newres-api: 2612-036 An attribute name was specified without a value in operand "
       "\"Name\".\n"},
      {{"newres-api", "ZOV.Test::Name::a::::Opt"},
       5,
       kNone,
       "newres-api: 2612-038 An option name was specified without a value in operand "
       "\"Name::a::::Opt\".\n"},
      // The first operand that fails ends the reading; those before it are processed.
      {{"newres-api", "ZOV.Test::Name::a", "::x", "ZOV.Test::Name::b"},
       5,
       kNone,
       operand("newres-api", "::x") + no_session("newres-api")},
      {{"newres-api", "-e", "-m", "-k", "ZOV.Test::Name::a::::Force::1"},
       5,
       kNone,
       no_session("newres-api")},
      {{"reloadres-api"}, 0, kReloadresUsage, ""},
      {{"reloadres-api", "-T", "-c", "ZOV.Test"}, 3, kReloadresUsage, flag("reloadres-api", "T")},
      {{"reloadres-api", "-c", "ZOV.Test", "more"}, 4, kNone, operand("reloadres-api", "more")},
      {{"reloadres-api", "-e", "-k", "-c", "ZOV.Test::x"}, 5, kNone, no_session("reloadres-api")},
  });
}

}  // namespace
