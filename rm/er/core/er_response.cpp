#include "rm/er/core/er_response.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "rm/er/core/er_assoc.h"
#include "rm/er/core/er_common.h"
#include "rm/er/core/er_event.h"
#include "rm/er/core/er_rmcp.h"
#include "rm/er/core/errm_msgtbl.h"

namespace errm {

using namespace talm_rmf;

namespace {

const RMSdElement kActionFields[ACT_FIELDS] = {
    {QK_CHAR_PTR, "ActionName"},    {QK_UINT32_ARRAY, "WeekDay"}, {QK_UINT32_ARRAY, "StartTime"},
    {QK_UINT32_ARRAY, "EndTime"},   {QK_CHAR_PTR, "Command"},     {QK_UINT32, "EventType"},
    {QK_UINT32, "CheckReturnCode"}, {QK_INT32, "ReturnCode"},     {QK_UINT32, "StandardOutFlag"},
    {QK_CHAR_PTR_ARRAY, "EnvList"}, {QK_INT32, "UndefResFlag"},
};
const RMSdDef actions_sd_pa = {ACT_FIELDS, kActionFields};

const char* const kResPath = "/ZOV/EventResponse/Resources";
const char* const kClassPath = "/ZOV/EventResponse/Class";

uint32_t arrayCount(const qk_sd_element_t& e) {
  return e.value.ptr_array ? e.value.ptr_array->count : 0;
}
uint32_t arrayAt(const qk_sd_element_t& e, uint32_t k) {
  return e.value.ptr_array->elements[k].val_uint32;
}

}  // namespace

const RMPersAttrDefn erPersClassAttrs[2] = {
    {"Variety", QK_UINT32, nullptr, 0, 0x20},
    {"ResourceType", QK_UINT32, nullptr, 0, 0x21},
};
const RMPersAttrDef erPersResAttrs[5] = {
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32},
    {"Name", QK_CHAR_PTR, nullptr, nullptr, 0, 0x07},
    {"Variety", QK_UINT32, nullptr, nullptr, 0, 0x30},
    {"Actions", QK_SD_PTR_ARRAY, &actions_sd_pa, nullptr, 0, 0x09},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, nullptr, 0, 0x2b},
};
const RMDynAttrDefn erDynClassAttrs[3] = {
    {"ResourceDefined", QK_NONE, RM_VT_QUANTUM, 1},
    {"ResourceUndefined", QK_NONE, RM_VT_QUANTUM, 1},
    {"ConfigChanged", QK_NONE, RM_VT_QUANTUM, 1},
};
const RMDynAttrDefn erDynResAttrs[1] = {{"ConfigChanged", QK_UINT32, RM_VT_STATE, 1}};
const uint8_t EventResponseReqdAttrList[1] = {0x02};
const uint8_t EventResponseInvAttrList[1] = {0x05};

bool erEmptyActions(const qk_array_t* a) {
  if (a == nullptr || a->count == 0) return true;
  return a->count == 1 && (a->elements[0].ptr_sd == nullptr || a->elements[0].ptr_sd->count == 0);
}

