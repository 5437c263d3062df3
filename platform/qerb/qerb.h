// The error-capture library: error-log records made from template tables, the error-capture
// environment of daemons and scripts, error-stack records and the display of error
// identifiers.
//
// Every incident it records is named by a 42-character error identifier (qb_eid_t), written
// in the identifier format that the QERB commands decode (platform/qerb/eid.h):
//   - an error-log record with a template id other than 0 gets a template identifier;
//   - a record with template id 0 (a generic record) gets a syslog-selector identifier
//     (facility user, or daemon after qb_init_1; the priority of its event type);
//   - a stack record gets a stack-file identifier (the stack file's i-node number).
//
// Error-log records are appended, one line each, to the error-log file
// qk::path("/var/adm/qk/errlog") (line layout: platform/qerb/errlog_line.h). The file is opened
// and closed again for every record, so a daemon that closes all its descriptors when it
// detaches loses nothing. When the node has a syslog socket (qk::path("/dev/log")) the record
// also goes there as one datagram, again over a socket opened for that record only.
//
// Results: the calls return 0 on success, else one of the error ids below (never negative).
// A failing call also leaves its error id as the calling thread's current error
// (qb_get_error_id_1). "Attention" ids (26, 28, 29, 30, 31, 32, 34, 35, 36, 44) report a
// record that WAS written, with something missing or cut; callers that only want to know
// whether anything was recorded test qb_recorded_1(rc).
//
// Thread safety: qb_mk_syslog_msg_1, qb_log_error_1, qb_push_stack_cmd_1 and the display
// calls may be called from any thread. qb_init_1 and qb_init_main_1 change the process
// environment (setenv) and belong at start-up, before other threads run.
#pragma once

#include <nl_types.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The 42 identifier characters and their terminating zero byte.
typedef char qb_eid_t[43];
#define QB_EID_LEN 42

// Event types of a record (its severity); the syslog priority follows from it.
enum qb_event_type {
  QERB_EMERG = 0,  // syslog emerg
  QERB_ERROR = 1,  // err: failures ("_ER" templates)
  QERB_STATE = 2,  // notice: state changes, start and stop ("_ST" templates)
  QERB_PERF = 3,   // warning
  QERB_TRACE = 4,  // info
  QERB_RECOV = 5,  // debug
  QERB_DEBUG = 6,  // debug
};

// Display types of a detail field.
enum qb_detail_display {
  QB_DETAIL_HEX = 0,   // 4 bytes: one host-order 32-bit number; 8: one 64-bit; else bytes
  QB_DETAIL_DEC = 1,   // 1, 2, 4 or 8 bytes: a signed host-order number; else bytes in hex
  QB_DETAIL_TEXT = 2,  // text up to its zero byte or the field's end
};

// One detail field of a template: `length` bytes of the detail data, labelled.
typedef struct qb_err_detail {
  uint32_t length;        // bytes of detail data the field covers
  uint32_t label_set;     // catalog set of the label
  uint32_t label_msg;     // catalog number of the label
  const char* label;      // default label text
  uint32_t display_type;  // enum qb_detail_display
} qb_err_detail_t;

// One error-log template (a row of a daemon's template table).
typedef struct qb_err_tbl {
  uint32_t error_id;             // template id; 0 makes the record a generic one
  const char* error_label;       // template name, e.g. "QORD_INFO_0_ST"
  uint32_t desc_set_number;      // catalog set of the description
  uint32_t desc_msg_number;      // catalog number of the description
  const char* desc_default_msg;  // default description
  uint32_t number_detail;        // entries in error_detail
  const qb_err_detail_t* error_detail;
} qb_err_tbl_t;

