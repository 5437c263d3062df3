// ZOV.MSNodeRMd: the managed node's manager of its management servers (ZOV.ManagementServer).
// Started by qord through the process controller; takes no arguments.
#include "rm/dms/msnode/msnode.h"

int main() { return msnode::msnode_main(); }
