/*
 * Writes the daemon's error-log records. Each feb_ routine packs its values into a Detail block of
 * fixed-width fields, formats the readable message and passes both to emit, which makes the one
 * call to the logging library under a lock. The two views differ on purpose in length: the detail
 * fields are cut to their widths, while the message carries the longer text. Some records also
 * draw on state outside their arguments, namely the trace variables of the environment, the
 * current error package or the configuration path, so they report what holds at the moment of the
 * call.
 */
#include "security/cas/daemon/cas_errlog.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/qk/codec.h"
#include "platform/cu/cu_error.h"
#include "platform/qerb/qerb.h"
#include "security/cas/daemon/cas_daemon.h"

// Passed with every record by emit; other files can use it through the extern declaration in the
// header.
const char* const cas__version = "1.1";

namespace {

// Guards the shared `fid` below, which is handed to the logging call for each record; threads
// therefore log one after another.
std::mutex g_fid_mu;
qb_eid_t fid;

// The detail data: fixed-width NUL-padded texts and 4-byte host-order integers, 100 bytes at
// most; an assignment copies what still fits.
struct Detail {
  // Starts as zeros. The widths of the fields are part of the record's layout, since nothing in
  // the block marks where one field ends.
  uint8_t b[100] = {};
  size_t len = 0;
  // A text field of `width` bytes: NUL-padded, a longer text cut at the width.
  void text(const std::string& s, size_t width) {
    // The zeroed buffer supplies the padding. A text of exactly `width` bytes or more fills the
    // field and has no NUL behind it.
    std::vector<uint8_t> f(width, 0);
    std::memcpy(f.data(), s.data(), std::min(s.size(), width));
    add(f.data(), width);
  }
  void num(int32_t v) {
    uint8_t f[4];
    qk::put_h32(f, uint32_t(v));
    add(f, 4);
  }
  void add(const uint8_t* p, size_t n) {
    // `len` never passes 100, so the subtraction cannot wrap. With 94 bytes used, a field of 10
    // would keep its first 6, and any later one would add nothing.
    size_t k = std::min(n, sizeof b - len);
    std::memcpy(b + len, p, k);
    len += k;
  }
};

// Drops the directories of a __FILE__-like path, so records do not depend on where the source was
// built.
const char* base(const char* file) {
  const char* s = std::strrchr(file, '/');
  return s ? s + 1 : file;
}

// The common end of every record. In the calls here type 1 goes with failures and type 2 with
// start, stop and trace-setting records. An empty Detail is passed as a null pointer with length
// 0.
void emit(const char* file, int line, uint32_t id, int type, const Detail& d,
          const std::string& text) {
  std::lock_guard<std::mutex> lock(g_fid_mu);
  qb_log_error_1(fid, nullptr, "qkcasd", "talm.core.sec", base(file), cas__version, line, 0, type,
                 id, d.len ? d.b : nullptr, int(d.len), nullptr, text.c_str());
}

// The attribute lets the compiler check arguments against a literal format; it cannot do so for
// the path templates, whose format is known only at run time.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, f);
  // Cuts the message at 2047 characters and always ends it with a NUL, so long paths shorten the
  // text instead of overrunning the buffer.
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

std::string env_or_null(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable shows as "NULL" and one set to nothing as an empty text, so the record tells
  // the two apart.
  return v ? v : "NULL";
}

// Shows the environment and not the settings in force: a trace file named only in the
// configuration file appears here as "NULL". The four fields take 8 + 30 + 40 + 10 = 88 bytes of
// the detail.
void trace_settings(const char* file, int line, uint32_t id, const char* head) {
  Detail d;
  std::string t = env_or_null("QK_TR_TRACE"), l = env_or_null("QK_TR_TRACELEVELS"),
              f = env_or_null("QK_TR_FILENAME"), s = env_or_null("QK_TR_SIZE");
  d.text(t, 8);
  d.text(l, 30);
  d.text(f, 40);
  d.text(s, 10);
  emit(file, line, id, 2, d,
       fmt("%s QK_TR_TRACE=%s QK_TR_TRACELEVELS=%s QK_TR_FILENAME=%s QK_TR_SIZE=%s", head,
           t.c_str(), l.c_str(), f.c_str(), s.c_str()));
}

// Routine, number and value of the current package when it reports incorrect parameters.
bool badparm_info(std::string* routine, int* pos, int* value) {
  // Looks at the error package left by the failing routine, so it has to run before another error
  // replaces that package. When cas__convert_time_to_sec is given a null text, for example, the
  // package yields that name, position 1 and value 0. The outputs are written only when true is
  // returned.
  cu_error_t* e = nullptr;
  bool ok = false;
  if (cu_get_error_1(&e) == 0 && e && e->cu_msg_cat && std::strcmp(e->cu_msg_cat, CAS_CATALOG) == 0 &&
      e->cu_msg_set == CAS_SET && (e->cu_msg_num == CASM_BADPARM || e->cu_msg_num == CASM_DAEMON_BADPARM) &&
      e->cu_arg_cnt >= 3 && e->cu_args[0].cu_arg_type == CU_ERROR_ARG_CHAR_STR) {
    // Copied into a std::string because the pointer belongs to the package, which is released
    // below.
    const char* r = e->cu_args[0].cu_arg_value.cu_arg_char_str;
    *routine = r ? std::string(r).substr(0, 30) : "";
    *pos = e->cu_args[1].cu_arg_value.cu_arg_int;
    *value = e->cu_args[2].cu_arg_value.cu_arg_int;
    ok = true;
  }
  cu_rel_error_1(e);
  return ok;
}

// Ties a record id to its message. The text is used as a printf format with the path as its single
// argument, so it must contain exactly one %s and no other conversion.
struct PathTemplate {
  uint32_t id;
  const char* text;
};
// Indexed directly by the cas_feb_path value, so the rows must stay in the order of that
// enumeration; a row put in the middle would shift the messages of those after it.
const PathTemplate kPath[] = {
    {ERRID_KEYF_QCREA_ER,
     "qkcasd Daemon unable to create private key file %s - verify that directory exists and has "
     "correct permissions"},
    {ERRID_KEYF_PCREA_ER,
     "qkcasd Daemon unable to create public key file %s - verify that directory exists and has "
     "correct permissions"},
    {ERRID_KEYF_QLCK_ER,
     "qkcasd Daemon unable to lock private key file %s - verify that file is not locked by "
     "system management applications, delete and recreate the file ONLY if the problem cannot "
     "be identified and cleared."},
    {ERRID_KEYF_PLCK_ER,
     "qkcasd Daemon unable to lock public key file %s - verify that file is not locked by "
     "system management applications, delete and recreate the file ONLY if the problem cannot "
     "be identified and cleared."},
    {ERRID_KEYF_QSPC_ER,
     "qkcasd Daemon cannot create privaate key file %s, no space in file system - remove "
     "obsolete files or extend the file system space"},
    {ERRID_KEYF_PSPC_ER,
     "qkcasd Daemon cannot create public key file %s, no space in file system - remove obsolete "
     "files or extend the file system space"},
    {ERRID_KEYF_QDIR_ER,
     "qkcasd Daemon unable to create private key file %s because of directory access failure - "
     "verify existence and permissions on the directory"},
    {ERRID_KEYF_PDIR_ER,
     "qkcasd Daemon unable to create public key file %s because of directory access failure - "
     "verify existence and permissions on the directory"},
    {ERRID_KEYF_ACC_ER,
     "qkcasd Daemon cannot access key file %s, file may be removed or access to file or "
     "directory restricted - verify that file exists, recreate file if necessary, verify "
     "permissions on the file and directory"},
    {ERRID_KEYF_CFG_ER,
     "qkcasd Daemon Configuration Failure, key file %s not present - recreate public and "
     "private key files for this system, verify that the file was not intentionally removed, "
     "monitor the file for removal attempts"},
    {ERRID_THL_CREAT_ER,
     "qkcasd Initialization Failure, cannot created trusted host list file %s - verify that the "
     "directory exists and has correct permissions"},
    {ERRID_THL_ACC_ER,
     "qkcasd Daemon cannot access trusted host list file %s, file may be removed or access to "
     "file or directory restricted - verify that file exists, recreate file if necessary, "
     "verify permissions on the file and directory"},
    {ERRID_THL_SPC_ER,
     "qkcasd Daemon cannot create trusted host list file %s, no space in file system - remove "
     "obsolete files or extend the file system space"},
    {ERRID_THL_DIR_ER,
     "qkcasd Daemon unable to create trusted host list file %s because of directory access "
     "failure - verify existence and permissions on the directory"},
    {ERRID_CTS_USVR_ER,
     "qkcasd Daemon Initialization Failure, cannot set up Unix Domain Socket server. Check "
     "permissions on the directory for file %s, and verify that this file is not being removed "
     "explicitly by another system user."},
};

}  // namespace

