// The condition resource control point: its row, its event registration with qord (counted
// users, forced re-registration after a change), MonitorStatus and EventOccurred, and the
// framework's requests for one condition.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/cu/cu_expr.h"
#include "platform/cu/cu_rsrc.h"
#include "rm/er/core/er_common.h"
#include "rm/er/core/er_cond.h"
#include "rm/er/core/er_event.h"
#include "rm/er/core/er_rmcp.h"
#include "rm/er/core/errm_msgtbl.h"

namespace errm {

using namespace talm_rmf;

namespace {

// The values read of one row: freed when the list goes (id 0 is the control point's own).
struct RowValues {
  std::vector<rm_attribute_value> v;
  ~RowValues() {
    for (auto& x : v)
      if (x.rm_attribute_id != CD_ATTR_HANDLE) cu_free_value_1(x.rm_data_type, &x.rm_value);
  }
  // Returns null for an id that was never put in the list. The callers here dereference the result
  // directly because they ask only for ids they listed themselves.
  const rm_attribute_value* get(int id) const {
    for (auto& x : v)
      if (x.rm_attribute_id == id) return &x;
    return nullptr;
  }
};

}  // namespace

ConditionRcp::ConditionRcp(const qk_resource_handle_t* handle, ConditionRccp* rccp)
    : RMRcp(handle, rccp, 1), cd_(rccp) {}

// The registration handed qord this object's address as the callback argument, so it has to end
// before the memory goes. unregQOR_I is called directly, without log entry or status update, and
// if it fails the loop polls once a second until the scope's dispatch reports completion.
ConditionRcp::~ConditionRcp() {
  if (registeredFlag == 1 && cd_->sessEventCBCompleted(scope) != 1) {
    ErrHolder e;
    if (unregQOR_I(cd_->getSessHndl(scope), e.place()) != 0)
      // No callback of the registration may come once the object is gone: wait for the end of
      // the scope's dispatch.
      while (cd_->sessEventCBCompleted(scope) != 1) sleep(1);
  }
  freeEventOccur();
}

// ---- the row ----------------------------------------------------------------------------------

int ConditionRcp::getPersResourceAttrsFromTable(rm_attribute_value* values, unsigned n,
                                                cu_error_t** error) {
  return readRowValues(cd_->getResourceTable(), getResourceHandle(), cdPersResAttrs, CD_ATTR_HANDLE,
                       values, n, "ConditionRcp::getPersResourceAttrsFromTable", 290, error);
}

int ConditionRcp::setPersResourceAttrsToTable(rm_attribute_value* values, unsigned n,
                                              cu_error_t** error) {
  return writeRowValues(cd_->getResourceTable(), getResourceHandle(), cdPersResAttrs,
                        CD_ATTR_HANDLE, values, n, "ConditionRcp::setPersResourceAttrsToTable", 291,
                        error);
}

// The registration is dropped before the row is deleted, both under the class mutex.
// COND_REG_FORCE drops it whatever the user counts are and leaves the counts as they stand. A
// table exception is turned into an error object and return code 289, after releasing whatever
// *error held.
int ConditionRcp::undefineThisFromTable(cu_error_t** error) {
  std::lock_guard<std::recursive_mutex> g(cd_->classMutex());
  if (users() > 0) unregQOR(error, COND_REG_FORCE | COND_REG_LOG);
  try {
    cd_->getResourceTable()->deleteRows("ResourceHandle == $RH", getResourceHandle());
  } catch (const std::exception& e) {
    cu_rel_error_1(*error);
    *error = RMMapExceptionToError(e);
    return 289;
  }
  return 0;
}

// ---- registration -----------------------------------------------------------------------------

int ConditionRcp::regQOR(cu_error_t** error, unsigned options) {
  std::lock_guard<std::recursive_mutex> g(cd_->classMutex());
  if (isDeleted()) return 0;
  // A forced call skips the counting, so that setAttributeValues can unregister and register again
  // without changing who uses the condition.
  if (!(options & COND_REG_FORCE)) {
    bool first = false;
    if (options & COND_REG_ASSOC) first |= ++assocCount == 1;
    if (options & COND_REG_MONITOR) first |= ++monitorCount == 1;
    // The status has a bit for each kind of user, so it must be refreshed when the first of a kind
    // arrives, even if the early return below finds that another user is already there.
    if (first) updateMonitorStatus(0);
    if (users() > 1) return 0;
  }
  int sc = scope;
  bool started = false;
  if (cd_->getSessStatus(sc) != 1) {
    started = cd_->startSession(sc) != nullptr;
    // Without a session the condition keeps its users but stays unregistered. That is the state
    // regAdjust looks for, so a later call of it can still make the registration.
    if (cd_->getSessStatus(sc) == 3) {
      if (options & COND_REG_LOG)
        cd_->packLog(this, ER_TPL_NO_SESSION, nullptr, nullptr, nullptr, nullptr);
      updateMonitorStatus(0);
      return 0;
    }
    // The callback thread is assigned only by the call that started the session; a session found
    // running is left as it is.
    if (started) cd_->assignEventCBthread(sc);
  }
  *error = nullptr;
  int rc = regQOR_I(cd_->getSessHndl(sc), error);
  // With COND_REG_LOG the error text goes into the log entry and the error is released here, so
  // the caller gets a null *error. Without that option the error is left for the caller to
  // release.
  if (options & COND_REG_LOG) {
    if (rc == 0) {
      cd_->packLog(this, ER_TPL_STARTED, nullptr, nullptr, nullptr, nullptr);
    } else {
      std::string text = cu_errmsg_text(*error);
      cd_->packLog(this, ER_TPL_START_FAILED, nullptr, nullptr, *error ? text.c_str() : nullptr,
                   nullptr);
      cu_rel_error_1(*error);
      *error = nullptr;
    }
  }
  updateMonitorStatus(0);
  return 0;
}

// Makes one registration from the stored row, with no counting, logging or status update; regQOR
// and regAdjust do those around it. Each failure path leaves registeredFlag at 0, so the condition
// stays eligible for a later attempt.
int ConditionRcp::regQOR_I(vk_session_t session, cu_error_t** error) {
  monitorError = 0;
  RowValues row;
  row.v = {{CD_ATTR_CLASS, QK_CHAR_PTR, {}},
           {CD_ATTR_SELECTION, QK_CHAR_PTR, {}},
           {CD_ATTR_EXPR, QK_CHAR_PTR, {}},
           {CD_ATTR_REARM, QK_CHAR_PTR, {}},
           {CD_ATTR_NODENAMES, QK_CHAR_PTR_ARRAY, {}}};
  if (getPersResourceAttrsFromTable(row.v.data(), unsigned(row.v.size()), error) != 0) {
    registeredFlag = 0;
    return 290;
  }
  // These pointers lead into the values owned by row, so row must outlive the registration call
  // below.
  const char* cls = row.get(CD_ATTR_CLASS)->rm_value.ptr_char;
  const char* sel0 = row.get(CD_ATTR_SELECTION)->rm_value.ptr_char;
  const char* expr = row.get(CD_ATTR_EXPR)->rm_value.ptr_char;
  const char* rearm = row.get(CD_ATTR_REARM)->rm_value.ptr_char;
  // The selection is copied because buildRegSelStr works the node names into it. If the result is
  // still empty, a null pointer is passed to qord instead of an empty string.
  std::string sel = sel0 ? sel0 : "";
  buildRegSelStr(sel, row.get(CD_ATTR_NODENAMES)->rm_value.ptr_array);
  // An empty rearm expression in the row counts as none. It must become null before the options
  // are built, or the rearm option would be set with nothing to evaluate: "" gives immediate
  // evaluation alone, "x > 5" gives both options.
  if (rearm && *rearm == '\0') rearm = nullptr;
  uint32_t options =
      uint32_t(VK_REG_OPTS_IMMED_EVAL) | (rearm ? uint32_t(VK_REG_OPTS_REARM_EVENT) : 0u);
  std::vector<const char*> ret;
  // The class is examined through the local session even if the registration goes to another
  // scope. Name and NodeNameList are requested only where the class has them, since asking for an
  // attribute it lacks could make the registration fail.
  vk_session_t local = cd_->getSessHndl(ER_SCOPE_LOCAL);
  if (isPattrExisted(local, cls, "Name", 0)) ret.push_back("Name");
  if (isPattrExisted(local, cls, "NodeNameList", 0)) ret.push_back("NodeNameList");
  vk_reg_event_rsp_t* r = nullptr;
  // A missing session is turned into an error code, so it takes the same failure path as a refused
  // call. Passing this as the callback argument ties the registration to the object's lifetime.
  int rc = session ? vk_reg_event_select_bp_2(
                         session, &r, options, cls, sel.empty() ? nullptr : sel.c_str(),
                         ret.empty() ? nullptr : ret.data(), uint32_t(ret.size()), expr, rearm,
                         &cond_event_cb, this)
                   : int(VK_EBADSESSION);
  // Success needs both levels: the call itself must return 0 and the response must carry no error
  // of its own. In the failure path below, the error is packaged before the response is freed
  // because its text lies in the response.
  if (rc == 0 && r && r[0].vk_error.vk_errnum == 0) {
    registrationId = r[0].vk_reg_id;
    registeredFlag = 1;
    vk_free_response_1(r);
    return 0;
  }
  registrationId = 0;
  registeredFlag = 0;
  if (rc == 0 && r)
    *error = erPkg(ER_ERR_QOR, ERRM_QOR_ERROR,
                   r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : "");
  else
    *error = erPkg(ER_ERR_QOR, ERRM_QOR_ERROR,
                   session ? currentErrorText().c_str() : "no session to qord");
  vk_free_response_1(r);
  erTraceError("ConditionRcp::regQOR_I", *error);
  return 307;
}

// Takes a user away and ends the registration once none is left. A removal with no matching user
// returns 309. As in regQOR, a refusal by qord still gives 0 and is visible in the log entry or in
// *error.
int ConditionRcp::unregQOR(cu_error_t** error, unsigned options) {
  std::lock_guard<std::recursive_mutex> g(cd_->classMutex());
  if (isDeleted()) return 0;
  if (!(options & COND_REG_FORCE)) {
    if (users() <= 0) return 309;
    bool last = false;
    if (options & COND_REG_ASSOC) {
      if (assocCount <= 0) return 309;
      last |= --assocCount == 0;
    }
    if (options & COND_REG_MONITOR) {
      if (monitorCount <= 0) return 309;
      last |= --monitorCount == 0;
    }
    if (last) updateMonitorStatus(0);
    // Other users still need the events, so the registration stays; only the status bit of the
    // departed kind has changed.
    if (users() > 0) return 0;
  }
  if (registeredFlag == 1) {
    int rc = unregQOR_I(cd_->getSessHndl(scope), error);
    if (options & COND_REG_LOG) {
      if (rc == 0) {
        cd_->packLog(this, ER_TPL_STOPPED, nullptr, nullptr, nullptr, nullptr);
      } else {
        std::string text = cu_errmsg_text(*error);
        cd_->packLog(this, ER_TPL_STOP_FAILED, nullptr, nullptr, *error ? text.c_str() : nullptr,
                     nullptr);
        cu_rel_error_1(*error);
        *error = nullptr;
      }
    }
  }
  {
    // The class mutex is already held when mu_ is taken, the same order as in setAttributeValues.
    // Keep to it, since the reverse order elsewhere could deadlock.
    std::lock_guard<std::recursive_mutex> r(mu_);
    occurred_ = 0;
  }
  // Option 64 empties the node list even when users remain, as after a forced call, so errors of
  // the ended registration do not linger in the status.
  updateMonitorStatus(64);
  return 0;
}

int ConditionRcp::unregQOR_I(vk_session_t session, cu_error_t** error) {
  if (registeredFlag != 1) return 0;
  vk_unreg_event_rsp_t* r = nullptr;
  int rc = session ? vk_unreg_event_bp_1(session, &r, registrationId) : int(VK_EBADSESSION);
  // The state is cleared before the result is examined. Even when qord reports a failure the
  // condition counts as unregistered here, and a second call returns 0 at once without contacting
  // qord.
  registrationId = 0;
  registeredFlag = 0;
  monitorError = 0;
  if (rc == 0 && r && r[0].vk_error.vk_errnum == 0) {
    vk_free_response_1(r);
    return 0;
  }
  if (rc == 0 && r)
    *error = erPkg(ER_ERR_QOR, ERRM_QOR_ERROR,
                   r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : "");
  else
    *error = erPkg(ER_ERR_QOR, ERRM_QOR_ERROR,
                   session ? currentErrorText().c_str() : "no session to qord");
  vk_free_response_1(r);
  erTraceError("ConditionRcp::unregQOR_I", *error);
  return 308;
}

// Makes up a registration for a condition that has users but none in place, for instance after
// rptSessLost. A token scope of 0 matches conditions of all scopes; otherwise the scopes must be
// equal.
int ConditionRcp::regAdjust(const regAdjustToken* token) {
  if (isDeleted() || users() <= 0 || registeredFlag == 1) return 0;
  if (token->scope != 0 && token->scope != scope) return 0;
  int sc = scope;
  vk_session_t h = cd_->getSessStatus(sc) == 1 ? cd_->getSessHndl(sc) : nullptr;
  if (h == nullptr) {
    h = cd_->startSession(sc);
    // No session yet: nothing is logged or changed, so the condition still qualifies at the next
    // call.
    if (h == nullptr) return 0;
    cd_->assignEventCBthread(sc);
  }
  ErrHolder e;
  if (regQOR_I(h, e.place()) == 0) {
    cd_->packLog(this, ER_TPL_RESUMED, nullptr, nullptr, nullptr, nullptr);
  } else {
    std::string text = cu_errmsg_text(e.e);
    cd_->packLog(this, ER_TPL_START_FAILED, nullptr, nullptr, e.e ? text.c_str() : nullptr,
                 nullptr);
  }
  updateMonitorStatus(0);
  return 0;
}

int ConditionRcp::rptSessLost(const rptSessLostToken* token) {
  if (isDeleted() || token->scope != scope || users() <= 0) return 0;
  if (cd_->getSessHndl(ER_SCOPE_LOCAL))
    cd_->packLog(this, ER_TPL_NO_SESSION, nullptr, nullptr, nullptr, nullptr);
  // The flag is dropped without a call to qord, as the session that held the registration is lost.
  // This makes regAdjust pick the condition up again. The old registrationId may stay, because
  // queryEventStatus and unregQOR_I check the flag before using it.
  registeredFlag = 0;
  updateMonitorStatus(0);
  return 0;
}

// ---- MonitorStatus and EventOccurred ----------------------------------------------------------

void ConditionRcp::updateMonitorStatus(int options) {
  // Rebuilds the status bits from the counts, the registration and the node errors. With two
  // monitoring users, no association and no registration the result is 2 + 16 = 18; once
  // registered without error it falls to 2. One association, registered, with a node in error
  // gives 1 + 4 = 5.
  std::lock_guard<std::recursive_mutex> g(mu_);
  // The list has to be cleaned before getErrCount is read below, or stale node errors would still
  // set bit 4.
  if (users() <= 0 || (options & 64)) nodes_.cleanNodeList();
  bool bad = registeredFlag != 1 || monitorError != 0;
  int bits = 0;
  if (assocCount != 0) bits |= 1;
  if (monitorCount != 0) bits |= 2;
  if (nodes_.getErrCount() > 0) bits |= 4;
  if (assocCount != 0 && bad) bits |= 8;
  if (monitorCount != 0 && bad) bits |= 16;
  bool changed = bits != status_;
  status_ = bits;
  // An unchanged status is not reported again unless option 32 asks for it, and in either case
  // only while MonitorStatus is being monitored.
  if ((changed || (options & 32)) && testMonitoringFlag(CD_DYN_MONITOR_STATUS)) {
    int id = CD_DYN_MONITOR_STATUS;
    reportDynAttributeValues(&id, 1, nullptr);
  }
}

// Resets the fields without freeing value_, so on an object that holds a value it must be reached
// through freeEventOccur; otherwise that structure leaks.
void ConditionRcp::initEventOccur() {
  occurred_ = errNum_ = flags_ = 0;
  sec_ = usec_ = 0;
  errMsg_.clear();
  resourceName_.clear();
  nodeName_.clear();
  haveHandle_ = haveName_ = haveNode_ = haveMsg_ = false;
  valueType_ = QK_UNKNOWN;
  value_ = nullptr;
}

// May be called repeatedly, since the reset leaves value_ null. Callers that can meet other
// threads hold mu_ while the fields change.
void ConditionRcp::freeEventOccur() {
  if (value_) {
    qk_value_t v{};
    v.ptr_sd = value_;
    cu_free_value_1(QK_SD_PTR, &v);
  }
  initEventOccur();
}

// Replaces the previous event as a whole under mu_, so that a report never mixes two events.
// Names, message and handle are copied into the object, and the value becomes a structure the
// object owns until freeEventOccur.
void ConditionRcp::updateEventOccur(const eventOccur* ev) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  freeEventOccur();
  occurred_ = 1;
  errNum_ = ev->errNum;
  flags_ = ev->flags;
  sec_ = ev->sec;
  usec_ = ev->usec;
  // The assignments inside the conditions are intended: they record whether a name came with the
  // event, so the have flag is set either way.
  if ((haveName_ = ev->resourceName != nullptr)) resourceName_ = ev->resourceName;
  if ((haveNode_ = ev->nodeName != nullptr)) nodeName_ = ev->nodeName;
  // The library's invalid handle counts as no handle.
  if (ev->handle && !cu_rsrcs_are_same_1(ev->handle, cu_ptr_invld_rsrc_hndl_1)) {
    handle_ = *ev->handle;
    haveHandle_ = true;
  }
  if (ev->kind == 1 && ev->errMsg) {
    errMsg_ = ev->errMsg;
    haveMsg_ = true;
  } else if (ev->kind == 0 && ev->attr) {
    valueType_ = ev->attr->vk_at_dtype;
    value_ = ERrmQkValueToSD(ev->attr->vk_at_dtype, &ev->attr->vk_at_value);
  }
  if (testMonitoringFlag(CD_DYN_EVENT_OCCURRED)) {
    int id = CD_DYN_EVENT_OCCURRED;
    reportDynAttributeValues(&id, 1, nullptr);
  }
}

