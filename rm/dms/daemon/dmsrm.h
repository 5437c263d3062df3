// ZOV.DMSRMd, the managed-node domain manager of a management server: its classes
// ZOV.DmsCtrl (domain settings), ZOV.NodeAuthenticate (nodes that ask to be managed, access
// control, per-frame keys), ZOV.PreManagedNode, ZOV.ManagedNode and ZOV.NodeGroup, the node and
// node-group tables it hands to the local qord, its client sessions to nodes' qord, and the
// partition status of a hardware console.
//
// Locks: the ZOV.ManagedNode class lock, then the ZOV.NodeGroup class lock, then the manager's
// domain-table mutex (every table push holds it from its start to its release). Class and
// resource locks may be taken again by their holder.
#pragma once

#include <time.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/evlog/evlog.h"
#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_daemon.h"
#include "platform/tr/trace_manager.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_events.h"
#include "rm/dms/common/strlist.h"
#include "rm/dms/daemon/dms_di.h"
#include "rm/dms/daemon/dmsrm_msgtbl.h"
#include "security/has/has_types.h"

namespace dmsrm {

using talm_rmf::rm_attribute_value;
using talm_rmf::rm_monitoring_data;
using talm_rmf::rm_object_type;

// ---- messages, error packages, logging, trace ---------------------------------------------
extern talm_base::CTraceComponent* pTrace;  // "_DMD": 0 Errors, 1 Info
extern qk_evlog_t* evlogHandle;
// Opens the logging session when none is open (serialised).
void openLog();
// The daemon's catalog and its one set (the messages DMSMSG_2655_nnn of dmsrm_msgtbl.h).
constexpr const char* kCatalog = "ZOV.DMSRM.cat";
constexpr int kMessageSet = 1;
// The daemon's own error ids: what kind of failure an error package of its own reports. Each
// goes with the messages (DMSMSG_2655_nnn of dmsrm_msgtbl.h) named after it; the framework's
// common ids are talm_rmf::RM_ERR_* (platform/rmf/core/rm_error.h).
enum : uint32_t {
  DMS_E_ROLLBACK = 0x101,         // undoing a failed change of the node tables failed (2655-008)
  DMS_E_CONVERT_INPUT = 0x102,    // the input of ConvertToManagedNode has too few elements (011)
  DMS_E_GROUP_EXISTS = 0x103,     // a node group of that name exists (013)
  DMS_E_VALIDATE_NODES = 0x104,   // ValidateNodes neither 0 nor 1 (014)
  DMS_E_MEMBERS = 0x105,          // a member list not valid (015, 022, 023, 024, 030, 056)
  DMS_E_SELECT_STR = 0x106,       // the selection of a node group does not compile (016)
  DMS_E_GROUP_IS_MEMBER = 0x108,  // the node group is a member of another (019)
  DMS_E_UNEXPECTED = 0x109,       // a look-up failed while members were checked (025)
  DMS_E_ACTION_INPUT = 0x10a,     // the input of an action not valid (026, 028, 029, 050)
  // A value refused or a step of a request that failed, the message says which (038, 040 ..
  // 049, 052, 054, 055, 057 .. 060, 065 .. 067).
  DMS_E_FAILED = 0x10b,
  DMS_E_TWO_NODES = 0x10c,      // host name and node identifier match two nodes (033)
  DMS_E_QOR_NODE_TABLE = 0x10d  // qord's node table could not follow (036)
};
// An error package of "ZOV.DMSRM.cat" set 1 (message 1-78; others the bad-id text), traced at
// Errors under `function` and written to the log. The caller owns it.
cu_error_t* pkg_error(uint32_t errorId, int messageId, const char* function, const char* ffdc, ...);
// The framework's common error of `errorId`, traced, logged as 2655-049.
cu_error_t* pkg_common_error(uint32_t errorId, const char* function, const char* ffdc, ...);
// The error's text logged as 2655-049 with the function name (nothing for null).
void dmsrmlog_error(const char* function, const cu_error_t* error);
void dmsrmlog_info(int messageId, const char* function, ...);
void dmsrminfo_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void getCurrentTime(struct timespec* now);
// A due time `seconds` from now.
struct timespec dueIn(unsigned seconds);
// The default text of a message number.
const char* messageText(int messageId);
// The family's error packages with this daemon's codes (setErrorMaker of every class).
cu_error_t* familyError(uint32_t id, const char* attrName, void* ctx);
// Frees the pointer values of attribute values and the array itself (malloc'd).
void freeAttrValues(rm_attribute_value* v, unsigned n);
// A quoted selection literal: the text in double quotes, quotes and backslashes escaped.
std::string quoted(const char* text);

// ---- manager control point ----------------------------------------------------------------
class DMSRMDaemon : public talm_rmf::RMDaemon {
 public:
  DMSRMDaemon(const char* name, unsigned size, unsigned detailSize, const char* spec,
              const char* detailSpec)
      : talm_rmf::RMDaemon(name, size, detailSize, spec, detailSpec, 0) {}
};

class DMSRMRmcp;
struct ClassRow {
  const char* className;
  talm_rmf::RMRccp* (*init)(char* className, rm_object_type type, DMSRMRmcp* rmcp);
};
extern const ClassRow resourceClasses[5];

class DMSRMRmcp : public talm_rmf::RMRmcp {
 public:
  // classList/rmId for tests (null, 0: the class database's).
  DMSRMRmcp(const char* name, unsigned flag, const talm_rmf::RMClassEntry* classList = nullptr,
            unsigned rmId = 0);
  ~DMSRMRmcp() override;
  void cleanup();
  talm_rmf::RMTree* getTree() override { return tree_; }
  talm_rmf::RMRccp* createRCCP(char* className, cu_error_t** error) override;
  void asyncError(talm_rmf::rm_async_error_level level, int code, cu_error_t* error) override;
  // Held by every push of a domain table to qord.
  std::mutex diMutex;

