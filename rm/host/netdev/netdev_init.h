// The init functions of the four network-device classes for the manager control point's class
// table. Each returns a new NetDeviceRccp with the class's table paths and device prefix, and
// throws when the class cannot be set up.
#pragma once

#include "platform/rmf/core/rm_control.h"
#include "rm/host/program/program_services.h"

namespace hr_init {

talm_rmf::RMRccp* initATMDevice(char* className, talm_rmf::rm_object_type type,
                                talm_rmf::RMRmcp* rmcp, hr_host::HostServices* services);
talm_rmf::RMRccp* initEthernetDevice(char* className, talm_rmf::rm_object_type type,
                                     talm_rmf::RMRmcp* rmcp, hr_host::HostServices* services);
talm_rmf::RMRccp* initFDDIDevice(char* className, talm_rmf::rm_object_type type,
                                 talm_rmf::RMRmcp* rmcp, hr_host::HostServices* services);
talm_rmf::RMRccp* initTokenRingDevice(char* className, talm_rmf::rm_object_type type,
                                      talm_rmf::RMRmcp* rmcp, hr_host::HostServices* services);

}  // namespace hr_init
