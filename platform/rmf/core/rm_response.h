// The response objects through which control points answer requests. Each request gets one;
// the control point adds its entries and ends the answer exactly once (done, respond or
// setError). Everything given to a response is copied (values deeply, error packages whole),
// so callers free their own right after the call. Calls after the end are ignored and
// recorded in the trace.
//
// A response is made by the framework for each request; an answer may also end on another
// thread after the operation returned (the framework keeps the object until then).
// Thread-safe: a response's calls may come from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/rmf/core/rm_types.h"

namespace talm_rmf {

class RMResponse {
 public:
  // Called once at the end (last true) and for each flush (last false) with the response.
  using Sender = std::function<void(RMResponse& response, bool last)>;
  // `code` is the command code answered; `locale` the request's locale block (may be empty).
  RMResponse(uint16_t code, std::string locale, Sender sender);
  virtual ~RMResponse();
  RMResponse(const RMResponse&) = delete;
  RMResponse& operator=(const RMResponse&) = delete;

  uint16_t getCode() const { return code_; }
  bool isDone() const;
  // How many times the answer was asked to end (1 when correct; tests).
  int endCalls() const;
  // The client's locale of an LC_* category (5 messages, 0 ctype, ...; 7 the code set), or
  // "C" when the request had none. Valid for the response's life.
  const char* getClientLocale(int category = 5);

  // The framework's side: the response is no longer referenced by the dispatcher; it deletes
  // itself when the answer has ended (now or later). Returns true when it was deleted here.
  bool release();
  // The framework's side: ends the answer without sending it (the framework answered the
  // request itself). False when it had ended already.
  bool abandon();

 protected:
  // Ends the answer: false (and a trace record) when it had ended already. Called with mu_.
  bool endLocked(const char* call);
  bool ended() const { return ended_; }
  void flushLocked();
  mutable std::recursive_mutex mu_;

 private:
  void finish();  // after endLocked: send, then delete when released
  uint16_t code_;
  std::string locale_;
  Sender sender_;
  bool ended_ = false;
  bool sent_ = false;
  bool released_ = false;
  int ends_ = 0;
  std::vector<std::string> locales_;
  friend class RMResponseEnd;
};

// A copied error package (null: success).
class RMErrorCopy {
 public:
  RMErrorCopy() = default;
  explicit RMErrorCopy(const cu_error_t* e);
  RMErrorCopy(RMErrorCopy&& o) noexcept : e_(o.e_) { o.e_ = nullptr; }
  RMErrorCopy& operator=(RMErrorCopy&& o) noexcept;
  RMErrorCopy(const RMErrorCopy&) = delete;
  ~RMErrorCopy();
  const cu_error_t* get() const { return e_; }

 private:
  cu_error_t* e_ = nullptr;
};

// A deep copy of an attribute value.
struct RMValueCopy {
  int32_t id = 0;
  qk_data_type_t type = QK_NONE;
  qk_value_t value{};
  RMErrorCopy error;
  RMValueCopy() = default;
  RMValueCopy(int32_t i, qk_data_type_t t, const qk_value_t& v);
  RMValueCopy(RMValueCopy&& o) noexcept;
  RMValueCopy& operator=(RMValueCopy&&) = delete;
  ~RMValueCopy();
};

struct RMHandleResult {
  qk_resource_handle_t handle;
  RMErrorCopy error;
};

class RMEnumResourcesResponse : public RMResponse {
 public:
  using RMResponse::RMResponse;
  void addHandle(const qk_resource_handle_t* handle);
  void addHandles(const qk_resource_handle_t* handles, unsigned n);
  // Ends the answer with an error (the handles added are dropped).
  void setError(const cu_error_t* error);
  void done();

  const std::vector<qk_resource_handle_t>& handles() const { return handles_; }
  const cu_error_t* error() const { return error_.get(); }

 private:
  std::vector<qk_resource_handle_t> handles_;
  RMErrorCopy error_;
};

class RMAttributeValueResponse : public RMResponse {
 public:
  using RMResponse::RMResponse;
  void addValues(const rm_attribute_value* values, unsigned n);
  void addError(int id, const cu_error_t* error);
  void done();

  // Entries in the order added (a value or an error each).
  const std::vector<RMValueCopy>& entries() const { return entries_; }

 private:
  std::vector<RMValueCopy> entries_;
};

class RMAttributeIdResponse : public RMResponse {
 public:
  using RMResponse::RMResponse;
  // error null: the id succeeded.
  void addResult(int id, const cu_error_t* error);
  void done();

  struct Entry {
    int32_t id;
    RMErrorCopy error;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

class RMActionResponse : public RMResponse {
 public:
  using RMResponse::RMResponse;
  ~RMActionResponse() override;
  // A result (copied; null: a result without data).
  void addResult(const qk_structured_data_t* result);
  void addResult(int actionId, const qk_structured_data_t* result) {
    (void)actionId, addResult(result);
  }
  void addError(const cu_error_t* error);
  void addError(int actionId, const cu_error_t* error) { (void)actionId, addError(error); }
  // Sends what was added so far as a partial answer (more follows).
  void flush();
  void done();

  struct Entry {
    qk_structured_data_t* result;  // owned; null when none
    RMErrorCopy error;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  void clearEntries();  // the framework, after sending a partial answer

 private:
  std::vector<Entry> entries_;
};

class RMSimpleResponse : public RMResponse {
 public:
  using RMResponse::RMResponse;
  void respond(const cu_error_t* error);
  const cu_error_t* error() const { return error_.get(); }

 private:
  RMErrorCopy error_;
};

class RMDefineResourceResponse : public RMResponse {
 public:
  using RMResponse::RMResponse;
  // The new resource's handle (null with an error), or the error.
  void respond(const qk_resource_handle_t* handle, const cu_error_t* error);
  const qk_resource_handle_t& handle() const { return handle_; }
  const cu_error_t* error() const { return error_.get(); }

 private:
  qk_resource_handle_t handle_{};
  RMErrorCopy error_;
};

class RMUndefineResourcesResponse : public RMResponse {
 public:
  using RMResponse::RMResponse;
  void addResult(const qk_resource_handle_t* handle, const cu_error_t* error);
  void done();
  const std::vector<RMHandleResult>& entries() const { return entries_; }

 private:
  std::vector<RMHandleResult> entries_;
};

class RMValidateResourceHandlesResponse : public RMResponse {
 public:
  using RMResponse::RMResponse;
  void addResult(const qk_resource_handle_t* handle, const cu_error_t* error);
  void done();
  const std::vector<RMHandleResult>& entries() const { return entries_; }

 private:
  std::vector<RMHandleResult> entries_;
};

}  // namespace talm_rmf
