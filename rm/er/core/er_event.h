// A fired event on its way to the response commands: the record the condition's event callback
// fills for the associations (CondEventInfo), the record built per active association for one
// event response (Event) with the ERRM_ environment of its commands, and the conversion of one
// typed value into structured data.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/cu/cu_types.h"
#include "platform/vk/vk_events.h"

namespace errm {

// Where the event record takes its catalog texts (the manager control point; tests give
// their own). getSysUtf8Msg: the text of message `number` in UTF-8, or null when the catalog
// cannot be had; the text stays valid for the process.
class ERMsgSource {
 public:
  virtual ~ERMsgSource() = default;
  virtual const char* utf8Msg(int number) = 0;
};

// One event of a condition as its callback hands it to the associations; every pointer is
// lent for the duration of the call.
struct CondEventInfo {
  const qk_resource_handle_t* conditionHandle;
  const char* conditionName;
  const char* nodeName;
  const qk_array_t* nodeNameList;  // texts; may be null
  uint32_t severity;
  const qk_resource_handle_t* resourceHandle;
  const char* resourceName;
  const char* classDisplayName;  // may be null
  const char* className;
  const char* attrDisplayName;  // may be null
  timeval eventTime;
  vk_event_flags_t eventFlags;
  const char* expression;
  const vk_attribute_t* attrs;  // [0] the attribute whose value caused the event
  uint32_t attrCount;
};

// The record of one event for one event response. Owns every text it holds. The commands
// queued for it hold it by reference (refCount); the last one to finish deletes it.
class Event {
 public:
  // REQUIRES: every text but the two display names is present. Keeps no pointer into its
  // arguments. Throws talm_base::CNoMemory when memory runs out.
  Event(const qk_resource_handle_t* conditionHandle, const char* conditionName,
        const char* nodeName, const qk_array_t* nodeNameList, uint32_t severity,
        const qk_resource_handle_t* resourceHandle, const char* resourceName,
        const char* classDisplayName, const char* className, const timeval* eventTime,
        vk_event_flags_t eventFlags, const char* expression, const char* attrDisplayName,
        const char* attrName, qk_data_type_t dataType, const qk_value_t* value,
        const qk_resource_handle_t* eventResponseHandle, ERMsgSource* messages);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  const qk_resource_handle_t* getConditionRH() const { return &conditionHandle_; }
  const qk_resource_handle_t* getEventResponseRH() const { return &eventResponseHandle_; }
  const char* getConditionName() const { return conditionName_; }
  const char* getEventResponseName() const { return eventResponseName_; }
  const char* getNodeName() const { return nodeName_; }
  const timeval* getEventTimestamp() const { return &eventTime_; }
  const vk_event_flags_t* getEventFlags() const { return &eventFlags_; }
  uint32_t getEventTypeMsgId() const { return eventTypeMsgId_; }

  // Stores a copy of the name and appends "ERRM_ER_NAME=<name>" to the environment. Called
  // once, before any command is queued for the record.
  void setEventResponseName(const char* name);
  // Appends a copy of "NAME=value"; a null or empty entry is ignored. 0, or -1 (nothing added)
  // when memory runs out.
  int addToEnvList(const char* entry);

  // The environment entries in the order built; the slot after the last is null.
  char* const* envList() const { return envList_; }
  uint32_t envCount() const { return envCount_; }
  uint32_t envCapacity() const { return envCapacity_; }

  // Queued commands that still use the record. Changed atomically.
  std::atomic<int> refCount{0};

 private:
  void add(const std::string& entry);  // throws CNoMemory
  void release();
  void addValueEntries(qk_data_type_t type, const qk_value_t* value);

  qk_resource_handle_t conditionHandle_;
  qk_resource_handle_t eventResponseHandle_;
  char* conditionName_ = nullptr;
  char* eventResponseName_ = nullptr;
  char* nodeName_ = nullptr;
  timeval eventTime_;
  vk_event_flags_t eventFlags_;
  uint32_t eventTypeMsgId_ = 91;
  char** envList_ = nullptr;
  uint32_t envCount_ = 0;
  uint32_t envCapacity_ = 0;
};

// A new structured data made of one typed value (QK_SD_PTR: element by element); the caller
// owns it with everything in it (cu_free_value_1 with QK_SD_PTR). Null when memory runs out.
qk_structured_data_t* ERrmQkValueToSD(qk_data_type_t type, const qk_value_t* value);

// The name of a data type ("QK_INT32", ...); null for codes outside 0 to 22.
const char* erTypeName(qk_data_type_t type);

}  // namespace errm
