// Timer queue: rounding, order at equal deadlines, no starvation under a flood of new timers,
// actions scheduled while the queue runs, and the two kinds of waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_sched.h"
#include "qord/spine/tests/spine_test_util.h"

namespace {

constexpr int64_t kSec = 1000000000;

// A fake monotonic clock and interval timer: the test moves time, the "timer" fires when its
// armed time has passed.
int64_t fake_now;
int64_t armed_at = -1;  // absolute fire time, -1 disarmed
int arm_calls;

int64_t fake_clock() { return fake_now; }
void fake_arm(int64_t ns) {
  ++arm_calls;
  armed_at = ns > 0 ? fake_now + ns : -1;
}

std::vector<std::string> ran;
std::vector<int64_t> ran_at;

void record(uintptr_t a1, uintptr_t a2) {
  ran.push_back(std::to_string(a1) + ":" + std::to_string(a2));
  ran_at.push_back(fake_now);
}

class SchedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sched_clock = fake_clock;
    sched_arm = fake_arm;
    fake_now = 1000 * kSec;
    armed_at = -1;
    arm_calls = 0;
    ran.clear();
    ran_at.clear();
    caught_alrm = 0;
    qord_flags = 0;
    drain();
  }
  // Advances time in steps, running the queue whenever the timer fires or the loop was told
  // not to wait, as the control loop does.
  void advance(int64_t ns, int64_t step = kSec / 100) {
    int64_t end = fake_now + ns;
    while (fake_now < end) {
      pump();
      fake_now += step;
    }
    pump();
  }
  void pump() {
    for (int guard = 0; guard < 1000; ++guard) {
      bool fire = armed_at >= 0 && fake_now >= armed_at;
      bool now = caught_alrm && (qord_flags & QF_NO_SELECT_WAIT);
      if (!fire && !now) return;
      if (fire) armed_at = -1;
      caught_alrm = 0;
      qord_flags &= ~QF_NO_SELECT_WAIT;
      sched_process_work_queue();
    }
    FAIL() << "queue never settled";
  }
  void drain() {
    // Leftovers of an earlier test: run them with time far ahead.
    fake_now += 100000 * kSec;
    sched_process_work_queue();
    fake_now = 1000 * kSec;
    ran.clear();
    ran_at.clear();
  }
  SpineEnv env;
};

TEST_F(SchedTest, DelaysRoundUpToHalfSeconds) {
  struct {
    double in, out;
  } cases[] = {{0.2, 0.5}, {0.5, 0.5},  {0.7, 1.0}, {2.0, 2.0},  {0, 0},
               {-3, 0},    {1.25, 1.5}, {1.5, 1.5}, {1.51, 2.0}, {3.8, 4.0}};
  for (auto c : cases) EXPECT_DOUBLE_EQ(sched_round_delay(c.in), c.out) << c.in;
}

TEST_F(SchedTest, ActionRunsAtItsRoundedDelayNotBefore) {
  sched_action(record, 7, 0.7);  // kept as 1.0
  advance(kSec * 9 / 10);
  EXPECT_TRUE(ran.empty());
  advance(kSec / 5);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], "7:0");
  EXPECT_GE(ran_at[0], 1001 * kSec);
  EXPECT_EQ(sched_pending_actions(), 0);
  EXPECT_EQ(armed_at, -1) << "an empty queue leaves the timer disarmed";
}

TEST_F(SchedTest, EqualDeadlinesRunInSchedulingOrderInOneRun) {
  sched_action2(record, 1, 0, 2.0);
  sched_action2(record, 2, 0, 1.0);
  sched_action2(record, 3, 0, 2.0);
  sched_action2(record, 4, 0, 1.6);  // 2.0 after rounding
  sched_action2(record, 5, 0, 2.0);
  advance(3 * kSec);
  ASSERT_EQ(ran.size(), 5u);
  EXPECT_EQ(ran, (std::vector<std::string>{"2:0", "1:0", "3:0", "4:0", "5:0"}));
  EXPECT_EQ(ran_at[1], ran_at[4]) << "the four 2-second actions run in one run";
}

TEST_F(SchedTest, FloodOfNewTimersNeverPostponesAnEarlierOne) {
  // One action due in 2 s; meanwhile a new 3-second action every 0.1 s. Each new timer used to
  // re-read the remaining time rounded to half seconds, so the head kept moving back.
  sched_action2(record, 99, 0, 2.0);
  for (int i = 0; i < 60; ++i) {
    sched_action2(record, uintptr_t(i), 1, 3.0);
    advance(kSec / 10, kSec / 10);
  }
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran[0], "99:0");
  EXPECT_GE(ran_at[0], 1002 * kSec);
  EXPECT_LE(ran_at[0], 1002 * kSec + kSec / 10) << "the 2-second action ran late";
  // Every flood action ran within a tenth of a second of its own deadline, in order.
  advance(4 * kSec, kSec / 10);
  ASSERT_EQ(ran.size(), 61u);
  for (size_t k = 1; k < ran.size(); ++k) {
    int i = std::stoi(ran[k]);
    EXPECT_EQ(i, int(k - 1));
    int64_t due = 1000 * kSec + int64_t(i) * kSec / 10 + 3 * kSec;
    EXPECT_GE(ran_at[k] + kSec / 10, due);
    EXPECT_LE(ran_at[k], due + kSec / 10);
  }
}

