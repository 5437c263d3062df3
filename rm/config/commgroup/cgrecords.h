// Communication groups as the daemon passes them around (CGInfo records with their interfaces)
// and the topology helpers over them: which group an interface fits, whether groups keep the
// domain connected, the subnets and addresses of a group.
//
// The records are plain data owned by one caller at a time; nothing here takes a lock.
#pragma once

#include <cstdint>

#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_response.h"
#include "platform/rmf/core/rm_table.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/netif/netif.h"

namespace configrm {

constexpr uint32_t kCGMarked = 0x80000000u;  // the partition check's mark in changeState

// A group's interfaces: one block, `capacity` pointers after the counts. The NetIfInfo records
// belong to the caller's interface lists, not to the array.
struct CGNetIfArray {
  uint32_t capacity;
  uint32_t count;
  NetIfInfo* entries[1];  // `capacity` of them
};

struct CGInfo {
  CGInfo* next;
  char* Name;
  uint32_t changeState;  // low 3 bits: 0 same, 1 add, 2 delete, 4 change; kCGMarked
  qk_resource_handle_t ResourceHandle;
  uint32_t Sensitivity;
  uint32_t Period;
  uint32_t UseBroadcast;
  uint32_t UseSourceRouting;
  char* NIMPathName;
  char* NIMParameters;
  uint32_t Priority;
  CGNetIfArray* interfaces;
};

namespace cg {
enum : int {
  kName = 0,
  kResourceHandle,
  kVariety,
  kSensitivity,
  kPeriod,
  kUseBroadcast,
  kUseSourceRouting,
  kNIMPathName,
  kNIMParameters,
  kPriority,
  kPersResCount
};
constexpr int kConfigChanged = 0;     // the one dynamic resource attribute
constexpr unsigned kObjectIndex = 4;  // the class's object in the domain's configuration update
extern const talm_rmf::RMPersAttrDefs persClassAttrs[1];
extern const talm_rmf::RMPersAttrDefs persResAttrs[kPersResCount];
extern const talm_rmf::RMDynAttrDefs dynClassAttrs[3];
extern const talm_rmf::RMDynAttrDefs dynResAttrs[1];
extern const talm_rmf::RMClassDef communicationGroupClassDef;
// True for the names the engine gives its own groups: "CG" and nothing but decimal digits.
bool isReservedName(const char* name);
}  // namespace cg

class CommunicationGroupRcp;

// ZOV.CommunicationGroup: the groups of the current domain (no domain: no tables, no resources)
// and the record operations the engine's topology rebuild uses.
class CommunicationGroupRccp : public cls::ClassRccp {
 public:
  // With a current domain: both tables, created or opened in the manager's tree, and one
  // resource per row. Throws what the registry throws (tables closed, pointer not set).
  CommunicationGroupRccp(char* className, talm_rmf::rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~CommunicationGroupRccp() override;

  talm_rmf::RMBaseTable* getResourceTable() override { return resourceTable_; }
  // After a commit: a resource for each committed row that has none (a group defined, or made
  // by an interface change, on any member), and the resources whose rows went removed.
  void syncCommittedRows();
  talm_rmf::RMMonitor* getMonitor() override { return nullptr; }
  using talm_rmf::RMRccp::createRCP;
  // A resource for a row an update has just added: "Name" (none: null) and "Variety" (none: 1).
  talm_rmf::RMRcp* createRCP(const qk_resource_handle_t* handle, talm_rmf::rm_attribute_value* v,
                             unsigned n) override;
  void enumerateResources(talm_rmf::RMEnumResourcesResponse* rsp) override;
  void enumerateSelectResources(talm_rmf::RMEnumResourcesResponse* rsp, char* selection) override;
  // Without a domain every handle gets 2632-012; else 0x10008 for a handle of no group.
  void validateResourceHandles(talm_rmf::RMValidateResourceHandlesResponse* rsp,
                               qk_resource_handle_t* handles, unsigned n) override;
  // Under the configuration write lock: 2632-012 / 2632-072; then, in request order, the first
  // failing value (0x10006, 2632-002, 0x10014, 2632-001, 2632-028 / 2632-101 for the name, the
  // value checks with 2632-030 / 2632-037 / 2632-038), else 2632-005 without a name. A group that
  // passes is queued in the domain's update and sent to the domain.
  void defineResource(talm_rmf::RMDefineResourceResponse* rsp, qk_structured_data_t* options,
                      talm_rmf::rm_attribute_value* values, unsigned n) override;
  // Under the configuration write lock; each handle answered: 2632-012 / 2632-072, 0x10008,
  // 2632-029 while an interface names the group; the deletions queued go to the domain in one
  // proposal whose result answers every handle not yet answered.
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* rsp, qk_structured_data_t* options,
                         qk_resource_handle_t* handles, unsigned n) override;
  void refreshConfig(talm_rmf::RMSimpleResponse* rsp) override { rsp->respond(nullptr); }
  void setClassAttributeValues(talm_rmf::RMAttributeIdResponse* rsp,
                               talm_rmf::rm_attribute_value* values, unsigned n) override;

