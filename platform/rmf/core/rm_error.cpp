/*
 * Turns failures into error packages and back. Ids are looked up in a static table of catalog
 * entries, and the builders fill an entry's text with inserts. Exceptions are mapped to packages
 * that can answer a request, and the error a library call left behind is mapped to an exception.
 * RMErrorList keeps copies of packages under names, guarded by one mutex per list, and can fold
 * them into a single package. Packages made for an exception are the caller's to release, while
 * those read with getError stay the list's.
 */
#include "platform/rmf/core/rm_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/rmf/core/qk_rmf_msgtbl.h"
#include "platform/tr/tr.h"

namespace talm_rmf {

namespace {

constexpr const char* kCatalog = "qk_rmf.cat";

struct Row {
  uint32_t id;
  int msg;
};
// Error id -> message of the framework's catalog.
constexpr Row kRows[] = {
    {RM_ERR_OPER, RMF_MSG_OPER},
    {RM_ERR_UNEXPECTED, RMF_MSG_UNEXPECTED},
    {RM_ERR_NOMEM, RMF_MSG_NOMEM},
    {RM_ERR_READ_ONLY, RMF_MSG_READONLY},
    {RM_ERR_BAD_ATTR_CLASS, RMF_MSG_BADATTR_CLASS},
    {RM_ERR_BAD_CLASS, RMF_MSG_BADCLASS},
    {RM_ERR_BAD_HANDLE, RMF_MSG_BADHANDLE},
    {RM_ERR_GONE, RMF_MSG_GONE},
    {RM_ERR_NOT_ALLOWED, RMF_MSG_NOTALLOWED},
    {RM_ERR_NOT_SUPPORTED, RMF_MSG_NOTSUPP},
    {RM_ERR_BAD_VALUE, RMF_MSG_BADVALUE},
    {RM_ERR_BAD_TYPE_COMMON, RMF_MSG_BADTYPE_COMMON},
    {RM_ERR_VARIETY, RMF_MSG_VARIETY},
    {RM_ERR_BAD_ATTR, RMF_MSG_BADATTR},
    {RM_ERR_FAILED, RMF_MSG_FAILED},
    {RM_ERR_TWICE, RMF_MSG_TWICE},
    {RM_ERR_BAD_TYPE, RMF_MSG_BADTYPE},
    {RM_ERR_REQUIRED, RMF_MSG_REQUIRED},
    {RM_ERR_NOT_APPLIED, RMF_MSG_NOTAPPLIED},
    {RM_ERR_BUSY, RMF_MSG_BUSY},
    {RM_ERR_COMPOSITE, RMF_MSG_COMPOSITE},
};

struct Table {
  rm_common_error_t e[sizeof kRows / sizeof kRows[0]];
  // The message number doubles as the index into cu_mesgtbl_rmf_set, so the msg of every row must
  // be a valid index of that array.
  Table() {
    for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i)
      e[i] = {kRows[i].id, kCatalog, cu_msgset_rmf_set.set, kRows[i].msg,
              cu_mesgtbl_rmf_set[kRows[i].msg]};
  }
};
const Table& table() {
  // A function-local static is built on first use, and C++ guarantees a single construction even
  // when several threads arrive together.
  static const Table t;
  return t;
}

std::string what_text(const std::exception& e) {
  // A null what() becomes an empty text, because a std::string must not be built from null. The
  // length is capped: a text of 1500 bytes keeps its first 1000.
  std::string w = e.what() ? e.what() : "";
  if (w.size() > 1000) w.resize(1000);
  return w;
}

}  // namespace

const rm_common_error_t* rm_get_common_error(uint32_t id) {
  for (const auto& e : table().e)
    if (e.errorId == id) return &e;
  return nullptr;
}

RMOperError::RMOperError(const char* function, int line, const char* file, const char* failingCall,
                         int errorNumber)
    : talm_base::CException(function, line, file, errorNumber),
      call_(failingCall ? failingCall : "") {
  char buf[256];
  // Only a positive number is looked up as an errno. ("uname", -3) gives "uname failed with -3
  // (result)". A text longer than the buffer is cut at 255 characters.
  std::snprintf(buf, sizeof buf, "%s failed with %d (%s)", call_.c_str(), errorNumber,
                errorNumber > 0 ? std::strerror(errorNumber) : "result");
  setText(buf);
}

