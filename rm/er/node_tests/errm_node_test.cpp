// The event-response manager on a whole node, as an administrator uses it: qord starts
// ZOV.ERrmd, ZOV.SensorRMd and ZOV.AuditRMd through the process controller; a sensor gives the
// value, a condition on it and a response are defined with newres-api and linked by an active
// association; when the sensor's value crosses the condition's expression the response's
// command runs with the event in its ERRM_ variables, also after qord was killed and started
// again (the manager keeps running and opens a new session).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/keb/keb.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "testing/node.h"
#include "testing/temp_root.h"

namespace {

using qk::testing::Node;
using qk::testing::RunResult;

bool answers(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

template <class P>
bool eventually(P pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string handleText(const qk_resource_handle_t& h) {
  char b[96];
  std::snprintf(b, sizeof b, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", h.header, h.field1,
                h.id[0], h.id[1], h.id[2], h.id[3]);
  return b;
}

// "NAME=value" lines of a file.
std::map<std::string, std::string> variables(const std::string& text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

class ErrmNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    std::string bin = root("/usr/sbin/talm/bin");
    std::filesystem::create_directories(bin);
    // The managers at their installed place, where qord's start commands name them.
    for (const char* prog : {"ZOV.ERrmd", "ZOV.SensorRMd", "ZOV.AuditRMd"}) {
      std::error_code ec;
      std::filesystem::remove(bin + "/" + prog, ec);
      std::filesystem::create_symlink(Node::bin(prog), bin + "/" + prog);
    }
    node = std::make_unique<Node>();
    ASSERT_TRUE(node->start()) << node->log();
    RunResult r = node->run({Node::bin("keb-node-setup"), qk::testing::bin_dir()});
    ASSERT_EQ(r.status, 0) << r.err;
    qordPid = keb::kebstrt("", "qkqor", "", "", 0, 0);
    ASSERT_GT(qordPid, 0);
    ASSERT_TRUE(Node::poll_until([&] { return answers(root("/var/qk/IW/soc/vk/clsrv")); }, 15000))
        << node->log();
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    ASSERT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s), 0);
  }
  void TearDown() override {
    if (s) vk_end_session_1(s);
    if (node) node->stop();
  }
  RunResult cmd(std::vector<std::string> argv) {
    argv[0] = Node::bin(argv[0]);
    return qk::testing::run_program(argv, 60000, {"QK_ROOT=" + root.dir()});
  }
  std::vector<qk_resource_handle_t> enumerate(const char* cls, const char* sel) {
    vk_enum_rsrc_rsp_t* r = nullptr;
    uint32_t count = 0;
    std::vector<qk_resource_handle_t> out;
    if (vk_enumerate_resources_bp_1(s, &r, &count, cls, sel) == 0)
      for (uint32_t i = 0; i < count; ++i)
        for (uint32_t k = 0; k < r[i].vk_rsrc_count; ++k) out.push_back(r[i].vk_rsrc_hndls[k]);
    vk_free_response_1(r);
    return out;
  }
  // Defines a resource; its handle (found by `selection`), or the zero handle on failure.
  qk_resource_handle_t make(const std::string& definition, const char* cls, const char* selection) {
    RunResult r = cmd({"newres-api", definition});
    EXPECT_EQ(r.status, 0) << definition << "\n" << r.out << r.err << node->log();
    auto hs = enumerate(cls, selection);
    EXPECT_EQ(hs.size(), 1u) << cls << " " << selection;
    return hs.empty() ? qk_resource_handle_t{} : hs[0];
  }

  // Status of a condition's MonitorStatus (-1 when it cannot be read).
  int monitorStatus(const qk_resource_handle_t& h) {
    vk_query_rsp_t* q = nullptr;
    const char* names[] = {"MonitorStatus"};
    int status = -1;
    if (vk_query_d_handle_bp_1(s, &q, &h, names, 1) == 0 && q && q[0].vk_error.vk_errnum == 0 &&
        q[0].vk_attr_count == 1 && q[0].vk_attrs[0].vk_at_dtype == QK_SD_PTR) {
      const qk_structured_data_t* sd = q[0].vk_attrs[0].vk_at_value.ptr_sd;
      if (sd && sd->count > 0) status = sd->elements[0].value.val_int32;
    }
    vk_free_response_1(q);
    return status;
  }

  qk::testing::TempRoot root;
  std::unique_ptr<Node> node;
  vk_session_t s = nullptr;
  pid_t qordPid = -1;
};

