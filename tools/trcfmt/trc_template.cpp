/*
 * Turns template text into parsed formats, cuts record data into the values those formats ask for,
 * and prints the result. A lookup through Templates loads a component's file on first use, and
 * parse_file hands each finished entry to parse_format. The caller passes the Format to cut_packed
 * or cut_blocks, then gives the values to format_parms with the same is64. A Conv holds positions
 * into Format::text and indexes into Format::params, so these three belong together and must not
 * be changed separately.
 */
#include "tools/trcfmt/trc_template.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/qk/codec.h"
#include "tools/trcfmt/trc_msg.h"
#include "tools/trcfmt/trc_output.h"

namespace trc {

namespace {

constexpr int kMaxParams = 128;
constexpr size_t kMaxFormat = 1u << 20;
constexpr size_t kMaxNumber = 63;
// Bounds each width and precision, whether written in the template or taken from record data, so
// that one field cannot ask for an enormous output.
constexpr long kMaxField = 4096;
constexpr char kNumberChars[] = "0123456789xabcdefABCDEF";
constexpr char kBuiltinComponent[] = "____";
constexpr char kBuiltinStart[] =
    " ******************* Trace Started - Pid = %d **********************";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads "digits$" at text[j]; returns the number (0 when there are no digits) and moves j
// past the "$". ok is false when the digits are missing or not followed by "$".
long numbered_ref(const std::string& t, size_t& j, bool& ok) {
  size_t k = j;
  long v = 0;
  while (k < t.size() && is_digit(t[k])) {
    // Stops growing above 100000, so a long digit run cannot overflow and still exceeds
    // kMaxParams: "12345678$" yields 123456, which the callers refuse as too many.
    if (v <= 100000) v = v * 10 + (t[k] - '0');
    ++k;
  }
  ok = k > j && k < t.size() && t[k] == '$';
  if (ok) j = k + 1;
  return v;
}

// Size in the record, not on the machine that prints: Long and Pointer follow is64, and LongDouble
// takes 8 bytes like Double. String and Rest give 0 because their length comes from the data.
size_t param_size(PType t, bool is64) {
  switch (t) {
    case PType::Char:
      return 1;
    case PType::Short:
      return 2;
    case PType::Int:
      return 4;
    case PType::Float:
      return 4;
    case PType::Long:
    case PType::Pointer:
      return is64 ? 8 : 4;
    case PType::LongLong:
    case PType::Double:
    case PType::LongDouble:
      return 8;
    case PType::Handle:
      return 20;
    case PType::String:
    case PType::Rest:
      return 0;
  }
  return 0;
}

// The result is never 0, since cut_packed divides by it; String and Rest therefore need their own
// case instead of param_size. A Handle is 20 bytes long but aligned to 4.
size_t param_align(PType t, bool is64) {
  switch (t) {
    case PType::Handle:
      return 4;
    case PType::String:
    case PType::Rest:
      return 1;
    default:
      return param_size(t, is64);
  }
}

// Reads a fixed-size value at p (n bytes available) into v; false when it does not fit.
bool read_fixed(const Param& p, const uint8_t* d, size_t n, bool is64, Value& v) {
  size_t sz = param_size(p.type, is64);
  if (n < sz) return false;
  v.present = true;
  switch (p.type) {
    case PType::Char:
      v.bits = d[0];
      break;
    case PType::Short: {
      uint16_t x = qk::get_h16(d);
      // Signed values are widened with their sign, so the short 0xFFFE is kept as
      // 0xFFFFFFFFFFFFFFFE and an unsigned one as 0xFFFE.
      v.bits = p.is_signed ? uint64_t(int64_t(int16_t(x))) : x;
      break;
    }
    case PType::Int:
    case PType::Float: {
      uint32_t x = qk::get_h32(d);
      // A Float carries is_signed too, but its 32 bits are a pattern to be copied back later, so
      // the type is tested before any sign extension.
      v.bits = p.is_signed && p.type == PType::Int ? uint64_t(int64_t(int32_t(x))) : x;
      break;
    }
    case PType::Long:
    case PType::Pointer:
      if (is64) {
        v.bits = qk::get_h64(d);
      } else {
        uint32_t x = qk::get_h32(d);
        v.bits = p.is_signed && p.type == PType::Long ? uint64_t(int64_t(int32_t(x))) : x;
      }
      break;
    case PType::LongLong:
    case PType::Double:
    case PType::LongDouble:
      v.bits = qk::get_h64(d);
      break;
    case PType::Handle:
      // Points into the caller's data instead of copying, so that data must stay in place until
      // the value has been printed.
      v.raw = d;
      break;
    default:
      break;
  }
  return true;
}

std::string handle_text(const uint8_t* h) {
  char buf[80];
  snprintf(buf, sizeof buf, "0x%04x 0x%04x 0x%08x 0x%08x 0x%08x 0x%08x", qk::get_h16(h),
           qk::get_h16(h + 2), qk::get_h32(h + 4), qk::get_h32(h + 8), qk::get_h32(h + 12),
           qk::get_h32(h + 16));
  return buf;
}

// Calls snprintf twice, first to measure and then to write into a buffer with one extra byte for
// the terminator, which the last resize drops. The type of v must agree with the conversion in
// spec. An error and an empty result both give an empty string.
template <class T>
std::string c_format(const std::string& spec, T v) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = snprintf(nullptr, 0, spec.c_str(), v);
  if (n <= 0) return std::string();
  std::string s(size_t(n) + 1, '\0');
  snprintf(s.data(), s.size(), spec.c_str(), v);
  s.resize(size_t(n));
  return s;
#pragma GCC diagnostic pop
}

// Keeps negative values, because a width of -8 becomes "%-8d" in the rebuilt specification and so
// means left-justified in 8 columns.
long clamp_field(long v) { return std::clamp(v, -kMaxField, kMaxField); }

long field_number(const std::string& digits) {
  long v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // Leaves as soon as the limit is passed, so the sum cannot overflow: "99999" stops at 9999 and
    // gives 4096.
    if (v > kMaxField) return kMaxField;
  }
  return v;
}