RMNoTrace::RMNoTrace(const char* function, int line, const char* file)
    : talm_base::CException(function, line, file, 0, "the trace component cannot be registered") {}

int RMVPkgCommonError(uint32_t id, const char* ffdcId, const char* function, int line,
                      const char* file, cu_error_t** error, va_list inserts) {
  // *error is overwritten right after this check, so a package it still holds must be released by
  // the caller beforehand.
  if (error == nullptr) return CU_EINVAL;
  *error = nullptr;
  const rm_common_error_t* c = rm_get_common_error(id);
  int rc;
  if (c == nullptr) {
    char text[64];
    // The inserts stay unread here, since their types belong to the text of an id that has no
    // entry. The id becomes the single insert instead: 0x1 gives "error id 0x1".
    std::snprintf(text, sizeof text, "error id 0x%x", id);
    const rm_common_error_t* u = rm_get_common_error(RM_ERR_UNEXPECTED);
    cu_pkg_error_1(error, int(RM_ERR_UNEXPECTED), ffdcId, u->catalog, u->set, u->messageNumber,
                   u->defaultText, text);
    rc = CU_EINVAL;
  } else {
    rc = cu_vpkg_error_1(error, int(id), ffdcId, c->catalog, c->set, c->messageNumber,
                         c->defaultText, inserts);
  }
  if (*error)
    tr_record_error_1("_RMF", -1, function ? function : "", line, file ? file : "", *error);
  return rc;
}

int RMPkgCommonError(uint32_t id, const char* ffdcId, const char* function, int line,
                     const char* file, cu_error_t** error, ...) {
  va_list ap;
  va_start(ap, error);
  int rc = RMVPkgCommonError(id, ffdcId, function, line, file, error, ap);
  va_end(ap);
  return rc;
}

static cu_error_t* common(uint32_t id, ...) {
  cu_error_t* e = nullptr;
  // The entry is used unchecked, so `id` must have a row in kRows, as the ids passed in this file
  // do. Unlike RMPkgCommonError, nothing is recorded in the trace.
  const rm_common_error_t* c = rm_get_common_error(id);
  va_list ap;
  va_start(ap, id);
  cu_vpkg_error_1(&e, int(id), nullptr, c->catalog, c->set, c->messageNumber, c->defaultText, ap);
  va_end(ap);
  return e;
}

cu_error_t* RMMapExceptionToError(const std::exception& e) {
  if (auto* ce = dynamic_cast<const talm_base::CErrorException*>(&e)) {
    cu_error_t* out = nullptr;
    // When there is no package or the copy fails, control falls through to the tests below, so the
    // exception is still mapped.
    if (ce->getError() && cu_dup_error_1(ce->getError(), &out) == 0) return out;
  }
  if (auto* oe = dynamic_cast<const RMOperError*>(&e)) {
    int n = oe->getErrno();
    const char* text = n > 0 ? std::strerror(n) : "result";
    return common(RM_ERR_OPER, n, oe->getFailingCall(), oe->getFunction(), text);
  }
  if (dynamic_cast<const std::bad_alloc*>(&e) || dynamic_cast<const talm_base::CNoMemory*>(&e))
    return common(RM_ERR_NOMEM);
  std::string w = what_text(e);
  return common(RM_ERR_UNEXPECTED, w.c_str());
}

cu_error_t* RMMapCurrentExceptionToError() {
  try {
    // Rethrowing is how the exception in flight gets a type to catch by. Outside a catch block
    // this statement ends in std::terminate.
    throw;
  } catch (const std::exception& e) {
    return RMMapExceptionToError(e);
  } catch (...) {
    return common(RM_ERR_UNEXPECTED, "an exception of an unknown kind");
  }
}

const RMErrorMap RMErrorMapTable[] = {
    {CU_ENOMEM, RM_ERR_NOMEM},
    {12 /* registry: no memory */, RM_ERR_NOMEM},
    {405 /* registry: key not found */, RM_ERR_BAD_HANDLE},
    {416 /* registry: type mismatch */, RM_ERR_BAD_TYPE},
};
const unsigned RMErrorMapCount = sizeof RMErrorMapTable / sizeof RMErrorMapTable[0];

