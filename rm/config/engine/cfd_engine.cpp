// The daemon's engine as the classes reach it.
#include "rm/config/engine/cfd_engine.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/rmf/core/rm_error.h"
#include "platform/rmf/core/rm_verupd.h"
#include "rm/config/commgroup/cgrecords.h"
#include "rm/config/commgroup/talmparams.h"
#include "rm/config/engine/configrm_rmcp.h"
#include "rm/config/engine/core/cfd_error.h"
#include "rm/config/engine/core/cfd_globals.h"
#include "rm/config/engine/core/cfd_subsys.h"
#include "rm/config/engine/domain/peerdomain_config.h"
#include "rm/config/engine/domain/peerdomain_rccp.h"
#include "rm/config/engine/domain/peerdomain_rcp.h"
#include "rm/config/engine/topology/cfd_topology.h"
#include "rm/config/kit/cls_kit.h"
#include "rm/config/peernode/peernode.h"
#include "rm/config/tiebreaker/tiebreaker.h"

namespace configrm {

using namespace talm_rmf;

int DaemonEngine::localNodeNumber() {
  if (!pCurrentDomain || !pPeerNodeRccp) return -1;
  PeerNodeRcp* local = pPeerNodeRccp->findRcpByNodeId(localNodeId());
  return local ? int(local->getNodeNumber()) : -1;
}

int DaemonEngine::groupMemberCount() { return pCurrentDomain ? 1 : -1; }
int DaemonEngine::groupLeaderNumber() { return localNodeNumber(); }
int DaemonEngine::groupNodeState(unsigned nodeNumber) {
  if (!pCurrentDomain) return -1;
  int local = localNodeNumber();
  return local >= 0 && unsigned(local) == nodeNumber ? 0x09 : 0;
}

int DaemonEngine::localCritRsrcActive() {
  PeerDomainRcp* d = pCurrentDomain;
  return d ? d->hasCritRsrc() : 0;
}

void DaemonEngine::commitConfigChange(const char* fn, RMVerUpd* upd) {
  if (!upd || groupMemberCount() != 1) sendConfigChange(fn);
  cls::commitLocally(upd);
  // Committed: the node and tie-breaker classes follow it; a failure there is not the change's.
  try {
    if (pPeerNodeRccp) pPeerNodeRccp->syncCommittedRows();
  } catch (const std::exception& e) {
    if (pTrace && pTrace->isOn(0)) pTrace->recordPrintf("node class not followed: %s\n", e.what());
  }
  try {
    if (pTieBreakerRccp) pTieBreakerRccp->syncCommittedRows();
  } catch (const std::exception& e) {
    if (pTrace && pTrace->isOn(0))
      pTrace->recordPrintf("tie-breaker class not followed: %s\n", e.what());
  }
  try {
    if (pCommunicationGroupRccp) pCommunicationGroupRccp->syncCommittedRows();
  } catch (const std::exception& e) {
    if (pTrace && pTrace->isOn(0))
      pTrace->recordPrintf("communication group class not followed: %s\n", e.what());
  }
}

void DaemonEngine::sendConfigChange(const char* fn) {
  // A change for other members needs the group's proposal; without it the change is refused as a
  // failed send, never taken as made.
  throw RMOperError(fn, __LINE__, __FILE__, "send_message", ENOSYS);
}

void DaemonEngine::lockConfig(RMRmcp* rmcp) { static_cast<ConfigRMRmcp*>(rmcp)->wrlock(); }
void DaemonEngine::unlockConfig(RMRmcp* rmcp) { static_cast<ConfigRMRmcp*>(rmcp)->rwunlock(); }
RMSchedule* DaemonEngine::schedule(RMRmcp* rmcp) {
  return static_cast<ConfigRMRmcp*>(rmcp)->getSchedule();
}

namespace {
PeerDomainRcp& online(const char* fn) {
  if (!pCurrentDomain) throw RMOperError(fn, __LINE__, __FILE__, "current domain", ENOENT);
  return *pCurrentDomain;
}
}  // namespace

const char* DaemonEngine::domainName() { return online("DaemonEngine::domainName").getName(); }
const char* DaemonEngine::activeVersion() {
  return online("DaemonEngine::activeVersion").getTALMActiveVersion();
}
unsigned DaemonEngine::activeVersionNum() {
  return online("DaemonEngine::activeVersionNum").getActiveVersionNum();
}
unsigned DaemonEngine::mixedVersions() {
  return online("DaemonEngine::mixedVersions").getMixedVersions();
}

int DaemonEngine::definedNodeCount() {
  return pPeerNodeRccp ? int(pPeerNodeRccp->getNodeCount()) : -1;
}
uint64_t DaemonEngine::nodeIdOfNumber(unsigned nodeNumber) {
  PeerNodeRcp* node = pPeerNodeRccp ? pPeerNodeRccp->findRcpByNodeNumber(nodeNumber) : nullptr;
  return node ? node->getNodeId() : 0;
}
uint64_t DaemonEngine::localNodeId() {
  if (pPeerNodeRccp) return pPeerNodeRccp->getRmcp()->getNodeId();
  return pRmcp ? pRmcp->getNodeId() : 0;
}

RMVerUpd* DaemonEngine::takeVerUpd(PeerDomainRcp* domain) {
  if (!domain) throw RMOperError("DaemonEngine::takeVerUpd", __LINE__, __FILE__, "domain", ENOENT);
  return domain->getVerUpd();
}
void DaemonEngine::releaseVerUpd(PeerDomainRcp* domain) {
  if (domain) domain->relVerUpd();
}
int DaemonEngine::suspendStateChange() {
  return pPeerDomainRccp ? pPeerDomainRccp->suspendStateChange() : 0;
}
void DaemonEngine::resumeStateChange() {
  if (pPeerDomainRccp) pPeerDomainRccp->resumeStateChange();
}
void DaemonEngine::writeNodeIdentityFile() {
  if (pPeerDomainRccp) genSecNodeFile(pPeerDomainRccp);
}

void DaemonEngine::setMixedVersions(unsigned value) {
  if (pCurrentDomain) pCurrentDomain->setMixedVersions(value);
}
void DaemonEngine::updMixedVersions() {
  if (pCurrentDomain) configrm::updMixedVersions(pCurrentDomain);
}
void DaemonEngine::updateOpQuorumState() {
  if (pCurrentDomain) pCurrentDomain->updateOpQuorumState();
}
void DaemonEngine::updateCritRsrcProtection() {
  // A changed method re-arms the protection; quorum evaluated again applies it. The change is
  // committed already: a refused arming is traced, the next owner change tries again.
  if (pCurrentDomain) {
    try {
      pCurrentDomain->updateCritRsrcProtection();
    } catch (const std::exception& e) {
      if (pTrace && pTrace->isOn(0))
        pTrace->recordPrintf("updateCritRsrcProtection: %s\n", e.what());
    }
  }
  updateOpQuorumState();
}
void DaemonEngine::unschedReEvalOpQuorumState() {
  if (pCurrentDomain) pCurrentDomain->unschedReEvalOpQuorumState();
}
void DaemonEngine::prepNewTALMVerLcl(unsigned version) {
  if (pCurrentDomain) pCurrentDomain->prepNewTALMVerLcl(version);
}
void DaemonEngine::setTALMActiveVersion(const char* version) {
  if (pCurrentDomain) pCurrentDomain->setTALMActiveVersion(version);
}
void DaemonEngine::sendCompleteToGroupServices(const char*) {
  // This node alone is the group: no other member waits for its completion.
}
void DaemonEngine::schedBcastNodeState() {
  // This node alone is the group: there is no member to tell its node state.
}
void DaemonEngine::queueChangedTopology(PeerDomainRcp* domain, RMVerUpd* upd, const CGInfo* group,
                                        const TALMParamsInfo* tuned) {
  CGInfo* groups = nullptr;
  NetIfInfo* interfaces = nullptr;
  NodeIdMap* map = nullptr;
  auto release = [&] {
    CommunicationGroupRccp::freeCGInfo(groups);
    NetworkInterfaceRccp::freeNetIfInfo(interfaces);
    PeerNodeRccp::freeNodeIdMap(map);
  };
  try {
    // The committed groups, each with the interfaces that heartbeat in it.
    RMTree* tree = upd->getTree();
    TALMParamsInfo tuning{-1, -1, 0, -1, -1};
    readTopologyRows(tree, &groups, &interfaces, &map, &tuning);
    if (tuned) tuning = *tuned;
    for (NetIfInfo* n = interfaces; n; n = n->next)
      if ((n->HeartbeatActive & kHbActive) && n->CommGroup && *n->CommGroup)
        CommunicationGroupRccp::addNetIfToCGList(groups, n);
    std::vector<TopologyGroup> list = topologyGroups(
        groups, [&](uint64_t id) { return map ? PeerNodeRccp::lookupNodeNumber(map, id) : -1; });
    // The changed group's heartbeat values as they will be committed (its interfaces are the
    // committed ones: a change of a group's values moves no interface).
    if (group && group->Name)
      for (TopologyGroup& g : list)
        if (g.name == group->Name) takeGroupValues(g, *group);
    int local = localNodeNumber();
    queueMachineList(
        upd, domain->domainId(), domain->getName(), local < 0 ? 1 : local, int(domain->getTSPort()),
        TopologyTuning{tuning.TSLogSize, tuning.TSFixedPriority, int(tuning.TSPinnedRegions)},
        list);
  } catch (...) {
    release();
    throw;
  }
  release();
}

void DaemonEngine::topologyChanged() {
  const char* fn = "DaemonEngine::topologyChanged";
  PeerDomainRcp* domain = pCurrentDomain;
  if (!domain) throw RMOperError(fn, __LINE__, __FILE__, "current domain", ENOENT);
  RMVerUpd* upd = domain->getVerUpd();
  auto release = [&] {
    upd->clearUpdates();
    domain->relVerUpd();
  };
  try {
    queueChangedTopology(domain, upd, nullptr, nullptr);
    commitConfigChange(fn, upd);
  } catch (...) {
    release();
    throw;
  }
  release();
  if (domain->getOpState() == 1) refreshCommittedTopology();
}

void DaemonEngine::commitTopologyChange(const char* fn, RMVerUpd* upd, const CGInfo* group,
                                        const TALMParamsInfo* tuning) {
  PeerDomainRcp* domain = pCurrentDomain;
  if (!domain || !upd) throw RMOperError(fn, __LINE__, __FILE__, "current domain", ENOENT);
  // The class's change and the list made from it go in one update: every member commits both
  // or neither, with one registry transaction and one refresh of topology services.
  queueChangedTopology(domain, upd, group, tuning);
  commitConfigChange(fn, upd);
  if (domain->getOpState() == 1) refreshCommittedTopology();
}

void DaemonEngine::refreshCommittedTopology() {
  // Topology services takes the new list without a restart of its engine; when it is not
  // running here it reads the list at its next start.
  ssStatus* st = nullptr;
  int n = 0;
  getSubsystemStatus({"qkwyts"}, &st, &n);
  bool active = n == 1 && st[0].status == 1;
  std::free(st);
  if (active) refreshSubsystems({"qkwyts"});
}

bool DaemonEngine::tieBreakerExists(const char* name) {
  return pTieBreakerRccp && name && pTieBreakerRccp->findRcpByName(name) != nullptr;
}
void DaemonEngine::tieBreakerActivate(const char* name) {
  if (TieBreakerRcp* t = pTieBreakerRccp ? pTieBreakerRccp->findRcpByName(name) : nullptr)
    t->activate();
}
void DaemonEngine::tieBreakerDeactivate(const char* name) {
  if (TieBreakerRcp* t = pTieBreakerRccp ? pTieBreakerRccp->findRcpByName(name) : nullptr)
    t->deactivate();
}

}  // namespace configrm
