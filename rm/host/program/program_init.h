// The init function of ZOV.Program for the manager control point's class table.
#pragma once

#include "platform/rmf/core/rm_control.h"
#include "rm/host/program/program_services.h"

namespace hr_init {

// A new ProgramRccp; throws when the class cannot be set up.
talm_rmf::RMRccp* initProgram(char* className, talm_rmf::rm_object_type type,
                              talm_rmf::RMRmcp* rmcp, hr_host::HostServices* services);

}  // namespace hr_init
