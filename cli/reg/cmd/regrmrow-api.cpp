// regrmrow-api: removes the rows of a registry table that a selection matches.
#include <unistd.h>

#include <string>

#include "cli/reg/lib/srcli.h"
#include "cli/reg/srcli_msgtbl.h"

namespace {

// Deletes the rows of one table that match a selection, both taken from the -s argument.
// parse_operands splits that argument into a Request while the flags are still being read; main
// then sets up the tree, opens the table, deletes the rows, and closes table and tree in reverse
// order. A step that fails skips the ones that depend on it.
struct Request {
  std::string table;
  std::string selection;
};

// Table::Selection (the selection is all the rest). 0, or -1 after the report.
int parse_operands(const char* text, const std::string& sep, Request* r) {
  srcli_trace_line("Entered parse_operands\n");
  std::string s = text;
  // Only the first separator splits, so with "::" the text T::a::b gives table T and selection
  // a::b. An empty separator finds nothing and ends in the missing-selection report.
  size_t a = sep.empty() ? std::string::npos : s.find(sep);
  int rc = 0;
  if (a != std::string::npos) {
    r->table = s.substr(0, a);
    r->selection = s.substr(a + sep.size());
  } else {
    r->table = s;
    r->selection.clear();
  }
  if (a == std::string::npos || r->selection.empty()) {
    srcli_output_err_message(SRCLI_SET_REGRMROW, REGRMROW_MSG_NO_SELECTION, {srcli_get_progname()});
    srcli_set_exitcode(SRCLI_EXIT_ERROR);
    rc = -1;
  } else if (r->table.empty()) {
    rc = srcli_operand_error(text);
  }
  srcli_trace_line("Leaving parse_operand with return code: %d\n", rc);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  srcli_init(argv[0]);
  std::string in_sep = "::";
  bool have_s = false;
  const char* s_arg = nullptr;
  Request req;
  const SrcliFlags flags = srcli_read_flags(argc, argv, "I:hTVs:", [&](int c, const char* arg) {
    switch (c) {
      case 'I':
        in_sep = arg;
        break;
      case 's':
        s_arg = arg;
        have_s = true;
        // Splits with the separator known at this moment, so -I takes effect only when it comes
        // before -s.
        if (parse_operands(arg, in_sep, &req) != 0) return false;
        break;
    }
    return true;
  });
  if (flags.help || !have_s) {
    srcli_usage(SRCLI_SET_REGRMROW);
    return srcli_exit();
  }
  if (optind < argc) {
    srcli_operand_error(argv[optind]);
    return srcli_exit();
  }
  if (flags.verbose) {
    srcli_output_message(SRCLI_SET_REGRMROW, REGRMROW_MSG_INPUT, {s_arg});
    if (srcli_disp_env_var()) return srcli_exit();
  }
  if (srcli_enter_phase2("::")) return srcli_exit();
  std::string path = srcli_registry_path(req.table.c_str());
  srcli_set_operand(s_arg);

  SrcliTree tree;
  int s = srcli_tree_setup(&tree, srcli_is_relative(req.table.c_str()), false);
  if (s < 0) return srcli_exit();
  sr_table_handle table = 0;
  if (s == 0) {
    int rc = SRCLI_CALL("sr_open_table", sr_open_table(tree.tree, path.c_str(), 2, &table));
    if (rc) {
      // Makes sr_check_rc name this table; without it the report would name the current directory.
      srcli_set_tablename(req.table.c_str());
      sr_check_rc("sr_open_table", rc);
    } else {
      if (flags.verbose)
        srcli_output_message(SRCLI_SET_REGRMROW, REGRMROW_MSG_VERBOSE,
                             {req.selection.c_str(), req.table.c_str()});
      rc = SRCLI_CALL("sr_delete_rows", sr_delete_rows(table, req.selection.c_str()));
      if (rc)
        srcli_check_rc_table("sr_delete_rows", rc, SRCLI_SET_REGRMROW,
                             {{22, 4}, {207, 6}, {411, 5}}, req.table.c_str());
    }
  }
  // Does nothing while the handle is 0, as when the set-up returned 1. The table is closed before
  // the tree it was opened from.
  srcli_close_table(&table);
  srcli_tree_teardown(&tree);
  return srcli_exit();
}
