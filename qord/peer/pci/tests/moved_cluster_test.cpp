// Three test hosts of one peer domain whose managers serve a class that any node may serve. n1's
// manager, once asked to watch resource r0, says that n2 serves r0 now: a registration of n1's
// client that watched r0 on n1 stops watching there and goes to n2; when n2 is lost it comes
// back to n1 after the redirect delay. The registration's current state comes from the node that
// watches it. A registration of the class itself follows the class, and comes back when its
// node is lost. When n2's manager in turn says n3 serves r0, n2's event for the registration
// names n3 and n1 sends the registration on there.
#include <chrono>
#include <string>
#include <vector>

#include "qord/peer/pci/tests/redirect_hosts.h"

namespace {

using qk::qord_peer_test::Redirect;
using qk::testing::Cluster;
using qk::testing::RunResult;

class MovedToN2 : public Redirect {
 protected:
  MovedToN2() { extra_[1] = "moved_ntf 4020 " + hex_id(2) + "\n"; }

  // n1's client registers for r0's state (or, with no selection, for the class's); n1 watches
  // it until its manager names n2, then stops watching and n2's manager is asked to watch it.
  void register_and_follow(const std::string& expression = "OpState >= 0",
                           const std::string& selection = "Name == 'r0'") {
    wait_for_group();
    st_ = c_->path(1, "/var/qk/IW/log/classreg.status");
    stop_ = c_->path(1, "/var/qk/IW/log/classreg.stop");
    size_t n2_starts = received(2, "0x4020");
    std::vector<std::string> argv = {"qord_class_reg", "ZOV.TestGlobal", expression, st_, stop_};
    if (!selection.empty()) argv.push_back(selection);
    ASSERT_GT(c_->spawn(1, argv), 1) << c_->error();
    std::string text;
    ASSERT_TRUE(c_->until(
        [&] { return (text = qk::testing::read_file(st_)).rfind("registered", 0) == 0; }, 20000))
        << text << c_->log(1);
    ASSERT_TRUE(c_->until([&] { return received(1, "0x4020") >= 1; }, 15000)) << c_->logs();
    EXPECT_TRUE(c_->until([&] { return received(1, "0x4021") >= 1; }, 15000)) << c_->logs();
    ASSERT_TRUE(c_->until([&] { return received(2, "0x4020") > n2_starts; }, 15000)) << c_->logs();
    // n2 serves r0 itself unless its manager names yet another node.
    if (extra_[2].empty()) {
      EXPECT_EQ(received(3, "0x4020"), 0u);
    }
  }

  void unregister() {
    ASSERT_TRUE(qk::testing::write_file(stop_, ""));
    std::string text;
    EXPECT_TRUE(
        c_->until([&] { return (text = qk::testing::read_file(st_)) == "unregistered\n"; }, 20000))
        << text << c_->log(1);
  }

  // Waits until the client's record of what it heard satisfies `done`; `events` keeps the
  // record as last read, for the failure message and the checks after.
  template <class P>
  bool events_until(std::string& events, P done, int ms) {
    return c_->until([&] { return done(events = qk::testing::read_file(st_ + ".events")); }, ms);
  }
  static auto heard(const std::string& line) {
    return [line](const std::string& events) { return events.find(line) != std::string::npos; };
  }
  // `line` came after the answer to the client's query of the registration's state.
  static auto heard_after_query(const std::string& line) {
    return [line](const std::string& events) {
      size_t q = events.find("query ");
      return q != std::string::npos && events.find(line, q) != std::string::npos;
    };
  }

