/*
 * Keeps the table that links conditions to event responses and keeps the references on those
 * conditions in step with it. A row pairs a condition handle with a response handle and carries an
 * ActiveFlag; AssociationRcp is the in-memory object for one row, and its registered field records
 * whether it counts as holding a reference on the condition. Definition, removal, attribute
 * changes and the flag action all change the table first or read what they need from it, then call
 * regCondRcp or unregCondRcp on the condition class. When a condition fires, propagateEvent reads
 * the active rows back and queues one Event per response. Methods that change rows hold lockRccp
 * throughout, since table, object and reference must change together.
 */
#include "rm/er/core/er_assoc.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/cu/cu_rsrc.h"
#include "rm/er/core/er_common.h"
#include "rm/er/core/er_cond.h"
#include "rm/er/core/er_response.h"
#include "rm/er/core/er_rmcp.h"
#include "rm/er/core/errm_msgtbl.h"

namespace errm {

using namespace talm_rmf;

namespace {

const char* const kClassPath = "/ZOV/Association/Class";
const char* const kResPath = "/ZOV/Association/Resources";
// defineResource agrees with this 0: when no ActiveFlag is given, its activate stays false and no
// condition is registered.
const uint32_t DefActiveFlag = 0;

// A null handle equals nothing, not even another null, so a caller that gets false can't conclude
// that both handles are present.
bool sameHandle(const qk_resource_handle_t* a, const qk_resource_handle_t* b) {
  return a && b && cu_rsrcs_are_same_1(a, b);
}

const char* const kNoErRccp = "The EventResponseRccp control point cannot be obtained.";

}  // namespace

const RMPersAttrDefn asPersClassAttrs[2] = {
    {"Variety", QK_UINT32, nullptr, 0, 0x32},
    {"ResourceType", QK_UINT32, nullptr, 0, 0x30},
};
// An attribute's id is its index here, and the code indexes this table directly by
// rm_attribute_id. The order must therefore match the AS_ATTR_ constants, and an id must be
// range-checked before it is used.
const RMPersAttrDefn asPersResAttrs[7] = {
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, 0, 0x32},
    {"Name", QK_CHAR_PTR, nullptr, 0, 0x0b},
    {"Variety", QK_UINT32, nullptr, 0, 0x32},
    {"ActiveFlag", QK_UINT32, &DefActiveFlag, 0, 0x0b},
    {"ConditionHandle", QK_RSRC_HANDLE_PTR, nullptr, 0, 0x07},
    {"EventResponseHandle", QK_RSRC_HANDLE_PTR, nullptr, 0, 0x07},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, 0, 0x2b},
};
// The position is the id passed to reportDynAttributeValues: defineResource reports 0,
// ResourceDefined, and the two removal methods report 1, ResourceUndefined.
const RMDynAttrDefn asDynClassAttrs[3] = {
    {"ResourceDefined", QK_NONE, RM_VT_QUANTUM, 1},
    {"ResourceUndefined", QK_NONE, RM_VT_QUANTUM, 1},
    {"ConfigChanged", QK_NONE, RM_VT_QUANTUM, 1},
};
const RMDynAttrDefn asDynResAttrs[1] = {{"ConfigChanged", QK_UINT32, RM_VT_STATE, 1}};
const uint8_t AssociationReqdAttrList[1] = {0x30};
const uint8_t AssociationInvAttrList[1] = {0x05};

// ---- class control point ----------------------------------------------------------------------

AssociationRccp::AssociationRccp(char* className, rm_object_type type, ERrmRmcp* rmcp)
    : RMRccp(className, type, rmcp), rmcp_(rmcp) {
  setAttributeTables(erTables(asPersClassAttrs, 2, asPersResAttrs, AS_ATTR_COUNT, asDynClassAttrs,
                              3, asDynResAttrs, 1));
  setErrorMaker(&erFamilyError, nullptr);
  // The callback creates a control point for the handle it is given and doesn't keep the pointer;
  // other methods get the object back through findRcpByHandle.
  erOpenClassTables(this, rmcp->getTree(), "AssociationRccp::AssociationRccp", kClassPath,
                    asPersClassAttrs, 2, kResPath, asPersResAttrs, AS_ATTR_COUNT, classTable_,
                    resourceTable_,
                    [this](qk_resource_handle_t* h) { new AssociationRcp(h, this); });
}

// The base class is made to let go of the resource table before that table is closed. With no tree
// there is nothing to close the tables with, and only the pointers are cleared.
AssociationRccp::~AssociationRccp() {
  setResourceTable(nullptr);
  if (RMTree* tree = rmcp_->getTree()) {
    tree->closeTable(classTable_);
    tree->closeTable(resourceTable_);
  }
  classTable_ = resourceTable_ = nullptr;
}

// Looked up by name on each call, and null when the class isn't there or has another type. Callers
// must test the result; most refuse with 512 or ERRM_NO_COND_RCCP, while deleteRHfromTable goes on
// without it.
ConditionRccp* AssociationRccp::condition() const {
  return dynamic_cast<ConditionRccp*>(rmcp_->findRccpByName(kConditionClass));
}
EventResponseRccp* AssociationRccp::eventResponse() const {
  return dynamic_cast<EventResponseRccp*>(rmcp_->findRccpByName(kEventResponseClass));
}

