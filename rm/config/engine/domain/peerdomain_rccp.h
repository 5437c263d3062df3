// The class control point of ZOV.PeerDomain: the class's requests and actions, the state changes
// of this node and the local and remote steps of defining and removing a domain.
//
// Locks: the configuration lock of the manager control point (writers only) is taken before the
// class lock of ZOV.PeerDomain, which is taken before a domain's resource lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/engine/core/cfd_globals.h"

namespace configrm {

using talm_rmf::rm_attribute_value;
using talm_rmf::rm_monitoring_data;
using talm_rmf::rm_object_type;

class PeerDomainRcp;
class StateChangeThread;
class QORTargetVector;
class HarvestInfo;
struct CGInfo;
struct NetIfInfo;
struct NetIfList;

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

// A note that group services ended under the daemon of domain `domainId` (it was killed, or
// ended with its cluster engine) rather than by the daemon's own stop: the next start of the
// daemon joins again on the ring if it runs (recoverDomain). Taking the note removes it; true
// when it named the domain.
void noteGroupServicesEnded(const std::string& domainId);
bool takeGroupServicesEnded(const std::string& domainId);

// The domain's connectivity test of two groups, the nodes reached at the addresses of
// `interfaces` (doCGConnectivityTest over a chain of copies). 0 without the domain class. The
// test the topology layer is handed for an addition or removal of nodes.
int testGroupsConnected(CGInfo* made, CGInfo* earlier, const std::vector<NetIfInfo*>& interfaces);

}  // namespace configrm
