// ZOV.HostRMd: the host resource manager (classes ZOV.Host, ZOV.Program, the network devices and
// ZOV.HostPublic). Started by qord through the process controller; takes no arguments.
#include "rm/host/shell/host_shell.h"

int main() { return hr_host::hostrm_main(); }
