// Events across the peer domain on three test hosts (cluster engine, group services, process
// controller, qord and the event tests' manager with 3 resources on every host): a client on n1
// registers an event by selection over the test class on all nodes; a value changed on n3 or n2
// reaches the client with the node's name; n3's qord killed and started again rejoins the peer
// group and events from n3's resources reach the client again within 2 s; the client's
// unregistration leaves no registration and no watched value on n2 or n3.
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "qord/peer/pci/tests/peer_group_hosts.h"

namespace {

using qk::qord_peer_test::PeerGroup;
using qk::testing::Cluster;
using qk::testing::RunResult;
using clk = std::chrono::steady_clock;

struct Event {
  std::string node;
  unsigned flags = 0;
  int error = 0;
  unsigned rsrc = 0;  // the resource's index in its manager (1-based)
  std::string value;
};

class PeerEvents : public PeerGroup {
 protected:
  const char* manager_program() const override { return "qord_events_rm"; }

  // One change line to node k's manager, through its control FIFO (opened without waiting for
  // a reader: the manager may be starting).
  bool tell(int k, const std::string& line) {
    std::string fifo = c_->path(k, "/var/qk/IW/run/vk/ZOV.TestRM/control");
    std::string l = line + "\n";
    return c_->until(
        [&] {
          int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) return false;
          bool ok = write(fd, l.data(), l.size()) == ssize_t(l.size());
          close(fd);
          return ok;
        },
        5000, 50);
  }

  // The watcher on n1: registered over the test class on all nodes.
  void watch(const std::string& expr, const std::string& rearm) {
    out_ = c_->path(1, "/var/qk/IW/log/watch.out");
    stop_ = c_->path(1, "/var/qk/IW/log/watch.stop");
    ASSERT_GT(c_->spawn(1, {"qord_event_watch", "ZOV.Test", "", expr, rearm, out_, stop_}), 1)
        << c_->error();
    std::string text;
    ASSERT_TRUE(c_->until(
        [&] { return (text = qk::testing::read_file(out_)).rfind("registered", 0) == 0; }, 20000))
        << text << c_->log(1);
  }

  std::vector<Event> events() {
    std::vector<Event> v;
    std::istringstream in(qk::testing::read_file(out_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("event ", 0) != 0) continue;
      std::istringstream w(line.substr(6));
      Event e;
      std::string flags;
      w >> e.node >> flags >> e.error >> e.rsrc >> e.value;
      e.flags = unsigned(std::stoul(flags, nullptr, 16));
      v.push_back(e);
    }
    return v;
  }

  // Waits for an event of a node's resource with a value (after the first `from` events).
  bool event_of(const std::string& node, unsigned rsrc, const std::string& value, size_t from,
                int deadline_ms, size_t* at = nullptr) {
    return c_->until(
        [&] {
          std::vector<Event> v = events();
          for (size_t i = from; i < v.size(); ++i)
            if (v[i].node == node && v[i].rsrc == rsrc && v[i].value == value && v[i].error == 0) {
              if (at) *at = i;
              return true;
            }
          return false;
        },
        deadline_ms, 20);
  }

  // Registrations and instances node k's qord holds for registrations (from its long status's
  // counters: registered less unregistered, assigned less unassigned).
  std::pair<long, long> held(int k) {
    long c[4] = {counter(k, "Events regstrd"), counter(k, "Events unregstrd"),
                 counter(k, "Insts assigned"), counter(k, "Insts unassigned")};
    for (long x : c)
      if (x < 0) return {-1, -1};
    return {c[0] - c[1], c[2] - c[3]};
  }

  // What each host's manager received, for failure messages.
  std::string records() {
    std::string all;
    for (int k = 1; k <= 3; ++k)
      all += "--- n" + std::to_string(k) + " received ---\n" +
             qk::testing::read_file(c_->path(k, "/var/qk/IW/log/vk/ZOV.TestRM/received"));
    return all + qk::testing::read_file(out_);
  }

  std::string out_, stop_;
};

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
  ASSERT_TRUE(c_->until([&] { return group_line(1).find("n3") == std::string::npos; }, 10000))
      << group_line(1) << c_->logs();
  ASSERT_EQ(c_->start_subsystem(3, "qkqor").status, 0) << c_->log(3);
  ASSERT_TRUE(c_->until([&] { return group_line(1).find("n3") != std::string::npos; }, 30000, 20))
      << group_line(1) << c_->logs();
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
