/*
 * Defines the constant tables that the NetDeviceRccp constructor hands to the framework, plus the
 * paths and prefixes that tell the four device classes apart. An entry's position is its attribute
 * id, so the order here must match the enums in the header. The four classes share one set of
 * attribute tables and differ only in the strings at the end.
 */
#include "rm/host/netdev/netdev_attrs.h"

namespace hr_netdev {

using talm_rmf::RM_VT_COUNTER;
using talm_rmf::RM_VT_QUANTITY;
using talm_rmf::RM_VT_QUANTUM;
using talm_rmf::RM_VT_STATE;

namespace {
const uint32_t DefVariety = 1;
const char DefDeviceFamily[] = "Network";
}  // namespace

// Both entries point at the default constants above. The entries of persResAttrs have a null
// pointer there, and processDevice supplies all four columns itself for a new row.
const talm_rmf::RMPersAttrDefs persClassAttrs[kPersClassCount] = {
    {"Variety", QK_UINT32, nullptr, &DefVariety, 1, 0x20, 0x02, 0},
    {"DeviceFamily", QK_CHAR_PTR, nullptr, DefDeviceFamily, 1, 0x21, 0x02, 0},
};

const talm_rmf::RMPersAttrDefs persResAttrs[kPersResCount] = {
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x27, 0x02, 0},
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 0x02, 0},
    {"Variety", QK_UINT32, nullptr, nullptr, 0, 0x32, 0x02, 0},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, 0x02, 0},
};

const talm_rmf::RMDynAttrDefs dynClassAttrs[kDynClassCount] = {
    {"ResourceDefined", QK_NONE, nullptr, RM_VT_QUANTUM, 0, 0x02, 0},
    {"ResourceUndefined", QK_NONE, nullptr, RM_VT_QUANTUM, 0, 0x02, 0},
    {"ConfigChanged", QK_NONE, nullptr, RM_VT_QUANTUM, 0, 0x02, 0},
};

// Ids 1 to 9 are the rates and 10 to 18 the matching totals in the same order, so a total sits at
// its rate's id + 9: RecByteRate is 6 and RecBytes is 15. Inserting an entry shifts the ids after
// it.
const talm_rmf::RMDynAttrDefs dynResAttrs[kDynResCount] = {
    {"ConfigChanged", QK_UINT32, nullptr, RM_VT_STATE, 0, 0x02, 0},
    {"RecErrorRate", QK_INT64, nullptr, RM_VT_COUNTER, 1, 0x02, 0},
    {"RecDropRate", QK_INT64, nullptr, RM_VT_COUNTER, 1, 0x02, 0},
    {"XmitDropRate", QK_INT64, nullptr, RM_VT_COUNTER, 1, 0x02, 0},
    {"XmitErrorRate", QK_INT64, nullptr, RM_VT_COUNTER, 1, 0x02, 0},
    {"XmitOverflowRate", QK_INT64, nullptr, RM_VT_COUNTER, 1, 0x02, 0},
    {"RecByteRate", QK_INT64, nullptr, RM_VT_COUNTER, 1, 0x02, 0},
    {"RecPacketRate", QK_INT64, nullptr, RM_VT_COUNTER, 1, 0x02, 0},
    {"XmitByteRate", QK_INT64, nullptr, RM_VT_COUNTER, 1, 0x02, 0},
    {"XmitPacketRate", QK_INT64, nullptr, RM_VT_COUNTER, 1, 0x02, 0},
    {"RecErrors", QK_INT64, nullptr, RM_VT_QUANTITY, 1, 0x02, 0},
    {"RecDrops", QK_INT64, nullptr, RM_VT_QUANTITY, 1, 0x02, 0},
    {"XmitDrops", QK_INT64, nullptr, RM_VT_QUANTITY, 1, 0x02, 0},
    {"XmitErrors", QK_INT64, nullptr, RM_VT_QUANTITY, 1, 0x02, 0},
    {"XmitOverflows", QK_INT64, nullptr, RM_VT_QUANTITY, 1, 0x02, 0},
    {"RecBytes", QK_INT64, nullptr, RM_VT_QUANTITY, 1, 0x02, 0},
    {"RecPackets", QK_INT64, nullptr, RM_VT_QUANTITY, 1, 0x02, 0},
    {"XmitBytes", QK_INT64, nullptr, RM_VT_QUANTITY, 1, 0x02, 0},
    {"XmitPackets", QK_INT64, nullptr, RM_VT_QUANTITY, 1, 0x02, 0},
};

// Runs parallel to dynResAttrs: only entry 0, ConfigChanged, does without the statistics record.
const uint16_t dataPerAttr[kDynResCount] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                            1, 1, 1, 1, 1, 1, 1, 1, 1};

const char* pATMResTableName = "/ZOV/ATMDevice/Resources";
const char* pATMClsTableName = "/ZOV/ATMDevice/Class";
const char* pEthernetResTableName = "/ZOV/EthernetDevice/Resources";
const char* pEthernetClsTableName = "/ZOV/EthernetDevice/Class";
const char* pFDDIResTableName = "/ZOV/FDDIDevice/Resources";
const char* pFDDIClsTableName = "/ZOV/FDDIDevice/Class";
const char* pTokenRingResTableName = "/ZOV/TokenRingDevice/Resources";
const char* pTokenRingClsTableName = "/ZOV/TokenRingDevice/Class";

// The paths and prefixes repeat the strings that the init functions use, so a change must be made
// in both places.
const NetDevClass netDevClasses[4] = {
    {"ZOV.ATMDevice", "/ZOV/ATMDevice/Resources", "/ZOV/ATMDevice/Class", "atm"},
    {"ZOV.EthernetDevice", "/ZOV/EthernetDevice/Resources", "/ZOV/EthernetDevice/Class", "eth"},
    {"ZOV.FDDIDevice", "/ZOV/FDDIDevice/Resources", "/ZOV/FDDIDevice/Class", "fi"},
    {"ZOV.TokenRingDevice", "/ZOV/TokenRingDevice/Resources", "/ZOV/TokenRingDevice/Class", "tr"},
};

}  // namespace hr_netdev
