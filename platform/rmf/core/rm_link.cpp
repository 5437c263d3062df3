/*
 * Carries traffic between a resource manager's control points and qord. The endpoint's I/O thread
 * turns what it reads into Jobs, which wait in jobs_ until a callback thread finds nothing earlier
 * in conflict; quick queries may instead run directly on the I/O thread. Changes travel the other
 * way through the notify methods, which write a shared-memory slot or send a message. gen_ changes
 * whenever a connection comes or goes, so output meant for an earlier one is dropped. qmu_ guards
 * the queue, mu_ the bound targets and shmMu_ the segment; mu_ is taken before shmMu_ where both
 * are needed.
 */
#include "platform/rmf/core/rm_link.h"

#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/pmsg/pmsg.h"
#include "platform/tr/tr.h"

namespace talm_rmf {

namespace {

// Requests after which a class's resources may match its selections differently.
bool changesResources(uint16_t code) {
  switch (code) {
    case rmp::kCmdDefine:
    case rmp::kCmdUndefine:
    case rmp::kCmdSetPattr:
    case rmp::kCmdInvoke:
    case rmp::kCmdRefresh:
    case rmp::kCmdOnline:
    case rmp::kCmdOffline:
    case rmp::kCmdReset:
      return true;
    default:
      return false;
  }
}

}  // namespace

RMLink::RMLink(RMRmcp* rmcp) : rmcp_(rmcp) {
  // Sampled values live in the segment qord gives us; QK_RMF_SHM=0 keeps them in notifications
  // (to follow the values on the manager's connection, say).
  const char* s = std::getenv("QK_RMF_SHM");
  // Only the exact text "0" turns the segment off; an unset variable, or a value such as "no" or
  // "00", leaves it on.
  shmEnabled_ = !(s && std::strcmp(s, "0") == 0);
}

// The order matters: close() ends the I/O thread, so no new jobs arrive, then the workers finish
// the jobs they are running. Only after that is the segment detached, because a running job may
// still write to it.
RMLink::~RMLink() {
  close();
  stopWorkers();
  std::lock_guard<std::mutex> g(shmMu_);
  if (shm_) shmdt(shm_);
  shm_ = nullptr;
}

// ---- endpoint ----------------------------------------------------------------------------------

void RMLink::open() {
  // A second call on an open link does nothing. ep_ is set only once the endpoint has opened, so a
  // throw leaves the link closed and open() can be tried again.
  if (ep_) return;
  rmp::ManagerConfig cfg{rmcp_->getResourceManagerName(), uint16_t(rmcp_->getResourceManagerId()),
                         true};
  auto ep = std::make_unique<rmp::Endpoint>(cfg, *this);
  int rc = ep->open();
  if (rc != 0) throw RMOperError("RMRmcp::initRMapi", __LINE__, __FILE__, "open", rc);
  ep_ = std::move(ep);
  // The thread reaches the endpoint through ep_, so ep_ must be assigned before the thread starts.
  io_ = std::thread([this] { ep_->run(); });
  rc = ep_->announce();
  // A failed announcement does not fail open(): these two codes pass silently and others are only
  // traced, with the I/O thread already running.
  if (rc != 0 && rc != ENOENT && rc != ECONNREFUSED)
    tr_record_printf_1("_RMF", "announcement to qord failed: %d\n", rc);
}

void RMLink::close() {
  // The watcher sends on the endpoint: it ends first.
  matchSets_.clear();
  matchSets_.shutdown();
  if (!ep_) return;
  // stop() makes run() return, join() waits for that, and only then may the endpoint be destroyed,
  // since the I/O thread is executing inside it.
  ep_->stop();
  if (io_.joinable()) io_.join();
  ep_.reset();
  connected_ = false;
  // Jobs still queued or running carry the old number, so send() drops whatever they produce from
  // here on.
  ++gen_;
  std::lock_guard<std::mutex> g(mu_);
  for (auto& b : bound_) b.second->index_ = 0;
  bound_.clear();
  bound_classes_.clear();
  targets_.clear();
}

bool RMLink::connected() const { return connected_; }

bool RMLink::waitWritten(int timeoutMs) {
  if (!ep_ || !connected_) return false;
  return ep_->wait_written(timeoutMs);
}

// gen is the connection the message was made for. For example, a job stamped 1 that finishes after
// a loss (2) and a reconnect (3) sends nothing, because its tracking numbers mean nothing to the
// new connection. An empty message is ignored.
void RMLink::send(uint64_t gen, std::vector<uint8_t> msg) {
  if (msg.empty() || !ep_ || gen != gen_ || !connected_) return;
  ep_->send(std::move(msg));
}

// ---- workers ------------------------------------------------------------------------------------

int RMLink::startWorker(pthread_t* tid) {
  // The new thread first locks qmu_, so it cannot look for work until it is registered in
  // workers_. Clearing stopping_ lets workers be started again after stopWorkers().
  std::lock_guard<std::mutex> g(qmu_);
  stopping_ = false;
  workers_.emplace_back([this] { worker(); });
  if (tid) *tid = workers_.back().native_handle();
  return 0;
}

void RMLink::adopt(RMRunnable* r) {
  std::lock_guard<std::mutex> g(qmu_);
  // Only the pointer is kept; stopWorkers() clears the list without deleting the objects.
  adopted_.push_back(r);
}

unsigned RMLink::workerCount() const {
  std::lock_guard<std::mutex> g(qmu_);
  return unsigned(workers_.size());
}

// Running jobs are finished, while queued ones are discarded. The threads are swapped out and
// joined without qmu_, since each worker needs that mutex to leave its loop. It must not be called
// from a worker, which would then join itself.
void RMLink::stopWorkers() {
  std::vector<std::thread> ws;
  {
    std::lock_guard<std::mutex> g(qmu_);
    stopping_ = true;
    ws.swap(workers_);
    qcv_.notify_all();
  }
  for (auto& t : ws)
    if (t.joinable()) t.join();
  std::lock_guard<std::mutex> g(qmu_);
  jobs_.clear();
  adopted_.clear();
}

// Tells whether two jobs must keep their order. Two jobs for resources 1 and 2 of class 5 may
// overlap; a class-wide job for class 5 conflicts with both but not with class 6; a job of scope 0
// conflicts with everything and so runs alone.
bool RMLink::conflicts(const Job& a, const Job& b) const {
  if (a.scope == 0 || b.scope == 0) return true;
  if (a.class_id != b.class_id) return false;
  if (a.scope == 1 || b.scope == 1) return true;
  return a.rsrc_index == b.rsrc_index;
}

// Removes the first queued job that may start now and enters it in running_, or returns null if
// there is none. The caller owns the job and must erase the raw pointer from running_ before the
// job is destroyed.
std::unique_ptr<RMLink::Job> RMLink::take(Job** running) {
  // REQUIRES qmu_ held by the caller through the condition wait.
  for (size_t i = 0; i < jobs_.size(); ++i) {
    Job& j = *jobs_[i];
    bool ok = true;
    for (Job* r : running_)
      if (conflicts(j, *r)) ok = false;
    // Earlier jobs that are still queued block as well as running ones. With resource 1 of class 5
    // running and the queue holding a class 5 job, then resource 2 of class 5, then class 6, only
    // the class 6 job can start; resource 2 may not overtake the class job.
    for (size_t k = 0; ok && k < i; ++k)
      if (conflicts(j, *jobs_[k])) ok = false;
    if (!ok) continue;
    std::unique_ptr<Job> out = std::move(jobs_[i]);
    jobs_.erase(jobs_.begin() + ptrdiff_t(i));
    running_.push_back(out.get());
    *running = out.get();
    return out;
  }
  return nullptr;
}

void RMLink::worker() {
  std::unique_lock<std::mutex> g(qmu_);
  for (;;) {
    if (stopping_) return;
    Job* r = nullptr;
    std::unique_ptr<Job> j = take(&r);
    if (!j) {
      // Spurious wake-ups are harmless, as the loop checks stopping_ and searches the queue again.
      qcv_.wait(g);
      continue;
    }
    // The callback runs without the queue lock, so other workers can take jobs and the I/O thread
    // can add them. The job stays in running_ meanwhile and holds back those that conflict with
    // it.
    g.unlock();
    runCaught(*j);
    g.lock();
    for (auto it = running_.begin(); it != running_.end(); ++it)
      if (*it == r) {
        running_.erase(it);
        break;
      }
    wakeForQueued();
  }
}

// An exception that left a worker's thread function would end the process, so it is traced here.
// Catching it also lets the caller go on to take the job out of running_, without which later jobs
// for the same target would wait forever.
void RMLink::runCaught(Job& j) {
  try {
    run(j);
  } catch (const std::exception& e) {
    tr_record_printf_1("_RMF", "request 0x%04x failed: %s\n", j.code, e.what());
  } catch (...) {
    tr_record_printf_1("_RMF", "request 0x%04x failed by an unknown exception\n", j.code);
  }
}

void RMLink::runHereOrQueue(const rmp::Request& req) {
  std::unique_ptr<Job> j = jobOf(req);
  if (!rmcp_->quickQueries()) {
    forgetEnumeration();
    return queue(std::move(j));
  }
  {
    // The conflict check and the entry in running_ or jobs_ happen under one hold of the lock, so
    // no worker can start a conflicting job in between. The job is pushed directly because queue()
    // would lock qmu_ a second time.
    std::lock_guard<std::mutex> g(qmu_);
    // Whatever came before it for the same target runs first, as a callback thread would
    // take it (take()): then it waits its turn in the queue.
    bool free = !stopping_;
    for (Job* r : running_)
      if (free && conflicts(*j, *r)) free = false;
    for (const auto& q : jobs_)
      if (free && conflicts(*j, *q)) free = false;
    if (!free) {
      forgetEnumeration();
      jobs_.push_back(std::move(j));
      qcv_.notify_all();
      return;
    }
    // Counted as running, so that a later request for its target waits for it.
    running_.push_back(j.get());
  }
  // Set only on this path: memoAnswers() rejects any job that went through the queue, since
  // enumMemo_ belongs to the I/O thread.
  j->here = true;
  runCaught(*j);
  std::lock_guard<std::mutex> g(qmu_);
  for (auto it = running_.begin(); it != running_.end(); ++it)
    if (*it == j.get()) {
      running_.erase(it);
      break;
    }
  wakeForQueued();
}

void RMLink::wakeForQueued() {
  // REQUIRES qmu_ held. A job that ends can only free queued jobs that wait for its target; with
  // none queued, waking every idle callback thread (one wake-up and task switch each, on every
  // request answered on the link's thread) would find nothing to take.
  if (!jobs_.empty()) qcv_.notify_all();
}

void RMLink::queue(std::unique_ptr<Job> j) {
  std::lock_guard<std::mutex> g(qmu_);
  jobs_.push_back(std::move(j));
  qcv_.notify_all();
}

void RMLink::queue(const rmp::Request& req) {
  forgetEnumeration();
  queue(jobOf(req));
}

// The stored handles are reused only if connection, request code, class, selection text and locale
// are all the same; a differing locale alone is enough to evaluate again.
bool RMLink::memoAnswers(const Job& j, const std::string& selection) const {
  const EnumMemo& m = enumMemo_;
  return j.here && m.valid && m.gen == j.gen && m.code == j.code && j.has_target &&
         m.class_id == j.target.class_id && m.selection == selection && m.locale == j.locale;
}

// Copies what the request needs, because the job may run after the endpoint has moved on from its
// input. The stamp gen_ ties the answer to this connection. A request without a class or resource
// target keeps scope 0 and so runs alone.
std::unique_ptr<RMLink::Job> RMLink::jobOf(const rmp::Request& req) {
  ++requests_;
  auto j = std::make_unique<Job>();
  j->gen = gen_;
  j->trk = req.message().trk_index;
  j->cmd_index = req.cmd_index();
  j->code = req.code();
  rmp::Msg rec = req.record();
  j->record.assign(rec.data(), rec.data() + rec.size());
  j->locale.assign(reinterpret_cast<const char*>(req.message().locale.data()),
                   req.message().locale.size());
  if (const rmp::Target* t = req.target()) {
    j->has_target = true;
    j->target = *t;
    j->class_id = t->class_id;
    if (t->kind == rmp::kTgtClass) {
      j->scope = 1;
    } else if (t->kind == rmp::kTgtResource) {
      j->scope = 2;
      j->rsrc_index = t->rsrc_index;
    }
  }
  // Binding classes is ordered against everything, even when the request names a single class.
  if (j->code == rmp::kCmdBindClass) j->scope = 0;
  return j;
}

// ---- rmp::Handler ------------------------------------------------------------------------------

void RMLink::connected(rmp::Endpoint&) {
  // The new number is in place before connected_ becomes true, so a sender that sees the link up
  // does not stamp its message with the previous connection. The job has the default scope 0,
  // hence the callbacks run after all earlier jobs and before all later ones.
  ++gen_;
  connected_ = true;
  auto j = std::make_unique<Job>();
  j->kind = Job::kConnUp;
  queue(std::move(j));
}

void RMLink::disconnected(rmp::Endpoint&) {
  connected_ = false;
  ++gen_;
  auto j = std::make_unique<Job>();
  j->kind = Job::kConnLost;
  queue(std::move(j));
}

void RMLink::received(rmp::Endpoint&, const rmp::Msg& m, uint32_t, uint32_t) {
  if (m.kind() != rmp::kKindCommand) forgetEnumeration();
}

// A memo answers only the requests read with the one it was made for.
void RMLink::input_read(rmp::Endpoint&) { forgetEnumeration(); }

void RMLink::segment(rmp::Endpoint&, int shmid, uint8_t*, size_t size) {
  forgetEnumeration();
  std::lock_guard<std::mutex> g(shmMu_);
  if (shm_) shmdt(shm_);
  shm_ = nullptr;
  shmFree_.clear();
  // Our own attachment: the endpoint may detach its own at any time on its thread.
  void* p = shmat(shmid, nullptr, 0);
  // shmat reports failure as -1, not null. shm_ then stays null, shmAlloc() returns 0 and
  // shmWrite() returns false, so values go out as notifications instead.
  if (p == reinterpret_cast<void*>(-1)) return;
  shm_ = static_cast<uint8_t*>(p);
  shmSize_ = size;
  // Slots start one page in, so offset 0 is never handed out and can mean "no slot". If sysconf
  // fails with -1, 4096 is used.
  long page = sysconf(_SC_PAGESIZE);
  shmNext_ = uint32_t(page > 0 ? page : 4096);
}

void RMLink::error_notice(rmp::Endpoint&, uint32_t kind, uint32_t value) {
  forgetEnumeration();
  auto j = std::make_unique<Job>();
  j->kind = Job::kNotice;
  j->level = kind == rmp::kErrorKindClusterStatus ? RM_ASYNC_ERROR_NOTIFY : RM_ASYNC_ERROR_WARNING;
  j->notice = value;
  queue(std::move(j));
}

void RMLink::recovery_done(rmp::Endpoint&, uint16_t class_id) {
  forgetEnumeration();
  auto j = std::make_unique<Job>();
  j->kind = Job::kRestored;
  j->gen = gen_;
  j->scope = 1;  // after the class's requests that came before it
  j->class_id = class_id;
  queue(std::move(j));
}

// Generates the handlers that do nothing but queue the request. queue() also forgets the last
// enumeration, so a request between two enumerations makes the second one evaluate afresh.
#define RM_QUEUE(fn) \
  void RMLink::fn(rmp::Endpoint&, const rmp::Request& r) { queue(r); }
RM_QUEUE(validate_handles)
RM_QUEUE(bind_classes)
RM_QUEUE(bind_resources)
RM_QUEUE(unbind_resources)
RM_QUEUE(define_resource)
RM_QUEUE(undefine_resource)
RM_QUEUE(refresh_config)
RM_QUEUE(invoke_action)
RM_QUEUE(set_attributes)
RM_QUEUE(online)
RM_QUEUE(offline)
RM_QUEUE(reset)
RM_QUEUE(notify_on)
RM_QUEUE(notify_off)
RM_QUEUE(monitor_on)
RM_QUEUE(monitor_off)
RM_QUEUE(match_on)
RM_QUEUE(match_off)
RM_QUEUE(unknown)
#undef RM_QUEUE
void RMLink::enumerate(rmp::Endpoint&, const rmp::Request& r) { runHereOrQueue(r); }
// Unlike enumerate(), it drops the memo even when it runs at once, as the memo holds only for
// enumerations with no other request between them.
void RMLink::get_attributes(rmp::Endpoint&, const rmp::Request& r) {
  forgetEnumeration();
  runHereOrQueue(r);
}

// ---- running a job ------------------------------------------------------------------------------

rmp::RspHead RMLink::head(const Job& j, bool last) const {
  rmp::RspHead h;
  h.code = j.code;
  // An answer can span several messages; the flag marks the one that ends it.
  h.flags = last ? rmp::kRspLast : 0;
  h.trk_index = j.trk;
  h.cmd_index = j.cmd_index;
  if (j.has_target) h.target = j.target;
  return h;
}

void RMLink::run(Job& j) {
  switch (j.kind) {
    case Job::kConnUp: {
      rmcp_->connectionChanged(RM_CONNECTION_UP);
      for (const std::string& n : rmcp_->getResourceClassNames())
        if (RMRccp* c = rmcp_->findRccpByName(n.c_str())) c->connectionChanged(RM_CONNECTION_UP);
      return;
    }
    case Job::kConnLost:
      connectionLost();
      return;
    case Job::kNotice:
      rmcp_->asyncError(rm_async_error_level(j.level), int(j.notice), nullptr);
      return;
    case Job::kRestored:
      // A recovery reported on an earlier connection says nothing about the present one, so it is
      // skipped.
      if (j.gen == gen_)
        if (RMRccp* c = classOf(j.class_id)) c->connectionChanged(RM_CONNECTION_RESTORED);
      return;
    case Job::kRequest:
      runRequest(j);
      // Done after the request has run, so that selections are matched against the resources as it
      // left them.
      if (j.has_target && changesResources(j.code))
        if (RMRccp* c = classOf(j.target.class_id)) matchSets_.changed(c);
      return;
  }
}

RMRccp* RMLink::classOf(uint16_t id) { return rmcp_->findRccpById(id); }

RMRcp* RMLink::rcpAt(uint16_t class_id, uint32_t index) {
  auto it = bound_.find({class_id, index});
  return it == bound_.end() ? nullptr : it->second;
}

// Looks up and reserves under one hold of mu_, so forget() cannot remove the entry in between.
// Returns null for an unbound or deleted resource; otherwise the caller must unreserve() it.
RMRcp* RMLink::reserveRcp(RMRccp* c, uint32_t index) {
  std::lock_guard<std::mutex> g(mu_);
  RMRcp* r = rcpAt(c->getClassId(), index);
  if (r == nullptr || r->isDeleted()) return nullptr;
  r->reserve();
  return r;
}

RMLink::TargetState& RMLink::stateOf(RMRccp* c, RMRcp* r) {
  // Classes and resources share the map, keyed by object address, and a missing entry is created
  // empty. forget() has to erase it, or a later object at the same address would inherit the
  // state.
  return targets_[r ? static_cast<const void*>(r) : static_cast<const void*>(c)];
}

void RMLink::connectionLost() {
  matchSets_.clear();
  // What qord had set up is gone with the connection: monitoring and notification stop, the
  // resources are unbound. qord sets it all up again when it reconnects.
  std::vector<std::pair<const void*, TargetState>> states;
  std::vector<std::pair<RMRccp*, RMRcp*>> bound;
  std::vector<RMRccp*> classes;
  {
    // The tables are emptied into local copies under the lock, and the callbacks below run without
    // it, since they may call back into the link. Each resource is reserved first, so it lasts
    // until the unreserve() after its unbinding.
    std::lock_guard<std::mutex> g(mu_);
    for (auto& t : targets_) states.emplace_back(t.first, t.second);
    targets_.clear();
    for (auto& b : bound_) {
      b.second->reserve();
      bound.emplace_back(b.second->getRccp(), b.second);
    }
    bound_.clear();
    for (auto& c : bound_classes_) classes.push_back(c.second);
    bound_classes_.clear();
  }
  {
    std::lock_guard<std::mutex> g(shmMu_);
    shmFree_.clear();
    if (shm_) shmdt(shm_);
    shm_ = nullptr;
  }
  auto discard_ids = [](uint16_t code) {
    return new RMAttributeIdResponse(code, std::string(), RMResponse::Sender());
  };
  // A key is only compared with the addresses collected above, never dereferenced; state that
  // matches no bound resource or class is skipped.
  for (auto& s : states) {
    RMRcp* rcp = nullptr;
    RMRccp* rccp = nullptr;
    for (auto& b : bound)
      if (b.second == s.first) rcp = b.second;
    for (RMRccp* c : classes)
      if (c == s.first) rccp = c;
    std::vector<int> mon(s.second.monitor.begin(), s.second.monitor.end());
    std::vector<int> pn(s.second.notify.begin(), s.second.notify.end());
    // A std::exception from one target is traced and the loop goes on to the next, so one failing
    // class does not keep the others monitoring.
    try {
      if (!mon.empty()) {
        RMAttributeIdResponse* r = discard_ids(rmp::kCmdMonitorOff);
        if (rcp)
          rcp->stopMonitoringResourceAttrs(r, mon.data(), unsigned(mon.size()));
        else if (rccp)
          rccp->stopMonitoringClassAttrs(r, mon.data(), unsigned(mon.size()));
        r->abandon();
        r->release();
      }
      if (!pn.empty()) {
        RMAttributeIdResponse* r = discard_ids(rmp::kCmdPattrNotifyOff);
        if (rcp)
          rcp->disablePersResourceAttrsNotification(r, pn.data(), unsigned(pn.size()));
        else if (rccp)
          rccp->disablePersClassAttrsNotification(r, pn.data(), unsigned(pn.size()));
        r->abandon();
        r->release();
      }
    } catch (const std::exception& e) {
      tr_record_printf_1("_RMF", "clean-up after the lost connection: %s\n", e.what());
    }
  }
  // Resources are unbound before their classes, and only then are the manager and the classes told
  // of the loss.
  for (auto& b : bound) {
    b.second->index_ = 0;
    try {
      b.first->unbindRCP(b.second);
    } catch (...) {
    }
    b.second->unreserve();
  }
  for (RMRccp* c : classes) rmcp_->unbindRCCP(c);
  rmcp_->connectionChanged(RM_CONNECTION_LOST);
  for (const std::string& n : rmcp_->getResourceClassNames())
    if (RMRccp* c = rmcp_->findRccpByName(n.c_str())) c->connectionChanged(RM_CONNECTION_LOST);
}

void RMLink::forget(RMRcp* rcp) {
  std::lock_guard<std::mutex> g(mu_);
  uint32_t idx = rcp->index_;
  // Index 0 means not bound, in which case there is no entry in bound_ to erase.
  if (idx) bound_.erase({rcp->getRccp()->getClassId(), idx});
  rcp->index_ = 0;
  auto it = targets_.find(rcp);
  if (it != targets_.end()) {
    std::lock_guard<std::mutex> s(shmMu_);
    // The slots go back to the free list before the state that records their offsets is erased;
    // afterwards nothing would know them.
    for (auto& sl : it->second.shm) shmFree(sl.second);
    targets_.erase(it);
  }
}

void RMLink::forget(RMRccp* rccp) {
  matchSets_.forget(rccp);
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = bound_classes_.begin(); it != bound_classes_.end();)
    it = it->second == rccp ? bound_classes_.erase(it) : std::next(it);
  targets_.erase(rccp);
}

