// ZOV.ConfigRMd, the peer-domain configuration manager: its daemon object, its manager control
// point and the class ZOV.PeerDomain with its resources.
//
// Locks: the configuration lock of the manager control point (writers only) is taken before the
// class lock of ZOV.PeerDomain, which is taken before a domain's resource lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/rmf/base/crunnable.h"
#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_daemon.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_version.h"

namespace configrm {

using talm_rmf::rm_attribute_value;
using talm_rmf::rm_monitoring_data;
using talm_rmf::rm_object_type;

class ConfigRMDaemon;
struct NodeIdMap;
// The trusted host list brought in line with the nodes of a domain configuration (its tree
// mounted by the caller). Throws RMOperError.
void updDomainTHL(talm_rmf::RMVerUpd* verUpd);
class QORTargetVector;
class HarvestInfo;
struct CGInfo;
struct NetIfInfo;
struct NetIfList;
class ConfigRMRmcp;
class ConfigRMController;
class ConfigRMProvider;
class ConfigRMSubscriber;
class ConfigRMGroupThread;
class PeerDomainRccp;
class PeerDomainRcp;
class Propagation;

// Process-wide objects (one each; see main).
extern ConfigRMDaemon* pRMDaemon;
extern ConfigRMRmcp* pRmcp;
extern PeerDomainRccp* pPeerDomainRccp;
extern PeerDomainRcp* pCurrentDomain;  // the domain online on this node, or null
extern int ConfigRMDebug;              // 1 while /var/qk/cfg/DEBUG exists (as last read)

// Operational states of a domain on this node.
enum : unsigned {
  kOpOnline = 1,
  kOpOffline = 2,
  kOpFailedOffline = 3,
  kOpStuckOnline = 4,
  kOpPendingOnline = 5,
  kOpPendingOffline = 6
};
// Operational quorum states.
enum : unsigned { HAS_QUORUM = 0, PENDING_QUORUM = 1, NO_QUORUM = 2 };

// ---- daemon -------------------------------------------------------------------------------
class ConfigRMDaemon : public talm_rmf::RMDaemon {
 public:
  ConfigRMDaemon(const char* rmName, unsigned traceFileSize, unsigned detailTraceFileSize,
                 const char* traceSpec, const char* detailTraceSpec);
  // Re-reads the debug switch (the only thing a refresh re-reads).
  void refresh() override;
  // The framework's basic status, the status text, the online domain's lines, memory status.
  void getStatus() override;
};

// The daemon's entry: start-up, the process-controller loop, shut-down. The exit status.
int configrm_main();

// ---- manager control point --------------------------------------------------------------------
struct ClassRow {
  const char* className;
  talm_rmf::RMRccp* (*init)(char* className, rm_object_type type, ConfigRMRmcp* rmcp);
};
constexpr int numberOfClasses = 6;
extern const ClassRow resourceClasses[numberOfClasses];

class ConfigRMRmcp : public talm_rmf::RMRmcp {
 public:
  // The link to qord is opened by RMapiInit, never by the framework itself. classList / rmId
  // for tests (null, 0: the class database's).
  ConfigRMRmcp(const char* rmName, unsigned arg, const talm_rmf::RMClassEntry* classList = nullptr,
               unsigned rmId = 0);
  ~ConfigRMRmcp() override;
  // The framework's clean-up, then the schedule and the IW tree; idempotent.
  void cleanup();

  void connectionChanged(talm_rmf::rm_conn_changed state) override;
  // The class control point of a class of the factory table (exact name), or null with
  // 2632-003 (unknown name, 0x10007) or 2632-004 (the factory failed, 0x18001).
  talm_rmf::RMRccp* createRCCP(char* className, cu_error_t** error) override;
  // Traced; a severe error ends the process at once with status 1.
  void asyncError(talm_rmf::rm_async_error_level level, int code, cu_error_t* error) override;

  // Replaces a pending connection time-out with one `seconds` from now.
  void schedTimeoutOp(int seconds);
  static void stubTimeout(void* rmcp);
  void handleTimeoutOp();
  bool timeoutPending() const { return timeoutOp_ != nullptr; }

  void startCallbackThreads();
  void waitCallbackThreads();
  void RMapiInit();
  void RMapiTerm();
  int clientInterfaceOpen() const { return clientInterface_; }
  int connectedToQOR() const { return connected_; }