void feb_ERRID_CASD_UP_IN(const char* file, int line) {
  emit(file, line, ERRID_CASD_UP_IN, 2, Detail{}, "qkcasd Daemon Started");
}

void feb_ERRID_CASD_DN_IN(const char* file, int line) {
  emit(file, line, ERRID_CASD_DN_IN, 2, Detail{}, "qkcasd Daemon Stopped");
}

void feb_ERRID_CASD_TRACE_ER(const char* file, int line) {
  trace_settings(file, line, ERRID_CASD_TRACE_ER,
                 "qkcasd Daemon was unable to start trace. Trace Settings:");
}

void feb_ERRID_CASD_ENV_VAR_ER(const char* file, int line) {
  trace_settings(file, line, ERRID_CASD_ENV_VAR_ER,
                 "qkcasd Daemon trace Environment Variable has incorrect value. Trace Settings:");
}

// Takes the failing routine and its code from the caller. Null names become empty texts here, both
// in the detail and in the message.
void feb_ERRID_CASD_INT_ER_full(const char* file, int line, const char* routine, int code,
                                const char* caller) {
  Detail d;
  d.text(routine ? routine : "", 30);
  d.num(code);
  d.text(caller ? caller : "", 30);
  emit(file, line, ERRID_CASD_INT_ER, 1, d,
       fmt("qkcasd Daemon Internal Failure, Terminating: Failing routine %s, Failure code from "
           "routine %d, Caller of failing routine %s",
           routine ? routine : "", code, caller ? caller : ""));
}

