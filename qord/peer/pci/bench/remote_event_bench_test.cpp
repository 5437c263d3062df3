// Remote event latency on three test hosts (see peer_events_hosts.h): the time from a value
// change written to n3's manager to the callback of a client on n1 registered by selection
// over the test class on all nodes, against the same path on n1 alone (a change written to
// n1's manager) measured in the same run, changes of the two taking turns. Prints the medians
// over 1 000 events each and their ratio (target: remote at most 4 times local).
//
// Both times are read on the monotonic clock, which the test hosts share with this process:
// the change's time is taken before its line is written, the callback's by the client.
#include <time.h>

#include <algorithm>
#include <fstream>

#include "bench/common/ratio.h"
#include "qord/peer/pci/tests/peer_events_hosts.h"

namespace {

using qk::qord_peer_test::PeerEvents;
using qk::testing::Cluster;

constexpr int kEvents = 1000;

int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class RemoteEventBench : public PeerEvents {
 protected:
  // The next event line of a node, read on from where the last call stopped; its callback time,
  // or -1 when none came within the deadline.
  int64_t next_event_ns(const std::string& node, int deadline_ms) {
    int64_t until = mono_ns() + int64_t(deadline_ms) * 1000000;
    while (mono_ns() < until) {
      std::ifstream in(out_);
      in.seekg(read_at_);
      std::string line;
      while (std::getline(in, line)) {
        if (in.eof()) break;  // a line still being written
        read_at_ = in.tellg();
        std::istringstream w(line);
        std::string word, who, flags, error, rsrc, value;
        long long ns = 0;
        if (w >> word >> who >> flags >> error >> rsrc >> value >> ns && word == "event" &&
            who == node && error == "0")
          return ns;
      }
      timespec pause{0, 100000};
      nanosleep(&pause, nullptr);
    }
    return -1;
  }
  std::streamoff read_at_ = 0;
};

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

TEST_F(RemoteEventBench, RemoteEventLatencyAgainstLocal) {
  ASSERT_NE(group_of_three(), "") << c_->logs();
  Listing l;
  ASSERT_TRUE(
      c_->until([&] { return (l = list(1)).resources == 9 && l.errors.empty(); }, 30000, 500))
      << l.raw << c_->logs();
  watch("OpState > 0", "");
  ASSERT_TRUE(c_->until([&] { return received(1, "0x4020") && received(3, "0x4020"); }, 15000))
      << records();
  // Every change is true for the expression: one event each.
  std::vector<double> remote, local;
  for (int i = 0; i < kEvents; ++i) {
    std::string line = "set 0 OpState " + std::to_string(1 + i % 2);
    for (int host : {3, 1}) {
      int64_t t0 = mono_ns();
      ASSERT_TRUE(tell(host, line));
      int64_t t1 = next_event_ns(Cluster::hostname(host), 5000);
      ASSERT_GT(t1, 0) << "no event from n" << host << " after " << i << " changes\n" << records();
      (host == 3 ? remote : local).push_back(double(t1 - t0) / 1000.0);
    }
  }
  EXPECT_TRUE(qk::bench::report("remote event latency (n3 change, n1 client)", median_us(remote),
                                "us", "local event latency (n1)", median_us(local), 4.0));
}

}  // namespace
