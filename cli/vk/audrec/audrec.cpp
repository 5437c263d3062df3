// audrec: lists audit-log records when run as showlogrec and removes them when run as
// droplogrec, through qord and the audit-log manager's class ZOV.AuditLog (its actions
// GetRecords and DeleteRecords) and templates ZOV.AuditLogTemplate. The exit status is the
// highest met, in the client commands' scheme (cli/vk/lib/vkcli.h): 0 success, 1 an error from
// qord, 2 no memory or no clock, 3 a bad option, 5 a bad use, 6 no log of the subsystem named
// with -S.
#include <locale.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/vk/audrec/audrec_core.h"
#include "cli/vk/audrec/audrec_msgtbl.h"
#include "cli/vk/lib/vkcli.h"
#include "common/qk/one_line.h"
#include "platform/cu/cu_error.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"

namespace {

using namespace audrec;

void say(const std::string& s) { std::fputs(s.c_str(), stdout); }
void complain(const std::string& s) { std::fputs(s.c_str(), stderr); }

// The thread's current error of the common utilities as text.
std::string currentError() {
  cu_error_t* e = nullptr;
  cu_get_error_1(&e);
  char* t = nullptr;
  std::string s;
  if (e && cu_get_errmsg_1(e, &t) == 0 && t) s = t;
  cu_rel_errmsg_1(t);
  cu_rel_error_1(e);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

uint32_t domainScope() {
  const char* v = std::getenv("QK_MANAGEMENT_SCOPE");
  std::string s = v ? v : "";
  if (s == "2" || s == "PeerDomain") return VK_SESSION_OPTS_SR_SCOPE;
  if (s == "3" || s == "MgmtDomain") return VK_SESSION_OPTS_DM_SCOPE;
  return VK_SESSION_OPTS_DM_SR_LOCAL_SCOPE;
}

struct Cached {
  std::string subsystem;
  uint32_t id;
  bool found;
  TemplateInfo info;
};

class Run {
 public:
  explicit Run(Options o) : o_(std::move(o)) {}
  ~Run() {
    if (s_) vk_end_session_1(s_);
  }
  int go();

 private:
  bool domain() const { return o_.all || !o_.nodes.empty(); }
  void raise(int st) { status_ = std::max(status_, st); }
  // Errors from qord or the client library are one line each, however many lines the
  // message and the text it holds have.
  void apiError(const char* function) {
    complain(qk::one_line(message(AUDCMD_QOR_API, {o_.program, function, currentError()})) + "\n");
    raise(VKCLI_EXIT_QOR);
  }
  void qorError(const vk_errnum_t& e) {
    complain(qk::one_line(
                 message(AUDCMD_QOR_ERROR, {o_.program, e.vk_error_msg ? e.vk_error_msg : ""})) +
             "\n");
    raise(VKCLI_EXIT_QOR);
  }
  bool start(uint32_t scope) {
    qk_contact_t c{QK_CONTACT_ENV_VAR, nullptr};
    if (vk_start_session_2(&c, 1, scope, &s_) != 0) {
      s_ = nullptr;
      apiError("vk_start_session");
      return false;
    }
    return true;
  }
  bool singleNodeIsSubsystem();
  const TemplateInfo* templateOf(const std::string& subsystem, uint32_t id);
  void record(const qk_structured_data_t* r, const std::string& node);
  void removed(const qk_structured_data_t* const* sds, uint32_t n, const std::string& node);
  void classActionDone(vk_class_action_rsp_2_t* rsp);
  void resourceActionDone(vk_action_rsp_t* rsp, const std::string& node);
  // False when the program ends here (no log of the subsystem).
  bool overResources(const char* action, const qk_structured_data_t* input);

  Options o_;
  int status_ = 0;
  vk_session_t s_ = nullptr;
  std::unique_ptr<Layout> layout_;
  std::vector<Cached> templates_;
};

bool Run::singleNodeIsSubsystem() {
  std::string name = o_.nodes[0];
  if (!start(VK_SESSION_OPTS_LOCAL_SCOPE)) return false;
  vk_enum_rsrc_rsp_t* rsp = nullptr;
  uint32_t count = 0;
  std::string sel = "Name == '" + quoted(name) + "'";
  if (vk_enumerate_resources_bp_1(s_, &rsp, &count, "ZOV.AuditLog", sel.c_str()) != 0) {
    apiError("vk_enumerate_resources_bp");
    return false;
  }
  bool ok = true;
  if (count > 0 && rsp[0].vk_error.vk_errnum != 0 &&
      rsp[0].vk_error.vk_errnum != qorp::kErrNoResources) {
    qorError(rsp[0].vk_error);
    ok = false;
  } else if (count > 0 && rsp[0].vk_rsrc_count > 0) {
    o_.subsystem = name;
    o_.nodes.clear();
  }
  vk_free_response_1(rsp);
  if (ok && domain()) {
    // The name stays a node name: the session of the domain's scope replaces the local one.
    vk_end_session_1(s_);
    s_ = nullptr;
  }
  return ok;
}

const TemplateInfo* Run::templateOf(const std::string& subsystem, uint32_t id) {
  for (const Cached& c : templates_)
    if (c.subsystem == subsystem && c.id == id) return c.found ? &c.info : nullptr;
  Cached entry{subsystem, id, false, {}};
  std::string sel = "Subsystem == \"";
  for (char c : subsystem) {
    if (c == '"' || c == '\\') sel += '\\';
    sel += c;
  }
  sel += "\" && TemplateId == " + std::to_string(id);
  const char* names[] = {"FieldDefinitions", "InsertCount"};
  vk_query_rsp_t* rsp = nullptr;
  uint32_t count = 0;
  if (vk_query_p_select_bp_1(s_, &rsp, &count, "ZOV.AuditLogTemplate", sel.c_str(), names, 2) !=
      0) {
    apiError("vk_query_p_select_bp");
  } else if (count > 0 && rsp[0].vk_error.vk_errnum != 0) {
    if (rsp[0].vk_error.vk_errnum != qorp::kErrNoResources) qorError(rsp[0].vk_error);
  } else if (count > 0 && rsp[0].vk_attr_count >= 2 &&
             rsp[0].vk_attrs[0].vk_at_dtype == QK_SD_PTR_ARRAY &&
             rsp[0].vk_attrs[1].vk_at_dtype == QK_UINT32) {
    const qk_array_t* defs = rsp[0].vk_attrs[0].vk_at_value.ptr_array;
    entry.info.inserts = rsp[0].vk_attrs[1].vk_at_value.val_uint32;
    entry.found = true;
    for (uint32_t k = entry.info.inserts; defs && k < defs->count; ++k) {
      const qk_structured_data_t* d = defs->elements[k].ptr_sd;
      ExtField f{QK_UNKNOWN, "", 0};
      if (d && d->count >= 4 && d->elements[1].data_type == QK_UINT32 &&
          d->elements[3].data_type == QK_CHAR_PTR) {
        f.type = qk_data_type_t(d->elements[1].value.val_uint32);
        f.label = d->elements[3].value.ptr_char ? d->elements[3].value.ptr_char : "";
      }
      f.width = displayWidth(f.label);
      entry.info.widest = std::max(entry.info.widest, f.width);
      entry.info.fields.push_back(f);
    }
  }
  vk_free_response_1(rsp);
  templates_.push_back(std::move(entry));
  return templates_.back().found ? &templates_.back().info : nullptr;
}

void Run::record(const qk_structured_data_t* r, const std::string& node) {
  if (!recordValid(r)) {
    complain(message(AUDCMD_BAD_RECORD, {o_.program}));
    return;
  }
  char* formatted = nullptr;
  std::string text = r->elements[5].value.ptr_char;
  if (cu_fmt_msg_1(text.c_str(), r->elements + 6, r->count - 6, &formatted) == 0 && formatted)
    text = formatted;
  cu_rel_errmsg_1(formatted);
  if (o_.longForm) {
    // A record may come without its subsystem's name: no template is found for it then.
    const char* subsystem = r->elements[1].value.ptr_char;
    const TemplateInfo* t = templateOf(subsystem ? subsystem : "", r->elements[4].value.val_uint32);
    if (t) say(layout_->longForm(r, text, node, *t));
    return;
  }
  say(layout_->tabular(r, text, node));
}

void Run::removed(const qk_structured_data_t* const* sds, uint32_t n, const std::string& node) {
  if (!o_.verbose || n == 0 || !sds[0] || sds[0]->count < 1) return;
  long long count = sds[0]->elements[0].value.val_uint32;
  std::string prefix = domain() ? node + ": " : "";
  say(prefix + message(AUDCMD_DELETED, {o_.program, count}));
}

void Run::classActionDone(vk_class_action_rsp_2_t* rsp) {
  if (rsp->vk_error.vk_errnum != 0) {
    qorError(rsp->vk_error);
  } else {
    std::string node = rsp->vk_node_name ? rsp->vk_node_name : "";
    if (o_.command == Command::kDrop)
      removed(rsp->vk_sds, rsp->vk_sd_count, node);
    else
      for (uint32_t i = 0; i < rsp->vk_sd_count; ++i) record(rsp->vk_sds[i], node);
  }
  vk_free_response_1(rsp);
}

void Run::resourceActionDone(vk_action_rsp_t* rsp, const std::string& node) {
  if (rsp->vk_error.vk_errnum != 0) {
    qorError(rsp->vk_error);
  } else if (o_.command == Command::kDrop) {
    removed(rsp->vk_sds, rsp->vk_sd_count, node);
  } else {
    for (uint32_t i = 0; i < rsp->vk_sd_count; ++i) record(rsp->vk_sds[i], node);
  }
  vk_free_response_1(rsp);
}

bool Run::overResources(const char* action, const qk_structured_data_t* input) {
  std::string sel;
  if (!o_.nodes.empty() && !o_.all) {
    sel = "Name=='" + quoted(o_.subsystem) + "'&&NodeNameList|<{";
    for (size_t i = 0; i < o_.nodes.size(); ++i)
      sel += (i ? ",'" : "'") + quoted(o_.nodes[i]) + "'";
    sel += "}";
  } else {
    sel = "Name == '" + quoted(o_.subsystem) + "'";
  }
  const char* names[] = {"NodeNameList"};
  vk_query_rsp_t* rsp = nullptr;
  uint32_t count = 0;
  if (vk_query_p_select_bp_1(s_, &rsp, &count, "ZOV.AuditLog", sel.c_str(), names, 1) != 0) {
    apiError("vk_query_p_select_bp");
    return true;
  }
  struct Target {
    qk_resource_handle_t handle;
    std::string node;
    Run* run;
  };
  std::vector<std::unique_ptr<Target>> targets;
  for (uint32_t i = 0; i < count; ++i) {
    if (rsp[i].vk_error.vk_errnum == qorp::kErrNoResources) continue;
    if (rsp[i].vk_error.vk_errnum != 0) {
      qorError(rsp[i].vk_error);
      continue;
    }
    std::string node = " ";
    if (rsp[i].vk_attr_count == 1 && rsp[i].vk_attrs[0].vk_at_dtype == QK_CHAR_PTR_ARRAY) {
      const qk_array_t* a = rsp[i].vk_attrs[0].vk_at_value.ptr_array;
      if (a && a->count >= 1 && a->elements[0].ptr_char) node = a->elements[0].ptr_char;
    }
    targets.push_back(std::make_unique<Target>(Target{rsp[i].vk_rsrc_hndl, node, this}));
  }
  vk_free_response_1(rsp);
  if (targets.empty()) {
    if (status_ != 0) return true;
    // A subsystem without a log (a misspelt name, mostly) is a failure, not an empty listing.
    complain(message(AUDCMD_NO_SUBSYSTEM, {o_.program, o_.subsystem}));
    raise(VKCLI_EXIT_NOT_FOUND);
    return false;
  }
  vk_cmd_grp_t g = nullptr;
  if (vk_start_cmd_grp_1(s_, VK_CMD_GRP_OPTS_NONE, &g) != 0) {
    apiError("vk_start_cmd_grp");
    return true;
  }
  for (auto& t : targets) {
    int rc = vk_invoke_action_ac_1(
        g,
        [](vk_session_t, vk_action_rsp_t* r, void* arg) {
          auto* t = static_cast<Target*>(arg);
          t->run->resourceActionDone(r, t->node);
        },
        t.get(), &t->handle, action, input);
    if (rc != 0) {
      apiError("vk_invoke_action_ac");
      vk_cancel_cmd_grp_1(g);
      return true;
    }
  }
  if (vk_send_cmd_grp_wait_1(g) != 0) apiError("vk_send_cmd_grp_wait");
  return true;
}

int Run::go() {
  bool show = o_.command != Command::kDrop;
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) {
    complain(message(AUDCMD_UNEXPECTED, {o_.program, "gettimeofday"}) + std::strerror(errno) +
             "\n");
    return VKCLI_EXIT_NOMEM;
  }
  std::tm now{};
  time_t sec = tv.tv_sec;
  localtime_r(&sec, &now);
  std::string selection;
  if (o_.haveSelection) {
    std::string err;
    int st = rewriteSelection(o_.program, o_.selection, now, &selection, &err);
    complain(err);
    if (st != 0) return st;
  }
  if (o_.nodes.size() == 1 && !o_.all && o_.subsystem.empty()) {
    if (!singleNodeIsSubsystem()) return status_;
  }
  if (s_ == nullptr && !start(domain() ? domainScope() : VK_SESSION_OPTS_LOCAL_SCOPE))
    return status_;
  std::vector<int> columns = o_.columns.empty() ? defaultColumns(o_, domain()) : o_.columns;
  layout_ = std::make_unique<Layout>(o_, columns, timeText(sec));

  qk_structured_data_t* input = cu_new_sd_1(show ? 2 : 1);
  if (input == nullptr) {
    complain(message(AUDCMD_NOMEM, {o_.program}));
    return VKCLI_EXIT_NOMEM;
  }
  input->elements[0].data_type = QK_CHAR_PTR;
  input->elements[0].value.ptr_char = strdup(selection.c_str());
  if (show) {
    input->elements[1].data_type = QK_UINT32;
    input->elements[1].value.val_uint32 = o_.longForm ? 1 : 0;
  }
  const char* action = show ? "GetRecords" : "DeleteRecords";
  if (o_.subsystem.empty()) {
    std::vector<const char*> nodes;
    for (const auto& n : o_.nodes) nodes.push_back(n.c_str());
    int rc = vk_invoke_class_action_bc_2(
        s_,
        [](vk_session_t, vk_class_action_rsp_2_t* r, void* arg) {
          static_cast<Run*>(arg)->classActionDone(r);
        },
        this, "ZOV.AuditLog", action, nodes.empty() ? nullptr : nodes.data(),
        uint32_t(nodes.size()), input);
    if (rc != 0) apiError("vk_invoke_class_action");
  } else if (!overResources(action, input)) {
    show = false;  // the program ends without its heading line
  }
  qk_value_t v{};
  v.ptr_sd = input;
  cu_free_value_1(QK_SD_PTR, &v);
  if (show && o_.headings && !o_.longForm && !layout_->printedAny()) say(layout_->headingLine());
  return status_;
}

}  // namespace

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  Options o;
  std::string out, err;
  if (commandOf(argv[0]) == Command::kOther) {
    // Run under another name: both uses are shown.
    complain(text(AUDCMD_USAGE_SHOW) + text(AUDCMD_USAGE_DROP));
    closeCatalog();
    return VKCLI_EXIT_FLAG;
  }
  int status = parseArgs(argc, argv, &o, &out, &err);
  complain(err);
  say(out);
  if (status < 0) status = Run(std::move(o)).go();
  std::fflush(stdout);
  closeCatalog();
  return status;
}
