// ZOV.Program end to end: a program defined with the client command, its process list while a
// client watches it, and implicit programs of match-set registrations.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/vk/vk_events.h"
#include "rm/host/program/node_tests/host_node.h"

namespace {

using hostnode::eventually;
using hostnode::HostNode;

class ProgramNode : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.start()) << h.log(); }
  // A sleep inside the node (the manager sees the node's processes), of root or of nobody;
  // its pid in the node.
  pid_t sleeper(bool nobody = false) {
    std::vector<std::string> argv;
    if (nobody) argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    argv.insert(argv.end(), {"/bin/sleep", "300"});
    pid_t p = h.n.node().spawn(argv);
    EXPECT_GT(p, 0);
    return p;
  }
  void stop(pid_t p) {
    h.n.node().kill(p, SIGKILL);
    eventually([&] { return !h.n.node().alive(p); }, 5000);
  }
  std::vector<qk_resource_handle_t> enumerate(const char* sel = nullptr) {
    vk_enum_rsrc_rsp_t* r = nullptr;
    uint32_t count = 0;
    std::vector<qk_resource_handle_t> out;
    EXPECT_EQ(vk_enumerate_resources_bp_1(h.s, &r, &count, "ZOV.Program", sel), 0);
    for (uint32_t i = 0; i < count; ++i)
      for (uint32_t k = 0; k < r[i].vk_rsrc_count; ++k) out.push_back(r[i].vk_rsrc_hndls[k]);
    vk_free_response_1(r);
    return out;
  }
  // The CurrentList of Processes (empty and *ok false when the query fails).
  std::set<long long> processes(const qk_resource_handle_t& rh, bool* ok = nullptr) {
    vk_query_rsp_t* r = nullptr;
    const char* names[] = {"Processes"};
    std::set<long long> out;
    bool good = vk_query_d_handle_bp_1(h.s, &r, &rh, names, 1) == 0 && r &&
                r[0].vk_error.vk_errnum == 0 && r[0].vk_attr_count == 1;
    if (good) {
      const qk_structured_data_t* sd = r[0].vk_attrs[0].vk_at_value.ptr_sd;
      good = sd && sd->count == 4;
      if (good) {
        const qk_array_t* cur = sd->elements[2].value.ptr_array;
        for (uint32_t i = 0; cur && i < cur->count; i++) out.insert(cur->elements[i].val_int64);
        good = sd->elements[0].value.val_int32 == int32_t(out.size());
      }
    }
    if (!good) {
      last = "query failed";
      if (r)
        last += " errnum " + std::to_string(r[0].vk_error.vk_errnum) + " " +
                (r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : "") + " count " +
                std::to_string(r[0].vk_attr_count);
    }
    vk_free_response_1(r);
    if (ok) *ok = good;
    return out;
  }

  HostNode h;
  std::string last;
};

