// The daemon's group-services objects: its one controller with the lock that serialises its
// group requests, the two dispatch threads, the provider "ZOV.ConfigRM" with the node-state
// table of the domain, and the two membership subscribers (hosts, adapters).
//
// Every node online in a domain is a member of the configuration group. Changes that every
// online node must see (configuration updates, stopping the domain or a node, node states)
// travel as group messages: the proposer's send_message waits under the group-services lock
// while the callbacks on the dispatch threads vote, apply, commit, and record the outcome.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/gs/talm_gscl.h"
#include "rm/config/kit/cls_engine.h"
#include "platform/rmf/base/crunnable.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/engine/cfd_engine.h"
#include "rm/config/engine/group/cfd_groupmsg.h"

namespace configrm {

class ConfigRMRmcp;
class PeerDomainRcp;
class QORTargetVector;

// Node-state bits.
enum : uint8_t {
  kNodeMember = cls::Engine::kNodeStateMember,
  kNodeCritRsrc = cls::Engine::kNodeStateCritRsrc,
  kNodeQorDown = cls::Engine::kNodeStateQordAway,
  kNodeHost = cls::Engine::kNodeStateHostMember,
};

// A node's own state bits (critical resources, qord cut off) told to the group. Several threads
// report changes (the qord link's callback, its time-out, the online, the critical-resource
// owners): the messages go out one at a time, each carrying the bits as they are when it is
// sent, and a change made while a message was on its way is sent after it, so the group's last
// word on the node is its state now (a message of an older state approved last would leave the
// node pending online in every member's view).
class NodeStateSender {
 public:
  // When a report is sent at first: bits that are not clear (the members take a node that said
  // nothing as having none), bits other than those the group holds for this node, or always
  // (a member that joined since knows nothing of them).
  enum When : unsigned { kAlways = 0, kIfSet = 1, kIfNotHeld = 2 };
  // `now` gives the bits as they are; `send` sends one message and returns once the group has
  // it (it throws what failed; nothing more is sent then). A change during a send is sent
  // after it, whatever `when` says.
  void send(const std::function<uint8_t()>& now, const std::function<void(uint8_t)>& send,
            When when);
  // This node joins the group: the members hold no bits for it.
  void joining() { held_ = 0; }
  // The bits a member keeps for a node after a message of its state: `carried` for another
  // node; its own bits stay as they are (they follow its own link, and an approval of a
  // message sent before the last change must not put back what the change took away).
  static uint8_t received(uint8_t held, uint8_t carried, bool own);

 private:
  std::mutex mu_;  // one message at a time
  // What the group holds for this node: the last bits sent since the join, -1 unknown (a
  // send failed).
  std::atomic<int> held_{0};
};

class ConfigRMController : public talm_gscl_V3::GSController {
 public:
  // Throws RMOperError ("pthread_rwlock_init") when the lock cannot be made.
  explicit ConfigRMController(ConfigRMRmcp* rmcp);
  ~ConfigRMController() override;
  void lock();
  void unlock();
  // Two sub-domains met (their group services formed apart, as after a split): the merge is
  // negotiated with the other side (cfd_merge.h); when this side gives way it is dissolved, and
  // its nodes come back online in the surviving side's group. A failure restarts the daemon.
  void domainControlCb(const wy_gs_domain_control_notification_t* n) override;
  // The connection to group services ended without a quit (its daemon was killed, or ended
  // without a word): the daemon ends for a restart, once group services runs again or after
  // kGroupServicesBackMs, and its next start joins the group again. Nothing outside the daemon.
  void groupServicesLost();
  static constexpr long kGroupServicesBackMs = 10000;
  ConfigRMRmcp* rmcp() const { return rmcp_; }

 private:
  ConfigRMRmcp* rmcp_;
  pthread_rwlock_t lock_;
};

class lockController {
 public:
  explicit lockController(ConfigRMController* c) : c_(c) {
    if (c_) c_->lock();
  }
  ~lockController() {
    if (c_) c_->unlock();
    c_ = nullptr;
  }
  lockController(const lockController&) = delete;
  lockController& operator=(const lockController&) = delete;

 private:
  ConfigRMController* c_;
};

// Calls dispatch(1) until it answers non-zero (the connection ended).
class ConfigRMGroupThread : public talm_base::CRunnable {
 public:
  explicit ConfigRMGroupThread(ConfigRMController* c) : CRunnable(0, 0, 1, 1), c_(c) {}
  int run(void*) override;

