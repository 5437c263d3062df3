// The client-access classes: a session with the monitoring daemon of this node or of another
// node (local contact, or TCP with host-based authentication where both nodes run the
// authentication daemon), requests submitted on a session (class actions, resource queries,
// class definition queries), the callbacks that receive their answers, and the operation error
// a session or request throws.
//
// A session is used by one thread at a time. submitRequest sends one request and waits for its
// answers; each answer is handed to the request's callback on the calling thread before
// submitRequest returns. A request keeps the first error it met (a failure to send, or the
// daemon's error answer) for getError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/rmf/base/cexception.h"
#include "platform/vk/vk.h"
#include "platform/vk/vk_calls.h"

// Session options of this layer beyond the client library's scopes: authenticate the client by
// its host (over TCP, where the authentication daemons of both nodes run).
constexpr vk_session_opts_t VK_SESSION_OPTS_IP_AUTHENTICATION = 1024;

struct RMACTrace {
  enum Level { RMAC_TRACE_LEVEL_NONE = 0, RMAC_TRACE_LEVEL_FYI = 1 };
};

// The error of a failed client-library call: an error package whose first insert is the
// library's return code (an integer) and whose second insert is the call's name, e.g.
// {2, "vk_start_session"}. The text is the library's own explanation.
class RMACOperErrorV1 : public talm_base::CErrorException {
 public:
  RMACOperErrorV1(const char* function, int line, const char* file, const char* call,
                  int result, const char* text);
  int getResult() const noexcept { return result_; }

 private:
  int result_;
};
// The package an RMACOperErrorV1 carries (the caller owns it).
cu_error_t* RMACMakeOperError(const char* call, int result, const char* text);

class RMACRequestV1;

// Base of every answer handed to a callback.
class RMACResponseBaseV1 {
 public:
  virtual ~RMACResponseBaseV1() = default;
  // The answer's error part (vk_errnum 0: success).
  virtual const vk_errnum_t* getError() const = 0;
};

class RMACClassActionResponseV1 : public RMACResponseBaseV1 {
 public:
  explicit RMACClassActionResponseV1(const vk_class_action_rsp_2_t* r) : r_(r) {}
  const vk_errnum_t* getError() const override { return &r_->vk_error; }
  // The whole answer: error part, class name, the structured data with their count, node name.
  const vk_class_action_rsp_2_t* getClassAction() const { return r_; }

 private:
  const vk_class_action_rsp_2_t* r_;
};

class RMACQueryResponseV1 : public RMACResponseBaseV1 {
 public:
  explicit RMACQueryResponseV1(const vk_query_rsp_t* r) : r_(r) {}
  const vk_errnum_t* getError() const override { return &r_->vk_error; }
  const vk_query_rsp_t* getQuery() const { return r_; }

 private:
  const vk_query_rsp_t* r_;
};

class RMACQdefClassResponseV1 : public RMACResponseBaseV1 {
 public:
  explicit RMACQdefClassResponseV1(const vk_qdef_rsrc_class_rsp_t* r) : r_(r) {}
  const vk_errnum_t* getError() const override { return &r_->vk_error; }
  const vk_qdef_rsrc_class_rsp_t* getClassDef() const { return r_; }

 private:
  const vk_qdef_rsrc_class_rsp_t* r_;
};

// A receiver of answers. handleCallback runs inside submitRequest on the submitting thread;
// its result is not used (0 by convention). getRequest is the request being answered.
class RMACCallbackV1 {
 public:
  virtual ~RMACCallbackV1() = default;
  virtual int handleCallback(RMACResponseBaseV1* response) = 0;
  void setRequest(RMACRequestV1* r) { request_ = r; }
  RMACRequestV1* getRequest() const { return request_; }

 private:
  RMACRequestV1* request_ = nullptr;
};
class RMACClassActionCallbackV1 : public RMACCallbackV1 {};
class RMACQueryResourcesCallbackV1 : public RMACCallbackV1 {};
class RMACQdefCallbackV1 : public RMACCallbackV1 {};

class RMACSessionV1 {
 public:
  // contact null: this node's daemon; else the first contact that answers. `timeoutMs` bounds
  // the connection and every answer (0: the library's 60 s). Without
  // VK_SESSION_OPTS_IP_AUTHENTICATION the session offers no host-based authentication.
  // Throws RMACOperErrorV1 {result, "vk_start_session"}.
  RMACSessionV1(RMACTrace::Level trace, const qk_contact_t* contact, unsigned contactCount,
                vk_session_opts_t options, int timeoutMs = 0);
  ~RMACSessionV1();
  RMACSessionV1(const RMACSessionV1&) = delete;
  RMACSessionV1& operator=(const RMACSessionV1&) = delete;

  // Sends `request` and hands every answer to `callback` (null: answers are dropped). 0, or the
  // client library's code; the request then holds the error too.
  int submitRequest(RMACRequestV1* request, RMACCallbackV1* callback);
  vk_session_t handle() const { return s_; }

 private:
  vk_session_t s_ = nullptr;
};

class RMACRequestV1 {
 public:
  virtual ~RMACRequestV1();
  // The first error of the request, or null (owned by the request).
  const cu_error_t* getError() const { return error_; }
  // Runs the request on `session`; answers to `callback`. The library's code.
  virtual int run(vk_session_t session, RMACCallbackV1* callback) = 0;
  // Records the error of a failed call (its package from the library's current error).
  void setCallError(const char* call, int result);
  // Records an error answer.
  void setAnswerError(const vk_errnum_t* e);

 private:
  cu_error_t* error_ = nullptr;
};

// A class action on the named nodes (none: the node the session reaches). The input is copied.
class RMACInvokeClassActionRequestV1 : public RMACRequestV1 {
 public:
  RMACInvokeClassActionRequestV1(const char* className, const char* actionName,
                                 const char* const* nodes, unsigned nodeCount,
                                 const qk_structured_data_t* input);
  ~RMACInvokeClassActionRequestV1() override;
  const char* getActionName() const { return action_.c_str(); }
  const char* getClassName() const { return class_.c_str(); }
  int run(vk_session_t session, RMACCallbackV1* callback) override;

 private:
  std::string class_, action_;
  std::vector<std::string> nodes_;
  qk_structured_data_t* input_ = nullptr;
};

// Persistent attributes of the resources of a class that a selection picks (null: all).
class RMACQueryResourcesRequestV1 : public RMACRequestV1 {
 public:
  RMACQueryResourcesRequestV1(const char* className, const char* selection,
                              const char* const* attrs, unsigned attrCount);
  int run(vk_session_t session, RMACCallbackV1* callback) override;

 private:
  std::string class_, selection_;
  bool hasSelection_;
  std::vector<std::string> attrs_;
};

// The definition of a class.
class RMACQdefResourceClassRequestV1 : public RMACRequestV1 {
 public:
  explicit RMACQdefResourceClassRequestV1(const char* className) : class_(className) {}
  int run(vk_session_t session, RMACCallbackV1* callback) override;

 private:
  std::string class_;
};
