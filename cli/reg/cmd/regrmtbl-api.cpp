// regrmtbl-api: removes one registry table.
#include <unistd.h>

#include <string>

#include "cli/reg/lib/srcli.h"
#include "cli/reg/srcli_msgtbl.h"

// Deletes the single table named by the operand, with no flags beyond the common ones. The operand
// is checked first, then the tree is set up, the delete is tried and the tree is torn down. A
// relative operand works because srcli_tree_setup changes to the current directory under the mount
// point.
int main(int argc, char** argv) {
  srcli_init(argv[0]);
  const SrcliFlags flags = srcli_read_flags(argc, argv, "hTV");
  const char* table = srcli_one_operand(argc, argv, flags, SRCLI_SET_REGRMTBL);
  if (!table) return srcli_exit();
  if (flags.verbose) {
    srcli_output_message(SRCLI_SET_REGRMTBL, REGRMTBL_MSG_INPUT, {table});
    if (srcli_disp_env_var()) return srcli_exit();
  }
  if (srcli_enter_phase2("::")) return srcli_exit();
  std::string path = srcli_registry_path(table);
  srcli_set_operand(table);

  SrcliTree tree;
  int s = srcli_tree_setup(&tree, srcli_is_relative(table), false);
  // -1 leaves without a tear-down; 1, a failed change of directory, skips the delete but still
  // reaches it.
  if (s < 0) return srcli_exit();
  if (s == 0) {
    if (flags.verbose) srcli_output_message(SRCLI_SET_REGRMTBL, REGRMTBL_MSG_VERBOSE, {table});
    int rc = SRCLI_CALL("sr_delete_table", sr_delete_table(tree.tree, path.c_str()));
    if (rc)
      srcli_check_rc_table("sr_delete_table", rc, SRCLI_SET_REGRMTBL, {{22, 4}, {400, 5}, {211, 6}},
                           table);
  }
  srcli_tree_teardown(&tree);
  return srcli_exit();
}
