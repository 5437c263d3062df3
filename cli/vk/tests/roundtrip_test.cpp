// The commands against the real qord and the test manager ZOV.TestRMd (class ZOV.Test, whose
// resources r0, r1, r2 the manager holds from its start): each command's round trip, the output
// lines, and the errors and exit codes the daemon's answers give.
//
// One node serves the whole suite. Tests that change resources work on resources they define
// themselves, so the order of the tests does not matter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "platform/vk/vk_calls.h"
#include "qord/client/tests/qord_node.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::RunResult;
using qordtest::QordNode;

const char kHandleRe[] =
    "0x[0-9a-f]{4} 0x[0-9a-f]{4} 0x[0-9a-f]{8} 0x[0-9a-f]{8} 0x[0-9a-f]{8} 0x[0-9a-f]{8}";

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  size_t from = 0;
  while (from < s.size()) {
    size_t nl = s.find('\n', from);
    if (nl == std::string::npos) nl = s.size();
    v.push_back(s.substr(from, nl - from));
    from = nl + 1;
  }
  return v;
}

class Roundtrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node = new QordNode;
    // The test manager where the class database's start command names it.
    std::string rm = qk::testing::program("ZOV.TestRMd");
    std::string dest = node->root("/usr/sbin/talm/bin/ZOV.TestRMd");
    ASSERT_TRUE(qk::testing::write_file(dest, qk::testing::read_file(rm), 0755));
    // The manager answers queries of the resource "na0" without its String attribute.
    ASSERT_TRUE(qk::testing::write_file(node->root("/var/qk/IW/run/vk/ZOV.TestRM/script"),
                                        "omit na0 10\n"));
    ASSERT_TRUE(node->start()) << node->node.log() << node->log();
  }
  static void TearDownTestSuite() {
    delete node;
    node = nullptr;
  }
  void SetUp() override { setenv("QK_ROOT", node->root.dir().c_str(), 1); }

  static RunResult run(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {}) {
    // The case's own settings first: the first entry of a name is the one a program sees.
    std::vector<std::string> e = env;
    for (std::string d : {"QK_CONTACT=", "QK_CLI_QUOTE_STRING=", "QK_MANAGEMENT_SCOPE="})
      e.push_back(d);
    e.push_back("QK_ROOT=" + node->root.dir());
    return qk::testing::run_program(argv, 30000, e);
  }
  // The handle of the resource with this name (one line expected).
  static std::string handle(const std::string& name) {
    RunResult r = run({"showres-api", "-s", "ZOV.Test::Name=='" + name + "'"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> l = lines_of(r.out);
    EXPECT_EQ(l.size(), 1u) << r.out;
    return l.empty() ? "" : l[0];
  }
  // Defines a resource of that name; its handle.
  static std::string define(const std::string& name, const std::string& more = "") {
    RunResult r = run({"newres-api", "ZOV.Test::Name::" + name + more});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string h = r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(std::regex_match(h, std::regex(kHandleRe))) << r.out << r.err;
    return h;
  }
  // One attribute of one resource, as showres-api prints it.
  static std::string value(const std::string& name, const std::string& attr) {
    RunResult r = run({"showres-api", "-s", "ZOV.Test::Name=='" + name + "'::" + attr});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }

  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;  // exact; a text beginning with "~" is a regular expression
    std::string err;  // likewise
    std::vector<std::string> env = {};
  };
  static void expect(const std::string& what, const std::string& got, const std::string& want,
                     const std::string& ctx) {
    if (!want.empty() && want[0] == '~') {
      EXPECT_TRUE(std::regex_match(got, std::regex(want.substr(1))))
          << what << " of " << ctx << ":\n"
          << got;
    } else {
      EXPECT_EQ(got, want) << what << " of " << ctx;
    }
  }
  static void run_table(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      RunResult r = run(c.argv, c.env);
      std::string ctx;
      for (const auto& a : c.argv) ctx += "[" + a + "]";
      EXPECT_EQ(r.status, c.status) << ctx << "\n" << r.out << r.err;
      expect("stdout", r.out, c.out, ctx);
      expect("stderr", r.err, c.err, ctx);
    }
  }
  static QordNode* node;
};
QordNode* Roundtrip::node;

