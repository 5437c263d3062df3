// State, messages, exit code and error reports of the client-command library.
#include <nl_types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/vk/lib/vkcli.h"
#include "cli/vk/lib/vkcli_msgtbl.h"
#include "common/qk/one_line.h"
#include "platform/cu/cu_error.h"
#include "platform/cu/cu_msg.h"
#include "platform/pmsg/qorp.h"
#include "platform/vk/vk.h"

namespace {

// Keeps one process-wide record of a command's state and turns failures into a message on stderr
// plus an exit code. Message text comes from the catalog or a built-in table, is formatted with
// the program name as first argument, and then goes to an output function. The phase picks the
// shape of most reports: below 2 a plain message, from 2 on an ERROR line with delimited fields.
// Program name, delimiter, operand and phase must therefore be set before a report that uses them.
// The int-returning reporters give -1, so a caller can report and fail in one statement.
struct State {
  std::string progname;
  int phase = 1;
  std::string operand;
  std::string delimiter = "::";
  bool quote = false;
  unsigned suppressed = 0;
  int exitcode = 0;
  int errors = 0;
  vktext::Writer writer;
};

// The record is built on first use. vkcli_reset_state assigns over it instead of replacing it, so
// references from st() stay good, while c_str() pointers taken earlier do not.
State& st() {
  static State s;
  return s;
}

const char kMissing[] = "Missing message in catalog.";

// A set without a table gives null, which default_text passes on as "no default text".
const cu_msgtbl_t* table_of(int set) {
  switch (set) {
    case VKCLI_SET_LIB:
      return &cu_msgset_vkcli_set;
    case VKCLI_SET_SHOWRES:
      return &cu_msgset_showres_set;
    case VKCLI_SET_NEWRES:
      return &cu_msgset_newres_set;
    case VKCLI_SET_SETRES:
      return &cu_msgset_setres_set;
    case VKCLI_SET_DELRES:
      return &cu_msgset_delres_set;
    case VKCLI_SET_DOACTION:
      return &cu_msgset_doaction_set;
    case VKCLI_SET_ONRES:
      return &cu_msgset_onres_set;
    case VKCLI_SET_OFFRES:
      return &cu_msgset_offres_set;
    case VKCLI_SET_CLEARRES:
      return &cu_msgset_clearres_set;
    case VKCLI_SET_RELOADRES:
      return &cu_msgset_reloadres_set;
    case VKCLI_SET_SHOWRESDEF:
      return &cu_msgset_showresdef_set;
    default:
      return nullptr;
  }
}

// The message number is the index itself, so message 1 is texts[1]. With a count of 5 the numbers
// 0 to 4 are accepted. The negative test must come before the cast, which would turn -1 into a
// huge unsigned value.
const char* default_text(int set, int number) {
  const cu_msgtbl_t* t = table_of(set);
  if (t == nullptr || number < 0 || static_cast<unsigned>(number) >= t->count) return nullptr;
  return t->texts[number];
}

// The flag is set before the open, so a failed open is not tried again for each message; the
// lookups then go on with whatever handle came back.
nl_catd catalog() {
  static bool opened = false;
  static nl_catd cat = reinterpret_cast<nl_catd>(-1);
  if (!opened) {
    opened = true;
    // cu_catopen_1 retries an interrupted open itself and never leaves the path root.
    cat = cu_catopen_1(nullptr, "vkcli.cat", NL_CAT_LOCALE);
  }
  return cat;
}

// Formats fmt with the arguments (all texts); empty when it does not format.
bool format_with(const char* fmt, const std::vector<std::string>& args, std::string* out) {
  // The argument records only point at the strings in args, which must stay unchanged until
  // formatting is done. On failure *out is left alone, so the caller can try another format into
  // the same string.
  std::vector<cu_error_arg_t> a(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    a[i].cu_arg_type = CU_ERROR_ARG_CHAR_STR;
    a[i].cu_arg_value.cu_arg_char_str = const_cast<char*>(args[i].c_str());
  }
  char* text = nullptr;
  if (cu_fmt_errmsg_1(fmt, a.data(), static_cast<unsigned>(a.size()), &text) != 0 ||
      text == nullptr) {
    return false;
  }
  *out = text;
  cu_rel_errmsg_1(text);
  return true;
}

// The program name becomes argument 1 of each message, so the first text a caller passes is
// argument 2. Message texts must be numbered with that in mind.
std::vector<std::string> with_progname(std::initializer_list<std::string_view> args) {
  std::vector<std::string> v;
  v.reserve(args.size() + 1);
  v.emplace_back(st().progname);
  for (auto a : args) v.emplace_back(a);
  return v;
}

void put_text(FILE* out, const std::string& s) {
  fputs(s.c_str(), out);
  fflush(out);
}

// The ERROR line. The function name and the message go through the string writer in the plain
// context. A message of several lines (a heading and the messages it lists, a message holding
// another one that ends in its own newline) is made one line first: its lines joined by spaces.
void error_line(int exit_code, const char* function, long long rc, const char* text) {
  State& s = st();
  // A fresh writer is used so that output types pushed on the shared one cannot change how an
  // ERROR line looks; only the quoting choice is carried over.
  vktext::Writer w;
  w.quote_all = s.quote;
  // Results already printed must reach their destination before the error, or the two streams
  // would appear out of order when both go to one place.
  fflush(stdout);
  // The fields are ERROR, operand, exit code, function, return code and message, in that order. An
  // empty operand or function still keeps its place, so the position of the later fields does not
  // shift.
  fprintf(stderr, "ERROR%s%s%s%d%s", s.delimiter.c_str(), s.operand.c_str(), s.delimiter.c_str(),
          exit_code, s.delimiter.c_str());
  vktext::write_string(w, stderr, function != nullptr ? function : "");
  fprintf(stderr, "%s%lld%s", s.delimiter.c_str(), rc, s.delimiter.c_str());
  vktext::write_string(w, stderr, qk::one_line(text != nullptr ? text : "").c_str());
  fputc('\n', stderr);
  fflush(stderr);
}

// A text that comes from a response: one line (as in the ERROR line) with its newline.
void put_line(FILE* out, const char* text) {
  std::string t = qk::one_line(text != nullptr ? text : "");
  t += '\n';
  fputs(t.c_str(), out);
  fflush(out);
}

}  // namespace

