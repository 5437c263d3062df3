// Internal helpers shared by the sources of the common utilities; not for other libraries.
#pragma once

#include <nl_types.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_msg.h"
#include "platform/cu/qk_cu_msgtbl.h"

namespace cu_detail {

// Formats `format` with the arguments into `out`. Returns CU_OK or CU_EFORMAT.
int format(const char* format, const cu_error_arg_t* args, unsigned count, std::string& out);

// The argument types that the conversions of `format` ask for, position 1 first. CU_EFORMAT when
// a position is missing (a gap), is asked for as two kinds, or a conversion is malformed.
int insert_types(const char* format, std::vector<cu_error_arg_type_t>& types);

// Reads the inserts of `format` from a va_list into args (strings not copied).
int read_inserts(const char* format, va_list ap, std::vector<cu_error_arg_t>& args);

// cu_catopen_1 without touching the current error; *err gets errno's value on failure.
nl_catd catopen_quiet(const char* locale, const char* catalog, int flag, int* err);

// True when a locale or catalog name would leave its directory ("/" or "..").
bool unsafe_name(const char* name);

// Sets the thread's current error from the library's own message table.
int set_own_error(int error_id, int number, ...);

}  // namespace cu_detail