  std::string st_, stop_;
};

TEST_F(MovedToN2, ARegistrationFollowsAResourceItsManagerSaysMoved) {
  register_and_follow();
  if (HasFatalFailure()) return;
  // The registration's current state comes from n2, which watches r0 now: one answer that
  // stands for one event, and that event, from n2.
  std::string events;
  ASSERT_TRUE(events_until(events, heard("event n2 0\n"), 15000)) << events;
  ASSERT_TRUE(qk::testing::write_file(stop_ + ".query", ""));
  EXPECT_TRUE(events_until(events, heard_after_query("event n2 0\n"), 20000)) << events;
  EXPECT_NE(events.find("query 0 0:1\n"), std::string::npos) << events;
  // n1's own queries of r0 still answer.
  RunResult r = query(1, "Name::OpState");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("r0::"), std::string::npos) << r.out << r.err;
  // The client's unregistration ends the watch on n2 too.
  size_t n2_stops = received(2, "0x4021");
  unregister();
  EXPECT_TRUE(c_->until([&] { return received(2, "0x4021") > n2_stops; }, 15000)) << c_->logs();
}

TEST_F(MovedToN2, ARegistrationComesBackWhenTheNodeItFollowedIsLost) {
  register_and_follow();
  if (HasFatalFailure()) return;
  size_t n1_starts = received(1, "0x4020"), n1_stops = received(1, "0x4021");
  ASSERT_EQ(c_->kill(2, "qord", SIGKILL), 1);
  auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(c_->until([&] { return received(1, "0x4020") > n1_starts; }, 10000)) << c_->log(1);
  // Not before the redirect delay of 1 s.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  killed)
                .count(),
            1000);
  // The watch on n1 is the registration's: its unregistration ends it.
  unregister();
  EXPECT_TRUE(c_->until([&] { return received(1, "0x4021") > n1_stops; }, 15000)) << c_->logs();
}

// A registration of the class itself: n1's manager, once asked to watch the class's attribute,
// says that n2 serves the class now. The registration goes to n2 and, when n2 is lost, comes
// back to n1.
TEST_F(MovedToN2, AClassRegistrationFollowsItsClassAndComesBackWhenTheNodeIsLost) {
  register_and_follow("ClassState >= 0", "");
  if (HasFatalFailure()) return;
  size_t n1_starts = received(1, "0x4020"), n1_stops = received(1, "0x4021");
  ASSERT_EQ(c_->kill(2, "qord", SIGKILL), 1);
  EXPECT_TRUE(c_->until([&] { return received(1, "0x4020") > n1_starts; }, 10000)) << c_->log(1);
  // What the client hears, in order: n1's value, the suspension when n1's manager moved the
  // class, n2's value, the suspension when n2 was lost (naming n2), then n1's value again.
  const std::string want = "event n1 0\nevent n1 262165\nevent n2 0\nevent n2 262165\nevent n1 0\n";
  std::string events;
  EXPECT_TRUE(events_until(
      events, [&](const std::string& e) { return e.size() >= want.size(); }, 10000))
      << events;
  EXPECT_EQ(events, want);
  // The watch on n1 is the registration's again: its unregistration ends it.
  unregister();
  EXPECT_TRUE(c_->until([&] { return received(1, "0x4021") > n1_stops; }, 15000)) << c_->logs();
}

class MovedToN2ThenN3 : public MovedToN2 {
 protected:
  MovedToN2ThenN3() { extra_[2] = "moved_ntf 4020 " + hex_id(3) + "\n"; }
};

TEST_F(MovedToN2ThenN3, ARegistrationFollowsItsResourceFromAPeerToTheNextNode) {
  register_and_follow();
  if (HasFatalFailure()) return;
  // n2 stops watching r0 for n1's registration and n3's manager is asked to watch it.
  EXPECT_TRUE(c_->until([&] { return received(2, "0x4021") >= 1; }, 15000)) << c_->logs();
  ASSERT_TRUE(c_->until([&] { return received(3, "0x4020") >= 1; }, 15000)) << c_->logs();
  EXPECT_EQ(qk::testing::read_file(st_).rfind("registered", 0), 0u) << qk::testing::read_file(st_);
  // Nothing goes back to n1's manager: the registration stays where the resource is served.
  EXPECT_EQ(received(1, "0x4020"), 1u) << c_->logs();
  // What the client hears, in order: n1's value, the suspension when n1's manager moved r0,
  // n2's first value (it served r0 until its manager named n3; that value ends the
  // suspension), the suspension again with n2's event that named n3, then n3's value. The
  // client writes each line when it next dispatches, so the lines are waited for.
  std::string events;
  EXPECT_TRUE(events_until(events, heard("event n3 "), 10000)) << events;
  EXPECT_EQ(events, "event n1 0\nevent n1 262165\nevent n2 0\nevent n2 262165\nevent n3 0\n");
  // The client's unregistration reaches the node the registration followed to.
  size_t n3_stops = received(3, "0x4021");
  unregister();
  EXPECT_TRUE(c_->until([&] { return received(3, "0x4021") > n3_stops; }, 15000)) << c_->logs();
}

