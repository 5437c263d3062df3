// ZOV.NetworkInterface: the IP interfaces of the domain's nodes (of this node alone when it is in
// no domain). The listing of the local interfaces, the interface records the daemon passes
// around, the class control point with its harvest, and the resource control point.
//
// Locks: the harvest takes the class lock only to test and set its running flag, and a
// resource's lock while it rewrites that resource's row.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/rmac/rmac.h"
#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_monitor.h"
#include "platform/rmf/core/rm_response.h"
#include "platform/rmf/core/rm_table.h"
#include "rm/config/kit/cls_kit.h"

namespace talm_rmf {
class RMVerUpd;
}

namespace configrm {

class ConfigRMRmcp;
class NetworkInterfaceRcp;

// Interface flags as the system reports them.
constexpr int kIffUp = 0x1, kIffPointToPoint = 0x10, kIffRunning = 0x40;
// The HeartbeatActive word: the value clients see in its low 16 bits (kHbActive: the interface
// carries heartbeats), the daemon's own flag bits above.
constexpr uint32_t kHbClientMask = 0xffffu, kHbActive = 0x1u;
constexpr uint32_t kHbDown = 0x20000000u, kHbShared = 0x40000000u, kHbFirst = 0x80000000u;

// One interface as the system lists it. The caller of getNetIfList owns the list.
struct NetIfList {
  NetIfList* next;
  char* name;       // in the record's own block
  uint32_t family;  // 2 IPv4, 10 IPv6
  char address[46];
  char netmask[46];
  char dstAddress[46];  // point-to-point only, else empty
  char* deviceName;     // owned; always null on this platform
  int32_t flags;        // 16-bit value, sign-extended
  uint32_t adapterType;
  int32_t adapterId;
  uint32_t adapterNetworkId;
};

// One interface as the domain configuration keeps it; owns its texts.
struct NetIfInfo {
  NetIfInfo* next;
  char* Name;
  uint32_t changeState;  // low 3 bits: 0 same, 1 add, 2 delete, 4 change; 8: CommGroup given
  qk_resource_handle_t ResourceHandle;
  uint64_t nodeId;
  uint32_t Variety;  // 1 ordinary, 2 point-to-point, 3 switch adapter
  char* IPAddress;
  char* SubnetMask;
  char* Subnet;
  char* DstAddress;
  char* DeviceName;
  char* CommGroup;
  uint32_t HeartbeatActive;  // low 16 bits the client value; kHbDown, kHbShared, kHbFirst
  uint32_t DeviceSubType;
  int32_t LogicalID;
  uint32_t NetworkID;
};

namespace ni {
// Persistent resource attribute ids.
enum : int {
  kResourceHandle = 0,
  kName,
  kVariety,
  kNodeIDs,
  kDeviceName,
  kIPAddress,
  kSubnetMask,
  kSubnet,
  kCommGroup,
  kHeartbeatActive,
  kAliases,
  kDstAddress,
  kDeviceSubType,
  kLogicalID,
  kNetworkID,
  kPersResCount
};
enum : int { kOpState = 0, kConfigChanged = 1 };                                       // dynamic
enum : int { kResourceDefined = 0, kResourceUndefined = 1, kClassConfigChanged = 2 };  // class
extern const talm_rmf::RMPersAttrDefs persClassAttrs[1];
extern const talm_rmf::RMPersAttrDefs persResAttrs[kPersResCount];
extern const talm_rmf::RMDynAttrDefs dynClassAttrs[3];
extern const talm_rmf::RMDynAttrDefs dynResAttrs[2];
extern const talm_rmf::RMActionDefs classActions[1];
extern const talm_rmf::RMClassDef networkInterfaceClassDef;
// Seconds between harvests.
constexpr unsigned kHarvestPeriod = 60;
}  // namespace ni

// Values that follow from a listed entry.
unsigned netIfVariety(const NetIfList* e);
bool netIfUpAndRunning(const NetIfList* e);

class NetworkInterfaceRccp : public cls::ClassRccp {
 public:
  // Opens (creating) the class's tables in the manager's tree whether or not a domain is
  // current, makes one resource per row, and starts the harvest: a local-mode harvest at once
  // when the tree is the local one ("IW"). Throws.
  NetworkInterfaceRccp(char* className, talm_rmf::rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~NetworkInterfaceRccp() override;

  // ---- the listing of the local interfaces (no object state; any thread) -----------------------
  // *out = the interfaces with an IPv4 or IPv6 address, one per name (aliases "name:n" left
  // out), in the reverse of the system's order; null when none. Throws RMOperError ("socket",
  // "ioctl", "ioctl(SIOCGIFNETMASK)", "ioctl(SIOCGIFDSTADDR)", "malloc") with nothing left
  // allocated. `error` is never written.
  static void getNetIfList(NetIfList** out, cu_error_t** error);
  static void freeNetIfList(NetIfList* list);
  static void freeNetIfBlock(NetIfList* record);
  // 0 when both describe the same interfaces (order and device names aside), else 1.
  static int cmpNetIfList(NetIfList* a, NetIfList* b);
  // `out` (46 bytes) = address AND mask as text; 0, or -1 (bad IPv4 address or mask, bad IPv6
  // mask) / -2 (bad IPv6 address) with `out` empty.
  static int computeSubnetId(const char* address, const char* mask, char* out);

  // ---- interface records ---------------------------------------------------------------------
  // *out = the interface rows of `tree` (the rows `selection` picks; all when null), in row
  // order; null when none. Throws as the table does, RMOperError ("malloc") when out of memory.
  static void getNetIfInfo(NetIfInfo** out, talm_rmf::RMTree* tree, const char* selection);
  // The interface rows of one node (those whose NodeIDs hold `nodeId`), as getNetIfInfo.
  static void getNodeNetIfInfo(NetIfInfo** out, talm_rmf::RMTree* tree, uint64_t nodeId);
  // A new record with copies of the texts (DstAddress kept for variety 2 only). Throws
  // RMOperError ("malloc", "strdup").
  static NetIfInfo* allocNetIfInfo(const char* name, unsigned changeState,
                                   const qk_resource_handle_t* handle, uint64_t nodeId,
                                   unsigned variety, const char* ipAddress, const char* subnetMask,
                                   const char* subnet, const char* dstAddress,
                                   const char* deviceName, const char* commGroup,
                                   unsigned heartbeatActive, unsigned deviceSubType, int logicalId,
                                   unsigned networkId);
  static void freeNetIfInfo(NetIfInfo* list);

  // ---- the domain's interface configuration ----------------------------------------------------
  // Queues each record's change into `update` by the low bits of its change state: 2 deletes
  // the record's resource; 1 adds it (with a new handle of class `classId` made into the record
  // when it has none); 4 changes its values; others nothing. Throws as the update does.
  static void updateNetIfInfo(NetIfInfo* list, talm_rmf::RMVerUpd* update, unsigned short classId);
  // The records of an UpdateIPConfig input (RequestCode, then 12 or 15 elements a record), in
  // the reverse of the input's order, into *out (null when none). False, with nothing made, when
  // the element count fits no record width or an element has another type. Throws ("malloc").
  static bool readUpdateIPConfig(const qk_structured_data_t* input, NetIfInfo** out);
  // The UpdateIPConfig input of a change list, 15 elements a record when `sw`, else 12. Its
  // texts and handles point into the list: free the block alone (free()) before the list.
  // Throws ("malloc").
  static qk_structured_data_t* makeUpdateIPConfig(const NetIfInfo* changes, bool sw);
  // What a listing changes in this node's interface records `old` (taken over): the old records
  // that changed (state 4, taking the new values) or are gone (state 2), in their order, then
  // the new interfaces (state 1) in listed order. Null when nothing changed. Throws.
  static NetIfInfo* domainChanges(NetIfInfo* old, const NetIfList* listing, uint64_t nodeId,
                                  bool sw);
  // UpdateIPConfig on the daemon that runs it: the records become a change of the domain's
  // configuration, committed on every member. Needs a domain (2632-012), quorum (2632-072) and
  // well-formed records (2632-010).
  void updateIPConfigAction(int actionId, qk_structured_data_t* input,
                            talm_rmf::RMActionResponse* rsp);
  // After a committed change of the domain's interface rows: a resource for every new row, the
  // resources of rows that went deleted (ResourceUndefined reported), changed names and
  // addresses taken. True when an interface came, went or has another address. Safe from
  // several threads.
  bool resourcesCommitted();
  // ---- adapter membership ----------------------------------------------------------------------
  // The group-services adapter membership says an address is alive (1) or not (2): kept for
  // resources made later, and set on the interface of that address (the first one found).
  static void adapterMembership(const char* address, unsigned state);
  // The subscription ended: nothing is known of any address.
  static void forgetAdapterMembership();
  // What the membership last said of an address; 2 when it said nothing.
  static unsigned adapterState(const char* address);
  // ---- framework operations ------------------------------------------------------------------
  talm_rmf::RMBaseTable* getResourceTable() override { return resourceTable_; }
  talm_rmf::RMMonitor* getMonitor() override { return monitor_; }
  using talm_rmf::RMRccp::createRCP;
  talm_rmf::RMRcp* createRCP(const qk_resource_handle_t* handle, talm_rmf::rm_attribute_value* v,
                             unsigned n) override;
  void enumerateResources(talm_rmf::RMEnumResourcesResponse* rsp) override;
  void enumerateSelectResources(talm_rmf::RMEnumResourcesResponse* rsp, char* selection) override;
  void validateResourceHandles(talm_rmf::RMValidateResourceHandlesResponse* rsp,
                               qk_resource_handle_t* handles, unsigned n) override;
  // One harvest at once, then success.
  void refreshConfig(talm_rmf::RMSimpleResponse* rsp) override;
  void setClassAttributeValues(talm_rmf::RMAttributeIdResponse* rsp,
                               talm_rmf::rm_attribute_value* values, unsigned n) override;
  // UpdateIPConfig (id 0); any other id is refused as not valid.
  void invokeClassAction(talm_rmf::RMActionResponse* rsp, int actionId,
                         qk_structured_data_t* input) override;

  // The first resource whose IPAddress / Name is that text, or null.
  NetworkInterfaceRcp* findRcpByIpAddr(const char* address);
  NetworkInterfaceRcp* findRcpByName(const char* name);
  // Hands the monitoring of every resource of that node to the node.
  void moveAllMonitoringForNode(uint64_t nodeId);

  // ---- harvest ----------------------------------------------------------------------------------
  // Replaces a pending "Harvest" operation with one due that many seconds from now.
  void addHarvestOperation(unsigned seconds = ni::kHarvestPeriod);
  void removeHarvestOperation();
  bool harvestPending() const { return harvestOp_ != nullptr; }
  unsigned harvestCount() const { return harvestCount_; }
  // Test and set / clear the running flag under the class lock.
  bool setHarvestRunning();
  void clearHarvestRunning();
  // The scheduled harvest (also the refresh): skipped and rescheduled while a domain state
  // change runs; errors dropped.
  static void harvestOperation(void* rccp);
  // A harvest now, on the scheduler's thread, besides the pending "Harvest" operation (which it
  // replaces when it ends, as every harvest does).
  void addHarvestNow();
  // One local-mode harvest, then the next one scheduled. Throws when the listing fails.
  void doHarvest();
  // Applies a listing to the local tree's rows and resources (takes the entries it keeps).
  void updateDefinitions(NetIfList** listing, cu_error_t** error);
  // One domain-mode harvest: while the group is complete (from the 11th harvest on: has quorum),
  // a listing unlike the last one sent is compared with this node's rows and the changes are sent
  // through the local qord as UpdateIPConfig, answered by whichever daemon the action goes to.
  // Errors are dropped (the listing is then not kept, so the next harvest sends again); the next
  // harvest is scheduled. Throws only when the listing fails.
  void doHarvestDomainMode();

 private:
  static NetIfInfo* rowsToInfo(talm_rmf::RMBaseTable* table, unsigned rows);
  // The harvest; `scheduled` when it is the pending "Harvest" operation itself.
  void runHarvest(bool scheduled);
  talm_rmf::RMCachedTable* resourceTable_ = nullptr;
  talm_rmf::RMMonitor* monitor_ = nullptr;
  void* harvestOp_ = nullptr;
  std::mutex harvestNowMu_;
  void* harvestNowOp_ = nullptr;  // the harvest asked for now, until it starts
  NetIfList* lastListing_ = nullptr;
  std::mutex committedMu_;  // one resourcesCommitted at a time
  int harvestRunning_ = 0;
  unsigned harvestCount_ = 0;
};

class NetworkInterfaceRcp : public cls::ResourceRcp {
 public:
  // Throws RMOperError ("strdup").
  NetworkInterfaceRcp(const qk_resource_handle_t* handle, const char* name,
                      NetworkInterfaceRccp* rccp, const char* ipAddress, unsigned variety);
  ~NetworkInterfaceRcp() override;

