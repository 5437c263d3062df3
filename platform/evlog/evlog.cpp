// The logging library: handles, entries into the log file and the error log, the errors of
// the calls.
#include "platform/evlog/evlog.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "common/qk/path.h"
#include "platform/cu/cu_msg.h"
#include "platform/cu/cu_node.h"
#include "platform/evlog/evlog_line.h"
#include "platform/evlog/evlog_msgtbl.h"
#include "platform/qerb/qerb.h"
#include "platform/tr/tr.h"

// valid_handle reads the tag before anything else is used. component, package, catalog and set are
// written once in evlog_init and only read afterwards, so they need no lock; the three fields
// below mu can change while other threads write entries.
struct qk_evlog {
  char tag[4];  // "EVLH" while the handle is open
  std::string component;
  std::string package;
  std::string catalog;
  int set = 0;
  std::mutex mu;  // guards the error-log settings
  bool errlog_enabled = false;
  int template_id = 0;
  std::string detail_file;
};

namespace {

constexpr const char* kTraceComp = "_EVL";
// The values are indexes into trace_levels as well as category ids, so the array must grow with
// the enum, and the count given to the registration with it.
enum { kTrErrors = 0, kTrCalls = 1 };
uint8_t trace_levels[2];
const tr_category_t trace_categories[] = {{kTrErrors, "Errors", 1, 0}, {kTrCalls, "Calls", 1, 0}};
std::once_flag trace_once;

// Threads may enter the library at the same time, so the registration is guarded to run once.
// Public calls that trace go through here before they read trace_levels.
void trace_setup() {
  std::call_once(trace_once,
                 [] { tr_register_component_1(kTraceComp, trace_levels, trace_categories, 2); });
}

// The calling thread's last error and the handle it concerns (null: evlog_init).
struct LastError {
  // Kept only for comparison with the handle given to evlog_get_error; it is never dereferenced.
  const qk_evlog_t* handle = nullptr;
  cu_error_t* error = nullptr;
  // Runs at thread exit and frees the error package that the thread still owns.
  ~LastError() { cu_rel_error_1(error); }
};
// Each thread has its own copy, so recording or reading an error needs no lock, and threads
// sharing a handle do not overwrite each other's errors.
thread_local LastError last;

// Also leaves the handle null, so after a success evlog_get_error finds a null error for whatever
// handle it is asked about.
void clear_last() {
  cu_rel_error_1(last.error);
  last.error = nullptr;
  last.handle = nullptr;
}

// Records the failure `code` (also the message number) for the handle and returns it.
int fail(const qk_evlog_t* h, int code, ...) {
  // The old package goes first, which is why a pointer from evlog_get_error is valid only until
  // the next call. The variable arguments must match in order and type the inserts of message
  // `code` in the library's own message table.
  clear_last();
  va_list ap;
  va_start(ap, code);
  cu_error_t* e = nullptr;
  cu_tbl_vpkg_error_1(&e, code, nullptr, &cu_msgset_evlog_set, code, ap);
  va_end(ap);
  last.handle = h;
  last.error = e;
  // A package that could not be built leaves e null: the code is still returned, but there is no
  // text to trace and evlog_get_error returns null.
  if (trace_levels[kTrErrors] && e) {
    char* text = nullptr;
    if (cu_get_errmsg_1(e, &text) == CU_OK)
      tr_record_fmt_string_1(kTraceComp, uint32_t(-1), "error %d: %s", code, text);
    cu_rel_errmsg_1(text);
  }
  return code;
}

// True for 1 to max bytes without blanks or control characters. The bytes are read as unsigned, so
// those from 0x80 up pass instead of counting as negative. With max 32, the 32nd byte is tested
// with n = 31 and passes; a 33rd has n = 32 and fails.
bool valid_word(const char* s, size_t max) {
  if (!s || !*s) return false;
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p, ++n)
    if (*p <= ' ' || *p == 0x7f || n >= max) return false;
  return true;
}

bool valid_handle(const qk_evlog_t* h) { return h && std::memcmp(h->tag, "EVLH", 4) == 0; }

std::string now_text() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. Nanoseconds are cut to
  // microseconds, not rounded: 6999 ns gives ".000006".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                long(ts.tv_nsec / 1000));
  return buf;
}

