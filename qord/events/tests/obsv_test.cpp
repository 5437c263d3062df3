// Observation of Counter and Quantity values in a manager's shared-memory segment: shared timers
// per interval, the first counter rate after the reporting delay, rates per tick with wraps and
// resets, Quantity sampling, evaluation after a sample, locations outside the segment.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "qord/events/core/ev_obsv.h"
#include "qord/events/tests/fake/fake_engine.h"
#include "qord/spine/qord_sched.h"

namespace {

constexpr int64_t kSec = 1000000000;
int64_t fake_now = 0;
int64_t armed_at = -1;
int64_t fake_clock() { return fake_now; }
void fake_arm(int64_t ns) { armed_at = ns > 0 ? fake_now + ns : -1; }

constexpr uint16_t kClass = 100;
enum : uint32_t { kC32 = 0, kC64 = 1, kQ = 2, kQ2 = 3, kF = 4 };

struct Obsv : ::testing::Test {
  fake::engine e;
  rsrc_variable_class_ctrl vc_a{}, vc_b{}, vc_c{};
  rsrc_variable_class_ctrl* vcs[3] = {&vc_a, &vc_b, &vc_c};
  int shmid = -1;
  uint8_t* seg = nullptr;

  void SetUp() override {
    sched_clock = fake_clock;
    sched_arm = fake_arm;
    fake_now = 5000 * kSec;
    // Leftovers of an earlier test run far ahead.
    fake_now += 100000 * kSec;
    sched_process_work_queue();
    ASSERT_EQ(obsv_ctrl_list, nullptr);
    armed_at = -1;
    qord_flags = 0;
    vc_a.obsv_interval = 10;
    vc_a.report_interval = 3;
    vc_a.name = "A";
    vc_b.obsv_interval = 10;
    vc_b.report_interval = 30;
    vc_b.name = "B";
    vc_c.obsv_interval = 2;
    vc_c.report_interval = 0;
    vc_c.name = "C";
    rsrc_variable_class_ctrl_ptrs = vcs;
    CDB_number_rvclass = 3;
    e.add_rm(1, true);
    e.add_class(kClass, {fake::dattr(kC32, "C32", QK_INT32, CDB_VT_COUNTER, &vc_a),
                         fake::dattr(kC64, "C64", QK_UINT64, CDB_VT_COUNTER, &vc_b),
                         fake::dattr(kQ, "Q", QK_FLOAT64, CDB_VT_QUANTITY, &vc_b),
                         fake::dattr(kQ2, "Q2", QK_UINT32, CDB_VT_QUANTITY, &vc_c),
                         fake::dattr(kF, "F", QK_FLOAT32, CDB_VT_COUNTER, &vc_a)});
    shmid = shmget(IPC_PRIVATE, 4 * 4096, IPC_CREAT | 0600);
    ASSERT_GE(shmid, 0);
    seg = static_cast<uint8_t*>(shmat(shmid, nullptr, 0));
    ASSERT_NE(seg, reinterpret_cast<uint8_t*>(-1));
    std::memset(seg, 0, 4 * 4096);
    e.segments[1] = shmid;
    rvo_init_obsv_groups();
  }
  void TearDown() override {
    for (auto& v : e.vars) rvo_del_shm_var(&v->ev);
    // Let every control find itself idle and go.
    advance(40 * kSec);
    EXPECT_EQ(obsv_ctrl_list, nullptr);
    for (rsrc_variable_class_ctrl* vc : vcs) {
      auto* g = static_cast<obsv_group*>(vc->obsv_group);
      if (!g) continue;
      for (uint16_t m = 0; m < g->nslots; ++m) std::free(g->slots[m]);
      std::free(g->slots);
      std::free(g);
    }
    rsrc_variable_class_ctrl_ptrs = nullptr;
    CDB_number_rvclass = 0;
    shmdt(seg);
    shmctl(shmid, IPC_RMID, nullptr);
  }