void AssociationRccp::enumerateResources(RMEnumResourcesResponse* response) {
  lockRccp l(this);
  RMRccp::enumerateResources(response);
}

void AssociationRccp::enumerateSelectResources(RMEnumResourcesResponse* response, char* selection) {
  lockRccp l(this);
  RMRccp::enumerateSelectResources(response, selection);
}

// Start-up is passed on to the condition class, whose return value becomes this one's; 512 means
// that there is no such class.
int AssociationRccp::StartUp() {
  ConditionRccp* cond = condition();
  if (cond == nullptr) {
    ErrHolder e(erPkg(ER_ERR_NO_COND_RCCP, ERRM_NO_COND_RCCP));
    erTraceError("AssociationRccp::StartUp", e.e);
    return 512;
  }
  return cond->StartUp();
}

// Brings the registered fields and the condition references in line with the stored flags. Each
// active row makes its own regCondRcp call: two active rows on one condition register it twice,
// and a row with ActiveFlag 0 just gets registered 0. The old value of registered isn't consulted,
// so each run registers the active rows anew. Only a missing condition class gives 512; other
// errors are traced and the result is 0.
int AssociationRccp::registerActiveRes() {
  lockRccp l(this);
  ConditionRccp* cond = condition();
  if (cond == nullptr) {
    ErrHolder e(erPkg(ER_ERR_NO_COND_RCCP, ERRM_NO_COND_RCCP));
    erTraceError("AssociationRccp::registerActiveRes", e.e);
    return 512;
  }
  unsigned rows = 0;
  try {
    rows = resourceTable_->select();
  } catch (const std::exception& e) {
    erTraceErrorText("AssociationRccp::registerActiveRes", e.what());
    return 0;
  }
  for (unsigned i = 0; i < rows; ++i) {
    ValueHolder rh, active, ch;
    rh.type = ch.type = QK_RSRC_HANDLE_PTR;
    active.type = QK_UINT32;
    // The try is inside the loop so that a row that can't be read is traced and the rows after it
    // are still registered.
    try {
      resourceTable_->getRowValuesV(i, 3, "ResourceHandle", &rh.value, "ActiveFlag", &active.value,
                                    "ConditionHandle", &ch.value);
      auto* rcp = static_cast<AssociationRcp*>(findRcpByHandle(rh.value.ptr_rsrc_handle));
      if (rcp == nullptr) {
        ErrHolder e(erPkg(RM_ERR_BAD_HANDLE, ERRM_NO_HANDLE));
        erTraceError("findRcpByHandle", e.e);
        continue;
      }
      if (active.value.val_uint32 == 1 && ch.value.ptr_rsrc_handle) {
        ErrHolder e;
        int rc = cond->regCondRcp(ch.value.ptr_rsrc_handle, e.place());
        // Only a successful registration is recorded. An association left at 0 here with a stored
        // flag of 1 gives nothing back when it is removed, and setAttributeValues tries to
        // register it again on its next successful change.
        rcp->registered = rc == 0 ? 1 : 0;
        if (rc != 0) erTraceError("AssociationRccp::registerActiveRes", e.e);
      } else {
        rcp->registered = 0;
      }
    } catch (const std::exception& e) {
      erTraceErrorText("AssociationRccp::registerActiveRes", e.what());
    }
  }
  resourceTable_->freeSelection();
  return 0;
}

// Returns 0 when no row has this pair, 514 when one has, and 546 when the table can't be read.
// Only the pair counts, not the name or the flag: with (C1, R1) stored, a second (C1, R1) is
// refused even if the first is inactive, while (C1, R2) passes. The caller must hold the lock
// until it has written its row, or the answer may be out of date by then.
int AssociationRccp::validateAssoUnique(const qk_resource_handle_t* condition,
                                        const qk_resource_handle_t* response, cu_error_t** error) {
  *error = nullptr;
  RMBaseTable* view = nullptr;
  unsigned found = 0;
  try {
    const char* cols[] = {"Name"};
    sr_param_t p[2] = {handleParam(condition), handleParam(response)};
    view =
        resourceTable_->openView(cols, 1, "ConditionHandle==$RH && EventResponseHandle==$RH", p, 2);
    found = view->select();
    view->freeSelection();
    rmcp_->getTree()->closeTable(view);
  } catch (const std::exception& e) {
    // view is still null if openView itself threw; otherwise the selection and the view are
    // released here, as they are on the normal path.
    if (view) {
      view->freeSelection();
      rmcp_->getTree()->closeTable(view);
    }
    *error = RMMapExceptionToError(e);
    erTraceError("AssociationRccp::validateAssoUnique", *error);
    return 546;
  }
  if (found) {
    *error = erPkg(ER_ERR_ASSOC_EXISTS, ERRM_ASSOC_EXISTS);
    erTraceError("AssociationRccp::validateAssoUnique", *error);
    return 514;
  }
  return 0;
}

