// The resource class ZOV.Condition: what is to be watched (a class, an event expression over
// one of its dynamic attributes, an optional rearm expression, selection and node names, a
// severity and a management scope). A condition in use registers its event with qord over the
// session of its scope; the events come back to cond_event_cb on that session's dispatch thread
// and go on to the condition's active associations.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cu/cu_expr.h"
#include "platform/rmf/rmf.h"
#include "platform/vk/vk_calls.h"
#include "platform/vk/vk_events.h"
#include "rm/er/core/er_audit.h"
#include "rm/er/core/er_cmdq.h"

namespace errm {

class ERrmRmcp;
class ConditionRcp;

extern const talm_rmf::RMPersAttrDefn cdPersClassAttrs[2];
extern const talm_rmf::RMPersAttrDefn cdPersResAttrs[15];
extern const talm_rmf::RMDynAttrDefn cdDynClassAttrs[3];
extern const talm_rmf::RMDynAttrDef cdDynResAttrs[3];
extern const uint8_t ConditionReqdAttrList[2];
extern const uint8_t ConditionInvAttrList[2];
enum : int {
  CD_ATTR_HANDLE = 0,
  CD_ATTR_NAME,
  CD_ATTR_VARIETY,
  CD_ATTR_CLASS,
  CD_ATTR_DYNATTR,
  CD_ATTR_EXPR,
  CD_ATTR_EXPR_DESC,
  CD_ATTR_REARM,
  CD_ATTR_REARM_DESC,
  CD_ATTR_SELECTION,
  CD_ATTR_IMMEDIATE,
  CD_ATTR_SEVERITY,
  CD_ATTR_NODENAMES,
  CD_ATTR_SCOPE,
  CD_ATTR_NODEIDS,
  CD_ATTR_COUNT
};
enum : int { CD_DYN_CONFIG = 0, CD_DYN_MONITOR_STATUS = 1, CD_DYN_EVENT_OCCURRED = 2 };

// Options of regQOR / unregQOR.
enum CondRegOpt_t : unsigned {
  COND_REG_FORCE = 1,    // act on the registration, counts untouched
  COND_REG_LOG = 2,      // the outcome becomes an audit record (errors are released)
  COND_REG_ASSOC = 4,    // the user is an active association
  COND_REG_MONITOR = 8,  // the user is a client monitoring EventOccurred
};

// The management scopes (the client library's session options).
enum : int { ER_SCOPE_LOCAL = 1, ER_SCOPE_PEER = 2, ER_SCOPE_MGMT = 4 };

// Restricts a selection to node names: "NodeNameList |< {"a","b"}" alone or joined to the
// selection by "&&(...)". Unchanged for no names, no non-null name, or a name "*". Quotes and
// backslashes inside a name are escaped, so that a name cannot change the selection's form.
int buildRegSelStr(std::string& selection, const qk_array_t* names);

// The sessions to qord, one per scope, with their states and dispatch-done flags.
class CondSessions {
 public:
  CondSessions() = default;
  ~CondSessions() { endAllSessions(); }
  CondSessions(const CondSessions&) = delete;
  CondSessions& operator=(const CondSessions&) = delete;

  // Starts a session of the scope with the local qord (replacing the handle field): the new
  // handle, or null with the status 2 (or 3 when the scope cannot be served).
  vk_session_t startSession(int scope);
  int endSession(vk_session_t handle);
  void endAllSessions();
  void resetSessHndl(int scope);
  vk_session_t getSessHndl(int scope) const;
  int getSessStatus(int scope) const;
  void setEventCBCompleted(int scope, int flag);
  int getEventCBStatus(int scope) const;

 private:
  struct Slot {
    std::atomic<vk_session_t> handle{nullptr};
    std::atomic<int> status{0};
    std::atomic<int> dispatchDone{0};
  };
  Slot* slot(int scope);
  const Slot* slot(int scope) const;
  Slot local_, mgmt_, peer_;
};

// The nodes that reported monitoring errors for a condition.
class NodeList {
 public:
  NodeList() : slots_(10) {}
  int addNodeName(const char* name, int code);
  int removeNodeName(const char* name);
  int isNodeNameExisted(const char* name) const;
  int getErrCount() const;
  // New arrays of the names (shared with the list, free the array with free()) and codes;
  // untouched when the list is empty.
  void getNamesCodes(int& count, qk_array_t*& names, qk_array_t*& codes) const;
  void cleanNodeList();
  size_t slotCount() const { return slots_.size(); }