// ---- state ------------------------------------------------------------------------------------

void vkcli_reset_state() { st() = State(); }
void vkcli_set_progname(const char* argv0) { st().progname = argv0 != nullptr ? argv0 : ""; }
// The pointer refers to the stored string and holds only until the name is set again or the state
// is reset; the same goes for vkcli_get_operand.
const char* vkcli_get_progname() { return st().progname.c_str(); }
void vkcli_set_phase(int phase) { st().phase = phase; }
int vkcli_get_phase() { return st().phase; }
void vkcli_set_operand(std::string_view text) { st().operand.assign(text.data(), text.size()); }
const char* vkcli_get_operand() { return st().operand.c_str(); }
// Only the exact value "1" turns quoting on. An unset variable or another text, such as "yes",
// turns it off, even if it was on before.
void vkcli_set_quotestrings_from_env() {
  const char* v = getenv("QK_CLI_QUOTE_STRING");
  vkcli_set_quotestrings(v != nullptr && strcmp(v, "1") == 0);
}
// The choice is stored twice: quote feeds the private writer of error_line, quote_all the shared
// writer for normal output. Setting just one would make errors and results differ.
void vkcli_set_quotestrings(bool on) {
  st().quote = on;
  st().writer.quote_all = on;
}
bool vkcli_get_quotestrings() { return st().quote; }
void vkcli_set_output_delimiter(std::string_view d) { st().delimiter.assign(d.data(), d.size()); }
const std::string& vkcli_get_output_delimiter() { return st().delimiter; }
// Bits only add up over calls; nothing but vkcli_reset_state clears them.
void vkcli_suppress_error_messages(unsigned bits) { st().suppressed |= bits; }
unsigned vkcli_get_suppressed() { return st().suppressed; }
// The exit code only rises, while each positive code adds one to the error count. Codes 4 and then
// 2 leave the exit code at 4 and the count at 2, so the count shows a later failure that the exit
// code hides. The return value is the code passed in, not the stored one.
int vkcli_set_exitcode(int code) {
  if (code > st().exitcode) st().exitcode = code;
  if (code > 0) ++st().errors;
  return code;
}
int vkcli_error_count() { return st().errors; }
int vkcli_get_exitcode() { return st().exitcode; }
vktext::Writer& vkcli_writer() { return st().writer; }
void vkcli_push_output_type(int kind) { st().writer.push(kind); }
void vkcli_pop_output_type() { st().writer.pop(); }

