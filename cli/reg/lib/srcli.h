// The shared library of the registry commands (regls-api, regmkdir-api, ... regchfld-api): the
// state of one command run, its messages from the catalog "srcli.cat", the two ways of reporting
// an error, the exit code, the check of registry return codes, the set-up and tear-down of the
// registry tree, and the text forms of values (cli/reg/text/reg_value_text.h underneath).
//
// Every command is one single-threaded process; the state here is process-wide.
//
// Reporting. While the command line is checked (phase 1) an error is its catalog text on standard
// error: "<program>: 2607-nnn <text>". Once registry work starts (phase 2) every error is one line
// on standard error:
//     ERROR<d><operand><d><exit code><d><function><d><return code><d><message>
// with <d> the output delimiter ("::" unless the command's -D changed it). A newline inside the
// function name or the message is written as backslash and n, and the message's final newline
// is left out. Each report replaces the exit code: the last error reported decides it.
// Exit codes: 0 success, 1 a registry failure without a message of its own, 2 no memory,
// 3 option errors, 4 operand errors, 5 every other error.
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/cu/cu_types.h"
#include "platform/sr/sr.h"

// ---- catalog sets -------------------------------------------------------------------------------
enum {
  SRCLI_SET_LIB = 1,
  SRCLI_SET_REGLSTBL = 30,
  SRCLI_SET_REGLS = 31,
  SRCLI_SET_REGRMTBL = 32,
  SRCLI_SET_REGRMROW = 33,
  SRCLI_SET_REGMKTBL = 34,
  SRCLI_SET_REGMKCOL = 35,
  SRCLI_SET_REGLSTBLDEF = 36,
  SRCLI_SET_REGMKDIR = 37,
  SRCLI_SET_REGRMDIR = 38,
  SRCLI_SET_REGMKROW = 39,
  SRCLI_SET_REGCHFLD = 40,
};

// The messages every command's set holds at the same numbers: the synopsis and the rest of the
// usage (the others are named in cli/reg/srcli.msg).
enum {
  SRCLI_MSG_USAGE = 1,
  SRCLI_MSG_USAGE_MORE = 50,
};

// Exit codes.
enum {
  SRCLI_EXIT_OK = 0,
  SRCLI_EXIT_REGISTRY = 1,
  SRCLI_EXIT_NOMEM = 2,
  SRCLI_EXIT_FLAG = 3,
  SRCLI_EXIT_OPERAND = 4,
  SRCLI_EXIT_ERROR = 5,
};

// ---- state --------------------------------------------------------------------------------------
// Step 1 of every command: trace off, the current directory from QK_SR_CURRENT_DIRECTORY ("/" when
// unset or empty), the tree home from QK_SR_FS_HOME ("/var/qk/IW/registry/local_tree" when unset or
// empty), the program name, phase 1, the locale from the environment.
void srcli_init(const char* argv0);

void srcli_set_phase(int phase);
int srcli_get_phase();
void srcli_set_progname(const char* name);
const char* srcli_get_progname();
void srcli_set_current_dir(const char* dir);
const char* srcli_get_current_dir();
void srcli_set_fs_home(const char* home);
const char* srcli_get_fs_home();
// The operand shown in ERROR lines; returns its argument.
const char* srcli_set_operand(const char* operand);
// The table name that sr_check_rc names in 2607-015 and 2607-016.
void srcli_set_tablename(const char* name);
void srcli_set_output_delimiter(const char* delimiter);
int srcli_set_exitcode(int code);  // stores the code and returns it
int srcli_get_exitcode();
// The mount point of the local tree ("/SR") in *out; 0, or -1 when there is none.
int srcli_get_mntpoint(const char** out);
// 1 when the name does not begin with "/".
int srcli_is_relative(const char* name);
// The registry path of a command's operand: a relative name as given, an absolute one behind
// the mount point ("/ZOV/Host/Class" is "/SR/ZOV/Host/Class").
std::string srcli_registry_path(const char* name);

void srcli_set_trace(bool on);
bool srcli_trace();
// With -T: "Calling <name>" before a registry call and "<name>: return code <rc>" after it.
void srcli_trace_call(const char* name);
int srcli_trace_rc(const char* name, int rc);
// Any trace line (with -T only).
void srcli_trace_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The end of a run: with -T "Program exited with code <code>"; returns the exit code.
int srcli_exit();

