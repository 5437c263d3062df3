#include "cli/vk/audrec/audrec_core.h"

#include <getopt.h>
#include <nl_types.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "cli/vk/audrec/audrec_msgtbl.h"
#include "cli/vk/lib/vkcli.h"
#include "platform/cu/cu_error.h"
#include "platform/cu/cu_msg.h"

namespace audrec {

const char* const kFieldNames[7] = {"Time",       "Subsystem", "SequenceNumber", "Category",
                                    "TemplateId", "Message",   "NodeName"};

namespace {

// Heading message of each field number.
const int kHeadingMsg[7] = {AUDCMD_H_TIME,     AUDCMD_H_SUBSYSTEM, AUDCMD_H_SEQUENCE,
                            AUDCMD_H_CATEGORY, AUDCMD_H_ID,        AUDCMD_H_DESCRIPTION,
                            AUDCMD_H_NODE};

nl_catd catalog = (nl_catd)-1;
bool opened = false;

nl_catd cat() {
  if (!opened) {
    opened = true;
    do {
      errno = 0;
      catalog = cu_catopen_1(nullptr, "ZOV.AuditRM.cat", NL_CAT_LOCALE);
    } while (catalog == (nl_catd)-1 && errno == EINTR);
  }
  return catalog;
}

std::string spaces(int n) { return n > 0 ? std::string(size_t(n), ' ') : std::string(); }

// `s` padded with spaces to `width` display columns.
std::string padded(const std::string& s, int width) { return s + spaces(width - displayWidth(s)); }

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t nl = s.find('\n', from);
    out.push_back(s.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  // A text that ends in a newline has no further line after it.
  if (out.size() > 1 && out.back().empty()) out.pop_back();
  return out;
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof buf - 1));
}

}  // namespace

Command commandOf(const char* argv0) {
  const char* base = argv0 ? std::strrchr(argv0, '/') : nullptr;
  base = base ? base + 1 : (argv0 ? argv0 : "");
  if (std::strcmp(base, "showlogrec") == 0) return Command::kShow;
  if (std::strcmp(base, "droplogrec") == 0) return Command::kDrop;
  return Command::kOther;
}

std::string text(int number) {
  const char* t = nullptr;
  // A catalog read interrupted by a signal is tried again.
  do {
    errno = 0;
    t = cu_msgtbl_get_1(cat(), &cu_msgset_AuditCmd_set, number);
  } while (t && errno == EINTR &&
           std::strcmp(t, cu_msgtbl_default_1(&cu_msgset_AuditCmd_set, number)) == 0);
  return t ? t : "Missing message in catalog.";
}

std::string message(int number, const std::vector<Insert>& inserts) {
  std::string format = text(number);
  std::vector<cu_error_arg_t> args(inserts.size());
  for (size_t i = 0; i < inserts.size(); ++i) {
    if (inserts[i].isNumber) {
      args[i].cu_arg_type = CU_ERROR_ARG_LONG_LONG;
      args[i].cu_arg_value.cu_arg_long_long = inserts[i].number;
    } else {
      args[i].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
      args[i].cu_arg_value.cu_arg_char_str = const_cast<char*>(inserts[i].text.c_str());
    }
  }
  char* out = nullptr;
  if (cu_fmt_errmsg_1(format.c_str(), args.data(), unsigned(args.size()), &out) != 0 || !out) {
    // A catalog text that does not fit its inserts: the compiled-in text does.
    cu_rel_errmsg_1(out);
    out = nullptr;
    const char* def = cu_msgtbl_default_1(&cu_msgset_AuditCmd_set, number);
    if (cu_fmt_errmsg_1(def, args.data(), unsigned(args.size()), &out) != 0 || !out) {
      cu_rel_errmsg_1(out);
      return def;
    }
  }
  std::string s = out;
  cu_rel_errmsg_1(out);
  return s;
}

