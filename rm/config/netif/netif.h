// ZOV.NetworkInterface: the IP interfaces of the domain's nodes (of this node alone when it is in
// no domain). The listing of the local interfaces, the interface records the daemon passes
// around, the class control point with its harvest, and the resource control point.
//
// Locks: the harvest takes the class lock only to test and set its running flag, and a
// resource's lock while it rewrites that resource's row.
#pragma once

#include <cstdint>

#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_monitor.h"
#include "platform/rmf/core/rm_response.h"
#include "platform/rmf/core/rm_table.h"

namespace configrm {

class ConfigRMRmcp;
class NetworkInterfaceRcp;

// Interface flags as the system reports them.
constexpr int kIffUp = 0x1, kIffPointToPoint = 0x10, kIffRunning = 0x40;
// Flag bits of the HeartbeatActive word above the value clients see.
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

class NetworkInterfaceRccp : public talm_rmf::RMRccp {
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
  // ---- framework operations ------------------------------------------------------------------
  talm_rmf::RMBaseTable* getClassTable() override { return classTable_; }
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
  void getClassAttributeValues(talm_rmf::RMAttributeValueResponse* rsp, int* ids,
                               unsigned n) override;
  void setClassAttributeValues(talm_rmf::RMAttributeIdResponse* rsp,
                               talm_rmf::rm_attribute_value* values, unsigned n) override;
  // UpdateIPConfig (id 0) needs the replicated configuration update: answered as not supported.
  void invokeClassAction(talm_rmf::RMActionResponse* rsp, int actionId,
                         qk_structured_data_t* input) override;
  void enablePersClassAttrsNotification(talm_rmf::RMAttributeValueResponse* rsp, int* ids,
                                        unsigned n) override;
  void disablePersClassAttrsNotification(talm_rmf::RMAttributeIdResponse* rsp, int* ids,
                                         unsigned n) override;
  void reportPersAttributeValues(int* ids, unsigned n,
                                 talm_rmf::RMAttributeValueResponse* rsp) override;
  void startMonitoringClassAttrs(talm_rmf::RMAttributeValueResponse* rsp,
                                 talm_rmf::rm_monitoring_data* items, unsigned n) override;
  void stopMonitoringClassAttrs(talm_rmf::RMAttributeIdResponse* rsp, int* ids,
                                unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* rsp) override;
  uint64_t getTargetNodeId(talm_rmf::RMClassOps op) override;

  // The first resource whose IPAddress / Name is that text, or null.
  NetworkInterfaceRcp* findRcpByIpAddr(const char* address);
  NetworkInterfaceRcp* findRcpByName(const char* name);
  // Hands the monitoring of every resource of that node to the node.
  void moveAllMonitoringForNode(uint64_t nodeId);

  // ---- harvest ----------------------------------------------------------------------------------
  // Replaces a pending "Harvest" operation with one due kHarvestPeriod seconds from now.
  void addHarvestOperation();
  void removeHarvestOperation();
  bool harvestPending() const { return harvestOp_ != nullptr; }
  unsigned harvestCount() const { return harvestCount_; }
  // Test and set / clear the running flag under the class lock.
  bool setHarvestRunning();
  void clearHarvestRunning();
  // The scheduled harvest (also the refresh): skipped and rescheduled while a domain state
  // change runs; errors dropped.
  static void harvestOperation(void* rccp);
  // One local-mode harvest, then the next one scheduled. Throws when the listing fails.
  void doHarvest();
  // Applies a listing to the local tree's rows and resources (takes the entries it keeps).
  void updateDefinitions(NetIfList** listing, cu_error_t** error);
  // One domain-mode harvest; needs the daemon's group and the client session to qord, which this
  // daemon does not have: nothing is sent and the next harvest is scheduled.
  void doHarvestDomainMode();

 private:
  static NetIfInfo* rowsToInfo(talm_rmf::RMBaseTable* table, unsigned rows);
  talm_rmf::RMBaseTable* classTable_ = nullptr;
  talm_rmf::RMCachedTable* resourceTable_ = nullptr;
  talm_rmf::RMMonitor* monitor_ = nullptr;
  void* harvestOp_ = nullptr;
  NetIfList* lastListing_ = nullptr;
  int harvestRunning_ = 0;
  unsigned harvestCount_ = 0;
  uint32_t classNotify_ = 0, classMonitor_ = 0;
};

class NetworkInterfaceRcp : public talm_rmf::RMRcp {
 public:
  // Throws RMOperError ("strdup").
  NetworkInterfaceRcp(const qk_resource_handle_t* handle, const char* name,
                      NetworkInterfaceRccp* rccp, const char* ipAddress, unsigned variety);
  ~NetworkInterfaceRcp() override;

  const char* getName() const { return name_; }
  const char* getIPAddress() const { return ipAddress_; }
  unsigned getOpState() const { return opState_; }
  uint32_t getConfigChanged() const { return configChanged_; }
  // Stores a new state and reports OpState; an unchanged one does nothing.
  void setOpState(unsigned state);
  // Tells the framework the resource now belongs to its node (a node other than this one,
  // bound and monitored).
  void moveMonitoring();

  // HeartbeatActive is answered without its flag bits.
  void getAttributeValues(talm_rmf::RMAttributeValueResponse* rsp, int* ids, unsigned n) override;
  // Needs a current domain (2632-012) and quorum (2632-072); the checks of the values; a change
  // that passes needs the replicated configuration update (answered as a failed send).
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* rsp,
                          talm_rmf::rm_attribute_value* values, unsigned n) override;
  void enablePersResourceAttrsNotification(talm_rmf::RMAttributeValueResponse* rsp, int* ids,
                                           unsigned n) override;
  void disablePersResourceAttrsNotification(talm_rmf::RMAttributeIdResponse* rsp, int* ids,
                                            unsigned n) override;
  void reportPersAttributeValues(int* ids, unsigned n,
                                 talm_rmf::RMAttributeValueResponse* rsp) override;
  void startMonitoringResourceAttrs(talm_rmf::RMAttributeValueResponse* rsp,
                                    talm_rmf::rm_monitoring_data* items, unsigned n) override;
  void stopMonitoringResourceAttrs(talm_rmf::RMAttributeIdResponse* rsp, int* ids,
                                   unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* rsp) override;
  uint64_t getTargetNodeId(talm_rmf::RMResourceOps op) override;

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

}  // namespace configrm
