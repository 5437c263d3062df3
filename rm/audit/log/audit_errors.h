// Error packages and exceptions of the audit-log manager: every package names the catalog
// "ZOV.AuditRM.cat", set 1, with a message number of the manager's table (auditrm.msg) and its
// default text; the exceptions carry such a package.
#pragma once

#include <cstdint>

#include "platform/cu/cu_error.h"
#include "platform/rmf/base/cexception.h"
#include "platform/tr/trace_manager.h"
#include "rm/audit/log/auditrm_msgtbl.h"

namespace audit {

// The daemon's trace component ("_ARD"); null until main registers it (tests may leave it).
extern talm_base::CTraceComponent* pTrace;
// True when trace category `cat` (0 Errors, 1 Info) is on at level 1.
bool traceOn(int cat);
// Records an error package as an error trace entry (when Errors is on). The package stays the
// caller's.
void traceError(const char* function, int line, const char* file, const cu_error_t* error);

// Error ids of the manager's own packages.
enum : uint32_t {
  kErrFieldDefCount = 1,
  kErrFieldDefType = 2,
  kErrFieldName = 4,
  kErrFieldType = 5,  // also the field properties
  kErrFieldConflict = 7,
  kErrNoSubsystem = 8,
  kErrCatalog = 9,
  kErrHasTemplates = 10,
  kErrTemplateId = 11,
  kErrSubsystemName = 12,
  kErrRecord = 13,
  kErrNoRoom = 14,
  kErrParameters = 15,
  kErrDeleteParameters = 16,
  kErrFormat = 17,
};

// A new package: id, message number of the table, inserts as the message's default text names
// them. Never null (an out-of-memory package at worst). The caller releases it.
cu_error_t* auditError(uint32_t id, int number, ...);

// The exceptions of the template checks: each holds its package (see auditError).
class AuditException : public talm_base::CErrorException {
 public:
  AuditException(const char* function, int line, const char* file, cu_error_t* adopted);
};
struct InvFieldDefCnt : AuditException {
  InvFieldDefCnt(const char* fn, int line, const char* file);
};
struct InvFieldDefType : AuditException {
  InvFieldDefType(const char* fn, int line, const char* file);
};
struct NonExistentSubsystem : AuditException {
  NonExistentSubsystem(const char* fn, int line, const char* file, const char* name);
};
struct InvFieldName : AuditException {
  InvFieldName(const char* fn, int line, const char* file, int index);
};
struct InvFieldType : AuditException {
  InvFieldType(const char* fn, int line, const char* file, const char* name);
};
struct InvFieldProp : AuditException {
  InvFieldProp(const char* fn, int line, const char* file, const char* name);
};
struct InvFieldDef : AuditException {
  InvFieldDef(const char* fn, int line, const char* file, const char* name);
};

}  // namespace audit
