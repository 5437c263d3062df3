#include "rm/host/program/program_init.h"

#include "rm/host/program/program_rcp.h"

namespace hr_init {

talm_rmf::RMRccp* initProgram(char* className, talm_rmf::rm_object_type type,
                              talm_rmf::RMRmcp* rmcp, hr_host::HostServices* services) {
  return new ProgramRccp(className, type, rmcp, services);
}

}  // namespace hr_init
