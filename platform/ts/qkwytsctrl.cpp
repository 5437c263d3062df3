// qkwytsctrl: configures topology services for the domain named by QK_CLUSTER_NAME.
//
//   qkwytsctrl -a -p PORT   defines the process-controller subsystem "qkwyts" and records the
//                           domain's topology-services port in /var/qk/<id>/cfg/qkwyts.cfg
//   qkwytsctrl -d           removes the subsystem definition and the port record
//
// Exit codes and the replacing of an earlier definition: see ts_servicectl.h.
#include "platform/ts/ts_domain.h"
#include "platform/ts/ts_servicectl.h"

int main(int argc, char** argv) {
  return ts::serviceCtlMain(argc, argv,
                            {"qkwytsctrl", "qkwyts", "/usr/sbin/talm/bin/qkwyts", ts::portFilePath});
}
