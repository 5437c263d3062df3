/*
 * Builds error packages from the message table, throws them, and writes error-log records.
 * pkg_error and the variadic CFDException both go through vpkg and then traceError; they differ in
 * who ends up with the package, the caller or the exception. log_error picks a row of
 * qb_errtbl_ConfigRM by index, and packErrorDetail lays a package out as bytes that can serve as
 * the detail of such a record. Tracing depends on the shared pTrace, which may still be null.
 */
#include "rm/config/engine/core/cfd_error.h"

#include <nl_types.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstring>

#include "common/qk/codec.h"
#include "platform/cu/cu_msg.h"
#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_error.h"
#include "rm/config/engine/configrm_msgtbl.h"

namespace configrm {

talm_base::CTraceComponent* pTrace = nullptr;

// Number 0 is refused although the table has an entry for it: 1 and 112 are the ends of the
// accepted range, and 0 or 113 gives the bad-id text.
const char* messageText(int number) {
  if (number < 1 || number >= kMessageCount) return cu_badid_ConfigRM_set;
  return cu_mesgtbl_ConfigRM_set[number];
}

// Reads the inserts from ap, so the caller does va_start before and va_end after, and must not
// take arguments from ap again in between.
static cu_error_t* vpkg(int errorId, int messageNumber, const char* qerbId, va_list ap) {
  cu_error_t* e = nullptr;
  const char* text = messageText(messageNumber);
  if (cu_vpkg_error_1(&e, errorId, qerbId, kCatalog, kMessageSet, messageNumber, text, ap) != 0 ||
      !e) {
    // A text whose conversions do not match what the caller passed: keep the id and number.
    e = nullptr;
    // The text goes in as an insert and not as the format, so its own conversions are kept as they
    // stand and no argument is fetched for them. That matters because ap may already be partly
    // read.
    cu_pkg_error_1(&e, errorId, qerbId, kCatalog, kMessageSet, messageNumber, "%1$s", text);
  }
  return e;
}

// The null test comes first because an error can be reported before main has set the trace
// component.
static void traceError(const char* function, int line, const char* file, const cu_error_t* e) {
  if (pTrace && pTrace->isOn(0)) pTrace->recordError(uint32_t(-1), function, line, file, e);
}

cu_error_t* pkg_error(int errorId, int messageNumber, const char* function, int line,
                      const char* sourceFile, const char* qerbId, ...) {
  va_list ap;
  va_start(ap, qerbId);
  cu_error_t* e = vpkg(errorId, messageNumber, qerbId, ap);
  va_end(ap);
  traceError(function, line, sourceFile, e);
  return e;
}

void CFDException(const char* function, unsigned line, const char* sourceFile, int errorId,
                  int messageNumber, ...) {
  va_list ap;
  va_start(ap, messageNumber);
  cu_error_t* e = vpkg(errorId, messageNumber, nullptr, ap);
  // Has to come before the throw, since nothing after the throw runs in this function.
  va_end(ap);
  traceError(function, int(line), sourceFile, e);
  throw talm_base::CErrorException(function, int(line), sourceFile, e,
                                   talm_base::CErrorException::Adopt{});
}

// For a package that is already built, such as one from commonError. The exception owns it
// afterwards, so the caller must neither free nor reuse it.
void CFDException(const char* function, unsigned line, const char* sourceFile, cu_error_t* error) {
  traceError(function, int(line), sourceFile, error);
  throw talm_base::CErrorException(function, int(line), sourceFile, error,
                                   talm_base::CErrorException::Adopt{});
}

void getCurrentTime(struct timespec* now) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  now->tv_sec = tv.tv_sec;
  // Microseconds to nanoseconds: a tv_usec of 250000 becomes 250000000.
  now->tv_nsec = long(tv.tv_usec) * 1000;
}

// ---- error-log templates ----------------------------------------------------------------------
namespace {
const qb_err_detail_t configDetail[] = {
    {8, 9, 14, cu_mesgtbl_ConfigRM_log[14], QB_DETAIL_HEX},
    {8, 9, 15, cu_mesgtbl_ConfigRM_log[15], QB_DETAIL_HEX},
};
const qb_err_detail_t errorDetail[] = {
    {4, 9, 9, cu_mesgtbl_ConfigRM_log[9], 0},    {20, 9, 10, cu_mesgtbl_ConfigRM_log[10], 2},
    {4, 9, 11, cu_mesgtbl_ConfigRM_log[11], 1},  {4, 9, 12, cu_mesgtbl_ConfigRM_log[12], 1},
    {68, 9, 13, cu_mesgtbl_ConfigRM_log[13], 0},
};
const qb_err_detail_t onlineDetail[] = {{80, 9, 8, cu_mesgtbl_ConfigRM_log[8], 2}};

// The count n is not derived from d, so it must be kept equal to the length of the array, as 5 is
// for errorDetail. Rows without detail data leave both at their defaults.
constexpr qb_err_tbl_t row(const char* label, uint32_t desc, const char* text, uint32_t n = 0,
                           const qb_err_detail_t* d = nullptr) {
  return qb_err_tbl_t{0, label, 9, desc, text, n, d};
}
}  // namespace

