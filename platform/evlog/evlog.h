// The management product's logging library: log entries made from message-catalog entries,
// written to the product's log file, and for error and warning entries also to the node's
// error log.
//
// A program opens a handle with evlog_init (component, package, catalog and set stay with the
// handle), optionally names the error-log template and detailed-data file of its error and
// warning entries with evlog_set_error_log_info, and writes entries with evlog_rec (or its
// va_list and array forms). Every entry is one line of the log file
// qk::path("/var/log/kvor/evlog.log") (line layout: platform/evlog/evlog_line.h); the file is
// opened, appended to with one write and closed again for every entry, so several processes
// may log at once and a daemon that closes its descriptors loses nothing. Error and warning
// entries also become a record of the error-capture library's error log (template id,
// detailed-data file, the entry's text); the identifier of that record is kept in the entry.
//
// The entry's text is the catalog's message (set of the handle, the entry's number) in the
// process's message locale, else the default message, with the inserts put in by the common
// utilities' checked formatter: a text is never handed to printf as a format, a conversion
// that names a missing insert or one of another kind fails the entry (EVLOG_INVALID_DEF_MSG).
//
// Errors: every call returns an EVLOGReturnCodes value. A failing evlog_init also sets the
// calling thread's current error of the common utilities (cu_get_error_1); every failing call
// leaves an error package that evlog_get_error returns (catalog "kvor_evlog.cat", set 1, the
// error id and message number equal to the return code).
//
// Tracing: the library's trace component is "_EVL" (categories 0 "Errors", 1 "Calls"); with
// its levels on, every call and its result are traced, never more than the entry itself holds.
//
// Thread safety: any call may be made from any thread; one handle may be shared by threads
// (evlog_fini excepted: no other call may use the handle while or after it runs).
#pragma once

#include <stdarg.h>

#include "platform/cu/cu_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qk_evlog qk_evlog_t;

typedef enum EVLOGMessageTypes {
  EVLOG_ALL_MSGS = -1,  // a selector of other calls; not a type of an entry
  EVLOG_ERROR_MSG = 1,
  EVLOG_WARNING_MSG = 2,
  EVLOG_INFO_MSG = 4,
} EVLOGMessageTypes;

typedef enum EVLOGReturnCodes {
  EVLOG_SUCCESS = 0,
  EVLOG_ALLOC_FAILURE = 1,
  EVLOG_INVALID_ENV = 2,          // the log directory cannot be made or used
  EVLOG_INVALID_CATALOG = 3,      // no catalog name, or one holding "/" or ".."
  EVLOG_INVALID_MESSAGE_SET = 4,  // set below 1
  EVLOG_INVALID_MESSAGE_ID = 5,   // message number below 1
  EVLOG_INVALID_COMP_ID = 6,      // component: 1 to 32 characters, no blanks or controls
  EVLOG_INVALID_PKG_ID = 7,       // package: 1 to 64 characters, no blanks or controls
  EVLOG_QERB_ERROR = 8,           // the error-log record could not be written
  EVLOG_QOR_CONN_ERROR = 9,
  EVLOG_QOR_PERM_DENIED = 10,
  EVLOG_QOR_ERROR = 11,
  EVLOG_BAD_NODE_ID = 12,            // the node id could not be read
  EVLOG_BAD_DETAIL_DATA = 13,        // the detailed-data file cannot be read
  EVLOG_DETAIL_DATA_OVERSIZE = 14,   // the detailed-data file is above EVLOG_MAX_DETAIL_DATA
  EVLOG_BAD_ORNEX_TEMP_ID = 15,      // template id below 0
  EVLOG_INVALID_MSG_TYPE = 16,       // not 1, 2 or 4
  EVLOG_INVALID_DEF_MSG = 17,        // no default message, or one that does not fit the inserts
  EVLOG_ERROR_LOG_NOT_ENABLED = 18,  // an error or warning entry without error-log information
  EVLOG_MSG_TYPE_NOT_ENABLED = 19,
  EVLOG_BAD_PARAMS = 20,  // a missing handle, file name or other required argument
  EVLOG_TRUE = 21,
  EVLOG_FALSE = 22,
  EVLOG_INTERNAL_ERROR = 23,  // the log file could not be written
} EVLOGReturnCodes;

// The log file (through qk::path()) and the largest detailed-data file.
#define EVLOG_LOG_FILE "/var/log/kvor/evlog.log"
#define EVLOG_MAX_DETAIL_DATA 65536

// Opens a handle. component names the program's part (as its trace component, "_DMD"),
// package the product package ("kvor.server"), catalog the message catalog file name
// ("ZOV.DMSRM.cat"; it need not exist: entries then take their default messages) and set the
// catalog set of every entry. Returns 0 and a new handle in *handle (released with
// evlog_fini), else a code with *handle null, the thread's current error set and
// evlog_get_error(NULL) giving the same error.
int evlog_init(qk_evlog_t** handle, const char* component, const char* package, const char* catalog,
               int set);

// Releases a handle (null: EVLOG_BAD_PARAMS). Returns 0.
int evlog_fini(qk_evlog_t* handle);

// Names the error-log template and the detailed-data file of the handle's error and warning
// entries. template_id 0 writes generic error-log records; detail_file null or "" means no
// detailed data, otherwise a readable regular file of at most EVLOG_MAX_DETAIL_DATA bytes,
// whose content the error log keeps a copy of at each entry. enable 1 turns error-log records
// on, 0 off again (error and warning entries are then refused with
// EVLOG_ERROR_LOG_NOT_ENABLED). Returns 0 or a code; a refused call changes nothing.
int evlog_set_error_log_info(qk_evlog_t* handle, int template_id, const char* detail_file,
                             int enable);

// Writes one entry. file and line name the reporting place (file required), sccs the source
// version text (may be null), type an EVLOGMessageTypes value other than EVLOG_ALL_MSGS,
// message_id the message number in the handle's set, default_message its default text. The
// inserts follow; their types are those the default message's conversions name (%1$s a
// char*, %2$d an int, %3$ld a long, %4$lld a long long, %5$f a double), as for
// cu_pkg_error_1. Returns 0 once the entry is in the log file. An error or warning entry
// whose error-log record fails is still written to the log file and gives EVLOG_QERB_ERROR.
int evlog_rec(qk_evlog_t* handle, const char* file, int line, const char* sccs, int type,
              int message_id, const char* default_message, ...);
int evlog_rec_v(qk_evlog_t* handle, const char* file, int line, const char* sccs, int type,
                int message_id, const char* default_message, va_list inserts);
// The inserts as an array (as cu_apkg_error_1 takes them; copied). A conversion that names an
// insert of another kind fails the entry with EVLOG_INVALID_DEF_MSG, so callers whose inserts
// are all texts (a script's field values) use this form.
int evlog_rec_a(qk_evlog_t* handle, const char* file, int line, const char* sccs, int type,
                int message_id, const char* default_message, const cu_error_arg_t* inserts,
                unsigned count);

// The error of the calling thread's last failed call on this handle (null: of its last failed
// evlog_init), or null when that call succeeded or the last call was on another handle. The
// package stays the library's: it is valid until the thread's next call of this library and
// is not released by the caller.
cu_error_t* evlog_get_error(qk_evlog_t* handle);

#ifdef __cplusplus
}  // extern "C"
#endif
