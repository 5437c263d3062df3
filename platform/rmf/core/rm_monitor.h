// The monitor of a class: samples the dynamic attributes registered with it, each at the
// interval its client asked for, by calling the control point's reportDynAttributeValues with
// the due ids and no response (the control point then hands the values to the framework, which
// writes them into the shared-memory segment or sends them as a notification).
//
//   monitor->addResourceAttribute(rcp, 10, id, 0);   // sampled every 10 s from now on
//   monitor->removeResourceAttribute(rcp, id);
//
// One sampling thread per monitor, started with the first registration. The ids of one control
// point that fall due together go in one call. An exception from a report is recorded in the
// trace and sampling goes on. An interval of 0 counts as 10 seconds.
// Removing (from another thread) waits until a report running for that control point ends, so
// a control point may be deleted once it has removed itself (removeAll does it for all its ids).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace talm_rmf {

class RMRccp;
class RMRcp;

class RMMonitor {
 public:
  RMMonitor();
  virtual ~RMMonitor();
  RMMonitor(const RMMonitor&) = delete;
  RMMonitor& operator=(const RMMonitor&) = delete;

  // A second registration of the same id replaces the first (its interval counts from now).
  void addClassAttribute(RMRccp* rccp, unsigned interval, int id, int flags);
  void addResourceAttribute(RMRcp* rcp, unsigned interval, int id, int flags);
  void removeClassAttribute(RMRccp* rccp, int id);
  void removeResourceAttribute(RMRcp* rcp, int id);
  void removeAll(const void* target);

  bool isRegistered(const void* target, int id) const;
  unsigned registrationCount() const;
  // Samples taken so far (tests, status).
  uint64_t samples() const;

 private:
  struct Reg {
    RMRccp* rccp;
    RMRcp* rcp;
    unsigned interval_ms;
    int64_t due_ms;
  };
  void add(RMRccp* c, RMRcp* r, const void* key, unsigned interval, int id);
  void remove(const void* key, int id, bool all);
  void loop();
  static int64_t now_ms();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::map<std::pair<const void*, int>, Reg> regs_;
  const void* busy_ = nullptr;  // the target being reported now
  uint64_t samples_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace talm_rmf