TEST_F(Roundtrip, ShowresListsResourcesAndAttributes) {
  const std::string h0 = handle("r0");
  const std::string h1 = handle("r1");
  const std::string hre = kHandleRe;
  run_table({
      {{"showres-api", "-s", "ZOV.Test::"}, 0, "~(" + hre + "\n){3,}", ""},
      {{"showres-api", "-s", "ZOV.Test::Name=='r0'::Name::Int32::StringArray::Pair"},
       0,
       "r0::-1::{a,b c}::[]\n",
       ""},
      {{"showres-api", "-n", "-t", "-s", "ZOV.Test::Name=='r0'::Name::Int64"},
       0,
       "Name::QK_CHAR_PTR::r0::Int64::QK_INT64::-4294967296\n",
       ""},
      {{"showres-api", "-o", "ZOV.Test::r1"}, 0, h1 + "\n", ""},
      {{"showres-api", "-r", h0}, 0, "r0\n", ""},
      {{"showres-api", "-e", "-m", "-r", h0 + "::Name::Uint32"}, 0, h0 + "::ZOV.Test::r0::7\n", ""},
      {{"showres-api", "-d", "-p", "-r", h0 + "::Name::OpState"},
       0,
       "0x32::p::r0::0x20::d::0\n",
       ""},
      // Display names (the daemon gives the program name when the catalog has none).
      {{"showres-api", "-q", "-n", "-r", h0 + "::Name::OpState"},
       0,
       "Name::Name::r0::OpState::OpState::0\n",
       ""},
      {{"showres-api", "-D", ",", "-n", "-r", h0 + "::Name::Float32"},
       0,
       "Name,r0,Float32,1.5\n",
       ""},
      {{"showres-api", "-I", "%", "-n", "-r", h0 + "%Name%Float64"},
       0,
       "Name::r0::Float64::0.25\n",
       ""},
      // A default list applies to the operands after it only.
      {{"showres-api", "-r", h0, "-a", "Uint32", "-r", h1, "-r", h0 + "::Name"},
       0,
       "r0\n7\nr0\n",
       ""},
      // Wildcards: persistent attributes in definition order, properties, dynamic ones.
      {{"showres-api", "-n", "-r", h0 + "::*p0x4"},
       0,
       "ResourceHandle::" + h0 + "::Variety::1::ReadOnly::0\n",
       ""},
      {{"showres-api", "-c", "ZOV.Test::Limit::Description"}, 0, "-5::test class\n", ""},
      {{"showres-api", "-n", "-c", "ZOV.Test::Variety"}, 0, "Variety::1\n", ""},
      {{"showres-api", "-c", "ZOV.Test"}, 0, "", ""},
      {{"showres-api", "-e", "-c", "ZOV.Test"}, 0, "ZOV.Test\n", ""},
      // The handle alone with the class for -m.
      {{"showres-api", "-m", "-s", "ZOV.Test::Name=='r1'"}, 0, "ZOV.Test::" + h1 + "\n", ""},
      {{"showres-api", "-n", "-t", "-s", "ZOV.Test::Name=='r1'::ResourceHandle"},
       0,
       "ResourceHandle::QK_RSRC_HANDLE_PTR::" + h1 + "\n",
       ""},
      // Node names: the node-name form of the selection (none of the test resources is on one).
      {{"showres-api", "-o", "ZOV.Test::r0::nodeX"},
       6,
       "",
       "ERROR::ZOV.Test::r0::nodeX::6::::0::showres-api: 2612-023 No resources found.\n"},
  });
}

TEST_F(Roundtrip, ShowresErrors) {
  const std::string h0 = handle("r0");
  run_table({
      {{"showres-api", "-s", "ZOV.Test::Name=='nosuch'"},
       6,
       "",
       "ERROR::ZOV.Test::Name=='nosuch'::6::::0::showres-api: 2612-023 No resources found.\n"},
      {{"showres-api", "-i", "-s", "ZOV.Test::Name=='nosuch'"}, 0, "", ""},
      {{"showres-api", "-i", "-e", "-s", "ZOV.Test::Name=='nosuch'"},
       0,
       "ZOV.Test::Name=='nosuch'::\n",
       ""},
      {{"showres-api", "-s", "ZOV.Nope::"}, 5, "", "~ERROR::ZOV.Nope::::5::.*ZOV.Nope.*\n"},
      // Attribute names of a class that is not defined: the definitions fetched with the class
      // list are of no class, and the class is named as not defined.
      {{"showres-api", "-s", "ZOV.Nope::::Name"},
       5,
       "",
       "~(ERROR::ZOV.Nope::::5::::0::showres-api: 2612-010 Resource class ZOV.Nope is not "
       "defined.\n)+"},
      {{"showres-api", "-r", h0 + "::Bogus"},
       5,
       "",
       "ERROR::" + h0 +
           "::5::::0::showres-api: 2612-018 Attribute name Bogus is not a valid "
           "attribute name.\n"},
      // The other operands go on without -k, and the highest code wins.
      {{"showres-api", "-s", "ZOV.Test::Name=='nosuch'", "-r", h0 + "::Bogus", "-r", h0},
       6,
       "r0\n",
       "~ERROR::ZOV.Test::Name=='nosuch'::6::.*\nERROR::.*::5::.*\n"},
      {{"showres-api", "-k", "-r", h0 + "::Bogus", "-r", h0}, 5, "", "~ERROR::.*2612-018.*\n"},
      // A selection the daemon cannot read.
      {{"showres-api", "-s", "ZOV.Test::Name=>>'x'"},
       1,
       "",
       "~ERROR::ZOV.Test::Name=>>'x'::1::vk_enumerate_resources_bp::[0-9]+::.*\n"},
      // With attribute names the list comes in one wait with the definitions: its failures
      // are told as without names, and a bad name after them.
      {{"showres-api", "-s", "ZOV.Test::Name=>>'x'::Name"},
       1,
       "",
       "~ERROR::ZOV.Test::Name=>>'x'::1::vk_enumerate_resources_bp::[0-9]+::.*\n"},
      {{"showres-api", "-s", "ZOV.Test::Name=='nosuch'::Name::Bogus"},
       6,
       "",
       "ERROR::ZOV.Test::Name=='nosuch'::6::::0::showres-api: 2612-023 No resources found.\n"
       "ERROR::ZOV.Test::Name=='nosuch'::5::::0::showres-api: 2612-018 Attribute name Bogus is "
       "not a valid attribute name.\n"},
      // A resource name with a quote in it stays inside the selection's string.
      {{"showres-api", "-o", "ZOV.Test::r0'||Name!='"},
       6,
       "",
       "ERROR::ZOV.Test::r0'||Name!='::6::::0::showres-api: 2612-023 No resources found.\n"},
  });
}

