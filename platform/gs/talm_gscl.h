// Group services client classes: a controller (the process's one connection), and the
// clients that use it: providers (members of a group, with votes and protocols) and
// subscribers (HostMembership, allAdapterMembership). Over the client core (gs_client.h) and
// the C records (wy_gs.h).
//
// Threads: dispatch() may run on several threads at once; each notification's callback runs
// on one of them, without any lock of the library held, so callbacks may call vote() and the
// other requests. Requests of different clients may come from any thread. REQUIRES: a client
// is destroyed only once no dispatch runs.
#pragma once

#include <time.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/gs/wy_gs.h"

typedef int32_t wy_gs_dispatch_flag_t;      // 1: wait for something to deliver
typedef int32_t wy_gs_subscription_ctrl_t;  // accepted as it is

namespace qk::gs {
class Connection;
struct Notice;
}  // namespace qk::gs

namespace talm_gscl_V1 {

class GSController;

// Client states.
enum { GS_CLIENT_OUT = 0, GS_CLIENT_MEMBER = 2, GS_CLIENT_SUBSCRIBED = 4 };
// waitForNotification results.
enum { GS_WAIT_NOTHING = 0, GS_WAIT_DEADLINE = 1, GS_WAIT_NOTIFIED = 2, GS_WAIT_OVER = 3 };

class GSClient {
 public:
  explicit GSClient(const char* group);
  virtual ~GSClient();
  GSClient(const GSClient&) = delete;
  GSClient& operator=(const GSClient&) = delete;

  const char* getGroupName() const { return group_.c_str(); }
  int getClientState();
  int getMemberCount();
  // Place 0 is the leader. 0, or WY_GS_BAD_REQUEST when there is no such place.
  int getMemberAt(int place, wy_gs_provider_t* out);
  // Waits until a notification about this client's own request comes (2, its type and
  // summary given back: phases of its protocols, its own outcome, delayed errors,
  // announcements), the absolute deadline (CLOCK_REALTIME) passes (1), or group services ends
  // (3); 0 at once when nothing is outstanding and nothing came. trigger is accepted as it is.
  int waitForNotification(int trigger, const timespec* deadline, int* type, int* summary);
  virtual void delayedErrorCb(const wy_gs_delayed_error_notification_t*) {}

 protected:
  friend class GSController;
  // Called by the controller's dispatch (no lock held); routes to the callbacks.
  virtual void deliver(const qk::gs::Notice& n) = 0;
  // Whether a notification is this client's.
  virtual bool wants(const qk::gs::Notice& n) const = 0;
  void noted(int type, int summary, bool settles);
  void set_state(int state, std::vector<wy_gs_provider_t> members);
  // A new request: what came for earlier ones is no longer waited for.
  void outstanding() {
    std::lock_guard<std::mutex> l(mu_);
    outstanding_ = true;
    seen_.clear();
  }
  GSController* controller() const;
  void ended();

  std::string group_;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = GS_CLIENT_OUT;
  std::vector<wy_gs_provider_t> members_;
  std::deque<std::pair<int, int>> seen_;
  bool outstanding_ = false;
  bool over_ = false;
};

class GSProvider : public GSClient {
 public:
  GSProvider(const char* group, short instance, const char* unused);
  ~GSProvider() override;

  void setGroupAttributes(const wy_gs_group_attributes_t* attributes);
  wy_gs_provider_t ownToken() const { return token_; }

  virtual int type() { return 1; }
  void delayedErrorCb(const wy_gs_delayed_error_notification_t*) override {}
  virtual void nPhaseCb(const wy_gs_n_phase_notification_t*) {}
  virtual void approvedCb(const wy_gs_approved_notification_t*) {}
  virtual void rejectedCb(const wy_gs_rejected_notification_t*) {}
  virtual void announcementCb(const wy_gs_announcement_notification_t*) {}
  virtual void mergeCb(const void*) {}
  // 0: the join is under way (outcome by notification); WY_GS_ENDED when group services is
  // not there; another refusal.
  virtual int joinGroup();
  virtual int goodbyeGroup();
  virtual int changeStateValue(const wy_gs_state_value_t* value);
  virtual int leaveGroup() { return goodbyeGroup(); }
  virtual int expelMembers(const wy_gs_membership_t*) { return WY_GS_BAD_REQUEST; }
  // 0: proposed; WY_GS_BUSY when the group runs a protocol.
  virtual int send_message(const wy_gs_proposal_info_t* proposal);
  virtual int vote(int vote, int default_vote, const wy_gs_state_value_t* state_value,
                   const wy_gs_provider_message_t* message);
  virtual int change_attributes(const wy_gs_group_attributes_t* attributes);