// ---- messages ---------------------------------------------------------------------------------

const char* vkcli_fetch_message(int set, int number) {
  const char* dflt = default_text(set, number);
  const char* t = cu_catgets_1(catalog(), set, number, dflt);
  return t != nullptr ? t : kMissing;
}

// Takes the arguments as they are, so the program name must already be first. A catalog text that
// does not format gives way to the built-in text, and if that fails too, the built-in text is
// returned with its placeholders unfilled.
std::string vkcli_format_message_v(int set, int number, const std::vector<std::string>& args) {
  std::string out;
  if (format_with(vkcli_fetch_message(set, number), args, &out)) return out;
  const char* dflt = default_text(set, number);
  if (dflt != nullptr && format_with(dflt, args, &out)) return out;
  return dflt != nullptr ? dflt : kMissing;
}

std::string vkcli_format_message(int set, int number,
                                 std::initializer_list<std::string_view> args) {
  return vkcli_format_message_v(set, number, with_progname(args));
}

void vkcli_output_message(int set, int number, std::initializer_list<std::string_view> args) {
  put_text(stdout, vkcli_format_message(set, number, args));
}

void vkcli_output_err_message(int set, int number, std::initializer_list<std::string_view> args) {
  fflush(stdout);
  put_text(stderr, vkcli_format_message(set, number, args));
}

// Adds the program name itself, because vkcli_format_message_v does not. Callers pass only their
// own arguments, as with the initializer-list form.
void vkcli_output_err_message_v(int set, int number, const std::vector<std::string>& args) {
  std::vector<std::string> v;
  v.reserve(args.size() + 1);
  v.push_back(st().progname);
  v.insert(v.end(), args.begin(), args.end());
  fflush(stdout);
  put_text(stderr, vkcli_format_message_v(set, number, v));
}

// Joins a message and the system's text for errnum on one line of at most 127 bytes plus the
// newline. A message of 100 bytes leaves room for 27 bytes of system text; one of 127 or more
// leaves none.
void vkcli_output_sys_message(int errnum, int set, int number,
                              std::initializer_list<std::string_view> args) {
  std::string text = vkcli_format_message(set, number, args);
  // The message's own newline has to go first, or the system text would start on a second line.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.size() > 127) text.resize(127);
  const char* sys = strerror(errnum);
  size_t room = 127 - text.size();
  text.append(sys, strnlen(sys, room));
  text.push_back('\n');
  fflush(stdout);
  put_text(stderr, text);
}

// ---- errors -----------------------------------------------------------------------------------

void vkcli_phase2_errmsg(int exit_code, const char* function, int rc, const char* text) {
  error_line(exit_code, function, rc, text);
  vkcli_set_exitcode(exit_code);
}

void vkcli_phase2_errnum(int exit_code, const char* function, int rc, int set, int number,
                         std::initializer_list<std::string_view> args) {
  std::string text = vkcli_format_message(set, number, args);
  // The limit applies to the formatted message alone, before error_line joins its lines and adds
  // the other fields.
  if (text.size() > 4095) text.resize(4095);
  vkcli_phase2_errmsg(exit_code, function, rc, text.c_str());
}

