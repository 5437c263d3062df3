// The class's side of a meeting of two sub-domains of one domain: this node's view of its
// sub-domain (GetDomainStateAction) and the negotiation group services asks for when the two
// meet (negotiateMerge); the state's layout, the decision and the query are remote/cfd_merge.h.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/cu/cu_rsrc.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/domain/pd_up_port.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/remote/cfd_harvest.h"
#include "rm/config/engine/remote/cfd_merge.h"
#include "rm/config/netif/netif.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using talm_rmf::lockRccp;
using talm_rmf::RMErrorList;
using talm_rmf::RMOperError;

namespace {
bool tracing() { return pTrace && pTrace->isOn(1); }

// The node summary of this sub-domain: its online nodes, the lowest of their numbers, and
// whether any node has critical resources active.
struct NodeSummary {
  uint32_t online = 0, lowest = 0, critical = 0;
};
int scanNodes(talm_rmf::RMRcp* rcp, void* arg) {
  auto* s = static_cast<NodeSummary*>(arg);
  auto* n = static_cast<PeerNodeRcp*>(rcp);
  if (inThisSubDomain(n->getOpState())) {
    uint32_t number = n->getNodeNumber();
    if (s->online == 0 || number < s->lowest) s->lowest = number;
    ++s->online;
  }
  if (n->getCritRsrcState()) s->critical = 1;
  return 1;
}

// This node's view of its sub-domain (OpState 2 without a current domain).
SubDomainState localState() {
  SubDomainState st;
  PeerDomainRcp* d = pCurrentDomain;
  if (!d) return st;
  st.opState = d->getOpState();
  st.handle = *d->getResourceHandle();
  st.configVersion = d->getConfigVersion();
  st.quorum = d->getOpQuorumState();
  NodeSummary s;
  if (pPeerNodeRccp) pPeerNodeRccp->enumerateRcps(&scanNodes, &s);
  st.onlineCount = s.online;
  st.critical = s.critical;
  st.lowestOnline = s.lowest;
  st.nodeId = daemonRmcp() ? daemonRmcp()->getNodeId() : 0;
  return st;
}
}  // namespace

void PeerDomainRccp::getDomainStateAction(int actionId, qk_structured_data_t*,
                                          talm_rmf::RMActionResponse* rsp) {
  SubDomainState st;
  try {
    st = localState();
  } catch (...) {
    // A version that cannot be read leaves the state alone: the answer still tells the domain
    // apart from another.
    st.configVersion = 0;
  }
  qk_structured_data_t* sd = buildDomainStateValue(st);
  if (!sd) {
    try {
      throw RMOperError("PeerDomainRccp::getDomainStateAction", __LINE__, __FILE__, "malloc",
                        ENOMEM);
    } catch (...) {
      cu_error_t* e = talm_rmf::RMMapCurrentExceptionToError();
      rsp->addError(actionId, e);
      cu_rel_error_1(e);
    }
    return;
  }
  rsp->addResult(actionId, sd);
  std::free(sd);
}

