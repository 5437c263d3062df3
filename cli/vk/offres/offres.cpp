// offres-api: takes resources offline.
#include "cli/vk/lib/vkcli_ctl.h"

int main(int argc, char** argv) { return vkcli_ctl_main(argc, argv, VKCLI_CTL_OFFLINE); }
