// The error-log file and its line layout: one record per line, written by qb_log_error_1 and
// read by the error-log report program and by tests.
//
// A line is the tag "QKERR1" and 17 fields, separated by tabs and ended by a line end:
//   time       local time "YYYY-MM-DD HH:MM:SS.uuuuuu"
//   seq        sequence number, 1 for the first record of the file
//   epoch      seconds since the epoch (the identifier's time)
//   label      template name ("" when the caller gave no template row)
//   templ      template id, "0x%08X" (0x00000000 for a generic record)
//   event      event type 0-6
//   resource, eid, assoc, product, file, version
//   line       line in the detecting file
//   process    "name[pid]"
//   details    decoded detail fields "Label: value; Label: value", or the detail bytes in hex
//   dump       name of the copy of the detail data file, or ""
//   text       the system-log text
// Backslash, tab, line end and carriage return inside a field are written as \\ \t \n \r.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qb {

// The error-log file (through qk::path()).
constexpr const char* kErrlogPath = "/var/adm/qk/errlog";
std::string errlog_path();

struct ErrlogRecord {
  std::string time;
  uint64_t seq = 0;
  int64_t epoch = 0;
  std::string label;
  uint32_t templ = 0;
  int event = 0;
  std::string resource;
  std::string eid;
  std::string assoc;
  std::string product;
  std::string file;
  std::string version;
  int line = 0;
  std::string process;
  std::string details;
  std::string dump;
  std::string text;
};

// The line for a record, with its line end.
std::string encode_errlog_line(const ErrlogRecord& r);
// Parses one line (with or without its line end). False for a line of another layout or
// with a field that is not a number where one belongs.
bool parse_errlog_line(std::string_view line, ErrlogRecord* out);

}  // namespace qb
