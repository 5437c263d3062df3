// Error packages of the common utilities.
//
// An error package names a message by catalog, set and number, carries the compiled-in default
// text of that message and the typed arguments (inserts) of the message. The text a user sees is
// made only when the package is formatted (cu_get_errmsg_1): the catalog text in the process's
// message locale when the catalog has it, else the default text, with the inserts put in.
//
// Each thread has one current error package: a failing call leaves it for its caller
// (cu_set_error_1), who reads a copy of it with cu_get_error_1.
//
// Message texts use printf-like conversions, positional ("%1$s", "%2$d") or in sequence ("%s").
// They are formatted by this library's own formatter, which checks every conversion against the
// type of the argument it names; a text from a catalog, a table or a client is never given to
// printf as a format. A conversion that names a missing argument or an argument of another kind
// (a string for "%d", a number for "%s") makes the formatting fail with CU_EFORMAT.
//
// Ownership: packages made by this library (cu_*pkg_error_1, cu_get_error_1, cu_dup_error_1) are
// one owner's each and are released with cu_rel_error_1, which frees every string and the
// argument array. Texts from cu_get_errmsg_1 and cu_fmt_*_1 are released with cu_rel_errmsg_1.
// A package that a caller builds itself (for example from a record it read) may be formatted
// with cu_get_errmsg_1 but is not released through this library.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform/cu/cu_types.h"