 private:
  struct Entry {
    std::string name;
    int code;
  };
  std::vector<std::unique_ptr<Entry>> slots_;
};

// The last event of a condition as the callback hands it over (lent for the call).
struct eventOccur {
  int kind;  // 0 an event, 1 a monitoring error, 2 the resource no longer matches
  int errNum;
  const char* errMsg;
  int flags;
  int64_t sec, usec;
  const qk_resource_handle_t* handle;
  const char* resourceName;
  const char* nodeName;
  const vk_attribute_t* attr;
};

struct regAdjustToken {
  int kind;   // 1
  int scope;  // 0: every scope
};
struct rptSessLostToken {
  int kind;  // 2
  int scope;
};

class ConditionRccp : public talm_rmf::RMRccp, public ERAuditSink {
 public:
  ConditionRccp(char* className, talm_rmf::rm_object_type type, ERrmRmcp* rmcp);
  ~ConditionRccp() override;

  talm_rmf::RMBaseTable* getClassTable() override { return classTable_; }
  void enumerateResources(talm_rmf::RMEnumResourcesResponse* response) override;
  void defineResource(talm_rmf::RMDefineResourceResponse* response, qk_structured_data_t* options,
                      talm_rmf::rm_attribute_value* values, unsigned n) override;
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* response,
                         qk_structured_data_t* options, qk_resource_handle_t* handles,
                         unsigned n) override;
  void refreshConfig(talm_rmf::RMSimpleResponse* response) override;
  void connectionChanged(talm_rmf::rm_conn_changed) override {}

  int StartUp();
  int validateResourceName(const char* name, cu_error_t** error);
  int validateQORregSyntax(const char* className, const char* selection, const char* expression,
                           const char* rearm, const qk_array_t* nodeNames, cu_error_t** error);
  int validateCondRH(const qk_resource_handle_t* handle);
  int regCondRcp(const qk_resource_handle_t* condition, cu_error_t** error);
  int unregCondRcp(const qk_resource_handle_t* condition, cu_error_t** error);
  int makeAuditRecord(qk_structured_data_t* record) override;
  // Sends the class's audit records to `tap` instead of the audit writer (null: the writer
  // again); for tests and diagnostics, which see the records as they would be sent.
  void setAuditTap(ERAuditSink* tap) { tap_ = tap; }
  int packLog(ConditionRcp* condition, unsigned kind, const char* conditionName,
              const char* resourceName, const char* errorMessage, const char* nodeName);
  int packEventLog(timeval eventTime, vk_event_flags_t flags, const char* conditionName,
                   const char* resourceName, const char* nodeName);

  // Sessions and dispatch threads.
  vk_session_t startSession(int scope) { return sessions_.startSession(scope); }
  vk_session_t getSessHndl(int scope) const { return sessions_.getSessHndl(scope); }
  int getSessStatus(int scope) const { return sessions_.getSessStatus(scope); }
  int sessEventCBCompleted(int scope) const { return sessions_.getEventCBStatus(scope); }
  int assignEventCBthread(int scope);
  void QORdispatch(int scope);
  void doRptSessLost(int scope);
  void processClusterCfg();
  void processConnectionChange(talm_rmf::rm_conn_changed) {}
  int regAssoActiveRes();

  std::recursive_mutex& classMutex() { return mu_; }
  ERAuditLog& auditLog() { return audit_; }
  ERrmRmcp* erRmcp() const { return rmcp_; }
  bool stopping() const { return stop_ != 0; }

 private:
  class CondQORRunnable : public talm_rmf::RMRunnable {
   public:
    explicit CondQORRunnable(ConditionRccp* c) : talm_rmf::RMRunnable(0, 0, 1, 0), c_(c) {}
    int run(void* arg) override {
      c_->QORdispatch(*static_cast<const int*>(arg));
      return 0;
    }

   private:
    ConditionRccp* c_;
  };
  void restoreLocal(vk_session_t handle);  // audit definitions and the local dispatch thread

  ERrmRmcp* rmcp_;
  std::recursive_mutex mu_;
  talm_rmf::RMBaseTable* classTable_ = nullptr;
  talm_rmf::RMBaseTable* resourceTable_ = nullptr;
  std::atomic<int> stop_{0};
  std::atomic<ERAuditSink*> tap_{nullptr};
  std::atomic<int> loopsBegun_{0}, loopsEnded_{0};
  CondSessions sessions_;
  ERAuditLog audit_;
  std::mutex runMu_;
  std::vector<std::unique_ptr<CondQORRunnable>> runnables_;
};