// Fills the full form from the current error package: the position of the bad parameter goes out
// as the failure code. With any other package the routine is empty and the code 0.
void feb_ERRID_CASD_INT_ER(const char* file, int line, const char* caller) {
  std::string routine;
  int pos = 0, value = 0;
  if (!badparm_info(&routine, &pos, &value)) routine.clear(), pos = 0;
  feb_ERRID_CASD_INT_ER_full(file, line, routine.c_str(), pos, caller);
}

// Like the shorter internal-failure record, but it also keeps the value of the bad parameter, as a
// signed number in the detail and in hexadecimal in the message.
void feb_ERRID_ARG_INT_ER(const char* file, int line, const char* caller) {
  std::string routine;
  int pos = 0, value = 0;
  if (!badparm_info(&routine, &pos, &value)) routine.clear(), pos = 0, value = 0;
  Detail d;
  d.text(routine, 30);
  d.num(pos);
  d.num(value);
  d.text(caller ? caller : "", 30);
  emit(file, line, ERRID_ARG_INT_ER, 1, d,
       fmt("qkcasd Daemon Internal Failure, Terminating: Failing routine %s, Positional paramter "
           "in error %d, Value 0x%x, Caller of failing routine %s",
           routine.c_str(), pos, unsigned(value), caller ? caller : ""));
}

// Serves all records that differ only in id and wording. The detail keeps the first 60 bytes of
// the path, the message the path as far as the format buffer allows.
void feb_path_record(cas_feb_path which, const char* file, int line, const std::string& path) {
  const PathTemplate& t = kPath[which];
  Detail d;
  d.text(path, 60);
  emit(file, line, t.id, 1, d, fmt(t.text, path.c_str()));
}

// `routine` goes into the detail only; the message names the file and the code. The fields take 60
// + 30 + 4 = 94 bytes.
void feb_ERRID_KEYF_STAT_ER(const char* file, int line, const std::string& path,
                            const char* routine, int code) {
  Detail d;
  d.text(path, 60);
  d.text(routine, 30);
  d.num(code);
  emit(file, line, ERRID_KEYF_STAT_ER, 1, d,
       fmt("qkcasd Daemon failure, unexpected failure in stat() of file %s (error code %d) - The "
           "operating system may need additional memory resources",
           path.c_str(), code));
}

// The two paths fill the detail exactly, 60 + 40 = 100 bytes, so a further field would be dropped
// without notice.
void feb_ERRID_THL_KEY_ER(const char* file, int line, const std::string& thl,
                          const std::string& pubkey) {
  Detail d;
  d.text(thl, 60);
  d.text(pubkey, 40);
  emit(file, line, ERRID_THL_KEY_ER, 1, d,
       fmt("qkcasd Daemon check of the Trusted Host List %s to ensure that the public key for the "
           "host name matches the public key in the HBA_PUBKEYFILE %s failed. ",
           thl.c_str(), pubkey.c_str()));
}

// Carries no detail data, and its fixed message needs no formatting.
void feb_ERRID_THL_MEM_ER(const char* file, int line) {
  emit(file, line, ERRID_THL_MEM_ER, 1, Detail{},
       "qkcasd Daemon Failure, cannot create trusted host list cache - memory allocation "
       "failure.");
}

// `routine` must not be null, since it is turned into a std::string; the same holds for the other
// records that take a name without a fallback. The field here is 60 bytes wide, not the 30 used
// for most routine names.
void feb_ERRID_HID_MEM_ERR(const char* file, int line, const char* routine) {
  Detail d;
  d.text(routine, 60);
  emit(file, line, ERRID_HID_MEM_ERR, 1, d,
       fmt("qkcasd Daemon Failure, Unable to create a host identifier in routine %s - memory may "
           "not be available, retry request at a later time, identify processes using large "
           "amounts of memory and consider terminating them",
           routine));
}

