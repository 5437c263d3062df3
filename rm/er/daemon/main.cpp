// ZOV.ERrmd: the event-response manager (classes ZOV.Condition, ZOV.EventResponse and
// ZOV.Association). Started by qord through the process controller; takes no arguments.
#include "rm/er/core/er_rmcp.h"

int main() { return errm::errm_main(); }
