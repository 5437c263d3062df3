// qbreport: reports the incident an identifier names, wherever and on whichever node it was
// recorded, then follows its associated identifier to the incident that caused it, and so on
// until an incident names no further one.
//
// The reports come from auxiliary programs, run without any shell on this node and, for an
// identifier of another node, through the remote shell with every word quoted for the remote
// side's shell. Every value from outside passed to them (identifier, address, selector,
// sequence number, file name, locale values) has been checked and is one argument of its own.
// Their output goes to files in a private temporary directory, removed at the end.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/qk/path.h"
#include "platform/qerb/eid.h"
#include "platform/qerb/rc.h"
#include "platform/qerb/util.h"
#include "qerb/cmd/common.h"
#include "qerb/core/run.h"

namespace qerb {
namespace {

// Walks a chain of identifiers, one per round of the loop in run(). Each round decodes the current
// identifier into a Located, pings the node if it is a remote one, and lets the recorded location
// choose one of three getters. A getter runs the auxiliary programs through the shared Report,
// prints what they found and hands back the associated identifier, which becomes the next round's
// current one. A set of identifiers already handled stops a chain that loops back. Lookup failures
// give a nonzero exit code for the first identifier, while later ones just end the report.
constexpr int S = kSetReport;

// Installed places of the auxiliary programs (through qk::path() on this node).
constexpr const char* kHost = "/usr/bin/host";
constexpr const char* kPing = "/usr/sbin/ping";
constexpr const char* kRsh = "/usr/bin/rsh";
constexpr const char* kStkRpt = "/usr/sbin/talm/bin/qbstkrpt";
constexpr const char* kLogRevue = "/usr/bin/logrevue";
constexpr const char* kSysParse = "/usr/sbin/talm/bin/qbsysparse";
constexpr const char* kSlogRpt = "/usr/sbin/talm/bin/qbslogrpt";
constexpr const char* kSyslogConf = "/etc/syslog.conf";

using Env = std::vector<std::pair<std::string, std::string>>;

// Filled by qb_locate_node_for_fid. location selects the getter; templ and the time window narrow
// the error log search.
struct Located {
  std::string addr;        // "" when local
  std::string start, end;  // time window mmddHHMMyy
  int location = 0;
  uint32_t templ = 0;
  int facility = 0, priority = 0;
};

struct Report {
  // Borrowed from run(), whose Command must outlive this object.
  Command* c = nullptr;
  bool all = false;
  Env user_locale;  // the locale variables set for the user
  PrivateTmpDir tmp;

  // Runs an auxiliary program on the node of `addr` (here when empty). `locale` is the user's
  // locale assignments, or LC_ALL=C. Output to out_fd (-1: discarded) or captured.
  int run(const std::string& addr, const char* prog, const std::vector<std::string>& args,
          const Env& locale, int out_fd, std::string* captured = nullptr) {
    Invocation inv;
    // A local program gets the locale through its environment. The remote shell is instead given
    // the assignments as words in front of the program name.
    if (addr.empty()) {
      inv.argv.push_back(qk::path(prog));
      for (const auto& a : args) inv.argv.push_back(a);
      inv.env = locale;
    } else {
      inv.argv = {qk::path(kRsh), addr};
      // Only the value is quoted: a shell takes a word as an assignment only when the name and the
      // equals sign are unquoted, and would otherwise look for a command of that name.
      for (const auto& [k, v] : locale) inv.argv.push_back(k + "=" + shell_quote(v));
      // Sent as the installed path, because qk::path() resolves places for this node only.
      inv.argv.push_back(shell_quote(prog));
      for (const auto& a : args) inv.argv.push_back(shell_quote(a));
    }
    inv.out_fd = out_fd;
    // captured takes precedence over out_fd; callers that capture pass -1 for the descriptor.
    if (captured) return run_capture(inv, captured);
    return run_program(inv);
  }

