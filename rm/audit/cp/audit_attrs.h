// The static attribute and action tables of ZOV.AuditLog and ZOV.AuditLogTemplate, their
// definition bit lists, and the error packages of the attribute family in the manager's
// catalog.
#pragma once

#include <cstdint>

#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_types.h"

namespace audit_cp {

// ---- ZOV.AuditLog -----------------------------------------------------------------------------
enum : int {
  kLogName = 0,
  kLogResourceHandle = 1,
  kLogVariety = 2,
  kLogMessageCatalog = 3,
  kLogMessageSet = 4,
  kLogDescriptionId = 5,
  kLogDescriptionText = 6,
  kLogRetentionPeriod = 7,
  kLogMaxSize = 8,
  kLogSubsystemId = 9,
  kLogNodeIDs = 10,
  kLogResAttrCount = 11,
};
enum : int { kDynConfigChanged = 0, kDynRecordsAdded = 1, kDynRecordsRemoved = 2 };
enum : int { kClassResourceDefined = 0, kClassResourceUndefined = 1, kClassConfigChanged = 2 };
enum : int { kActGetRecords = 0, kActDeleteRecords = 1, kActAddRecord = 2 };

extern const talm_rmf::RMPersAttrDef persClassAttrs[1];
extern const talm_rmf::RMPersAttrDef auditLogPersResAttrs[kLogResAttrCount];
extern const talm_rmf::RMDynAttrDef dynClassAttrs[3];
extern const talm_rmf::RMDynAttrDef auditLogDynResAttrs[3];
extern const talm_rmf::RMSdDef RecordsRemoved_sd;
extern const uint8_t AuditLogReqdAttrList[2];
extern const uint8_t AuditLogInvAttrList[2];

// An action row: name, input and output descriptors, flag word.
struct ActionRow {
  const char* name;
  const talm_rmf::RMSdDef* input;
  const talm_rmf::RMSdDef* output;
  uint32_t flags;
};
extern const ActionRow classActions[2];
extern const ActionRow resActions[3];

// ---- ZOV.AuditLogTemplate ---------------------------------------------------------------------
enum : int {
  kTpResourceHandle = 0,
  kTpVariety = 1,
  kTpTemplateId = 2,
  kTpSubsystem = 3,
  kTpFieldDefinitions = 4,
  kTpFormatMessageId = 5,
  kTpFormatMessageText = 6,
  kTpInsertCount = 7,
  kTpNodeIDs = 8,
  kTpResAttrCount = 9,
};
extern const talm_rmf::RMPersAttrDef templatePersResAttrs[kTpResAttrCount];
extern const talm_rmf::RMDynAttrDef templateDynResAttrs[1];
extern const talm_rmf::RMSdDef FieldDefinitions_sd_pc;
extern const uint8_t AuditLogTemplateReqdAttrList[2];
extern const uint8_t AuditLogTemplateInvAttrList[2];

// The framework's uniform form of a class's tables.
talm_rmf::RMAttrTables auditLogTables();
talm_rmf::RMAttrTables templateTables();

// The family's error packages from the manager's catalog (ids 0x18000, 0x18004, 0x10005,
// 0x18005, 0x10008); any other id from the framework's common messages. For setErrorMaker.
cu_error_t* familyError(uint32_t id, const char* attrName, void* ctx);

// The client's message locale in its UTF-8 form ("C" when it has none).
std::string clientLanguage(talm_rmf::RMResponse* response);

}  // namespace audit_cp
