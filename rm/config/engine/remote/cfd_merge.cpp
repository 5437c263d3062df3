#include "rm/config/engine/remote/cfd_merge.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/qk/path.h"
#include "platform/cu/cu_rsrc.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/group/cfd_gs.h"
#include "rm/config/engine/remote/cfd_harvest.h"
#include "rm/config/netif/netif.h"
#include "rm/config/peernode/peernode.h"

namespace configrm {

using talm_rmf::lockRccp;
using talm_rmf::RMErrorList;
using talm_rmf::RMOperError;

namespace {
constexpr unsigned kStateElements = 9;
constexpr qk_data_type_t kStateTypes[kStateElements] = {QK_UINT32, QK_UINT32, QK_RSRC_HANDLE_PTR,
                                                        QK_UINT64, QK_UINT32, QK_UINT32,
                                                        QK_UINT32, QK_UINT32, QK_UINT64};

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
  st.nodeId = pRmcp ? pRmcp->getNodeId() : 0;
  return st;
}
}  // namespace

bool inThisSubDomain(unsigned nodeOpState) {
  return nodeOpState == kOpOnline || nodeOpState == kOpStuckOnline;
}

bool mergeOnline(unsigned opState) {
  return opState == kOpOnline || opState == kOpPendingOnline || opState == kOpStuckOnline;
}

qk_structured_data_t* buildDomainStateValue(const SubDomainState& st) {
  bool details = mergeOnline(st.opState);
  qk_structured_data_t* sd = cu_new_sd_1(details ? kStateElements : 2);
  if (!sd) return nullptr;
  for (unsigned i = 0; i < sd->count; ++i) sd->elements[i].data_type = kStateTypes[i];
  sd->elements[0].value.val_uint32 = 0;
  sd->elements[1].value.val_uint32 = st.opState;
  if (details) {
    sd->elements[2].value.ptr_rsrc_handle = const_cast<qk_resource_handle_t*>(&st.handle);
    sd->elements[3].value.val_uint64 = st.configVersion;
    sd->elements[4].value.val_uint32 = st.quorum;
    sd->elements[5].value.val_uint32 = st.onlineCount;
    sd->elements[6].value.val_uint32 = st.critical;
    sd->elements[7].value.val_uint32 = st.lowestOnline;
    sd->elements[8].value.val_uint64 = st.nodeId;
  }
  return sd;
}

int readDomainStateValue(const qk_structured_data_t* sd, SubDomainState* st) {
  if (!sd || sd->count < 2 || sd->elements[0].data_type != QK_UINT32 ||
      sd->elements[1].data_type != QK_UINT32 || sd->elements[0].value.val_uint32 != 0)
    return 0;
  st->opState = sd->elements[1].value.val_uint32;
  if (!mergeOnline(st->opState) || sd->count < kStateElements) return 1;
  for (unsigned i = 0; i < kStateElements; ++i)
    if (sd->elements[i].data_type != kStateTypes[i]) return 1;
  // A handle element without its handle carries no domain to compare with.
  if (!sd->elements[2].value.ptr_rsrc_handle) return 1;
  st->handle = *sd->elements[2].value.ptr_rsrc_handle;
  st->configVersion = sd->elements[3].value.val_uint64;
  st->quorum = sd->elements[4].value.val_uint32;
  st->onlineCount = sd->elements[5].value.val_uint32;
  st->critical = sd->elements[6].value.val_uint32;
  st->lowestOnline = sd->elements[7].value.val_uint32;
  st->nodeId = sd->elements[8].value.val_uint64;
  return 2;
}

