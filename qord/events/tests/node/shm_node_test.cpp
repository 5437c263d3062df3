// Values in a manager's shared-memory segment end to end: a Counter becomes a rate on its
// observation timer (the first one after the reporting delay), wraps through the top of its
// width and resets give the mended results, and a Quantity is reported as read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pmsg/qorp.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_events.h"
#include "testing/temp_root.h"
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
  double ts;  // the daemon's time of the event (seconds): the time of the sample it follows
};

struct Collector {
  std::mutex mu;
  std::vector<Got> events;
  static void cb(vk_session_t, vk_event_2_t* e, void* arg) {
    auto* c = static_cast<Collector*>(arg);
    Got g{"", e->vk_error.vk_errnum, e->vk_event_flags, 0, std::chrono::steady_clock::now(),
          double(e->vk_timestamp.tv_sec) + double(e->vk_timestamp.tv_usec) / 1e6};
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

  // One dynamic attribute by a query of its own (of the resource, or with cls of the class):
  // the error, the value as a double, and how long the answer took.
  struct Answer {
    int32_t error = -1;
    uint32_t count = 0;
    double value = 0;
    double seconds = 0;
  };
  Answer dquery(vk_session_t on, bool cls, const char* attr) {
    vk_query_rsp_t* r = nullptr;
    const char* names[] = {attr};
    auto t0 = std::chrono::steady_clock::now();
    int rc = cls ? vk_class_query_d_bp_1(on, &r, "ZOV.Test", names, 1)
                 : vk_query_d_handle_bp_1(on, &r, &h, names, 1);
    Answer a;
    a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(rc, 0) << attr;
    if (rc != 0 || !r) return a;
    a.error = r[0].vk_error.vk_errnum;
    a.count = r[0].vk_attr_count;
    if (a.count) {
      const vk_attribute_t& x = r[0].vk_attrs[0];
      switch (x.vk_at_dtype) {
        case QK_INT32:
          a.value = x.vk_at_value.val_int32;
          break;
        case QK_UINT32:
          a.value = x.vk_at_value.val_uint32;
          break;
        case QK_INT64:
          a.value = double(x.vk_at_value.val_int64);
          break;
        case QK_UINT64:
          a.value = double(x.vk_at_value.val_uint64);
          break;
        case QK_FLOAT32:
          a.value = x.vk_at_value.val_float32;
          break;
        case QK_FLOAT64:
          a.value = x.vk_at_value.val_float64;
          break;
        default:
          a.value = -1;
      }
    }
    vk_free_response_1(r);
    return a;
  }
  // Waits until the manager has written the value (8 bytes as the manager stores it) into a
  // slot of its segment, so that a query made afterwards must find it there.
  bool slot_holds(const qk_value_t& want) {
    std::string key = qk::testing::read_file(n.path("/var/qk/IW/lck/vk/RMZOV.TestRMSHM"));
    if (key.empty() || !std::isdigit(static_cast<unsigned char>(key[0]))) return false;
    int id = std::atoi(key.c_str());  // 0 is an id like any other
    void* seg = shmat(id, nullptr, SHM_RDONLY);
    if (seg == reinterpret_cast<void*>(-1)) return false;
    struct shmid_ds ds {};
    shmctl(id, IPC_STAT, &ds);
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    bool found = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!found && std::chrono::steady_clock::now() < until) {
      for (size_t off = page; off + 8 <= ds.shm_segsz && off < 2 * page && !found; off += 8)
        found = std::memcmp(static_cast<const uint8_t*>(seg) + off, &want, 8) == 0;
      if (!found) usleep(10000);
    }
    shmdt(seg);
    return found;
  }
  vk_session_t second_session() {
    qk_contact_t c{QK_CONTACT_LOCAL, nullptr};
    vk_session_t s2 = nullptr;
    EXPECT_EQ(vk_start_session_2(&c, 1, VK_SESSION_OPTS_LOCAL_SCOPE, &s2), 0);
    return s2;
  }

  RmNode n;
  vk_session_t s = nullptr;
  qk_resource_handle_t h{};
};

