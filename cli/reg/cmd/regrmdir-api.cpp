// regrmdir-api: removes one registry directory (with -R, with everything in it).
#include <unistd.h>

#include <string>

#include "cli/reg/lib/srcli.h"
#include "cli/reg/srcli_msgtbl.h"

// Takes one operand, turns it into a registry path and deletes that directory between
// srcli_tree_setup and srcli_tree_teardown. The flags and the operand count are settled before
// phase 2 begins, so their errors come out as plain text. The exit code is whatever the last
// report stored, handed back by srcli_exit.
int main(int argc, char** argv) {
  srcli_init(argv[0]);
  bool recursive = false;
  const SrcliFlags flags = srcli_read_flags(argc, argv, "hRTV", [&](int c, const char*) {
    switch (c) {
      case 'R':
        recursive = true;
        break;
    }
    return true;
  });
  const char* dir = srcli_one_operand(argc, argv, flags, SRCLI_SET_REGRMDIR);
  if (!dir) return srcli_exit();
  if (flags.verbose && srcli_disp_env_var()) return srcli_exit();
  if (srcli_enter_phase2("::")) return srcli_exit();
  std::string path = srcli_registry_path(dir);
  // Set only now because srcli_enter_phase2 empties the operand shown in ERROR lines.
  srcli_set_operand(dir);

  SrcliTree tree;
  int s = srcli_tree_setup(&tree, srcli_is_relative(dir), true);
  if (s < 0) return srcli_exit();
  if (s == 0) {
    if (flags.verbose) srcli_output_message(SRCLI_SET_REGRMDIR, REGRMDIR_MSG_VERBOSE, {dir});
    int rc = SRCLI_CALL("sr_delete_directory",
                        sr_delete_directory(tree.tree, path.c_str(), recursive ? 1 : 0));
    if (rc)
      srcli_check_rc_table("sr_delete_directory", rc, SRCLI_SET_REGRMDIR,
                           {{22, 3}, {201, 4}, {200, 5}, {211, 6}}, dir);
  }
  srcli_tree_teardown(&tree);
  return srcli_exit();
}
