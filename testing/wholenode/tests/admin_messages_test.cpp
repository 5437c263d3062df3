// On the README's node, what an administrator is told when something is not as asked:
// showlogrec fails for a subsystem without a log (one line, not status 0), takes a selection on
// the Category it prints ('Info', 'Error'), and names the fields an operand may be; a command run
// with a root where no daemon is names the socket it tried; a sensor whose output is not
// Name=Value items keeps its numbers, and the sensor manager's trace says so, naming the sensor
// and the output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_root.h"
#include "testing/whole_node.h"

namespace {

using qk::testing::RunResult;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class AdminMessages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    node_ = new qk::testing::WholeNode;
    if (!node_->start()) why_ = node_->why();
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "needs root";
    ASSERT_TRUE(node_ && why_.empty()) << why_;
  }
  static RunResult run(const std::vector<std::string>& argv) { return node_->run(argv, 120000); }
  static qk::testing::WholeNode* node_;
  static std::string why_;
};
qk::testing::WholeNode* AdminMessages::node_ = nullptr;
std::string AdminMessages::why_;

TEST_F(AdminMessages, ShowlogrecSaysWhatIsWrongAndSelectsByTheCategoryItPrints) {
  // A condition that starts being monitored leaves an Info record in the ERRM log.
  for (const std::string& def :
       {std::string("ZOV.Sensor::Name::logged::Command::echo Int32=1::RefreshInterval::60"),
        std::string("ZOV.EventResponse::Name::logged::Actions::{[a,{127},{0},{86400},true,1,0,0,0,"
                    "{},0]}"),
        std::string("ZOV.Condition::Name::logged::ResourceClass::ZOV.Sensor::EventExpression::"
                    "Int32 > 10::SelectionString::Name == \"logged\"")}) {
    RunResult r = run({"newres-api", def});
    ASSERT_EQ(r.status, 0) << def << "\n" << r.err;
  }
  RunResult c = run({"showres-api", "-s", "ZOV.Condition::Name=='logged'"});
  RunResult e = run({"showres-api", "-s", "ZOV.EventResponse::Name=='logged'"});
  auto handle = [](std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  RunResult a = run({"newres-api", "ZOV.Association::ConditionHandle::" + handle(c.out) +
                                       "::EventResponseHandle::" + handle(e.out) + "::ActiveFlag::1"});
  ASSERT_EQ(a.status, 0) << a.err;
  RunResult info;
  ASSERT_TRUE(qk::testing::Node::poll_until(
      [&] {
        info = run({"showlogrec", "-x", "-S", "ERRM", "-s", "Category=='Info'", "Category"});
        return info.status == 0 && !info.out.empty();
      },
      60000))
      << info.out << info.err;
  for (std::string l : lines_of(info.out)) {
    while (!l.empty() && l.back() == ' ') l.pop_back();
    EXPECT_EQ(l, "Info") << info.out;
  }
  // The same records as with the number.
  RunResult number = run({"showlogrec", "-x", "-S", "ERRM", "-s", "Category==0", "Category"});
  EXPECT_EQ(lines_of(number.out).size(), lines_of(info.out).size()) << number.out << info.out;
  RunResult error = run({"showlogrec", "-x", "-S", "ERRM", "-s", "Category=='Error'"});
  EXPECT_EQ(error.status, 0) << error.err;
  EXPECT_EQ(error.out, "");

  // A subsystem without a log: one line and a status that says it failed.
  RunResult none = run({"showlogrec", "-S", "ERRMM"});
  EXPECT_EQ(none.status, 6);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "2639-108 showlogrec: The specified subsystem \"ERRMM\" does not exist.\n");
  // A field that is not one: the fields it may be.
  RunResult bogus = run({"showlogrec", "Mesage"});
  EXPECT_EQ(bogus.status, 5);
  EXPECT_EQ(bogus.err,
            "2639-106 showlogrec: Mesage is not a valid operand.  It must be one of the common "
            "field names. The common field names are: Time, Subsystem, SequenceNumber, "
            "Category, TemplateId, Message, NodeName.\n");
  // An error from qord is one line too.
  RunResult bad = run({"showlogrec", "-s", "Nme == 'x'"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
  EXPECT_EQ(bad.err.rfind("2639-105 showlogrec: The following error was returned from the QOR "
                          "subsystem: ",
                          0),
            0u)
      << bad.err;
}

TEST_F(AdminMessages, ACommandOfAnotherRootNamesTheSocketItTried) {
  // The node's own root answers; a root where no node runs (a forgotten export QK_ROOT, say)
  // names where the command looked.
  RunResult here = run({"showres-api", "-s", "ZOV.Host::"});
  EXPECT_EQ(here.status, 0) << here.err;
  qk::testing::TempRoot elsewhere;
  RunResult r = qk::testing::run_program({"showres-api", "-s", "ZOV.Host::"}, 30000,
                                         {"QK_ROOT=" + elsewhere.dir(), "QK_CONTACT="});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.err,
            "ERROR::::5::vk_start_session::2::showres-api: 2612-022 A session could "
            "not be established with the QOR daemon on \"local_node\". The daemon's socket " +
                elsewhere.dir() +
                "/var/qk/IW/soc/vk/clsrv could not be reached: No such file or directory.\n");
}

TEST_F(AdminMessages, ASensorWhoseOutputIsNotNameValueItemsIsTraced) {
  RunResult d =
      run({"newres-api", "ZOV.Sensor::Name::irregular::Command::echo Int32=x::RefreshInterval::10"});
  ASSERT_EQ(d.status, 0) << d.err;
  RunResult v = run({"showres-api", "-n", "-s", "ZOV.Sensor::Name=='irregular'::Int32::String"});
  EXPECT_EQ(v.out, "Int32::0::String::Int32=x\n") << v.err;
  std::string want =
      "Output of sensor irregular is not Name=Value items, so only String is set (to all of "
      "it): Int32=x";
  RunResult t;
  EXPECT_TRUE(qk::testing::Node::poll_until(
      [&] {
        t = run({"trcfmt", node_->path("/var/qk/IW/log/vk/ZOV.SensorRM/trace")});
        return t.out.find(want) != std::string::npos;
      },
      30000))
      << t.out << t.err;
}

}  // namespace
