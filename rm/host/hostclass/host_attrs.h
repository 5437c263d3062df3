// The static tables of the resource class ZOV.Host: its attribute rows, the release files by
// which the distribution is recognised, and the metrics data groups each dynamic attribute
// needs.
#pragma once

#include <cstdint>

#include "platform/rmf/core/rm_types.h"

namespace hr_host {

// Persistent resource attribute ids.
enum {
  kName = 0,
  kResourceHandle = 1,
  kVariety = 2,
  kNodeIDs = 3,
  kNumProcessors = 4,
  kRealMemSize = 5,
  kOSName = 6,
  kKernelVersion = 7,
  kDistributionName = 8,
  kDistributionVersion = 9,
  kArchitecture = 10,
  kPersResCount = 11,
};
// Dynamic resource attribute ids with values on this host.
enum {
  kConfigChanged = 0,
  kTotalPgSpSize = 3,
  kTotalPgSpFree = 4,
  kPctTotalPgSpUsed = 5,
  kPctTotalPgSpFree = 6,
  kPctTotalTimeIdle = 7,
  kPctTotalTimeWait = 8,
  kPctTotalTimeUser = 9,
  kPctTotalTimeKernel = 10,
  kPctRealMemFree = 11,
  kVMPgInRate = 14,
  kVMPgOutRate = 15,
  kVMPgSpInRate = 17,
  kVMPgSpOutRate = 18,
  kLoadAverage = 49,
  kNumUsers = 50,
  kUpTime = 51,
  kActiveMgtScopes = 52,
  kDynResCount = 53,
};
// Dynamic class attribute ids.
enum { kResourceDefined = 0, kResourceUndefined = 1, kClassConfigChanged = 2, kDynClassCount = 3 };

constexpr uint32_t kHostVariety = 2;  // the Linux host

extern const talm_rmf::RMPersAttrDefs persClassAttrs[1];
extern const talm_rmf::RMPersAttrDefs persResAttrs[kPersResCount];
extern const talm_rmf::RMDynAttrDefs dynClassAttrs[kDynClassCount];
extern const talm_rmf::RMDynAttrDefs dynResAttrs[kDynResCount];
// Bit g: the attribute needs metrics data group g.
extern const uint16_t dataPerAttr[kDynResCount];

struct DistroRow {
  const char* releaseFile;
  int id;
  const char* displayName;
};
extern const DistroRow distroList[];
extern const int distroListCount;

}  // namespace hr_host
