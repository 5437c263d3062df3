// Requests a manager cannot carry out are answered with the manager's refusal, on the real node
// of the shared set-up: a table of invalid definitions, changes and actions for each class, each
// refused with the class's message long before the client's own 60 s wait for an answer ends,
// among them a program's Filter that the expression compiler rejects, which the class throws on
// while it builds the program. The manager goes on serving afterwards. And a manager started
// for a request leaves one start record in the error log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/qerb/errlog_line.h"
#include "testing/whole_node.h"

namespace {

using qk::testing::RunResult;
using Args = std::vector<std::string>;

// A refusal must come well within the client's 60 s wait for an answer; the wait allows for a
// loaded machine, the managers having been started before.
constexpr int kRefusedWithinMs = 20000;

class Refusals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    node_ = new qk::testing::WholeNode;
    if (!node_->start()) {
      why_ = node_->why();
      return;
    }
    // Every manager started (a first request starts a manager; that is not what is timed).
    for (const char* c : {"ZOV.Program", "ZOV.Sensor", "ZOV.Condition", "ZOV.AuditLog",
                          "ZOV.FileSystem", "ZOV.ManagedNode", "ZOV.PeerNode", "ZOV.Host"})
      node_->run({"showres-api", "-s", std::string(c) + "::"}, 120000);
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    ASSERT_TRUE(node_ && why_.empty()) << why_;
  }
  static RunResult run(const Args& argv, int timeout_ms = kRefusedWithinMs) {
    return node_->run(argv, timeout_ms);
  }
  static qk::testing::WholeNode* node_;
  static std::string why_;
};
qk::testing::WholeNode* Refusals::node_ = nullptr;
std::string Refusals::why_;

