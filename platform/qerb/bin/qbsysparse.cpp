// qbsysparse: tells which log file receives the syslog messages of an identifier's selector.
//
//   qbsysparse <six selector characters> <syslog configuration file>
//
// Prints "<selector>\t<log file>" for the first rule of the configuration whose selector
// takes the facility and priority and whose action is a file. Without such a rule (or
// without a configuration) the error-log file is named: the error-capture library writes
// every record there too. Exit 0, or 1 for a selector that cannot be read.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/qerb/eid.h"
#include "platform/qerb/errlog_line.h"

namespace {

int facility_of(const std::string& n) {
  static const char* names[] = {"kern", "user", "mail", "daemon", "auth",     "syslog",
                                "lpr",  "news", "uucp", "cron",   "authpriv", "ftp"};
  for (int i = 0; i < 12; ++i)
    if (n == names[i]) return i << 3;
  if (n == "security") return 4 << 3;
  if (n.size() == 6 && n.compare(0, 5, "local") == 0 && n[5] >= '0' && n[5] <= '7')
    return (16 + (n[5] - '0')) << 3;
  return -1;
}

int priority_of(const std::string& n) {
  static const char* names[] = {"emerg",   "alert",  "crit", "err",
                                "warning", "notice", "info", "debug"};
  for (int i = 0; i < 8; ++i)
    if (n == names[i]) return i;
  if (n == "panic") return 0;
  if (n == "error") return 3;
  if (n == "warn") return 4;
  return -1;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string p; std::getline(ss, p, sep);) out.push_back(p);
  return out;
}

// Whether one rule's selector field takes the message.
bool takes(const std::string& field, int facility, int priority) {
  bool taken = false;
  for (const auto& sel : split(field, ';')) {
    size_t dot = sel.find('.');
    if (dot == std::string::npos) continue;
    bool fac_ok = false;
    for (const auto& f : split(sel.substr(0, dot), ','))
      if (f == "*" || facility_of(f) == facility) fac_ok = true;
    if (!fac_ok) continue;
    std::string pri = sel.substr(dot + 1);
    if (pri == "none") {
      taken = false;
    } else if (pri == "*") {
      taken = true;
    } else if (pri[0] == '!') {
      std::string p = pri.substr(1);
      bool eq = !p.empty() && p[0] == '=';
      int v = priority_of(eq ? p.substr(1) : p);
      if (v >= 0 && (eq ? priority == v : priority <= v)) taken = false;
    } else if (pri[0] == '=') {
      if (priority_of(pri.substr(1)) == priority) taken = true;
    } else {
      int v = priority_of(pri);
      if (v >= 0 && priority <= v) taken = true;
    }
  }
  return taken;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strlen(argv[1]) != 6) {
    std::fprintf(stderr, "usage: qbsysparse <selector> <syslog configuration file>\n");
    return 1;
  }
  int facility = 0, priority = 0;
  if (qerb::qb_conv_base_64_selector(0, nullptr, argv[1], &facility, &priority) != 0) return 1;
  std::string file;
  std::ifstream in(qk::path(argv[2]));
  for (std::string line; file.empty() && std::getline(in, line);) {
    size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos || line[a] == '#' || line[a] == '$') continue;
    size_t ws = line.find_first_of(" \t", a);
    if (ws == std::string::npos) continue;
    size_t act = line.find_first_not_of(" \t", ws);
    if (act == std::string::npos) continue;
    std::string action = line.substr(act);
    if (!action.empty() && action[0] == '-') action = action.substr(1);
    if (action.empty() || action[0] != '/') continue;
    if (takes(line.substr(a, ws - a), facility, priority)) file = action;
  }
  if (file.empty()) file = qb::kErrlogPath;
  std::printf("%s\t%s\n", argv[1], file.c_str());
  return 0;
}
