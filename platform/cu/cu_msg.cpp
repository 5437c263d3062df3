// Message catalogs, compiled-in tables and locales.

#include "platform/cu/cu_msg.h"

#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/cu/cu_internal.h"

namespace {

const char kCatalogDir[] = "/usr/lib/nls/msg/";

std::string env_or_empty(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// The locale to open a catalog for when the caller names none.
std::string process_locale(int flag) {
  if (flag == NL_CAT_LOCALE) {
    const char* l = setlocale(LC_MESSAGES, nullptr);
    return l ? l : "C";
  }
  std::string l = env_or_empty("LC_MESSAGES");
  if (l.empty()) l = env_or_empty("LANG");
  return l.empty() ? "C" : l;
}

// The names tried for a locale: as given, without "@modifier", without ".codeset", the language
// alone, then "C".
std::vector<std::string> candidates(const std::string& locale) {
  std::vector<std::string> out;
  auto add = [&](const std::string& s) {
    if (s.empty()) return;
    for (const auto& o : out)
      if (o == s) return;
    out.push_back(s);
  };
  add(locale);
  std::string no_mod = locale.substr(0, locale.find('@'));
  add(no_mod);
  add(no_mod.substr(0, no_mod.find('.')));
  add(locale.substr(0, locale.find_first_of("_.@")));
  add("C");
  return out;
}

}  // namespace

namespace cu_detail {

bool unsafe_name(const char* name) { return name && (strchr(name, '/') || strstr(name, "..")); }

nl_catd catopen_quiet(const char* locale, const char* catalog, int flag, int* err) {
  *err = 0;
  if (!catalog || !*catalog || unsafe_name(catalog) || unsafe_name(locale)) {
    *err = EINVAL;
    return (nl_catd)-1;
  }
  std::string loc = locale ? locale : process_locale(flag);
  if (unsafe_name(loc.c_str())) {
    *err = EINVAL;
    return (nl_catd)-1;
  }
  if (loc.empty()) loc = "C";
  for (const auto& c : candidates(loc)) {
    std::string path = qk::path(kCatalogDir + c + "/" + catalog);
    if (access(path.c_str(), R_OK) != 0) continue;
    // A name with a slash is opened as the file it names; NLSPATH is not searched.
    nl_catd cd = catopen(path.c_str(), 0);
    if (cd != (nl_catd)-1) return cd;
  }
  *err = ENOENT;
  return (nl_catd)-1;
}

int set_own_error(int error_id, int number, ...) {
  va_list ap;
  va_start(ap, number);
  cu_tbl_vset_error_1(error_id, nullptr, &cu_msgset_cu_set, number, ap);
  va_end(ap);
  return error_id;
}

}  // namespace cu_detail

extern "C" {

const char* cu_msgtbl_default_1(const cu_msgtbl_t* t, int number) {
  if (!t) return nullptr;
  if (number >= 1 && unsigned(number) < t->count && t->texts[number]) return t->texts[number];
  return t->badid;
}

const char* cu_msgtbl_get_1(nl_catd catalog, const cu_msgtbl_t* t, int number) {
  if (!t) return nullptr;
  return cu_catgets_1(catalog, t->set, number, cu_msgtbl_default_1(t, number));
}

const char* cu_msg_text_1(const cu_msgtbl_t* t, int number) {
  if (!t) return nullptr;
  static std::mutex mu;
  static std::map<std::string, nl_catd>* open = new std::map<std::string, nl_catd>;
  const char* dflt = cu_msgtbl_default_1(t, number);
  nl_catd cd;
  {
    std::lock_guard<std::mutex> lock(mu);
    const char* l = setlocale(LC_MESSAGES, nullptr);
    std::string key = qk::root() + '\0' + (l ? l : "C") + '\0' + t->catalog;
    auto it = open->find(key);
    if (it == open->end()) {
      int err;
      cd = cu_detail::catopen_quiet(nullptr, t->catalog, NL_CAT_LOCALE, &err);
      // A missing catalog is looked for again next time: it may be installed later.
      if (cd == (nl_catd)-1) return dflt;
      it = open->emplace(key, cd).first;
    }
    cd = it->second;
  }
  return cu_catgets_1(cd, t->set, number, dflt);
}

int cu_tbl_vpkg_error_1(cu_error_t** error, int error_id, const char* qerb_id, const cu_msgtbl_t* t,
                        int number, va_list inserts) {
  if (!t) {
    if (error) *error = nullptr;
    return CU_EINVAL;
  }
  return cu_vpkg_error_1(error, error_id, qerb_id, t->catalog, t->set, number,
                         cu_msgtbl_default_1(t, number), inserts);
}

int cu_tbl_pkg_error_1(cu_error_t** error, int error_id, const char* qerb_id, const cu_msgtbl_t* t,
                       int number, ...) {
  va_list ap;
  va_start(ap, number);
  int rc = cu_tbl_vpkg_error_1(error, error_id, qerb_id, t, number, ap);
  va_end(ap);
  return rc;
}

int cu_tbl_vset_error_1(int error_id, const char* qerb_id, const cu_msgtbl_t* t, int number,
                        va_list inserts) {
  if (!t) return cu_set_error_1(error_id, qerb_id, nullptr, 0, number, nullptr);
  return cu_vset_error_1(error_id, qerb_id, t->catalog, t->set, number,
                         cu_msgtbl_default_1(t, number), inserts);
}

int cu_tbl_set_error_1(int error_id, const char* qerb_id, const cu_msgtbl_t* t, int number, ...) {
  va_list ap;
  va_start(ap, number);
  int rc = cu_tbl_vset_error_1(error_id, qerb_id, t, number, ap);
  va_end(ap);
  return rc;
}

nl_catd cu_catopen_1(const char* locale, const char* catalog, int flag) {
  int err = 0;
  nl_catd cd = cu_detail::catopen_quiet(locale, catalog, flag, &err);
  if (cd != (nl_catd)-1) return cd;
  if (err == EINVAL && (!catalog || !*catalog)) {
    cu_detail::set_own_error(CU_EINVAL, CU_MSG_BADARG, "cu_catopen_1", "catalog");
  } else if (err == EINVAL) {
    const char* bad = cu_detail::unsafe_name(catalog) ? catalog : locale ? locale : "locale";
    cu_detail::set_own_error(CU_EINVAL, CU_MSG_UNSAFE, "cu_catopen_1", bad);
  } else {
    cu_detail::set_own_error(CU_ENOENT, CU_MSG_NOTFOUND, "cu_catopen_1", catalog);
  }
  errno = err;
  return cd;
}

const char* cu_catgets_1(nl_catd catalog, int set, int number, const char* default_text) {
  if (catalog == (nl_catd)-1) return default_text;
  const char* t;
  do {
    errno = 0;
    t = catgets(catalog, set, number, default_text);
  } while (t == default_text && errno == EINTR);
  return t;
}

int cu_catclose_1(nl_catd catalog) {
  if (catalog == (nl_catd)-1) return 0;
  int rc;
  do rc = catclose(catalog);
  while (rc != 0 && errno == EINTR);
  return rc;
}

namespace {

// The categories the locale information names but no program of this system consults in its
// own process (nothing here collates or formats money): a value that names a locale already
// loaded for another category is kept as their name, without loading the category (its files
// would be read only to be named).
constexpr int kNamedOnly[] = {LC_COLLATE, LC_MONETARY};
constexpr const char* kNamedOnlyVar[] = {"LC_COLLATE", "LC_MONETARY"};
std::string named_only[2];  // empty: the category's own name (setlocale) holds

// The value the environment gives category `var` (LC_ALL, then its own variable, then LANG).
const char* environment_value(const char* var) {
  for (const char* v : {"LC_ALL", var, "LANG"}) {
    const char* val = getenv(v);
    if (val && *val) return val;
  }
  return "C";
}

// `every`: all categories; else only the six this system's programs consult (those the locale
// information names), of which the two kNamedOnly are only named where they can be.
int prepare_locale(bool every) {
  struct Var {
    const char* name;
    int mask;
  };
  static const Var vars[] = {
      {"LC_ALL", LC_ALL_MASK},           {"LC_CTYPE", LC_CTYPE_MASK},
      {"LC_COLLATE", LC_COLLATE_MASK},   {"LC_MESSAGES", LC_MESSAGES_MASK},
      {"LC_MONETARY", LC_MONETARY_MASK}, {"LC_NUMERIC", LC_NUMERIC_MASK},
      {"LC_TIME", LC_TIME_MASK},         {"LANG", LC_ALL_MASK},
  };
  static const int cats[] = {LC_CTYPE, LC_MESSAGES, LC_NUMERIC, LC_TIME};
  // Unsafe names are replaced before anything is loaded.
  for (const Var& v : vars) {
    const char* val = getenv(v.name);
    if (val && *val && cu_detail::unsafe_name(val)) setenv(v.name, "C", 1);
  }
  // Loading a locale costs a dozen files, so the environment is first tried as it is: when that
  // succeeds, a value that some category now carries names a locale the machine has, and only
  // a value no category took (one another variable overrides) is checked on its own.
  auto from_environment = [&] {
    if (every) return setlocale(LC_ALL, "") != nullptr;
    bool all = true;
    for (int c : cats) all = setlocale(c, "") != nullptr && all;
    return all;
  };
  bool set = from_environment();
  for (const Var& v : vars) {
    const char* val = getenv(v.name);
    if (!val || !*val || std::strcmp(val, "C") == 0 || std::strcmp(val, "POSIX") == 0) continue;
    bool taken = false;
    for (int c = 0; set && !taken && c < int(sizeof cats / sizeof cats[0]); ++c) {
      const char* now = setlocale(cats[c], nullptr);
      taken = now && std::strcmp(now, val) == 0;
    }
    if (taken) continue;
    locale_t l = newlocale(v.mask, val, locale_t(0));
    if (l) {
      freelocale(l);
    } else {
      setenv(v.name, "C", 1);
      set = false;
    }
  }
  if (!set) from_environment();
  for (std::string& n : named_only) n.clear();
  if (every) return CU_OK;
  for (size_t i = 0; i < sizeof kNamedOnly / sizeof kNamedOnly[0]; ++i) {
    const char* val = environment_value(kNamedOnlyVar[i]);
    if (std::strcmp(val, "C") == 0 || std::strcmp(val, "POSIX") == 0) continue;  // as it is
    bool loaded = false;
    for (int c : cats) {
      const char* now = setlocale(c, nullptr);
      loaded = loaded || (now && std::strcmp(now, val) == 0);
    }
    if (loaded)
      named_only[i] = val;
    else
      setlocale(kNamedOnly[i], "");  // read to be sure the machine has it (else "C")
  }
  return CU_OK;
}

}  // namespace

int cu_prepare_locale_1(void) { return prepare_locale(true); }

int cu_prepare_used_locale_1(void) { return prepare_locale(false); }

int cu_get_locale_info_1(cu_locale_info_t** info) {
  if (!info) return CU_EINVAL;
  *info = static_cast<cu_locale_info_t*>(calloc(1, sizeof(cu_locale_info_t)));
  if (!*info) return CU_ENOMEM;
  auto cat = [](int c) {
    for (size_t i = 0; i < sizeof kNamedOnly / sizeof kNamedOnly[0]; ++i)
      if (c == kNamedOnly[i] && !named_only[i].empty()) return strdup(named_only[i].c_str());
    const char* l = setlocale(c, nullptr);
    return strdup(l ? l : "C");
  };
  cu_locale_info_t* i = *info;
  const char* cs = nl_langinfo(CODESET);
  i->cu_codeset = strdup(cs ? cs : "");
  i->cu_lc_ctype = cat(LC_CTYPE);
  i->cu_lc_collate = cat(LC_COLLATE);
  i->cu_lc_time = cat(LC_TIME);
  i->cu_lc_numeric = cat(LC_NUMERIC);
  i->cu_lc_monetary = cat(LC_MONETARY);
  i->cu_lc_messages = cat(LC_MESSAGES);
  if (!i->cu_codeset || !i->cu_lc_ctype || !i->cu_lc_collate || !i->cu_lc_time ||
      !i->cu_lc_numeric || !i->cu_lc_monetary || !i->cu_lc_messages) {
    cu_rel_locale_info_1(i);
    *info = nullptr;
    return CU_ENOMEM;
  }
  return CU_OK;
}

void cu_rel_locale_info_1(cu_locale_info_t* i) {
  if (!i) return;
  free(i->cu_codeset);
  free(i->cu_lc_ctype);
  free(i->cu_lc_collate);
  free(i->cu_lc_time);
  free(i->cu_lc_numeric);
  free(i->cu_lc_monetary);
  free(i->cu_lc_messages);
  free(i);
}

int cu_get_utf8_locale_1(const char* locale, char** utf8) {
  if (!utf8) return CU_EINVAL;
  *utf8 = nullptr;
  if (!locale || !*locale || cu_detail::unsafe_name(locale)) return CU_EINVAL;
  std::string l = locale;
  std::string mod;
  if (size_t at = l.find('@'); at != std::string::npos) {
    mod = l.substr(at);
    l.resize(at);
  }
  l = l.substr(0, l.find('.'));
  if (l.empty()) return CU_EINVAL;
  if (l == "POSIX") l = "C";
  std::string out = l + ".UTF-8" + mod;
  *utf8 = strdup(out.c_str());
  return *utf8 ? CU_OK : CU_ENOMEM;
}

void cu_rel_utf8_locale_1(char* utf8) { free(utf8); }

}  // extern "C"