void closeCatalog() {
  if (opened && catalog != (nl_catd)-1) cu_catclose_1(catalog);
  opened = false;
  catalog = (nl_catd)-1;
}

// ---- options ------------------------------------------------------------------------------------

int parseArgs(int argc, char** argv, Options* o, std::string* out, std::string* err) {
  o->command = commandOf(argv[0]);
  bool show = o->command != Command::kDrop;
  o->program = show ? "showlogrec" : "droplogrec";
  int usage = show ? AUDCMD_USAGE_SHOW : AUDCMD_USAGE_DROP;
  int status = 0;
  bool nodesGiven = false;
  opterr = 0;
  optind = 0;
  int c;
  while ((c = getopt(argc, argv, show ? "ahn:s:S:xl" : "ahn:s:S:V")) != -1) {
    switch (c) {
      case 'a':
        o->all = true;
        break;
      case 'h':
        o->help = true;
        break;
      case 'l':
        o->longForm = true;
        break;
      case 'x':
        o->headings = false;
        break;
      case 'V':
        o->verbose = true;
        break;
      case 'n': {
        nodesGiven = true;
        std::string list = optarg;
        size_t from = 0;
        for (;;) {
          size_t comma = list.find(',', from);
          std::string name =
              list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
          if (!name.empty()) o->nodes.push_back(name);
          if (comma == std::string::npos) break;
          from = comma + 1;
        }
        break;
      }
      case 's':
        o->haveSelection = true;
        o->selection = optarg;
        break;
      case 'S':
        o->subsystem = optarg;
        break;
      default:
        status = VKCLI_EXIT_FLAG;
    }
  }
  if (status == 0 && o->all && nodesGiven) {
    *err += message(AUDCMD_A_AND_N, {o->program});
    status = VKCLI_EXIT_INPUT;
  }
  if (status == 0 && !o->help && !show && !o->haveSelection) status = VKCLI_EXIT_INPUT;
  if (status == 0 && !o->help && show) {
    int operands = argc - optind;
    if (operands == 1 && std::strcmp(argv[optind], "*") == 0) {
      o->star = true;
    } else {
      for (int i = optind; i < argc && status == 0; ++i) {
        const char* name = argv[i];
        auto at = std::find_if(std::begin(kFieldNames), std::end(kFieldNames),
                               [&](const char* f) { return std::strcmp(f, name) == 0; });
        if (at == std::end(kFieldNames)) {
          // One line that also names the fields it may be.
          std::string names;
          for (const char* f : kFieldNames) names += std::string(names.empty() ? "" : ", ") + f;
          std::string m = message(AUDCMD_BAD_OPERAND, {o->program, name});
          while (!m.empty() && m.back() == '\n') m.pop_back();
          *err += m + " " + message(AUDCMD_FIELD_NAMES, {names});
          status = VKCLI_EXIT_INPUT;
        } else {
          o->columns.push_back(int(at - std::begin(kFieldNames)));
        }
      }
    }
  }
  if (status != 0 || o->help) {
    *out += text(usage);
    if (o->help) *out += text(show ? AUDCMD_HELP_SHOW : AUDCMD_HELP_DROP);
    return status;
  }
  return -1;
}

std::vector<int> defaultColumns(const Options& o, bool domain) {
  std::vector<int> c =
      o.star ? std::vector<int>{kTime, kSubsystem, kCategory, kTemplateId, kSequence, kMessage}
             : std::vector<int>{kTime, kSubsystem, kCategory, kMessage};
  if (domain) c.insert(c.begin(), kNodeName);
  return c;
}

// ---- selections ---------------------------------------------------------------------------------

