// regmkdir-api: creates one registry directory.
#include <unistd.h>

#include <string>

#include "cli/reg/lib/srcli.h"
#include "cli/reg/srcli_msgtbl.h"

int main(int argc, char** argv) {
  srcli_init(argv[0]);
  bool parents = false;
  const SrcliFlags flags = srcli_read_flags(argc, argv, "hpTV", [&](int c, const char*) {
    switch (c) {
      case 'p':
        parents = true;
        break;
    }
    return true;
  });
  const char* dir = srcli_one_operand(argc, argv, flags, SRCLI_SET_REGMKDIR);
  if (!dir) return srcli_exit();
  if (flags.verbose && srcli_disp_env_var()) return srcli_exit();
  if (srcli_enter_phase2("::")) return srcli_exit();
  std::string path = srcli_registry_path(dir);
  srcli_set_operand(dir);

  SrcliTree tree;
  int s = srcli_tree_setup(&tree, srcli_is_relative(dir), true);
  if (s < 0) return srcli_exit();
  if (s == 0) {
    if (flags.verbose) srcli_output_message(SRCLI_SET_REGMKDIR, REGMKDIR_MSG_VERBOSE, {dir});
    int rc = SRCLI_CALL("sr_create_directory",
                        sr_create_directory(tree.tree, path.c_str(), 1, parents ? 1 : 0));
    if (rc)
      srcli_check_rc_table("sr_create_directory", rc, SRCLI_SET_REGMKDIR,
                           {{22, 3}, {203, 4}, {200, 5}, {31, 6}, {206, 6}}, dir);
  }
  srcli_tree_teardown(&tree);
  return srcli_exit();
}