int AssociationRccp::validateAssoRH(const qk_resource_handle_t* handle) {
  return findRcpByHandle(handle) ? 0 : 65544;
}

// Checks everything before it changes anything: the values one by one, then the two required
// handles, then the uniqueness of the pair. Only after that are the handle, the control point and
// the row made, the condition registered and the caller answered. Each path responds exactly once
// in the checking part, through answer, which also traces the error.
void AssociationRccp::defineResource(RMDefineResourceResponse* response, qk_structured_data_t*,
                                     rm_attribute_value* values, unsigned n) {
  lockRccp l(this);
  ErrHolder err;
  auto answer = [&]() {
    erTraceError("AssociationRccp::defineResource", err.e);
    response->respond(nullptr, err.e);
  };
  ConditionRccp* cond = condition();
  if (cond == nullptr) {
    err.e = erPkg(ER_ERR_NO_COND_RCCP, ERRM_NO_COND_RCCP);
    return answer();
  }
  EventResponseRccp* er = eventResponse();
  if (er == nullptr) {
    err.e = erPkgText(ER_ERR_NO_ER_RCCP, kNoErRccp);
    return answer();
  }
  std::set<int> given;
  std::vector<RMColumn> cols;
  bool activate = false, haveNodeIds = false;
  const qk_resource_handle_t* condHandle = nullptr;
  const qk_resource_handle_t* respHandle = nullptr;
  for (unsigned i = 0; i < n; ++i) {
    const rm_attribute_value& v = values[i];
    // This check has to come first, because the id is used as an index into asPersResAttrs just
    // below.
    if ((err.e = checkDefineValue(v, AS_ATTR_COUNT, asPersResAttrs, AssociationInvAttrList,
                                  RM_ERR_TWICE, given)))
      return answer();
    int id = v.rm_attribute_id;
    const char* name = asPersResAttrs[id].name;
    switch (id) {
      case AS_ATTR_ACTIVE:
        if (v.rm_value.val_uint32 > 1) {
          err.e = erPkg(RM_ERR_BAD_VALUE, ERRM_BAD_ACTIVE_FLAG);
          return answer();
        }
        activate = v.rm_value.val_uint32 == 1;
        break;
      case AS_ATTR_CONDITION:
        // Null is tested before the lookup, so validateCondRH only sees a real pointer. The
        // response handle below is treated the same way.
        if (!v.rm_value.ptr_rsrc_handle || cond->validateCondRH(v.rm_value.ptr_rsrc_handle) != 0) {
          err.e = erPkg(RM_ERR_BAD_VALUE, ERRM_BAD_COND_HANDLE);
          return answer();
        }
        // Points into the caller's values and isn't copied, so it is good only while this call
        // lasts.
        condHandle = v.rm_value.ptr_rsrc_handle;
        break;
      case AS_ATTR_RESPONSE:
        if (!v.rm_value.ptr_rsrc_handle || er->ValidateERRH(v.rm_value.ptr_rsrc_handle) != 0) {
          err.e = erPkg(RM_ERR_BAD_VALUE, ERRM_BAD_ER_HANDLE);
          return answer();
        }
        respHandle = v.rm_value.ptr_rsrc_handle;
        break;
      case AS_ATTR_NODEIDS: {
        const qk_array_t* a = v.rm_value.ptr_array;
        if (!firstNodeIs(a, rmcp_->getNodeId())) {
          err.e = erPkg(RM_ERR_BAD_VALUE, ERRM_BAD_NODEIDS);
          return answer();
        }
        haveNodeIds = true;
        break;
      }
      default:
        break;
    }
    cols.push_back({name, v.rm_data_type, v.rm_value});
  }
  // Can only be tested after the loop, as the values may come in any order. Passing it also means
  // that condHandle and respHandle are both non-null, which the uniqueness check and the
  // registration rely on.
  for (int id : {AS_ATTR_CONDITION, AS_ATTR_RESPONSE})
    if (!given.count(id)) {
      err.e = erPkg(RM_ERR_REQUIRED, ERRM_REQUIRED, asPersResAttrs[id].name);
      return answer();
    }
  if (validateAssoUnique(condHandle, respHandle, err.place()) != 0) return answer();

  AssociationRcp* rcp = nullptr;
  ValueHolder nodeIds;
  qk_resource_handle_t h;
  try {
    // Without NodeIDs from the caller the row gets an array made from this manager's own node id.
    // nodeIds is declared outside the try block because the column refers to its array, which must
    // last until addRow has run.
    if (!haveNodeIds) {
      nodeIds.type = QK_UINT64_ARRAY;
      nodeIds.value.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, rmcp_->getNodeId());
      cols.push_back({"NodeIDs", QK_UINT64_ARRAY, nodeIds.value});
    }
    // A failure code is turned into an exception so that it takes the same way out as a table
    // error: the catch block below traces it and answers.
    int rc = makeResourceHandles(0, 1, 1, &h);
    if (rc != 0)
      throw RMOperError("AssociationRccp::defineResource", __LINE__, __FILE__,
                        "makeResourceHandles", rc);
    rcp = new AssociationRcp(&h, this);
    qk_value_t hv{}, variety{};
    hv.ptr_rsrc_handle = &h;
    variety.val_uint32 = 1;
    // The manager supplies these two columns itself. hv points at the local h, so addRow must run
    // while h is in scope.
    cols.insert(cols.begin(),
                {{"ResourceHandle", QK_RSRC_HANDLE_PTR, hv}, {"Variety", QK_UINT32, variety}});
    resourceTable_->addRow(cols.data(), unsigned(cols.size()));
    // Comes after addRow, so that a row that couldn't be stored leaves no reference on the
    // condition. From here on registered is 1, which makes undefineThisFromTable give the
    // reference back on removal.
    if (activate) {
      ErrHolder e;
      cond->regCondRcp(condHandle, e.place());
      rcp->registered = 1;
    }
    response->respond(&h, nullptr);
  } catch (const std::exception& e) {
    // rcp is null if making the handle failed; otherwise the control point is taken away again, as
    // the definition is being answered with an error.
    if (rcp) rcp->deleteRcp();
    ErrHolder m(RMMapExceptionToError(e));
    erTraceError("AssociationRccp::defineResource", m.e);
    response->respond(nullptr, m.e);
    return;
  }
  // Reached only after a successful definition, since every refusal and the catch block return
  // earlier.
  int defined = 0;
  reportDynAttributeValues(&defined, 1, nullptr);
}

