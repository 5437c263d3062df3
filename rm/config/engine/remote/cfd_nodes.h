// The domain's nodes as targets of remote operations.
#pragma once

#include <string>

#include "platform/gs/wy_gs.h"

namespace talm_rmf {
class RMTree;
}

namespace configrm {

class QORTargetVector;
struct NodeEntry;

// The name a node entry goes by: its name, else its first node name, else "".
std::string nodeName(const NodeEntry& e);

// *out = a new vector (the caller owns it) with one HarvestInfo per ZOV.PeerNode row of `tree`
// (the rows `selection` picks; null: all) whose node number is none of the `memberCount`
// members' (the upper 16 bits of each provider id). Each target is named after the node, has
// its node number and id, is marked as holding the domain's configuration, and carries the
// addresses of the node's interfaces. Throws what reading the tree throws (*out stays null,
// nothing is left allocated).
void getNodeInfo(QORTargetVector** out, talm_rmf::RMTree* tree, const char* selection,
                 const wy_gs_provider_t* members, unsigned memberCount);

}  // namespace configrm
