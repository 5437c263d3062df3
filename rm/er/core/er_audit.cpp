/*
 * Registers the ERRM subsystem and its message templates with the audit log over a vk session, and
 * sends audit records to that log. A table of field definitions and a lazily built table of
 * templates supply the data; defineAuditTP joins the two into one resource definition per
 * template. Calls that use the session hold mu_ shared for their whole length, and setSession
 * takes it exclusively, so the session cannot be swapped in the middle of a call. Nothing is
 * defined or sent until setSession has supplied a non-null session. Failures are traced and,
 * except for records, reported as 1.
 */
#include "rm/er/core/er_audit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "rm/er/core/er_common.h"
#include "rm/er/core/errm_msgtbl.h"

namespace errm {

namespace {

// One field that a template can refer to by name. display and description are message ids:
// defineAuditTP sends each id together with the default text it looks up for it. properties is
// passed on unchanged as the last element of the definition.
struct FieldDef {
  const char* name;
  qk_data_type_t type;
  int display;
  int description;
  uint32_t properties;
};

// The field definitions of the subsystem's templates.
const FieldDef kFields[] = {
    {"ConditionName", QK_CHAR_PTR, ERRM_FLD_CONDITION, ERRM_FLD_CONDITION_TEXT, 0},
    {"EventType", QK_CHAR_PTR, ERRM_FLD_EVENT_TYPE, ERRM_FLD_EVENT_TYPE_TEXT, 0},
    {"Etype", QK_UINT32, ERRM_FLD_EVENT_TYPE, ERRM_FLD_EVENT_TYPE_TEXT, 1},
    {"EventTime", QK_INT64, ERRM_FLD_EVENT_TIME, ERRM_FLD_EVENT_TIME_TEXT, 0},
    {"ResourceName", QK_CHAR_PTR, ERRM_FLD_RESOURCE, ERRM_FLD_RESOURCE_TEXT, 0},
    {"ErrorMsg", QK_CHAR_PTR, ERRM_FLD_ERROR, ERRM_FLD_ERROR_TEXT, 0},
    {"Node", QK_CHAR_PTR, ERRM_FLD_NODE, ERRM_FLD_NODE_TEXT, 0},
    {"EventResponseName", QK_CHAR_PTR, ERRM_FLD_RESPONSE, ERRM_FLD_RESPONSE_TEXT, 0},
    {"Command", QK_CHAR_PTR, ERRM_FLD_COMMAND, ERRM_FLD_COMMAND_TEXT, 0},
    {"RetCode", QK_INT32, ERRM_FLD_RET_CODE, ERRM_FLD_RET_CODE_TEXT, 0},
    {"ExpCode", QK_INT32, ERRM_FLD_EXP_CODE, ERRM_FLD_EXP_CODE_TEXT, 0},
    {"StdOut", QK_CHAR_PTR, ERRM_FLD_STDOUT, ERRM_FLD_STDOUT_TEXT, 0},
    {"StdErr", QK_CHAR_PTR, ERRM_FLD_STDERR, ERRM_FLD_STDERR_TEXT, 0},
};

// Linear search by exact name, null when there is no entry. defineAuditTP uses the result without
// a null test, so a name added to a template in templates() needs an entry in kFields first.
const FieldDef* field(const char* name) {
  for (const FieldDef& f : kFields)
    if (std::strcmp(f.name, name) == 0) return &f;
  return nullptr;
}

// A format message id and the names of the fields the template carries. The order of the names is
// kept and becomes the order of the FieldDefinitions array. The names are string literals, so
// copies of the vector stay valid.
struct Template {
  int message;
  std::vector<const char*> fields;
};

// Templates 1 to 51 (index 0 unused).
const std::vector<Template>& templates() {
  // Built once, on first use; initialization of a local static is thread-safe, so callers holding
  // mu_ only shared may get here at the same time. Afterwards the table is only read.
  static const std::vector<Template> t = [] {
    std::vector<Template> v(ER_TPL_LAST + 1);
    // The id is used directly as an index with no bounds check, so it must not exceed ER_TPL_LAST.
    // Setting an id twice silently replaces the earlier entry.
    auto set = [&](int id, int msg, std::vector<const char*> f) { v[size_t(id)] = {msg, f}; };
    set(ER_TPL_STARTED, ERRM_FMT_STARTED, {"ConditionName"});
    set(ER_TPL_START_FAILED, ERRM_FMT_START_FAILED, {"ConditionName", "ErrorMsg"});
    set(ER_TPL_STOPPED, ERRM_FMT_STOPPED, {"ConditionName"});
    set(ER_TPL_STOP_FAILED, ERRM_FMT_STOP_FAILED, {"ConditionName", "ErrorMsg"});
    set(ER_TPL_EVENT_TYPE, ERRM_FMT_EVENT,
        {"EventType", "ConditionName", "EventTime", "ResourceName"});
    set(ER_TPL_MONITOR_ERROR, ERRM_FMT_MONITOR_ERROR, {"ConditionName", "ErrorMsg"});
    // 7 to 19 (EventType) and 39 to 51 (Etype): the response commands.
    for (int base : {ER_TPL_CMD_EVENT_TYPE, ER_TPL_CMD_ETYPE}) {
      // Both ranges use the same format messages and differ only in this first field: EventType is
      // a text, Etype a 32-bit number.
      const char* type = base == ER_TPL_CMD_EVENT_TYPE ? "EventType" : "Etype";
      std::vector<const char*> start = {type, "ConditionName", "EventTime", "Command",
                                        "EventResponseName"};
      // RetCode is known only once the command has run, so the will-run template keeps the five
      // start fields and the others build on these six.
      std::vector<const char*> done = start;
      done.push_back("RetCode");
      // Works on a copy of done, so one template's additions do not leak into the next. For
      // example, with({"ExpCode", "StdOut"}) gives eight fields: the six of done, then ExpCode and
      // StdOut.
      auto with = [&](std::vector<const char*> more) {
        std::vector<const char*> f = done;
        f.insert(f.end(), more.begin(), more.end());
        return f;
      };
      set(base + ER_CMD_WILL_RUN, ERRM_FMT_WILL_RUN, start);
      set(base + ER_CMD_RAN, ERRM_FMT_RAN, done);
      set(base + ER_CMD_MATCHED, ERRM_FMT_RAN_MATCH, done);
      set(base + ER_CMD_NOT_MATCHED, ERRM_FMT_RAN_NO_MATCH, with({"ExpCode"}));
      set(base + ER_CMD_RAN_OUT, ERRM_FMT_RAN, with({"StdOut"}));
      set(base + ER_CMD_RAN_ERR, ERRM_FMT_RAN, with({"StdErr"}));
      set(base + ER_CMD_RAN_BOTH, ERRM_FMT_RAN, with({"StdOut", "StdErr"}));
      set(base + ER_CMD_MATCHED_OUT, ERRM_FMT_RAN_MATCH, with({"StdOut"}));
      set(base + ER_CMD_MATCHED_ERR, ERRM_FMT_RAN_MATCH, with({"StdErr"}));
      set(base + ER_CMD_MATCHED_BOTH, ERRM_FMT_RAN_MATCH, with({"StdOut", "StdErr"}));
      set(base + ER_CMD_NOT_MATCHED_OUT, ERRM_FMT_RAN_NO_MATCH, with({"ExpCode", "StdOut"}));
      set(base + ER_CMD_NOT_MATCHED_ERR, ERRM_FMT_RAN_NO_MATCH, with({"ExpCode", "StdErr"}));
      set(base + ER_CMD_NOT_MATCHED_BOTH, ERRM_FMT_RAN_NO_MATCH,
          with({"ExpCode", "StdOut", "StdErr"}));
    }
    set(ER_TPL_RESUMED, ERRM_FMT_RESUMED, {"ConditionName"});
    set(ER_TPL_SESSION_LOST, ERRM_FMT_SESSION_LOST, {"ConditionName"});
    set(ER_TPL_RESUMED_RM, ERRM_FMT_RESUMED_RM, {"ConditionName"});
    set(ER_TPL_RESOURCE_GONE, ERRM_FMT_RESOURCE_GONE, {"ResourceName", "ConditionName"});
    set(ER_TPL_RM_ERRORS, ERRM_FMT_RM_ERRORS, {"ConditionName"});
    set(ER_TPL_STARTED_ON, ERRM_FMT_STARTED_ON, {"ConditionName", "Node"});
    set(ER_TPL_START_FAILED_ON, ERRM_FMT_START_FAILED_ON, {"ConditionName", "Node", "ErrorMsg"});
    set(ER_TPL_STOPPED_ON, ERRM_FMT_STOPPED_ON, {"ConditionName", "Node"});
    set(ER_TPL_STOP_FAILED_ON, ERRM_FMT_STOP_FAILED_ON, {"ConditionName", "Node", "ErrorMsg"});
    set(ER_TPL_RESUMED_ON, ERRM_FMT_RESUMED_ON, {"ConditionName", "Node"});
    set(ER_TPL_SESSION_LOST_ON, ERRM_FMT_SESSION_LOST_ON, {"ConditionName", "Node"});
    set(ER_TPL_EVENT_TYPE_ON, ERRM_FMT_EVENT_ON,
        {"EventType", "ConditionName", "EventTime", "ResourceName", "Node"});
    set(ER_TPL_MONITOR_ERROR_ON, ERRM_FMT_MONITOR_ERROR_ON, {"ConditionName", "Node", "ErrorMsg"});
    set(ER_TPL_RESUMED_RM_ON, ERRM_FMT_RESUMED_RM_ON, {"ConditionName", "Node"});
    set(ER_TPL_RESOURCE_GONE_ON, ERRM_FMT_RESOURCE_GONE_ON,
        {"ResourceName", "ConditionName", "Node"});
    set(ER_TPL_RM_ERRORS_ON, ERRM_FMT_RM_ERRORS_ON, {"ConditionName", "Node"});
    set(ER_TPL_NO_SESSION, ERRM_FMT_NO_SESSION, {"ConditionName"});
    set(ER_TPL_EVENT, ERRM_FMT_EVENT, {"Etype", "ConditionName", "EventTime", "ResourceName"});
    set(ER_TPL_EVENT_ON, ERRM_FMT_EVENT_ON,
        {"Etype", "ConditionName", "EventTime", "ResourceName", "Node"});
    return v;
  }();
  return t;
}


// The value is left zeroed. The caller must set the vk_at_value member that matches the type given
// here, and the name is borrowed, not copied.
vk_attribute_t attr(const char* name, int32_t id, qk_data_type_t type) {
  vk_attribute_t a{};
  a.vk_at_name = const_cast<char*>(name);
  a.vk_at_id = id;
  a.vk_at_dtype = type;
  return a;
}

}  // namespace

// Looks up a template by id; either output may be null when it is not wanted. Ids 0 and
// ER_TPL_LAST + 1 both give false and leave the outputs untouched.
bool ERAuditLog::templateOf(unsigned id, std::vector<const char*>* fields, int* formatMessage) {
  if (id < 1 || id > ER_TPL_LAST) return false;
  const Template& t = templates()[id];
  if (fields) *fields = t.fields;
  if (formatMessage) *formatMessage = t.message;
  return true;
}

void ERAuditLog::setSession(vk_session_t session) {
  // Waits for calls that hold the lock shared, so the old session is no longer in use by them when
  // this returns.
  std::unique_lock<std::shared_mutex> g(mu_);
  session_ = session;
}

// The lock covers only the read; the session may be replaced as soon as the caller has the value.
vk_session_t ERAuditLog::session() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return session_;
}