bool erActionApplies(const qk_structured_data_t* a, uint32_t flags, time_t eventTime) {
  if (a == nullptr || a->count < ACT_FIELDS) return false;
  const qk_sd_element_t* f = a->elements;
  if (f[ACT_UNDEF_RES].value.val_int32 == 0 && (flags & VK_EVENT_UNASSIGN_UNDEF)) return false;
  uint32_t type = f[ACT_EVENT_TYPE].value.val_uint32;
  if (flags & VK_EVENT_RE_ARM ? !(type & 2) : !(type & 1)) return false;
  uint32_t nw = arrayCount(f[ACT_WEEKDAY]);
  if (nw == 0) return true;
  struct tm tm {};
  localtime_r(&eventTime, &tm);
  uint32_t s = uint32_t(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  uint32_t n = std::min({nw, arrayCount(f[ACT_START]), arrayCount(f[ACT_END])});
  for (uint32_t k = 0; k < n; ++k) {
    uint32_t day = arrayAt(f[ACT_WEEKDAY], k);
    uint32_t start = arrayAt(f[ACT_START], k), end = arrayAt(f[ACT_END], k);
    bool dayOk = day == 0 || ((day >> tm.tm_wday) & 1u);
    bool timeOk = (start <= s && s < end) || (start == 0 && end == 0);
    if (dayOk && timeOk) return true;
  }
  return false;
}

// ---- class control point ----------------------------------------------------------------------

EventResponseRccp::EventResponseRccp(char* className, rm_object_type type, ERrmRmcp* rmcp)
    : RMRccp(className, type, rmcp), rmcp_(rmcp) {
  setAttributeTables(
      erTables(erPersClassAttrs, 2, erPersResAttrs, 5, erDynClassAttrs, 3, erDynResAttrs, 1));
  setErrorMaker(&erFamilyError, nullptr);
  erOpenClassTables(this, rmcp->getTree(), "EventResponseRccp::EventResponseRccp", kClassPath,
                    erPersClassAttrs, 2, kResPath, erPersResAttrs, 5, classTable_, resourceTable_,
                    [this](qk_resource_handle_t* h) { new EventResponseRcp(h, this); });
}

EventResponseRccp::~EventResponseRccp() {
  cmdThreads_.cancel();
  setResourceTable(nullptr);
  if (RMTree* tree = rmcp_->getTree()) {
    tree->closeTable(classTable_);
    tree->closeTable(resourceTable_);
  }
  classTable_ = resourceTable_ = nullptr;
}

void EventResponseRccp::enumerateResources(RMEnumResourcesResponse* response) {
  std::shared_lock<std::shared_mutex> g(classLock_);
  RMRccp::enumerateResources(response);
}

void EventResponseRccp::validateResourceHandles(RMValidateResourceHandlesResponse* response,
                                                qk_resource_handle_t* handles, unsigned n) {
  std::shared_lock<std::shared_mutex> g(classLock_);
  RMRccp::validateResourceHandles(response, handles, n);
}

int EventResponseRccp::validateResourceName(const char* name, cu_error_t** error) {
  *error = nullptr;
  switch (nameFault(name)) {
    case kNameEmpty:
      *error = erPkg(RM_ERR_BAD_ATTR, ERRM_ER_NAME_EMPTY);
      return 1;
    case kNameQuote:
      *error = erPkg(RM_ERR_BAD_ATTR, ERRM_INVALID, name);
      return 1;
    case kNameOk:
      break;
  }
  unsigned found = 0;
  try {
    found = rowsNamed(resourceTable_, rmcp_->getTree(), name);
  } catch (const std::exception& e) {
    *error = RMMapExceptionToError(e);
    return 1;
  }
  if (found) {
    *error = erPkg(RM_ERR_BAD_ATTR, ERRM_ER_NAME_EXISTS, name);
    return 1;
  }
  return 0;
}

int EventResponseRccp::ValidateActions(rm_attribute_value actions, const char* operation,
                                       cu_error_t** error) {
  *error = nullptr;
  const qk_array_t* a = actions.rm_value.ptr_array;
  auto fail = [&](cu_error_t* e) {
    *error = e;
    erTraceError(operation, e);
    return 0;
  };
  if (a == nullptr || a->count == 0) return fail(erPkg(RM_ERR_BAD_ATTR, ERRM_NO_ACTIONS));
  for (uint32_t n = 0; n < a->count; ++n) {
    int N = int(n);
    const qk_structured_data_t* sd = a->elements[n].ptr_sd;
    uint32_t fields = sd ? sd->count : 0;
    if (fields > ACT_FIELDS) return fail(erPkg(RM_ERR_BAD_ATTR, ERRM_TOO_MANY_FIELDS, N));
    if (fields < ACT_FIELDS) return fail(erPkg(RM_ERR_BAD_ATTR, ERRM_TOO_FEW_FIELDS, N));
    const qk_sd_element_t* f = sd->elements;
    auto wrongType = [&](int field) {
      return fail(erPkg(RM_ERR_BAD_ATTR, ERRM_FIELD_TYPE, N, kActionFields[field].name));
    };
    if (f[ACT_NAME].data_type != QK_CHAR_PTR) return wrongType(ACT_NAME);
    const char* name = f[ACT_NAME].value.ptr_char ? f[ACT_NAME].value.ptr_char : "";
    for (uint32_t m = 0; m < n; ++m) {
      const char* other = a->elements[m].ptr_sd->elements[ACT_NAME].value.ptr_char;
      if (std::strcmp(name, other ? other : "") == 0)
        return fail(erPkg(RM_ERR_BAD_ATTR, ERRM_ACTION_NAME_TWICE, name, N));
    }
    auto rangeArray = [&](int field, uint32_t limit) -> bool {
      for (uint32_t k = 0; k < arrayCount(f[field]); ++k)
        if (arrayAt(f[field], k) > limit) {
          fail(erPkg(RM_ERR_BAD_ATTR, ERRM_ARRAY_RANGE, N, kActionFields[field].name, int(k),
                     int(arrayAt(f[field], k))));
          return false;
        }
      return true;
    };
    if (f[ACT_WEEKDAY].data_type != QK_UINT32_ARRAY) return wrongType(ACT_WEEKDAY);
    if (!rangeArray(ACT_WEEKDAY, 127)) return 0;
    if (f[ACT_START].data_type != QK_UINT32_ARRAY) return wrongType(ACT_START);
    if (!rangeArray(ACT_START, 86400)) return 0;
    if (arrayCount(f[ACT_START]) != arrayCount(f[ACT_WEEKDAY]))
      return fail(erPkg(RM_ERR_BAD_ATTR, ERRM_WEEKDAY_START, N));
    if (f[ACT_END].data_type != QK_UINT32_ARRAY) return wrongType(ACT_END);
    for (uint32_t k = 0; k < arrayCount(f[ACT_END]); ++k) {
      uint32_t end = arrayAt(f[ACT_END], k);
      if (end > 86400)
        return fail(erPkg(RM_ERR_BAD_ATTR, ERRM_ARRAY_RANGE, N, "EndTime", int(k), int(end)));
      if (k < arrayCount(f[ACT_START]) && arrayAt(f[ACT_START], k) > end)
        return fail(erPkg(RM_ERR_BAD_ATTR, ERRM_START_AFTER_END, N, int(k), int(k)));
    }
    if (arrayCount(f[ACT_END]) != arrayCount(f[ACT_START]))
      return fail(erPkg(RM_ERR_BAD_ATTR, ERRM_START_END, N));
    if (f[ACT_COMMAND].data_type != QK_CHAR_PTR) return wrongType(ACT_COMMAND);
    auto rangeField = [&](int field, bool ok) -> bool {
      if (ok) return true;
      fail(erPkg(RM_ERR_BAD_ATTR, ERRM_FIELD_RANGE, N, kActionFields[field].name,
                 int(f[field].value.val_uint32)));
      return false;
    };
    if (f[ACT_EVENT_TYPE].data_type != QK_UINT32) return wrongType(ACT_EVENT_TYPE);
    uint32_t et = f[ACT_EVENT_TYPE].value.val_uint32;
    if (!rangeField(ACT_EVENT_TYPE, et >= 1 && et <= 3)) return 0;
    if (f[ACT_CHECK_RC].data_type != QK_UINT32) return wrongType(ACT_CHECK_RC);
    if (!rangeField(ACT_CHECK_RC, f[ACT_CHECK_RC].value.val_uint32 <= 1)) return 0;
    if (f[ACT_RC].data_type != QK_INT32) return wrongType(ACT_RC);
    if (f[ACT_STDOUT].data_type != QK_UINT32) return wrongType(ACT_STDOUT);
    if (!rangeField(ACT_STDOUT, f[ACT_STDOUT].value.val_uint32 <= 1)) return 0;
    if (f[ACT_ENVLIST].data_type != QK_CHAR_PTR_ARRAY) return wrongType(ACT_ENVLIST);
    if (f[ACT_UNDEF_RES].data_type != QK_INT32) return wrongType(ACT_UNDEF_RES);
  }
  return 0;
}

int EventResponseRccp::ValidateERRH(const qk_resource_handle_t* handle) {
  return findRcpByHandle(handle) ? 0 : 1;
}

void EventResponseRccp::defineResource(RMDefineResourceResponse* response, qk_structured_data_t*,
                                       rm_attribute_value* values, unsigned n) {
  std::unique_lock<std::shared_mutex> g(classLock_);
  const auto& rows = getAttributeTables().persRes;
  ErrHolder err;
  std::set<int> given;
  std::vector<RMColumn> cols;
  bool haveNodeIds = false;
  for (unsigned i = 0; i < n && !err.e; ++i) {
    const rm_attribute_value& v = values[i];
    // A twice given attribute is answered with the bad-attribute id here.
    if ((err.e = checkDefineValue(v, int(rows.size()), erPersResAttrs, EventResponseInvAttrList,
                                  RM_ERR_BAD_ATTR, given)))
      break;
    int id = v.rm_attribute_id;
    const char* name = erPersResAttrs[id].name;
    if (id == ER_ATTR_ACTIONS && !erEmptyActions(v.rm_value.ptr_array)) {
      ValidateActions(v, "defineResource", err.place());
      if (err.e) break;
    }
    if (id == ER_ATTR_NAME && validateResourceName(v.rm_value.ptr_char, err.place())) break;
    if (id == ER_ATTR_NODEIDS) {
      const qk_array_t* a = v.rm_value.ptr_array;
      if (!firstNodeIs(a, rmcp_->getNodeId())) {
        err.e = erPkg(RM_ERR_BAD_VALUE, ERRM_BAD_NODEIDS);
        break;
      }
      haveNodeIds = true;
    }
    cols.push_back({name, v.rm_data_type, v.rm_value});
  }
  if (!err.e)
    for (int id = 0; id < int(rows.size()); ++id)
      if (RMTestBit(EventResponseReqdAttrList, id) && !given.count(id)) {
        err.e = erPkg(RM_ERR_REQUIRED, ERRM_REQUIRED, erPersResAttrs[id].name);
        break;
      }
  if (err.e) {
    erTraceError("EventResponseRccp::defineResource", err.e);
    response->respond(nullptr, err.e);
    return;
  }
  EventResponseRcp* rcp = nullptr;
  ValueHolder nodeIds;
  try {
    if (!haveNodeIds) {
      nodeIds.type = QK_UINT64_ARRAY;
      nodeIds.value.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, rmcp_->getNodeId());
      cols.push_back({"NodeIDs", QK_UINT64_ARRAY, nodeIds.value});
    }
    qk_resource_handle_t h;
    int rc = makeResourceHandles(0, 1, 1, &h);
    if (rc != 0)
      throw RMOperError("EventResponseRccp::defineResource", __LINE__, __FILE__,
                        "makeResourceHandles", rc);
    rcp = new EventResponseRcp(&h, this);
    qk_value_t hv{};
    hv.ptr_rsrc_handle = &h;
    cols.insert(cols.begin(), RMColumn{"ResourceHandle", QK_RSRC_HANDLE_PTR, hv});
    resourceTable_->addRow(cols.data(), unsigned(cols.size()));
    erTrace("EventResponseRccp::defineResource %s", given.count(ER_ATTR_NAME) ? "defined" : "");
    response->respond(&h, nullptr);
  } catch (const std::exception& e) {
    if (rcp) rcp->deleteRcp();
    ErrHolder mapped(RMMapExceptionToError(e));
    erTraceError("EventResponseRccp::defineResource", mapped.e);
    response->respond(nullptr, mapped.e);
    return;
  }
  int defined = 0;
  reportDynAttributeValues(&defined, 1, nullptr);
}