bool is_numeric_conv(char c) { return strchr("diouxXeEfgGcCp", c) != nullptr; }

}  // namespace

std::unique_ptr<Format> parse_format(std::string text, uint32_t id, int block, int line,
                                     const std::string& prog) {
  // Dropped before the scan so that the recorded positions fit the stored text; format_parms puts
  // out one line end itself.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  auto f = std::make_unique<Format>();
  f->id = id;
  f->block = block;
  const std::string& t = text;
  std::vector<bool> typed(kMaxParams, false), used(kMaxParams, false);
  f->params.assign(kMaxParams, Param{});
  int next = 0, highest = -1;
  bool first = true;
  auto too_many = [&] {
    error(TRC_FMT_TOOMANY, {prog, line});
    return nullptr;
  };
  // The first mention of a parameter fixes its type, and a later conversion naming the same number
  // does not change it. The caller must have checked k against kMaxParams, because it indexes the
  // vectors directly.
  auto set_param = [&](int k, PType type, bool is_signed) {
    if (!typed[size_t(k)]) f->params[size_t(k)] = Param{type, is_signed};
    typed[size_t(k)] = used[size_t(k)] = true;
    highest = std::max(highest, k);
  };

  for (size_t i = t.find('%'); i != std::string::npos; i = t.find('%', i)) {
    size_t j = i + 1;
    if (j < t.size() && t[j] == '%') {
      i = j + 1;
      continue;
    }
    Conv c;
    c.pos = i;
    // The first conversion decides for the whole format. After "%1$d" a plain "%d" fails for want
    // of a number; after "%d" the text "%1$d" is read as width 1 followed by the unknown
    // conversion "$".
    if (first) {
      size_t k = j;
      while (k < t.size() && is_digit(t[k])) ++k;
      f->numbered = k > j && k < t.size() && t[k] == '$';
      first = false;
    }
    if (f->numbered) {
      bool ok;
      long n = numbered_ref(t, j, ok);
      if (!ok) {
        error(TRC_FMT_PARMNUM, {prog, line});
        return nullptr;
      }
      if (n == 0) return nullptr;
      if (n > kMaxParams) return too_many();
      c.param = int(n - 1);
    }
    while (j < t.size() && strchr("'-+ #0BNJ", t[j]) && t[j]) c.flags += t[j++];
    // Reads a width or a precision at j: either "*", with its "n$" in a numbered format, or a
    // possibly empty run of digits. It returns false when the format must be given up.
    auto star_or_digits = [&](std::string& out, int& param) -> bool {
      if (j < t.size() && t[j] == '*') {
        ++j;
        out.assign(1, '*');
        if (f->numbered) {
          bool ok;
          long n = numbered_ref(t, j, ok);
          if (!ok) {
            error(TRC_FMT_PARMNUM, {prog, line});
            return false;
          }
          if (n == 0) return false;
          if (n > kMaxParams) {
            error(TRC_FMT_TOOMANY, {prog, line});
            return false;
          }
          param = int(n - 1);
        } else {
          param = -2;  // numbered below, after the value
        }
        return true;
      }
      while (j < t.size() && is_digit(t[j])) out += t[j++];
      return true;
    };
    if (!star_or_digits(c.width, c.width_param)) return nullptr;
    if (j < t.size() && t[j] == '.') {
      ++j;
      c.has_prec = true;
      if (!star_or_digits(c.prec, c.prec_param)) return nullptr;
    }
    if (j < t.size() && t[j] == 'h') {
      c.length.assign(1, 'h');
      ++j;
    } else if (j < t.size() && t[j] == 'l') {
      ++j;
      c.length.assign(1, 'l');
      if (j < t.size() && t[j] == 'l') {
        c.length.push_back('l');
        ++j;
      }
    } else if (j < t.size() && t[j] == 'L') {
      c.length.assign(1, 'L');
      ++j;
    }
    // The text ended inside a conversion, so there is no character to report and a blank stands in
    // for it.
    if (j >= t.size()) {
      error(TRC_FMT_TYPE, {prog, line, int(' ')});
      return nullptr;
    }
    char ch = t[j++];
    PType type;
    bool is_signed = true;
    switch (ch) {
      case 'c':
      case 'C':
        type = PType::Char, is_signed = false;
        break;
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        // Only d and i are signed; o, u, x and X take the same sizes but are widened with zeros.
        is_signed = ch == 'd' || ch == 'i';
        type = c.length == "h"    ? PType::Short
               : c.length == "l"  ? PType::Long
               : c.length == "ll" ? PType::LongLong
               : c.length == "L"  ? PType::LongLong
                                  : PType::Int;
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
        // A plain "%f" means an 8-byte double in the record. Only "h" selects the 4-byte float,
        // and "l" changes nothing.
        type = c.length == "h" ? PType::Float : c.length == "L" ? PType::LongDouble : PType::Double;
        break;
      case 's':
      case 'S':
        type = PType::String;
        break;
      case 'p':
        type = PType::Pointer, is_signed = false;
        break;
      case 'r':
        type = PType::Handle;
        break;
      case 'z':
        type = PType::Rest;
        break;
      default:
        error(TRC_FMT_TYPE, {prog, line, int(static_cast<unsigned char>(ch))});
        return nullptr;
    }
    c.conv = ch;
    c.len = j - i;
    // The value takes its parameter before its own stars, unlike printf: "%*.*f" uses parameter 0
    // for the value, 1 for the width and 2 for the precision. The limit is tested before set_param
    // so that no index passes 127.
    if (!f->numbered) {
      c.param = next++;
      if (c.width_param == -2) c.width_param = next++;
      if (c.prec_param == -2) c.prec_param = next++;
      if (next > kMaxParams) return too_many();
    }
    set_param(c.param, type, is_signed);
    if (c.width_param >= 0) set_param(c.width_param, PType::Int, true);
    if (c.prec_param >= 0) set_param(c.prec_param, PType::Int, true);
    f->convs.push_back(std::move(c));
    i = j;
  }
  // Data is cut parameter by parameter, so a gap would leave one of unknown size: "%1$d %3$d" is
  // refused with parameter 2 reported. Formats without numbers cannot have gaps.
  if (f->numbered) {
    for (int k = 0; k <= highest; ++k) {
      if (!used[size_t(k)]) {
        error(TRC_FMT_UNREF, {prog, line, k + 1});
        return nullptr;
      }
    }
  }
  // Without any conversion highest is still -1, which leaves no parameters.
  f->params.resize(size_t(highest + 1));
  // Must come last, because t is a reference to text.
  f->text = std::move(text);
  return f;
}

