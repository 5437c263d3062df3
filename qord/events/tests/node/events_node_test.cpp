// Events end to end: a client registers through the client library, qord starts monitoring in
// the test manager, and the events come back to the registration's callback: immediate
// evaluation, two registrations sharing one monitoring command, a manager restart (its error
// event, then the refresh), unregistration, event-state queries and refused registrations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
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

// The manager's class. start() enumerates its resources for the handle registrations, and the
// class-event tests register on the class itself.
constexpr const char* kClass = "ZOV.Test";

// Holds copies of the event's fields, because the callback frees the event before it returns while
// the tests read the values much later.
struct Got {
  uint32_t reg_id;
  int32_t error;
  uint32_t flags;
  uint32_t count;
  uint32_t value;  // the first attribute's 32-bit value
  std::string attr, message, node;
};

// Receives events for one or more registrations. Its address is the callback argument, so it has
// to stay alive as long as a dispatch can still deliver to it. The mutex matters when dispatch
// runs in a second thread; elsewhere the callback runs inside the test's own dispatch calls.
struct Collector {
  std::mutex mu;
  std::vector<Got> events;
  static void cb(vk_session_t, vk_event_2_t* e, void* arg) {
    auto* c = static_cast<Collector*>(arg);
    Got g{e->vk_reg_id, e->vk_error.vk_errnum, e->vk_event_flags, e->vk_attr_count, 0, "", "", ""};
    // An event without attributes, such as an error event, leaves attr empty and value 0; the
    // first attribute is read only when there is one.
    if (e->vk_attr_count) {
      g.attr = e->vk_attrs[0].vk_at_name ? e->vk_attrs[0].vk_at_name : "";
      // Reads the 32-bit member whatever the attribute's type, so value means something only for
      // 32-bit attributes. The class-event tests check attr alone.
      g.value = e->vk_attrs[0].vk_at_value.val_uint32;
    }
    if (e->vk_error.vk_error_msg) g.message = e->vk_error.vk_error_msg;
    if (e->vk_node_name) g.node = e->vk_node_name;
    // Every string must be copied by now: the names and messages belong to the event released
    // here.
    vk_free_response_1(e);
    std::lock_guard<std::mutex> l(c->mu);
    c->events.push_back(g);
  }
  size_t size() {
    std::lock_guard<std::mutex> l(mu);
    return events.size();
  }
};

