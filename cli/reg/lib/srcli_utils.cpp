// State, messages, error reporting and the registry tree of one registry command run.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/reg/lib/srcli.h"
#include "cli/reg/srcli_msgtbl.h"
#include "platform/cu/cu_error.h"
#include "platform/cu/cu_msg.h"

namespace {

// Holds the state of one run and the code that reports on it: message lookup, error lines, exit
// code and trace, plus the opening and closing of the tree. An error helper gets its text through
// with_prog and srcli_format_message, writes it to standard error and then stores the exit code.
// srcli_init comes first, srcli_enter_phase2 before the registry work, and srcli_exit hands over
// the code. The phase makes srcli_error choose between plain text and an ERROR line, while some
// helpers have a fixed form.
struct State {
  std::string prog_name;
  std::string tab_name;
  bool tab_name_set = false;
  std::string out_delimiter = "::";
  std::string curr_directory;
  std::string fs_home;
  std::string cur_operand;
  int phase = 1;
  int exit_code = 0;
  bool trace = false;
};

// One instance for the process, built on first use. The getters that return const char* point into
// its strings, so such a pointer can go stale when the matching setter runs.
State& st() {
  static State s;
  return s;
}

const char* const kMountPoint = "/SR";
const char* const kMissing = "Missing message in catalog.\n";

const cu_msgtbl_t* table_of(int set) {
  switch (set) {
    case SRCLI_SET_LIB:
      return &cu_msgset_srcli;
    case SRCLI_SET_REGLSTBL:
      return &cu_msgset_reglstbl;
    case SRCLI_SET_REGLS:
      return &cu_msgset_regls;
    case SRCLI_SET_REGRMTBL:
      return &cu_msgset_regrmtbl;
    case SRCLI_SET_REGRMROW:
      return &cu_msgset_regrmrow;
    case SRCLI_SET_REGMKTBL:
      return &cu_msgset_regmktbl;
    case SRCLI_SET_REGMKCOL:
      return &cu_msgset_regmkcol;
    case SRCLI_SET_REGLSTBLDEF:
      return &cu_msgset_reglstbldef;
    case SRCLI_SET_REGMKDIR:
      return &cu_msgset_regmkdir;
    case SRCLI_SET_REGRMDIR:
      return &cu_msgset_regrmdir;
    case SRCLI_SET_REGMKROW:
      return &cu_msgset_regmkrow;
    case SRCLI_SET_REGCHFLD:
      return &cu_msgset_regchfld;
    default:
      return nullptr;
  }
}

// A text equal to entry 0 counts as a gap in the table, so such a number is treated as absent. The
// range test comes first and keeps the index inside texts.
bool in_table(const cu_msgtbl_t* t, int number) {
  return t && number > 0 && unsigned(number) < t->count &&
         std::strcmp(t->texts[number], t->texts[0]) != 0;
}

// Formats a text with string inserts through the common utilities' formatter (a text is never
// given to printf as a format). Empty on failure.
bool format_with(const char* text, std::initializer_list<const char*> args, std::string* out) {
  // The records only borrow their strings, so args must live through the formatter call. A null
  // argument becomes an empty text.
  std::vector<cu_error_arg_t> a;
  for (const char* s : args) {
    cu_error_arg_t x{};
    x.cu_arg_type = CU_ERROR_ARG_CHAR_STR;
    x.cu_arg_value.cu_arg_char_str = const_cast<char*>(s ? s : "");
    a.push_back(x);
  }
  char* res = nullptr;
  // On failure out keeps its old content, so srcli_format_message can try another text with the
  // same string.
  if (cu_fmt_errmsg_1(text, a.data(), unsigned(a.size()), &res) != 0 || !res) return false;
  *out = res;
  cu_rel_errmsg_1(res);
  return true;
}

void write_error_line(int exit_code, const char* name, int rc, const std::string& message) {
  State& s = st();
  const char* d = s.out_delimiter.c_str();
  // With operand Host/T, exit code 5 and return code 207 from sr_delete_rows, the line reads
  // ERROR::Host/T::5::sr_delete_rows::207:: and then the message. The operand is printed as it
  // stands; the name and the message go through srcli_output_string.
  std::fprintf(stderr, "ERROR%s%s%s%d%s", d, s.cur_operand.c_str(), d, exit_code, d);
  srcli_output_string(stderr, name ? name : "");
  std::fprintf(stderr, "%s%d%s", d, rc, d);
  srcli_output_string(stderr, message.c_str());
  std::fputc('\n', stderr);
  srcli_set_exitcode(exit_code);
}

std::initializer_list<const char*> none() { return {}; }

}  // namespace

