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

// One row of the table that keb_err_msg searches. A text may hold at most two different %s
// arguments, because fill gives the second one to every marker after the first. The texts are
// string literals, so a pointer to one stays valid for the whole run and is never freed.
struct Msg {
  int code;
  const char* text;
};

// %s: the first argument (usually a subsystem, group or object name), the second %s the
// second argument.
const Msg msgs[] = {
    {KEB_OWN_TEXT, "%s"},
    {KEB_E_NOT_SUPPORTED, "The process controller does not support this request."},
    {KEB_E_SIGNAL_FAILED, "The stop signal could not be sent to %s."},
    {KEB_E_NOT_ACTIVE, "%s is not active, not defined, or has nothing to stop."},
    {KEB_E_SIGNAL_CONTACT,
     "%s is reached by signals only: the request needs a message-queue or socket subsystem."},
    {KEB_E_STOPPING, "%s is already stopping."},
    {KEB_E_COMMAND_LINE, "The command line is not valid."},
    {KEB_E_NO_SUBSERVER_TYPE, "The subserver type %s is not defined."},
    {KEB_E_MSGQ_SEND, "The request could not be put on the message queue of %s."},
    {KEB_E_DEF_USER_UNKNOWN, "The user id of the definition of %s has no account."},
    {KEB_E_REPLY_SEND, "A reply could not be sent."},
    {KEB_E_START_FAILED, "The program of %s could not be started (fork, exec or restart failed)."},
    {KEB_E_NO_MEMORY, "There is not enough memory, or a string has too many words."},
    {KEB_E_PROCESS_MISSING,
     "The process of %s is not in the process table, or it ended with an error."},
    {KEB_E_HIGH_PORT, "A remote request must come from a port below 1024."},
    {KEB_E_RETSOCK_OWNER,
     "The return socket of the request is owned neither by user 0 nor by group 0."},
    {KEB_E_RESPAWN_LIMIT, "%s ended too often within its wait time and is not started again."},
    {KEB_E_HOST_UNKNOWN, "The name of the remote host cannot be found."},
    {KEB_E_HOST_UNTRUSTED, "The remote host is not trusted for requests of root."},
    {KEB_E_ALREADY_ACTIVE, "%s is already active."},
    {KEB_E_SEVERAL_INSTANCES, "Several instances of %s are active: name one by its process id."},
    {KEB_E_BAD_RETADDR, "The return address of the request is not acceptable."},
    {KEB_E_MSGQ_CREATE, "The message queue of %s could not be created."},
    {KEB_E_STATUS_PIPE, "The status pipe of the start of %s failed."},
    {KEB_E_RESTARTED, "%s ended and is started again."},
    {KEB_E_INSTANCE_NOT_ACTIVE, "The addressed instance of %s is not active."},
    {KEB_E_MASTER_RUNNING, "Another process controller is already running."},
    {KEB_USAGE_START,
     "Usage: kebstart {-s Subsystem | -g Group} [-a Arguments] [-e Environment] [-h Host] "
     "[-I] [-R] [-u User [-U -]]\n"
     "       kebstart -t Type [-o Object] [-p PID] [-h Host] [-R] [-u User [-U -]]"},
    {KEB_USAGE_STATUS,
     "Usage: kebstatus [-a | -s Subsystem | -g Group | -p PID] [-l] [-h Host] [-R] [-u User [-U "
     "-]]\n"
     "       kebstatus -t Type [-o Object] [-p PID] [-l] [-h Host]\n"
     "       kebstatus -d | -S [-s Subsystem] | -T [-t Type] | -N [-n Name]"},
    {KEB_USAGE_HALT,
     "Usage: kebhalt {-a | -s Subsystem | -g Group | -p PID} [-f | -c] [-h Host] [-R] "
     "[-u User [-U -]]\n"
     "       kebhalt -t Type [-o Object] [-P PID] [-f | -c] [-h Host]"},
    {KEB_OK_STOP_ASKED, "%s was asked to stop."},
    {KEB_E_OPEN_STDIN, "The standard input file of %s could not be opened."},
    {KEB_E_OPEN_STDOUT, "The standard output file of %s could not be opened."},
    {KEB_E_OPEN_STDERR, "The standard error file of %s could not be opened."},
    {KEB_USAGE_TRACEON,
     "Usage: kebtraceon [-l] {-s Subsystem | -g Group | -p PID | -t Type [-o Object] [-P PID]} "
     "[-h Host] [-R] [-u User [-U -]]"},
    {KEB_USAGE_TRACEOFF,
     "Usage: kebtraceoff {-s Subsystem | -g Group | -p PID | -t Type [-o Object] [-P PID]} "
     "[-h Host] [-R] [-u User [-U -]]"},
    {KEB_USAGE_REFRESH,
     "Usage: refresh {-s Subsystem | -g Group | -p PID} [-h Host] [-R] [-u User [-U -]]"},
    {KEB_E_SOCKET_CALL, "A socket call of the process controller failed."},
    {KEB_E_HOST_UNREACHABLE, "The process controller on %s cannot be reached."},
    {KEB_OK_STARTED, "%s has been started. Its process id is %s."},
    {KEB_E_NO_REPLY,
     "No reply came from the process controller in time: whether the request was carried out "
     "is not known."},
    {KEB_E_STOP_NOT_ANSWERED, "%s was sent the stop request but did not answer it in time."},
    {KEB_E_SOCKET_CREATE, "The socket of %s could not be created."},
    {KEB_E_VERSION, "The version of the request packet is not supported."},
    {KEB_E_AUTH_DAEMON,
     "The authentication daemon of this host did not answer: the secure request could not be "
     "sent."},
    {KEB_USAGE_MKSRV, "Usage: kebmksrv -t Type -s Subsystem -c Code"},
    {KEB_E_NO_SUBSYSTEM, "The subsystem %s is not defined."},
    {KEB_E_SUBSERVER_EXISTS, "The subserver type %s is already defined."},
    {KEB_E_SUBSERVER_CODE,
     "The subserver code %s is not allowed, or the subsystem already uses it."},
    {KEB_OK_SUBSERVER_DEFINED, "The subserver type %s has been defined."},
    {KEB_USAGE_MKNOTIFY, "Usage: kebmknotify -n Name -m Method"},
    {KEB_E_NOTIFY_EXISTS, "A notify method for %s is already defined."},
    {KEB_OK_NOTIFY_DEFINED, "The notify method of %s has been defined."},
    {KEB_USAGE_MKSYS,
     "Usage: kebmksys -s Subsystem -p Path -u User [-t Synonym] [-a Arguments] [-i Stdin] "
     "[-o Stdout] [-e Stderr] [-R | -O] [-d | -D] [-q | -Q] [-K | -I Key -m Type | "
     "-S -n Signal -f Signal] [-E Priority] [-G Group] [-w Seconds]"},
    {KEB_OK_SUBSYSTEM_DEFINED, "The subsystem %s has been defined."},
    {KEB_USAGE_CHSRV, "Usage: kebchsrv -t Type [-t NewType] [-s Subsystem] [-c Code]"},
    {KEB_OK_SUBSERVER_CHANGED, "The subserver type %s has been changed."},
    {KEB_USAGE_CHSYS,
     "Usage: kebchsys -s Subsystem [-s NewName] [-t Synonym] [-a Arguments] [-p Path] "
     "[-u User] [-i Stdin] [-o Stdout] [-e Stderr] [-R | -O] [-d | -D] [-q | -Q] "
     "[-K | -I Key -m Type | -S -n Signal -f Signal] [-E Priority] [-G Group] [-w Seconds]"},
    {KEB_E_NAME_IN_USE, "The subsystem name %s is already in use."},
    {KEB_E_SYNONYM_IN_USE, "The synonym %s is already in use."},
    {KEB_OK_SUBSYSTEM_CHANGED, "The subsystem %s has been changed."},
    {KEB_USAGE_RMNOTIFY, "Usage: kebrmnotify -n Name"},
    {KEB_OK_NOTIFY_REMOVED, "The notify method of %s has been removed."},
    {KEB_USAGE_RMSRV, "Usage: kebrmsrv -t Type"},
    {KEB_OK_SUBSERVER_REMOVED, "The subserver type %s has been removed."},
    {KEB_USAGE_RMSYS, "Usage: kebrmsys -s Subsystem"},
    {KEB_OK_SUBSYSTEM_REMOVED, "The subsystem %s has been removed."},
    {KEB_E_NO_MATCH, "No definition matches %s: nothing was removed."},
    {KEB_E_BAD_PARAMETER, "A parameter of the request is not valid."},
    {KEB_E_FORCED_SIGNAL, "The forced-stop signal of %s is not valid."},
    {KEB_E_NORMAL_SIGNAL, "The normal-stop signal of %s is not valid."},
    {KEB_E_READ_DEFINITION, "The definition of %s could not be read."},
    {KEB_OK_PASSED, "The request was passed to %s."},
    {KEB_E_NOT_SUBSYS_OR_GROUP, "%s is neither a defined subsystem nor a defined group."},
    {KEB_E_NOTIFY_NAME_LEN, "The notify name must have 29 characters or fewer."},
    {KEB_E_NOTIFY_METHOD_LEN, "The notify method must have 255 characters or fewer."},
    {KEB_E_SUBSERVER_TYPE_LEN, "The subserver type must have 29 characters or fewer."},
    {KEB_E_SUBSYS_NAME_LEN, "The subsystem name and the synonym must have 29 characters or fewer."},
    {KEB_E_ARGS_LEN, "The arguments must have 199 characters or fewer."},
    {KEB_E_PATH_LEN, "The program path must have 199 characters or fewer."},
    {KEB_E_PATH_NOT_ABSOLUTE, "The program path must be an absolute path."},
    {KEB_E_STDIN_LEN, "The standard input path must have 199 characters or fewer."},
    {KEB_E_STDOUT_LEN, "The standard output path must have 199 characters or fewer."},
    {KEB_E_STDERR_LEN, "The standard error path must have 199 characters or fewer."},
    {KEB_E_GROUP_LEN, "The group name must have 29 characters or fewer."},
    {KEB_E_BAD_NUMBER, "The number given to an option is not valid."},
    {KEB_E_PRIORITY, "The priority must be from 0 to 39."},
    {KEB_E_MSG_TYPE, "The message type must be 1 or more."},
    {KEB_OK_SUBSERVER_STARTED, "The subserver %s has been started."},
    {KEB_OK_SUBSERVER_STOPPED, "The subserver %s has been stopped."},
    {KEB_E_SUBSYS_NOT_SUPPORTED, "The subsystem does not support this request."},
    {KEB_E_PROCESS_FILE, "The process file of %s could not be written."},
    {KEB_E_ACTIVE_LIST, "The active list could not be written."},
    {KEB_USAGE_CONF,
     "Usage: kebconf {-s Subsystem | -p PID} [-a Arguments] [-q] [-Q] [-h Host] [-R] [-u User [-U "
     "-]]"},
    {KEB_OK_CONFIG_PASSED, "The configuration request was passed to %s."},
    {KEB_E_USER_DENIED, "The user may not act on this subsystem, or the password does not match."},
    {KEB_E_PASSWORD_ON_LINE,
     "A password is never taken from the command line: give -U - to be asked for it, or "
     "set KEB_PASSWORD."},
    {KEB_E_USER_UNKNOWN, "The user %s has no account."},
    {KEB_E_EXTENDED_ONLY, "The process controller accepts only extended requests."},
    {KEB_E_METHOD_EXISTS, "A method for that subsystem and action is already defined."},
    {KEB_E_NO_METHOD, "No method is defined for that subsystem and action."},
    {KEB_E_METHOD_SUBSYS_EMPTY, "The subsystem name is empty."},
    {KEB_E_METHOD_ACTION_ZERO, "The action must not be 0."},
    {KEB_E_METHOD_EMPTY, "The method is empty."},
    {KEB_E_METHOD_SUBSYS_LEN, "The subsystem name must be shorter than 30 characters."},
    {KEB_E_METHOD_ACTION_RANGE, "The action must be a number from 1 to 6."},
    {KEB_E_METHOD_LEN, "The method must be shorter than 200 characters."},
    {KEB_E_METHOD_ARGS_LEN, "The method arguments must have 8190 characters or fewer in all."},
    {KEB_E_METHOD_USER_LEN, "The user name must be shorter than 30 characters."},
    {KEB_E_BAD_OPTION, "An option is not known or lacks its value."},
    {KEB_USAGE_MKMETH,
     "Usage: kebmkmeth -s Subsystem -A Action -m Method -u User [-a Arguments]..."},
    {KEB_USAGE_CHMETH,
     "Usage: kebchmeth -s Subsystem -A Action [-m Method] [-u User] [-a Arguments]..."},
    {KEB_USAGE_RMMETH, "Usage: kebrmmeth -s Subsystem -A Action"},
    {KEB_E_METHOD_NOT_ABSOLUTE, "A method or program must be named by its absolute path."},
    {KEB_E_PASSWORD_CLEAR_CHANNEL,
     "A password is not sent to another host: the channel to it does not hide what it carries."},
};