 private:
  ConfigRMController* c_;
};

// State values of the join protocol: configuration versions. packState writes the 8-byte
// form (most significant byte first); unpackState gives the version of the form (-1 below 8
// bytes, 1 for 8 bytes, else the leading 32-bit word: 2 reads bytes 4-11, others give 0).
void packState(unsigned long long value, void* buffer, int* length);
int unpackState(const void* buffer, unsigned length, unsigned long long* value);

class ConfigRMProvider : public talm_gscl_V1::GSProvider {
 public:
  ConfigRMProvider(const char* group, short instance, ConfigRMController* controller);
  ~ConfigRMProvider() override;

  PeerDomainRcp* getPeerDomainRcp() const { return domain_; }
  void setPeerDomainRcp(PeerDomainRcp* d) { domain_ = d; }

  // Joins and waits for the outcome under the group-services lock; retried at once after a
  // collision. 0; a refusal throws 2632-070 naming the code; group services gone ends the
  // daemon for a restart. A reason recorded by the callbacks is thrown.
  int joinGroup() override;
  int goodbyeGroup() override;
  // Sends one group message and waits until its protocol is over (busy answers retried every
  // 100 ms for 360 s; update requests rebuilt from the domain's pending updates on a retry).
  // 0, or throws: 2632-069 when the provider is not in the group, the reason the members
  // recorded, or the request's failure.
  int send_message(const wy_gs_proposal_info_t* p) override;
  // 1 when the request is to be made again (a collision, a default rejection), else 0.
  // A protocol that has not ended within protocolDeadlineMs() throws: group services ends
  // every protocol the daemon proposes within its time limit, so one that outlasts it is stuck.
  int waitForProtocolComplete(int join);
  // The longest wait for one protocol's end (the longest time limit proposed, 180 s, and a
  // minute for group services to end it). Tests shorten it.
  long protocolDeadlineMs() const { return protocolDeadlineMs_; }
  void setProtocolDeadlineMs(long ms) { protocolDeadlineMs_ = ms; }
  // Fills the segment `m` (kept as the send segment) and the proposal of a message.
  void setup_send_message_proposal(wy_gs_proposal_info_t* p, groupMessage_send_t* m,
                                   GroupMessageRequest request, int length, const char* data);
  // The domain's pending updates as one group message (code 2 or 3), committed on every member
  // before this returns. Throws as send_message.
  void sendConfigUpdate(talm_rmf::RMVerUpd* upd, GroupMessageRequest request);
  // After an own update that reaches the topology: throws why this node's running topology
  // services did not take it at the approval (nothing when it did, or when it is not running).
  void throwOwnRefreshError();

  void nPhaseCb(const wy_gs_n_phase_notification_t* n) override;
  void approvedCb(const wy_gs_approved_notification_t* n) override;
  void rejectedCb(const wy_gs_rejected_notification_t* n) override;
  void announcementCb(const wy_gs_announcement_notification_t* n) override;
  void delayedErrorCb(const wy_gs_delayed_error_notification_t* n) override;

  // ---- node-state table (thread-safe) ----
  void setMembership(int node);
  void setHostMembership(int node);
  void unsetMembership(int node);
  void unsetHostMembership(int node);
  int testMembership(int node);
  int testHostMembership(int node);
  int testCritRsrcActive(int node);
  int testQORConnected(int node);
  int testAnyCritRsrcActiveAmongAll();
  // The state byte of a node (0 outside the table).
  int nodeState(int node);
  // Nodes with the host-membership bit.
  unsigned hostMemberCount();
  // Keeps only the host bits (a new join learns the rest from the group).
  void keepOnlyHostBits();
  // Drops every host bit: without a host subscription nothing is known of the hosts.
  void clearHostMembership();

  void setCritRsrcState(int active);
  void setQORConnectedState(int connected);
  // `when` is a NodeStateSender::When.
  void schedBcastNodeState(unsigned when);
  void broadcastNodeState(unsigned when);
  static void stubBcastNodeState(void* provider);

  // The local node number (own identity's upper half; the controller's before a join).
  int localNodeNumber() const;
  int leaderNodeNumber() const { return leader_; }
  // After this node's own stop or removal of the domain was approved: the remove flag of the
  // offline its sender starts once it has answered (-1: none); taking it clears it.
  int takeDeferredOffline();
  // With a deferred removal: the nodes outside the group the domain is removed from afterwards
  // (the caller owns the vector; null when there are none). Taking it clears it.
  QORTargetVector* takeDeferredTargets();
  // Has the domain's quorum evaluated again on the scheduler's thread (the callbacks never wait
  // for the domain's lock).
  void schedQuorumUpdate();
  static void stubQuorumUpdate(void* provider);
  wy_gs_provider_t ownIdentity() const { return ownId_; }

