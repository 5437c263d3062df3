// The library's error packages: every failure leaves one in the calling thread's current error
// (catalog "qkhas.cat", set 1, the default text from the compiled-in table) and returns its
// status. Internal to the library.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "security/has/has_types.h"

namespace sec_err {

// One message argument: a text or an integer.
struct Arg {
  const char* s = nullptr;
  long long i = 0;
  bool text = false;
  Arg(const char* v) : s(v ? v : ""), text(true) {}
  Arg(int v) : i(v) {}
  Arg(unsigned v) : i(v) {}
  Arg(long v) : i(v) {}
  Arg(unsigned long v) : i(static_cast<long long>(v)) {}
};

// Leaves the package of `msg` with `args` and returns `code`.
qk_int32_t set(qk_int32_t code, int msg, std::initializer_list<Arg> args);

// Message 10: a bad argument at 1-based `pos` of `fn`, its value shown in hex.
inline qk_int32_t badparm(qk_int32_t code, const char* fn, int pos, uintptr_t value = 0) {
  return set(code, SEC_MSG_BADPARM, {fn, pos, int(uint32_t(value))});
}
// Message 11: code 6.
inline qk_int32_t nomem(const char* fn, long bytes) {
  return set(SEC_S_NOMEM, SEC_MSG_NOMEM, {fn, bytes});
}
// Message 12: code 23 for a failing routine or system call.
inline qk_int32_t internal(const char* what, long rc, const char* caller) {
  return set(SEC_S_INTERNAL, SEC_MSG_INTERNAL, {what, rc, caller});
}
// Message 17: a file that cannot be used.
inline qk_int32_t fileacc(qk_int32_t code, const char* file, int err) {
  return set(code, SEC_MSG_FILEACC, {file, err});
}
// Message 18: code 21, a corrupted list.
inline qk_int32_t corrupt() { return set(SEC_S_MISSING, SEC_MSG_CORRUPT, {292}); }

}  // namespace sec_err
