// Values in a manager's shared-memory segment end to end: a Counter becomes a rate on its
// observation timer (the first one after the reporting delay), wraps through the top of its
// width and resets give the mended results, and a Quantity is reported as read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_events.h"
#include "testing/testrm/rm_node.h"

namespace {

using qk::testing::Node;
using qk::testing::RmNode;

struct Got {
  std::string attr;
  int32_t error;
  uint32_t flags;
  int64_t value;  // the first attribute as a signed integer of its width
  std::chrono::steady_clock::time_point at;
};

struct Collector {
  std::mutex mu;
  std::vector<Got> events;
  static void cb(vk_session_t, vk_event_2_t* e, void* arg) {
    auto* c = static_cast<Collector*>(arg);
    Got g{"", e->vk_error.vk_errnum, e->vk_event_flags, 0, std::chrono::steady_clock::now()};
    if (e->vk_attr_count) {
      const vk_attribute_t& a = e->vk_attrs[0];
      g.attr = a.vk_at_name ? a.vk_at_name : "";
      g.value = a.vk_at_dtype == QK_INT32    ? a.vk_at_value.val_int32
                : a.vk_at_dtype == QK_UINT32 ? int64_t(a.vk_at_value.val_uint32)
                                             : a.vk_at_value.val_int64;
    }
    vk_free_response_1(e);
    std::lock_guard<std::mutex> l(c->mu);
    c->events.push_back(g);
  }
  size_t size() {
    std::lock_guard<std::mutex> l(mu);
    return events.size();
  }
  // The events of one attribute.
  std::vector<Got> of(const std::string& attr) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Got> out;
    for (const Got& g : events)
      if (g.attr == attr) out.push_back(g);
    return out;
  }
};

class ShmNode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(n.ok()) << n.node().log();
    n.write_mdef("MkDirs");
    std::string link = n.path("/usr/sbin/talm/bin/ZOV.TestRMd");
    std::filesystem::remove(link);
    std::filesystem::create_symlink(Node::bin("qord_events_rm"), link);
    pid_t p = n.node().spawn({Node::bin("qord_events_rm"), "--resources", "1", "--shm"});
    ASSERT_GT(p, 0);
    ASSERT_TRUE(Node::poll_until([&] { return n.manager_locked(); }, 15000));
    ASSERT_GT(n.start_qord(), 0) << n.default_log();
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    ASSERT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s), 0);
    vk_enum_rsrc_rsp_t* r = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(vk_enumerate_resources_bp_1(s, &r, &count, "ZOV.Test", nullptr), 0);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(r[0].vk_rsrc_count, 1u);
    h = r[0].vk_rsrc_hndls[0];
    vk_free_response_1(r);
  }
  void TearDown() override {
    if (s) vk_end_session_1(s);
  }
  void tell(const std::string& line) {
    int fd = ::open(n.path("/var/qk/IW/run/vk/ZOV.TestRM/control").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string l = line + "\n";
    ASSERT_EQ(write(fd, l.data(), l.size()), ssize_t(l.size()));
    close(fd);
  }
  bool wait_events(Collector& c, size_t want, int seconds) {
    return wait_for([&] { return c.size() >= want; }, seconds);
  }
  template <class P>
  bool wait_for(P done, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < until) {
      vk_dispatch_1(s, VK_DISPATCH_ONCE);
      usleep(5000);
    }
    return done();
  }
  // Delivers what arrives within 100 ms.
  void settle_dispatch() {
    for (int i = 0; i < 20; ++i) {
      vk_dispatch_1(s, VK_DISPATCH_ONCE);
      usleep(5000);
    }
  }
  void reg(Collector& c, const char* expr, const char* rearm) {
    vk_reg_event_rsp_t* r = nullptr;
    ASSERT_EQ(vk_reg_event_handle_bp_2(s, &r, 0, &h, nullptr, 0, expr, rearm, Collector::cb, &c),
              0);
    ASSERT_EQ(r[0].vk_error.vk_errnum, 0);
    vk_free_response_1(r);
  }

  RmNode n;
  vk_session_t s = nullptr;
  qk_resource_handle_t h{};
};

TEST_F(ShmNode, CountersBecomeRatesOnTheirTimersAcrossWrapsAndResets) {
  // Counter32 and QuantityU32 belong to one variable class, observed every 2 s and reporting
  // every 2 s: one timer samples both; a counter's first rate comes 5 s after its baseline.
  // The quantity's events (its expression always holds) mark the ticks.
  tell("set 0 Counter32 2147483600");
  Collector a;
  reg(a, "QuantityU32 >= 0", nullptr);
  auto t0 = std::chrono::steady_clock::now();
  reg(a, "Counter32 > -1", nullptr);
  auto counter = [&](size_t k) {
    return wait_for([&] { return a.of("Counter32").size() >= k; }, 10);
  };
  ASSERT_TRUE(counter(1)) << n.default_log();
  EXPECT_EQ(a.of("Counter32")[0].error, 0x40019) << "monitoring started, no rate yet";
  usleep(200000);                      // the baseline is read in the daemon's next loop pass
  tell("set 0 Counter32 2147483640");  // 40 in the first interval
  ASSERT_TRUE(counter(2)) << n.default_log();
  Got first = a.of("Counter32")[1];
  EXPECT_EQ(first.error, 0);
  EXPECT_GE(std::chrono::duration<double>(first.at - t0).count(), 4.5)
      << "the first rate waits for the reporting delay";
  EXPECT_GE(first.value, 7);
  EXPECT_LE(first.value, 8);
  // 50 more: the counter passes the top of its 32 bits.
  tell("set 0 Counter32 -2147483606");
  ASSERT_TRUE(counter(3));
  Got wrapped = a.of("Counter32")[2];
  EXPECT_GT(wrapped.value, 0);
  EXPECT_LE(wrapped.value, 25) << "a wrap of 50 counts, not the distance across the range";
  // A reset: the next tick gives this counter no rate and so no event.
  tell("set 0 Counter32 1000");
  size_t ticks = a.of("QuantityU32").size();
  ASSERT_TRUE(wait_for([&] { return a.of("QuantityU32").size() > ticks; }, 5));
  settle_dispatch();
  EXPECT_EQ(a.of("Counter32").size(), 3u) << "no rate for the interval of the reset";
  // The interval after it counts from the new value: 100 over one tick of 2 s.
  tell("set 0 Counter32 1100");
  ASSERT_TRUE(counter(4));
  EXPECT_GE(a.of("Counter32")[3].value, 40);
  EXPECT_LE(a.of("Counter32")[3].value, 60);
}

TEST_F(ShmNode, QuantitiesAreReportedAsRead) {
  Collector a;
  reg(a, "QuantityU32 > 90", "QuantityU32 < 50");
  tell("set 0 QuantityU32 95");
  ASSERT_TRUE(wait_for(
      [&] {
        for (const Got& g : a.of("QuantityU32"))
          if (g.error == 0) return true;
        return false;
      },
      5))
      << n.default_log();
  for (const Got& g : a.of("QuantityU32")) {
    if (g.error) {
      EXPECT_EQ(g.error, 0x40019) << "only before the first sample";
      continue;
    }
    EXPECT_EQ(g.value, 95);
    EXPECT_EQ(g.flags, 0u);
    break;
  }
}

}  // namespace