// ---- shared memory ------------------------------------------------------------------------------

uint32_t RMLink::shmAlloc() {
  // Hands out 8-byte slots, reusing freed ones first; 0 means none is left. With 4096-byte pages
  // and an 8192-byte segment, offsets run from 4096 to 8184, which makes 512 slots. The sum is
  // done in 64 bits so that it cannot wrap near the top of the 32-bit range.
  if (!shm_) return 0;
  if (!shmFree_.empty()) {
    uint32_t o = shmFree_.back();
    shmFree_.pop_back();
    return o;
  }
  if (uint64_t(shmNext_) + 8 > shmSize_) return 0;
  uint32_t o = shmNext_;
  shmNext_ += 8;
  return o;
}

void RMLink::shmFree(uint32_t off) {
  if (off) shmFree_.push_back(off);
}

// Returns false for a type that does not fit a slot or when there is no segment; the caller then
// has to send the value in a message.
bool RMLink::shmWrite(uint32_t off, qk_data_type_t type, const qk_value_t& v) {
  if (!shm_ || uint64_t(off) + 8 > shmSize_) return false;
  uint8_t* p = shm_ + off;
  // qord reads the slots while we write them: one aligned store per value.
  switch (type) {
    case QK_INT32:
    case QK_UINT32:
    case QK_FLOAT32: {
      uint32_t w;
      std::memcpy(&w, &v, 4);
      __atomic_store_n(reinterpret_cast<uint32_t*>(p), w, __ATOMIC_RELEASE);
      break;
    }
    case QK_INT64:
    case QK_UINT64:
    case QK_FLOAT64: {
      uint64_t w;
      std::memcpy(&w, &v, 8);
      __atomic_store_n(reinterpret_cast<uint64_t*>(p), w, __ATOMIC_RELEASE);
      break;
    }
    default:
      return false;
  }
  ++shmWrites_;
  return true;
}