 private:
  talm_rmf::RMTree* tree_ = nullptr;
  bool cleaned_ = false;
};
// Creates the five class control points in start-up order; throws RMOperError naming the step.
void createAllClasses(DMSRMRmcp* rmcp);
int dmsrm_main();

// ---- the class attributes every class serves the same way --------------------------------
// Persistent class table: row 0 with Variety; quantum class events reported with the value 1.
class DmsRccpBase : public talm_rmf::RMRccp {
 public:
  DmsRccpBase(char* className, rm_object_type type, talm_rmf::RMRmcp* rmcp);
  talm_rmf::RMBaseTable* getClassTable() override { return classTable_; }
  talm_rmf::RMBaseTable* getResourceTable() override { return resourceTable_; }
  talm_rmf::RMMonitor* getMonitor() override { return nullptr; }
  void refreshConfig(talm_rmf::RMSimpleResponse* r) override { r->respond(nullptr); }
  virtual void coordinatorElected(talm_rmf::RMSimpleResponse* r) { r->respond(nullptr); }
  void enumerateResources(talm_rmf::RMEnumResourcesResponse* response) override;
  void enumerateSelectResources(talm_rmf::RMEnumResourcesResponse* response,
                                char* selection) override;
  void validateResourceHandles(talm_rmf::RMValidateResourceHandlesResponse* response,
                               qk_resource_handle_t* handles, unsigned n) override;
  DMSRMRmcp* rmcp() const { return static_cast<DMSRMRmcp*>(getRmcp()); }
  talm_rmf::RMCachedTable* table() const { return resourceTable_; }
  // Reports a class event (0 defined, 1 undefined, 2 config changed) when monitored.
  void reportClassEvent(int id);