// ---- state --------------------------------------------------------------------------------------

void srcli_init(const char* argv0) {
  State& s = st();
  // The exit code, operand, table name and output delimiter are not reset here; a new process
  // starts with their defaults from State.
  s.trace = false;
  const char* cwd = std::getenv("QK_SR_CURRENT_DIRECTORY");
  const char* home = std::getenv("QK_SR_FS_HOME");
  srcli_set_current_dir(cwd && *cwd ? cwd : "/");
  srcli_set_fs_home(home && *home ? home : "/var/qk/IW/registry/local_tree");
  srcli_set_progname(argv0 ? argv0 : "");
  srcli_set_phase(1);
  cu_prepare_locale_1();
}

void srcli_set_phase(int phase) { st().phase = phase; }
int srcli_get_phase() { return st().phase; }
void srcli_set_progname(const char* name) { st().prog_name = name ? name : ""; }
const char* srcli_get_progname() { return st().prog_name.c_str(); }
void srcli_set_current_dir(const char* dir) { st().curr_directory = dir ? dir : ""; }
const char* srcli_get_current_dir() { return st().curr_directory.c_str(); }
void srcli_set_fs_home(const char* home) { st().fs_home = home ? home : ""; }
const char* srcli_get_fs_home() { return st().fs_home.c_str(); }
const char* srcli_set_operand(const char* operand) {
  st().cur_operand = operand ? operand : "";
  return operand;
}
void srcli_set_tablename(const char* name) {
  st().tab_name = name ? name : "";
  // Stays set for the rest of the run, so later sr_check_rc reports, those of the tear-down
  // included, name this table.
  st().tab_name_set = true;
}
void srcli_set_output_delimiter(const char* d) { st().out_delimiter = d ? d : "::"; }
int srcli_set_exitcode(int code) { return st().exit_code = code; }
int srcli_get_exitcode() { return st().exit_code; }
int srcli_get_mntpoint(const char** out) {
  *out = kMountPoint;
  return kMountPoint ? 0 : -1;
}
// A null or empty name counts as relative.
int srcli_is_relative(const char* name) { return name && name[0] == '/' ? 0 : 1; }
std::string srcli_registry_path(const char* name) {
  // A null name leaves here, so the line below appends a real string to the mount point.
  if (srcli_is_relative(name)) return name ? name : "";
  return std::string(kMountPoint) + name;
}

void srcli_set_trace(bool on) { st().trace = on; }
bool srcli_trace() { return st().trace; }
void srcli_trace_call(const char* name) {
  if (st().trace) std::fprintf(stderr, "Calling %s\n", name);
}
// Hands rc back unchanged, which lets SRCLI_CALL wrap a call inside an expression. The trace goes
// to standard error, apart from the command's output.
int srcli_trace_rc(const char* name, int rc) {
  if (st().trace) std::fprintf(stderr, "%s: return code %d\n", name, rc);
  return rc;
}
void srcli_trace_line(const char* format, ...) {
  if (!st().trace) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}
int srcli_exit() {
  srcli_trace_line("Program exited with code %d\n", st().exit_code);
  std::fflush(stdout);
  return st().exit_code;
}

// ---- messages -----------------------------------------------------------------------------------

const char* srcli_fetch_message(int set, int number) {
  const cu_msgtbl_t* t = table_of(set);
  // An unknown set gives a null table, which in_table refuses, so cu_msg_text_1 is reached only
  // with a number the table holds.
  if (!in_table(t, number)) return kMissing;
  const char* text = cu_msg_text_1(t, number);
  return text && *text ? text : kMissing;
}