// Each handle gets its own result, and a failure doesn't stop the ones after it. The change of
// ResourceUndefined is reported once, however many went, and only if at least one did. Both it and
// the notice for bound resources come after the response is complete.
void AssociationRccp::undefineResources(RMUndefineResourcesResponse* response,
                                        qk_structured_data_t*, qk_resource_handle_t* handles,
                                        unsigned n) {
  lockRccp l(this);
  std::vector<qk_resource_handle_t> bound;
  bool removed = false;
  for (unsigned i = 0; i < n; ++i) {
    auto* rcp = static_cast<AssociationRcp*>(findRcpByHandle(&handles[i]));
    if (rcp == nullptr) {
      ErrHolder e(erPkg(RM_ERR_BAD_HANDLE, ERRM_NO_HANDLE));
      erTraceError("AssociationRccp::undefineResources", e.e);
      response->addResult(&handles[i], e.e);
      continue;
    }
    ErrHolder e;
    int rc = rcp->undefineThisFromTable(e.place());
    if (rc == 0) {
      // isBoundTo has to be asked before deleteRcp. The handle is copied because the notice goes
      // out after the loop, when the control point is gone.
      if (rcp->isBoundTo()) bound.push_back(handles[i]);
      rcp->deleteRcp();
      response->addResult(&handles[i], nullptr);
      removed = true;
    } else {
      erTraceError("AssociationRccp::undefineResources", e.e);
      response->addResult(&handles[i], e.e);
    }
  }
  response->done();
  if (removed) {
    int id = 1;
    reportDynAttributeValues(&id, 1, nullptr);
  }
  if (!bound.empty()) notifyResourcesUndefined(bound.data(), unsigned(bound.size()));
}

// Removes every association that uses a given handle: with which 1 the handle is matched as a
// condition, with 2 as an event response. References are given back only for 2, where the
// conditions themselves stay. Say R1 is used by A1 on C1, registered, and by A2 on C2, not
// registered: C1 is released once, both rows are deleted, and ResourceUndefined is reported once.
void AssociationRccp::deleteRHfromTable(int which, const qk_resource_handle_t* handle) {
  lockRccp l(this);
  ConditionRccp* cond = condition();
  std::vector<qk_resource_handle_t> bound;
  bool removed = false;
  RMBaseTable* view = nullptr;
  try {
    const char* cols[] = {"ResourceHandle", "ConditionHandle"};
    sr_param_t p = handleParam(handle);
    view = resourceTable_->openView(
        cols, 2, which == 1 ? "ConditionHandle == $RH" : "EventResponseHandle == $RH", &p, 1);
    unsigned rows = view->select();
    for (unsigned i = 0; i < rows; ++i) {
      ValueHolder rh, ch;
      rh.type = ch.type = QK_RSRC_HANDLE_PTR;
      view->getRowValuesV(i, 2, "ResourceHandle", &rh.value, "ConditionHandle", &ch.value);
      auto* rcp = static_cast<AssociationRcp*>(findRcpByHandle(rh.value.ptr_rsrc_handle));
      // The condition handle comes from the row, so it is read before the row is deleted below.
      // Clearing registered goes with the release, so the reference can't be given back twice.
      if (which == 2 && rcp && rcp->registered == 1 && cond && ch.value.ptr_rsrc_handle) {
        ErrHolder e;
        cond->unregCondRcp(ch.value.ptr_rsrc_handle, e.place());
        rcp->registered = 0;
      }
      resourceTable_->deleteRows("ResourceHandle == $RH", rh.value.ptr_rsrc_handle);
      removed = true;
      // A row without a control point is still deleted; there is just no object to remove and no
      // bound resource to tell.
      if (rcp) {
        if (rcp->isBoundTo()) bound.push_back(*rh.value.ptr_rsrc_handle);
        rcp->deleteRcp();
      }
    }
    view->freeSelection();
    rmcp_->getTree()->closeTable(view);
  } catch (const std::exception& e) {
    if (view) {
      view->freeSelection();
      rmcp_->getTree()->closeTable(view);
    }
    ErrHolder m(RMMapExceptionToError(e));
    erTraceError("AssociationRccp::deleteRHfromTable", m.e);
    return;
  }
  if (removed) {
    int id = 1;
    reportDynAttributeValues(&id, 1, nullptr);
  }
  if (!bound.empty()) notifyResourcesUndefined(bound.data(), unsigned(bound.size()));
}