// Library error ids (also the exit codes of the script commands).
enum qb_error_id {
  QB_OK = 0,
  QB_ERR_ENV_EXISTS = 14,   // an environment exists already for this process
  QB_ERR_NO_ENV = 15,       // no environment has been established
  QB_ERR_ENV_SETUP = 16,    // no network address, or the environment could not be set
  QB_ERR_ENV_CORRUPT = 17,  // the QERB variables are damaged
  QB_ERR_NO_MEMORY = 18,
  QB_ERR_STACK_DIR = 19,       // the stack directory cannot be accessed or created
  QB_ERR_STACK_ACCESS = 20,    // the stack file cannot be accessed
  QB_ERR_STACK_EXISTS = 21,    // a stack file for this process exists already
  QB_ERR_STACK_LOCK = 22,      // the stack file cannot be locked
  QB_ERR_STACK_IS_DIR = 25,    // the stack file's name is a directory
  QB_ATT_DETAIL_BOTH = 26,     // detail text and detail file given; the file was dropped
  QB_ERR_INV_FID = 27,         // identifier not valid
  QB_ATT_NO_RESOURCE = 28,     // no resource name
  QB_ATT_NO_SOURCE = 29,       // detecting file, version or line missing
  QB_ATT_NO_DESCRIPTION = 30,  // no default description
  QB_ATT_NO_CATALOG_MSG = 31,  // catalog, set and number not all given
  QB_ATT_DUMP_COPY = 32,       // the detail file could not be copied to the dump directory
  QB_ATT_NO_TEXT = 34,         // no system-log text
  QB_ATT_NO_DETAILS = 35,      // no detail data and no detail file
  QB_ATT_DETAIL_CUT = 36,      // detail data longer than 100 bytes, cut
  QB_ERR_NO_FID = 37,          // no identifier could be generated
  QB_ERR_NOT_RECORDED = 38,    // neither the error log nor syslog took the record
  QB_ERR_STACK_SPACE = 40,     // no space for a new stack file
  QB_ERR_STACK_UPDATE = 41,    // the stack file's control information cannot be updated
  QB_ERR_STACK_DISABLED = 42,  // stacks are disabled (QERBSDISABLE)
  QB_ATT_RECORD_CUT = 44,      // the stack record exceeded 1024 bytes and was cut
};

// Most detail data an error-log record keeps.
#define QB_MAX_DETAIL 100
// Size of the text area callers give qb_mk_syslog_msg_1.
#define QB_SYSLOG_MSG_SIZE 946

// 1 when rc says the record was written (0 or an attention id), else 0.
int qb_recorded_1(int rc);

// The calling thread's current error id (0 when the last call succeeded).
int qb_get_error_id_1(void);

// ---- daemons ------------------------------------------------------------------------------

// Sets up the error-capture environment of a daemon: QERBADDR (the node's address in
// identifier form) and QERBPNAME (the program name) when they are not set, and marks
// generic records as daemon-facility records. `flags` is reserved (0). No stack is created.
// Returns 0, or QB_ERR_ENV_SETUP when the node has no address to put in identifiers (records
// are still written, with an all-zero address).
int qb_init_1(int flags);

// Builds the system-log text of template `row` into buf (at most size-1 characters and a
// zero byte): the template name, the description (catalog `cat`, set and number of the row,
// or its default text when cat is (nl_catd)-1 or lacks the message), and each detail field
// decoded from `detail` as "<label>: <value>", separated by "; ". Line ends become blanks.
// Detail bytes past detail_len are not read; fields beyond them are left out.
// The text is remembered for this thread so that a qb_log_error_1 given this same buffer can
// store the template name and decoded fields in the error-log record.
// Returns the length written, or -1 when row or buf is missing or size < 1.
int qb_mk_syslog_msg_1(const qb_err_tbl_t* row, const void* detail, int detail_len, char* buf,
                       int size, nl_catd cat);

// Writes one record to the error log (and syslog when there is one).
//   fid         out: receives the new identifier (may be null); filled even on some failures
//   assoc_fid   identifier of the incident that caused this one, or null/""
//   resource    resource name (e.g. "QORdaemon"); null/"" gives attention 28
//   product     component or product name (e.g. "TALM")
//   file, version, line   the reporting place; a missing one gives attention 29
//   reserved    pass 0
//   event_type  enum qb_event_type (1 for failures, 2 for informational records)
//   template_id the template's id; 0 writes a generic record
//   detail, detail_len  binary detail data (cut at 100 bytes: attention 36)
//   detail_file a file whose content is copied to the dump directory, or null
//   text        the system-log text (from qb_mk_syslog_msg_1, or the caller's own)
// Returns 0, an attention id (recorded) or an error id (not recorded).
int qb_log_error_1(qb_eid_t fid, const char* assoc_fid, const char* resource, const char* product,
                   const char* file, const char* version, int line, int reserved, int event_type,
                   uint32_t template_id, const void* detail, int detail_len,
                   const char* detail_file, const char* text);

