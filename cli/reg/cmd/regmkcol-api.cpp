// regmkcol-api: adds columns, given on the command line, to an existing registry table.
#include <unistd.h>

#include <string>

#include "cli/reg/lib/srcli.h"
#include "cli/reg/srcli_msgtbl.h"

int main(int argc, char** argv) {
  srcli_init(argv[0]);
  std::string in_sep = "::";
  const SrcliFlags flags = srcli_read_flags(argc, argv, "hI:TV", [&](int c, const char* arg) {
    switch (c) {
      case 'I':
        in_sep = arg;
        break;
    }
    return true;
  });
  const char* operand = srcli_one_operand(argc, argv, flags, SRCLI_SET_REGMKCOL);
  if (!operand) return srcli_exit();
  SrcliColumns req;
  if (srcli_parse_column_defs(operand, in_sep.c_str(), false, &req) != 0) {
    srcli_usage(SRCLI_SET_REGMKCOL);
    return srcli_exit();
  }
  if (flags.verbose && srcli_disp_env_var()) return srcli_exit();
  if (srcli_enter_phase2("::")) return srcli_exit();
  std::string path = srcli_registry_path(req.table.c_str());
  if (flags.verbose)
    srcli_output_message(SRCLI_SET_REGMKCOL, REGMKCOL_MSG_INPUT, {req.table.c_str(), path.c_str()});
  srcli_set_operand(operand);

  SrcliTree tree;
  int s = srcli_tree_setup(&tree, srcli_is_relative(req.table.c_str()), false);
  if (s < 0) return srcli_exit();
  sr_table_handle table = 0;
  if (s == 0) {
    int rc = SRCLI_CALL("sr_open_table", sr_open_table(tree.tree, path.c_str(), 2, &table));
    if (rc) {
      srcli_set_tablename(req.table.c_str());
      sr_check_rc("sr_open_table", rc);
    } else {
      if (flags.verbose)
        srcli_output_message(SRCLI_SET_REGMKCOL, REGMKCOL_MSG_VERBOSE,
                             {req.table.c_str(), path.c_str()});
      rc = SRCLI_CALL("sr_add_columns",
                      sr_add_columns(table, req.cols.data(), uint32_t(req.cols.size())));
      if (rc)
        srcli_check_rc_table("sr_add_columns", rc, SRCLI_SET_REGMKCOL,
                             {{22, 4}, {35, 8}, {402, 6}, {406, 5}, {419, 7}}, req.table.c_str());
    }
  }
  srcli_close_table(&table);
  srcli_tree_teardown(&tree);
  return srcli_exit();
}