// The numbers of successes lie in between those of failures and usage texts (-9044 is a success,
// -9046 a failure), so no range test can tell them apart and this list has to name each one. A new
// KEB_OK_ code must be added here as well as to msgs; otherwise keb_format_msg puts its number in
// front and keberr prints it to standard error.
const int success_codes[] = {KEB_OK_STOP_ASKED,
                             KEB_OK_STARTED,
                             KEB_OK_SUBSERVER_DEFINED,
                             KEB_OK_NOTIFY_DEFINED,
                             KEB_OK_SUBSYSTEM_DEFINED,
                             KEB_OK_SUBSERVER_CHANGED,
                             KEB_OK_SUBSYSTEM_CHANGED,
                             KEB_OK_NOTIFY_REMOVED,
                             KEB_OK_SUBSERVER_REMOVED,
                             KEB_OK_SUBSYSTEM_REMOVED,
                             KEB_OK_PASSED,
                             KEB_OK_SUBSERVER_STARTED,
                             KEB_OK_SUBSERVER_STOPPED,
                             KEB_OK_CONFIG_PASSED};

// Holds the one program name of the process. Keeping it inside the function means it is set up on
// first use, so a message printed during the start-up of other static objects still finds it. The
// first call derives the name from the running executable, even when that call comes from
// keb_set_progname, which then overwrites it.
std::string& progname_ref() {
  static std::string name = [] {
    char buf[256] = {};
    // readlink adds no terminating zero, so the string is built from the returned length. A result
    // of 0 or -1, for example when /proc is not mounted, gives the name "keb".
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string s = n > 0 ? std::string(buf, size_t(n)) : "keb";
    auto slash = s.rfind('/');
    // Keeps what follows the last slash: "/usr/sbin/kebstart" becomes "kebstart".
    return slash == std::string::npos ? s : s.substr(slash + 1);
  }();
  return name;
}

