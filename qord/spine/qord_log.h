// Error reporting of the daemon: error-log records made from the daemon's template table,
// lines in the default log file (standard error) with catalog texts, and internal assertions,
// which log a record and end the daemon.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/qerb/qerb.h"

// Each source file of the daemon names its own version for the records it writes:
//   static const char qord_src_version[] = "1.3";
// and reports with QORD_POS, which expands to (file, line, version).
#define QORD_POS __FILE__, __LINE__, qord_src_version

// ---- error-log templates -----------------------------------------------------------------
enum qord_errlog_row {
  QORD_INFO_0_ST = 0,    // The daemon is started.
  QORD_INFO_1_ST = 1,    // The daemon is stopped. {stopping command}
  QORD_INFO_2_ST = 2,    // The default log file has been changed. {file}
  QORD_2610_100_ER = 3,  // Incorrect command argument detected. {argument}
  QORD_2610_101_ER = 4,  // Internal error. {data 1, data 2, data 3}
  QORD_2610_102_ER = 5,  // Cannot execute with the current user ID. {uid}
  QORD_2610_103_ER = 6,  // Unexpected system call error. {errno, call}
  QORD_2610_104_ER = 7,
  QORD_2610_105_ER = 8,
  QORD_2610_106_ER = 9,
  QORD_2610_107_ER = 10,
  QORD_2610_108_ER = 11,  // Cannot create default log file. {errno, file}
  QORD_2610_109_ER = 12,  // Cannot create run directory. {errno, dir}
  QORD_2610_110_ER = 13,  // Cannot create lock file. {errno, file}
  QORD_2610_111_ER = 14,
  QORD_2610_112_ER = 15,
  QORD_2610_113_ER = 16,
  QORD_2610_114_ER = 17,
  QORD_2610_115_ER = 18,  // Cannot create message trace file. {errno, file}
  QORD_2610_116_ER = 19,  // Trace error. {error, argument}
  QORD_2610_117_ER = 20,
  QORD_2610_118_ER = 21,
  // A manager that went away is started again at the next request for one of its classes, a
  // few times within a window; past that it stays down, so that one that crashes at every
  // start does not make the daemon start it for ever.
  QORD_INFO_3_ST = 22,     // A resource manager is started again. {restart, name}
  QORD_RM_LIMIT_ER = 23,   // Resource manager restart limit reached. {restarts, seconds, name}
  QORD_ERRLOG_ROWS = 24
};

// The template table handed to the error-capture library (one row per template above).
extern const qb_err_tbl_t qb_errtbl_qord[QORD_ERRLOG_ROWS];
// The size of a row's detail record (the sum of its field sizes).
int qord_errlog_detail_len(int row);

// Writes an error-log record of the template row through the error-capture library (resource
// "QORdaemon", product "TALM"). The variadic arguments follow the row's detail fields in
// order: an int for a hexadecimal or decimal field, a const char* (NULL allowed) for a text
// field, which is cut to its size less one. Results of the library are not checked.
void log_error(int row, const char* file, int line, const char* version, ...);
void log_syscall_err(const char* file, int line, const char* version, const char* call, int err);
void log_trace_err(const char* file, int line, const char* version, int error, const char* arg);
// Row 4, then qord_exit(1): never returns.
[[noreturn]] void log_assert(const char* file, int line, const char* version, uint32_t data1,
                             uint32_t data2, const char* text);

#define QORD_ASSERT(cond, d1, d2, text)                                    \
  do {                                                                     \
    if (!(cond)) log_assert(QORD_POS, uint32_t(d1), uint32_t(d2), (text)); \
  } while (0)

// ---- default log lines -------------------------------------------------------------------
enum { LOG_TO_FILE = 1, LOG_TO_STDERR = 2 };
// Formats the catalog text of message `msg_no` (set 3) with the arguments and writes it,
// prefixed with "file/lllll/version  ", to "qord_log" in the working directory (where 1) or to
// standard error (where 2), under the log mutex. A mutex that cannot be taken ends the daemon
// with qord_exit(3).
void log_err(int where, const char* file, int line, const char* version, int msg_no, ...);
void vlog_err(int where, const char* file, int line, const char* version, int msg_no, va_list ap);
// Writes a preformatted text with the same prefix to standard error, under the mutex.
void log_err_text(const char* file, int line, const char* version, const char* text);
// 2610-209 for a program that could not be loaded (errno taken from the caller).
void log_load_error(const char* call, const char* file, int err);

// The default log: /var/qk/IW/log/vk/default on standard error.
extern const char* const qord_default_log;  // installed path
// Opens it for appending (0644) onto descriptor 2; failure logs QORD_2610_108_ER, exit 0.
void log_open_default();
// Switches to a new generation once standard error has reached log_switch_size bytes.
void log_test_default();
constexpr long log_switch_size = 262144;

// The log mutex (also taken by the security thread's reports).
int log_lock();
void log_unlock();