void ERAuditLog::traceErrorMsg(const char* function, const char* message) {
  erTraceErrorText(function ? function : "no funcname", message ? message : "no errormsg in cumsg");
}

// The caller must already hold mu_. The methods here that hold it call this instead of
// enumerateResources, because a thread must not lock a std::shared_mutex it already owns. Returns
// 0 with the total in count, or 1 with count 0.
int ERAuditLog::enumerateLocked(vk_session_t s, const char* className, const char* selection,
                                qk_resource_handle_t* first, int* count) {
  *count = 0;
  vk_enum_rsrc_rsp_t* rsp = nullptr;
  uint32_t n = 0;
  if (vk_enumerate_resources_bp_1(s, &rsp, &n, className, selection) != 0) {
    traceErrorMsg("enumerateResources", currentErrorText().c_str());
    return 1;
  }
  // An empty answer counts as a failure, and testing n first keeps rsp[0] from being read when
  // there is none.
  if (n == 0 || rsp[0].vk_error.vk_errnum != 0) {
    traceErrorMsg("error vk_err enumerateResources", n ? rsp[0].vk_error.vk_error_msg : nullptr);
    vk_free_response_1(rsp);
    return 1;
  }
  // The handle is copied out because the response is freed below. With no match first keeps its
  // old content, so callers must look at count before using it.
  if (rsp[0].vk_rsrc_count && first) *first = rsp[0].vk_rsrc_hndls[0];
  int total = 0;
  // Matches can be spread over several responses: two responses with 1 and 2 handles give a count
  // of 3.
  for (uint32_t i = 0; i < n; ++i) total += int(rsp[i].vk_rsrc_count);
  *count = total;
  vk_free_response_1(rsp);
  return 0;
}