  // Runs the loop's part: immediate observation and the timer queue, in 100 ms steps.
  void pump() {
    for (int guard = 0; guard < 100; ++guard) {
      bool work = false;
      if (qord_flags & QF_IMMED_OBSV) {
        qord_flags &= ~QF_IMMED_OBSV;
        rvo_immediate();
        work = true;
      }
      if (armed_at >= 0 && fake_now >= armed_at) {
        armed_at = -1;
        qord_flags &= ~QF_NO_SELECT_WAIT;
        sched_process_work_queue();
        work = true;
      }
      if (!work) return;
    }
  }
  void advance(int64_t ns) {
    int64_t end = fake_now + ns;
    while (fake_now < end) {
      pump();
      fake_now += kSec / 10;
    }
    pump();
  }

  fake::var* observed(uint32_t n, uint32_t attr, uint32_t off) {
    fake::var* v = e.variable(e.instance(e.handle(kClass, n)), attr);
    v->shm_off = off;
    v->shm_valid = true;
    v->state = EVX_VS_NOT_MONITORED;
    rvo_add_shm_var(&v->ev);
    return v;
  }
  void put32(uint32_t off, uint32_t x) { std::memcpy(seg + off, &x, 4); }
  void put64(uint32_t off, uint64_t x) { std::memcpy(seg + off, &x, 8); }
  void putd(uint32_t off, double x) { std::memcpy(seg + off, &x, 8); }
  void putf(uint32_t off, float x) { std::memcpy(seg + off, &x, 4); }
  int controls() {
    int n = 0;
    for (obsv_ctrl* c = obsv_ctrl_list; c; c = c->next) ++n;
    return n;
  }
  obsv_ctrl* ctrl_of(rsrc_variable_class_ctrl& vc) {
    return static_cast<obsv_group*>(vc.obsv_group)->ctrl;
  }
};

TEST_F(Obsv, EqualIntervalsShareOneTimerWhichOutlivesOneClassAndGoesWithTheLast) {
  fake::var* qa = observed(1, kQ2, 4096);   // interval 2
  fake::var* qb = observed(1, kQ, 4104);    // class B, interval 10
  fake::var* ca = observed(1, kC32, 4112);  // class A, interval 10
  EXPECT_EQ(controls(), 2);
  ASSERT_NE(ctrl_of(vc_a), nullptr);
  EXPECT_EQ(ctrl_of(vc_a), ctrl_of(vc_b));
  EXPECT_NE(ctrl_of(vc_a), ctrl_of(vc_c));
  EXPECT_EQ(ctrl_of(vc_a)->interval, 10.0);
  advance(20 * kSec);  // the counter has its first rate and sits in the main list
  // All instances of class A go: its group leaves at the next tick, the timer keeps running for B.
  rvo_del_shm_var(&ca->ev);
  obsv_ctrl* shared = ctrl_of(vc_b);
  advance(11 * kSec);
  EXPECT_EQ(ctrl_of(vc_a), nullptr);
  EXPECT_EQ(ctrl_of(vc_b), shared);
  EXPECT_EQ(controls(), 2);
  putd(4104, 7.5);
  advance(10 * kSec);
  EXPECT_EQ(qb->value.val_float64, 7.5) << "B is still sampled";
  // The last one goes: the control is freed at its next tick.
  rvo_del_shm_var(&qb->ev);
  advance(11 * kSec);
  EXPECT_EQ(ctrl_of(vc_b), nullptr);
  EXPECT_EQ(controls(), 1);
  rvo_del_shm_var(&qa->ev);
  advance(3 * kSec);
  EXPECT_EQ(controls(), 0);
}

TEST_F(Obsv, QuantitiesAreSampledAtOnceAndAtEveryTick) {
  put32(4096, 41);
  fake::var* q = observed(1, kQ2, 4096);
  pump();
  EXPECT_EQ(q->value.val_uint32, 41u);
  EXPECT_EQ(q->sampled, 1);
  EXPECT_EQ(q->state & EVX_VS_NOT_MONITORED, 0) << "the first sample is the first value";
  put32(4096, 42);
  advance(2 * kSec);
  EXPECT_EQ(q->value.val_uint32, 42u);
  EXPECT_EQ(q->prev.val_uint32, 41u);
  EXPECT_EQ(q->ev.raw.val_uint32, 42u);
}

TEST_F(Obsv, TheFirstCounterRateWaitsForTheReportingDelay) {
  // Class A reports every 3 s: the delay is 5 s; class B every 30 s: 31 s.
  put32(4096, 100);
  put64(4104, 1000);
  fake::var* a = observed(1, kC32, 4096);
  fake::var* b = observed(1, kC64, 4104);
  pump();  // baselines
  EXPECT_EQ(a->ev.raw.val_int32, 100);
  EXPECT_EQ(a->sampled, 0);
  put32(4096, 150);
  put64(4104, 1310);
  advance(4 * kSec + 8 * kSec / 10);
  EXPECT_EQ(a->sampled, 0) << "no rate before 5 s";
  advance(3 * kSec / 10);
  EXPECT_EQ(a->sampled, 1);
  EXPECT_EQ(a->value.val_int32, 10) << "50 over 5 s";
  advance(25 * kSec);
  EXPECT_EQ(b->sampled, 0) << "no rate before 31 s";
  advance(2 * kSec);
  EXPECT_EQ(b->sampled, 1);
  EXPECT_EQ(b->value.val_uint64, 10u) << "310 over 31 s";
}

TEST_F(Obsv, CountersBecomeRatesOnTheirTicksAcrossWrapsAndResets) {
  put32(4096, 0xFFFFFFC0u);
  fake::var* a = observed(1, kC32, 4096);
  fake::var* f = observed(2, kF, 4100);
  putf(4100, 10.0f);
  pump();
  put32(4096, 0xFFFFFFC0u + 50);
  putf(4100, 20.0f);
  // First rate after 5 s; the block joins the main list at the first tick at least 5 s after.
  advance(21 * kSec);
  ASSERT_GE(a->sampled, 2);
  cci_conn* s = e.session();
  a->monitor_result = 0;
  ctb* b = e.registered(s, kClass, 11, 0, kC32, "C32 > -1", nullptr);
  ev_var* list[1] = {&a->ev};
  void* start[1];
  reg_assgn_insts(b, list, 1, start);
  e.take();
  put32(4096, 0xFFFFFFC0u + 150);  // 100 more: wraps through zero to 86
  putf(4100, 30.0f);
  int s0 = a->sampled;
  advance(10 * kSec);
  ASSERT_EQ(a->sampled, s0 + 1);
  EXPECT_EQ(a->value.val_int32, 10) << "the wrap is 100 counts, not four billion";
  EXPECT_FLOAT_EQ(f->value.val_float32, 1.0f);
  EXPECT_EQ(e.take().size(), 1u);
  // A reset: no rate for this interval, the last rate stays, nothing is evaluated.
  put32(4096, 20);
  putf(4100, 2.0f);
  advance(10 * kSec);
  EXPECT_EQ(a->sampled, s0 + 1);
  EXPECT_EQ(a->value.val_int32, 10);
  EXPECT_FLOAT_EQ(f->value.val_float32, 1.0f);
  EXPECT_TRUE(e.take().empty()) << "an interval without a rate is not evaluated";
  // The next interval counts from the reset value.
  put32(4096, 220);
  putf(4100, 12.0f);
  advance(10 * kSec);
  EXPECT_EQ(a->sampled, s0 + 2);
  EXPECT_EQ(a->value.val_int32, 20);
  EXPECT_FLOAT_EQ(f->value.val_float32, 1.0f);
}

TEST_F(Obsv, ASampleIsEvaluatedForTheRegistrationsOfItsInstance) {
  cci_conn* s = e.session();
  put32(4096, 3);
  fake::var* q = observed(1, kQ2, 4096);
  q->monitor_result = 0;
  ctb* b = e.registered(s, kClass, 9, 0, kQ2, "Q2 > 5", nullptr);
  ev_var* list[1] = {&q->ev};
  void* start[1];
  reg_assgn_insts(b, list, 1, start);
  pump();
  EXPECT_TRUE(e.take().empty());
  put32(4096, 6);
  advance(2 * kSec);
  auto ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].entries[0].slot, 6u);
}

