// The peer address book of a domain on this node ("/var/qk/<domain id>/cfg/qk_prm.nodes", the
// form of platform/prm/prm_nodes.h): where qord's peer messaging reaches each node of the
// domain. One line per node that has a usable address: its peer-domain node address (its node
// number), its address, and the domain's QORPort. The node's own line is where its qord binds.
//
// Written from the domain's committed configuration whenever the node identity file is
// (define, InitConfig, node and version changes), so it follows the domain's nodes and
// interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/prm/prm_nodes.h"

namespace configrm {

struct NetIfInfo;
struct NodeList;

// The address peers use for a node, from its interfaces in list order: the first IPv4 address
// of an interface that heartbeats in a communication group and whose address no other interface
// of the domain shares; failing that, the first unshared IPv4 address that is not loopback; ""
// when there is none.
std::string peerAddressOf(const NetIfInfo* interfaces);
// The book's entries for the nodes of `list` (read with their numbers and interfaces); nodes
// without a usable address are left out.
std::vector<qk::prm::NodeLine> addressBookOf(const NodeList* list, unsigned qorPort);
// Replaces the domain's book. Throws RMOperError ("qk_prm.nodes", errno; EINVAL for an unsafe
// domain id).
void writeAddressBook(const std::string& domainId, const std::vector<qk::prm::NodeLine>& book);

}  // namespace configrm
