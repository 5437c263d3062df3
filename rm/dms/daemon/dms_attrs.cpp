// The static attribute tables of the daemon's classes.
#include <cstring>

#include "rm/dms/daemon/dmsrm.h"

namespace dmsrm {

using namespace talm_rmf;

namespace {
const uint32_t One = 1, Zero = 0, Twelve = 12, Eight = 8;
constexpr uint32_t V = 0x2;  // variety 1
#define ROW(name, type, def, props) \
  { name, type, nullptr, def, def ? 1u : 0u, props, V, 0 }
#define DYN(name, type, vt) \
  { name, type, nullptr, vt, 1, V, 0 }
}  // namespace

const RMPersAttrDefs persClassAttrs[1] = {ROW("Variety", QK_UINT32, &One, 0x20)};
const RMDynAttrDefs dynClassAttrs[3] = {
    DYN("ResourceDefined", QK_NONE, RM_VT_QUANTUM),
    DYN("ResourceUndefined", QK_NONE, RM_VT_QUANTUM),
    DYN("ConfigChanged", QK_NONE, RM_VT_QUANTUM),
};

namespace mn {
const RMPersAttrDefs persResAttrs[kCount] = {
    ROW("ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, 0x32),
    ROW("Variety", QK_UINT32, nullptr, 0x32),
    ROW("Hostname", QK_CHAR_PTR, nullptr, 0x07),
    ROW("InstallAdapterMacaddr", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("HWType", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("HWModel", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("HWSerialNum", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("PartitionID", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("Name", QK_CHAR_PTR, nullptr, 0x33),
    ROW("ConsolePortNum", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("ConsoleServerName", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("HWControlPoint", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("HWControlNodeId", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallOSName", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallDistributionVersion", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallDistributionName", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallKernelVersion", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallDiskType", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallDisk", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallMethod", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("UniversalId", QK_UINT64, nullptr, 0x0A),
    ROW("ConsoleMethod", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("ConsoleServerNumber", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("PowerMethod", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("NodeIDs", QK_UINT64_ARRAY, nullptr, 0x2A),
    ROW("LastCFMUpdateTime", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("AllowManageRequest", QK_UINT32, nullptr, 0x0B),
    ROW("ManagementServer", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallPkgArchitecture", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallKVORVersion", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallAdapterType", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallAdapterSpeed", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallAdapterDuplex", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("Mode", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("KVORVersion", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("UpdatenodeFailed", QK_INT32, nullptr, 0x0B),
    ROW("UserComment", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("ConsoleSerialDevice", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallServer", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallTemplate", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallAdapterGateway", QK_CHAR_PTR, nullptr, 0x0B),
    ROW("InstallAdapterNetmask", QK_CHAR_PTR, nullptr, 0x0B),
};
const RMDynAttrDefs dynResAttrs[5] = {
    DYN("ConfigChanged", QK_UINT32, RM_VT_STATE),
    DYN("Status", QK_UINT32, RM_VT_STATE),
    DYN("PowerStatus", QK_UINT32, RM_VT_STATE),
    DYN("ChangedAttributes", QK_CHAR_PTR_ARRAY, RM_VT_STATE),
    DYN("InstallStatus", QK_CHAR_PTR, RM_VT_STATE),
};
}  // namespace mn

namespace ng {
const RMPersAttrDefs persResAttrs[kCount] = {
    ROW("ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, 0x32),
    ROW("Variety", QK_UINT32, nullptr, 0x32),
    ROW("Name", QK_CHAR_PTR, nullptr, 0x07),
    ROW("ValidateNodes", QK_UINT32, &Zero, 0x2b),
    ROW("MemberList", QK_CHAR_PTR_ARRAY, nullptr, 0x0b),
    ROW("SelectStr", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("ExpMemberList", QK_CHAR_PTR_ARRAY, nullptr, 0x31),
    ROW("NodeIDs", QK_UINT64_ARRAY, nullptr, 0x2a),
};
const RMDynAttrDefs dynResAttrs[2] = {
    DYN("ConfigChanged", QK_UINT32, RM_VT_STATE),
    DYN("MembershipChanged", QK_SD_PTR, RM_VT_STATE),
};
}  // namespace ng

namespace pm {
const RMPersAttrDefs persResAttrs[kCount] = {
    ROW("ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, 0x32),
    ROW("Variety", QK_UINT32, nullptr, 0x32),
    ROW("Hostname", QK_CHAR_PTR, nullptr, 0x07),
    ROW("InstallAdapterMacaddr", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("HWType", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("HWModel", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("HWSerialNum", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("PartitionID", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("Name", QK_CHAR_PTR, nullptr, 0x33),
    ROW("ConsolePortNum", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("ConsoleServerName", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("HWControlPoint", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("HWControlNodeId", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("InstallOSName", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("InstallDistributionVersion", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("InstallDistributionName", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("InstallKernelVersion", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("InstallDiskType", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("InstallDisk", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("InstallMethod", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("ConsoleMethod", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("ConsoleServerNumber", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("PowerMethod", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("NodeIDs", QK_UINT64_ARRAY, nullptr, 0x2a),
    ROW("InstallKVORVersion", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("ManagementServer", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("InstallAdapterType", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("InstallAdapterSpeed", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("InstallAdapterDuplex", QK_CHAR_PTR, nullptr, 0x0b),
    ROW("InstallPkgArchitecture", QK_CHAR_PTR, nullptr, 0x0b),
};
const int toManagedId[kCount] = {-1, -1, 2,  3,  4,  5,  6,  7,  -1, 9,  10, 11, 12, 13, 14,
                                 15, 16, 17, 18, 19, 21, 22, 23, -1, 29, 27, 30, 31, 32, 28};
const RMDynAttrDefs dynResAttrs[1] = {DYN("ConfigChanged", QK_UINT32, RM_VT_STATE)};
}  // namespace pm

namespace dc {
const RMPersAttrDefs persResAttrs[kCount] = {
    ROW("ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, 0x32),
    ROW("Variety", QK_UINT32, nullptr, 0x32),
    ROW("NodeIDs", QK_UINT64_ARRAY, nullptr, 0x2a),
    ROW("AddUnrecognizedNodes", QK_UINT32, nullptr, 0x13),
    ROW("RemoteShell", QK_CHAR_PTR, nullptr, 0x13),
    ROW("ClusterTM", QK_CHAR_PTR, nullptr, 0x13),
    ROW("ClusterSNum", QK_CHAR_PTR, nullptr, 0x13),
    ROW("SetupRemoteShell", QK_UINT32, &One, 0x0b),
    ROW("RegSyncDelay", QK_UINT32, &One, 0x0b),
    ROW("MigrationInfo", QK_CHAR_PTR, nullptr, 0x0a),
    ROW("Frequency", QK_UINT32, &Twelve, 0x0b),
    ROW("Sensitivity", QK_UINT32, &Eight, 0x0b),
};
const RMDynAttrDefs dynResAttrs[1] = {DYN("ConfigChanged", QK_UINT32, RM_VT_STATE)};
}  // namespace dc

namespace {
const RMDynAttrDefs naDynClass[1] = {DYN("ConfigChanged", QK_NONE, RM_VT_QUANTUM)};
}

RMAttrTables tablesOf(const char* cls) {
  RMAttrTables t;
  auto pers = [](const RMPersAttrDefs* r, unsigned n, std::vector<RMAttrInfo>& out) {
    for (unsigned i = 0; i < n; ++i) {
      RMAttrInfo a;
      a.name = r[i].name, a.type = r[i].dataType, a.properties = r[i].properties;
      a.varieties = r[i].varieties;
      out.push_back(a);
    }
  };
  auto dyn = [](const RMDynAttrDefs* r, unsigned n, std::vector<RMAttrInfo>& out) {
    for (unsigned i = 0; i < n; ++i) {
      RMAttrInfo a;
      a.name = r[i].name, a.type = r[i].dataType, a.variableType = r[i].variableType;
      a.varieties = r[i].varieties;
      out.push_back(a);
    }
  };
  pers(persClassAttrs, 1, t.persClass);
  std::string c = cls ? cls : "";
  if (c == "ZOV.NodeAuthenticate") {
    dyn(naDynClass, 1, t.dynClass);
    return t;
  }
  dyn(dynClassAttrs, 3, t.dynClass);
  if (c == "ZOV.ManagedNode")
    pers(mn::persResAttrs, mn::kCount, t.persRes), dyn(mn::dynResAttrs, 5, t.dynRes);
  if (c == "ZOV.NodeGroup")
    pers(ng::persResAttrs, ng::kCount, t.persRes), dyn(ng::dynResAttrs, 2, t.dynRes);
  if (c == "ZOV.PreManagedNode")
    pers(pm::persResAttrs, pm::kCount, t.persRes), dyn(pm::dynResAttrs, 1, t.dynRes);
  if (c == "ZOV.DmsCtrl")
    pers(dc::persResAttrs, dc::kCount, t.persRes), dyn(dc::dynResAttrs, 1, t.dynRes);
  return t;
}

}  // namespace dmsrm
