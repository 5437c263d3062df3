// ZOV.AuditLog on the framework: the class control point, which owns the audit log (the file,
// the subsystem index and the log lock) and defines and removes subsystems, and the resource
// control point of one subsystem, which serves its attributes and its actions GetRecords,
// DeleteRecords and AddRecord.
//
// Locks: the framework's class lock (lockRccp) is taken before the log's lock, never after; an
// operation that holds the log's lock obtains what it needs of the class (the client's language
// index) before it takes it.
#pragma once

#include <memory>
#include <string>

#include "platform/rmf/core/rm_control.h"
#include "rm/audit/log/audit_log.h"

namespace audit_cp {

class AuditLogRcp;

class AuditLogRccp : public talm_rmf::RMRccp {
 public:
  // Opens (or creates) the class's two registry tables in the manager's tree and loads every
  // subsystem they hold into the subsystem index. The log file is not touched until
  // prepareFile. Throws on registry failures (start-up ends).
  AuditLogRccp(const char* className, talm_rmf::rm_object_type type, talm_rmf::RMRmcp* rmcp);
  ~AuditLogRccp() override;

  talm_rmf::RMBaseTable* getClassTable() override { return classTable_; }
  void enumerateResources(talm_rmf::RMEnumResourcesResponse* response) override;
  void enumerateSelectResources(talm_rmf::RMEnumResourcesResponse* response,
                                char* selection) override;
  void defineResource(talm_rmf::RMDefineResourceResponse* response, qk_structured_data_t* options,
                      talm_rmf::rm_attribute_value* values, unsigned n) override;
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* response,
                         qk_structured_data_t* options, qk_resource_handle_t* handles,
                         unsigned n) override;
  void refreshConfig(talm_rmf::RMSimpleResponse* response) override;
  void invokeClassAction(talm_rmf::RMActionResponse* response, int actionId,
                         qk_structured_data_t* input) override;
  void coordinatorElected(talm_rmf::RMSimpleResponse* response);

  // Maps and prepares the log file (start-up, before the framework's threads). Throws what
  // the preparation throws.
  audit::Prepared prepareFile();
  audit::AuditLog& log() { return *log_; }
  talm_rmf::RMBaseTable* resourceTable() { return resTable_; }

  // GetRecords and DeleteRecords of the class (subsystem null) or of one subsystem: the
  // answer's results or error go to `response` (which the caller ends).
  void getRecords(talm_rmf::RMActionResponse* response, int actionId, qk_structured_data_t* input,
                  audit::Subsystem* subsystem);
  void deleteRecords(talm_rmf::RMActionResponse* response, int actionId,
                     qk_structured_data_t* input, audit::Subsystem* subsystem);

 private:
  talm_rmf::RMBaseTable* classTable_ = nullptr;
  talm_rmf::RMCachedTable* resTable_ = nullptr;
  std::unique_ptr<audit::AuditLog> log_;
};

class AuditLogRcp : public talm_rmf::RMRcp, public audit::Subsystem {
 public:
  AuditLogRcp(const qk_resource_handle_t* handle, AuditLogRccp* rccp, const char* name,
              uint32_t number, const char* catalog, uint32_t messageSet, uint32_t descriptionId,
              int64_t retention, uint32_t sizeLimit);
  ~AuditLogRcp() override;

  void getAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                          unsigned n) override;
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* response,
                          talm_rmf::rm_attribute_value* values, unsigned n) override;
  void invokeAction(talm_rmf::RMActionResponse* response, int actionId,
                    qk_structured_data_t* input) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;

  // audit::Subsystem: the notifications of RecordsAdded and RecordsRemoved (log's write lock).
  bool recordsAddedMonitored() const override;
  void recordsAdded() override;
  bool recordsRemovedMonitored() const override;
  void recordsRemoved(const std::vector<int64_t>& ranges) override;

 private:
  AuditLogRccp* owner() const { return static_cast<AuditLogRccp*>(getRccp()); }
  void report(int* ids, unsigned n, talm_rmf::RMAttributeValueResponse* response, uint32_t count);
};

}  // namespace audit_cp