  // Runs into a new file of the private directory; the file's path, or "" on failure.
  bool run_to_file(const std::string& addr, const char* prog, const std::vector<std::string>& a,
                   const Env& locale, std::string* path) {
    // Success is told by the return value, not by the path: the path is set when the file is
    // created and stays set if the program then fails. Any nonzero status counts as failure.
    int fd = tmp.create(path);
    if (fd < 0) return false;
    int rc = run(addr, prog, a, locale, fd);
    ::close(fd);
    return rc == 0;
  }
};

// Formats local time to the minute, dropping the seconds: 5 March 2024, 14:07:50 has tm_mon 2 and
// tm_year 124 and gives "0305140724".
std::string window(time_t t) {
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2d%.2d%.2d%.2d%.2d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_year % 100);
  return buf;
}

int qb_locate_node_for_fid(const Command& c, const std::string& eid, Located* out) {
  if (eid.size() != kEidLen) return QERB_INV_FID;
  DecodedEid d;
  int rc = qb_decode_eid_2(c.d(), c.f(), eid.c_str(), &d, kMaxStackNames);
  // Must come before the general parameter check below, so that these two codes blame the
  // identifier (exit 27) and do not end as an internal failure (exit 99).
  if (rc == QERB_INV_PARAM3 || rc == QERB_INV_PARAM4) return QERB_INV_FID;  // unreadable field
  if (is_param_error(rc)) return QERB_FAILURE;
  // Passed on unchanged because run() has a message and an exit code for each; other decoding
  // errors are folded into QERB_INV_FID.
  if (rc == QERB_FILE_MISSING || rc == QERB_UNSUPPORTED || rc == QERB_INV_FID) return rc;
  if (rc != QERB_SUCCESS) return QERB_INV_FID;
  out->addr = d.is_local ? "" : d.addr_text;
  out->start = window(d.time.tv_sec);
  // The window spans two minutes from the recorded time. As window() drops seconds, 14:07:50 gives
  // a start of 14:07 and an end of 14:09.
  out->end = window(d.time.tv_sec + 120);
  out->location = d.location;
  out->templ = d.templ;
  out->facility = d.facility;
  out->priority = d.priority;
  return QERB_SUCCESS;
}

// Looks the address up with host first, so one that does not resolve fails before a ping is tried.
// Both outputs are discarded and only the exit statuses count.
int qb_ping_node(const std::string& addr) {
  if (addr.empty()) return QERB_INV_PARAM3;
  Invocation host{{qk::path(kHost), addr}, {}, -1, false};
  if (run_program(host) != 0) return QERB_FAILURE;
  Invocation ping{{qk::path(kPing), "-c", "1", addr}, {}, -1, false};
  return run_program(ping) == 0 ? QERB_SUCCESS : QERB_FAILURE;
}

// Prints a result file: with the divider, message 8 and message 7 first.
int qb_display_cmd_output(const Catalog& cat, const std::string& path, const std::string& eid,
                          bool divider) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return QERB_FILE_ACCESS;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Checked before the divider is printed, so an empty result never leaves a heading with nothing
  // under it.
  if (data.empty()) return QERB_FILE_CORRUPT;
  if (divider) {
    cat.print(stdout, S, QBREPORT_RULE);
    cat.print(stdout, S, QBREPORT_INFO_FOR, {eid});
  }
  std::fwrite(data.data(), 1, data.size(), stdout);
  return QERB_SUCCESS;
}

