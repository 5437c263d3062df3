#include "rm/audit/shell/audit_shell.h"

#include <unistd.h>

#include <exception>

#include "platform/rmf/base/cexception.h"
#include "platform/tr/trace_manager.h"
#include "rm/audit/cp/auditlog_cp.h"
#include "rm/audit/cp/template_cp.h"
#include "rm/audit/log/audit_errors.h"
#include "rm/shell/rm_cdb.h"
#include "rm/shell/rm_shell.h"

namespace audit_shell {

using namespace talm_rmf;

namespace {

void tp(uint32_t point) {
  if (audit::traceOn(1)) audit::pTrace->recordId(point);
}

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

AuditRMDaemon::AuditRMDaemon(const char* rmName, unsigned firstSize, unsigned secondSize,
                             const char* traceSpec, const char* detailTraceSpec)
    : RMDaemon(rmName, firstSize, secondSize, traceSpec, detailTraceSpec, 0) {
  tp(2);
  tp(3);
}

AuditRMRmcp::AuditRMRmcp(const char* rmName, unsigned flag, const RMClassEntry* classList,
                         unsigned rmId)
    : RMRmcp(rmName, flag, classList, rmId, 1) {
  tp(4);
  tree_ = new RMTree("/var/qk/IW/registry/local_tree");
  tp(5);
}

AuditRMRmcp::~AuditRMRmcp() {
  tp(6);
  cleanup();
  tp(7);
}

void AuditRMRmcp::cleanup() {
  RMRmcp::cleanup();
  if (cleaned_) return;
  cleaned_ = true;
  delete tree_;
  tree_ = nullptr;
}

RMRccp* AuditRMRmcp::createRCCP(char* className, cu_error_t** error) {
  tp(8);
  RMRccp* out = nullptr;
  const ClassRow* row = rm_shell::findClassRow(resourceClasses, numberOfClasses, className);
  if (row == nullptr) {
    if (error)
      *error = audit::auditError(RM_ERR_BAD_CLASS, AUDRM_UNKNOWN_CLASS, className ? className : "");
  } else {
    try {
      out = row->init(className, RM_OBJECT_TYPE_DEFAULT, this);
    } catch (...) {
      cu_error_t* why = RMMapCurrentExceptionToError();
      audit::traceError("createRCCP", __LINE__, __FILE__, why);
      cu_rel_error_1(why);
      out = nullptr;
      if (error) *error = audit::auditError(RM_ERR_FAILED, AUDRM_INIT_FAILED, className);
    }
  }
  tp(9);
  return out;
}

void AuditRMRmcp::asyncError(rm_async_error_level level, int code, cu_error_t*) {
  if (audit::traceOn(0)) audit::pTrace->recordValues32(10, uint32_t(code));
  if (level == RM_ASYNC_ERROR_SEVERE) _exit(1);
}

namespace {
tr_category_t traceCategories[] = {{0, "Errors", 1, 0}, {1, "Info", 1, 0}};
const int numberOfCategories = 2;
}  // namespace

int auditrm_main() {
  AuditRMDaemon* daemon = nullptr;
  AuditRMRmcp* rmcp = nullptr;
  const char* name = "ZOV.AuditRM";
  try {
    audit::pTrace =
        talm_base::CTraceManager::newComponent("_ARD", traceCategories, numberOfCategories);
    if (audit::pTrace == nullptr) throw RMNoTrace("main", __LINE__, __FILE__);
    daemon = new AuditRMDaemon(name, 262144, 10485760,
                               "*:Errors=255,_RMF:Info=2,_ARD:Info=1,_SDK:Info=2", "*:*=255");
    talm_rmf::RMRmcp::setClassDatabase(rm_shell::readClassDatabase);
    rmcp = new AuditRMRmcp(name, 1);
    // Both classes exist before the framework's threads: checking, converting or rebuilding
    // the log needs every subsystem and its templates.
    auto* log = new audit_cp::AuditLogRccp("ZOV.AuditLog", RM_OBJECT_TYPE_DEFAULT, rmcp);
    new audit_cp::AuditLogTemplateRccp("ZOV.AuditLogTemplate", RM_OBJECT_TYPE_DEFAULT, rmcp);
    log->prepareFile();
    pthread_t threads[4];
    for (pthread_t& t : threads) rmcp->start(&t);
  } catch (const std::exception& e) {
    rm_shell::reportStartFailure(name, e);
    delete rmcp;
    delete daemon;
    return 1;
  }
  tp(0);
  int rc = daemon->handleKEB(0);
  delete rmcp;
  delete daemon;
  if (audit::traceOn(1)) audit::pTrace->recordValues32(1, uint32_t(rc));
  return rc;
}

}  // namespace audit_shell
