// The communication groups of the domain as an addition or removal of nodes leaves them: the
// interfaces of new nodes join the groups they fit or groups of their own, a new group that
// proves to be a network an earlier group covers is folded into it, a layout that would cut the
// domain in parts is refused, and automatic groups left with no interface go. The groups and
// the machine list made from them go into the change's update.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/rmf/core/rm_error.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/commgroup/cgrecords.h"
#include "rm/config/commgroup/talmparams.h"
#include "rm/config/engine/topology/cfd_topology.h"
#include "rm/config/netif/netif.h"

namespace configrm {

using talm_rmf::RMOperError;

namespace {
const char* kFn = "PeerDomainRccp::updateTopologyConfig";

bool same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }
bool named(const NetIfInfo* n) { return n->CommGroup && *n->CommGroup; }
bool heartbeats(const NetIfInfo* n) { return (n->HeartbeatActive & kHbActive) != 0; }

// A group that an interface not heartbeating still names stays however empty.
void markNamedByIdle(CGInfo* groups, const NetIfInfo* n) {
  if (heartbeats(n) || !named(n)) return;
  for (CGInfo* g = groups; g; g = g->next)
    if (same(g->Name, n->CommGroup)) g->changeState |= kCGNamedByIdle;
}
}  // namespace

std::vector<CGInfo*> settleNodeGroups(CGInfo** groups, const std::vector<NetIfInfo*>& staying,
                                      const std::vector<NetIfInfo*>& added,
                                      const GroupsConnectedFn& connected) {
  for (NetIfInfo* n : staying) {
    if (heartbeats(n) && named(n)) CommunicationGroupRccp::addNetIfToCGList(*groups, n);
    markNamedByIdle(*groups, n);
  }
  std::vector<CGInfo*> made;
  for (NetIfInfo* n : added) {
    markNamedByIdle(*groups, n);
    if (!heartbeats(n) || !n->IPAddress || !*n->IPAddress) continue;
    joinOrMakeGroup(groups, n, made);
  }
  mergeConnectedNewGroups(groups, made, connected);
  CommunicationGroupRccp::checkCGsForPartition(*groups);
  dropEmptyAutomaticGroups(groups);
  std::vector<CGInfo*> kept;
  for (CGInfo* g : made)
    if (g) kept.push_back(g);
  return kept;
}

void queueNodeChangeTopology(talm_rmf::RMVerUpd* upd, talm_rmf::RMRmcp* rmcp,
                             const std::string& domainId, const std::string& domainName,
                             int localNumber, int tsPort, const std::vector<NetIfInfo*>& staying,
                             const std::vector<NetIfInfo*>& added,
                             const std::map<uint64_t, int>& numberOf,
                             const GroupsConnectedOverFn& connected) {
  talm_rmf::RMTree* tree = upd->getTree();
  CGInfo* groups = nullptr;
  TALMParamsInfo tuning{-1, -1, 0, -1, -1};
  tree->mountTree();
  try {
    CommunicationGroupRccp::getCGInfo(&groups, tree, nullptr);
    TALMParametersRccp::getTALMParamsInfo(&tuning, tree);
  } catch (...) {
    tree->unmountTree();
    CommunicationGroupRccp::freeCGInfo(groups);
    throw;
  }
  tree->unmountTree();
  try {
    for (CGInfo* g = groups; g; g = g->next) g->changeState = 0;
    std::vector<NetIfInfo*> every(staying);
    every.insert(every.end(), added.begin(), added.end());
    settleNodeGroups(&groups, staying, added, [&](CGInfo* made, CGInfo* earlier) {
      return connected(made, earlier, every);
    });
    if (!rmcp) throw RMOperError(kFn, __LINE__, __FILE__, "manager", ENOENT);
    // The new groups (change state 1) and the emptied ones (2) are queued.
    CommunicationGroupRccp::updateCGInfo(groups, upd, rmcp,
                                         rmcp->getResourceClassId("ZOV.CommunicationGroup"));
    // A group marked delete has no interface left and heartbeats nothing.
    std::vector<TopologyGroup> list = topologyGroups(groups, [&](uint64_t id) {
      auto it = numberOf.find(id);
      return it == numberOf.end() ? -1 : it->second;
    });
    queueMachineList(
        upd, domainId, domainName, localNumber < 0 ? 1 : localNumber, tsPort,
        TopologyTuning{tuning.TSLogSize, tuning.TSFixedPriority, int(tuning.TSPinnedRegions)},
        list);
  } catch (...) {
    CommunicationGroupRccp::freeCGInfo(groups);
    throw;
  }
  CommunicationGroupRccp::freeCGInfo(groups);
}

}  // namespace configrm
