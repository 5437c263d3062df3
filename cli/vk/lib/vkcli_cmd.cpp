// The start shared by every command.
#include "cli/vk/lib/vkcli.h"
#include "platform/cu/cu_msg.h"

void vkcli_command_begin(const char* argv0) {
  vkcli_set_quotestrings_from_env();
  vkcli_set_progname(argv0);
  vkcli_set_phase(1);
  // The commands consult no category the locale information does not name.
  cu_prepare_used_locale_1();
}

// The synopsis (message 1 of the set), then what each flag and operand does (message 2).
void vkcli_usage(int set) {
  vkcli_output_message(set, VKCLI_CMD_MSG_SYNOPSIS);
  vkcli_output_message(set, VKCLI_CMD_MSG_USAGE);
}