 protected:
  // Opens the class table and (when resRows) the resource table with the local-node filter.
  void openTables(const char* classPath, const char* resPath,
                  const talm_rmf::RMPersAttrDefs* classRows,
                  const talm_rmf::RMPersAttrDefs* resRows, unsigned nRes);
  void closeTables();
  // Loads a resource control point per row through makeRcp(handle, variety).
  void loadRows();
  virtual void makeRcp(const qk_resource_handle_t* handle, unsigned variety) = 0;
  // The row filter ("" when the cluster is IW).
  std::string rowFilter();
  talm_rmf::RMBaseTable* classTable_ = nullptr;
  talm_rmf::RMCachedTable* resourceTable_ = nullptr;
};

// ---- ZOV.DmsCtrl ----------------------------------------------------------------------------
class DmsCtrlRccp : public DmsRccpBase {
 public:
  DmsCtrlRccp(char* className, rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~DmsCtrlRccp() override;
  void defineResource(talm_rmf::RMDefineResourceResponse* r, qk_structured_data_t*,
                      rm_attribute_value*, unsigned) override;
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* r, qk_structured_data_t*,
                         qk_resource_handle_t* h, unsigned n) override;
  int isRemoteShellSetupRequired();
  int getRegSyncDelay();
  char* getClusterTM();
  char* getClusterSNum();
  int getHbFrequency();
  int getHbSensitivity();
  int isRunningOnVRESK() const { return runningOnVRESK_; }
  static int isOnAnVRESK();
  // The resource's AddUnrecognizedNodes as last read or accepted.
  qk_value_t cachedAddUnrecognizedNodes{};

 protected:
  void makeRcp(const qk_resource_handle_t* handle, unsigned variety) override;

 private:
  qk_value_t readRow0(const char* column, qk_data_type_t type);
  int runningOnVRESK_ = 0;
};

class DmsCtrlRcp : public talm_rmf::RMRcp {
 public:
  DmsCtrlRcp(const qk_resource_handle_t* h, talm_rmf::RMRccp* c, unsigned variety)
      : talm_rmf::RMRcp(h, c, variety) {}
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* response, rm_attribute_value* values,
                          unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;

 private:
  uint32_t configChangedValue_ = 0;
};

// ---- partition status of a hardware console -------------------------------------------------
struct PartitionEntry {
  char* hostname;
  char* key;
  int status;
  PartitionEntry* next;
};
class PartitionStatus {
 public:
  typedef void (*StatusCB)(void* arg, strent* hosts);
  typedef void (*DeleteCB)(void* arg, char* host);
  typedef void (*FrmCB)(void* arg, strent* frms);
  PartitionStatus() {}
  ~PartitionStatus() { freePartitionEntLst(); }
  static bool runningOnTOLMA();
  static void registerForFRMList(FrmCB cb, void* arg);
  void setCallbacks(StatusCB s, void* sArg, DeleteCB d, void* dArg);
  void addInitialHosts(const PartitionEntry* list);
  void addHost(const char* host, const char* key) { addPartitionEntry(host, key, 1); }
  void addPartitionEntry(const char* host, const char* key, int status);
  void changeHostname(const char* oldName, const char* newName);
  void removeHost(const char* host);
  static void freePartitionEnt(PartitionEntry* e);
  void freePartitionEntLst();
  int getHostStatus(const char* host);
  void updateStatus();
  void updateForStatusChange();
  void updateForDeletions();
  void updateForFRMListChange();
  static int setKeyOnFRM(const char* frm, const char* key, int length);
  static int isInList(strent* list, const char* text) { return checkstrinlist(text, list); }