extern "C" {

// Result codes of the common utilities (also the error ids of the packages it leaves).
enum {
  CU_OK = 0,
  CU_ENOMEM = 15,      // out of memory
  CU_EINVAL = 17,      // an argument is missing or not valid
  CU_ENOTSUP = 18,     // not supported (for example an unknown code set)
  CU_EFORMAT = 19,     // a message conversion does not match its argument, or is malformed
  CU_EBADHANDLE = 20,  // a handle argument is not valid
  CU_ECONV = 21,       // a text cannot be converted to the other code set
  CU_ENOENT = 22,      // the thing asked for does not exist
  CU_ESYS = 23,        // a system call failed (errno is kept in the message)
};

// Argument types; the numbers are part of the records that carry packages.
typedef enum cu_error_arg_type : int32_t {
  CU_ERROR_ARG_INT = 0,
  CU_ERROR_ARG_LONG = 1,
  CU_ERROR_ARG_LONG_LONG = 2,
  CU_ERROR_ARG_DOUBLE = 3,
  CU_ERROR_ARG_RESERVED = 4,
  CU_ERROR_ARG_CHAR_STR = 5,
  CU_ERROR_ARG_VOID_PTR = 6,
} cu_error_arg_type_t;

typedef union cu_error_arg_value {
  int cu_arg_int;
  long cu_arg_long;
  long long cu_arg_long_long;
  double cu_arg_double;
  char* cu_arg_char_str;
  void* cu_arg_void_ptr;
} cu_error_arg_value_t;

typedef struct cu_error_arg {
  cu_error_arg_type_t cu_arg_type;
  cu_error_arg_value_t cu_arg_value;
} cu_error_arg_t;
static_assert(sizeof(cu_error_arg_t) == 16);

typedef struct cu_error {
  int32_t cu_error_id;      // the error id (0: no error)
  char* cu_qerb_id;         // error-capture identifier, or null
  char* cu_msg_cat;         // catalog file name such as "qk_qor.cat", or null
  int32_t cu_msg_set;       // message set in that catalog
  int32_t cu_msg_num;       // message number in that set
  char* cu_msg_default;     // compiled-in default text, or null
  uint32_t cu_arg_cnt;      // number of arguments
  cu_error_arg_t* cu_args;  // the arguments (null when cu_arg_cnt is 0)
} cu_error_t;

// ---- builders ---------------------------------------------------------------------------------
// The variadic builders take the inserts as printf would, and learn their types from the
// conversions of the default text: "%1$s" a char*, "%2$d" an int, "%3$ld" a long, "%4$lld" a
// long long, "%5$f" a double, "%6$p" a void*. The positions used must be 1..N without a gap, and
// one position may not be used as two kinds. Strings are copied; a null string stays null.
//
// Each returns 0 and stores a new package in *error, or returns CU_EINVAL (no place for the
// package), CU_EFORMAT (the default text's conversions cannot say the inserts' types) or
// CU_ENOMEM, with *error set to null. They do not touch the current error.

int cu_pkg_error_1(cu_error_t** error, int error_id, const char* qerb_id, const char* catalog,
                   int set, int number, const char* default_text, ...);
int cu_vpkg_error_1(cu_error_t** error, int error_id, const char* qerb_id, const char* catalog,
                    int set, int number, const char* default_text, va_list inserts);
// Arguments given as an array (copied; strings copied). Type 4 or above 6 is CU_EINVAL.
int cu_apkg_error_1(cu_error_t** error, int error_id, const char* qerb_id, const char* catalog,
                    int set, int number, const char* default_text, const cu_error_arg_t* args,
                    unsigned count);
// A deep copy of a package (also of one the caller built itself).
int cu_dup_error_1(const cu_error_t* from, cu_error_t** to);
// Frees a package made by this library; null is ignored.
void cu_rel_error_1(cu_error_t* error);

// ---- the current error of the calling thread --------------------------------------------------
// cu_set_error_1 and cu_vset_error_1 replace the thread's current error with a new package and
// return error_id. When the inserts cannot be packaged (see the builders) the package keeps the
// id, catalog, set, number and default text without inserts.
int cu_set_error_1(int error_id, const char* qerb_id, const char* catalog, int set, int number,
                   const char* default_text, ...);
int cu_vset_error_1(int error_id, const char* qerb_id, const char* catalog, int set, int number,
                    const char* default_text, va_list inserts);
// Array form, also used to put back a package saved with cu_get_error_1.
int cu_aset_error_1(int error_id, const char* qerb_id, const char* catalog, int set, int number,
                    const char* default_text, const cu_error_arg_t* args, unsigned count);
// Stores a copy of the thread's current error in *error (the caller releases it). When the
// thread has none, the copy has error id 0 and the default text "No error information is
// available.". Returns 0, or CU_EINVAL without a place, CU_ENOMEM.
int cu_get_error_1(cu_error_t** error);
// Forgets the thread's current error.
void cu_clear_error_1(void);

// ---- texts ------------------------------------------------------------------------------------
// The package's message: the text of cu_msg_num in set cu_msg_set of catalog cu_msg_cat, opened
// for the process's message locale (LC_MESSAGES), else cu_msg_default; formatted with the
// package's arguments. When the catalog's text does not format with the arguments (a faulty
// translation), the default text is used. Returns 0 and a new text in *text, or CU_EINVAL (no
// package, no place, no text at all), CU_EFORMAT, CU_ENOMEM with *text null.
int cu_get_errmsg_1(const cu_error_t* error, char** text);
// As cu_get_errmsg_1 with the catalog opened for the given locale (a client's), or, when the
// locale is null, for the process's.
int cu_get_errmsg_locale_1(const cu_error_t* error, const char* locale, char** text);
// Formats a text with an argument array. 0 and a new text, or CU_EINVAL, CU_EFORMAT, CU_ENOMEM.
int cu_fmt_errmsg_1(const char* format, const cu_error_arg_t* args, unsigned count, char** text);
// Formats a text with structured-data elements as arguments: QK_INT32 as int, QK_UINT32,
// QK_INT64 and QK_UINT64 as long long (QK_UINT64 keeps its bits), QK_FLOAT32 and QK_FLOAT64 as
// double, QK_CHAR_PTR as a string, QK_RSRC_HANDLE_PTR as a string in the handle's printed form.
// An element of another type may be present but not named by a conversion.
int cu_fmt_msg_1(const char* format, const qk_sd_element_t* elements, unsigned count, char** text);
// Frees a text from cu_get_errmsg_1 or cu_fmt_*_1; null is ignored.
void cu_rel_errmsg_1(char* text);

}  // extern "C"

// The package's message as cu_get_errmsg_1 formats it, for a caller that only shows or records
// it; "" for no package or a text that does not format.
inline std::string cu_errmsg_text(const cu_error_t* error) {
  if (!error) return "";
  char* text = nullptr;
  std::string s;
  if (cu_get_errmsg_1(error, &text) == 0 && text) s = text;
  cu_rel_errmsg_1(text);
  return s;
}