class EventsNode : public ::testing::Test {
 protected:
  // The event tests' own manager in place of the test manager, then qord and a session.
  void start(std::vector<std::string> args = {"--resources", "2"}) {
    ASSERT_TRUE(n.ok()) << n.node().log();
    n.write_mdef("MkDirs");
    std::string link = n.path("/usr/sbin/talm/bin/ZOV.TestRMd");
    // create_symlink throws if the path already exists, so whatever stands there goes first;
    // remove of a missing path is no error.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(Node::bin("qord_events_rm"), link);
    // Kept in the fixture so that a restart in the middle of a test runs the manager with the same
    // arguments.
    margs = std::move(args);
    mgr = start_manager();
    ASSERT_GT(mgr, 0) << n.node().log();
    ASSERT_GT(n.start_qord(), 0) << n.node().log() << n.default_log();
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    ASSERT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s), 0) << n.default_log();
    vk_enum_rsrc_rsp_t* r = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(vk_enumerate_resources_bp_1(s, &r, &count, kClass, nullptr), 0);
    // Flattens the handles of all responses into hs in the order they came, before the response is
    // freed. The tests count on that order: hs[0] is the resource that "set 0" changes, hs[1] the
    // one of "set 1".
    for (uint32_t i = 0; i < count; ++i)
      for (uint32_t k = 0; k < r[i].vk_rsrc_count; ++k) hs.push_back(r[i].vk_rsrc_hndls[k]);
    vk_free_response_1(r);
    ASSERT_FALSE(hs.empty()) << n.received();
  }
  // Gives the pid only once the manager holds its lock, waiting up to 15 s; -1 means that the
  // spawn failed or the lock never came. After a kill, wait for the old process to exit before
  // calling this.
  pid_t start_manager() {
    std::vector<std::string> argv{Node::bin("qord_events_rm")};
    argv.insert(argv.end(), margs.begin(), margs.end());
    pid_t p = n.node().spawn(argv);
    if (p < 0 || !Node::poll_until([&] { return n.manager_locked(); }, 15000)) return -1;
    return p;
  }
  // One line to the manager's control FIFO.
  void tell(const std::string& line) {
    // Without O_NONBLOCK, opening a FIFO for writing blocks until some process has it open for
    // reading.
    int fd = ::open(n.path("/var/qk/IW/run/vk/ZOV.TestRM/control").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string l = line + "\n";
    ASSERT_EQ(write(fd, l.data(), l.size()), ssize_t(l.size()));
    close(fd);
  }
  void TearDown() override {
    // s is null when start() stopped before the session existed, or when the test ended the
    // session itself.
    if (s) vk_end_session_1(s);
  }
  // Delivers events until `want` have arrived or 10 s passed.
  bool wait_events(Collector& c, size_t want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (c.size() < want && std::chrono::steady_clock::now() < until) {
      vk_dispatch_1(s, VK_DISPATCH_ONCE);
      usleep(10000);
    }
    return c.size() >= want;
  }
  // Lets 300 ms pass delivering events (to see that none comes).
  void settle() {
    for (int i = 0; i < 30; ++i) {
      vk_dispatch_1(s, VK_DISPATCH_ONCE);
      usleep(10000);
    }
  }
  // Returns the registration id, or 0 without a response. A caller that passes `error` gets the
  // error number to judge itself; without it, any error fails the test here.
  uint32_t reg_handle(Collector& c, const qk_resource_handle_t& h, uint32_t options,
                      const char* expr, const char* rearm, int32_t* error = nullptr,
                      std::string* message = nullptr) {
    vk_reg_event_rsp_t* r = nullptr;
    EXPECT_EQ(
        vk_reg_event_handle_bp_2(s, &r, options, &h, nullptr, 0, expr, rearm, Collector::cb, &c),
        0);
    if (!r) return 0;
    uint32_t id = r[0].vk_reg_id;
    if (error) *error = r[0].vk_error.vk_errnum;
    if (message) *message = r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : "";
    if (!error) {
      EXPECT_EQ(r[0].vk_error.vk_errnum, 0)
          << (r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : "");
    }
    vk_free_response_1(r);
    return id;
  }
  int count_in(const std::string& text, const std::string& what) {
    int k = 0;
    // Restarts one character after each hit, so overlapping matches count too: "aa" is found twice
    // in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++k;
    return k;
  }

  RmNode n;
  std::vector<std::string> margs;
  pid_t mgr = -1;
  vk_session_t s = nullptr;
  std::vector<qk_resource_handle_t> hs;
};

