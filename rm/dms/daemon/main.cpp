// ZOV.DMSRMd: the managed-node domain manager. Started by qord through the process controller;
// takes no arguments.
#include "rm/dms/daemon/dmsrm.h"

int main() { return dmsrm::dmsrm_main(); }