std::string srcli_format_message(int set, int number, std::initializer_list<const char*> args) {
  std::string out;
  // First of three attempts: the text for the current locale, then the compiled-in one, then the
  // fetched text with its inserts left unfilled. A formatting failure therefore never loses the
  // report.
  if (format_with(srcli_fetch_message(set, number), args, &out)) return out;
  // A translation that does not fit its inserts: the compiled-in text.
  const cu_msgtbl_t* t = table_of(set);
  if (in_table(t, number) && format_with(cu_msgtbl_default_1(t, number), args, &out)) return out;
  return srcli_fetch_message(set, number);
}

void srcli_output_message(int set, int number, std::initializer_list<const char*> args) {
  std::string s = srcli_format_message(set, number, args);
  std::fwrite(s.data(), 1, s.size(), stdout);
}

void srcli_usage(int set) {
  srcli_output_message(set, SRCLI_MSG_USAGE, {});
  srcli_output_message(set, SRCLI_MSG_USAGE_MORE, {});
}

void srcli_output_err_message(int set, int number, std::initializer_list<const char*> args) {
  // Flushed first so that earlier output comes before the error text when both streams go to the
  // same place.
  std::fflush(stdout);
  std::string s = srcli_format_message(set, number, args);
  std::fwrite(s.data(), 1, s.size(), stderr);
}

static std::string with_prog(int set, int number, std::initializer_list<const char*> args) {
  // The program name is always the first insert.
  const char* a[4] = {srcli_get_progname(), "", "", ""};
  size_t n = 1;
  for (const char* s : args)
    if (n < 4) a[n++] = s;
  // The length of a braced list is fixed in the source, so each count has its own call. One
  // argument makes n 2 and passes the program name and that argument; arguments after the third
  // are dropped.
  switch (n) {
    case 1:
      return srcli_format_message(set, number, {a[0]});
    case 2:
      return srcli_format_message(set, number, {a[0], a[1]});
    case 3:
      return srcli_format_message(set, number, {a[0], a[1], a[2]});
    default:
      return srcli_format_message(set, number, {a[0], a[1], a[2], a[3]});
  }
}

int srcli_error(int exit_code, const char* name, int rc, int set, int number,
                std::initializer_list<const char*> args) {
  std::string text = with_prog(set, number, args);
  // The name and rc appear only in phase 2; the plain text of phase 1 has no field for them.
  if (st().phase == 1) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    srcli_set_exitcode(exit_code);
  } else {
    write_error_line(exit_code, name, rc, text);
  }
  return -1;
}

void srcli_phase2_errnum(int exit_code, const char* name, int rc, int set, int number,
                         std::initializer_list<const char*> args) {
  // Writes an ERROR line whatever the phase, so it belongs after srcli_enter_phase2.
  write_error_line(exit_code, name, rc, with_prog(set, number, args));
}

void srcli_phase2_errmsg(int exit_code, const char* name, int rc, const char* text) {
  write_error_line(exit_code, name, rc, text ? text : "");
}

int srcli_disp_env_var() {
  // Both settings go in as one insert and show the values in use, defaults included.
  std::string env =
      "\nQK_SR_CURRENT_DIRECTORY: " + st().curr_directory + "\nQK_SR_FS_HOME: " + st().fs_home;
  srcli_output_message(SRCLI_SET_LIB, SRCLI_ENV_VARS, {env.c_str()});
  return 0;
}

// ---- error helpers ------------------------------------------------------------------------------