TEST_F(EventsNode, ImmediateEvaluationAndTwoRegistrationsShareOneMonitoringCommand) {
  start();
  Collector a, b;
  uint32_t ra = reg_handle(a, hs[0], VK_REG_OPTS_IMMED_EVAL | VK_REG_OPTS_REARM_EVENT,
                           "OpState > 5", "OpState < 3");
  ASSERT_NE(ra, 0u);
  ASSERT_TRUE(wait_events(a, 1)) << n.default_log() << n.received();
  EXPECT_EQ(a.events[0].reg_id, ra);
  EXPECT_EQ(a.events[0].error, 0);
  // OpState starts at 0, so "OpState > 5" is false; immediate evaluation reports it all the same
  // and marks it with the false flag.
  EXPECT_EQ(a.events[0].flags, VK_EVENT_IMMED_EVAL | VK_EVENT_EXPR_FALSE);
  EXPECT_EQ(a.events[0].attr, "OpState");
  EXPECT_EQ(a.events[0].value, 0u);
  EXPECT_FALSE(a.events[0].node.empty());

  // A second registration on the same attribute: monitoring runs already, nothing more is
  // asked of the manager; without immediate evaluation it hears nothing yet.
  uint32_t rb = reg_handle(b, hs[0], 0, "OpState == 0", nullptr);
  ASSERT_NE(rb, 0u);
  EXPECT_NE(rb, ra);
  settle();
  EXPECT_EQ(b.size(), 0u);
  // Still 1 after both registrations: the second one joined the monitoring already running.
  EXPECT_EQ(count_in(n.received(), "cmd 0x4020"), 1) << n.received();

  // Unregistering one keeps the monitoring; the last one stops it.
  vk_unreg_event_rsp_t* u = nullptr;
  ASSERT_EQ(vk_unreg_event_bp_1(s, &u, ra), 0);
  EXPECT_EQ(u[0].vk_error.vk_errnum, 0);
  vk_free_response_1(u);
  settle();
  // The settle before this gives an unwanted stop command time to show up in the manager's log.
  EXPECT_EQ(count_in(n.received(), "cmd 0x4021"), 0) << n.received();
  ASSERT_EQ(vk_unreg_event_bp_1(s, &u, rb), 0);
  EXPECT_EQ(u[0].vk_error.vk_errnum, 0);
  vk_free_response_1(u);
  // Polled, because the command reaches the manager's log some time after the client has its
  // answer.
  EXPECT_TRUE(Node::poll_until([&] { return count_in(n.received(), "cmd 0x4021") == 1; }, 5000))
      << n.received();
  // An id that is no longer registered.
  ASSERT_EQ(vk_unreg_event_bp_1(s, &u, rb), 0);
  EXPECT_EQ(u[0].vk_error.vk_errnum, qorp::kErrNoRegistration);
  vk_free_response_1(u);
}

TEST_F(EventsNode, ValuesPushedByTheManagerGiveEventsWithTheirFlags) {
  start();
  Collector a, b;
  uint32_t ra = reg_handle(a, hs[0], VK_REG_OPTS_IMMED_EVAL | VK_REG_OPTS_REARM_EVENT,
                           "OpState > 5", "OpState < 3");
  // Has a rearm expression but not the rearm option: the value 2 switches it back silently, which
  // is why 6 fires it again.
  uint32_t rb = reg_handle(b, hs[0], 0, "OpState > 5", "OpState < 3");
  ASSERT_TRUE(wait_events(a, 1)) << n.default_log();
  struct Step {
    uint32_t value;
    int events_a, events_b;
    uint32_t flags;  // of the event to a
  } steps[] = {
      {7, 1, 1, 0},                // the event expression holds
      {8, 0, 0, 0},                // the rearm expression is armed and false
      {2, 1, 0, VK_EVENT_RE_ARM},  // rearm holds: only the registration that asked hears it
      {1, 0, 0, 0},                // the event expression is armed again, false
      {6, 1, 1, 0},                // and holds again
  };
  // a already has its immediate event, b has none. Through the steps na goes 2, 2, 3, 3, 4 and nb
  // goes 1, 1, 1, 1, 2.
  size_t na = 1, nb = 0;
  for (const Step& st : steps) {
    tell("set 0 OpState " + std::to_string(st.value));
    na += size_t(st.events_a);
    nb += size_t(st.events_b);
    if (st.events_a) {
      ASSERT_TRUE(wait_events(a, na)) << "value " << st.value << n.received();
    }
    // Runs for every step, so that a surplus event to either collector breaks the exact
    // comparisons below.
    settle();
    ASSERT_EQ(a.size(), na) << "value " << st.value;
    ASSERT_EQ(b.size(), nb) << "value " << st.value;
    if (st.events_a) {
      EXPECT_EQ(a.events[na - 1].flags, st.flags) << "value " << st.value;
      EXPECT_EQ(a.events[na - 1].value, st.value);
      EXPECT_EQ(a.events[na - 1].reg_id, ra);
    }
    if (st.events_b) {
      EXPECT_EQ(b.events[nb - 1].reg_id, rb);
    }
  }
  EXPECT_EQ(count_in(n.received(), "cmd 0x4020"), 1) << n.received();
}

