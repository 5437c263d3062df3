/*
 * Runs callbacks later: at a deadline, when a key is woken, or when a resource instance has what a
 * query needs. Timed actions sit in a sorted queue whose head sets the timer; keyed and
 * per-instance waits move from a waiting list to an awake queue, and a flag in qord_flags tells
 * that there is work. The three process functions drain these queues and call the functions. The
 * queues share one element type and one free list, and an element is recycled before its function
 * runs, so its fields are copied out first.
 */
#include "qord/spine/qord_sched.h"

#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "qord/spine/qord_hooks.h"
#include "qord/spine/qord_log.h"
#include "qord/spine/qord_spine.h"
#include "qord/spine/qord_trace.h"
#include "qord/spine/qord_util.h"

static const char qord_src_version[] = "1.12";

// One element type for every queue, from a free list refilled 16 at a time.
//   work queue:    w1 function, w2 first argument, w3 second argument, deadline
//   wait / awake:  w1 key, w2 function, w3 argument, value in the low half of w64
//   per instance:  w1 instance, w2 query, w3 mask, reason (low) and caller's word (high)
struct sched_qelem {
  sched_qelem* next;
  uintptr_t w1;
  uintptr_t w2;
  uintptr_t w3;
  // In the work queue this holds the bit pattern of the rounded delay in seconds.
  uint64_t w64;
  int64_t deadline;  // work queue: monotonic ns
};

namespace {

constexpr int kRefill = 16;
constexpr int64_t kNsPerSec = 1000000000;
// Actions whose deadlines lie this close together run in one batch, so that actions scheduled
// in one pass with the same delay run together in their order. It is far below the half-second
// granularity of the delays.
constexpr int64_t kBatchWindowNs = 50 * 1000 * 1000;

sched_qelem* free_elems;

sched_qelem* work_queue;  // sorted by deadline; equal deadlines in scheduling order
sched_qelem* wq_delayed;  // scheduled while due actions run
sched_qelem* wq_delayed_tail;
// While set, sched_action2 appends to wq_delayed instead of touching work_queue.
bool queue_being_processed;

sched_qelem* wait_queue;
sched_qelem* wait_tail;
sched_qelem* awake_queue;
sched_qelem* awake_tail;
sched_qelem* qry_awake_queue;
sched_qelem* qry_awake_tail;

// Takes an element off the free list. Only next is cleared; the other fields keep their old
// values, so callers must set those they rely on. Blocks are never given back to the allocator.
sched_qelem* get_elem() {
  if (free_elems == nullptr) {
    auto* block = static_cast<sched_qelem*>(qord_malloc(sizeof(sched_qelem) * kRefill));
    for (int i = kRefill - 1; i >= 0; --i) {
      block[i].next = free_elems;
      free_elems = &block[i];
    }
    daemon_cntrs[DC_SCHED_Q_ELEMS] += kRefill;
    daemon_cntrs[DC_SCHED_Q_FREE] += kRefill;
  }
  sched_qelem* e = free_elems;
  free_elems = e->next;
  daemon_cntrs[DC_SCHED_Q_FREE]--;
  e->next = nullptr;
  return e;
}

void put_elem(sched_qelem* e) {
  e->next = free_elems;
  free_elems = e;
  daemon_cntrs[DC_SCHED_Q_FREE]++;
}

int64_t default_clock() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

void default_arm(int64_t ns) {
  // Zero-filled, so the timer fires once without repeating, and a delay of 0 or less disarms it.
  // For example, 1500 ns becomes 2 microseconds.
  struct itimerval it {};
  if (ns > 0) {
    // Round up to the microsecond so the timer never fires before the deadline.
    int64_t us = (ns + 999) / 1000;
    it.it_value.tv_sec = time_t(us / 1000000);
    it.it_value.tv_usec = suseconds_t(us % 1000000);
  }
  if (setitimer(ITIMER_REAL, &it, nullptr) != 0) {
    log_syscall_err(QORD_POS, "setitimer", errno);
    qord_exit(1);
  }
}

// Passing over equal deadlines as well puts the new element behind them, which keeps the
// scheduling order.
void insert_sorted(sched_qelem* e) {
  sched_qelem** pp = &work_queue;
  while (*pp != nullptr && (*pp)->deadline <= e->deadline) pp = &(*pp)->next;
  e->next = *pp;
  *pp = e;
}

// Arms the timer for the head, or asks the loop to run the queue at once when the head is
// already due.
void arm_for_head(int64_t now) {
  if (work_queue == nullptr) {
    sched_arm(0);
    return;
  }
  int64_t left = work_queue->deadline - now;
  if (left <= 0) {
    caught_alrm = 1;
    qord_flags |= QF_NO_SELECT_WAIT;
  } else {
    sched_arm(left);
  }
}

}  // namespace

int64_t (*sched_clock)() = default_clock;
void (*sched_arm)(int64_t ns) = default_arm;
sched_ri_ops sched_ri;

