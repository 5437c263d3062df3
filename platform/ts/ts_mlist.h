// The domain's machine list: what topology services knows of the domain's networks and of
// every node's adapters on them. The configuration manager writes three input files on one
// node; the builder (`qkwyts -b`) turns them into this list, which travels unchanged to every
// node of the domain. The list names no local node, so the same file serves every node.
//
// Text form, one item per line, numbers in decimal:
//
//   MACHINES 1
//   CLUSTER_NAME <domain name>
//   CLUSTER_ID <domain id>
//   PORT <topology-services port>
//   FIXED_PRI <n>
//   PIN <DEFAULT | words>
//   LOGFILELEN <n>
//   NETWORK <link> FREQ <s> SENS <n> BCAST <0|1> SRC_ROUTING <0|1> NAME <group name>
//   ADAPTER <link> <node number> <IPv4 address> <interface name>
//
// Each network has one engine link; NETWORK lines are in ascending link order and ADAPTER lines
// follow ordered by link, then node number. A network keeps its link number from one list to
// the next (the engine gives up a link in the middle in a reload, but takes no new address of a
// known node on a link it runs, so renumbering the networks after a removed one would restart
// it): numbers may have gaps where networks were removed. Lists written before numbers were
// kept are numbered 0.. without gaps, which is one case of this form. The group name comes
// last on its line because a group name may hold blanks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ts {

// The engine carries at most this many links per node.
constexpr int kMaxLinks = 8;
// Node numbers of a domain.
constexpr int kMaxNodeNumber = 2047;

// The tunables of a network and their valid ranges.
constexpr int kFreqMin = 1, kFreqMax = 30;  // seconds between heartbeats
constexpr int kSensMin = 2, kSensMax = 30;  // missed heartbeats before an adapter is lost
constexpr int kDefaultFreq = 1, kDefaultSens = 4;

struct Network {
  int link = 0;
  std::string group;
  int freq = kDefaultFreq, sens = kDefaultSens, bcast = 1, srcRouting = 1;
};

struct Adapter {
  int link = 0;
  int node = 0;          // domain node number, 1..kMaxNodeNumber
  std::string address;   // dotted IPv4
  std::string ifname;    // the interface's name as the domain knows it
};

struct MachineList {
  std::string clusterName, clusterId;
  int port = 0;
  int fixedPri = -1;
  std::string pin = "DEFAULT";
  int logFileLen = -1;
  std::vector<Network> networks;  // ascending link, no link twice
  std::vector<Adapter> adapters;  // by link, then node

  // The adapter of `node` on `link`, or null.
  const Adapter* find(int link, int node) const;
  // The network on `link`, or null (a link number left free).
  const Network* network(int link) const;
  // Every node number that has at least one adapter, ascending.
  std::vector<int> nodes() const;
};

// Judges a tunable given as "NAME:value" (NETWORK_FREQ or NETWORK_SENS with a signed decimal).
// Returns true when it is known and in range; else false with `why` set.
bool checkTunable(const std::string& tunable, std::string& why);

// Builds the list from the contents of wyts.info, cluster.info and topology.info. Returns
// false with `error` set when the input cannot be used (a missing or malformed item, a tunable
// out of range, more networks than kMaxLinks). Adapters the engine cannot use are left out
// with a line each in `warnings`: an address that is not IPv4, a node number outside
// 1..kMaxNodeNumber (the writer's -1 for a node it does not know), a second adapter of one node
// on one network, an address given for more than one adapter; a network left without any
// adapter is dropped before the networks are numbered.
// Numbering: a network that `previous` (the list in force, may be null) holds under the same
// group name keeps its link; the others, in input order, take the free numbers above the
// highest one kept, then the lowest free ones when none is left below kMaxLinks. Without a
// previous list the networks are numbered 0.. in input order (ascending priority).
bool buildMachineList(const std::string& wytsInfo, const std::string& clusterInfo,
                      const std::string& topologyInfo, MachineList& out, std::string& error,
                      std::vector<std::string>& warnings, const MachineList* previous = nullptr);

std::string formatMachineList(const MachineList& ml);
// Reads the text form. False with `error` naming the line when it is not a machine list.
bool parseMachineList(const std::string& text, MachineList& out, std::string& error);

// One above the highest link number of the list's networks (0 without networks).
int linkSpan(const MachineList& ml);

// The engine's token timeout for the list's networks, in milliseconds: the smallest
// FREQ x SENS x 500 over the networks, at least 1000 (the defaults when there is none).
unsigned tokenMs(const MachineList& ml);
// A link's adapter timeout (knet ping timeout) in milliseconds: FREQ x SENS x 250.
unsigned linkTimeoutMs(const Network& n);

}  // namespace ts