 private:
  void growTo(int node);  // caller holds tableMu_
  // Applies `change` to this node's own bits under the table's lock; a change updates the
  // node's own resource and is told to the group.
  void changeOwnState(const std::function<void(uint8_t&)>& change);
  void takePendingError(cu_error_t* e);
  void throwPendingError();
  void clearPendingError();
  void releaseUpdate(bool abort);
  void updateNodeResource(int node);

  ConfigRMController* controller_;
  long protocolDeadlineMs_ = 240000;
  wy_gs_provider_t ownId_ = 0xFFFFFFFFu;
  groupMessage_receive_t* recv_ = nullptr;
  const char* sendData_ = nullptr;
  groupMessage_send_t* sendSeg_ = nullptr;
  PeerDomainRcp* domain_ = nullptr;
  talm_rmf::RMVerUpd* verUpd_ = nullptr;
  std::vector<uint8_t> applied_;  // the change set applied and not yet committed
  std::mutex errMu_;
  cu_error_t* pendingError_ = nullptr;
  cu_error_t* refreshError_ = nullptr;  // the last own update's refresh failure (errMu_)
  int topologyCommitPending_ = 0;
  // Outcomes (approved, rejected) of the group's protocols seen so far: a proposal refused as
  // busy is made again once the running protocol has ended.
  std::mutex outcomeMu_;
  std::condition_variable outcomeCv_;
  uint64_t outcomes_ = 0;
  void outcomeSeen();
  int leader_ = -1;
  int deferredOffline_ = -1;
  QORTargetVector* deferredTargets_ = nullptr;
  std::mutex quorumMu_;
  void* quorumOp_ = nullptr;
  std::mutex tableMu_;
  std::vector<uint8_t> table_;
  void* bcastOp_ = nullptr;
  unsigned bcastFlag_ = 0;
  NodeStateSender stateSender_;
  uint8_t wire_[kSegmentSize] = {};  // the encoded segment of the own proposal or vote
};

class ConfigRMSubscriber : public talm_gscl_V1::GSSubscriber {
 public:
  ConfigRMSubscriber(const char* group, wy_gs_subscription_ctrl_t control,
                     ConfigRMController* controller);
  ~ConfigRMSubscriber() override;
  int enableSubscribe();
  int disableSubscribe();
  int subscribeGroup() override;
  int unsubscribeGroup() override;
  void subscribeCb(const wy_gs_subscription_notification_t* n) override;
  void delayedErrorCb(const wy_gs_delayed_error_notification_t* n) override;
  void addOperation();
  void removeOperation();
  static void stubDoSubscribe(void* subscriber);
  // 1 when more than half of the domain's `defined` nodes are in the host membership, 0 at
  // exactly half, -1 below.
  int getMembershipState(unsigned defined);
  bool isHostSubscriber() const;
  // Whether the first full list of the subscription has been taken since it was made.
  bool listTaken() const { return (isHostSubscriber() ? hostListTaken_ : adapterListTaken_) != 0; }

 private:
  ConfigRMController* controller_;
  int enabled_ = 0;
  void* op_ = nullptr;
  std::atomic<int> hostListTaken_{0};
  std::atomic<int> adapterListTaken_{0};
  std::mutex opMu_;
};

// The classes' engine on the daemon's group: members, leader and node states from the
// provider, changes committed on every member through group messages, node states broadcast.
class GroupEngine : public DaemonEngine {
 public:
  int groupMemberCount() override;
  int groupLeaderNumber() override;
  int groupNodeState(unsigned nodeNumber) override;
  void commitConfigChange(const char* fn, talm_rmf::RMVerUpd* upd) override;
  void commitNonTopologyChange(const char* fn, talm_rmf::RMVerUpd* upd) override;
  void schedBcastNodeState() override;
  void sendCompleteToGroupServices(const char* version) override;
  // From the node class when it exists, else from the online domain's node table (a change of
  // another class may come before anyone asked for the node class).
  int definedNodeCount() override;

 protected:
  // The machine list went out as an update that reaches the topology: every member, this one
  // too, refreshed its topology services at the approval.
  void refreshCommittedTopology() override;
};

// Waits at most limitMs until the group-services daemon that runs now has ended (its
// subsystem is no longer active, or active with another process).
void awaitGroupServicesGone(long limitMs);
constexpr long kGroupServicesGoneMs = 3000;
// How long the end for a restart waits for group services to stop when it stops it.
constexpr long kGroupServicesStopMs = 1000;

// Ends the daemon so that the process controller starts it again: the record, group services
// stopped first when asked, exit status 0.
[[noreturn]] void exitAndRestart(int logTemplate, int kind, const void* detail, int detailLength,
                                 bool stopGroupServices);

}  // namespace configrm
