// The output calls of a request: the process controller's client library keeps the streams
// (keb_subsys.h); these are the daemon support library's names for them.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/dae/dae_internal.h"

#define DAE_VERSION "1.3"

namespace {

struct Keep {
  int e = errno;
  ~Keep() { errno = e; }
};

}  // namespace

int dae_status_puts(const char* text) { return keb::subsys_status_puts(text); }
int dae_margin_puts(int margin, const char* text) { return keb::subsys_margin_puts(margin, text); }
int dae_inform_puts(const char* text) { return keb::subsys_inform_puts(text); }
int dae_error_puts(const char* text) { return keb::subsys_error_puts(text); }

int dae_status_vprintf(const char* fmt, va_list ap) { return keb::subsys_status_vprintf(fmt, ap); }
int dae_margin_vprintf(int margin, const char* fmt, va_list ap) {
  return keb::subsys_margin_vprintf(margin, fmt, ap);
}
int dae_inform_vprintf(const char* fmt, va_list ap) { return keb::subsys_inform_vprintf(fmt, ap); }
int dae_error_vprintf(const char* fmt, va_list ap) { return keb::subsys_error_vprintf(fmt, ap); }

#define DAE_PRINTF(name, vname)    \
  int name(const char* fmt, ...) { \
    va_list ap;                    \
    va_start(ap, fmt);             \
    int r = vname(fmt, ap);        \
    va_end(ap);                    \
    return r;                      \
  }
DAE_PRINTF(dae_status_printf, dae_status_vprintf)
DAE_PRINTF(dae_inform_printf, dae_inform_vprintf)
DAE_PRINTF(dae_error_printf, dae_error_vprintf)
#undef DAE_PRINTF

int dae_margin_printf(int margin, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = dae_margin_vprintf(margin, fmt, ap);
  va_end(ap);
  return r;
}

int dae_status_flush(void) { return keb::subsys_status_flush(); }
int dae_inform_flush(void) { return keb::subsys_inform_flush(); }
int dae_status_short(void) { return keb::subsys_status_short(); }

char* dae_subsysname(void) {
  Keep k;
  if (!dae_process_is_the_daemon()) return nullptr;
  std::vector<keb::StatCode> rows = keb::subsys_short_status_rows();
  if (rows.size() < 2) return nullptr;
  const std::string& n = rows[1].objname;
  size_t b = n.find_first_not_of(' ');
  if (b == std::string::npos) return nullptr;
  size_t e = n.find(' ', b);
  std::string w = n.substr(b, e == std::string::npos ? std::string::npos : e - b);
  char* out = static_cast<char*>(std::calloc(1, 30));
  if (!out) return nullptr;
  std::snprintf(out, 30, "%s", w.c_str());
  return out;
}
