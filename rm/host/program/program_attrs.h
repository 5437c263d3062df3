// The static tables of ZOV.Program and the host manager's request messages.
#pragma once

#include <cstdint>

#include "platform/cu/cu_error.h"
#include "platform/rmf/core/rm_types.h"

namespace hr_msg {

// The host manager's catalog, set 1.
constexpr const char* kCatalog = "ZOV.HostRM.cat";
constexpr int kSet = 1;

// Message numbers of the request errors.
enum {
  kBadAttrId = 1,     // "2634-000 Attribute identifier is not valid.\n"
  kNotAtDefine = 2,   // "2634-002 Attribute "%1$s" cannot be specified when defining ..."
  kNoSuchHandle = 3,  // "2634-003 The Resource Handle specified does not exist.\n"
  kReadOnly = 5,      // "2634-005 Attribute "%1$s" is read-only and cannot be set.\n"
  kTwice = 6,         // "2634-006 Attribute "%1$s" appears in request more than once.\n"
  kWrongType = 7,     // "2634-007 The value specified for attribute "%1$s" has the wrong ..."
  kRequired = 13,     // "2634-013 Attribute "%1$s" must be specified when a new resource ..."
};

// The default text of message n (a "bad message id" text for numbers it does not know).
const char* text(int n);
// A new package: error id, the catalog message n, and the attribute name when its text names
// one. Never null (a failing build gives the common utilities' no-memory package or a bare one).
cu_error_t* pkg(uint32_t errorId, int n, const char* attrName = nullptr);

}  // namespace hr_msg

namespace hr_program {

// Persistent resource attributes (ids).
enum {
  kName = 0,
  kResourceHandle = 1,
  kVariety = 2,
  kNodeIDs = 3,
  kProgramName = 4,
  kFilter = 5,
  kOrigin = 6,
  kPersResCount = 7
};
// Dynamic resource attributes.
enum { kDynConfigChanged = 0, kDynProcesses = 1, kDynResCount = 2 };
// Dynamic class attributes.
enum { kResourceDefined = 0, kResourceUndefined = 1, kClassConfigChanged = 2, kDynClassCount = 3 };

// Origin values.
enum : uint32_t { kOriginImplicit = 0, kOriginDefined = 1 };

extern const talm_rmf::RMPersAttrDefs persClassAttrs[1];
extern const talm_rmf::RMPersAttrDefs persResAttrs[kPersResCount];
extern const talm_rmf::RMDynAttrDefs dynClassAttrs[kDynClassCount];
extern const talm_rmf::RMDynAttrDefs dynResAttrs[kDynResCount];
extern const talm_rmf::RMSdDef Processes_sd_dr;
// Bit lists over the persistent resource attribute ids.
constexpr uint32_t ProgramReqdAttrList = 0x11;  // Name, ProgramName
constexpr uint32_t ProgramInvAttrList = 0x46;   // ResourceHandle, Variety, Origin

}  // namespace hr_program