// Rounds up to the next half second: 1.2 gives 1.5, 1.5 stays and 1.6 gives 2.0. The negated test
// also turns a NaN into 0.
double sched_round_delay(double seconds) {
  if (!(seconds > 0)) return 0;
  double whole = std::floor(seconds);
  double f = seconds - whole;
  if (f == 0) return whole;
  return f <= 0.5 ? whole + 0.5 : whole + 1.0;
}

void sched_action2(sched_func_t func, uintptr_t arg1, uintptr_t arg2, double delay) {
  double d = sched_round_delay(delay);
  sched_qelem* e = get_elem();
  e->w1 = reinterpret_cast<uintptr_t>(func);
  e->w2 = arg1;
  e->w3 = arg2;
  int64_t now = sched_clock();
  // The rounded delay is a whole number of half seconds, so the conversion is exact: 1.5 s gives 3
  // * 500000000 ns.
  e->deadline = now + int64_t(d * 2) * (kNsPerSec / 2);
  std::memcpy(&e->w64, &d, sizeof d);
  QTRC(TRC_SCHED, "sched: action %p(0x%lx,0x%lx) in %.1f s\n", reinterpret_cast<void*>(func),
       static_cast<unsigned long>(arg1), static_cast<unsigned long>(arg2), d);
  // An action scheduled by a running action waits for the next run. Otherwise one that reschedules
  // itself with delay 0 would keep the processing loop from ending.
  if (queue_being_processed) {
    if (wq_delayed_tail)
      wq_delayed_tail->next = e;
    else
      wq_delayed = e;
    wq_delayed_tail = e;
    return;
  }
  insert_sorted(e);
  // If the new element is not the head, the timer is already set for an earlier or equal deadline.
  if (work_queue == e) arm_for_head(now);
}

void sched_action(sched_func_t func, uintptr_t arg, double delay) {
  sched_action2(func, arg, 0, delay);
}

// The time is read once, so the batch is fixed at the start: with now at 10.00 s, deadlines up to
// 10.05 s run and one at 10.06 s waits.
void sched_process_work_queue() {
  int64_t now = sched_clock();
  queue_being_processed = true;
  while (work_queue != nullptr && work_queue->deadline <= now + kBatchWindowNs) {
    sched_qelem* e = work_queue;
    work_queue = e->next;
    auto func = reinterpret_cast<sched_func_t>(e->w1);
    uintptr_t a1 = e->w2, a2 = e->w3;
    // Recycled before the call, so the function can reuse the element for an action it schedules
    // itself.
    put_elem(e);
    func(a1, a2);
  }
  queue_being_processed = false;
  // Taken in the order they were scheduled, so equal deadlines keep that order after the merge.
  while (wq_delayed != nullptr) {
    sched_qelem* e = wq_delayed;
    wq_delayed = e->next;
    insert_sorted(e);
  }
  wq_delayed_tail = nullptr;
  // Reads the clock again because the actions may have taken time, and the next head may be due by
  // now.
  arm_for_head(sched_clock());
}

int sched_pending_actions() {
  int n = 0;
  for (sched_qelem* e = work_queue; e; e = e->next) ++n;
  for (sched_qelem* e = wq_delayed; e; e = e->next) ++n;
  return n;
}

// ---- keyed waits -------------------------------------------------------------------------

static void append(sched_qelem** head, sched_qelem** tail, sched_qelem* e) {
  e->next = nullptr;
  if (*tail)
    (*tail)->next = e;
  else
    *head = e;
  *tail = e;
}

// Waits on the same key queue up in call order and are woken in that order.
void sched_wait(sched_wait_func_t func, uintptr_t key, uintptr_t arg) {
  sched_qelem* e = get_elem();
  e->w1 = key;
  e->w2 = reinterpret_cast<uintptr_t>(func);
  e->w3 = arg;
  e->w64 = 0;
  append(&wait_queue, &wait_tail, e);
}

// A match of -1 accepts any argument, so a wait whose argument has that value cannot be singled
// out.
static bool wait_matches(const sched_qelem* e, uintptr_t key, intptr_t match) {
  return e->w1 == key && (match == -1 || e->w3 == uintptr_t(match));
}

// Only moves the matching waits to the awake queue and stores the value in them; their functions
// run later, in sched_process_awake_queue. Returns the number moved, 0 when nobody waits.
int sched_wakeup(uintptr_t key, intptr_t match, uint32_t value) {
  int moved = 0;
  sched_qelem** pp = &wait_queue;
  sched_qelem* prev = nullptr;
  while (*pp != nullptr) {
    sched_qelem* e = *pp;
    if (wait_matches(e, key, match)) {
      *pp = e->next;
      // Removing the last element moves the tail back to its predecessor, or to nullptr when the
      // list is now empty; append depends on that.
      if (wait_tail == e) wait_tail = prev;
      e->w64 = value;
      append(&awake_queue, &awake_tail, e);
      ++moved;
    } else {
      prev = e;
      pp = &e->next;
    }
  }
  if (moved) qord_flags |= QF_AWAKE_Q;
  return moved;
}

