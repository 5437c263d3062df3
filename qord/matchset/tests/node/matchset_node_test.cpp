// Match sets end to end: a client registers by selection through the client library, qord asks
// the match-set tests' manager to monitor the selection's match set, and the resources that
// join or leave it (defined, renamed, undefined) reach the registration as assign and unassign
// events; unregistration and the session's end stop the match set, a refused start is an error
// event, and a restarted manager is asked again for every match set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_events.h"
#include "testing/testrm/rm_node.h"

namespace {

using qk::testing::Node;
using qk::testing::RmNode;

constexpr const char* kClass = "ZOV.Test";
// Every resource's OpState is 0: the expression holds, so that immediate evaluation reports
// each resource as it is assigned.
constexpr const char* kExpr = "OpState >= 0";

struct Got {
  uint32_t reg_id;
  int32_t error;
  uint32_t flags;
  qk_resource_handle_t handle;
  std::string message;
};

struct Collector {
  std::mutex mu;
  std::vector<Got> events;
  static void cb(vk_session_t, vk_event_2_t* e, void* arg) {
    auto* c = static_cast<Collector*>(arg);
    Got g{e->vk_reg_id, e->vk_error.vk_errnum, e->vk_event_flags, e->vk_rsrc_hndl,
          e->vk_error.vk_error_msg ? e->vk_error.vk_error_msg : ""};
    vk_free_response_1(e);
    std::lock_guard<std::mutex> l(c->mu);
    c->events.push_back(g);
  }
  size_t size() {
    std::lock_guard<std::mutex> l(mu);
    return events.size();
  }
  std::vector<Got> take() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Got> v;
    v.swap(events);
    return v;
  }
};

bool same(const qk_resource_handle_t& a, const qk_resource_handle_t& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A match set the manager was asked to monitor, as it recorded it.
struct MatchLine {
  std::string id;  // "index seq"
  std::string mode;
  std::string selection;
};

class MatchSetNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(n.ok()) << n.node().log();
    n.write_mdef("MkDirs");
    std::string link = n.path("/usr/sbin/talm/bin/ZOV.TestRMd");
    std::filesystem::remove(link);
    std::filesystem::create_symlink(Node::bin("qord_matchset_rm"), link);
    mgr = start_manager();
    ASSERT_GT(mgr, 0) << n.node().log();
    ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
    s = session();
    ASSERT_NE(s, nullptr);
    for (const char* name : {"r0", "r1", "r2"}) {
      qk_resource_handle_t h{};
      ASSERT_TRUE(handle_of(name, &h)) << name << n.received();
      handles[name] = h;
    }
  }
  void TearDown() override {
    if (s) vk_end_session_1(s);
  }
  vk_session_t session() {
    vk_session_t x = nullptr;
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    EXPECT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &x), 0) << n.default_log();
    return x;
  }
  pid_t start_manager() {
    pid_t p = n.node().spawn({Node::bin("qord_matchset_rm"), "--resources", "3"});
    if (p < 0 || !Node::poll_until([&] { return n.manager_locked(); }, 15000)) return -1;
    return p;
  }
  bool handle_of(const std::string& name, qk_resource_handle_t* h) {
    vk_enum_rsrc_rsp_t* r = nullptr;
    uint32_t count = 0;
    std::string sel = "Name=='" + name + "'";
    if (vk_enumerate_resources_bp_1(s, &r, &count, kClass, sel.c_str()) != 0) return false;
    bool found = false;
    for (uint32_t i = 0; i < count; ++i)
      if (r[i].vk_error.vk_errnum == 0 && r[i].vk_rsrc_count == 1) {
        *h = r[i].vk_rsrc_hndls[0];
        found = true;
      }
    vk_free_response_1(r);
    return found;
  }
  // One line to the manager's control FIFO.
  // Tells the manager a change and waits until it has made it.
  void tell(const std::string& line) {
    std::string done = "control " + line + "\n";
    auto count = [&] {
      std::string text = n.received();
      size_t k = 0;
      for (size_t at = text.find(done); at != std::string::npos; at = text.find(done, at + 1)) ++k;
      return k;
    };
    size_t before = count();
    int fd = ::open(n.path("/var/qk/IW/run/vk/ZOV.TestRM/control").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string l = line + "\n";
    ASSERT_EQ(write(fd, l.data(), l.size()), ssize_t(l.size()));
    close(fd);
    ASSERT_TRUE(Node::poll_until([&] { return count() > before; }, 10000)) << n.received();
  }
  uint32_t reg_select(vk_session_t on, Collector& c, const std::string& selection,
                      uint32_t options = VK_REG_OPTS_IMMED_EVAL, int32_t* error = nullptr) {
    vk_reg_event_rsp_t* r = nullptr;
    EXPECT_EQ(vk_reg_event_select_bp_2(on, &r, options, kClass, selection.c_str(), nullptr, 0,
                                       kExpr, nullptr, Collector::cb, &c),
              0);
    if (!r) return 0;
    uint32_t id = r[0].vk_reg_id;
    if (error)
      *error = r[0].vk_error.vk_errnum;
    else
      EXPECT_EQ(r[0].vk_error.vk_errnum, 0)
          << (r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : "");
    vk_free_response_1(r);
    return id;
  }
  void unreg(vk_session_t on, uint32_t id) {
    vk_unreg_event_rsp_t* r = nullptr;
    ASSERT_EQ(vk_unreg_event_bp_1(on, &r, id), 0);
    EXPECT_EQ(r[0].vk_error.vk_errnum, 0);
    vk_free_response_1(r);
  }
  // Delivers events until `want` have arrived or 10 s passed.
  bool wait_events(Collector& c, size_t want, vk_session_t on = nullptr) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (c.size() < want && std::chrono::steady_clock::now() < until) {
      vk_dispatch_1(on ? on : s, VK_DISPATCH_ONCE);
      usleep(10000);
    }
    return c.size() >= want;
  }
  // Lets 300 ms pass delivering events (to see that none comes).
  void settle(vk_session_t on = nullptr) {
    for (int i = 0; i < 30; ++i) {
      vk_dispatch_1(on ? on : s, VK_DISPATCH_ONCE);
      usleep(10000);
    }
  }
  std::vector<MatchLine> lines(const std::string& what) {
    std::vector<MatchLine> out;
    std::string text = n.received();
    std::regex re(what == "match_on" ? "match_on (\\d+ \\d+) mode (\\d+) (.*)"
                                     : "match_off (\\d+ \\d+)()()");
    for (size_t from = 0; from < text.size();) {
      size_t nl = text.find('\n', from);
      if (nl == std::string::npos) nl = text.size();
      std::smatch m;
      std::string l = text.substr(from, nl - from);
      if (std::regex_match(l, m, re)) out.push_back({m[1], m[2], m[3]});
      from = nl + 1;
    }
    return out;
  }
  bool wait_lines(const std::string& what, size_t want) {
    return Node::poll_until([&] { return lines(what).size() >= want; }, 10000);
  }
  std::string name_of(const qk_resource_handle_t& h) {
    for (auto& [name, k] : handles)
      if (same(k, h)) return name;
    return "?";
  }

  RmNode n;
  pid_t mgr = -1;
  vk_session_t s = nullptr;
  std::map<std::string, qk_resource_handle_t> handles;
};

