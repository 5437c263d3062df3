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

// The subsystem's record templates (a record's TemplateId), each with its format message.
enum : uint32_t {
  ER_TPL_STARTED = 1,         // monitoring of a condition started
  ER_TPL_START_FAILED = 2,    // ... could not be started
  ER_TPL_STOPPED = 3,         // ... stopped
  ER_TPL_STOP_FAILED = 4,     // ... could not be stopped
  ER_TPL_EVENT_TYPE = 5,      // an event, its type as text
  ER_TPL_MONITOR_ERROR = 6,   // an error during monitoring
  ER_TPL_CMD_EVENT_TYPE = 7,  // 7 .. 19: the response commands (ER_CMD_*), event type as text
  ER_TPL_RESUMED = 20,        // monitoring resumed after the session was restored
  ER_TPL_SESSION_LOST = 21,   // not monitored: the session is lost
  ER_TPL_RESUMED_RM = 22,     // monitoring resumed after the manager recovered
  ER_TPL_RESOURCE_GONE = 23,  // a resource of the condition was deleted or no longer matched
  ER_TPL_RM_ERRORS = 24,      // not monitored: errors from the manager
  ER_TPL_STARTED_ON = 25,     // 25 .. 35: as above, on a node
  ER_TPL_START_FAILED_ON = 26,
  ER_TPL_STOPPED_ON = 27,
  ER_TPL_STOP_FAILED_ON = 28,
  ER_TPL_RESUMED_ON = 29,
  ER_TPL_SESSION_LOST_ON = 30,
  ER_TPL_EVENT_TYPE_ON = 31,
  ER_TPL_MONITOR_ERROR_ON = 32,
  ER_TPL_RESUMED_RM_ON = 33,
  ER_TPL_RESOURCE_GONE_ON = 34,
  ER_TPL_RM_ERRORS_ON = 35,
  ER_TPL_NO_SESSION = 36,  // not monitored: no session can be established
  ER_TPL_EVENT = 37,       // an event, its type as Etype
  ER_TPL_EVENT_ON = 38,    // ... on a node
  ER_TPL_CMD_ETYPE = 39,   // 39 .. 51: the response commands (ER_CMD_*), event type as Etype
  ER_TPL_LAST = 51,
};
// The response-command templates: ER_TPL_CMD_EVENT_TYPE or ER_TPL_CMD_ETYPE plus one of these.
// A command that ran with no expected code checked, with the expected code met or missed, each
// without kept output, or with standard output, standard error, or both kept.
constexpr uint32_t ER_CMD_WILL_RUN = 0;
constexpr uint32_t ER_CMD_RAN = 1;
constexpr uint32_t ER_CMD_MATCHED = 2;
constexpr uint32_t ER_CMD_NOT_MATCHED = 3;
constexpr uint32_t ER_CMD_RAN_OUT = 4;
constexpr uint32_t ER_CMD_RAN_ERR = 5;
constexpr uint32_t ER_CMD_RAN_BOTH = 6;
constexpr uint32_t ER_CMD_MATCHED_OUT = 7;
constexpr uint32_t ER_CMD_MATCHED_ERR = 8;
constexpr uint32_t ER_CMD_MATCHED_BOTH = 9;
constexpr uint32_t ER_CMD_NOT_MATCHED_OUT = 10;
constexpr uint32_t ER_CMD_NOT_MATCHED_ERR = 11;
constexpr uint32_t ER_CMD_NOT_MATCHED_BOTH = 12;
// A record's Category.
enum : uint32_t { ER_CAT_INFO = 0, ER_CAT_ERROR = 1 };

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
