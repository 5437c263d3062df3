/*
 * Supplies what the shared daemon main needs from the audit-log manager: a table that pairs class
 * names with factories for their control points, two error builders, trace hooks and the start-up
 * step. That step creates both control points directly and prepares the log file last.
 */
#include "rm/audit/shell/audit_shell.h"

#include "rm/audit/cp/auditlog_cp.h"
#include "rm/audit/cp/template_cp.h"
#include "rm/audit/log/audit_errors.h"

namespace audit_shell {

using namespace talm_rmf;

namespace {

RMRccp* initAuditLog(char* className, rm_object_type type, AuditRMRmcp* rmcp) {
  return new audit_cp::AuditLogRccp(className, type, rmcp);
}
RMRccp* initAuditLogTemplate(char* className, rm_object_type type, AuditRMRmcp* rmcp) {
  return new audit_cp::AuditLogTemplateRccp(className, type, rmcp);
}

}  // namespace

const ClassRow resourceClasses[] = {
    {"ZOV.AuditLog", &initAuditLog},
    {"ZOV.AuditLogTemplate", &initAuditLogTemplate},
};
const int numberOfClasses = int(sizeof resourceClasses / sizeof resourceClasses[0]);

// Returned by reference, so the caller can set the very pointer that the audit code traces
// through.
talm_base::CTraceComponent*& AuditRMShell::trace() { return audit::pTrace; }

cu_error_t* AuditRMShell::unknownClass(const char* className) {
  return audit::auditError(RM_ERR_BAD_CLASS, AUDRM_UNKNOWN_CLASS, className);
}

cu_error_t* AuditRMShell::initFailed(const char* className) {
  return audit::auditError(RM_ERR_FAILED, AUDRM_INIT_FAILED, className);
}

void AuditRMShell::tracePoint(uint32_t point) {
  if (audit::traceOn(1)) audit::pTrace->recordId(point);
}

void AuditRMShell::beforeStart(RMRmcp* rmcp) {
  auto* log = new audit_cp::AuditLogRccp("ZOV.AuditLog", RM_OBJECT_TYPE_DEFAULT, rmcp);
  new audit_cp::AuditLogTemplateRccp("ZOV.AuditLogTemplate", RM_OBJECT_TYPE_DEFAULT, rmcp);
  log->prepareFile();
}

void AuditRMShell::afterRun(int rc) {
  // The status is recorded as its unsigned 32-bit pattern, so -1 appears as 4294967295.
  if (audit::traceOn(1)) audit::pTrace->recordValues32(1, uint32_t(rc));
}

int auditrm_main() { return rm_shell::daemonMain<AuditRMShell>(); }

}  // namespace audit_shell
