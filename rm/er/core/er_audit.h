// The writer of the event-response manager's audit records: over the condition class's local
// session to qord it makes sure that the audit subsystem "ERRM" and its 51 record templates
// exist in ZOV.AuditRMd, and adds each record with the action AddRecord of the subsystem's
// ZOV.AuditLog resource. Failures are traced only; a record that cannot be added is lost.
#pragma once

#include <shared_mutex>
#include <vector>

#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_events.h"

namespace errm {

class ERAuditLog {
 public:
  ERAuditLog() = default;
  ERAuditLog(const ERAuditLog&) = delete;
  ERAuditLog& operator=(const ERAuditLog&) = delete;

  // The session the records go over (null: none; records are dropped). Clearing waits until
  // no record is being sent over the old session, so that the caller may end it afterwards.
  void setSession(vk_session_t session);
  vk_session_t session() const;

  // 0 when the subsystem exists afterwards, 1 otherwise.
  int defineAuditSS();
  // 0 when all 51 templates existed or were defined now, 1 otherwise.
  int defineAuditTP();
  // Defines one ZOV.AuditLogTemplate resource. 0 or 1.
  int vkdefineTP(const vk_attribute_t* attributes, unsigned count);
  // Resources of a class that match a selection: 0 with their number in *count (the first
  // handle in *first when there is one), or 1 with *count 0.
  int enumerateResources(const char* className, const char* selection, qk_resource_handle_t* first,
                         int* count);
  // Adds one record to the subsystem; the record stays the caller's. Always 0.
  int addAuditRecord(qk_structured_data_t* record);
  static void traceErrorMsg(const char* function, const char* message);
  static void addAuditRecord_cb(vk_session_t, vk_action_rsp_t* responses, void*);

  // The field definitions and format message of a template (1 to 51), for the definition and
  // for tests: field names in order, and the format message number.
  static bool templateOf(unsigned id, std::vector<const char*>* fields, int* formatMessage);

 private:
  int enumerateLocked(vk_session_t s, const char* className, const char* selection,
                      qk_resource_handle_t* first, int* count);
  mutable std::shared_mutex mu_;  // shared while a record is sent; exclusive to change session_
  vk_session_t session_ = nullptr;
};

}  // namespace errm
