/*
 * Collects a control point's answer as copies and hands it to the sender when the answer ends. The
 * add calls work under mu_ and drop their data once ended_ is set. An end call marks the end with
 * endLocked(), stores any error, then unlocks and runs finish(), which sends. The object deletes
 * itself when it has been both sent and released, in whichever order that happens, so neither side
 * may touch it after its own last call.
 */
#include "platform/rmf/core/rm_response.h"

#include <cstdlib>
#include <cstring>

#include "platform/pmsg/pmsg.h"
#include "platform/tr/tr.h"

namespace talm_rmf {

// ---- copies ------------------------------------------------------------------------------------

RMErrorCopy::RMErrorCopy(const cu_error_t* e) {
  if (e && cu_dup_error_1(e, &e_) != 0) e_ = nullptr;
}
RMErrorCopy& RMErrorCopy::operator=(RMErrorCopy&& o) noexcept {
  if (this != &o) {
    cu_rel_error_1(e_);
    e_ = o.e_;
    o.e_ = nullptr;
  }
  return *this;
}
RMErrorCopy::~RMErrorCopy() { cu_rel_error_1(e_); }

RMValueCopy::RMValueCopy(int32_t i, qk_data_type_t t, const qk_value_t& v) : id(i), type(t) {
  if (cu_copy_value_1(t, &v, &value) != 0) {
    // A value that cannot be copied (out of memory, bad type) is answered without data.
    value = qk_value_t{};
    // The destructor later frees by type, so a pointer type must hold null here.
    if (cu_dtc_is_pointer_1(t)) value.ptr = nullptr;
  }
}
RMValueCopy::RMValueCopy(RMValueCopy&& o) noexcept
    : id(o.id), type(o.type), value(o.value), error(std::move(o.error)) {
  // Ownership has moved to the new entry; with these left as they were, the old one's destructor
  // would free the same data.
  o.value = qk_value_t{};
  o.type = QK_NONE;
}
RMValueCopy::~RMValueCopy() { cu_free_value_1(type, &value); }

// ---- base ---------------------------------------------------------------------------------------

RMResponse::RMResponse(uint16_t code, std::string locale, Sender sender)
    : code_(code), locale_(std::move(locale)), sender_(std::move(sender)) {}

RMResponse::~RMResponse() = default;

bool RMResponse::isDone() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return ended_;
}

int RMResponse::endCalls() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return ends_;
}

bool RMResponse::endLocked(const char* call) {
  // Counted before the check, so late end calls show in endCalls() too: done() called twice gives
  // 2.
  ++ends_;
  if (ended_) {
    tr_record_printf_1("_RMF", "response 0x%04x: %s after the answer ended (ignored)\n", code_,
                       call);
    return false;
  }
  ended_ = true;
  return true;
}

void RMResponse::flushLocked() {
  if (sender_) sender_(*this, false);
}

void RMResponse::finish() {
  // Sent without mu_ held, as the end call has unlocked it. If release() comes while the sender
  // runs, it sees sent_ false and leaves the deletion to the code below.
  if (sender_) sender_(*this, true);
  bool del;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    sent_ = true;
    // Both flags are set and read under mu_, so just one of finish() and release() finds the
    // other's flag set and deletes. The lock is given up first, since a locked mutex must not be
    // destroyed.
    del = released_;
  }
  if (del) delete this;
}

bool RMResponse::release() {
  bool del;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    released_ = true;
    del = sent_;
  }
  if (del) delete this;
  return del;
}

bool RMResponse::abandon() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (ended_) return false;
  ended_ = true;
  // Counts as sent although the sender does not run, so that the release() that follows deletes
  // the object.
  sent_ = true;
  return true;
}

const char* RMResponse::getClientLocale(int category) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  char* out = nullptr;
  std::string loc = "C";
  // An empty locale block, a failed lookup and a null result all leave "C".
  if (!locale_.empty() &&
      qk_pmsg_get_locale_1(locale_.data(), uint32_t(locale_.size()), category, &out) == 0 && out)
    loc = out;
  std::free(out);
  locales_.push_back(loc);
  return locales_.back().c_str();
}

// Helper for the end calls of the derived classes.
class RMResponseEnd {
 public:
  static void end(RMResponse& r, std::unique_lock<std::recursive_mutex>& g) {
    // Unlocks through the caller's own lock object: finish() may delete r, and a lock still held
    // by g would then be released on a destroyed mutex.
    g.unlock();
    r.finish();
  }
};

#define RM_LOCK std::unique_lock<std::recursive_mutex> g(mu_)
// Goes after RM_LOCK, because ended() is read under mu_. Its return leaves the calling method, so
// nothing is added after an end or an abandon().
#define RM_ADD_GUARD(call)                                                               \
  if (ended()) {                                                                         \
    tr_record_printf_1("_RMF", "response 0x%04x: %s after the answer ended (ignored)\n", \
                       getCode(), call);                                                 \
    return;                                                                              \
  }

// ---- enumerate ----------------------------------------------------------------------------------

void RMEnumResourcesResponse::addHandle(const qk_resource_handle_t* h) {
  RM_LOCK;
  RM_ADD_GUARD("addHandle");
  if (h) handles_.push_back(*h);
}
void RMEnumResourcesResponse::addHandles(const qk_resource_handle_t* h, unsigned n) {
  RM_LOCK;
  RM_ADD_GUARD("addHandles");
  for (unsigned i = 0; h && i < n; ++i) handles_.push_back(h[i]);
}
void RMEnumResourcesResponse::setError(const cu_error_t* e) {
  RM_LOCK;
  if (!endLocked("setError")) return;
  // The error is set and the handles are dropped before the end, since the sender may read both
  // and the object may be gone afterwards.
  error_ = RMErrorCopy(e);
  handles_.clear();
  RMResponseEnd::end(*this, g);
}
void RMEnumResourcesResponse::done() {
  RM_LOCK;
  if (!endLocked("done")) return;
  RMResponseEnd::end(*this, g);
}