void EventResponseRccp::undefineResources(RMUndefineResourcesResponse* response,
                                          qk_structured_data_t*, qk_resource_handle_t* handles,
                                          unsigned n) {
  std::vector<qk_resource_handle_t> bound;
  bool removed = false;
  {
    std::unique_lock<std::shared_mutex> g(classLock_);
    auto* assoc = dynamic_cast<AssociationRccp*>(rmcp_->findRccpByName(kAssociationClass));
    for (unsigned i = 0; i < n; ++i) {
      RMRcp* rcp = findRcpByHandle(&handles[i]);
      if (rcp == nullptr) {
        ErrHolder e(erPkg(RM_ERR_BAD_HANDLE, ERRM_NO_HANDLE));
        erTraceError("EventResponseRccp::undefineResources", e.e);
        response->addResult(&handles[i], e.e);
        continue;
      }
      try {
        resourceTable_->deleteRows("ResourceHandle == $RH", &handles[i]);
        response->addResult(&handles[i], nullptr);
        removed = true;
        if (rcp->isBoundTo()) bound.push_back(handles[i]);
        if (assoc) assoc->deleteRHfromTable(2, &handles[i]);
        rcp->deleteRcp();
      } catch (const std::exception& e) {
        ErrHolder m(RMMapExceptionToError(e));
        erTraceError("EventResponseRccp::undefineResources", m.e);
        response->addResult(&handles[i], m.e);
      }
    }
  }
  response->done();
  if (removed) {
    int id = 1;
    reportDynAttributeValues(&id, 1, nullptr);
  }
  if (!bound.empty()) notifyResourcesUndefined(bound.data(), unsigned(bound.size()));
}

