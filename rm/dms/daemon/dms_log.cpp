// Messages, error packages, logging and trace helpers of the domain manager.
#include <sys/time.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/cu/cu_types.h"
#include "rm/dms/daemon/dmsrm.h"

namespace dmsrm {

using namespace talm_rmf;

// Turns failures into error packages and leaves a copy of each in the trace and the message log.
// The packagers build the package, trace it through traceError() and then write the log, opening
// it on first use, and the caller must release what they return. Tracing depends on pTrace, which
// stays null until dmsrm_main() sets it, so the helpers test it first. Small helpers for time,
// attribute values and selection text complete the set.
talm_base::CTraceComponent* pTrace = nullptr;
qk_evlog_t* evlogHandle = nullptr;

namespace {
std::mutex logOpenMu;
}

void openLog() {
  std::lock_guard<std::mutex> g(logOpenMu);
  // Callers test the handle without the lock, so the test is repeated here: of two threads that
  // both saw null, the second finds the log open.
  if (evlogHandle == nullptr)
    evlog_init(&evlogHandle, "_DMD", "kvor.server", kCatalog, kMessageSet);
}

const char* messageText(int id) {
  // Index 0 is refused too, so 0, negative and too large ids give the bad-id text.
  return id >= 1 && id < cu_mesgcnt_DMSRM_set ? cu_mesgtbl_DMSRM_set[id] : cu_badid_DMSRM_set;
}

static void traceError(const char* function, int line, const cu_error_t* e) {
  if (pTrace && pTrace->isOn(0))
    pTrace->recordError(uint32_t(-1), function ? function : "", line, __FILE__, e);
}

cu_error_t* pkg_error(uint32_t errorId, int messageId, const char* function, const char* ffdc,
                      ...) {
  const char* text = messageText(messageId);
  cu_error_t* e = nullptr;
  va_list ap, ap2;
  va_start(ap, ffdc);
  // Formatting the package uses up ap, so the log record needs its own copy, taken before that
  // call.
  va_copy(ap2, ap);
  cu_vpkg_error_1(&e, int(errorId), ffdc, kCatalog, kMessageSet, messageId, text, ap);
  traceError(function, __LINE__, e);
  if (evlogHandle == nullptr) openLog();
  if (evlogHandle)
    evlog_rec_v(evlogHandle, __FILE__, __LINE__, "%I", EVLOG_INFO_MSG, messageId, text, ap2);
  va_end(ap2);
  va_end(ap);
  return e;
}

static void log49(const char* function, const std::string& text) {
  if (text.empty()) return;
  if (evlogHandle == nullptr) openLog();
  if (evlogHandle)
    evlog_rec(evlogHandle, __FILE__, __LINE__, "%I", EVLOG_INFO_MSG, DMSMSG_2655_049,
              messageText(DMSMSG_2655_049), function ? function : "", text.c_str());
}

cu_error_t* pkg_common_error(uint32_t errorId, const char* function, const char* ffdc, ...) {
  const rm_common_error_t* c = rm_get_common_error(errorId);
  cu_error_t* e = nullptr;
  va_list ap;
  va_start(ap, ffdc);
  if (c)
    cu_vpkg_error_1(&e, int(errorId), ffdc, c->catalog, c->set, c->messageNumber, c->defaultText,
                    ap);
  else
    cu_pkg_error_1(&e, int(errorId), ffdc, "qk_rmf.cat", 1, 0, "Error %1$d.", int(errorId));
  va_end(ap);
  traceError(function, __LINE__, e);
  log49(function, cu_errmsg_text(e));
  return e;
}

void dmsrmlog_error(const char* function, const cu_error_t* error) {
  if (error) log49(function, cu_errmsg_text(error));
}

void dmsrmlog_info(int messageId, const char* function, ...) {
  if (evlogHandle == nullptr) openLog();
  if (!evlogHandle) return;
  va_list ap;
  va_start(ap, function);
  evlog_rec_v(evlogHandle, __FILE__, __LINE__, "%I", EVLOG_INFO_MSG, messageId,
              messageText(messageId), ap);
  va_end(ap);
}

void dmsrminfo_trace(const char* format, ...) {
  if (!pTrace || !pTrace->isOn(1)) return;
  va_list ap;
  va_start(ap, format);
  pTrace->recordVfmtString(uint32_t(-1), format, ap);
  va_end(ap);
}

void getCurrentTime(struct timespec* now) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  now->tv_sec = tv.tv_sec;
  // Microseconds to nanoseconds: at most 999999 * 1000 = 999999000, so tv_nsec stays below one
  // second.
  now->tv_nsec = tv.tv_usec * 1000;
}

struct timespec dueIn(unsigned seconds) {
  struct timespec t;
  getCurrentTime(&t);
  // Adding whole seconds leaves tv_nsec in range, so no carry is needed.
  t.tv_sec += seconds;
  return t;
}

cu_error_t* familyError(uint32_t id, const char* attrName, void*) {
  switch (id) {
    case RM_ERR_BAD_ATTR:
      return pkg_common_error(RM_ERR_BAD_ATTR_CLASS, "familyError", nullptr);
    case RM_ERR_BAD_TYPE:
      return pkg_common_error(RM_ERR_BAD_TYPE_COMMON, "familyError", nullptr);
    case RM_ERR_TWICE:
      return pkg_error(RM_ERR_TWICE, DMSMSG_2655_002, "familyError", nullptr,
                       attrName ? attrName : "");
    default:
      // Ids not remapped above keep their own number.
      return pkg_common_error(id, "familyError", nullptr);
  }
}

void freeAttrValues(rm_attribute_value* v, unsigned n) {
  if (!v) return;
  // Each value is freed by its own data type, before the array that holds it.
  for (unsigned i = 0; i < n; ++i) cu_free_value_1(v[i].rm_data_type, &v[i].rm_value);
  std::free(v);
}

std::string quoted(const char* text) {
  std::string s = "\"";
  for (const char* p = text ? text : ""; *p; ++p) {
    // The text a"b\c becomes "a\"b\\c", and null becomes an empty pair of quotes.
    if (*p == '"' || *p == '\\') s += '\\';
    s += *p;
  }
  return s + "\"";
}

}  // namespace dmsrm
