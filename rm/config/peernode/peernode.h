// ZOV.PeerNode: the nodes of the current peer domain. The class control point with its cached
// class values and node count, the node resource, the shapes the daemon reads the node table in
// (node lists, node-id map), and the node change list a configuration update fills and hands to
// qord's domain definition table.
//
// Without a current domain the class holds no tables and no resources.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/di/di.h"
#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_response.h"
#include "platform/rmf/core/rm_table.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/netif/netif.h"

namespace talm_rmf {
class RMVerUpd;
}

namespace configrm {

class PeerNodeRcp;

namespace pn {
// Persistent class attribute ids.
enum : int {
  kClassVariety = 0,
  kMaxNodeNumAllocated,
  kLastNodeNumAssigned,
  kCommittedTALMVersion,
  kActiveVersionChanging,
  kOpQuorumOverride,
  kClassCritRsrcProtMethod,
  kOpQuorumTieBreaker,
  kPersClassCount
};
// Persistent resource attribute ids.
enum : int {
  kName = 0,
  kResourceHandle,
  kVariety,
  kNodeList,
  kNodeIDs,
  kTALMVersion,
  kClassVersions,
  kPublicKey,
  kNodeNames,
  kCritRsrcProtMethod,
  kPersResCount
};
enum : int { kOpState = 0, kConfigChanged = 1, kCritRsrcActive = 2 };  // dynamic resource
extern talm_rmf::RMPersAttrDefs persClassAttrs[kPersClassCount];
extern const talm_rmf::RMPersAttrDefs persResAttrs[kPersResCount];
extern const talm_rmf::RMDynAttrDefs dynClassAttrs[3];
extern const talm_rmf::RMDynAttrDefs dynResAttrs[3];
extern const talm_rmf::RMActionDefs classActions[1];
extern const talm_rmf::RMClassDef peerNodeClassDef;
extern const uint8_t PeerNodeInvAttrList[2], PeerNodeReqdAttrList[2], PeerNodeReqdRcpAttrList[2];
// Node operational states.
enum : unsigned {
  kUnknown = 0,
  kOnline = 1,
  kOffline = 2,
  kPendingOnline = 5,
  kPendingOffline = 6
};
}  // namespace pn

// What getNodeList reads (NodeIDs always).
enum : unsigned {
  kNLName = 0x01,
  kNLNodeNumber = 0x02,
  kNLPublicKey = 0x04,
  kNLVersion = 0x08,
  kNLInterfaces = 0x10,
  kNLNodeNames = 0x20,
  kNLHandle = 0x40
};

struct NodeEntry {
  uint64_t nodeId;
  uint32_t nodeNumber;
  char* name;              // null when empty
  qk_binary_t* publicKey;  // null when of length 0
  char* version;           // null when empty
  NetIfInfo* interfaces;
  qk_array_t* nodeNames;  // kept as read, also when empty
  qk_resource_handle_t handle;
};
// One malloc'd block: the header, then `allocated` entries.
struct NodeList {
  uint32_t count;
  uint32_t allocated;
  NodeEntry* entries;  // inside the block
};

struct NodeIdMapEntry {
  uint64_t nodeId;
  uint32_t nodeNumber;
  char* nodeName;  // owned, or null
};
// One zero-filled malloc'd block; entries 0..count-1 sorted by node id (unsigned).
struct NodeIdMap {
  uint32_t count;
  uint32_t capacity;
  NodeIdMapEntry* entries;  // inside the block
};

struct NodeChgEntry {
  uint32_t nodeNumber;  // 0 for a removal
  uint64_t nodeId;
  uint32_t nameCount;
  char** names;      // one block: the pointers, then the texts; null when none
  di_table_op_t op;  // 2 add, 4 remove, 8 change names
};
struct NodeChgList {
  uint16_t capacity;
  uint16_t count;
  uint16_t adds;
  uint16_t removes;
  uint16_t changes;
  NodeChgEntry* entries;
};

class PeerNodeRccp : public cls::ClassRccp {
 public:
  // Sets pPeerNodeRccp first. With a current domain: opens (creating) the class's two tables in
  // the manager's tree, reads the cached class values, makes one resource per row and counts
  // them; for the local node's row an installed version other than the row's rewrites the
  // node-identity file when it crosses 2.3.1.0. Throws (pPeerNodeRccp cleared).
  PeerNodeRccp(char* className, talm_rmf::rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~PeerNodeRccp() override;

  talm_rmf::RMBaseTable* getResourceTable() override { return resourceTable_; }
  talm_rmf::RMMonitor* getMonitor() override { return nullptr; }
  using talm_rmf::RMRccp::createRCP;
  talm_rmf::RMRcp* createRCP(const qk_resource_handle_t* handle, talm_rmf::rm_attribute_value* v,
                             unsigned n) override;
  void enumerateResources(talm_rmf::RMEnumResourcesResponse* rsp) override;
  void enumerateSelectResources(talm_rmf::RMEnumResourcesResponse* rsp, char* selection) override;
  void validateResourceHandles(talm_rmf::RMValidateResourceHandlesResponse* rsp,
                               qk_resource_handle_t* handles, unsigned n) override;
  // Adds the hosts the request names to the online domain (under the configuration write
  // lock): the request is checked here (2632-012, the attribute and option errors, 2632-072,
  // node numbers 2632-073), the engine harvests, commits and configures the hosts. Answers the
  // first added node's handle, with 2632-074 naming hosts that were not configured.
  void defineResource(talm_rmf::RMDefineResourceResponse* rsp, qk_structured_data_t* options,
                      talm_rmf::rm_attribute_value* values, unsigned n) override;
  // Removes offline nodes (2632-026 for one that is not, 0x10008 for a handle of no node); the
  // accepted ones leave in one committed update, each answered with its result.
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* rsp, qk_structured_data_t* options,
                         qk_resource_handle_t* handles, unsigned n) override;
  void refreshConfig(talm_rmf::RMSimpleResponse* rsp) override;
  // Under the configuration write lock: 2632-012, 2632-072 (for the first id only), then the
  // value checks all or nothing; values that pass go to the domain as one class change.
  void setClassAttributeValues(talm_rmf::RMAttributeIdResponse* rsp,
                               talm_rmf::rm_attribute_value* values, unsigned n) override;
  // UpdateTALMVersion {NodeId QK_UINT64, Version QK_CHAR_PTR} records a node's installed version
  // in the domain (on the group leader, where the framework sends class actions): 2632-010 for
  // other input, 2632-072 without a domain or majority; other actions 0x1000e.
  void invokeClassAction(talm_rmf::RMActionResponse* rsp, int actionId,
                         qk_structured_data_t* input) override;
  uint64_t getTargetNodeId(talm_rmf::RMClassOps op) override;

