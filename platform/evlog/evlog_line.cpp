/*
 * Turns a log entry into one line of text and back. encode_line puts a tab before each escaped
 * field, so a raw tab in the line is a separator, and parse_line can split at tabs before it
 * unescapes. Both sides share the escape mode and the field order, so a change to one needs the
 * same change in the other.
 */
#include "platform/evlog/evlog_line.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/qk/line_escape.h"
#include "common/qk/path.h"
#include "platform/evlog/evlog.h"

namespace evlog {
namespace {

constexpr std::string_view kTag = "EVLOG1";
// Counts the tag, so a line has 15 fields after it.
constexpr size_t kFields = 16;

// Takes the whole string or fails: "" and "12x" are refused.
bool to_int(const std::string& s, int* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end || v < INT32_MIN || v > INT32_MAX) return false;
  *out = int(v);
  return true;
}

}  // namespace

std::string log_path() { return qk::path(EVLOG_LOG_FILE); }

std::string escape_field(std::string_view s) {
  std::string out;
  qk::escape_field(s, qk::LineEscape::kControls, &out);
  return out;
}

bool unescape_field(std::string_view s, std::string* out) {
  return qk::unescape_field(s, qk::LineEscape::kControls, out);
}

std::string encode_line(const Entry& e) {
  char node[32], set[16], number[16], type[16], line[16];
  std::snprintf(node, sizeof node, "0x%016" PRIx64, e.node);
  std::snprintf(set, sizeof set, "%d", e.set);
  std::snprintf(number, sizeof number, "%d", e.number);
  std::snprintf(type, sizeof type, "%d", e.type);
  std::snprintf(line, sizeof line, "%d", e.line);
  // The empty last element fills the place counted for the tag; the loop stops before it.
  const std::string_view fields[kFields] = {
      e.time, node,   e.process, e.component, e.package, e.catalog, set,    number,
      type,   e.file, line,      e.sccs,      e.templ,   e.eid,     e.text, {}};
  std::string out(kTag);
  for (size_t i = 0; i + 1 < kFields; ++i) {
    out += '\t';
    out += escape_field(fields[i]);
  }
  out += '\n';
  return out;
}

bool parse_line(std::string_view line, Entry* e) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    std::string v;
    if (!unescape_field(line.substr(start, tab == std::string_view::npos ? tab : tab - start), &v))
      return false;
    f.push_back(std::move(v));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (f.size() != kFields || f[0] != kTag) return false;
  // Filled first and moved at the end, so a refused line leaves *e unchanged.
  Entry r;
  r.time = f[1];
  char* end = nullptr;
  r.node = std::strtoull(f[2].c_str(), &end, 16);
  // "0x" and 16 digits make 18 characters; shorter forms are refused even if the number is valid.
  if (f[2].size() != 18 || *end) return false;
  r.process = f[3];
  r.component = f[4];
  r.package = f[5];
  r.catalog = f[6];
  if (!to_int(f[7], &r.set) || !to_int(f[8], &r.number) || !to_int(f[9], &r.type) ||
      !to_int(f[11], &r.line))
    return false;
  r.file = f[10];
  r.sccs = f[12];
  r.templ = f[13];
  r.eid = f[14];
  r.text = f[15];
  *e = std::move(r);
  return true;
}

}  // namespace evlog
