// qbslogrpt: reports the system-log entry of an identifier from a log file (a syslog file,
// or the error-log file of the error-capture library).
//
//   qbslogrpt <identifier> <log file>
//
// Output, for the first entry of the identifier:
//   1  the entry as a syslog line "Mmm dd HH:MM:SS host resource[pid]: text"
//   2  "\tQERB Error Identifier: <identifier>"
//   3  "\tReference ID: <associated identifier>" (nothing after the blank when none)
//   4  "\tResource: <resource>"
//   5  "\tDetecting Module: <product,file,version,line>"
//   6  "\tDetail Data: <details>"
//   7  the description
// Exit 0 when found, 1 when not.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "common/qk/path.h"
#include "platform/qerb/errlog_line.h"

namespace {

void report(const std::string& first, const std::string& eid, const std::string& assoc,
            const std::string& resource, const std::string& module, const std::string& details,
            const std::string& text) {
  std::printf(
      "%s\n\tQERB Error Identifier: %s\n\tReference ID: %s\n\tResource: %s\n"
      "\tDetecting Module: %s\n\tDetail Data: %s\n%s\n",
      first.c_str(), eid.c_str(), assoc.c_str(), resource.c_str(), module.c_str(), details.c_str(),
      text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qbslogrpt <identifier> <log file>\n");
    return 1;
  }
  std::string eid = argv[1];
  if (eid.size() != 42) return 1;
  std::ifstream in(qk::path(argv[2]));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  for (std::string line; std::getline(in, line);) {
    qb::ErrlogRecord r;
    if (qb::parse_errlog_line(line, &r)) {
      if (r.eid != eid) continue;
      time_t t = time_t(r.epoch);
      struct tm tm {};
      ::localtime_r(&t, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
      std::string pid = r.process.substr(
          r.process.find('[') == std::string::npos ? r.process.size() : r.process.find('['));
      std::string res = r.resource.empty() ? "-" : r.resource;
      std::string first = std::string(stamp) + " " + host + " " + res + pid + ": " + r.text;
      report(first, r.eid, r.assoc, r.resource,
             r.product + "," + r.file + "," + r.version + "," + std::to_string(r.line), r.details,
             r.text);
      return 0;
    }
    // A syslog line written by the library: "... tag[pid]: QERB <eid> <assoc> <res>: text".
    size_t q = line.find("QERB " + eid + " ");
    if (q == std::string::npos) continue;
    std::string rest = line.substr(q + 5 + eid.size() + 1);
    std::string assoc = rest.substr(0, rest.find(' '));
    rest = rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
    size_t colon = rest.find(": ");
    std::string res = colon == std::string::npos ? "" : rest.substr(0, colon);
    std::string text = colon == std::string::npos ? rest : rest.substr(colon + 2);
    report(line, eid, assoc == "-" ? "" : assoc, res == "-" ? "" : res, "", "", text);
    return 0;
  }
  return 1;
}
