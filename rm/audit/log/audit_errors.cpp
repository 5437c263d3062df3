/*
 * Turns a failed check into an error package and, for the template checks, into an exception that
 * carries it. Each exception class only picks an id and a message number: its constructor has
 * auditError format the inserts, and the base class adopts the result. Tracing stands apart and
 * does nothing until pTrace is set.
 */
#include "rm/audit/log/audit_errors.h"

#include <cstdarg>

#include "platform/cu/cu_msg.h"
#include "platform/tr/tr.h"

namespace audit {

talm_base::CTraceComponent* pTrace = nullptr;

bool traceOn(int cat) { return pTrace && pTrace->isOn(cat, 1); }

void traceError(const char* function, int line, const char* file, const cu_error_t* error) {
  if (traceOn(0)) pTrace->recordError(uint32_t(-1), function, line, file, error);
}

// The inserts are variadic, so the compiler does not check them against the message:
// AUDRM_FIELD_NAME takes an int, AUDRM_NO_SUBSYSTEM a string. A changed message text needs its
// callers changed with it.
cu_error_t* auditError(uint32_t id, int number, ...) {
  cu_error_t* e = nullptr;
  va_list ap;
  va_start(ap, number);
  int rc = cu_tbl_vpkg_error_1(&e, int(id), nullptr, &cu_msgset_AuditRM_set, number, ap);
  va_end(ap);
  if (rc != 0 || e == nullptr) {
    // A package is always handed back: the text alone when the inserts could not be packed.
    cu_pkg_error_1(&e, int(id), nullptr, cu_msgset_AuditRM_set.catalog, cu_msgset_AuditRM_set.set,
                   number, cu_msgtbl_default_1(&cu_msgset_AuditRM_set, number));
  }
  return e;
}

// The Adopt tag hands the package over to the exception, so whoever passes one in must not release
// it afterwards.
AuditException::AuditException(const char* function, int line, const char* file,
                               cu_error_t* adopted)
    : talm_base::CErrorException(function, line, file, adopted, Adopt{}) {}

InvFieldDefCnt::InvFieldDefCnt(const char* fn, int line, const char* file)
    : AuditException(fn, line, file, auditError(kErrFieldDefCount, AUDRM_FIELDDEF_COUNT)) {}
InvFieldDefType::InvFieldDefType(const char* fn, int line, const char* file)
    : AuditException(fn, line, file, auditError(kErrFieldDefType, AUDRM_FIELDDEF_TYPE)) {}
NonExistentSubsystem::NonExistentSubsystem(const char* fn, int line, const char* file,
                                           const char* name)
    : AuditException(fn, line, file, auditError(kErrNoSubsystem, AUDRM_NO_SUBSYSTEM, name)) {}
// The index counts from 0, so an empty name in the third definition is reported as field 2.
InvFieldName::InvFieldName(const char* fn, int line, const char* file, int index)
    : AuditException(fn, line, file, auditError(kErrFieldName, AUDRM_FIELD_NAME, index)) {}
InvFieldType::InvFieldType(const char* fn, int line, const char* file, const char* name)
    : AuditException(fn, line, file, auditError(kErrFieldType, AUDRM_FIELD_TYPE, name)) {}
// The properties error shares the type error's id.
InvFieldProp::InvFieldProp(const char* fn, int line, const char* file, const char* name)
    : AuditException(fn, line, file, auditError(kErrFieldType, AUDRM_FIELD_PROPS, name)) {}
InvFieldDef::InvFieldDef(const char* fn, int line, const char* file, const char* name)
    : AuditException(fn, line, file, auditError(kErrFieldConflict, AUDRM_FIELD_CONFLICT, name)) {}

}  // namespace audit
