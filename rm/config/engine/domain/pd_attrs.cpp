// The static tables of ZOV.PeerDomain: attributes, actions with their data layouts, define rules.
#include "rm/config/engine/domain/pd_attrs.h"

namespace configrm {
namespace pd {

using talm_rmf::RMActionDefs;
using talm_rmf::RMDynAttrDefs;
using talm_rmf::RMPersAttrDefs;
using talm_rmf::RMSdDef;
using talm_rmf::RMSdElement;

namespace {
// The attribute tables refer to defaults by address, so the values are held in static uint32_t
// objects that match QK_UINT32 and last as long as the tables.
const uint32_t varietyDefault = varietyDef;
const uint32_t mixedDefault = mixedVersionDef;
const uint32_t tsDefault = tsPortDef, gsDefault = gsPortDef, qorDefault = qorPortDef;

const RMSdElement resourceClassesElems[] = {
    {QK_CHAR_PTR, "ClassName"}, {QK_UINT32, "Id"}, {QK_UINT32, "Version"}};
// The count is written by hand here and has to change together with the element array.
const RMSdDef ResourceClasses_sd_pc = {3, resourceClassesElems};

// Defines an element array and a layout whose count is computed from it, so adding an element
// needs no second edit: the two elements of InitConfig_out_ca give a count of 2. The arguments are
// variadic because the commas inside the braces would otherwise split them.
#define SD(name, ...)                           \
  const RMSdElement name##_e[] = {__VA_ARGS__}; \
  const RMSdDef name = {uint32_t(sizeof name##_e / sizeof name##_e[0]), name##_e};

// A layout may name just the leading elements of a record: StartNode_in_ca lists two, while
// StartNodeInput builds five plus the addresses. Its count is therefore no measure of the length
// of an actual input.
SD(PropagateConfig_in_ca, {QK_UINT32, "RequestCode"})
SD(PropagateConfig_out_ca, {QK_UINT32, "ResponseCode"})
SD(GetConfigDeltas_in_ca, {QK_CHAR_PTR, "DomainName"}, {QK_RSRC_HANDLE_PTR, "ResourceHandle"},
   {QK_BINARY_PTR, "VersionInfo"})
SD(GetConfigDeltas_out_ca, {QK_BINARY_PTR, "ConfigData"})
SD(InformConfigDeltas_in_ca, {QK_CHAR_PTR, "IPAddress"})
SD(InformConfigDeltas_out_ca, {QK_UINT32, "Result"})
SD(Harvest_in_ca, {QK_UINT32, "RequestedInfo"})
SD(Harvest_out_ca, {QK_UINT32, "ConfigType"})
SD(InitConfig_in_ca, {QK_CHAR_PTR, "DomainName"}, {QK_RSRC_HANDLE_PTR, "ResourceHandle"},
   {QK_UINT32, "NodeNumber"}, {QK_CHAR_PTR, "TALMVersion"}, {QK_UINT32, "MixedVersions"},
   {QK_UINT32, "TSPort"}, {QK_UINT32, "GSPort"}, {QK_UINT32, "QORPort"},
   {QK_BINARY_PTR, "ConfigData"})
SD(InitConfig_out_ca, {QK_UINT32, "Result"}, {QK_UINT32, "MsgId"})
SD(RemoveConfig_in_ca, {QK_CHAR_PTR, "DomainName"}, {QK_RSRC_HANDLE_PTR, "ResourceHandle"})
SD(RemoveConfig_out_ca, {QK_UINT32, "Result"}, {QK_UINT32, "MsgId"})
SD(StartNode_in_ca, {QK_CHAR_PTR, "DomainName"}, {QK_RSRC_HANDLE_PTR, "ResourceHandle"})
SD(StartNode_out_ca, {QK_UINT32, "ResultCode"})
SD(TestNetConnectivity_in_ca, {QK_CHAR_PTR, "IPAddress"})
SD(TestNetConnectivity_out_ca, {QK_UINT32, "ConnectStatus"})
SD(InformCritRsrc_in_ca, {QK_CHAR_PTR, "Owner"}, {QK_UINT32, "CritRsrcPresent"})
SD(InformCritRsrc_out_ca, {QK_UINT32, "Result"})
SD(CompleteMigration_in_ca, {QK_UINT32, "Options"})
SD(CompleteMigration_out_ca, {QK_UINT32, "Result"})
SD(ResolveOpQuorumTie_in_ca, {QK_UINT32, "Ownership"})
SD(ResolveOpQuorumTie_out_ca, {QK_UINT32, "Result"})
SD(GetDomainState_in_ca, {QK_UINT32, "Options"})
SD(GetDomainState_out_ca, {QK_UINT32, "Result"})
#undef SD
}  // namespace

// The position in the table is the attribute id, here kClassVariety and kOnlineDomain.
const RMPersAttrDefs persClassAttrs[2] = {
    {"Variety", QK_UINT32, nullptr, &varietyDefault, 0, 0x20, 2, 0},
    {"OnlineDomain", QK_CHAR_PTR, nullptr, nullptr, 0, 0x01, 2, 0},
};

// These carry no value, hence QK_NONE; the order matches the class ids kResourceDefined to
// kClassConfigChanged.
const RMDynAttrDefs dynClassAttrs[3] = {
    {"ResourceDefined", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 1, 2, 0},
    {"ResourceUndefined", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 1, 2, 0},
    {"ConfigChanged", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 1, 2, 0},
};

// Indexed by the enum that ends in kPersResCount. A new attribute needs the same position in both,
// and inserting one in the middle also shifts the bits of the define rules below. Too few rows
// would still compile and leave zeroed entries at the end.
const RMPersAttrDefs persResAttrs[kPersResCount] = {
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x7, 2, 0},
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 2, 0},
    {"Variety", QK_UINT32, nullptr, &varietyDefault, 0, 0x32, 2, 0},
    {"TALMActiveVersion", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 2, 0},
    {"MixedVersions", QK_UINT32, nullptr, &mixedDefault, 0, 0x33, 2, 0},
    {"TSPort", QK_UINT32, nullptr, &tsDefault, 0, 0xb, 2, 0},
    {"GSPort", QK_UINT32, nullptr, &gsDefault, 0, 0xb, 2, 0},
    {"QORPort", QK_UINT32, nullptr, &qorDefault, 0, 0x33, 2, 0},
    {"ResourceClasses", QK_SD_PTR_ARRAY, &ResourceClasses_sd_pc, nullptr, 0, 0x33, 2, 0},
};

// ConfigChanged here is a state with a 32-bit value, unlike the class attribute of the same name.
const RMDynAttrDefs dynResAttrs[3] = {
    {"OpState", QK_UINT32, nullptr, talm_rmf::RM_VT_STATE, 1, 2, 0},
    {"ConfigChanged", QK_UINT32, nullptr, talm_rmf::RM_VT_STATE, 1, 2, 0},
    {"OpQuorumState", QK_UINT32, nullptr, talm_rmf::RM_VT_STATE, 1, 2, 0},
};

// The name becomes the action's text and also selects its two layouts by suffix, so an action
// without both layouts does not compile. The text has to equal what callers pass, such as
// "StartNode" in StartNodeOp.
#define ACTION(name) \
  { #name, &name##_in_ca, &name##_out_ca, 1, 2, 0 }
// Read row by row, the order is that of the action ids: StartNode, the seventh entry, has id 6.
const RMActionDefs classActions[kActionCount] = {
    ACTION(PropagateConfig),   ACTION(GetConfigDeltas),     ACTION(InformConfigDeltas),
    ACTION(Harvest),           ACTION(InitConfig),          ACTION(RemoveConfig),
    ACTION(StartNode),         ACTION(TestNetConnectivity), ACTION(InformCritRsrc),
    ACTION(CompleteMigration), ACTION(ResolveOpQuorumTie),  ACTION(GetDomainState),
};
#undef ACTION

// Bit 0 alone is set, which is kName.
const uint8_t PeerDomainReqdAttrList[2] = {0x01, 0x00};
// 0x1E sets bits 1 to 4, kResourceHandle to kMixedVersions, and 0x01 in the second byte sets bit
// 8, kResourceClasses. The three ports, ids 5 to 7, are in neither list. Two bytes cover ids 0 to
// 15.
const uint8_t PeerDomainInvAttrList[2] = {0x1E, 0x01};

}  // namespace pd
}  // namespace configrm
