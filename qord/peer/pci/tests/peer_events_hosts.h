// Three test hosts of one peer domain (see peer_group_hosts.h) running the event tests' manager
// (3 resources on every host, values changed through its control FIFO), and a watcher client on
// n1 registered by selection over the test class on all nodes, whose events the test reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <utility>

#include "qord/peer/pci/tests/peer_group_hosts.h"

namespace qk::qord_peer_test {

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

  // The watcher on n1: registered over the test class on all nodes (or those the selection
  // takes in).
  void watch(const std::string& expr, const std::string& rearm, const std::string& selection = "") {
    out_ = c_->path(1, "/var/qk/IW/log/watch.out");
    stop_ = c_->path(1, "/var/qk/IW/log/watch.stop");
    ASSERT_GT(c_->spawn(1, {"qord_event_watch", "ZOV.Test", selection, expr, rearm, out_, stop_}),
              1)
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

}  // namespace qk::qord_peer_test