TEST_F(ShmNode, AQueryOfAQuantityShowsWhatTheManagerWroteFirstTime) {
  // Each query starts monitoring itself (and stops it when answered): the answer must be the
  // slot's value as qord read it, never the definition's initial value (0 for all of these).
  auto u32 = [](uint32_t x) {
    qk_value_t v{};
    v.val_uint32 = x;
    return v;
  };
  auto f64 = [](double x) {
    qk_value_t v{};
    v.val_float64 = x;
    return v;
  };
  struct Case {
    const char* what;
    bool cls;
    const char* attr;
    const char* text[2];  // the value, then a change
    qk_value_t value[2];
    double want[2];
  } cases[] = {
      {"32-bit quantity of a resource",
       false,
       "QuantityU32",
       {"77", "3"},
       {u32(77), u32(3)},
       {77, 3}},
      {"float quantity of a class observed every 10 s",
       false,
       "QuantityF64",
       {"1.25", "3.5"},
       {f64(1.25), f64(3.5)},
       {1.25, 3.5}},
      {"quantity of the class",
       true,
       "ClassLoad",
       {"2.5", "4.75"},
       {f64(2.5), f64(4.75)},
       {2.5, 4.75}},
  };
  for (const Case& c : cases) {
    // The second time the value changed: monitoring starts afresh and reads the new one.
    for (int k = 0; k < 2; ++k) {
      tell(std::string("set ") + (c.cls ? "class " : "0 ") + c.attr + " " + c.text[k]);
      ASSERT_TRUE(slot_holds(c.value[k])) << c.what;
      Answer a = dquery(s, c.cls, c.attr);
      EXPECT_EQ(a.error, 0) << c.what << "\n" << n.default_log();
      ASSERT_EQ(a.count, 1u) << c.what;
      EXPECT_DOUBLE_EQ(a.value, c.want[k]) << c.what << " (" << k << ")";
      EXPECT_LT(a.seconds, 3.0) << c.what << ": read at once, not at the next tick";
    }
  }
}

TEST_F(ShmNode, AQueryOfACounterWaitsForItsFirstRate) {
  // Counter32's class reports every 2 s: the first rate comes 5 s after the baseline. A second
  // query made while the first waits (monitoring already started) waits for the same rate.
  tell("set 0 Counter32 1000");
  qk_value_t base{};
  base.val_int32 = 1000;
  ASSERT_TRUE(slot_holds(base));
  vk_session_t s2 = second_session();
  ASSERT_NE(s2, nullptr);
  Answer first, second;
  std::thread t1([&] { first = dquery(s, false, "Counter32"); });
  usleep(500000);
  std::thread t2([&] { second = dquery(s2, false, "Counter32"); });
  usleep(500000);
  tell("set 0 Counter32 1050");  // 50 counts within the first 5 s: 10 per second
  t1.join();
  t2.join();
  vk_end_session_1(s2);
  for (const Answer* a : {&first, &second}) {
    const char* which = a == &first ? "first query" : "second query";
    EXPECT_EQ(a->error, 0) << which << "\n" << n.default_log();
    ASSERT_EQ(a->count, 1u) << which;
    EXPECT_GE(a->value, 8) << which << ": a rate, not the raw count nor 0";
    EXPECT_LE(a->value, 11) << which;
  }
  EXPECT_GE(first.seconds, 4.5) << "answered with the first rate";
  EXPECT_LT(first.seconds, 9.0);
}

TEST_F(ShmNode, ARepeatedQueryOfACounterAnswersAtOnceWithTheCurrentRate) {
  // The first query waits for the first rate; the counter stays monitored after it, so that a
  // query soon after (another session, as a command run again would be) answers at once with
  // the rate of the latest tick rather than wait for a first rate again.
  tell("set 0 Counter32 1000");
  qk_value_t base{};
  base.val_int32 = 1000;
  ASSERT_TRUE(slot_holds(base));
  Answer first = dquery(s, false, "Counter32");
  EXPECT_EQ(first.error, 0) << n.default_log();
  EXPECT_GE(first.seconds, 4.5) << "the first query waits for the first rate";
  // 40 counts per second from here on. The first rate's batch joins the ticks every 2 s one
  // reporting delay (5 s) after that rate: by 9 s the latest tick has seen the new pace.
  for (int i = 1; i <= 9; ++i) {
    tell("set 0 Counter32 " + std::to_string(1000 + 40 * i));
    usleep(1000000);
  }
  vk_session_t s2 = second_session();
  ASSERT_NE(s2, nullptr);
  Answer again = dquery(s2, false, "Counter32");
  vk_end_session_1(s2);
  EXPECT_EQ(again.error, 0) << n.default_log();
  ASSERT_EQ(again.count, 1u);
  EXPECT_LT(again.seconds, 2.0) << "no second wait for a first rate";
  EXPECT_GE(again.value, 30) << "the rate of the latest ticks";
  EXPECT_LE(again.value, 50);
}

// The rate of `counts` over the daemon's interval between two samples, as its events time
// them: bounds for a busy machine, where the daemon may be held up between reading the clock
// for the rate and for the event.
struct RateRange {
  int64_t lo, hi;
};
RateRange rate_over(double counts, double from_ts, double to_ts) {
  constexpr double kSlack = 0.25;
  double d = to_ts - from_ts;
  return {int64_t(counts / (d + kSlack)), int64_t(counts / std::max(d - kSlack, 0.5)) + 1};
}

