// The input files of the topology-services builder in a domain's cfg directory
// (/var/qk/<domain id>/cfg): cluster.info, wyts.info and topology.info, and the machine list
// built from them (in the manager, with topology services' own builder). The groups and interfaces
// come from the domain's communication-group and network-interface classes, mapped to the plain
// records below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace talm_rmf {
class RMRmcp;
class RMTree;
class RMVerUpd;
}  // namespace talm_rmf

namespace configrm {
struct CGInfo;
struct NetIfInfo;
struct NodeIdMap;
struct TALMParamsInfo;

struct TopologyAdapter {
  std::string ipAddress, name;
  int nodeNumber = -1;         // from the node map; -1 when the node is not in it
  bool addressShared = false;  // bit 30 of HeartbeatActive: the interface is left out
};
struct TopologyGroup {
  std::string name;
  unsigned priority = 0, period = 0, sensitivity = 0, useSourceRouting = 0, useBroadcast = 0;
  std::string nimPathName, nimParameters;
  std::vector<TopologyAdapter> adapters;
};
struct TopologyTuning {
  int tsLogSize = -1, tsFixedPriority = -1, tsPinnedRegions = 0;
  // The bits of tsPinnedRegions: the daemon's regions kept in memory.
  enum : int { kPinText = 0x1, kPinData = 0x2, kPinStack = 0x4 };
};

std::string formatClusterInfo(const std::string& domainName, const std::string& domainId,
                              int nodeNumber);
std::string formatWytsInfo(int tsPort, const TopologyTuning& tuning);
// Groups by ascending priority (equal priorities keep their order); a group whose adapters are
// all shared is left out.
std::string formatTopologyInfo(std::vector<TopologyGroup> groups);
// Writes the three files. Throws RMOperError ("fopen", "fputs", "fclose").
void writeTopologyFiles(const std::string& domainId, const std::string& domainName, int nodeNumber,
                        int tsPort, const TopologyTuning& tuning,
                        const std::vector<TopologyGroup>& groups);
// Builds the machine list from the three files as `qkwyts -b -p` would with the list in force
// (whose networks keep their links) and returns it. Input the
// builder refuses throws the daemon's error 27 (2632-058 with status 1 and the builder's
// messages, one "qkwyts: ..." line each); a missing file throws RMOperError (ENOENT).
std::string runTopologyBuilder(const std::string& domainId);

// The communication groups, interfaces and node id map `tree` holds, read under one mount of it;
// with `tuning`, its tuning parameters too. What was read is the caller's to free, also when
// this throws.
void readTopologyRows(talm_rmf::RMTree* tree, CGInfo** groups, NetIfInfo** interfaces,
                      NodeIdMap** map, TALMParamsInfo* tuning = nullptr);

// The heartbeat values of group record `g` (not its name or interfaces) into `t`.
void takeGroupValues(TopologyGroup& t, const CGInfo& g);
// The builder's groups from settled group records and their interface arrays, in list order;
// each interface's node number from `numberOf` (its node id; -1 when unknown).
std::vector<TopologyGroup> topologyGroups(const CGInfo* groups,
                                          const std::function<int(uint64_t)>& numberOf);
// Replaces the text `*field` (malloc'd or null) by a copy of `text` (null: none). Throws
// RMOperError ("strdup").
void setNetIfText(char** field, const char* text);

// `n` joins the first group of `*groups` it fits (CommunicationGroupRccp::matchNetIfToCGList)
// or, when none does, a new automatic group CG<n> (n one above the highest automatic number in
// the list) put at the end of the list, where later interfaces can join it too, and at the end
// of `made`; `n` takes the group's name. Returns the group. Throws RMOperError ("strdup").
CGInfo* joinOrMakeGroup(CGInfo** groups, NetIfInfo* n, std::vector<CGInfo*>& made);
// Groups the rebuild of one change has just created (in `made`, in creation order) that prove
// to be one network with a group before them in `*groups` are folded into it: when no node has
// an interface in both and `connected(new, earlier)` answers non-zero, the new group's
// interfaces take the earlier group's name and join its array, and the new group is unlinked
// and freed (its entry in `made` becomes null). What `connected` throws is passed on with the
// lists as they stand.
using GroupsConnectedFn = std::function<int(CGInfo* made, CGInfo* earlier)>;
void mergeConnectedNewGroups(CGInfo** groups, std::vector<CGInfo*>& made,
                             const GroupsConnectedFn& connected);
// Automatic groups ("CG" and decimal digits) that hold no interface after a change go: one made
// by this change is unlinked and freed, any other is marked delete. Groups marked delete
// already, named by an interface that does not heartbeat (0x8 in their change state), or with
// other names stay.
constexpr uint32_t kCGNamedByIdle = 0x8;
void dropEmptyAutomaticGroups(CGInfo** groups);

// The groups of an addition or removal of nodes, in `*groups` (the committed groups, with empty
// interface arrays): the interfaces of the nodes that stay (`staying`) fill their groups, and
// each heartbeating interface of a new node (`added`) joins the first group it fits or, when
// none does, a new automatic group CG<n> (n one above the highest automatic number), whose
// name it takes. The new groups are folded into earlier groups of the same network
// (mergeConnectedNewGroups with `connected`), a layout whose groups do not hang together
// through shared nodes throws 2632-057, and automatic groups left empty go
// (dropEmptyAutomaticGroups). Returns the new groups that stay, in creation order.
std::vector<CGInfo*> settleNodeGroups(CGInfo** groups, const std::vector<NetIfInfo*>& staying,
                                      const std::vector<NetIfInfo*>& added,
                                      const GroupsConnectedFn& connected);
// A connectivity test of two groups, the nodes reached at the addresses of `interfaces`: the
// domain's testGroupsConnected (domain/peerdomain_rccp.h), handed in by the caller, since the
// domain stands above this layer.
using GroupsConnectedOverFn =
    std::function<int(CGInfo* made, CGInfo* earlier, const std::vector<NetIfInfo*>& interfaces)>;
// settleNodeGroups on the groups committed in `upd`'s tree, then the new and emptied groups and
// the machine list of the nodes as they will be (each interface's node number from `numberOf`)
// queued into `upd`; `connected` is asked over the interfaces of both lists. The new nodes'
// interfaces carry their groups' names afterwards, for the caller to queue. Throws as
// settleNodeGroups (before anything is queued) and queueMachineList.
void queueNodeChangeTopology(talm_rmf::RMVerUpd* upd, talm_rmf::RMRmcp* rmcp,
                             const std::string& domainId, const std::string& domainName,
                             int localNumber, int tsPort, const std::vector<NetIfInfo*>& staying,
                             const std::vector<NetIfInfo*>& added,
                             const std::map<uint64_t, int>& numberOf,
                             const GroupsConnectedOverFn& connected);

// Builds the machine list from the given configuration, writes the three input files and
// queues the list into `upd` as the replacement of the domain's machine list (object 6), so
// that every node applying the update gets the same list. Throws as writeTopologyFiles and
// runTopologyBuilder (nothing is queued then; a refused input writes no file).
void queueMachineList(talm_rmf::RMVerUpd* upd, const std::string& domainId,
                      const std::string& domainName, int nodeNumber, int tsPort,
                      const TopologyTuning& tuning, const std::vector<TopologyGroup>& groups);

}  // namespace configrm