// Walks the parameters in order and stops at the first one that does not fit, leaving it and the
// later ones not present. The bytes reported as used then end after the last value taken, without
// the padding before the failed one.
std::vector<Value> cut_packed(const Format& f, const uint8_t* data, size_t n, bool is64,
                              size_t& used) {
  std::vector<Value> v(f.params.size());
  size_t off = 0;
  for (size_t k = 0; k < f.params.size(); ++k) {
    const Param& p = f.params[k];
    size_t a = param_align(p.type, is64);
    // Rounds up to the alignment, counted from the start of data: a Char at 0 leaves off at 1, so
    // a following Int is read at (1 + 3) / 4 * 4 = 4 and off becomes 8.
    size_t at = (off + a - 1) / a * a;
    if (at > n) break;
    // Takes all that is left, so a sized or string parameter after it finds no data.
    if (p.type == PType::Rest) {
      v[k].present = true;
      off = n;
      continue;
    }
    if (p.type == PType::String) {
      const void* z = memchr(data + at, 0, n - at);
      // A string without its terminating zero byte counts as cut short and ends the walk.
      if (!z) break;
      size_t len = size_t(static_cast<const uint8_t*>(z) - (data + at));
      v[k].present = true;
      v[k].is_text = true;
      v[k].text.assign(reinterpret_cast<const char*>(data + at), len);
      off = at + len + 1;
      continue;
    }
    if (!read_fixed(p, data + at, n - at, is64, v[k])) break;
    off = at + param_size(p.type, is64);
  }
  used = off;
  return v;
}

