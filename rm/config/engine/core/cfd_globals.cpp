// The daemon's current objects, which the engine sets and the classes read.
#include "rm/config/engine/core/cfd_globals.h"

#include "platform/cu/cu_rsrc.h"

namespace configrm {

ConfigRMDaemon* pRMDaemon = nullptr;
ConfigRMRmcp* pRmcp = nullptr;
PeerDomainRccp* pPeerDomainRccp = nullptr;
PeerDomainRcp* pCurrentDomain = nullptr;
int ConfigRMDebug = 0;

std::string domainIdOf(const qk_resource_handle_t* handle) {
  char id[23] = {0};
  cu_rsrc_id_to_string_1(handle->id, id);
  return id;
}

}  // namespace configrm