TEST_F(Obsv, AValueLocationOutsideTheSegmentIsReportedAsDamagedSharedMemory) {
  cci_conn* s = e.session();
  fake::var* q = e.variable(e.instance(e.handle(kClass, 1)), kQ2);
  q->monitor_result = 0;
  q->state = 0;
  ctb* b = e.registered(s, kClass, 10, 0, kQ2, "Q2 > 5", nullptr);
  ev_var* list[1] = {&q->ev};
  void* start[1];
  reg_assgn_insts(b, list, 1, start);
  q->shm_off = 4 * 4096 - 2;  // the last two bytes: a 4-byte value does not fit
  q->shm_valid = true;
  rvo_add_shm_var(&q->ev);
  pump();
  EXPECT_TRUE(q->shm_bad);
  EXPECT_EQ(q->ev.ol.next, nullptr) << "no longer observed";
  auto ev = e.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].error, 0x40003u);
}

TEST_F(Obsv, AnInstanceThatLostItsLocationLeavesObservationQuietly) {
  fake::var* q = observed(1, kQ2, 4096);
  pump();
  ASSERT_EQ(q->sampled, 1);
  q->shm_valid = false;  // its monitoring ended behind the observation's back
  advance(3 * kSec);
  EXPECT_EQ(q->ev.ol.next, nullptr);
  EXPECT_FALSE(q->shm_bad) << "no damaged shared memory reported for it";
  EXPECT_EQ(q->sampled, 1);
}

