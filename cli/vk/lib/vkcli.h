// The shared library of the monitoring client commands (showres-api, doaction-api, ...): the
// process-wide state of one command, its message catalog "vkcli.cat", the two error phases with
// the one-line ERROR report, the exit code, the text forms of values and the operand parsers.
// The session with the daemon and what runs over it are in cli/vk/lib/vkcli_session.h.
//
// Every command is one single-threaded process; nothing here is shared between processes or
// safe to call from two threads.
//
// Reporting. While options and operands are read (phase 1) a failure prints its catalog text on
// standard error. Once the session work begins (phase 2) every failure is one line on standard
// error:
//     ERROR<d><operand><d><exit code><d><function><d><return code><d><message>
// with <d> the output delimiter. Each report records an exit code; the process ends with the
// highest one met (0 none, 1 client library, 2 memory, 3 flag, 4 operand, 5 bad input or refused,
// 6 nothing found).
//
// Messages: every text takes the program name as its first insert (%1$s); the callers pass the
// further inserts, always texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cli/vk/text/value_text.h"
#include "platform/cu/cu_types.h"

// ---- catalog sets -------------------------------------------------------------------------------
enum {
  VKCLI_SET_LIB = 1,
  VKCLI_SET_SHOWRES = 14,
  VKCLI_SET_NEWRES = 15,
  VKCLI_SET_SETRES = 16,
  VKCLI_SET_DELRES = 17,
  VKCLI_SET_DOACTION = 18,
  VKCLI_SET_ONRES = 19,
  VKCLI_SET_OFFRES = 20,
  VKCLI_SET_CLEARRES = 21,
  VKCLI_SET_RELOADRES = 22,
  VKCLI_SET_SHOWRESDEF = 23,
};

// The messages every command's set holds at the same numbers: its synopsis, then what each flag
// and operand does.
enum {
  VKCLI_CMD_MSG_SYNOPSIS = 1,
  VKCLI_CMD_MSG_USAGE = 2,
};

// Message numbers of set 1 (the number is the catalog number; see vkcli.msg for the texts).
enum {
  VKCLI_MSG_BAD_FLAG = 1,
  VKCLI_MSG_BAD_OPERAND = 2,
  VKCLI_MSG_COMBINATION = 3,
  VKCLI_MSG_HANDLE_FORMAT = 4,
  VKCLI_MSG_NEED_CLASS = 5,
  VKCLI_MSG_NEED_HANDLE = 6,
  VKCLI_MSG_TOO_MANY = 7,
  VKCLI_MSG_NEED_SELECTION = 8,
  VKCLI_MSG_QOR_FAILED = 9,
  VKCLI_MSG_CLASS_UNDEFINED = 10,
  VKCLI_MSG_NO_HANDLE_LIST = 11,
  VKCLI_MSG_NO_SD_DEF = 12,
  VKCLI_MSG_ERROR_EXIT = 13,
  VKCLI_MSG_ATTR_VALUE = 14,
  VKCLI_MSG_SD_VALUE = 15,
  VKCLI_MSG_NEED_ACTION = 16,
  VKCLI_MSG_SHOW_INVALID = 17,
  VKCLI_MSG_BAD_ATTR_NAME = 18,
  VKCLI_MSG_BAD_SELECTION = 19,
  VKCLI_MSG_NEED_ATTR_VALUE = 20,
  VKCLI_MSG_BAD_HANDLE = 21,
  VKCLI_MSG_NO_SESSION = 22,
  VKCLI_MSG_ENV_VARS = 23,
  VKCLI_MSG_NO_RESOURCES = 24,
  VKCLI_MSG_NOT_AUTHENTICATED = 25,
  VKCLI_MSG_NOT_AUTHORIZED = 26,
  VKCLI_MSG_NO_ARGS = 27,
  VKCLI_MSG_BAD_ARG_LINE = 28,
  VKCLI_MSG_BAD_ARG_TYPE = 29,
  VKCLI_MSG_BAD_ARG_VALUE = 30,
  VKCLI_MSG_ARG_REQUIRED = 31,
  VKCLI_MSG_FILE = 32,
  VKCLI_MSG_ARG_LINE = 33,
  VKCLI_MSG_NOMEM = 34,
  VKCLI_MSG_BAD_WILDCARD = 35,
  VKCLI_MSG_EMPTY_ATTR_NAME = 36,
  VKCLI_MSG_ATTR_NO_VALUE = 37,
  VKCLI_MSG_EMPTY_OPTION_NAME = 38,
  VKCLI_MSG_OPTION_NO_VALUE = 39,
  VKCLI_MSG_OPEN_QUOTE = 40,
  VKCLI_MSG_BAD_BINARY = 41,
  VKCLI_MSG_BAD_SD = 42,
  VKCLI_MSG_BAD_ARRAY = 43,
  VKCLI_MSG_BAD_ARG_NAME = 44,
  VKCLI_MSG_BAD_ACTION = 45,
  VKCLI_MSG_BAD_ACTION_INPUT = 46,
  VKCLI_MSG_BAD_TYPE_NAME = 47,
  VKCLI_MSG_NEED_ATTR_NAME = 48,
};