 private:
  PartitionEntry* head_ = nullptr;
  PartitionEntry* tail_ = nullptr;
  StatusCB statusCB_ = nullptr;
  DeleteCB deleteCB_ = nullptr;
  void* statusArg_ = nullptr;
  void* deleteArg_ = nullptr;
};
// Reads a result file into a list of lines (null and false when it cannot be opened).
strent* readLines(const char* path, bool* opened);

// ---- client sessions to qord ---------------------------------------------------------------
struct HostIdList {
  char** hostNames = nullptr;
  unsigned numHostNames = 0;
  char** ipAddrs = nullptr;
  unsigned numIpAddrs = 0;
};
class ManagedNodeRccp;
class NodeQORIface {
 public:
  explicit NodeQORIface(ManagedNodeRccp* owner) : owner_(owner) {}
  static int getNameAndIpAddrList(const char* host, HostIdList* list);
  static void freeHostIdsContent(HostIdList& list);
  static char* getPrimaryHostname(const char* host);
  int startSession(const char* contact, uint32_t scope, vk_session_t* session);
  int startLocalSession(const char* contact, vk_session_t* s) {
    return startSession(contact, VK_SESSION_OPTS_LOCAL_SCOPE, s);
  }
  int startDistributedSession(const char* contact, vk_session_t* s) {
    return startSession(contact, VK_SESSION_OPTS_DM_SCOPE, s);
  }
  void endSession(vk_session_t s);
  rm_attribute_value* syncNodeData(const char* node, const char* server,
                                   qk_structured_data_t* input, unsigned* count,
                                   cu_error_t** error);
  int removeMgmtSvrInfo(const char* node, const char* server);
  int regForMgmtSvrConfigChngEvnt(vk_session_t s, vk_event_cb_2_t cb, void* arg, uint32_t* regId);

 private:
  ManagedNodeRccp* owner_;
};

// ---- ZOV.NodeAuthenticate -------------------------------------------------------------------
// ParameterVersion of a RequestNodeManagement request: unsigned or signed with the frame's key,
// each with the short or the extended answer.
enum : uint32_t {
  DMS_PV_PLAIN = 0,
  DMS_PV_EXTENDED = 1,
  DMS_PV_SIGNED = 0x200,
  DMS_PV_SIGNED_EXTENDED = 0x201,
};
class NodeAuthenticateRccp : public DmsRccpBase {
 public:
  NodeAuthenticateRccp(char* className, rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~NodeAuthenticateRccp() override;
  void invokeClassAction(talm_rmf::RMActionResponse* response, int action,
                         qk_structured_data_t* input) override;
  void refreshConfig(talm_rmf::RMSimpleResponse* response) override;
  void defineResource(talm_rmf::RMDefineResourceResponse* r, qk_structured_data_t*,
                      rm_attribute_value*, unsigned) override;

  int setACL(talm_rmf::RMActionResponse* r, int action, qk_structured_data_t* input);
  int clearACL(talm_rmf::RMActionResponse* r, int action, qk_structured_data_t* input);
  void reqNodeMgmt(talm_rmf::RMActionResponse* r, int action, qk_structured_data_t* input);
  void retSupportedProtocols(talm_rmf::RMActionResponse* r, int action);
  int updateACLFile(const char* name, int remove);
  int updateACLFile(const qk_array_t* names, int remove);
  int verifyMessage(const char* mtms, const qk_sd_element_t* elements, int n,
                    const qk_sd_element_t& signature);
  void grantACLAccess();
  int checkIfCanManage(qk_structured_data_t* input, cu_error_t** error);

  // Keys of the frames (FRMs) of the console.
  int getSecretKey(const char* frm, sec_buffer_s& key);  // caller holds frmKeyMutex
  int pushKeysToFRMs();
  int sendKey(const char* frm, const sec_buffer_s& key);
  void setCSPKeySuccess(const char* frm) { frmKeyStatus[frm] = 1; }
  void setCSPKeyFailure(const char* frm) { frmKeyStatus[frm] = 0; }
  void enableSetKeyOnFRMScheduler();
  void disableSetKeyOnFRMScheduler();
  void tryToSetKeyOnFRM();
  void processFRMList(strent* list);
  static void frmListCallbackPoll(void* arg, strent* list);
  bool isInFRMList(const char* name) { return frmKeys.count(name) != 0; }
  bool onTOLMA() const { return onTOLMA_; }
  // Tests: make a key for a frame as a console's list would.
  void addFRMForTest(const char* frm);

  std::mutex aclMutex, thlMutex, frmKeyMutex;
  std::map<std::string, sec_buffer_s> frmKeys;
  std::map<std::string, int> frmKeyStatus;
  void* setKeyOpHandle = nullptr;

 protected:
  void makeRcp(const qk_resource_handle_t*, unsigned) override {}

 private:
  talm_rmf::RMSchedule* schedule_ = nullptr;
  bool onTOLMA_ = false;
};

// ---- ZOV.ManagedNode ------------------------------------------------------------------------
class ManagedNodeRcp;
class NodeGroupRccp;
class ManagedNodeRccp : public DmsRccpBase {
 public:
  ManagedNodeRccp(char* className, rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~ManagedNodeRccp() override;
  void defineResource(talm_rmf::RMDefineResourceResponse* r, qk_structured_data_t* options,
                      rm_attribute_value* values, unsigned n) override;
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* r, qk_structured_data_t* options,
                         qk_resource_handle_t* handles, unsigned n) override;

