// Error reporting of ZOV.ConfigRMd: error packages from the daemon's message table, the
// exception that carries them, error-log records from the daemon's templates, and the packed
// detail data those records carry.
#pragma once

#include <time.h>

#include <cstdint>

#include "platform/cu/cu_error.h"
#include "platform/qerb/qerb.h"
#include "platform/tr/trace_manager.h"

namespace configrm {

// The daemon's trace component "_CFD" (category 0 Errors, 1 Info); null until main sets it.
extern talm_base::CTraceComponent* pTrace;

constexpr const char* kCatalog = "ZOV.ConfigRM.cat";
constexpr int kMessageCount = 113;  // entry 0 and 2632-001 .. 2632-112

// The compiled-in default text of message `number` of set 1; the bad-id text outside 1..112.
const char* messageText(int number);

// A new error package {errorId, qerbId, catalog "ZOV.ConfigRM.cat", set 1, messageNumber, the
// default text, the inserts}. The inserts' types follow the text's conversions (%1$s char*,
// %1$d int). Recorded as an error trace point when error tracing is on. The caller owns it.
cu_error_t* pkg_error(int errorId, int messageNumber, const char* function, int line,
                      const char* sourceFile, const char* qerbId, ...);

// Throw a talm_base::CErrorException with the package pkg_error would make (no qerb id).
[[noreturn]] void CFDException(const char* function, unsigned line, const char* sourceFile,
                               int errorId, int messageNumber, ...);
// Throw a talm_base::CErrorException that takes `error` over.
[[noreturn]] void CFDException(const char* function, unsigned line, const char* sourceFile,
                               cu_error_t* error);

// The time of day (microsecond precision, as nanoseconds).
void getCurrentTime(struct timespec* now);

// Error-log template rows, by the index callers pass to log_error.
enum LogTemplate : int {
  CONFIGRM_STARTED_ST = 0,
  CONFIGRM_STOPPED_ST,
  CONFIGRM_NOQUORUM_ER,
  CONFIGRM_PENDINGQUORUM_ER,
  CONFIGRM_HASQUORUM_ST,
  CONFIGRM_REBOOTOS_ER,
  CONFIGRM_HALTOS_ER,
  CONFIGRM_EXITCS_ER,
  CONFIGRM_EXIT_CONFIG_ST,
  CONFIGRM_EXIT_COMMIT_ER,
  CONFIGRM_EXIT_GS_ER,
  CONFIGRM_MERGE_ST,
  CONFIGRM_ONLINE_ST,
  CONFIGRM_OFFLINE_ST,
  CONFIGRM_OFFLINEFAILED_ER,
  CONFIGRM_ONLINEFAILED_ER,
  kLogTemplateCount
};
extern const qb_err_tbl_t qb_errtbl_ConfigRM[kLogTemplateCount];

// Size of the error detail block of the *_FAILED_ER and EXIT_COMMIT_ER rows.
constexpr unsigned kErrorDetailSize = 100;

// Writes one error-log record from row `templateIndex`. kind: 2 for *_ST rows, 1 for *_ER rows.
// `detail` (may be null) is the row's detail data. Failures of the log are not reported; an
// index outside the table writes nothing.
void log_error(int templateIndex, const char* sourceFile, int line, const char* version, int kind,
               const void* detail, int detailLength, const char* text);

// Fills `buffer` (length bytes, all cleared first) with the error detail data of `error`:
// id (host order, 4), catalog name (20, at most 19 characters), set (2), number (2), then one
// tagged entry per insert while it fits. A buffer of 27 bytes or less stays all zero.
void packErrorDetail(const cu_error_t* error, void* buffer, unsigned length);

// Maps *error in place through the framework's error map; the map's result.
int CFDMapError(int code, cu_error_t** error);

// The framework's common error `id` (0x10005, 0x10006, 0x10008, 0x1000e, 0x10014 ...) with the
// attribute name as its insert where the message takes one. The caller owns it.
cu_error_t* commonError(uint32_t id, const char* function, int line,
                        const char* attrName = nullptr);

// The error maker the daemon's classes give the framework: 0x18004 and 0x18006 with this
// daemon's messages, the rest the framework's common ones.
cu_error_t* familyError(uint32_t id, const char* attrName, void* ctx);

}  // namespace configrm