int EventResponseRccp::StartUp(AssociationRccp* association) {
  cmdThreads_.start(rmcp_);
  condition_ = dynamic_cast<ERAuditSink*>(rmcp_->findRccpByName(kConditionClass));
  return association ? association->StartUp() : 512;
}

int EventResponseRccp::QueueEvent(Event* event) {
  // The record is this call's from here on; it holds one reference of its own while the
  // commands are chosen, so that a command thread that is quick cannot delete it meanwhile.
  event->refCount.fetch_add(1);
  auto* rcp = static_cast<EventResponseRcp*>(findAndReserveRcp(event->getEventResponseRH()));
  if (rcp == nullptr) {
    ErrHolder e(erPkg(RM_ERR_BAD_HANDLE, ERRM_NO_HANDLE));
    erTraceError("QueueEvent", e.e);
    releaseEvent(event);
    return 0;
  }
  RMBaseTable* view = nullptr;
  try {
    const char* cols[] = {"Name"};
    sr_param_t p = handleParam(event->getEventResponseRH());
    view = resourceTable_->openView(cols, 1, "ResourceHandle == $RH", &p, 1);
    if (view->select() == 0) {
      ErrHolder e(erPkg(RM_ERR_BAD_HANDLE, ERRM_NO_HANDLE));
      erTraceError("QueueEvent", e.e);
    } else {
      ValueHolder name;
      name.type = QK_CHAR_PTR;
      view->getRowValuesV(0, 1, "Name", &name.value);
      event->setEventResponseName(name.value.ptr_char);
      int count = 0;
      rcp->RunCommands(event, &count);
    }
    view->freeSelection();
    rmcp_->getTree()->closeTable(view);
  } catch (const std::exception& e) {
    if (view) {
      view->freeSelection();
      rmcp_->getTree()->closeTable(view);
    }
    erTraceErrorText("QueueEvent", e.what());
  }
  releaseEvent(event);
  rcp->unreserve();
  return 0;
}

