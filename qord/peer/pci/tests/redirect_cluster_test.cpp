// Three test hosts of one peer domain whose test managers serve a class that any node may
// serve (the same resources, with the same handles, on every node). A manager answers a query
// of a resource with the node that serves it now; qord forwards the query there, takes it back
// when that node is lost, and stops a loop of nodes naming each other at the hop limit. A group
// of several commands follows its resource the same way.
#include <chrono>
#include <cstdio>

#include "qord/peer/pci/tests/redirect_hosts.h"

namespace {

using qk::qord_peer_test::Redirect;
using qk::testing::RunResult;

class RedirectToN2 : public Redirect {
 protected:
  RedirectToN2() { moves_[1] = 2; }
};

// n1's manager says n2 serves the resource: the query is answered by n2's manager. Once qord on
// n2 is killed, the query forwarded there comes back to n1 after the redirect delay; n1's
// manager still names n2, so after the last hop the client gets 2610-426 naming n1.
TEST_F(RedirectToN2, AQueryFollowsItsResourceAndComesBackWhenTheNodeIsLost) {
  wait_for_group();
  RunResult r;
  ASSERT_TRUE(c_->until([&] { return (r = query(1)).out.find(id_text(2)) != std::string::npos; },
                        30000, 500))
      << r.out << r.err << c_->logs();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(id_text(1)), std::string::npos) << r.out;
  EXPECT_GE(received(2, "0x4013"), 1u);

  ASSERT_EQ(c_->kill(2, "qord", SIGKILL), 1);
  ASSERT_TRUE(c_->until([&] { return group_line(1).find("n2") == std::string::npos; }, 10000, 100))
      << group_line(1);
  size_t asked = received(1, "0x4013");
  auto start = std::chrono::steady_clock::now();
  r = query(1);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("2610-426"), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("on node n1"), std::string::npos) << r.out << r.err;
  // With three nodes a command has four hops: n1's manager is asked four times, and three
  // forwards to the lost n2 are taken back, each after the redirect delay of 1 s.
  EXPECT_EQ(received(1, "0x4013") - asked, 4u);
  EXPECT_GE(took.count(), 3000);
  EXPECT_LT(took.count(), 15000);
}

class Loop : public Redirect {
 protected:
  Loop() {
    moves_[1] = 2;
    moves_[2] = 1;
  }
};

