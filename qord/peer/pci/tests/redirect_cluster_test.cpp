// Three test hosts of one peer domain whose test managers serve a class that any node may
// serve (the same resources, with the same handles, on every node). A manager answers a query
// of a resource with the node that serves it now; qord forwards the query there, takes it back
// when that node is lost, and stops a loop of nodes naming each other at the hop limit. A group
// of several commands follows its resource the same way, and a group of class actions its class.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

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
  ASSERT_TRUE(c_->until([&] { return !reaches(1, 2); }, 10000, 100)) << c_->logs();
  size_t asked = received(1, "0x4013");
  auto start = std::chrono::steady_clock::now();
  r = query(1);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("2610-426"), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("on node n1"), std::string::npos) << r.out << r.err;
  // With three nodes a command has four hops: n1's manager is asked four times, and three
  // forwards to the lost n2 are taken back, each after the redirect delay of 1 s. The
  // scheduler runs an action that is due within its batch window (50 ms) with the ones due
  // before it, so each delay may end up to that much early.
  EXPECT_EQ(received(1, "0x4013") - asked, 4u);
  EXPECT_GE(took.count(), 3 * (1000 - 50));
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

// An ordered group of commands from n1's client (one request of several commands), whose
// managers may name another node for the action: how many answers the client gets and of what
// kind, and on which resources each node's manager acted. Each command acts on the resource it
// names, once: a manager is given each command with that command's resource alone, here or on
// the node the resource went to.
class GroupRedirect : public Redirect {
 protected:
  struct Outcome {
    size_t ok = 0, unavailable = 0;
    std::string text;
  };
  Outcome run_group(const std::string& selection, int commands,
                    const std::string& action = "Echo") {
    Outcome o;
    std::string out = c_->path(1, "/var/qk/IW/log/group.out");
    RunResult r = c_->on(
        1,
        {"qord_group_invoke", "ZOV.TestGlobal", selection, action, std::to_string(commands), out},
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
  std::string record(int k) {
    return qk::testing::read_file(c_->path(k, "/var/qk/IW/log/vk/ZOV.TestRM/received"));
  }
  // The extra script lines of n1's and n2's managers: each a line whose "%s" stands for the
  // node id it names (names1, names2), none where the line is empty.
  void name_in_scripts(const char* script1, int names1, const char* script2, int names2) {
    auto line = [](const char* fmt, int k) {
      if (!*fmt) return std::string();
      char t[120];
      std::snprintf(t, sizeof t, fmt, hex_id(k).c_str());
      return std::string(t) + "\n";
    };
    extra_[1] = line(script1, names1);
    extra_[2] = line(script2, names2);
  }
  // The resource indexes node k's manager was given the action for since `before` (its record
  // as it was), one per command and resource, in ascending order.
  static std::string acted(const std::string& now, size_t before) {
    std::multiset<unsigned long> got;
    for (size_t at = now.find("cmd 0x4011", before); at != std::string::npos;
         at = now.find("cmd 0x4011", at + 1)) {
      size_t end = now.find('\n', at);
      size_t r = now.find(" r=", at);
      if (r == std::string::npos || r > end) continue;
      for (const char* p = now.c_str() + r + 3; *p && *p != '\n';) {
        char* next = nullptr;
        got.insert(std::strtoul(p, &next, 10));
        p = *next == ',' ? next + 1 : next;
      }
    }
    std::string text;
    for (unsigned long i : got) text += (text.empty() ? "" : " ") + std::to_string(i);
    return text;
  }
};

// One case of a group: the script lines of n1's and n2's managers (with the node they name),
// the resources the group's commands name (";" between commands, taken round) and their number,
// and what comes of it.
struct GroupCase {
  const char* name;
  const char* script1;  // "%s" stands for the node id named
  int names1;
  const char* script2;
  int names2;
  const char* selection;
  int commands;
  size_t ok, unavailable;  // answers the client gets
  const char* acted1;      // resource indexes (r0 is 1) n1's manager acted on
  const char* acted2;      // and n2's
};

class Groups : public GroupRedirect, public ::testing::WithParamInterface<GroupCase> {
 protected:
  Groups() {
    const GroupCase& g = GetParam();
    name_in_scripts(g.script1, g.names1, g.script2, g.names2);
  }
};

// Served here: n1's manager runs each command once on its resource. Served on n2: n1's manager
// names n2 for each command, each follows its resource to n2, whose manager runs it. From the
// second command: n1's manager runs the first and names n2 for the second, which alone goes
// on to n2. A loop: n1 and n2 name each other; with three nodes each command has four hops
// (n1's manager is given it three times, n2's twice) and is answered that the resource is not
// available on n1. Resources of their own: each command runs on its own resource only; with
// r1 served on n2, the command for r1 goes there and those for r0 stay. n3 is never asked.
TEST_P(Groups, EachCommandActsOnceOnTheResourceItNames) {
  const GroupCase& g = GetParam();
  wait_for_group();
  std::string before1 = record(1), before2 = record(2);
  size_t n3 = received(3, "0x4011");
  Outcome o = run_group(g.selection, g.commands);
  EXPECT_EQ(o.ok, g.ok) << o.text << c_->logs();
  EXPECT_EQ(o.unavailable, g.unavailable) << o.text;
  if (g.unavailable) {
    EXPECT_NE(o.text.find("on node n1"), std::string::npos) << o.text;
  }
  // Every answer has come once the client's call returned; what the managers were given is in
  // their records by then as well.
  EXPECT_EQ(acted(record(1), before1.size()), g.acted1) << record(1);
  EXPECT_EQ(acted(record(2), before2.size()), g.acted2) << record(2);
  EXPECT_EQ(received(3, "0x4011"), n3);
}

INSTANTIATE_TEST_SUITE_P(
    Redirect, Groups,
    ::testing::Values(
        GroupCase{"OneResourceServedHere", "", 0, "", 0, "Name=='r0'", 3, 3, 0, "1 1 1", ""},
        GroupCase{"OneResourceServedOnN2", "move 4011 %s", 2, "", 0, "Name=='r0'", 3, 3, 0, "1 1 1",
                  "1 1 1"},
        GroupCase{"FromTheSecondCommand", "move_from 4011 1 %s", 2, "", 0, "Name=='r0'", 2, 2, 0,
                  "1 1", "1"},
        GroupCase{"Loop", "move 4011 %s", 2, "move 4011 %s", 1, "Name=='r0'", 2, 0, 2,
                  "1 1 1 1 1 1", "1 1 1 1"},
        GroupCase{"ResourcesOfTheirOwn", "", 0, "", 0, "Name=='r0';Name=='r1'", 2, 2, 0, "1 2", ""},
        GroupCase{"ResourcesOfTheirOwnOneServedOnN2", "move_index 4011 2 %s", 2, "", 0,
                  "Name=='r0';Name=='r1'", 3, 3, 0, "1 1 2", "2"}),
    [](const ::testing::TestParamInfo<GroupCase>& i) { return std::string(i.param.name); });

// A group of class actions from n1's client (an unordered one: an ordered group holds no command
// for a class). Each command follows the class to the node that n1's manager names, whose manager
// runs it; n2 naming n3 in turn tells n1, which sends the command on to n3. n1 and n2 naming each
// other: each command has four hops (n1's manager is given it three times, n2's twice) and is
// answered that the class is not available on n1.
struct ClassGroupCase {
  const char* name;
  const char* script1;  // "%s" stands for the node id named
  int names1;
  const char* script2;
  int names2;
  size_t ok, unavailable;  // answers the client gets
  size_t ran[4];           // commands node k's manager was given
};

class ClassGroups : public GroupRedirect, public ::testing::WithParamInterface<ClassGroupCase> {
 protected:
  ClassGroups() {
    const ClassGroupCase& g = GetParam();
    name_in_scripts(g.script1, g.names1, g.script2, g.names2);
  }
  // The class-action commands node k's manager was given since `before` (its record as it was).
  size_t class_commands(int k, size_t before) {
    std::string now = record(k);
    size_t n = 0;
    for (size_t at = now.find("cmd 0x4011", before); at != std::string::npos;
         at = now.find("cmd 0x4011", at + 1)) {
      size_t end = now.find('\n', at);
      size_t c = now.find(" c=", at);
      if (c != std::string::npos && c < end) n += std::strtoul(now.c_str() + c + 3, nullptr, 10);
    }
    return n;
  }
};

TEST_P(ClassGroups, EachCommandFollowsTheClassToTheNodeThatServesIt) {
  const ClassGroupCase& g = GetParam();
  wait_for_group();
  size_t before[4] = {0, record(1).size(), record(2).size(), record(3).size()};
  Outcome o = run_group("class", 3, "configCoordinationAll");
  EXPECT_EQ(o.ok, g.ok) << o.text << c_->logs();
  EXPECT_EQ(o.unavailable, g.unavailable) << o.text;
  EXPECT_EQ(o.text.find("unanswered"), std::string::npos) << o.text;
  if (g.unavailable) {
    EXPECT_NE(o.text.find("on node n1"), std::string::npos) << o.text;
  }
  for (int k = 1; k <= 3; ++k)
    EXPECT_EQ(class_commands(k, before[k]), g.ran[k]) << "n" << k << "\n" << record(k);
}

INSTANTIATE_TEST_SUITE_P(
    Redirect, ClassGroups,
    ::testing::Values(
        ClassGroupCase{"ServedHere", "", 0, "", 0, 3, 0, {0, 3, 0, 0}},
        ClassGroupCase{"ServedOnN2", "move 4011 %s", 2, "", 0, 3, 0, {0, 3, 3, 0}},
        ClassGroupCase{"OnToN3", "move 4011 %s", 2, "move 4011 %s", 3, 3, 0, {0, 3, 3, 3}},
        ClassGroupCase{"Loop", "move 4011 %s", 2, "move 4011 %s", 1, 0, 3, {0, 9, 6, 0}}),
    [](const ::testing::TestParamInfo<ClassGroupCase>& i) { return std::string(i.param.name); });

}  // namespace