// With a response the values answer that request; with null they go out as a notification. Ids
// that are repeated, out of range or not monitored are skipped silently, and if none remain
// nothing is sent.
void ConditionRcp::reportDynAttributeValues(int* ids, unsigned n,
                                            RMAttributeValueResponse* response) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::set<int> met;
  std::vector<rm_attribute_value> v;
  std::vector<void*> blocks;  // structures and arrays built here (what they point to is lent)
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (id < 0 || id > 2 || met.count(id) || !testMonitoringFlag(id)) continue;
    met.insert(id);
    qk_value_t x{};
    if (id == CD_DYN_CONFIG) {
      // Reading the mark also clears it, so a change is reported as 1 once and later reports give
      // 0 until the next change.
      x.val_uint32 = configChanged_.exchange(0);
      v.push_back({id, QK_UINT32, x});
      continue;
    }
    SdBuilder b;
    if (id == CD_DYN_MONITOR_STATUS) {
      b.addInt32(status_);
      int count = 0;
      qk_array_t *names = nullptr, *codes = nullptr;
      nodes_.getNamesCodes(count, names, codes);
      qk_value_t nv{}, cv{};
      // The library's shared empty array stands in when there are no nodes. It is not added to
      // blocks, because it must not be freed below.
      nv.ptr_array = names ? names : cu_ptr_empty_array_1;
      cv.ptr_array = codes ? codes : cu_ptr_empty_array_1;
      if (names) blocks.push_back(names), blocks.push_back(codes);
      b.add(QK_CHAR_PTR_ARRAY, nv);
      b.add(QK_INT32_ARRAY, cv);
    } else {
      // Receivers find the fields by position: ten fixed ones, then the elements of the event's
      // value from index 10 on. Missing texts are therefore sent as "" and a missing handle as the
      // invalid handle instead of being left out.
      b.addInt32(occurred_);
      b.addInt32(errNum_);
      b.addText(haveMsg_ ? errMsg_.c_str() : "");
      b.addInt32(flags_);
      b.addInt64(sec_);
      b.addInt64(usec_);
      qk_value_t hv{};
      hv.ptr_rsrc_handle = haveHandle_ ? &handle_ : cu_ptr_invld_rsrc_hndl_1;
      b.add(QK_RSRC_HANDLE_PTR, hv);
      b.addInt32(value_ ? int32_t(valueType_) : 0);
      b.addText(haveName_ ? resourceName_.c_str() : "");
      b.addText(haveNode_ ? nodeName_.c_str() : "");
      for (uint32_t k = 0; value_ && k < value_->count; ++k) {
        const qk_sd_element_t& e = value_->elements[k];
        qk_data_type_t t = e.data_type;
        // An element whose type lies outside these ranges is replaced by an empty text, so the
        // elements after it keep their positions.
        bool keep = t == QK_UNKNOWN || (t >= QK_INT32 && t <= QK_CHAR_PTR) ||
                    (t >= QK_INT32_ARRAY && t <= QK_CHAR_PTR_ARRAY);
        if (keep)
          b.add(t, e.value);
        else
          b.addText("");
      }
    }
    qk_structured_data_t* sd = b.make();
    blocks.push_back(sd);
    x.ptr_sd = sd;
    v.push_back({id, QK_SD_PTR, x});
  }
  if (!v.empty()) {
    if (response)
      response->addValues(v.data(), unsigned(v.size()));
    else
      notifyDynamicResourceAttrsModified(v.data(), unsigned(v.size()));
  }
  // The values in v point into these blocks, so they are freed only after sending. Texts and
  // arrays inside them are lent by the object, which is why mu_ is held to the end.
  for (void* p : blocks) std::free(p);
}

