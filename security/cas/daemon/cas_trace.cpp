/*
 * Registers the daemon's trace component and writes its error and text records. The writers test
 * the detail level first, so their text is built only for a record that is due, and the error
 * writers take the message from the thread's current error package through cas__error_text.
 * Registration runs under a once flag and puts the caller's error package back afterwards.
 */
#include "security/cas/daemon/cas_trace.h"

#include <mutex>

#include "platform/cu/cu_error.h"
#include "security/cas/daemon/cas_daemon.h"

uint8_t cas__trace_detail_levels[4];

namespace {
std::once_flag cas__trace_register_once;
const tr_category_t kCategories[] = {
    {0, "Errors", 1, 0}, {1, "API", 1, 0}, {2, "Info", 1, 0}, {3, "Perf", 1, 0}};
}  // namespace

void cas__trace_register_qkcas() {
  std::call_once(cas__trace_register_once, [] {
    // Registration may leave an error package of its own: the caller's stays current.
    cu_error_t* saved = nullptr;
    cu_get_error_1(&saved);
    tr_register_component_1(kCasTrace, cas__trace_detail_levels, kCategories, 4);
    // A saved package with a nonzero id is set again; id 0 means that no error was current, so
    // whatever registration left behind is cleared instead.
    if (saved) {
      if (saved->cu_error_id)
        cu_aset_error_1(saved->cu_error_id, saved->cu_qerb_id, saved->cu_msg_cat,
                        saved->cu_msg_set, saved->cu_msg_num, saved->cu_msg_default,
                        saved->cu_args, saved->cu_arg_cnt);
      else
        cu_clear_error_1();
      cu_rel_error_1(saved);
    }
  });
}

std::string cas__error_text() {
  cu_error_t* e = nullptr;
  if (cu_get_error_1(&e) != 0 || !e) return "";
  std::string s;
  char* t = nullptr;
  // Id 0 counts as no error, so the text stays empty.
  if (e->cu_error_id != 0 && cu_get_errmsg_1(e, &t) == 0 && t) s = t;
  cu_rel_errmsg_1(t);
  cu_rel_error_1(e);
  return s;
}

void cas__trace_error_pkg(int code, const char* routine) {
  if (!cas_tr_err()) return;
  std::string c = std::to_string(code);
  tr_record_strings_1(kCasTrace, CTP_ERROR_TEXT, c, routine, cas__error_text());
}

void cas__trace_hba_fail(const char* routine, int line, int code) {
  if (!cas_tr_err()) return;
  tr_record_strings_1(kCasTrace, CTP_HBA_FAIL, routine, std::to_string(line),
                      std::to_string(code), cas__error_text());
}

void cas__trace_hba_text(const char* routine, const std::string& text) {
  if (!cas_tr_at(CAS_TR_INFO, {8})) return;
  tr_record_strings_1(kCasTrace, CTP_HBA_TEXT, routine, text);
}
