// The match sets qord asked a manager to follow (internal to the framework): for each, its class,
// its selection and the resources that matched it when last looked at. Whatever may change a
// class's resources (a request that defines, undefines or changes them, a class that tells of
// undefined resources or changed persistent values, a committed change of its resource table)
// makes the watcher thread evaluate the class's selections again, the way the class enumerates
// a selection, and report the resources that joined (change 1) or left (change 0) each set.
//
//   link.matchSets().start(rccp, response, selection, id);  // answers with the members
//   link.matchSets().changed(rccp);                           // after a define, say
//   link.matchSets().stop(rccp, id);
//
// A class's table is looked at every RMMatchSets::kPollMs for changes nobody announced (a manager
// that defines resources of its own, a resource table written by another process), so such a
// change is reported within that time too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/rmf/core/rm_control.h"

namespace talm_rmf {

struct RMLink;

class RMMatchSets {
 public:
  static constexpr unsigned kPollMs = 1000;

  explicit RMMatchSets(RMLink& link);
  ~RMMatchSets();
  RMMatchSets(const RMMatchSets&) = delete;
  RMMatchSets& operator=(const RMMatchSets&) = delete;

  // Follows `selection` of the class as match set `id` from now on, and answers `response` with
  // its members (or the class's error, then nothing is followed).
  void start(RMRccp* rccp, RMEnumResourcesResponse* response, const char* selection, uint64_t id);
  // Ends following it; false when it was not followed.
  bool stop(RMRccp* rccp, uint64_t id);
  // The class's resources may have changed: its sets are evaluated again soon.
  void changed(RMRccp* rccp);
  // The class goes: its sets are dropped (waits while the watcher looks at it).
  void forget(RMRccp* rccp);
  // The connection ended: every set is dropped (qord starts them again).
  void clear();
  // Stops the watcher thread (the sets stay).
  void shutdown();
  // Sets followed for the class (tests, status).
  size_t count(RMRccp* rccp) const;

 private:
  struct HandleLess {
    bool operator()(const qk_resource_handle_t& a, const qk_resource_handle_t& b) const;
  };
  using Members = std::set<qk_resource_handle_t, HandleLess>;
  struct Set {
    std::string selection;
    Members members;
  };
  struct ClassSets {
    std::map<uint64_t, Set> sets;
    long counter = -1;     // the resource table's change counter when last looked at
    bool hasTable = true;  // false: no counter to look at, evaluated at every poll
  };

  void run();
  // The current members of `selection`, as the class enumerates it; false when it failed.
  bool evaluate(RMRccp* rccp, const std::string& selection, Members* out);
  // The resource table's change counter, or -1 when there is none to read.
  static long counterOf(RMRccp* rccp);
  void ensureThread();  // REQUIRES mu_

  RMLink& link_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<RMRccp*, ClassSets> classes_;
  std::set<RMRccp*> dirty_;
  RMRccp* busy_ = nullptr;  // the class the watcher looks at now
  uint64_t epoch_ = 0;      // raised by clear(): evaluations begun before it are dropped
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace talm_rmf