int RMMapError(int code, cu_error_t** error, const RMErrorMap* map, unsigned count) {
  if (error == nullptr) return 0;
  int key = code;
  if (code == -1) {
    if (*error == nullptr) return 0;
    key = (*error)->cu_error_id;
  }
  // The first matching row decides and the rest are not looked at. With the default map, code 405
  // selects RM_ERR_BAD_HANDLE.
  for (unsigned i = 0; map && i < count; ++i) {
    if (map[i].from != key) continue;
    cu_error_t* e = nullptr;
    const rm_common_error_t* c = rm_get_common_error(map[i].to);
    // A text with a % would need inserts that are not at hand, so such a row leaves *error as it
    // is. The old package is released only once the new one is built.
    if (c && std::strstr(c->defaultText, "%") == nullptr &&
        cu_pkg_error_1(&e, int(c->errorId), nullptr, c->catalog, c->set, c->messageNumber,
                       c->defaultText) == 0) {
      cu_rel_error_1(*error);
      *error = e;
    }
    break;
  }
  return *error ? (*error)->cu_error_id : 0;
}

void RMMapErrorToException(const char* function, const char* failingCall, int result, int line,
                           const char* file) {
  cu_error_t* e = nullptr;
  // The exception takes over `e` here, so this path must not release it. A package without an id
  // is released below instead.
  if (cu_get_error_1(&e) == 0 && e && e->cu_error_id != 0)
    throw talm_base::CErrorException(function, line, file, e, talm_base::CErrorException::Adopt{});
  cu_rel_error_1(e);
  throw RMOperError(function, line, file, failingCall, result);
}

// ---- RMErrorList -----------------------------------------------------------------------------

RMErrorList::RMErrorList(unsigned room) { entries_.reserve(room); }

RMErrorList::~RMErrorList() { clear(); }

void RMErrorList::clear() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& e : entries_) cu_rel_error_1(e.error);
  entries_.clear();
}

void RMErrorList::addError(const char* name, const cu_error_t* error) {
  cu_error_t* copy = nullptr;
  // The copy is made before the lock is taken, so threads filing errors wait for each other only
  // during the push_back. A failed copy files nothing.
  if (error == nullptr || cu_dup_error_1(error, &copy) != 0) return;
  std::lock_guard<std::mutex> g(mu_);
  entries_.push_back({name ? name : "", copy});
}

unsigned RMErrorList::getErrorCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return unsigned(entries_.size());
}

const cu_error_t* RMErrorList::getError(unsigned i, const char** name) const {
  std::lock_guard<std::mutex> g(mu_);
  if (i >= entries_.size()) return nullptr;
  if (name) *name = entries_[i].name.c_str();
  return entries_[i].error;
}

void RMErrorList::moveErrors(RMErrorList* to) {
  if (to == nullptr || to == this) return;
  // scoped_lock takes both mutexes without deadlock even when two lists are moved into each other
  // at once. Moving an entry copies its package pointer, and entries_.clear() releases no package,
  // so each one ends up owned by `to` alone.
  std::scoped_lock g(mu_, to->mu_);
  for (auto& e : entries_) to->entries_.push_back(std::move(e));
  entries_.clear();
}

static std::string message_of(const cu_error_t* e, const char* locale) {
  char* t = nullptr;
  std::string s;
  if (cu_get_errmsg_locale_1(e, locale, &t) == 0 && t)
    s = t;
  else if (e && e->cu_msg_default)
    s = e->cu_msg_default;
  cu_rel_errmsg_1(t);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

cu_error_t* RMErrorList::getCompositeError(const cu_error_t* head, uint32_t errorId,
                                           const char* text, const char* locale) const {
  std::lock_guard<std::mutex> g(mu_);
  std::string all;
  if (head)
    all = message_of(head, locale);
  else if (text)
    all = text;
  else {
    cu_error_t* h = common(RM_ERR_COMPOSITE);  // the framework's heading
    all = message_of(h, locale);
    cu_rel_error_1(h);
  }
  for (const auto& e : entries_) {
    // With the heading "Errors" and the entries ("n1", "busy") and ("", "gone"), the lines are
    // "Errors", "n1: busy" and "gone". message_of strips trailing newlines, so no blank lines
    // arise between them.
    if (!all.empty() && all.back() != '\n') all += '\n';
    if (!e.name.empty()) all += e.name + ": ";
    all += message_of(e.error, locale);
  }
  all += '\n';
  cu_error_t* out = nullptr;
  // The texts are already formatted: they go in as one insert, never as a format.
  cu_pkg_error_1(&out, int(errorId), nullptr, nullptr, 0, 0, "%1$s", all.c_str());
  return out;
}

}  // namespace talm_rmf