int rewriteSelection(const std::string& prog, const std::string& in, const std::tm& now,
                     std::string* out, std::string* err) {
  std::string result;
  if (in.find('#') == std::string::npos) {
    result = in;
  } else {
    bool inString = false;
    for (size_t i = 0; i < in.size(); ++i) {
      char c = in[i];
      if (c == '"') {
        bool escaped = i > 0 && in[i - 1] == '\\';
        // Outside a string two backslashes are a backslash, not an escape of the quote.
        if (!inString && escaped && i > 1 && in[i - 2] == '\\') escaped = false;
        if (!escaped) inString = !inString;
        result += c;
        continue;
      }
      if (c != '#' || inString) {
        result += c;
        continue;
      }
      size_t p = i + 1;
      bool relative = p < in.size() && in[p] == '-';
      if (relative) ++p;
      size_t start = p;
      while (p < in.size() && p - start < 12 && in[p] >= '0' && in[p] <= '9') ++p;
      size_t n = p - start;
      if (n != 2 && n != 4 && n != 6 && n != 8 && n != 12) {
        *err += message(AUDCMD_ODD_DATE, {prog});
        return VKCLI_EXIT_INPUT;
      }
      auto part = [&](size_t at, size_t len) {
        return std::atoi(in.substr(start + at, len).c_str());
      };
      std::tm t = now;
      t.tm_sec = 0;
      t.tm_isdst = -1;
      if (relative) {
        t.tm_mon -= part(0, 2);
        if (n >= 4) t.tm_mday -= part(2, 2);
        if (n >= 6) t.tm_hour -= part(4, 2);
        if (n >= 8) t.tm_min -= part(6, 2);
        if (n >= 12) t.tm_year -= part(8, 4);
      } else {
        t.tm_mon = part(0, 2) - 1;
        t.tm_mday = n >= 4 ? part(2, 2) : 1;
        t.tm_hour = n >= 6 ? part(4, 2) : 0;
        t.tm_min = n >= 8 ? part(6, 2) : 0;
        if (n >= 12) t.tm_year = part(8, 4) - 1900;
      }
      time_t when = -1;
      bool ok = t.tm_mon >= 0 && t.tm_mon <= 11 && t.tm_mday >= 0 && t.tm_mday <= 31 &&
                t.tm_hour >= 0 && t.tm_hour <= 23 && t.tm_min >= 0 && t.tm_min <= 59 &&
                t.tm_year >= 0;
      if (ok) {
        errno = 0;
        when = mktime(&t);
        ok = !(when == time_t(-1) && errno != 0);
      }
      if (!ok) {
        *err += message(AUDCMD_BAD_TIME, {prog});
        return VKCLI_EXIT_INPUT;
      }
      result += fmt("0x%016llx", static_cast<unsigned long long>(int64_t(when) * 1000000));
      i = p - 1;
    }
  }
  if (result.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return VKCLI_EXIT_INPUT;
  *out = categoryNamesAsNumbers(result);
  return 0;
}

std::string categoryNamesAsNumbers(const std::string& in) {
  std::string out;
  char quote = 0;
  auto word = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  static const std::string kName = "Category";
  for (size_t i = 0; i < in.size();) {
    char c = in[i];
    if (quote) {
      out += c;
      if (c == '\\' && i + 1 < in.size()) {
        out += in[i + 1];
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      out += c;
      ++i;
      continue;
    }
    bool starts = in.compare(i, kName.size(), kName) == 0 && (i == 0 || !word(in[i - 1])) &&
                  (i + kName.size() == in.size() || !word(in[i + kName.size()]));
    if (!starts) {
      out += c;
      ++i;
      continue;
    }
    // Category, blanks, == or !=, blanks, then 'Info' or 'Error' (either quote, any case).
    size_t p = i + kName.size();
    while (p < in.size() && (in[p] == ' ' || in[p] == '\t')) ++p;
    bool op = in.compare(p, 2, "==") == 0 || in.compare(p, 2, "!=") == 0;
    size_t q = op ? p + 2 : p;
    while (op && q < in.size() && (in[q] == ' ' || in[q] == '\t')) ++q;
    std::string value;
    size_t end = q;
    if (op && q < in.size() && (in[q] == '\'' || in[q] == '"')) {
      size_t close = in.find(in[q], q + 1);
      if (close != std::string::npos) {
        value = in.substr(q + 1, close - q - 1);
        end = close + 1;
      }
    }
    for (char& v : value) v = char(std::tolower(static_cast<unsigned char>(v)));
    if (value == "info" || value == "error") {
      out += in.substr(i, q - i) + (value == "info" ? "0" : "1");
      i = end;
      continue;
    }
    out += in.substr(i, kName.size());
    i += kName.size();
  }
  return out;
}

std::string quoted(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// ---- records ------------------------------------------------------------------------------------

bool recordValid(const qk_structured_data_t* r) {
  static const qk_data_type_t kTypes[6] = {QK_INT64,  QK_CHAR_PTR, QK_INT64,
                                           QK_UINT32, QK_UINT32,   QK_CHAR_PTR};
  if (r == nullptr || r->count < 6) return false;
  for (int i = 0; i < 6; ++i)
    if (r->elements[i].data_type != kTypes[i]) return false;
  return r->elements[5].value.ptr_char != nullptr;
}

int displayWidth(const std::string& s) {
  std::mbstate_t st{};
  const char* p = s.c_str();
  size_t n = std::mbsrtowcs(nullptr, &p, 0, &st);
  if (n == size_t(-1)) return int(s.size());
  std::wstring w(n, L'\0');
  p = s.c_str();
  st = std::mbstate_t{};
  std::mbsrtowcs(w.data(), &p, n, &st);
  int width = wcswidth(w.c_str(), n);
  return width < 0 ? int(s.size()) : width;
}

std::string timeText(time_t seconds) {
  std::tm t{};
  if (localtime_r(&seconds, &t) == nullptr) return "";
  char buf[50];
  size_t n = std::strftime(buf, sizeof buf, "%x %X", &t);
  return std::string(buf, n);
}

// ---- layout -------------------------------------------------------------------------------------

Layout::Layout(const Options& o, std::vector<int> columns, const std::string& nowText)
    : columns_(std::move(columns)), headingsOn_(o.headings), nodesGiven_(!o.nodes.empty()) {
  info_ = text(AUDCMD_INFO);
  error_ = text(AUDCMD_ERROR);
  headings_.resize(7);
  widths_.resize(7);
  for (int f = 0; f < 7; ++f) {
    headings_[f] = text(kHeadingMsg[f]);
    widths_[f] = displayWidth(headings_[f]);
  }
  widths_[kTime] = std::max(widths_[kTime], displayWidth(nowText));
  widths_[kSubsystem] = std::max(widths_[kSubsystem], 8);
  widths_[kSequence] = std::max(widths_[kSequence], 18);
  widths_[kCategory] = std::max({widths_[kCategory], displayWidth(info_), displayWidth(error_)});
  widths_[kTemplateId] = std::max(widths_[kTemplateId], 3);
  widths_[kMessage] = !columns_.empty() && columns_.back() == kMessage ? 4096 : 80;
  if (!nodesGiven_) {
    widths_[kNodeName] = 13;
  } else {
    size_t longest = 0;
    for (const auto& n : o.nodes) longest = std::max(longest, n.size());
    widths_[kNodeName] = std::max(std::max(widths_[kNodeName], 2), int(longest) + 1);
  }
  for (int f : columns_) widestHeading_ = std::max(widestHeading_, displayWidth(headings_[f]));
}

std::string Layout::headingLine() const {
  std::string s;
  for (size_t i = 0; i < columns_.size(); ++i) {
    int f = columns_[i];
    s += i + 1 < columns_.size() ? padded(headings_[f], widths_[f] + 1) : headings_[f];
  }
  return s + "\n";
}

std::string Layout::column(int f, const qk_structured_data_t* r, const std::string& line,
                           const std::string& node) const {
  const qk_sd_element_t* e = r->elements;
  int w = widths_[f];
  switch (f) {
    case kTime:
      return padded(timeText(time_t(e[0].value.val_int64 / 1000000)), w);
    case kSubsystem:
      return fmt("%*.*s", w, w, e[1].value.ptr_char ? e[1].value.ptr_char : "");
    case kSequence:
      return fmt("0x%016llx", static_cast<unsigned long long>(e[2].value.val_int64));
    case kCategory:
      return padded(e[3].value.val_uint32 == 0 ? info_ : error_, w);
    case kTemplateId:
      return fmt("%*.*d", w, w, int(e[4].value.val_uint32));
    case kMessage:
      return columns_.back() == kMessage ? line : fmt("%-80.80s", line.c_str());
    default: {
      std::string n = node.substr(0, size_t(std::max(0, w - 1)));
      return padded(n, w);
    }
  }
}

std::string Layout::tabular(const qk_structured_data_t* r, const std::string& message,
                            const std::string& node) {
  std::string s;
  if (!printed_) {
    if (nodesGiven_) widths_[kNodeName] = std::max(widths_[kNodeName], int(node.size()) + 1);
    if (headingsOn_) s += headingLine();
    printed_ = true;
  }
  std::vector<std::string> ls = lines(message);
  int at = 0, messageAt = -1;
  for (int f : columns_) {
    if (f == kMessage) messageAt = at;
    s += column(f, r, ls[0], node) + " ";
    at += widths_[f] + 1;
  }
  s += "\n";
  if (messageAt >= 0) {
    for (size_t i = 1; i < ls.size(); ++i)
      s += spaces(messageAt) +
           (columns_.back() == kMessage ? ls[i] : fmt("%-80.80s", ls[i].c_str())) + "\n";
  }
  return s;
}

std::string Layout::longForm(const qk_structured_data_t* r, const std::string& message,
                             const std::string& node, const TemplateInfo& t) const {
  int label = std::max(widestHeading_, t.widest);
  std::string indent = spaces(label + 1);
  auto multi = [&](const std::string& text) {
    std::vector<std::string> ls = lines(text);
    std::string s = ls[0];
    for (size_t i = 1; i < ls.size(); ++i) s += "\n" + indent + ls[i];
    return s;
  };
  const qk_sd_element_t* e = r->elements;
  std::string s;
  for (int f : columns_) {
    s += padded(headings_[f], label + 1) + "= ";
    switch (f) {
      case kTime: {
        int64_t us = e[0].value.val_int64;
        int64_t sec = us / 1000000, frac = us % 1000000;
        if (frac < 0) frac += 1000000, --sec;
        s += timeText(time_t(sec)) + " " + fmt("%.6u", unsigned(frac));
        break;
      }
      case kSubsystem:
        s += e[1].value.ptr_char ? e[1].value.ptr_char : "";
        break;
      case kSequence:
        s += fmt("0x%016llx", static_cast<unsigned long long>(e[2].value.val_int64));
        break;
      case kCategory:
        s += e[3].value.val_uint32 == 0 ? info_ : error_;
        break;
      case kTemplateId:
        s += fmt("%*.*d", widths_[kTemplateId], widths_[kTemplateId], int(e[4].value.val_uint32));
        break;
      case kMessage:
        s += multi(message);
        break;
      default:
        s += node;
    }
    s += "\n";
  }
  for (size_t i = 0; i < t.fields.size(); ++i) {
    if (t.fields[i].type != QK_CHAR_PTR) continue;
    s += padded(t.fields[i].label, label + 1) + "= ";
    size_t at = 6 + size_t(t.inserts) + i;
    if (at < r->count && r->elements[at].data_type == QK_CHAR_PTR && r->elements[at].value.ptr_char)
      s += multi(r->elements[at].value.ptr_char);
    s += "\n";
  }
  return s + "\n";
}

}  // namespace audrec