int PeerDomainRccp::negotiateMerge(unsigned nodeNumber, unsigned ipAddress) {
  const char* fn = "PeerDomainRccp::negotiateMerge";
  int result = 0;
  lockRccp l(this);
  struct Interfaces {
    NetIfInfo* list = nullptr;
    ~Interfaces() { NetworkInterfaceRccp::freeNetIfInfo(list); }
  } interfaces;
  try {
    PeerDomainRcp* d = pCurrentDomain;
    bool byAddress = nodeNumber == 0xFFFFFFFFu;
    // The interface class is needed only to find a node by its address; the node's own
    // addresses are read from the registry.
    if (!d || !pPeerNodeRccp || (byAddress && !pNetworkInterfaceRccp) ||
        !mergeOnline(d->getOpState())) {
      if (tracing())
        pTrace->recordPrintf("merge: no online domain here (%d)\n", d ? int(d->getOpState()) : -1);
      return 0;
    }
    PeerNodeRcp* node = nullptr;
    char text[INET_ADDRSTRLEN] = "";
    if (byAddress) {
      in_addr a;
      a.s_addr = ipAddress;
      if (!inet_ntop(AF_INET, &a, text, sizeof text))
        throw RMOperError(fn, __LINE__, __FILE__, "inet_ntop", errno);
      if (NetworkInterfaceRcp* ni = pNetworkInterfaceRccp->findRcpByIpAddr(text))
        node = pPeerNodeRccp->findRcpByNodeId(cu_get_resource_node_id_1(ni->getResourceHandle()));
    } else {
      node = pPeerNodeRccp->findRcpByNodeNumber(int(nodeNumber));
    }
    // A node of the other side is in this node's host membership once the networks met, and
    // so Pending Online here: only a node in this side's group (Online, Stuck Online) belongs
    // to this sub-domain, else no two sides would ever be merged.
    if (node && inThisSubDomain(node->getOpState())) {
      if (tracing()) pTrace->recordPrintf("merge: node %u is online here\n", node->getNodeNumber());
      return 1;
    }
    if (!node && !byAddress) {
      if (tracing()) pTrace->recordPrintf("merge: no node %u in this domain\n", nodeNumber);
      return 0;
    }
    QORTargetVector targets(1);
    if (node) {
      auto* op =
          new GetDomainStateOp(const_cast<char*>(node->getName()), node->getNodeId(), nullptr, 0);
      targets.addTarget(op);
      NetworkInterfaceRccp::getNodeNetIfInfo(&interfaces.list, daemonRmcp()->getTree(),
                                             node->getNodeId());
      for (NetIfInfo* n = interfaces.list; n; n = n->next)
        if (n->IPAddress && *n->IPAddress) op->addIpAddr(n->IPAddress, mapIpAddrType(n));
    } else {
      char* one[] = {text};
      targets.addTarget(new GetDomainStateOp(text, 0, one, 1));
    }
    // This runs on group services' callback thread, which answers group services' checks
    // that the daemon still responds: blocked past the check's limit, the daemon loses its
    // group. An answer can be held far longer: when the other node's manager is restarting
    // (its side gave way a moment ago), its qord keeps the request until the manager serves
    // its classes again, and the manager does that only after it joined the group, which
    // waits for this node's vote. The query gets a third of the limit; unanswered, it decides
    // nothing, and group services reminds domain control every second while two sides last.
    if (talm_rmf::RMRmcp* ctl = daemonRmcp(); ctl && domainUp().gsConnected(ctl)) {
      int limitMs = int(domainUp().getResponsiveness(ctl).limit) * 1000 / 3;
      if (limitMs > 0) targets.sessionTimeoutMs = std::min(limitMs, targets.effectiveTimeoutMs());
    }
    targets.doParallelOperation(nullptr);
    if (targets.getErrorCount() > 0 || targets.numTargets() != 1) {
      if (tracing()) pTrace->recordPrintf("merge: the other side's state could not be read\n");
      return 0;
    }
    auto* op = static_cast<GetDomainStateOp*>(targets.getTargetByIndex(0));
    SubDomainState ours = localState();
    bool answererHere = false;
    if (byAddress && op->detailsFlag)
      if (PeerNodeRcp* a = pPeerNodeRccp->findRcpByNodeId(op->remote.nodeId))
        answererHere = inThisSubDomain(a->getOpState());
    result = decideMerge(ours, op->remote, answererHere);
    if (tracing())
      pTrace->recordPrintf(
          "merge with %s: ours state %u quorum %u version %" PRIu64
          " critical %u online %u lowest %u; theirs state %u quorum %u version %" PRIu64
          " critical %u online %u lowest %u: %d\n",
          op->getName(), ours.opState, ours.quorum, ours.configVersion, ours.critical,
          ours.onlineCount, ours.lowestOnline, op->remote.opState, op->remote.quorum,
          op->remote.configVersion, op->remote.critical, op->remote.onlineCount,
          op->remote.lowestOnline, result);
  } catch (...) {
    result = 0;
  }
  return result;
}

}  // namespace configrm