// The rows must stand in the order of LogTemplate, because log_error uses the enum value as the
// index: CONFIGRM_EXIT_CONFIG_ST is 8 and its row is the ninth. A row added in just one of the two
// places would give the later templates the wrong label and text.
const qb_err_tbl_t qb_errtbl_ConfigRM[kLogTemplateCount] = {
    row("CONFIGRM_STARTED_ST", 1, cu_mesgtbl_ConfigRM_log[1]),
    row("CONFIGRM_STOPPED_ST", 3, cu_mesgtbl_ConfigRM_log[3]),
    row("CONFIGRM_NOQUORUM_ER", 16, cu_mesgtbl_ConfigRM_log[16]),
    row("CONFIGRM_PENDINGQUORUM_ER", 17, cu_mesgtbl_ConfigRM_log[17]),
    row("CONFIGRM_HASQUORUM_ST", 18, cu_mesgtbl_ConfigRM_log[18]),
    row("CONFIGRM_REBOOTOS_ER", 26, cu_mesgtbl_ConfigRM_log[26]),
    row("CONFIGRM_HALTOS_ER", 27, cu_mesgtbl_ConfigRM_log[27]),
    row("CONFIGRM_EXITCS_ER", 28, cu_mesgtbl_ConfigRM_log[28]),
    row("CONFIGRM_EXIT_CONFIG_ST", 34, cu_mesgtbl_ConfigRM_log[34], 2, configDetail),
    row("CONFIGRM_EXIT_COMMIT_ER", 36, cu_mesgtbl_ConfigRM_log[36], 5, errorDetail),
    row("CONFIGRM_EXIT_GS_ER", 39, cu_mesgtbl_ConfigRM_log[39]),
    row("CONFIGRM_MERGE_ST", 43, cu_mesgtbl_ConfigRM_log[43]),
    row("CONFIGRM_ONLINE_ST", 46, cu_mesgtbl_ConfigRM_log[46], 1, onlineDetail),
    row("CONFIGRM_OFFLINE_ST", 53, cu_mesgtbl_ConfigRM_log[53]),
    row("CONFIGRM_OFFLINEFAILED_ER", 57, cu_mesgtbl_ConfigRM_log[57], 5, errorDetail),
    row("CONFIGRM_ONLINEFAILED_ER", 50, cu_mesgtbl_ConfigRM_log[50], 5, errorDetail),
};

void log_error(int templateIndex, const char* sourceFile, int line, const char* version, int kind,
               const void* detail, int detailLength, const char* text) {
  if (templateIndex < 0 || templateIndex >= kLogTemplateCount) return;
  const qb_err_tbl_t* r = &qb_errtbl_ConfigRM[templateIndex];
  nl_catd cat = cu_catopen_1(nullptr, kCatalog, NL_CAT_LOCALE);
  char msg[QB_SYSLOG_MSG_SIZE];
  msg[0] = 0;
  // The message is built from the template even when the caller gives a text; it goes into the
  // record only when text is null.
  qb_mk_syslog_msg_1(r, detail, detailLength, msg, int(sizeof msg), cat);
  qb_eid_t fid;
  qb_log_error_1(fid, nullptr, "ConfigRM", "TALM", sourceFile, version, line, 0, kind, r->error_id,
                 detail, detailLength, nullptr, text ? text : msg);
  // A catalog that could not be opened does not stop the record from being written; only the close
  // is skipped.
  if (cat != (nl_catd)-1) cu_catclose_1(cat);
}

