/*
 * Writes what the daemon reports, along two paths. log_error and its wrappers pack their arguments
 * into a byte block as the row in qb_errtbl_qord lays down and hand it to the error log. The
 * log_err functions write a text line, under log_mutex, to standard error or to a file in the
 * current directory. log_open_default puts the default log file behind standard error, and
 * log_test_default replaces that file once it has grown to log_switch_size.
 */
#include "qord/spine/qord_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/qk/path.h"
#include "qord/spine/qord_cat.h"
#include "qord/spine/qord_spine.h"

static const char qord_src_version[] = "1.11";

// ---- the template table ------------------------------------------------------------------

namespace {

constexpr uint32_t kSet = 2;  // set of the error-log catalog

// In these arrays the first member is the width of the field in the packed block, and the order of
// the fields is the order of the arguments log_error must be given: d_lock wants an error number,
// then a file name. Nothing checks this at compile time, so a changed array needs its callers
// changed too. Fields that are not text must be 4 bytes wide, because vlog_error copies an int
// into them.
const qb_err_detail_t d_stop[] = {{4, kSet, 11, "Number of command that stopped the daemon", 1}};
const qb_err_detail_t d_logchg[] = {{80, kSet, 16, "File name", 2}};
const qb_err_detail_t d_badarg[] = {{16, kSet, 30, "Incorrect command argument", 2}};
const qb_err_detail_t d_internal[] = {{4, kSet, 34, "Error data 1", 0},
                                      {4, kSet, 35, "Error data 2", 0},
                                      {80, kSet, 36, "Error data 3", 2}};
const qb_err_detail_t d_uid[] = {
    {4, kSet, 41, "The user ID under which the QOR daemon was executed", 1}};
const qb_err_detail_t d_syscall[] = {{4, kSet, 45, "System call error number", 1},
                                     {16, kSet, 46, "System call name", 2}};
const qb_err_detail_t d_cdb[] = {{100, kSet, 24, "Configuration Database", 2}};
const qb_err_detail_t d_cdbver[] = {{4, kSet, 25, "Error number", 1},
                                    {80, kSet, 55, "Configuration Database version file name", 2}};
const qb_err_detail_t d_mdef[] = {{4, kSet, 25, "Error number", 1},
                                  {4, kSet, 60, "System call error number", 1},
                                  {4, kSet, 61, "Error line", 1},
                                  {4, kSet, 62, "Error position", 1},
                                  {80, kSet, 26, "Resource manager name", 2}};
const qb_err_detail_t d_deflog[] = {{4, kSet, 25, "Error number", 1},
                                    {80, kSet, 65, "Default log file name", 2}};
const qb_err_detail_t d_rundir[] = {{4, kSet, 25, "Error number", 1},
                                    {80, kSet, 68, "Run directory name", 2}};
const qb_err_detail_t d_lock[] = {{4, kSet, 25, "Error number", 1},
                                  {80, kSet, 71, "Lock file name", 2}};
const qb_err_detail_t d_rmstart[] = {{4, kSet, 75, "Exit status of start command", 1},
                                     {4, kSet, 76, "Signal number", 1},
                                     {80, kSet, 26, "Resource manager name", 2}};
const qb_err_detail_t d_keyfile[] = {{4, kSet, 25, "Error number", 1},
                                     {80, kSet, 79, "Key file name", 2}};
const qb_err_detail_t d_dumpfile[] = {{4, kSet, 25, "Error number", 1},
                                      {80, kSet, 82, "Dump file name", 2}};
const qb_err_detail_t d_shm[] = {
    {4, kSet, 86, "Shared memory ID", 1},
    {80, kSet, 87, "Name of file containing copy of shared memory", 2}};
const qb_err_detail_t d_msgtrc[] = {{4, kSet, 25, "Error number", 1},
                                    {80, kSet, 90, "Message trace file name", 2}};
const qb_err_detail_t d_trace[] = {{4, kSet, 94, "Trace error number", 1},
                                   {80, kSet, 95, "Trace argument", 2}};
const qb_err_detail_t d_restart[] = {{4, kSet, 103, "Restart number in the current window", 1},
                                     {80, kSet, 26, "Resource manager name", 2}};
const qb_err_detail_t d_rmlimit[] = {{4, kSet, 106, "Restarts in the window", 1},
                                     {4, kSet, 107, "Length of the window in seconds", 1},
                                     {80, kSet, 26, "Resource manager name", 2}};
const qb_err_detail_t d_port[] = {{8, kSet, 99, "Service name", 2},
                                  {8, kSet, 100, "Protocol name", 2}};

// id serves both as the error id and as the message number of the description. fields must be the
// array itself, not a pointer, or the sizeof count comes out wrong.
#define ROW(id, name, desc, fields) \
  { id, name, kSet, id, desc, sizeof(fields) / sizeof(qb_err_detail_t), fields }
#define ROW0(id, name, desc) \
  { id, name, kSet, id, desc, 0, nullptr }

}  // namespace

