// The static tables of ZOV.PeerDomain: attribute and action ids, their definitions, the define
// rules and the defaults.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rmf/core/rm_control.h"

namespace configrm {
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
}  // namespace configrm