// Queues an Event for each active association of the condition that fired. With R1 active, R2
// inactive and R3 active on it, two Events are queued, for R1 and R3. The choice follows the
// stored ActiveFlag, not the registered field. Errors are only traced, as there is no caller to
// answer.
void AssociationRccp::propagateEvent(const CondEventInfo* info) {
  EventResponseRccp* er = eventResponse();
  erTrace("propagateEvent %s", info->conditionName ? info->conditionName : "");
  if (er == nullptr) return;
  RMBaseTable* view = nullptr;
  try {
    const char* cols[] = {"EventResponseHandle"};
    sr_param_t p = handleParam(info->conditionHandle);
    view =
        resourceTable_->openView(cols, 1, "(ConditionHandle == $RH) && (ActiveFlag == 1)", &p, 1);
    unsigned rows = view->select();
    // Only the first attribute of the event is passed on. With attrCount 0 the pointer stays null
    // and the Event gets an empty name, QK_NONE and no value.
    const vk_attribute_t* a = info->attrCount ? &info->attrs[0] : nullptr;
    for (unsigned i = 0; i < rows; ++i) {
      ValueHolder rh;
      rh.type = QK_RSRC_HANDLE_PTR;
      view->getRowValuesV(i, 1, "EventResponseHandle", &rh.value);
      if (rh.value.ptr_rsrc_handle == nullptr) continue;
      auto* e = new Event(
          info->conditionHandle, info->conditionName, info->nodeName, info->nodeNameList,
          info->severity, info->resourceHandle, info->resourceName, info->classDisplayName,
          info->className, &info->eventTime, info->eventFlags, info->expression,
          info->attrDisplayName, a ? a->vk_at_name : "", a ? a->vk_at_dtype : QK_NONE,
          a ? &a->vk_at_value : nullptr, rh.value.ptr_rsrc_handle, rmcp_);
      erTrace("propagateEvent: to %s", handleText(rh.value.ptr_rsrc_handle).c_str());
      // The Event is handed over here and isn't used or deleted by this method afterwards.
      er->QueueEvent(e);
    }
    view->freeSelection();
    rmcp_->getTree()->closeTable(view);
  } catch (const std::exception& e) {
    if (view) {
      view->freeSelection();
      rmcp_->getTree()->closeTable(view);
    }
    ErrHolder m(RMMapExceptionToError(e));
    erTraceError("AssociationRccp::propagateEvent", m.e);
  }
}

// done is called here for both branches, so setActiveFlags can return early after adding its error
// and must not call done itself.
void AssociationRccp::invokeClassAction(RMActionResponse* response, int actionId,
                                        qk_structured_data_t* input) {
  if (actionId == 0) {
    setActiveFlags(response, actionId, input);
  } else {
    ErrHolder e(erPkg(RM_ERR_NOT_SUPPORTED, ERRM_BAD_ACTION, actionId, kAssociationClass));
    response->addError(actionId, e.e);
  }
  response->done();
}

