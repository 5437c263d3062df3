// The timer queue: timed actions on the process's one interval timer (SIGALRM), run from the
// control loop, never inside the signal handler; and the event queues on which work waits for
// a condition (keyed waits, per-instance waits) until the loop runs it.
//
// Delays are rounded up to half seconds. Each action keeps an absolute deadline on the
// monotonic clock, so scheduling new actions never moves an earlier one: an action is due
// when its deadline has passed, however many others were scheduled since. Actions due at the
// same time run in the order they were scheduled. Main thread only.
#pragma once

#include <cstdint>

typedef void (*sched_func_t)(uintptr_t arg1, uintptr_t arg2);
typedef void (*sched_wait_func_t)(uintptr_t key, uintptr_t arg, uint32_t value);

// The rounding of a delay: fraction 0 stays, up to .5 gives .5, above .5 the next second.
double sched_round_delay(double seconds);

// Calls func(arg1, arg2) from the loop after `delay` seconds (0 or less: on the next pass,
// without waiting in select). Actions cannot be cancelled.
void sched_action2(sched_func_t func, uintptr_t arg1, uintptr_t arg2, double delay);
void sched_action(sched_func_t func, uintptr_t arg, double delay);
// Runs the due actions (called by the loop after SIGALRM) and re-arms the timer.
void sched_process_work_queue();
// Number of queued timed actions (for the long status and tests).
int sched_pending_actions();

// Keyed waits.
void sched_wait(sched_wait_func_t func, uintptr_t key, uintptr_t arg);
// Moves every wait with this key (and argument `match`, unless match is -1) to the awake
// queue with `value`; sets flag 0x100 when one moved. Returns the number moved.
int sched_wakeup(uintptr_t key, intptr_t match, uint32_t value);
// Removes waits with this key (and argument `match` unless -1) from the wait and awake
// queues without running them.
void sched_cancel_wait(uintptr_t key, intptr_t match);
// Runs func(key, arg, value) for each awake element in order; clears flag 0x100.
void sched_process_awake_queue();

// ---- per-instance waits ------------------------------------------------------------------
// A variable instance embeds one sched_ri_list; the instance module tells the queue how to
// reach it and the instance's mask of available variables.
struct sched_qelem;
struct sched_ri_list {
  sched_qelem* head;
  sched_qelem* tail;
  bool waiting;  // the instance's waiting bit
};
struct sched_ri_ops {
  sched_ri_list* (*list)(void* instance);
  // The instance's current mask of available variables and its length in 32-bit words.
  const uint32_t* (*avail_mask)(void* instance, int* words);
};
extern sched_ri_ops sched_ri;

// Appends a wait for `query` on the instance; `mask` (as many words as the instance's
// avail_mask) names the variables it needs and stays the caller's: it must live until the wait
// is woken.
void sched_wait_ri(void* instance, void* query, const uint32_t* mask, uint32_t word);
// Reason 1 wakes every wait of the instance (it goes away); any other reason wakes the waits
// whose mask is wholly available. Woken waits move in order to the query-awake queue; flag
// 0x200 is set when one moved.
void sched_wakeup_ri(void* instance, uint32_t reason);
// Calls qord_hook.qry_continue(instance, query, reason, word) for each element in order;
// clears flag 0x200.
void sched_process_qry_awake_queue();

// ---- clock and timer (replaceable for tests) -----------------------------------------------
// Monotonic time in nanoseconds, and arming of the interval timer for `ns` nanoseconds (0
// disarms). The defaults are CLOCK_MONOTONIC and setitimer(ITIMER_REAL); a failing setitimer
// is a system-call error that ends the daemon.
extern int64_t (*sched_clock)();
extern void (*sched_arm)(int64_t ns);
