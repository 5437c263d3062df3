// Events across the peer domain on three test hosts (cluster engine, group services, process
// controller, qord and the event tests' manager with 3 resources on every host): a client on n1
// registers an event by selection over the test class on all nodes; a value changed on n3 or n2
// reaches the client with the node's name; n3's qord killed and started again rejoins the peer
// group and events from n3's resources reach the client again within 2 s; the client's
// unregistration leaves no registration and no watched value on n2 or n3.
#include "qord/peer/pci/tests/peer_events_hosts.h"

namespace {

using qk::qord_peer_test::PeerEvents;
using qk::testing::Cluster;
using qk::testing::RunResult;
using clk = std::chrono::steady_clock;

TEST_F(PeerEvents, PeersEventsReachTheClientAgainAfterRejoinAndEndWithIt) {
  ASSERT_NE(group_of_three(), "") << c_->logs();
  Listing l;
  ASSERT_TRUE(
      c_->until([&] { return (l = list(1)).resources == 9 && l.errors.empty(); }, 30000, 500))
      << l.raw << c_->logs();
  watch("OpState > 5", "OpState < 3");
  // Every host's manager watches its resources' values for the registration.
  ASSERT_TRUE(c_->until(
      [&] { return received(1, "0x4020") && received(2, "0x4020") && received(3, "0x4020"); },
      15000))
      << records() << c_->logs();

  // A value on n3, then one on n2: each reaches the client, named by its node; the rearm
  // expression's event comes back the same way.
  struct Change {
    int host;
    unsigned rsrc;
    const char* value;
    unsigned rearm;  // the event's rearm flag
  };
  const Change changes[] = {{3, 2, "9", 0}, {2, 1, "7", 0}, {3, 2, "1", 1}, {1, 3, "8", 0}};
  for (const Change& ch : changes) {
    size_t from = events().size(), at = 0;
    ASSERT_TRUE(tell(ch.host, "set " + std::to_string(ch.rsrc - 1) + " OpState " + ch.value));
    ASSERT_TRUE(event_of(Cluster::hostname(ch.host), ch.rsrc, ch.value, from, 5000, &at))
        << "n" << ch.host << " r" << ch.rsrc - 1 << "=" << ch.value << "\n"
        << qk::testing::read_file(out_) << c_->logs();
    EXPECT_EQ(events()[at].flags & 0x1, ch.rearm) << qk::testing::read_file(out_);
  }

  // n3's qord killed: n3 leaves the group; started again, it rejoins, and the registration is
  // extended to it again: a value set there reaches the client within 2 s of the rejoin.
  ASSERT_EQ(c_->kill(3, "qord", SIGKILL), 1);
  ASSERT_TRUE(c_->until([&] { return !reaches(1, 3); }, 10000)) << c_->logs();
  ASSERT_EQ(c_->start_subsystem(3, "qkqor").status, 0) << c_->log(3);
  ASSERT_TRUE(c_->until([&] { return reaches(1, 3); }, 30000, 20)) << c_->logs();
  auto rejoined = clk::now();
  size_t from = events().size();
  bool got = false;
  for (int i = 0; i < 100 && !got; ++i) {
    ASSERT_TRUE(tell(3, std::string("set 2 OpState ") + (i % 2 ? "1" : "9")));
    got = event_of("n3", 3, "9", from, 100);
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - rejoined);
  ASSERT_TRUE(got) << qk::testing::read_file(out_) << c_->logs();
  EXPECT_LT(took.count(), 2000) << "events from n3 came back " << took.count()
                                << " ms after its rejoin";

  // The client unregisters: nothing of the registration remains on n2 or n3, and their
  // managers were told to stop watching.
  size_t stops2 = received(2, "0x4021"), stops3 = received(3, "0x4021");
  ASSERT_TRUE(qk::testing::write_file(stop_, ""));
  std::string text;
  ASSERT_TRUE(c_->until(
      [&] {
        text = qk::testing::read_file(out_);
        return text.find("unregistered\n") != std::string::npos;
      },
      20000))
      << text << c_->log(1);
  for (int k = 2; k <= 3; ++k) {
    std::pair<long, long> h;
    EXPECT_TRUE(c_->until(
        [&] {
          return (h = held(k)) == std::pair<long, long>{0, 0};
        },
        10000))
        << "n" << k << " holds " << h.first << " registrations, " << h.second << " instances";
  }
  EXPECT_TRUE(c_->until(
      [&] { return received(2, "0x4021") > stops2 && received(3, "0x4021") > stops3; }, 10000))
      << c_->logs();
}

}  // namespace
