// The peer domain's node table changed under a registration, on three test hosts (see
// peer_events_hosts.h): a client on n1 registers by selection over the test class on all nodes;
// n3's qord stopped and n3 removed from the tables of n1 and n2 → n3's resources leave the
// registration (the client hears of each) and n1 no longer counts n3 as a node of the domain;
// n3 added again and its qord started → the registration extends to n3's resources again.
// The managers hear of each change of the daemon's modes (here: n1 made the distinguished
// daemon of a management domain and then no longer).
#include "qord/peer/pci/tests/peer_events_hosts.h"

namespace {

using qk::qord_peer_test::Event;
using qk::qord_peer_test::kNodeId;
using qk::qord_peer_test::PeerEvents;
using qk::testing::Cluster;
using qk::testing::RunResult;

class PeerTables : public PeerEvents {
 protected:
  const char* manager_properties() const override { return "ReqClCfgStat"; }

  // Hands node k's qord a peer-domain table of the given nodes.
  void table(int k, std::initializer_list<int> nodes) {
    std::vector<std::string> argv{"qord_peer_table", "nodes"};
    for (int n : nodes) {
      char e[64];
      std::snprintf(e, sizeof e, "%llx:%d:%s", static_cast<unsigned long long>(kNodeId + n), n,
                    Cluster::hostname(n).c_str());
      argv.push_back(e);
    }
    RunResult r = c_->on(k, argv, 20000, {"QK_CLUSTER_NAME=d3"});
    ASSERT_EQ(r.status, 0) << r.out << r.err << c_->log(k)
                           << qk::testing::read_file(c_->path(k, "/var/qk/IW/log/vk/default"));
  }

  // Sets resource `index`'s OpState on node k to `on` and `off` by turns until the watcher on
  // n1 hears `on` from k (a change it heard after its next turn still counts). A node back in
  // the tables carries the registration again only once its qord has joined the group and the
  // registration has reached it: a few membership rounds, more on a busy machine.
  bool toggle_until_heard(int k, int index, const char* on, const char* off, size_t from) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10 * c_->detect_ms());
    for (int i = 0;; ++i) {
      if (!tell(k, "set " + std::to_string(index) + " OpState " + (i % 2 ? off : on))) return false;
      if (event_of("n" + std::to_string(k), unsigned(index + 1), on, from, 200)) return true;
      if (std::chrono::steady_clock::now() > until) return false;
    }
  }

  // The cluster configuration statuses node k's manager was told of.
  std::vector<unsigned> statuses(int k) {
    std::vector<unsigned> v;
    std::istringstream in(
        qk::testing::read_file(c_->path(k, "/var/qk/IW/log/vk/ZOV.TestRM/received")));
    std::string line;
    while (std::getline(in, line)) {
      unsigned value = 0;
      if (std::sscanf(line.c_str(), "ntf %*s kind=2 value=%u", &value) == 1) v.push_back(value);
    }
    return v;
  }
};

