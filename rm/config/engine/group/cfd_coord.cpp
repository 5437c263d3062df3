/*
 * Asks resource classes whether a planned change to the domain may go ahead. getClassesWithAction
 * finds the classes that define a coordination action and records which ones as flag bits;
 * configCoordinationAction then invokes the action chosen by coordinationActionFor on one class
 * after another. A callback passes each answer to coordinationAnswer, which turns it into 1 for
 * accept or 0 for refuse, with an error package where there is something to report. The first
 * refusal ends the round, and an error package is raised through CFDException.
 */
#include "rm/config/engine/group/cfd_coord.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/pmsg/qorp.h"
#include "platform/rmac/rmac.h"
#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/remote/cfd_harvest.h"

namespace configrm {

namespace {

// The classes are asked on this node's own daemon (local scope: the domain's scope is refused
// while the domain is about to change); a class that does not answer in time fails the request
// rather than holding the group's vote for good.
constexpr vk_session_opts_t kSessionOptions = VK_SESSION_OPTS_LOCAL_SCOPE;
constexpr int kAnswerMs = 20000;

// The index is also the flag bit: entry 0 sets 1 and entry 1 sets 2 in ClassWithAction::flags. The
// chosen action is later recognised by comparing pointers, so it has to come from this table and
// not from an equal string elsewhere.
const char* const kActionNames[2] = {"configCoordination", "configCoordinationAll"};

// The text of an error package, for the 2632-056 insert.
std::string errorText(const vk_errnum_t& e) {
  // Falls back to the number when the package has no text, so the insert is not empty.
  return e.vk_error_msg ? e.vk_error_msg : std::to_string(e.vk_errnum);
}

// Collects the answers to one request, of which there may be several. It owns the error package it
// holds until the caller takes it out and clears the field.
struct CoordinationCallback : RMACClassActionCallbackV1 {
  ~CoordinationCallback() override {
    if (error) cu_rel_error_1(error);
  }
  int handleCallback(RMACResponseBaseV1* response) override {
    const vk_class_action_rsp_2_t* r =
        static_cast<RMACClassActionResponseV1*>(response)->getClassAction();
    // Set even for a refusal, so that the caller can tell an answering class from one that was not
    // reached.
    answered = true;
    const qk_structured_data_t* first = r->vk_sd_count > 0 ? r->vk_sds[0] : nullptr;
    cu_error_t* e = nullptr;
    uint32_t a = coordinationAnswer(className, &r->vk_error, first, &e);
    // The first answer that refuses decides; a later one cannot take it back.
    if (accepted) accepted = a;
    // The first error is kept and later ones are released here, since nobody else holds them.
    if (e && !error)
      error = e;
    else if (e)
      cu_rel_error_1(e);
    return 0;
  }
  const char* className = "";
  bool answered = false;
  uint32_t accepted = 1;
  cu_error_t* error = nullptr;
};

}  // namespace

// The All action wins if a class defines both. The plain one is used only for a subdivided class
// or an extended request: flags 1 without the subdivided property and with extended 0 gives null,
// and the class is skipped.
const char* coordinationActionFor(const ClassWithAction& c, unsigned extended) {
  if (c.flags & 2) return kActionNames[1];
  if ((c.flags & 1) && ((c.properties & kCoordinationSubdivided) || extended))
    return kActionNames[0];
  return nullptr;
}

// Returns 1 to accept and 0 to refuse. Any package placed in *error belongs to the caller.
uint32_t coordinationAnswer(const char* className, const vk_errnum_t* answerError,
                            const qk_structured_data_t* first, cu_error_t** error) {
  const char* fn = "coordinationAnswer";
  *error = nullptr;
  // The error comes before the data, so a failed action refuses whatever data came with it.
  if (answerError && answerError->vk_errnum != 0) {
    *error = CFDMapRspToError(answerError);
    return 0;
  }
  // A class that answers without data has no objection.
  if (!first) return 1;
  // The first element must be a 32-bit code. Anything else is reported like an unknown code, with
  // -1 in its place.
  if (first->count == 0 || first->elements[0].data_type != QK_UINT32) {
    *error = pkg_error(CFD_E_COORDINATION, CFDMSG_2632_055, fn, __LINE__, __FILE__, nullptr, -1);
    return 0;
  }
  uint32_t code = first->elements[0].value.val_uint32;
  if (code == 1) return 1;
  // A refusal yields a package only if the class sent a reason as its second element. Without one
  // *error stays null, and the caller sees a plain 0 instead of an exception.
  if (code == 0) {
    if (first->count > 1 && first->elements[1].data_type == QK_CHAR_PTR &&
        first->elements[1].value.ptr_char)
      *error = pkg_error(CFD_E_COORDINATION, CFDMSG_2632_054, fn, __LINE__, __FILE__, nullptr,
                         className, first->elements[1].value.ptr_char);
    return 0;
  }
  *error =
      pkg_error(CFD_E_COORDINATION, CFDMSG_2632_055, fn, __LINE__, __FILE__, nullptr, int(code));
  // Any code other than 0 and 1 refuses too: an answer of 7 gives message 055 with 7 as its
  // insert.
  return 0;
}

std::vector<ClassWithAction> getClassesWithAction() {
  const char* fn = "getClassesWithAction";
  std::vector<ClassWithAction> out;
  RMACSessionV1 session(RMACTrace::RMAC_TRACE_LEVEL_FYI, nullptr, 0, kSessionOptions, kAnswerMs);
  vk_qdef_rsrc_class_rsp_t* classes = nullptr;
  uint32_t count = 0;
  int rc = vk_qdef_resource_class_bp_1(session.handle(), &classes, &count, VK_QDEF_OPTS_NODSCRP,
                                       nullptr);
  if (rc != 0) {
    std::string t = "vk_qdef_resource_class returned " + std::to_string(rc);
    CFDException(fn, __LINE__, __FILE__, CFD_E_COORDINATION, CFDMSG_2632_056, t.c_str());
  }
  // Frees the whole response on every way out of the loop. The entries of classes point into it,
  // so it must live until the loop ends.
  std::unique_ptr<void, int (*)(void*)> holdClasses(classes, vk_free_response_1);
  for (uint32_t i = 0; i < count; ++i) {
    const vk_qdef_rsrc_class_rsp_t& c = classes[i];
    if (c.vk_error.vk_errnum != 0) {
      std::string t = errorText(c.vk_error);
      CFDException(fn, __LINE__, __FILE__, CFD_E_COORDINATION, CFDMSG_2632_056, t.c_str());
    }
    // These cheap tests come first because each class that passes them costs a further query for
    // its actions.
    if (c.vk_class_action_count == 0 || !c.vk_class_name) continue;
    if (!(c.vk_class_props & kCoordinationClassMask)) continue;
    vk_qdef_actions_rsp_t* acts = nullptr;
    uint32_t n = 0;
    // A class whose actions cannot be listed is left out, whereas an error in the class entry
    // itself is raised above.
    if (vk_qdef_actions_bp_1(session.handle(), &acts, &n, 1, c.vk_class_name, 1, nullptr, 0) != 0)
      continue;
    std::unique_ptr<void, int (*)(void*)> holdActs(acts, vk_free_response_1);
    ClassWithAction entry;
    for (uint32_t k = 0; k < n; ++k) {
      // The class defines no such action, so its remaining entries are not looked at. Other errors
      // are traced and skip just the one entry.
      if (acts[k].vk_error.vk_errnum == qorp::kErrActionUndefined) break;
      if (acts[k].vk_error.vk_errnum != 0) {
        if (pTrace && pTrace->isOn(1))
          pTrace->recordPrintf("Error looking up action names, error = %d\n",
                               acts[k].vk_error.vk_errnum);
        continue;
      }
      for (uint32_t a = 0; a < acts[k].vk_action_count; ++a)
        for (uint32_t w = 0; w < 2; ++w)
          if (acts[k].vk_actions[a].vk_action_name &&
              std::strcmp(acts[k].vk_actions[a].vk_action_name, kActionNames[w]) == 0)
            entry.flags |= 1u << w;
    }
    // Classes with neither action are dropped, so an empty result means that there is nobody to
    // ask.
    if (entry.flags) {
      entry.properties = c.vk_class_props;
      entry.className = c.vk_class_name;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// Returns 1 if the classes asked accept or there is nobody to ask, and 0 at a refusal without a
// reason.
int configCoordinationAction(const std::vector<ClassWithAction>& classes, const char* domainName,
                             unsigned extended, unsigned requestKind, const char* nodeName,
                             uint64_t nodeId, const char* localNodeName) {
  if (classes.empty()) return 1;
  RMACSessionV1 session(RMACTrace::RMAC_TRACE_LEVEL_FYI, nullptr, 0, kSessionOptions, kAnswerMs);
  int result = 1;
  for (const ClassWithAction& c : classes) {
    // Classes after the first refusal are not asked.
    if (result != 1) break;
    const char* action = coordinationActionFor(c, extended);
    if (!action) continue;
    bool all = action == kActionNames[1];
    const char* node = localNodeName && *localNodeName ? localNodeName : nullptr;
    // Only a subdivided class is addressed by node, and only if the local node name is known; an
    // empty name counts as unknown.
    bool byNode = (c.properties & kCoordinationSubdivided) && node;
    // The All action takes a fourth argument, the node id, so the element count has to agree with
    // the block that fills elements[3].
    std::unique_ptr<qk_structured_data_t, void (*)(void*)> in(cu_new_sd_1(all ? 4 : 3), std::free);
    if (!in)
      throw talm_rmf::RMOperError("configCoordinationAction", __LINE__, __FILE__, "malloc", ENOMEM);
    in->elements[0].data_type = QK_UINT32;
    in->elements[0].value.val_uint32 = requestKind;
    in->elements[1].data_type = QK_CHAR_PTR;
    // The strings are borrowed, not copied. Null becomes an empty string, so the action receives a
    // valid pointer.
    in->elements[1].value.ptr_char = const_cast<char*>(domainName ? domainName : "");
    in->elements[2].data_type = QK_CHAR_PTR;
    in->elements[2].value.ptr_char = const_cast<char*>(nodeName ? nodeName : "");
    if (all) {
      in->elements[3].data_type = QK_UINT64;
      in->elements[3].value.val_uint64 = nodeId;
    }
    RMACInvokeClassActionRequestV1 req(c.className.c_str(), action, byNode ? &node : nullptr,
                                       byNode ? 1 : 0, in.get());
    CoordinationCallback cb;
    cb.className = c.className.c_str();
    session.submitRequest(&req, &cb);
    if (!cb.answered && req.getError()) {
      // Not reached at all: the request's own error.
      cu_error_t* copy = nullptr;
      // The request keeps its own error package, so a duplicate is handed on.
      cu_dup_error_1(req.getError(), &copy);
      CFDException("configCoordinationAction", __LINE__, __FILE__, copy);
    }
    if (cb.error) {
      cu_error_t* e = cb.error;
      // Cleared before the package is passed on, so that the callback's destructor does not
      // release it a second time.
      cb.error = nullptr;
      CFDException("configCoordinationAction", __LINE__, __FILE__, e);
    }
    result = int(cb.accepted);
  }
  return result;
}

}  // namespace configrm