int ERAuditLog::enumerateResources(const char* className, const char* selection,
                                   qk_resource_handle_t* first, int* count) {
  std::shared_lock<std::shared_mutex> g(mu_);
  *count = 0;
  if (session_ == nullptr) return 1;
  return enumerateLocked(session_, className, selection, first, count);
}

// Can be repeated: an existing ERRM entry gives 0 without defining anything. A failed enumeration
// does not end the call; the definition is still attempted.
int ERAuditLog::defineAuditSS() {
  std::shared_lock<std::shared_mutex> g(mu_);
  if (session_ == nullptr) return 1;
  int count = 0;
  if (enumerateLocked(session_, "ZOV.AuditLog", "Name == \"ERRM\"", nullptr, &count) == 0 &&
      count > 0)
    return 0;
  vk_attribute_t a[4] = {attr("Name", 0, QK_CHAR_PTR), attr("MessageCatalog", 3, QK_CHAR_PTR),
                         attr("MessageSet", 4, QK_UINT32), attr("DescriptionId", 5, QK_UINT32)};
  a[0].vk_at_value.ptr_char = const_cast<char*>("ERRM");
  a[1].vk_at_value.ptr_char = const_cast<char*>(kCatalog);
  a[2].vk_at_value.val_uint32 = 1;
  a[3].vk_at_value.val_uint32 = 38;
  vk_define_rsrc_rsp_t* rsp = nullptr;
  int rc = vk_define_resource_bp_1(session_, &rsp, "ZOV.AuditLog", a, 4, nullptr);
  int out = 1;
  // Two levels must succeed: the call itself and the error number inside the response. The trace
  // below takes its text from the response when the call worked, otherwise from the current error.
  if (rc == 0 && rsp && rsp[0].vk_error.vk_errnum == 0)
    out = 0;
  else
    traceErrorMsg("defineAuditSS-vk_define_resource_bp",
                  rc == 0 && rsp ? rsp[0].vk_error.vk_error_msg : currentErrorText().c_str());
  vk_free_response_1(rsp);
  return out;
}

