/*
 * Runs queued operations one after another on a thread that the constructor starts. queue_ is
 * ordered by due time and id, and index_ finds an operation's queue key from its handle; the two
 * change together under mu_. loop takes the first due entry out of both, records it in the
 * running_ fields and releases mu_ while the callback runs, so a callback may itself add and
 * remove operations. removeOperation reaches a run in progress through cancel_chain_, which add
 * and loop check, and done_cv_ reports the end of the run.
 */
#include "platform/rmf/core/rm_schedule.h"

#include <exception>

#include "platform/tr/tr.h"

namespace talm_rmf {

RMSchedule::RMSchedule() {
  thread_ = std::thread([this] { loop(); });
}

RMSchedule::~RMSchedule() {
  {
    std::unique_lock<std::mutex> g(mu_);
    stop_ = true;
    queue_.clear();
    index_.clear();
    cv_.notify_all();
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // deleted from its own callback: the thread ends by itself
    else
      thread_.join();
  }
}

int64_t RMSchedule::now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct timespec RMSchedule::timeFromNow(int64_t ms) {
  // The sum is made in nanoseconds, so the carry comes out of the division: 10.900 s plus 250 ms
  // gives tv_sec 11 and tv_nsec 150000000.
  int64_t ns = now_ns() + ms * 1000000;
  struct timespec t;
  t.tv_sec = time_t(ns / 1000000000);
  t.tv_nsec = long(ns % 1000000000);
  return t;
}

static int64_t to_ns(const struct timespec* due) {
  if (due == nullptr) return 0;
  // Normalises a nanosecond field outside 0..999999999.
  return int64_t(due->tv_sec) * 1000000000 + int64_t(due->tv_nsec);
}

void* RMSchedule::add(const char* name, Function fn, RMCallback* cb, void* arg, int64_t due,
                      unsigned period) {
  std::lock_guard<std::mutex> g(mu_);
  uint64_t id = next_id_++;
  // A run of the chain that is being cancelled may not add itself again.
  if (cancel_chain_ && std::this_thread::get_id() == thread_id_ && fn == running_fn_ &&
      cb == running_cb_ && arg == running_arg_)
    return reinterpret_cast<void*>(uintptr_t(id));
  // The id makes each key unique, so equal due times keep the order of adding, and erasing by key
  // removes exactly one entry of the multimap.
  auto key = std::make_pair(due, id);
  queue_.emplace(key, Op{id, name ? name : "", fn, cb, arg, due, period});
  index_[id] = key;
  if (running_ && std::this_thread::get_id() == thread_id_) added_by_run_.push_back(id);
  cv_.notify_all();
  return reinterpret_cast<void*>(uintptr_t(id));
}

void* RMSchedule::addOperation(const char* name, Function fn, void* arg, const timespec* due) {
  return add(name, fn, nullptr, arg, to_ns(due), 0);
}
void* RMSchedule::addOperation(const char* name, RMCallback* cb, void* arg, const timespec* due) {
  return add(name, nullptr, cb, arg, to_ns(due), 0);
}
void* RMSchedule::addOperation(const char* name, Function fn, void* arg, unsigned periodMs) {
  // A period of 0 marks a one-shot operation for loop, so the shortest period is 1 ms.
  if (periodMs == 0) periodMs = 1;
  return add(name, fn, nullptr, arg, now_ns() + int64_t(periodMs) * 1000000, periodMs);
}
void* RMSchedule::addOperation(const char* name, RMCallback* cb, void* arg, unsigned periodMs) {
  if (periodMs == 0) periodMs = 1;
  return add(name, nullptr, cb, arg, now_ns() + int64_t(periodMs) * 1000000, periodMs);
}

// Called from another thread, this blocks until a run in progress ends, so the caller must not
// hold a lock that the callback needs. On the scheduler's own thread such a wait would never end,
// so there it returns after cancelling.
void RMSchedule::removeOperation(void* handle) {
  uint64_t id = uint64_t(reinterpret_cast<uintptr_t>(handle));
  if (id == 0) return;
  std::unique_lock<std::mutex> g(mu_);
  auto it = index_.find(id);
  if (it != index_.end()) {
    queue_.erase(it->second);
    index_.erase(it);
  }
  if (running_ != id) return;
  // The operation is running now: its chain ends here, and what the run added of it goes too.
  cancel_chain_ = true;
  auto drop_added = [&](const std::vector<uint64_t>& ids) {
    for (uint64_t a : ids) {
      auto x = index_.find(a);
      if (x == index_.end()) continue;
      queue_.erase(x->second);
      index_.erase(x);
    }
  };
  if (std::this_thread::get_id() == thread_id_) {
    drop_added(added_by_run_);
    return;
  }
  // The run drops what it added when it ends.
  done_cv_.wait(g, [&] { return running_ != id; });
}

unsigned RMSchedule::pendingCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return unsigned(queue_.size());
}