// Callers pass a row's position, not its id: id 5 stands at position 1. A new row therefore has to
// agree with the row constants and with QORD_ERRLOG_ROWS.
const qb_err_tbl_t qb_errtbl_qord[QORD_ERRLOG_ROWS] = {
    ROW0(1, "QORD_INFO_0_ST", "The daemon is started."),
    ROW(5, "QORD_INFO_1_ST", "The daemon is stopped.", d_stop),
    ROW(12, "QORD_INFO_2_ST", "The default log file has been changed.", d_logchg),
    ROW(27, "QORD_2610_100_ER", "Incorrect command argument detected.", d_badarg),
    ROW(31, "QORD_2610_101_ER", "Internal error.", d_internal),
    ROW(37, "QORD_2610_102_ER", "Cannot execute with the current user ID.", d_uid),
    ROW(42, "QORD_2610_103_ER", "Unexpected system call error.", d_syscall),
    ROW(47, "QORD_2610_104_ER", "Cannot open the Configuration Database.", d_cdb),
    ROW(50, "QORD_2610_105_ER", "Error in the Configuration Database.", d_cdb),
    ROW(53, "QORD_2610_106_ER", "Cannot create Configuration Database version file.", d_cdbver),
    ROW(56, "QORD_2610_107_ER", "Error in a Resource Manager definition file.", d_mdef),
    ROW(63, "QORD_2610_108_ER", "Cannot create default log file.", d_deflog),
    ROW(66, "QORD_2610_109_ER", "Cannot create run directory.", d_rundir),
    ROW(69, "QORD_2610_110_ER", "Cannot create lock file.", d_lock),
    ROW(72, "QORD_2610_111_ER", "Cannot start resource manager.", d_rmstart),
    ROW(77, "QORD_2610_112_ER", "Cannot create shared memory key file.", d_keyfile),
    ROW(80, "QORD_2610_113_ER", "Cannot create shared memory dump file.", d_dumpfile),
    ROW(83, "QORD_2610_114_ER", "Error in shared memory.", d_shm),
    ROW(88, "QORD_2610_115_ER", "Cannot create message trace file.", d_msgtrc),
    ROW(91, "QORD_2610_116_ER", "Trace error.", d_trace),
    ROW(96, "QORD_2610_117_ER", "Cannot obtain service port number.", d_port),
    ROW0(101, "QORD_2610_118_ER", "Not responding to Group Services."),
    ROW(102, "QORD_INFO_3_ST", "A resource manager that went away is started again.", d_restart),
    ROW(105, "QORD_RM_LIMIT_ER",
        "A resource manager that went away too often is not started again.", d_rmlimit),
};

// Sums the field widths, the length vlog_error produces for the row: "Internal error." gives 4 + 4
// + 80 = 88. The caller must pass a valid row, as it is not checked here.
int qord_errlog_detail_len(int row) {
  int n = 0;
  for (uint32_t i = 0; i < qb_errtbl_qord[row].number_detail; ++i)
    n += int(qb_errtbl_qord[row].error_detail[i].length);
  return n;
}

// ---- error-log records -------------------------------------------------------------------

static const char* base_name(const char* path) {
  // Returns a pointer into path, not a copy: "qord/spine/qord_log.cpp" gives "qord_log.cpp", and a
  // name without a slash comes back whole.
  const char* s = std::strrchr(path, '/');
  return s ? s + 1 : path;
}