int srcli_flag_error() {
  // getopt prints its own message for an unknown flag or a lacking argument, so only the code is
  // stored here.
  srcli_set_exitcode(SRCLI_EXIT_FLAG);
  return -1;
}
int srcli_invalid_flag(const char* flag) {
  std::fflush(stdout);
  std::string t = with_prog(SRCLI_SET_LIB, SRCLI_INVALID_FLAG, {flag});
  std::fwrite(t.data(), 1, t.size(), stderr);
  srcli_set_exitcode(SRCLI_EXIT_FLAG);
  return -1;
}
// Plain text in either phase, because it writes to standard error itself instead of going through
// srcli_error.
int srcli_operand_error(const char* operand) {
  std::fflush(stdout);
  std::string t = with_prog(SRCLI_SET_LIB, SRCLI_BAD_OPERAND, {operand});
  std::fwrite(t.data(), 1, t.size(), stderr);
  srcli_set_exitcode(SRCLI_EXIT_OPERAND);
  return -1;
}
int srcli_nomem_error() {
  // Saved first, since formatting the message may change errno.
  int e = errno;
  return srcli_error(SRCLI_EXIT_NOMEM, "malloc", e, SRCLI_SET_LIB, SRCLI_NOMEM, none());
}
int srcli_bad_rsrc_handle_syntax(const char* text) {
  return srcli_error(SRCLI_EXIT_ERROR, "", 0, SRCLI_SET_LIB, SRCLI_BAD_RSRC_HANDLE, {text});
}
int srcli_no_column_data() {
  return srcli_error(SRCLI_EXIT_ERROR, "", 0, SRCLI_SET_LIB, SRCLI_NO_COLUMN_DATA, none());
}
int srcli_invalid_sd_defn() {
  return srcli_error(SRCLI_EXIT_ERROR, "", 0, SRCLI_SET_LIB, SRCLI_INVALID_SD_DEFN, none());
}
int srcli_invalid_column_data() {
  std::fflush(stdout);
  std::string t = with_prog(SRCLI_SET_LIB, SRCLI_INVALID_COLUMN, none());
  std::fwrite(t.data(), 1, t.size(), stderr);
  srcli_set_exitcode(SRCLI_EXIT_ERROR);
  return -1;
}
int srcli_column_not_found(const char* column) {
  srcli_phase2_errnum(SRCLI_EXIT_ERROR, "", 0, SRCLI_SET_LIB, SRCLI_COLUMN_NOT_FOUND, {column});
  return -1;
}

int srcli_registry_error(const char* name, int rc) {
  // Both start as null because either lookup may fail; the ERROR line then has an empty message.
  // They are released only after the line is written, as it still reads text.
  cu_error_t* e = nullptr;
  char* text = nullptr;
  if (cu_get_error_1(&e) == 0 && e) cu_get_errmsg_1(e, &text);
  srcli_phase2_errmsg(SRCLI_EXIT_REGISTRY, name, rc, text ? text : "");
  cu_rel_errmsg_1(text);
  cu_rel_error_1(e);
  return -1;
}

int srcli_check_rc_table(const char* name, int rc, int set, std::initializer_list<SrcliRcMsg> map,
                         const char* arg) {
  // The first match wins. With the map of regrmrow-api, 411 prints entry 5 of its set and exits
  // with 5; 400 is not in that map, so it prints the registry's text and exits with 1.
  for (const SrcliRcMsg& m : map)
    if (m.rc == rc) {
      srcli_phase2_errnum(SRCLI_EXIT_ERROR, name, rc, set, m.entry, {arg});
      return -1;
    }
  return srcli_registry_error(name, rc);
}

int srcli_enter_phase2(const char* out_delimiter) {
  srcli_set_phase(2);
  srcli_set_output_delimiter(out_delimiter);
  srcli_set_operand("");
  const char* mnt = nullptr;
  if (srcli_get_mntpoint(&mnt) != 0) {
    srcli_set_exitcode(SRCLI_EXIT_NOMEM);
    return -1;
  }
  return 0;
}

int sr_check_rc(const char* name, int rc) {
  State& s = st();
  // Before a command names its table (the tree calls), the directory it works in is named.
  const char* table = s.tab_name_set ? s.tab_name.c_str() : s.curr_directory.c_str();
  if (rc == SR_ENOENT) {
    srcli_phase2_errnum(SRCLI_EXIT_ERROR, name, rc, SRCLI_SET_LIB, SRCLI_NO_DIRECTORY, {table});
  } else if (rc == SR_ENOTABLE) {
    srcli_phase2_errnum(SRCLI_EXIT_ERROR, name, rc, SRCLI_SET_LIB, SRCLI_TABLE_NOT_FOUND, {table});
  } else {
    srcli_registry_error(name, rc);
  }
  return -1;
}