// ---- error detail data ------------------------------------------------------------------------
void packErrorDetail(const cu_error_t* error, void* buffer, unsigned length) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  std::memset(p, 0, length);
  // The fixed head takes 28 bytes (4 + 20 + 2 + 2), so a shorter buffer gets no part of it. A null
  // error likewise leaves nothing but zeros.
  if (length <= 27 || error == nullptr) return;
  qk::put_h32(p, uint32_t(error->cu_error_id));
  qk::put_cstr_field(p + 4, 20, error->cu_msg_cat ? error->cu_msg_cat : "");
  qk::put_h16(p + 24, uint16_t(error->cu_msg_set));
  qk::put_h16(p + 26, uint16_t(error->cu_msg_num));
  unsigned off = 28;
  // Entries start at offset 28 and advance by 8, 12 or 4 + padded, all multiples of 4, so each tag
  // sits at a multiple of 4 from the start. A buffer of 100 bytes has 72 for the inserts.
  for (unsigned i = 0; i < unsigned(error->cu_arg_cnt) && off < length; ++i) {
    const cu_error_arg_t& a = error->cu_args[i];
    unsigned left = length - off;
    switch (a.cu_arg_type) {
      case CU_ERROR_ARG_INT:
      case CU_ERROR_ARG_LONG: {
        if (left <= 8) return;
        // Both types are stored in 32 bits, so a 64-bit long loses its upper half: 0x100000005 is
        // stored as 5.
        int32_t v = a.cu_arg_type == CU_ERROR_ARG_INT ? int32_t(a.cu_arg_value.cu_arg_int)
                                                      : int32_t(a.cu_arg_value.cu_arg_long);
        qk::put_h32(p + off, uint32_t(a.cu_arg_type));
        qk::put_h32(p + off + 4, uint32_t(v));
        off += 8;
        break;
      }
      case CU_ERROR_ARG_LONG_LONG:
      case CU_ERROR_ARG_DOUBLE: {
        if (left <= 12) return;
        // Carries either the integer or the unchanged bit pattern of the double; the tag tells a
        // reader which. The double 1.0 goes in as 0x3ff0000000000000.
        uint64_t v;
        if (a.cu_arg_type == CU_ERROR_ARG_LONG_LONG)
          v = uint64_t(a.cu_arg_value.cu_arg_long_long);
        else
          std::memcpy(&v, &a.cu_arg_value.cu_arg_double, 8);
        qk::put_h32(p + off, uint32_t(a.cu_arg_type));
        qk::put_h64(p + off + 4, v);
        off += 12;
        break;
      }
      case CU_ERROR_ARG_CHAR_STR: {
        if (left <= 8) break;  // no room: this text is left out, the next insert may fit
        const char* s = a.cu_arg_value.cu_arg_char_str ? a.cu_arg_value.cu_arg_char_str : "";
        size_t n = std::strlen(s);
        // At least 9 bytes are left here, so room is 4 or more. With 20 left, a text of 30
        // characters is cut to 15: the tag, the text and the zero then fill the 20 exactly.
        size_t room = left - 5;  // tag, then at least the terminating zero
        if (n > room) n = room;
        // Rounds the text and its zero up to a multiple of 4: "eth0" has n 4 and padded 8, a
        // 12-byte entry with its tag, while three characters give padded 4.
        size_t padded = (n + 1 + 3) & ~size_t(3);
        qk::put_h32(p + off, uint32_t(CU_ERROR_ARG_CHAR_STR));
        std::memcpy(p + off + 4, s, n);
        // The zero and the padding are already there (the buffer was cleared); an entry that
        // reaches the end is cut at the end and is the last one.
        if (4 + padded >= left) return;
        off += unsigned(4 + padded);
        break;
      }
      default:
        // An insert of another type has no layout here, so packing ends and the entries written
        // before it stay.
        return;
    }
  }
}

int CFDMapError(int code, cu_error_t** error) {
  return talm_rmf::RMMapError(code, error, talm_rmf::RMErrorMapTable, talm_rmf::RMErrorMapCount);
}

// The name is passed as a variable argument only when there is one, so a null pointer never goes
// in as an insert.
cu_error_t* commonError(uint32_t id, const char* function, int line, const char* attrName) {
  cu_error_t* e = nullptr;
  if (attrName)
    talm_rmf::RMPkgCommonError(id, nullptr, function, line, __FILE__, &e, attrName);
  else
    talm_rmf::RMPkgCommonError(id, nullptr, function, line, __FILE__, &e);
  return e;
}

cu_error_t* familyError(uint32_t id, const char* attrName, void*) {
  const char* name = attrName ? attrName : "";
  if (id == talm_rmf::RM_ERR_TWICE)
    return pkg_error(talm_rmf::RM_ERR_TWICE, CFDMSG_2632_002, "familyError", __LINE__, __FILE__,
                     nullptr, name);
  if (id == talm_rmf::RM_ERR_REQUIRED)
    return pkg_error(talm_rmf::RM_ERR_REQUIRED, CFDMSG_2632_005, "familyError", __LINE__, __FILE__,
                     nullptr, name);
  // Passes attrName and not name, so that commonError can still tell a missing name from an empty
  // one.
  return commonError(id, "familyError", __LINE__, attrName);
}

}  // namespace configrm
