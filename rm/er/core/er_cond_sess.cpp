// The condition class's sessions to qord: one per management scope with its dispatch thread,
// the handling of a lost session and of a change of the cluster configuration; the node list
// and the node clause of a registration's selection.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "rm/er/core/er_assoc.h"
#include "rm/er/core/er_common.h"
#include "rm/er/core/er_cond.h"
#include "rm/er/core/er_rmcp.h"
#include "rm/er/core/errm_msgtbl.h"

namespace errm {

using namespace talm_rmf;

namespace {
// The dispatch threads' arguments: one word per scope.
const int erLCtype = ER_SCOPE_LOCAL;
const int erHAtype = ER_SCOPE_PEER;
const int erDMtype = ER_SCOPE_MGMT;
}  // namespace

// ---- CondSessions -----------------------------------------------------------------------------

CondSessions::Slot* CondSessions::slot(int scope) {
  // An unknown scope yields null, and the callers below turn that into a result that does nothing:
  // no session, a null handle or status 0.
  switch (scope) {
    case ER_SCOPE_LOCAL:
      return &local_;
    case ER_SCOPE_PEER:
      return &peer_;
    case ER_SCOPE_MGMT:
      return &mgmt_;
    default:
      return nullptr;
  }
}
const CondSessions::Slot* CondSessions::slot(int scope) const {
  return const_cast<CondSessions*>(this)->slot(scope);
}

vk_session_t CondSessions::startSession(int scope) {
  Slot* s = slot(scope);
  if (s == nullptr) return nullptr;
  vk_session_t h = nullptr;
  // The scope number itself is passed as the session option, so the ER_SCOPE_ values must stay
  // usable as vk_session_opts_t.
  int rc = vk_start_session_2(nullptr, 0, vk_session_opts_t(scope), &h);
  if (rc == 0) {
    s->handle = h;
    // Status 1 marks an open session, 2 a failed start, 3 a scope that cannot be served, 0 one
    // that was ended. processClusterCfg starts a new local session on anything but 1.
    s->status = 1;
    return h;
  }
  erTrace("startSession: scope %d, result %d", scope, rc);
  s->handle = nullptr;
  // The library's answer that this daemon cannot serve the scope.
  s->status = rc == VK_ESCOPE ? 3 : 2;
  return nullptr;
}

int CondSessions::endSession(vk_session_t handle) {
  int rc = vk_end_session_1(handle);
  if (rc != 0) erTrace("endSession: result %d", rc);
  return rc;
}

void CondSessions::resetSessHndl(int scope) {
  Slot* s = slot(scope);
  if (s == nullptr) return;
  // The exchange takes the handle out in one atomic step, so two threads resetting the same scope
  // cannot both end the session: the second finds null and leaves.
  vk_session_t h = s->handle.exchange(nullptr);
  if (h == nullptr) return;
  endSession(h);
  s->status = 0;
}

void CondSessions::endAllSessions() {
  for (int scope : {ER_SCOPE_LOCAL, ER_SCOPE_MGMT, ER_SCOPE_PEER}) resetSessHndl(scope);
}

vk_session_t CondSessions::getSessHndl(int scope) const {
  const Slot* s = slot(scope);
  return s ? s->handle.load() : nullptr;
}
int CondSessions::getSessStatus(int scope) const {
  const Slot* s = slot(scope);
  return s ? s->status.load() : 0;
}
void CondSessions::setEventCBCompleted(int scope, int flag) {
  if (Slot* s = slot(scope)) s->dispatchDone = flag;
}
int CondSessions::getEventCBStatus(int scope) const {
  const Slot* s = slot(scope);
  return s ? s->dispatchDone.load() : 0;
}

// ---- NodeList ---------------------------------------------------------------------------------

int NodeList::addNodeName(const char* name, int code) {
  if (name == nullptr) return 0;
  // The first free slot is reused, so the list does not keep the order of adding. Equal names are
  // not looked for: a name added twice takes two slots, and removeNodeName clears just the first.
  size_t i = 0;
  while (i < slots_.size() && slots_[i]) ++i;
  if (i == slots_.size()) slots_.resize(slots_.size() * 2);
  slots_[i] = std::make_unique<Entry>(Entry{name, code});
  return 0;
}

int NodeList::removeNodeName(const char* name) {
  for (auto& s : slots_)
    if (s && name && s->name == name) {
      s.reset();
      return 0;
    }
  return -1;
}

int NodeList::isNodeNameExisted(const char* name) const {
  for (auto& s : slots_)
    if (s && name && s->name == name) return 1;
  return 0;
}

int NodeList::getErrCount() const {
  int n = 0;
  for (auto& s : slots_) n += s ? 1 : 0;
  return n;
}

void NodeList::getNamesCodes(int& count, qk_array_t*& names, qk_array_t*& codes) const {
  // With no names the count is 0 and both pointers stay as the caller passed them, so the count
  // has to be tested before they are used.
  count = getErrCount();
  if (count == 0) return;
  names = cu_new_array_1(QK_CHAR_PTR_ARRAY, uint32_t(count));
  codes = cu_new_array_1(QK_INT32_ARRAY, uint32_t(count));
  if (!names || !codes) {
    std::free(names);
    std::free(codes);
    throw talm_base::CNoMemory("NodeList::getNamesCodes", __LINE__, __FILE__);
  }
  uint32_t k = 0;
  for (auto& s : slots_)
    if (s) {
      // The array borrows the entry's text, which is valid only until that name is removed or the
      // list is cleaned; the caller must not free the strings.
      names->elements[k].ptr_char = const_cast<char*>(s->name.c_str());
      codes->elements[k].val_int32 = s->code;
      ++k;
    }
}

void NodeList::cleanNodeList() {
  for (auto& s : slots_) s.reset();
}

// ---- the node clause --------------------------------------------------------------------------

int buildRegSelStr(std::string& selection, const qk_array_t* names) {
  if (names == nullptr) return 0;
  std::string clause;
  int used = 0;
  for (uint32_t i = 0; i < names->count; ++i) {
    const char* n = names->elements[i].ptr_char;
    if (n == nullptr) continue;
    // A "*" anywhere in the list lifts the restriction: the selection stays unchanged, even if
    // other names were already gathered in clause.
    if (std::strcmp(n, "*") == 0) return 0;
    clause += used++ ? ",\"" : "\"";
    for (const char* p = n; *p; ++p) {
      if (*p == '"' || *p == '\\') clause += '\\';
      clause += *p;
    }
    clause += '"';
  }
  if (used == 0) return 0;
  // Names n1 and n2 with the selection X>1 give NodeNameList |< {"n1","n2"}&&(X>1). The brackets
  // keep an || in the old selection from escaping the node clause.
  clause = "NodeNameList |< {" + clause + "}";
  selection = selection.empty() ? clause : clause + "&&(" + selection + ")";
  return 0;
}

// ---- dispatch threads and the loss of a session ----------------------------------------------

int ConditionRccp::assignEventCBthread(int scope) {
  // The argument points to a constant of static lifetime, since the address of the parameter would
  // dangle once this method returns while the thread still runs.
  const int* arg = scope == ER_SCOPE_LOCAL  ? &erLCtype
                   : scope == ER_SCOPE_PEER ? &erHAtype
                                            : &erDMtype;
  auto r = std::make_unique<CondQORRunnable>(this);
  // The raw pointer is taken before the move, which leaves r null; runnables_ owns the object from
  // then on.
  CondQORRunnable* raw = r.get();
  {
    std::lock_guard<std::mutex> g(runMu_);
    // Counted before the thread exists, so that the class's end waits for it in any case.
    ++loopsBegun_;
    runnables_.push_back(std::move(r));
  }
  if (raw->start(const_cast<int*>(arg)) != 0) {
    // A failed start never reaches QORdispatch, so its end is counted here; otherwise loopsEnded_
    // could not catch up with loopsBegun_.
    ++loopsEnded_;
    erTraceErrorText("assignEventCBthread", "the dispatch thread cannot be started");
    return 0;
  }
  pthread_t tid;
  rmcp_->startCallbackThread(&tid, raw);
  return 0;
}

void ConditionRccp::QORdispatch(int scope) {
  vk_session_t h = sessions_.getSessHndl(scope);
  sessions_.setEventCBCompleted(scope, 0);
  // A missing handle counts as VK_EBADSESSION, which differs from VK_ECONNLOST and so goes to the
  // loss handling too.
  int rc = h ? vk_dispatch_1(h, VK_DISPATCH_BLOCK) : VK_EBADSESSION;
  sessions_.setEventCBCompleted(scope, 1);
  erTrace("QORdispatch: scope %d ended with %d", scope, rc);
  // A session ended by this process ends its dispatch with VK_ECONNLOST: an orderly end.
  if (rc != VK_ECONNLOST && stop_ == 0) doRptSessLost(scope);
  // Counted as the last step, because doRptSessLost still uses this object and the class's end
  // must not overtake it.
  ++loopsEnded_;
}

void ConditionRccp::restoreLocal(vk_session_t handle) {
  audit_.setSession(handle);
  audit_.defineAuditSS();
  audit_.defineAuditTP();
}

namespace {
int regAdjustCB(RMRcp* rcp, void* arg) {
  // The cast is unchecked, so each control point enumerated here must be a ConditionRcp. The token
  // lives on the enumerating method's stack and must not be kept.
  static_cast<ConditionRcp*>(rcp)->regAdjust(static_cast<regAdjustToken*>(arg));
  return 1;
}
int rptSessLostCB(RMRcp* rcp, void* arg) {
  static_cast<ConditionRcp*>(rcp)->rptSessLost(static_cast<rptSessLostToken*>(arg));
  return 1;
}
}  // namespace

void ConditionRccp::doRptSessLost(int scope) {
  // The mutex stays locked through the enumerations below; being recursive, it lets code called on
  // this thread lock it again.
  std::lock_guard<std::recursive_mutex> g(mu_);
  bool alive = false;
  if (vk_session_t local = sessions_.getSessHndl(ER_SCOPE_LOCAL)) {
    vk_qdef_rsrc_class_rsp_t* r = nullptr;
    uint32_t count = 0;
    // Whatever scope was lost, the local session is probed with a query for the condition class.
    // Only the result code counts; the response is freed unread.
    alive =
        vk_qdef_resource_class_bp_1(local, &r, &count, VK_QDEF_OPTS_NODSCRP, kConditionClass) == 0;
    vk_free_response_1(r);
  }
  if (!(scope == ER_SCOPE_LOCAL && alive)) {
    if (scope == ER_SCOPE_LOCAL) {
      // The audit object lets go of the handle before the session is ended, so it is not left
      // holding an ended one.
      audit_.setSession(nullptr);
      sessions_.resetSessHndl(ER_SCOPE_LOCAL);
    } else {
      sessions_.resetSessHndl(scope);
    }
    // A loss in the peer scope can also reveal a dead local session, so the restart depends on the
    // probe and not on the scope.
    if (!alive && stop_ == 0) {
      if (vk_session_t h = sessions_.startSession(ER_SCOPE_LOCAL)) {
        restoreLocal(h);
        assignEventCBthread(ER_SCOPE_LOCAL);
        alive = true;
      }
    }
  }
  // The loss is reported to the conditions before they are asked to register again. If the local
  // session could not be restored, they get the report alone.
  if (stop_ == 0) {
    rptSessLostToken t{2, scope};
    enumerateRcps(&rptSessLostCB, &t);
  }
  if (alive && stop_ == 0) {
    regAdjustToken t{1, scope};
    enumerateRcps(&regAdjustCB, &t);
  }
}

void ConditionRccp::processClusterCfg() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (sessions_.getSessStatus(ER_SCOPE_LOCAL) != 1) {
    vk_session_t h = sessions_.startSession(ER_SCOPE_LOCAL);
    // Without a local session the conditions are not asked to adjust; a later call tries the start
    // again, since the status is not 1.
    if (h == nullptr) return;
    restoreLocal(h);
    assignEventCBthread(ER_SCOPE_LOCAL);
  }
  regAdjustToken t{1, 0};
  enumerateRcps(&regAdjustCB, &t);
}

int ConditionRccp::regAssoActiveRes() {
  // The dynamic_cast covers two cases with one test: no class of that name, and one of another
  // type.
  auto* assoc = dynamic_cast<AssociationRccp*>(rmcp_->findRccpByName(kAssociationClass));
  if (assoc == nullptr) {
    ErrHolder e(erPkg(ER_ERR_NO_ASSOC_RCCP, ERRM_NO_ASSOC_RCCP));
    erTraceError("regAssoActiveRes", e.e);
    return int(ER_ERR_NO_ASSOC_RCCP);
  }
  return assoc->registerActiveRes();
}

// The refresh of the class: definitions in the audit log, and every condition in use that is
// not registered tries again, in any scope.
void ConditionRccp::refreshConfig(RMSimpleResponse* response) {
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    audit_.defineAuditSS();
    audit_.defineAuditTP();
    regAdjustToken t{1, 0};
    enumerateRcps(&regAdjustCB, &t);
  }
  // The answer is sent after the block has released mu_, so the response code does not run under
  // the class lock.
  response->respond(nullptr);
}

}  // namespace errm