// Takes two parallel arrays, handles and flags, where flag i belongs to handle i. Given A1, A2 and
// A3, all stored as 0, with flags 1, 0 and 5, A1 is written and its condition registered, A2 is
// left alone, and A3 gets a result that holds 1 and its handle. Handles that succeed add no result
// of their own.
void AssociationRccp::setActiveFlags(RMActionResponse* response, int actionId,
                                     qk_structured_data_t* input) {
  lockRccp l(this);
  if (input == nullptr || input->count < 2) {
    ErrHolder e(erPkg(ER_ERR_ACTION_INPUT, ERRM_ACTION_COUNT));
    response->addError(actionId, e.e);
    return;
  }
  const qk_sd_element_t& hs = input->elements[0];
  const qk_sd_element_t& fs = input->elements[1];
  if (hs.data_type != QK_RSRC_HANDLE_PTR_ARRAY || fs.data_type != QK_INT32_ARRAY) {
    ErrHolder e(erPkg(ER_ERR_ACTION_INPUT, ERRM_ACTION_TYPES));
    response->addError(actionId, e.e);
    return;
  }
  // A null array counts as empty. Two empty arrays match and the action does nothing, while one
  // empty and one filled are refused.
  uint32_t nh = hs.value.ptr_array ? hs.value.ptr_array->count : 0;
  uint32_t nf = fs.value.ptr_array ? fs.value.ptr_array->count : 0;
  if (nh != nf) {
    ErrHolder e(erPkg(ER_ERR_ACTION_INPUT, ERRM_ACTION_COUNT));
    response->addError(actionId, e.e);
    return;
  }
  // References are collected and applied after the loop, the new ones first. If A1 gives up a
  // condition while A2 takes it, the condition goes from one holder to two and back to one, and is
  // never without a holder in between.
  std::vector<qk_resource_handle_t> toRegister, toRelease;
  for (uint32_t i = 0; i < nh; ++i) {
    const qk_resource_handle_t* h = hs.value.ptr_array->elements[i].ptr_rsrc_handle;
    int32_t f = fs.value.ptr_array->elements[i].val_int32;
    auto* rcp =
        h && validateAssoRH(h) == 0 ? static_cast<AssociationRcp*>(findRcpByHandle(h)) : nullptr;
    // Only 0 and 1 are flags: any other value would take a reference on the condition that
    // the propagation and the start-up registration never count as active, and a change from
    // 1 to it a second one that no later change gives back. Answered like an unknown handle.
    if (rcp == nullptr || (f != 0 && f != 1)) {
      SdBuilder b;
      b.addInt32(1);
      qk_resource_handle_t none;
      // A null handle is answered with one whose bytes are all 0xff, so the result still carries a
      // handle.
      std::memset(&none, 0xff, sizeof none);
      qk_value_t hv{};
      hv.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(h ? h : &none);
      b.add(QK_RSRC_HANDLE_PTR, hv);
      qk_structured_data_t* sd = b.make();
      response->addResult(actionId, sd);
      std::free(sd);
      continue;
    }
    rm_attribute_value v[2] = {{AS_ATTR_ACTIVE, QK_UINT32, {}}, {AS_ATTR_CONDITION, QK_UINT32, {}}};
    ErrHolder e;
    if (rcp->getPersResourceAttrsFromTable(v, 2, e.place()) != 0) {
      erTraceError("AssociationRccp::setActiveFlags", e.e);
      continue;
    }
    ValueHolder ch;
    ch.type = v[1].rm_data_type;
    ch.value = v[1].rm_value;
    // A flag that already has the stored value changes nothing, so sending 1 twice takes one
    // reference. This holds within one call too: the row is read afresh for each element, so a
    // handle listed twice with 1 is skipped the second time.
    if (v[0].rm_value.val_int32 == f) continue;
    rm_attribute_value w{AS_ATTR_ACTIVE, QK_UINT32, {}};
    w.rm_value.val_uint32 = uint32_t(f);
    ErrHolder we;
    if (rcp->setPersResourceAttrsToTable(&w, 1, we.place()) == 0) {
      // The reference follows the stored flag: a flag that could not be written changes none.
      if (ch.value.ptr_rsrc_handle)
        (f == 0 ? toRelease : toRegister).push_back(*ch.value.ptr_rsrc_handle);
      rcp->registered = f != 0 ? 1 : 0;
      rcp->reportConfigChanged(&w, 1);
    } else {
      erTraceError("AssociationRccp::setActiveFlags", we.e);
    }
  }
  ConditionRccp* cond = condition();
  if (cond == nullptr) return;
  for (auto& h : toRegister) {
    ErrHolder e;
    cond->regCondRcp(&h, e.place());
  }
  for (auto& h : toRelease) {
    ErrHolder e;
    cond->unregCondRcp(&h, e.place());
  }
}

// ---- resource control point ------------------------------------------------------------------

AssociationRcp::AssociationRcp(const qk_resource_handle_t* handle, AssociationRccp* rccp)
    : RMRcp(handle, rccp, 1), as_(rccp) {}

// A control point can outlive its resource; in that case each requested id is answered with an
// error and the base class isn't asked.
void AssociationRcp::getAttributeValues(RMAttributeValueResponse* response, int* ids, unsigned n) {
  if (isDeleted()) {
    ErrHolder e(erPkg(RM_ERR_BAD_HANDLE, ERRM_NO_HANDLE));
    for (unsigned i = 0; i < n; ++i) response->addError(ids[i], e.e);
    response->done();
    return;
  }
  RMRcp::getAttributeValues(response, ids, n);
}

// Reads the row found by this resource's handle into values, whose ids the caller fills in
// beforehand. The 546 is handed on as the code for a failure. Handles read this way are put into a
// ValueHolder by the callers.
int AssociationRcp::getPersResourceAttrsFromTable(rm_attribute_value* values, unsigned n,
                                                  cu_error_t** error) {
  return readRowValues(as_->getResourceTable(), getResourceHandle(), asPersResAttrs, AS_ATTR_HANDLE,
                       values, n, "AssociationRcp::getPersResourceAttrsFromTable", 546, error);
}

int AssociationRcp::setPersResourceAttrsToTable(rm_attribute_value* values, unsigned n,
                                                cu_error_t** error) {
  return writeRowValues(as_->getResourceTable(), getResourceHandle(), asPersResAttrs,
                        AS_ATTR_HANDLE, values, n, "AssociationRcp::setPersResourceAttrsToTable",
                        547, error);
}