  // Definition and removal.
  qk_value_t createResource(qk_structured_data_t* options, rm_attribute_value* values, unsigned n,
                            cu_error_t** error);
  uint64_t createOrUpdateResourceRetNodeId(const char* host, uint64_t id, rm_attribute_value* v,
                                           unsigned n, cu_error_t** error);
  qk_value_t createOrUpdateResource(const char* host, uint64_t id, rm_attribute_value* v,
                                    unsigned n, cu_error_t** error);
  void removeResource(const qk_resource_handle_t handle, unsigned flag);

  // Rows and look-ups.
  int addResourceData(const char* host, std::vector<talm_rmf::RMColumn>& cols, cu_error_t** e);
  int updateResourceData(const char* oldHost, uint64_t oldId, const char* newHost, uint64_t newId,
                         std::vector<talm_rmf::RMColumn>& cols, cu_error_t** e);
  int removeResourceData(const qk_resource_handle_t* h, cu_error_t** e);
  int deleteCacheRow(const char* host, cu_error_t** e);
  ManagedNodeRcp* getFirstRcpMatchSlctStr(const char* selection);
  ManagedNodeRcp* getRcpByHostname(const char* host);
  ManagedNodeRcp* getRcpByUniversalId(uint64_t id);
  int hostnameExists(const char* host, cu_error_t** error);
  int universalIdExists(uint64_t id, cu_error_t** error);
  ManagedNodeRcp* hostExists(const char* host, uint64_t id, cu_error_t** error);
  int isAllowMngReq(const char* host, uint64_t id, cu_error_t** error);
  std::vector<qk_resource_handle_t> getAllRsrcHandles();
  qk_value_t selectStrMembers(const char* selection);

  // The node table of qord.
  int sendAllManagedNodesQORD();
  int updateQORNodeInfo(di_table_op_t op, uint64_t id, const char* host, char** names,
                        unsigned nNames, char** addrs, unsigned nAddrs);
  int addNodeQORD(const char* host);
  int removeNodeQORD(const char* host);
  int updateNodeQORD(const char* oldHost, uint64_t oldId, const char* newHost, uint64_t newId);

