/*
 * These constant tables describe the attributes of the host class and the release files used to
 * recognise a distribution. HostRccp hands the attribute tables to the framework, and HostRcp uses
 * an attribute id directly as an index into dynResAttrs and dataPerAttr. Row order is therefore
 * part of the contract: row i must be the attribute whose id is i in host_attrs.h. getDistroInfo
 * walks distroList from the top and stops at the first file that exists.
 */
#include "rm/host/hostclass/host_attrs.h"

namespace hr_host {

using talm_rmf::RM_VT_COUNTER;
using talm_rmf::RM_VT_QUANTITY;
using talm_rmf::RM_VT_QUANTUM;
using talm_rmf::RM_VT_STATE;

namespace {
// The class row below stores this variable's address rather than its value, so it needs static
// storage. It differs from the variety that createResource writes into the host's own row, which
// is kHostVariety.
const uint32_t DefVariety = 1;
}

const talm_rmf::RMPersAttrDefs persClassAttrs[1] = {
    {"Variety", QK_UINT32, nullptr, &DefVariety, 1, 0x20, 0x2, 0},
};

// The declared size catches a surplus row at compile time, but a missing row would silently become
// a zero-filled entry at the end. A new attribute needs its id, its row and its column in
// createResource together.
const talm_rmf::RMPersAttrDefs persResAttrs[kPersResCount] = {
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x07, 0x6, 0},
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 0x6, 0},
    {"Variety", QK_UINT32, nullptr, nullptr, 0, 0x32, 0x6, 0},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, 0x6, 0},
    {"NumProcessors", QK_UINT32, nullptr, nullptr, 0, 0x33, 0x6, 0},
    {"RealMemSize", QK_INT64, nullptr, nullptr, 0, 0x33, 0x6, 0},
    {"OSName", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0x6, 0},
    {"KernelVersion", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0x6, 0},
    {"DistributionName", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0x6, 0},
    {"DistributionVersion", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0x6, 0},
    {"Architecture", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33, 0x6, 0},
};

const talm_rmf::RMDynAttrDefs dynClassAttrs[kDynClassCount] = {
    {"ResourceDefined", QK_NONE, nullptr, RM_VT_QUANTUM, 0, 0x2, 0},
    {"ResourceUndefined", QK_NONE, nullptr, RM_VT_QUANTUM, 0, 0x2, 0},
    {"ConfigChanged", QK_NONE, nullptr, RM_VT_QUANTUM, 0, 0x2, 0},
};

// Fills in the fields that the rows below share. ConfigChanged is written out in full because its
// fifth field is 0 where the macro puts 1.
#define Q(name, type, vt, var) \
  { name, type, nullptr, vt, 1, var, 0 }
