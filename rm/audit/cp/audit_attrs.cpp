/*
 * Describes two audit resource classes as constant data and hands it out in the framework's form.
 * Each attribute row joins a name to its type, default and property bits, and structured types
 * point to element lists defined before them. Rows are addressed by position, so their order has
 * to agree with the header's enums and with the bits of the definition lists. The two table
 * builders copy the rows into RMAttrTables and share the class-level ones. Two helpers stand
 * beside the tables, one building error packages and one finding the client's language.
 */
#include "rm/audit/cp/audit_attrs.h"

#include <string>

#include "platform/cu/cu_msg.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/audit/log/audit_errors.h"

namespace audit_cp {

using namespace talm_rmf;

namespace {

// The attribute rows store the addresses of these defaults, not their values, so they must live as
// long as the tables do.
const uint32_t DefVariety = 1;
const uint32_t DefRetentionPeriod = 0;
const uint32_t DefMaxSize = 1;

const RMSdElement kRecordsRemoved[] = {
    {QK_UINT32, "RecordCount"}, {QK_UINT32, "SeqNumCount"}, {QK_INT64_ARRAY, "SeqNumRanges"}};
const RMSdElement kGetIn[] = {{QK_CHAR_PTR, "MatchCriteria"}, {QK_UINT32, "IncludeDetail"}};
const RMSdElement kGetOut[] = {{QK_INT64, "Time"},           {QK_CHAR_PTR, "SubsystemName"},
                               {QK_INT64, "SequenceNumber"}, {QK_UINT32, "Category"},
                               {QK_UINT32, "TemplateId"},    {QK_CHAR_PTR, "MessageFormat"}};
const RMSdElement kDeleteIn[] = {{QK_CHAR_PTR, "MatchCriteria"}};
const RMSdElement kDeleteOut[] = {{QK_UINT32, "NumberDeleted"}};
const RMSdElement kAddIn[] = {{QK_INT64, "Time"},
                              {QK_UINT32, "Category"},
                              {QK_UINT32, "TemplateId"},
                              {QK_UINT32, "SourceNode"}};
const RMSdElement kFieldDefinition[] = {
    {QK_CHAR_PTR, "Name"},        {QK_UINT32, "Datatype"},         {QK_UINT32, "DisplayNameMsgId"},
    {QK_CHAR_PTR, "DisplayName"}, {QK_UINT32, "DescriptionMsgId"}, {QK_CHAR_PTR, "Description"},
    {QK_UINT32, "Properties"}};

// The counts are written by hand. One larger than its array would send a reader past the end, so
// both change together.
const RMSdDef GetRecords_in_ca{2, kGetIn};
const RMSdDef GetRecords_out_ca{6, kGetOut};
const RMSdDef DeleteRecords_in_ca{1, kDeleteIn};
const RMSdDef DeleteRecords_out_ca{1, kDeleteOut};
const RMSdDef AddRecord_in_ra{4, kAddIn};

// Keeps only name, type and properties; the default and the structured type of a row are not
// carried over. Persistent attributes all get RM_VT_STATE, whereas dynRows takes the variable type
// from the row and sets the properties to 0.
std::vector<RMAttrInfo> persRows(const RMPersAttrDef* r, unsigned n) {
  std::vector<RMAttrInfo> out;
  for (unsigned i = 0; i < n; ++i)
    out.push_back({r[i].name, r[i].dataType, r[i].properties, 0, RM_VT_STATE});
  return out;
}
std::vector<RMAttrInfo> dynRows(const RMDynAttrDef* r, unsigned n) {
  std::vector<RMAttrInfo> out;
  for (unsigned i = 0; i < n; ++i)
    out.push_back({r[i].name, r[i].dataType, 0, 0, r[i].variableType});
  return out;
}

}  // namespace

// These have external linkage only because the header declares them extern first. A const at
// namespace scope is otherwise private to its source file.
const RMSdDef RecordsRemoved_sd{3, kRecordsRemoved};
const RMSdDef FieldDefinitions_sd_pc{7, kFieldDefinition};

const RMPersAttrDef persClassAttrs[1] = {
    {"Variety", QK_UINT32, nullptr, &DefVariety, 1, 0x20},
};

// Row i belongs to the kLog constant with value i. Adding or moving a row means changing the enum
// and both bit lists too. A default pointer comes with a count of 1, a null one with 0.
const RMPersAttrDef auditLogPersResAttrs[kLogResAttrCount] = {
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x27},
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32},
    {"Variety", QK_UINT32, nullptr, nullptr, 0, 0x32},
    {"MessageCatalog", QK_CHAR_PTR, nullptr, nullptr, 0, 0x27},
    {"MessageSet", QK_UINT32, nullptr, nullptr, 0, 0x27},
    {"DescriptionId", QK_UINT32, nullptr, nullptr, 0, 0x27},
    {"DescriptionText", QK_CHAR_PTR, nullptr, nullptr, 0, 0x33},
    {"RetentionPeriod", QK_UINT32, nullptr, &DefRetentionPeriod, 1, 0x0b},
    {"MaxSize", QK_UINT32, nullptr, &DefMaxSize, 1, 0x0b},
    {"SubsystemId", QK_UINT32, nullptr, nullptr, 0, 0x33},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a},
};

const RMDynAttrDef dynClassAttrs[3] = {
    {"ResourceDefined", QK_NONE, nullptr, RM_VT_QUANTUM, 0},
    {"ResourceUndefined", QK_NONE, nullptr, RM_VT_QUANTUM, 0},
    {"ConfigChanged", QK_NONE, nullptr, RM_VT_QUANTUM, 0},
};

