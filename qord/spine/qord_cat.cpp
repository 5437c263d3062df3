/*
 * Keeps one process-wide catalog descriptor, -1 while closed, and passes it to the lookup whose
 * text cat_get_infomsg formats; a catalog opened for a client's locale is not kept here, so its
 * descriptor is the caller's to close.
 */
#include "qord/spine/qord_cat.h"

#include <cstdarg>
#include <cstdio>

#include "platform/cu/cu_msg.h"

namespace {
nl_catd qord_catd = reinterpret_cast<nl_catd>(-1);
bool qord_cat_open;
}  // namespace

void cat_open_cat() {
  if (qord_cat_open) return;
  qord_catd = cu_catopen_1(nullptr, "qk_qor.cat", NL_CAT_LOCALE);
  qord_cat_open = true;
}

void cat_close_cat() {
  if (!qord_cat_open) return;
  cu_catclose_1(qord_catd);
  qord_catd = reinterpret_cast<nl_catd>(-1);
  qord_cat_open = false;
}

const char* cat_msg(int msg_no) { return cu_msgtbl_get_1(qord_catd, &cu_msgset_qord_set, msg_no); }

int cat_get_infomsg(char* buf, size_t size, int msg_no, ...) {
  va_list ap;
  va_start(ap, msg_no);
  int n = std::vsnprintf(buf, size, cat_msg(msg_no), ap);
  va_end(ap);
  if (n < 0) {
    if (size) buf[0] = 0;
    return 0;
  }
  // vsnprintf reports the untruncated length: a 20-character text in an 8-byte buffer makes n 20,
  // and 7 is returned.
  return size_t(n) < size ? n : int(size ? size - 1 : 0);
}

nl_catd cat_open_loc_cat(const char* locale, const char* catalog) {
  char* utf8 = nullptr;
  if (cu_get_utf8_locale_1(locale, &utf8) != 0) return reinterpret_cast<nl_catd>(-1);
  nl_catd c = cu_catopen_1(utf8, catalog, 0);
  cu_rel_utf8_locale_1(utf8);
  return c;
}