// Exit codes.
enum {
  VKCLI_EXIT_OK = 0,
  VKCLI_EXIT_QOR = 1,
  VKCLI_EXIT_NOMEM = 2,
  VKCLI_EXIT_FLAG = 3,
  VKCLI_EXIT_OPERAND = 4,
  VKCLI_EXIT_INPUT = 5,
  VKCLI_EXIT_NOT_FOUND = 6,
};

// Bit 0 of the suppressed messages (-i): "no resources" answers only set exit code 6.
constexpr unsigned VKCLI_SUPPRESS_NOT_FOUND = 0x1;

// ---- state --------------------------------------------------------------------------------------
// Resets every field to its start value (program name "", phase 1, operand "", delimiter "::",
// quoting off, nothing suppressed, exit code 0, plain output context). Commands start clean anyway;
// tests call it between cases.
void vkcli_reset_state();
void vkcli_set_progname(const char* argv0);
const char* vkcli_get_progname();
void vkcli_set_phase(int phase);
int vkcli_get_phase();
// The operand being processed, written into ERROR lines.
void vkcli_set_operand(std::string_view text);
const char* vkcli_get_operand();
// On when the environment's QK_CLI_QUOTE_STRING is exactly "1" (from_env) ...
void vkcli_set_quotestrings_from_env();
// ... or as given.
void vkcli_set_quotestrings(bool on);
bool vkcli_get_quotestrings();
void vkcli_set_output_delimiter(std::string_view d);
const std::string& vkcli_get_output_delimiter();
void vkcli_suppress_error_messages(unsigned bits);
unsigned vkcli_get_suppressed();
// Records code when it is above the highest so far; returns code.
int vkcli_set_exitcode(int code);
int vkcli_get_exitcode();
// The number of failures reported so far (printed ones; a "nothing found" answer silenced by -i
// is not one). Commands compare it before and after an operand.
int vkcli_error_count();

// ---- messages -----------------------------------------------------------------------------------
// The text of (set, number): the catalog "vkcli.cat" (opened once for the process's message locale)
// with the compiled-in default as fallback; "Missing message in catalog." when there is neither.
// Valid for the life of the process.
const char* vkcli_fetch_message(int set, int number);
// The text formatted with the program name and the given inserts. A catalog text that does not
// format with them falls back to the compiled-in default.
std::string vkcli_format_message(int set, int number, std::initializer_list<std::string_view> args);
std::string vkcli_format_message_v(int set, int number, const std::vector<std::string>& args);
// Formatted text on standard output (usage texts).
void vkcli_output_message(int set, int number, std::initializer_list<std::string_view> args = {});
// Formatted text on standard error.
void vkcli_output_err_message(int set, int number,
                              std::initializer_list<std::string_view> args = {});
void vkcli_output_err_message_v(int set, int number, const std::vector<std::string>& args);
// Formatted text cut to 127 characters, then the system's text for errnum in the room left and a
// newline, on standard error.
void vkcli_output_sys_message(int errnum, int set, int number,
                              std::initializer_list<std::string_view> args = {});

// ---- errors -------------------------------------------------------------------------------------
// One ERROR line with the given text; records exit_code.
void vkcli_phase2_errmsg(int exit_code, const char* function, int rc, const char* text);
// One ERROR line with a catalog text (formatted into at most 4,095 characters); records
// exit_code.
void vkcli_phase2_errnum(int exit_code, const char* function, int rc, int set, int number,
                         std::initializer_list<std::string_view> args = {});
// A catalog text as phase 1 prints it (standard error) or as phase 2 does (ERROR line with
// function "" and return code 0), whichever phase is current; records exit_code. Returns -1.
int vkcli_report(int exit_code, int number, std::initializer_list<std::string_view> args = {});