  talm_rmf::RMTree* getIWTree() const { return iwTree_; }
  // The tree the classes read and write from now on: the committed configuration of the domain
  // `domainId`, or the stand-alone tree for the IW id (or ""). A domain's tree, once opened, is
  // kept until clean-up: class control points made while it was current may still hold its
  // tables.
  void useDomainTree(const std::string& domainId);
  // The domain's files are gone (the domain was removed from this node): its kept tree still
  // reads the removed store, so the next use opens the tree anew. The old tree is kept aside,
  // not deleted, until clean-up, for the tables still open on it.
  void forgetDomainTree(const std::string& domainId);
  // Deletes the class control points of the domain's classes (all but ZOV.PeerDomain, which
  // runs the switch). A class reads its rows from the tree it was made on; before a switch of
  // trees, with qord stopped and the link closed, the classes go, and the next request for one
  // makes it again from the new tree.
  void dropDomainClasses();
  talm_rmf::RMSchedule* getSchedule() const { return schedule_; }
  // The daemon's group-services objects, made with the control point (null when making them
  // failed: the daemon then works as one without group services).
  ConfigRMProvider* getGroupProvider() const { return provider_; }
  ConfigRMController* getController() const { return controller_; }
  ConfigRMSubscriber* getHostSubscriber() const { return hostSubscriber_; }
  ConfigRMSubscriber* getAdapterSubscriber() const { return adapterSubscriber_; }
  // Connects to group services of the domain QK_CLUSTER_NAME names and starts the dispatch
  // threads; `timeout` in microseconds, 0 for none (retried while both services are active
  // and group services is not ready yet). 0, or throws RMOperError with the result.
  int connectGS(int timeout);
  // Ends the connection and waits for both dispatch threads.
  void disconnectGS();
  bool gsConnected() const { return gsConnected_; }
  // How long online and start-up recovery wait for group services to take the connection
  // (microseconds): a group-services subsystem that is active but never answers must not hold
  // the state change for ever.
  int gsConnectLimit() const { return gsConnectLimit_; }
  void setGSConnectLimit(int us) { gsConnectLimit_ = us; }

  void rdlock();
  void wrlock();
  void rwunlock();

 private:
  talm_rmf::RMTree* iwTree_ = nullptr;
  std::vector<std::pair<std::string, talm_rmf::RMTree*>> domainTrees_;
  std::vector<talm_rmf::RMTree*> retiredTrees_;
  std::mutex treesMu_;  // the two lists above
  talm_rmf::RMSchedule* schedule_ = nullptr;
  int callbackThreads_ = 1;
  int clientInterface_ = 1;
  pthread_rwlock_t configLock_;
  bool lockMade_ = false;
  void* timeoutOp_ = nullptr;
  std::atomic<int> connected_{0};  // set by the link's callback, read by the time-out
  ConfigRMController* controller_ = nullptr;
  ConfigRMProvider* provider_ = nullptr;
  ConfigRMSubscriber* hostSubscriber_ = nullptr;
  ConfigRMSubscriber* adapterSubscriber_ = nullptr;
  ConfigRMGroupThread* groupThreads_[2] = {nullptr, nullptr};
  bool gsConnected_ = false;
  int gsConnectLimit_ = 60000000;
  bool cleaned_ = false;
};

// ---- ZOV.PeerDomain -----------------------------------------------------------------------------
namespace pd {
// Persistent resource attribute ids.
enum : int {
  kName = 0,
  kResourceHandle,
  kVariety,
  kTALMActiveVersion,
  kMixedVersions,
  kTSPort,
  kGSPort,
  kQORPort,
  kResourceClasses,
  kPersResCount
};
// Dynamic resource attribute ids.
enum : int { kOpState = 0, kConfigChanged = 1, kOpQuorumState = 2 };
// Class attributes: persistent 0 Variety, 1 OnlineDomain; dynamic 0 ResourceDefined,
// 1 ResourceUndefined, 2 ConfigChanged.
enum : int { kClassVariety = 0, kOnlineDomain = 1 };
enum : int { kResourceDefined = 0, kResourceUndefined = 1, kClassConfigChanged = 2 };
// Class actions.
enum : int {
  PropagateConfig = 0,
  GetConfigDeltas,
  InformConfigDeltas,
  Harvest,
  InitConfig,
  RemoveConfig,
  StartNode,
  TestNetConnectivity,
  InformCritRsrc,
  CompleteMigration,
  ResolveOpQuorumTie,
  GetDomainState,
  kActionCount
};
constexpr unsigned tsPortDef = 12347, gsPortDef = 12348, qorPortDef = 657, varietyDef = 1,
                   mixedVersionDef = 0;
constexpr unsigned kMaxNodeNumber = 2047;
constexpr size_t kMaxNameLength = 4055;
extern const talm_rmf::RMPersAttrDefs persClassAttrs[2];
extern const talm_rmf::RMDynAttrDefs dynClassAttrs[3];
extern const talm_rmf::RMPersAttrDefs persResAttrs[kPersResCount];
extern const talm_rmf::RMDynAttrDefs dynResAttrs[3];
extern const talm_rmf::RMActionDefs classActions[kActionCount];
// Define rules: bit n of byte n/8 over the resource attribute ids.
extern const uint8_t PeerDomainReqdAttrList[2];
extern const uint8_t PeerDomainInvAttrList[2];
inline bool testBit(const uint8_t* list, int id) { return (list[id / 8] >> (id % 8)) & 1; }
}  // namespace pd

// The one thread that carries out the online and offline state changes of this node, one at a
// time: the claimer sets its target and starts it; it releases the class's state-change flag at
// the very end of its run.
class StateChangeThread : public talm_base::CRunnable {
 public:
  explicit StateChangeThread(PeerDomainRccp* owner) : CRunnable(0, 0, 1, 1), owner_(owner) {}
  // Target kOpOnline or kOpOffline, the domain (null: offline without a domain); clears the
  // remove-after-offline flag.
  void setTarget(unsigned target, PeerDomainRcp* domain);
  // Set by an offline that removes the domain from this node afterwards.
  int removeAfterOffline = 0;
  // Other nodes the domain is removed from after that (owned; released at the end of the run).
  QORTargetVector* removalTargets = nullptr;
  // Set by a recycle of the cluster software: the node comes online in the domain again once
  // the offline is through (not with removeAfterOffline).
  int onlineAfterOffline = 0;
  int run(void*) override;

