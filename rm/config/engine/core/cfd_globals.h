// The daemon's process-wide objects (one each, set by the daemon at start and by the state changes,
// read everywhere) and the states of a domain on this node that every layer of the engine reads.
#pragma once

#include <string>

#include "platform/cu/cu_types.h"

namespace configrm {

class ConfigRMDaemon;
class ConfigRMRmcp;
class PeerDomainRccp;
class PeerDomainRcp;

// Process-wide objects (one each; see main).
extern ConfigRMDaemon* pRMDaemon;
extern ConfigRMRmcp* pRmcp;
extern PeerDomainRccp* pPeerDomainRccp;
extern PeerDomainRcp* pCurrentDomain;  // the domain online on this node, or null
extern int ConfigRMDebug;              // 1 while /var/qk/cfg/DEBUG exists (as last read)

// Operational states of a domain on this node.
enum : unsigned {
  kOpOnline = 1,
  kOpOffline = 2,
  kOpFailedOffline = 3,
  kOpStuckOnline = 4,
  kOpPendingOnline = 5,
  kOpPendingOffline = 6
};
// Operational quorum states.
enum : unsigned { HAS_QUORUM = 0, PENDING_QUORUM = 1, NO_QUORUM = 2 };

// The domain id of a handle (22 characters).
std::string domainIdOf(const qk_resource_handle_t* handle);

}  // namespace configrm
