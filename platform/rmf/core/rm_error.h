// Errors of the framework: the exceptions managers throw, the framework's common error
// packages, the mapping of exceptions to the error package that answers a request, and lists of
// errors filed under names.
//
//   throw talm_rmf::RMOperError(__func__, __LINE__, __FILE__, "uname", errno);
//   catch (std::exception& e) { cu_error_t* err = talm_rmf::RMMapExceptionToError(e); ...
//                               response->addError(id, err); cu_rel_error_1(err); }
//   cu_error_t* e; talm_rmf::RMPkgCommonError(0x10008, nullptr, __func__, __LINE__, __FILE__, &e);
#pragma once

#include <mutex>

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/pmsg/rmp_layout.h"
#include "platform/rmf/base/cexception.h"

namespace talm_rmf {

// The framework's common error ids.
enum : uint32_t {
  RM_ERR_OPER = 0x10001,        // a system or library call failed (RMOperError)
  RM_ERR_UNEXPECTED = 0x10002,  // any other exception
  RM_ERR_NOMEM = 0x10004,
  RM_ERR_READ_ONLY = 0x10005,
  RM_ERR_BAD_ATTR_CLASS = 0x10006,
  RM_ERR_BAD_CLASS = 0x10007,
  RM_ERR_BAD_HANDLE = 0x10008,
  RM_ERR_GONE = rmp::kErrGone,
  RM_ERR_NOT_ALLOWED = 0x1000d,
  RM_ERR_NOT_SUPPORTED = rmp::kErrNotSupported,
  RM_ERR_BAD_VALUE = 0x1000f,
  RM_ERR_BAD_TYPE_COMMON = 0x10014,
  RM_ERR_VARIETY = rmp::kErrVariety,
  RM_ERR_BAD_ATTR = 0x18000,
  RM_ERR_FAILED = 0x18001,
  RM_ERR_TWICE = 0x18004,
  RM_ERR_BAD_TYPE = 0x18005,
  RM_ERR_REQUIRED = 0x18006,
  RM_ERR_EXISTS = 0x18024,  // a resource of that name exists already
  RM_ERR_NOT_APPLIED = 0x18026,
  RM_ERR_BUSY = 0x18027,
  RM_ERR_COMPOSITE = 0x18028,
};

// The catalog entry of a common error.
struct rm_common_error_t {
  uint32_t errorId;
  const char* catalog;  // "qk_rmf.cat"
  int set;              // 1
  int messageNumber;
  const char* defaultText;  // ends with a newline
};
// The entry of `id`, or null for an id that is not a common error.
const rm_common_error_t* rm_get_common_error(uint32_t id);

// A failed system or library call: the function that called it, where, the call's name and the
// error number (errno or the library's result).
class RMOperError : public talm_base::CException {
 public:
  RMOperError(const char* function, int line, const char* file, const char* failingCall,
              int errorNumber);
  const char* getFailingCall() const noexcept { return call_.c_str(); }
  int getErrno() const noexcept { return getErrorCode(); }

 private:
  std::string call_;
};

// The daemon's trace component could not be registered.
class RMNoTrace : public talm_base::CException {
 public:
  RMNoTrace(const char* function = nullptr, int line = 0, const char* file = nullptr);
};

// Builds the common error `id` with the inserts its text names (variadic, as cu_pkg_error_1;
// inserts the text does not name are not read). `ffdcId` may be null. The package goes to
// *error; it is also recorded in the framework's trace with the place given. Returns 0, or the
// builder's code (CU_EINVAL for an id that is not a common error; *error then holds a package
// of RM_ERR_UNEXPECTED with the id in its text, so a caller always has something to answer).
int RMPkgCommonError(uint32_t id, const char* ffdcId, const char* function, int line,
                     const char* file, cu_error_t** error, ...);
int RMVPkgCommonError(uint32_t id, const char* ffdcId, const char* function, int line,
                      const char* file, cu_error_t** error, va_list inserts);

// The error package that answers a request for an exception (a new package; release it):
//   CErrorException       a copy of its package;
//   RMOperError           RM_ERR_OPER with (error number, failing call, function, error text);
//   std::bad_alloc        RM_ERR_NOMEM;
//   any other            RM_ERR_UNEXPECTED with what().
cu_error_t* RMMapExceptionToError(const std::exception& e);
// The same for the exception being handled (inside a catch block; also for a non-standard one).
cu_error_t* RMMapCurrentExceptionToError();

// An error-id map row: an error id (or a library result when mapping a code) and the common
// error that replaces it.
struct RMErrorMap {
  int32_t from;
  uint32_t to;
};
extern const RMErrorMap RMErrorMapTable[];
extern const unsigned RMErrorMapCount;
// With code -1: looks up (*error)'s own id; otherwise looks up `code`. A row found replaces
// *error (released) by a new package of the row's common error, keeping the old package's
// inserts out of it. Returns the id of *error afterwards.
int RMMapError(int code, cu_error_t** error, const RMErrorMap* table = RMErrorMapTable,
               unsigned count = RMErrorMapCount);
// Throws the exception for a failed library call: a CErrorException with the thread's current
// error of the common utilities when the call left one with an id, else an RMOperError.
[[noreturn]] void RMMapErrorToException(const char* function, const char* failingCall, int result,
                                        int line = 0, const char* file = nullptr);

// Errors filed under names (node names, targets). Copies what it is given. Several threads may
// add and move errors at the same time (the session threads of one parallel operation do).
class RMErrorList {
 public:
  explicit RMErrorList(unsigned room = 0);
  virtual ~RMErrorList();
  RMErrorList(const RMErrorList&) = delete;
  RMErrorList& operator=(const RMErrorList&) = delete;

  // Files a copy of `error` under `name` (may be null: no name).
  void addError(const char* name, const cu_error_t* error);
  unsigned getErrorCount() const;
  // The i-th error (owned by the list) and its name ("" when none); null beyond the end.
  const cu_error_t* getError(unsigned i, const char** name = nullptr) const;
  // Moves every error of this list to the end of `to`; this list is empty afterwards.
  void moveErrors(RMErrorList* to);
  void clear();
  // One package that holds them all: id `errorId`, the text of `head` (when given) or `text`
  // (when given) or the framework's heading, then one line per error, "name: message", each
  // formatted in `locale` (null: the process's). A new package; release it.
  cu_error_t* getCompositeError(const cu_error_t* head, uint32_t errorId, const char* text,
                                const char* locale) const;

 private:
  struct Entry {
    std::string name;
    cu_error_t* error;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace talm_rmf