// Sends one template definition, 0 when accepted and 1 otherwise. It reads session_ without
// locking, so the caller must hold mu_ and have checked the session for null.
int ERAuditLog::vkdefineTP(const vk_attribute_t* attributes, unsigned count) {
  vk_define_rsrc_rsp_t* rsp = nullptr;
  int rc =
      vk_define_resource_bp_1(session_, &rsp, "ZOV.AuditLogTemplate", attributes, count, nullptr);
  int out = 1;
  if (rc == 0 && rsp && rsp[0].vk_error.vk_errnum == 0)
    out = 0;
  else
    traceErrorMsg("vkdefineTP-vk_define_resource_bp",
                  rc == 0 && rsp ? rsp[0].vk_error.vk_error_msg : currentErrorText().c_str());
  vk_free_response_1(rsp);
  return out;
}

int ERAuditLog::defineAuditTP() {
  std::shared_lock<std::shared_mutex> g(mu_);
  if (session_ == nullptr) return 1;
  int count = 0;
  // The 51 in the selection has to follow ER_TPL_LAST. If the constant became 52 and the text did
  // not, templates 1 to 51 would give 51, which is below 52, and the early return would no longer
  // be taken.
  if (enumerateLocked(session_, "ZOV.AuditLogTemplate", "Subsystem == \"ERRM\" && TemplateId <= 51",
                      nullptr, &count) == 0 &&
      count >= int(ER_TPL_LAST))
    return 0;
  int defined = 0;
  // With fewer templates present than expected, the whole set is sent again, not just the absent
  // ones.
  for (unsigned id = 1; id <= ER_TPL_LAST; ++id) {
    const Template& t = templates()[id];
    // The field definitions: seven elements each, texts lent from the message table.
    std::vector<qk_structured_data_t*> defs;
    for (const char* name : t.fields) {
      const FieldDef* f = field(name);
      // The element order is fixed: name, type, display id and text, description id and text,
      // properties.
      SdBuilder b;
      b.addText(f->name);
      b.addUint32(uint32_t(f->type));
      b.addUint32(uint32_t(f->display));
      b.addText(erDefaultText(f->display));
      b.addUint32(uint32_t(f->description));
      b.addText(erDefaultText(f->description));
      b.addUint32(f->properties);
      defs.push_back(b.make());
    }
    qk_array_t* arr = cu_new_array_1(QK_SD_PTR_ARRAY, uint32_t(defs.size()));
    if (arr == nullptr) {
      // The template is skipped and not counted, so the final result is 1 although the remaining
      // ids are still tried.
      for (auto* d : defs) std::free(d);
      continue;
    }
    // The array holds the same pointers as defs, not copies. Definitions and array are therefore
    // released separately, and only after vkdefineTP has returned.
    for (size_t i = 0; i < defs.size(); ++i) arr->elements[i].ptr_sd = defs[i];
    vk_attribute_t a[5] = {attr("TemplateId", 2, QK_UINT32), attr("Subsystem", 3, QK_CHAR_PTR),
                           attr("FieldDefinitions", 4, QK_SD_PTR_ARRAY),
                           attr("FormatMessageId", 5, QK_UINT32),
                           attr("FormatMessageText", 6, QK_CHAR_PTR)};
    a[0].vk_at_value.val_uint32 = id;
    a[1].vk_at_value.ptr_char = const_cast<char*>("ERRM");
    a[2].vk_at_value.ptr_array = arr;
    a[3].vk_at_value.val_uint32 = uint32_t(t.message);
    a[4].vk_at_value.ptr_char = const_cast<char*>(erDefaultText(t.message));
    if (vkdefineTP(a, 5) == 0) ++defined;
    for (auto* d : defs) std::free(d);
    std::free(arr);
  }
  // Success needs all templates accepted in this pass; 50 out of 51 gives 1.
  return defined == int(ER_TPL_LAST) ? 0 : 1;
}