TEST_F(Roundtrip, SetresChangesResourceAndClassAttributes) {
  define("set1");
  define("set2");
  std::string h1 = handle("set1");
  run_table({
      {{"setres-api", "-s", "ZOV.Test::Name=='set1'::Int32::42::String::'hello, world'"},
       0,
       h1 + "\n",
       ""},
      {{"setres-api", "-e", "-r", h1 + "::Uint32::2"}, 0, h1 + "::" + h1 + "\n", ""},
      // The class is subdivided among nodes: the daemon refuses changes of its own attributes.
      {{"setres-api", "-c", "ZOV.Test::Limit::9"},
       1,
       "",
       "~ERROR::ZOV.Test::1::vk_class_set_bp::[0-9]+::.*ZOV.Test.*\n"},
      {{"setres-api", "-c", "ZOV.Test"}, 0, "", ""},
      {{"setres-api", "-r", h1 + "::Name::x::Bogus::1"},
       5,
       "",
       "ERROR::" + h1 +
           "::5::::0::setres-api: 2612-018 Attribute name Bogus is not a valid "
           "attribute name.\n"},
      {{"setres-api", "-r", h1 + "::Int32::12abc"},
       5,
       "",
       "ERROR::" + h1 +
           "::5::::0::setres-api: 2612-014 Error processing attribute Int32 value "
           "12abc.\n"},
      // The daemon refuses one attribute of two: its error line, no handle line.
      {{"setres-api", "-r", h1 + "::Int64::5::ReadOnly::1"},
       1,
       "",
       "~ERROR::" + h1 + "::1::vk_set_handle_bp::[0-9]+::.*\n"},
      {{"setres-api", "-s", "ZOV.Test::Name=='nosuch'::Int32::1"},
       6,
       "",
       "ERROR::ZOV.Test::Name=='nosuch'::6::::0::setres-api: 2612-023 No resources found.\n"},
  });
  EXPECT_EQ(value("set1", "Int32::String::Uint32"), "42::hello, world::2");
  EXPECT_EQ(value("set2", "Int32"), "-1");
  RunResult c = run({"showres-api", "-c", "ZOV.Test::Limit"});
  EXPECT_EQ(c.out, "-5\n");
}

// Every data type of the test class, written with setres-api and read back with showres-api.
TEST_F(Roundtrip, ValuesOfEveryDataTypeSurvive) {
  define("types");
  std::string h = handle("types");
  struct Case {
    const char* attr;
    const char* text;
    const char* shown;  // null: as written
  } cases[] = {
      {"Int32", "-2147483648", nullptr},
      {"Uint32", "0x1f", "31"},
      {"Int64", "-9223372036854775807", nullptr},
      {"Uint64", "18446744073709551615", nullptr},
      {"Float32", "2.5", nullptr},
      {"Float64", "-1e-05", nullptr},
      {"String", "with \"quotes\" and, commas", nullptr},
      {"Binary", "0xdeadBEEF", "0xdeadbeef"},
      {"Handle", "0x0064 0xffff 0x00000001 0x00000002 0x00000003 0x00000004", nullptr},
      {"Pair", "[key,-3,2]", nullptr},
      {"Pair", "['a,b',7,1]", "[\"a,b\",7,1]"},
      {"Int32Array", "{1, -2 ,3,}", "{1,-2,3}"},
      {"Uint64Array", "{}", nullptr},
      {"Float64Array", "{0.5,2,1e+10}", nullptr},
      {"StringArray", "{x,'y,z',\"w}\"}", "{x,\"y,z\",\"w}\"}"},
      {"PairArray", "{[a,1,2],[b,3,4]}", nullptr},
  };
  for (const auto& c : cases) {
    RunResult r = run({"setres-api", "-r", h + "::" + c.attr + "::" + c.text});
    EXPECT_EQ(r.status, 0) << c.attr << " " << c.text << "\n" << r.err;
    EXPECT_EQ(value("types", c.attr), c.shown ? c.shown : c.text) << c.attr;
  }
  // Quoting for scripts: every string in double quotes.
  RunResult q = run({"showres-api", "-r", h + "::String::StringArray"}, {"QK_CLI_QUOTE_STRING=1"});
  EXPECT_EQ(q.out, "\"with \\\"quotes\\\" and, commas\"::{\"x\",\"y,z\",\"w}\"}\n");
}