// Library messages reported here carry no function name and return code 0 in phase 2. Both
// branches raise the exit code exactly once; calling vkcli_set_exitcode again after this would
// count the error twice.
int vkcli_report(int exit_code, int number, std::initializer_list<std::string_view> args) {
  if (st().phase >= 2) {
    vkcli_phase2_errnum(exit_code, "", 0, VKCLI_SET_LIB, number, args);
  } else {
    vkcli_output_err_message(VKCLI_SET_LIB, number, args);
    vkcli_set_exitcode(exit_code);
  }
  return -1;
}

namespace {
// Writes the plain message whatever the phase is. It serves mistakes in flags and operands, and
// the branches that have already tested the phase.
int phase1_report(int exit_code, int number, std::initializer_list<std::string_view> args) {
  vkcli_output_err_message(VKCLI_SET_LIB, number, args);
  vkcli_set_exitcode(exit_code);
  return -1;
}
}  // namespace

int vkcli_flag_error(const char* flag) {
  // A null text becomes "" here and in the reporters below, because building a string_view from a
  // null pointer is undefined.
  return phase1_report(VKCLI_EXIT_FLAG, VKCLI_MSG_BAD_FLAG, {flag != nullptr ? flag : ""});
}
int vkcli_operand_error(const char* operand) {
  return phase1_report(VKCLI_EXIT_OPERAND, VKCLI_MSG_BAD_OPERAND,
                       {operand != nullptr ? operand : ""});
}
int vkcli_nomem_error() {
  // errno is read before anything else, since looking up and formatting the message may change it.
  int e = errno;
  if (st().phase >= 2) {
    vkcli_phase2_errnum(VKCLI_EXIT_NOMEM, "malloc", e, VKCLI_SET_LIB, VKCLI_MSG_NOMEM);
    return -1;
  }
  return phase1_report(VKCLI_EXIT_NOMEM, VKCLI_MSG_NOMEM, {});
}
int vkcli_noactionname_error() { return vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_NEED_ACTION); }
int vkcli_undactionname_error(const char* cls) {
  return vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_BAD_ACTION, {cls != nullptr ? cls : ""});
}
int vkcli_bad_rsrc_handle_syntax(const char* text) {
  return vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_HANDLE_FORMAT, {text != nullptr ? text : ""});
}
int vkcli_bad_rsrc_handle(const char* operand) {
  return vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_BAD_HANDLE, {operand != nullptr ? operand : ""});
}
int vkcli_inv_attr_name(const char* name) {
  return vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_BAD_ATTR_NAME, {name != nullptr ? name : ""});
}
int vkcli_inv_arg_name(const char* name, const char* cls) {
  return phase1_report(VKCLI_EXIT_INPUT, VKCLI_MSG_BAD_ARG_NAME,
                       {name != nullptr ? name : "", cls != nullptr ? cls : ""});
}
int vkcli_class_not_defined(const char* cls) {
  return vkcli_report(VKCLI_EXIT_INPUT, VKCLI_MSG_CLASS_UNDEFINED, {cls != nullptr ? cls : ""});
}
int vkcli_no_rsrc_found() { return vkcli_report(VKCLI_EXIT_NOT_FOUND, VKCLI_MSG_NO_RESOURCES); }
int vkcli_attr_missing() { return phase1_report(VKCLI_EXIT_INPUT, VKCLI_MSG_NEED_ATTR_NAME, {}); }

// ---- client library failures ------------------------------------------------------------------