 protected:
  void deliver(const qk::gs::Notice& n) override;
  bool wants(const qk::gs::Notice& n) const override;

 private:
  uint16_t instance_;
  wy_gs_provider_t token_ = 0;
  uint16_t join_limit_ = 0, failure_limit_ = 0;
  uint32_t protocol_ = 0;  // the protocol and phase a vote is for
  uint16_t phase_ = 0;
};

class GSSubscriber : public GSClient {
 public:
  GSSubscriber(const char* group, wy_gs_subscription_ctrl_t control);
  ~GSSubscriber() override;

  virtual int type() { return 2; }
  void delayedErrorCb(const wy_gs_delayed_error_notification_t*) override {}
  virtual int subscribeGroup();
  virtual int unsubscribeGroup();
  virtual void subscribeCb(const wy_gs_subscription_notification_t*) {}

 protected:
  void deliver(const qk::gs::Notice& n) override;
  bool wants(const qk::gs::Notice& n) const override;
};

class GSController {
 public:
  GSController();
  virtual ~GSController();
  GSController(const GSController&) = delete;
  GSController& operator=(const GSController&) = delete;

  // Connects to the daemon of the process's domain: 0, WY_GS_NOT_READY (18) while it
  // exchanges state, WY_GS_RETRY_SETUP (19) when there is none.
  virtual int initialize();
  // Ends the connection: dispatch returns non-zero from now on, waits end with 3.
  virtual void quit();
  // Whether the connection has ended without a quit: group services went away (its daemon
  // ended or was killed, with or without telling its clients first).
  bool lost();
  virtual int responsivenessCb() { return 1; }
  virtual void queryCb() {}
  // Delivers what has arrived (flag 1: waits up to a moment for something). 0, or non-zero
  // once the connection has ended.
  virtual int dispatch(wy_gs_dispatch_flag_t flag);
  virtual int changeResponsiveness(const wy_gs_responsiveness_t* r);
  void setResponsiveness(const wy_gs_responsiveness_t& r) { resp_ = r; }
  wy_gs_responsiveness_t getResponsiveness() const { return resp_; }
  virtual int dissolveDomain(const wy_gs_domain_spec_t* spec);
  virtual void domainControlCb(const wy_gs_domain_control_notification_t*) {}

  // The process's controller (the last one built), or null.
  static GSController* current();
  uint32_t nodeNumber() const { return node_; }

 protected:
  friend class GSClient;
  friend class GSProvider;
  friend class GSSubscriber;
  // A request on the connection (thread-safe): the daemon's reply.
  int32_t call(void* client_msg);

 private:
  std::mutex conn_mu_, dispatch_mu_;
  qk::gs::Connection* conn_ = nullptr;
  wy_gs_responsiveness_t resp_{1, 0, 0};
  uint32_t node_ = 0;
  bool ended_ = false;
  bool quit_ = false;  // ended_ by quit()
};

}  // namespace talm_gscl_V1

namespace talm_gscl_V2 {
class GSController : public talm_gscl_V1::GSController {
 public:
  explicit GSController(unsigned int level) : level_(level) {}
  unsigned int level() const { return level_; }

 private:
  unsigned int level_;
};
}  // namespace talm_gscl_V2

namespace talm_gscl_V3 {
class GSController : public talm_gscl_V2::GSController {
 public:
  using talm_gscl_V2::GSController::GSController;
};
}  // namespace talm_gscl_V3

// Names of codes, for traces.
const char* gscl_rc_name(int rc);
