/*
 * Prints one catalog message, or the default text given on the command line, with arguments put
 * in. msgshow_main reads the words from left to right, looks the text up, and hands it to render,
 * which scans it once and appends to a string. Backslash sequences are read only in a default
 * text. The codes render returns are also the numbers of the command's own messages, so a failure
 * goes straight to print_own. The locale must be prepared first, since the character lengths and
 * the catalog search depend on it.
 */
#include "tools/msgshow/msgshow.h"

#include <nl_types.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/cu/cu_msg.h"
#include "tools/msgshow/msgshow_msgtbl.h"

namespace msgshow {
namespace {

// Plain ranges instead of the ctype functions: the locale plays no part, and a negative char is
// allowed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}

// "dddd-ddd" at position i.
bool message_number_at(const std::string& t, size_t i) {
  if (i + 8 > t.size()) return false;
  for (size_t k = 0; k < 8; ++k) {
    char c = t[i + k];
    if (k == 4 ? c != '-' : !is_digit(c)) return false;
  }
  return true;
}

// The length of the whole character at position i (an invalid byte counts as one).
size_t char_length(const std::string& t, size_t i) {
  // A fresh state makes each call independent of the last. A null character, an invalid byte and a
  // cut-off character count as one byte, so a caller always moves forward.
  std::mbstate_t st{};
  size_t n = std::mbrlen(t.data() + i, t.size() - i, &st);
  return (n == 0 || n == size_t(-1) || n == size_t(-2)) ? 1 : n;
}

// A backslash sequence of a default text at position i (t[i] is the backslash); returns the
// position after what it consumed.
size_t escape(const std::string& t, size_t i, std::string* out) {
  if (i + 1 >= t.size()) {
    *out += '\\';  // a backslash ending the text stands for itself
    return i + 1;
  }
  char c = t[i + 1];
  switch (c) {
    case 'b':
      *out += '\b';
      return i + 2;
    case 'f':
      *out += '\f';
      return i + 2;
    case 'n':
      *out += '\n';
      return i + 2;
    case 'r':
      *out += '\r';
      return i + 2;
    case 't':
      *out += '\t';
      return i + 2;
    case 'v':
      *out += '\v';
      return i + 2;
    default:
      break;
  }
  if (is_octal(c)) {
    size_t j = i + 1;
    unsigned long value = 0;
    while (j < t.size() && is_octal(t[j])) {
      // Digits are taken without a limit of three, and the value stops growing once it passes 255,
      // so a long run cannot overflow. "\0102" gives 66, "B"; "\400" reaches 256 and stays as the
      // text "400".
      if (value <= 255) value = value * 8 + unsigned(t[j] - '0');
      ++j;
    }
    if (value <= 255)
      *out += char(value);
    else
      out->append(t, i + 1, j - i - 1);  // the backslash is dropped, the digits stay text
    return j;
  }
  if (c == 'x') {
    size_t j = i + 2;
    while (j < t.size() && is_hex(t[j])) ++j;
    size_t n = j - i - 2;
    // Two or four digits make one byte, the low one of four: "\x0042" is "B". With another count
    // only the "x" is written and the digits follow as ordinary text, so "\x414" prints "x414".
    if (n == 2 || n == 4) {
      unsigned value = 0;
      for (size_t k = i + 2; k < j; ++k) value = value * 16 + unsigned(hex_value(t[k]));
      *out += char(value & 0xff);
      return j;
    }
    *out += 'x';
    return i + 2;
  }
  // Copying the character here hides it from render: "\%" becomes a percent sign that starts no
  // conversion.
  size_t n = char_length(t, i + 1);
  out->append(t, i + 1, n);
  return i + 1 + n;
}

// The conversion letters at position j: their length, or 0 when they are not s or ld.
size_t conversion_length(const std::string& t, size_t j) {
  if (j < t.size() && t[j] == 's') return 1;
  if (j + 1 < t.size() && t[j] == 'l' && t[j + 1] == 'd') return 2;
  return 0;
}

void print_own(int number) {
  // What was printed before the error must leave the buffer first, or it could appear after the
  // message.
  std::fflush(stdout);
  std::fputs(cu_msg_text_1(&cu_msgset_msgshow_set, number), stderr);
  std::fputc('\n', stderr);
}

// A decimal number with nothing before or after it.
bool parse_number(const char* s, int* out) {
  // strtol alone would accept leading blanks and an empty string. The test of *end below rejects
  // "3x" and "1.0"; on failure *out keeps its value.
  if (!*s || !(is_digit(*s) || ((*s == '-' || *s == '+') && is_digit(s[1])))) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (*end || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = int(v);
  return true;
}

}  // namespace

int render(const std::string& t, bool from_default, const std::vector<std::string>& args,
           bool keep_ids, std::string* out) {
  enum { kNone, kSequential, kPositional } kind = kNone;
  size_t next = 0;
  bool ids_done = keep_ids;
  size_t i = 0;
  while (i < t.size()) {
    // Tested only at positions the scan reaches in the text itself, so a number inside an argument
    // is never removed.
    if (!ids_done && message_number_at(t, i)) {
      i += 8;
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
      ids_done = true;
      continue;
    }
    char c = t[i];
    if (c == '\\' && from_default) {
      i = escape(t, i, out);
      continue;
    }
    if (c != '%') {
      // Whole characters are copied because in some encodings a later byte can equal "%" or a
      // backslash.
      size_t n = char_length(t, i);
      out->append(t, i, n);
      i += n;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '%') {
      *out += '%';
      i += 2;
      continue;
    }
    size_t j = i + 1;
    unsigned long number = 0;
    while (j < t.size() && is_digit(t[j])) {
      // Growth stops above INT_MAX, so a huge number cannot wrap round to a valid index.
      if (number <= size_t(INT_MAX)) number = number * 10 + unsigned(t[j] - '0');
      ++j;
    }
    size_t index;
    if (j > i + 1) {
      if (j >= t.size() || t[j] != '$') return MSGSHOW_NO_DOLLAR;
      if (kind == kSequential) return MSGSHOW_MIXED;
      kind = kPositional;
      ++j;
      if (number == 0 || number > args.size()) {
        // Wrong letters are reported before a wrong index: "%0$d" is a bad conversion, "%0$s" a
        // bad index.
        if (!conversion_length(t, j)) return MSGSHOW_BAD_CONVERSION;
        return MSGSHOW_BAD_INDEX;
      }
      index = number - 1;
    } else {
      if (kind == kPositional) return MSGSHOW_MIXED;
      kind = kSequential;
      index = next++;
    }
    size_t conv = conversion_length(t, j);
    if (!conv) return MSGSHOW_BAD_CONVERSION;
    if (index >= args.size()) return MSGSHOW_BAD_INDEX;
    *out += args[index];
    i = j + conv;
  }
  return 0;
}

int msgshow_main(int argc, char** argv) {
  cu_prepare_locale_1();
  std::vector<std::string> words(argv + 1, argv + argc);
  size_t at = 0;
  int set = 1;
  bool bad = false;
  // "-s N" or "-sN", before or after the catalog name.
  auto take_set = [&] {
    if (at >= words.size() || words[at].rfind("-s", 0) != 0) return;
    std::string value;
    if (words[at].size() > 2) {
      value = words[at].substr(2);
      at += 1;
    } else if (at + 1 < words.size()) {
      value = words[at + 1];
      at += 2;
    } else {
      bad = true;
      at += 1;
      return;
    }
    if (!parse_number(value.c_str(), &set)) bad = true;
  };
  // Called on both sides of the catalog name; if both give a set, the second counts. After the
  // message number "-s" is an ordinary argument.
  take_set();
  bool have_catalog = at < words.size();
  std::string catalog = have_catalog ? words[at++] : "";
  take_set();
  int number = 0;
  bool have_number = at < words.size();
  if (have_number && !parse_number(words[at++].c_str(), &number)) bad = true;
  if (bad || !have_catalog || !have_number) {
    print_own(MSGSHOW_USAGE);
    return 1;
  }
  bool have_default = at < words.size();
  std::string default_text = have_default ? words[at++] : "";
  std::vector<std::string> args(words.begin() + long(at), words.end());

  // The catalog's text, found as every program of the system finds its catalogs; a catalog
  // that cannot be opened leaves the default.
  static const char kMissing[] = "";
  nl_catd cat = cu_catopen_1(nullptr, catalog.c_str(), NL_CAT_LOCALE);
  const char* found = cu_catgets_1(cat, set, number, kMissing);
  // The address is compared, not the characters: the look-up returns the pointer it was given when
  // it finds no message.
  bool from_default = found == kMissing;
  std::string text;
  if (!from_default) {
    // Copied before the catalog is closed, since the text may lie in the catalog's memory.
    text = found;
  } else if (have_default) {
    text = default_text;
  } else {
    cu_catclose_1(cat);
    print_own(MSGSHOW_NO_DEFAULT);
    return 1;
  }
  cu_catclose_1(cat);

  std::string out;
  // Only the presence of QK_MSGIDS matters; an empty value keeps the numbers too.
  int rc = render(text, from_default, args, std::getenv("QK_MSGIDS") != nullptr, &out);
  // Written by length, because "\0" in a default text puts a null character into the output.
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (rc) {
    print_own(rc);
    return 1;
  }
  // A failed write, such as to a full disk, turns into exit status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace msgshow