// n2's manager names n3 for r0 only once it is asked for r0's attributes, which the test does
// after the registration has come to n2. n1's link is slowed meanwhile, so that n1's query of
// the registration's state leaves before n2's event naming n3 arrives: n2, which no longer
// serves r0, answers n1 with n3, and n1 asks n3.
class MovedToN2ThenN3WhenAsked : public MovedToN2 {
 protected:
  MovedToN2ThenN3WhenAsked() { extra_[2] = "moved_ntf 4013 " + hex_id(3) + "\n"; }
  // Above every round trip over the slowed link (the engine's link checks take half of it).
  int token_ms() const override { return 4 * kDelayMs + 2000; }

  // Node k's trace as the report prints it.
  std::string trace(int k) {
    return qk::testing::run_program(
               {qk::testing::Node::bin("trcfmt"), c_->path(k, "/var/qk/IW/log/vk/trace")})
        .out;
  }

  // Below the half of the peer messages' time for an acknowledgement (three tries, 500 ms
  // apart), which a slowed round trip must stay within.
  static constexpr int kDelayMs = 500;
};

TEST_F(MovedToN2ThenN3WhenAsked, AQueryThatOvertakesTheMoveIsSentOnToTheNodeNamed) {
  if (!Cluster::impairment_available()) GTEST_SKIP() << "no vde_switch, wirefilter or tun";
  register_and_follow();
  if (HasFatalFailure()) return;
  std::string events;
  ASSERT_TRUE(events_until(events, heard("event n2 0\n"), 15000)) << events;
  EXPECT_EQ(received(3, "0x4020"), 0u) << "n3 is not asked before n2 names it";
  ASSERT_TRUE(c_->delay(1, kDelayMs)) << c_->error();
  // n2's manager answers the query of r0, then names n3; the client asks at once.
  RunResult r = query(2);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(qk::testing::write_file(stop_ + ".query", ""));
  // Every step over n1's link takes the delay: the deadline counts them.
  EXPECT_TRUE(events_until(events, heard_after_query("event n3 0\n"), 20000 + 8 * kDelayMs))
      << events;
  // One answer for one event, from n3, which watches r0 now.
  EXPECT_NE(events.find("query 0 0:1\n"), std::string::npos) << events;
  ASSERT_TRUE(c_->until([&] { return received(3, "0x4020") >= 1; }, 15000)) << c_->logs();
  // The way the query took: n2 no longer watched r0 for the registration when the query came
  // and named n3 in its answer, and n1 sent the query on there. (Had n1 asked after n2's event
  // came, more than the link's delay after the move, it would have asked n3 at once.)
  std::string t1 = trace(1), t2 = trace(2);
  EXPECT_NE(t2.find("reg: event query of registration"), std::string::npos)
      << "n1 asked more than " << kDelayMs << " ms after n2's manager named n3\n"
      << t2;
  EXPECT_NE(t2.find(" names node 3\n"), std::string::npos) << t2;
  size_t sent = 0;
  for (size_t at = t1.find(" kind 11 class 101 -> 2"); at != std::string::npos;
       at = t1.find(" kind 11 class 101 -> 2", at + 1))
    ++sent;
  EXPECT_EQ(sent, 2u) << "routed to n2, then on to n3\n" << t1;
  c_->clear_impairment(1);
  unregister();
}

}  // namespace