  // Distributed set-up, events, schedules.
  static void initializeDistributedQORInfo(void* rccp);
  void scheduleDQORUpdate();
  static void regLocalQOREvent(void* rccp);
  void scheduleLocalQOREventReg(unsigned seconds);
  static void mgmtSvrCfgChngEvntCB(vk_session_t s, vk_event_2_t* e, void* rccp);
  static void powerStatusEventCB(vk_session_t s, vk_event_2_t* e, void* rccp);
  static void tableSync(void* rccp);
  void scheduleTableSync();
  void cancelTableSync();
  static void nodePowerStatusUpdate(void* rccp);
  void schedulePowerStatusUpdates();
  static void PartitionStatusChangeCB(void* rccp, strent* hosts);
  static void PartitionDeleteCB(void* rccp, char* host);
  void PowerStatusChangeCB(strent* hosts);
  void createQORCBThread();
  void createLocalQORCBThread();
  // The ConfigChanged registration on dmSession when it is not made yet (class lock held);
  // true when it is made.
  bool registerMgmtSvrEvents(const char* fn);
  // Makes it from the schedule, soon, when it is missing on an open session.
  void scheduleMgmtSvrEventReg();
  static void regMgmtSvrEvents(void* rccp);
  void rsrcUndefCB(const char* host, const char* serverName);
  void setHeartbeat(const char* host, unsigned status);
  void setPowerStatus(const char* host, unsigned status);
  void resetAllowManageReqAttr(const char* host);
  void reqNodeMgmtSuccCB(const char* host);
  strent* readHostList();
  PartitionEntry* getPartitionInfo();
  // The name this server goes by for a node (its ManagementServer, else the primary name).
  std::string expectedServerName(ManagedNodeRcp* rcp);

  NodeGroupRccp* nodeGroups();
  DmsCtrlRccp* dmsCtrl = nullptr;
  NodeQORIface* nodeQORIface = nullptr;
  PartitionStatus partitionStatus;
  bool onTOLMA = false;
  talm_rmf::RMSchedule* schedule = nullptr;
  talm_rmf::RMSchedule* powerSchedule = nullptr;
  void* initDQOROp = nullptr;
  void* tableSyncOp = nullptr;
  unsigned powerStatusInterval = 5;
  std::atomic<vk_session_t> dmSession{nullptr};
  std::atomic<vk_session_t> localSession{nullptr};
  std::atomic<uint32_t> dmEventReg{0}, localEventReg{0};

 protected:
  void makeRcp(const qk_resource_handle_t* handle, unsigned variety) override;

 private:
  // The callback threads of the two sessions run detached; the destructor ends the sessions
  // (their dispatch then returns) and waits here until no thread touches this object any more.
  // stopping_ is set under the class lock: a thread that schedules a new set-up checks it under
  // that lock, so nothing is added to a schedule that is being deleted.
  void callbackThreadStarted();
  void callbackThreadEnded();
  std::mutex cbMutex_;
  std::condition_variable cbCv_;
  int cbThreads_ = 0;
  bool stopping_ = false;
  std::atomic<bool> mgmtSvrEventRegDue_{false};  // a MgmtSvrEventReg operation is pending
};

class ManagedNodeRcp : public talm_rmf::RMRcp {
 public:
  ManagedNodeRcp(const qk_resource_handle_t* h, ManagedNodeRccp* c, unsigned variety);
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* response, rm_attribute_value* values,
                          unsigned n) override;
  void invokeAction(talm_rmf::RMActionResponse* response, int action,
                    qk_structured_data_t* input) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;
  int updateAttributeValues(rm_attribute_value* values, unsigned n, cu_error_t** error);
  void attrValChngNotification(qk_value_t value, int id);
  qk_value_t getAttrValue(int id);
  char* getHostName();
  char* getMode();
  uint64_t getHostUniversalId();
  uint32_t getAllowManageReqFlag();
  uint32_t getStatus() const { return status_; }
  uint32_t getPowerStatus();
  void setHeartbeat(unsigned s);
  void setPowerStatus(unsigned s);
  void addPartitionEntry();
  void syncData(talm_rmf::RMActionResponse* response, int action, qk_structured_data_t* input);
  ManagedNodeRccp* mn() const { return static_cast<ManagedNodeRccp*>(getRccp()); }