// ---- notifications ------------------------------------------------------------------------------

void RMLink::notifyAttrs(uint16_t code, RMRccp* rccp, RMRcp* rcp, const rm_attribute_value* v,
                         unsigned n) {
  // Persistent values are what selections look at.
  if (code == rmp::kNtfPattrChanged) matchSets_.changed(rccp);
  if (!connected_ || v == nullptr || n == 0) return;
  std::vector<const rm_attribute_value*> out;
  uint16_t target;
  uint32_t index = 0;
  uint16_t class_id = rccp->getClassId();
  uint64_t gen;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Read together with the target's state: if the connection changes before the message is sent,
    // send() drops it.
    gen = gen_;
    if (rcp) {
      index = rcp->index_;
      if (index == 0) return;  // qord does not know the resource (now)
      target = rmp::kTgtResource;
    } else {
      if (!bound_classes_.count(class_id)) return;
      target = rmp::kTgtClass;
    }
    auto it = targets_.find(rcp ? static_cast<const void*>(rcp) : rccp);
    if (it == targets_.end()) return;
    TargetState& st = it->second;
    std::lock_guard<std::mutex> s(shmMu_);
    for (unsigned i = 0; i < n; ++i) {
      int id = v[i].rm_attribute_id;
      if (code == rmp::kNtfPattrChanged) {
        if (st.notify.count(id)) out.push_back(&v[i]);
        continue;
      }
      // Take values for ids 3, 7 and 9, where 7 and 9 are monitored, 7 is an int32 with a slot and
      // 9 a string. 3 is skipped, 7 is written to its slot, and only 9 goes into the message.
      if (!st.monitor.count(id)) continue;  // only what qord monitors
      auto sl = st.shm.find(id);
      if (sl != st.shm.end() && shmWrite(sl->second, v[i].rm_data_type, v[i].rm_value)) continue;
      out.push_back(&v[i]);
    }
  }
  // out points into the caller's array, so the message is built before returning, but with mu_ and
  // shmMu_ already released.
  if (out.empty()) return;
  sendAttrNotification(gen, code, target, class_id, index, out);
}

