// A domain's configuration as a whole: its versioned objects, its update objects, the port checks
// of a definition, the nodes a harvest adds, and the trusted host list and node identity file
// kept in line with them.
#pragma once

#include "platform/cu/cu_error.h"
#include "platform/cu/cu_types.h"
#include "platform/rmf/core/rm_control.h"
#include "platform/rmf/core/rm_verupd.h"

namespace configrm {

class HarvestInfo;
class PeerDomainRccp;

// Port checks of a domain: *port = value when it lies in 1024..65000, else *error = 2632-014
// (id 8) naming the attribute and *port unchanged.
void validatePort(unsigned* port, unsigned value, const char* attributeName, cu_error_t** error);
// *error = 2632-011 (id 5) naming the first of the three ports (in this order) that the services
// database gives to a service other than its own ("qkwyts", "qkwygs", "qor"); else null.
void checkPortInUse(unsigned tsPort, unsigned gsPort, unsigned qorPort, cu_error_t** error);

// The versioned objects of every domain's configuration: classes 1-4 and 8, files 6 and 7.
constexpr unsigned kDomainObjectCount = 7;
extern const talm_rmf::RMVerObject domain_objects[kDomainObjectCount];
// Queues a harvested node's ZOV.PeerNode row (with its number) and its interface rows.
void addNodeToUpdate(talm_rmf::RMVerUpd* upd, HarvestInfo* h);
// A new configuration update object of the domain `handle` names (the caller owns it).
talm_rmf::RMVerUpd* newDomainVerUpd(const qk_resource_handle_t* handle,
                                    talm_rmf::RMRmcp* rmcp = nullptr);
// The trusted host list brought in line with the nodes of a domain configuration (its tree
// mounted by the caller). Throws RMOperError.
void updDomainTHL(talm_rmf::RMVerUpd* verUpd);

// Rewrites the node identity file (files/cfd_nodeinfo.h) from the domains of the class, their
// nodes read from each domain's committed configuration (a domain whose configuration cannot be
// read contributes no nodes), then each such domain's peer address book (cfd_addrbook.h); a book
// that cannot be written throws.
void genSecNodeFile(PeerDomainRccp* rccp);

}  // namespace configrm
