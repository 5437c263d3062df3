// The daemon's trace component "_SEC": categories Errors (0), API (1), Info (2), Perf (3), and
// the numbered trace points it records (templates in security/cas/_SEC.tpl). No record ever
// carries key bytes: only lengths, identities and texts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/tr/tr.h"

extern uint8_t cas__trace_detail_levels[4];
constexpr const char* kCasTrace = "_SEC";
enum { CAS_TR_ERRORS = 0, CAS_TR_API = 1, CAS_TR_INFO = 2, CAS_TR_PERF = 3 };

// True when the category's level is one of `levels` (the daemon tests levels by value).
inline bool cas_tr_at(int category, std::initializer_list<int> levels) {
  int l = cas__trace_detail_levels[category];
  for (int v : levels)
    if (l == v) return true;
  return false;
}
inline bool cas_tr_info() { return cas_tr_at(CAS_TR_INFO, {1, 4, 8}); }
inline bool cas_tr_err() { return cas_tr_at(CAS_TR_ERRORS, {1, 2, 4, 8}); }

// Trace points.
enum : uint32_t {
  CTP_START = 1,
  CTP_END = 2,
  CTP_PERF_SETUP = 4,
  CTP_HANDLER_TIME = 8,
  CTP_SEED_TIME = 9,
  CTP_KEY_METHOD = 38,
  CTP_REQUEST = 39,
  CTP_WORKER = 40,
  CTP_DISPATCHER = 41,
  CTP_SEEDER = 42,
  CTP_DISPATCH_SEEDED = 43,
  CTP_WORKER_ADDED = 47,
  CTP_WORKER_REMOVED = 50,
  CTP_SEEDED_INLINE = 54,
  CTP_QUEUE_FULL = 55,
  CTP_QUEUED = 56,
  CTP_TAKEN = 58,
  CTP_ENV = 59,
  CTP_SETTINGS = 60,
  CTP_ERROR_TEXT = 61,
  CTP_FAILED = 66,
  CTP_SELECT_FAILED = 67,
  CTP_ACCEPT_FAILED = 68,
  CTP_SOCKET_EXCEPTION = 69,
  CTP_CALL_FAILED = 71,
  CTP_NO_CLIENT_DIR = 72,
  CTP_THL_EMPTY = 74,
  CTP_PUBK_MODE = 75,
  CTP_PVTK_MODE = 76,
  CTP_THL_MODE = 77,
  CTP_TRACEFILE_REPLACED = 88,
  CTP_GEN_FAILED = 92,
  CTP_NEW_KEYS = 93,
  CTP_NO_THL_ENTRY = 94,
  CTP_THL_KEY_MISMATCH = 95,
  CTP_SIGPIPE = 96,
  CTP_SIGCONT = 97,
  CTP_THL_ENTRIES = 127,
  CTP_HBA_TEXT = 200,  // an HBA routine's text: routine, text
  CTP_HBA_FAIL = 201,  // an HBA failure: routine, line, code, error text
  CTP_THL_CREATE_FAILED = 264,
  CTP_STACK_REFUSED = 298,
  CTP_STACK = 300,
  CTP_MARKER = 301,
  CTP_MARKER_REMOVED = 305,
};

// Record 61: a code, the routine and the text of the thread's current error package.
void cas__trace_error_pkg(int code, const char* routine);
// Record 201: an HBA failure with its source line and the current error text (Errors level).
void cas__trace_hba_fail(const char* routine, int line, int code);
// Record 200 at Info level 8.
void cas__trace_hba_text(const char* routine, const std::string& text);
// The current error package's text ("" when there is none).
std::string cas__error_text();