TEST_F(ProgramNode, DefinedProgramFollowsItsProcesses) {
  qk::testing::RunResult r =
      h.cmd({"newres-api", "ZOV.Program::Name::sleep::ProgramName::sleep::Filter::user == 'root'"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << h.log();
  std::vector<qk_resource_handle_t> all = enumerate();
  ASSERT_EQ(all.size(), 1u) << h.log();
  qk_resource_handle_t rh = all[0];

  pid_t a = sleeper(), b = sleeper(), theirs = sleeper(true);
  bool ok = false;
  ASSERT_TRUE(eventually(
      [&] {
        std::set<long long> p = processes(rh, &ok);
        last += " [";
        for (long long x : p) last += std::to_string(x) + " ";
        last += "]";
        return ok && p.count(a) && p.count(b);
      },
      25000))
      << last << " want " << a << " " << b << h.log();
  EXPECT_FALSE(processes(rh).count(theirs));

  // Keep Processes monitored with a registration, then change the processes.
  vk_reg_event_rsp_t* reg = nullptr;
  ASSERT_EQ(vk_reg_event_handle_bp_2(
                h.s, &reg, 0, &rh, nullptr, 0, "Processes.CurPidCount > 100000", nullptr,
                [](vk_session_t, vk_event_2_t* e, void*) { vk_free_response_1(e); }, nullptr),
            0);
  ASSERT_EQ(reg[0].vk_error.vk_errnum, 0)
      << (reg[0].vk_error.vk_error_msg ? reg[0].vk_error.vk_error_msg : "") << h.log();
  vk_free_response_1(reg);

  pid_t c = sleeper();
  stop(a);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        std::set<long long> p = processes(rh, &ok);
        return ok && p.count(c) && !p.count(a) && p.count(b);
      },
      25000))
      << h.log();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Both timers run every 10 s (the margin is for a loaded machine).
  EXPECT_LT(secs, 14.0);
  std::printf("process list followed the start and end of processes in %.1f s\n", secs);

  // The client command shows the definition; delres-api removes it.
  r = h.cmd(
      {"showres-api", "-s", "ZOV.Program::Name == 'sleep'::Name::ProgramName::Filter::Origin"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("user == 'root'"), std::string::npos) << r.out;
  std::printf("%s", r.out.c_str());
  r = h.cmd({"delres-api", "-s", "ZOV.Program::Name == 'sleep'"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(eventually([&] { return enumerate().empty(); }, 10000));
}

// A registration by selection reaches the manager as a match set; a selection that names a
// program nobody defined makes an implicit program, which goes with the last match set.
TEST_F(ProgramNode, MatchSetOfAnUndefinedNameMakesCountsAndRemovesAnImplicitProgram) {
  // A command of its own name (no other test runs one of that name), so that only the processes
  // of this test count.
  std::string exe = h.n.path("/hrnodeimplicit");
  ASSERT_TRUE(qk::testing::write_file(exe, qk::testing::read_file("/bin/sleep"), 0755));
  struct Seen {
    int events = 0;
  } seen;
  auto cb = [](vk_session_t, vk_event_2_t* e, void* arg) {
    static_cast<Seen*>(arg)->events++;
    vk_free_response_1(e);
  };
  uint32_t ids[2];
  for (uint32_t& id : ids) {
    vk_reg_event_rsp_t* reg = nullptr;
    ASSERT_EQ(
        vk_reg_event_select_bp_2(h.s, &reg, 0, "ZOV.Program", "ProgramName == 'hrnodeimplicit'",
                                 nullptr, 0, "Processes.CurPidCount > 0", nullptr, cb, &seen),
        0);
    ASSERT_EQ(reg[0].vk_error.vk_errnum, 0)
        << (reg[0].vk_error.vk_error_msg ? reg[0].vk_error.vk_error_msg : "") << h.log();
    id = reg[0].vk_reg_id;
    vk_free_response_1(reg);
  }
  // One implicit program for both match sets.
  std::vector<qk_resource_handle_t> all;
  ASSERT_TRUE(eventually([&] { return (all = enumerate()).size() == 1; }, 10000)) << h.log();
  qk::testing::RunResult r =
      h.cmd({"showres-api", "-s", "ZOV.Program::Origin == 0::Name::ProgramName::Origin"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ProgramName == 'hrnodeimplicit'"), std::string::npos) << r.out;
  std::printf("%s", r.out.c_str());
  // A client cannot remove it.
  r = h.cmd({"delres-api", "-s", "ZOV.Program::Origin == 0"});
  EXPECT_NE(r.status, 0) << r.out << r.err;

  // It counts the processes of its name: the registrations' expression becomes true.
  pid_t p = h.n.node().spawn({exe, "300"});
  ASSERT_GT(p, 0);
  bool counted = eventually(
      [&] {
        vk_dispatch_1(h.s, VK_DISPATCH_ONCE);
        return seen.events >= 2;
      },
      25000);
  EXPECT_TRUE(counted) << seen.events << h.log();
  bool ok = false;
  EXPECT_EQ(processes(all[0], &ok), (std::set<long long>{p}));
  h.n.node().kill(p, SIGKILL);

  // The first registration ends: the program stays for the second; after the second it goes.
  vk_unreg_event_rsp_t* un = nullptr;
  ASSERT_EQ(vk_unreg_event_bp_1(h.s, &un, ids[0]), 0);
  vk_free_response_1(un);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(enumerate().size(), 1u);
  ASSERT_EQ(vk_unreg_event_bp_1(h.s, &un, ids[1]), 0);
  vk_free_response_1(un);
  EXPECT_TRUE(eventually([&] { return enumerate().empty(); }, 10000)) << h.log();
}

}  // namespace
