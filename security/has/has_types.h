// Shared types and status codes of the host identity and trusted-host library.
//
// Every entry point returns a 32-bit status, 0 for success; before returning a non-zero status
// it leaves an error package of catalog "qkhas.cat", set 1, in the calling thread's current
// error (platform/cu/cu_error.h). Entry points without a double underscore report bad
// arguments as SEC_S_BADARG (4); internal routines (sec__...) report theirs as SEC_S_INTERNAL
// (23). Memory that held names, tokens, keys or file records is overwritten with zeros before
// it is freed (sec__safe_free).
#pragma once

#include <cstdint>

#include "platform/sec/sec_int.h"

extern "C" {

// The security libraries' counted byte buffer; a host token is carried in one.
typedef struct sec_buffer_s {
  qk_int32_t length;
  void* value;
} sec_buffer_s;

enum {
  SEC_S_OK = 0,
  SEC_S_NOFILE = 1,     // sec__test_file_and_size only: the file does not exist
  SEC_S_BADARG = 4,     // a public entry point was given a bad argument
  SEC_S_NOMEM = 6,      // memory could not be allocated
  SEC_S_ACCESS = 12,    // access denied (no permission, read-only file system)
  SEC_S_NOHOST = 16,    // host not in the list, or two lists disagree on a host's identifier
  SEC_S_MISSING = 21,   // file or directory missing, path unusable, file empty or corrupted,
                        // file system full
  SEC_S_INTERNAL = 23,  // an internal routine got a bad argument, or a system call failed
  SEC_S_CODESET = 26,   // the local code set cannot be converted to or from UTF-8
  SEC_S_LOCKED = 30,    // a file lock could not be obtained within the retry window
  SEC_S_ODDHEX = 31,    // hexadecimal identifier text with an odd number of digits
};

// Message numbers of "qkhas.cat" set 1 that the library itself uses.
enum {
  SEC_MSG_BADPARM = 10,   // function, position, value
  SEC_MSG_NOMEM = 11,     // function, bytes
  SEC_MSG_INTERNAL = 12,  // failing routine, its code or errno, calling routine
  SEC_MSG_CODESET = 14,   // routine, code set
  SEC_MSG_I18N = 15,      // routine
  SEC_MSG_XLATE = 16,     // routine
  SEC_MSG_FILEACC = 17,   // file, errno
  SEC_MSG_CORRUPT = 18,   // the permission value 292
  SEC_MSG_NOSPACE = 19,   // routine, file
  SEC_MSG_LOCK = 37,      // routine
  SEC_MSG_MISMATCH = 52,  // routine, host
  SEC_MSG_NOTOKEN = 60,   // host
};

// The catalog and set of every package the library leaves.
#define SEC_HAS_CATALOG "qkhas.cat"
#define SEC_HAS_SET 1

}  // extern "C"
