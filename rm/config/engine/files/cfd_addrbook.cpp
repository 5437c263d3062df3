/*
 * Picks one IPv4 address for each node of a domain and turns the results into the node lines saved
 * as the domain's address book. addressBookOf walks the node list and asks peerAddressOf for each
 * node's address; writeAddressBook then saves the finished book under the domain id.
 */
#include "rm/config/engine/files/cfd_addrbook.h"

#include <arpa/inet.h>

#include <cerrno>

#include "platform/rmf/core/rm_error.h"
#include "rm/config/netif/netif.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

namespace {
bool ipv4Of(const NetIfInfo* n, uint32_t* out) {
  in_addr a{};
  if (!n->IPAddress || inet_pton(AF_INET, n->IPAddress, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}
bool loopback(uint32_t net) { return (ntohl(net) >> 24) == 127; }
}  // namespace

std::string peerAddressOf(const NetIfInfo* interfaces) {
  const NetIfInfo* fallback = nullptr;
  for (const NetIfInfo* n = interfaces; n; n = n->next) {
    uint32_t a = 0;
    if (!ipv4Of(n, &a) || (n->HeartbeatActive & kHbShared) || loopback(a)) continue;
    if ((n->HeartbeatActive & kHbActive) && n->CommGroup && *n->CommGroup) return n->IPAddress;
    if (!fallback) fallback = n;
  }
  return fallback ? fallback->IPAddress : "";
}

std::vector<qk::prm::NodeLine> addressBookOf(const NodeList* list, unsigned qorPort) {
  std::vector<qk::prm::NodeLine> out;
  for (uint32_t i = 0; list && i < list->count; ++i) {
    const NodeEntry& e = list->entries[i];
    std::string address = peerAddressOf(e.interfaces);
    in_addr a{};
    if (address.empty() || inet_pton(AF_INET, address.c_str(), &a) != 1) continue;
    qk::prm::NodeLine line;
    line.node = qk::prm::peer_domain_address(e.nodeNumber);
    line.ipv4 = a.s_addr;
    line.port = uint16_t(qorPort);
    out.push_back(line);
  }
  return out;
}

void writeAddressBook(const std::string& domainId, const std::vector<qk::prm::NodeLine>& book) {
  std::string path = qk::prm::nodes_file(domainId);
  if (domainId.empty() || path.empty())
    throw talm_rmf::RMOperError("writeAddressBook", __LINE__, __FILE__, "qk_prm.nodes", EINVAL);
  if (!qk::prm::write_nodes_file(path, book))
    throw talm_rmf::RMOperError("writeAddressBook", __LINE__, __FILE__, "qk_prm.nodes", errno);
}

}  // namespace configrm
