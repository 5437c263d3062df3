// The engine configuration (corosync.conf) that topology services writes for one node of a
// domain from the domain's machine list.
//
// - totem: knet over IPv4, one interface (link) per network, each link on its own UDP port
//   (the domain's port + link number), the token timeout from the networks' tunables
//   (tokenMs), token_coefficient 0 so that the token does not grow with the node count, and
//   no encryption (the domain's networks are trusted, as every other daemon of the node does).
// - nodelist: one node per node number of the list plus this node; nodeid = node number.
//   The engine wants the same number of links on every node, so a node without an adapter on
//   a network gets a placeholder there: a loopback address of its own (127.<link+1>.<hi>.<lo>
//   of the node number). Packets to it never leave the sending host, so such a link never
//   connects, and no adapter is ever reported for it.
// - A node list with no network at all still gets one link (every node on its placeholder):
//   the node then forms a ring of its own, which is what a domain without networks means.
// - A link number the list leaves free (a network removed before others) gets no interface
//   section and no address: the engine's link numbers need not be contiguous.
// - The engine finds its own entry by a local address or, failing that, by the host name; the
//   local entry carries the host name, every other one the name "qkwyts.<node number>".
// - logging and state_dir point under the domain's own directories; there is no quorum
//   section (quorum is the configuration manager's, not the engine's); the engine is told to
//   stay in its daemon's control group rather than move itself to the machine's root group.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/ts/ts_mlist.h"

namespace ts {

struct ConfPaths {
  std::string logFile;   // resolved path of the engine's log file
  std::string stateDir;  // resolved path of its state directory
};

// Local settings of the node (/var/qk/cfg/qkwyts.local): lines "sched_rr yes|no".
struct LocalSettings {
  int schedRr = -1;  // -1: from the list's FIXED_PRI (below 0 yes, 0 no, above 0 yes)
};
LocalSettings parseLocalSettings(const std::string& text);

// The placeholder address of `node` on `link`.
std::string placeholderAddress(int link, int node);
// One above the highest engine link the list needs (at least 1).
int linkCount(const MachineList& ml);
// The engine links the list runs, bit l for link l: its networks' links, or link 0 alone for
// a list without networks.
uint32_t linkMask(const MachineList& ml);

// Each node's address on each link as the engine is given it (the adapter's, or the
// placeholder): (link, node) -> address.
std::map<std::pair<int, int>, std::string> engineAddresses(const MachineList& ml, int localNode);
// The links on which a node that both lists hold has another address in `next` (bit l for
// link l). The engine takes no new address of a known node on a link it runs: the link must
// leave its configuration and come back.
uint32_t movedLinks(const MachineList& prev, const MachineList& next, int localNode);

// REQUIRES: 1 <= localNode <= kMaxNodeNumber. The links of `omitLinks` (bit l for link l) are
// left out: no interface section and no address of any node on them.
std::string formatCorosyncConf(const MachineList& ml, int localNode, const std::string& hostName,
                               const ConfPaths& paths, const LocalSettings& local,
                               uint32_t omitLinks = 0);

}  // namespace ts
