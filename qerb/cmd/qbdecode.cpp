// qbdecode: explains error identifiers: which node made each, when, and where the incident
// was recorded.
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/qerb/eid.h"
#include "platform/qerb/rc.h"
#include "platform/qerb/util.h"
#include "qerb/cmd/common.h"

namespace qerb {
namespace {

// Takes the comma list in the first argument and prints a group of lines for each identifier that
// decodes, going on after a bad one and remembering it for the exit status. An identifier must
// pass a length check, the decoder and a comparison with the current time before anything about it
// reaches standard output. The decoded location then selects the wording: stack file, system log
// or error log. Only a parameter error from the decoder ends the list early.
constexpr int S = kSetDecode;

// The facility sits above three low bits, as in syslog: 24 >> 3 is 3, "daemon", and 136 >> 3 is
// 17, "local1".
std::string facility_name(int facility) {
  static const char* names[] = {"kern", "user", "mail", "daemon", "auth",     "syslog",
                                "lpr",  "news", "uucp", "cron",   "authpriv", "ftp"};
  int i = facility >> 3;
  if (i >= 0 && i < 12) return names[i];
  if (i >= 16 && i <= 23) return "local" + std::to_string(i - 16);
  // No standard name (the facilities between ftp and local0): show the number.
  return std::to_string(facility);
}

std::string priority_name(int p) {
  static const char* names[] = {"emerg", "alert", "crit", "err", "warn", "notice", "info", "debug"};
  return p >= 0 && p < 8 ? names[p] : std::to_string(p);
}

int run(int argc, char** argv) {
  Command c;
  const Catalog& cat = c.cat;
  if (argc < 2) {
    cat.print(stderr, S, QBMSG_2615_752);
    cat.print(stdout, S, QBDECODE_USAGE);
    return 10;
  }
  // Options are read by hand from the first argument only; a lone "-" is not one and goes on as an
  // identifier.
  if (argv[1][0] == '-' && argv[1][1] != '\0') {
    if (argv[1][1] == 'h') {
      cat.print(stdout, S, QBDECODE_USAGE);
      cat.print(stdout, S, QBDECODE_HELP);
      return 2;
    }
    cat.print(stderr, S, QBMSG_2615_751, {argv[1][1]});
    return 12;
  }
  std::string prefix;
  // The limit of 15 includes "TZ=", so at most 12 characters of the zone remain. With TZ unset or
  // empty the prefix stays empty.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0')
    prefix = bounded((std::string("TZ=") + tz).c_str(), 15);
  time_t now = ::time(nullptr);
  bool invalid = false;
  for (const std::string& eid : split_commas(argv[1])) {
    if (eid.size() != kEidLen) {
      cat.print(stderr, S, QBMSG_2615_754, {eid});
      invalid = true;
      continue;
    }
    DecodedEid d;
    int rc = qb_decode_eid_2(c.d(), c.f(), eid.c_str(), &d, kMaxStackNames);
    // A selector or address type that cannot be read is a bad identifier, not a failure of
    // the command: the identifier has the right length, so these codes come from its fields.
    if (rc == QERB_INV_PARAM3 || rc == QERB_INV_PARAM4) rc = QERB_INV_FID;
    if (rc == QERB_UNSUPPORTED) {
      cat.print(stderr, S, QBMSG_2615_755, {eid});
      invalid = true;
      continue;
    }
    // The parameter codes run downward, hence the bounds in this order. Codes 3 and 4 became
    // QERB_INV_FID above and do not end the command here.
    if (rc <= QERB_INV_PARAM2 && rc >= QERB_INV_PARAM9) {
      cat.print(stderr, S, QBMSG_2615_756, {"qb_decode_eid_2", rc});
      return 99;
    }
    // A missing file does not spoil the identifier: it is still explained, and an empty
    // stack_names has its own message below.
    if (rc != QERB_SUCCESS && rc != QERB_FILE_MISSING) {
      cat.print(stderr, S, QBMSG_2615_754, {eid});
      invalid = true;
      continue;
    }
    // A time up to an hour ahead of this node's clock is accepted: 3600 seconds ahead passes, 3601
    // does not.
    if (d.time.tv_sec > now + 3600) {
      cat.print(stderr, S, QBMSG_2615_754, {eid});
      invalid = true;
      continue;
    }
    FILE* o = stdout;
    cat.print(o, S, QBDECODE_NEWLINE, {eid});
    if (d.is_local)
      cat.print(o, S, QBDECODE_LOCAL);
    else
      cat.print(o, S, QBDECODE_REMOTE, {d.addr_text});
    time_t t = d.time.tv_sec;
    struct tm tm {};
    ::localtime_r(&t, &tm);
    char when[128] = {};
    std::strftime(when, sizeof when, "%c %Z", &tm);
    cat.print(o, S, QBDECODE_GENERATED, {when});
    switch (d.location) {
      case kLocStack:
        if (!d.is_local) {
          cat.print(o, S, QBDECODE_STACK_ON);
        } else if (d.stack_names.empty()) {
          cat.print(o, S, QBDECODE_STACK_ATTENTION);
        } else if (d.stack_names.size() > 1) {
          cat.print(o, S, QBDECODE_STACKS);
          for (const auto& n : d.stack_names)
            cat.print(o, S, QBDECODE_STACK_FILE, {stack_dir(), n});
        } else {
          cat.print(o, S, QBDECODE_STACK, {stack_dir(), d.stack_names[0]});
        }
        break;
      case kLocSyslog:
        cat.print(o, S, d.is_local ? QBDECODE_SYSLOG_LOCAL : QBDECODE_SYSLOG_REMOTE,
                  {facility_name(d.facility), priority_name(d.priority)});
        break;
      default:
        cat.print(o, S, QBDECODE_ERRLOG_TEMPLATE, {(unsigned long long)d.templ});
        // struct tm counts months from 0 and years from 1900, so March 2024 (2 and 124) is passed
        // as 3 and 24.
        cat.print(o, S, d.is_local ? QBDECODE_ERRLOG_LOCAL : QBDECODE_ERRLOG_REMOTE,
                  {prefix, (unsigned long long)d.templ, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min, tm.tm_year % 100, eid});
        break;
    }
  }
  return invalid ? 27 : 0;
}

}  // namespace
}  // namespace qerb

int main(int argc, char** argv) {
  int rc = qerb::run(argc, argv);
  std::fflush(stdout);
  return rc;
}
