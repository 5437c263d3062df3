// Error packages: building, copying, releasing, the per-thread current error and the texts.

#include "platform/cu/cu_error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cu/cu_internal.h"
#include "platform/cu/cu_msg.h"
#include "platform/cu/cu_rsrc.h"

namespace {

const char kNoError[] = "No error information is available.";

// strdup that keeps null; `ok` turns false when memory runs out.
char* dup(const char* s, bool& ok) {
  if (!s) return nullptr;
  char* d = strdup(s);
  if (!d) ok = false;
  return d;
}

// A new package (calloc'd) with copies of the texts and arguments; null when memory runs out.
cu_error_t* make(int id, const char* qerb, const char* cat, int set, int num, const char* dflt,
                 const cu_error_arg_t* args, unsigned count) {
  cu_error_t* e = static_cast<cu_error_t*>(calloc(1, sizeof(cu_error_t)));
  if (!e) return nullptr;
  bool ok = true;
  e->cu_error_id = id;
  e->cu_qerb_id = dup(qerb, ok);
  e->cu_msg_cat = dup(cat, ok);
  e->cu_msg_set = set;
  e->cu_msg_num = num;
  e->cu_msg_default = dup(dflt, ok);
  if (ok && count) {
    e->cu_args = static_cast<cu_error_arg_t*>(calloc(count, sizeof(cu_error_arg_t)));
    if (!e->cu_args) {
      ok = false;
    } else {
      e->cu_arg_cnt = count;
      for (unsigned i = 0; i < count; ++i) {
        e->cu_args[i] = args[i];
        if (args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
          e->cu_args[i].cu_arg_value.cu_arg_char_str =
              dup(args[i].cu_arg_value.cu_arg_char_str, ok);
      }
    }
  }
  if (!ok) {
    cu_rel_error_1(e);
    return nullptr;
  }
  return e;
}

bool valid_types(const cu_error_arg_t* args, unsigned count) {
  if (count && !args) return false;
  for (unsigned i = 0; i < count; ++i) {
    int t = args[i].cu_arg_type;
    if (t < CU_ERROR_ARG_INT || t > CU_ERROR_ARG_VOID_PTR || t == CU_ERROR_ARG_RESERVED)
      return false;
  }
  return true;
}

// The thread's current error, freed when the thread ends.
struct Current {
  cu_error_t* e = nullptr;
  ~Current() { cu_rel_error_1(e); }
  void set(cu_error_t* n) {
    cu_rel_error_1(e);
    e = n;
  }
};
thread_local Current current;

// The catalog text of a package for a locale (null: the process's), or "" when there is none.
std::string catalog_text(const cu_error_t* e, const char* locale) {
  if (!e->cu_msg_cat || !*e->cu_msg_cat) return {};
  int err = 0;
  nl_catd cd = cu_detail::catopen_quiet(locale, e->cu_msg_cat, NL_CAT_LOCALE, &err);
  if (cd == (nl_catd)-1) return {};
  std::string out;
  // A look-up that gives the sentinel back found nothing; the sentinel cannot be a message.
  static const char kMissing[] = "\x01";
  const char* t = cu_catgets_1(cd, e->cu_msg_set, e->cu_msg_num, kMissing);
  if (t && t != kMissing && strcmp(t, kMissing) != 0) out = t;
  cu_catclose_1(cd);
  return out;
}

char* to_malloc(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (p) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

extern "C" {

int cu_apkg_error_1(cu_error_t** error, int error_id, const char* qerb_id, const char* catalog,
                    int set, int number, const char* default_text, const cu_error_arg_t* args,
                    unsigned count) {
  if (!error) return CU_EINVAL;
  *error = nullptr;
  if (!valid_types(args, count)) return CU_EINVAL;
  *error = make(error_id, qerb_id, catalog, set, number, default_text, args, count);
  return *error ? CU_OK : CU_ENOMEM;
}

int cu_vpkg_error_1(cu_error_t** error, int error_id, const char* qerb_id, const char* catalog,
                    int set, int number, const char* default_text, va_list inserts) {
  if (!error) return CU_EINVAL;
  *error = nullptr;
  std::vector<cu_error_arg_t> args;
  if (int rc = cu_detail::read_inserts(default_text, inserts, args)) return rc;
  *error = make(error_id, qerb_id, catalog, set, number, default_text, args.data(),
                unsigned(args.size()));
  return *error ? CU_OK : CU_ENOMEM;
}

int cu_pkg_error_1(cu_error_t** error, int error_id, const char* qerb_id, const char* catalog,
                   int set, int number, const char* default_text, ...) {
  va_list ap;
  va_start(ap, default_text);
  int rc = cu_vpkg_error_1(error, error_id, qerb_id, catalog, set, number, default_text, ap);
  va_end(ap);
  return rc;
}

int cu_dup_error_1(const cu_error_t* from, cu_error_t** to) {
  if (!to) return CU_EINVAL;
  *to = nullptr;
  if (!from) return CU_EINVAL;
  return cu_apkg_error_1(to, from->cu_error_id, from->cu_qerb_id, from->cu_msg_cat,
                         from->cu_msg_set, from->cu_msg_num, from->cu_msg_default, from->cu_args,
                         from->cu_arg_cnt);
}

void cu_rel_error_1(cu_error_t* e) {
  if (!e) return;
  free(e->cu_qerb_id);
  free(e->cu_msg_cat);
  free(e->cu_msg_default);
  if (e->cu_args) {
    for (unsigned i = 0; i < e->cu_arg_cnt; ++i)
      if (e->cu_args[i].cu_arg_type == CU_ERROR_ARG_CHAR_STR)
        free(e->cu_args[i].cu_arg_value.cu_arg_char_str);
    free(e->cu_args);
  }
  free(e);
}

int cu_aset_error_1(int error_id, const char* qerb_id, const char* catalog, int set, int number,
                    const char* default_text, const cu_error_arg_t* args, unsigned count) {
  if (!valid_types(args, count)) count = 0;
  // Out of memory keeps the previous package rather than leave the thread with none.
  if (cu_error_t* e = make(error_id, qerb_id, catalog, set, number, default_text, args, count))
    current.set(e);
  return error_id;
}

int cu_vset_error_1(int error_id, const char* qerb_id, const char* catalog, int set, int number,
                    const char* default_text, va_list inserts) {
  std::vector<cu_error_arg_t> args;
  if (cu_detail::read_inserts(default_text, inserts, args) != CU_OK) args.clear();
  return cu_aset_error_1(error_id, qerb_id, catalog, set, number, default_text, args.data(),
                         unsigned(args.size()));
}

int cu_set_error_1(int error_id, const char* qerb_id, const char* catalog, int set, int number,
                   const char* default_text, ...) {
  va_list ap;
  va_start(ap, default_text);
  int rc = cu_vset_error_1(error_id, qerb_id, catalog, set, number, default_text, ap);
  va_end(ap);
  return rc;
}

int cu_get_error_1(cu_error_t** error) {
  if (!error) return CU_EINVAL;
  *error = nullptr;
  if (current.e) return cu_dup_error_1(current.e, error);
  *error = make(0, nullptr, nullptr, 0, 0, kNoError, nullptr, 0);
  return *error ? CU_OK : CU_ENOMEM;
}

void cu_clear_error_1(void) { current.set(nullptr); }

int cu_get_errmsg_locale_1(const cu_error_t* error, const char* locale, char** text) {
  if (!text) return CU_EINVAL;
  *text = nullptr;
  if (!error || (error->cu_arg_cnt && !error->cu_args)) return CU_EINVAL;
  std::string cat = catalog_text(error, locale);
  const char* dflt = error->cu_msg_default;
  if (cat.empty() && !dflt) return CU_EINVAL;
  std::string out;
  int rc = CU_EFORMAT;
  if (!cat.empty()) rc = cu_detail::format(cat.c_str(), error->cu_args, error->cu_arg_cnt, out);
  if (rc != CU_OK && dflt) rc = cu_detail::format(dflt, error->cu_args, error->cu_arg_cnt, out);
  if (rc != CU_OK) return rc;
  *text = to_malloc(out);
  return *text ? CU_OK : CU_ENOMEM;
}

int cu_get_errmsg_1(const cu_error_t* error, char** text) {
  return cu_get_errmsg_locale_1(error, nullptr, text);
}

int cu_fmt_errmsg_1(const char* format, const cu_error_arg_t* args, unsigned count, char** text) {
  if (!text) return CU_EINVAL;
  *text = nullptr;
  if (!format || (count && !args)) return CU_EINVAL;
  std::string out;
  if (int rc = cu_detail::format(format, args, count, out)) return rc;
  *text = to_malloc(out);
  return *text ? CU_OK : CU_ENOMEM;
}

int cu_fmt_msg_1(const char* format, const qk_sd_element_t* elements, unsigned count, char** text) {
  if (!text) return CU_EINVAL;
  *text = nullptr;
  if (!format || (count && !elements)) return CU_EINVAL;
  std::vector<cu_error_arg_t> args(count);
  std::vector<std::string> strings(count);  // printed handles live here while formatting
  for (unsigned i = 0; i < count; ++i) {
    const qk_value_t& v = elements[i].value;
    cu_error_arg_t& a = args[i];
    switch (elements[i].data_type) {
      case QK_INT32:
        a.cu_arg_type = CU_ERROR_ARG_INT;
        a.cu_arg_value.cu_arg_int = v.val_int32;
        break;
      case QK_UINT32:
        a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
        a.cu_arg_value.cu_arg_long_long = v.val_uint32;
        break;
      case QK_INT64:
        a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
        a.cu_arg_value.cu_arg_long_long = v.val_int64;
        break;
      case QK_UINT64:
        a.cu_arg_type = CU_ERROR_ARG_LONG_LONG;
        a.cu_arg_value.cu_arg_long_long = static_cast<long long>(v.val_uint64);
        break;
      case QK_FLOAT32:
        a.cu_arg_type = CU_ERROR_ARG_DOUBLE;
        a.cu_arg_value.cu_arg_double = v.val_float32;
        break;
      case QK_FLOAT64:
        a.cu_arg_type = CU_ERROR_ARG_DOUBLE;
        a.cu_arg_value.cu_arg_double = v.val_float64;
        break;
      case QK_CHAR_PTR:
        a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
        a.cu_arg_value.cu_arg_char_str = v.ptr_char;
        break;
      case QK_RSRC_HANDLE_PTR:
        a.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
        if (v.ptr_rsrc_handle) {
          char buf[64];
          cu_rsrc_handle_to_text_1(v.ptr_rsrc_handle, buf, sizeof buf);
          strings[i] = buf;
          a.cu_arg_value.cu_arg_char_str = strings[i].data();
        }
        break;
      default:
        // Matches no conversion: present is fine, named is a format error.
        a.cu_arg_type = CU_ERROR_ARG_RESERVED;
        break;
    }
  }
  std::string out;
  if (int rc = cu_detail::format(format, args.data(), count, out)) return rc;
  *text = to_malloc(out);
  return *text ? CU_OK : CU_ENOMEM;
}

void cu_rel_errmsg_1(char* text) { free(text); }

}  // extern "C"
