// The framework's side of the link to qord (internal to the framework): the protocol endpoint
// and its I/O thread, the queue of requests and the callback threads that run them, the state
// qord holds of each class and resource (bound resources, enabled and monitored attributes,
// shared-memory slots), the encoding of answers and notifications.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_matchset.h"
#include "platform/rmf/protocol/rmp_manager.h"

namespace talm_rmf {

struct RMLink : rmp::Handler {
  explicit RMLink(RMRmcp* rmcp);
  ~RMLink() override;

  // ---- the endpoint ----
  void open();   // lock + listen + announce + I/O thread; throws RMOperError
  void close();  // stops the I/O thread and the endpoint
  bool connected() const;
  bool isOpen() const { return ep_ != nullptr; }
  // What was sent so far is written to the connection (rmp::Endpoint::wait_written).
  bool waitWritten(int timeoutMs);

  // ---- callback threads ----
  int startWorker(pthread_t* tid);
  void adopt(RMRunnable* runnable);
  void stopWorkers();
  unsigned workerCount() const;

  // ---- notifications from the control points ----
  void notifyAttrs(uint16_t code, RMRccp* rccp, RMRcp* rcp, const rm_attribute_value* v,
                   unsigned n);
  void notifyUndefined(RMRccp* rccp, const qk_resource_handle_t* h, unsigned n);
  void notifyMoved(RMRccp* rccp, const qk_resource_handle_t* h, uint64_t node);
  void notifyMatchSet(RMRccp* rccp, const qk_resource_handle_t* h, unsigned long long id,
                      unsigned change);
  // The match sets qord asked the classes to follow.
  RMMatchSets& matchSets() { return matchSets_; }
  // A resource control point goes away: forget its state.
  void forget(RMRcp* rcp);
  void forget(RMRccp* rccp);

  // Counters for status and tests.
  uint64_t requests() const { return requests_; }
  uint64_t notificationsSent() const { return notifications_; }
  uint64_t shmWrites() const { return shmWrites_; }

  // ---- rmp::Handler (I/O thread) ----
  void connected(rmp::Endpoint&) override;
  void disconnected(rmp::Endpoint&) override;
  void segment(rmp::Endpoint&, int shmid, uint8_t* base, size_t size) override;
  void error_notice(rmp::Endpoint&, uint32_t kind, uint32_t value) override;
  void recovery_done(rmp::Endpoint&, uint16_t class_id) override;
  void received(rmp::Endpoint&, const rmp::Msg&, uint32_t index, uint32_t count) override;
  void input_read(rmp::Endpoint&) override;
  void validate_handles(rmp::Endpoint&, const rmp::Request&) override;
  void bind_classes(rmp::Endpoint&, const rmp::Request&) override;
  void enumerate(rmp::Endpoint&, const rmp::Request&) override;
  void bind_resources(rmp::Endpoint&, const rmp::Request&) override;
  void unbind_resources(rmp::Endpoint&, const rmp::Request&) override;
  void define_resource(rmp::Endpoint&, const rmp::Request&) override;
  void undefine_resource(rmp::Endpoint&, const rmp::Request&) override;
  void refresh_config(rmp::Endpoint&, const rmp::Request&) override;
  void invoke_action(rmp::Endpoint&, const rmp::Request&) override;
  void get_attributes(rmp::Endpoint&, const rmp::Request&) override;
  void set_attributes(rmp::Endpoint&, const rmp::Request&) override;
  void online(rmp::Endpoint&, const rmp::Request&) override;
  void offline(rmp::Endpoint&, const rmp::Request&) override;
  void reset(rmp::Endpoint&, const rmp::Request&) override;
  void notify_on(rmp::Endpoint&, const rmp::Request&) override;
  void notify_off(rmp::Endpoint&, const rmp::Request&) override;
  void monitor_on(rmp::Endpoint&, const rmp::Request&) override;
  void monitor_off(rmp::Endpoint&, const rmp::Request&) override;
  void match_on(rmp::Endpoint&, const rmp::Request&) override;
  void match_off(rmp::Endpoint&, const rmp::Request&) override;
  void unknown(rmp::Endpoint&, const rmp::Request&) override;

  // One request copied off the stream, run on a callback thread.
  struct Job {
    enum Kind { kRequest, kConnUp, kConnLost, kNotice, kRestored } kind = kRequest;
    uint64_t gen = 0;
    uint32_t trk = 0;
    uint32_t cmd_index = 0;
    uint16_t code = 0;
    bool has_target = false;
    rmp::Target target;
    std::vector<uint8_t> record;
    std::string locale;
    uint32_t notice = 0;  // kNotice: the code for asyncError
    int level = 0;
    // Ordering: 0 manager (everything), 1 class, 2 resource.
    int scope = 0;
    uint16_t class_id = 0;
    uint32_t rsrc_index = 0;
    bool running = false;
    bool here = false;  // run on the I/O thread as it was read, nothing queued before it
  };
  // What became of a request's answer while it was dispatched.
  struct Answer {
    bool handed = false;      // a response or the dispatch's own answer took it
    bool unanswered = false;  // a response left by an exception before its answer ended
  };

