// regrmdir-api: removes one registry directory (with -R, with everything in it).
#include <unistd.h>

#include <string>

#include "cli/reg/lib/srcli.h"

int main(int argc, char** argv) {
  srcli_init(argv[0]);
  bool help = false, recursive = false, verbose = false;
  int c;
  while ((c = getopt(argc, argv, "hRTV")) != -1) {
    bool failed = false;
    switch (c) {
      case 'h':
        help = true;
        break;
      case 'R':
        recursive = true;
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
    srcli_usage(SRCLI_SET_REGRMDIR);
    return srcli_exit();
  }
  if (argc - optind > 1) {
    srcli_operand_error(argv[optind + 1]);
    return srcli_exit();
  }
  const char* dir = argv[optind];
  if (verbose && srcli_disp_env_var()) return srcli_exit();
  if (srcli_enter_phase2("::")) return srcli_exit();
  std::string path = srcli_registry_path(dir);
  srcli_set_operand(dir);

  SrcliTree tree;
  int s = srcli_tree_setup(&tree, srcli_is_relative(dir), true);
  if (s < 0) return srcli_exit();
  if (s == 0) {
    if (verbose) srcli_output_message(SRCLI_SET_REGRMDIR, 2, {dir});
    int rc = SRCLI_CALL("sr_delete_directory",
                        sr_delete_directory(tree.tree, path.c_str(), recursive ? 1 : 0));
    if (rc)
      srcli_check_rc_table("sr_delete_directory", rc, SRCLI_SET_REGRMDIR,
                           {{22, 3}, {201, 4}, {200, 5}, {211, 6}}, dir);
  }
  srcli_tree_teardown(&tree);
  return srcli_exit();
}