// ---- resource control point ------------------------------------------------------------------

EventResponseRcp::EventResponseRcp(const qk_resource_handle_t* handle, EventResponseRccp* rccp)
    : RMRcp(handle, rccp, 1), er_(rccp) {}

void EventResponseRcp::setAttributeValues(RMAttributeIdResponse* response,
                                          rm_attribute_value* values, unsigned n) {
  std::vector<rm_attribute_value> notify;
  bool stored = false;
  {
    std::unique_lock<std::shared_mutex> g(er_->classLock());
    std::set<int> met;
    std::vector<RMColumn> cols;
    for (unsigned i = 0; i < n; ++i) {
      const rm_attribute_value& v = values[i];
      int id = v.rm_attribute_id;
      ErrHolder err;
      if (id < 0 || id > ER_ATTR_NODEIDS)
        err.e = erPkg(RM_ERR_BAD_ATTR, ERRM_BAD_ATTR);
      else if (met.count(id))
        err.e = erPkg(RM_ERR_TWICE, ERRM_TWICE, erPersResAttrs[id].name);
      else if (erPersResAttrs[id].properties & RM_PROP_READ_ONLY)
        err.e = erPkg(RM_ERR_READ_ONLY, ERRM_READ_ONLY, erPersResAttrs[id].name);
      else if (v.rm_data_type != erPersResAttrs[id].dataType)
        err.e = erPkg(RM_ERR_BAD_TYPE, ERRM_WRONG_TYPE, erPersResAttrs[id].name);
      else {
        met.insert(id);
        if (id == ER_ATTR_NAME)
          er_->validateResourceName(v.rm_value.ptr_char, err.place());
        else if (id == ER_ATTR_ACTIONS && !erEmptyActions(v.rm_value.ptr_array))
          er_->ValidateActions(v, "setAttributeValues", err.place());
      }
      if (err.e) {
        erTraceError("EventResponseRcp::setAttributeValues", err.e);
        response->addResult(id, err.e);
        continue;
      }
      cols.push_back({erPersResAttrs[id].name, v.rm_data_type, v.rm_value});
      if (testNotificationFlag(id)) notify.push_back(v);
    }
    if (!cols.empty()) {
      try {
        er_->getResourceTable()->setValuesByKey(getResourceHandle(), cols.data(),
                                                unsigned(cols.size()));
        stored = true;
      } catch (const std::exception& e) {
        ErrHolder m(RMMapExceptionToError(e));
        erTraceError("EventResponseRcp::setAttributeValues", m.e);
        for (auto& c : cols)
          for (int id = 0; id <= ER_ATTR_NODEIDS; ++id)
            if (std::strcmp(c.name, erPersResAttrs[id].name) == 0) response->addResult(id, m.e);
        notify.clear();
      }
    }
  }
  response->done();
  if (!notify.empty())
    notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
  if (stored && testMonitoringFlag(0)) {
    pendingDynChanges_ |= 1;
    int id = 0;
    reportDynAttributeValues(&id, 1, nullptr);
  }
}

