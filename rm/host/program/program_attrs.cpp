#include "rm/host/program/program_attrs.h"

#include <cstring>

namespace hr_msg {

const char* text(int n) {
  switch (n) {
    case 1:
      return "2634-000 Attribute identifier is not valid.\n";
    case 2:
      return "2634-002 Attribute \"%1$s\" cannot be specified when defining a new resource.\n";
    case 3:
      return "2634-003 The Resource Handle specified does not exist.\n";
    case 5:
      return "2634-005 Attribute \"%1$s\" is read-only and cannot be set.\n";
    case 6:
      return "2634-006 Attribute \"%1$s\" appears in request more than once.\n";
    case 7:
      return "2634-007 The value specified for attribute \"%1$s\" has the wrong data type.\n";
    case 13:
      return "2634-013 Attribute \"%1$s\" must be specified when a new resource is defined.\n";
    default:
      return "Bad message id for message set HostRM";
  }
}

cu_error_t* pkg(uint32_t errorId, int n, const char* attrName) {
  cu_error_t* e = nullptr;
  const char* t = text(n);
  int r = strstr(t, "%1$s") ? cu_pkg_error_1(&e, int(errorId), nullptr, kCatalog, kSet, n, t,
                                             attrName ? attrName : "")
                            : cu_pkg_error_1(&e, int(errorId), nullptr, kCatalog, kSet, n, t);
  if (r != 0 || !e) cu_get_error_1(&e);
  return e;
}

}  // namespace hr_msg

namespace hr_program {

using talm_rmf::RMDynAttrDefs;
using talm_rmf::RMPersAttrDefs;

namespace {
const uint32_t DefVariety = 1;
const talm_rmf::RMSdElement kProcessesElements[] = {
    {QK_INT32, "CurPidCount"},
    {QK_INT32, "PrevPidCount"},
    {QK_INT64_ARRAY, "CurrentList"},
    {QK_INT64_ARRAY, "ChangeList"},
};
}  // namespace

const talm_rmf::RMSdDef Processes_sd_dr = {4, kProcessesElements};

const RMPersAttrDefs persClassAttrs[1] = {
    {"Variety", QK_UINT32, nullptr, &DefVariety, 1, 0x20, 0x2, 0},
};

const RMPersAttrDefs persResAttrs[kPersResCount] = {
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x27, 0x2, 0},
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, 0x2, 0},
    {"Variety", QK_UINT32, nullptr, nullptr, 0, 0x32, 0x2, 0},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a, 0x2, 0},
    {"ProgramName", QK_CHAR_PTR, nullptr, nullptr, 0, 0x27, 0x2, 0},
    {"Filter", QK_CHAR_PTR, nullptr, nullptr, 0, 0x2b, 0x2, 0},
    {"Origin", QK_UINT32, nullptr, nullptr, 0, 0x33, 0x2, 0},
};

const RMDynAttrDefs dynClassAttrs[kDynClassCount] = {
    {"ResourceDefined", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 0, 0x2, 0},
    {"ResourceUndefined", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 0, 0x2, 0},
    {"ConfigChanged", QK_NONE, nullptr, talm_rmf::RM_VT_QUANTUM, 0, 0x2, 0},
};

const RMDynAttrDefs dynResAttrs[kDynResCount] = {
    {"ConfigChanged", QK_UINT32, nullptr, talm_rmf::RM_VT_STATE, 0, 0x2, 0},
    {"Processes", QK_SD_PTR, &Processes_sd_dr, talm_rmf::RM_VT_STATE, 1, 0x2, 0},
};

}  // namespace hr_program
