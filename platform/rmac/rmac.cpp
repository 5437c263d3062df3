#include "platform/rmac/rmac.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kOperText = "The call %2$s failed with %1$d: %3$s";

// The explanation the client library left for its last failure on this thread.
std::string libraryText() {
  cu_error_t* e = nullptr;
  std::string t;
  if (cu_get_error_1(&e) == 0 && e) {
    char* m = nullptr;
    if (cu_get_errmsg_1(e, &m) == 0 && m) {
      t = m;
      cu_rel_errmsg_1(m);
    } else if (e->cu_msg_default) {
      t = e->cu_msg_default;
    }
    cu_rel_error_1(e);
  }
  return t;
}

}  // namespace

cu_error_t* RMACMakeOperError(const char* call, int result, const char* text) {
  cu_error_t* e = nullptr;
  cu_pkg_error_1(&e, result, nullptr, nullptr, 0, 0, kOperText, result, call ? call : "",
                 text ? text : "");
  return e;
}

RMACOperErrorV1::RMACOperErrorV1(const char* function, int line, const char* file,
                                 const char* call, int result, const char* text)
    : talm_base::CErrorException(function, line, file, RMACMakeOperError(call, result, text),
                                 talm_base::CErrorException::Adopt{}),
      result_(result) {}

// ---- sessions ----------------------------------------------------------------------------------

RMACSessionV1::RMACSessionV1(RMACTrace::Level, const qk_contact_t* contact, unsigned contactCount,
                             vk_session_opts_t options, int timeoutMs) {
  vk_session_params_t p{};
  static const uint32_t versions[] = {19, 18, 17};
  p.versions = versions;
  p.version_count = 3;
  p.protection = 1;
  p.timeout_ms = timeoutMs;
  p.no_host_auth = (options & VK_SESSION_OPTS_IP_AUTHENTICATION) ? 0 : 1;
  vk_session_opts_t scope = options & ~VK_SESSION_OPTS_IP_AUTHENTICATION;
  int rc = vk_start_session_ext_1(contact, contact ? contactCount : 0, scope, &p, &s_);
  if (rc != 0) {
    std::string t = libraryText();
    s_ = nullptr;
    throw RMACOperErrorV1("RMACSessionV1::RMACSessionV1", __LINE__, __FILE__, "vk_start_session",
                          rc, t.c_str());
  }
}

RMACSessionV1::~RMACSessionV1() {
  if (s_) vk_end_session_1(s_);
}

int RMACSessionV1::submitRequest(RMACRequestV1* request, RMACCallbackV1* callback) {
  if (!request) return VK_EINVAL;
  if (callback) callback->setRequest(request);
  return request->run(s_, callback);
}

// ---- requests ----------------------------------------------------------------------------------

RMACRequestV1::~RMACRequestV1() { cu_rel_error_1(error_); }

void RMACRequestV1::setCallError(const char* call, int result) {
  if (error_) return;
  std::string t = libraryText();
  error_ = RMACMakeOperError(call, result, t.c_str());
}

void RMACRequestV1::setAnswerError(const vk_errnum_t* e) {
  if (error_ || !e || e->vk_errnum == 0) return;
  cu_pkg_error_1(&error_, e->vk_errnum, e->vk_ffdc_id, nullptr, 0, 0, "%1$s",
                 e->vk_error_msg ? e->vk_error_msg : "");
}

RMACInvokeClassActionRequestV1::RMACInvokeClassActionRequestV1(const char* className,
                                                               const char* actionName,
                                                               const char* const* nodes,
                                                               unsigned nodeCount,
                                                               const qk_structured_data_t* input)
    : class_(className ? className : ""), action_(actionName ? actionName : "") {
  for (unsigned i = 0; nodes && i < nodeCount; ++i)
    if (nodes[i]) nodes_.emplace_back(nodes[i]);
  if (input) {
    qk_value_t from{}, to{};
    from.ptr_sd = const_cast<qk_structured_data_t*>(input);
    if (cu_copy_value_1(QK_SD_PTR, &from, &to) != 0)
      throw RMACOperErrorV1("RMACInvokeClassActionRequestV1", __LINE__, __FILE__, "malloc",
                            VK_ENOMEM, "no memory for the action's input");
    input_ = to.ptr_sd;
  }
}