// ---- registry tree ------------------------------------------------------------------------------

int srcli_tree_setup(SrcliTree* t, bool relative, bool close_on_mount_failure) {
  const char* mnt = nullptr;
  srcli_get_mntpoint(&mnt);
  srcli_trace_call("sr_open_tree");
  int rc = srcli_trace_rc("sr_open_tree", sr_open_tree(&t->tree, 0, 0, 0));
  if (rc) {
    sr_check_rc("sr_open_tree", rc);
    return -1;
  }
  // Each flag is set right after its step succeeds, so the tear-down undoes just what was done.
  t->open = true;
  srcli_trace_call("sr_mount_local_tree");
  rc = srcli_trace_rc("sr_mount_local_tree",
                      sr_mount_local_tree(t->tree, mnt, srcli_get_fs_home(), 1));
  if (rc) {
    sr_check_rc("sr_mount_local_tree", rc);
    // When this is false, t->open stays true and the tree is not closed here; the result is -1
    // either way.
    if (close_on_mount_failure) {
      srcli_trace_call("sr_close_tree");
      int c = srcli_trace_rc("sr_close_tree", sr_close_tree(t->tree));
      if (c) sr_check_rc("sr_close_tree", c);
      t->open = false;
    }
    return -1;
  }
  t->mounted = true;
  if (relative) {
    // A current directory of /Host gives /SR/Host, and the default / gives /SR/. The change is
    // needed because srcli_registry_path leaves a relative operand without the mount point.
    std::string dir = std::string(mnt) + srcli_get_current_dir();
    srcli_trace_call("sr_change_current_directory");
    rc = srcli_trace_rc("sr_change_current_directory",
                        sr_change_current_directory(t->tree, dir.c_str()));
    if (rc) {
      sr_check_rc("sr_change_current_directory", rc);
      // Not -1, because the tree is open and mounted by now and the caller still has to tear it
      // down.
      return 1;
    }
  }
  return 0;
}

void srcli_tree_teardown(SrcliTree* t) {
  const char* mnt = nullptr;
  srcli_get_mntpoint(&mnt);
  // Undoes the set-up in reverse order. A failure here is reported too and replaces the code of an
  // earlier error, so a run that failed with 5 can end with 1.
  if (t->mounted) {
    srcli_trace_call("sr_unmount_directory");
    int rc = srcli_trace_rc("sr_unmount_directory", sr_unmount_directory(t->tree, mnt));
    if (rc) sr_check_rc("sr_unmount_directory", rc);
    // Cleared even when the call failed, so a second tear-down does not repeat it.
    t->mounted = false;
  }
  if (t->open) {
    srcli_trace_call("sr_close_tree");
    int rc = srcli_trace_rc("sr_close_tree", sr_close_tree(t->tree));
    if (rc) sr_check_rc("sr_close_tree", rc);
    t->open = false;
  }
}

void srcli_free_metadata(sr_table_metadata_t** md) {
  // The caller's pointer is set to null at the end, even after a failed free, so a repeated call
  // stops here.
  if (!*md) return;
  srcli_trace_call("sr_free_table_metadata");
  int rc = srcli_trace_rc("sr_free_table_metadata", sr_free_table_metadata(*md));
  if (rc) sr_check_rc("sr_free_table_metadata", rc);
  *md = nullptr;
}

void srcli_close_table(sr_table_handle* table) {
  // A handle of 0 means no open table, so callers must start it at 0. It goes back to 0 even when
  // the close fails.
  if (!*table) return;
  srcli_trace_call("sr_close_table");
  int rc = srcli_trace_rc("sr_close_table", sr_close_table(*table));
  if (rc) sr_check_rc("sr_close_table", rc);
  *table = 0;
}