TEST_F(ErrmNode, AnEventOfAnActiveAssociationRunsTheResponsesCommand) {
  const std::string value = root("/sensor.value"), out = root("/response.out");
  ASSERT_TRUE(qk::testing::write_file(value, "Int32=5\n"));
  // The response's command: a script that keeps its ERRM_ variables, then its own ones. The
  // resource name is chosen to be shell syntax: it must arrive as a value.
  const std::string script = root("/response.sh");
  ASSERT_TRUE(qk::testing::write_file(script, "env | grep -e '^ERRM_' -e '^SITE=' | sort > '" +
                                                  out + ".tmp'\nmv '" + out + ".tmp' '" + out +
                                                  "'\n"));
  const std::string sensorName = "t;touch pwned";

  qk_resource_handle_t sensor = make("ZOV.Sensor::Name::" + sensorName + "::Command::cat " + value +
                                         "::RefreshInterval::10::UserName::root",
                                     "ZOV.Sensor", "Name == 't;touch pwned'");
  qk_resource_handle_t response =
      make("ZOV.EventResponse::Name::note::Actions::{[keep,{127},{0},{86400},/bin/sh " + script +
               ",1,0,0,0,{SITE=lab},0]}",
           "ZOV.EventResponse", "Name == 'note'");
  qk_resource_handle_t condition = make(
      "ZOV.Condition::Name::hot::ResourceClass::ZOV.Sensor::EventExpression::Int32 > "
      "10::SelectionString::Name == 't;touch pwned'::Severity::2",
      "ZOV.Condition", "Name == 'hot'");
  ASSERT_FALSE(::testing::Test::HasFailure());
  make("ZOV.Association::ConditionHandle::" + handleText(condition) +
           "::EventResponseHandle::" + handleText(response) + "::ActiveFlag::1",
       "ZOV.Association", "ActiveFlag == 1");
  ASSERT_FALSE(::testing::Test::HasFailure());

  RunResult r = cmd({"showres-api", "-n", "-s",
                     "ZOV.Condition::Name == 'hot'::Name::DynamicAttribute::EventExpression"});
  EXPECT_EQ(r.out, "Name::hot::DynamicAttribute::Int32::EventExpression::Int32 > 10\n") << r.err;

  // The condition is monitored once the association holds it; then the value crosses.
  ASSERT_TRUE(eventually([&] { return monitorStatus(condition) == 1; }, 30000))
      << monitorStatus(condition) << node->log();
  ASSERT_TRUE(qk::testing::write_file(value, "Int32=42\n"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }, 40000))
      << cmd({"showlogrec", "-S", "ERRM"}).out << node->log();

  auto v = variables(qk::testing::read_file(out));
  EXPECT_EQ(v["ERRM_COND_NAME"], "hot");
  EXPECT_EQ(v["ERRM_ER_NAME"], "note");
  EXPECT_EQ(v["ERRM_COND_HANDLE"], handleText(condition));
  EXPECT_EQ(v["ERRM_ER_HANDLE"], handleText(response));
  EXPECT_EQ(v["ERRM_RSRC_HANDLE"], handleText(sensor));
  EXPECT_EQ(v["ERRM_RSRC_NAME"], sensorName);
  EXPECT_EQ(v["ERRM_RSRC_CLASS_PNAME"], "ZOV.Sensor");
  EXPECT_EQ(v["ERRM_ATTR_PNAME"], "Int32");
  EXPECT_EQ(v["ERRM_VALUE"], "42");
  EXPECT_EQ(v["ERRM_DATA_TYPE"], "QK_INT32");
  EXPECT_EQ(v["ERRM_EXPR"], "Int32 > 10");
  EXPECT_EQ(v["ERRM_COND_SEVERITYID"], "2");
  EXPECT_EQ(v["ERRM_TYPEID"], "0");
  EXPECT_EQ(v["SITE"], "lab");
  EXPECT_FALSE(std::filesystem::exists(root("/pwned")));
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  // The audit log tells of the monitoring, the start of the command and its completion.
  std::string log;
  EXPECT_TRUE(eventually(
      [&] {
        log = cmd({"showlogrec", "-S", "ERRM"}).out;
        return log.find("to complete with a return code") != std::string::npos;
      },
      10000))
      << log;
  EXPECT_NE(log.find("Monitoring of condition hot is started successfully."), std::string::npos)
      << log;
  EXPECT_NE(log.find("will cause"), std::string::npos) << log;

  EXPECT_EQ(enumerate("ZOV.AuditLogTemplate", "Subsystem == 'ERRM'").size(), 51u);

  // qord goes away and is started again by the process controller: the manager opens a new
  // session and registers the condition again, and the command runs again.
  // The value stays above the expression's: the registration made again is evaluated at once
  // and reports it.
  std::filesystem::remove(out);
  vk_end_session_1(s);
  s = nullptr;
  ASSERT_TRUE(node->kill(qordPid, SIGKILL));
  ASSERT_TRUE(eventually([&] { return !node->alive(qordPid); }, 10000));
  ASSERT_TRUE(eventually(
      [&] {
        if (!answers(root("/var/qk/IW/soc/vk/clsrv"))) return false;
        qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
        return vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s) == 0;
      },
      30000))
      << node->log();
  ASSERT_TRUE(eventually([&] { return monitorStatus(condition) == 1; }, 30000))
      << monitorStatus(condition) << node->log();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }, 40000))
      << cmd({"showlogrec", "-S", "ERRM"}).out << node->log();
  EXPECT_EQ(variables(qk::testing::read_file(out))["ERRM_VALUE"], "42");
  EXPECT_NE(cmd({"showlogrec", "-S", "ERRM"})
                .out.find("Monitoring of condition hot resumed after QOR session was restored."),
            std::string::npos);

  // A change of the expression is checked by qord first; a good one is registered anew, which
  // evaluates it at once.
  r = cmd({"setres-api", "-s", "ZOV.Condition::Name == 'hot'::EventExpression::Nothing > 1"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("2636-063"), std::string::npos) << r.out << r.err;
  std::filesystem::remove(out);
  r = cmd({"setres-api", "-s", "ZOV.Condition::Name == 'hot'::EventExpression::Int32 > 40"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }, 40000))
      << cmd({"showlogrec", "-S", "ERRM"}).out << node->log();
  EXPECT_EQ(variables(qk::testing::read_file(out))["ERRM_EXPR"], "Int32 > 40");

  // Deleting the response takes its association with it.
  r = cmd({"delres-api", "-s", "ZOV.EventResponse::Name == 'note'"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(eventually([&] { return enumerate("ZOV.Association", nullptr).empty(); }, 10000));
}

}  // namespace