 private:
  PeerDomainRccp* owner_;
  unsigned target_ = kOpOnline;
  PeerDomainRcp* domain_ = nullptr;
};

class PeerDomainRccp : public talm_rmf::RMRccp {
 public:
  // Opens the class's tables in the IW tree, makes a resource control point per row, sets the
  // autostart marker, removes domain list entries without a resource (unless debugging) and
  // reads the default and current domain ids (both files must exist). Throws.
  PeerDomainRccp(char* className, rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~PeerDomainRccp() override;

  talm_rmf::RMBaseTable* getClassTable() override { return classTable_; }
  talm_rmf::RMBaseTable* getResourceTable() override { return resourceTable_; }
  talm_rmf::RMMonitor* getMonitor() override { return nullptr; }
  void enumerateResources(talm_rmf::RMEnumResourcesResponse* rsp) override;
  void enumerateSelectResources(talm_rmf::RMEnumResourcesResponse* rsp, char* selection) override;
  void validateResourceHandles(talm_rmf::RMValidateResourceHandlesResponse* rsp,
                               qk_resource_handle_t* handles, unsigned n) override;
  void defineResource(talm_rmf::RMDefineResourceResponse* rsp, qk_structured_data_t* options,
                      rm_attribute_value* values, unsigned n) override;
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* rsp, qk_structured_data_t* options,
                         qk_resource_handle_t* handles, unsigned n) override;
  void refreshConfig(talm_rmf::RMSimpleResponse* rsp) override;

  // Class attributes and actions.
  // A class action asked on a node that does not lead the group, taken to the leader and its
  // answer handed back (the response is completed); false when it is carried out here.
  bool takeToLeader(int actionId, qk_structured_data_t* input, talm_rmf::RMActionResponse* rsp);
  void invokeClassAction(talm_rmf::RMActionResponse* rsp, int actionId,
                         qk_structured_data_t* input) override;
  void getClassAttributeValues(talm_rmf::RMAttributeValueResponse* rsp, int* ids,
                               unsigned n) override;
  void setClassAttributeValues(talm_rmf::RMAttributeIdResponse* rsp, rm_attribute_value* values,
                               unsigned n) override;
  void enablePersClassAttrsNotification(talm_rmf::RMAttributeValueResponse* rsp, int* ids,
                                        unsigned n) override;
  void disablePersClassAttrsNotification(talm_rmf::RMAttributeIdResponse* rsp, int* ids,
                                         unsigned n) override;
  void reportPersAttributeValues(int* ids, unsigned n,
                                 talm_rmf::RMAttributeValueResponse* rsp) override;
  void startMonitoringClassAttrs(talm_rmf::RMAttributeValueResponse* rsp, rm_monitoring_data* items,
                                 unsigned n) override;
  void stopMonitoringClassAttrs(talm_rmf::RMAttributeIdResponse* rsp, int* ids,
                                unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* rsp) override;
  uint64_t getTargetNodeId(talm_rmf::RMClassOps op) override;

