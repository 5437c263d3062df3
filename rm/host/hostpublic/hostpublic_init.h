// The init function of ZOV.HostPublic for the manager control point's class table.
#pragma once

#include "platform/rmf/core/rm_control.h"
#include "rm/host/program/program_services.h"

namespace hr_init {

// A new HostPublicRccp built from the class's definition record (never throws for a failure
// of its own set-up).
talm_rmf::RMRccp* initHostPublic(char* className, talm_rmf::rm_object_type type,
                                 talm_rmf::RMRmcp* rmcp, hr_host::HostServices* services);

}  // namespace hr_init