// A number is stored only as written: one its attribute's type cannot hold (a minus sign before
// an unsigned value among them, a floating-point value that would become infinite), or with text
// after its digits, is refused with the attribute's value error and the value stays; so is one
// among an action's inputs, with the element's.
TEST_F(Roundtrip, NumbersAreStoredOnlyAsWritten) {
  define("nums");
  std::string h = handle("nums");
  struct Case {
    const char* attr;
    const char* text;
  } refused[] = {
      {"Uint32", "-1"},           {"Uint32", "-5"},
      {"Uint32", "12abc"},        {"Uint32", "4294967296"},
      {"Uint32", "abc"},          {"Uint32", ""},
      {"Int32", "2147483648"},    {"Int32", "3 4"},
      {"Uint64", "-1"},           {"Uint64", "18446744073709551616"},
      {"Int64", "-9223372036854775809"},
      {"Float32", "1e39"},        {"Float32", "-1e39"},
      {"Float64", "1e309"},       {"Float64", "1.5x"},
      {"Uint64Array", "{1,-1}"},  {"Int32Array", "{1,12abc}"},
      {"Float64Array", "{0.5,1e309}"},
  };
  const char* const attrs[] = {"Uint32",  "Int32",       "Uint64",     "Int64",
                               "Float32", "Float64",     "Uint64Array", "Int32Array",
                               "Float64Array"};
  std::map<std::string, std::string> before;
  for (const char* a : attrs) before[a] = value("nums", a);
  for (const Case& c : refused) {
    RunResult r = run({"setres-api", "-r", h + "::" + c.attr + "::" + c.text});
    EXPECT_EQ(r.status, 5) << c.attr << " " << c.text << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "ERROR::" + h + "::5::::0::setres-api: 2612-014 Error processing attribute " + c.attr +
                         " value " + c.text + ".\n")
        << c.attr << " " << c.text;
  }
  for (const char* a : attrs) EXPECT_EQ(value("nums", a), before[a]) << a << " changed";
  // The same texts are refused when a resource is defined with them: nothing is made.
  RunResult n = run({"newres-api", "ZOV.Test::Name::nums2::Uint32::-5"});
  EXPECT_EQ(n.status, 5) << n.out << n.err;
  EXPECT_NE(n.err.find("2612-014 Error processing attribute Uint32 value -5."), std::string::npos)
      << n.err;
  RunResult none = run({"showres-api", "-s", "ZOV.Test::Name=='nums2'"});
  EXPECT_EQ(none.out, "") << none.out;
  // An action input's element, by name and typed.
  std::string h0 = handle("r0");
  run_table({
      {{"doaction-api", "-r", h0 + "::Echo::Text::hi::Count::-1"},
       5,
       "",
       "ERROR::" + h0 +
           "::5::::0::doaction-api: 2612-015 Error processing SD "
           "element Count value -1.\n"},
      {{"doaction-api", "-t", "-r", h0 + "::Echo::QK_UINT32::3x"},
       5,
       "",
       "ERROR::" + h0 +
           "::5::::0::doaction-api: 2612-015 Error processing SD element "
           "QK_UINT32 value 3x.\n"},
      {{"doaction-api", "-t", "-r", h0 + "::Echo::QK_FLOAT64::1e309"},
       5,
       "",
       "ERROR::" + h0 +
           "::5::::0::doaction-api: 2612-015 Error processing SD "
           "element QK_FLOAT64 value 1e309.\n"},
  });
  // Values at the edge of each type are kept as written.
  struct Kept {
    const char* attr;
    const char* text;
    const char* shown;
  } kept[] = {
      {"Uint32", "4294967295", "4294967295"}, {"Uint32", "-0", "0"},
      {"Uint64", "18446744073709551615", "18446744073709551615"},
      {"Float32", "3.4e38", "3.4e+38"},       {"Float64", "1e308", "1e+308"},
  };
  for (const Kept& c : kept) {
    RunResult r = run({"setres-api", "-r", h + "::" + c.attr + "::" + c.text});
    EXPECT_EQ(r.status, 0) << c.attr << " " << c.text << "\n" << r.err;
    EXPECT_EQ(value("nums", c.attr), c.shown) << c.attr;
  }
}

