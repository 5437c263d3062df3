// Communication groups as the daemon passes them around (CGInfo records with their interfaces)
// and the topology helpers over them: which group an interface fits, whether groups keep the
// domain connected, the subnets and addresses of a group.
//
// The records are plain data owned by one caller at a time; nothing here takes a lock.
#pragma once

#include <cstdint>

#include "platform/rmf/core/rm_table.h"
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

// The record operations of ZOV.CommunicationGroup (its class control point is not built yet).
class CommunicationGroupRccp {
 public:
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
};

}  // namespace configrm