// Checks a detailed-data file: 0 or the code (with the error recorded).
int check_detail_file(const qk_evlog_t* h, const char* name) {
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO without a writer; O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(h, EVLOG_BAD_DETAIL_DATA, name, std::strerror(errno));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(h, EVLOG_BAD_DETAIL_DATA, name, std::strerror(err));
  // A directory can be opened for reading, so the open alone does not prove a regular file. No
  // system call failed here, so EINVAL supplies the reason text.
  if (!S_ISREG(st.st_mode)) return fail(h, EVLOG_BAD_DETAIL_DATA, name, std::strerror(EINVAL));
  // Exactly 65536 bytes pass, 65537 do not. The size is cast in the call because off_t varies in
  // width and a variadic argument is not converted to the type the message expects.
  if (st.st_size > EVLOG_MAX_DETAIL_DATA)
    return fail(h, EVLOG_DETAIL_DATA_OVERSIZE, name, static_cast<long long>(st.st_size),
                int(EVLOG_MAX_DETAIL_DATA));
  return 0;
}

// Appends one line to the log file with one write.
int append_line(const qk_evlog_t* h, const std::string& line) {
  std::string path = evlog::log_path();
  if (qk::make_parent_dirs(path, 0755) != 0)
    return fail(h, EVLOG_INVALID_ENV, EVLOG_LOG_FILE, std::strerror(errno));
  // O_APPEND makes each write go to the current end of the file, so writers in other threads and
  // processes do not overwrite each other's lines.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return fail(h, EVLOG_INVALID_ENV, EVLOG_LOG_FILE, std::strerror(errno));
  ssize_t n;
  do {
    // Repeated only when a signal came before anything was written. A short write is not
    // continued, as the rest would be a second write that another writer's line could precede.
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // A short write sets no errno, so ENOSPC stands for its reason. The value is used only when n
  // differs from the line's size.
  int err = n < 0 ? errno : ENOSPC;
  ::close(fd);
  if (n != ssize_t(line.size()))
    return fail(h, EVLOG_INTERNAL_ERROR, EVLOG_LOG_FILE, std::strerror(err));
  return 0;
}

// The common part of the three entry calls, given the entry's error package (taken over).
int write_entry(qk_evlog_t* h, const char* file, int line, const char* sccs, int type,
                int message_id, cu_error_t* package) {
  char* text = nullptr;
  int rc = cu_get_errmsg_1(package, &text);
  // The package was needed only for its text and is released before the result is looked at, so no
  // return below has to free it.
  cu_rel_error_1(package);
  if (rc == CU_ENOMEM) return fail(h, EVLOG_ALLOC_FAILURE);
  if (rc != CU_OK) return fail(h, EVLOG_INVALID_DEF_MSG, message_id);
  std::string message(text);
  cu_rel_errmsg_1(text);
  // Catalog and default texts usually end with a line end; one is cut, since encode_line ends the
  // line itself. Further ones stay and are escaped.
  if (!message.empty() && message.back() == '\n') message.pop_back();

  uint64_t node = 0;
  if (cu_get_node_id_1(&node) != CU_OK) return fail(h, EVLOG_BAD_NODE_ID);

  evlog::Entry e;
  e.time = now_text();
  e.node = node;
  e.process = std::string(program_invocation_short_name) + "[" + std::to_string(getpid()) + "]";
  e.component = h->component;
  e.package = h->package;
  e.catalog = h->catalog;
  e.set = h->set;
  e.number = message_id;
  e.type = type;
  e.file = file;
  e.line = line;
  e.sccs = sccs ? sccs : "";
  e.text = message;

  // The error-log record is made before the line is written because the line carries the record's
  // identifier.
  int qerb_rc = 0;
  if (type != EVLOG_INFO_MSG) {
    int template_id;
    std::string detail;
    {
      // The settings are copied so that the lock is not held during the error-log call, and so
      // that template and detail file come from the same evlog_set_error_log_info call.
      std::lock_guard<std::mutex> g(h->mu);
      template_id = h->template_id;
      detail = h->detail_file;
    }
    char tbuf[16];
    // Template 42 becomes "0x0000002A", the form the log line keeps.
    std::snprintf(tbuf, sizeof tbuf, "0x%08X", unsigned(template_id));
    e.templ = tbuf;
    qb_eid_t fid{};
    qerb_rc = qb_log_error_1(
        fid, nullptr, h->component.c_str(), h->package.c_str(), file, e.sccs.c_str(), line, 0,
        type == EVLOG_ERROR_MSG ? QERB_ERROR : QERB_PERF, uint32_t(template_id), nullptr, 0,
        detail.empty() ? nullptr : detail.c_str(), message.c_str());
    // A nonzero result can still mean that the record exists. Then its identifier is kept and the
    // result counts as success; otherwise e.eid stays empty and qerb_rc is reported after the line
    // is written.
    if (qb_recorded_1(qerb_rc)) {
      e.eid = fid;
      qerb_rc = 0;
    }
  }
  // The line is written even if the error log failed. If both fail, the log file's code is the one
  // returned.
  if (int wrc = append_line(h, evlog::encode_line(e))) return wrc;
  if (qerb_rc) return fail(h, EVLOG_QERB_ERROR, qerb_rc);
  clear_last();
  return EVLOG_SUCCESS;
}

// The checks every entry call makes first: 0 or the code.
int check_entry(qk_evlog_t* h, const char* file, int type, int message_id,
                const char* default_message, const char* call) {
  trace_setup();
  // An invalid handle is recorded as null, so its error is found with evlog_get_error(nullptr).
  if (!valid_handle(h) || !file) return fail(valid_handle(h) ? h : nullptr, EVLOG_BAD_PARAMS, call);
  if (trace_levels[kTrCalls])
    tr_record_fmt_string_1(kTraceComp, uint32_t(-1), "%s(%s, %s, %d, %d)", call,
                           h->component.c_str(), file, type, message_id);
  if (type != EVLOG_ERROR_MSG && type != EVLOG_WARNING_MSG && type != EVLOG_INFO_MSG)
    return fail(h, EVLOG_INVALID_MSG_TYPE, type);
  if (message_id < 1) return fail(h, EVLOG_INVALID_MESSAGE_ID, message_id);
  if (!default_message) return fail(h, EVLOG_INVALID_DEF_MSG, message_id);
  if (type != EVLOG_INFO_MSG) {
    std::lock_guard<std::mutex> g(h->mu);
    // fail runs with the mutex held; this works because it touches only the thread's own error and
    // the trace, never h->mu.
    if (!h->errlog_enabled) return fail(h, EVLOG_ERROR_LOG_NOT_ENABLED);
  }
  return 0;
}

// Hands the code through, so a public call can trace and return its result in one statement.
int traced(int rc, const char* call) {
  if (trace_levels[kTrCalls]) tr_record_fmt_string_1(kTraceComp, uint32_t(-1), "%s = %d", call, rc);
  return rc;
}

// Everything but lack of memory is taken to mean that the default message does not fit its
// inserts.
int package_failure(qk_evlog_t* h, int cu_rc, int message_id) {
  return cu_rc == CU_ENOMEM ? fail(h, EVLOG_ALLOC_FAILURE)
                            : fail(h, EVLOG_INVALID_DEF_MSG, message_id);
}

}  // namespace