int decideMerge(const SubDomainState& ours, const SubDomainState& theirs, bool answererOnlineHere) {
  // The other side is not a live sub-domain of this domain, or is this one: nothing to give
  // way to.
  if (!mergeOnline(theirs.opState)) return 1;
  if (!cu_rsrcs_are_same_1(&ours.handle, &theirs.handle)) return 1;
  if (answererOnlineHere) return 1;
  if (ours.quorum != theirs.quorum) {
    if (theirs.quorum == HAS_QUORUM) return -1;
    if (ours.quorum == HAS_QUORUM) return 1;
  }
  if (ours.configVersion != theirs.configVersion) {
    uint32_t a = uint32_t(ours.configVersion), b = uint32_t(theirs.configVersion);
    if (a > b) return 1;
    if (a < b) return -1;
  }
  if (ours.critical != theirs.critical) return ours.critical ? 1 : -1;
  if (ours.onlineCount != theirs.onlineCount) return ours.onlineCount > theirs.onlineCount ? 1 : -1;
  return ours.lowestOnline < theirs.lowestOnline ? 1 : -1;
}

namespace {
std::string mergeNotePath() { return qk::path("/var/qk/cfg/merge_dissolved"); }
}  // namespace

void noteMergeDissolve(const std::string& domainId) {
  std::ofstream(mergeNotePath(), std::ios::trunc) << domainId << "\n";
}

bool takeMergeDissolve(const std::string& domainId) {
  std::string id;
  {
    std::ifstream in(mergeNotePath());
    if (!in) return false;
    in >> id;
  }
  std::remove(mergeNotePath().c_str());
  return !id.empty() && id == domainId;
}

// ---- the remote query ---------------------------------------------------------------------------

GetDomainStateOp::GetDomainStateOp(char* nodeName, unsigned long long nodeId, char** addresses,
                                   int nAddresses)
    : QORTargetInfo(nodeName, nodeId, addresses, nAddresses) {}

GetDomainStateOp::~GetDomainStateOp() = default;

void GetDomainStateOp::doOperation(RMACSessionV1* session, RMErrorList* errors, void*) {
  errors_ = errors;
  qk_structured_data_t* in = nullptr;
  try {
    in = cu_new_sd_1(1);
    if (!in)
      throw RMOperError("GetDomainStateOp::doOperation", __LINE__, __FILE__, "malloc", ENOMEM);
    in->elements[0].data_type = QK_UINT32;
    in->elements[0].value.val_uint32 = 0;
    invokeDomainAction("GetDomainStateOp::doOperation", session, this, "GetDomainState", in);
  } catch (...) {
    failWithCurrentError(errors);
  }
  std::free(in);
}

int GetDomainStateOp::handleCallback(RMACResponseBaseV1* response) {
  const vk_class_action_rsp_2_t* r =
      static_cast<RMACClassActionResponseV1*>(response)->getClassAction();
  if (r->vk_error.vk_errnum != 0) {
    try {
      CFDException("GetDomainStateOp::handleCallback", __LINE__, __FILE__, CFD_E_REMOTE_STATE,
                   CFDMSG_2632_102, getName(),
                   r->vk_error.vk_error_msg ? r->vk_error.vk_error_msg : "");
    } catch (...) {
      cu_error_t* e = talm_rmf::RMMapCurrentExceptionToError();
      CFDMapError(-1, &e);
      if (errors_) errors_->addError(getName(), e);
      cu_rel_error_1(e);
    }
    setOpState(kTgtOpFailed);
    return 0;
  }
  for (uint32_t i = 0; i < r->vk_sd_count && !detailsFlag; ++i) {
    int got = readDomainStateValue(r->vk_sds[i], &remote);
    if (got >= 1) result = 0;
    if (got == 2) detailsFlag = 1;
  }
  setOpState(kTgtDone);
  return 0;
}

// ---- the class's side -------------------------------------------------------------------------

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
      NetworkInterfaceRccp::getNodeNetIfInfo(&interfaces.list, pRmcp->getTree(), node->getNodeId());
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
    if (ConfigRMController* ctl =
            pRmcp && pRmcp->gsConnected() ? pRmcp->getController() : nullptr) {
      int limitMs = int(ctl->getResponsiveness().limit) * 1000 / 3;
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
