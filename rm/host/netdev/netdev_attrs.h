// The static tables of the four network-device classes (ZOV.EthernetDevice,
// ZOV.TokenRingDevice, ZOV.FDDIDevice, ZOV.ATMDevice): one set of tables serves all four.
#pragma once

#include <cstdint>

#include "platform/rmf/core/rm_types.h"

namespace hr_netdev {

enum { kPersClassCount = 2, kPersResCount = 4, kDynClassCount = 3, kDynResCount = 19 };
// Persistent resource attributes.
enum { kName = 0, kResourceHandle = 1, kVariety = 2, kNodeIDs = 3 };
// Dynamic class attributes.
enum { kResourceDefined = 0, kResourceUndefined = 1, kClassConfigChanged = 2 };
// Dynamic resource attribute 0; 1 to 18 are the statistics.
enum { kConfigChanged = 0, kFirstStatistic = 1, kLastStatistic = 18 };

extern const talm_rmf::RMPersAttrDefs persClassAttrs[kPersClassCount];
extern const talm_rmf::RMPersAttrDefs persResAttrs[kPersResCount];
extern const talm_rmf::RMDynAttrDefs dynClassAttrs[kDynClassCount];
extern const talm_rmf::RMDynAttrDefs dynResAttrs[kDynResCount];
// Per dynamic resource attribute: bit 0 = needs the device statistics record.
extern const uint16_t dataPerAttr[kDynResCount];

// The class table of the manager: class name, table paths, device-name prefix.
struct NetDevClass {
  const char* className;
  const char* resTable;
  const char* classTable;
  const char* prefix;
};
extern const NetDevClass netDevClasses[4];
extern const char* pATMResTableName;
extern const char* pATMClsTableName;
extern const char* pEthernetResTableName;
extern const char* pEthernetClsTableName;
extern const char* pFDDIResTableName;
extern const char* pFDDIClsTableName;
extern const char* pTokenRingResTableName;
extern const char* pTokenRingClsTableName;

}  // namespace hr_netdev
