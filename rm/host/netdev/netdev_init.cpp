/*
 * Creates the control point for each of the four network-device classes; the functions differ only
 * in the table paths and the device-name prefix they pass. The NetDeviceRccp constructor does the
 * work: it opens the tables, loads the stored resources and runs a first harvest before the call
 * returns. If it throws, the exception goes on to the caller and no object is left behind.
 */
#include "rm/host/netdev/netdev_init.h"

#include "rm/host/netdev/netdev_rcp.h"

namespace hr_init {

using namespace hr_netdev;

talm_rmf::RMRccp* initATMDevice(char* className, talm_rmf::rm_object_type type,
                                talm_rmf::RMRmcp* rmcp, hr_host::HostServices* services) {
  // The prefix must stay the same as this class's entry in netDevClasses.
  return new NetDeviceRccp(className, type, rmcp, services, pATMResTableName, pATMClsTableName,
                           "atm");
}
talm_rmf::RMRccp* initEthernetDevice(char* className, talm_rmf::rm_object_type type,
                                     talm_rmf::RMRmcp* rmcp, hr_host::HostServices* services) {
  return new NetDeviceRccp(className, type, rmcp, services, pEthernetResTableName,
                           pEthernetClsTableName, "eth");
}
talm_rmf::RMRccp* initFDDIDevice(char* className, talm_rmf::rm_object_type type,
                                 talm_rmf::RMRmcp* rmcp, hr_host::HostServices* services) {
  return new NetDeviceRccp(className, type, rmcp, services, pFDDIResTableName, pFDDIClsTableName,
                           "fi");
}
talm_rmf::RMRccp* initTokenRingDevice(char* className, talm_rmf::rm_object_type type,
                                      talm_rmf::RMRmcp* rmcp, hr_host::HostServices* services) {
  return new NetDeviceRccp(className, type, rmcp, services, pTokenRingResTableName,
                           pTokenRingClsTableName, "tr");
}

}  // namespace hr_init
