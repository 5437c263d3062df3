// A resource of ZOV.PeerDomain: one peer domain this node is defined in, its state on this node,
// its quorum, critical resources, versions and configuration update object.
//
// Locks: the class lock of ZOV.PeerDomain is taken before a domain's resource lock (and the
// configuration lock of the manager control point before both).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_subsys.h"

namespace configrm {

using talm_rmf::rm_attribute_value;
using talm_rmf::rm_monitoring_data;

struct NodeIdMap;
class QORTargetVector;
class StateChangeThread;
class Propagation;

class PeerDomainRcp : public talm_rmf::RMRcp {
 public:
  // Throws RMOperError naming "strdup" when a text cannot be copied.
  PeerDomainRcp(const qk_resource_handle_t* handle, const char* name, talm_rmf::RMRccp* rccp,
                unsigned tsPort, unsigned gsPort, unsigned qorPort, const char* activeVersion,
                unsigned mixedVersions, unsigned variety);
  ~PeerDomainRcp() override;

  const char* getName() const { return name_.c_str(); }
  unsigned getOpState() const { return opState_; }
  // Stores the state and reports OpState when it changed.
  void setOpState(unsigned state);
  unsigned getOpQuorumState() const { return opQuorumState_; }
  unsigned getTSPort() const { return tsPort_; }
  unsigned getGSPort() const { return gsPort_; }
  unsigned getQORPort() const { return qorPort_; }
  const char* getTALMActiveVersion() const {
    return activeVersion_.empty() ? nullptr : activeVersion_.c_str();
  }
  unsigned getActiveVersionNum() const { return activeVersionNum_; }
  unsigned getMixedVersions() const { return mixedVersions_; }
  // The domain id: the text form of the resource id in the handle.
  std::string domainId() const;

  // Attribute requests: persistent values from the class's resource table (row by handle),
  // dynamic ones from the fields; notification and monitoring bits of this resource.
  void getAttributeValues(talm_rmf::RMAttributeValueResponse* rsp, int* ids, unsigned n) override;
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* rsp, rm_attribute_value* values,
                          unsigned n) override;
  void enablePersResourceAttrsNotification(talm_rmf::RMAttributeValueResponse* rsp, int* ids,
                                           unsigned n) override;
  void disablePersResourceAttrsNotification(talm_rmf::RMAttributeIdResponse* rsp, int* ids,
                                            unsigned n) override;
  void reportPersAttributeValues(int* ids, unsigned n,
                                 talm_rmf::RMAttributeValueResponse* rsp) override;
  void startMonitoringResourceAttrs(talm_rmf::RMAttributeValueResponse* rsp,
                                    rm_monitoring_data* items, unsigned n) override;
  void stopMonitoringResourceAttrs(talm_rmf::RMAttributeIdResponse* rsp, int* ids,
                                   unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* rsp) override;

  // Online: the options are checked (criteria 0-2, 2632-049) and another domain online here
  // refuses it (2632-020); otherwise every other node of the domain is asked to start
  // (onlineDomain) and the state-change thread brings this node online. Offline: the stop goes
  // to the domain's group; a pending domain cannot be stopped (2632-021); in other states
  // nothing is to be done. Reset: OpState 6, then 2.
  void online(talm_rmf::RMSimpleResponse* rsp, qk_structured_data_t* options,
              const uint64_t* nodeIds, unsigned nodeCount) override;
  void offline(talm_rmf::RMSimpleResponse* rsp, qk_structured_data_t* options,
               unsigned flags) override;
  // The online of a domain of several nodes: unless the domain is online here already, the
  // newest configuration is looked for among the nodes first (criteria 0 a majority, 1 all of
  // them, 2 this node's own; at most `timeLimit` seconds) and fetched when this node is behind
  // (not found: 2632-046, no start; found with errors: 2632-047); a propagation already under
  // way only takes the criteria over. Then StartNode on every other node in parallel (with
  // InitConfig for a node that lacks the domain), then this node's switch when it is not online
  // yet. Answers once: null, or a composite of the messages above and 2632-048, each failed
  // node's error under its name.
  void onlineDomain(talm_rmf::RMSimpleResponse* rsp, uint32_t criteria, uint32_t timeLimit);
  void reset(talm_rmf::RMSimpleResponse* rsp, qk_structured_data_t* options) override;
  // Hands this node's online to the state-change thread: OpState 5, default_cluster this
  // domain's id, the thread started. With a null thread the state change is claimed here
  // (2632-021, id 14, when claimed already).
  void onlineNode(StateChangeThread* thread);
  // Evaluates operational quorum from the domain's defined nodes and the members counted (this
  // node alone without group services) and reports OpQuorumState when it changed.
  void updateOpQuorumState();
  // Rows of the domain's ZOV.PeerNode table (0 when it cannot be read).
  unsigned definedNodeCount();
  // A node of the domain by its id: its name (null when unknown; owned by the domain's records,
  // valid until the cache is invalidated) and its number (-1 when unknown). Online, from the
  // ZOV.PeerNode resources; otherwise from a map of the domain's configuration read once and
  // kept until invalidateNodeNameMap. Throws what reading the configuration throws.
  const char* getNodeName(uint64_t nodeId);
  int getNodeNumber(uint64_t nodeId);
  void invalidateNodeNameMap();
  // Stores the state; a change is reported and writes one error-log record (HASQUORUM_ST,
  // PENDINGQUORUM_ER, NOQUORUM_ER; other values none). An unchanged state does nothing.
  void setOpQuorumState(unsigned state);
  // The outcome of a tie as this half's message tells it: stored as setOpQuorumState does, and
  // kept by the evaluations that follow while the membership stays a tie.
  void setDecidedTieState(unsigned state);
  // Replaces a pending "ReEvalOpQuorumState" with one `seconds` from now.
  void schedReEvalOpQuorumState(int seconds);
  // Cancels the pending re-evaluation; 0 when none was pending.
  int unschedReEvalOpQuorumState();
  // The scheduler's entry: the current domain's updateOpQuorumState, if one is current.
  static void stubReEvalOpQuorumState(void* domain);
  // Adds "OpQuorumBroadcast" of `state` at now + delaySeconds (a pending one stays).
  void schedOpQuorumBroadcast(unsigned state, unsigned delaySeconds);
  // Sends the tie's outcome to this node's half (group message 9), only while the domain's
  // active version is above 2.3.0.9 and the host membership still is a tie. Throws RMOperError
  // ("send_message") when group services refuses it.
  void broadcastOpQuorumState(unsigned state);
  // The scheduler's entry (the state as the argument): the current domain's broadcast; a
  // failure is tried again in 2 s.
  static void stubBroadcastOpQuorum(void* state);
  static void stubRecycleNode(void*);

