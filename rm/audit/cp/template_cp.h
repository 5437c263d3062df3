// ZOV.AuditLogTemplate on the framework: the class control point, which reloads the stored
// templates at start-up and defines and removes templates, and the resource control point of one
// template, which answers its (read-only) attributes with the field texts in the client's
// language.
#pragma once

#include "platform/rmf/core/rm_control.h"
#include "rm/audit/cp/auditlog_cp.h"
#include "rm/audit/log/audit_schema.h"

namespace audit_cp {

class AuditLogTemplateRccp : public talm_rmf::RMRccp {
 public:
  // REQUIRES the ZOV.AuditLog class control point of `rmcp` (its subsystems are the templates'
  // owners). Opens the class's registry tables and rebuilds every stored template; a stored
  // template whose subsystem is gone (NonExistentSubsystem) or whose field definitions fail
  // makes the construction throw.
  AuditLogTemplateRccp(const char* className, talm_rmf::rm_object_type type,
                       talm_rmf::RMRmcp* rmcp);
  ~AuditLogTemplateRccp() override;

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
  void coordinatorElected(talm_rmf::RMSimpleResponse* response);

  AuditLogRccp* auditLog() const { return auditLog_; }

 private:
  talm_rmf::RMBaseTable* classTable_ = nullptr;
  talm_rmf::RMCachedTable* resTable_ = nullptr;
  AuditLogRccp* auditLog_ = nullptr;
};

class AuditLogTemplateRcp : public talm_rmf::RMRcp, public audit::Template {
 public:
  // Builds the template in `subsystem` (registering its fields; throws as audit::Template).
  AuditLogTemplateRcp(const qk_resource_handle_t* handle, AuditLogTemplateRccp* rccp,
                      audit::Subsystem* subsystem, uint32_t templateId, uint32_t formatMessageId,
                      const char* formatText, uint32_t insertCount,
                      const qk_array_t* fieldDefinitions);
  ~AuditLogTemplateRcp() override;

  void getAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                          unsigned n) override;
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* response,
                          talm_rmf::rm_attribute_value* values, unsigned n) override;
};

}  // namespace audit_cp