TEST_F(EventsNode, AManagerRestartGivesItsErrorEventAndThenTheRefresh) {
  start();
  Collector a;
  uint32_t ra = reg_handle(a, hs[1], VK_REG_OPTS_IMMED_EVAL, "OpState > 5", nullptr);
  ASSERT_TRUE(wait_events(a, 1)) << n.default_log();
  EXPECT_EQ(a.events[0].flags, VK_EVENT_IMMED_EVAL | VK_EVENT_EXPR_FALSE);
  // SIGKILL leaves the manager no chance to say goodbye; qord has to notice the loss itself.
  ASSERT_TRUE(n.node().kill(mgr, SIGKILL));
  n.node().wait_exit(mgr, 5000);
  ASSERT_TRUE(wait_events(a, 2)) << n.default_log();
  EXPECT_EQ(a.events[1].reg_id, ra);
  EXPECT_EQ(a.events[1].error, qorp::kErrRsrcStale) << a.events[1].message;
  EXPECT_NE(a.events[1].message.find("2610-403"), std::string::npos) << a.events[1].message;
  mgr = start_manager();
  ASSERT_GT(mgr, 0);
  ASSERT_TRUE(wait_events(a, 3)) << n.default_log() << n.received();
  EXPECT_EQ(a.events[2].error, 0) << a.events[2].message;
  // The new manager starts again at 0, so the refresh finds "OpState > 5" false. The client did
  // not register again.
  EXPECT_EQ(a.events[2].flags, VK_EVENT_REFRESH | VK_EVENT_EXPR_FALSE);
  EXPECT_EQ(a.events[2].value, 0u);
  // Monitoring goes on with the new manager.
  tell("set 1 OpState 9");
  ASSERT_TRUE(wait_events(a, 4)) << n.received();
  EXPECT_EQ(a.events[3].flags, 0u);
  EXPECT_EQ(a.events[3].value, 9u);
}

TEST_F(EventsNode, EventStateQueriesAnswerThroughTheCallback) {
  start();
  Collector a;
  uint32_t ra = reg_handle(a, hs[0], 0, "OpState > 5", nullptr);
  settle();
  ASSERT_EQ(a.size(), 0u);
  vk_query_event_rsp_t* q = nullptr;
  ASSERT_EQ(vk_query_event_bp_2(s, &q, ra), 0);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[0].vk_error.vk_errnum, 0);
  // The response only announces how many events will follow; the state itself arrives through the
  // callback at a later dispatch.
  EXPECT_EQ(q[0].vk_event_count, 1u);
  vk_free_response_1(q);
  ASSERT_TRUE(wait_events(a, 1));
  EXPECT_EQ(a.events[0].flags, uint32_t(VK_EVENT_QUERY_EVENT) | VK_EVENT_EXPR_FALSE);
  ASSERT_EQ(vk_query_event_bp_2(s, &q, 999), 0);
  EXPECT_EQ(q[0].vk_error.vk_errnum, qorp::kErrNoRegistration);
  vk_free_response_1(q);
}

TEST_F(EventsNode, InvalidRegistrationsAreRefusedWithTheirErrorAndTheDaemonGoesOn) {
  start();
  Collector a;
  int32_t err = 0;
  std::string msg;
  reg_handle(a, hs[0], 0, "Nothing > 5", nullptr, &err, &msg);
  EXPECT_EQ(err, 0x50009) << msg;
  reg_handle(a, hs[0], 0, "OpState >", nullptr, &err, &msg);
  // Compares the upper 16 bits only, so any error of the expression group passes.
  EXPECT_EQ(err & 0xFFFF0000, qorp::kErrExprBase) << msg;
  reg_handle(a, hs[0], VK_REG_OPTS_NO_REG, "OpState > 5", nullptr, &err, &msg);
  // The expression is valid, yet a check-only request answers with this code and not with 0.
  EXPECT_EQ(err, qorp::kErrCheckOnly) << msg;
  // The daemon still registers.
  reg_handle(a, hs[0], VK_REG_OPTS_IMMED_EVAL, "OpState < 5", nullptr, &err, &msg);
  EXPECT_EQ(err, 0) << msg;
  ASSERT_TRUE(wait_events(a, 1));
  // 0 < 5 holds, so the false flag is absent this time.
  EXPECT_EQ(a.events[0].flags, VK_EVENT_IMMED_EVAL);
}