  // ---- the local node's recorded version -------------------------------------------------------
  // Commits the node's TALMVersion on every member; a node id the class does not know changes
  // nothing. Throws the failed send.
  void updateVersion(uint64_t nodeId, const char* version);
  // 1 when a node of that numeric version may join: at least the committed version, or
  // equivalent to it.
  int isVersionCompat(unsigned version) const;
  // Replaces a pending "UpdNodeVersion" with one `seconds` s and `microseconds` us from now.
  void schedVersionUpd(int seconds, int microseconds);
  void unschedVersionUpd();
  static void stubVersionUpd(void* rccp);
  // One attempt to bring the local node's recorded version to the installed one (directly below
  // an active version of 2.3.0.0, else through UpdateTALMVersion on the leader, by way of this
  // node's qord); tried again 10 s later until the committed record is the installed version.
  // Never throws.
  void doVersionUpd();
  bool versionUpdPending();

  // ---- look-ups ---------------------------------------------------------------------------------
  PeerNodeRcp* findRcpByNodeNumber(int nodeNumber);
  PeerNodeRcp* findRcpByNodeId(uint64_t nodeId);
  PeerNodeRcp* findRcpByName(const char* name);  // exact, case-sensitive
  static talm_rmf::RMBaseTable* makeClassTable(talm_rmf::RMTree* tree);
  static talm_rmf::RMCachedTable* makeResourceTable(talm_rmf::RMTree* tree);