// The helpers of the common failures; each reports, records its code and returns -1.
int vkcli_flag_error(const char* flag);              // message 1, exit 3, phase-1 form always
int vkcli_operand_error(const char* operand);        // message 2, exit 4, phase-1 form always
int vkcli_nomem_error();                             // message 34, exit 2 ("malloc", errno)
int vkcli_noactionname_error();                      // message 16, exit 5
int vkcli_undactionname_error(const char* cls);      // message 45, exit 5
int vkcli_bad_rsrc_handle_syntax(const char* text);  // message 4, exit 5
int vkcli_bad_rsrc_handle(const char* operand);      // message 21, exit 5
int vkcli_inv_attr_name(const char* name);           // message 18, exit 5
int vkcli_inv_arg_name(const char* name, const char* cls);  // message 44, exit 5, phase-1 form
int vkcli_class_not_defined(const char* cls);               // message 10, exit 5
int vkcli_no_rsrc_found();                                  // message 24, exit 6
int vkcli_attr_missing();                                   // message 48, exit 5, phase-1 form

// A non-zero return of a client library call: VK_ENOSESSION (message 22 with $QK_CONTACT or
// "local_node" in quotes), VK_EAUTHENT (25), VK_EAUTHORIZ (26), anything else the thread's
// current error of the common utilities. Exit codes as the phase says (see the .cpp).
void doQORError(const char* function, int rc);
// A response element whose error number (platform/pmsg/qorp.h, qorp::kErr*) is not 0.
void doQORRspError(int errnum, const char* function, const char* text);

// ---- data type names and values -----------------------------------------------------------------
// "QK_UNKNOWN" ... "QK_SD_PTR_ARRAY" by code; a code outside 0..22 gives "QK_UNKNOWN".
const char* vkcli_get_type_name(int type);
// The code of a data type name, bare or in parentheses ("QK_INT32", "(QK_INT32)"), or -1.
int vkcli_get_data_type(const char* text);
// "counter", "quantity", "state", "quantum"; a value above 3 gives "counter".
const char* vkcli_get_vartype_name(unsigned vartype);

// The output context stack of the value writer (0 plain, 1 array, 2 structured data).
void vkcli_push_output_type(int kind);
void vkcli_pop_output_type();
vktext::Writer& vkcli_writer();

// Reads one value at *cursor (see cli/vk/text/value_text.h). A failure is one phase-2 ERROR
// line (message 40, 41, 4, 42 or 43, exit 5; memory: exit 2) naming the text from where the
// value began, and -1; a number (also one inside an array or structured data) that its type
// cannot hold or that is not the whole of its text gives VKCLI_BAD_NUMBER with nothing
// written, for the caller to report with the name the value was for. Returns 0 on success.
constexpr int VKCLI_BAD_NUMBER = -2;
int vkcli_string_to_value(qk_value_t* out, const char** cursor, qk_data_type_t type,
                          const char* terms, const vktext::SdShape* sd);

// Writers. Strings are quoted when quoting is on or the context needs it (see value_text.h).
void vkcli_output_string(FILE* out, const char* text);
void vkcli_format_value(const qk_value_t& v, qk_data_type_t type, FILE* out);
// As vkcli_format_value, except that an attribute named "NodeList" of type QK_INT32_ARRAY or
// QK_UINT32_ARRAY with exactly one element is written as that number alone.
void vkcli_format_named_value(const char* name, const qk_value_t& v, qk_data_type_t type,
                              FILE* out);
void vkcli_format_rh(const qk_resource_handle_t* h, FILE* out);
void vkcli_format_binary(const qk_binary_t* b, FILE* out);

// ---- operands -----------------------------------------------------------------------------------
enum : uint16_t {
  VKCLI_OP_NAME = 0,       // -o Class::Name::Node
  VKCLI_OP_SELECTION = 1,  // -s Class::Selection
  VKCLI_OP_HANDLE = 2,     // -r Handle
  VKCLI_OP_CLASS = 3,      // -c Class
};
constexpr uint16_t VKCLI_OPF_WILDCARD = 0x1;

struct vkcli_operand {
  uint16_t kind = VKCLI_OP_CLASS;
  uint16_t flags = 0;
  std::string text;        // the part that chose the resources: the current operand, echoed by -e
  std::string class_name;  // empty for a handle until looked up from its class id
  std::string rsrc_name;   // -o
  std::string node;        // -o
  bool has_selection = false;
  std::string selection;
  qk_resource_handle_t handle{};
  std::vector<std::string> names;       // attribute names, or name/value texts in pairs
  std::vector<std::string> names2;      // pairs after an empty field (newres-api)
  std::vector<std::string> node_names;  // doaction-api -c, onres-api
  bool has_action = false;
  std::string action;
  std::vector<std::string> expanded;  // filled during the session
};