  // ---- critical resources ----
  // 1 while an owner is registered.
  int hasCritRsrc();
  // Registers (present 1 or 2) or removes (0) an owner; 1 when the request was refused (1
  // without quorum) or the protection was carried out (2 without quorum), else 0. The
  // protection follows the owners; the node's critical-resource bit goes to the group when the
  // first owner comes and the last one leaves. A refused arming passes its error on (the owner
  // stays registered, the bit unchanged).
  int updateCritRsrcOwners(const char* owner, unsigned present);
  void freeCritRsrcOwners();
  std::vector<std::string> critRsrcOwners();
  // Arms (methods 1-4, 6 while owners exist) or disarms topology services' dead-man switch and
  // the group-services responsiveness, only while the domain is online. Arming refused by
  // topology services throws 2632-112.
  void updateCritRsrcProtection();
  // Carries out the protection method of this node (its own CritRsrcProtMethod, else the
  // class's): the error-log record of the method and the protection call, which records what
  // it would do and never stops the machine.
  void haltOS();
  // The method haltOS carries out.
  unsigned critRsrcProtMethod();

  // Stores MixedVersions (0 or 1) and writes it into the domain's row of the class table.
  void setMixedVersions(unsigned value);
  // With a text: keeps it as the active version (and its numeric form); MixedVersions becomes
  // evalMixedVersions of it (0 for null); both are written into the domain's row.
  void setTALMActiveVersion(const char* text);
  // This node's local preparation for a new committed version: the node identity file is
  // rewritten when `newVersion` reaches 2.3.1.0 while the active version is below it.
  void prepNewTALMVerLcl(unsigned newVersion);
  // ---- migration to a new committed version, second phase (the group leader's) ----
  // Replaces a pending "NewVerGblOp" with one `seconds` from now.
  void schedPrepNewTALMVerGbl(int seconds);
  // Cancels the pending "NewVerGblOp", if any (at offline).
  void unschedPrepNewTALMVerGbl();
  // The scheduler's entry: prepNewTALMVerGbl of the current domain under the configuration
  // write lock.
  static void stubPrepNewTALMVerGbl(void* unused);
  // While a version change is under way (ActiveVersionChanging of ZOV.PeerNode) and the group
  // has a majority: commits ActiveVersionChanging 0 (with the predefined tie-breakers when the
  // committed version is exactly 2.3.0.10 or 2.3.1.0), which switches every node's active
  // version. Unless no change is under way, it looks again 10 s later. Never throws.
  void prepNewTALMVerGbl();
  // The configuration group has a new first member: when that is this node and a version change
  // is under way, the second phase is taken over here 1 s later. Called on the group-services
  // callback thread: it takes no domain lock (the caller has quorum evaluated again).
  void newGroupLeader(int leaderNodeNumber);
  bool prepNewTALMVerGblPending();
  // Set while doOnline holds its use of the update object for the online period.
  bool onlineUseHeld() const { return onlineUse_; }
  void setOnlineUse(bool held) { onlineUse_ = held; }
  // Hands this node's offline to the state-change thread (removing the domain afterwards when
  // `remove` is set, from `targets` too): OpState 6, default_cluster the IW id, the thread
  // started. Takes `targets` (may be null) in every case. Throws 2632-021 (id 13) when a state
  // change is claimed already.
  void offlineNode(unsigned remove, QORTargetVector* targets = nullptr);
  // The two halves of offlineNode, for a request that answers in between: the offline stops
  // qord, which carries the answer, so the thread starts only once the answer is sent.
  // claimOffline throws as offlineNode; startOffline starts the claimed thread (throws when it
  // cannot, the claim released).
  StateChangeThread* claimOffline(unsigned remove, QORTargetVector* targets = nullptr);
  void startOffline(StateChangeThread* t);
  // Hands an offline followed by an online of this node in the domain to the state-change
  // thread: the cluster software on the node is recycled, its resource managers stopped and
  // started again. Throws 2632-021 (id 13) when a state change is claimed already.
  void recycleNode();

