// The scheduler: named operations run once (or every period) on the scheduler's one timer
// thread.
//
//   talm_rmf::RMSchedule sched;
//   timespec due; clock_gettime(CLOCK_REALTIME, &due); due.tv_sec += 20;
//   void* h = sched.addOperation("HostHarvest", &stub, this, &due);
//   sched.removeOperation(h);
//
// Rules:
// - Due times are absolute times of day (CLOCK_REALTIME, as gettimeofday gives); a time in the
//   past runs at once. Operations due at the same time run in the order they were added.
// - One operation runs at a time, on the scheduler's thread. An exception that leaves a
//   callback is caught and recorded in the trace; the scheduler goes on with the next.
// - A handle stays safe to pass after its operation ran: removeOperation then does nothing.
// - removeOperation of an operation that is running right now (called from another thread)
//   waits until that run ends, and also cancels what that run added again with the same
//   function (or callback object) and argument: a self-rescheduling chain ends with it. From
//   the callback itself it only cancels pending runs.
// - The destructor cancels everything pending and waits for a running callback.
#pragma once

#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talm_rmf {

// A callback object (the second base of a control point that schedules itself).
class RMCallback {
 public:
  virtual ~RMCallback() = default;
  virtual void callback(void* arg) = 0;
};

class RMSchedule {
 public:
  typedef void (*Function)(void* arg);

  RMSchedule();
  ~RMSchedule();
  RMSchedule(const RMSchedule&) = delete;
  RMSchedule& operator=(const RMSchedule&) = delete;

  // Runs fn(arg) (or cb->callback(arg)) once at `due`. Returns the operation's handle (never
  // null).
  void* addOperation(const char* name, Function fn, void* arg, const struct timespec* due);
  void* addOperation(const char* name, RMCallback* cb, void* arg, const struct timespec* due);
  // Runs it every `periodMs` milliseconds (the first run one period from now) until removed.
  void* addOperation(const char* name, Function fn, void* arg, unsigned periodMs);
  void* addOperation(const char* name, RMCallback* cb, void* arg, unsigned periodMs);
  // Cancels an operation (see the rules above). Null and stale handles are ignored.
  void removeOperation(void* handle);

  // Operations pending (tests, status).
  unsigned pendingCount() const;
  // The name of the operation running now ("" when none).
  std::string runningName() const;

  // The current time of day plus `ms` milliseconds, normalised.
  static struct timespec timeFromNow(int64_t ms);

 private:
  struct Op {
    uint64_t id;
    std::string name;
    Function fn;
    RMCallback* cb;
    void* arg;
    int64_t due_ns;
    unsigned period_ms;
  };
  void* add(const char* name, Function fn, RMCallback* cb, void* arg, int64_t due_ns,
            unsigned period);
  void loop();
  static int64_t now_ns();

  mutable std::mutex mu_;
  std::condition_variable cv_;                              // wakes the timer thread
  std::condition_variable done_cv_;                         // a run ended
  std::multimap<std::pair<int64_t, uint64_t>, Op> queue_;   // by (due, id)
  std::map<uint64_t, std::pair<int64_t, uint64_t>> index_;  // id -> queue key
  uint64_t next_id_ = 1;
  // The running operation.
  uint64_t running_ = 0;
  Function running_fn_ = nullptr;
  RMCallback* running_cb_ = nullptr;
  void* running_arg_ = nullptr;
  std::string running_name_;
  bool cancel_chain_ = false;           // drop what the running operation adds again
  std::vector<uint64_t> added_by_run_;  // ids the running callback added
  std::thread::id thread_id_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace talm_rmf