static void cancel_in(sched_qelem** head, sched_qelem** tail, uintptr_t key, intptr_t match) {
  sched_qelem** pp = head;
  sched_qelem* prev = nullptr;
  while (*pp != nullptr) {
    sched_qelem* e = *pp;
    if (wait_matches(e, key, match)) {
      *pp = e->next;
      if (*tail == e) *tail = prev;
      put_elem(e);
    } else {
      prev = e;
      pp = &e->next;
    }
  }
}

void sched_cancel_wait(uintptr_t key, intptr_t match) {
  cancel_in(&wait_queue, &wait_tail, key, match);
  // Waits already woken but not yet run are cancelled too, so their functions are not called
  // afterwards.
  cancel_in(&awake_queue, &awake_tail, key, match);
}

void sched_process_awake_queue() {
  // Functions may wake or cancel other waits: take one element at a time off the head.
  while (awake_queue != nullptr) {
    sched_qelem* e = awake_queue;
    awake_queue = e->next;
    // The tail is reset before the call, since the function may append to the queue it was taken
    // from.
    if (awake_queue == nullptr) awake_tail = nullptr;
    auto func = reinterpret_cast<sched_wait_func_t>(e->w2);
    uintptr_t key = e->w1, arg = e->w3;
    uint32_t value = uint32_t(e->w64);
    put_elem(e);
    func(key, arg, value);
  }
  // The loop ends only with an empty queue, so waits woken by the functions have been run as well
  // and the flag can go.
  qord_flags &= ~QF_AWAKE_Q;
}

// ---- per-instance waits ------------------------------------------------------------------

void sched_wait_ri(void* instance, void* query, const uint32_t* mask, uint32_t word) {
  QORD_ASSERT(sched_ri.list != nullptr, 0, 0, "sched_wait_ri: no instance module");
  sched_ri_list* l = sched_ri.list(instance);
  sched_qelem* e = get_elem();
  e->w1 = reinterpret_cast<uintptr_t>(instance);
  e->w2 = reinterpret_cast<uintptr_t>(query);
  // Only the pointer is kept, so the mask must stay valid until the wait is woken.
  e->w3 = reinterpret_cast<uintptr_t>(mask);
  e->w64 = uint64_t(word) << 32;
  append(&l->head, &l->tail, e);
  l->waiting = true;
}

// Reason 1 wakes every wait of the instance. For any other reason a wait moves only when all bits
// of its mask are available: a need of 0x5 stays with 0x4 available and wakes with 0x7.
void sched_wakeup_ri(void* instance, uint32_t reason) {
  QORD_ASSERT(sched_ri.list != nullptr, 0, 0, "sched_wakeup_ri: no instance module");
  sched_ri_list* l = sched_ri.list(instance);
  int words = 0;
  const uint32_t* avail = nullptr;
  if (reason != 1) avail = sched_ri.avail_mask(instance, &words);
  bool moved = false;
  sched_qelem** pp = &l->head;
  sched_qelem* prev = nullptr;
  while (*pp != nullptr) {
    sched_qelem* e = *pp;
    QORD_ASSERT(e->w1 == reinterpret_cast<uintptr_t>(instance), 0, 0,
                "sched_wakeup_ri: wait of another instance");
    bool wake = reason == 1;
    if (!wake) {
      const uint32_t* need = reinterpret_cast<const uint32_t*>(e->w3);
      wake = true;
      for (int i = 0; i < words && wake; ++i)
        if ((need[i] & avail[i]) != need[i]) wake = false;
    }
    if (wake) {
      *pp = e->next;
      if (l->tail == e) l->tail = prev;
      // Replaces the low half and keeps the caller's word: word 7 and reason 2 give
      // 0x0000000700000002.
      e->w64 = (e->w64 & 0xFFFFFFFF00000000ull) | reason;
      append(&qry_awake_queue, &qry_awake_tail, e);
      moved = true;
    } else {
      prev = e;
      pp = &e->next;
    }
  }
  if (reason == 1) QORD_ASSERT(l->head == nullptr, 0, 0, "sched_wakeup_ri: list not empty");
  // Waits whose needs are not met stay listed, and waiting stays set for them.
  if (reason == 1 || l->head == nullptr) l->waiting = false;
  if (moved) qord_flags |= QF_QRY_AWAKE_Q;
}

void sched_process_qry_awake_queue() {
  while (qry_awake_queue != nullptr) {
    sched_qelem* e = qry_awake_queue;
    qry_awake_queue = e->next;
    if (qry_awake_queue == nullptr) qry_awake_tail = nullptr;
    void* instance = reinterpret_cast<void*>(e->w1);
    void* query = reinterpret_cast<void*>(e->w2);
    uint32_t reason = uint32_t(e->w64);
    uint32_t word = uint32_t(e->w64 >> 32);
    put_elem(e);
    // Without a hook the wait is simply dropped; its element has already been recycled.
    if (qord_hook.qry_continue != nullptr) qord_hook.qry_continue(instance, query, reason, word);
  }
  qord_flags &= ~QF_QRY_AWAKE_Q;
}