class ConditionRcp : public talm_rmf::RMRcp {
 public:
  ConditionRcp(const qk_resource_handle_t* handle, ConditionRccp* rccp);
  ~ConditionRcp() override;

  void getAttributeValues(talm_rmf::RMAttributeValueResponse* response, int* ids,
                          unsigned n) override;
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* response,
                          talm_rmf::rm_attribute_value* values, unsigned n) override;
  void invokeAction(talm_rmf::RMActionResponse* response, int actionId,
                    qk_structured_data_t* input) override;
  void startMonitoringResourceAttrs(talm_rmf::RMAttributeValueResponse* response,
                                    talm_rmf::rm_monitoring_data* data, unsigned n) override;
  void stopMonitoringResourceAttrs(talm_rmf::RMAttributeIdResponse* response, int* ids,
                                   unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;

  int getPersResourceAttrsFromTable(talm_rmf::rm_attribute_value* values, unsigned n,
                                    cu_error_t** error);
  int setPersResourceAttrsToTable(talm_rmf::rm_attribute_value* values, unsigned n,
                                  cu_error_t** error);
  int undefineThisFromTable(cu_error_t** error);
  void updateMonitorStatus(int options);
  void updateEventOccur(const eventOccur* event);
  void initEventOccur();
  void freeEventOccur();
  void queryEventStatus(talm_rmf::RMActionResponse* response, int action,
                        qk_structured_data_t* input);

  int regQOR(cu_error_t** error, unsigned options);
  int unregQOR(cu_error_t** error, unsigned options);
  int regQOR_I(vk_session_t session, cu_error_t** error);
  int unregQOR_I(vk_session_t session, cu_error_t** error);
  int regAdjust(const regAdjustToken* token);
  int rptSessLost(const rptSessLostToken* token);

  // The condition's own mutex (recursive): the node list, the status bits, the event store and
  // the monitoring-error flag change only under it.
  std::recursive_mutex& mutex() { return mu_; }
  NodeList& nodeList() { return nodes_; }
  ConditionRccp* cond() const { return cd_; }

  // Registration state (the class mutex guards the counts and the registration).
  std::atomic<int> assocCount{0}, monitorCount{0};
  std::atomic<int> scope{1};
  std::atomic<uint32_t> registrationId{0};
  std::atomic<int> registeredFlag{0};
  std::atomic<int> monitorError{0};
  int users() const { return assocCount + monitorCount; }
  int statusBits() const { return status_; }
  int occurred() const { return occurred_; }

 private:
  ConditionRccp* cd_;
  std::recursive_mutex mu_;
  std::atomic<uint32_t> configChanged_{0};
  int status_ = 0;
  NodeList nodes_;
  // The event store.
  int occurred_ = 0, errNum_ = 0, flags_ = 0;
  int64_t sec_ = 0, usec_ = 0;
  std::string errMsg_;
  bool haveHandle_ = false;
  qk_resource_handle_t handle_{};
  std::string resourceName_, nodeName_;
  bool haveName_ = false, haveNode_ = false, haveMsg_ = false;
  qk_data_type_t valueType_ = QK_UNKNOWN;
  qk_structured_data_t* value_ = nullptr;
};

// The event callback of every condition's registration (argument: its ConditionRcp).
void cond_event_cb(vk_session_t session, vk_event_2_t* event, void* argument);
// What the callback does with one event of a condition that exists (the event stays the
// caller's).
void cond_event_process(ConditionRcp* condition, const vk_event_2_t* event);

// The name callback of the event-expression compile: keeps the first attribute name (before
// any "@") in *(char**)data and refuses it.
int getDynAttr(void* data, char* name, unsigned length, unsigned parent, cu_validate_data_t* out);

// Display names from qord's class definitions (a new copy each, or null).
void getClassDisplayName(vk_session_t session, const char* className, char** displayName);
void getDattrDisplayName(vk_session_t session, const char* className, const char* attributeName,
                         char** displayName);
int isPattrExisted(vk_session_t session, const char* className, const char* attributeName,
                   unsigned option);
int IsEmptyArray(const qk_array_t* array);

}  // namespace errm