// A selection with attribute names lists each resource's own values (as the same names asked by
// handle print them), and the manager is asked for them no more often than by the handle runs:
// whatever the names are (the class's, dynamic, both), each value is asked once. Persistent
// names come for every resource in one request (asked with the enumeration).
TEST_F(Roundtrip, ShowresValuesOfASelectionAreEachResourcesOwnAndAskedOnce) {
  const std::string received = node->root("/var/qk/IW/log/vk/ZOV.TestRM/received");
  // The manager's record of the commands that name resources (" r=" and their indexes).
  auto queries = [&](size_t from) {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(qk::testing::read_file(received).substr(from))) {
      size_t at = l.find(" r=");
      if (l.rfind("cmd ", 0) == 0 && at != std::string::npos) out.push_back(l.substr(at + 3));
    }
    return out;
  };
  const std::string sel = "ZOV.Test::Name=='r0'||Name=='r1'||Name=='r2'";
  const std::string h0 = handle("r0"), h1 = handle("r1"), h2 = handle("r2");
  for (const std::string list : {"::Name", "::Name::Uint32::StringArray", "::Name::OpState",
                                 "::Int32::OpState::Name"}) {
    const bool persistent = list.find("OpState") == std::string::npos;
    std::string by_handle;
    size_t from = qk::testing::read_file(received).size();
    for (const std::string& h : {h0, h1, h2}) {
      RunResult r = run({"showres-api", "-n", "-r", h + list});
      ASSERT_EQ(r.status, 0) << list << r.err;
      by_handle += r.out;
    }
    size_t asked_by_handle = queries(from).size();
    from = qk::testing::read_file(received).size();
    RunResult r = run({"showres-api", "-n", "-s", sel + list});
    EXPECT_EQ(r.status, 0) << list << r.err;
    EXPECT_EQ(r.err, "") << list;
    // The selection lists in the order of the resource list, the handle runs in r0, r1, r2.
    std::vector<std::string> got = lines_of(r.out), want = lines_of(by_handle);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << list << "\n" << r.out;
    std::vector<std::string> asked = queries(from);
    EXPECT_LE(asked.size(), asked_by_handle) << list;
    if (persistent) {
      // One request names all three resources.
      ASSERT_EQ(asked.size(), 1u) << list;
      std::vector<std::string> idx;
      for (size_t at = 0; at <= asked[0].size();) {
        size_t comma = std::min(asked[0].find(',', at), asked[0].size());
        idx.push_back(asked[0].substr(at, comma - at));
        at = comma + 1;
      }
      std::sort(idx.begin(), idx.end());
      EXPECT_EQ(idx, (std::vector<std::string>{"1", "2", "3"})) << list << " " << asked[0];
    }
  }
  {
    // A resource listed again by a later operand is asked again: the answer that came with an
    // enumeration serves that operand's line alone.
    size_t from = qk::testing::read_file(received).size();
    RunResult r = run({"showres-api", "-s", "ZOV.Test::Name=='r0'::Name", "-r", h0 + "::Name"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "r0\nr0\n");
    EXPECT_EQ(queries(from), (std::vector<std::string>{"1", "1"}));
  }
  const std::string r1_uint32 = value("r1", "Uint32");
  run_table({
      // The first operand brings only its class's definition; a handle operand then needs every
      // class's (to find its class by id), and a later operand of the first class still has its
      // attribute definitions.
      {{"showres-api", "-s", "ZOV.Test::Name=='r0'::Name", "-r", h1, "-s",
        "ZOV.Test::Name=='r1'::Uint32"},
       0,
       "r0\nr1\n" + r1_uint32 + "\n",
       ""},
      {{"showres-api", "-s", "ZOV.Test::Name=='r0'::Name::Bogus"},
       5,
       "",
       "ERROR::ZOV.Test::Name=='r0'::5::::0::showres-api: 2612-018 Attribute name Bogus is not "
       "a valid attribute name.\n"},
  });
}

// An attribute the answer leaves out, without an error, is shown as not available; -t then
// names the definition's type.
TEST_F(Roundtrip, AttributeLeftOutOfTheAnswerIsNotAvailable) {
  define("na0", "::String::red");
  run_table({
      {{"showres-api", "-s", "ZOV.Test::Name=='na0'::Name::String::Int32"},
       0,
       "na0::**NA**::-1\n",
       ""},
      {{"showres-api", "-n", "-t", "-s", "ZOV.Test::Name=='na0'::String"},
       0,
       "String::QK_CHAR_PTR::**NA**\n",
       ""},
  });
}

TEST_F(Roundtrip, NewresAndDelres) {
  const std::string hre = kHandleRe;
  run_table({
      {{"newres-api", "ZOV.Test::Name::new1::Int32::5::::Force::1"}, 0, "~" + hre + "\n", ""},
      {{"newres-api", "-e", "-m", "ZOV.Test::Name::new2"},
       0,
       "~ZOV.Test::Name::new2::ZOV.Test::" + hre + "\n",
       ""},
      {{"newres-api", "-m", "ZOV.Test::Name::new3"}, 0, "~ZOV.Test::" + hre + "\n", ""},
      {{"newres-api", "ZOV.Test::Name::new4::::Bogus::1"},
       5,
       "",
       "ERROR::ZOV.Test::Name::new4::::Bogus::1::5::::0::newres-api: 2612-363 The command "
       "argument name \"Bogus\" is not valid for resource class ZOV.Test.\n"},
      {{"newres-api", "ZOV.Nope::Name::x"}, 5, "", "~ERROR::ZOV.Nope::Name::x::5::.*ZOV.Nope.*\n"},
  });
  EXPECT_EQ(value("new1", "Int32"), "5");
  std::string h2 = handle("new2");
  std::string h3 = handle("new3");
  run_table({
      {{"delres-api", "-s", "ZOV.Test::Name=='new2'"}, 0, h2 + "\n", ""},
      {{"delres-api", "-e", "-r", h3}, 0, h3 + "::" + h3 + "\n", ""},
      {{"delres-api", "-s", "ZOV.Test::Name=='new2'"},
       6,
       "",
       "ERROR::ZOV.Test::Name=='new2'::6::::0::delres-api: 2612-023 No resources found.\n"},
      {{"delres-api", "-s", "ZOV.Test::Name=='new1'::Bogus::1"},
       5,
       "",
       "ERROR::ZOV.Test::Name=='new1'::5::::0::delres-api: 2612-363 The command argument name "
       "\"Bogus\" is not valid for resource class ZOV.Test.\n"},
  });
  // The resource that could not be removed is still there.
  EXPECT_EQ(value("new1", "Name"), "new1");
  RunResult gone = run({"showres-api", "-s", "ZOV.Test::Name=='new3'"});
  EXPECT_EQ(gone.status, 6) << gone.err;
}