std::string RMSchedule::runningName() const {
  std::lock_guard<std::mutex> g(mu_);
  return running_ ? running_name_ : std::string();
}

void RMSchedule::loop() {
  std::unique_lock<std::mutex> g(mu_);
  thread_id_ = std::this_thread::get_id();
  while (!stop_) {
    if (queue_.empty()) {
      // add and the destructor notify cv_; the loop then looks at stop_ and the queue again, so a
      // spurious wake does no harm.
      cv_.wait(g);
      continue;
    }
    auto first = queue_.begin();
    int64_t now = now_ns();
    if (first->first.first > now) {
      // The time of day may be set back or forward: wait in short steps, not to a deadline.
      int64_t wait = first->first.first - now;
      if (wait > 1000000000) wait = 1000000000;
      cv_.wait_for(g, std::chrono::nanoseconds(wait));
      continue;
    }
    // Copied and taken out of the queue before the unlock: the running operation does not count as
    // pending, and a removal during its run finds it through running_.
    Op op = first->second;
    index_.erase(op.id);
    queue_.erase(first);
    running_ = op.id;
    running_fn_ = op.fn;
    running_cb_ = op.cb;
    running_arg_ = op.arg;
    running_name_ = op.name;
    cancel_chain_ = false;
    added_by_run_.clear();
    g.unlock();
    try {
      if (op.cb)
        op.cb->callback(op.arg);
      else if (op.fn)
        op.fn(op.arg);
    } catch (const std::exception& e) {
      tr_record_printf_1("_RMF", "scheduled operation %s ended by exception: %s\n", op.name.c_str(),
                         e.what());
    } catch (...) {
      tr_record_printf_1("_RMF", "scheduled operation %s ended by an unknown exception\n",
                         op.name.c_str());
    }
    g.lock();
    if (op.period_ms && !cancel_chain_ && !stop_) {
      // A periodic operation keeps its handle.
      int64_t due = op.due_ns + int64_t(op.period_ms) * 1000000;
      int64_t now2 = now_ns();
      // Missed periods collapse into one run: with a period of 100 ms, due at 1000 and a run that
      // ends at 1350, the next due time 1100 is moved to 1350, and later runs count from there.
      if (due < now2) due = now2;
      op.due_ns = due;
      auto key = std::make_pair(due, op.id);
      queue_.emplace(key, op);
      index_[op.id] = key;
    }
    if (cancel_chain_)
      for (uint64_t a : added_by_run_) {
        auto x = index_.find(a);
        if (x == index_.end()) continue;
        queue_.erase(x->second);
        index_.erase(x);
      }
    added_by_run_.clear();
    running_ = 0;
    running_fn_ = nullptr;
    running_cb_ = nullptr;
    running_arg_ = nullptr;
    cancel_chain_ = false;
    done_cv_.notify_all();
  }
}

}  // namespace talm_rmf