  // One use of the domain's configuration update object, made on first use; its tree is
  // mounted once per use. Every use is given back with relVerUpd, on every path. Throws what
  // making the object or mounting throws (the count is then unchanged).
  talm_rmf::RMVerUpd* getVerUpd();
  // Gives back one use (unmounting once); the last one deletes the object. No use out: nothing.
  void relVerUpd();
  unsigned verUpdUses() const { return verUpdUses_; }
  // The committed configuration version (through a use taken and given back here).
  uint64_t getConfigVersion();
  // The search for the domain's newest configuration among its nodes (made on first use, lives
  // as long as the resource).
  Propagation* getPropagation();

 private:
  // The steps of an offline (and of a recycle) of this node: the state-change thread claimed
  // (2632-021, id 13, when a state change is claimed already); OpState 6 and default_cluster the
  // IW id (the claim given back when the file cannot be changed); the thread started (the claim
  // given back when it cannot be). `fn` names the request in the errors.
  StateChangeThread* claimStateChange(const char* fn);
  void enterPendingOffline();
  void startStateChange(const char* fn, StateChangeThread* t);
  Propagation* propagation_ = nullptr;
  NodeIdMap* nodeIdMap_ = nullptr;  // the node-name cache (resource lock)
  const NodeIdMap* nodeNameMap();   // reads it when absent; caller holds the resource lock
  talm_rmf::RMVerUpd* verUpd_ = nullptr;
  unsigned verUpdUses_ = 0;
  bool onlineUse_ = false;
  void* reEvalOpQuorumOp_ = nullptr;
  void* opQuorumBcastOp_ = nullptr;
  std::mutex newVerGblMu_;  // guards prepNewVerGblOp_ (never held while waiting on anything)
  void* prepNewVerGblOp_ = nullptr;
  std::vector<std::string> critRsrcOwners_;  // in the order of registration
  uint8_t critRsrcProtActive_ = 0;           // the value sent to topology services, 0 disarmed
  std::string name_;
  unsigned opState_ = kOpOffline;
  unsigned configChanged_ = 0;
  unsigned opQuorumState_ = PENDING_QUORUM;
  bool tieDecided_ = false;  // the present tie was decided (resource lock)
  unsigned tsPort_, gsPort_, qorPort_;
  std::string activeVersion_;
  unsigned activeVersionNum_ = 0;
  uint8_t mixedVersions_;
  uint8_t monitoredDynAttrs_ = 0;   // bit n: dynamic attribute n is monitored
  uint16_t notifiedPersAttrs_ = 0;  // bit n: persistent attribute n is notified
  bool inVariety(int id, bool dynamic);
  // Null when `id` names a persistent attribute of this resource's variety; else the error
  // (unknown attribute, or not of this variety) made in `fn`, which the caller releases.
  cu_error_t* persIdError(int id, const char* fn);
  // The ids of `ids` that name persistent attributes of this resource's variety, in order; every
  // other id gets its error in `rsp`.
  std::vector<int> persIdsOf(talm_rmf::RMAttributeValueResponse* rsp, const int* ids, unsigned n,
                             const char* fn);
};

// startSubsystems (core/cfd_subsys.h) with the start environment of `domain` (null: none).
void startSubsystems(PeerDomainRcp* domain, const std::vector<std::string>& names);
// 1 when `versionText` is given and a node of the domain's configuration has an installed
// version text other than it (exact comparison); else 0 (also when the nodes cannot be read).
int evalMixedVersions(const char* versionText, PeerDomainRcp* domain);
// Re-evaluates MixedVersions with the domain's active version; writes it only when it changed.
void updMixedVersions(PeerDomainRcp* domain);

// The classes the domain's quorum reads, made for the domain that has just become current here
// when nobody has asked for them yet (ZOV.PeerNode: the override, the tie-breaker's name, the
// protection method; ZOV.TieBreaker: the tie-breakers), and the active tie-breaker activated.
// A class that cannot be made throws (the online fails). attachQuorumClasses before the first
// quorum evaluation of an online; detachQuorumClasses at offline deactivates the tie-breaker.
void attachQuorumClasses(talm_rmf::RMRmcp* cm);
void detachQuorumClasses();

}  // namespace configrm