TEST_F(Obsv, AManagerOutsideTheDatabaseMarkGetsItsOwnSlot) {
  e.add_rm(3, false);  // not marked as using shared memory
  rsrc_class_ctrl* c = e.add_class(101, {fake::dattr(0, "Q", QK_UINT32, CDB_VT_QUANTITY, &vc_c)});
  c->rm = e.rms.back().get();
  e.segments[3] = shmid;
  put32(8, 77);
  fake::var* q = e.variable(e.instance(e.handle(101, 1)), 0);
  q->shm_off = 8;
  q->shm_valid = true;
  rvo_add_shm_var(&q->ev);
  pump();
  EXPECT_EQ(q->value.val_uint32, 77u);
}

TEST_F(Obsv, ValuesOfAManagerWithoutASegmentLeaveObservationAsDamaged) {
  // Nothing can ever be read for them: a query or registration waiting for their first value
  // must hear so instead of waiting on.
  struct Case {
    const char* what;
    uint32_t attr;
    bool sampled_before;  // the segment goes after a first sample
  } cases[] = {
      {"a new Quantity", kQ2, false},
      {"a new Counter (its baseline)", kC32, false},
      {"a Quantity on its ticks", kQ2, true},
  };
  uint32_t n = 1;
  for (const Case& c : cases) {
    e.segments[1] = shmid;
    fake::var* v = observed(n++, c.attr, 4096);
    if (c.sampled_before) {
      pump();
      ASSERT_EQ(v->sampled, 1) << c.what;
    }
    e.segments.erase(1);
    advance(3 * kSec);
    EXPECT_TRUE(v->shm_bad) << c.what;
    EXPECT_EQ(v->ev.ol.next, nullptr) << c.what << ": no longer observed";
  }
  e.segments[1] = shmid;
}

TEST_F(Obsv, AnInstanceLinkedTwiceIsAnInternalError) {
  fake::var* q = observed(1, kQ2, 4096);
  EXPECT_THROW(rvo_add_shm_var(&q->ev), qord_exited);
}

}  // namespace
