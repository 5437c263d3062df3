#include "tools/trcfmt/trc_msg.h"

#include <nl_types.h>
#include <string.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/cu/cu_msg.h"

namespace trc {

namespace {

// The catalog is read once per run: the report prints several texts for every record.
const std::vector<std::string>& texts() {
  static std::vector<std::string> all;
  static std::once_flag once;
  std::call_once(once, [] {
    nl_catd cat = cu_catopen_1(nullptr, cu_msgset_trcfmt_set.catalog, NL_CAT_LOCALE);
    cu_clear_error_1();
    all.resize(cu_mesgcnt_trcfmt_set);
    for (int i = 0; i < cu_mesgcnt_trcfmt_set; ++i)
      all[size_t(i)] = cu_msgtbl_get_1(cat, &cu_msgset_trcfmt_set, i);
    cu_catclose_1(cat);
  });
  return all;
}

bool fmt(const char* f, std::initializer_list<Arg> args, std::string& out) {
  std::vector<cu_error_arg_t> v;
  for (const Arg& a : args) v.push_back(a.a);
  char* t = nullptr;
  if (cu_fmt_errmsg_1(f, v.data(), unsigned(v.size()), &t) != CU_OK || !t) return false;
  out = t;
  cu_rel_errmsg_1(t);
  return true;
}

}  // namespace

std::string text(int entry) {
  const auto& all = texts();
  if (entry < 1 || size_t(entry) >= all.size()) return cu_msgset_trcfmt_set.badid;
  return all[size_t(entry)];
}

std::string format(int entry, std::initializer_list<Arg> args) {
  std::string out;
  if (fmt(text(entry).c_str(), args, out)) return out;
  if (fmt(cu_msgtbl_default_1(&cu_msgset_trcfmt_set, entry), args, out)) return out;
  fprintf(stderr, "No message text found for message %d\n", entry);
  return std::string();
}

void error(int entry, std::initializer_list<Arg> args) {
  std::string s = format(entry, args);
  fputs(s.c_str(), stderr);
}

// The message and the system's text in full (a long path must not cut the reason off in the
// middle of a word), a space between them where the message ends without one.
void sys_error(int entry, int err, std::initializer_list<Arg> args) {
  std::string s = format(entry, args);
  if (!s.empty() && s.back() != ' ') s += ' ';
  s += strerror(err);
  fprintf(stderr, "%s\n", s.c_str());
}

}  // namespace trc