void EventResponseRcp::reportDynAttributeValues(int* ids, unsigned n,
                                                RMAttributeValueResponse* response) {
  reportPendingChanges(this, pendingDynChanges_, ids, n, response);
}

void EventResponseRcp::RunCommands(Event* event, int* count) {
  ColumnHolder c;
  c.cols.push_back({"Actions", QK_SD_PTR_ARRAY, {}});
  er_->getResourceTable()->getValuesByKey(getResourceHandle(), c.cols.data(), 1);
  const qk_array_t* actions = c.cols[0].value.ptr_array;
  if (erEmptyActions(actions)) {
    erTrace("RunCommands: event response %s has no actions", event->getEventResponseName());
    return;
  }
  ERCommandQ* q = er_->commandThreads().queue();
  if (q == nullptr) {
    erTraceErrorText("RunCommands", "the command threads are not started");
    return;
  }
  for (uint32_t i = 0; i < actions->count; ++i) {
    const qk_structured_data_t* a = actions->elements[i].ptr_sd;
    if (!erActionApplies(a, *event->getEventFlags(), event->getEventTimestamp()->tv_sec)) continue;
    const qk_sd_element_t* f = a->elements;
    uint32_t mask = RunCommand::kKeepStderr;
    if (f[ACT_STDOUT].value.val_uint32 != 0) mask |= RunCommand::kKeepStdout;
    auto* cmd =
        new RunCommand(er_->auditSink(), event->getEventTypeMsgId(), event->getConditionName(),
                       f[ACT_COMMAND].value.ptr_char, event->getEventResponseName(),
                       event->getEventTimestamp(), f[ACT_CHECK_RC].value.val_uint32,
                       f[ACT_RC].value.val_int32, f[ACT_ENVLIST].value.ptr_array, event, mask, 512);
    event->refCount.fetch_add(1);
    ++*count;
    q->AddRunCommand(cmd);
  }
}

}  // namespace errm