TEST_F(ShmNode, CountersBecomeRatesOnTheirTimersAcrossWrapsAndResets) {
  // Counter32 and QuantityU32 belong to one variable class, observed every 2 s and reporting
  // every 2 s: one timer samples both; a counter's first rate comes 5 s after its baseline.
  // The quantity's events (its expression always holds) mark the ticks, and a counter's event
  // at a tick carries the same time. Each rate is checked against the interval the daemon's
  // own event times give, however late a busy machine makes the ticks.
  tell("set 0 Counter32 2147483600");
  // The baseline must be this value, not one the manager held before it took the command.
  qk_value_t start{};
  start.val_int32 = 2147483600;
  ASSERT_TRUE(slot_holds(start));
  Collector a;
  reg(a, "QuantityU32 >= 0", nullptr);
  auto t0 = std::chrono::steady_clock::now();
  reg(a, "Counter32 > -1", nullptr);
  auto counter = [&](size_t k) {
    return wait_for([&] { return a.of("Counter32").size() >= k; }, 30);
  };
  ASSERT_TRUE(counter(1)) << n.default_log();
  Got started = a.of("Counter32")[0];
  EXPECT_EQ(started.error, qorp::kErrMonitorNoData) << "monitoring started, no rate yet";
  // The baseline is read in the daemon's loop pass after that event: a tick after it shows
  // that pass has been.
  size_t ticks = a.of("QuantityU32").size();
  ASSERT_TRUE(wait_for([&] { return a.of("QuantityU32").size() > ticks; }, 30));
  tell("set 0 Counter32 2147483640");  // 40 in the first interval
  ASSERT_TRUE(counter(2)) << n.default_log();
  Got first = a.of("Counter32")[1];
  EXPECT_EQ(first.error, 0);
  EXPECT_GE(std::chrono::duration<double>(first.at - t0).count(), 4.5)
      << "the first rate waits for the reporting delay";
  // From the baseline (at or after the first event) to the first rate: at least the delay.
  EXPECT_GE(first.value, rate_over(40, started.ts, first.ts).lo);
  EXPECT_LE(first.value, 8) << "40 counts over the reporting delay of 5 s at least";

  // Waits for the first event of Counter32 after the k-th with a value other than 0 (the ticks
  // before a change reaches the segment give a rate of 0) and returns its index.
  auto next_rate = [&](size_t k) -> size_t {
    size_t at = 0;
    wait_for(
        [&] {
          std::vector<Got> v = a.of("Counter32");
          for (size_t i = k + 1; i < v.size(); ++i)
            if (v[i].value != 0) return (at = i) != 0;
          return false;
        },
        30);
    std::vector<Got> v = a.of("Counter32");
    for (size_t i = k + 1; i < at; ++i) EXPECT_EQ(v[i].value, 0) << "no change, no rate";
    return at;
  };
  // 50 more: the counter passes the top of its 32 bits.
  tell("set 0 Counter32 -2147483606");
  size_t w = next_rate(1);
  ASSERT_GT(w, 0u) << n.default_log();
  std::vector<Got> c = a.of("Counter32");
  RateRange wr = rate_over(50, c[w - 1].ts, c[w].ts);
  EXPECT_GE(c[w].value, wr.lo);
  EXPECT_LE(c[w].value, wr.hi) << "a wrap of 50 counts, not the distance across the range";

  // A reset: the tick that finds the counter back gives it no rate and so no event.
  tell("set 0 Counter32 1000");
  qk_value_t reset{};
  reset.val_int32 = 1000;
  ASSERT_TRUE(slot_holds(reset));
  ticks = a.of("QuantityU32").size();
  ASSERT_TRUE(wait_for([&] { return a.of("QuantityU32").size() > ticks; }, 30));
  settle_dispatch();
  Got reset_tick = a.of("QuantityU32")[ticks];
  c = a.of("Counter32");
  size_t before = c.size();
  for (size_t i = w + 1; i < c.size(); ++i) {
    EXPECT_GT(std::abs(c[i].ts - reset_tick.ts), 0.5) << "no rate for the interval of the reset";
    EXPECT_EQ(c[i].value, 0) << "no change before the reset";
  }
  // The intervals after it count from the new value: 100 over one tick.
  tell("set 0 Counter32 1100");
  size_t r = next_rate(before - 1);
  ASSERT_GT(r, 0u) << n.default_log();
  c = a.of("Counter32");
  double from = r > before ? c[r - 1].ts : reset_tick.ts;
  RateRange rr = rate_over(100, from, c[r].ts);
  EXPECT_GE(c[r].value, rr.lo);
  EXPECT_LE(c[r].value, rr.hi);
  EXPECT_GE(c[r].ts - reset_tick.ts, 1.5) << "not the reset tick itself";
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
      EXPECT_EQ(g.error, qorp::kErrMonitorNoData) << "only before the first sample";
      continue;
    }
    EXPECT_EQ(g.value, 95);
    EXPECT_EQ(g.flags, 0u);
    break;
  }
}

}  // namespace