  const char* getName() const { return name_; }
  const char* getIPAddress() const { return ipAddress_; }
  // A committed change gave the resource's row another name or address. Throws ("strdup").
  void setIdentity(const char* name, const char* ipAddress);
  unsigned getOpState() const { return opState_; }
  uint32_t getConfigChanged() const { return configChanged_; }
  // Stores a new state and reports OpState; an unchanged one does nothing.
  void setOpState(unsigned state);
  // Tells the framework the resource now belongs to its node (a node other than this one,
  // bound and monitored).
  void moveMonitoring();

  // HeartbeatActive is answered without its flag bits.
  void getAttributeValues(talm_rmf::RMAttributeValueResponse* rsp, int* ids, unsigned n) override;
  // Needs a current domain (2632-012) and quorum (2632-072); the common checks of the values; a
  // CommGroup must be defined (2632-031) and hold no other interface of this node (2632-032); a
  // HeartbeatActive replaces the low 16 bits of the stored word. A change that passes is
  // committed to the domain as the administrator's group, and topology services take it.
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* rsp,
                          talm_rmf::rm_attribute_value* values, unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* rsp) override;

  // Brings this resource's row in line with a listed entry (local mode), under the resource's
  // lock; changed values are written, the notified ones reported, ConfigChanged raised.
  void updateAttrs(const char* name, const char* deviceName, const char* ipAddress,
                   const char* subnetMask, unsigned flags, const char* dstAddress,
                   unsigned adapterType, int adapterId, unsigned adapterNetworkId);

 private:
  NetworkInterfaceRccp* rccp() const { return static_cast<NetworkInterfaceRccp*>(getRccp()); }
  uint32_t configChanged_ = 0;
  unsigned opState_;
  char* name_ = nullptr;
  char* ipAddress_ = nullptr;
};

extern NetworkInterfaceRccp* pNetworkInterfaceRccp;

// The harvest's half of UpdateIPConfig: an error answer is held as 2632-078 with the answer's
// text; a good answer's first value, when it is an unsigned 32-bit number, is the response code.
class UpdIpCfgCB : public RMACClassActionCallbackV1 {
 public:
  ~UpdIpCfgCB() override;
  int handleCallback(RMACResponseBaseV1* response) override;
  // The held error (the caller releases it), forgotten here; null when none.
  cu_error_t* getError();
  uint32_t responseCode() const { return responseCode_; }
  bool answered() const { return answered_; }

 private:
  cu_error_t* error_ = nullptr;
  uint32_t responseCode_ = 0;
  bool answered_ = false;
};

}  // namespace configrm
