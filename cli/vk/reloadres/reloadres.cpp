// reloadres-api: asks the resource managers of classes to refresh their configuration.
#include <string>
#include <vector>

#include "cli/vk/lib/vkcli.h"
#include "cli/vk/lib/vkcli_opts.h"
#include "cli/vk/lib/vkcli_session.h"

int main(int argc, char** argv) {
  vkcli_command_begin(argv[0]);
  vkcli_common_flags f;
  std::string in_delim = "::";
  std::vector<std::string> classes;
  vkcli_getopt g(argc, argv, "c:D:ehI:kTV");
  // -c is the one flag of the command's own: the whole argument, no delimiter handling.
  vkcli_read_flags(g, false, &in_delim, &f, [&](int) {
    classes.emplace_back(g.arg);
    return true;
  });
  // -e is accepted and changes nothing: nothing is written on success.
  if (vkcli_options_done(g, f, classes.size(), VKCLI_SET_RELOADRES) != 0) {
    return vkcli_get_exitcode();
  }
  vkcli_set_phase(2);
  vkcli_set_operand("");
  vkcli_session* s = nullptr;
  if (vkcli_start_session(&s) != 0) return vkcli_get_exitcode();
  for (const auto& cls : classes) {
    vkcli_set_operand(cls);
    if (vkcli_refresh(s, cls.c_str()) != 0 && f.stop) break;
  }
  vkcli_end_session(s);
  return vkcli_get_exitcode();
}