// Gives back the condition reference and deletes the row; removing the control point is left to
// the caller. The condition handle is stored only in the row, so it must be read before the
// delete. A missing condition class (512) or a failed read returns with the row and registered
// unchanged.
int AssociationRcp::undefineThisFromTable(cu_error_t** error) {
  if (registered == 1) {
    ConditionRccp* cond = as_->condition();
    if (cond == nullptr) {
      *error = erPkg(ER_ERR_NO_COND_RCCP, ERRM_NO_COND_RCCP);
      return 512;
    }
    rm_attribute_value v{AS_ATTR_CONDITION, QK_RSRC_HANDLE_PTR, {}};
    if (int rc = getPersResourceAttrsFromTable(&v, 1, error)) return rc;
    ValueHolder ch;
    ch.type = v.rm_data_type;
    ch.value = v.rm_value;
    if (ch.value.ptr_rsrc_handle) cond->unregCondRcp(ch.value.ptr_rsrc_handle, error);
    // Cleared before the delete is tried: if that fails with 545, another attempt won't release
    // the condition a second time.
    registered = 0;
  }
  try {
    as_->getResourceTable()->deleteRows("ResourceHandle == $RH", getResourceHandle());
  } catch (const std::exception& e) {
    // unregCondRcp was given the same error slot, so what it may have left there is released
    // before the slot is overwritten.
    cu_rel_error_1(*error);
    *error = RMMapExceptionToError(e);
    return 545;
  }
  return 0;
}

// Tells of a change in two independent ways: the changed attributes that have their notification
// flag set are sent with their values, and ConfigChanged is reported if it is monitored. Call it
// only after the row has been written.
int AssociationRcp::reportConfigChanged(rm_attribute_value* values, unsigned n) {
  std::vector<rm_attribute_value> notify;
  for (unsigned i = 0; i < n; ++i)
    if (testNotificationFlag(values[i].rm_attribute_id)) notify.push_back(values[i]);
  if (!notify.empty())
    notifyPersistentResourceAttrsModified(notify.data(), unsigned(notify.size()));
  if (testMonitoringFlag(0)) {
    // Bit 0 belongs to ConfigChanged, id 0. It must be set before the report, because
    // reportDynAttributeValues passes these pending bits on to reportPendingChanges.
    pendingDynChanges_ |= 1;
    int id = 0;
    reportDynAttributeValues(&id, 1, nullptr);
  }
  return 0;
}

void AssociationRcp::reportDynAttributeValues(int* ids, unsigned n,
                                              RMAttributeValueResponse* response) {
  reportPendingChanges(this, pendingDynChanges_, ids, n, response);
}

