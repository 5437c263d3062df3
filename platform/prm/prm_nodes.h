// The peer address book of peer messaging: where each node of a domain listens. One definition
// for its writer (the configuration manager, from the domain's nodes and interfaces) and its
// reader (the messaging layer at set-up).
//
// File: "/var/qk/<domain id>/cfg/qk_prm.nodes" in a peer domain, "/var/qk/cfg/qk_prm.nodes"
// outside one (both through qk::path). Text, one entry a line:
//     <node address> <IPv4 address> <UDP port>
//     bind <IPv4 address>
// A '#' starts a comment; blank lines and lines that do not parse are skipped. The node address
// is read as a C integer (decimal, 0x hexadecimal); ports 1..65535.
//
// Node addresses: in a peer domain a node's address is its node number (the peer domain's
// address tag is 0); the management domain tags its addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qk::prm {

struct NodeLine {
  uint32_t node = 0;  // node address
  uint32_t ipv4 = 0;  // network byte order
  uint16_t port = 0;
};

enum class LineKind { kNone, kNode, kBind };

// The file's path under the node's root for a domain id ("" for the node-wide file). The id
// must be a plain directory name (no '/', not "." or ".."); an unsafe id gives "".
std::string nodes_file(const std::string& domain_id);
// A peer-domain node's address from its node number.
constexpr uint32_t peer_domain_address(uint32_t node_number) { return node_number; }

// One line of the file: a node entry into `node`, or a bind address into `bind` (network
// order); kNone for comments, blanks and lines that do not parse.
LineKind parse_line(const std::string& line, NodeLine* node, uint32_t* bind);
// The file's text for these entries, in the given order.
std::string format_nodes(const std::vector<NodeLine>& nodes);

// Replaces the file atomically (a temporary file in the same directory, synced, renamed) with
// mode 0644. False with errno set when it cannot be written; the old file then stays.
bool write_nodes_file(const std::string& path, const std::vector<NodeLine>& nodes);

}  // namespace qk::prm
