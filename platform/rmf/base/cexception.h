// The exception classes of the framework's base layer. Every exception a manager or the
// framework throws derives from talm_base::CException (itself a std::exception), so a catch of
// std::exception sees them all.
//
//   throw talm_base::CException(__func__, __LINE__, __FILE__, ENOENT, "no such table");
//   throw talm_base::CErrorException(__func__, __LINE__, __FILE__, package);   // copies it
//
// Thread-safe: the objects are immutable after construction.
#pragma once

#include <exception>
#include <string>

#include "platform/cu/cu_error.h"

namespace talm_base {

class CException : public std::exception {
 public:
  // `function`, `file` and `text` are copied; any of them may be null. `errorCode` is what
  // getErrorCode() gives (an errno, a library result, or an error id).
  CException(const char* function, int line, const char* file, int errorCode,
             const char* text = nullptr);
  ~CException() override = default;

  // "<text> (<function>, <file>:<line>, code <n>)", or the text alone when no place was given.
  const char* what() const noexcept override { return what_.c_str(); }
  int getErrorCode() const noexcept { return code_; }
  const char* getFunction() const noexcept { return function_.c_str(); }
  const char* getFile() const noexcept { return file_.c_str(); }
  int getLine() const noexcept { return line_; }
  // The text given to the constructor ("" when none).
  const char* getText() const noexcept { return text_.c_str(); }

 protected:
  // For derived classes that make their text after the base is built.
  void setText(const std::string& text);

 private:
  void build();
  std::string function_, file_, text_, what_;
  int line_;
  int code_;
};

// An exception that carries an error package of the common utilities (its own deep copy).
class CErrorException : public CException {
 public:
  // Copies `error` (may be null: the package then has id 0). The error code is the package's id.
  CErrorException(const char* function, int line, const char* file, const cu_error_t* error);
  // Takes `error` over (it is released with the exception) instead of copying it.
  struct Adopt {};
  CErrorException(const char* function, int line, const char* file, cu_error_t* error, Adopt);
  CErrorException(const CErrorException& other);
  CErrorException& operator=(const CErrorException&) = delete;
  ~CErrorException() override;

  // The package; owned by the exception (copy it with cu_dup_error_1 to keep it).
  const cu_error_t* getError() const noexcept { return error_; }

 private:
  cu_error_t* error_ = nullptr;
};

// Out of memory (error code ENOMEM).
class CNoMemory : public CException {
 public:
  CNoMemory(const char* function = nullptr, int line = 0, const char* file = nullptr);
};

}  // namespace talm_base