void reschedule_self(uintptr_t n, uintptr_t) {
  record(n, 0);
  if (n < 3) sched_action(reschedule_self, n + 1, 2.0);
}

TEST_F(SchedTest, ActionScheduledWhileRunningWaitsForTheNextRun) {
  sched_action(reschedule_self, 1, 2.0);
  sched_action(record, 50, 3.0);
  advance(7 * kSec);
  EXPECT_EQ(ran, (std::vector<std::string>{"1:0", "50:0", "2:0", "3:0"}));
  EXPECT_EQ(ran_at[0], 1002 * kSec);
  EXPECT_EQ(ran_at[2], 1004 * kSec);
  EXPECT_EQ(ran_at[3], 1006 * kSec);
}

void reschedule_now(uintptr_t n, uintptr_t) {
  record(n, 0);
  if (n < 5) sched_action(reschedule_now, n + 1, 0);
}

TEST_F(SchedTest, ZeroDelaySkipsSelectAndRunsOncePerPass) {
  sched_action(reschedule_now, 1, 0);
  EXPECT_TRUE(caught_alrm);
  EXPECT_TRUE(qord_flags & QF_NO_SELECT_WAIT);
  // One pass runs one generation: an action that reschedules itself with delay 0 runs again
  // on the next pass, not in a loop inside this one.
  caught_alrm = 0;
  qord_flags &= ~QF_NO_SELECT_WAIT;
  sched_process_work_queue();
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_TRUE(caught_alrm && (qord_flags & QF_NO_SELECT_WAIT));
  pump();
  EXPECT_EQ(ran.size(), 5u);
}

TEST_F(SchedTest, SpuriousAlarmRunsNothingAndRearms) {
  sched_action(record, 1, 5.0);
  fake_now += kSec;
  sched_process_work_queue();
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(armed_at, 1005 * kSec);
}

// ---- waits -------------------------------------------------------------------------------

std::vector<std::string> woke;
void on_wake(uintptr_t key, uintptr_t arg, uint32_t value) {
  woke.push_back(std::to_string(key) + "/" + std::to_string(arg) + "=" + std::to_string(value));
}

TEST_F(SchedTest, KeyedWaitsWakeByKeyAndArgument) {
  woke.clear();
  sched_wait(on_wake, 1, 10);
  sched_wait(on_wake, 2, 10);
  sched_wait(on_wake, 1, 11);
  sched_wait(on_wake, 1, 12);
  EXPECT_EQ(sched_wakeup(1, 11, 5), 1);
  EXPECT_TRUE(qord_flags & QF_AWAKE_Q);
  EXPECT_EQ(sched_wakeup(3, -1, 0), 0);
  EXPECT_EQ(sched_wakeup(1, -1, 6), 2);
  sched_cancel_wait(1, 12);  // already awake: taken off the awake queue unrun
  sched_process_awake_queue();
  EXPECT_EQ(woke, (std::vector<std::string>{"1/11=5", "1/10=6"}));
  EXPECT_FALSE(qord_flags & QF_AWAKE_Q);
  sched_cancel_wait(2, -1);
  EXPECT_EQ(sched_wakeup(2, -1, 0), 0);
}

struct inst {
  sched_ri_list waits;
  uint32_t avail[2];
};
sched_ri_list* inst_list(void* i) { return &static_cast<inst*>(i)->waits; }
const uint32_t* inst_avail(void* i, int* words) {
  *words = 2;
  return static_cast<inst*>(i)->avail;
}
std::vector<std::string> continued;
void on_continue(void*, void* query, uint32_t reason, uint32_t word) {
  continued.push_back(std::string(static_cast<const char*>(query)) + ":" + std::to_string(reason) +
                      ":" + std::to_string(word));
}

TEST_F(SchedTest, InstanceWaitsWakeWhenTheirVariablesAreAvailable) {
  sched_ri = {inst_list, inst_avail};
  static constexpr qord_hooks_t hooks = {.qry_continue = on_continue};
  qord_install_hooks({&hooks});
  continued.clear();
  inst in{};
  static const uint32_t need_a[2] = {0x3, 0};
  static const uint32_t need_b[2] = {0x1, 0x10};
  static const uint32_t need_c[2] = {0, 0};
  sched_wait_ri(&in, const_cast<char*>("a"), need_a, 7);
  sched_wait_ri(&in, const_cast<char*>("b"), need_b, 8);
  EXPECT_TRUE(in.waits.waiting);
  in.avail[0] = 0x1;
  sched_wakeup_ri(&in, 2);
  EXPECT_FALSE(qord_flags & QF_QRY_AWAKE_Q);
  in.avail[1] = 0x10;
  sched_wakeup_ri(&in, 2);  // b is now wholly available, a still lacks bit 1
  EXPECT_TRUE(qord_flags & QF_QRY_AWAKE_Q);
  EXPECT_TRUE(in.waits.waiting);
  sched_wait_ri(&in, const_cast<char*>("c"), need_c, 9);
  sched_wakeup_ri(&in, 1);  // the instance goes away: everything wakes
  EXPECT_FALSE(in.waits.waiting);
  EXPECT_EQ(in.waits.head, nullptr);
  sched_process_qry_awake_queue();
  EXPECT_EQ(continued, (std::vector<std::string>{"b:2:8", "a:1:7", "c:1:9"}));
  EXPECT_FALSE(qord_flags & QF_QRY_AWAKE_Q);
  qord_install_hooks({});
}

}  // namespace
