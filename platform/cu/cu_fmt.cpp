// The message formatter. Texts come from catalogs, tables and clients, so they are parsed here
// and never given to printf as a format: each conversion is checked against the kind of its
// argument, and only a conversion rebuilt from checked parts ("%-8.3lld") reaches snprintf,
// with a value of exactly the type that conversion expects.
//
// Besides the printf conversions, "t" prints a time given in microseconds since the epoch as
// the local date and time ("%x %X"), as the audit records' event times are kept.

#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cu/cu_internal.h"

namespace cu_detail {
namespace {

// Widths and precisions beyond this are refused: a text must not make a huge allocation.
constexpr long kMaxField = 4096;

enum class Kind { Int, Long, LongLong, Double, Str, Ptr, Time };
enum class Len { None, HH, H, L, LL };

struct Conv {
  unsigned pos = 0;  // argument position, 1-based
  std::string flags;
  long width = -1;
  long prec = -1;
  Len len = Len::None;
  char conv = 0;
  Kind kind = Kind::Int;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Parses one conversion; *p points after the '%'. On success *p points after the conversion.
// Unnumbered conversions take the next position of `seq`.
int parse(const char*& p, unsigned& seq, Conv& c) {
  const char* s = p;
  // Position "n$": digits not starting with 0, followed by '$'.
  if (is_digit(*s) && *s != '0') {
    const char* d = s;
    unsigned long n = 0;
    while (is_digit(*d) && n < 100000) n = n * 10 + unsigned(*d++ - '0');
    if (*d == '$') {
      if (n == 0 || n > 9999) return CU_EFORMAT;
      c.pos = unsigned(n);
      s = d + 1;
    }
  }
  while (*s && strchr("-+ #0'", *s)) c.flags += *s++;
  if (*s == '*') return CU_EFORMAT;
  if (is_digit(*s)) {
    long w = 0;
    while (is_digit(*s)) {
      w = w * 10 + (*s++ - '0');
      if (w > kMaxField) return CU_EFORMAT;
    }
    c.width = w;
  }
  if (*s == '.') {
    ++s;
    if (*s == '*') return CU_EFORMAT;
    long pr = 0;
    while (is_digit(*s)) {
      pr = pr * 10 + (*s++ - '0');
      if (pr > kMaxField) return CU_EFORMAT;
    }
    c.prec = pr;
  }
  switch (*s) {
    case 'h':
      ++s;
      if (*s == 'h') {
        ++s;
        c.len = Len::HH;
      } else {
        c.len = Len::H;
      }
      break;
    case 'l':
      ++s;
      if (*s == 'l') {
        ++s;
        c.len = Len::LL;
      } else {
        c.len = Len::L;
      }
      break;
    case 'q':
    case 'j':
      ++s;
      c.len = Len::LL;
      break;
    case 't':
      // "t" before an integer conversion is the length; alone it is the time conversion.
      if (!s[1] || !strchr("diouxX", s[1])) break;
      ++s;
      c.len = Len::L;
      break;
    case 'z':
      ++s;
      c.len = Len::L;
      break;
    case 'L':
      // Long double: only meaningful with a floating conversion, printed as double.
      ++s;
      c.len = Len::None;
      if (!*s || !strchr("fFeEgGaA", *s)) return CU_EFORMAT;
      break;
    default:
      break;
  }
  c.conv = *s;
  if (!c.conv) return CU_EFORMAT;
  switch (c.conv) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      c.kind = c.len == Len::LL ? Kind::LongLong : c.len == Len::L ? Kind::Long : Kind::Int;
      break;
    case 'c':
      if (c.len != Len::None) return CU_EFORMAT;
      c.kind = Kind::Int;
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (c.len != Len::None && c.len != Len::L) return CU_EFORMAT;
      c.len = Len::None;
      c.kind = Kind::Double;
      break;
    case 's':
      if (c.len != Len::None) return CU_EFORMAT;  // wide strings are not carried
      c.kind = Kind::Str;
      break;
    case 'p':
      if (c.len != Len::None) return CU_EFORMAT;
      c.kind = Kind::Ptr;
      break;
    case 't':
      if (c.len != Len::None) return CU_EFORMAT;
      c.kind = Kind::Time;
      break;
    default:
      return CU_EFORMAT;  // includes 'n', which would write through an argument
  }
  if (c.pos == 0) c.pos = ++seq;
  p = s + 1;
  return CU_OK;
}

bool accepts(Kind k, cu_error_arg_type_t t) {
  switch (k) {
    case Kind::Int:
    case Kind::Long:
    case Kind::LongLong:
    case Kind::Time:
      return t == CU_ERROR_ARG_INT || t == CU_ERROR_ARG_LONG || t == CU_ERROR_ARG_LONG_LONG;
    case Kind::Double:
      return t == CU_ERROR_ARG_DOUBLE;
    case Kind::Str:
      return t == CU_ERROR_ARG_CHAR_STR;
    case Kind::Ptr:
      return t == CU_ERROR_ARG_VOID_PTR;
  }
  return false;
}

long long signed_value(const cu_error_arg_t& a) {
  switch (a.cu_arg_type) {
    case CU_ERROR_ARG_INT:
      return a.cu_arg_value.cu_arg_int;
    case CU_ERROR_ARG_LONG:
      return a.cu_arg_value.cu_arg_long;
    default:
      return a.cu_arg_value.cu_arg_long_long;
  }
}

// The conversion rebuilt from its checked parts, with the given length letters.
std::string spec(const Conv& c, const char* len, char conv) {
  std::string s = "%" + c.flags;
  if (c.width >= 0) s += std::to_string(c.width);
  if (c.prec >= 0) s += "." + std::to_string(c.prec);
  s += len;
  s += conv;
  return s;
}

template <typename T>
void append(std::string& out, const std::string& fmt, T value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = snprintf(nullptr, 0, fmt.c_str(), value);
  if (n <= 0) return;
  size_t at = out.size();
  out.resize(at + size_t(n) + 1);
  snprintf(&out[at], size_t(n) + 1, fmt.c_str(), value);
  out.resize(at + size_t(n));
#pragma GCC diagnostic pop
}

void render(const Conv& c, const cu_error_arg_t& a, std::string& out) {
  switch (c.kind) {
    case Kind::Int:
    case Kind::Long:
    case Kind::LongLong: {
      long long v = signed_value(a);
      bool is_signed = c.conv == 'd' || c.conv == 'i';
      if (c.conv == 'c') {
        append(out, spec(c, "", 'c'), int(static_cast<unsigned char>(v)));
        return;
      }
      // "h" and "hh" narrow the value as printf would; otherwise the argument's own type says
      // its width, so that a value is never cut to the width a text happens to name.
      Len width = c.len == Len::HH || c.len == Len::H ? c.len
                  : a.cu_arg_type == CU_ERROR_ARG_INT ? Len::None
                                                      : Len::LL;
      if (is_signed) {
        switch (width) {
          case Len::HH:
            v = static_cast<signed char>(v);
            break;
          case Len::H:
            v = static_cast<short>(v);
            break;
          case Len::None:
            v = static_cast<int>(v);
            break;
          default:
            break;
        }
        append(out, spec(c, "ll", c.conv), v);
      } else {
        unsigned long long u = static_cast<unsigned long long>(v);
        switch (width) {
          case Len::HH:
            u = static_cast<unsigned char>(u);
            break;
          case Len::H:
            u = static_cast<unsigned short>(u);
            break;
          case Len::None:
            u = static_cast<unsigned int>(u);
            break;
          default:
            break;
        }
        append(out, spec(c, "ll", c.conv), u);
      }
      return;
    }
    case Kind::Double:
      append(out, spec(c, "", c.conv), a.cu_arg_value.cu_arg_double);
      return;
    case Kind::Str: {
      const char* s = a.cu_arg_value.cu_arg_char_str;
      append(out, spec(c, "", 's'), s ? s : "(null)");
      return;
    }
    case Kind::Ptr:
      append(out, spec(c, "", 'p'), a.cu_arg_value.cu_arg_void_ptr);
      return;
    case Kind::Time: {
      long long us = signed_value(a);
      long long sec = us / 1000000 - (us % 1000000 < 0 ? 1 : 0);
      time_t t = time_t(sec);
      struct tm tm {};
      char buf[64] = "";
      if (localtime_r(&t, &tm)) strftime(buf, sizeof buf, "%x %X", &tm);
      append(out, spec(c, "", 's'), static_cast<const char*>(buf));
      return;
    }
  }
}

}  // namespace

int format(const char* text, const cu_error_arg_t* args, unsigned count, std::string& out) {
  out.clear();
  if (!text) return CU_EFORMAT;
  if (count && !args) return CU_EFORMAT;
  unsigned seq = 0;
  const char* p = text;
  while (*p) {
    const char* pct = strchr(p, '%');
    if (!pct) {
      out.append(p);
      break;
    }
    out.append(p, size_t(pct - p));
    p = pct + 1;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    Conv c;
    if (parse(p, seq, c) != CU_OK) return CU_EFORMAT;
    if (c.pos > count) return CU_EFORMAT;
    const cu_error_arg_t& a = args[c.pos - 1];
    if (!accepts(c.kind, a.cu_arg_type)) return CU_EFORMAT;
    render(c, a, out);
  }
  return CU_OK;
}

int insert_types(const char* text, std::vector<cu_error_arg_type_t>& types) {
  types.clear();
  if (!text) return CU_OK;
  std::vector<int> seen;  // -1 unused, else the type
  unsigned seq = 0;
  for (const char* p = text; (p = strchr(p, '%'));) {
    ++p;
    if (*p == '%') {
      ++p;
      continue;
    }
    Conv c;
    if (parse(p, seq, c) != CU_OK) return CU_EFORMAT;
    cu_error_arg_type_t t = CU_ERROR_ARG_INT;
    switch (c.kind) {
      case Kind::Int:
        t = CU_ERROR_ARG_INT;
        break;
      case Kind::Long:
        t = CU_ERROR_ARG_LONG;
        break;
      case Kind::LongLong:
      case Kind::Time:
        t = CU_ERROR_ARG_LONG_LONG;
        break;
      case Kind::Double:
        t = CU_ERROR_ARG_DOUBLE;
        break;
      case Kind::Str:
        t = CU_ERROR_ARG_CHAR_STR;
        break;
      case Kind::Ptr:
        t = CU_ERROR_ARG_VOID_PTR;
        break;
    }
    if (seen.size() < c.pos) seen.resize(c.pos, -1);
    int& slot = seen[c.pos - 1];
    if (slot != -1 && slot != int(t)) return CU_EFORMAT;
    slot = int(t);
  }
  for (int s : seen) {
    if (s == -1) return CU_EFORMAT;  // a gap: its type, and so every later one, is unknown
    types.push_back(cu_error_arg_type_t(s));
  }
  return CU_OK;
}

int read_inserts(const char* text, va_list ap, std::vector<cu_error_arg_t>& args) {
  std::vector<cu_error_arg_type_t> types;
  args.clear();
  if (int rc = insert_types(text, types)) return rc;
  va_list aq;
  va_copy(aq, ap);
  for (cu_error_arg_type_t t : types) {
    cu_error_arg_t a{};
    a.cu_arg_type = t;
    switch (t) {
      case CU_ERROR_ARG_INT:
        a.cu_arg_value.cu_arg_int = va_arg(aq, int);
        break;
      case CU_ERROR_ARG_LONG:
        a.cu_arg_value.cu_arg_long = va_arg(aq, long);
        break;
      case CU_ERROR_ARG_LONG_LONG:
        a.cu_arg_value.cu_arg_long_long = va_arg(aq, long long);
        break;
      case CU_ERROR_ARG_DOUBLE:
        a.cu_arg_value.cu_arg_double = va_arg(aq, double);
        break;
      case CU_ERROR_ARG_CHAR_STR:
        a.cu_arg_value.cu_arg_char_str = va_arg(aq, char*);
        break;
      case CU_ERROR_ARG_VOID_PTR:
        a.cu_arg_value.cu_arg_void_ptr = va_arg(aq, void*);
        break;
      default:
        break;
    }
    args.push_back(a);
  }
  va_end(aq);
  return CU_OK;
}

}  // namespace cu_detail