// Answers with a single number: 312 if the condition is not registered, 313 if there is no session
// or the query call fails, otherwise qord's own error number for the registration. The class mutex
// keeps the session and registration id from changing during the query and is released before
// answering.
void ConditionRcp::queryEventStatus(RMActionResponse* response, int action, qk_structured_data_t*) {
  int32_t result;
  {
    std::lock_guard<std::recursive_mutex> g(cd_->classMutex());
    if (registeredFlag != 1) {
      result = 312;
    } else {
      vk_query_event_rsp_t* r = nullptr;
      vk_session_t s = cd_->getSessHndl(scope);
      if (s == nullptr || vk_query_event_bp_2(s, &r, registrationId) != 0 || r == nullptr)
        result = 313;
      else
        result = r[0].vk_error.vk_errnum;
      vk_free_response_1(r);
    }
  }
  SdBuilder b;
  b.addInt32(result);
  qk_structured_data_t* sd = b.make();
  response->addResult(action, sd);
  std::free(sd);
}

// ---- requests ---------------------------------------------------------------------------------

void ConditionRcp::getAttributeValues(RMAttributeValueResponse* response, int* ids, unsigned n) {
  // The mutex spans both the deletion check and the base class's read, so undefineThisFromTable
  // cannot remove the row in between.
  std::lock_guard<std::recursive_mutex> g(cd_->classMutex());
  if (isDeleted()) {
    ErrHolder e(erPkg(RM_ERR_BAD_HANDLE, ERRM_NO_HANDLE));
    for (unsigned i = 0; i < n; ++i) response->addError(ids[i], e.e);
    response->done();
    return;
  }
  RMRcp::getAttributeValues(response, ids, n);
}