// The operands of one command in command-line order.
using vkcli_operand_list = std::vector<vkcli_operand>;

// The fields of text split at each occurrence of delim (fields may be empty; an empty delim
// leaves the text whole).
std::vector<std::string> vkcli_split(std::string_view text, std::string_view delim);

// Reads the resource-choosing head of an operand of the given kind from text and leaves in
// *rest the text after the delimiter that follows the head (none: *has_rest false).
//   -c Class[::F]          class = first field
//   -r Handle[::F]         six numbers (message 4, exit 5)
//   -o Class::Name::Node   class not empty (message 2, exit 4); selection from Name and Node
//   -s Class::Selection    class not empty and followed by the delimiter (message 2)
// name_form_always: -o selections always use the NodeNameList form (showres-api).
// Returns 0, or -1 after the message.
int vkcli_parse_operand_head(uint16_t kind, const char* text, const std::string& delim,
                             bool name_form_always, vkcli_operand* op, std::string* rest,
                             bool* has_rest);

// The selection for -o from a resource name and a node (both may be empty: no selection).
// Quote characters and backslashes in the texts are escaped, so that they stay inside the
// string constants of the selection; a node that begins with a digit must be a node-number list
// (digits, "," ".." and blanks) and anything else in it is refused. Returns 0 with *has and
// *selection set, or -1 when the node text is not acceptable.
int vkcli_make_name_selection(const std::string& name, const std::string& node,
                              bool name_form_always, bool* has, std::string* selection);
// A text as the inside of a string constant quoted with `quote` (' or "): backslashes and that
// quote get a backslash before them.
std::string vkcli_escape_selection_text(std::string_view text, char quote);

// Name list: pieces split at delim, empty pieces dropped. A piece beginning with "*" sets
// *wildcard and must be "*", or "*" and one of p, d, b, optionally followed by an unsigned
// number (automatic base) up to the end of the piece; anything else gives message 35 (phase 1
// form, exit 5) with the text from that piece to the end. Returns 0 or -1.
int vkcli_parse_name_list(const std::string& text, const std::string& delim,
                          std::vector<std::string>* list, bool* wildcard);
// Name/value pairs (see the .cpp for the empty-field rules); second == nullptr when no second
// list is wanted. Messages 36-39 take the whole text, phase-1 form, exit 5. Returns 0 or -1.
int vkcli_parse_name_value_list(const std::string& text, const std::string& delim,
                                std::vector<std::string>* first, std::vector<std::string>* second);
// Node names split at commas, each read as a string value with terminators "," and " " (so a
// name may be quoted) and blanks around it skipped. An empty name or anything but a comma after
// a name gives message 43 as an ERROR line (exit 5) with the rest of the text. Returns 0 or -1.
int vkcli_parse_nodename_list(const std::string& text, std::vector<std::string>* list);

// The wildcard forms of a name list entry: "*" alone, "*p", "*d", "*b" and a property mask.
struct vkcli_wildcard {
  bool persistent = false;
  bool dynamic = false;
  bool has_mask = false;
  uint32_t mask = 0;
};
// 1 and *w when name is a valid wildcard entry, 0 when it does not begin with "*", -1 when it
// begins with "*" but is not valid.
int vkcli_wildcard_of(const std::string& name, vkcli_wildcard* w);

// ---- command-line reading -----------------------------------------------------------------------
// The option reader of the commands: getopt-like over an option string ("a:c:dD:..."), printing
// nothing itself. Returns the option character with its argument in `arg`, '?' for an unknown flag
// or a flag without its argument (`opt` holds the flag character), or -1 at the end. Arguments that
// are not options are passed over and collected in `operands`, in order, as the system's reader
// does by permuting them; "--" ends the options (the rest are operands).
struct vkcli_getopt {
  int argc;
  char** argv;
  const char* optstring;
  int next = 1;
  int pos = 0;  // inside a group of flags
  const char* arg = nullptr;
  char opt = 0;
  std::vector<std::string> operands;

  vkcli_getopt(int c, char** v, const char* s) : argc(c), argv(v), optstring(s) {}
  int get();
};
// The text of a flag for message 1: the flag character alone.
std::string vkcli_flag_text(char c);

// ---- command start ------------------------------------------------------------------------------
// What every command does first: the locale from the environment, quoting from QK_CLI_QUOTE_STRING,
// the program name from argv0, phase 1.
void vkcli_command_begin(const char* argv0);
// The usage text of a command on standard output: its synopsis (message 1 of its set), then
// what its flags and operands do (message 2).
void vkcli_usage(int set);