  // Class actions answered here (the dispatcher ends the answer).
  void harvestAction(int actionId, qk_structured_data_t* input, talm_rmf::RMActionResponse* rsp);
  void removeConfigAction(int actionId, qk_structured_data_t* input,
                          talm_rmf::RMActionResponse* rsp);
  void netConnectivityAction(int actionId, qk_structured_data_t* input,
                             talm_rmf::RMActionResponse* rsp);
  // StartNode: answers ResultCode (0 accepted, 1 a state change runs, 2 another domain is up, 3
  // this one is, 4 unknown handle) or an error; on 0 it gives back the reserved state-change
  // thread and the domain, which the caller brings online once the answer is sent.
  // A node at another configuration version than the sender's is accepted too when
  // `catchUpFrom` is given: it gets the sender's addresses (in the order to try) and
  // *catchUpVersion the sender's version, and the caller brings the node up to it
  // (catchUpWithSender) before it starts; without it such a start is refused (2632-027).
  StateChangeThread* startNodeAction(int actionId, qk_structured_data_t* input,
                                     talm_rmf::RMActionResponse* rsp, PeerDomainRcp** domain,
                                     std::vector<std::string>* catchUpFrom = nullptr,
                                     uint64_t* catchUpVersion = nullptr);
  // Fetches the sender's configuration changes (GetConfigDeltas) from the first of `from` that
  // answers; true when the domain's committed version is then `version`.
  bool catchUpWithSender(PeerDomainRcp* domain, const std::vector<std::string>& from,
                         uint64_t version);
  // InitConfig: this node becomes a member of a domain from its complete configuration (the
  // sender's update-object image); a failure leaves nothing of the domain here.
  void initConfigAction(int actionId, qk_structured_data_t* input, talm_rmf::RMActionResponse* rsp);
  // GetConfigDeltas: the configuration a node holding the given versions lacks.
  void getConfigDeltasAction(int actionId, qk_structured_data_t* input,
                             talm_rmf::RMActionResponse* rsp);
  // InformCritRsrc: {Owner, CritRsrcPresent 0..2} registers or removes a critical-resource
  // owner of the current domain; answers Result (1 refused or protection carried out, else 0).
  // Bad input: 2632-062.
  void informCritRsrcAction(int actionId, qk_structured_data_t* input,
                            talm_rmf::RMActionResponse* rsp);
  // ResolveOpQuorumTie: {Ownership 0|1} decides a tie of the "Operator" tie-breaker for this
  // node's half: 2632-085, 2632-012, 2632-103, 2632-086, 2632-087 in that order; else the state
  // goes to the half (0 for ownership, 2 without).
  void resolveOpQuorumTieAction(int actionId, qk_structured_data_t* input,
                                talm_rmf::RMActionResponse* rsp);
  // CompleteMigration, on the group leader, under the configuration write lock: the lowest
  // installed version of the domain's nodes becomes the committed version (ZOV.PeerNode
  // CommittedTALMVersion, ActiveVersionChanging 1, committed on every member), then the second
  // phase runs at once. 2632-083 when that version is not above the active one (or no node has
  // a version); nothing below 2.3.0.0. An error is added to `rsp`; the caller ends it.
  void completeMigrationAction(int actionId, qk_structured_data_t* input,
                               talm_rmf::RMActionResponse* rsp);
  // GetDomainState: this node's view of its current domain (two elements {0, OpState}, nine
  // while the domain is online); the input is not read.
  void getDomainStateAction(int actionId, qk_structured_data_t* input,
                            talm_rmf::RMActionResponse* rsp);
  // Whether this sub-domain survives the meeting with the one holding the given node (by
  // number, or with nodeNumber 0xFFFFFFFF by its IPv4 address in network byte order): 1 it
  // survives, -1 it gives way, 0 undecided (no online domain, an unknown node, the other side's
  // state not read). Holds the class lock throughout; never throws.
  int negotiateMerge(unsigned nodeNumber, unsigned ipAddress);
  // One ping round: element 0 the addresses replies must be addressed to, elements 1.. one target
  // list each (QK_CHAR_PTR_ARRAY). 1 when every list answered so, 0 otherwise (also for fewer
  // than 2 elements, without opening a socket). Throws RMOperError ("qk_init_ping").
  static int doCGPingTest(const qk_structured_data_t* request);
  // Whether two communication groups are one network (1) or not (0), pinged from the subnets of
  // the group with fewer remote subnets: here, and on one node of each other probing subnet
  // through TestNetConnectivity. `interfaces` is the domain's interface list (the contact
  // addresses of those nodes). A remote node's error is thrown.
  int doCGConnectivityTest(CGInfo* first, CGInfo* second, NetIfInfo* interfaces);