// Each parameter has its own block, so no alignment applies and a block that is too short costs
// just its own value. Parameters beyond the last block stay not present.
std::vector<Value> cut_blocks(const Format& f, const std::vector<Block>& blocks, bool is64) {
  std::vector<Value> v(f.params.size());
  for (size_t k = 0; k < f.params.size() && k < blocks.size(); ++k) {
    const Param& p = f.params[k];
    const Block& b = blocks[k];
    if (p.type == PType::Rest) {
      v[k].present = true;
    } else if (p.type == PType::String) {
      const void* z = memchr(b.data, 0, b.size);
      // Here the block's size bounds the string, so a missing zero byte is accepted and the whole
      // block is taken, unlike in cut_packed.
      size_t len = z ? size_t(static_cast<const uint8_t*>(z) - b.data) : b.size;
      v[k].present = v[k].is_text = true;
      v[k].text.assign(reinterpret_cast<const char*>(b.data), len);
    } else {
      read_fixed(p, b.data, b.size, is64, v[k]);
    }
  }
  return v;
}

bool has_rest(const Format& f) {
  return std::any_of(f.convs.begin(), f.convs.end(), [](const Conv& c) { return c.conv == 'z'; });
}

void format_parms(const Format& f, const std::vector<Value>& values, bool is64, Output& out) {
  const std::string& t = f.text;
  size_t at = 0;
  // An index of -1 means the conversion has no such star, which is not the same as a missing
  // value.
  auto missing = [&](int p) {
    return p >= 0 && (size_t(p) >= values.size() || !values[size_t(p)].present);
  };
  for (const Conv& c : f.convs) {
    out.text(std::string_view(t).substr(at, c.pos - at));
    at = c.pos + c.len;
    std::string_view own = std::string_view(t).substr(c.pos, c.len);
    // A conversion without its data is printed as written, for example "%d", so the reader sees
    // where a value was lacking. A "z" has no visible form and leaves nothing.
    if (missing(c.param) || missing(c.width_param) || missing(c.prec_param)) {
      if (c.conv != 'z') out.text(own);
      continue;
    }
    const Param& p = f.params[size_t(c.param)];
    const Value& v = values[size_t(c.param)];
    if (c.conv == 'z') continue;
    if (c.conv == 'r') {
      if (v.raw)
        out.text(handle_text(v.raw));
      else
        out.text(own);
      continue;
    }
    bool numeric = is_numeric_conv(c.conv);
    if (numeric == v.is_text) {  // a value of the other kind (error record templates)
      out.text(own);
      continue;
    }
    // Without flags, width or precision the text needs no formatting and goes out directly. The
    // other string conversions, "%S" among them, are rebuilt below.
    if ((c.conv == 's' || c.conv == 'S') && own == "%s") {
      out.text(v.text);
      continue;
    }
    // The specification is rebuilt instead of copied from the template: B, N and J are not printf
    // flags, and stars are replaced by numbers so that snprintf receives just the value.
    std::string spec = "%";
    for (char fl : c.flags)
      if (fl != 'B' && fl != 'N' && fl != 'J') spec += fl;
    // Turns a star into the number found in the record, limited to 4096 either way: 1000000
    // becomes "4096". Digits written in the template get the same upper limit.
    auto field = [&](const std::string& s, int param) {
      if (s == "*") return std::to_string(clamp_field(long(int32_t(values[size_t(param)].bits))));
      if (s.empty()) return std::string();
      return std::to_string(field_number(s));
    };
    spec += field(c.width, c.width_param);
    // An empty precision keeps its ".", which printf takes as 0, so "%.f" differs from "%f".
    if (c.has_prec) {
      spec += '.';
      spec += field(c.prec, c.prec_param);
    }
    std::string r;
    // The length letters come from the parameter's type, not from the template, so that they match
    // the C type of the argument: "%Ld" is a LongLong and is printed with "lld".
    switch (p.type) {
      case PType::Char:
        r = c_format(spec + "c", int(uint8_t(v.bits)));
        break;
      case PType::Short:
        r = p.is_signed ? c_format(spec + "h" + c.conv, int(int16_t(v.bits)))
                        : c_format(spec + "h" + c.conv, unsigned(uint16_t(v.bits)));
        break;
      case PType::Int:
        r = p.is_signed ? c_format(spec + c.conv, int(int32_t(v.bits)))
                        : c_format(spec + c.conv, unsigned(uint32_t(v.bits)));
        break;
      case PType::Long:
        if (p.is_signed) {
          // A long of a 32-bit record is narrowed before it is widened to this program's own long,
          // so its sign is right on both sides.
          long x = is64 ? long(int64_t(v.bits)) : long(int32_t(v.bits));
          r = c_format(spec + "l" + c.conv, x);
        } else {
          unsigned long x = is64 ? (unsigned long)v.bits : (unsigned long)uint32_t(v.bits);
          r = c_format(spec + "l" + c.conv, x);
        }
        break;
      case PType::LongLong:
        r = p.is_signed ? c_format(spec + "ll" + c.conv, (long long)(v.bits))
                        : c_format(spec + "ll" + c.conv, (unsigned long long)(v.bits));
        break;
      case PType::Float: {
        float x;
        uint32_t b = uint32_t(v.bits);
        memcpy(&x, &b, 4);
        // The bits are copied back into a float first; a variadic call then needs a double.
        r = c_format(spec + c.conv, double(x));
        break;
      }
      case PType::Double:
      case PType::LongDouble: {
        double x;
        memcpy(&x, &v.bits, 8);
        r = c_format(spec + c.conv, x);
        break;
      }
      case PType::String:
        r = c_format(spec + "s", v.text.c_str());
        break;
      case PType::Pointer: {
        uint64_t b = is64 ? v.bits : uint32_t(v.bits);
        r = c_format(spec + "p", reinterpret_cast<void*>(uintptr_t(b)));
        break;
      }
      default:
        break;
    }
    out.text(r);
  }
  // The text after the last conversion, or the whole text when the format has none.
  out.text(std::string_view(t).substr(at));
  out.ch('\n');
}

