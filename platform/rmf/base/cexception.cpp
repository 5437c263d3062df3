#include "platform/rmf/base/cexception.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace talm_base {

CException::CException(const char* function, int line, const char* file, int errorCode,
                       const char* text)
    : function_(function ? function : ""),
      file_(file ? file : ""),
      text_(text ? text : ""),
      line_(line),
      code_(errorCode) {
  build();
}

void CException::setText(const std::string& text) {
  text_ = text;
  build();
}

void CException::build() {
  what_ = text_.empty() ? std::string("error") : text_;
  if (!function_.empty() || !file_.empty()) {
    const char* base = std::strrchr(file_.c_str(), '/');
    base = base ? base + 1 : file_.c_str();
    char tail[96];
    std::snprintf(tail, sizeof tail, ":%d, code %d)", line_, code_);
    what_ += " (" + function_ + (function_.empty() ? "" : ", ") + base + tail;
  }
}

static std::string package_text(const cu_error_t* e) {
  if (e == nullptr) return "no error information";
  char* text = nullptr;
  std::string out;
  if (cu_get_errmsg_1(e, &text) == 0 && text) {
    out = text;
    while (!out.empty() && out.back() == '\n') out.pop_back();
  } else if (e->cu_msg_default) {
    out = e->cu_msg_default;
  } else {
    out = "error " + std::to_string(e->cu_error_id);
  }
  cu_rel_errmsg_1(text);
  return out;
}

CErrorException::CErrorException(const char* function, int line, const char* file,
                                 const cu_error_t* error)
    : CException(function, line, file, error ? error->cu_error_id : 0) {
  if (error && cu_dup_error_1(error, &error_) != 0) error_ = nullptr;
  if (error_ == nullptr)
    cu_pkg_error_1(&error_, error ? error->cu_error_id : 0, nullptr, nullptr, 0, 0,
                   "no error information\n");
  setText(package_text(error_));
}

CErrorException::CErrorException(const char* function, int line, const char* file,
                                 cu_error_t* error, Adopt)
    : CException(function, line, file, error ? error->cu_error_id : 0), error_(error) {
  if (error_ == nullptr)
    cu_pkg_error_1(&error_, 0, nullptr, nullptr, 0, 0, "no error information\n");
  setText(package_text(error_));
}

CErrorException::CErrorException(const CErrorException& other) : CException(other) {
  if (other.error_ && cu_dup_error_1(other.error_, &error_) != 0) error_ = nullptr;
}

CErrorException::~CErrorException() { cu_rel_error_1(error_); }

CNoMemory::CNoMemory(const char* function, int line, const char* file)
    : CException(function, line, file, ENOMEM, "not enough memory") {}

}  // namespace talm_base