 private:
  // setAttributeValues (response) and updateAttributeValues (error) share this.
  int applyValues(talm_rmf::RMAttributeIdResponse* response, rm_attribute_value* values, unsigned n,
                  cu_error_t** error);
  void changeReport(const std::vector<int>& ids, bool modeChanged);
  uint32_t configChanged_ = 0;
  std::vector<std::string> changedAttrs_;
  uint32_t status_ = 127;
  uint32_t powerStatus_ = 127;
};

// ---- ZOV.NodeGroup --------------------------------------------------------------------------
class NodeGroupRcp;
class NodeGroupRccp : public DmsRccpBase {
 public:
  NodeGroupRccp(char* className, rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~NodeGroupRccp() override;
  void defineResource(talm_rmf::RMDefineResourceResponse* r, qk_structured_data_t* options,
                      rm_attribute_value* values, unsigned n) override;
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* r, qk_structured_data_t* options,
                         qk_resource_handle_t* handles, unsigned n) override;

  int validateMembers(const qk_array_t* members, unsigned validateNodes, const char* group,
                      cu_error_t** error);
  int validateSelectStr(const char* selectStr);
  int ngExist(const char* name, cu_error_t** error);
  int isMemberofOtherNG(const char* name);
  int isValidateMembersSet(const char* name, cu_error_t** error);
  int checkForCyclicDep(const char* group, const char* memberGroup, cu_error_t** error);
  int getandAddMembersToLst(const char* name, strent** groups, strent** nodes, unsigned evalSelect);
  void updateExpMemListAll(int reportConfig, int reportMembership, const char* skipName);
  void updateExpMemListAllSlctStrNG(int reportConfig, int reportMembership, const char* skip);
  void updateExpMemListAllmemListNG(int reportConfig, int reportMembership, const char* skip);
  void updateExpMemListAllWithLock();
  void scheduleUpdateExpMemList();
  static void delayedUpdateExpList(void* rccp);
  void scheduleTableSync();
  static void tableSync(void* rccp);
  void nodeAddCB() { scheduleUpdateExpMemList(); }
  void nodeAttrChangeCB() { scheduleUpdateExpMemList(); }
  void nodeDelOrChangeCB(const char* host, const char* newHost);
  int sendAllNodeGroupsQORD();
  int addNodeGroupQORD(const char* name);
  int updateNodeGroupQORD(const char* name, const char* newName);
  int removeNodeGroupQORD(const char* name);
  int updateQORNGInfo(di_table_op_t op, const char* name, const char* const* names, unsigned count);
  qk_value_t getExpMemList(const char* name);
  // The handle of the group with this name (false when not exactly one).
  bool handleOfName(const char* name, qk_resource_handle_t* h);
  void* tableSyncOp = nullptr;
  void* expListUpdateOp = nullptr;

 protected:
  void makeRcp(const qk_resource_handle_t* handle, unsigned variety) override;

 private:
  talm_rmf::RMSchedule* schedule_ = nullptr;
};
int checkForDuplicateStrings(const qk_array_t* list);

class NodeGroupRcp : public talm_rmf::RMRcp {
 public:
  NodeGroupRcp(const qk_resource_handle_t* h, talm_rmf::RMRccp* c, unsigned variety)
      : talm_rmf::RMRcp(h, c, variety) {}
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* response, rm_attribute_value* values,
                          unsigned n) override;
  void invokeAction(talm_rmf::RMActionResponse* response, int action,
                    qk_structured_data_t* input) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;
  void updateExpMemList(int reportConfig, int reportMembership);
  qk_array_t* retExpandedMemberList(unsigned selectMode);
  void reportConfigChange();
  void reportMembershipChange(const std::vector<std::string>& added,
                              const std::vector<std::string>& removed,
                              const std::vector<std::string>& current);
  void notifyMembershipChange(const qk_array_t* list);
  void notifyExpMembershipChange(const qk_array_t* list);
  int isSelectStrAttrSet(cu_error_t** e);
  int isMemListAttrSet(cu_error_t** e);
  int containsNG();
  std::string name();
  NodeGroupRccp* ng() const { return static_cast<NodeGroupRccp*>(getRccp()); }

