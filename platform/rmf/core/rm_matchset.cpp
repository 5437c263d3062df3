/*
 * Keeps, for each class, the resource handles that every followed selection last matched, and
 * tells the link which handles joined or left. start() records a set once the class has answered
 * its enumeration, then marks the class dirty; changed() marks it again later. One watcher thread
 * takes the dirty classes and those due for polling, evaluates their selections with mu_ released,
 * and compares the results with the stored members. epoch_ and busy_ cover the stretch in which it
 * works without the lock.
 */
#include "platform/rmf/core/rm_matchset.h"

#include <chrono>
#include <memory>
#include <tuple>

#include "platform/rmf/core/rm_link.h"
#include "platform/tr/tr.h"

namespace talm_rmf {

namespace {

// What an enumeration of the watcher gave: the handles when it ended without error.
struct Probe {
  // Held by shared_ptr from both evaluate() and the response's sender, so an answer that arrives
  // after the wait has timed out still writes to live memory.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool failed = false;
  std::vector<qk_resource_handle_t> handles;
};

// How long the watcher waits for a class that answers its enumeration on another thread.
constexpr auto kEvaluateWait = std::chrono::seconds(30);

}  // namespace

bool RMMatchSets::HandleLess::operator()(const qk_resource_handle_t& a,
                                         const qk_resource_handle_t& b) const {
  return std::tie(a.header, a.field1, a.id[0], a.id[1], a.id[2], a.id[3]) <
         std::tie(b.header, b.field1, b.id[0], b.id[1], b.id[2], b.id[3]);
}

RMMatchSets::RMMatchSets(RMLink& link) : link_(link) {}

RMMatchSets::~RMMatchSets() { shutdown(); }

void RMMatchSets::shutdown() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mu_);
    // On the watcher itself this returns, since a thread cannot join itself. Moving the thread out
    // under the lock leaves one caller to join it, and the join runs unlocked because run() needs
    // mu_ to see stopping_.
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    stopping_ = true;
    t.swap(thread_);
  }
  cv_.notify_all();
  t.join();
  // A later start runs a new watcher.
  std::lock_guard<std::mutex> g(mu_);
  stopping_ = false;
}

void RMMatchSets::ensureThread() {
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { run(); });
}

void RMMatchSets::start(RMRccp* rccp, RMEnumResourcesResponse* response, const char* selection,
                        uint64_t id) {
  std::string sel = selection ? selection : "";
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> g(mu_);
    // If clear() runs before the class answers, the epochs differ and the set is not recorded,
    // though the response still gets its handles.
    epoch = epoch_;
  }
  // The members the class enumerates now become the set's; the answer carries them. A change
  // made while the enumeration ran is found by the evaluation that the end of the start asks
  // for.
  auto* probe = new RMEnumResourcesResponse(
      response->getCode(), std::string(),
      [this, rccp, response, sel, id, epoch](RMResponse& x, bool last) {
        if (!last) return;
        auto& v = static_cast<RMEnumResourcesResponse&>(x);
        if (v.error()) {
          response->setError(v.error());
          return;
        }
        {
          std::lock_guard<std::mutex> g(mu_);
          if (epoch == epoch_ && !stopping_) {
            ClassSets& cs = classes_[rccp];
            if (cs.sets.empty()) cs.counter = -1;
            Set& s = cs.sets[id];
            s.selection = sel;
            s.members = Members(v.handles().begin(), v.handles().end());
            dirty_.insert(rccp);
            ensureThread();
          }
        }
        cv_.notify_all();
        response->addHandles(v.handles().data(), unsigned(v.handles().size()));
        response->done();
      });
  try {
    rccp->enumerateSelectResources(probe, sel.data());
  } catch (...) {
    // abandon() succeeds only if the probe had not ended; the error is then passed on here.
    // Otherwise the probe's sender has already answered the response, and a second answer must not
    // follow.
    if (probe->abandon()) {
      cu_error_t* e = RMMapCurrentExceptionToError();
      response->setError(e);
      cu_rel_error_1(e);
    }
  }
  probe->release();
}

bool RMMatchSets::stop(RMRccp* rccp, uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = classes_.find(rccp);
  if (it == classes_.end()) return false;
  bool had = it->second.sets.erase(id) > 0;
  if (it->second.sets.empty()) {
    classes_.erase(it);
    dirty_.erase(rccp);
  }
  return had;
}

void RMMatchSets::changed(RMRccp* rccp) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!classes_.count(rccp)) return;
    dirty_.insert(rccp);
  }
  cv_.notify_all();
}

void RMMatchSets::forget(RMRccp* rccp) {
  std::unique_lock<std::mutex> g(mu_);
  classes_.erase(rccp);
  dirty_.erase(rccp);
  // The watcher must not wait here, because busy_ is cleared by its own loop. Other threads wait
  // until no evaluation is using rccp.
  if (thread_.get_id() == std::this_thread::get_id()) return;
  cv_.wait(g, [&] { return busy_ != rccp; });
}

void RMMatchSets::clear() {
  std::lock_guard<std::mutex> g(mu_);
  classes_.clear();
  dirty_.clear();
  ++epoch_;
}

