/*
 * Checks a scheduler that runs callbacks asynchronously at their due times. The tests queue
 * callbacks with addOperation and then poll through wait_for until the effects show, because the
 * callbacks run while the test thread continues. Log collects the order of the runs under a mutex,
 * and Tag ties a callback's argument to a log and a number. Locals declared after the schedule are
 * destroyed before it, so a test must not return while a callback that points at them is still
 * due.
 */
#include "platform/rmf/core/rm_schedule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "testing/program_root.h"

namespace {

using talm_rmf::RMSchedule;

// Failed callbacks are traced.
const qk::testing::ProgramRoot* const kRoot = qk::testing::ProgramRoot::install();

// Polls about once a millisecond and checks once more after the last sleep, so a condition met
// during that sleep still counts.
bool wait_for(const std::function<bool()>& cond, int ms = 3000) {
  for (int i = 0; i < ms; ++i) {
    if (cond()) return true;
    usleep(1000);
  }
  return cond();
}

// Callbacks add while the test thread polls size(), hence the lock in both. The tests read order
// directly only after the expected runs are in.
struct Log {
  std::mutex mu;
  std::vector<int> order;
  void add(int v) {
    std::lock_guard<std::mutex> g(mu);
    order.push_back(v);
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return order.size();
  }
};

struct Tag {
  Log* log;
  int value;
};
void record(void* p) {
  auto* t = static_cast<Tag*>(p);
  t->log->add(t->value);
}
// Records before throwing, so the log shows that the callback ran and where it came in the order.
void thrower(void* p) {
  record(p);
  throw std::runtime_error("callback failure");
}
// Throws something not derived from std::exception. It leaves no log entry, so the wait for five
// entries doesn't count it.
void thrower_int(void*) { throw 42; }

TEST(RMSchedule, RunsByDueTimeAndSurvivesThrowingCallbacks) {
  RMSchedule s;
  Log log;
  Tag t1{&log, 1}, t2{&log, 2}, t3{&log, 3}, t4{&log, 4}, t5{&log, 5};
  auto in = [](int ms) { return RMSchedule::timeFromNow(ms); };
  timespec a = in(60), b = in(20), c = in(40), past = in(-1000);
  s.addOperation("third", &record, &t3, &a);
  s.addOperation("first-throws", &thrower, &t1, &b);
  s.addOperation("second", &record, &t2, &c);
  s.addOperation("also-throws", &thrower_int, nullptr, &c);
  s.addOperation("late", &record, &t4, &a);  // same time as "third": after it
  s.addOperation("past", &record, &t5, &past);
  ASSERT_TRUE(wait_for([&] { return log.size() == 5; }));
  // The due times are past (-1000), b (20), c (40) and a (60), which gives 5, 1, 2, 3, 4 although
  // "third" was added first and "past" last.
  EXPECT_EQ(log.order, (std::vector<int>{5, 1, 2, 3, 4}));
  EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(RMSchedule, RemovePendingAndStaleHandles) {
  RMSchedule s;
  Log log;
  Tag t{&log, 1};
  timespec soon = RMSchedule::timeFromNow(30);
  void* h = s.addOperation("x", &record, &t, &soon);
  s.removeOperation(h);
  timespec now = RMSchedule::timeFromNow(0);
  void* h2 = s.addOperation("y", &record, &t, &now);
  ASSERT_TRUE(wait_for([&] { return log.size() == 1; }));
  // Sleeps beyond the removed operation's 30 ms due time, so a run that was still going to happen
  // would show up in the log.
  usleep(60000);
  EXPECT_EQ(log.size(), 1u) << "the removed one never ran";
  s.removeOperation(h2);  // already ran: nothing happens
  s.removeOperation(nullptr);
  s.removeOperation(reinterpret_cast<void*>(uintptr_t(999999)));
}

// A callback that schedules itself again, like a harvest.
struct Chain : talm_rmf::RMCallback {
  RMSchedule* s;
  std::atomic<void*> handle{nullptr};
  std::atomic<int> runs{0};
  std::atomic<bool> in_run{false};
  int sleep_us = 0;
  // in_run stays true until the next operation has been added, so seeing it false after a removal
  // means the run had finished, re-adding included.
  void callback(void*) override {
    in_run = true;
    ++runs;
    if (sleep_us) usleep(sleep_us);
    timespec next = RMSchedule::timeFromNow(5);
    handle = s->addOperation("chain", this, nullptr, &next);
    in_run = false;
  }
};

TEST(RMSchedule, RemovingARunningChainEndsIt) {
  RMSchedule s;
  Chain c;
  c.s = &s;
  // The long sleep keeps the first run busy while the test stores its handle and removes it. Only
  // after the sleep does the callback overwrite handle with that of the next run.
  c.sleep_us = 50000;
  timespec now = RMSchedule::timeFromNow(0);
  c.handle = s.addOperation("chain", &c, nullptr, &now);
  ASSERT_TRUE(wait_for([&] { return c.in_run.load(); }));
  // The running run's handle: removing it waits for the run and drops what it added.
  s.removeOperation(c.handle.load() ? c.handle.load() : nullptr);
  EXPECT_FALSE(c.in_run);
  int runs = c.runs;
  // A surviving next run would be due 5 ms after it was added, well within this wait.
  usleep(60000);
  EXPECT_EQ(c.runs, runs);
  EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(RMSchedule, PeriodicUntilRemoved) {
  RMSchedule s;
  Log log;
  Tag t{&log, 7};
  // The unsigned argument selects the overload that repeats, rather than the one that takes a due
  // time.
  void* h = s.addOperation("tick", &record, &t, 10u);
  ASSERT_TRUE(wait_for([&] { return log.size() >= 3; }));
  s.removeOperation(h);
  size_t n = log.size();
  usleep(50000);
  // Allows one more entry than was counted just after the removal.
  EXPECT_LE(log.size(), n + 1);
  EXPECT_EQ(s.pendingCount(), 0u);
}

TEST(RMSchedule, ManyThreadsAddAndRemove) {
  RMSchedule s;
  std::atomic<int> ran{0};
  auto bump = [](void* p) { ++*static_cast<std::atomic<int>*>(p); };
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        timespec d = RMSchedule::timeFromNow(j % 3);
        // The plus sign turns the captureless lambda into a plain function pointer.
        void* h = s.addOperation("n", +bump, &ran, &d);
        if (j % 2) s.removeOperation(h);
      }
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(wait_for([&] { return s.pendingCount() == 0; }));
  // Of 8 * 200 = 1600 operations, the 800 with even j are not removed and must run. Those with odd
  // j may run before their removal, so the total lies between 800 and 1600.
  EXPECT_GE(ran.load(), 800);
  EXPECT_LE(ran.load(), 1600);
}

}  // namespace
