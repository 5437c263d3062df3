// Host names between the local code set and UTF-8, through two process-wide converters.
#include <langinfo.h>
#include <pthread.h>

#include <clocale>
#include <cstring>

#include "platform/cu/cu_error.h"
#include "security/has/has_error.h"
#include "security/has/has_file.h"

// One converter per direction, null until first needed. sec__close_utf8_hdls sets them back to
// null, and the next conversion then opens them again.
cu_iconv_t* hto_utf8_hdl = nullptr;
cu_iconv_t* hfrom_utf8_hdl = nullptr;

namespace {

// Serialises the opening and closing of the handles; the handles are only read afterwards,
// and every operation that uses them opens (or finds) them under this mutex first.
pthread_mutex_t g_hdl_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

extern "C" {

qk_int32_t sec__open_utf8_hdl(const char* codeset, qk_uint32_t flags, cu_iconv_t** handle) {
  if (!handle) return sec_err::badparm(SEC_S_INTERNAL, "sec__open_utf8_hdl", 3);
  if (!codeset) return sec_err::badparm(SEC_S_INTERNAL, "sec__open_utf8_hdl", 1);
  // Results 0, 15, 17 and 18 end the loop at once; any other is tried up to five times before the
  // failure is reported.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Only the lowest flag bit is passed on: sec__setup_utf8_hdls uses 0 for the converter to
    // UTF-8 and 1 for the one back.
    int rc = cu_iconv_open_1(codeset, flags & 1u, handle);
    switch (rc) {
      case 0:
        return SEC_S_OK;
      case 15:
        return sec_err::nomem("cu_iconv_open", 20);
      case 17:
        return sec_err::internal("cu_iconv_open", 17, "sec__utf8_setup");
      case 18:
        return sec_err::set(SEC_S_CODESET, SEC_MSG_CODESET, {"sec__utf8_setup", codeset});
      default:
        break;  // tried again
    }
  }
  *handle = nullptr;
  return sec_err::set(SEC_S_CODESET, SEC_MSG_I18N, {"sec__utf8_setup"});
}

qk_int32_t sec__setup_utf8_hdls(cu_iconv_t** toh, cu_iconv_t** fromh) {
  if (!toh || !fromh) return sec_err::badparm(SEC_S_INTERNAL, "sec__setup_utf8_hdls", toh ? 2 : 1);
  pthread_mutex_lock(&g_hdl_mutex);
  qk_int32_t rc = SEC_S_OK;
  if (!*toh || !*fromh) {
    char codeset[257];
    setlocale(LC_ALL, nullptr);
    // The code set is read only when a handle has to be opened, so a later change of locale does
    // not reach converters that are already open.
    const char* cs = nl_langinfo(CODESET);
    std::strncpy(codeset, cs ? cs : "", 256);
    // strncpy writes no terminator when the name fills all 256 characters.
    codeset[256] = 0;
    if (!*toh) rc = sec__open_utf8_hdl(codeset, 0, toh);
    if (!rc && !*fromh) {
      rc = sec__open_utf8_hdl(codeset, 1, fromh);
      if (rc) {
        // The two are kept as a pair: when the second cannot be opened, the first is closed too,
        // so the next call starts over with neither.
        cu_iconv_close_1(*toh);
        *toh = nullptr;
      }
    }
  }
  pthread_mutex_unlock(&g_hdl_mutex);
  return rc;
}

// Callers must make sure that no conversion is running, because convert uses a handle after the
// mutex has been released.
qk_int32_t sec__close_utf8_hdls(cu_iconv_t** toh, cu_iconv_t** fromh) {
  pthread_mutex_lock(&g_hdl_mutex);
  if (toh && *toh) {
    cu_iconv_close_1(*toh);
    *toh = nullptr;
  }
  if (fromh && *fromh) {
    cu_iconv_close_1(*fromh);
    *fromh = nullptr;
  }
  pthread_mutex_unlock(&g_hdl_mutex);
  return SEC_S_OK;
}

namespace {

// A null in_len counts as length 0. The converter works on the local copy il, so the caller's
// input length is not updated, and *out is set only on success.
qk_int32_t convert(cu_iconv_t* h, const char* in, size_t* in_len, char** out, size_t* out_len,
                   const char* fn) {
  if (!in || !out) return sec_err::badparm(SEC_S_INTERNAL, fn, in ? 3 : 1);
  size_t il = in_len ? *in_len : 0;
  size_t ol = 0;
  char* res = nullptr;
  int rc = cu_iconv_str_1(h, 0, in, &il, &res, &ol);
  if (rc == CU_ENOMEM) return sec_err::nomem("cu_iconv_open", 0);
  if (rc == CU_EINVAL || rc == CU_EBADHANDLE) return sec_err::internal("cu_iconv_open", rc, fn);
  if (rc) return sec_err::set(SEC_S_CODESET, SEC_MSG_XLATE, {fn});
  *out = res;
  // The callers count the terminating NUL in their lengths; so does the converter's output
  // length.
  if (out_len) *out_len = ol;
  return SEC_S_OK;
}

}  // namespace

qk_int32_t sec__conv_str_to_utf8(const char* local_string, size_t* local_length, char** utf8_string,
                                 size_t* utf8_length) {
  qk_int32_t rc = sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl);
  if (rc) return rc;
  return convert(hto_utf8_hdl, local_string, local_length, utf8_string, utf8_length,
                 "sec_conv_str_to_utf8");
}

qk_int32_t sec__conv_utf8_to_str(const char* utf8_string, size_t* utf8_length, char** local_string,
                                 size_t* local_length) {
  qk_int32_t rc = sec__setup_utf8_hdls(&hto_utf8_hdl, &hfrom_utf8_hdl);
  if (rc) return rc;
  return convert(hfrom_utf8_hdl, utf8_string, utf8_length, local_string, local_length,
                 "sec__conv_utf8_to_str");
}

}  // extern "C"