// ---- messages -----------------------------------------------------------------------------------
// The text of (set, number) in the current message locale, else the compiled-in text; "Missing
// message in catalog.\n" for a number the set does not hold.
const char* srcli_fetch_message(int set, int number);
// The fetched text with its inserts (all texts) put in. A catalog text that does not fit its
// inserts falls back to the compiled-in one.
std::string srcli_format_message(int set, int number, std::initializer_list<const char*> args);
// The formatted text on standard output / standard error.
void srcli_output_message(int set, int number, std::initializer_list<const char*> args);
// The usage of a command on standard output: its synopsis (message 1 of its set), then what its
// flags and operand do (message 50).
void srcli_usage(int set);
void srcli_output_err_message(int set, int number, std::initializer_list<const char*> args);
// An error message: the program name as the first insert, then `args`; phase 1 prints it on
// standard error, phase 2 as an ERROR line with `name` and `rc`. Sets the exit code; returns -1.
int srcli_error(int exit_code, const char* name, int rc, int set, int number,
                std::initializer_list<const char*> args);
// One ERROR line with the message (set, number) formatted with the program name and `args`.
void srcli_phase2_errnum(int exit_code, const char* name, int rc, int set, int number,
                         std::initializer_list<const char*> args);
// One ERROR line with a ready text.
void srcli_phase2_errmsg(int exit_code, const char* name, int rc, const char* text);
// The environment in use on standard output; 0, or -1 when memory is short.
int srcli_disp_env_var();

// ---- the command line ---------------------------------------------------------------------------
// What reading a command's flags found.
struct SrcliFlags {
  bool help = false;     // -h, or a flag refused or unknown: the usage follows
  bool failed = false;   // a flag refused or unknown (reading stopped there)
  bool verbose = false;  // -V
};
// Reads the flags of `optstring` with getopt: -h, -T (the trace on) and -V here, every other
// flag of `optstring` through `flag` (its letter and argument), which returns false for one it
// refuses after reporting why. An unknown flag, or one without its argument, is a flag error
// (srcli_flag_error). Reading stops at the first flag refused or unknown; optind is then the
// first word not read.
SrcliFlags srcli_read_flags(int argc, char** argv, const char* optstring,
                            const std::function<bool(int flag, const char* arg)>& flag = {});
// The operand of a command that takes exactly one: null when the command is to exit, after its
// usage (message set `set`: -h, a flag that failed, or no operand) or 2607-003 for a second
// operand.
const char* srcli_one_operand(int argc, char** argv, const SrcliFlags& flags, int set);

// ---- error helpers (each returns -1) ------------------------------------------------------------
int srcli_flag_error();                              // exit 3, no text of its own
int srcli_invalid_flag(const char* flag);            // 2607-014, exit 3
int srcli_operand_error(const char* operand);        // 2607-003, exit 4
int srcli_nomem_error();                             // 2607-356, exit 2
int srcli_bad_rsrc_handle_syntax(const char* text);  // 2607-357, exit 5
int srcli_no_column_data();                          // 2607-018, exit 5
int srcli_invalid_sd_defn();                         // 2607-352, exit 5
int srcli_invalid_column_data();                     // 2607-013, exit 5 (phase 1)
int srcli_column_not_found(const char* column);      // 2607-228, exit 5 (phase 2)
// The generic check of a failed registry call: 200 gives 2607-016 and 400 gives 2607-015 (exit
// 5) with the table name; any other code the registry's own error text (exit 1).
int sr_check_rc(const char* name, int rc);

// The registry error text of a failed call as an ERROR line, exit 1 (the fall-back of every
// command's own check). Returns -1.
int srcli_registry_error(const char* name, int rc);
// A command's own check of a failed registry call: a code in `map` gives that entry of the
// command's set with the program name and `arg` as inserts, exit 5; any other code the registry
// error text, exit 1. Returns -1.
struct SrcliRcMsg {
  int rc;
  int entry;
};
int srcli_check_rc_table(const char* name, int rc, int set, std::initializer_list<SrcliRcMsg> map,
                         const char* arg);

// Step 6 of every command: phase 2, the output delimiter, an empty ERROR-line operand, the mount
// point. 0, or -1 (exit code 2) when there is no mount point.
int srcli_enter_phase2(const char* out_delimiter);

// A registry call announced and its return code traced (-T): SRCLI_CALL("sr_open_table", ...).
#define SRCLI_CALL(name, expr) (srcli_trace_call(name), srcli_trace_rc(name, (expr)))