// ---- attribute values ---------------------------------------------------------------------------

void RMAttributeValueResponse::addValues(const rm_attribute_value* v, unsigned n) {
  RM_LOCK;
  RM_ADD_GUARD("addValues");
  for (unsigned i = 0; v && i < n; ++i)
    entries_.emplace_back(v[i].rm_attribute_id, v[i].rm_data_type, v[i].rm_value);
}
void RMAttributeValueResponse::addError(int id, const cu_error_t* e) {
  RM_LOCK;
  RM_ADD_GUARD("addError");
  RMValueCopy c;
  // The entry keeps type QK_NONE and holds no data, only the id and the error.
  c.id = id;
  c.error = RMErrorCopy(e);
  entries_.push_back(std::move(c));
}
void RMAttributeValueResponse::done() {
  RM_LOCK;
  if (!endLocked("done")) return;
  RMResponseEnd::end(*this, g);
}

// ---- attribute ids ------------------------------------------------------------------------------

void RMAttributeIdResponse::addResult(int id, const cu_error_t* e) {
  RM_LOCK;
  RM_ADD_GUARD("addResult");
  entries_.push_back({id, RMErrorCopy(e)});
}
void RMAttributeIdResponse::done() {
  RM_LOCK;
  if (!endLocked("done")) return;
  RMResponseEnd::end(*this, g);
}

// ---- actions ------------------------------------------------------------------------------------

RMActionResponse::~RMActionResponse() { clearEntries(); }

// Entry holds a bare pointer and has no destructor, so the results must be freed here before the
// vector is emptied. flush() calls this with mu_ held, which works because the mutex is recursive.
void RMActionResponse::clearEntries() {
  RM_LOCK;
  for (auto& e : entries_) {
    qk_value_t v;
    v.ptr_sd = e.result;
    cu_free_value_1(QK_SD_PTR, &v);
  }
  entries_.clear();
}
void RMActionResponse::addResult(const qk_structured_data_t* sd) {
  RM_LOCK;
  RM_ADD_GUARD("addResult");
  Entry e{nullptr, RMErrorCopy()};
  if (sd) {
    qk_value_t from, to{};
    from.ptr_sd = const_cast<qk_structured_data_t*>(sd);
    // A failed copy still adds an entry, but one without data.
    if (cu_copy_value_1(QK_SD_PTR, &from, &to) == 0) e.result = to.ptr_sd;
  }
  entries_.push_back(std::move(e));
}
void RMActionResponse::addError(const cu_error_t* err) {
  RM_LOCK;
  RM_ADD_GUARD("addError");
  entries_.push_back({nullptr, RMErrorCopy(err)});
}
void RMActionResponse::flush() {
  RM_LOCK;
  RM_ADD_GUARD("flush");
  if (entries_.empty()) return;
  // Sent with mu_ held, unlike the final answer, so that no other thread can add an entry between
  // the sending and the clearing, which would lose it.
  flushLocked();
  clearEntries();
}
void RMActionResponse::done() {
  RM_LOCK;
  if (!endLocked("done")) return;
  RMResponseEnd::end(*this, g);
}

// ---- simple, define, undefine, validate ---------------------------------------------------------

void RMSimpleResponse::respond(const cu_error_t* e) {
  RM_LOCK;
  if (!endLocked("respond")) return;
  error_ = RMErrorCopy(e);
  RMResponseEnd::end(*this, g);
}

void RMDefineResourceResponse::respond(const qk_resource_handle_t* h, const cu_error_t* e) {
  RM_LOCK;
  if (!endLocked("respond")) return;
  // Without a handle every byte becomes 0xff, which differs from the zeroed initial value.
  if (h)
    handle_ = *h;
  else
    std::memset(&handle_, 0xff, sizeof handle_);
  error_ = RMErrorCopy(e);
  RMResponseEnd::end(*this, g);
}

void RMUndefineResourcesResponse::addResult(const qk_resource_handle_t* h, const cu_error_t* e) {
  RM_LOCK;
  RM_ADD_GUARD("addResult");
  // Zeroed first, so a null handle is recorded as zeros, unlike the 0xff bytes of a define answer.
  RMHandleResult r{};
  if (h) r.handle = *h;
  r.error = RMErrorCopy(e);
  entries_.push_back(std::move(r));
}
void RMUndefineResourcesResponse::done() {
  RM_LOCK;
  if (!endLocked("done")) return;
  RMResponseEnd::end(*this, g);
}

void RMValidateResourceHandlesResponse::addResult(const qk_resource_handle_t* h,
                                                  const cu_error_t* e) {
  RM_LOCK;
  RM_ADD_GUARD("addResult");
  RMHandleResult r{};
  if (h) r.handle = *h;
  r.error = RMErrorCopy(e);
  // Entries stand in the order of the calls, and each carries its own handle and error.
  entries_.push_back(std::move(r));
}
void RMValidateResourceHandlesResponse::done() {
  RM_LOCK;
  if (!endLocked("done")) return;
  RMResponseEnd::end(*this, g);
}

}  // namespace talm_rmf
