// The sensor manager end to end: a sensor defined with newres-api (qord starts ZOV.SensorRMd
// through its subsystem), its typed values read through the client library, an event that fires
// when the command's output changes at the sensor's interval, refused definitions and changes
// with their messages, and its removal; the account a sensor without a user runs as, and a
// sensor whose user is gone.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/vk/vk_events.h"
#include "rm/fs/shell/tests/mgr_node.h"
#include "testing/testrm/rm_node.h"

namespace {

using mgrnode::eventually;
using qk::testing::RunResult;

class SensorNode : public ::testing::Test {
 protected:
  void SetUp() override {
    out = root("/sensor.value");
    ASSERT_TRUE(qk::testing::write_file(out, "Int32=5 String='warm'\n"));
    node = std::make_unique<mgrnode::MgrNode>(root);
    ASSERT_TRUE(node->start()) << node->why();
  }
  void TearDown() override { node.reset(); }
  // Dynamic attributes through the client library: name -> value as text.
  std::map<std::string, std::string> dyn(const qk_resource_handle_t& h,
                                         std::vector<const char*> names) {
    vk_query_rsp_t* q = nullptr;
    std::map<std::string, std::string> m;
    if (vk_query_d_handle_bp_1(node->s, &q, &h, names.data(), uint32_t(names.size())) == 0 && q &&
        q[0].vk_error.vk_errnum == 0)
      for (uint32_t i = 0; i < q[0].vk_attr_count; ++i) {
        const vk_attribute_t& a = q[0].vk_attrs[i];
        switch (a.vk_at_dtype) {
          case QK_INT32:
            m[a.vk_at_name] = std::to_string(a.vk_at_value.val_int32);
            break;
          case QK_UINT32:
            m[a.vk_at_name] = std::to_string(a.vk_at_value.val_uint32);
            break;
          case QK_FLOAT64:
            m[a.vk_at_name] = std::to_string(a.vk_at_value.val_float64);
            break;
          case QK_CHAR_PTR:
            m[a.vk_at_name] = a.vk_at_value.ptr_char ? a.vk_at_value.ptr_char : "";
            break;
          default:
            m[a.vk_at_name] = "?";
        }
      }
    if (q && q[0].vk_error.vk_errnum != 0)
      m["error"] = std::to_string(q[0].vk_error.vk_errnum) + " " +
                   (q[0].vk_error.vk_error_msg ? q[0].vk_error.vk_error_msg : "");
    vk_free_response_1(q);
    return m;
  }

