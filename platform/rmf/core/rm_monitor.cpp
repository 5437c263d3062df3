/*
 * Reports registered attributes at their intervals from a single thread. The add calls store
 * entries keyed by control point address and id, and wake loop(), which sleeps until the earliest
 * due time, gathers the due ids of that one control point and calls its report method with mu_
 * released. busy_ names the control point being reported, and the remove calls wait for it to
 * change before they return.
 */
#include "platform/rmf/core/rm_monitor.h"

#include <time.h>

#include <exception>

#include "platform/rmf/core/rm_control.h"
#include "platform/tr/tr.h"

namespace talm_rmf {

RMMonitor::RMMonitor() = default;

RMMonitor::~RMMonitor() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
    regs_.clear();
    cv_.notify_all();
  }
  // Joined after the lock is released, since loop() needs mu_ to see stop_.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

int64_t RMMonitor::now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void RMMonitor::add(RMRccp* c, RMRcp* r, const void* key, unsigned interval, int id) {
  std::lock_guard<std::mutex> g(mu_);
  if (stop_) return;
  // The first sample comes one full interval after registration, not at once: an interval of 0
  // becomes 10, so it is due 10000 ms from now.
  unsigned ms = (interval ? interval : 10) * 1000u;
  regs_[{key, id}] = Reg{c, r, ms, now_ms() + ms};
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  cv_.notify_all();
}

void RMMonitor::addClassAttribute(RMRccp* rccp, unsigned interval, int id, int) {
  add(rccp, nullptr, rccp, interval, id);
}
void RMMonitor::addResourceAttribute(RMRcp* rcp, unsigned interval, int id, int) {
  add(nullptr, rcp, rcp, interval, id);
}

// The wait goes by control point, not by id: removing one id also waits for a running report of
// its other ids. On the sampling thread there is no wait, as the report would be waiting for
// itself.
void RMMonitor::remove(const void* key, int id, bool all) {
  std::unique_lock<std::mutex> g(mu_);
  if (all) {
    for (auto it = regs_.begin(); it != regs_.end();)
      it = it->first.first == key ? regs_.erase(it) : std::next(it);
  } else {
    regs_.erase({key, id});
  }
  // A report of that control point may be running: it must end before the caller goes on.
  if (thread_.get_id() != std::this_thread::get_id())
    idle_cv_.wait(g, [&] { return busy_ != key; });
}

void RMMonitor::removeClassAttribute(RMRccp* rccp, int id) { remove(rccp, id, false); }
void RMMonitor::removeResourceAttribute(RMRcp* rcp, int id) { remove(rcp, id, false); }
void RMMonitor::removeAll(const void* target) { remove(target, 0, true); }

bool RMMonitor::isRegistered(const void* target, int id) const {
  std::lock_guard<std::mutex> g(mu_);
  return regs_.count({target, id}) != 0;
}

unsigned RMMonitor::registrationCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return unsigned(regs_.size());
}

uint64_t RMMonitor::samples() const {
  std::lock_guard<std::mutex> g(mu_);
  return samples_;
}

void RMMonitor::loop() {
  std::unique_lock<std::mutex> g(mu_);
  while (!stop_) {
    if (regs_.empty()) {
      cv_.wait(g);
      continue;
    }
    int64_t now = now_ms();
    int64_t next = INT64_MAX;
    const void* target = nullptr;
    for (auto& r : regs_) {
      if (r.second.due_ms < next) next = r.second.due_ms, target = r.first.first;
    }
    if (next > now) {
      // An add() may bring an earlier due time, so after each wake the earliest one is worked out
      // afresh.
      cv_.wait_for(g, std::chrono::milliseconds(next - now));
      continue;
    }
    // Every id of that control point that is due now goes in one report.
    std::vector<int> ids;
    RMRccp* rccp = nullptr;
    RMRcp* rcp = nullptr;
    for (auto& r : regs_) {
      if (r.first.first != target || r.second.due_ms > now) continue;
      ids.push_back(r.first.second);
      rccp = r.second.rccp;
      rcp = r.second.rcp;
      // The next sample keeps the rhythm, without catching up on missed ones.
      r.second.due_ms += r.second.interval_ms;
      // With interval 10000 and due 50000: at now 50020 the next is 60000; at now 75000 that has
      // passed already, so it becomes 85000.
      if (r.second.due_ms <= now) r.second.due_ms = now + r.second.interval_ms;
    }
    busy_ = target;
    ++samples_;
    g.unlock();
    try {
      if (rcp)
        rcp->reportDynAttributeValues(ids.data(), unsigned(ids.size()), nullptr);
      else if (rccp)
        rccp->reportDynAttributeValues(ids.data(), unsigned(ids.size()), nullptr);
    } catch (const std::exception& e) {
      tr_record_printf_1("_RMF", "monitor: report failed: %s\n", e.what());
    } catch (...) {
      tr_record_printf_1("_RMF", "monitor: report failed by an unknown exception\n");
    }
    g.lock();
    // Reached after a caught exception too, so a failed report does not leave remove() waiting.
    busy_ = nullptr;
    idle_cv_.notify_all();
  }
}

}  // namespace talm_rmf
