// regls-api: lists the tables and directories of one registry directory.
#include <unistd.h>

#include <string>

#include "cli/reg/lib/srcli.h"
#include "cli/reg/srcli_msgtbl.h"

int main(int argc, char** argv) {
  srcli_init(argv[0]);
  std::string out_sep = "::";
  bool recursive = false;
  const SrcliFlags flags = srcli_read_flags(argc, argv, "D:hRTV", [&](int c, const char* arg) {
    switch (c) {
      case 'D':
        out_sep = arg;
        break;
      case 'R':
        recursive = true;
        break;
    }
    return true;
  });
  const char* dir = srcli_one_operand(argc, argv, flags, SRCLI_SET_REGLS);
  if (!dir) return srcli_exit();
  if (flags.verbose) {
    srcli_output_message(SRCLI_SET_REGLS, REGLS_MSG_INPUT, {dir});
    if (srcli_disp_env_var()) return srcli_exit();
  }
  if (srcli_enter_phase2(out_sep.c_str())) return srcli_exit();
  std::string path = srcli_registry_path(dir);
  bool relative = srcli_is_relative(dir);
  srcli_set_operand(dir);

  SrcliTree tree;
  int s = srcli_tree_setup(&tree, relative, true);
  if (s < 0) return srcli_exit();
  if (s == 0) {
    sr_directory_entry_t* entries = nullptr;
    uint32_t count = 0;
    int rc =
        SRCLI_CALL("sr_get_directory_list",
                   sr_get_directory_list(tree.tree, path.c_str(), recursive, &entries, &count));
    if (rc) {
      // The directory as the user sees it: below the current one for a relative name.
      std::string shown = dir;
      if (relative) {
        std::string cwd = srcli_get_current_dir();
        shown = cwd + (cwd == "/" ? "" : "/") + dir;
      }
      srcli_check_rc_table("sr_get_directory_list", rc, SRCLI_SET_REGLS, {{22, 4}, {200, 5}},
                           shown.c_str());
    } else if (count > 0) {
      if (flags.verbose) srcli_output_message(SRCLI_SET_REGLS, REGLS_MSG_VERBOSE, {dir});
      for (uint32_t i = 0; i < count; ++i) {
        bool is_dir = entries[i].kind == 2 || entries[i].kind == 4;
        std::printf("%s%s\n", entries[i].name, is_dir ? "/" : "");
      }
      rc = SRCLI_CALL("sr_free_directory_list", sr_free_directory_list(entries, count));
      if (rc) sr_check_rc("sr_free_directory_list", rc);
    }
  }
  srcli_tree_teardown(&tree);
  return srcli_exit();
}