void ConditionRcp::invokeAction(RMActionResponse* response, int actionId,
                                qk_structured_data_t* input) {
  if (actionId == 0) {
    queryEventStatus(response, 0, input);
  } else {
    ErrHolder e(erPkg(RM_ERR_NOT_SUPPORTED, ERRM_BAD_ACTION, actionId, kConditionClass));
    response->addError(actionId, e.e);
  }
  response->done();
}

void ConditionRcp::startMonitoringResourceAttrs(RMAttributeValueResponse* response,
                                                rm_monitoring_data* data, unsigned n) {
  std::vector<int> started;
  bool occurred = false;
  for (unsigned i = 0; i < n; ++i) {
    int id = data[i].rm_attribute_id;
    if (id < 0 || id > 2) {
      ErrHolder e(erPkg(RM_ERR_BAD_ATTR, ERRM_BAD_ATTR));
      response->addError(id, e.e);
      continue;
    }
    // The flag must be set before the report below, because reportDynAttributeValues skips ids
    // that are not monitored.
    setMonitoringFlag(id);
    started.push_back(id);
    occurred |= id == CD_DYN_EVENT_OCCURRED;
  }
  if (!started.empty())
    reportDynAttributeValues(started.data(), unsigned(started.size()), response);
  response->done();
  // Of the three dynamic attributes only EventOccurred needs a registration. It is made after the
  // response is done, so the requester does not wait for a session to start. The request adds one
  // monitoring user even if it names the attribute twice.
  if (occurred) {
    ErrHolder e;
    regQOR(e.place(), COND_REG_MONITOR | COND_REG_LOG);
  }
}

