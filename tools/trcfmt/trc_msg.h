// The trace report's messages: texts from the catalog "qk_tr.cat" (set 2) with the compiled-in
// table as default, formatted by the common utilities' checked formatter, and the three
// channels they go to.
#pragma once

#include <initializer_list>
#include <string>

#include "platform/cu/cu_error.h"
#include "tools/trcfmt/trcfmt_msgtbl.h"

namespace trc {

// One message argument.
struct Arg {
  cu_error_arg_t a{};
  Arg(int v) { a.cu_arg_type = CU_ERROR_ARG_INT, a.cu_arg_value.cu_arg_int = v; }
  Arg(unsigned v) { a.cu_arg_type = CU_ERROR_ARG_INT, a.cu_arg_value.cu_arg_int = int(v); }
  Arg(long long v) { a.cu_arg_type = CU_ERROR_ARG_LONG_LONG, a.cu_arg_value.cu_arg_long_long = v; }
  Arg(unsigned long long v) {
    a.cu_arg_type = CU_ERROR_ARG_LONG_LONG, a.cu_arg_value.cu_arg_long_long = (long long)v;
  }
  Arg(const char* s) {
    a.cu_arg_type = CU_ERROR_ARG_CHAR_STR, a.cu_arg_value.cu_arg_char_str = const_cast<char*>(s);
  }
  Arg(const std::string& s) : Arg(s.c_str()) {}
};

// The text of catalog entry `entry` (the catalog's when it has one, else the default).
std::string text(int entry);
// The entry formatted with its arguments. A catalog text whose conversions do not fit the
// arguments is replaced by the default text; a number outside the table gives the table's
// bad-id text, and when nothing can be formatted "No message text found for message %d\n"
// goes to standard error and the result is empty.
std::string format(int entry, std::initializer_list<Arg> args = {});

// Standard error: the formatted message.
void error(int entry, std::initializer_list<Arg> args = {});
// Standard error: the formatted message and the system's text for `err`, cut together at 128
// bytes, then a line end.
void sys_error(int entry, int err, std::initializer_list<Arg> args = {});

}  // namespace trc
