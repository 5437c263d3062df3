// The condition class control point: its tables, definition and removal of conditions, the
// checks of names and registrations, start-up and end, and the audit records of monitoring.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/cu/cu_expr.h"
#include "platform/pmsg/qorp.h"
#include "rm/er/core/er_assoc.h"
#include "rm/er/core/er_common.h"
#include "rm/er/core/er_cond.h"
#include "rm/er/core/er_response.h"
#include "rm/er/core/er_rmcp.h"
#include "rm/er/core/errm_msgtbl.h"

namespace errm {

using namespace talm_rmf;

namespace {

const char* const kClassPath = "/ZOV/Condition/Class";
const char* const kResPath = "/ZOV/Condition/Resources";
const uint32_t DefImmediateEvaluate = 0;
const uint32_t DefSeverity = 0;
const int32_t DefManagementScope = 1;

// Element order is the layout of the MonitorStatus value; the count in the definition below must
// match the number of elements here.
const RMSdElement kMonitorStatus[] = {
    {QK_INT32, "Status"}, {QK_CHAR_PTR_ARRAY, "NodeNames"}, {QK_INT32_ARRAY, "ErrCode"}};
const RMSdDef monitorStatus_sd_dr = {3, kMonitorStatus};
// The ten elements must agree in number with eventOccur_sd_dr and in order with the code that
// fills the value.
const RMSdElement kEventOccur[] = {
    {QK_INT32, "Occurred"},           {QK_INT32, "ErrNum"},          {QK_CHAR_PTR, "ErrMsg"},
    {QK_INT32, "EventFlags"},         {QK_INT64, "EventTimeSec"},    {QK_INT64, "EventTimeUsec"},
    {QK_RSRC_HANDLE_PTR, "RsrcHndl"}, {QK_INT32, "DynAttrDataType"}, {QK_CHAR_PTR, "RsrcName"},
    {QK_CHAR_PTR, "NodeName"},
};
const RMSdDef eventOccur_sd_dr = {10, kEventOccur};


}  // namespace

const RMPersAttrDefn cdPersClassAttrs[2] = {
    {"Variety", QK_UINT32, nullptr, 0, 0x32},
    {"ResourceType", QK_UINT32, nullptr, 0, 0x30},
};
// The index of each row is its CD_ATTR_ id: defineResource looks up names with cdPersResAttrs[id].
// A new attribute therefore needs its row and its enumerator at the same position, and the array
// size raised with CD_ATTR_COUNT.
const RMPersAttrDefn cdPersResAttrs[15] = {
    {"ResourceHandle", QK_RSRC_HANDLE_PTR, nullptr, 0, 0x32},
    {"Name", QK_CHAR_PTR, nullptr, 0, 0x7},
    {"Variety", QK_UINT32, nullptr, 0, 0x32},
    {"ResourceClass", QK_CHAR_PTR, nullptr, 0, 0x7},
    {"DynamicAttribute", QK_CHAR_PTR, nullptr, 0, 0x7},
    {"EventExpression", QK_CHAR_PTR, nullptr, 0, 0x7},
    {"EventDescription", QK_CHAR_PTR, nullptr, 0, 0x9},
    {"RearmExpression", QK_CHAR_PTR, nullptr, 0, 0xb},
    {"RearmDescription", QK_CHAR_PTR, nullptr, 0, 0x9},
    {"SelectionString", QK_CHAR_PTR, nullptr, 0, 0xb},
    {"ImmediateEvaluate", QK_UINT32, &DefImmediateEvaluate, 1, 0xb},
    {"Severity", QK_UINT32, &DefSeverity, 1, 0xb},
    {"NodeNames", QK_CHAR_PTR_ARRAY, nullptr, 0, 0xb},
    {"ManagementScope", QK_INT32, &DefManagementScope, 1, 0xb},
    {"NodeIDs", QK_UINT64_ARRAY, nullptr, 0, 0x2b},
};
// Positions serve as ids: defineResource reports 0 and undefineResources reports 1, so reordering
// these rows would announce the wrong change.
const RMDynAttrDefn cdDynClassAttrs[3] = {
    {"ResourceDefined", QK_NONE, RM_VT_QUANTUM, 1},
    {"ResourceUndefined", QK_NONE, RM_VT_QUANTUM, 1},
    {"ConfigChanged", QK_NONE, RM_VT_QUANTUM, 1},
};
// Positions match CD_DYN_CONFIG, CD_DYN_MONITOR_STATUS and CD_DYN_EVENT_OCCURRED.
const RMDynAttrDef cdDynResAttrs[3] = {
    {"ConfigChanged", QK_UINT32, nullptr, RM_VT_STATE, 1},
    {"MonitorStatus", QK_SD_PTR, &monitorStatus_sd_dr, RM_VT_STATE, 1},
    {"EventOccurred", QK_SD_PTR, &eventOccur_sd_dr, RM_VT_STATE, 1},
};
// Bitmaps indexed by CD_ATTR_ id, two bytes being enough for the 15 ids. This one lists what a
// definition must contain, the next one is handed to checkDefineValue for each given value. Both
// depend on the order of the enum.
const uint8_t ConditionReqdAttrList[2] = {0x2a, 0x00};
const uint8_t ConditionInvAttrList[2] = {0x05, 0x00};

int IsEmptyArray(const qk_array_t* a) { return a == nullptr || a->count == 0 ? 1 : 0; }

int getDynAttr(void* data, char* name, unsigned length, unsigned, cu_validate_data_t*) {
  auto** out = static_cast<char**>(data);
  // Only the first name is kept, because a filled *out is left alone. The length is used rather
  // than a terminator, and the part from "@" on is cut: "Used@P" with length 6 yields "Used". The
  // copy is allocated with strdup.
  if (out && *out == nullptr && name) {
    std::string n(name, length);
    size_t at = n.find('@');
    if (at != std::string::npos) n.resize(at);
    *out = strdup(n.c_str());
  }
  // Refusing the name is deliberate: one name is all the caller wants, so the compile's own result
  // says nothing about the expression's validity.
  return -1;
}

void getClassDisplayName(vk_session_t session, const char* className, char** displayName) {
  *displayName = nullptr;
  // Without a session the display name stays null, which callers must accept as "no name known".
  if (session == nullptr) return;
  vk_qdef_rsrc_class_rsp_t* r = nullptr;
  uint32_t count = 0;
  if (vk_qdef_resource_class_bp_1(session, &r, &count, VK_QDEF_OPTS_NONE, className) == 0 && r &&
      count && r[0].vk_error.vk_errnum == 0 && r[0].vk_display_name)
    *displayName = strdup(r[0].vk_display_name);
  // The response is released on success and failure alike; the name was duplicated beforehand
  // because it lives inside the response.
  vk_free_response_1(r);
}

void getDattrDisplayName(vk_session_t session, const char* className, const char* attributeName,
                         char** displayName) {
  *displayName = nullptr;
  // attributeName may be null as well, since the event callback passes the name straight from the
  // event.
  if (session == nullptr || attributeName == nullptr) return;
  vk_qdef_dattr_rsp_t* r = nullptr;
  uint32_t count = 0;
  const char* names[] = {attributeName};
  if (vk_qdef_d_attribute_bp_1(session, &r, &count, VK_QDEF_OPTS_NONE, className, 0, names, 1) ==
          0 &&
      r && count && r[0].vk_error.vk_errnum == 0 && r[0].vk_display_name)
    *displayName = strdup(r[0].vk_display_name);
  vk_free_response_1(r);
}

int isPattrExisted(vk_session_t session, const char* className, const char* attributeName,
                   unsigned option) {
  // No session gives the same 0 as an attribute that was not found, so 0 does not prove that the
  // attribute is absent.
  if (session == nullptr) return 0;
  vk_qdef_pattr_rsp_t* r = nullptr;
  uint32_t count = 0;
  const char* names[] = {attributeName};
  // Found needs all three: the call succeeded, an entry came back, and that entry carries no error
  // of its own.
  int found = vk_qdef_p_attribute_bp_1(session, &r, &count, VK_QDEF_OPTS_NODSCRP, className, option,
                                       names, 1) == 0 &&
              r && count && r[0].vk_error.vk_errnum == 0;
  vk_free_response_1(r);
  return found ? 1 : 0;
}

// ---- construction and end ---------------------------------------------------------------------

ConditionRccp::ConditionRccp(char* className, rm_object_type type, ERrmRmcp* rmcp)
    : RMRccp(className, type, rmcp), rmcp_(rmcp) {
  // The attribute tables and the error maker are set before the stored tables are opened, since
  // opening them already creates ConditionRcp objects for this class.
  setAttributeTables(erTables(cdPersClassAttrs, 2, cdPersResAttrs, CD_ATTR_COUNT, cdDynClassAttrs,
                              3, cdDynResAttrs, 3));
  setErrorMaker(&erFamilyError, nullptr);
  erOpenClassTables(this, rmcp->getTree(), "ConditionRccp::ConditionRccp", kClassPath,
                    cdPersClassAttrs, 2, kResPath, cdPersResAttrs, CD_ATTR_COUNT, classTable_,
                    resourceTable_, [this](qk_resource_handle_t* h) {
                      // Called with the handle of a stored condition to rebuild its object. The
                      // scope is read back from the row because a new ConditionRcp starts with
                      // scope 1, which would be wrong for a condition stored with 2 or 4. A failed
                      // read throws out of the constructor.
                      auto* rcp = new ConditionRcp(h, this);
                      rm_attribute_value v{CD_ATTR_SCOPE, QK_INT32, {}};
                      ErrHolder e;
                      if (rcp->getPersResourceAttrsFromTable(&v, 1, e.place()) != 0)
                        throw talm_base::CErrorException("ConditionRccp::ConditionRccp", __LINE__,
                                                         __FILE__, e.e);
                      rcp->scope = v.rm_value.val_int32;
                    });
}

// The order matters: raise the stop flag, end the sessions, wait for the dispatch loops, join
// their threads, cancel the response commands, delete the conditions, and close the tables last.
// Each step removes a user of what the later steps take away.
ConditionRccp::~ConditionRccp() {
  stop_ = 1;
  // The writer lets go of the local session first (waiting for a record on its way), so that
  // no record is sent over a session that is being ended.
  audit_.setSession(nullptr);
  {
    // Held only while the sessions end. The wait for the loops comes after its release, so that a
    // callback needing the class mutex can still finish and let its loop end.
    std::lock_guard<std::recursive_mutex> g(mu_);
    sessions_.endAllSessions();
  }
  while (loopsEnded_ != loopsBegun_) usleep(500);
  {
    std::lock_guard<std::mutex> g(runMu_);
    // Joined before they are destroyed: each runnable holds a pointer to this object and runs
    // QORdispatch on it.
    for (auto& r : runnables_) r->join();
    runnables_.clear();
  }
  // The response class may be gone or of another type, in which case there is nothing to cancel.
  if (auto* er = dynamic_cast<EventResponseRccp*>(rmcp_->findRccpByName(kEventResponseClass)))
    er->cancelCmdThreads();
  // The conditions go while the class is whole: their ends may look at its sessions.
  std::vector<RMRcp*> all;
  // The objects are gathered first and deleted afterwards, so that the set is not changed while it
  // is being walked.
  enumerateRcps(
      [](RMRcp* r, void* arg) {
        static_cast<std::vector<RMRcp*>*>(arg)->push_back(r);
        return 1;
      },
      &all);
  for (RMRcp* r : all) delete r;
  // Detached from the base class before the tables are closed, so that it keeps no pointer to a
  // closed table.
  setResourceTable(nullptr);
  if (RMTree* tree = rmcp_->getTree()) {
    tree->closeTable(classTable_);
    tree->closeTable(resourceTable_);
  }
  classTable_ = resourceTable_ = nullptr;
}

// Returns 0 even when the local session cannot be started: the failure is traced, and the active
// associations are still gone through. With a session, the audit definitions are restored before
// the associations, whose registrations may write records.
int ConditionRccp::StartUp() {
  vk_session_t h = sessions_.startSession(ER_SCOPE_LOCAL);
  if (h) {
    restoreLocal(h);
    regAssoActiveRes();
    assignEventCBthread(ER_SCOPE_LOCAL);
  } else {
    erTraceErrorText("ConditionRccp::StartUp", "the local session to qord cannot be started");
    regAssoActiveRes();
  }
  return 0;
}

// ---- checks -----------------------------------------------------------------------------------

int ConditionRccp::validateResourceName(const char* name, cu_error_t** error) {
  *error = nullptr;
  // The form of the name is checked before the table is searched, so that an empty or quoted name
  // never reaches rowsNamed.
  switch (nameFault(name)) {
    case kNameEmpty:
      *error = erPkg(ER_ERR_COND_NAME, ERRM_COND_NAME_EMPTY);
      return int(ER_ERR_COND_NAME);
    case kNameQuote:
      *error = erPkg(ER_ERR_COND_NAME, ERRM_INVALID, name);
      return int(ER_ERR_COND_NAME);
    case kNameOk:
      break;
  }
  unsigned found = 0;
  try {
    // A failing table read is reported as a registry error, not as a free name; otherwise a
    // duplicate could slip in.
    found = rowsNamed(resourceTable_, rmcp_->getTree(), name);
  } catch (const std::exception& e) {
    *error = RMMapExceptionToError(e);
    return int(ER_ERR_COND_REGISTRY);
  }
  // This check alone does not reserve the name. defineResource holds the class mutex from here
  // until the row is added, which keeps two definitions in this class from both passing with one
  // name.
  if (found) {
    *error = erPkg(ER_ERR_COND_NAME_EXISTS, ERRM_COND_NAME_EXISTS, name);
    return int(ER_ERR_COND_NAME_EXISTS);
  }
  return 0;
}

int ConditionRccp::validateQORregSyntax(const char* className, const char* selection,
                                        const char* expression, const char* rearm,
                                        const qk_array_t* nodeNames, cu_error_t** error) {
  *error = nullptr;
  vk_session_t s = sessions_.getSessHndl(ER_SCOPE_LOCAL);
  // No session means no check was possible: the code is returned but *error stays null.
  // defineResource looks only at the error, so a condition can still be defined while qord is out
  // of reach.
  if (s == nullptr) return int(ER_ERR_QOR_CHECK);
  std::string sel = selection ? selection : "";
  // The node names are merged in so that the selection checked has the same form as one restricted
  // to nodes.
  buildRegSelStr(sel, nodeNames);
  // An empty rearm text counts as none and is passed as null, as is an empty selection.
  const char* re = rearm && *rearm ? rearm : nullptr;
  vk_reg_event_rsp_t* r = nullptr;
  // VK_REG_OPTS_NO_REG has qord examine the registration without keeping it. The callback argument
  // is null as no condition exists yet; cond_event_cb tolerates that.
  int rc = vk_reg_event_select_bp_2(s, &r, VK_REG_OPTS_NO_REG, className,
                                    sel.empty() ? nullptr : sel.c_str(), nullptr, 0, expression, re,
                                    &cond_event_cb, nullptr);
  if (rc != 0 || r == nullptr) {
    *error = erPkg(ER_ERR_QOR, ERRM_QOR_ERROR, currentErrorText().c_str());
    vk_free_response_1(r);
    return int(ER_ERR_QOR_CHECK);
  }
  int32_t num = r[0].vk_error.vk_errnum;
  // With a check-only request, this error number is the good outcome: everything was accepted and
  // only the registration was left out. Any other number, 0 included, is returned as a fault.
  if (num == qorp::kErrCheckOnly) {
    vk_free_response_1(r);
    return 0;
  }
  *error = erPkg(ER_ERR_QOR, ERRM_QOR_ERROR,
                 r[0].vk_error.vk_error_msg ? r[0].vk_error.vk_error_msg : "");
  vk_free_response_1(r);
  return int(ER_ERR_QOR_CHECK);
}

int ConditionRccp::validateCondRH(const qk_resource_handle_t* handle) {
  return handle && findRcpByHandle(handle) ? 0 : 65544;
}

// Takes one association's use of the condition. The reservation keeps the object in place while
// regQOR works, and every path that got it must give it back. An unknown handle yields 65544 and a
// traced error.
int ConditionRccp::regCondRcp(const qk_resource_handle_t* condition, cu_error_t** error) {
  auto* rcp = static_cast<ConditionRcp*>(findAndReserveRcp(condition));
  if (rcp == nullptr) {
    *error = erPkg(RM_ERR_BAD_HANDLE, ERRM_BAD_COND_HANDLE);
    erTraceError("regCondRcp", *error);
    return 65544;
  }
  int rc = rcp->regQOR(error, COND_REG_ASSOC | COND_REG_LOG);
  rcp->unreserve();
  return rc;
}

// Counterpart of regCondRcp with the same options, so that the use is released from the
// association count it was added to.
int ConditionRccp::unregCondRcp(const qk_resource_handle_t* condition, cu_error_t** error) {
  auto* rcp = static_cast<ConditionRcp*>(findAndReserveRcp(condition));
  if (rcp == nullptr) {
    *error = erPkg(RM_ERR_BAD_HANDLE, ERRM_BAD_COND_HANDLE);
    erTraceError("unregCondRcp", *error);
    return 65544;
  }
  int rc = rcp->unregQOR(error, COND_REG_ASSOC | COND_REG_LOG);
  rcp->unreserve();
  return rc;
}

// ---- audit records ----------------------------------------------------------------------------

int ConditionRccp::makeAuditRecord(qk_structured_data_t* record) {
  // The tap is loaded once into a local, so a setAuditTap(nullptr) on another thread cannot turn
  // it null between the test and the call.
  if (ERAuditSink* tap = tap_.load()) return tap->makeAuditRecord(record);
  return audit_.addAuditRecord(record);
}

int ConditionRccp::packLog(ConditionRcp* condition, unsigned kind, const char* conditionName,
                           const char* resourceName, const char* errorMessage,
                           const char* nodeName) {
  // Declared outside the lookup because conditionName may point into its value until the record
  // has been built.
  ValueHolder name;
  // Null asks for a lookup in the condition's row, whereas an empty string is taken as given.
  // Without a condition, or if the read fails, the record is written with an empty name.
  if (conditionName == nullptr) {
    conditionName = "";
    if (condition) {
      rm_attribute_value v{CD_ATTR_NAME, QK_CHAR_PTR, {}};
      ErrHolder e;
      if (condition->getPersResourceAttrsFromTable(&v, 1, e.place()) == 0) {
        name.type = QK_CHAR_PTR;
        name.value = v.rm_value;
        if (name.value.ptr_char) conditionName = name.value.ptr_char;
      }
    }
  }
  // Decides between the error and the information category. A new template for a failure must be
  // added here, or its records are filed as information.
  static const std::set<unsigned> kErrorKinds = {
      ER_TPL_START_FAILED,   ER_TPL_STOP_FAILED,     ER_TPL_MONITOR_ERROR,
      ER_TPL_SESSION_LOST,   ER_TPL_RM_ERRORS,       ER_TPL_START_FAILED_ON,
      ER_TPL_STOP_FAILED_ON, ER_TPL_SESSION_LOST_ON, ER_TPL_MONITOR_ERROR_ON,
      ER_TPL_RM_ERRORS_ON,   ER_TPL_NO_SESSION};
  SdBuilder b;
  // Time, category, template and node number open each record in this order, as in packEventLog.
  // The template's own fields follow.
  b.addInt64(nowMicros());
  b.addUint32(kErrorKinds.count(kind) ? ER_CAT_ERROR : ER_CAT_INFO);
  b.addUint32(kind);
  b.addUint32(rmcp_->getNodeNumber());
  // The fields must follow the order that each template expects. ER_TPL_RESOURCE_GONE_ON, for
  // instance, takes resource, condition, node, while ER_TPL_MONITOR_ERROR_ON takes condition,
  // node, error text.
  switch (kind) {
    case ER_TPL_START_FAILED:
    case ER_TPL_STOP_FAILED:
    case ER_TPL_MONITOR_ERROR:
      b.addText(conditionName), b.addText(errorMessage);
      break;
    case ER_TPL_RESOURCE_GONE:
      b.addText(resourceName), b.addText(conditionName);
      break;
    case ER_TPL_STARTED_ON:
    case ER_TPL_STOPPED_ON:
    case ER_TPL_RESUMED_ON:
    case ER_TPL_RESUMED_RM_ON:
    case ER_TPL_SESSION_LOST_ON:
    case ER_TPL_RM_ERRORS_ON:
      b.addText(conditionName), b.addText(nodeName);
      break;
    case ER_TPL_START_FAILED_ON:
    case ER_TPL_STOP_FAILED_ON:
    case ER_TPL_MONITOR_ERROR_ON:
      b.addText(conditionName), b.addText(nodeName), b.addText(errorMessage);
      break;
    case ER_TPL_RESOURCE_GONE_ON:
      b.addText(resourceName), b.addText(conditionName), b.addText(nodeName);
      break;
    default:  // the others: the condition name only
      b.addText(conditionName);
      break;
  }
  qk_structured_data_t* sd = b.make();
  makeAuditRecord(sd);
  // The built record belongs to this function and is freed after the sink returns, so a sink that
  // wants to keep it needs its own copy.
  std::free(sd);
  return 0;
}

int ConditionRccp::packEventLog(timeval eventTime, vk_event_flags_t flags,
                                const char* conditionName, const char* resourceName,
                                const char* nodeName) {
  // A null or empty node name selects the template without a node. The same flag guards the last
  // field below, so template and field count stay in step.
  bool node = nodeName && *nodeName;
  SdBuilder b;
  b.addInt64(nowMicros());
  b.addUint32(ER_CAT_INFO);
  b.addUint32(node ? ER_TPL_EVENT_ON : ER_TPL_EVENT);
  b.addUint32(rmcp_->getNodeNumber());
  // This field is a message number that tells a rearm event from an event; the text itself is not
  // stored.
  b.addUint32(flags & VK_EVENT_RE_ARM ? ERRM_REARM_EVENT : ERRM_EVENT);
  b.addText(conditionName);
  // The time of the event itself, in microseconds; the first field holds the time at which the
  // record was made.
  b.addInt64(timeMicros(eventTime));
  b.addText(resourceName);
  if (node) b.addText(nodeName);
  qk_structured_data_t* sd = b.make();
  makeAuditRecord(sd);
  std::free(sd);
  return 0;
}

// ---- requests ---------------------------------------------------------------------------------

void ConditionRccp::enumerateResources(RMEnumResourcesResponse* response) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  RMRccp::enumerateResources(response);
}