// All or nothing: one refused value means that none is written. The values are checked singly,
// then the handles against their classes, then the resulting pair for uniqueness; the row is
// written next, and the condition reference is moved last. Errors are answered per attribute,
// while success adds no results and just completes the response.
void AssociationRcp::setAttributeValues(RMAttributeIdResponse* response, rm_attribute_value* values,
                                        unsigned n) {
  lockRccp l(as_);
  if (isDeleted()) {
    ErrHolder e(erPkg(RM_ERR_BAD_HANDLE, ERRM_NO_HANDLE));
    for (unsigned i = 0; i < n; ++i) response->addResult(values[i].rm_attribute_id, e.e);
    response->done();
    return;
  }
  bool failed = false;
  std::set<int> met;
  std::vector<rm_attribute_value> accepted;
  const rm_attribute_value* active = nullptr;
  const rm_attribute_value* condVal = nullptr;
  const rm_attribute_value* respVal = nullptr;
  for (unsigned i = 0; i < n; ++i) {
    const rm_attribute_value& v = values[i];
    int id = v.rm_attribute_id;
    ErrHolder e;
    // The range test must stay first, since the branches after it index asPersResAttrs with the
    // id.
    if (id < 0 || id >= AS_ATTR_COUNT)
      e.e = erPkg(RM_ERR_BAD_ATTR, ERRM_BAD_ATTR);
    else if (met.count(id))
      e.e = erPkg(RM_ERR_TWICE, ERRM_TWICE, asPersResAttrs[id].name);
    else if (asPersResAttrs[id].properties & RM_PROP_READ_ONLY)
      e.e = erPkg(RM_ERR_READ_ONLY, ERRM_READ_ONLY, asPersResAttrs[id].name);
    else if (v.rm_data_type != asPersResAttrs[id].dataType)
      e.e = erPkg(RM_ERR_BAD_TYPE, ERRM_WRONG_TYPE, asPersResAttrs[id].name);
    else if (id == AS_ATTR_ACTIVE && v.rm_value.val_uint32 > 1)
      e.e = erPkg(RM_ERR_BAD_VALUE, ERRM_BAD_ACTIVE_FLAG);
    else if ((id == AS_ATTR_CONDITION || id == AS_ATTR_RESPONSE) && !v.rm_value.ptr_rsrc_handle)
      e.e = erPkg(RM_ERR_BAD_VALUE,
                  id == AS_ATTR_CONDITION ? ERRM_BAD_COND_HANDLE : ERRM_BAD_ER_HANDLE);
    if (e.e) {
      erTraceError("AssociationRcp::setAttributeValues", e.e);
      response->addResult(id, e.e);
      failed = true;
      continue;
    }
    // Only accepted ids are remembered, so a value that follows a refused one for the same
    // attribute is judged by itself and not reported as given twice.
    met.insert(id);
    accepted.push_back(v);
    // These point into the caller's array and not into accepted, whose elements can move as it
    // grows.
    if (id == AS_ATTR_ACTIVE) active = &v;
    if (id == AS_ATTR_CONDITION) condVal = &v;
    if (id == AS_ATTR_RESPONSE) respVal = &v;
  }
  ConditionRccp* cond = as_->condition();
  // The condition class is needed only when the flag or the condition changes; a new Name alone
  // can be stored without it.
  if (cond == nullptr && (active || condVal)) {
    ErrHolder e(erPkg(ER_ERR_NO_COND_RCCP, ERRM_NO_COND_RCCP));
    response->addResult(AS_ATTR_CONDITION, e.e);
    failed = true;
  } else if (condVal && cond && cond->validateCondRH(condVal->rm_value.ptr_rsrc_handle) != 0) {
    ErrHolder e(erPkg(RM_ERR_BAD_VALUE, ERRM_BAD_COND_HANDLE));
    response->addResult(AS_ATTR_CONDITION, e.e);
    failed = true;
  }
  if (respVal) {
    EventResponseRccp* er = as_->eventResponse();
    if (er == nullptr) {
      ErrHolder e(erPkgText(ER_ERR_NO_ER_RCCP, kNoErRccp));
      response->addResult(AS_ATTR_RESPONSE, e.e);
      failed = true;
    } else if (er->ValidateERRH(respVal->rm_value.ptr_rsrc_handle) != 0) {
      ErrHolder e(erPkg(RM_ERR_BAD_VALUE, ERRM_BAD_ER_HANDLE));
      response->addResult(AS_ATTR_RESPONSE, e.e);
      failed = true;
    }
  }
  if (failed || accepted.empty()) {
    response->done();
    return;
  }
  // The old row is read before it is overwritten: the uniqueness check needs the half of the pair
  // that isn't changing, and the old condition handle is needed to give its reference back. With
  // (C1, R1) stored and a request for R2, the pair checked is (C1, R2).
  rm_attribute_value cur[3] = {{AS_ATTR_ACTIVE, QK_UINT32, {}},
                               {AS_ATTR_CONDITION, QK_RSRC_HANDLE_PTR, {}},
                               {AS_ATTR_RESPONSE, QK_RSRC_HANDLE_PTR, {}}};
  ErrHolder e;
  int rc = getPersResourceAttrsFromTable(cur, 3, e.place());
  ValueHolder curCond, curResp;
  if (rc == 0) {
    curCond.type = curResp.type = QK_RSRC_HANDLE_PTR;
    curCond.value = cur[1].rm_value;
    curResp.value = cur[2].rm_value;
  }
  if (rc == 0 && (condVal || respVal))
    rc = as_->validateAssoUnique(
        condVal ? condVal->rm_value.ptr_rsrc_handle : curCond.value.ptr_rsrc_handle,
        respVal ? respVal->rm_value.ptr_rsrc_handle : curResp.value.ptr_rsrc_handle, e.place());
  if (rc == 0)
    rc = setPersResourceAttrsToTable(accepted.data(), unsigned(accepted.size()), e.place());
  if (rc != 0) {
    // The row is written as a whole, so each accepted attribute gets the same error.
    for (auto& a : accepted) response->addResult(a.rm_attribute_id, e.e);
    response->done();
    return;
  }
  if (cond) {
    // Compares what is held (registered) with the new flag, using the stored flag when none was
    // given. Going from 0 to 1 registers the new condition, and from 1 to 0 releases the old one,
    // even if the condition changes in the same request, because the old one holds the reference.
    // Staying at 1 while C1 becomes C2 registers C2 and then releases C1. In other cases the
    // references stay as they are.
    uint32_t newFlag = active ? active->rm_value.val_uint32 : cur[0].rm_value.val_uint32;
    const qk_resource_handle_t* oldCond = curCond.value.ptr_rsrc_handle;
    const qk_resource_handle_t* newCond = condVal ? condVal->rm_value.ptr_rsrc_handle : oldCond;
    if (registered == 0 && newFlag == 1 && newCond) {
      ErrHolder r;
      cond->regCondRcp(newCond, r.place());
      registered = 1;
      erTrace("setAttributeValues: registered %s", handleText(newCond).c_str());
    } else if (registered == 1 && newFlag == 0 && oldCond) {
      ErrHolder r;
      cond->unregCondRcp(oldCond, r.place());
      registered = 0;
      erTrace("setAttributeValues: released %s", handleText(oldCond).c_str());
    } else if (registered == 1 && newFlag == 1 && condVal && !sameHandle(newCond, oldCond)) {
      ErrHolder r1, r2;
      cond->regCondRcp(newCond, r1.place());
      if (oldCond) cond->unregCondRcp(oldCond, r2.place());
      erTrace("setAttributeValues: moved to %s", handleText(newCond).c_str());
    }
  }
  // The caller is answered before monitors and subscribers hear of the change.
  response->done();
  reportConfigChanged(accepted.data(), unsigned(accepted.size()));
}

}  // namespace errm