// ---- template sets ----------------------------------------------------------------------------

Templates::Templates(std::string path, std::string prog)
    : path_(std::move(path)), prog_(std::move(prog)) {}

// Resolves leading "./" and "../" by text alone, without asking the file system. With current
// directory "/a/b", "../x" and "_TST" give "/a/x/_TST.tpl". Such parts further inside the name are
// left as they are.
std::string Templates::file_name(const std::string& dir, std::string_view component) {
  std::string base;
  if (!dir.empty() && dir[0] == '/') {
    base = dir;
  } else {
    char cwd[4096];
    base = getcwd(cwd, sizeof cwd) ? cwd : "";
    std::string_view d = dir;
    while (true) {
      if (d.substr(0, 2) == "./") {
        d.remove_prefix(2);
      } else if (d.substr(0, 3) == "../" || d == "..") {
        d.remove_prefix(d.size() >= 3 ? 3 : 2);
        size_t slash = base.rfind('/');
        // The parent of "/a" is "/", and going up from "/" stays there.
        base = slash == 0 || slash == std::string::npos ? "/" : base.substr(0, slash);
      } else {
        break;
      }
    }
    if (d == ".") d = "";
    if (!d.empty()) {
      if (base.empty() || base.back() != '/') base += '/';
      base += d;
    }
  }
  if (base.empty() || base.back() != '/') base += '/';
  // A component ends at its first zero byte or after four characters; find applies the same rule
  // to its key.
  size_t len = 0;
  while (len < component.size() && len < 4 && component[len]) ++len;
  base.append(component.substr(0, len));
  base += ".tpl";
  return base;
}