// The rows with 0x6 are exactly those for which HostRcp::reportDynAttributeValues has a case. The
// rows with 0x2 keep their place so that later ids do not shift.
const talm_rmf::RMDynAttrDefs dynResAttrs[kDynResCount] = {
    {"ConfigChanged", QK_UINT32, nullptr, RM_VT_STATE, 0, 0x6, 0},
    Q("ProcRunQueue", QK_FLOAT64, RM_VT_QUANTITY, 0x2),
    Q("ProcSwapQueue", QK_FLOAT64, RM_VT_QUANTITY, 0x2),
    Q("TotalPgSpSize", QK_INT64, RM_VT_QUANTITY, 0x6),
    Q("TotalPgSpFree", QK_INT64, RM_VT_QUANTITY, 0x6),
    Q("PctTotalPgSpUsed", QK_FLOAT64, RM_VT_QUANTITY, 0x6),
    Q("PctTotalPgSpFree", QK_FLOAT64, RM_VT_QUANTITY, 0x6),
    Q("PctTotalTimeIdle", QK_FLOAT64, RM_VT_QUANTITY, 0x6),
    Q("PctTotalTimeWait", QK_FLOAT64, RM_VT_QUANTITY, 0x6),
    Q("PctTotalTimeUser", QK_FLOAT64, RM_VT_QUANTITY, 0x6),
    Q("PctTotalTimeKernel", QK_FLOAT64, RM_VT_QUANTITY, 0x6),
    Q("PctRealMemFree", QK_INT64, RM_VT_QUANTITY, 0x6),
    Q("PctRealMemPinned", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("RealMemFramesFree", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("VMPgInRate", QK_INT64, RM_VT_COUNTER, 0x6),
    Q("VMPgOutRate", QK_INT64, RM_VT_COUNTER, 0x6),
    Q("VMPgFaultRate", QK_INT64, RM_VT_COUNTER, 0x2),
    Q("VMPgSpInRate", QK_INT64, RM_VT_COUNTER, 0x6),
    Q("VMPgSpOutRate", QK_INT64, RM_VT_COUNTER, 0x6),
    Q("KMemReqMbufRate", QK_INT64, RM_VT_COUNTER, 0x2),
    Q("KMemReqSockRate", QK_INT64, RM_VT_COUNTER, 0x2),
    Q("KMemReqProtcbRate", QK_INT64, RM_VT_COUNTER, 0x2),
    Q("KMemReqOtherIPRate", QK_INT64, RM_VT_COUNTER, 0x2),
    Q("KMemReqMblkRate", QK_INT64, RM_VT_COUNTER, 0x2),
    Q("KMemReqStreamsRate", QK_INT64, RM_VT_COUNTER, 0x2),
    Q("KMemReqOtherRate", QK_INT64, RM_VT_COUNTER, 0x2),
    Q("KMemFailMbufRate", QK_INT64, RM_VT_COUNTER, 0x2),
    Q("KMemFailSockRate", QK_INT64, RM_VT_COUNTER, 0x2),
    Q("KMemFailProtcbRate", QK_INT64, RM_VT_COUNTER, 0x2),
    Q("KMemFailOtherIPRate", QK_INT64, RM_VT_COUNTER, 0x2),
    Q("KMemFailMblkRate", QK_INT64, RM_VT_COUNTER, 0x2),
    Q("KMemFailStreamsRate", QK_INT64, RM_VT_COUNTER, 0x2),
    Q("KMemFailOtherRate", QK_INT64, RM_VT_COUNTER, 0x2),
    Q("KMemNumMbuf", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("KMemNumSock", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("KMemNumProtcb", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("KMemNumOtherIP", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("KMemNumMblk", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("KMemNumStreams", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("KMemNumOther", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("KMemSizeMbuf", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("KMemSizeSock", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("KMemSizeProtcb", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("KMemSizeOtherIP", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("KMemSizeMblk", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("KMemSizeStreams", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("KMemSizeOther", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("VMActivePageCount", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("PctRealMemActive", QK_INT64, RM_VT_QUANTITY, 0x2),
    Q("LoadAverage", QK_FLOAT64_ARRAY, RM_VT_STATE, 0x6),
    Q("NumUsers", QK_UINT32, RM_VT_QUANTITY, 0x6),
    Q("UpTime", QK_INT64, RM_VT_QUANTITY, 0x6),
    Q("ActiveMgtScopes", QK_UINT32, RM_VT_STATE, 0x6),
};
#undef Q

// The value is a mask, not a group number: LoadAverage (49) has 8, which is bit 3 and so group 3,
// and NumUsers (50) has 4, which is group 2. Zero means that no group is fetched, as for UpTime,
// which is worked out from the clock.
const uint16_t dataPerAttr[kDynResCount] = {
    0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 1, 0, 1, 2, 2, 0, 2, 2,  // 0..18
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                 // 19..32
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                 // 33..46
    0, 0, 8, 4, 0, 0,                                         // 47..52
};

// The id selects the parser in getDistroInfo: 1, 2 and 5 have one of their own, and the others get
// the version "Unknown". The SuSE name is empty because its parser takes the name from the file.
const DistroRow distroList[] = {
    {"/etc/redhat-release", 1, "Red Hat"},        {"/etc/SuSE-release", 2, ""},
    {"/etc/turbolinux-release", 3, "turbolinux"}, {"/etc/mandrake-release", 6, "Mandrake"},
    {"/etc/debian_version", 5, "Debian"},         {"/etc/system.cnf", 4, "Caldera"},
};
// The header declares distroList without a size, so this count is the loop's bound and must follow
// the number of rows.
const int distroListCount = 6;

}  // namespace hr_host
