// The resource class ZOV.EventResponse: named lists of actions (commands with their time
// windows) that run when an event of an associated condition arrives. The class control point
// keeps the two registry tables, checks and defines, changes and removes responses, and owns
// the command threads; each response's control point chooses the actions for an event and
// queues their commands.
#pragma once

#include <atomic>
#include <shared_mutex>

#include "platform/rmf/rmf.h"
#include "rm/er/core/er_cmdq.h"

namespace errm {

class ERrmRmcp;
class AssociationRccp;
class Event;

// The static tables of the class (ids are row numbers).
extern const talm_rmf::RMPersAttrDefn erPersClassAttrs[2];
extern const talm_rmf::RMPersAttrDef erPersResAttrs[5];
extern const talm_rmf::RMDynAttrDefn erDynClassAttrs[3];
extern const talm_rmf::RMDynAttrDefn erDynResAttrs[1];
extern const uint8_t EventResponseReqdAttrList[1];
extern const uint8_t EventResponseInvAttrList[1];
enum : int {
  ER_ATTR_HANDLE = 0,
  ER_ATTR_NAME = 1,
  ER_ATTR_VARIETY = 2,
  ER_ATTR_ACTIONS = 3,
  ER_ATTR_NODEIDS = 4
};
// Field positions of one action (structured data of 11 fields).
enum : int {
  ACT_NAME,
  ACT_WEEKDAY,
  ACT_START,
  ACT_END,
  ACT_COMMAND,
  ACT_EVENT_TYPE,
  ACT_CHECK_RC,
  ACT_RC,
  ACT_STDOUT,
  ACT_ENVLIST,
  ACT_UNDEF_RES,
  ACT_FIELDS
};

// True for an Actions value that holds no action at all: none, no elements, or one structured
// data without fields. Such a value is stored unchecked and runs nothing.
bool erEmptyActions(const qk_array_t* actions);

// Whether action `a` is to run for an event with `flags` at `eventTime` (event type, the
// resource-undefined rule and the time windows in local time).
bool erActionApplies(const qk_structured_data_t* a, uint32_t flags, time_t eventTime);

class EventResponseRcp;

class EventResponseRccp : public talm_rmf::RMRccp {
 public:
  // Opens the class's tables and makes a control point per stored response. Throws.
  EventResponseRccp(char* className, talm_rmf::rm_object_type type, ERrmRmcp* rmcp);
  ~EventResponseRccp() override;

  talm_rmf::RMBaseTable* getClassTable() override { return classTable_; }
  void enumerateResources(talm_rmf::RMEnumResourcesResponse* response) override;
  void validateResourceHandles(talm_rmf::RMValidateResourceHandlesResponse* response,
                               qk_resource_handle_t* handles, unsigned n) override;
  void defineResource(talm_rmf::RMDefineResourceResponse* response, qk_structured_data_t* options,
                      talm_rmf::rm_attribute_value* values, unsigned n) override;
  void undefineResources(talm_rmf::RMUndefineResourcesResponse* response,
                         qk_structured_data_t* options, qk_resource_handle_t* handles,
                         unsigned n) override;
  void refreshConfig(talm_rmf::RMSimpleResponse* response) override { response->respond(nullptr); }

  virtual void coordinatorElected(talm_rmf::RMSimpleResponse* response) {
    response->respond(nullptr);
  }
  // Creates the command queue and starts the four command threads, finds the condition class,
  // then starts the association class (returns its result).
  virtual int StartUp(AssociationRccp* association);
  // Takes the event over: chooses and queues the commands of its response, or drops it. 0.
  virtual int QueueEvent(Event* event);
  // 0 always; an error package in *error when a check fails. `operation` labels the trace.
  virtual int ValidateActions(talm_rmf::rm_attribute_value actions, const char* operation,
                              cu_error_t** error);
  // 0 when a response has the handle, 1 when none has.
  virtual int ValidateERRH(const qk_resource_handle_t* handle);

  // 0 when the name may be used as a new Name, else not 0 with an error package.
  int validateResourceName(const char* name, cu_error_t** error);
  // Stops the command threads; returns when all have left their loop.
  void cancelCmdThreads() { cmdThreads_.cancel(); }

  std::shared_mutex& classLock() { return classLock_; }
  ERCmdThreads& commandThreads() { return cmdThreads_; }
  ERAuditSink* auditSink() const { return condition_; }
  // Tests: where the commands' audit records go.
  void setAuditSink(ERAuditSink* sink) { condition_ = sink; }
  ERrmRmcp* erRmcp() const { return rmcp_; }

 private:
  friend class EventResponseRcp;
  ERrmRmcp* rmcp_;
  talm_rmf::RMBaseTable* classTable_ = nullptr;
  talm_rmf::RMBaseTable* resourceTable_ = nullptr;
  std::shared_mutex classLock_;
  ERCmdThreads cmdThreads_;
  ERAuditSink* condition_ = nullptr;
};

class EventResponseRcp : public talm_rmf::RMRcp {
 public:
  EventResponseRcp(const qk_resource_handle_t* handle, EventResponseRccp* rccp);
  void setAttributeValues(talm_rmf::RMAttributeIdResponse* response,
                          talm_rmf::rm_attribute_value* values, unsigned n) override;
  void reportDynAttributeValues(int* ids, unsigned n,
                                talm_rmf::RMAttributeValueResponse* response) override;
  // Queues one command per action that applies to the event; adds one to *count per command.
  virtual void RunCommands(Event* event, int* count);

 private:
  EventResponseRccp* er_;
  std::atomic<uint32_t> pendingDynChanges_{0};
};

}  // namespace errm
