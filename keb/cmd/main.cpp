// The main of one process-controller command; KEB_CMD_MAIN names its function.
#include "keb/cmd/kebcmd.h"

int main(int argc, char** argv) { return kebcmd::KEB_CMD_MAIN(argc, argv); }