// Formats a message text with up to two %s arguments (any other % is kept as it stands).
std::string fill(const char* text, const char* a1, const char* a2) {
  // Only the text is scanned, never the inserted arguments, so a subsystem name that itself
  // contains "%s" comes out unchanged. With "%s has been started. Its process id is %s.", "web"
  // and "412" the result is "web has been started. Its process id is 412." The text must not be
  // null; a null argument just drops its marker.
  std::string out;
  int argn = 0;
  for (const char* p = text; *p; ++p) {
    // Looking one character ahead stays within the string: at the last character p[1] is the
    // terminating zero, so a lone % at the end is copied like any other character.
    if (p[0] == '%' && p[1] == 's') {
      const char* a = argn == 0 ? a1 : a2;
      ++argn;
      if (a) out += a;
      // Skips the 's'; the loop's own increment has accounted for the '%'.
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// Shared writer of the error log and the audit log. It reports nothing to its caller: if the file
// cannot be opened or written, the line is lost and the request being logged goes on.
void append_line(const std::string& path, const std::string& line) {
  qk::make_parent_dirs(path, 0755);
  // With O_APPEND each write goes to the current end of the file, so several processes can log to
  // it without overwriting one another. O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile by another thread. The mode 0640, reduced by the umask, counts only when the file is
  // created here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  std::string l = line;
  // Adds the newline before writing, so that text and line end go out in a single write and
  // another process cannot append between them.
  if (l.empty() || l.back() != '\n') l += '\n';
  ssize_t n = ::write(fd, l.data(), l.size());
  (void)n;
  ::close(fd);
}

// Local time, not UTC, in a form of 19 characters such as "2001-02-03 04:05:06", which fits the
// buffer with its terminating zero.
std::string timestamp() {
  char buf[32];
  time_t t = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Replaces the name for all later messages. The string is assigned without a lock, so set it
// before other threads start to print or log.
void keb_set_progname(const std::string& name) { progname_ref() = name; }
// Returns a reference to the shared string, not a copy: a later keb_set_progname changes what the
// holder sees.
const std::string& keb_progname() { return progname_ref(); }

// Returns 0 for an unknown code too, so the result does not tell whether the code was found. What
// callers can rely on is that a non-null text pointer is always set to a usable string, which fill
// needs. The markers are still in that string.
int keb_err_msg(int code, const char** text) {
  for (const Msg& m : msgs)
    if (m.code == code) {
      if (text) *text = m.text;
      return 0;
    }
  if (text) *text = "The process controller returned an unknown code.";
  return 0;
}

// Decides both the output stream in keberr and whether keb_format_msg shows the number. Usage
// texts and unknown codes count as not successful.
bool keb_is_success_code(int code) {
  for (int c : success_codes)
    if (c == code) return true;
  return false;
}

// Builds the message without program name or time, which keberr adds. The class is tested first,
// because object database codes are looked up by ovra_err_msg and not in msgs. For the other
// classes, newlines at the end are removed, since the printer and the log writer each add their
// own.
std::string keb_format_msg(int msgclass, int code, const char* arg1, const char* arg2,
                           const char* replytext) {
  const char* text = nullptr;
  std::string out;
  if (msgclass == KEB_CLASS_ODM) {
    ovra_err_msg(code, &text);
    out = "object database error " + std::to_string(code) + ": " + text;
    return out;
  }
  if (code == KEB_OWN_TEXT) {
    // A subsystem's own error text: that text is the whole message.
    out = replytext && *replytext ? replytext : (arg2 ? arg2 : "");
    if (out.empty()) out = "The subsystem reported an error.";
  } else {
    keb_err_msg(code, &text);
    out = fill(text, arg1 ? arg1 : "", arg2 ? arg2 : "");
    // The number is shown for failures only: -9029 with "web" gives "(-9029) web is already
    // active.", while -9044 gives "web was asked to stop." Both bounds are excluded, so a code
    // outside the range, such as 5, gets the unknown-code text without a number. Usage texts are
    // recognised by their first six characters, so a new one must begin with "Usage:" exactly.
    if (code < KEB_CODE_TOP && code > KEB_CODE_BOTTOM && !keb_is_success_code(code) &&
        std::strncmp(text, "Usage:", 6) != 0)
      out = "(" + std::to_string(code) + ") " + out;
    // Only the result class carries the subsystem's reply, placed on a new line below the
    // controller's own sentence.
    if (msgclass == KEB_CLASS_RESULT && replytext && *replytext)
      out += "\n" + std::string(replytext);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A nonzero print sends the message to the terminal streams, and zero sends it to the error log
// with a time stamp. The unnamed int is not used, and the result is always 0.
int keberr(int msgclass, int code, int print, const char* arg1, const char* arg2, int,
           const char* replytext) {
  std::string m = keb_format_msg(msgclass, code, arg1, arg2, replytext);
  if (print) {
    // The class is checked as well as the code, because an object database code is numbered
    // separately and must not be taken for a success.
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

// The name may be a fixed-size field without a terminating zero: at most len bytes are read, and
// reading stops earlier at a zero. So "web" in a 30-byte field is logged as "web". A negative len,
// like a null name, logs an empty name.
void keb_auditlog(const char* tag, int status, const char* name, int len) {
  std::string n = name ? std::string(name, strnlen(name, len < 0 ? 0 : size_t(len))) : "";
  append_line(keb_audit_path(),
              timestamp() + " " + (tag ? tag : "") + " " + std::to_string(status) + " " + n);
}

void keb_ovra_auditlog(const char* tag, int status, const char* key, const char* classname,
                       const std::string& newrec, const std::string& oldrec) {
  std::string l = timestamp() + " " + (tag ? tag : "") + " " + std::to_string(status) + " " +
                  (key ? key : "") + " " + (classname ? classname : "");
  // An empty record leaves out its whole block, so a call with only a new record ends in
  // "new{...}" and one with both shows new before old.
  if (!newrec.empty()) l += " new{" + newrec + "}";
  if (!oldrec.empty()) l += " old{" + oldrec + "}";
  append_line(keb_audit_path(), l);
}

// Logs an internal error along with the place in the source that reported it. The caller passes
// errno in as err, so the calls made here cannot change the value that is logged.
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
  // The line is passed as an argument and not as the format, because it can contain % characters
  // from a name.
  keb_trace("%s", l.c_str());
}

}  // namespace keb