void doQORError(const char* function, int rc) {
  // Failures of the call itself fall into three groups: no session, refused identity or rights,
  // and everything else. The first two use messages of this library, the last prints the client
  // library's own text.
  bool p2 = st().phase >= 2;
  if (rc == VK_ENOSESSION) {
    const char* contact = getenv("QK_CONTACT");
    // The message names the contact from the environment; an unset or empty variable gives
    // "local_node", with the quotes as part of the text.
    std::string c = contact != nullptr && *contact != '\0' ? contact : "\"local_node\"";
    // The client library's reason names where it looked (the local daemon's socket under the
    // path root, or the host it tried): a command run without the node's QK_ROOT says so.
    std::string why;
    cu_error_t* err = nullptr;
    char* text = nullptr;
    cu_get_error_1(&err);
    // The reason is copied into why, so the library's text and error can be released before the
    // report is made.
    if (err != nullptr && cu_get_errmsg_1(err, &text) == 0 && text != nullptr) why = text;
    cu_rel_errmsg_1(text);
    if (err != nullptr) cu_rel_error_1(err);
    why = qk::one_line(why);
    // The exit code depends on the phase here: VKCLI_EXIT_INPUT with an ERROR line, VKCLI_EXIT_QOR
    // with the plain message.
    if (p2) {
      vkcli_phase2_errnum(VKCLI_EXIT_INPUT, function, rc, VKCLI_SET_LIB, VKCLI_MSG_NO_SESSION,
                          {c, why});
    } else {
      phase1_report(VKCLI_EXIT_QOR, VKCLI_MSG_NO_SESSION, {c, why});
    }
    return;
  }
  if (rc == VK_EAUTHENT || rc == VK_EAUTHORIZ) {
    int number = rc == VK_EAUTHENT ? VKCLI_MSG_NOT_AUTHENTICATED : VKCLI_MSG_NOT_AUTHORIZED;
    if (p2) {
      vkcli_phase2_errnum(VKCLI_EXIT_INPUT, function, rc, VKCLI_SET_LIB, number);
    } else {
      phase1_report(VKCLI_EXIT_INPUT, number, {});
    }
    return;
  }
  cu_error_t* err = nullptr;
  char* text = nullptr;
  cu_get_error_1(&err);
  if (err != nullptr) cu_get_errmsg_1(err, &text);
  const char* t = text != nullptr ? text : "";
  if (p2) {
    vkcli_phase2_errmsg(VKCLI_EXIT_QOR, function, rc, t);
  } else {
    fflush(stdout);
    put_line(stderr, t);
    vkcli_set_exitcode(VKCLI_EXIT_QOR);
  }
  // t points into text, so the release has to come after the message is written.
  cu_rel_errmsg_1(text);
  if (err != nullptr) cu_rel_error_1(err);
}

void doQORRspError(int errnum, const char* function, const char* text) {
  bool p2 = st().phase >= 2;
  const char* t = text != nullptr ? text : "";
  if (errnum == qorp::kErrRsrcNotDefined && (st().suppressed & VKCLI_SUPPRESS_NOT_FOUND) != 0) {
    // Raises the exit code directly instead of through vkcli_set_exitcode, so the error count
    // stays the same. Callers that compare counts, as run_operand does, do not take a suppressed
    // "not found" for a failure.
    if (st().exitcode < VKCLI_EXIT_NOT_FOUND) st().exitcode = VKCLI_EXIT_NOT_FOUND;
    return;
  }
  if (errnum == qorp::kErrClassUndefined) {
    // Declared outside the inner block because t may point into it until the report is written.
    std::string own;
    if (*t == '\0') {
      // The daemon gave no text; name what the user named.
      own = vkcli_format_message(VKCLI_SET_LIB, VKCLI_MSG_CLASS_UNDEFINED, {st().operand});
      t = own.c_str();
    }
    if (p2) {
      vkcli_phase2_errmsg(VKCLI_EXIT_INPUT, function, errnum, t);
    } else {
      fflush(stdout);
      put_line(stderr, t);
      vkcli_set_exitcode(VKCLI_EXIT_INPUT);
    }
    return;
  }
  if (errnum == qorp::kErrAuthFailed || errnum == qorp::kErrNotAuthorized) {
    int number =
        errnum == qorp::kErrAuthFailed ? VKCLI_MSG_NOT_AUTHENTICATED : VKCLI_MSG_NOT_AUTHORIZED;
    if (p2) {
      vkcli_phase2_errnum(VKCLI_EXIT_INPUT, function, errnum, VKCLI_SET_LIB, number);
    } else {
      phase1_report(VKCLI_EXIT_INPUT, number, {});
    }
    return;
  }
  if (p2) {
    vkcli_phase2_errmsg(VKCLI_EXIT_QOR, function, errnum, t);
  } else {
    fflush(stdout);
    put_line(stderr, t);
    vkcli_set_exitcode(VKCLI_EXIT_QOR);
  }
}