// Receives the outcome of the AddRecord action started by addAuditRecord. It uses no session state
// and takes no lock; it traces an error and frees the responses.
void ERAuditLog::addAuditRecord_cb(vk_session_t, vk_action_rsp_t* responses, void*) {
  if (responses && responses[0].vk_error.vk_errnum != 0)
    traceErrorMsg("addAuditRecord_cb", responses[0].vk_error.vk_error_msg
                                           ? responses[0].vk_error.vk_error_msg
                                           : "Error in addAuditRecord_cb");
  vk_free_response_1(responses);
}

// Returns 0 on every path, so the result does not tell whether the record was written. The record
// is not freed here.
int ERAuditLog::addAuditRecord(qk_structured_data_t* record) {
  std::shared_lock<std::shared_mutex> g(mu_);
  if (session_ == nullptr || record == nullptr) return 0;
  qk_resource_handle_t h;
  int count = 0;
  if (enumerateLocked(session_, "ZOV.AuditLog", "Name == \"ERRM\"", &h, &count) != 0) {
    traceErrorMsg("addAuditRecord-vk_invoke_action_bc", "Cannot get ERRM resource handle");
    return 0;
  }
  // Without an ERRM entry there is no handle to act on, and the record is dropped without a trace;
  // defineAuditSS has to have succeeded earlier.
  if (count == 0) return 0;
  // A zero result covers only the request; an error of the action itself arrives in the callback.
  if (vk_invoke_action_bc_1(session_, &addAuditRecord_cb, nullptr, &h, "AddRecord", record) != 0)
    traceErrorMsg("addAuditRecord-vk_invoke_action_bc", currentErrorText().c_str());
  return 0;
}

}  // namespace errm