  // The domain of that name (byte comparison), or null.
  PeerDomainRcp* findRcpByName(const char* name);
  // The first domain neither offline nor failed offline, or null.
  PeerDomainRcp* findOnlineRcp();
  const char* iwDomainId() const { return iwDomainId_; }
  bool stateChangeBusy() const { return stateChangeBusy_ != 0; }

  // Claims the state change: the thread object (its earlier run ended), or null when a state
  // change is claimed already.
  StateChangeThread* setStateChange();
  void clearStateChange();
  // For periodic work that must not overlap a state change: 1 with the class lock held (the
  // caller then calls resumeStateChange), or 0 when the lock is busy or a change is claimed.
  int suspendStateChange();
  void resumeStateChange();
  // The node leaves `domain` (may be null) for its local configuration: the other managers and
  // qord stop, current_cluster names the IW id again, qord restarts on the IW class database,
  // topology and group services stop and are unconfigured, the domain's online use of its
  // update object is given back; the domain ends offline. Process-controller steps get three
  // tries; a failure that survives them is logged, current_cluster is pointed at the IW id and
  // the daemon ends (status 0); outside the daemon (no pRMDaemon) the failure is thrown instead.
  void doOffline(PeerDomainRcp* domain);
  // Switches this node to `domain`: version check, topology and group services configured for
  // its ports and restarted, the other managers and qord stopped, current_cluster and
  // pCurrentDomain switched, qord restarted on the domain's class database, quorum evaluated,
  // the domain online. On failure the node is taken offline (doOffline) and the first
  // exception passes on.
  void doOnline(PeerDomainRcp* domain);
  // Start-up of the node's default domain `domain` (curId: the current-domain file's id). When
  // the node was online in it and topology and group services still run, the daemon re-attaches
  // in place (qord restarted only when it is not active; the newest configuration among the
  // nodes looked for for at most 10 s and fetched when this node is behind, before it joins);
  // otherwise topology and group services are stopped, qord started, and a propagation without
  // time limit brings the node online once it has found the newest configuration. A failed
  // restart leaves the domain offline and the IW id as the default domain.
  void recoverDomain(PeerDomainRcp* domain, const char* curId);
  // Every domain resource of the class.
  std::vector<PeerDomainRcp*> domains();