void ConditionRccp::defineResource(RMDefineResourceResponse* response, qk_structured_data_t*,
                                   rm_attribute_value* values, unsigned n) {
  // Held for the whole definition, from the name check to the new row and the report. It is
  // recursive, so methods that lock it again on this thread do not block.
  std::lock_guard<std::recursive_mutex> g(mu_);
  ErrHolder err;
  // Common exit for a refused definition: traces the error and answers with a null handle. Each
  // check that uses it returns at once, so a request gets one answer.
  auto answer = [&]() {
    erTraceError("ConditionRccp::defineResource", err.e);
    response->respond(nullptr, err.e);
  };
  std::set<int> given;
  // The columns copy the value unions but not what they point to, so the request's values must
  // last until addRow has run.
  std::vector<RMColumn> cols;
  const char *cls = nullptr, *expr = nullptr, *rearm = nullptr, *sel = nullptr;
  const qk_array_t* nodeNames = nullptr;
  int32_t scope = DefManagementScope;
  bool haveNodeIds = false;
  for (unsigned i = 0; i < n; ++i) {
    const rm_attribute_value& v = values[i];
    // The set of ids seen so far goes along, so that an attribute given twice is refused with
    // RM_ERR_TWICE. The id is used as an index only after this check.
    if ((err.e = checkDefineValue(v, CD_ATTR_COUNT, cdPersResAttrs, ConditionInvAttrList,
                                  RM_ERR_TWICE, given)))
      return answer();
    int id = v.rm_attribute_id;
    const char* name = cdPersResAttrs[id].name;
    switch (id) {
      case CD_ATTR_NAME:
        if (validateResourceName(v.rm_value.ptr_char, err.place())) return answer();
        break;
      case CD_ATTR_CLASS:
        cls = v.rm_value.ptr_char;
        break;
      case CD_ATTR_EXPR:
        expr = v.rm_value.ptr_char;
        break;
      case CD_ATTR_REARM:
        rearm = v.rm_value.ptr_char;
        break;
      case CD_ATTR_SELECTION:
        sel = v.rm_value.ptr_char;
        break;
      case CD_ATTR_NODENAMES:
        nodeNames = v.rm_value.ptr_array;
        break;
      case CD_ATTR_IMMEDIATE:
        if (v.rm_value.val_uint32 > 1) {
          err.e = erPkg(RM_ERR_BAD_VALUE, ERRM_BAD_IMMEDIATE);
          return answer();
        }
        break;
      case CD_ATTR_SEVERITY:
        if (v.rm_value.val_uint32 > 2) {
          err.e = erPkg(RM_ERR_BAD_VALUE, ERRM_BAD_SEVERITY);
          return answer();
        }
        break;
      case CD_ATTR_SCOPE:
        scope = v.rm_value.val_int32;
        // Exactly one of the ER_SCOPE_ values: 3, the sum of local and peer, is refused.
        if (scope != 1 && scope != 2 && scope != 4) {
          err.e = erPkg(RM_ERR_BAD_VALUE, ERRM_BAD_SCOPE);
          return answer();
        }
        break;
      case CD_ATTR_NODEIDS: {
        const qk_array_t* a = v.rm_value.ptr_array;
        // A client may pass NodeIDs only if the list begins with this node's id; haveNodeIds then
        // keeps the column from being added a second time below.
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
  // Tested after the loop because attributes may come in any order. Node names have no place in
  // the local scope, so scope 1 with one name is refused, while an empty list passes.
  if (scope == 1 && nodeNames && nodeNames->count >= 1) {
    err.e = erPkg(RM_ERR_BAD_VALUE, ERRM_INVALID, "NodeNames");
    return answer();
  }
  for (int id = 0; id < CD_ATTR_COUNT; ++id)
    if (RMTestBit(ConditionReqdAttrList, id) && !given.count(id)) {
      err.e = erPkg(RM_ERR_REQUIRED, ERRM_REQUIRED, cdPersResAttrs[id].name);
      return answer();
    }
  // Runs after the required check, so that class and expression are known to be given. The return
  // code is dropped, and the error object alone decides.
  validateQORregSyntax(cls, sel, expr, rearm, nodeNames, err.place());
  if (err.e) return answer();

  // The event expression's attribute, for DynamicAttribute when it was not given.
  char* attrName = nullptr;
  cu_expr_t* compiled = nullptr;
  // The result is ignored because getDynAttr refuses the first name to stop the compile. What
  // counts is attrName, which stays null if the expression names no attribute.
  cu_comp_expr_1(expr, 2, &getDynAttr, &attrName, &compiled);
  if (compiled) cu_free_expr_1(compiled);
  ValueHolder dyn, nodeIds;
  dyn.type = QK_CHAR_PTR;
  dyn.value.ptr_char = attrName;
  ConditionRcp* rcp = nullptr;
  qk_resource_handle_t h;
  try {
    // A DynamicAttribute given by the client wins. Otherwise an expression such as "Used > 90"
    // adds the column with "Used".
    if (!given.count(CD_ATTR_DYNATTR) && attrName)
      cols.push_back({"DynamicAttribute", QK_CHAR_PTR, dyn.value});
    if (!haveNodeIds) {
      nodeIds.type = QK_UINT64_ARRAY;
      nodeIds.value.ptr_array = RMMakeArrayImm(QK_UINT64_ARRAY, rmcp_->getNodeId());
      cols.push_back({"NodeIDs", QK_UINT64_ARRAY, nodeIds.value});
    }
    int rc = makeResourceHandles(0, 1, 1, &h);
    if (rc != 0)
      throw RMOperError("ConditionRccp::DefineResource", __LINE__, __FILE__, "makeResourceHandles",
                        rc);
    // Created before the row so that a failing addRow can be undone: the catch block below removes
    // the object again, and no condition remains without its row.
    rcp = new ConditionRcp(&h, this);
    qk_value_t hv{}, variety{};
    hv.ptr_rsrc_handle = &h;
    variety.val_uint32 = 0;
    // Handle and variety are supplied here and not by the client; they go in front of the columns
    // already collected.
    cols.insert(cols.begin(),
                {{"ResourceHandle", QK_RSRC_HANDLE_PTR, hv}, {"Variety", QK_UINT32, variety}});
    resourceTable_->addRow(cols.data(), unsigned(cols.size()));
    // Set from the checked value, as the constructor does for stored conditions, because the
    // object itself starts with scope 1.
    rcp->scope = scope;
    response->respond(&h, nullptr);
  } catch (const std::exception& e) {
    if (rcp) rcp->deleteRcp();
    ErrHolder m(RMMapExceptionToError(e));
    erTraceError("ConditionRccp::defineResource", m.e);
    response->respond(nullptr, m.e);
    return;
  }
  // Id 0 is ResourceDefined. It is reported only after the row exists and the client has its
  // answer; the failure path has returned by now.
  int defined = 0;
  reportDynAttributeValues(&defined, 1, nullptr);
}

void ConditionRccp::undefineResources(RMUndefineResourcesResponse* response, qk_structured_data_t*,
                                      qk_resource_handle_t* handles, unsigned n) {
  std::vector<qk_resource_handle_t> bound;
  bool removed = false;
  {
    auto* assoc = dynamic_cast<AssociationRccp*>(rmcp_->findRccpByName(kAssociationClass));
    // The association class's lock before this class's mutex: the association requests take
    // them in that order (they register and release conditions under their lock), and removing
    // a condition's associations needs both.
    std::unique_ptr<lockRccp> assocLock;
    // Declared outside the mutex guard, so it is released after it: the locks open in the reverse
    // of the order in which they were taken.
    if (assoc) assocLock = std::make_unique<lockRccp>(assoc);
    std::lock_guard<std::recursive_mutex> g(mu_);
    for (unsigned i = 0; i < n; ++i) {
      auto* rcp = static_cast<ConditionRcp*>(findRcpByHandle(&handles[i]));
      if (rcp == nullptr) {
        ErrHolder e(erPkg(RM_ERR_BAD_HANDLE, ERRM_NO_HANDLE));
        erTraceError("ConditionRccp::undefineResources", e.e);
        response->addResult(&handles[i], e.e);
        // A bad handle or a failed removal gets its own result, and the loop goes on, so one
        // request can succeed in part.
        continue;
      }
      ErrHolder e;
      // The stored row goes first. If that fails, the object and its associations stay untouched
      // and the condition remains usable.
      if (rcp->undefineThisFromTable(e.place()) != 0) {
        erTraceError("ConditionRccp::undefineResources", e.e);
        response->addResult(&handles[i], e.e);
        continue;
      }
      // Asked before deleteRcp, while the object is still there. The handle is copied for the
      // notification after the locks are released.
      if (rcp->isBoundTo()) bound.push_back(handles[i]);
      // The associations of the condition go before the condition itself, so that none is left
      // naming a deleted one.
      if (assoc) assoc->deleteRHfromTable(1, &handles[i]);
      rcp->deleteRcp();
      response->addResult(&handles[i], nullptr);
      removed = true;
    }
  }
  // Ends the answer once per request, after the per-handle results and with both locks released.
  response->done();
  // One ResourceUndefined report covers the whole request, however many conditions went; if none
  // was removed there is no report.
  if (removed) {
    int id = 1;
    reportDynAttributeValues(&id, 1, nullptr);
  }
  if (!bound.empty()) notifyResourcesUndefined(bound.data(), unsigned(bound.size()));
}

}  // namespace errm