// n1 and n2 each name the other: with three nodes a command has four hops, so n1's manager is
// asked three times and n2's twice before n1 answers that the resource is not available.
TEST_F(Loop, AForwardingLoopEndsAtTheHopLimit) {
  wait_for_group();
  size_t n1 = received(1, "0x4013"), n2 = received(2, "0x4013"), n3 = received(3, "0x4013");
  RunResult r = query(1);
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("2610-426"), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("on node n1"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(received(1, "0x4013") - n1, 3u);
  EXPECT_EQ(received(2, "0x4013") - n2, 2u);
  EXPECT_EQ(received(3, "0x4013"), n3);
  // Both resources at once: each goes round on its own within one message to n2.
  n1 = targets(1, "0x4013");
  n2 = targets(2, "0x4013");
  r = query(1, "Name", "Name!=''");
  size_t shown = 0;
  for (size_t at = (r.out + r.err).find("2610-426"); at != std::string::npos;
       at = (r.out + r.err).find("2610-426", at + 1))
    ++shown;
  EXPECT_EQ(shown, 2u) << r.out << r.err;
  EXPECT_EQ(targets(1, "0x4013") - n1, 6u);
  EXPECT_EQ(targets(2, "0x4013") - n2, 4u);
  // n3's manager serves the resource itself: n3 answers with its own node.
  r = query(3);
  EXPECT_NE(r.out.find(id_text(3)), std::string::npos) << r.out << r.err;
}

// An ordered group of commands from n1's client for resource r0 (one request of several
// commands), whose managers name another node for the action: how many answers the client gets
// and of what kind, and how many of the group's commands each node's manager was given. The
// daemon gives a manager every command of a group for every resource the group names, here r0
// once per command, so a group of n commands gets n x n answers wherever it runs.
class GroupRedirect : public Redirect {
 protected:
  struct Outcome {
    size_t ok = 0, unavailable = 0;
    std::string text;
  };
  Outcome run_group(int commands) {
    Outcome o;
    std::string out = c_->path(1, "/var/qk/IW/log/group.out");
    RunResult r = c_->on(1,
                         {"qord_group_invoke", "ZOV.TestGlobal", "Name=='r0'", "Echo",
                          std::to_string(commands), out},
                         30000);
    o.text = qk::testing::read_file(out) + r.out + r.err;
    for (size_t at = o.text.find("answer 0 "); at != std::string::npos;
         at = o.text.find("answer 0 ", at + 1))
      ++o.ok;
    for (size_t at = o.text.find("2610-426"); at != std::string::npos;
         at = o.text.find("2610-426", at + 1))
      ++o.unavailable;
    EXPECT_NE(o.text.find("done 0"), std::string::npos) << o.text;
    return o;
  }
};

// One case of a group: the script lines of n1's and n2's managers (with the node they name),
// the group's size, and what comes of it.
struct GroupCase {
  const char* name;
  const char* script1;  // "%s" stands for the node id named
  int names1;
  const char* script2;
  int names2;
  int commands;
  size_t ok, unavailable;  // answers the client gets
  size_t given1, given2;   // commands n1's and n2's managers are given
};

class Groups : public GroupRedirect, public ::testing::WithParamInterface<GroupCase> {
 protected:
  Groups() {
    const GroupCase& g = GetParam();
    auto line = [](const char* fmt, int k) {
      if (!*fmt) return std::string();
      char t[120];
      std::snprintf(t, sizeof t, fmt, hex_id(k).c_str());
      return std::string(t) + "\n";
    };
    extra_[1] = line(g.script1, g.names1);
    extra_[2] = line(g.script2, g.names2);
  }
};

// n2 serves: n1's manager says so for the action, and the whole group goes to n2, whose manager
// runs it; the client gets every answer from n2. From the second command: n1's manager runs the
// first and names n2 for the second, the group goes on from there, and n2's answers to the
// first command are not passed on. A loop: n1 and n2 name each other; with three nodes a group
// has four hops (n1's manager is given the group three times, n2's twice) and every answer is
// that the resource is not available on n1. n3 is never asked.
TEST_P(Groups, AGroupOfCommandsFollowsItsResource) {
  const GroupCase& g = GetParam();
  wait_for_group();
  size_t n1 = received(1, "0x4011"), n2 = received(2, "0x4011"), n3 = received(3, "0x4011");
  Outcome o = run_group(g.commands);
  EXPECT_EQ(o.ok, g.ok) << o.text << c_->logs();
  EXPECT_EQ(o.unavailable, g.unavailable) << o.text;
  if (g.unavailable) {
    EXPECT_NE(o.text.find("on node n1"), std::string::npos) << o.text;
  }
  EXPECT_EQ(received(1, "0x4011") - n1, g.given1);
  EXPECT_EQ(received(2, "0x4011") - n2, g.given2);
  EXPECT_EQ(received(3, "0x4011"), n3);
}

INSTANTIATE_TEST_SUITE_P(
    Redirect, Groups,
    ::testing::Values(GroupCase{"ServedOnN2", "move 4011 %s", 2, "", 0, 3, 9, 0, 3, 3},
                      GroupCase{"FromTheSecondCommand", "move_from 4011 1 %s", 2, "", 0, 2, 4, 0, 2,
                                2},
                      GroupCase{"Loop", "move 4011 %s", 2, "move 4011 %s", 1, 2, 0, 4, 6, 4}),
    [](const ::testing::TestParamInfo<GroupCase>& i) { return std::string(i.param.name); });

}  // namespace
