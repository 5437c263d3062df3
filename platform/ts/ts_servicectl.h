// The control commands of the domain's cluster services (qkwytsctrl, qkwygsctrl): one body for
// both, since each defines its daemon as a process-controller subsystem for the domain named
// by QK_CLUSTER_NAME and records the domain's port for it.
//
//   <command> -a -p PORT   defines the subsystem (the installed daemon, run as root, socket
//                          contact, respawned) and writes "PORT <n>" to the service's port file
//   <command> -d           removes the subsystem definition and the port file
//
// Exit 0 on success, 1 with the reason on standard error, 2 on a usage error. A definition left
// by an earlier run is replaced, so -a may be repeated; -d of a domain that is not configured
// succeeds.
#pragma once

#include <string>

namespace ts {

struct ServiceCtl {
  const char* command;  // the command's name, for its messages
  const char* subsys;   // the subsystem it defines
  const char* program;  // the daemon's installed path (before the path root)
  std::string (*portFile)(const std::string& domainId);
};

int serviceCtlMain(int argc, char** argv, const ServiceCtl& service);

}  // namespace ts
