// The log file of the logging library and its line layout: one entry per line, written by
// evlog_rec and read by tests and by anyone who reports on the log.
//
// A line is the tag "EVLOG1" and 16 fields, separated by tabs and ended by a line end:
//   time       local time "YYYY-MM-DD HH:MM:SS.uuuuuu"
//   node       the node id, "0x%016llx"
//   process    "name[pid]"
//   component, package, catalog
//   set        the catalog set
//   number     the message number
//   type       1 error, 2 warning, 4 information
//   file, line, sccs   the reporting place and its source version text
//   template   the error-log template id "0x%08X" (error and warning entries), else ""
//   eid        the identifier of the entry's error-log record, else ""
//   text       the message text without its final line end
// Inside a field a backslash, tab, line end and carriage return are written as \\ \t \n \r,
// any other control byte as \xHH, so that no text can make a line or a field of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace evlog {

struct Entry {
  std::string time;
  uint64_t node = 0;
  std::string process;
  std::string component;
  std::string package;
  std::string catalog;
  int set = 0;
  int number = 0;
  int type = 0;
  std::string file;
  int line = 0;
  std::string sccs;
  std::string templ;
  std::string eid;
  std::string text;
};

// The log file, resolved through qk::path().
std::string log_path();

// The line of an entry, line end included.
std::string encode_line(const Entry& e);
// Reads one line (with or without its line end). False when it is not an entry line.
bool parse_line(std::string_view line, Entry* e);

// The escaping of one field, and its reverse (false for a malformed escape).
std::string escape_field(std::string_view s);
bool unescape_field(std::string_view s, std::string* out);

}  // namespace evlog