// ---- scripts and their error stacks ------------------------------------------------------
//
// The environment of a script (or daemon) and its descendants is kept in variables:
//   QERBADDR     the node's address, 25 characters of identifier form
//   QERBPNAME    the process name recorded with its incidents and in dump file names
//   QERBEPID     the process id that established the environment
//   QERBSTACK    the full path of its error stack (absent when it has none)
//   QERBSDISABLE when set (to anything), no stack is created or written
// Stacks live in qk::path("/var/adm/qerb/stacks") (created 1777 when missing), copies of
// detail data files in qk::path("/var/adm/qerb/dumps").

// Stack modes of qb_init_main_1.
enum qb_stack_mode { QB_NO_STACK = 0, QB_CREATE_STACK = 1, QB_INHERIT_STACK = 2 };

// Establishes the environment for process `ppid` (0: the caller's parent, i.e. the script
// that ran the command) by setting the variables above in the calling process, from where
// the caller hands them to that process (qbinit prints them for the sourcing shell).
//   mode QB_NO_STACK: no stack (an ancestor's QERBSTACK is dropped);
//   QB_CREATE_STACK: inherit an ancestor's stack when there is one, else create a new one;
//   QB_INHERIT_STACK: inherit an ancestor's stack; none is QB_ERR_NO_ENV.
// `pname` (or null: the name of process ppid) becomes QERBPNAME; `for_parent` is 1 when
// the environment is for ppid (the commands' case), 0 for the calling process itself.
// Returns 0 (new or no stack), 1 (an ancestor's stack inherited), or an error id:
// QB_ERR_ENV_EXISTS (already established by this process), QB_ERR_ENV_CORRUPT,
// QB_ERR_STACK_DIR, QB_ERR_STACK_EXISTS, QB_ERR_STACK_SPACE, QB_ERR_STACK_DISABLED,
// QB_ERR_ENV_SETUP, QB_ERR_NO_MEMORY.
int qb_init_main_1(int mode, const char* pname, int ppid, int for_parent);

// Tells whether the process has a usable environment with an error stack. `ppid` names the
// process asked about (informational; the variables are the caller's). Returns 0, or
// QB_ERR_NO_ENV (no environment, or one without a stack), QB_ERR_ENV_CORRUPT (damaged
// variables, or QERBSTACK naming no stack file), QB_ERR_STACK_DISABLED.
int qb_test_stack_main_1(int ppid);

// Pushes one record onto the environment's error stack on behalf of the calling script
// (its process id is the caller's parent, its parent that process's parent).
//   fid        out: the new stack identifier (filled when a record was written)
//   assoc_fid  the identifier of the incident that caused this one, or null/""
//   resource   recorded as the process name (QERBPNAME when null/"": attention 28)
//   product, file, version, line   the detecting place (missing parts: attention 29)
//   reserved   pass 0
//   detail_text, detail_file   detail data; a file is copied to the dump directory and its
//              copy named in the record; both given: the file is dropped (attention 26)
//   catalog, set, number       the description's catalog message (null/-1 for none;
//                              given only in part: attention 31)
//   default_msg                the default description (empty: attention 30)
//   ...        up to 32 description arguments (const char*), ended by a null pointer
// Returns 0, an attention id (recorded), or an error id (nothing recorded).
int qb_push_stack_cmd_1(qb_eid_t fid, const char* assoc_fid, const char* resource,
                        const char* product, const char* file, const char* version, int line,
                        int reserved, const char* detail_text, const char* detail_file,
                        const char* catalog, int set, int number, const char* default_msg, ...);
// The same with the arguments as an array (argc from 0 to 32; more are ignored).
int qb_push_stack_cmd_v1(qb_eid_t fid, const char* assoc_fid, const char* resource,
                         const char* product, const char* file, const char* version, int line,
                         int reserved, const char* detail_text, const char* detail_file,
                         const char* catalog, int set, int number, const char* default_msg,
                         int argc, const char* const* argv);

// Prints an identifier on standard output as message 2615-000 (the identifier and a line
// end, so that scripts capture it with $(...)). Returns 0, or QB_ERR_INV_FID for an
// identifier that is missing, not 42 characters long or not made of identifier digits.
int qb_display_fid_1(const char* fid);
// The same; `flags` is reserved (0).
int qb_display_fid_main_1(const char* fid, int flags);

#ifdef __cplusplus
}  // extern "C"
#endif
