// qkwygsctrl: configures group services for the domain named by QK_CLUSTER_NAME.
//
//   qkwygsctrl -a -p PORT   defines the process-controller subsystem "qkwygs" and records the
//                           domain's group-services port in /var/qk/<id>/cfg/qkwygs.cfg
//   qkwygsctrl -d           removes the subsystem definition and the port record
//
// Exit codes and the replacing of an earlier definition: see ts_servicectl.h.
#include <string>

#include "platform/ts/ts_domain.h"
#include "platform/ts/ts_servicectl.h"

namespace {

// /var/qk/<id>/cfg/qkwygs.cfg
std::string portFile(const std::string& id) { return ts::domainPath(id, "/cfg/qkwygs.cfg"); }

}  // namespace

int main(int argc, char** argv) {
  return ts::serviceCtlMain(argc, argv,
                            {"qkwygsctrl", "qkwygs", "/usr/sbin/talm/bin/qkwygs", portFile});
}
