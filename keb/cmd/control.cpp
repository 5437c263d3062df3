// Control commands: kebstart, kebhalt, kebstatus, kebtraceon, kebtraceoff, refresh, kebconf.
#include <arpa/inet.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "keb/cmd/kebcmd.h"
#include "platform/keb/keb.h"
#include "platform/keb/kebdb.h"

namespace kebcmd {

using namespace keb;

namespace {

// In a getopt string a colon after a letter means that the option takes a value. cmdargs asks this
// for -a, which carries arguments in "a:" but means all subsystems in a plain "a".
bool has_arg(const char* optstring, char c) {
  const char* p = std::strchr(optstring, c);
  return p && p[1] == ':';
}

// At most nine digits pass, so the largest value is 999999999, which fits an int, and the callers'
// atoi cannot overflow. Zero passes here; the callers refuse it.
bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The name to put in an error message. A pid stands in when no single subsystem or group was
// named, and the mark that cmdargs puts before a group's name is taken off again.
std::string shown_name(const CmdArgs& a) {
  if (a.named_pid && (a.subsys.empty() || a.subsys[0] == ALL_MARK)) return std::to_string(a.pid);
  if (!a.subsys.empty() && a.subsys[0] == GROUP_MARK) return a.subsys.substr(1);
  if (!a.subsys.empty() && a.subsys[0] == ALL_MARK) return "ALL";
  return a.subsys;
}

// Returns 1, the commands' exit status for a failure, so that a caller can print and leave in one
// statement.
int usage(int code) {
  keberr(KEB_CLASS_KEB, code, 1, nullptr, nullptr, 0, nullptr);
  return 1;
}

}  // namespace

// A value of "-" asks at the terminal, or reads a line of standard input when no terminal can be
// opened. Without that the password comes from KEB_PASSWORD, and is empty when this is unset too.
std::string password_for(const std::string& optval, bool given) {
  std::string pw;
  if (given && optval == "-") {
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (tty) {
      std::fputs("Password: ", tty);
      std::fflush(tty);
      termios old{}, quiet{};
      int fd = ::fileno(tty);
      bool t = ::tcgetattr(fd, &old) == 0;
      if (t) {
        // Only the echo bit changes in the copy; old keeps the settings to put back.
        quiet = old;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
      }
      char buf[256] = {};
      if (std::fgets(buf, sizeof buf, tty)) pw = buf;
      // Echo returns whether or not a line was read. TCSAFLUSH also drops unread input, such as
      // the rest of a line too long for buf.
      if (t) ::tcsetattr(fd, TCSAFLUSH, &old);
      std::fputs("\n", tty);
      std::fclose(tty);
    } else {
      std::getline(std::cin, pw);
    }
  } else if (const char* e = std::getenv("KEB_PASSWORD")) {
    pw = e;
  }
  while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
  // A longer password is cut without a message, while cmdargs refuses a user name of more than 29
  // characters.
  if (pw.size() > 29) pw.resize(29);
  return pw;
}

// Reads the options of all these commands into a; optstring decides which ones a command accepts.
// Returns 1 when a target or a pid was named and 0 when none was. After KEB_E_COMMAND_LINE the
// caller prints its usage; for the other errors the message has been printed here, and the caller
// just exits with 1.
int cmdargs(int argc, char** argv, const char* optstring, CmdArgs& a) {
  // The leading colon makes getopt return ':' for a missing value; with opterr at 0 it prints
  // nothing itself, and both ':' and '?' end in the default case.
  std::string opts = std::string(":") + optstring;
  int targets = 0;
  bool pass_given = false;
  std::string pass_val, type;
  ::opterr = 0;
  ::optind = 1;
  int c;
  while ((c = ::getopt(argc, argv, opts.c_str())) != -1) {
    // optarg is null for an option without a value, and a std::string must not be built from null.
    std::string v = ::optarg ? ::optarg : "";
    switch (c) {
      case 'h':
        a.host = v;
        break;
      case 's':
        if (v.empty() || v.size() > 29) return KEB_E_COMMAND_LINE;
        a.subsys = v;
        ++targets;
        break;
      case 'g':
        // One less than for -s, because the mark in front takes a character: 28 + 1 is again 29.
        if (v.empty() || v.size() > 28) return KEB_E_COMMAND_LINE;
        a.subsys = std::string(1, GROUP_MARK) + v;
        ++targets;
        break;
      case 'a':
        if (has_arg(optstring, 'a')) {
          a.args = v;
        } else {
          a.subsys = std::string(1, ALL_MARK);
          ++targets;
        }
        break;
      case 'e':
        a.env = v;
        break;
      case 'p':
        // Zero is refused because a pid of 0 stands for no pid in the final return below.
        if (!all_digits(v) || std::atoi(v.c_str()) <= 0) return KEB_E_COMMAND_LINE;
        a.pid = std::atoi(v.c_str());
        a.named_pid = true;
        break;
      case 'P':
        if (!all_digits(v) || std::atoi(v.c_str()) <= 0) return KEB_E_COMMAND_LINE;
        a.pid = std::atoi(v.c_str());
        a.named_pid = true;
        break;
      case 'o':
        a.objname = v;
        break;
      case 't':
        type = v;
        break;
      case 'R':
        a.flag_R = true;
        break;
      case 'u':
        a.user = v;
        break;
      case 'U':
        pass_given = true;
        pass_val = v;
        break;
      case 'I':
        a.flag_I = true;
        break;
      case 'f':
        a.stopforce = true;
        break;
      case 'c':
        a.stopcancel = true;
        break;
      case 'l':
        a.longflag = true;
        break;
      case 'q':
        a.flag_q = true;
        break;
      case 'Q':
        a.flag_Q = true;
        break;
      case 'd':
        // The listing numbers select the branch in listing(); when several of these options are
        // given, the last one wins.
        a.listing = 1;
        break;
      case 'S':
        a.listing = 2;
        break;
      case 'T':
        a.listing = 3;
        break;
      case 'N':
        a.listing = 4;
        break;
      case 'n':
        a.listname = v;
        break;
      default:
        return KEB_E_COMMAND_LINE;  // unknown option or missing value
    }
  }
  // Operands left after the options are an error, as these commands take none.
  if (::optind != argc) return KEB_E_COMMAND_LINE;
  if (a.stopforce && a.stopcancel) return KEB_E_COMMAND_LINE;
  if (pass_given && pass_val != "-") {
    // A password on the command line can be read by every user of the host.
    keberr(KEB_CLASS_KEB, KEB_E_PASSWORD_ON_LINE, 1, nullptr, nullptr, 0, nullptr);
    return KEB_E_PASSWORD_ON_LINE;
  }
  // The password is fetched only when a user is named, so nobody is prompted in vain, and -U
  // without -u is refused.
  if (!a.user.empty()) {
    if (a.user.size() > 29) return KEB_E_COMMAND_LINE;
    a.pass = password_for(pass_val, pass_given);
    // Kept in keb's globals as well as in a; inner_request takes its copy from a.
    keb::kebargusername = a.user;
    keb::kebarguserpass = a.pass;
  } else if (pass_given) {
    return KEB_E_COMMAND_LINE;
  }
  keb::kebflag_R = a.flag_R;
  if (!type.empty()) {
    // A subserver: its subsystem and code come from its definition.
    if (targets > 0) return KEB_E_COMMAND_LINE;
    if (keb_ovra_init() < 0) {
      keberr(KEB_CLASS_ODM, ovraerrno, 1, nullptr, nullptr, 0, nullptr);
      return KEB_E_NO_SUBSERVER_TYPE;
    }
    KEBsubsvr sv;
    int rc = ovra_get_first(KEBsubsvr_CLASS, ovra_crit("sub_type", type), &sv);
    keb_ovra_terminate();
    if (rc <= 0) {
      keberr(KEB_CLASS_KEB, KEB_E_NO_SUBSERVER_TYPE, 1, type.c_str(), nullptr, 0, nullptr);
      return KEB_E_NO_SUBSERVER_TYPE;
    }
    a.subsys = field(sv.subsysname);
    // The code is stored in network byte order. On a little-endian machine a stored 0x0102 becomes
    // 0x0201, that is 513; the cast back to int16_t then restores the sign.
    a.object = int16_t(ntohs(uint16_t(sv.sub_code)));
    targets = 1;
  }
  // Each of -s, -g and a plain -a counts as a target, so repeating one is refused as well as
  // mixing them.
  if (targets > 1) return KEB_E_COMMAND_LINE;
  // The contact type is looked up only for a single subsystem on this host. A failed lookup is no
  // error here: a.contact just keeps its former value, which kebstatus checks before it asks for a
  // long status.
  if (!a.subsys.empty() && a.subsys[0] != GROUP_MARK && a.subsys[0] != ALL_MARK &&
      keb_host_is_local(a.host)) {
    if (keb_ovra_init() == 0) {
      KEBsubsys s;
      if (ovra_get_first(KEBsubsys_CLASS, ovra_crit("subsysname", a.subsys), &s) > 0)
        a.contact = s.contact;
      keb_ovra_terminate();
    }
  }
  // A pid alone is enough for 1, so a caller that needs a subsystem's name must still check
  // a.subsys.
  return targets > 0 || a.pid != 0 ? 1 : 0;
}

namespace {

// Builds the encoded request that send_one and the subserver branches of kebstart and kebhalt hand
// to kebsrqt.
std::vector<uint8_t> inner_request(const CmdArgs& a, int16_t action, int16_t p1, int16_t p2,
                                   bool with_data = false) {
  SubReq q;
  q.object = int16_t(a.object);
  q.action = action;
  q.parm1 = p1;
  q.parm2 = p2;
  // A request to the subsystem itself carries the subsystem's name when no object was named; for a
  // subserver an empty name stays empty.
  q.objname = a.object == OBJ_SUBSYS ? (a.objname.empty() ? a.subsys : a.objname) : a.objname;
  if (!a.user.empty() || with_data) {
    // The EXTENDED bit and the extra block go together: either a user or with_data adds both.
    q.action = int16_t(q.action | EXTENDED);
    ExtReq x;
    x.xuname = a.user;
    x.xupass = a.pass;
    if (with_data) x.xdata = a.args.substr(0, EX_XDATA_LEN);
    q.ext = x;
  }
  return encode_subreq(q);
}

// Sends one request through the master; prints the outcome. 0 on success.
int send_one(const CmdArgs& a, const std::string& subsys, const std::vector<uint8_t>& req,
             int success_code, bool quiet) {
  // Zeroed, so that decoding never meets leftover bytes, whatever part of it gets filled.
  uint8_t reply[KR_SIZE] = {};
  int len = KR_SIZE, cont = CONT_NEW;
  int rc = kebsrqt(a.host.c_str(), subsys.c_str(), a.pid, int(req.size()), req.data(), &len, reply,
                   0, &cont);
  Hdr h;
  SvrReply sv;
  // A shorter reply is not decoded; sv then keeps its empty strings, and the messages below fall
  // back to the name asked for.
  if (len >= int(KR_MIN_SIZE)) decode_kebrep(reply, size_t(len), h, sv);
  // Handled before the general error, since this message names the pid when the user gave one.
  if (rc == KEB_E_SIGNAL_CONTACT) {
    std::string n = a.named_pid ? std::to_string(a.pid) : subsys;
    keberr(KEB_CLASS_KEB, KEB_E_SIGNAL_CONTACT, 1, n.c_str(), nullptr, 0, nullptr);
    return 1;
  }
  if (rc != 0) {
    std::string n = sv.objname.empty() ? subsys : sv.objname;
    if (rc == KEB_E_HOST_UNREACHABLE) n = a.host.empty() ? "the local host" : a.host;
    keberr(KEB_CLASS_RESULT, rc, 1, n.c_str(), a.host.c_str(), 0, sv.rtnmsg.c_str());
    return 1;
  }
  // quiet hides the success message alone; errors above are printed in any case.
  if (!quiet) {
    std::string n = sv.objname.empty() ? subsys : sv.objname;
    keberr(KEB_CLASS_KEB, success_code, 1, n.c_str(), nullptr, 0, sv.rtnmsg.c_str());
    if (!sv.rtnmsg.empty()) std::printf("%s\n", sv.rtnmsg.c_str());
  }
  return 0;
}

// Runs before cmdargs, which can already print errors, so that the locale and the program name are
// set by then.
int start_cmd(int argc, char** argv, const char* prog) {
  std::setlocale(LC_ALL, "");
  keb_set_progname(prog);
  return 0;
  (void)argc;
  (void)argv;
}

}  // namespace

int kebstart_main(int argc, char** argv) {
  start_cmd(argc, argv, "kebstart");
  CmdArgs a;
  int rc = cmdargs(argc, argv, "h:e:p:s:g:o:t:a:Ru:U:I", a);
  if (rc == KEB_E_COMMAND_LINE || (rc == 0)) return usage(KEB_USAGE_START);
  if (rc < 0) return 1;
  // Needed although cmdargs returned 1: "-p 123" alone does that too, but names no subsystem to
  // start.
  if (a.subsys.empty() || a.subsys[0] == ALL_MARK) return usage(KEB_USAGE_START);
  // Without -I the command waits three seconds before it sends anything; wrong usage has returned
  // before this point.
  if (!a.flag_I) ::sleep(3);
  // A subsystem is started through kebstrt; anything else is a subserver, for which a request is
  // built here and sent to its subsystem.
  if (a.object == OBJ_SUBSYS) {
    int r = kebstrt(a.host.c_str(), a.subsys.c_str(), a.env.c_str(), a.args.c_str(), 0, 1);
    if (r >= 0) return 0;
    std::string n = shown_name(a);
    if (r == KEB_E_HOST_UNREACHABLE) n = a.host.empty() ? "the local host" : a.host;
    // The master answered but the subsystem it passed the stop to did not: name the subsystem.
    if (r == KEB_E_NO_REPLY && !keb_stop_unanswered().empty()) {
      keberr(KEB_CLASS_RESULT, KEB_E_STOP_NOT_ANSWERED, 1, keb_stop_unanswered().c_str(), nullptr,
             0, nullptr);
      return 1;
    }
    keberr(KEB_CLASS_RESULT, r, 1, n.c_str(), nullptr, 0, nullptr);
    return 1;
  }
  auto req = inner_request(a, R_START, 0, 0);
  uint8_t reply[KR_SIZE] = {};
  int len = KR_SIZE, cont = CONT_NEW;
  int r = kebsrqt(a.host.c_str(), a.subsys.c_str(), a.pid, int(req.size()), req.data(), &len, reply,
                  1, &cont);
  Hdr h;
  SvrReply sv;
  if (len >= int(KR_MIN_SIZE)) decode_kebrep(reply, size_t(len), h, sv);
  // One call reports both outcomes: r itself is the message code unless it is 0. The name in the
  // reply is preferred to the one typed.
  keberr(KEB_CLASS_RESULT, r == 0 ? KEB_OK_SUBSERVER_STARTED : r, 1,
         sv.objname.empty() ? a.objname.c_str() : sv.objname.c_str(), nullptr, 0,
         sv.rtnmsg.c_str());
  return r == 0 ? 0 : 1;
}

int kebhalt_main(int argc, char** argv) {
  start_cmd(argc, argv, "kebhalt");
  CmdArgs a;
  int rc = cmdargs(argc, argv, "acfp:s:g:o:t:h:P:Ru:U:", a);
  // Here a pid alone will do: cmdargs returns 1 for it, and kebstop gets the pid beside an empty
  // name.
  if (rc == KEB_E_COMMAND_LINE || rc == 0) return usage(KEB_USAGE_HALT);
  if (rc < 0) return 1;
  // cmdargs has refused -f together with -c, so the order of these tests decides nothing.
  int type = a.stopforce ? STOP_FORCED : a.stopcancel ? STOP_CANCEL : STOP_NORMAL;
  if (a.object == OBJ_SUBSYS) {
    uint8_t reply[KR_SIZE] = {};
    int len = SV_SIZE;
    int r = kebstop(a.host.c_str(), a.subsys.c_str(), a.pid, type, &len, reply, 1);
    if (r >= 0) return 0;
    std::string n = shown_name(a);
    if (r == KEB_E_HOST_UNREACHABLE) n = a.host.empty() ? "the local host" : a.host;
    // The master answered but the subsystem it passed the stop to did not: name the subsystem.
    if (r == KEB_E_NO_REPLY && !keb_stop_unanswered().empty()) {
      keberr(KEB_CLASS_RESULT, KEB_E_STOP_NOT_ANSWERED, 1, keb_stop_unanswered().c_str(), nullptr,
             0, nullptr);
      return 1;
    }
    keberr(KEB_CLASS_RESULT, r, 1, n.c_str(), nullptr, 0, nullptr);
    return 1;
  }
  // For a subserver the kind of stop travels in the request's first parameter.
  auto req = inner_request(a, R_STOP, int16_t(type), 0);
  uint8_t reply[KR_SIZE] = {};
  int len = KR_SIZE, cont = CONT_NEW;
  int r = kebsrqt(a.host.c_str(), a.subsys.c_str(), a.pid, int(req.size()), req.data(), &len, reply,
                  0, &cont);
  Hdr h;
  SvrReply sv;
  if (len >= int(KR_MIN_SIZE)) decode_kebrep(reply, size_t(len), h, sv);
  keberr(KEB_CLASS_RESULT, r == 0 ? KEB_OK_SUBSERVER_STOPPED : r, 1,
         sv.objname.empty() ? a.objname.c_str() : sv.objname.c_str(), nullptr, 0,
         sv.rtnmsg.c_str());
  return r == 0 ? 0 : 1;
}

namespace {

// One definition as 20 fields with colons between them. Their order must stay that of kSubsysHead,
// which is printed above these lines; a line longer than 2047 characters is cut.
std::string def_line(const KEBsubsys& s) {
  char b[2048];
  std::snprintf(b, sizeof b, "%s:%s:%s:%s:%d:%d:%s:%s:%s:%d:%d:%d:%d:%d:%d:%d:%d:%d:%d:%s",
                s.subsysname, s.synonym, s.cmdargs, s.path, s.uid, s.auditid, s.standin, s.standout,
                s.standerr, s.action, s.multi, s.contact, s.svrkey, s.svrmtype, s.priority,
                s.signorm, s.sigforce, s.display, s.waittime, s.grpname);
  return b;
}

const char* kSubsysHead =
    "#subsysname:synonym:cmdargs:path:uid:auditid:standin:standout:standerr:action:multi:contact:"
    "svrkey:svrmtype:priority:signorm:sigforce:display:waittime:grpname";

int listing(const CmdArgs& a) {
  // The default definition is printed without opening the database, so this listing works where
  // keb_ovra_init would fail.
  if (a.listing == 1) {
    std::printf("%s\n%s\n", kSubsysHead, def_line(defssys()).c_str());
    return 0;
  }
  if (keb_ovra_init() < 0) {
    keberr(KEB_CLASS_ODM, ovraerrno, 1, nullptr, nullptr, 0, nullptr);
    return 1;
  }
  int rc = 0;
  if (a.listing == 2) {
    std::vector<KEBsubsys> v;
    // An empty criterion selects all subsystems, for no name as well as for the mark for all.
    std::string crit =
        a.subsys.empty() || a.subsys[0] == ALL_MARK ? "" : ovra_crit("subsysname", a.subsys);
    rc = ovra_get_all(KEBsubsys_CLASS, crit, v);
    if (rc >= 0) {
      std::printf("%s\n", kSubsysHead);
      for (auto& s : v) std::printf("%s\n", def_line(s).c_str());
    }
    // A named subsystem that is not found is an error, whereas an empty database prints the
    // heading and succeeds.
    if (rc == 0 && !crit.empty()) {
      keberr(KEB_CLASS_KEB, KEB_E_NO_SUBSYSTEM, 1, a.subsys.c_str(), nullptr, 0, nullptr);
      rc = -1;
    }
  } else if (a.listing == 3) {
    std::vector<KEBsubsvr> v;
    // An unknown name is no error in this listing or the next: the heading appears alone and the
    // exit status is 0.
    std::string crit = a.listname.empty() ? "" : ovra_crit("sub_type", a.listname);
    rc = ovra_get_all(KEBsubsvr_CLASS, crit, v);
    if (rc >= 0) {
      std::printf("#subtype:subsysname:code\n");
      for (auto& s : v)
        std::printf("%s:%s:%d\n", s.sub_type, s.subsysname,
                    int(int16_t(ntohs(uint16_t(s.sub_code)))));
    }
  } else {
    std::vector<KEBnotify> v;
    std::string crit = a.listname.empty() ? "" : ovra_crit("notifyname", a.listname);
    rc = ovra_get_all(KEBnotify_CLASS, crit, v);
    if (rc >= 0) {
      std::printf("#name:method\n");
      for (auto& s : v) std::printf("%s:%s\n", s.notifyname, s.notifymethod);
    }
  }
  // A -1 with ovraerrno at 0 is the missing subsystem reported above, which needs no second
  // message.
  if (rc < -1 || (rc == -1 && ovraerrno))
    keberr(KEB_CLASS_ODM, ovraerrno, 1, nullptr, nullptr, 0, nullptr);
  keb_ovra_terminate();
  return rc < 0 ? 1 : 0;
}

}  // namespace

int kebstatus_main(int argc, char** argv) {
  ::setgid(0);
  start_cmd(argc, argv, "kebstatus");
  CmdArgs a;
  int rc = cmdargs(argc, argv, "alp:s:g:o:t:P:h:NSTn:dRu:U:", a);
  if (rc == KEB_E_COMMAND_LINE) return usage(KEB_USAGE_STATUS);
  if (rc < 0) return 1;
  // Listings come from the local definitions and end here, before any status request is made.
  if (a.listing) return listing(a);
  // cmdargs returning 0 is no usage error for this command: with no target it shows all
  // subsystems.
  if (a.subsys.empty() && a.pid == 0) a.subsys = std::string(1, ALL_MARK);
  int stattype = 0;
  if (a.longflag) {
    if (a.object == OBJ_SUBSYS && a.contact == CONTACT_SIGNAL) {
      keberr(KEB_CLASS_KEB, KEB_E_SIGNAL_CONTACT, 1, a.subsys.c_str(), nullptr, 0, nullptr);
      return 1;
    }
    // A long status needs one named subsystem, so all, a group, or a pid alone is refused.
    if (a.subsys.empty() || a.subsys[0] == ALL_MARK || a.subsys[0] == GROUP_MARK)
      return usage(KEB_USAGE_STATUS);
    stattype = 1;
  }
  int cont = CONT_NEW, last = 0;
  // The status may come in several pieces. cont carries the position from call to call, and the
  // loop ends at CONT_END or at the first error; pieces printed before an error stay printed.
  do {
    // Reset in each pass, so that a call that yields no text neither prints nor frees the previous
    // piece again.
    char* text = nullptr;
    last = kebsbuf(a.host.c_str(), a.object, a.subsys.c_str(), a.objname.c_str(), a.pid, stattype,
                   1, &text, &cont);
    if (text) {
      std::fputs(text, stdout);
      std::free(text);
    }
  } while (last >= 0 && cont != CONT_END);
  std::fflush(stdout);
  return last < 0 ? 1 : 0;
}

namespace {

// The common body of kebtraceon, kebtraceoff and refresh, which differ in their options, usage
// message and action. One subsystem or pid gets a single request; a group is resolved here into
// one request for each member.
int trace_like(int argc, char** argv, const char* prog, const char* opts, int usage_code,
               int16_t action, bool on) {
  start_cmd(argc, argv, prog);
  CmdArgs a;
  int rc = cmdargs(argc, argv, opts, a);
  if (rc == KEB_E_COMMAND_LINE || rc == 0) return usage(usage_code);
  if (rc < 0) return 1;
  if (!a.subsys.empty() && a.subsys[0] == ALL_MARK) return usage(usage_code);
  int16_t p1 = 0, p2 = 0;
  // The second parameter turns tracing on or off, and the first asks for a long trace, which
  // counts only when turning it on: -l gives 1 and 1. A refresh sends 0 in both.
  if (action == R_TRACE) {
    p2 = on ? 1 : 0;
    p1 = on && a.longflag ? 1 : 0;
  }
  if (a.subsys.empty() || a.subsys[0] != GROUP_MARK) {
    auto req = inner_request(a, action, p1, p2);
    return send_one(a, a.subsys, req, KEB_OK_PASSED, false);
  }
  if (keb_ovra_init() < 0) {
    keberr(KEB_CLASS_ODM, ovraerrno, 1, nullptr, nullptr, 0, nullptr);
    return 1;
  }
  std::vector<KEBsubsys> members;
  // substr(1) drops the group mark, which is not part of the stored group name.
  int n = ovra_get_all(KEBsubsys_CLASS, ovra_crit("grpname", a.subsys.substr(1)), members);
  // The members are already in the vector, so the database is closed before the requests, which
  // may take a while.
  keb_ovra_terminate();
  if (n < 0) {
    keberr(KEB_CLASS_ODM, ovraerrno, 1, nullptr, nullptr, 0, nullptr);
    return 1;
  }
  for (const KEBsubsys& s : members) {
    CmdArgs one = a;
    one.subsys = field(s.subsysname);
    auto req = inner_request(one, action, p1, p2);
    // A member's failure is printed but does not stop the others, and the exit status stays 0.
    send_one(one, one.subsys, req, KEB_OK_PASSED, false);
  }
  return 0;
}

}  // namespace

// Among the three commands here, this one alone lists l, so -l is wrong usage for the other two.
int kebtraceon_main(int argc, char** argv) {
  return trace_like(argc, argv, "kebtraceon", "h:ls:g:o:t:p:P:Ru:U:", KEB_USAGE_TRACEON, R_TRACE,
                    true);
}
int kebtraceoff_main(int argc, char** argv) {
  return trace_like(argc, argv, "kebtraceoff", "h:s:g:o:t:p:P:Ru:U:", KEB_USAGE_TRACEOFF, R_TRACE,
                    false);
}
int refresh_main(int argc, char** argv) {
  return trace_like(argc, argv, "refresh", "h:s:g:p:Ru:U:", KEB_USAGE_REFRESH, R_REFRESH, false);
}

int kebconf_main(int argc, char** argv) {
  start_cmd(argc, argv, "kebconf");
  CmdArgs a;
  int rc = cmdargs(argc, argv, "h:s:p:a:qQu:RU:", a);
  if (rc == KEB_E_COMMAND_LINE || rc == 0) return usage(KEB_USAGE_CONF);
  if (rc < 0) return 1;
  if (!a.subsys.empty() && (a.subsys[0] == ALL_MARK || a.subsys[0] == GROUP_MARK))
    return usage(KEB_USAGE_CONF);
  // Refused here because inner_request would otherwise cut the data to EX_XDATA_LEN without a
  // word.
  if (a.args.size() > EX_XDATA_LEN) return usage(KEB_USAGE_CONF);
  // with_data adds the extra block even when no user is named, since that block carries the -a
  // text. The first parameter tells the subsystem whether -Q was given.
  auto req = inner_request(a, R_CONFIG, a.flag_Q ? 1 : 0, 0, true);
  return send_one(a, a.subsys, req, KEB_OK_CONFIG_PASSED, a.flag_q);
}

}  // namespace kebcmd