TEST_F(EventsNode, ClassEventsNameTheClassAndReturnItsAttributes) {
  start();
  Collector a;
  vk_reg_event_rsp_t* r = nullptr;
  const char* attrs[] = {"Limit", "Variety"};
  ASSERT_EQ(vk_reg_class_event_bp_2(s, &r, VK_REG_OPTS_REARM_EVENT, kClass, attrs, 2,
                                    "ClassLoad > 5", "ClassLoad < 1", Collector::cb, &a),
            0);
  ASSERT_EQ(r[0].vk_error.vk_errnum, 0)
      << (r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : "");
  uint32_t id = r[0].vk_reg_id;
  vk_free_response_1(r);
  // The manager reports this value only when it changes: monitoring has started, without data.
  ASSERT_TRUE(wait_events(a, 1)) << n.received() << n.default_log();
  EXPECT_EQ(a.events[0].error, qorp::kErrMonitorNoData) << a.events[0].message;
  tell("set class ClassLoad 7.5");
  ASSERT_TRUE(wait_events(a, 2)) << n.received() << n.default_log();
  EXPECT_EQ(a.events[1].reg_id, id);
  EXPECT_EQ(a.events[1].error, 0) << a.events[1].message;
  EXPECT_EQ(a.events[1].flags, 0u);
  // ClassLoad from the expression plus Limit and Variety make 3.
  ASSERT_EQ(a.events[1].count, 3u) << "the attribute and the two class attributes";
  EXPECT_EQ(a.events[1].attr, "ClassLoad");
  tell("set class ClassLoad 0.5");
  ASSERT_TRUE(wait_events(a, 3));
  // 0.5 is below 1, so the rearm expression holds, and this registration asked to hear of it.
  EXPECT_EQ(a.events[2].flags, VK_EVENT_RE_ARM);
}

TEST_F(EventsNode, QuantumReportsFireEveryTime) {
  start();
  Collector a, b;
  vk_reg_event_rsp_t* r = nullptr;
  ASSERT_EQ(vk_reg_class_event_bp_2(s, &r, 0, kClass, nullptr, 0, "ConfigChanged", nullptr,
                                    Collector::cb, &a),
            0);
  ASSERT_EQ(r[0].vk_error.vk_errnum, 0);
  vk_free_response_1(r);
  reg_handle(b, hs[0], 0, "Event", nullptr);
  settle();
  // Drops whatever the registrations themselves brought, so the loop can count from zero.
  a.events.clear();
  b.events.clear();
  for (int i = 1; i <= 3; ++i) {
    // The same value is sent in each round and still has to give one more event each time.
    tell("set class ConfigChanged 1");
    tell("set 0 Event 1");
    ASSERT_TRUE(wait_events(a, size_t(i))) << n.received();
    ASSERT_TRUE(wait_events(b, size_t(i))) << n.received();
  }
  for (const Got& g : a.events) {
    EXPECT_EQ(g.error, 0) << g.message;
    EXPECT_EQ(g.attr, "ConfigChanged");
  }
  for (const Got& g : b.events) EXPECT_EQ(g.error, 0) << g.message;
}

TEST_F(EventsNode, ADispatchThreadDeliversUntilTheSessionEnds) {
  start();
  Collector a;
  int result = -1;
  std::thread t([&] { result = vk_dispatch_1(s, VK_DISPATCH_BLOCK); });
  reg_handle(a, hs[0], VK_REG_OPTS_IMMED_EVAL, "OpState > 5", nullptr);
  // Must not use wait_events here: the other thread is the one dispatching, so this one only
  // watches the locked size().
  EXPECT_TRUE(Node::poll_until([&] { return a.size() == 1; }, 10000));
  // Ending the session is what makes the blocking dispatch return; joining first would wait
  // forever.
  ASSERT_EQ(vk_end_session_1(s), 0);
  // Keeps TearDown from ending the session a second time.
  s = nullptr;
  t.join();
  EXPECT_EQ(result, VK_ECONNLOST) << "an orderly end";
}

}  // namespace