  // ---- cached class values --------------------------------------------------------------------
  unsigned getNodeCount() const { return nodeCount_; }
  unsigned getMaxNodeNumAllocated() const { return maxNodeNumAllocated_; }
  unsigned getLastNodeNumAssigned() const { return lastNodeNumAssigned_; }
  const char* getCommittedVersion() const { return committedVersion_; }
  unsigned getCommittedVersionNum() const { return committedVersionNum_; }
  const char* getOpQuorumTieBreaker() const { return opQuorumTieBreaker_; }
  unsigned getActiveVersionChanging() const { return activeVersionChanging_; }
  unsigned getCritRsrcProtMethod() const { return critRsrcProtMethod_; }
  unsigned getOpQuorumOverride() const { return opQuorumOverride_; }
  // The TALMVersion last committed for the local node (null before one was); the copy is
  // taken under the class's version lock.
  std::string getLocalVersion();
  // True once construction found the local node's installed version differing from its row
  // (the version update of the node is then due).
  bool versionUpdateDue() const { return versionUpdDue_; }

  // ---- node lists and the node-id map (no locks; the caller holds what it needs) --------------
  // One entry per ZOV.PeerNode row of `tree` that `selection` picks (null: all). Throws.
  static NodeList* getNodeList(unsigned what, talm_rmf::RMTree* tree, const char* selection);
  static NodeList* getNodeList(unsigned what, talm_rmf::RMTree* tree, uint64_t nodeId);
  static void freeNodeList(NodeList* list);
  // *out = a map of every row of `tree` with room for `extra` more; null when both are 0.
  static void getNodeIdMap(talm_rmf::RMTree* tree, unsigned extra, NodeIdMap** out,
                           unsigned withNames);
  static void freeNodeIdMap(NodeIdMap* map);
  // 0, or -1 when the map is full or the name cannot be copied (map unchanged).
  static int insNodeIdMapEntry(NodeIdMap* map, uint64_t nodeId, unsigned nodeNumber,
                               const char* name);
  static void rmNodeIdMapEntry(NodeIdMap* map, uint64_t nodeId);
  static int lookupNodeNumber(const NodeIdMap* map, uint64_t nodeId);  // -1 when absent
  static const char* lookupNodeName(const NodeIdMap* map, uint64_t nodeId);

  // ---- configuration-update callbacks (the update's thread, one update at a time) -------------
  using talm_rmf::RMRccp::chgClassAborted;
  using talm_rmf::RMRccp::chgClassApplied;
  using talm_rmf::RMRccp::chgClassCommitted;
  using talm_rmf::RMRccp::delResourceAborted;
  using talm_rmf::RMRccp::delResourceApplied;
  using talm_rmf::RMRccp::delResourceCommitted;
  using talm_rmf::RMRccp::newResourceAborted;
  using talm_rmf::RMRccp::newResourceApplied;
  using talm_rmf::RMRccp::newResourceCommitted;
  void newResourceApplied(const qk_resource_handle_t* h, talm_rmf::rm_attribute_value* v,
                          unsigned n, qk_structured_data_t* sd);
  void newResourceCommitted(const qk_resource_handle_t* h, talm_rmf::rm_attribute_value* v,
                            unsigned n, qk_structured_data_t* sd);
  void newResourceAborted(const qk_resource_handle_t*, talm_rmf::rm_attribute_value*, unsigned,
                          qk_structured_data_t*) {}
  void delResourceApplied(const qk_resource_handle_t* h, qk_structured_data_t* sd);
  void delResourceCommitted(const qk_resource_handle_t* h, qk_structured_data_t* sd);
  void delResourceAborted(const qk_resource_handle_t*, qk_structured_data_t*) {}
  void chgClassApplied(talm_rmf::rm_attribute_value* v, unsigned n, qk_structured_data_t* sd);
  void chgClassCommitted(talm_rmf::rm_attribute_value* v, unsigned n, qk_structured_data_t* sd);
  void chgClassAborted(talm_rmf::rm_attribute_value* v, unsigned n, qk_structured_data_t* sd);

