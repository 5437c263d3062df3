// The shared body of the three resource-control commands.
#pragma once

enum {
  VKCLI_CTL_ONLINE = 0,   // onres-api: vk_online_bp_2, argument usage 11
  VKCLI_CTL_OFFLINE = 1,  // offres-api: vk_offline_bp_2, argument usage 12, option -z
  VKCLI_CTL_RESET = 2,    // clearres-api: vk_reset_bp_2, argument usage 13
};

// The whole command: options, session, one request per chosen resource. Returns the exit code.
int vkcli_ctl_main(int argc, char** argv, int which);