TEST_F(Refusals, EachClassRefusesInvalidDefinitionsChangesAndActionsWithItsMessage) {
  const std::string none = "0x0000 0x0000 0x00000000 0x00000000 0x00000000 0x00000000";
  // Resources the changes and actions below address.
  for (const Args& a : std::vector<Args>{
           {"newres-api", "ZOV.Program::Name::kept::ProgramName::napper"},
           {"newres-api", "ZOV.Sensor::Name::kept::Command::/bin/true::RefreshInterval::10"},
           {"newres-api", "ZOV.EventResponse::Name::kept::Actions::{}"},
           {"newres-api", "ZOV.NodeGroup::Name::kept"},
       }) {
    RunResult r = run(a);
    ASSERT_EQ(r.status, 0) << a[1] << ": " << r.out << r.err;
  }
  struct Case {
    const char* what;
    Args argv;
    const char* message;  // in the error line
  } cases[] = {
      // Definitions.
      {"a program whose Filter holds a character no expression has",
       {"newres-api", "ZOV.Program::Name::x::ProgramName::napper::Filter::user ==="},
       "cu_comp_expr_1: 2613-002 The expression holds a character that is not valid at character "
       "8"},
      {"a program whose Filter names an unknown variable",
       {"newres-api", "ZOV.Program::Name::y::ProgramName::napper::Filter::nosuch == 1"},
       "cu_comp_expr_1: 2613-009 The name at character 1 of the expression is not one that this "
       "expression can use: \"nosuch\".\n"},
      {"a sensor with an ErrorExitValue out of range",
       {"newres-api",
        "ZOV.Sensor::Name::s1::Command::/bin/true::RefreshInterval::10::ErrorExitValue::9"},
       "2633-014"},
      {"a sensor without a name",
       {"newres-api", "ZOV.Sensor::Name::::Command::/bin/true::RefreshInterval::10"},
       "2633-011"},
      {"a condition on a class that does not exist",
       {"newres-api",
        "ZOV.Condition::Name::c1::ResourceClass::ZOV.NoSuchClass::EventExpression::x > 1"},
       "2636-063"},
      {"a condition whose expression names no attribute of its class",
       {"newres-api",
        "ZOV.Condition::Name::c2::ResourceClass::ZOV.Sensor::EventExpression::Nope > 1"},
       "2636-063"},
      {"a response whose action lacks fields",
       {"newres-api", "ZOV.EventResponse::Name::r1::Actions::{[a]}"},
       "2636-020"},
      {"an association of handles that name nothing",
       {"newres-api",
        "ZOV.Association::ConditionHandle::" + none + "::EventResponseHandle::" + none},
       "2636-051"},
      {"an audit log without a subsystem name",
       {"newres-api", "ZOV.AuditLog::Name::::MessageCatalog::x::MessageSet::1::DescriptionId::1"},
       "2639-024"},
      {"an audit template of an unknown subsystem",
       {"newres-api",
        "ZOV.AuditLogTemplate::TemplateId::1::Subsystem::::FieldDefinitions::{}::"
        "FormatMessageId::1::FormatMessageText::x"},
       "2639-019"},
      {"a managed node without a host name",
       {"newres-api", "ZOV.ManagedNode::Hostname::"},
       "2655-035"},
      {"a management server this node cannot ask",
       {"newres-api", "ZOV.ManagementServer::Hostname::x"},
       "2655-049"},
      {"a node group whose selection does not compile",
       {"newres-api", "ZOV.NodeGroup::Name::g1::SelectStr::Hostname ==="},
       "2655-016"},
      {"a tie-breaker outside a domain",
       {"newres-api", "ZOV.TieBreaker::Name::t::Type::NoSuchType"},
       "2632-012"},
      {"a communication group outside a domain",
       {"newres-api", "ZOV.CommunicationGroup::Name::cg"},
       "2632-012"},
      {"a peer node outside a domain", {"newres-api", "ZOV.PeerNode::Name::pn"}, "2632-012"},
      {"a peer domain without a name", {"newres-api", "ZOV.PeerDomain::Name::"}, "2632-007"},
      {"a host", {"newres-api", "ZOV.Host::Name::h"}, "2610-336"},
      {"a file system", {"newres-api", "ZOV.FileSystem::Name::f"}, "2610-336"},
      {"an Ethernet device", {"newres-api", "ZOV.EthernetDevice::Name::e"}, "2610-336"},
      {"a network interface", {"newres-api", "ZOV.NetworkInterface::Name::n"}, "2610-336"},
      // Changes.
      {"a program's ProgramName",
       {"setres-api", "-s", "ZOV.Program::Name=='kept'::ProgramName::other"},
       "2634-005"},
      {"a sensor's ErrorExitValue",
       {"setres-api", "-s", "ZOV.Sensor::Name=='kept'::ErrorExitValue::9"},
       "2633-003"},
      {"a response's Actions with an action that lacks fields",
       {"setres-api", "-s", "ZOV.EventResponse::Name=='kept'::Actions::{[a]}"},
       "2636-020"},
      {"a node group's SelectStr without ValidateNodes",
       {"setres-api", "-s", "ZOV.NodeGroup::Name=='kept'::SelectStr::Hostname ==="},
       "2655-053"},
      {"the registry delay of the domain settings",
       {"setres-api", "-s", "ZOV.DmsCtrl::::RegSyncDelay::60"},
       "2655-065"},
      {"the heartbeat frequency of the domain settings",
       {"setres-api", "-s", "ZOV.DmsCtrl::::Frequency::0"},
       "2655-066"},
      {"a network interface's group outside a domain",
       {"setres-api", "-s", "ZOV.NetworkInterface::::CommGroup::nosuch"},
       "2632-012"},
      {"the peer nodes' protection method outside a domain",
       {"setres-api", "-c", "ZOV.PeerNode::CritRsrcProtMethod::99"},
       "2632-012"},
      // Actions.
      {"GetRecords with a match that does not compile",
       {"doaction-api", "-s", "ZOV.AuditLog::::GetRecords::MatchCriteria::Time ==="},
       "cu_comp_expr_1: 2613-002 The expression holds a character that is not valid at character "
       "8"},
      {"DeleteRecords without its parameter",
       {"doaction-api", "-s", "ZOV.AuditLog::::DeleteRecords"},
       "2639-038"},
      {"AddMembers without its input",
       {"doaction-api", "-s", "ZOV.NodeGroup::Name=='kept'::AddMembers"},
       "2655-028"},
      {"setACL without its input",
       {"doaction-api", "-c", "ZOV.NodeAuthenticate::::setACL"},
       "2655-200"},
      {"RequestNodeManagement without its input",
       {"doaction-api", "-c", "ZOV.NodeAuthenticate::::RequestNodeManagement"},
       "2655-028"},
      {"setActiveFlags without its input",
       {"doaction-api", "-c", "ZOV.Association::::setActiveFlags"},
       "2636-065"},
      {"UpdateIPConfig outside a domain",
       {"doaction-api", "-c", "ZOV.NetworkInterface::::UpdateIPConfig"},
       "2632-012"},
      {"UpdateTALMVersion without its input",
       {"doaction-api", "-c", "ZOV.PeerNode::::UpdateTALMVersion"},
       "2632-010"},
      {"StartNode without its input",
       {"doaction-api", "-c", "ZOV.PeerDomain::::StartNode"},
       "2632-022"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = run(c.argv);
    std::string all = r.out + r.err;
    EXPECT_FALSE(r.timed_out) << "no answer within " << kRefusedWithinMs << " ms";
    EXPECT_NE(r.status, 0) << all;
    EXPECT_EQ(all.find("no answer from the daemon"), std::string::npos) << all;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << all;
  }
  // Refused selections, and messages that hold another message, read as one numbered line
  // that says what is wrong.
  struct Line {
    const char* what;
    Args argv;
    const char* ends;  // how the error line ends
  } lines[] = {
      {"a selection naming an attribute the class does not have",
       {"showres-api", "-s", "ZOV.Sensor::Nme=='level'"},
       "::cu_comp_expr_1: 2613-101 The selection names \"Nme\" at character 1, which is not a "
       "persistent attribute of the resource class.\n"},
      {"a field of an attribute that is not structured data",
       {"showres-api", "-s", "ZOV.Sensor::Name.x=='level'"},
       "::cu_comp_expr_1: 2613-102 The selection names the field \"x\" at character 6 after an "
       "attribute that is not structured data.\n"},
      {"a selection that breaks off",
       {"showres-api", "-s", "ZOV.Sensor::Name=="},
       "::cu_comp_expr_1: 2613-001 The expression has a syntax error at character 7: \"\".\n"},
      {"a domain over a node whose name does not resolve (a heading and a line for each node)",
       {"newres-api", "ZOV.PeerDomain::Name::dx::::NodeNames::{nosuchnode9}"},
       "harvesting information from the target nodes: nosuchnode9: 2632-043 The string "
       "\"nosuchnode9\" could not be resolved into an IP address or name.\n"},
      {"a condition on a misspelt class",
       {"newres-api",
        "ZOV.Condition::Name::c3::ResourceClass::ZOV.Sensr::EventExpression::Int32 > 1"},
       "::2636-063 QOR Error: 2610-301 The resource class name ZOV.Sensr is not defined.\n"},
  };
  for (const Line& c : lines) {
    SCOPED_TRACE(c.what);
    RunResult r = run(c.argv);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    std::string end = c.ends;
    EXPECT_TRUE(r.err.size() >= end.size() &&
                r.err.compare(r.err.size() - end.size(), end.size(), end) == 0)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("\\n"), std::string::npos) << r.err;
  }

  // The managers went on: the resources defined before are there, a good definition of a class
  // that refused one is taken.
  RunResult p = run({"newres-api", "ZOV.Program::Name::after::ProgramName::napper"});
  EXPECT_EQ(p.status, 0) << p.out << p.err;
  RunResult l = run({"showres-api", "-n", "-s", "ZOV.Program::::Name"});
  EXPECT_NE(l.out.find("Name::kept"), std::string::npos) << l.out << l.err;
  EXPECT_NE(l.out.find("Name::after"), std::string::npos) << l.out << l.err;
  EXPECT_EQ(l.out.find("Name::x\n"), std::string::npos) << l.out;
}

// The labels of the error log's records of a resource ("ConfigRM", ...).
std::vector<std::string> labels_of(const std::string& errlog, const std::string& resource) {
  std::vector<std::string> out;
  std::ifstream f(errlog);
  for (std::string line; std::getline(f, line);) {
    qb::ErrlogRecord r;
    if (qb::parse_errlog_line(line, &r) && r.resource == resource) out.push_back(r.label);
  }
  return out;
}

TEST_F(Refusals, AManagerStartedForARequestLogsOneStartRecord) {
  // qord starts the manager of the peer-domain classes for the first request; that start is
  // handed to the process controller, whose start is the one that serves and logs.
  RunResult r = run({"showres-api", "-s", "ZOV.PeerDomain::"}, 120000);
  EXPECT_FALSE(r.timed_out);
  std::vector<std::string> l = labels_of(node_->path("/var/adm/qk/errlog"), "ConfigRM");
  EXPECT_EQ(std::count(l.begin(), l.end(), "CONFIGRM_STARTED_ST"), 1)
      << ::testing::PrintToString(l);
}

}  // namespace