void ConditionRcp::stopMonitoringResourceAttrs(RMAttributeIdResponse* response, int* ids,
                                               unsigned n) {
  bool occurred = false;
  for (unsigned i = 0; i < n; ++i) {
    int id = ids[i];
    if (id < 0 || id > 2) {
      ErrHolder e(erPkg(RM_ERR_BAD_ATTR, ERRM_BAD_ATTR));
      erTraceError("ConditionRcp::stopMonitoringResourceAttrs", e.e);
      response->addResult(id, e.e);
      continue;
    }
    clearMonitoringFlag(id);
    occurred |= id == CD_DYN_EVENT_OCCURRED;
    response->addResult(id, nullptr);
  }
  // Takes back the one user that startMonitoringResourceAttrs added; the registration ends if it
  // was the last. The result is ignored, so a stop without a matching start has no effect on the
  // answer.
  if (occurred) {
    ErrHolder e;
    unregQOR(e.place(), COND_REG_MONITOR | COND_REG_LOG);
  }
  response->done();
}

// Checks each value, then the combination the row would have after the write, and only then writes
// and registers again. Apart from a bad Scope, one refused value keeps the whole request from
// being written. The class mutex is held from the checks to the re-registration, so the row cannot
// change in between through the other methods that take it.
void ConditionRcp::setAttributeValues(RMAttributeIdResponse* response, rm_attribute_value* values,
                                      unsigned n) {
  std::vector<rm_attribute_value> notify;
  bool wrote = false;
  {
    std::lock_guard<std::recursive_mutex> g(cd_->classMutex());
    if (isDeleted()) {
      ErrHolder e(erPkg(RM_ERR_BAD_HANDLE, ERRM_NO_HANDLE));
      for (unsigned i = 0; i < n; ++i) response->addResult(values[i].rm_attribute_id, e.e);
      response->done();
      return;
    }
    bool failed = false;
    std::set<int> given;
    std::vector<rm_attribute_value> writes;
    const rm_attribute_value* byId[CD_ATTR_COUNT] = {};
    bool regAttr = false;
    for (unsigned i = 0; i < n; ++i) {
      const rm_attribute_value& v = values[i];
      int id = v.rm_attribute_id;
      ErrHolder e;
      bool refuseOnly = false;
      // The order matters: the range tests must come before id is used as an index into
      // cdPersResAttrs, and the type test before the value is read as that type.
      if (given.count(id))
        e.e = erPkg(RM_ERR_TWICE, ERRM_TWICE,
                    id >= 0 && id < CD_ATTR_COUNT ? cdPersResAttrs[id].name : "");
      else if (id < 0 || id >= CD_ATTR_COUNT)
        e.e = erPkg(RM_ERR_BAD_ATTR, ERRM_BAD_ATTR);
      else if (cdPersResAttrs[id].properties & RM_PROP_READ_ONLY)
        e.e = erPkg(RM_ERR_READ_ONLY, ERRM_READ_ONLY, cdPersResAttrs[id].name);
      else if (v.rm_data_type != cdPersResAttrs[id].dataType)
        e.e = erPkg(RM_ERR_BAD_TYPE, ERRM_WRONG_TYPE, cdPersResAttrs[id].name);
      else if (id == CD_ATTR_NAME)
        cd_->validateResourceName(v.rm_value.ptr_char, e.place());
      else if (id == CD_ATTR_IMMEDIATE && v.rm_value.val_uint32 > 1)
        e.e = erPkg(RM_ERR_BAD_VALUE, ERRM_BAD_IMMEDIATE);
      else if (id == CD_ATTR_SEVERITY && v.rm_value.val_uint32 > 2)
        e.e = erPkg(RM_ERR_BAD_VALUE, ERRM_BAD_SEVERITY);
      else if (id == CD_ATTR_SCOPE && v.rm_value.val_int32 != 1 && v.rm_value.val_int32 != 2 &&
               v.rm_value.val_int32 != 4) {
        e.e = erPkg(RM_ERR_BAD_VALUE, ERRM_BAD_SCOPE);
        refuseOnly = true;  // the other values of the request are still written
      }
      if (e.e) {
        erTraceError("ConditionRcp::setAttributeValues", e.e);
        response->addResult(id, e.e);
        // The loop goes on after a failure so that each bad value gets its own error, though
        // nothing will be written.
        if (!refuseOnly) failed = true;
        continue;
      }
      given.insert(id);
      byId[id] = &v;
      writes.push_back(v);
      if (testNotificationFlag(id)) notify.push_back(v);
      if (id == CD_ATTR_CLASS || id == CD_ATTR_SELECTION || id == CD_ATTR_EXPR ||
          id == CD_ATTR_REARM || id == CD_ATTR_NODENAMES)
        regAttr = true;
    }
    // Node names only with a scope beyond the local node.
    if (!failed && (byId[CD_ATTR_NODENAMES] || byId[CD_ATTR_SCOPE])) {
      // The half that the request leaves out comes from the present state. If the row holds node
      // names and the request sets only Scope to 1, the names are read from the row and Scope is
      // refused; names given while the scope is already 1 are refused in the same way.
      int32_t sc = byId[CD_ATTR_SCOPE] ? byId[CD_ATTR_SCOPE]->rm_value.val_int32 : scope.load();
      RowValues stored;
      const qk_array_t* names = nullptr;
      if (byId[CD_ATTR_NODENAMES]) {
        names = byId[CD_ATTR_NODENAMES]->rm_value.ptr_array;
      } else {
        stored.v = {{CD_ATTR_NODENAMES, QK_CHAR_PTR_ARRAY, {}}};
        ErrHolder e;
        if (getPersResourceAttrsFromTable(stored.v.data(), 1, e.place()) != 0) {
          response->addResult(CD_ATTR_SCOPE, e.e);
          failed = true;
        } else {
          names = stored.v[0].rm_value.ptr_array;
        }
      }
      if (!failed && sc == 1 && !IsEmptyArray(names)) {
        ErrHolder e(erPkg(RM_ERR_BAD_VALUE, ERRM_INVALID, "NodeNames"));
        if (byId[CD_ATTR_NODENAMES]) response->addResult(CD_ATTR_NODENAMES, e.e);
        if (byId[CD_ATTR_SCOPE]) response->addResult(CD_ATTR_SCOPE, e.e);
        failed = true;
      }
    }
    // Owns the attribute name found below. It is declared out here because writes and notify both
    // carry the bare pointer until the notification has been sent.
    ValueHolder dyn;
    if (!failed && regAttr) {
      RowValues stored;
      // Only the values missing from the request are read, so validation sees the row as it would
      // be after the write. A request with just a new expression reads the other four.
      for (int id :
           {CD_ATTR_CLASS, CD_ATTR_SELECTION, CD_ATTR_EXPR, CD_ATTR_REARM, CD_ATTR_NODENAMES})
        if (!byId[id]) stored.v.push_back({id, cdPersResAttrs[id].dataType, {}});
      ErrHolder e;
      auto answerAll = [&](const cu_error_t* err) {
        for (int id :
             {CD_ATTR_CLASS, CD_ATTR_SELECTION, CD_ATTR_EXPR, CD_ATTR_REARM, CD_ATTR_NODENAMES})
          if (byId[id]) response->addResult(id, err);
      };
      if (!stored.v.empty() && getPersResourceAttrsFromTable(
                                   stored.v.data(), unsigned(stored.v.size()), e.place()) != 0) {
        answerAll(e.e);
        failed = true;
      } else {
        auto val = [&](int id) -> const qk_value_t& {
          return byId[id] ? byId[id]->rm_value : stored.get(id)->rm_value;
        };
        if (cd_->validateQORregSyntax(val(CD_ATTR_CLASS).ptr_char, val(CD_ATTR_SELECTION).ptr_char,
                                      val(CD_ATTR_EXPR).ptr_char, val(CD_ATTR_REARM).ptr_char,
                                      val(CD_ATTR_NODENAMES).ptr_array, e.place()) != 0) {
          answerAll(e.e);
          failed = true;
        } else if (byId[CD_ATTR_EXPR]) {
          // The expression is compiled just to let getDynAttr pick out the attribute name. The
          // compiled form is dropped at once, and the name is added to the same write so that it
          // stays in step with the expression.
          char* attrName = nullptr;
          cu_expr_t* compiled = nullptr;
          cu_comp_expr_1(byId[CD_ATTR_EXPR]->rm_value.ptr_char, 2, &getDynAttr, &attrName,
                         &compiled);
          if (compiled) cu_free_expr_1(compiled);
          if (attrName) {
            dyn.type = QK_CHAR_PTR;
            dyn.value.ptr_char = attrName;
            rm_attribute_value d{CD_ATTR_DYNATTR, QK_CHAR_PTR, dyn.value};
            writes.push_back(d);
            if (testNotificationFlag(CD_ATTR_DYNATTR)) notify.push_back(d);
          }
        }
      }
    }
    if (failed || writes.empty()) {
      response->done();
      return;
    }
    ErrHolder e;
    if (setPersResourceAttrsToTable(writes.data(), unsigned(writes.size()), e.place()) != 0) {
      // The dynamic attribute name may have been added here rather than by the requester, so it is
      // answered only if the request contained it.
      for (auto& w : writes)
        if (w.rm_attribute_id != CD_ATTR_DYNATTR || byId[CD_ATTR_DYNATTR])
          response->addResult(w.rm_attribute_id, e.e);
      response->done();
      return;
    }
    wrote = true;
    if (regAttr || byId[CD_ATTR_NODENAMES] || byId[CD_ATTR_SCOPE]) {
      {
        // The recorded event came from the former registration settings and would mislead beside
        // the new ones.
        std::lock_guard<std::recursive_mutex> r(mu_);
        freeEventOccur();
      }
      if (users() > 0) {
        ErrHolder u, r;
        // The old registration must end before scope changes, because unregQOR finds the session
        // through it. Going from scope 1 to 4, the first call uses the session of 1 and the second
        // that of 4. If registering fails the write stays, and the log and MonitorStatus show the
        // failure.
        unregQOR(u.place(), COND_REG_FORCE | COND_REG_LOG);
        if (byId[CD_ATTR_SCOPE]) scope = byId[CD_ATTR_SCOPE]->rm_value.val_int32;
        regQOR(r.place(), COND_REG_FORCE | COND_REG_LOG);
      }
      // Without users the block above is skipped, but the new scope must still be in place for the
      // first one to come.
      if (byId[CD_ATTR_SCOPE]) scope = byId[CD_ATTR_SCOPE]->rm_value.val_int32;
    }
    response->done();
    if (!notify.empty())
      notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
  }
  // Done after the class mutex is released. The mark is set only while ConfigChanged is monitored,
  // and the report that follows consumes it.
  if (wrote && testMonitoringFlag(CD_DYN_CONFIG)) {
    configChanged_ = 1;
    int id = CD_DYN_CONFIG;
    reportDynAttributeValues(&id, 1, nullptr);
  }
}

}  // namespace errm
