/*
 * Turns an error-log record into one tab-separated text line and back. The encoder escapes each
 * field, so a raw tab in the line is a separator; the parser must therefore split on tabs first
 * and unescape the parts afterwards. Both sides know the fields by position alone, so a field
 * added or moved in one has to change in the other and in the field count.
 */
#include "platform/qerb/errlog_line.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/qk/line_escape.h"
#include "common/qk/path.h"

namespace qb {

std::string errlog_path() { return qk::path(kErrlogPath); }

namespace {

constexpr const char* kTag = "QKERR1";
constexpr size_t kFields = 17;

void put(std::string& out, std::string_view s) {
  out += '\t';
  qk::escape_field(s, qk::LineEscape::kSeparators, &out);
}

bool unescape(std::string_view s, std::string* out) {
  return qk::unescape_field(s, qk::LineEscape::kSeparators, out);
}

bool to_i64(const std::string& s, int base, int64_t* v) {
  // strtoll would turn an empty string into 0 with end on the zero byte, so this test is what
  // rejects it.
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success.
  errno = 0;
  long long x = std::strtoll(s.c_str(), &end, base);
  if (errno != 0 || *end != '\0') return false;
  *v = x;
  return true;
}

}  // namespace

std::string encode_errlog_line(const ErrlogRecord& r) {
  std::string out = kTag;
  char templ[16];
  // The zero padding gives the ten characters the parser insists on: 7 becomes "0x00000007".
  std::snprintf(templ, sizeof templ, "0x%08X", r.templ);
  put(out, r.time);
  put(out, std::to_string(r.seq));
  put(out, std::to_string(r.epoch));
  put(out, r.label);
  put(out, templ);
  put(out, std::to_string(r.event));
  put(out, r.resource);
  put(out, r.eid);
  put(out, r.assoc);
  put(out, r.product);
  put(out, r.file);
  put(out, r.version);
  put(out, std::to_string(r.line));
  put(out, r.process);
  put(out, r.details);
  put(out, r.dump);
  put(out, r.text);
  out += '\n';
  return out;
}

bool parse_errlog_line(std::string_view line, ErrlogRecord* out) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  // Adjacent tabs still push an empty part, so a line with empty fields has its 18 parts.
  if (parts.size() != kFields + 1 || parts[0] != kTag) return false;
  std::string f[kFields];
  for (size_t i = 0; i < kFields; ++i)
    if (!unescape(parts[i + 1], &f[i])) return false;
  ErrlogRecord r;
  int64_t v = 0;
  r.time = f[0];
  if (!to_i64(f[1], 10, &v) || v < 0) return false;
  r.seq = uint64_t(v);
  if (!to_i64(f[2], 10, &r.epoch)) return false;
  r.label = f[3];
  if (f[4].size() != 10 || f[4].compare(0, 2, "0x") != 0 || !to_i64(f[4].substr(2), 16, &v))
    return false;
  r.templ = uint32_t(v);
  if (!to_i64(f[5], 10, &v)) return false;
  r.event = int(v);
  r.resource = f[6];
  r.eid = f[7];
  r.assoc = f[8];
  r.product = f[9];
  r.file = f[10];
  r.version = f[11];
  if (!to_i64(f[12], 10, &v)) return false;
  r.line = int(v);
  r.process = f[13];
  r.details = f[14];
  r.dump = f[15];
  r.text = f[16];
  *out = std::move(r);
  return true;
}

}  // namespace qb