// ConfigChanged is also a class attribute, but there it is a quantum without a value, while here
// it is a state holding a number.
const RMDynAttrDef auditLogDynResAttrs[3] = {
    {"ConfigChanged", QK_UINT32, nullptr, RM_VT_STATE, 0},
    {"RecordsAdded", QK_UINT32, nullptr, RM_VT_STATE, 0},
    {"RecordsRemoved", QK_SD_PTR, &RecordsRemoved_sd, RM_VT_STATE, 0},
};

// Required: Name, MessageCatalog, MessageSet, DescriptionId. Refused: ResourceHandle, Variety,
// DescriptionText, SubsystemId.
const uint8_t AuditLogReqdAttrList[2] = {0x39, 0x00};
// Position i is bit i % 8 of byte i / 8, lowest bit first. 0x46 sets bits 1, 2 and 6, and 0x02 in
// the second byte stands for 8 + 1 = 9. Positions 7, 8 and 10 are in neither list, so they are
// optional.
const uint8_t AuditLogInvAttrList[2] = {0x46, 0x02};

// The first two rows match those of resActions, so kActGetRecords and kActDeleteRecords index both
// tables. kActAddRecord is 2 and would run past the end of this one.
const ActionRow classActions[2] = {
    {"GetRecords", &GetRecords_in_ca, &GetRecords_out_ca, 1},
    {"DeleteRecords", &DeleteRecords_in_ca, &DeleteRecords_out_ca, 1},
};
const ActionRow resActions[3] = {
    {"GetRecords", &GetRecords_in_ca, &GetRecords_out_ca, 1},
    {"DeleteRecords", &DeleteRecords_in_ca, &DeleteRecords_out_ca, 1},
    {"AddRecord", &AddRecord_in_ra, nullptr, 1},
};

// The order differs from the log's rows: ResourceHandle is 0 here and 1 there. Only the kTp
// constants may index this table.
const RMPersAttrDef templatePersResAttrs[kTpResAttrCount] = {
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32},
    {"Variety", QK_UINT32, nullptr, nullptr, 0, 0x30},
    {"TemplateId", QK_UINT32, nullptr, nullptr, 0, 0x26},
    {"Subsystem", QK_CHAR_PTR, nullptr, nullptr, 0, 0x26},
    {"FieldDefinitions", QK_SD_PTR_ARRAY, &FieldDefinitions_sd_pc, nullptr, 0, 0x27},
    {"FormatMessageId", QK_UINT32, nullptr, nullptr, 0, 0x26},
    {"FormatMessageText", QK_CHAR_PTR, nullptr, nullptr, 0, 0x26},
    {"InsertCount", QK_UINT32, nullptr, nullptr, 0, 0x32},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x2a},
};
const RMDynAttrDef templateDynResAttrs[1] = {
    {"ConfigChanged", QK_UINT32, nullptr, RM_VT_STATE, 0},
};
// 0x7c sets bits 2 to 6, TemplateId through FormatMessageText. The refused 0x83 is bits 0, 1 and
// 7, which leaves only NodeIDs optional.
const uint8_t AuditLogTemplateReqdAttrList[2] = {0x7c, 0x00};
const uint8_t AuditLogTemplateInvAttrList[2] = {0x83, 0x00};

RMAttrTables auditLogTables() {
  RMAttrTables t;
  t.persClass = persRows(persClassAttrs, 1);
  t.persRes = persRows(auditLogPersResAttrs, kLogResAttrCount);
  t.dynClass = dynRows(dynClassAttrs, 3);
  t.dynRes = dynRows(auditLogDynResAttrs, 3);
  return t;
}

RMAttrTables templateTables() {
  RMAttrTables t;
  t.persClass = persRows(persClassAttrs, 1);
  t.persRes = persRows(templatePersResAttrs, kTpResAttrCount);
  t.dynClass = dynRows(dynClassAttrs, 3);
  t.dynRes = dynRows(templateDynResAttrs, 1);
  return t;
}

cu_error_t* familyError(uint32_t id, const char* attrName, void*) {
  // Replaces a null name so that the message insert is a valid string in every case.
  const char* name = attrName ? attrName : "";
  switch (id) {
    case RM_ERR_BAD_ATTR:
      return audit::auditError(id, AUDRM_BAD_ATTR);
    case RM_ERR_TWICE:
      return audit::auditError(id, AUDRM_TWICE, name);
    case RM_ERR_READ_ONLY:
      return audit::auditError(id, AUDRM_READ_ONLY, name);
    case RM_ERR_BAD_TYPE:
      return audit::auditError(id, AUDRM_BAD_TYPE, name);
    case RM_ERR_BAD_HANDLE:
      return audit::auditError(id, AUDRM_BAD_HANDLE);
    default: {
      cu_error_t* e = nullptr;
      // Ids without a message of their own end here. The call delivers its package through e,
      // which stays null if nothing is stored.
      RMPkgCommonError(id, nullptr, "familyError", __LINE__, __FILE__, &e, name);
      return e;
    }
  }
}

std::string clientLanguage(RMResponse* response) {
  const char* loc = response ? response->getClientLocale(5) : "C";
  char* utf8 = nullptr;
  std::string out = "C";
  // The text is copied before the release below, which ends the use of utf8. If the conversion
  // fails or yields no string, the result stays "C", as it does for a null response whose "C"
  // cannot be converted.
  if (cu_get_utf8_locale_1(loc, &utf8) == 0 && utf8) out = utf8;
  cu_rel_utf8_locale_1(utf8);
  return out;
}

}  // namespace audit_cp
