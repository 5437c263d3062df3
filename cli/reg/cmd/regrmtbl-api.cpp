// regrmtbl-api: removes one registry table.
#include <unistd.h>

#include <string>

#include "cli/reg/lib/srcli.h"

int main(int argc, char** argv) {
  srcli_init(argv[0]);
  bool help = false, verbose = false;
  int c;
  while ((c = getopt(argc, argv, "hTV")) != -1) {
    bool failed = false;
    switch (c) {
      case 'h':
        help = true;
        break;
      case 'T':
        srcli_set_trace(true);
        break;
      case 'V':
        verbose = true;
        break;
      default:
        srcli_flag_error();
        help = failed = true;
    }
    if (failed) break;
  }
  if (help || optind >= argc) {
    srcli_usage(SRCLI_SET_REGRMTBL);
    return srcli_exit();
  }
  if (argc - optind > 1) {
    srcli_operand_error(argv[optind + 1]);
    return srcli_exit();
  }
  const char* table = argv[optind];
  if (verbose) {
    srcli_output_message(SRCLI_SET_REGRMTBL, 3, {table});
    if (srcli_disp_env_var()) return srcli_exit();
  }
  if (srcli_enter_phase2("::")) return srcli_exit();
  std::string path = srcli_registry_path(table);
  srcli_set_operand(table);

  SrcliTree tree;
  int s = srcli_tree_setup(&tree, srcli_is_relative(table), false);
  if (s < 0) return srcli_exit();
  if (s == 0) {
    if (verbose) srcli_output_message(SRCLI_SET_REGRMTBL, 2, {table});
    int rc = SRCLI_CALL("sr_delete_table", sr_delete_table(tree.tree, path.c_str()));
    if (rc)
      srcli_check_rc_table("sr_delete_table", rc, SRCLI_SET_REGRMTBL, {{22, 4}, {400, 5}, {211, 6}},
                           table);
  }
  srcli_tree_teardown(&tree);
  return srcli_exit();
}