size_t RMMatchSets::count(RMRccp* rccp) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = classes_.find(rccp);
  return it == classes_.end() ? 0 : it->second.sets.size();
}

long RMMatchSets::counterOf(RMRccp* rccp) {
  RMBaseTable* t = rccp->getResourceTable();
  if (t == nullptr) return -1;
  try {
    return t->getChangeCounter();
  } catch (const std::exception&) {
    return -1;
  }
}

bool RMMatchSets::evaluate(RMRccp* rccp, const std::string& selection, Members* out) {
  auto st = std::make_shared<Probe>();
  auto* r = new RMEnumResourcesResponse(
      rmp::kCmdEnumerateSel, std::string(), [st](RMResponse& x, bool last) {
        if (!last) return;
        auto& v = static_cast<RMEnumResourcesResponse&>(x);
        std::lock_guard<std::mutex> g(st->mu);
        st->failed = v.error() != nullptr;
        st->handles = v.handles();
        st->done = true;
        st->cv.notify_all();
      });
  std::string sel = selection;
  bool abandoned = false;
  try {
    rccp->enumerateSelectResources(r, sel.data());
  } catch (const std::exception& e) {
    tr_record_printf_1("_RMF", "match set of %s: %s\n", rccp->getClassName(), e.what());
    abandoned = r->abandon();
  } catch (...) {
    abandoned = r->abandon();
  }
  r->release();
  // An abandoned response does not run its sender, so waiting would only use up the timeout. If
  // the exception came after the answer had ended, abandon() is false and that answer is still
  // used.
  if (abandoned) return false;
  std::unique_lock<std::mutex> g(st->mu);
  if (!st->cv.wait_for(g, kEvaluateWait, [&] { return st->done; }) || st->failed) return false;
  *out = Members(st->handles.begin(), st->handles.end());
  return true;
}

void RMMatchSets::run() {
  using clock = std::chrono::steady_clock;
  auto nextPoll = clock::now() + std::chrono::milliseconds(kPollMs);
  std::unique_lock<std::mutex> g(mu_);
  while (!stopping_) {
    cv_.wait_until(g, nextPoll, [&] { return stopping_ || !dirty_.empty(); });
    if (stopping_) break;
    std::set<RMRccp*> work;
    work.swap(dirty_);
    std::set<RMRccp*> polled;
    if (clock::now() >= nextPoll) {
      nextPoll = clock::now() + std::chrono::milliseconds(kPollMs);
      // A class that is already dirty stays out of polled, so it counts as announced and is
      // evaluated whatever its counter says.
      for (auto& c : classes_)
        if (!work.count(c.first)) polled.insert(c.first);
    }
    for (RMRccp* c : polled) work.insert(c);
    for (RMRccp* c : work) {
      // Looked up again for each class, because forget(), stop() or clear() may have removed it
      // while the lock was released for an earlier one.
      auto it = classes_.find(c);
      if (it == classes_.end()) continue;
      const bool announced = !polled.count(c);
      const bool withTable = it->second.hasTable;
      const long before = it->second.counter;
      std::map<uint64_t, std::string> sels;
      for (auto& s : it->second.sets) sels[s.first] = s.second.selection;
      const uint64_t epoch = epoch_;
      // Set before unlocking, so that forget() finds the class in use and waits.
      busy_ = c;
      g.unlock();
      // The counter is read before the evaluation: a change committed during it raises the
      // counter again and is looked at by the next poll.
      long now = counterOf(c);
      std::map<uint64_t, Members> found;
      // A polled class whose counter is 7 both times is skipped; 7 and then 8 evaluates it, and so
      // does -1, as there is no counter to compare. A failed evaluation leaves no entry in found,
      // so it is not mistaken for an empty set.
      if (announced || !withTable || now < 0 || now != before)
        for (auto& s : sels) {
          Members m;
          if (evaluate(c, s.second, &m)) found[s.first] = std::move(m);
        }
      std::vector<std::tuple<qk_resource_handle_t, uint64_t, unsigned>> report;
      g.lock();
      busy_ = nullptr;
      it = classes_.find(c);
      if (epoch == epoch_ && it != classes_.end()) {
        it->second.counter = now;
        it->second.hasTable = now >= 0;
        for (auto& f : found) {
          auto s = it->second.sets.find(f.first);
          if (s == it->second.sets.end()) continue;
          // With {A, B} stored and {B, C} found, A is reported with 0 and C with 1, while B is in
          // both and gives no report.
          for (const auto& h : s->second.members)
            if (!f.second.count(h)) report.emplace_back(h, f.first, 0u);
          for (const auto& h : f.second)
            if (!s->second.members.count(h)) report.emplace_back(h, f.first, 1u);
          s->second.members = std::move(f.second);
        }
      }
      // Wakes a forget() waiting on busy_. It cannot return before it gets mu_, which is held
      // through the reports below, so the class is still there when they are sent.
      cv_.notify_all();
      if (report.empty()) continue;
      // Sent with the lock held, so that the changes of one set reach qord in the order they
      // were found; the link's sending never calls back here.
      for (auto& r : report) link_.notifyMatchSet(c, &std::get<0>(r), std::get<1>(r), std::get<2>(r));
    }
  }
}

}  // namespace talm_rmf