// Walks the row's fields and takes one argument for each, so every field starts at a fixed offset
// whatever its text length. For the lock file row the error number fills bytes 0 to 3 and the name
// bytes 4 to 83, 84 in all. The widths of a row must add up to no more than QB_MAX_DETAIL. A row
// out of range is dropped without a record.
static void vlog_error(int row, const char* file, int line, const char* version, va_list ap) {
  if (row < 0 || row >= QORD_ERRLOG_ROWS) return;
  const qb_err_tbl_t& t = qb_errtbl_qord[row];
  // Zeroed so that a short text is padded with NULs and a null one leaves an empty field.
  unsigned char detail[QB_MAX_DETAIL] = {};
  int len = 0;
  for (uint32_t i = 0; i < t.number_detail; ++i) {
    const qb_err_detail_t& f = t.error_detail[i];
    if (f.display_type == QB_DETAIL_TEXT) {
      const char* s = va_arg(ap, const char*);
      if (s != nullptr) {
        size_t n = std::strlen(s);
        // Leaves the last byte as the terminator: an 80-byte field holds at most 79 characters,
        // and longer text is cut.
        if (n > f.length - 1) n = f.length - 1;
        std::memcpy(detail + len, s, n);
      }
    } else {
      int32_t v = va_arg(ap, int);
      // Copied in the host's byte order; memcpy because the offset need not be aligned for an int.
      std::memcpy(detail + len, &v, 4);
    }
    len += int(f.length);
  }
  char text[QB_SYSLOG_MSG_SIZE];
  // The value -1 is what catopen returns on failure, so no open catalog is passed.
  qb_mk_syslog_msg_1(&t, detail, len, text, sizeof text, reinterpret_cast<nl_catd>(-1));
  // The last letter of the label decides the kind: "QORD_INFO_0_ST" is logged as a state,
  // "QORD_2610_101_ER" as an error. A new label must end accordingly.
  int kind = t.error_label[std::strlen(t.error_label) - 1] == 'T' ? QERB_STATE : QERB_ERROR;
  qb_log_error_1(nullptr, nullptr, "QORdaemon", "TALM", base_name(file), version, line, 0, kind,
                 t.error_id, detail, len, nullptr, text);
}

void log_error(int row, const char* file, int line, const char* version, ...) {
  va_list ap;
  va_start(ap, version);
  vlog_error(row, file, line, version, ap);
  va_end(ap);
}

// Takes the call's name before the error number but passes them on the other way round, as the
// fields of d_syscall stand.
void log_syscall_err(const char* file, int line, const char* version, const char* call, int err) {
  log_error(QORD_2610_103_ER, file, line, version, err, call);
}

void log_trace_err(const char* file, int line, const char* version, int error, const char* arg) {
  log_error(QORD_2610_116_ER, file, line, version, error, arg);
}

// Logs the failed assertion and then ends the process with status 1. The two data words are cast
// because vlog_error reads them back as int.
void log_assert(const char* file, int line, const char* version, uint32_t data1, uint32_t data2,
                const char* text) {
  log_error(QORD_2610_101_ER, file, line, version, int(data1), int(data2), text ? text : "no data");
  qord_exit(1);
}

// ---- default log lines -------------------------------------------------------------------

static pthread_mutex_t log_mutex = PTHREAD_MUTEX_INITIALIZER;

// Returns the pthread result and leaves a failure to the caller, whereas take_log_mutex ends the
// process. The mutex is not recursive, so a thread holding it must not call the log_err functions.
int log_lock() { return pthread_mutex_lock(&log_mutex); }
void log_unlock() { pthread_mutex_unlock(&log_mutex); }

// Exits without a log line, since writing one would need the same mutex.
static void take_log_mutex() {
  if (log_lock() != 0) qord_exit(3);
}

// Both parts are formatted before the mutex is taken, so it is held only while writing, and lines
// from several threads do not mix. The prefix looks like "qord_keb.cpp/00141/1.17  ". The body is
// cut at 4095 bytes, and its arguments must match the catalog text.
void vlog_err(int where, const char* file, int line, const char* version, int msg_no, va_list ap) {
  char prefix[128];
  std::snprintf(prefix, sizeof prefix, "%s/%05d/%s  ", base_name(file), line, version);
  char body[4096];
  std::vsnprintf(body, sizeof body, cat_msg(msg_no), ap);
  take_log_mutex();
  if (where == LOG_TO_FILE) {
    // A relative name, so the file lies in the run directory once daemonize has changed to it. It
    // is opened and closed for each line, and the line is dropped if the open does not succeed.
    if (FILE* f = std::fopen("qord_log", "a")) {
      std::fputs(prefix, f);
      std::fputs(body, f);
      std::fclose(f);
    }
  } else {
    std::fputs(prefix, stderr);
    std::fputs(body, stderr);
    std::fflush(stderr);
  }
  log_unlock();
}