// ---- registry tree ------------------------------------------------------------------------------
struct SrcliTree {
  sr_tree_handle tree = 0;
  bool open = false;
  bool mounted = false;
};
// Opens the tree, mounts the tree home at the mount point and, for a relative operand, changes
// to the mount point followed by the current directory. Every failure is reported. Returns 0;
// -1 when the run ends here (nothing more to tear down than what `close_on_mount_failure`
// already closed); 1 when the change of directory failed and the run goes to the tear-down.
int srcli_tree_setup(SrcliTree* t, bool relative, bool close_on_mount_failure);
// Unmounts and closes the tree, each failure checked under its own name.
void srcli_tree_teardown(SrcliTree* t);
// The table's tear-down steps: metadata freed (when not null) and the table closed (when open).
void srcli_free_metadata(sr_table_metadata_t** md);
void srcli_close_table(sr_table_handle* table);

// ---- values -------------------------------------------------------------------------------------
// Reads the text at *cursor as a value of `type` (see reg_value_text.h) and moves the cursor. A
// fault is reported with its message (2607-357, -358, -359, -360, or 2607-241 for a quoted string
// without its closing quote), exit 5, under the phase rules. Returns 0 or -1.
int srcli_string_to_value(qk_value_t* out, char** cursor, qk_data_type_t type,
                          const char* stop_chars, const sr_sd_definition_t* definition);
// Reads a handle text; 0, or the result of srcli_bad_rsrc_handle_syntax.
int srcli_parse_rh_ret(char** cursor, qk_resource_handle_t* out);
// Writes one value on standard output.
void format_column_value(qk_data_type_t type, qk_value_t value);
// A text under the current output context (quoted inside arrays and structured values as
// needed; newlines as backslash and n, the final one left out).
void srcli_output_string(FILE* f, const char* text);
void srcli_push_output_type(int kind);
void srcli_pop_output_type();
// Data type and qualifier names.
void srcli_print_datatype(qk_data_type_t type);
void srcli_print_qualifier(int qualifier);
const char* srcli_datatype_name(qk_data_type_t type);  // "" where nothing is printed
const char* srcli_qualifier_name(int qualifier);
qk_data_type_t srcli_set_data_type(const char* name);  // 0 for a name it does not know
int srcli_set_qualifier(const char* name);             // 3 PK/pk, 1 ST/st, else 0

// ---- name/value pair lists ----------------------------------------------------------------------
// One pair of a list; name and value point into the operand, which the parser cuts up in place.
struct AttrPair {
  AttrPair* next;
  char* name;
  char* value;
};
// Splits `text` (changed in place) into pairs: a name up to the next `sep`, a value up to the next
// sep, or through the first "]" when it begins with "[" or the first "}" when it begins with "{".
// Returns the number of pairs (0 and *list null for an empty text), or -1 when memory is short
// (reported).
int srcli_parse_attr_pairs(char* text, const char* sep, AttrPair** list);
void freeAttrPair(AttrPair* list);

// ---- table helpers shared by the row and field commands -----------------------------------------
// The index of a user column (1 and up) named exactly `name`, or -1.
int srcli_find_user_column(const sr_table_metadata_t* md, const char* name);

// The parallel arrays of a row or a field change: column names (from the metadata), data types,
// converted values and pointers to them. Owns the values.
struct SrcliFields {
  std::vector<const char*> names;
  std::vector<qk_data_type_t> types;
  std::vector<qk_value_t> values;
  std::vector<const qk_value_t*> ptrs;
  SrcliFields() = default;
  SrcliFields(const SrcliFields&) = delete;
  SrcliFields& operator=(const SrcliFields&) = delete;
  ~SrcliFields();
  uint32_t size() const { return uint32_t(names.size()); }
};
// Checks that every pair names a user column (the first that does not gives 2607-228), then
// converts each value text with its column's type (structured types with the stop characters
// ",]" and the column's definition). 0, or -1 after the report.
int srcli_fill_fields(const sr_table_metadata_t* md, AttrPair* pairs, SrcliFields* out);

// ---- column definitions of regmktbl-api and regmkcol-api ----------------------------------------
// A table name and column definitions read from an operand; owns every part.
struct SrcliColumns {
  std::string table;
  std::vector<sr_column_definition_t> cols;
  SrcliColumns() = default;
  SrcliColumns(const SrcliColumns&) = delete;
  SrcliColumns& operator=(const SrcliColumns&) = delete;
  ~SrcliColumns();
};
// Reads Table::col::Name::type::T[::qual::Q][::sd_defn::name::E::type::T...::::][::def::V]...
// (`with_qual` false: no qual items, every column "st"). 0, or -1 after the report (2607-013,
// 2607-352, 2607-003 for an empty table name, or a default value's own message).
int srcli_parse_column_defs(const char* text, const char* sep, bool with_qual, SrcliColumns* out);
