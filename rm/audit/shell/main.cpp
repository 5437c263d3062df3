// ZOV.AuditRMd: the audit-log manager (classes ZOV.AuditLog and ZOV.AuditLogTemplate). Started
// by qord through the process controller; takes no arguments.
#include "rm/audit/shell/audit_shell.h"

int main() { return audit_shell::auditrm_main(); }