void feb_ERRID_I18N_MEM_ERR(const char* file, int line, const char* routine) {
  Detail d;
  d.text(routine, 30);
  emit(file, line, ERRID_I18N_MEM_ERR, 1, d,
       fmt("qkcasd Daemon Failure, unable to construct internationalization control information "
           "in routine %s - memory may be temporarily unavailable, or the process may be using a "
           "locale that does not support internationalization.",
           routine));
}

// Both directories are fixed texts and fit their 30-byte fields uncut, at 27 and 20 characters.
// They only name the places to check; nothing is tested here.
void feb_ERRID_CTS_ENV_ER(const char* file, int line, const char* routine) {
  const char* soc = "/var/qk/IW/soc/qkcas/client";
  const char* run = "/var/qk/IW/run/qkcas";
  Detail d;
  d.text(routine, 30);
  d.text(soc, 30);
  d.text(run, 30);
  emit(file, line, ERRID_CTS_ENV_ER, 1, d,
       fmt("qkcasd Initialization Failure, incorrect execution environment detected by routine %s "
           "- cannot find or create socket directory %s, or cannot change to working directory "
           "%s, or cannot submit to KEB control.",
           routine, soc, run));
}

void feb_ERRID_CTS_DCFG_ER(const char* file, int line) {
  // Works the path out again with the reader's own search, so the record names the file the reader
  // would choose now.
  std::string path = casd__cfg_path();
  // "NULL" stands for a file that cannot be found. If a real path is shown, the file exists and
  // the cause lies in its contents or in access to it.
  if (path.empty() || access(path.c_str(), F_OK) != 0) path = "NULL";
  Detail d;
  d.text(path, 60);
  emit(file, line, ERRID_CTS_DCFG_ER, 1, d,
       fmt("qkcasd Demon Initialization Failure, error in configuration file - file does not "
           "exist, cannot be accessed, or the contents of the file are incorrect. Verify that the "
           "file:%s exists and the contents are correct.",
           path.c_str()));
}

// `object` must point to at least `object_size` readable bytes, or 44 if that is less, because
// they are copied raw into the record.
void feb_ERRID_CTS_THRDI_ER(const char* file, int line, const char* call, const char* type,
                            const void* object, size_t object_size) {
  Detail d;
  d.text(call, 25);
  d.text(type, 25);
  // The limit of 44 keeps the total at 25 + 25 + 44 = 94 bytes. Unlike a text field this one is
  // not padded, so a smaller object makes a shorter record.
  d.add(static_cast<const uint8_t*>(object), std::min<size_t>(object_size, 44));
  emit(file, line, ERRID_CTS_THRDI_ER, 1, d,
       fmt("qkcasd Daemon Initialization Failure, thread initialization failure in %s - Contact "
           "the cluster software service provider and report this failure condition.",
           call));
}

void feb_ERRID_CTS_QUE_ER(const char* file, int line, const char* routine, uint32_t size) {
  Detail d;
  d.text(routine, 30);
  // The cast keeps the bits: a size of 0x80000000 or more is stored as the same four bytes, and
  // the message prints the unsigned value.
  d.num(int32_t(size));
  emit(file, line, ERRID_CTS_QUE_ER, 1, d,
       fmt("qkcasd Daemon Failure, unable to allocate 0x%x bytes of memory for internal queue in "
           "routine %s - retry this operation at a later time, identify processes using large "
           "amounts of memory and consider terminating them.",
           size, routine));
}

// The detail puts the failing call first and the routine last, with the return code between them;
// the message names the routine first.
void feb_ERRID_CTS_THRD_ER(const char* file, int line, const char* call, int rc,
                           const char* routine) {
  Detail d;
  d.text(call, 30);
  d.num(rc);
  d.text(routine, 30);
  emit(file, line, ERRID_CTS_THRD_ER, 1, d,
       fmt("qkcasd Daemon Initialization Failure, cannot create or detatch from thread in %s - %s "
           "return code %d. The daemon may be reaching a per-process or system thread limit. "
           "Reduce thread limits in the qkcasd configuration file. Consider reducing thread usage "
           "by other processes.",
           routine, call, rc));
}

// For failures without a record of their own. The text is passed as an argument and not as the
// format, so a percent sign in it is harmless.
void cas__log_failure(const char* file, int line, const std::string& text) {
  // Keeps the first line, at most 99 characters. Without a newline find returns npos, the largest
  // size_t, and the minimum is then 99; "open failed\nretry" becomes "open failed".
  std::string t = text.substr(0, std::min(text.find('\n'), size_t(99)));
  Detail d;
  d.text(t, 99);
  emit(file, line, ERRID_CAS_FAILURE, 1, d, fmt("TALM QkSec Daemon Failure - %s", t.c_str()));
}
