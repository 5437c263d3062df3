// The factories of the domain's resource classes beside ZOV.PeerDomain, as the daemon's class
// table calls them (each in its class's own library).
#pragma once

#include "platform/rmf/core/rm_control.h"

namespace configrm {

class ConfigRMRmcp;

talm_rmf::RMRccp* initPeerNode(char* className, talm_rmf::rm_object_type type, ConfigRMRmcp* rmcp);
talm_rmf::RMRccp* initNetworkInterface(char* className, talm_rmf::rm_object_type type,
                                       ConfigRMRmcp* rmcp);
talm_rmf::RMRccp* initCommunicationGroup(char* className, talm_rmf::rm_object_type type,
                                         ConfigRMRmcp* rmcp);
talm_rmf::RMRccp* initTieBreaker(char* className, talm_rmf::rm_object_type type,
                                 ConfigRMRmcp* rmcp);
talm_rmf::RMRccp* initTALMParameters(char* className, talm_rmf::rm_object_type type,
                                     ConfigRMRmcp* rmcp);

}  // namespace configrm
