// Implicit programs end to end over the manager protocol: the real ZOV.HostRMd, and in qord's
// place a stand-in that sends what qord sends for a registration by selection (match-set
// start and stop), binds the implicit program and monitors its Processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/cu/cu_rsrc.h"
#include "platform/rmf/core/tests/fake_qord.h"
#include "testing/temp_root.h"
#include "testing/testrm/rm_node.h"

namespace {

constexpr uint16_t kProgramClass = 21;
using Ids = std::set<long long>;

// SetUp brings the manager up and binds the class, so a test can send class commands at once. The
// helpers that talk to the manager work in lockstep: they send a command on q and take its
// response before they return. The fixture holds the pids of the manager and of the spawned
// children, and TearDown ends and reaps them.
class MatchSetNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qk::testing::install_stage(root.dir()));
    daemon = fork();
    if (daemon == 0) {
      std::string bin = qk::testing::bin_dir() + "/ZOV.HostRMd";
      // A failed exec must end the child with _exit, or it would go on as a second copy of the
      // test.
      execl(bin.c_str(), "ZOV.HostRMd", nullptr);
      _exit(127);
    }
    // The held write lock is taken as the sign that the manager is up; connecting earlier could
    // find nobody listening.
    ASSERT_TRUE(fakeqord::Qord::wait_until(
        [&] { return qk::testing::write_locked(root("/var/qk/IW/lck/vk/RMZOV.HostRM")); }, 20000));
    q = std::make_unique<fakeqord::Qord>("ZOV.HostRM");
    ASSERT_TRUE(q->connect());
    ASSERT_EQ(q->notification(rmp::kNtfRmSegmentId).code(), rmp::kNtfRmSegmentId);
    uint16_t ids[] = {kProgramClass};
    q->manager_command(rmp::cmd_bind_class(ids));
    fakeqord::Message m = q->response(0, 20000);
    ASSERT_EQ(m.code(), rmp::kCmdBindClass);
    // The response code only says which command was answered; whether the class was bound stands
    // in the error of its own entry, here entry 0 for the one id sent.
    ASSERT_EQ(fakeqord::entry_error(m, rmp::kBindClsRspEntries, rmp::kBindClsRspEntrySize,
                                    rmp::kBindClsRspErr, 0),
              0u);
  }
  void TearDown() override {
    q.reset();
    for (pid_t p : children) kill(p, SIGKILL), waitpid(p, nullptr, 0);
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      int st;
      // After SIGTERM the manager gets up to 100 polls of 50 ms, about 5 s, to end before SIGKILL.
      for (int i = 0; i < 100 && waitpid(daemon, &st, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      kill(daemon, SIGKILL);
      waitpid(daemon, nullptr, 0);
    }
  }
  std::vector<qk_resource_handle_t> handles(const fakeqord::Message& m, uint32_t* err = nullptr) {
    uint32_t n = m.u32(rmp::kEnumRspCount);
    if (err) rmp::error_code_at(m.msg(), m.u32(rmp::kEnumRspErr), *err);
    std::vector<qk_resource_handle_t> out;
    for (uint32_t i = 0; i < n; i++)
      out.push_back(rmp::get_handle(m.bytes.data() + rmp::kEnumRspHandles + rmp::kHandleSize * i));
    return out;
  }
  std::vector<qk_resource_handle_t> matchOn(uint32_t id, const char* sel) {
    // Starts as an error, so a response from which no code is stored fails the check below.
    uint32_t err = 1;
    auto hs =
        handles(q->response(q->command(kProgramClass, 0, rmp::cmd_match_on(0, id, 2, sel))), &err);
    EXPECT_EQ(err, 0u) << sel;
    return hs;
  }
  void matchOff(uint32_t id) {
    fakeqord::Message m = q->response(q->command(kProgramClass, 0, rmp::cmd_match_off(0, id)));
    EXPECT_EQ(m.code(), rmp::kCmdMatchSetOff);
  }
  std::vector<qk_resource_handle_t> enumerate() {
    return handles(q->response(q->command(kProgramClass, 0, rmp::cmd_enumerate(""))));
  }
  uint32_t bind(const qk_resource_handle_t& h) {
    uint32_t ref = 5;
    fakeqord::Message m = q->response(
        q->command(kProgramClass, 0, rmp::cmd_bind_rsrc(std::span(&h, 1), std::span(&ref, 1))));
    return m.u32(rmp::kBindRsRspEntries + rmp::kBindRsRspIndex);
  }
  // Name and Origin of a bound resource.
  std::pair<std::string, uint32_t> nameAndOrigin(uint32_t idx) {
    uint32_t ids[] = {0, 6};
    auto e = fakeqord::value_entries(
        q->response(q->command(kProgramClass, idx, rmp::cmd_ids(rmp::kCmdGetPattr, ids))));
    // Values that the test does not expect from the manager: an attribute missing from the
    // response then fails the comparison.
    std::pair<std::string, uint32_t> out{"?", 99};
    for (auto& v : e) {
      if (v.id == 0 && v.value.ptr_char) out.first = v.value.ptr_char;
      if (v.id == 6) out.second = v.value.val_uint32;
      cu_free_value_1(qk_data_type_t(v.type), &v.value);
    }
    return out;
  }
  static Ids current(const qk_value_t& v) {
    Ids out;
    // Element 2 of Processes is the list of current pids; a null array counts as no processes.
    const qk_array_t* a = v.ptr_sd->elements[2].value.ptr_array;
    for (uint32_t i = 0; a && i < a->count; i++) out.insert(a->elements[i].val_int64);
    return out;
  }
  // The program's name, of this run alone: the manager counts the processes of a name on the
  // whole machine, where another run of this test may have its own.
  static const std::string& program() {
    static const std::string name = "hri" + std::to_string(getpid());
    return name;
  }
  pid_t spawn(const std::string& exe) {
    pid_t p = fork();
    if (p == 0) {
      // Linux takes the command name from the file's base name, not from argv[0], so exe itself
      // must be named program() for the process to carry that name.
      execl(exe.c_str(), program().c_str(), "300", nullptr);
      _exit(127);
    }
    children.push_back(p);
    return p;
  }

  qk::testing::TempRoot root;
  pid_t daemon = -1;
  std::unique_ptr<fakeqord::Qord> q;
  std::vector<pid_t> children;
};