  // Makes the domain's tree (19 directories, existing ones replaced by empty ones) and, when
  // `local` is not 0, the member entries: the link /var/qk/<name>, the domain list entry and
  // nodedef.cfg with `nodeNumber`. Stops at the first failure and throws RMOperError; what was
  // made stays for cleanupDomainLocal.
  void setupDomainLocal(unsigned local, const char* name, const qk_resource_handle_t* handle,
                        unsigned nodeNumber);
  // The same, and a new configuration update object of the domain into *verUpd (the caller
  // owns it; null when a step before it failed).
  void setupDomainLocal(unsigned local, const char* name, const qk_resource_handle_t* handle,
                        unsigned nodeNumber, talm_rmf::RMVerUpd** verUpd);
  // ---- remote operations of defining and removing a domain ----
  // Resolves every target's names (an unresolvable one leaves with 2632-043), harvests the host
  // keys of the targets from their ZOV.HostPublic class (unauthenticated: this node holds none of
  // them yet) and enters them into the trusted host list under the node's host name, its
  // address names and every address (without force only when no problem was recorded).
  void prepTargets(QORTargetVector* targets, int force);
  // The local node's own Harvest answer, in-process: 2632-011 for a port in use (in *error).
  void harvestLocalNode(unsigned tsPort, unsigned gsPort, unsigned qorPort, HarvestInfo* info,
                        cu_error_t** error);
  // This node's interfaces as a harvest gives them: every interface the system lists (loopback
  // and all but IPv4 left out), each given to `use` with a new ZOV.NetworkInterface handle of
  // this node. `fn` names the caller in the errors.
  void forEachHarvestInterface(
      const char* fn,
      const std::function<void(const NetIfList&, const qk_resource_handle_t&)>& use);
  void harvestRemoteNodes(const char* name, const qk_resource_handle_t* handle, unsigned tsPort,
                          unsigned gsPort, unsigned qorPort, QORTargetVector* targets);
  void initConfigRemoteNodes(const char* name, const qk_resource_handle_t* handle,
                             const char* version, unsigned mixed, unsigned tsPort, unsigned gsPort,
                             unsigned qorPort, const qk_binary_t* config, QORTargetVector* targets);
  // RemoveConfig on the targets whose configured flag is set.
  void removeConfigRemoteNodes(const char* name, const qk_resource_handle_t* handle,
                               QORTargetVector* targets);

  // Removes what setupDomainLocal made: `defined` not 0 the list entry, tree and link; 0 the
  // tree and the link only when it is a symbolic link. Never throws.
  void cleanupDomainLocal(unsigned defined, const char* name, const qk_resource_handle_t* handle);
  // cleanupDomainDefn over this class's resources.
  void cleanupDomainDefn(const char* id);

 private:
  void readRows();
  cu_error_t* validateDefine(qk_structured_data_t* options, rm_attribute_value* values, unsigned n,
                             struct DefineRequest& req);
  talm_rmf::RMBaseTable* classTable_ = nullptr;
  talm_rmf::RMCachedTable* resourceTable_ = nullptr;
  int stateChangeBusy_ = 0;
  StateChangeThread* stateChangeThread_ = nullptr;
  uint8_t monitoredDynClassAttrs_ = 0;
  uint8_t notifiedPersClassAttrs_ = 0;
  char iwDomainId_[66] = {0};
};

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

// Port checks of a domain: *port = value when it lies in 1024..65000, else *error = 2632-014
// (id 8) naming the attribute and *port unchanged.
void validatePort(unsigned* port, unsigned value, const char* attributeName, cu_error_t** error);
// *error = 2632-011 (id 5) naming the first of the three ports (in this order) that the services
// database gives to a service other than its own ("qkwyts", "qkwygs", "qor"); else null.
void checkPortInUse(unsigned tsPort, unsigned gsPort, unsigned qorPort, cu_error_t** error);

// The domain id of a handle (22 characters).
std::string domainIdOf(const qk_resource_handle_t* handle);

// The versioned objects of every domain's configuration: classes 1-4 and 8, files 6 and 7.
constexpr unsigned kDomainObjectCount = 7;
extern const talm_rmf::RMVerObject domain_objects[kDomainObjectCount];
// 1 when `versionText` is given and a node of the domain's configuration has an installed
// version text other than it (exact comparison); else 0 (also when the nodes cannot be read).
int evalMixedVersions(const char* versionText, PeerDomainRcp* domain);
// Re-evaluates MixedVersions with the domain's active version; writes it only when it changed.
void updMixedVersions(PeerDomainRcp* domain);
class HarvestInfo;
// Queues a harvested node's ZOV.PeerNode row (with its number) and its interface rows.
void addNodeToUpdate(talm_rmf::RMVerUpd* upd, HarvestInfo* h);
// A new configuration update object of the domain `handle` names (the caller owns it).
talm_rmf::RMVerUpd* newDomainVerUpd(const qk_resource_handle_t* handle,
                                    talm_rmf::RMRmcp* rmcp = nullptr);

// The classes the domain's quorum reads, made for the domain that has just become current here
// when nobody has asked for them yet (ZOV.PeerNode: the override, the tie-breaker's name, the
// protection method; ZOV.TieBreaker: the tie-breakers), and the active tie-breaker activated.
// A class that cannot be made throws (the online fails). attachQuorumClasses before the first
// quorum evaluation of an online; detachQuorumClasses at offline deactivates the tie-breaker.
void attachQuorumClasses(ConfigRMRmcp* cm);
void detachQuorumClasses();

}  // namespace configrm
