// Message output of the security commands.
#include "security/bin/common/cmd_msg.h"

#include <cctype>
#include <cstring>

namespace secbin {

std::string format(const char* fmt, const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      ++p;
      continue;
    }
    const char* q = p + 1;
    size_t index = next;
    // Digits after the percent sign are an insert number when "$" follows and a width otherwise.
    // In "%2$s" n is 2 and args[1] is used; in "%5d" the digits are skipped and the next
    // unnumbered insert is taken.
    const char* d = q;
    size_t n = 0;
    while (std::isdigit(static_cast<unsigned char>(*d))) n = n * 10 + size_t(*d++ - '0');
    if (*d == '$' && d > q) {
      index = n - 1;
      q = d + 1;
    } else {
      ++next;
    }
    while (*q && std::strchr("-+ #0123456789.hlLqjzt", *q)) ++q;
    // A directive cut off by the end of the text is copied out as it stands.
    if (!*q) {
      out.append(p);
      break;
    }
    if (index < args.size()) out += args[index];
    p = q;
  }
  return out;
}

Catalog::Catalog(const char* name, const cu_msgtbl_t* table)
    : cat_(cu_catopen_1(nullptr, name, 0)), table_(table) {}

Catalog::~Catalog() {
  // A failed open leaves -1 here, which is no catalog to close.
  if (cat_ != reinterpret_cast<nl_catd>(-1)) cu_catclose_1(cat_);
}

const char* Catalog::text(int n) const { return cu_msgtbl_get_1(cat_, table_, n); }

void Catalog::print(FILE* out, int n, const std::vector<std::string>& args) const {
  std::fflush(out);
  std::string s = format(text(n), args);
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
}

std::string cut_value(const char* v) {
  // A null value becomes an empty string.
  std::string s = v ? v : "";
  if (s.size() > 4096) s.resize(4096);
  return s;
}

}  // namespace secbin