TEST_F(MatchSetNode, ImplicitProgramIsMadeCountedAndRemoved) {
  const std::string& name = program();
  auto a = matchOn(1, ("ProgramName == '" + name + "'").c_str());
  ASSERT_EQ(a.size(), 1u);
  // The same comparison with its sides swapped must give the same resource, not a second one.
  auto b = matchOn(2, ("'" + name + "' == ProgramName").c_str());
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(cu_rsrcs_are_same_1(&a[0], &b[0]));
  EXPECT_EQ(enumerate().size(), 1u);
  uint32_t idx = bind(a[0]);
  ASSERT_NE(idx, 0u);
  auto no = nameAndOrigin(idx);
  EXPECT_EQ(no.first, "ProgramName == '" + name + "'");
  EXPECT_EQ(no.second, 0u);

  // Its Processes counts the processes of the name.
  std::string exe = root("/" + name);
  ASSERT_TRUE(qk::testing::write_file(exe, qk::testing::read_file("/bin/sleep"), 0755));
  rmp::MonitorStart ms[] = {{0, 1}};
  auto first =
      fakeqord::value_entries(q->response(q->command(kProgramClass, idx, rmp::cmd_monitor_on(ms))));
  ASSERT_EQ(first.size(), 1u);
  // Nothing of this name runs yet, so the list starts empty and the pid in the notification below
  // is that of the spawned process.
  EXPECT_TRUE(current(first[0].value).empty());
  cu_free_value_1(QK_SD_PTR, &first[0].value);
  pid_t p = spawn(exe);
  // New processes are found by a timed scan, so this wait has to outlast one period (10 s
  // according to program_node_test.cpp).
  fakeqord::Message n = q->notification(rmp::kNtfDattrChanged, 15000);
  ASSERT_EQ(n.code(), rmp::kNtfDattrChanged);
  auto v = fakeqord::notified_values(n);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(current(v[0].value), (Ids{p}));
  cu_free_value_1(QK_SD_PTR, &v[0].value);

  // qord's recovery is complete: the last match set that holds the program removes it.
  q->send_msgs({rmp::ntf_recovery_done(kProgramClass)});
  // Set 2 still holds the program, so the end of set 1 must leave it in place; the end of set 2
  // removes it and brings the kNtfUndefined notification.
  matchOff(1);
  EXPECT_EQ(enumerate().size(), 1u);
  matchOff(2);
  EXPECT_TRUE(enumerate().empty());
  EXPECT_EQ(q->notification(rmp::kNtfUndefined, 5000).code(), rmp::kNtfUndefined);
}

}  // namespace