TEST_F(MatchSetNode, AStartAsksForTheSelectionAndWatchesTheResourcesThatMatch) {
  Collector c;
  reg_select(s, c, "Name == 'r1' || Name == 'r2'");
  ASSERT_TRUE(wait_events(c, 2)) << c.size() << n.received() << n.default_log();
  settle();
  std::vector<Got> got = c.take();
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> names;
  for (const Got& g : got) {
    EXPECT_EQ(g.error, 0) << g.message;
    // A first start's resources are the registration's own: no assignment to report.
    EXPECT_EQ(g.flags, uint32_t(VK_EVENT_IMMED_EVAL)) << std::hex << g.flags;
    names.push_back(name_of(g.handle));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"r1", "r2"}));
  std::vector<MatchLine> on = lines("match_on");
  ASSERT_EQ(on.size(), 1u) << n.received();
  // Without option 8 the manager is asked in mode 3; the selection reaches it as the client
  // wrote it, inside the daemon's own form.
  EXPECT_EQ(on[0].mode, "3");
  EXPECT_NE(on[0].selection.find("Name == 'r1' || Name == 'r2'"), std::string::npos)
      << on[0].selection;
}

TEST_F(MatchSetNode, ResourcesThatJoinOrLeaveTheMatchSetAreAssignedOrUnassigned) {
  Collector c;
  reg_select(s, c, "Name == 'r1' || Name == 'r8' || Name == 'r9'");
  ASSERT_TRUE(wait_events(c, 1)) << n.received() << n.default_log();
  settle();
  c.take();
  // Each change of the manager's resources, the resource it concerns and the event it gives
  // (no event: flags 0 and an empty name).
  struct Step {
    const char* line;
    const char* resource;
    uint32_t flags;
  };
  const Step steps[] = {
      {"define r9", "r9", VK_EVENT_ASSIGN_NEW_RESOURCE | VK_EVENT_IMMED_EVAL},
      {"define r5", "", 0},
      {"rename r1 q1", "r1", VK_EVENT_UNASSIGN | VK_EVENT_UNASSIGN_NO_MATCH},
      {"rename r0 r8", "r0", VK_EVENT_ASSIGN_RESOURCE | VK_EVENT_IMMED_EVAL},
      {"rename r2 r3", "", 0},
      {"undefine r9", "r9", VK_EVENT_UNASSIGN | VK_EVENT_UNASSIGN_UNDEF},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.line);
    tell(st.line);
    if (st.resource[0] == 0) {
      settle();
      EXPECT_EQ(c.take().size(), 0u);
      continue;
    }
    ASSERT_TRUE(wait_events(c, 1)) << n.received() << n.default_log();
    settle();
    std::vector<Got> got = c.take();
    ASSERT_EQ(got.size(), 1u);
    if (std::string(st.resource) == "r9" && !handles.count("r9")) {
      handles["r9"] = got[0].handle;
      qk_resource_handle_t h{};
      ASSERT_TRUE(handle_of("r9", &h));
      EXPECT_TRUE(same(h, got[0].handle));
    }
    EXPECT_EQ(name_of(got[0].handle), st.resource);
    EXPECT_EQ(got[0].error, 0) << got[0].message;
    EXPECT_EQ(got[0].flags & ~uint32_t(VK_EVENT_EXPR_FALSE), st.flags) << std::hex << got[0].flags;
  }
}