  // ---- node change list and qord's domain definition table ------------------------------------
  // Throws RMOperError ("realloc", "malloc"); the list keeps what it had.
  void addNodeToChgList(di_table_op_t op, uint64_t nodeId, unsigned nodeNumber,
                        const qk_array_t* names);
  void freeNodeChgList();
  const NodeChgList* getNodeChgList() const { return nodeChgList_; }
  // Hands the entries of that operation (2, 4 or 8) to qord's table. Throws.
  void chgQORDomainDefn(di_table_op_t op);
  // Writes qord's whole table from the rows of `tree`: 0, or 1 when qord takes it only after a
  // restart. Throws.
  static int setQORDomainDefn(talm_rmf::RMTree* tree);

  // Gives every number of `numbers` that is 0 a free node number (from the search position
  // the class's counters keep) and checks the given ones; queues the counters' new values into
  // `upd`. Throws 2632-073 when a given number is taken or none is left.
  void assignNewNodeNumbers(talm_rmf::RMVerUpd* upd, std::vector<unsigned>& numbers);
  // The rule itself: `taken` (2048 bits) the numbers in use; *max and *last the counters in
  // and out. False when a given number is taken or no number up to 2046 is free (nothing
  // reliable in `numbers` then).
  static bool assignNodeNumbers(std::vector<bool> taken, unsigned* max, unsigned* last,
                                std::vector<unsigned>& numbers);
  // After a committed update: the cached class values follow the committed ones (as a class
  // change's commit would), and the class's resources follow the committed node rows. A row
  // without a resource gets one (the node count raised, its key and names trusted, qord's
  // domain table told of it, its OpState derived); a resource whose row is gone leaves (the
  // count lowered, qord's table told). The node-identity file and address book are rewritten
  // when the set changed. Runs on the thread that committed the update.
  void syncCommittedRows();

  // Queues the values as a change of the class (handle null) or of that node's resource, in
  // one update committed on every member (the caller holds the configuration lock and checked
  // the values). Throws the error of the send or commit; nothing stays queued.
  static void commitValues(const char* fn, const qk_resource_handle_t* handle,
                           const talm_rmf::rm_attribute_value* values, unsigned n);

  // Called by a resource's committed change of the local node's TALMVersion.
  void setLocalVersion(const char* version);

 private:
  void readClassValues();
  void readRows();
  // The committed class values that differ from the cached ones, handed to chgClassCommitted.
  void syncClassValues();
  talm_rmf::RMCachedTable* resourceTable_ = nullptr;
  unsigned nodeCount_ = 0;
  unsigned maxNodeNumAllocated_ = 0;
  unsigned lastNodeNumAssigned_ = 0;
  char* committedVersion_ = nullptr;
  unsigned committedVersionNum_ = 0;
  char* opQuorumTieBreaker_ = nullptr;
  uint8_t activeVersionChanging_ = 0;
  uint8_t critRsrcProtMethod_ = 0;
  uint8_t opQuorumOverride_ = 0;
  NodeChgList* nodeChgList_ = nullptr;
  std::mutex versionMu_;  // guards localVersion_ and versionUpdOp_
  char* localVersion_ = nullptr;
  void* versionUpdOp_ = nullptr;
  bool versionUpdDue_ = false;
};

// The answer of UpdateTALMVersion as the timed update sends it: an error answer's text is held
// (it only reaches the trace).
class UpdVersionCB : public RMACClassActionCallbackV1 {
 public:
  int handleCallback(RMACResponseBaseV1* response) override;
  bool answered() const { return answered_; }
  bool failed() const { return failed_; }
  const std::string& errorText() const { return errorText_; }