// A final newline adds no extra line: "a\nb\n" gives two lines and empty text gives none, which
// qb_get_syslog_entry uses to detect an empty report.
std::vector<std::string> lines_of(const std::string& data) {
  std::vector<std::string> out;
  std::istringstream in(data);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Runs the stack report twice: once in the user's locale for display, and once with full records
// in the C locale for parsing, because the label searched for below is English text.
int qb_get_stack_entry(Report& r, const Located& loc, const std::string& eid, std::string* assoc) {
  std::vector<std::string> args;
  if (r.all) args.push_back("-a");
  args.insert(args.end(), {"-i", "-f", eid});
  std::string out1;
  if (!r.run_to_file(loc.addr, kStkRpt, args, r.user_locale, &out1)) return QERB_FAILURE;
  // An entry that shows nothing is information that cannot be obtained.
  if (qb_display_cmd_output(r.c->cat, out1, eid, true) != QERB_SUCCESS) return QERB_FAILURE;
  std::string out2;
  if (!r.run_to_file(loc.addr, kStkRpt, {"-a", "-i", "-f", eid}, {{"LC_ALL", "C"}}, &out2))
    return QERB_FAILURE;
  std::ifstream in(out2);
  std::string line;
  while (std::getline(in, line)) {
    // The identifier stands on the line after this label, behind two leading characters that
    // substr(2) removes. A value of another length leaves assoc empty, which ends the chain
    // without an error.
    if (line.rfind("Associated QERB Error Identifier:", 0) != 0) continue;
    std::string next;
    if (std::getline(in, next) && next.size() > 2) {
      next = next.substr(2);
      if (next.size() == kEidLen) *assoc = next;
    }
    break;
  }
  return QERB_SUCCESS;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  // Without this return, substr would be called with npos and throw for a blank string.
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Lists the detailed entries of one template within the time window in the C locale, finds the one
// carrying the identifier, and notes its sequence number. A second run then shows just that entry
// in the user's locale.
int qb_get_errlog_entry(Report& r, const Located& loc, const std::string& eid, std::string* assoc) {
  char templ[16];
  std::snprintf(templ, sizeof templ, "%x", loc.templ);
  std::string out;
  if (!r.run_to_file(loc.addr, kLogRevue, {"-a", "-j", templ, "-s", loc.start, "-e", loc.end},
                     {{"LC_ALL", "C"}}, &out))
    return QERB_FAILURE;
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::string seq;
  bool matched = false;
  size_t i = 0;
  // Within an entry the sequence number is read before the ERROR ID heading, so seq is kept as a
  // candidate until the line after that heading starts with the identifier. If it does not, the
  // outer loop moves on to the next "Sequence Number" line and overwrites seq.
  while (i < lines.size() && !matched) {
    const std::string& l = lines[i++];
    size_t colon = l.find(':');
    if (colon == std::string::npos || trim(l.substr(0, colon)) != "Sequence Number") continue;
    seq = trim(l.substr(colon + 1));
    while (i < lines.size()) {
      const std::string& m = lines[i];
      if (m.rfind("LABEL:", 0) == 0) break;  // the next entry begins
      ++i;
      if (m.rfind("ERROR ID", 0) == 0) {
        if (i < lines.size() && lines[i].rfind(eid, 0) == 0) matched = true;
        break;
      }
    }
  }
  if (!matched) return QERB_FAILURE;
  // Goes on from where the match stopped, so the reference code is taken from the matched entry;
  // the next "LABEL:" ends the search.
  for (; i < lines.size(); ++i) {
    if (lines[i].rfind("LABEL:", 0) == 0) break;
    if (lines[i].rfind("REFERENCE CODE", 0) == 0) {
      if (i + 1 < lines.size()) {
        const std::string& a = lines[i + 1];
        // A short or all-blank value means that there is no associated identifier, and assoc stays
        // empty.
        if (a.size() >= kEidLen && a.compare(0, kEidLen, std::string(kEidLen, ' ')) != 0)
          *assoc = a.substr(0, kEidLen);
      }
      break;
    }
  }
  // The sequence number goes to the program as an argument: digits only.
  if (seq.empty() || seq.find_first_not_of("0123456789") != std::string::npos) return QERB_FAILURE;
  std::vector<std::string> args = {"-l", seq};
  if (r.all) args.push_back("-a");
  std::string entry;
  if (!r.run_to_file(loc.addr, kLogRevue, args, r.user_locale, &entry)) return QERB_FAILURE;
  if (qb_display_cmd_output(r.c->cat, entry, eid, !r.all) != QERB_SUCCESS) return QERB_FAILURE;
  return QERB_SUCCESS;
}

int qb_get_syslog_entry(Report& r, const Located& loc, const std::string& eid, std::string* assoc) {
  // Cannot throw: qb_locate_node_for_fid has already checked the identifier's length.
  std::string selector = eid.substr(1, 6);
  // Installed paths: the helper resolves them on its own node.
  std::string conf = kSyslogConf;
  std::string out;
  // Only a negative result is a failure here; otherwise the output itself is judged. Its first
  // line must hold a tab followed by the log file's name.
  if (r.run(loc.addr, kSysParse, {selector, conf}, {{"LC_ALL", "C"}}, -1, &out) < 0)
    return QERB_FAILURE;
  std::string first = out.substr(0, out.find('\n'));
  size_t tab = first.find('\t');
  if (first.empty() || tab == std::string::npos) return QERB_FAILURE;
  std::string logfile = first.substr(tab + 1);
  if (logfile.empty() || logfile.find_first_of("\r\n") != std::string::npos) return QERB_FAILURE;
  std::string report;
  // The status is not used; a report without lines is what counts as failure.
  r.run(loc.addr, kSlogRpt, {eid, logfile}, r.user_locale, -1, &report);
  const Catalog& cat = r.c->cat;
  cat.print(stdout, S, QBREPORT_RULE);
  cat.print(stdout, S, QBREPORT_INFO_FOR, {eid});
  std::vector<std::string> lines = lines_of(report);
  if (lines.empty()) return QERB_FAILURE;
  std::string stamp, resource;
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string l = lines[n].substr(0, 511);
    if (l.rfind("\tReference ID: ", 0) == 0) {
      // The matched label contains blanks, so one is always found. Text after the last blank is
      // the identifier; a line ending in a blank gives empty text and leaves assoc alone.
      size_t blank = l.find_last_of(' ');
      std::string after = l.substr(blank + 1);
      if (!after.empty()) *assoc = after.substr(0, kEidLen);
    }
    if (r.all) {
      std::printf("%s\n", l.c_str());
      continue;
    }
    // Without -a the report is condensed to one line, built from its first and seventh lines. From
    // "Mar  5 14:07:50 node1 prog[312]: text" the first 15 characters become the stamp, and the
    // fifth word, cut at the bracket, gives the resource "prog". With no bracket, find returns
    // npos and the cut falls at 31 characters.
    if (n == 0) {
      stamp = l.substr(0, 15);
      std::istringstream f(l);
      std::string w;
      for (int k = 0; k < 5 && (f >> w); ++k)
        if (k == 4) resource = w.substr(0, std::min(w.find('['), size_t(31)));
    } else if (n == 6) {
      std::string desc = l;
      qb_truncate_description(desc, 32);
      cat.print(stdout, S, QBREPORT_LINE, {stamp, resource, desc});
    }
  }
  return QERB_SUCCESS;
}

int run(int argc, char** argv) {
  Command c;
  const Catalog& cat = c.cat;
  if (argc < 2) {
    cat.print(stderr, S, QBMSG_2615_852, {""});
    cat.print(stdout, S, QBREPORT_USAGE);
    return 10;
  }
  Report r;
  r.c = &c;
  std::string opts = optstring("ah");
  opterr = 0;
  int ch;
  while ((ch = ::getopt(argc, argv, opts.c_str())) != -1) {
    if (ch == 'a') {
      r.all = true;
    } else if (ch == 'h') {
      cat.print(stdout, S, QBREPORT_USAGE);
      cat.print(stdout, S, QBREPORT_HELP);
      return 2;
    } else {
      cat.print(stderr, S, QBMSG_2615_851, {char(optopt)});
      return 12;
    }
  }
  // Catches a command line with options but no identifier, such as -a alone, which the argc test
  // lets through.
  if (optind >= argc) {
    cat.print(stderr, S, QBMSG_2615_852, {""});
    cat.print(stdout, S, QBREPORT_USAGE);
    return 10;
  }
  // first stays fixed for the closing line, while current moves along the chain.
  const std::string first = bounded(argv[optind], kEidLen);
  std::string current = first;
  for (const char* v : {"LANG", "LC_COLLATE", "LC_CTYPE", "LC_MONETARY", "LC_NUMERIC", "LC_TIME",
                        "LC_MESSAGES", "LC_ALL"}) {
    // Unset variables are left out, so the programs never receive an empty value in place of an
    // unset one.
    const char* val = std::getenv(v);
    if (val) r.user_locale.emplace_back(v, val);
  }
  std::set<std::string> processed;
  bool is_first = true;
  auto end_report = [&](int code) {
    cat.print(stdout, S, QBREPORT_NEWLINE);
    cat.print(stdout, S, QBREPORT_END, {first});
    return code;
  };
  for (;;) {
    if (!is_first) {
      cat.print(stdout, S, QBREPORT_NEWLINE);
      std::fflush(stdout);
    }
    // Ends a circular chain: if A names B and B names A, the third round finds A in the set and
    // closes the report with 0.
    if (processed.count(current)) return end_report(0);
    processed.insert(current);
    Located loc;
    int rc = qb_locate_node_for_fid(c, current, &loc);
    if (rc != QERB_SUCCESS) {
      int msg = 0, code = 0;
      switch (rc) {
        case QERB_INV_FID:
          msg = QBMSG_2615_852, code = 27;
          break;
        case QERB_UNSUPPORTED:
          msg = QBMSG_2615_853, code = 11;
          break;
        case QERB_FILE_MISSING:
          msg = QBMSG_2615_854, code = 20;
          break;
        default:
          cat.print(stderr, S, QBMSG_2615_855, {"qb_locate_node_for_fid", rc});
          return 99;
      }
      // A first identifier that cannot be located is an error of the command. Once something has
      // been reported, the same condition only ends the chain, with a note on stdout and exit code
      // 0.
      if (is_first) {
        cat.print(stderr, S, msg, {current});
        return code;
      }
      cat.print(stdout, S, QBREPORT_NO_INFO, {current});
      return 0;
    }
    if (!loc.addr.empty() && qb_ping_node(loc.addr) != QERB_SUCCESS) {
      if (is_first) {
        cat.print(stderr, S, QBREPORT_NEWLINE_3, {current, loc.addr});
        return 27;
      }
      cat.print(stdout, S, QBREPORT_NEWLINE_2, {current, loc.addr});
      return 0;
    }
    std::string assoc;
    const char* routine;
    switch (loc.location) {
      case kLocStack:
        routine = "qb_get_stack_entry";
        rc = qb_get_stack_entry(r, loc, current, &assoc);
        break;
      case kLocTemplate:
        routine = "qb_get_errlog_entry";
        rc = qb_get_errlog_entry(r, loc, current, &assoc);
        break;
      case kLocSyslog:
        routine = "qb_get_syslog_entry";
        rc = qb_get_syslog_entry(r, loc, current, &assoc);
        break;
      default:
        cat.print(stdout, S, QBMSG_2615_853, {current});
        return is_first ? 27 : 0;
    }
    if (rc == QERB_FAILURE || rc == QERB_INV_FID) {
      if (rc == QERB_INV_FID) cat.print(stderr, S, QBMSG_2615_852, {current});
      cat.print(stdout, S, QBREPORT_NO_INFO, {current});
      return is_first ? 27 : 0;
    }
    if (rc != QERB_SUCCESS) {
      cat.print(stderr, S, QBMSG_2615_855, {routine, rc});
      return 99;
    }
    // Set only after a successful report, since it decides how later failures are treated.
    is_first = false;
    std::fflush(stdout);
    // The next identifier came out of a report: it is used only when it is a well-formed one.
    if (assoc.size() != kEidLen || !is_b64_text(assoc.data(), kEidLen)) return end_report(0);
    current = assoc;
  }
}

}  // namespace
}  // namespace qerb

int main(int argc, char** argv) {
  int rc = qerb::run(argc, argv);
  std::fflush(stdout);
  return rc;
}
