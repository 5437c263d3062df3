// regmktbl-api: creates a registry table from column definitions given on the command line.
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
  const char* operand = srcli_one_operand(argc, argv, flags, SRCLI_SET_REGMKTBL);
  if (!operand) return srcli_exit();
  SrcliColumns req;
  if (srcli_parse_column_defs(operand, in_sep.c_str(), true, &req) != 0) {
    srcli_usage(SRCLI_SET_REGMKTBL);
    return srcli_exit();
  }
  if (flags.verbose && srcli_disp_env_var()) return srcli_exit();
  if (srcli_enter_phase2("::")) return srcli_exit();
  std::string path = srcli_registry_path(req.table.c_str());
  srcli_set_operand(operand);

  SrcliTree tree;
  int s = srcli_tree_setup(&tree, srcli_is_relative(req.table.c_str()), false);
  if (s < 0) return srcli_exit();
  if (s == 0) {
    if (flags.verbose)
      srcli_output_message(SRCLI_SET_REGMKTBL, REGMKTBL_MSG_VERBOSE,
                           {req.table.c_str(), path.c_str()});
    sr_table_handle table = 0;
    int rc = SRCLI_CALL("sr_create_table", sr_create_table(tree.tree, path.c_str(), req.cols.data(),
                                                           uint32_t(req.cols.size()), &table));
    if (rc == 0) {
      // The table stays made even when closing it fails.
      srcli_close_table(&table);
    } else {
      srcli_check_rc_table(
          "sr_create_table", rc, SRCLI_SET_REGMKTBL,
          {{22, 3}, {35, 9}, {200, 10}, {204, 4}, {402, 7}, {404, 5}, {406, 6}, {419, 8}},
          req.table.c_str());
    }
  }
  srcli_tree_teardown(&tree);
  return srcli_exit();
}