RMACInvokeClassActionRequestV1::~RMACInvokeClassActionRequestV1() {
  qk_value_t v{};
  v.ptr_sd = input_;
  cu_free_value_1(QK_SD_PTR, &v);
}

namespace {
struct ActionCall {
  RMACRequestV1* request;
  RMACCallbackV1* callback;
};
void onClassAction(vk_session_t, vk_class_action_rsp_2_t* rsp, void* arg) {
  auto* c = static_cast<ActionCall*>(arg);
  if (!rsp) return;
  c->request->setAnswerError(&rsp->vk_error);
  if (c->callback) {
    RMACClassActionResponseV1 r(rsp);
    try {
      c->callback->handleCallback(&r);
    } catch (...) {
      // A callback keeps its own failures; nothing may unwind through the library.
    }
  }
  vk_free_response_1(rsp);
}
}  // namespace

int RMACInvokeClassActionRequestV1::run(vk_session_t session, RMACCallbackV1* callback) {
  std::vector<const char*> names;
  for (const std::string& n : nodes_) names.push_back(n.c_str());
  ActionCall c{this, callback};
  int rc = vk_invoke_class_action_bc_2(session, onClassAction, &c, class_.c_str(),
                                       action_.c_str(), names.empty() ? nullptr : names.data(),
                                       uint32_t(names.size()), input_);
  if (rc != 0) setCallError("vk_invoke_class_action", rc);
  return rc;
}

RMACQueryResourcesRequestV1::RMACQueryResourcesRequestV1(const char* className,
                                                         const char* selection,
                                                         const char* const* attrs,
                                                         unsigned attrCount)
    : class_(className ? className : ""),
      selection_(selection ? selection : ""),
      hasSelection_(selection != nullptr) {
  for (unsigned i = 0; attrs && i < attrCount; ++i)
    if (attrs[i]) attrs_.emplace_back(attrs[i]);
}

int RMACQueryResourcesRequestV1::run(vk_session_t session, RMACCallbackV1* callback) {
  std::vector<const char*> names;
  for (const std::string& n : attrs_) names.push_back(n.c_str());
  vk_query_rsp_t* rsp = nullptr;
  uint32_t count = 0;
  int rc = vk_query_p_select_bp_1(session, &rsp, &count, class_.c_str(),
                                  hasSelection_ ? selection_.c_str() : nullptr,
                                  names.empty() ? nullptr : names.data(), uint32_t(names.size()));
  if (rc != 0) {
    setCallError("vk_query_p_select", rc);
    return rc;
  }
  for (uint32_t i = 0; i < count; ++i) {
    setAnswerError(&rsp[i].vk_error);
    if (callback) {
      RMACQueryResponseV1 r(&rsp[i]);
      try {
        callback->handleCallback(&r);
      } catch (...) {
      }
    }
  }
  vk_free_response_1(rsp);
  return 0;
}

int RMACQdefResourceClassRequestV1::run(vk_session_t session, RMACCallbackV1* callback) {
  vk_qdef_rsrc_class_rsp_t* rsp = nullptr;
  uint32_t count = 0;
  int rc = vk_qdef_resource_class_bp_1(session, &rsp, &count, VK_QDEF_OPTS_NODSCRP,
                                       class_.c_str());
  if (rc != 0) {
    setCallError("vk_qdef_resource_class", rc);
    return rc;
  }
  for (uint32_t i = 0; i < count; ++i) {
    setAnswerError(&rsp[i].vk_error);
    if (callback) {
      RMACQdefClassResponseV1 r(&rsp[i]);
      try {
        callback->handleCallback(&r);
      } catch (...) {
      }
    }
  }
  vk_free_response_1(rsp);
  return 0;
}