 private:
  bool answered_ = false;
  bool failed_ = false;
  std::string errorText_;
};

class PeerNodeRcp : public cls::ResourceRcp {
 public:
  // Copies the name; OpState Offline.
  PeerNodeRcp(const qk_resource_handle_t* handle, talm_rmf::RMRccp* rccp, int nodeNumber,
              uint64_t nodeId, const char* name, unsigned critRsrcProtMethod, unsigned variety);
  ~PeerNodeRcp() override;

  unsigned getNodeNumber() const { return nodeNumber_; }
  uint64_t getNodeId() const { return nodeId_; }
  const char* getName() const { return name_; }
  unsigned getOpState() const { return opState_; }
  unsigned getCritRsrcProtMethod() const { return critRsrcProtMethod_; }
  bool isLocalNode() const;

  // OpState derived anew from the group provider's knowledge of the node.
  void updateOpState();
  // Stores and reports a changed state (Online also hands the monitoring over).
  void setOpState(unsigned state);
  void moveMonitoring();
  int isAvailable();
  int getCritRsrcState();
  void setCritRsrcState(unsigned);

  // A committed row's Name and CritRsrcProtMethod: stored when they differ; a changed method
  // has quorum evaluated again.
  void followCommitted(const char* name, unsigned critRsrcProtMethod);

  // Records the node's committed names and key; tells for each whether it differs from what
  // was recorded before (neither does at the first call).
  void followIdentity(const qk_array_t* names, const qk_binary_t* key, bool* namesChanged,
                      bool* keyChanged);

  // This node's entry (NodeIDs |< {id}) with its interfaces read in. Throws.
  NodeList* getNodeList(unsigned what, talm_rmf::RMTree* tree);
  // The node's names with `name` first (cu_free_value_1), null when it is first already.
  qk_array_t* namesWith(const char* name);

  void getAttributeValues(talm_rmf::RMAttributeValueResponse* rsp, int* ids, unsigned n) override;
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* rsp,
                          talm_rmf::rm_attribute_value* values, unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* rsp) override;
  // 2632-020 when Online; otherwise StartNode on the node through its qord (the engine).
  void online(talm_rmf::RMSimpleResponse* rsp, qk_structured_data_t* options,
              const uint64_t* nodeIds, unsigned nodeCount) override;
  // Nothing to do when Offline; otherwise the stop goes to the group ("StopNodeRequest", or
  // "StopNodeRequest_Force" for the options {QK_UINT32 1}) and the node stops on delivery.
  void offline(talm_rmf::RMSimpleResponse* rsp, qk_structured_data_t* options,
               unsigned flags) override;
  void reset(talm_rmf::RMSimpleResponse* rsp, qk_structured_data_t* options) override;
  uint64_t getTargetNodeId(talm_rmf::RMResourceOps op) override;

  using talm_rmf::RMRcp::chgResourceAborted;
  using talm_rmf::RMRcp::chgResourceApplied;
  using talm_rmf::RMRcp::chgResourceCommitted;
  void chgResourceApplied(talm_rmf::rm_attribute_value* v, unsigned n, qk_structured_data_t* sd);
  void chgResourceCommitted(talm_rmf::rm_attribute_value* v, unsigned n, qk_structured_data_t* sd);
  void chgResourceAborted(talm_rmf::rm_attribute_value*, unsigned, qk_structured_data_t*) {}

  // The group-message text that stops this node ("%d-%s": number and name, no terminator).
  std::string stopMessage() const;

 private:
  PeerNodeRccp* rccp() const { return static_cast<PeerNodeRccp*>(getRccp()); }
  unsigned opState_ = pn::kOffline;
  uint32_t configChanged_ = 0;
  unsigned nodeNumber_;
  uint64_t nodeId_;
  char* name_ = nullptr;
  uint8_t critRsrcProtMethod_;
  bool identityKnown_ = false;
  std::vector<std::string> nodeNames_;
  std::vector<uint8_t> publicKey_;
};

extern PeerNodeRccp* pPeerNodeRccp;

}  // namespace configrm