TEST_F(PeerTables, ANodeRemovedLeavesTheRegistrationAndOneAddedJoinsIt) {
  ASSERT_NE(group_of_three(), "") << c_->logs();
  Listing l;
  ASSERT_TRUE(
      c_->until([&] { return (l = list(1)).resources == 9 && l.errors.empty(); }, 30000, 500))
      << l.raw << c_->logs();
  watch("OpState > 5", "");
  ASSERT_TRUE(c_->until([&] { return received(3, "0x4020") > 0; }, 15000)) << records();
  ASSERT_TRUE(tell(3, "set 0 OpState 9"));
  ASSERT_TRUE(event_of("n3", 1, "9", 0, 5000)) << records() << c_->logs();

  // n3's qord stops; n3 leaves the tables of n1 and n2: each of its resources leaves the
  // registration with an unassignment event (no longer matching), and n1 lists only n1's and
  // n2's resources, without an error for n3.
  ASSERT_EQ(c_->kill(3, "qord", SIGKILL), 1);
  ASSERT_TRUE(c_->until([&] { return !reaches(1, 3); }, 10000)) << c_->logs();
  size_t from = events().size();
  table(1, {1, 2});
  table(2, {1, 2});
  constexpr unsigned kUnassignNoMatch = 0x20 | 0x80;
  ASSERT_TRUE(c_->until(
      [&] {
        std::vector<Event> v = events();
        size_t n = 0;
        for (size_t i = from; i < v.size(); ++i)
          n += v[i].node == "n3" && (v[i].flags & kUnassignNoMatch) == kUnassignNoMatch;
        return n == 3;
      },
      10000))
      << records() << c_->logs();
  ASSERT_TRUE(
      c_->until([&] { return (l = list(1)).resources == 6 && l.errors.empty(); }, 10000, 200))
      << l.raw << c_->logs();

  // n3 back in the tables and its qord started: the registration reaches n3's resources again.
  table(1, {1, 2, 3});
  table(2, {1, 2, 3});
  size_t starts = received(3, "0x4020");
  ASSERT_EQ(c_->start_subsystem(3, "qkqor").status, 0) << c_->log(3);
  ASSERT_TRUE(c_->until([&] { return received(3, "0x4020") > starts; }, 30000))
      << records() << "n1's group: " << state_line(1) << "\nn3's group: " << state_line(3) << "\n"
      << c_->logs();
  from = events().size();
  EXPECT_TRUE(toggle_until_heard(3, 1, "8", "1", from)) << records() << c_->logs();
  EXPECT_TRUE(
      c_->until([&] { return (l = list(1)).resources == 9 && l.errors.empty(); }, 10000, 200))
      << l.raw;

  // Modes: n1 becomes the distinguished daemon of a management domain, then no longer; its
  // manager is told the status each time (0x1000 | the mode bits: 1 peer domain, 2 DD).
  size_t before = statuses(1).size();
  RunResult r = c_->on(1, {"qord_peer_table", "dd", "on"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = c_->on(1, {"qord_peer_table", "dd", "off"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<unsigned> st;
  EXPECT_TRUE(c_->until([&] { return (st = statuses(1)).size() >= before + 2; }, 10000))
      << records();
  if (st.size() >= before + 2) {
    EXPECT_EQ(st[before], 0x1000u | 0x3u);
    EXPECT_EQ(st[before + 1], 0x1000u | 0x1u);
  }
}

// A registration whose selection names nodes follows the tables: n3 removed and added again,
// the registration's nodes take n3 in again (its selection is validated anew), so n3's qord
// gets the registration when it comes back. n1, not named, never watches anything for it.
TEST_F(PeerTables, ASelectionNamingANodeTakesItInAgainWhenTheTablesDo) {
  ASSERT_NE(group_of_three(), "") << c_->logs();
  Listing l;
  ASSERT_TRUE(
      c_->until([&] { return (l = list(1)).resources == 9 && l.errors.empty(); }, 30000, 500))
      << l.raw << c_->logs();
  watch("OpState > 5", "", "NodeNameList |< {\"n2\",\"n3\"}");
  ASSERT_TRUE(c_->until([&] { return received(2, "0x4020") && received(3, "0x4020"); }, 15000))
      << records();
  EXPECT_EQ(received(1, "0x4020"), 0u) << records();
  ASSERT_TRUE(tell(3, "set 2 OpState 9"));
  ASSERT_TRUE(event_of("n3", 3, "9", 0, 5000)) << records() << c_->logs();

  ASSERT_EQ(c_->kill(3, "qord", SIGKILL), 1);
  ASSERT_TRUE(c_->until([&] { return !reaches(1, 3); }, 10000)) << c_->logs();
  table(1, {1, 2});
  table(2, {1, 2});
  table(1, {1, 2, 3});
  table(2, {1, 2, 3});
  size_t starts = received(3, "0x4020");
  ASSERT_EQ(c_->start_subsystem(3, "qkqor").status, 0) << c_->log(3);
  ASSERT_TRUE(c_->until([&] { return received(3, "0x4020") > starts; }, 30000))
      << records() << "n1's group: " << state_line(1) << "\nn3's group: " << state_line(3) << "\n"
      << c_->logs();
  size_t from = events().size();
  EXPECT_TRUE(toggle_until_heard(3, 0, "7", "1", from)) << records() << c_->logs();
  EXPECT_EQ(received(1, "0x4020"), 0u) << records();
}

}  // namespace
