// The static tables of ZOV.PeerNode: attributes, the class action, define rules and the class
// definition record the domain's configuration update applies changes with.
#include "rm/config/peernode/peernode.h"

namespace configrm {
namespace pn {

using talm_rmf::RMActionDefs;
using talm_rmf::RMDynAttrDefs;
using talm_rmf::RMPersAttrDefs;
using talm_rmf::RMSdDef;
using talm_rmf::RMSdElement;

namespace {
// The attribute tables below store the addresses of these two values, not copies, so they need
// static storage and must not become locals.
const uint32_t one = 1, zero = 0;
const RMSdElement updateVersionElems[] = {{QK_UINT64, "NodeId"}, {QK_CHAR_PTR, "Version"}};
// The leading 2 is the length of updateVersionElems and has to be raised by hand when an element
// is added.
const RMSdDef updateVersionIn = {2, updateVersionElems};
}  // namespace

// Writable: the table is filled before the class control point is made.
RMPersAttrDefs persClassAttrs[kPersClassCount] = {
    {"Variety", QK_UINT32, nullptr, &one, 0, 0x20, 2, 0},
    {"MaxNodeNumAllocated", QK_UINT32, nullptr, nullptr, 0, 0x20, 2, 0},
    {"LastNodeNumAssigned", QK_UINT32, nullptr, nullptr, 0, 0x20, 2, 0},
    {"CommittedTALMVersion", QK_CHAR_PTR, nullptr, nullptr, 0, 0x21, 2, 0},
    {"ActiveVersionChanging", QK_UINT32, nullptr, &zero, 0, 0x21, 2, 0},
    {"OpQuorumOverride", QK_UINT32, nullptr, &zero, 0, 0x01, 2, 0},
    {"CritRsrcProtMethod", QK_UINT32, nullptr, &one, 0, 0x01, 2, 0},
    {"OpQuorumTieBreaker", QK_CHAR_PTR, nullptr, "Operator", 0, 0x01, 2, 0},
};

// Row order must follow the resource attribute enum in the header: pn::kNodeIDs is 4, so "NodeIDs"
// has to stay the fifth row. The callbacks look values up by those ids. A row left out draws no
// compile error, because the array is sized by kPersResCount and its tail would be zero-filled.
const RMPersAttrDefs persResAttrs[kPersResCount] = {
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x07, 2, 0},
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 2, 0},
    {"Variety", QK_UINT32, nullptr, &one, 0, 0x32, 2, 0},
    {"NodeList", QK_UINT32_ARRAY, nullptr, nullptr, 0, 0x2B, 2, 0},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x32, 2, 0},
    {"TALMVersion", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 2, 0},
    {"ClassVersions", QK_UINT32_ARRAY, nullptr, nullptr, 0, 0x33, 2, 0},
    {"PublicKey", QK_BINARY_PTR, nullptr, nullptr, 0, 0x32, 2, 0},
    {"NodeNames", QK_CHAR_PTR_ARRAY, nullptr, nullptr, 0, 0x32, 2, 0},
    {"CritRsrcProtMethod", QK_UINT32, nullptr, &zero, 0, 0x13, 2, 0},
};

// These carry no value (QK_NONE with the quantum variable type): they signal that something
// happened and hold no state that can be read back.
const RMDynAttrDefs dynClassAttrs[3] = {
    {"ResourceDefined", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 1, 2, 0},
    {"ResourceUndefined", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 1, 2, 0},
    {"ConfigChanged", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 1, 2, 0},
};

// Indexed by kOpState 0, kConfigChanged 1 and kCritRsrcActive 2; a new row goes at the end, with
// its id and the header's array size.
const RMDynAttrDefs dynResAttrs[3] = {
    {"OpState", QK_UINT32, nullptr, talm_rmf::RM_VT_STATE, 1, 2, 0},
    {"ConfigChanged", QK_UINT32, nullptr, talm_rmf::RM_VT_STATE, 1, 2, 0},
    {"CritRsrcActive", QK_UINT32, nullptr, talm_rmf::RM_VT_STATE, 1, 2, 0},
};

// The input definition is held by address, so updateVersionIn must outlive the table.
const RMActionDefs classActions[1] = {{"UpdateTALMVersion", &updateVersionIn, nullptr, 1, 2, 0}};

const uint8_t PeerNodeInvAttrList[2] = {0xF6, 0x03};
const uint8_t PeerNodeReqdAttrList[2] = {0x01, 0x00};
const uint8_t PeerNodeReqdRcpAttrList[2] = {0x1F, 0x00};

// The initialiser is positional, and the literals 3, 3 and 1 must match the array sizes of
// dynClassAttrs, dynResAttrs and classActions. The const objects here are visible to other files
// only because the header declares them extern first; without that declaration a namespace-scope
// const has internal linkage and users would fail to link.
const talm_rmf::RMClassDef peerNodeClassDef = {"ZOV.PeerNode",
                                               61,
                                               PeerNodeInvAttrList,
                                               PeerNodeReqdAttrList,
                                               PeerNodeReqdRcpAttrList,
                                               persClassAttrs,
                                               kPersClassCount,
                                               persResAttrs,
                                               kPersResCount,
                                               dynClassAttrs,
                                               3,
                                               dynResAttrs,
                                               3,
                                               classActions,
                                               1,
                                               nullptr,
                                               0};

}  // namespace pn
}  // namespace configrm