void RMLink::sendAttrNotification(uint64_t gen, uint16_t code, uint16_t target, uint16_t class_id,
                                  uint32_t index,
                                  const std::vector<const rm_attribute_value*>& out) {
  // {header, u32 value-data offset, u32 0, u32 count, value records, value data}
  qk::Writer w;
  rmp::put_ntf_head(w, code, target, class_id, index);
  // The data follows all the fixed-size records, so its offset is known from the count alone. The
  // records are collected in recs while region gathers the variable-size data, and both are then
  // appended in that order.
  size_t data_off = rmp::kAttrNtfValues + rmp::kValueSize * out.size();
  w.h32(uint32_t(data_off));
  w.h32(0);
  w.h32(uint32_t(out.size()));
  rmp::ValueRegion region;
  std::vector<uint8_t> recs(rmp::kValueSize * out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    uint8_t slot[8] = {};
    // One value that cannot be converted drops the whole notification, not just that value.
    if (!region.add(out[i]->rm_data_type, out[i]->rm_value, slot)) {
      tr_record_printf_1("_RMF", "notification: value of attribute %d not convertible\n",
                         out[i]->rm_attribute_id);
      return;
    }
    rmp::put_value_rec(recs.data() + rmp::kValueSize * i, uint32_t(out[i]->rm_attribute_id),
                       uint32_t(out[i]->rm_data_type), slot);
  }
  w.bytes(recs.data(), recs.size());
  w.bytes(region.bytes().data(), region.size());
  rmp::finish_msg(w, rmp::kKindNotify);
  ++notifications_;
  send(gen, w.take());
}

void RMLink::notifyUndefined(RMRccp* rccp, const qk_resource_handle_t* h, unsigned n) {
  matchSets_.changed(rccp);
  if (!connected_ || n == 0) return;
  send(gen_, rmp::ntf_undefined(rccp->getClassId(), std::span<const qk_resource_handle_t>(h, n)));
}

void RMLink::notifyMoved(RMRccp* rccp, const qk_resource_handle_t* h, uint64_t node) {
  if (!connected_ || h == nullptr) return;
  send(gen_, rmp::ntf_moved(rccp->getClassId(), *h, node));
}

void RMLink::notifyMatchSet(RMRccp* rccp, const qk_resource_handle_t* h, unsigned long long id,
                            unsigned change) {
  if (!connected_ || h == nullptr) return;
  // The 64-bit id travels as two 32-bit words, high word first: 0x0000000500000007 becomes 5 and
  // 7.
  rmp::MatchChange c{uint32_t(id >> 32), uint32_t(id), change};
  send(gen_, rmp::ntf_match_set(rccp->getClassId(), *h, std::span<const rmp::MatchChange>(&c, 1)));
}

}  // namespace talm_rmf