Templates::Set& Templates::set_for(const std::string& component) {
  auto it = sets_.find(component);
  if (it != sets_.end()) return it->second;
  // The entry is made before loading, so a component without a template file keeps an empty set
  // and the directories are not searched again for it. Text given to parse_file beforehand creates
  // the entry too, and then no file is loaded.
  Set& s = sets_[component];
  if (component == kBuiltinComponent) {
    auto f = parse_format(kBuiltinStart, 0, -1, 1, prog_);
    if (f) s.formats.push_front(std::move(f));
    s.lines = 1;
  } else {
    load(component, s);
  }
  return s;
}

void Templates::load(const std::string& component, Set&) {
  // A component id is at most four characters of a trace record; one that could climb out
  // of the template directories names no file.
  if (component.find('/') != std::string::npos || component.empty() || component[0] == '\0') return;
  // Goes through the path from left to right and stops at the first directory whose file can be
  // opened; files of later directories are not merged in. Empty parts are skipped, so "a::b" tries
  // a and b.
  size_t start = 0;
  while (start <= path_.size()) {
    size_t colon = path_.find(':', start);
    std::string dir =
        path_.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // One past the end tells the loop that the last part has been taken.
    start = colon == std::string::npos ? path_.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    std::string name = file_name(dir, component);
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::close(fd);
    parse_file(component, text, name);
    return;
  }
}

const Format* Templates::find(std::string_view component, uint32_t id, int block) {
  size_t len = 0;
  while (len < component.size() && len < 4 && component[len]) ++len;
  Set& s = set_for(std::string(component.substr(0, len)));
  // New definitions are put at the front, so the latest of several with the same id and block is
  // found first. The set keeps ownership of the returned format.
  for (const auto& f : s.formats)
    if (f->id == id && f->block == block) return f.get();
  return nullptr;
}