void log_err(int where, const char* file, int line, const char* version, int msg_no, ...) {
  va_list ap;
  va_start(ap, msg_no);
  vlog_err(where, file, line, version, msg_no, ap);
  va_end(ap);
}

// Takes finished text instead of a message number and adds no newline, so the caller's text must
// bring its own.
void log_err_text(const char* file, int line, const char* version, const char* text) {
  take_log_mutex();
  std::fprintf(stderr, "%s/%05d/%s  %s", base_name(file), line, version, text);
  std::fflush(stderr);
  log_unlock();
}

void log_load_error(const char* call, const char* file, int err) {
  log_err(LOG_TO_STDERR, QORD_POS, QMSG_2610_209, call, err, std::strerror(err), file, "");
}

// ---- the default log file ----------------------------------------------------------------

const char* const qord_default_log = "/var/qk/IW/log/vk/default";

// Moves fd onto standard error.
static void onto_stderr(int fd) {
  // Pushes buffered text into the old file before the descriptor changes under it.
  std::fflush(stderr);
  // dup2 closes the old descriptor 2 and gives the new one no close-on-exec flag, so programs
  // started later keep standard error although fd was opened with O_CLOEXEC.
  int r = dup2(fd, STDERR_FILENO);
  QORD_ASSERT(r == STDERR_FILENO, r, errno, "default log onto standard error");
  // fd must not be descriptor 2 itself, or this would close standard error; log_open_default
  // returns before the call in that case.
  close(fd);
}

void log_open_default() {
  std::string p = qk::path(qord_default_log);
  int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    // The record carries the plain name, while the open used the result of qk::path.
    log_error(QORD_2610_108_ER, QORD_POS, errno, qord_default_log);
    qord_exit(0);
  }
  if (fd == STDERR_FILENO) {
    // Descriptor 2 was closed and the file landed on it already; keep it open on exec too.
    fcntl(fd, F_SETFD, 0);
    return;
  }
  onto_stderr(fd);
}

void log_test_default() {
  struct stat cur {};
  // fstat looks at the file really behind descriptor 2, whatever its name is now. Below the limit,
  // or if it cannot be examined, nothing is switched.
  if (fstat(STDERR_FILENO, &cur) != 0 || cur.st_size < log_switch_size) return;
  std::string def = qk::path(qord_default_log);
  std::string last = def + ".last";
  std::string next = def + ".new";
  struct stat st {};
  bool is_default =
      stat(def.c_str(), &st) == 0 && st.st_dev == cur.st_dev && st.st_ino == cur.st_ino;
  if (!is_default) {
    // The previous switch-over may have stopped after its first rename.
    bool is_last =
        stat(last.c_str(), &st) == 0 && st.st_dev == cur.st_dev && st.st_ino == cur.st_ino;
    // In that state descriptor 2 writes to the ".last" file, so the first rename is skipped and
    // only the second is left to do. Any other file behind standard error is treated as a broken
    // assumption.
    QORD_ASSERT(is_last, uint32_t(cur.st_ino), 0, "default log is not standard error");
  }
  // O_TRUNC empties a ".new" file left behind by an earlier attempt.
  int fd = open(next.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_error(QORD_2610_108_ER, QORD_POS, errno, (std::string(qord_default_log) + ".new").c_str());
    qord_exit(0);
  }
  // If this rename does not succeed, standard error stays on the old file and the next call tries
  // again from the start.
  if (is_default && rename(def.c_str(), last.c_str()) != 0) {
    log_syscall_err(QORD_POS, "rename", errno);
    close(fd);
    return;
  }
  // A failure here leaves the old log under ".last" with standard error still on it, the case that
  // is_last accepts on the next call.
  if (rename(next.c_str(), def.c_str()) != 0) {
    log_syscall_err(QORD_POS, "rename", errno);
    close(fd);
    return;
  }
  // Done only after both renames, so standard error moves to the new file once that file bears the
  // default name.
  onto_stderr(fd);
  log_error(QORD_INFO_2_ST, QORD_POS, qord_default_log);
}
