// Interface changes of a node brought into the online domain's configuration: the rows they
// replace are checked, each interface is given its communication group (through the topology
// layer's group rules, with the domain's connectivity test of two groups), automatic groups left
// empty go, and the interfaces and groups are queued into the domain's update.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/rmf/base/cexception.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/commgroup/cgrecords.h"
#include "rm/config/engine/cfd_engine.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/topology/cfd_connect.h"
#include "rm/config/engine/topology/cfd_topology.h"
#include "rm/config/netif/netif.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using namespace talm_rmf;

namespace {
const char* kFn = "PeerDomainRccp::updateTopologyConfig";

bool same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }
bool zero(const qk_resource_handle_t& h) {
  static const qk_resource_handle_t none{};
  return std::memcmp(&h, &none, sizeof h) == 0;
}
bool sameHandle(const qk_resource_handle_t& a, const qk_resource_handle_t& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
}  // namespace

void DaemonEngine::updateTopologyConfig(RMVerUpd* upd, NetIfInfo* changes) {
  if (!upd) throw RMOperError(kFn, __LINE__, __FILE__, "update", EINVAL);
  RMTree* tree = upd->getTree();
  CGInfo* groups = nullptr;
  NetIfInfo* rows = nullptr;
  NodeIdMap* map = nullptr;
  auto release = [&] {
    CommunicationGroupRccp::freeCGInfo(groups);
    NetworkInterfaceRccp::freeNetIfInfo(rows);
    PeerNodeRccp::freeNodeIdMap(map);
  };
  try {
    readTopologyRows(tree, &groups, &rows, &map);
    for (CGInfo* g = groups; g; g = g->next) g->changeState = 0;
    for (NetIfInfo* r = rows; r; r = r->next)
      if (r->CommGroup && *r->CommGroup) CommunicationGroupRccp::addNetIfToCGList(groups, r);

    // Every change must fit the rows it names: a member that commits a change of a row it does
    // not have, or a second row of one handle, fails its commit and restarts.
    std::vector<NetIfInfo*> replaced;  // the row each change replaces, or null
    for (NetIfInfo* c = changes; c; c = c->next) {
      unsigned op = c->changeState & 7;
      NetIfInfo* row = nullptr;
      if (!zero(c->ResourceHandle))
        for (NetIfInfo* r = rows; r && !row; r = r->next)
          if (sameHandle(r->ResourceHandle, c->ResourceHandle)) row = r;
      // An interface of no node of the domain would stay in the configuration with no node to
      // place it in the machine list, and every later list would fail to build.
      bool fits = op == 1 ? !row : op == 2 || op == 4 ? row && row->nodeId == c->nodeId : true;
      if ((op == 1 || op == 4) && (!map || PeerNodeRccp::lookupNodeNumber(map, c->nodeId) < 0))
        fits = false;
      if (!fits) CFDException(kFn, __LINE__, __FILE__, CFD_E_INPUT_NOT_VALID, CFDMSG_2632_010);
      replaced.push_back(row);
    }
    // The rows changed or deleted leave their groups before any interface is placed.
    size_t i = 0;
    for (NetIfInfo* c = changes; c; c = c->next, ++i) {
      unsigned op = c->changeState & 7;
      if ((op == 2 || op == 4) && replaced[i]) {
        CommunicationGroupRccp::removeNetIfFromCGList(groups, replaced[i]);
        replaced[i]->changeState = 2;  // no longer counts as a row of the domain
      }
    }
    std::vector<CGInfo*> made;  // the groups this change creates, in creation order
    for (NetIfInfo* c = changes; c; c = c->next) {
      unsigned op = c->changeState & 7;
      if (op != 1 && op != 4) continue;
      // An address that another interface of the domain has too takes no part.
      bool shared = false;
      for (NetIfInfo* r = rows; r && !shared; r = r->next)
        shared = r->changeState != 2 && c->IPAddress && *c->IPAddress &&
                 same(r->IPAddress, c->IPAddress);
      for (NetIfInfo* o = changes; o && !shared; o = o->next)
        shared = o != c && (o->changeState & 7) != 2 && c->IPAddress && *c->IPAddress &&
                 same(o->IPAddress, c->IPAddress);
      if (shared)
        c->HeartbeatActive |= kHbShared;
      else
        c->HeartbeatActive &= ~kHbShared;
      bool given = (c->changeState & 8) != 0;
      if (shared) {
        if (!given) setNetIfText(&c->CommGroup, nullptr);
        continue;
      }
      // An interface that does not heartbeat keeps the group it has and is given none.
      if (!(c->HeartbeatActive & kHbActive) || !c->IPAddress || !*c->IPAddress) continue;
      if (given || (c->CommGroup && *c->CommGroup)) {
        CommunicationGroupRccp::addNetIfToCGList(groups, c);
        continue;
      }
      joinOrMakeGroup(&groups, c, made);
    }
    // A new group may be a network an earlier group already covers, on nodes of its own (an
    // interface moved to another subnet of the same wire): one group heartbeats it.
    mergeConnectedNewGroups(&groups, made, [&](CGInfo* fresh, CGInfo* earlier) {
      if (pPeerDomainRccp) return pPeerDomainRccp->doCGConnectivityTest(fresh, earlier, rows);
      return cgConnectivityTest(
          fresh, earlier, rows, localNodeId(),
          [](const qk_structured_data_t* r) { return PeerDomainRccp::doCGPingTest(r); },
          [](QORTargetVector* ops) { ops->doParallelOperation(nullptr); });
    });
    CommunicationGroupRccp::checkCGsForPartition(groups);
    // A group an interface that does not heartbeat still names is kept however empty.
    auto namedByIdle = [&](const NetIfInfo* n) {
      if (!(n->HeartbeatActive & kHbActive) && n->CommGroup && *n->CommGroup)
        for (CGInfo* g = groups; g; g = g->next)
          if (same(g->Name, n->CommGroup)) g->changeState |= kCGNamedByIdle;
    };
    for (NetIfInfo* r = rows; r; r = r->next)
      if (r->changeState != 2) namedByIdle(r);
    for (NetIfInfo* c = changes; c; c = c->next)
      if ((c->changeState & 7) != 2) namedByIdle(c);
    dropEmptyAutomaticGroups(&groups);
    // The new groups (change state 1) and the emptied ones (2) are queued.
    CommunicationGroupRccp::updateCGInfo(
        groups, upd, pRmcp, pRmcp ? pRmcp->getResourceClassId("ZOV.CommunicationGroup") : 0);
    NetworkInterfaceRccp::updateNetIfInfo(
        changes, upd, pRmcp ? pRmcp->getResourceClassId("ZOV.NetworkInterface") : 0);
  } catch (...) {
    release();
    throw;
  }
  release();
}

}  // namespace configrm