// An entry is an id, an optional ":" and block, and one or more quoted strings that are joined:
// 12:3 "a" "b" gives id 12, block 3 and text "ab". It is stored when the next id or the end of the
// text arrives, since another string may still follow. After most errors reading goes on with what
// comes next.
void Templates::parse_file(const std::string& component, const std::string& t,
                           const std::string& file) {
  Set& set = sets_[component];
  int line = 0;
  size_t i = 0, n = t.size();
  bool pending = false, have_string = false;
  uint32_t id = 0;
  int block = -1;
  std::string ftext;

  // Stops on the line end without taking it, so the main loop counts the line.
  auto skip_line = [&] {
    while (i < n && t[i] != '\n') ++i;
  };
  // Stores the collected entry, if it has both id and text, and clears the state for the next one.
  // Running out of memory costs this entry alone.
  auto finish_entry = [&] {
    if (pending && have_string) {
      try {
        auto f = parse_format(ftext, id, block, line, prog_);
        if (f) set.formats.push_front(std::move(f));
      } catch (const std::bad_alloc&) {
        sys_error(TRC_NOMEM, ENOMEM, {prog_});
      }
    }
    pending = have_string = false;
    ftext.clear();
  };
  // Reads one number of the id; false at the end of the file (message given).
  enum class Num { Ok, Bad, Eof, TooLong };
  auto read_number = [&](uint32_t& value, int eof_msg) {
    size_t start = i;
    while (i < n && strchr(kNumberChars, t[i]) && t[i]) ++i;
    if (i - start > kMaxNumber) {
      error(TRC_TPL_ID_TOO_LONG, {prog_, line, file});
      skip_line();
      return Num::TooLong;
    }
    if (i >= n) {
      error(eof_msg, {prog_, file});
      return Num::Eof;
    }
    std::string num = t.substr(start, i - start);
    // The ending character may be a line end, which the main loop will not see again and so must
    // be counted here.
    if (t[i] == '\n') ++line;
    ++i;  // the character that ends the number
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success.
    errno = 0;
    // Base 0 accepts C notation: "0x1F" is 31 and "010" is 8. In "12ab" the conversion stops at
    // "ab", and the message then shows that remainder.
    unsigned long long v = strtoull(num.c_str(), &end, 0);
    if (*end || errno || v > 0xFFFFFFFFull) {
      error(TRC_TPL_BAD_NUMBER, {prog_, std::string(*end ? end : num.c_str()), line, file});
      return Num::Bad;
    }
    value = uint32_t(v);
    return Num::Ok;
  };

  while (i < n) {
    char c = t[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    if (c == '#') {
      skip_line();
      continue;
    }
    if (is_digit(c)) {
      // The earlier id never got a string: it is reported and dropped, and the new one is read
      // normally. In 5 7 "x" the text belongs to 7.
      if (pending && !have_string) {
        error(TRC_TPL_TWO_IDS, {prog_, line, file});
        pending = false;
      } else {
        finish_entry();
      }
      uint32_t v;
      bool ends_colon;
      Num r = read_number(v, 31);
      if (r == Num::Eof) {
        set.lines = line;
        return;
      }
      if (r != Num::Ok) continue;
      ends_colon = t[i - 1] == ':';
      id = v;
      block = -1;
      if (ends_colon) {
        uint32_t b;
        r = read_number(b, 32);
        if (r == Num::Eof) {
          set.lines = line;
          return;
        }
        if (r != Num::Ok) continue;
        // Limited to the largest int, because 0xFFFFFFFF would otherwise turn into -1, the mark of
        // a record's own format.
        block = int(std::min<uint32_t>(b, 0x7FFFFFFF));
      }
      pending = true;
      continue;
    }
    if (c == '"' && pending) {
      ++i;
      bool closed = false;
      while (i < n) {
        char s = t[i++];
        if (s == '"') {
          closed = true;
          break;
        }
        // A string may run over several lines; the line ends stay in the text and are counted.
        if (s == '\n') ++line;
        if (s == '\\' && i < n) {
          char e = t[i++];
          switch (e) {
            case 'a':
              ftext += '\a';
              break;
            case 'b':
              ftext += '\b';
              break;
            case 'f':
              ftext += '\f';
              break;
            case 'n':
              ftext += '\n';
              break;
            case 'r':
              ftext += '\r';
              break;
            case 't':
              ftext += '\t';
              break;
            case 'v':
              ftext += '\v';
              break;
            case '"':
              ftext += '"';
              break;
            case '?':
              ftext += '?';
              break;
            case '\\':
              ftext += '\\';
              break;
            default:
              // An unknown escape keeps its backslash, so both characters reach the format, and an
              // escaped line end still counts as a line.
              if (e == '\n') ++line;
              ftext += '\\';
              ftext += e;
          }
        } else {
          ftext += s;
        }
        if (ftext.size() > kMaxFormat) break;
      }
      // The limit covers all joined strings of the entry. The entry is dropped whole, since a
      // shortened format could end inside a conversion.
      if (ftext.size() > kMaxFormat) {
        error(TRC_TPL_TOO_LONG, {prog_, line, file});
        pending = have_string = false;
        ftext.clear();
        skip_line();
        continue;
      }
      if (!closed) {
        error(TRC_TPL_EOF_STRING, {prog_, file});
        set.lines = line;
        return;
      }
      have_string = true;
      continue;
    }
    error(TRC_TPL_CHAR, {prog_, int(static_cast<unsigned char>(c)), line, file});
    skip_line();
  }
  // No further id will close the last entry, so it is stored or reported here.
  if (pending && !have_string)
    error(TRC_TPL_TWO_IDS, {prog_, line, file});
  else
    finish_entry();
  set.lines = line;
}

}  // namespace trc
