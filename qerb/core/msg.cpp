/*
 * Turns a message number into finished text: the text is looked up in the catalog or the
 * compiled-in tables, then scanned character by character, with each conversion rebuilt from
 * checked parts and applied to one insert. Catalog::print calls format, which calls text and then
 * format_message, and that calls convert once for each conversion that has an insert. Between
 * calls the catalog descriptor is the state kept; open fills it and close resets it.
 */
#include "qerb/core/msg.h"

#include <cstdlib>
#include <cstring>

#include "common/qk/path.h"
#include "platform/cu/cu_msg.h"

namespace qerb {

namespace {

std::string convert(const std::string& head, char conv, const MsgArg* a) {
  // head is "%" + flags + width + "." + precision, built from checked characters only.
  char buf[512];
  std::string f = head;
  switch (conv) {
    case 's': {
      std::string s;
      if (a->kind == MsgArg::kString)
        s = a->s;
      else if (a->kind == MsgArg::kChar)
        s = std::string(1, char(a->i));
      else if (a->kind == MsgArg::kDouble)
        s = std::to_string(a->d);
      else
        s = std::to_string(a->i);
      f += 's';
      // A text insert can be longer than buf, so a first call measures the result and a second
      // writes it. The extra byte is for the terminator, which resize drops again.
      int n = std::snprintf(nullptr, 0, f.c_str(), s.c_str());
      if (n < 0) return s;
      std::string out(size_t(n) + 1, '\0');
      std::snprintf(out.data(), out.size(), f.c_str(), s.c_str());
      out.resize(size_t(n));
      return out;
    }
    case 'c': {
      int c = a->kind == MsgArg::kString ? (a->s.empty() ? 0 : (unsigned char)a->s[0]) : int(a->i);
      f += 'c';
      std::snprintf(buf, sizeof buf, f.c_str(), c);
      return buf;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G': {
      double d = a->kind == MsgArg::kDouble   ? a->d
                 : a->kind == MsgArg::kString ? std::strtod(a->s.c_str(), nullptr)
                                              : double(a->i);
      f += conv;
      std::snprintf(buf, sizeof buf, f.c_str(), d);
      return buf;
    }
    default: {
      // Base 0 lets a text insert carry its own prefix: "0x1F" reads as 31 and "010" as 8.
      long long v = a->kind == MsgArg::kString   ? std::strtoll(a->s.c_str(), nullptr, 0)
                    : a->kind == MsgArg::kDouble ? (long long)a->d
                                                 : a->i;
      // v is a long long whatever length letters the text had, and format_message has skipped
      // those, so the matching ll is put in here. The cast to unsigned restores values above the
      // signed range and makes -1 print as ffffffffffffffff with x.
      f += "ll";
      f += conv;
      if (conv == 'u' || conv == 'o' || conv == 'x' || conv == 'X')
        std::snprintf(buf, sizeof buf, f.c_str(), (unsigned long long)v);
      else
        std::snprintf(buf, sizeof buf, f.c_str(), v);
      return buf;
    }
  }
}

}  // namespace

std::string format_message(const std::string& fmt, const std::vector<MsgArg>& args) {
  std::string out;
  size_t next = 0;  // sequential insert index
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    size_t start = i++;
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // Optional position "N$".
    size_t j = i;
    size_t pos = 0;
    // i stays put until a '$' proves the digits to be a position: in "%2$-16.16s" pos becomes 2
    // and i moves past the '$', while in "%10d" the digits are read again below as a width.
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9' && j - i < 3)
      pos = pos * 10 + size_t(fmt[j++] - '0');
    bool positional = j > i && j < fmt.size() && fmt[j] == '$' && pos > 0;
    if (positional) i = j + 1;
    std::string head = "%";
    while (i < fmt.size() && std::strchr("-+ #0", fmt[i]) && head.size() < 6) head += fmt[i++];
    size_t digits = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9' && digits < 3) {
      head += fmt[i++];
      ++digits;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      head += fmt[i++];
      digits = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9' && digits < 3) {
        head += fmt[i++];
        ++digits;
      }
    }
    while (i < fmt.size() && std::strchr("hlLqjzt", fmt[i])) ++i;
    // A letter outside this list, such as n, never reaches snprintf, and neither does '*'. The
    // character that failed is not consumed: in "%5%d" the "%5" is copied and the next round
    // starts a new conversion at the second '%'.
    if (i >= fmt.size() || !std::strchr("diouxXcseEfgG", fmt[i])) {
      // Not a conversion we know: the text stands as it is.
      out.append(fmt, start, i - start);
      continue;
    }
    char conv = fmt[i++];
    // Positional inserts leave next alone, so "%2$s %s" takes the second insert and then the
    // first.
    size_t idx = positional ? pos - 1 : next++;
    if (idx < args.size()) out += convert(head, conv, &args[idx]);
  }
  return out;
}

std::string qb_get_msgcat_name(const std::string& name) {
  const char* loc = std::getenv("LC_MESSAGES");
  if (loc == nullptr || *loc == '\0') loc = std::getenv("LANG");
  if (loc == nullptr || *loc == '\0') loc = "C";
  std::string l = loc;
  // A refused value goes straight to "C"; LANG is not tried in place of a refused LC_MESSAGES.
  if (l.find('/') != std::string::npos || l.find("..") != std::string::npos) l = "C";
  return qk::path("/usr/lib/nls/msg/") + l + "/" + name;
}

void Catalog::open() {
  // Opening again while a catalog is open would overwrite its descriptor, and it could no longer
  // be closed.
  if (cat_ != (nl_catd)-1) return;
  // LC_MESSAGES, else LANG, else C: the look-up rule of qb_get_msgcat_name, with the locale
  // fallbacks and the refusal of names that would leave the catalog directory.
  cat_ = cu_catopen_1(nullptr, kCatalogName, 0);
}

void Catalog::close() {
  cu_catclose_1(cat_);
  // The reset lets open run again and keeps the destructor's own close from passing the same
  // descriptor twice.
  cat_ = (nl_catd)-1;
}

std::string Catalog::text(int set, int number) const {
  if (const cu_msgtbl_t* t = message_table(set)) return cu_msgtbl_get_1(cat_, t, number);
  return bad_message_text(set);
}

std::string Catalog::format(int set, int number, const std::vector<MsgArg>& args) const {
  return format_message(text(set, number), args);
}

void Catalog::print(FILE* out, int set, int number, const std::vector<MsgArg>& args) const {
  std::string s = format(set, number, args);
  std::fwrite(s.data(), 1, s.size(), out);
  if (out == stderr) std::fflush(out);
}

}  // namespace qerb
