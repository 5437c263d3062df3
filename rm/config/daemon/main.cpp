// ZOV.ConfigRMd: the peer-domain configuration manager. Started by the process controller;
// takes no arguments.
#include "rm/config/engine/configrm_rmcp.h"

int main() { return configrm::configrm_main(); }