  qk::testing::TempRoot root;
  std::string out;
  std::unique_ptr<mgrnode::MgrNode> node;
};

TEST_F(SensorNode, TypedValuesFollowTheCommandAtItsInterval) {
  RunResult r = node->cmd({"newres-api", "ZOV.Sensor::Name::temp::Command::cat " + out +
                                             "::RefreshInterval::10::UserName::root"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << node->log();
  std::vector<qk_resource_handle_t> hs = node->enumerate("ZOV.Sensor", "Name == 'temp'");
  ASSERT_EQ(hs.size(), 1u) << node->log();
  r = node->cmd({"showres-api", "-n", "-s",
                 "ZOV.Sensor::Name == 'temp'::Name::Command::RefreshInterval::ErrorExitValue"});
  EXPECT_EQ(r.out, "Name::temp::Command::cat " + out + "::RefreshInterval::10::ErrorExitValue::1\n")
      << r.err;

  auto v = dyn(hs[0], {"Int32", "String", "ExitValue"});
  EXPECT_EQ(v["Int32"], "5") << node->log();
  EXPECT_EQ(v["String"], "warm");
  EXPECT_EQ(v["ExitValue"], "0");

  // Events on the value: each fires once the command's output says so.
  struct Seen {
    std::atomic<int> events{0};
    std::atomic<int> value{0};
  } high, low;
  auto cb = [](vk_session_t, vk_event_2_t* e, void* arg) {
    auto* s = static_cast<Seen*>(arg);
    if (e->vk_attr_count > 0) s->value = e->vk_attrs[0].vk_at_value.val_int32;
    s->events++;
    vk_free_response_1(e);
  };
  for (auto [expr, seen] :
       {std::pair<const char*, Seen*>{"Int32 > 10", &high}, {"Int32 < 4", &low}}) {
    vk_reg_event_rsp_t* reg = nullptr;
    ASSERT_EQ(
        vk_reg_event_handle_bp_2(node->s, &reg, 0, &hs[0], nullptr, 0, expr, nullptr, cb, seen), 0);
    ASSERT_EQ(reg[0].vk_error.vk_errnum, 0)
        << (reg[0].vk_error.vk_error_msg ? reg[0].vk_error.vk_error_msg : "") << node->log();
    vk_free_response_1(reg);
  }
  auto waitFor = [&](Seen& seen) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = eventually(
        [&] {
          vk_dispatch_1(node->s, VK_DISPATCH_ONCE);
          return seen.events > 0;
        },
        30000);
    return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() : -1;
  };
  ASSERT_TRUE(qk::testing::write_file(out, "Int32=42 Float64=2.5\n"));
  ASSERT_GE(waitFor(high), 0) << node->log();
  EXPECT_EQ(high.value, 42);
  // Monitoring runs now: the next change arrives with the sampling at the sensor's interval.
  ASSERT_TRUE(qk::testing::write_file(out, "Int32=3\n"));
  double secs = waitFor(low);
  ASSERT_GE(secs, 0) << node->log();
  EXPECT_EQ(low.value, 3);
  EXPECT_LT(secs, 15.0) << "one interval of 10 s, with room for a loaded machine";
  std::printf("the change was sampled after %.1f s\n", secs);
  v = dyn(hs[0], {"Int32", "Float64", "String"});
  EXPECT_EQ(v["Int32"], "3");
  EXPECT_EQ(v["Float64"], "2.500000");
  EXPECT_EQ(v["String"], "warm") << "not given: kept";

  // Refused: only Name may change; a second sensor of the same name; too short an interval.
  r = node->cmd({"setres-api", "-s", "ZOV.Sensor::Name == 'temp'::Command::true"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("2633-003"), std::string::npos) << r.out << r.err;
  r = node->cmd({"newres-api", "ZOV.Sensor::Name::temp::Command::true::RefreshInterval::10"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("2633-012 Sensor name \"temp\" is already defined."),
            std::string::npos)
      << r.out << r.err;
  r = node->cmd({"newres-api", "ZOV.Sensor::Name::fast::Command::true::RefreshInterval::5"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("2633-015"), std::string::npos) << r.out << r.err;

  r = node->cmd({"delres-api", "-s", "ZOV.Sensor::Name == 'temp'"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(eventually([&] { return node->enumerate("ZOV.Sensor", nullptr).empty(); }, 10000));
}

TEST_F(SensorNode, WithoutAUserTheCommandRunsUnprivilegedAndAUserThatIsGoneShowsAsAnError) {
  RunResult r = node->cmd({"newres-api", "ZOV.Sensor::Name::plain::Command::echo \"Int32=7 "
                                         "String='$(id -un)'\"::RefreshInterval::10"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << node->log();
  std::vector<qk_resource_handle_t> hs = node->enumerate("ZOV.Sensor", "Name == 'plain'");
  ASSERT_EQ(hs.size(), 1u) << node->log();
  // Not the daemon's own root: "guest", or where there is none, "nobody".
  std::string account = getpwnam("guest") ? "guest" : "nobody";
  auto v = dyn(hs[0], {"Int32", "String", "ExitValue"});
  EXPECT_EQ(v["Int32"], "7") << node->log();
  EXPECT_EQ(v["String"], account);
  EXPECT_EQ(v["ExitValue"], "0");

  // The sensor's user disappears while the manager is down (its row names one that no longer
  // exists): the next sample cannot run, and says so.
  r = node->cmd({"kebhalt", "-s", "ZOV.SensorRM"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string lock = root("/var/qk/IW/lck/vk/RMZOV.SensorRM");
  ASSERT_TRUE(eventually([&] { return !qk::testing::write_locked(lock); }, 15000));
  r = node->cmd({"regchfld-api", "-s",
                 "/ZOV/Sensor/Resources::Name=='plain'::UserName::qk-gone-user"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Through the session opened before: its query of the dynamic values brings the manager
  // back; they are stale until it has recovered them, then the command that could not run
  // shows in ExitValue.
  ASSERT_TRUE(eventually(
      [&] {
        v = dyn(hs[0], {"ExitValue"});
        return v.count("ExitValue") > 0;
      },
      20000))
      << v["error"] << node->log();
  EXPECT_EQ(v["ExitValue"], "127");
  // As a user reads it: the exit value of a command that could not run.
  r = node->cmd({"showres-api", "-n", "-s", "ZOV.Sensor::Name == 'plain'::ExitValue::UserName"});
  EXPECT_EQ(r.out, "ExitValue::127::UserName::qk-gone-user\n") << "not silent zeros: " << r.err
                                                                 << node->log();
  auto records = [&] {
    std::vector<std::string> out;
    std::string text = qk::testing::read_file(root("/var/adm/qk/errlog"));
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (line.find("\tSENSORRM_CMD_CANNOT_RUN_ER\t") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find("Sensor name: plain; User name: qk-gone-user; Error number: 2"),
            std::string::npos)
      << recs[0];
  // Once while the cause lasts, not at every sample.
  node->cmd({"showres-api", "-s", "ZOV.Sensor::Name == 'plain'::ExitValue"});
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