extern "C" {

int evlog_init(qk_evlog_t** handle, const char* component, const char* package, const char* catalog,
               int set) {
  trace_setup();
  if (trace_levels[kTrCalls])
    tr_record_fmt_string_1(kTraceComp, uint32_t(-1), "evlog_init(%s, %s, %s, %d)",
                           component ? component : "(null)", package ? package : "(null)",
                           catalog ? catalog : "(null)", set);
  int rc = 0;
  if (!handle) {
    rc = fail(nullptr, EVLOG_BAD_PARAMS, "evlog_init");
  } else {
    *handle = nullptr;
    // The first failing check decides the code. Null names are reported as "" because the error
    // message needs a string.
    if (!valid_word(component, 32))
      rc = fail(nullptr, EVLOG_INVALID_COMP_ID, component ? component : "");
    else if (!valid_word(package, 64))
      rc = fail(nullptr, EVLOG_INVALID_PKG_ID, package ? package : "");
    else if (!valid_word(catalog, 255) || std::strchr(catalog, '/') || std::strstr(catalog, ".."))
      rc = fail(nullptr, EVLOG_INVALID_CATALOG, catalog ? catalog : "");
    else if (set < 1)
      rc = fail(nullptr, EVLOG_INVALID_MESSAGE_SET, set);
  }
  if (rc == 0) {
    qk_evlog_t* h = new (std::nothrow) qk_evlog_t;
    if (!h) {
      rc = fail(nullptr, EVLOG_ALLOC_FAILURE);
    } else {
      std::memcpy(h->tag, "EVLH", 4);
      h->component = component;
      h->package = package;
      h->catalog = catalog;
      h->set = set;
      *handle = h;
      clear_last();
    }
  }
  if (rc != 0) {
    // The caller learns the reason from the common utilities' current error.
    const cu_error_t* e = last.error;
    // Null when fail could not build a package; the thread's current error then stays as it was.
    if (e)
      cu_aset_error_1(e->cu_error_id, e->cu_qerb_id, e->cu_msg_cat, e->cu_msg_set, e->cu_msg_num,
                      e->cu_msg_default, e->cu_args, e->cu_arg_cnt);
  }
  return traced(rc, "evlog_init");
}

int evlog_fini(qk_evlog_t* handle) {
  trace_setup();
  if (!valid_handle(handle))
    return traced(fail(nullptr, EVLOG_BAD_PARAMS, "evlog_fini"), "evlog_fini");
  // Drops this thread's error of the handle, so that a new handle at the same address does not
  // appear to have failed.
  if (last.handle == handle) clear_last();
  std::memset(handle->tag, 0, 4);
  delete handle;
  return traced(EVLOG_SUCCESS, "evlog_fini");
}

int evlog_set_error_log_info(qk_evlog_t* handle, int template_id, const char* detail_file,
                             int enable) {
  trace_setup();
  if (!valid_handle(handle) || (enable != 0 && enable != 1))
    return traced(
        fail(valid_handle(handle) ? handle : nullptr, EVLOG_BAD_PARAMS, "evlog_set_error_log_info"),
        "evlog_set_error_log_info");
  if (trace_levels[kTrCalls])
    tr_record_fmt_string_1(kTraceComp, uint32_t(-1), "evlog_set_error_log_info(%d, %s, %d)",
                           template_id, detail_file ? detail_file : "(null)", enable);
  if (template_id < 0)
    return traced(fail(handle, EVLOG_BAD_ORNEX_TEMP_ID, template_id), "evlog_set_error_log_info");
  bool has_detail = detail_file && *detail_file;
  if (has_detail) {
    // Checked before the lock is taken and before a setting is stored, so a refused call leaves
    // the old settings whole and no file access happens under the mutex. The check also applies
    // when enable is 0.
    if (int rc = check_detail_file(handle, detail_file))
      return traced(rc, "evlog_set_error_log_info");
  }
  {
    std::lock_guard<std::mutex> g(handle->mu);
    // All three are replaced together: a call with enable 0 also overwrites the template and the
    // detail file.
    handle->template_id = template_id;
    handle->detail_file = has_detail ? detail_file : "";
    handle->errlog_enabled = enable == 1;
  }
  clear_last();
  return traced(EVLOG_SUCCESS, "evlog_set_error_log_info");
}

int evlog_rec_v(qk_evlog_t* handle, const char* file, int line, const char* sccs, int type,
                int message_id, const char* default_message, va_list inserts) {
  if (int rc = check_entry(handle, file, type, message_id, default_message, "evlog_rec"))
    return traced(rc, "evlog_rec");
  cu_error_t* package = nullptr;
  // The package serves only to choose and format the text, so its error id is 0. write_entry takes
  // it over and releases it.
  int crc = cu_vpkg_error_1(&package, 0, nullptr, handle->catalog.c_str(), handle->set, message_id,
                            default_message, inserts);
  if (crc != CU_OK) return traced(package_failure(handle, crc, message_id), "evlog_rec");
  return traced(write_entry(handle, file, line, sccs, type, message_id, package), "evlog_rec");
}

int evlog_rec(qk_evlog_t* handle, const char* file, int line, const char* sccs, int type,
              int message_id, const char* default_message, ...) {
  va_list ap;
  va_start(ap, default_message);
  int rc = evlog_rec_v(handle, file, line, sccs, type, message_id, default_message, ap);
  va_end(ap);
  return rc;
}

int evlog_rec_a(qk_evlog_t* handle, const char* file, int line, const char* sccs, int type,
                int message_id, const char* default_message, const cu_error_arg_t* inserts,
                unsigned count) {
  if (int rc = check_entry(handle, file, type, message_id, default_message, "evlog_rec_a"))
    return traced(rc, "evlog_rec_a");
  // A null array is accepted with count 0, for a message without inserts.
  if (count && !inserts)
    return traced(fail(handle, EVLOG_BAD_PARAMS, "evlog_rec_a"), "evlog_rec_a");
  cu_error_t* package = nullptr;
  int crc = cu_apkg_error_1(&package, 0, nullptr, handle->catalog.c_str(), handle->set, message_id,
                            default_message, inserts, count);
  if (crc != CU_OK) return traced(package_failure(handle, crc, message_id), "evlog_rec_a");
  return traced(write_entry(handle, file, line, sccs, type, message_id, package), "evlog_rec_a");
}

// Clears nothing, so it can be called repeatedly. It returns the library's own package, not a
// copy.
cu_error_t* evlog_get_error(qk_evlog_t* handle) {
  return last.handle == handle ? last.error : nullptr;
}

}  // extern "C"