  // The group of that exact name, or null.
  CommunicationGroupRcp* findRcpByName(const char* name);

  // The value checks shared by define and change: null when `v` (of attribute `id`, ids 3 to 7)
  // is acceptable, else the error (2632-030, 2632-037, 2632-038). `change`: a blank or empty
  // NIMPathName is taken unchecked.
  static cu_error_t* checkValue(int id, const qk_value_t& v, bool change);

  // Queues each record's change in `upd` by its change state (1 add with a new handle made into
  // the record, 2 delete, 4 change; others nothing), naming the class's object. Throws.
  static void updateCGInfo(CGInfo* list, talm_rmf::RMVerUpd* upd, talm_rmf::RMRmcp* rmcp,
                           uint16_t classId);

  // *out = the groups of `tree` (the rows `selection` picks; all when null). On an exception the
  // records read so far stay in *out for the caller to free.
  static void getCGInfo(CGInfo** out, talm_rmf::RMTree* tree, const char* selection);
  // Throws RMOperError ("malloc", "strdup").
  static CGInfo* allocCGInfo(const char* name, unsigned changeState,
                             const qk_resource_handle_t* handle, unsigned sensitivity,
                             unsigned period, unsigned useBroadcast, unsigned useSourceRouting,
                             const char* nimPathName, const char* nimParameters, unsigned priority);
  // Frees the records and their arrays, not the interfaces.
  static void freeCGInfo(CGInfo* list);
  // 1 the interface fits the group, 0 neither fits nor is excluded, -1 must not join it.
  static int matchNetIfToCGList(const CGInfo* group, const NetIfInfo* ifc);
  // Pairs of interfaces of a and b on the same node, or -1 when either has none.
  static int computeNodeIntersection(const CGInfo* a, const CGInfo* b);
  // Returns when the groups with interfaces form one connected whole (two groups joined when a
  // node has an interface in both); else throws 2632-057 (id 26). Marks stay in the records.
  static void checkCGsForPartition(CGInfo* list);
  // Fills every group's interfaces from the interface rows of `tree` (CommGroup == name); the
  // interface lists read belong to the caller afterwards: they are appended to *owned.
  static void setNetIfListToCGInfo(CGInfo* list, talm_rmf::RMTree* tree, NetIfInfo** owned);
  // Into / out of the array of the group the interface names (no such group: nothing).
  static void addNetIfToCGList(CGInfo* list, NetIfInfo* ifc);
  static void removeNetIfFromCGList(CGInfo* list, const NetIfInfo* ifc);
  static unsigned getNumNetIfInCGList(const CGInfo* group);
  static NetIfInfo* getNetIfFromCGList(const CGInfo* group, int i);
  static int hasValidNetIfInCG(const CGInfo* group);
  // Representative interfaces of the group's subnets (first one per subnet, then every
  // point-to-point one); none for a mirrored point-to-point pair. `ownIndex` the last
  // representative of `nodeId`, else -1. Free with freeSubnetList.
  static void getSubnetsInCG(const CGInfo* group, uint64_t nodeId, NetIfInfo*** subnets,
                             unsigned* count, int* ownIndex);
  static void freeSubnetList(NetIfInfo** subnets);
  // The addresses of the members in the subnet of `ifc` (at most `max`); a point-to-point `ifc`
  // that is a member gives its own address. Null when none. Free with freeIPAddrList.
  static void getIPAddrsInSubnet(const CGInfo* group, const NetIfInfo* ifc, unsigned max,
                                 qk_array_t** out);
  // The address of the first member on `nodeId`, or null.
  static void getLclIpAddrInCG(const CGInfo* group, uint64_t nodeId, qk_array_t** out);
  static void freeIPAddrList(qk_array_t* list);

 private:
  talm_rmf::RMBaseTable* resourceTable_ = nullptr;
};

extern CommunicationGroupRccp* pCommunicationGroupRccp;

// One group; its name is kept for the look-ups by name.
class CommunicationGroupRcp : public cls::ResourceRcp {
 public:
  // Throws RMOperError ("strdup").
  CommunicationGroupRcp(const qk_resource_handle_t* handle, talm_rmf::RMRccp* rccp,
                        const char* name, unsigned variety);
  ~CommunicationGroupRcp() override;
  const char* getName() const { return name_; }

  void getAttributeValues(talm_rmf::RMAttributeValueResponse* rsp, int* ids, unsigned n) override;
  // Under the configuration write lock: 2632-012 / 2632-072 for the first id only; a failing
  // value is answered with its error (0x10006, 2632-002, 0x10015, 0x10005, 0x10014, the value
  // checks) and then nothing changes; values that pass are not answered. A change that passes
  // goes to the domain with the rebuilt topology.
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* rsp,
                          talm_rmf::rm_attribute_value* values, unsigned n) override;
  // ConfigChanged: 0 (nothing raises it).
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* rsp) override;

 private:
  uint32_t configChanged_ = 0;
  char* name_ = nullptr;
};

}  // namespace configrm