 private:
  std::unique_ptr<Job> jobOf(const rmp::Request& req);
  void queue(const rmp::Request& req);
  void queue(std::unique_ptr<Job> j);
  // A quick query (RMRmcp::setQuickQueries) on the I/O thread when nothing before it shares
  // its target, else queued.
  void runHereOrQueue(const rmp::Request& req);
  void runCaught(Job& j);
  void worker();
  std::unique_ptr<Job> take(Job** running);
  void wakeForQueued();  // REQUIRES qmu_
  bool conflicts(const Job& a, const Job& b) const;
  void run(Job& j);
  void runRequest(Job& j);
  void dispatchRequest(Job& j, const rmp::Request& req, Answer& ans);
  void traceFailure(uint16_t code, const cu_error_t* e);
  void connectionLost();

  // Sending (drops messages of an earlier connection).
  void send(uint64_t gen, std::vector<uint8_t> msg);
  rmp::RspHead head(const Job& j, bool last) const;

  // Targets.
  struct TargetState {
    std::set<int> notify;         // persistent ids qord enabled
    std::set<int> monitor;        // dynamic ids qord monitors
    std::map<int, uint32_t> shm;  // dynamic id -> offset of its slot
  };
  TargetState& stateOf(RMRccp* c, RMRcp* r);  // REQUIRES mu_
  RMRccp* classOf(uint16_t id);
  RMRcp* reserveRcp(RMRccp* c, uint32_t index);
  RMRcp* rcpAt(uint16_t class_id, uint32_t index);  // REQUIRES mu_
  void finishMonitor(uint64_t gen, const rmp::RspHead& head, RMRccp* c, RMRcp* r,
                     RMAttributeValueResponse& resp);
  // Sends an attribute notification of `values` for the class or resource, as they are.
  void sendAttrNotification(uint64_t gen, uint16_t code, uint16_t target, uint16_t class_id,
                            uint32_t index, const std::vector<const rm_attribute_value*>& values);

  // Shared memory.
  bool shmWrite(uint32_t off, qk_data_type_t type, const qk_value_t& v);  // REQUIRES shmMu_
  uint32_t shmAlloc();                                                    // REQUIRES shmMu_
  void shmFree(uint32_t off);                                             // REQUIRES shmMu_

  RMRmcp* rmcp_;
  std::unique_ptr<rmp::Endpoint> ep_;
  std::thread io_;

  // Jobs and workers.
  mutable std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::unique_ptr<Job>> jobs_;
  std::vector<Job*> running_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<RMRunnable*> adopted_;

  // Connection state (guarded by mu_).
  mutable std::mutex mu_;
  std::atomic<uint64_t> gen_{0};
  std::atomic<bool> connected_{false};
  std::map<uint16_t, RMRccp*> bound_classes_;
  std::map<std::pair<uint16_t, uint32_t>, RMRcp*> bound_;  // (class, index) -> rcp
  std::map<const void*, TargetState> targets_;

  // The segment (our own attachment of it).
  std::mutex shmMu_;
  uint8_t* shm_ = nullptr;
  size_t shmSize_ = 0;
  uint32_t shmNext_ = 0;
  std::vector<uint32_t> shmFree_;
  bool shmEnabled_ = true;

  std::atomic<uint64_t> requests_{0}, notifications_{0}, shmWrites_{0};

  RMMatchSets matchSets_{*this};

  // The handles of the last enumeration run on the I/O thread. qord asks the same enumeration
  // twice in a burst when a command group enumerates a selection and also queries by it: an
  // enumeration of the same class, selection and locale that follows in the same read from the
  // connection, with no other request or notice between them, is answered with these. Both
  // requests had arrived before the first was evaluated, so one evaluation answers each as
  // truly as two would. I/O thread only.
  struct EnumMemo {
    bool valid = false;
    uint64_t gen = 0;
    uint16_t code = 0;
    uint16_t class_id = 0;
    std::string selection;
    std::string locale;
    std::vector<qk_resource_handle_t> handles;
  };
  EnumMemo enumMemo_;
  bool memoAnswers(const Job& j, const std::string& selection) const;
  void forgetEnumeration() { enumMemo_.valid = false; }
};

}  // namespace talm_rmf