TEST_F(Roundtrip, DelresGroupRemovesEveryMatchingResource) {
  define("grp_a");
  define("grp_b");
  std::string ha = handle("grp_a"), hb = handle("grp_b");
  RunResult r = run({"delres-api", "-s", "ZOV.Test::Name=='grp_a'||Name=='grp_b'"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> l = lines_of(r.out);
  std::sort(l.begin(), l.end());
  std::vector<std::string> want = {ha, hb};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(l, want);
}

TEST_F(Roundtrip, Doaction) {
  std::string h0 = handle("r0");
  run_table({
      {{"doaction-api", "-r", h0 + "::Echo::Text::hi::Count::3"},
       0,
       h0 + "::Text::hi::Count::3\n",
       ""},
      {{"doaction-api", "-t", "-r", h0 + "::Echo::QK_CHAR_PTR::hi::QK_UINT32::3"},
       0,
       h0 + "::QK_CHAR_PTR::hi::QK_UINT32::3\n",
       ""},
      {{"doaction-api", "-e", "-n", "-b", "-r", h0 + "::Echo::Count::4"},
       0,
       h0 + "::ZOV.Test::Echo::" + h0 + "::Text::::Count::4\n",
       ""},
      {{"doaction-api", "-e", "-r", h0 + "::Echo::Count::4"},
       0,
       h0 + "::::::" + h0 + "::Text::::Count::4\n",
       ""},
      {{"doaction-api", "-s", "ZOV.Test::Name=='r0'::Echo::Text::x::(QK_INT32)::-9"},
       0,
       h0 + "::Text::x::Count::0::(QK_INT32)::-9\n",
       ""},
      {{"doaction-api", "-c", "ZOV.Test::::Echo::Text::hi"}, 0, "~.*::Text::hi::Count::0\n", ""},
      {{"doaction-api", "-r", h0 + "::Nope"},
       5,
       "",
       "ERROR::" + h0 +
           "::5::::0::doaction-api: 2612-364 The action name specified is not "
           "defined for class ZOV.Test.\n"},
      {{"doaction-api", "-r", h0 + "::Echo::Bogus::1"},
       5,
       "",
       "ERROR::" + h0 +
           "::5::::0::doaction-api: 2612-365 The action input argument name "
           "\"Bogus\" is not valid for action \"Echo\" of resource class ZOV.Test.\n"},
      {{"doaction-api", "-t", "-r", h0 + "::Echo::INT32::1"},
       5,
       "",
       "ERROR::" + h0 +
           "::5::::0::doaction-api: 2612-366 The specified string \"INT32\" is not "
           "a recognized data type.\n"},
      {{"doaction-api", "-r", h0 + "::Fail"},
       1,
       "",
       "~ERROR::" + h0 + "::1::vk_invoke_action_bc::[0-9]+::.*\n"},
  });
}

TEST_F(Roundtrip, OnOffClear) {
  define("ctl1");
  define("ctl2");
  std::string h1 = handle("ctl1"), h2 = handle("ctl2");
  run_table({
      {{"onres-api", "-r", h1}, 0, h1 + "\n", ""},
  });
  EXPECT_EQ(value("ctl1", "OpState"), "1");
  run_table({
      {{"offres-api", "-z", "-r", h1}, 0, h1 + "\n", ""},
  });
  EXPECT_EQ(value("ctl1", "OpState"), "0");
  run_table({
      {{"onres-api", "-e", "-s", "ZOV.Test::Name=='ctl1'||Name=='ctl2'"},
       0,
       "~(ZOV.Test::Name=='ctl1'\\|\\|Name=='ctl2'::(" + std::string(kHandleRe) + ")\n){2}",
       ""},
      // The node names reach the daemon, which knows no node of these names.
      {{"onres-api", "-r", h1 + "::nodeA,nodeB"},
       1,
       "",
       "~ERROR::" + h1 + "::1::vk_online_bp::[0-9]+::.*nodeA.*\n"},
      {{"clearres-api", "-r", h2}, 0, h2 + "\n", ""},
      {{"offres-api", "-r", h1 + "::Force::1"}, 0, h1 + "\n", ""},
      {{"clearres-api", "-r", h1 + "::Force::1"},
       5,
       "",
       "ERROR::" + h1 +
           "::5::::0::clearres-api: 2612-363 The command argument name \"Force\" is "
           "not valid for resource class ZOV.Test.\n"},
      {{"onres-api", "-i", "-e", "-s", "ZOV.Test::Name=='nosuch'"},
       0,
       "ZOV.Test::Name=='nosuch'::\n",
       ""},
  });
  EXPECT_EQ(value("ctl2", "OpState"), "0");
}

TEST_F(Roundtrip, Reloadres) {
  run_table({
      {{"reloadres-api", "-c", "ZOV.Test"}, 0, "", ""},
      {{"reloadres-api", "-e", "-c", "ZOV.Test", "-c", "ZOV.Test"}, 0, "", ""},
      {{"reloadres-api", "-c", "ZOV.Nope", "-c", "ZOV.Test"}, 5, "", "~ERROR::ZOV.Nope::5::.*\n"},
      {{"reloadres-api", "-k", "-c", "ZOV.Nope", "-c", "ZOV.Test"},
       5,
       "",
       "~ERROR::ZOV.Nope::5::.*\n"},
  });
}

TEST_F(Roundtrip, ShowresdefEveryOperandKind) {
  run_table({
      {{"showresdef-api", "-c", "ZOV.Test"},
       0,
       "ZOV.Test::100::{\"has_rsrc_insts\",\"has_ctrl_interface\",\"can_define_undefine\","
       "\"mtype_subdivided\"}::::::NodeNameList::3::4::1::20::12::3::1::1::\n"
       "ZOV.TestRM::1::1::\n",
       ""},
      {{"showresdef-api", "-c", "*"}, 0, "~(.*\n.*\n)+", ""},
      {{"showresdef-api", "-e", "-d", "-r", "ZOV.Test::Name::OpState"},
       0,
       "ZOV.Test::Name::::::{\"reqd_for_define\",\"selectable\",\"public\"}::::0::0::QK_CHAR_PTR::"
       "{[1,1]}::1::::p::\n"
       "ZOV.Test::OpState::::::{\"public\"}::::1::0::QK_UINT32::state::{[1,1]}::1::0::0::0::"
       "::::::::::d::\n",
       ""},
      {{"showresdef-api", "-r", "ZOV.Test::QuantityU32::Int32Array::NodeNameList"},
       0,
       "QuantityU32::::::{\"public\"}::::4::0::QK_UINT32::quantity::{[1,1]}::1::0::0::100::"
       "QuantityU32 > 90::::QuantityU32 < 50::::::\n"
       "Int32Array::::::{\"option_for_define\",\"selectable\",\"public\"}::::14::0::"
       "QK_INT32_ARRAY::{[1,1]}::1::{1,-2,3}::\n"
       "NodeNameList::::::{\"read_only\",\"option_for_define\",\"selectable\",\"public\"}::::"
       "2147483647::0::QK_CHAR_PTR_ARRAY::{[1,1]}::1::{}::\n",
       ""},
      // Quantum variables are listed too.
      {{"showresdef-api", "-r", "ZOV.Test::*d"}, 0, "~(.*\n){11}Event::.*quantum.*\n", ""},
      {{"showresdef-api", "-q", "-c", "ZOV.Test::Limit"},
       0,
       "Limit::Limit::description is not available::{\"public\"}::description is not "
       "available::2::0::QK_INT32::{[1,1]}::1::-5::\n",
       ""},
      {{"showresdef-api", "-o", "ZOV.Test"},
       0,
       "define::Force::QK_UINT32::0::\noffline::Force::QK_UINT32::0::\n",
       ""},
      {{"showresdef-api", "-o", "ZOV.Test::offline::define"},
       0,
       "define::Force::QK_UINT32::0::\noffline::Force::QK_UINT32::0::\n",
       ""},
      {{"showresdef-api", "-o", "ZOV.Test::start"},
       5,
       "",
       "showresdef-api: 2612-363 The command argument name \"start\" is not valid for resource "
       "class ZOV.Test.\n"},
      {{"showresdef-api", "-s", "ZOV.Test::Pair"},
       0,
       "Pair::Key::QK_CHAR_PTR::::::0::\nPair::Value::QK_INT32::::::1::\n"
       "Pair::Level::QK_UINT32::::::2::\n",
       ""},
      {{"showresdef-api", "-s", "ZOV.Test"},
       5,
       "",
       "showresdef-api: 2612-367 An attribute name is required.\n"},
      {{"showresdef-api", "-S", "ZOV.Test::Description"},
       1,
       "",
       "~ERROR::ZOV.Test::1::vk_qdef_sd_bp::[0-9]+::.*\n"},
      {{"showresdef-api", "-a", "ZOV.Test::SetValue"},
       0,
       "SetValue::::::{\"long_running\",\"public\"}::::1::{[1,1]}::1::0::\n",
       ""},
      // The class action (its time-out of 30 s), not the resource action of the same name.
      {{"showresdef-api", "-e", "-A", "ZOV.Test"},
       0,
       "ZOV.Test::Echo::::::{\"public\"}::::0::{[1,1]}::1::30::\n",
       ""},
      {{"showresdef-api", "-x", "ZOV.Test::SetValue"},
       0,
       "SetValue::Name::QK_CHAR_PTR::::::0::\nSetValue::Value::QK_INT64::::::1::\n",
       ""},
      {{"showresdef-api", "-y", "ZOV.Test::Echo"},
       0,
       "Echo::Text::QK_CHAR_PTR::::::0::\nEcho::Count::QK_UINT32::::::1::\n",
       ""},
      {{"showresdef-api", "-X", "ZOV.Test::Echo"},
       0,
       "Echo::Text::QK_CHAR_PTR::::::0::\nEcho::Count::QK_UINT32::::::1::\n",
       ""},
      {{"showresdef-api", "-Y", "ZOV.Test::Echo"},
       0,
       "Echo::Text::QK_CHAR_PTR::::::0::\nEcho::Count::QK_UINT32::::::1::\n",
       ""},
      {{"showresdef-api", "-x", "ZOV.Test"},
       5,
       "",
       "showresdef-api: 2612-367 An attribute name is required.\n"},
      {{"showresdef-api", "-c", "ZOV.Nope"},
       5,
       "",
       "ERROR::ZOV.Nope::5::::0::showresdef-api: 2612-010 Resource class ZOV.Nope is not "
       "defined.\n"},
      {{"showresdef-api", "-k", "-c", "ZOV.Nope", "-c", "ZOV.Test"}, 5, "", "~ERROR::ZOV.Nope.*\n"},
  });
}

TEST_F(Roundtrip, ManagementScope) {
  // 1 is the local scope, which the daemon always has; a bad value is the default; 3 asks for
  // the management domain, which this node is not part of.
  run_table({
      {{"showres-api", "-s", "ZOV.Test::Name=='r0'::Name"},
       0,
       "r0\n",
       "",
       {"QK_MANAGEMENT_SCOPE=1"}},
      {{"showres-api", "-s", "ZOV.Test::Name=='r0'::Name"},
       0,
       "r0\n",
       "",
       {"QK_MANAGEMENT_SCOPE=junk"}},
      {{"showres-api", "-s", "ZOV.Test::Name=='r0'::Name"},
       1,
       "",
       "~ERROR::::1::vk_start_session::[0-9]+::.*\n",
       {"QK_MANAGEMENT_SCOPE=0x3"}},
  });
}

}  // namespace

namespace {

// The client library's calls that no command makes, straight against the daemon.
TEST_F(Roundtrip, LibraryCallsNoCommandMakes) {
  qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
  vk_session_t s = nullptr;
  ASSERT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_NONE, &s), 0);
  const char* names[] = {"Uint32"};
  for (uint32_t opts : {uint32_t(VK_QDEF_OPTS_NODSCRP), uint32_t(VK_QDEF_OPTS_NONE)}) {
    vk_qdef_vv_rsp_t* vv = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(vk_qdef_valid_values_bp_1(s, &vv, &n, opts, "ZOV.Test", VK_VV_RSRC_PATTR, names, 1),
              0);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(vv[0].vk_error.vk_errnum, 0);
    EXPECT_EQ(vv[0].vk_data_type, QK_UINT32);
    ASSERT_EQ(vv[0].vk_count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(vv[0].vk_entries[i].vk_low.val_uint32, i);
      // Labels come only with descriptions.
      EXPECT_EQ(vv[0].vk_entries[i].vk_label != nullptr, opts == VK_QDEF_OPTS_NONE);
    }
    vk_free_response_1(vv);
  }
  const char* attrs[] = {"Name", "Int32"};
  vk_query_rsp_t* q = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(vk_query_p_select_bp_1(s, &q, &n, "ZOV.Test", "Name=='r1'", attrs, 2), 0);
  ASSERT_EQ(n, 1u);
  ASSERT_EQ(q[0].vk_attr_count, 2u);
  EXPECT_STREQ(q[0].vk_attrs[0].vk_at_value.ptr_char, "r1");
  EXPECT_EQ(q[0].vk_attrs[1].vk_at_value.val_int32, -1);
  vk_free_response_1(q);

  // Actions as items of one command group, answered inside the group's wait.
  std::vector<std::string> handles;
  for (const char* name : {"r1", "r2"}) handles.push_back(handle(name));
  struct Seen {
    std::vector<std::string> texts;
  } seen;
  vk_cmd_grp_t g = nullptr;
  ASSERT_EQ(vk_start_cmd_grp_1(s, VK_CMD_GRP_OPTS_NONE, &g), 0);
  qk_structured_data_t* in = cu_new_sd_1(2);
  in->elements[0].data_type = QK_CHAR_PTR;
  in->elements[0].value.ptr_char = strdup("ac");
  in->elements[1].data_type = QK_UINT32;
  in->elements[1].value.val_uint32 = 2;
  for (const auto& text : handles) {
    qk_resource_handle_t h;
    ASSERT_EQ(cu_rsrc_handle_from_text_1(text.c_str(), &h), 0);
    ASSERT_EQ(vk_invoke_action_ac_1(
                  g,
                  [](vk_session_t, vk_action_rsp_t* rsp, void* arg) {
                    auto* seen = static_cast<Seen*>(arg);
                    if (rsp[0].vk_error.vk_errnum == 0 && rsp[0].vk_sd_count == 1) {
                      seen->texts.push_back(rsp[0].vk_sds[0]->elements[0].value.ptr_char);
                    }
                    vk_free_response_1(rsp);
                  },
                  &seen, &h, "Echo", in),
              0);
  }
  ASSERT_EQ(vk_send_cmd_grp_wait_1(g), 0);
  EXPECT_EQ(seen.texts, (std::vector<std::string>{"ac", "ac"}));
  qk_value_t v;
  v.ptr_sd = in;
  cu_free_value_1(QK_SD_PTR, &v);
  vk_end_session_1(s);
}

}  // namespace