 private:
  void memberAction(talm_rmf::RMActionResponse* r, int action, qk_structured_data_t* in, bool add);
  uint32_t configChanged_ = 0;
  std::vector<std::string> added_, removed_, current_;
};

// ---- ZOV.PreManagedNode ---------------------------------------------------------------------
class PreManagedNodeRccp : public DmsRccpBase {
 public:
  PreManagedNodeRccp(char* className, rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~PreManagedNodeRccp() override;
  void defineResource(talm_rmf::RMDefineResourceResponse* r, qk_structured_data_t* options,
                      rm_attribute_value* values, unsigned n) override;
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* r, qk_structured_data_t* options,
                         qk_resource_handle_t* handles, unsigned n) override;
  int hostnameExists(const char* host, cu_error_t** error);
  int pMNodeExists(const char* selection, cu_error_t** error);

 protected:
  void makeRcp(const qk_resource_handle_t* handle, unsigned variety) override;
};

class PreManagedNodeRcp : public talm_rmf::RMRcp {
 public:
  PreManagedNodeRcp(const qk_resource_handle_t* h, talm_rmf::RMRccp* c, unsigned variety)
      : talm_rmf::RMRcp(h, c, variety) {}
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* response, rm_attribute_value* values,
                          unsigned n) override;
  void invokeAction(talm_rmf::RMActionResponse* response, int action,
                    qk_structured_data_t* input) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;
  void convertToManagedNode(talm_rmf::RMActionResponse* response, int action,
                            qk_structured_data_t* input);

 private:
  uint32_t configChangedValue_ = 0;
};

// ---- attribute tables -----------------------------------------------------------------------
namespace mn {
enum : int {
  kResourceHandle = 0,
  kVariety = 1,
  kHostname = 2,
  kHWType = 4,
  kHWModel = 5,
  kHWSerialNum = 6,
  kPartitionID = 7,
  kName = 8,
  kUniversalId = 20,
  kNodeIDs = 24,
  kAllowManageRequest = 26,
  kManagementServer = 27,
  kMode = 33,
  kCount = 42,
};
extern const talm_rmf::RMPersAttrDefs persResAttrs[kCount];
}  // namespace mn
namespace ng {
enum : int {
  kResourceHandle = 0,
  kVariety = 1,
  kName = 2,
  kValidateNodes = 3,
  kMemberList = 4,
  kSelectStr = 5,
  kExpMemberList = 6,
  kNodeIDs = 7,
  kCount = 8,
};
extern const talm_rmf::RMPersAttrDefs persResAttrs[kCount];
}  // namespace ng
namespace pm {
enum : int { kHostname = 2, kName = 8, kNodeIDs = 23, kCount = 30 };
extern const talm_rmf::RMPersAttrDefs persResAttrs[kCount];
// The ZOV.ManagedNode id of each pre-managed id (-1: not carried).
extern const int toManagedId[kCount];
}  // namespace pm
namespace dc {
enum : int {
  kResourceHandle = 0,
  kVariety = 1,
  kNodeIDs = 2,
  kAddUnrecognizedNodes = 3,
  kRemoteShell = 4,
  kClusterTM = 5,
  kClusterSNum = 6,
  kSetupRemoteShell = 7,
  kRegSyncDelay = 8,
  kMigrationInfo = 9,
  kFrequency = 10,
  kSensitivity = 11,
  kCount = 12,
};
extern const talm_rmf::RMPersAttrDefs persResAttrs[kCount];
}  // namespace dc
extern const talm_rmf::RMPersAttrDefs persClassAttrs[1];
extern const talm_rmf::RMDynAttrDefs dynClassAttrs[3];
// The attribute tables of a class for the framework's family (by class name).
talm_rmf::RMAttrTables tablesOf(const char* className);

}  // namespace dmsrm