TEST_F(MatchSetNode, UnregisteringOrEndingTheSessionStopsTheMatchSet) {
  Collector a, b;
  uint32_t id = reg_select(s, a, "Name == 'r1' || Name == 'r7'");
  vk_session_t other = session();
  ASSERT_NE(other, nullptr);
  reg_select(other, b, "Name == 'r2' || Name == 'r7'");
  ASSERT_TRUE(wait_lines("match_on", 2)) << n.received();
  ASSERT_TRUE(wait_events(a, 1));
  ASSERT_TRUE(wait_events(b, 1, other));
  std::vector<MatchLine> on = lines("match_on");
  // Each registration has a match set of its own.
  EXPECT_NE(on[0].id, on[1].id);

  unreg(s, id);
  ASSERT_TRUE(wait_lines("match_off", 1)) << n.received();
  vk_end_session_1(other);
  other = nullptr;
  ASSERT_TRUE(wait_lines("match_off", 2)) << n.received();
  std::vector<MatchLine> off = lines("match_off");
  std::vector<std::string> on_ids{on[0].id, on[1].id}, off_ids{off[0].id, off[1].id};
  std::sort(on_ids.begin(), on_ids.end());
  std::sort(off_ids.begin(), off_ids.end());
  EXPECT_EQ(on_ids, off_ids);

  // Nothing follows the stopped match sets any more.
  a.take();
  tell("define r7");
  settle();
  EXPECT_EQ(a.take().size(), 0u);
  EXPECT_EQ(lines("match_off").size(), 2u);
}

TEST_F(MatchSetNode, ARefusedStartIsAnErrorEventOfTheRegistration) {
  tell("refuse on");
  Collector c;
  reg_select(s, c, "Name == 'r1'");
  ASSERT_TRUE(wait_events(c, 1)) << n.received() << n.default_log();
  settle();
  std::vector<Got> got = c.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, qorp::kErrEnum);
  EXPECT_NE(got[0].message.find("2610-413"), std::string::npos) << got[0].message;
}

TEST_F(MatchSetNode, ASelectionTooLongForAMatchSetIsAnErrorEventNotSilence) {
  // The match-set request carries its selection's length in 16 bits.
  Collector c;
  reg_select(s, c, "Name == 'r1' || Name == '" + std::string(70000, 'x') + "'");
  ASSERT_TRUE(wait_events(c, 1)) << n.received() << n.default_log();
  settle();
  std::vector<Got> got = c.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, qorp::kErrEnum);
  EXPECT_NE(got[0].message.find("2610-413"), std::string::npos) << got[0].message;
  EXPECT_TRUE(lines("match_on").empty());
}

TEST_F(MatchSetNode, ARestartedManagerIsAskedAgainForEveryMatchSet) {
  Collector c;
  reg_select(s, c, "Name == 'r1' || Name == 'r6'");
  ASSERT_TRUE(wait_events(c, 1)) << n.received();
  ASSERT_TRUE(wait_lines("match_on", 1));
  n.node().kill(mgr, SIGKILL);
  ASSERT_TRUE(Node::poll_until([&] { return !n.manager_locked(); }, 10000));
  mgr = start_manager();
  ASSERT_GT(mgr, 0);
  ASSERT_TRUE(wait_lines("match_on", 2)) << n.received() << n.default_log();
  std::vector<MatchLine> on = lines("match_on");
  EXPECT_EQ(on[1].selection, on[0].selection);
  // The match set of the new start is live: a resource that joins it is assigned.
  ASSERT_TRUE(wait_events(c, c.size() + 1));
  settle();
  c.take();
  tell("define r6");
  ASSERT_TRUE(wait_events(c, 1)) << n.received() << n.default_log();
  settle();
  std::vector<Got> got = c.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flags & uint32_t(VK_EVENT_ASSIGN_NEW_RESOURCE),
            uint32_t(VK_EVENT_ASSIGN_NEW_RESOURCE))
      << std::hex << got[0].flags;
}

}  // namespace
