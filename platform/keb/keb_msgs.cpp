// Texts of the process controller's codes and the message printer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/qk/path.h"
#include "platform/keb/keb.h"
#include "platform/keb/kebdb.h"

namespace keb {

namespace {

struct Msg {
  int code;
  const char* text;
};

// %s: the first argument (usually a subsystem, group or object name), the second %s the
// second argument.
const Msg msgs[] = {
    {-1, "%s"},
    {-9002, "The process controller does not support this request."},
    {-9003, "The stop signal could not be sent to %s."},
    {-9004, "%s is not active, not defined, or has nothing to stop."},
    {-9005,
     "%s is reached by signals only: the request needs a message-queue or socket subsystem."},
    {-9006, "%s is already stopping."},
    {-9007, "The command line is not valid."},
    {-9008, "The subserver type %s is not defined."},
    {-9010, "The request could not be put on the message queue of %s."},
    {-9012, "The user id of the definition of %s has no account."},
    {-9014, "A reply could not be sent."},
    {-9015, "The program of %s could not be started (fork, exec or restart failed)."},
    {-9016, "There is not enough memory, or a string has too many words."},
    {-9017, "The process of %s is not in the process table, or it ended with an error."},
    {-9018, "A remote request must come from a port below 1024."},
    {-9019, "The return socket of the request is owned neither by user 0 nor by group 0."},
    {-9020, "%s ended too often within its wait time and is not started again."},
    {-9026, "The name of the remote host cannot be found."},
    {-9027, "The remote host is not trusted for requests of root."},
    {-9029, "%s is already active."},
    {-9031, "Several instances of %s are active: name one by its process id."},
    {-9032, "The return address of the request is not acceptable."},
    {-9033, "The message queue of %s could not be created."},
    {-9034, "The status pipe of the start of %s failed."},
    {-9035, "%s ended and is started again."},
    {-9036, "The addressed instance of %s is not active."},
    {-9037, "Another process controller is already running."},
    {-9038,
     "Usage: kebstart {-s Subsystem | -g Group} [-a Arguments] [-e Environment] [-h Host] "
     "[-I] [-R] [-u User [-U -]]\n"
     "       kebstart -t Type [-o Object] [-p PID] [-h Host] [-R] [-u User [-U -]]"},
    {-9039,
     "Usage: kebstatus [-a | -s Subsystem | -g Group | -p PID] [-l] [-h Host] [-R] [-u User [-U "
     "-]]\n"
     "       kebstatus -t Type [-o Object] [-p PID] [-l] [-h Host]\n"
     "       kebstatus -d | -S [-s Subsystem] | -T [-t Type] | -N [-n Name]"},
    {-9040,
     "Usage: kebhalt {-a | -s Subsystem | -g Group | -p PID} [-f | -c] [-h Host] [-R] "
     "[-u User [-U -]]\n"
     "       kebhalt -t Type [-o Object] [-P PID] [-f | -c] [-h Host]"},
    {-9044, "%s was asked to stop."},
    {-9046, "The standard input file of %s could not be opened."},
    {-9047, "The standard output file of %s could not be opened."},
    {-9048, "The standard error file of %s could not be opened."},
    {-9050,
     "Usage: kebtraceon [-l] {-s Subsystem | -g Group | -p PID | -t Type [-o Object] [-P PID]} "
     "[-h Host] [-R] [-u User [-U -]]"},
    {-9051,
     "Usage: kebtraceoff {-s Subsystem | -g Group | -p PID | -t Type [-o Object] [-P PID]} "
     "[-h Host] [-R] [-u User [-U -]]"},
    {-9052, "Usage: refresh {-s Subsystem | -g Group | -p PID} [-h Host] [-R] [-u User [-U -]]"},
    {-9053, "A socket call of the process controller failed."},
    {-9054, "The process controller on %s cannot be reached."},
    {-9055, "%s has been started. Its process id is %s."},
    {-9056,
     "No reply came from the process controller in time: whether the request was carried out "
     "is not known."},
    {-9157, "%s was sent the stop request but did not answer it in time."},
    {-9057, "The socket of %s could not be created."},
    {-9058, "The version of the request packet is not supported."},
    {-9059,
     "The authentication daemon of this host did not answer: the secure request could not be "
     "sent."},
    {-9061, "Usage: kebmksrv -t Type -s Subsystem -c Code"},
    {-9062, "The subsystem %s is not defined."},
    {-9063, "The subserver type %s is already defined."},
    {-9064, "The subserver code %s is not allowed, or the subsystem already uses it."},
    {-9065, "The subserver type %s has been defined."},
    {-9066, "Usage: kebmknotify -n Name -m Method"},
    {-9067, "A notify method for %s is already defined."},
    {-9068, "The notify method of %s has been defined."},
    {-9069,
     "Usage: kebmksys -s Subsystem -p Path -u User [-t Synonym] [-a Arguments] [-i Stdin] "
     "[-o Stdout] [-e Stderr] [-R | -O] [-d | -D] [-q | -Q] [-K | -I Key -m Type | "
     "-S -n Signal -f Signal] [-E Priority] [-G Group] [-w Seconds]"},
    {-9071, "The subsystem %s has been defined."},
    {-9072, "Usage: kebchsrv -t Type [-t NewType] [-s Subsystem] [-c Code]"},
    {-9073, "The subserver type %s has been changed."},
    {-9074,
     "Usage: kebchsys -s Subsystem [-s NewName] [-t Synonym] [-a Arguments] [-p Path] "
     "[-u User] [-i Stdin] [-o Stdout] [-e Stderr] [-R | -O] [-d | -D] [-q | -Q] "
     "[-K | -I Key -m Type | -S -n Signal -f Signal] [-E Priority] [-G Group] [-w Seconds]"},
    {-9075, "The subsystem name %s is already in use."},
    {-9076, "The synonym %s is already in use."},
    {-9077, "The subsystem %s has been changed."},
    {-9078, "Usage: kebrmnotify -n Name"},
    {-9079, "The notify method of %s has been removed."},
    {-9080, "Usage: kebrmsrv -t Type"},
    {-9081, "The subserver type %s has been removed."},
    {-9082, "Usage: kebrmsys -s Subsystem"},
    {-9083, "The subsystem %s has been removed."},
    {-9084, "No definition matches %s: nothing was removed."},
    {-9087, "A parameter of the request is not valid."},
    {-9088, "The forced-stop signal of %s is not valid."},
    {-9089, "The normal-stop signal of %s is not valid."},
    {-9090, "The definition of %s could not be read."},
    {-9091, "The request was passed to %s."},
    {-9098, "%s is neither a defined subsystem nor a defined group."},
    {-9099, "The notify name must have 29 characters or fewer."},
    {-9100, "The notify method must have 255 characters or fewer."},
    {-9101, "The subserver type must have 29 characters or fewer."},
    {-9102, "The subsystem name and the synonym must have 29 characters or fewer."},
    {-9104, "The arguments must have 199 characters or fewer."},
    {-9105, "The program path must have 199 characters or fewer."},
    {-9106, "The program path must be an absolute path."},
    {-9108, "The standard input path must have 199 characters or fewer."},
    {-9109, "The standard output path must have 199 characters or fewer."},
    {-9110, "The standard error path must have 199 characters or fewer."},
    {-9111, "The group name must have 29 characters or fewer."},
    {-9112, "The number given to an option is not valid."},
    {-9117, "The priority must be from 0 to 39."},
    {-9118, "The message type must be 1 or more."},
    {-9124, "The subserver %s has been started."},
    {-9127, "The subserver %s has been stopped."},
    {-9129, "The subsystem does not support this request."},
    {-9130, "The process file of %s could not be written."},
    {-9131, "The active list could not be written."},
    {-9133,
     "Usage: kebconf {-s Subsystem | -p PID} [-a Arguments] [-q] [-Q] [-h Host] [-R] [-u User [-U "
     "-]]"},
    {-9134, "The configuration request was passed to %s."},
    {-9135, "The user may not act on this subsystem, or the password does not match."},
    {-9136,
     "A password is never taken from the command line: give -U - to be asked for it, or "
     "set KEB_PASSWORD."},
    {-9140, "The user %s has no account."},
    {-9141, "The process controller accepts only extended requests."},
    {-9142, "A method for that subsystem and action is already defined."},
    {-9143, "No method is defined for that subsystem and action."},
    {-9144, "The subsystem name is empty."},
    {-9145, "The action must not be 0."},
    {-9146, "The method is empty."},
    {-9147, "The subsystem name must be shorter than 30 characters."},
    {-9148, "The action must be a number from 1 to 6."},
    {-9149, "The method must be shorter than 200 characters."},
    {-9150, "The method arguments must have 8190 characters or fewer in all."},
    {-9151, "The user name must be shorter than 30 characters."},
    {-9152, "An option is not known or lacks its value."},
    {-9153, "Usage: kebmkmeth -s Subsystem -A Action -m Method -u User [-a Arguments]..."},
    {-9154, "Usage: kebchmeth -s Subsystem -A Action [-m Method] [-u User] [-a Arguments]..."},
    {-9155, "Usage: kebrmmeth -s Subsystem -A Action"},
    {-9156, "A method or program must be named by its absolute path."},
    {-9158, "A password is not sent to another host: the channel to it does not hide what it carries."},
};

const int success_codes[] = {-9044, -9055, -9065, -9068, -9071, -9073, -9077,
                             -9079, -9081, -9083, -9091, -9124, -9127, -9134};

std::string& progname_ref() {
  static std::string name = [] {
    char buf[256] = {};
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string s = n > 0 ? std::string(buf, size_t(n)) : "keb";
    auto slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
  }();
  return name;
}

// Formats a message text with up to two %s arguments (any other % is kept as it stands).
std::string fill(const char* text, const char* a1, const char* a2) {
  std::string out;
  int argn = 0;
  for (const char* p = text; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      const char* a = argn == 0 ? a1 : a2;
      ++argn;
      if (a) out += a;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

void append_line(const std::string& path, const std::string& line) {
  qk::make_parent_dirs(path, 0755);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  std::string l = line;
  if (l.empty() || l.back() != '\n') l += '\n';
  ssize_t n = ::write(fd, l.data(), l.size());
  (void)n;
  ::close(fd);
}

std::string timestamp() {
  char buf[32];
  time_t t = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

void keb_set_progname(const std::string& name) { progname_ref() = name; }
const std::string& keb_progname() { return progname_ref(); }

int keb_err_msg(int code, const char** text) {
  for (const Msg& m : msgs)
    if (m.code == code) {
      if (text) *text = m.text;
      return 0;
    }
  if (text) *text = "The process controller returned an unknown code.";
  return 0;
}

bool keb_is_success_code(int code) {
  for (int c : success_codes)
    if (c == code) return true;
  return false;
}

std::string keb_format_msg(int msgclass, int code, const char* arg1, const char* arg2,
                           const char* replytext) {
  const char* text = nullptr;
  std::string out;
  if (msgclass == KEB_CLASS_ODM) {
    ovra_err_msg(code, &text);
    out = "object database error " + std::to_string(code) + ": " + text;
    return out;
  }
  if (code == -1) {
    // A subsystem's own error text: that text is the whole message.
    out = replytext && *replytext ? replytext : (arg2 ? arg2 : "");
    if (out.empty()) out = "The subsystem reported an error.";
  } else {
    keb_err_msg(code, &text);
    out = fill(text, arg1 ? arg1 : "", arg2 ? arg2 : "");
    if (code < -9000 && code > -9999 && !keb_is_success_code(code) &&
        std::strncmp(text, "Usage:", 6) != 0)
      out = "(" + std::to_string(code) + ") " + out;
    if (msgclass == KEB_CLASS_RESULT && replytext && *replytext)
      out += "\n" + std::string(replytext);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int keberr(int msgclass, int code, int print, const char* arg1, const char* arg2, int,
           const char* replytext) {
  std::string m = keb_format_msg(msgclass, code, arg1, arg2, replytext);
  if (print) {
    FILE* f = (msgclass != KEB_CLASS_ODM && keb_is_success_code(code)) ? stdout : stderr;
    std::fprintf(f, "%s: %s\n", keb_progname().c_str(), m.c_str());
    std::fflush(f);
  } else {
    append_line(keb_elog_path(), timestamp() + " " + keb_progname() + " " + m);
  }
  return 0;
}

std::string keb_audit_path() { return qk::path("/var/adm/keb.audit"); }
std::string keb_elog_path() { return qk::path("/var/adm/keb.errlog"); }

void keb_auditlog(const char* tag, int status, const char* name, int len) {
  std::string n = name ? std::string(name, strnlen(name, len < 0 ? 0 : size_t(len))) : "";
  append_line(keb_audit_path(),
              timestamp() + " " + (tag ? tag : "") + " " + std::to_string(status) + " " + n);
}

void keb_ovra_auditlog(const char* tag, int status, const char* key, const char* classname,
                       const std::string& newrec, const std::string& oldrec) {
  std::string l = timestamp() + " " + (tag ? tag : "") + " " + std::to_string(status) + " " +
                  (key ? key : "") + " " + (classname ? classname : "");
  if (!newrec.empty()) l += " new{" + newrec + "}";
  if (!oldrec.empty()) l += " old{" + oldrec + "}";
  append_line(keb_audit_path(), l);
}

void kebelog(const char* name, int status, int code, int err, const char* file, int line) {
  const char* text = nullptr;
  keb_err_msg(code, &text);
  const char* base = file ? std::strrchr(file, '/') : nullptr;
  std::string l = timestamp() + " " + keb_progname() + " code=" + std::to_string(code) +
                  " name=" + (name ? name : "") + " status=" + std::to_string(status) +
                  " errno=" + std::to_string(err) + " at " +
                  (base ? base + 1 : (file ? file : "")) + ":" + std::to_string(line) + " " +
                  fill(text, name ? name : "", "");
  append_line(keb_elog_path(), l);
  keb_trace("%s", l.c_str());
}

}  // namespace keb
